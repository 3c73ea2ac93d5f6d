/*
 * Hosts the dynamic-channel plug-ins for one connection at a time. Init copies the session's
 * settings into a fresh plug-in context, optionally creates the flow-control manager, and
 * registers the host's call-backs with the channel manager in spice_dvc. It then loads the plug-in
 * libraries. The new manager comes back through DvcSetManager into both g_manager and the
 * context's handle, and the loader needs the handle's copy. Guest PDUs enter through
 * on_agent_data, which counts itself in g_receivers so that Uninit can wait for running receive
 * calls. Uninit then tears things down in order: the exit event, the flow control, the manager and
 * finally the context.
 */
#include "dvc/plugin.h"

#include "devices/usbredirhost/usb_trace.h"
#include "dvc/spice_dvc.h"
#include "platform/session_block.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "winapi/windows.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#define PLUGIN_TRACE(level, ...) usb_trace("PLUGIN", __func__, (level), __VA_ARGS__)

// Indexed by plug-in type: the type carried in the first word of a configuration block is also the
// index here, so index 0 is an empty placeholder.
const char* const DvcManager::PLUGIN_FILES[8] = {"",
                                                 "libktwdr.dll",
                                                 "librdpclip.dll",
                                                 "librdpsnd.dll",
                                                 "libusbtray.dll",
                                                 "libktwclip.dll",
                                                 "libktwmmr.dll",
                                                 "libktwdisk.dll"};
const char* const DvcManager::PLUGIN_FOLDER = "%ProgramFiles%\\Voranth\\VDI\\RemoteAppClient\\";

