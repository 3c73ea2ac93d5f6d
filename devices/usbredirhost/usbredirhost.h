#pragma once

// The usb-host side of usbredir: gives the server one local USB device. Request handlers and completion
// handlers run on the channel's worker thread; set_device may run on another thread; the USB library's thread
// only runs usbredirhost_callback_dispatch, which hands each finished transfer to the channel.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "devices/usbredirhost/usb_device.h"
#include "devices/usbredirhost/usbredirparser.h"
#include "runtime/threads.h"

struct usbredirhost;
typedef void (*usbredirhost_completion_handler)(usb_transfer* transfer);

struct usbredirhost_callbacks {
    void (*log)(void* owner, int level, const char* text);
    int (*read)(void* owner, uint8_t* data, int count);
    int (*write)(void* owner, uint8_t* data, int count);
    void (*flush)(void* owner);
    // Queues (transfer, handler) for the worker thread, which later calls handler(transfer).
    void (*completion_dispatch)(void* owner, usb_transfer* transfer, usbredirhost_completion_handler handler);
    // Recursive locks; a recursive mutex of the host's own when left out.
    void* (*alloc_lock)();
    void (*lock)(void* lock);
    void (*unlock)(void* lock);
    void (*free_lock)(void* lock);
    // Optional: runs the completions queued by completion_dispatch when the calling thread is the one that
    // runs them. A detach waits for its transfers' completions, so a detach on that very thread calls this
    // while it waits instead of waiting out its bound.
    void (*run_pending)(void* owner);
    // Optional: the server started the stream anew (its second hello, on the thread that reads): what the
    // owner still holds of the host's output to the old stream is void, and goes before the new hello.
    void (*restarted)(void* owner);
};

enum {
    // The server is a standard usbredir implementation: announce none of the acceleration capabilities.
    usbredirhost_fl_standard = 0x01,
};

// The read results the host hands to the channel through usbredirparser_do_read.
enum { usbredirhost_read_device_rejected = -3, usbredirhost_read_device_lost = -4 };

// Bounds of the host's own: how long a detach waits for the completions of cancelled transfers, and how many
// bytes all input-stream rings of one host may hold together.
constexpr int USBREDIRHOST_DETACH_WAIT_MS = 5000;
constexpr uint64_t USBREDIRHOST_MAX_STREAM_BYTES = 256ull * 1024 * 1024;
// The buffers of the server's control, bulk and interrupt requests in flight, together.
constexpr uint64_t USBREDIRHOST_MAX_REQUEST_BYTES = 512ull * 1024 * 1024;

struct usbredtrans {
    usbredirhost* host;
    usb_transfer* transfer;
    usbredirhost_completion_handler handler;
    uint64_t id;
    uint8_t cancelled;
    int packet_idx;  // -1 while a stream transfer is submitted
    union {
        usb_redir_control_packet_header control_packet;
        usb_redir_bulk_packet_header bulk_packet;
        usb_redir_interrupt_packet_header interrupt_packet;
    };
    usbredtrans* next;
    usbredtrans* prev;
};

// A data request the host answered: its id, packet type and header, enough to answer it again.
struct usbredirhost_answer {
    uint64_t id;
    int type;
    union {
        usb_redir_control_packet_header control;
        usb_redir_bulk_packet_header bulk;
        usb_redir_interrupt_packet_header interrupt;
    };
};
// How many of the last answers the host remembers for a move of its stream (usbredirhost_stream_moved).
constexpr size_t USBREDIRHOST_ANSWERS_KEPT = 256;

struct usbredirhost_endpoint {
    uint8_t type;
    uint8_t interval;
    uint8_t interface;
    uint8_t warn_on_drop;
    uint8_t stream_started;
    uint8_t pkts_per_transfer;
    uint8_t transfer_count;
    int out_idx;
    int drop_packets;
    int max_packetsize;
    uint32_t max_streams;
    usbredtrans* transfer[16];
};

