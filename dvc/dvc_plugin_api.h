// The binary interface between KTWSession and its dynamic-channel plug-ins, for plug-in authors.
//
// A plug-in is a shared library (libktwdr, libusbtray, libktwclip, libktwmmr, libktwdisk; ".so" here) in the
// folder "%ProgramFiles%/Voranth/VDI/RemoteAppClient/" (ProgramFiles defaults to /opt on Linux). It exports
//
//     extern "C" int dvc_plugin_init(DVC_MANAGER* manager, DVC_PLUGIN_ARGS* args);
//
// which KTWSession calls on its main thread at every connection. During the call the plug-in registers at
// least one listener by writing its pointer into manager->listeners[manager->listener_count] and raising the
// count (never past DVC_MAX_LISTENERS), and returns nonzero. A plug-in that returns 0, or registers nothing,
// is unloaded and the listeners it registered are dropped again. The argument block and its configuration
// block are valid only during the call.
//
// The guest opens channels by name: the first listener whose name matches exactly is asked to make a
// DVC_INSTANCE (create call-back). The manager then fills the instance's send entry and private field and
// delivers every whole message the guest sends on the channel to recv_callback (the bytes are valid only
// during the call). A nonzero result closes the channel. close_callback is called once when the channel is
// closed, from either side; after it returns the manager never touches the instance again. A plug-in may
// close its own channel with qmt_dvc_close_channel at any time, also inside its recv_callback (the
// close_callback then runs once recv_callback has returned).
//
// The executable exports, and only these:
//
//     extern "C" DVC_MANAGER* qmt_dvc_manager_init(DVC_MANAGER_CALLBACKS* callbacks);
//     extern "C" void qmt_dvc_close_channel(DVC_INSTANCE* instance);
//
// At disconnection the host sets the plug-in exit event (DVC_PLUGIN_ARGS.exit_event), closes every channel,
// calls each listener's exit call-back and then unloads the libraries: a plug-in's threads must have ended
// (or stopped calling into the host and its own code) when its exit call-back returns.
//
// Pointers and handles are native width; the other fields keep their sizes. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct DVC_MANAGER;
struct DVC_LISTENER;
struct DVC_INSTANCE;
struct FLOW_CTRL_TOKEN_BUCKET;
struct DVC_PLUGIN_ARGS;

// A stream handed to the manager's receive call-back: the message of capacity bytes at data; pos is where
// reading goes on.
struct NVC_STREAM {
    uint32_t capacity;
    uint8_t* pos;
    uint8_t* data;
};
static_assert(offsetof(NVC_STREAM, capacity) == 0 && offsetof(NVC_STREAM, pos) == 8 &&
                  offsetof(NVC_STREAM, data) == 16 && sizeof(NVC_STREAM) == 24,
              "NVC_STREAM");

// The host's call-backs, made and owned by the host.
struct DVC_MANAGER_CALLBACKS {
    int (*get_manager)(DVC_MANAGER** out);
    int (*set_manager)(DVC_MANAGER* manager);
    // Sends one PDU to the guest as an agent message of the given type.
    int (*send)(uint32_t agent_type, uint32_t length, const uint8_t* bytes, uint32_t channel_id);
    void* unused;
    int (*flow_lookup)(FLOW_CTRL_TOKEN_BUCKET** out, const char* channel_name);
    void (*receive_hook)(uint32_t length, uint32_t channel_id);  // null in KTWSession
};
static_assert(offsetof(DVC_MANAGER_CALLBACKS, get_manager) == 0 &&
                  offsetof(DVC_MANAGER_CALLBACKS, set_manager) == 8 &&
                  offsetof(DVC_MANAGER_CALLBACKS, send) == 16 &&
                  offsetof(DVC_MANAGER_CALLBACKS, unused) == 24 &&
                  offsetof(DVC_MANAGER_CALLBACKS, flow_lookup) == 32 &&
                  offsetof(DVC_MANAGER_CALLBACKS, receive_hook) == 40 && sizeof(DVC_MANAGER_CALLBACKS) == 48,
              "DVC_MANAGER_CALLBACKS");