namespace {

// Buffer size for an expanded path, terminator included; built paths are cut to PATH_ROOM - 1
// characters.
const size_t PATH_ROOM = 260;

// Process-wide state, written by Init and Uninit on the main thread.
std::atomic<DvcHost*> g_client{nullptr};
QELTC_CONTEXT* g_context = nullptr;

// The remembered manager and the receive calls using it. The locks are never destroyed: plug-in threads may
// still call in while the process exits.
Mutex& g_manager_lock = *new Mutex;
// Notified after each receive call ends; Uninit waits on it for g_receivers to reach zero.
Condition& g_receivers_gone = *new Condition;
DVC_MANAGER* g_manager = nullptr;
// The number of on_agent_data calls currently inside the manager's recv, changed only under
// g_manager_lock.
uint32_t g_receivers = 0;

// The flow control of the connection's dynamic channels, when a rate is set. Never destroyed at exit: its
// timer lives on the application's loop, which is gone by then.
Mutex& g_flow_lock = *new Mutex;
// Held through a shared pointer so that a caller holding a copy keeps the manager alive after
// Uninit swaps it out and stops it.
std::shared_ptr<CFlowCtrlMgr>& g_flow = *new std::shared_ptr<CFlowCtrlMgr>;

// Returns a copy taken under the lock, so the caller's use is not cut short by a concurrent
// Uninit.
std::shared_ptr<CFlowCtrlMgr> flow_manager() {
    Lock guard(g_flow_lock);
    return g_flow;
}

// ---- The host's call-backs ----

int DvcGetManager(DVC_MANAGER** out) {
    // Answers 1 only for a null out pointer; otherwise 0, even when no manager exists and null is
    // stored.
    if (!out) {
        return 1;
    }
    *out = DvcManager::current_manager();
    return 0;
}

// Records the manager in two places: g_manager, for receive calls and the getter, and the current
// context's handle, where qmt_dvc_load_plugin looks for it. Without a context only g_manager
// changes.
int DvcSetManager(DVC_MANAGER* manager) {
    {
        Lock guard(g_manager_lock);
        g_manager = manager;
    }
    if (g_context && g_context->qmt_context && g_context->qmt_context->handle) {
        g_context->qmt_context->handle->manager = manager;
    }
    return 0;
}

int DvcSendToAgent(uint32_t agent_type, uint32_t length, const uint8_t* bytes, uint32_t channel_id) {
    // The client pointer is read once, so the whole call uses one pointer even if Uninit clears
    // g_client meanwhile.
    DvcHost* client = g_client;
    if (!client || !bytes) {
        return 1;
    }
    client->send_agent_raw_message(agent_type, length, bytes, channel_id);
    return 0;
}

// Serves as both generic host call-backs given to plug-ins: it does nothing and answers 0 when its
// third argument is non-null, 1 otherwise.
int host_callback_nothing(void*, void*, void* third) {
    return third ? 0 : 1;
}

// ---- The context ----

void QeltContextFree(QELTC_CONTEXT* context) {
    // Accepts a partly built context: each member is checked or passed to free, which accepts
    // null, so QeltContextNew can call this at any failure.
    if (!context) {
        return;
    }
    if (context->thread_list) {
        free(context->thread_list->sentinel);
        free(context->thread_list);
    }
    if (context->qmt_context) {
        free(context->qmt_context->handle);
        free(context->qmt_context);
    }
    free(context->callbacks);
    if (context->exit_event) {
        CloseHandle(context->exit_event);
    }
    free(context);
}

QELTC_CONTEXT* QeltContextNew() {
    // calloc zeroes every member, so the configuration arrays, exit_event and callbacks start
    // empty and the context can be freed at any point.
    QELTC_CONTEXT* context = static_cast<QELTC_CONTEXT*>(calloc(1, sizeof(QELTC_CONTEXT)));
    if (!context) {
        PLUGIN_TRACE(USB_TRACE_E, "new QELTC_CONTEXT failed.");
        return nullptr;
    }
    context->thread_list = static_cast<CHANNEL_THREAD_LIST*>(calloc(1, sizeof(CHANNEL_THREAD_LIST)));
    CHANNEL_THREAD_NODE* sentinel = static_cast<CHANNEL_THREAD_NODE*>(calloc(1, sizeof(CHANNEL_THREAD_NODE)));
    // Either allocation may have failed; the sentinel is freed directly because it is not yet
    // attached to the list.
    if (!context->thread_list || !sentinel) {
        PLUGIN_TRACE(USB_TRACE_E, "new CHANNEL_THREAD_LIST failed.");
        free(sentinel);
        QeltContextFree(context);
        return nullptr;
    }
    // A sentinel linked to itself marks an empty circular thread list.
    sentinel->next = sentinel;
    sentinel->prev = sentinel;
    context->thread_list->sentinel = sentinel;
    context->qmt_context = static_cast<QMT_CONTEXT*>(calloc(1, sizeof(QMT_CONTEXT)));
    if (!context->qmt_context) {
        PLUGIN_TRACE(USB_TRACE_E, "new QMT_CONTEXT failed.");
        QeltContextFree(context);
        return nullptr;
    }
    return context;
}

// ---- Loading ----

void QmtLoadPluginFile(const char* file, QELTC_CONTEXT* context, QMT_HANDLE* handle, uint32_t* config) {
    // The argument block a plug-in's init receives: its type's configuration block, the context
    // and the two no-op host call-backs.
    DVC_PLUGIN_ARGS args;
    memset(&args, 0, sizeof(args));
    args.version = 1;
    args.config = config;
    args.context = context;
    args.host_callback1 = host_callback_nothing;
    args.host_callback2 = host_callback_nothing;
    HANDLE duplicate = nullptr;
    // Each plug-in gets its own duplicate of the exit event with only SYNCHRONIZE access, so it
    // can wait on the event while the context keeps its own handle; on failure the plug-in is
    // still loaded, with a null exit event.
    if (!DuplicateHandle(GetCurrentProcess(), context->exit_event, GetCurrentProcess(), &duplicate,
                         SYNCHRONIZE, FALSE, 0)) {
        usb_trace("PLUGIN", "DupCurrentProcessHandle", USB_TRACE_E, "duplicate handle failed: %u.",
                  (unsigned)GetLastError());
        duplicate = nullptr;
    }
    args.exit_event = duplicate;
    const std::string path = DvcManager::QmtBuildPluginPath(file);
    // An empty path means the folder did not fit; the plug-in is skipped rather than loaded by
    // bare name.
    if (path.empty()) {
        PLUGIN_TRACE(USB_TRACE_E, "plugin folder too long, plugin(%s) not loaded.", file);
        if (duplicate) {
            CloseHandle(duplicate);
        }
        return;
    }
    PLUGIN_TRACE(USB_TRACE_D, "load plugin: %s.", path.c_str());
    // The plug-in count before loading tells whether the loader kept the plug-in: if it is
    // unchanged afterwards, e.g. 2 before and 2 after, the duplicate has no owner and is closed
    // here.
    const uint8_t loaded = handle->manager ? handle->manager->plugin_count : 0;
    DvcManager::qmt_dvc_load_plugin(handle, path.c_str(), &args);
    if (duplicate && (!handle->manager || handle->manager->plugin_count == loaded)) {
        CloseHandle(duplicate);  // no plug-in kept it
    }
}

void QmtLoadPlugins(QELTC_CONTEXT* context, QMT_HANDLE* handle) {
    // Manual-reset and initially clear: once Uninit sets it, it stays set for every plug-in thread
    // waiting on its duplicate. Without it no plug-in is loaded.
    context->exit_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!context->exit_event) {
        PLUGIN_TRACE(USB_TRACE_E, "create plugin exit event failed, do not load plugins.");
        return;
    }
    const uint32_t* component = context->component_config;
    const uint32_t* disk = context->disk_map_config;
    // Types are tried in this order; each is loaded only when its settings ask for it and gets a
    // six-word block whose first word is the type.
    const int order[] = {1, 4, 5, 6, 7};
    for (int type : order) {
        uint32_t block[6] = {uint32_t(type), 0, 0, 0, 0, 0};
        bool load = false;
        switch (type) {
            case 1:
                // Type 1 loads only when component word 4 equals exactly 1.
                load = component[4] == 1;
                break;
            case 4:
                load = true;
                break;
            case 5:
                // Type 5 loads when bit 0 of component word 1 is set; its block is {5, c0, c1,
                // clip_rate, 0, 0}.
                load = (component[1] & 1) != 0;
                block[1] = component[0];
                block[2] = component[1];
                block[3] = context->clip_rate;
                break;
            case 6:
                load = context->debug_mode != 0;
                break;
            case 7:
                // Type 7 loads when bit 0 is set in any disk word: for {0, 2, 3, 0} the OR is 3,
                // bit 0 is set, and the block becomes {7, 0, 2, 3, 0, 0}.
                load = ((disk[0] | disk[1] | disk[2] | disk[3]) & 1) != 0;
                for (int i = 0; i < 4; i++) {
                    block[1 + i] = disk[i];
                }
                break;
        }
        if (load) {
            QmtLoadPluginFile(DvcManager::PLUGIN_FILES[type], context, handle, block);
        }
    }
}

}  // namespace