struct usbredirhost {
    usbredirparser* parser;
    void* lock;             // endpoint table, transfer list, stream state
    void* disconnect_lock;  // the device-lost handling
    usbredirhost_callbacks cb;
    void* owner;
    int verbose;
    UsbDevice* dev;
    usb_device_descriptor desc;
    usb_config_descriptor* config;
    uint32_t quirks;
    int restore_config;
    bool claimed;
    bool reset;
    bool disconnected;
    int read_status;
    int cancels_pending;
    bool wait_disconnect;
    bool connect_pending;
    usbredirhost_endpoint endpoint[32];
    uint8_t alt_setting[32];
    usbredtrans transfers_head;  // list head: next is the oldest
    usb_redir_filter_rule* filter_rules;
    int filter_rules_count;
    uint64_t stream_bytes;   // held by all stream rings; under lock
    uint64_t request_bytes;  // held by the transfers of the transfer list; under lock
    // Under lock: the data requests answered since the stream last moved (the last
    // USBREDIRHOST_ANSWERS_KEPT), and those answered before, whose answers the server after the move never
    // got.
    std::deque<usbredirhost_answer> answered;
    std::vector<usbredirhost_answer> answered_before_move;
    // Under lock: from the stream's move until its new server has spoken in it. A request that completes
    // meanwhile was the old server's: its answer is withheld (remembered among those answered before).
    bool moved_unheard = false;

    // The device against its detach: a detach (which may run on another thread than the channel's) marks the
    // host disconnected, cancels and unlinks what is in flight under this lock, waits for the completions
    // without it, and closes the device under it again. Every request handler and completion handler holds
    // it while it runs, so a request either reaches the device before the detach begins or is answered as
    // one for no device; nothing touches the device once it is gone. Never held while waiting for
    // transfers.
    RecurciveMutex device_lock;
    bool detaching = false;  // under device_lock: between the two halves of a detach

    // Transfers submitted (or failed and dispatched) whose completion handler has not yet run.
    Mutex in_flight_lock;
    Condition in_flight_done;
    int in_flight;
};

usbredirhost* usbredirhost_create(void* owner, const usbredirhost_callbacks* callbacks, uint32_t flags,
                                  uint32_t component_config);
void usbredirhost_close(usbredirhost* host);
// Takes over an opened device (closed on detach); none detaches. A usbredir status.
int usbredirhost_set_device(usbredirhost* host, UsbDevice* device);
// The stream goes on over a new connection, to a server whose side of it came with the machine (a
// migration's move of the channel), and nothing the host answered before reaches that server: a request
// answered before, which it may still wait for, is answered as cancelled when the server cancels it (an id
// the server sends anew is a new request). A request of the old server's that completes after the move is
// answered the same way: its answer does not go to the new server, whose machine may have queued that
// request again otherwise than the old one had. The thread that reads the stream.
void usbredirhost_stream_moved(usbredirhost* host);
// The server after the move has spoken in the moved stream: the device's answers go to it again. The
// thread that reads the stream.
void usbredirhost_moved_stream_heard(usbredirhost* host);
// The channel linked anew: the server makes its side of the stream anew and starts with a hello of its own.
// What was under way is cancelled unanswered and what was queued for the old server goes. Nothing of ours
// goes on the new link before the server's hello: then ours goes first, and a device still held is announced
// after it. The thread that reads the stream.
void usbredirhost_new_stream(usbredirhost* host);
// The host waits for the server: for its answer to a device's disconnection, or for its hello with a device
// to announce.
bool usbredirhost_awaits_server(usbredirhost* host);
// The completion function of every library transfer.
void usbredirhost_callback_dispatch(usb_transfer* transfer);
int usbredirhost_status_from_libusb(usbredirhost* host, int code);

// Process-wide blocks from the parent client: the USB rules (quirks per device) and the acceleration black
// list. Each is a u32, a u32 entry count, then 524-byte entries (a NUL-terminated prefix text, a u32 at byte
// 520).
void usbredirhost_set_usb_rules(const uint8_t* block, size_t size);
void usbredirhost_set_acc_black_list(const uint8_t* block, size_t size);

// The mass-storage acceleration start and reset, set by its module; none means acceleration is not built in.
struct usbredirhost_acc_hooks {
    int (*host_init)(usbredirhost* host);
    void (*clear)(usbredirhost* host);
};
void usbredirhost_set_acc_hooks(const usbredirhost_acc_hooks* hooks);