// Made and owned by a plug-in; only these fields are known to the host.
struct DVC_LISTENER {
    const char* name;  // the channel name it serves, zero-terminated
    uint8_t plugin_private[136];
    void (*exit)(DVC_LISTENER* listener);  // may be null
    // Makes an instance for the channel id into *out; nonzero on success. Null: every request is refused.
    int (*create)(DVC_LISTENER* listener, uint32_t channel_id, DVC_INSTANCE** out);
};
static_assert(offsetof(DVC_LISTENER, name) == 0 && offsetof(DVC_LISTENER, exit) == 144 &&
                  offsetof(DVC_LISTENER, create) == 152,
              "DVC_LISTENER");

// Made and owned by a plug-in through its create call-back.
struct DVC_INSTANCE {
    int (*recv_callback)(DVC_INSTANCE* instance, const uint8_t* bytes,
                         uint32_t length);           // 0: success; required
    void (*close_callback)(DVC_INSTANCE* instance);  // required
    // Filled in by the manager: sends length bytes to the guest on this channel (the two words are not
    // looked at). 0 success, 1 bad arguments or the channel is closed, 3 out of memory.
    int (*send)(DVC_INSTANCE* instance, uint32_t unused1, uint32_t unused2, const uint8_t* bytes,
                uint32_t length);
    int (*init)(DVC_INSTANCE* instance);  // nonzero on success; may be null
    void* qmt_priv;                       // the manager's; must be null when the instance is handed over
};
static_assert(offsetof(DVC_INSTANCE, recv_callback) == 0 && offsetof(DVC_INSTANCE, close_callback) == 8 &&
                  offsetof(DVC_INSTANCE, send) == 16 && offsetof(DVC_INSTANCE, init) == 24 &&
                  offsetof(DVC_INSTANCE, qmt_priv) == 32 && sizeof(DVC_INSTANCE) == 40,
              "DVC_INSTANCE");

struct DVC_PLUGIN_ENTRY {
    void* handle;  // the library's module handle
    int (*init)(DVC_MANAGER* manager, DVC_PLUGIN_ARGS* args);
};
static_assert(offsetof(DVC_PLUGIN_ENTRY, init) == 8 && sizeof(DVC_PLUGIN_ENTRY) == 16, "DVC_PLUGIN_ENTRY");

enum { DVC_MAX_LISTENERS = 32, DVC_MAX_PLUGINS = 32 };

// The manager: allocated zeroed by the host.
struct DVC_MANAGER {
    char channel_name[8];      // "drdynvc"
    uint32_t channel_options;  // 0xC0800000
    uint8_t zero1[32];
    uint32_t zero2;
    uint32_t zero3;
    int (*terminate)(DVC_MANAGER* manager);
    int (*recv)(DVC_MANAGER* manager, NVC_STREAM* stream);
    int (*reconnect)(DVC_MANAGER* manager);
    int (*exit)(DVC_MANAGER* manager);
    uint32_t zero4;
    DVC_MANAGER_CALLBACKS* callbacks;
    uint16_t zero5;
    uint8_t listener_count;  // 0 to 32
    uint8_t plugin_count;    // 0 to 32
    DVC_LISTENER* listeners[DVC_MAX_LISTENERS];
    DVC_PLUGIN_ENTRY plugins[DVC_MAX_PLUGINS];
    void* dvc_list;  // the host's list of open channels (opaque)
};
static_assert(offsetof(DVC_MANAGER, channel_options) == 8 && offsetof(DVC_MANAGER, zero1) == 12 &&
                  offsetof(DVC_MANAGER, zero2) == 44 && offsetof(DVC_MANAGER, zero3) == 48 &&
                  offsetof(DVC_MANAGER, terminate) == 56 && offsetof(DVC_MANAGER, recv) == 64 &&
                  offsetof(DVC_MANAGER, reconnect) == 72 && offsetof(DVC_MANAGER, exit) == 80 &&
                  offsetof(DVC_MANAGER, zero4) == 88 && offsetof(DVC_MANAGER, callbacks) == 96 &&
                  offsetof(DVC_MANAGER, zero5) == 104 && offsetof(DVC_MANAGER, listener_count) == 106 &&
                  offsetof(DVC_MANAGER, plugin_count) == 107 && offsetof(DVC_MANAGER, listeners) == 112 &&
                  offsetof(DVC_MANAGER, plugins) == 368 && offsetof(DVC_MANAGER, dvc_list) == 880 &&
                  sizeof(DVC_MANAGER) == 888,
              "DVC_MANAGER");