// ---- DvcManager ----

DVC_MANAGER* DvcManager::current_manager() {
    // Read under the same lock DvcSetManager and Uninit write it with.
    Lock guard(g_manager_lock);
    return g_manager;
}

QELTC_CONTEXT* DvcManager::context() {
    return g_context;
}

std::shared_ptr<CFlowCtrlMgr> DvcManager::flow_control() {
    return flow_manager();
}

std::string DvcManager::QmtBuildPluginPath(const char* file) {
    char folder[PATH_ROOM] = {};
    // ExpandEnvironmentStringsA returns the characters needed including the terminator, or 0 on
    // failure; a result above PATH_ROOM means the buffer was too small and folder cannot be used.
    const DWORD needed = ExpandEnvironmentStringsA(PLUGIN_FOLDER, folder, PATH_ROOM);
    if (needed == 0 || needed > PATH_ROOM) {
        // Without its folder the name would be searched for elsewhere.
        return "";
    }
    std::string path = std::string(folder) + (file ? file : "");
    // A file name pushing the path past 259 characters is cut off rather than rejected.
    if (path.size() > PATH_ROOM - 1) {
        path.resize(PATH_ROOM - 1);
    }
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void DvcManager::qmt_dvc_load_plugin(QMT_HANDLE* handle, const char* path, DVC_PLUGIN_ARGS* args) {
    // Without a manager in the handle nothing can be registered, so no library is opened.
    if (!handle || !path || !handle->manager) {
        PLUGIN_TRACE(USB_TRACE_E, "qmt_dvc_load_plugin invalid param.");
        return;
    }
    PLUGIN_TRACE(USB_TRACE_D, "Begin load plugin(%s).", path);
    DVC_MANAGER* manager = handle->manager;
    // The listener count before init is the baseline: a plug-in is kept only if it adds at least
    // one listener and stays within the table.
    const uint8_t before = manager->listener_count;
    if (before >= DVC_MAX_LISTENERS || manager->plugin_count >= DVC_MAX_PLUGINS) {
        PLUGIN_TRACE(USB_TRACE_E, "load plugin(%s) failed, listener num has reached the max(%d)", path,
                     (int)DVC_MAX_LISTENERS);
        return;
    }
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        PLUGIN_TRACE(USB_TRACE_E, "freerdp_load_library: failed to open %s: %u\n", path,
                     (unsigned)GetLastError());
        return;
    }
    DVC_PLUGIN_INIT entry =
        reinterpret_cast<DVC_PLUGIN_INIT>(reinterpret_cast<void*>(GetProcAddress(module, "dvc_plugin_init")));
    if (!entry) {
        PLUGIN_TRACE(USB_TRACE_E, "get plugin(%s) symbol(%s) failed.", path, "dvc_plugin_init");
        FreeLibrary(module);
        return;
    }
    // Init answers nonzero on success and 0 on failure.
    const int result = entry(manager, args);
    const uint8_t after = manager->listener_count;
    bool keep = true;
    if (result == 0) {
        PLUGIN_TRACE(USB_TRACE_E, "plugin(%s) init failed.", path);
        keep = false;
    } else if (after > DVC_MAX_LISTENERS) {
        PLUGIN_TRACE(USB_TRACE_E, "plugin(%s) registered past the listener table (%d), unloaded.", path,
                     (int)after);
        keep = false;
    } else if (after <= before) {
        PLUGIN_TRACE(USB_TRACE_E, "invalid plugin(%s).", path);
        keep = false;
    }
    if (!keep) {
        // Whatever the plug-in registered goes with it: its listeners would point into unloaded code.
        for (uint32_t i = before; i < DVC_MAX_LISTENERS; i++) {
            manager->listeners[i] = nullptr;
        }
        // Restoring the count makes the next plug-in register from the same slot.
        manager->listener_count = before;
        FreeLibrary(module);
        return;
    }
    // Only kept plug-ins take a slot, so plugin_count also tells QmtLoadPluginFile whether its
    // exit-event duplicate was handed over.
    manager->plugins[manager->plugin_count].handle = module;
    manager->plugins[manager->plugin_count].init = entry;
    manager->plugin_count++;
    PLUGIN_TRACE(USB_TRACE_D, "Load plugin(%s) success. (plugin_num:%d)", path, (int)manager->plugin_count);
}

