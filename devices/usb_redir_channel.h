// UsbRedirChannel: the SPICE channel of type 9. It carries the usbredir byte stream of one redirected local
// USB device, or the camera library's private stream, raw (101) or as one LZ4 block (102) both ways. On its
// first received data it decides whether it is a camera channel or a device channel and, for a device
// channel, makes the usbredir host. USB transfer completions, which arrive on the USB library's threads, run
// on the channel's worker thread. The redirector manager (usb_redirector_manager.h) decides which device goes
// over which channel and when an idle channel is connected.
//
// Two kinds of server: the maker's, which announces LZ4 data (capability bit 10) or the acceleration in its
// usbredir hello, takes message 103 (rate limit) and sends 102 as a bare LZ4 block; a standard one, which
// announces capability bit 0 only, closes the channel on message 103 and sends 102 with a 5-byte prefix
// {u8 type 1 = LZ4, u32 size}. Both 102 forms are taken; 103 goes only to the maker's.
#pragma once

#include "devices/usbredirhost/usbredirhost.h"
#include "runtime/log_pace.h"
#include "runtime/threads.h"
#include "transport/channel/channel_factory.h"
#include "transport/channel/message_handler.h"
#include "transport/channel/red_channel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <thread>
#include <utility>

enum {
    SPICE_USBREDIR_CAP_RATE_LIMIT = 0,  // the maker's; a standard server reads it as "LZ4 data accepted"
    SPICE_USBREDIR_CAP_LZ4_DATA = 10,
};

enum {
    SPICE_MSGC_SPICEVMC_DATA = 101,
    SPICE_MSGC_USBREDIR_COMPRESSED_DATA = 102,
    SPICE_MSGC_USBREDIR_RATE_LIMIT = 103,
};

// The charge on outgoing USB data: the process-wide token bucket while one is made. It is made by the first
// channel that finds the rate limit on, and goes with the last channel: stopped (waiting senders woken), then
// freed once no sender is inside consume any more.
struct UsbFlowControl {
    // Makes the bucket (up and down rates in bytes per second); false when it cannot be made.
    bool (*create)(uint32_t rate_up, uint32_t rate_down);
    // Charges bytes; may wait.
    void (*consume)(uint64_t bytes);
    void (*stop)();
    void (*free)();
};

class UsbRedirChannel : public RedChannel {
public:
    typedef MessageHandlerImp<UsbRedirChannel, SPICE_CHANNEL_USBREDIR> Handler;
    typedef std::pair<usbredirhost_completion_handler, usb_transfer*> Callback;

    enum State {
        STATE_NEW = 0,
        STATE_IDLE = 1,
        STATE_REDIRECTING = 2,
        STATE_REDIRECTED = 3,
        STATE_STOPPING = 4
    };
    enum { REDIRECTED = 3, NOT_REDIRECTED = 2 };