// Three words, the second the current manager.
struct QMT_HANDLE {
    void* reserved1;
    DVC_MANAGER* manager;
    void* reserved2;
};
static_assert(offsetof(QMT_HANDLE, manager) == 8 && sizeof(QMT_HANDLE) == 24, "QMT_HANDLE");

// Made by the host and never filled: an empty list with a sentinel node.
struct CHANNEL_THREAD_NODE {
    CHANNEL_THREAD_NODE* next;
    CHANNEL_THREAD_NODE* prev;
    uint8_t value[12];
};
struct CHANNEL_THREAD_LIST {
    CHANNEL_THREAD_NODE* sentinel;
    void* reserved;
    uint32_t count;
};
static_assert(offsetof(CHANNEL_THREAD_LIST, count) == 16 && sizeof(CHANNEL_THREAD_LIST) == 24,
              "CHANNEL_THREAD_LIST");

struct QMT_CONTEXT {
    QMT_HANDLE* handle;
    uint8_t zero[36];
};
static_assert(offsetof(QMT_CONTEXT, zero) == 8 && sizeof(QMT_CONTEXT) == 48, "QMT_CONTEXT");

// The plug-ins' context, made per connection by the host.
struct QELTC_CONTEXT {
    uint8_t zero[268];
    void* exit_event;  // the plug-in exit event (manual reset), set by the host before it unloads plug-ins
    CHANNEL_THREAD_LIST* thread_list;
    DVC_MANAGER_CALLBACKS* callbacks;
    QMT_CONTEXT* qmt_context;
    uint32_t component_config[6];  // the session's component settings
    uint32_t debug_mode;           // 1 when the program runs in debug mode
    uint32_t disk_map_config[4];   // the session's disk-mapping settings
    uint32_t clip_rate;            // the clipboard channel's rate cap, bytes per second
};
static_assert(offsetof(QELTC_CONTEXT, exit_event) == 272 && offsetof(QELTC_CONTEXT, thread_list) == 280 &&
                  offsetof(QELTC_CONTEXT, callbacks) == 288 && offsetof(QELTC_CONTEXT, qmt_context) == 296 &&
                  offsetof(QELTC_CONTEXT, component_config) == 304 &&
                  offsetof(QELTC_CONTEXT, debug_mode) == 328 &&
                  offsetof(QELTC_CONTEXT, disk_map_config) == 332 &&
                  offsetof(QELTC_CONTEXT, clip_rate) == 348 && sizeof(QELTC_CONTEXT) == 352,
              "QELTC_CONTEXT");

// The second argument of dvc_plugin_init.
struct DVC_PLUGIN_ARGS {
    uint32_t version;  // 1
    uint32_t* config;  // the plug-in's configuration block: its type, then its settings
    QELTC_CONTEXT* context;
    int (*host_callback1)(void* a, void* b, void* c);  // do nothing
    int (*host_callback2)(void* a, void* b, void* c);
    void* exit_event;  // the plug-in exit event with synchronize access only, or null
};
static_assert(offsetof(DVC_PLUGIN_ARGS, config) == 8 && offsetof(DVC_PLUGIN_ARGS, context) == 16 &&
                  offsetof(DVC_PLUGIN_ARGS, host_callback1) == 24 &&
                  offsetof(DVC_PLUGIN_ARGS, host_callback2) == 32 &&
                  offsetof(DVC_PLUGIN_ARGS, exit_event) == 40 && sizeof(DVC_PLUGIN_ARGS) == 48,
              "DVC_PLUGIN_ARGS");

typedef int (*DVC_PLUGIN_INIT)(DVC_MANAGER* manager, DVC_PLUGIN_ARGS* args);

DVC_MANAGER* qmt_dvc_manager_init(DVC_MANAGER_CALLBACKS* callbacks);
void qmt_dvc_close_channel(DVC_INSTANCE* instance);

}  // extern "C"