bool DvcManager::Init(DvcHost* client) {
    if (!client) {
        return false;
    }
    if (g_context) {
        // A connection whose disconnection never came: it is ended before the next one starts.
        Uninit();
    }
    g_client = client;
    QELTC_CONTEXT* context = QeltContextNew();
    if (!context) {
        return false;
    }
    g_context = context;
    // Settings are copied into the context before any plug-in loads, so each plug-in can read them
    // through the context it is given.
    for (size_t i = 0; i < 6; i++) {
        context->component_config[i] = SessionBlock::component_config(i);
    }
    for (size_t i = 0; i < 4; i++) {
        context->disk_map_config[i] = SessionBlock::disk_map_config(i);
    }
    context->debug_mode = client->is_debug_mode() ? 1 : 0;
    context->clip_rate = SessionBlock::clip_rate();
    const uint32_t* c = context->component_config;
    const uint32_t* d = context->disk_map_config;
    LOG_INFO("[zub config]%d %d %d %d %d %d", (int)c[0], (int)c[1], (int)c[4], (int)c[3], (int)c[2],
             (int)c[5]);
    LOG_INFO("[zub disk map config]%d %d %d %d", (int)d[0], (int)d[1], (int)d[2], (int)d[3]);

    // The handle must exist before qmt_dvc_manager_init runs: DvcSetManager stores the new manager
    // in it, and QmtLoadPlugins then loads into that manager.
    context->qmt_context->handle = static_cast<QMT_HANDLE*>(calloc(1, sizeof(QMT_HANDLE)));
    if (!context->qmt_context->handle) {
        return false;
    }
    // Flow control exists only when a disk or clip rate is set; it is initialised before being
    // published under the lock, so lookups never see it half-ready.
    if (SessionBlock::disk_rate() != 0 || SessionBlock::clip_rate() != 0) {
        std::shared_ptr<CFlowCtrlMgr> flow = std::make_shared<CFlowCtrlMgr>(client->application_loop());
        flow->FlowCtrlMgrInit();
        Lock guard(g_flow_lock);
        g_flow = flow;
    }

    // DvcManager::CreateManager
    DVC_MANAGER_CALLBACKS* callbacks =
        static_cast<DVC_MANAGER_CALLBACKS*>(calloc(1, sizeof(DVC_MANAGER_CALLBACKS)));
    if (!callbacks) {
        return false;
    }
    context->callbacks = callbacks;
    callbacks->get_manager = DvcGetManager;
    callbacks->set_manager = DvcSetManager;
    callbacks->send = DvcSendToAgent;
    callbacks->flow_lookup = DvcLookupTokenBucket;
    callbacks->receive_hook = nullptr;
    // Null means failure; on success the manager has already come back through set_manager into
    // g_manager and the handle.
    if (!qmt_dvc_manager_init(callbacks)) {
        return false;
    }
    QmtLoadPlugins(context, context->qmt_context->handle);
    return true;
}