    // An LZ4 block expands at most 255-fold; an expansion is further held to this many bytes.
    static constexpr size_t MAX_EXPANDED = 64u << 20;
    static constexpr size_t LZ4_MAX_INPUT = 0x7E000000;
    // What the device sends waits in the channel's queue for the server while the server does not take it,
    // and for a migration's whole move (up to its deadline): past HELD_LIMIT bytes the device's completions
    // wait, and with them the transfers they would submit again (the device keeps its data, an iso stream
    // skips), until the queue is down to HELD_RESUME. The host's packets written meanwhile (a device's
    // announcement or its disconnection from the tray's thread, the acceleration's data) wait in its parser,
    // in order, and the worker writes them once there is room: no thread waits for room under the host's
    // locks, which the worker needs for every request and completion. The camera library's sender, which
    // holds none of them, waits in send_message until there is room or the channel ends. A high-speed stream
    // at its fullest fills the queue in about 0.7 s, the interrupt and bulk traffic of a stick or a keyboard
    // never.
    static constexpr size_t HELD_LIMIT = 16u << 20;
    static constexpr size_t HELD_RESUME = HELD_LIMIT / 2;
    // A server that owes the channel a word and says nothing for SILENCE_MS (no first data after a link, no
    // word from a migration's target holding the device, no answer to a device's disconnection) has its side
    // of the channel made anew: the channel links again. Nothing of ours goes on such a link until the server
    // has spoken on it: before the channel's first data nothing of ours goes at all, and with the host made
    // our hello goes only after the server's (usbredirhost_new_stream). A server whose machine does not run
    // (paused, or a migration's target not yet let run) passes nothing to its usb-redir until the machine
    // runs, then hands it what every link sent as one stream, where a second hello would break it: links
    // that carry nothing give it none. Before the first data the channel links again as often as
    // MAX_SILENT_LINKS times in a row, then the device goes back to the client and the redirection waiting on
    // the channel fails; with the host made, a silent server is linked again for as long as it stays silent
    // (a machine paused for long keeps its device), the server's hello on the last link ending the wait.
    static constexpr uint32_t SILENCE_MS = 5000;
    static constexpr int MAX_SILENT_LINKS = 6;
    // A migration's target holding the device, whose usb-redir went on with the stream, speaks as soon as
    // its machine runs or the guest asks the device anything. One made anew speaks only on a link made once
    // it has loaded the machine: linked while it still loads, it never says a word, also once it runs, and
    // the session cannot tell when the load ends nor when the machine runs. So for TARGET_WATCH_MS from the
    // attach, while the target has not spoken, the channel links again after TARGET_SILENCE_MS of silence,
    // a further TARGET_SILENCE_MS for every 4 links in a row (never longer than SILENCE_MS): the device is
    // back in the guest about a second after the machine runs, however late its load ended.
    static constexpr uint32_t TARGET_SILENCE_MS = 500;
    static constexpr uint64_t TARGET_WATCH_MS = 60000;
    // What links for a silent server log goes at its level at most this often (see link_again).
    static constexpr uint64_t RELINK_LOG_PERIOD_MS = 20000;

    UsbRedirChannel(ChannelClient& client, uint8_t id);
    ~UsbRedirChannel() override;
    // The channel ends for good (the session's end, or a host switch, destroys it next): the USB manager's
    // retry thread is asked to stop now, so that its bounded wait at the last channel's end runs beside the
    // channels' own ends. A worker held in a call into the USB library, or a device's attach to the channel
    // on another thread, is waited for UsbRedirectorManager::WORKER_END_WAIT_MS from the client's first abort
    // (from the channel's own where the client does not say), then left there (worker_left): the manager
    // forgets the channel as at its destruction, and the channel is kept for the thread left in it.
    bool abort() override;

    // The charge of every channel's outgoing data; none (the default) charges nothing.
    static void set_flow_control(const UsbFlowControl* control);
    // Every channel's wait for a silent server (SILENCE_MS unless a test shortens it), and the shorter one at
    // a migration's target (TARGET_SILENCE_MS unless a test changes it; never longer than the other).
    static void set_silence_ms(uint32_t ms);
    static void set_target_silence_ms(uint32_t ms);

    // Redirects an opened device (taken over: closed on failure and on detach). vendor and product are for
    // the traces; open_error is the library's error when the device could not be opened (device then none).
    // REDIRECTED or NOT_REDIRECTED. The attach (claims, descriptor reads) runs without the channel's locks.
    int Redirect(UsbDevice* device, uint16_t vendor, uint16_t product, int open_error = 0);
    // 1 when a device was detached, or is being attached (its redirection, finding it released, detaches it
    // once attached); 0 when there was none.
    int StopRedirect();
    // Message 103, when the server is the maker's and takes it.
    void set_rate_limit();
    // The channel's peer towards a migration target, for a channel the client did not connect at its
    // creation (every id but 13 and 14): asked for once, when the manager or the camera library first
    // connects it. Nothing for the others.
    void AddToMigrate();
    // The camera library's outgoing path; any thread. A thread other than the worker waits for room, so it
    // must hold no lock the worker needs.
    void send_message(const uint8_t* data, size_t size);
    // Runs the queued USB completions; worker thread. Bounded, it stops (leaving the rest queued) while the
    // channel's queue holds HELD_LIMIT bytes or more.
    void process_callback(bool bounded = false);
    // The bytes waiting in the channel's queue, and whether the device's completions or other threads'
    // senders wait for room (tests).
    size_t held_bytes() { return queued_bytes(); }
    bool completions_waiting() const { return m_completions_wait; }
    bool senders_waiting() const { return m_senders_wait; }
    // How often the channel linked again, since the server last spoke, for a server that said nothing before
    // its first data or that went on with another link's stream (counted to MAX_SILENT_LINKS), and for one
    // silent with the host made (tests).
    int silent_links() const { return m_silent_links; }
    int quiet_links() const { return m_quiet_links; }
    // The server of the channel's link is the maker's by what the link or its hello announced (tests).
    bool hello_from_maker() const { return m_hello_from_maker; }

    void handle_usbredir_data(const SpiceRawBody& body);
    void handle_usbredir_lz4_data(const SpiceRawBody& body);

    // Read and written by the manager under its own locks.
    std::atomic<uint32_t> m_state{STATE_NEW};
    std::atomic<uint32_t> m_is_camera{0};
    std::atomic<uint32_t> m_bound_device_id{0};
    uint32_t channel_id() const { return m_channel_id; }
    bool init_done() const { return m_init_done; }
    bool lz4_enabled() const { return m_lz4_enabled; }
    // The server told apart by what it announced (see above). Any thread: the tray's asks before it sends the
    // rate limit.
    bool is_maker_server();
    // The channel base's gate of the maker's messages asks the same.
    bool peer_is_maker() override { return is_maker_server(); }
    usbredirhost* host() { return m_host; }

    // The expanded bytes of a 102 body in either form; false (logged) when it is not a valid block. Exposed
    // for the fuzzers.
    static bool expand_lz4(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
    // A 16-byte-or-longer body {102, 4, id, 2}.
    static bool IsCameraByService(const uint8_t* data, size_t size);
    static bool HelloOffersAcceleration(const uint8_t* data, size_t size);

protected:
    void on_link_reponse() override;
    void on_connecting() override;
    void on_connect() override;
    void on_disconnect() override;
    // A migration's end moves the channel to the target with its device. What was queued for the source and
    // not sent belongs to a machine that had stopped: it goes, and so do the device's answers to the source's
    // requests that complete before the target has spoken; the host answers the target's cancel of such a
    // request (usbredirhost_stream_moved). Whatever else the device sends from the move on waits for the
    // target: its side of the stream either goes on (its usbredir state came with the machine), or starts
    // anew with a hello of its own, or (QEMU's, made anew before the machine ran) never says a word. Sent to
    // one that starts anew or says nothing, the old stream's bytes would be packets it cannot frame: they go
    // once the target has spoken in the old stream, and a target silent for SILENCE_MS gets the channel
    // linked again. Read first, so that a hello already there is seen before anything goes.
    bool reads_first_at_target() const override { return true; }
    void on_disconnect_mig_src() override;
    void on_connect_mig_target() override;
    void on_queue_drained() override;

private:
    class CallbackTrigger : public EventSources::Trigger {
    public:
        explicit CallbackTrigger(UsbRedirChannel& channel) : _channel(channel) {}
        void on_event() override { _channel.run_callbacks(); }

    private:
        UsbRedirChannel& _channel;
    };

    // Armed while the server owes the channel a word; runs on_silence.
    class SilenceTimer : public Timer {
    public:
        explicit SilenceTimer(UsbRedirChannel& channel) : _channel(channel) {}
        void response(AbstractProcessLoop&) override { _channel.on_silence(); }

    private:
        UsbRedirChannel& _channel;
    };

    UsbRedirChannel(ChannelClient& client, uint8_t id, Handler* handler);

    // Any thread: the server may owe the channel a word from now; on_silence looks SILENCE_MS later.
    void await_server();
    // Worker: data came from the server.
    void heard_server();
    // Worker, SILENCE_MS after await_server: links again while the server still owes the channel a word (a
    // migration's target that has not spoken with a device to carry, an answer or hello the host waits for,
    // the first data a redirection waits for). Not while the server has not had all the channel sent it: the
    // wait then counts again.
    void on_silence();
    // Worker: the channel links again (what the server owes it is not coming). why: what the server did.
    // silent: it said nothing. A server silent with the host made is linked again without a bound; otherwise
    // at most MAX_SILENT_LINKS times in a row, then the device goes back and the waiting redirection fails
    // (see SILENCE_MS).
    void link_again(const char* why, bool silent);
    // Worker: a link made quietly for a silent server is made (or has failed): the worker's lines go at
    // their levels again.
    void end_quiet_link();
    // Worker: a device channel waiting for the hello of a new stream gets something else first.
    bool stream_of_another_link(const uint8_t* data, size_t size);

    // The callback trigger: the completions run, and what they write goes out after them.
    void run_callbacks();
    void InitRedirHost(const uint8_t* first, size_t size);
    void ProcessData(const uint8_t* data, size_t size);
    // Worker, after the parser read a hello: notes what it announced.
    void note_hello();
    void cleanup_device();
    void post_raw(uint32_t type, const uint8_t* data, size_t size);
    // Usbredir bytes, compressed when the server takes LZ4 data, charged to the flow control; never waits for
    // room.
    void post_data(const uint8_t* data, size_t size);
    // A connection's worker sends the queue (it is connecting or connected).
    bool draining();
    // The queue holds HELD_LIMIT bytes or more and a connection's worker sends it.
    bool at_bound();
    // A thread other than the worker, at the bound: until the queue has less, the connection ends or the
    // channel's end begins.
    void wait_for_room();
    bool on_worker() const { return std::this_thread::get_id() == m_worker_id.load(); }

    static void UsbRedirError(void* owner, int level, const char* text);
    static int UsbRedirReadData(void* owner, uint8_t* data, int count);
    static int UsbRedirWriteData(void* owner, uint8_t* data, int count);
    static void UsbRedirFlushDataToDevice(void* owner);
    static void UsbRedirQueueCallback(void* owner, usb_transfer* transfer, usbredirhost_completion_handler h);
    static void UsbRedirRunPending(void* owner);
    static void UsbRedirStreamRestarted(void* owner);

    std::atomic<bool> m_init_done{false};
    std::atomic<bool> m_migrate;  // the peer towards a migration target is still to be asked for
    uint32_t m_channel_id;
    std::atomic<bool> m_lz4_enabled;
    Mutex m_callback_lock;
    std::list<Callback> m_callbacks;
    CallbackTrigger m_callback_trigger;
    // Serialises Redirect and StopRedirect: the tray's unmap and the channel's own disconnection may meet.
    // Not held across the attach itself, which may never return.
    RecurciveMutex m_redirect_lock;
    bool m_has_device = false;  // under m_redirect_lock
    bool m_attaching = false;   // under m_redirect_lock: a device's attach is under way
    uint16_t m_vendor = 0, m_product = 0;
    usbredirhost* m_host = nullptr;
    // The usbredir hello of the channel's current link announced the maker's acceleration: noted by the
    // worker, which owns the parser, for the threads that ask is_maker_server; forgotten at each link and at
    // a migration's move, whose server may be another kind.
    std::atomic<bool> m_hello_from_maker{false};
    const uint8_t* m_pending_data = nullptr;
    size_t m_pending_size = 0;
    bool m_rate_limit_enable;
    uint32_t m_rate_limit_up;
    uint32_t m_rate_limit_down;
    std::atomic<std::thread::id> m_worker_id;
    std::atomic<uint64_t> m_abort_began_ms{0};  // the tick count the end's wait counts from
    // Written by the worker: the queue is full, the completions wait.
    std::atomic<bool> m_completions_wait{false};
    Mutex m_room_lock;  // with m_room: senders of other threads waiting for room in the queue
    Condition m_room;
    std::atomic<bool> m_senders_wait{false};  // since the queue last drained
    // The host's writes met the bound and that was logged, since the queue last drained.
    std::atomic<bool> m_held_writes_logged{false};
    // A detach on another thread waits for its transfers' completions: the worker's next run of the
    // completions is not held to the bound.
    std::atomic<bool> m_run_every_completion{false};
    SilenceTimer* m_silence;  // one reference held here
    // Links again since the server last spoke (written by the worker): bounded ones (see link_again), and
    // those for a server silent with the host made.
    std::atomic<int> m_silent_links{0};
    std::atomic<int> m_quiet_links{0};
    // Worker: the pace of what links for a silent server log, since it last spoke, and whether the link
    // under way was made quietly (the worker's log is quiet until it is made).
    LogPace m_relink_log{};
    bool m_quiet_link = false;
    // The tick count of the attach to a migration's target that has not spoken since; 0 when there is none
    // (written by the worker, read by any thread that waits for the server).
    std::atomic<uint64_t> m_moved_at_ms{0};
    // Attached to a migration's target, the channel holds what it sends until the target speaks (written by
    // the worker).
    std::atomic<bool> m_awaiting_target{false};
};

class UsbRedirFactory : public ChannelFactory {
public:
    UsbRedirFactory() : ChannelFactory(SPICE_CHANNEL_USBREDIR) {}
    RedChannel* create(ChannelClient& client, uint8_t id) override { return new UsbRedirChannel(client, id); }
    void channels_made() override;
};