void DvcManager::Uninit(DvcHost* client) {
    // Only the client that started the current connection can end it; a call with any other client
    // does nothing.
    if (client && client == g_client) {
        Uninit();
    }
}

void DvcManager::Uninit() {
    QELTC_CONTEXT* context = g_context;
    // The plug-ins' threads are told first, and senders waiting on a bucket are released.
    if (context && context->exit_event) {
        SetEvent(context->exit_event);
    }
    std::shared_ptr<CFlowCtrlMgr> flow;
    {
        Lock guard(g_flow_lock);
        // Swapping under the lock makes later lookups see null while this copy is stopped outside
        // the lock.
        flow.swap(g_flow);
    }
    if (flow) {
        flow->Stop();
    }
    // No new guest PDU reaches the manager; the ones being handled end first.
    DVC_MANAGER* manager = nullptr;
    {
        Lock guard(g_manager_lock);
        manager = g_manager;
        g_manager = nullptr;
        // Clearing g_manager first stops new receive calls, and the wait lets running ones finish;
        // on timeout manager becomes null, so exit is skipped and the manager stays allocated.
        if (!g_receivers_gone.wait_for(guard, 5000000000ull, [] { return g_receivers == 0; })) {
            PLUGIN_TRACE(USB_TRACE_E, "dvc data still being handled, the manager is left in place");
            manager = nullptr;
        }
    }
    if (context && context->qmt_context && context->qmt_context->handle) {
        DVC_MANAGER* held = context->qmt_context->handle->manager;
        // Exit runs only on the manager taken from g_manager, and only when the handle holds that
        // same manager.
        if (held && held == manager) {
            held->exit(held);
        }
        context->qmt_context->handle->manager = nullptr;
    }
    // Cleared before freeing, so context() no longer returns the freed context.
    g_context = nullptr;
    g_client = nullptr;
    QeltContextFree(context);
}

void DvcManager::on_agent_data(const uint8_t* data, uint32_t size) {
    // Null or empty input is ignored without touching the manager.
    if (!data || size == 0) {
        return;
    }
    DVC_MANAGER* manager;
    {
        Lock guard(g_manager_lock);
        manager = g_manager;
        if (!manager) {
            return;
        }
        // Raised under the lock Uninit clears g_manager with, so either Uninit sees this call
        // counted or this call sees null and returns.
        g_receivers++;
    }
    // The stream wraps the caller's bytes in place; capacity is the message size and pos starts at
    // the first byte, which the manager's recv reads as the header.
    NVC_STREAM stream;
    stream.capacity = size;
    stream.pos = const_cast<uint8_t*>(data);
    stream.data = const_cast<uint8_t*>(data);
    manager->recv(manager, &stream);
    {
        Lock guard(g_manager_lock);
        g_receivers--;
    }
    // Notified after unlocking; Uninit rechecks the count under the lock.
    g_receivers_gone.notify_all();
}

extern "C" int DvcLookupTokenBucket(FLOW_CTRL_TOKEN_BUCKET** out, const char* channel_name) {
    if (!out) {
        return 1;
    }
    std::shared_ptr<CFlowCtrlMgr> flow = flow_manager();
    *out = flow ? flow->find_bucket(channel_name) : nullptr;
    return 0;
}

CFlowMgrBase::ChargeResult FlowCtrlConsumeTokens(uint32_t channel_id, uint64_t bytes) {
    // The copy keeps the flow manager alive while ConsumeTokens may wait.
    std::shared_ptr<CFlowCtrlMgr> flow = flow_manager();
    if (!flow) {
        return CFlowMgrBase::NO_BUCKET;
    }
    // Found through the oldest open channel with that id in the current channel manager.
    FLOW_CTRL_TOKEN_BUCKET* bucket = dvc_find_bucket_by_channel_id(channel_id);
    if (!bucket) {
        return CFlowMgrBase::NO_BUCKET;
    }
    return flow->ConsumeTokens(bucket, bytes);
}
