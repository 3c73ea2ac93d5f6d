/*
 * Decides which redirection channel each USB device goes to and carries the redirection out for
 * tray commands, USB library removal notices and channel events. TryRedirect is the core: it waits
 * for the pool's first channel to connect, picks a channel bound in the registry or else a free
 * one, opens the device in the USB library and attaches it, then reports the outcome to the tray
 * through Report. One retry thread runs delayed jobs from m_jobs: retries, unplugs, task timeouts
 * and redirect-again requests. Shared state sits under m_task_lock, taken before m_channel_lock,
 * and the job and hub locks. InLibrary lets a stop give up a thread that is stuck in the library.
 */
#include "devices/usb_redirector_manager.h"

#include "devices/usb_redir_channel.h"
#include "devices/usbredirhost/usb_library.h"
#include "devices/usbredirhost/usb_trace.h"
#include "platform/parent_blocks.h"
#include "runtime/log.h"
#include "winapi/kernel/signal_stack.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// Registry key under HKEY_CURRENT_USER with one REG_SZ value per binding slot, named by the slot's
// decimal number.
const char BIND_KEY[] = "software\\voranth\\vdi\\usbbind";
// Wildcard in m_system_hubs: it lies outside the 16-bit id range, so IsSystemHub takes it as
// matching any vendor or product.
const uint32_t ANY_ID = 0x10000;
// Bytes per camera control entry: vendor, product and third field, 4 bytes each at offsets 0, 4
// and 8.
const size_t CAMERA_ENTRY = 12;
// Bytes per camera config entry: a 56-byte head, then text of at most 316 - 56 - 1 = 259 bytes and
// a zero byte.
const size_t CAMERA_CONFIG_ENTRY = 316;
const size_t CAMERA_CONFIG_HEAD = 56;

// The function argument is pasted after a string literal, so it must itself be a literal.
#define MANAGER_TRACE(function, level, ...) \
    usb_trace("VUsb", "UsbRedirectorManager::" function, level, __VA_ARGS__)

// Milliseconds on the steady clock, the time base of every due_ms, deadline_ms and stop_asked_ms
// here, unaffected by wall-clock changes.
uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The tray's and the camera library's entries.
typedef int (*TrayCommandCallback)(uint32_t id, uint32_t command);
// The tray's entries are looked up by ordinal: 2 registers TrayEntry, 3 is called when the last
// channel is released, 4 receives each Report.
typedef void (*TrayRegister)(TrayCommandCallback callback);
typedef void (*TrayChannelsGone)();
typedef void (*TrayReport)(uint32_t id, int code);
typedef void (*CameraInitFunc)(USBINVOKE* table, CAMERAARG* arg);
typedef void (*CameraAddChannelFunc)(void* channel, uint32_t id);
typedef void (*CameraDelChannelFunc)(void* channel);
typedef void (*CameraUnInitFunc)();

// The callback table handed to CameraInit. load_camera_library fills only SendDataToServer and
// ConnectChannel and zeroes the rest, and camera_recv reads RecvDataFromServer from it.
USBINVOKE g_CameraPlugin;

// Forwards the camera library's data to the channel; a null channel or data pointer is dropped.
void camera_send(void* channel, const uint8_t* data, uint32_t size) {
    if (channel && data) {
        static_cast<UsbRedirChannel*>(channel)->send_message(data, size);
    }
}

// Starts a channel still NEW, then connects it and adds it to migration; unlike ConnectChannelById
// it calls connect whatever the state.
void camera_connect(void* channel) {
    if (!channel) {
        return;
    }
    auto* c = static_cast<UsbRedirChannel*>(channel);
    if (c->get_state() == RedChannel::NEW) {
        c->start();
    }
    c->connect();
    c->AddToMigrate();
}

// The hexadecimal number after the first "VID_" (or "PID_") of the text, without regard to case.
uint32_t id_from_text(const std::string& text, const char* tag) {
    // Text and tag are both lowered so the search ignores case; strtoul then reads hex digits
    // right after the tag, up to the first non-hex character. Example: "x\VID_12AB&PID_0034" gives
    // 0x12ab for "VID_" and 0x34 for "PID_"; a missing tag gives 0, and the result is masked to 16
    // bits.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string wanted = tag;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
    size_t at = lower.find(wanted);
    if (at == std::string::npos) {
        return 0;
    }
    return uint32_t(strtoul(lower.c_str() + at + wanted.size(), nullptr, 16) & 0xFFFF);
}

// Typed lookup of an export by name or ordinal; a null module gives null, so callers only check
// the result.
template <typename F>
F proc(HMODULE module, LPCSTR name) {
    return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

// Set by instance(), so the static ChannelsMade and EndRetryThreads reach the manager without
// creating it, and do nothing while it is null.
std::atomic<UsbRedirectorManager*> UsbRedirectorManager::made{nullptr};

UsbRedirectorManager& UsbRedirectorManager::instance() {
    // Allocated once and never destroyed, so the atexit handler and library callbacks still reach
    // a live object during exit; a function-local static is initialized once even under concurrent
    // calls.
    static UsbRedirectorManager& manager = *new UsbRedirectorManager;
    made = &manager;
    return manager;
}

UsbRedirectorManager::UsbRedirectorManager() {
    // The camera tables come first; Init then registers the removal callback and reads the
    // bindings and hubs.
    load_camera_library();
    Init();
    // At exit: no removal notice and no retry thread comes into the USB library any more, the wait for a
    // retry bounded as at the end of the last channel.
    std::atexit([] {
        // By the time the handler runs, construction has ended, so this returns the same object
        // instead of building a new one.
        UsbRedirectorManager& manager = instance();
        UsbLibrary::instance().set_removal_callback(nullptr, nullptr);
        manager.StopRetryThread();
        manager.ReapRetryThreads(true);
    });
}

// Copies the ParentBlocks camera lists into the flat byte tables CameraInit takes, then loads the
// camera library and initializes it once.
void UsbRedirectorManager::load_camera_library() {
    memset(&g_CameraPlugin, 0, sizeof(g_CameraPlugin));
    g_CameraPlugin.SendDataToServer = camera_send;
    g_CameraPlugin.ConnectChannel = camera_connect;
    LOG_INFO("[camera]CameraInit");
    // Copies of the lists received so far, each entry whole and bounded.
    std::vector<uint8_t> black;
    auto cameras = ParentBlocks::camera_list();
    if (cameras && !cameras->empty()) {
        // Example: 3 cameras give 36 bytes, camera i starting at byte 12 * i.
        black.resize(cameras->size() * CAMERA_ENTRY);
        for (size_t i = 0; i < cameras->size(); ++i) {
            const ParentBlocks::Camera& c = (*cameras)[i];
            memcpy(&black[i * CAMERA_ENTRY], &c.vendor, 4);
            memcpy(&black[i * CAMERA_ENTRY + 4], &c.product, 4);
            memcpy(&black[i * CAMERA_ENTRY + 8], &c.third, 4);
            LOG_INFO("[camera]TmpBlack->pid 0x%x", c.product);
            MANAGER_TRACE("UsbRedirectorManager", USB_TRACE_D, "[camera]mpBlack->vid 0x%x", c.vendor);
        }
    } else {
        LOG_INFO("[camera]camera device control list is 0");
        MANAGER_TRACE("UsbRedirectorManager", USB_TRACE_D, "[camera]camera device control list is 0");
    }
    std::vector<uint8_t> config;
    auto configs = ParentBlocks::camera_configs();
    if (configs && !configs->empty()) {
        // Zero-filled, so text shorter than the room stays terminated and unused bytes read as
        // zero.
        config.assign(configs->size() * CAMERA_CONFIG_ENTRY, 0);
        for (size_t i = 0; i < configs->size(); ++i) {
            const ParentBlocks::CameraConfig& c = (*configs)[i];
            uint8_t* entry = &config[i * CAMERA_CONFIG_ENTRY];
            memcpy(entry, c.words.data(), CAMERA_CONFIG_HEAD);
            // The text ends inside the entry with its terminator, however long it came.
            size_t room = CAMERA_CONFIG_ENTRY - CAMERA_CONFIG_HEAD - 1;
            // Example: 300 bytes of text copy only 259, and the entry's last byte, 315, stays
            // zero.
            memcpy(entry + CAMERA_CONFIG_HEAD, c.text.data(), std::min(room, c.text.size()));
        }
    } else {
        LOG_INFO("[camera]camera config is 0");
    }
    // Counts are taken back from the byte sizes; an empty list goes as count 0 with a null
    // pointer.
    CAMERAARG arg{uint32_t(black.size() / CAMERA_ENTRY), black.empty() ? nullptr : black.data(),
                  uint32_t(config.size() / CAMERA_CONFIG_ENTRY), config.empty() ? nullptr : config.data()};
    // Kept for camera_add_channel and camera_del_channel; if the load fails, m_camera is null,
    // every lookup gives null and only a warning is logged.
    m_camera = LoadLibraryA("libusbredir2.dll");
    auto init = proc<CameraInitFunc>(m_camera, "CameraInit");
    if (init) {
        init(&g_CameraPlugin, &arg);
    } else {
        LOG_WARN("[camera]no camera library");
    }
}

void UsbRedirectorManager::Init() {
    // Removal notices reach OnDeviceChange with this manager as the opaque pointer.
    UsbLibrary::instance().set_removal_callback(OnDeviceChange, this);
    HKEY key = nullptr;
    // RegCreateKeyEx makes the key if it is missing. On failure Init returns before
    // AddSystemHubDev, so no hub is known, IsSystemHub never matches and no device is bound.
    LSTATUS r = RegCreateKeyExA(HKEY_CURRENT_USER, BIND_KEY, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        MANAGER_TRACE("Init", USB_TRACE_E, "open reg failed %d", int(r));
        return;
    }
    for (int n = 0; n < BINDING_SLOTS; ++n) {
        char name[12];
        snprintf(name, sizeof(name), "%d", n);
        // One byte larger than the size passed to the query, so the terminator written below fits
        // even when BINDING_ROOM bytes come back.
        char value[BINDING_ROOM + 1] = {};
        DWORD type = 0;
        DWORD size = BINDING_ROOM;
        r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        // A missing slot or a value that is not a string is skipped, leaving the slot free for
        // GetBindChannel to claim.
        if (r != ERROR_SUCCESS || type != REG_SZ) {
            MANAGER_TRACE("Init", USB_TRACE_W, "reg query value %s failed %d", name, int(r));
            continue;
        }
        value[std::min<DWORD>(size, BINDING_ROOM)] = 0;  // the value may come without its terminator
        m_bindings[n] = value;
        MANAGER_TRACE("Init", USB_TRACE_I, "regvalue %s", value);
    }
    RegCloseKey(key);
    // Each hub entry matches any product of its vendor. GetBindChannel checks a device's parent
    // ids against these entries.
    AddSystemHubDev(0x8087, ANY_ID);
    AddSystemHubDev(0x8086, ANY_ID);
    // Root hubs under Linux name the Linux Foundation as their vendor, whatever the controller.
    AddSystemHubDev(0x1d6b, ANY_ID);
}

// The retry thread is stopped and reaped first, so no job touches the state being cleared. With
// the pool limit at -1 and the next channel id at 0, the next redirection starts the first-channel
// handshake again; Init rereads the bindings and hubs.
void UsbRedirectorManager::reset_for_tests() {
    StopRetryThread();
    ReapRetryThreads(true);
    Lock task(m_task_lock);
    {
        Lock guard(m_channel_lock);
        m_device_channels.clear();
        m_channels.clear();
        m_redirect_again.clear();
    }
    {
        Lock guard(m_hub_lock);
        m_system_hubs.clear();
    }
    m_bindings.clear();
    m_redirect_tasks.clear();
    m_pool_limit = -1;
    m_next_channel_id = 0;
    m_live_channels = 0;
    Init();
}

// ---- channels ----

void UsbRedirectorManager::AddChannel(UsbRedirChannel* channel) {
    // Maps the pointer to itself. RemoveChannel later nulls the value instead of erasing it.
    Lock guard(m_channel_lock);
    m_channels[channel] = channel;
}

// Pending tasks on the channel fail with MAP_FAILED, reported after the locks are released.
// Devices mapped to it are cleared but, unlike in ChannelClosed, not queued to be redirected
// again.
void UsbRedirectorManager::RemoveChannel(UsbRedirChannel* channel) {
    std::vector<uint32_t> failed;
    {
        Lock task(m_task_lock);
        for (auto it = m_redirect_tasks.begin(); it != m_redirect_tasks.end();) {
            if (it->channel == channel) {
                failed.push_back(it->id);
                it = m_redirect_tasks.erase(it);
            } else {
                ++it;
            }
        }
        // A device being opened for it finds it gone, and never touches it.
        for (Opening* opening : m_openings) {
            if (opening->channel == channel) {
                opening->cancelled = true;
            }
        }
        Lock guard(m_channel_lock);
        // Kept as a null entry; every scan of m_channels skips null values.
        m_channels[channel] = nullptr;
        for (auto& entry : m_device_channels) {
            if (entry.second == channel) {
                entry.second = nullptr;
            }
        }
    }
    for (uint32_t id : failed) {
        Report(id, MAP_FAILED);
    }
}

void UsbRedirectorManager::StartEventListener() {
    // Only the call that takes the count from 0 to 1 starts the library, the retry thread and the
    // tray; later channels only count.
    if (m_live_channels.fetch_add(1) != 0) {
        return;
    }
    bool started = UsbLibrary::instance().init();
    if (started) {
        started = StartRetryThread();
        if (started) {
            if (!m_tray) {
                // Loaded once; the handle stays for the later ordinal lookups in ChannelReleased
                // and Report.
                m_tray = LoadLibraryA("libusbtray.dll");
            }
            auto reg = proc<TrayRegister>(m_tray, MAKEINTRESOURCEA(2));
            if (reg) {
                reg(TrayEntry);
            } else {
                MANAGER_TRACE("StartEventListener", USB_TRACE_W, "no usb tray");
            }
        } else {
            MANAGER_TRACE("StartEventListener", USB_TRACE_E, "Start Retry Redirect Thread Failed!!! err %d",
                          0);
            // The library is exited again when no retry thread runs, so the next attempt starts
            // from scratch.
            UsbLibrary::instance().exit();
        }
    }
    if (!started) {
        // Undoes this call's increment, so the next channel tries the startup again.
        m_live_channels.fetch_sub(1);
    }
}

void UsbRedirectorManager::ChannelReleased() {
    // A decrement that never goes below zero. The compare-exchange loop retries when another
    // thread changed the count, and live keeps the value before the decrement. Only the call that
    // takes 1 to 0 tears down; a call at 0 leaves it at 0 and returns.
    uint32_t live = m_live_channels.load();
    while (live > 0 && !m_live_channels.compare_exchange_weak(live, live - 1)) {
    }
    if (live != 1) {
        return;
    }
    auto gone = proc<TrayChannelsGone>(m_tray, MAKEINTRESOURCEA(3));
    if (gone) {
        gone();
    }
    StopRetryThread();
    UsbLibrary::instance().exit();
}

void UsbRedirectorManager::ChannelConnected(UsbRedirChannel* channel) {
    if (!channel) {
        MANAGER_TRACE("ChannelConnected", USB_TRACE_E, "channel is null");
        return;
    }
    uint32_t device;
    {
        Lock task(m_task_lock);
        int id = int(channel->channel_id());
        MANAGER_TRACE("ChannelConnected", USB_TRACE_I, "channel connected %d", id);
        // TryRedirect increments m_next_channel_id when it picks the first channel, so id + 1
        // matches only the latest first-channel attempt. Example: channel 0 connects with the
        // counter at 1, so the pool limit becomes 4: ids 0 to 3 form the free pool and bound
        // channels start at id 4. A camera channel never sets it.
        if (!channel->m_is_camera && uint32_t(id + 1) == m_next_channel_id) {
            m_pool_limit = id + 4;
            MANAGER_TRACE("ChannelConnected", USB_TRACE_I, "init first channel success %d", id);
        }
        auto it = std::find_if(m_redirect_tasks.begin(), m_redirect_tasks.end(),
                               [&](const RedirTask& t) { return t.channel == channel; });
        if (it == m_redirect_tasks.end()) {
            MANAGER_TRACE("ChannelConnected", USB_TRACE_I, "find channel %d task failed can cotinue", id);
            return;
        }
        device = it->id;
        m_redirect_tasks.erase(it);
        // Still -2 only when the check above did not match; it goes back to -1, so the TryRedirect
        // below starts a new first-channel handshake.
        if (m_pool_limit == -2) {
            m_pool_limit = -1;
        }
        // Releases the reservation made for the task, so the channel counts as free in the search
        // TryRedirect makes below.
        channel->m_bound_device_id = 0;
    }
    // Outside the task lock, which the redirection lets go while the library opens the device.
    if (!TryRedirect(device, nullptr)) {
        // The channel's end gave this worker up in the USB library and went on without it: neither the
        // channel, kept for it, nor its client is gone back to.
        StayUntilExit();
    }
}

// Marks the thread's current library call as given up; returns false when the thread is not inside
// one. InLibrary reads the mark when the call returns.
bool UsbRedirectorManager::GiveUpThread(std::thread::id thread) {
    Lock guard(m_call_lock);
    auto it = m_library_calls.find(thread);
    if (it == m_library_calls.end()) {
        return false;
    }
    it->second = true;
    return true;
}

template <typename Call>
bool UsbRedirectorManager::InLibrary(Call call) {
    // Registers the calling thread for the length of the call. The lock is not held during call(),
    // so GiveUpThread can mark it while the call blocks; the result is false when it did.
    const std::thread::id me = std::this_thread::get_id();
    {
        Lock guard(m_call_lock);
        m_library_calls[me] = false;
    }
    call();
    Lock guard(m_call_lock);
    auto it = m_library_calls.find(me);
    const bool given_up = it->second;
    m_library_calls.erase(it);
    return !given_up;
}

// Blocks the calling thread for the rest of the process.
void UsbRedirectorManager::StayUntilExit() {
    MANAGER_TRACE("ChannelConnected", USB_TRACE_W, "a channel's worker given up stays here until the exit");
    // Never destroyed, and never signalled.
    static Mutex& lock = *new Mutex;
    static Condition& never = *new Condition;
    Lock guard(lock);
    for (;;) {
        // A loop, since a condition wait may return without a signal.
        never.wait(guard);
    }
}

// Caller holds m_task_lock. Moves the channel's pending device ids into failed for the caller to
// report, and clears the channel's reservation.
void UsbRedirectorManager::DropTasksOf(UsbRedirChannel* channel, std::vector<uint32_t>* failed) {
    for (auto it = m_redirect_tasks.begin(); it != m_redirect_tasks.end();) {
        if (it->channel == channel) {
            failed->push_back(it->id);
            it = m_redirect_tasks.erase(it);
        } else {
            ++it;
        }
    }
    if (!failed->empty() && m_pool_limit == -2) {
        // The first connection failed: the next request starts over.
        m_pool_limit = -1;
    }
    channel->m_bound_device_id = 0;
}

// Devices mapped to the closed channel are noted in m_redirect_again with its channel id, so
// RedirectFollowedDevices can redirect them again, preferably to a channel with that id. Devices
// still opening are left out because their TryRedirect reports them. Failures are reported as
// MAP_FAILED and detached devices as UNMAPPED, all after the locks are released.
void UsbRedirectorManager::ChannelClosed(UsbRedirChannel* channel) {
    std::vector<uint32_t> failed;
    std::vector<uint32_t> detached;
    {
        Lock task(m_task_lock);
        DropTasksOf(channel, &failed);
        // A device being opened for it will not be redirected: its opening reports that itself.
        std::vector<uint32_t> opening;
        for (Opening* o : m_openings) {
            if (o->channel == channel) {
                o->cancelled = true;
                opening.push_back(o->id);
            }
        }
        Lock guard(m_channel_lock);
        for (auto& entry : m_device_channels) {
            if (entry.second == channel) {
                entry.second = nullptr;
                // A device whose opening was just cancelled gets no second report here.
                if (std::find(opening.begin(), opening.end(), entry.first) == opening.end()) {
                    detached.push_back(entry.first);
                    m_redirect_again[entry.first] = channel->channel_id();
                }
            }
        }
    }
    for (uint32_t id : failed) {
        MANAGER_TRACE("ChannelClosed", USB_TRACE_E, "channel %u closed before device %u was redirected",
                      channel->channel_id(), id);
        Report(id, MAP_FAILED);
    }
    for (uint32_t id : detached) {
        Report(id, UNMAPPED);
    }
}

// The thread now inside channel->Redirect for this channel, or a default id. The attacher is set
// only just before the attach starts.
std::thread::id UsbRedirectorManager::AttachingThread(UsbRedirChannel* channel) {
    Lock task(m_task_lock);
    for (const Opening* opening : m_openings) {
        if (opening->channel == channel && opening->attacher != std::thread::id()) {
            return opening->attacher;
        }
    }
    return std::thread::id();
}

// True while a redirection waits for this channel to connect.
bool UsbRedirectorManager::RedirectionWaitsOn(UsbRedirChannel* channel) {
    Lock task(m_task_lock);
    return std::any_of(m_redirect_tasks.begin(), m_redirect_tasks.end(),
                       [&](const RedirTask& t) { return t.channel == channel; });
}

// Like ChannelClosed, but the devices go back: the redirection is stopped once for the channel
// under the task lock, and they are not queued to be redirected again.
void UsbRedirectorManager::ChannelSilent(UsbRedirChannel* channel) {
    std::vector<uint32_t> failed;
    std::vector<uint32_t> released;
    {
        Lock task(m_task_lock);
        DropTasksOf(channel, &failed);
        {
            Lock guard(m_channel_lock);
            for (auto& entry : m_device_channels) {
                if (entry.second == channel) {
                    entry.second = nullptr;
                    released.push_back(entry.first);
                    m_redirect_again.erase(entry.first);
                }
            }
        }
        if (!released.empty()) {
            channel->StopRedirect();
        }
    }
    for (uint32_t id : failed) {
        MANAGER_TRACE("ChannelSilent", USB_TRACE_E, "channel %u never answered for device %u",
                      channel->channel_id(), id);
        Report(id, MAP_FAILED);
    }
    for (uint32_t id : released) {
        MANAGER_TRACE("ChannelSilent", USB_TRACE_E, "channel %u never answered: device %u goes back",
                      channel->channel_id(), id);
        Report(id, UNMAPPED);
    }
}

void UsbRedirectorManager::ChannelsMade() {
    if (UsbRedirectorManager* manager = made) {
        manager->RedirectFollowedDevices();
    }
}

// Ids are copied under the channel lock and scheduled after it is released, so Schedule, which may
// call Report, runs without it.
void UsbRedirectorManager::RedirectFollowedDevices() {
    std::vector<uint32_t> ids;
    {
        Lock guard(m_channel_lock);
        for (const auto& entry : m_redirect_again) {
            ids.push_back(entry.first);
        }
    }
    for (uint32_t id : ids) {
        MANAGER_TRACE("ChannelsMade", USB_TRACE_I,
                      "device %u was redirected before the channels were made anew: "
                      "redirected again",
                      id);
        // Due at once, with no attempts counted; the retry thread checks m_redirect_again again
        // before redirecting.
        Schedule(Job{Job::REDIRECT_AGAIN, now_ms(), RedirRetry{id, 0}});
    }
}

// Linear scan of live channels; the first with the id wins, null when none has it.
UsbRedirChannel* UsbRedirectorManager::FindChannelById(int id) {
    Lock guard(m_channel_lock);
    for (auto& entry : m_channels) {
        if (entry.second && int(entry.second->channel_id()) == id) {
            return entry.second;
        }
    }
    return nullptr;
}

// Every live channel with the id is handled. Returns whether any was found, which TryRedirect uses
// to fail a request at once.
bool UsbRedirectorManager::ConnectChannelById(int id) {
    Lock guard(m_channel_lock);
    bool found = false;
    for (auto& entry : m_channels) {
        UsbRedirChannel* channel = entry.second;
        if (!channel || int(channel->channel_id()) != id) {
            continue;
        }
        found = true;
        int state = channel->get_state();
        // A channel already connecting or connected is left as it is: one worker per channel.
        if (state == RedChannel::NEW) {
            channel->start();
        }
        // A DISCONNECTED channel is connected again without start; a channel connecting or
        // connected is only added to migration.
        if (state == RedChannel::NEW || state == RedChannel::DISCONNECTED) {
            channel->connect();
        }
        channel->AddToMigrate();
    }
    return found;
}

// A channel is free when it is NEW or IDLE, not a camera, holds no reserved device and has an id
// below m_pool_limit. While the limit is -1 or -2 no id is below it, so the result is null.
// Example: limit 4, preferred 2: channel 2 if free, else the first free one in the map's pointer
// order.
UsbRedirChannel* UsbRedirectorManager::GetFreeChannel(int preferred) {
    Lock guard(m_channel_lock);
    UsbRedirChannel* first = nullptr;
    for (auto& entry : m_channels) {
        UsbRedirChannel* c = entry.second;
        if (!c) {
            continue;
        }
        bool free = (c->m_state == UsbRedirChannel::STATE_NEW || c->m_state == UsbRedirChannel::STATE_IDLE) &&
                    !c->m_is_camera && c->m_bound_device_id == 0;
        if (free && int(c->channel_id()) < m_pool_limit) {
            if (preferred < 0 || int(c->channel_id()) == preferred) {
                return c;
            }
            first = first ? first : c;
            continue;
        }
        MANAGER_TRACE("GetFreeChannel", USB_TRACE_D, "id=%d free %d", int(c->channel_id()), free ? 1 : 0);
    }
    return first;
}

// Clearing with null always succeeds; setting a channel fails when the device already has one,
// which is how TryRedirect finds a device already redirected. operator[] adds a null entry for an
// unknown id.
bool UsbRedirectorManager::SetDeviceChannel(uint32_t id, UsbRedirChannel* channel) {
    Lock guard(m_channel_lock);
    UsbRedirChannel*& entry = m_device_channels[id];
    if (channel && entry) {
        return false;
    }
    entry = channel;
    return true;
}

UsbRedirChannel* UsbRedirectorManager::GetDeviceChannel(uint32_t id) {
    Lock guard(m_channel_lock);
    auto it = m_device_channels.find(id);
    return it == m_device_channels.end() ? nullptr : it->second;
}

// ---- system hubs and bindings ----

bool UsbRedirectorManager::AddSystemHubDev(uint32_t vendor, uint32_t product) {
    // Always true; duplicates are kept, and IsSystemHub stops at the first match.
    Lock guard(m_hub_lock);
    m_system_hubs.emplace_back(vendor, product);
    return true;
}

// (0, 0) asks only whether any hub is known. Otherwise only the low 16 bits are compared, with
// ANY_ID matching anything. Example: entry (0x1d6b, ANY_ID) matches vendor 0x1d6b with any
// product.
bool UsbRedirectorManager::IsSystemHub(uint32_t vendor, uint32_t product) {
    Lock guard(m_hub_lock);
    if (vendor == 0 && product == 0) {
        return !m_system_hubs.empty();
    }
    for (const auto& hub : m_system_hubs) {
        bool v = hub.first == ANY_ID || (hub.first & 0xFFFF) == (vendor & 0xFFFF);
        bool p = hub.second == ANY_ID || (hub.second & 0xFFFF) == (product & 0xFFFF);
        if (v && p) {
            return true;
        }
    }
    return false;
}

// Writes the key to the value named by the slot's number, then to the cache; a registry failure
// leaves the cache unchanged.
bool UsbRedirectorManager::AddBindDev(const std::string& key, int slot) {
    if (slot < 0 || slot >= BINDING_SLOTS) {
        MANAGER_TRACE("AddBindDev", USB_TRACE_E, "invalidate index %d", slot);
        return false;
    }
    HKEY hkey = nullptr;
    LSTATUS r =
        RegCreateKeyExA(HKEY_CURRENT_USER, BIND_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &hkey, nullptr);
    if (r != ERROR_SUCCESS) {
        MANAGER_TRACE("AddBindDev", USB_TRACE_E, "open reg failed %d", int(r));
        return false;
    }
    char name[12];
    snprintf(name, sizeof(name), "%d", slot);
    r = RegSetValueExA(hkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(key.c_str()),
                       DWORD(key.size() + 1));
    RegCloseKey(hkey);
    if (r != ERROR_SUCCESS) {
        MANAGER_TRACE("AddBindDev", USB_TRACE_E, "set reg value failed %d", int(r));
        return false;
    }
    m_bindings[slot] = key;
    return true;
}

std::map<int, std::string> UsbRedirectorManager::bindings() {
    // Returns a copy, taken under the task lock that TryRedirect holds while GetBindChannel adds
    // bindings.
    Lock task(m_task_lock);
    return m_bindings;
}

// A device is bound only when its parent is a known hub; it then gets a channel tied to a slot
// holding its parent, port and speed key. A null result makes TryRedirect fall back to a free
// channel.
UsbRedirChannel* UsbRedirectorManager::GetBindChannel(uint32_t id, const UsbDeviceDetails& d) {
    if (d.parent_device_id.empty()) {
        MANAGER_TRACE("GetBindChannel", USB_TRACE_E,
                      "error!!!cannot find devicestr for unique id %u, please retry", id);
        return nullptr;
    }
    uint32_t vid = d.parent_vendor_id;
    uint32_t pid = d.parent_product_id;
    // When the parent ids are both zero, they are read from the parent's device string.
    if (vid == 0 && pid == 0) {
        vid = id_from_text(d.parent_device_id, "VID_");
        pid = id_from_text(d.parent_device_id, "PID_");
    }
    // Low and full speed use slots 0 to 4 under "UHCI", any other speed slots 5 to 9 under "EHCI".
    const char* type = (d.speed == USB_SPEED_LOW || d.speed == USB_SPEED_FULL) ? "UHCI" : "EHCI";
    MANAGER_TRACE("GetBindChannel", USB_TRACE_I, "vid %x pid %x port %x type %s devstr %s", vid, pid, d.port,
                  type, d.parent_device_id.c_str());
    if (!IsSystemHub(vid, pid)) {
        MANAGER_TRACE("GetBindChannel", USB_TRACE_I, "device %u is not bind device", id);
        return nullptr;
    }
    char key[BINDING_ROOM];
    // Example: port 2 gives "<parent string>:002:EHCI"; snprintf cuts the key to BINDING_ROOM - 1
    // characters.
    snprintf(key, sizeof(key), "%s:%03x:%s", d.parent_device_id.c_str(), unsigned(d.port), type);
    MANAGER_TRACE("GetBindChannel", USB_TRACE_I, "device %s is bind device", key);
    int base = strcmp(type, "UHCI") == 0 ? 0 : 5;
    UsbRedirChannel* channel = nullptr;
    bool found = false;
    // The first slot in the range that is either empty or holds this key, compared without case,
    // ends the scan; an empty slot is claimed and saved through AddBindDev.
    for (int s = base; s < base + 5 && !found; ++s) {
        auto it = m_bindings.find(s);
        if (it == m_bindings.end()) {
            AddBindDev(key, s);
            // The bound channel id is the pool limit plus the slot. Example: limit 4, slot 0 gives
            // id 4 and slot 7 gives id 11; with no channel of that id the result is null.
            channel = FindChannelById(m_pool_limit + s);
            found = true;
        } else if (strcasecmp(it->second.c_str(), key) == 0) {
            channel = FindChannelById(m_pool_limit + s);
            found = true;
        }
    }
    if (channel && channel->m_is_camera) {
        MANAGER_TRACE("GetBindChannel", USB_TRACE_I,
                      "channel binded is camera channel, try to get free channel.");
        return nullptr;
    }
    return channel;
}

// ---- redirection ----

bool UsbRedirectorManager::AddRedirTask(UsbRedirChannel* channel, uint32_t id) {
    // Only one pending task per channel; a second is refused. A TASK_TIMEOUT job is scheduled for
    // the same deadline, with the job lock taken inside the task lock.
    Lock task(m_task_lock);
    for (const RedirTask& t : m_redirect_tasks) {
        if (t.channel == channel) {
            return false;
        }
    }
    m_redirect_tasks.push_back(RedirTask{channel, id, now_ms() + TASK_TIMEOUT_MS});
    Job job{Job::TASK_TIMEOUT, now_ms() + TASK_TIMEOUT_MS, {}};
    Schedule(job);
    return true;
}

// Removes the first task for the device without reporting it, and releases its channel's
// reservation.
bool UsbRedirectorManager::RemoveRedirTask(uint32_t id) {
    Lock task(m_task_lock);
    auto it = std::find_if(m_redirect_tasks.begin(), m_redirect_tasks.end(),
                           [&](const RedirTask& t) { return t.id == id; });
    if (it == m_redirect_tasks.end()) {
        return false;
    }
    if (it->channel) {
        it->channel->m_bound_device_id = 0;
    }
    m_redirect_tasks.erase(it);
    return true;
}

size_t UsbRedirectorManager::task_count() {
    Lock task(m_task_lock);
    return m_redirect_tasks.size();
}

int UsbRedirectorManager::pool_limit() {
    Lock task(m_task_lock);
    return m_pool_limit;
}

void UsbRedirectorManager::Report(uint32_t id, int code) {
    // Either ends a redirect-again request, so the retry thread will not redirect the device
    // again.
    if (code == REDIRECTED || code == MAP_FAILED) {
        // The request that redirects a device again has ended.
        Lock guard(m_channel_lock);
        m_redirect_again.erase(id);
    }
    // Without a tray only the bookkeeping above happens.
    auto report = proc<TrayReport>(m_tray, MAKEINTRESOURCEA(4));
    if (report) {
        report(id, code);
    }
}

// Returns true when the request was handled: reported, retried or left as a pending task. Returns
// false only when this thread was given up in the library, and then nothing is reported.
bool UsbRedirectorManager::TryRedirect(uint32_t id, RedirRetry* retry) {
    // The device is looked up before the task lock is taken: a library that does not answer holds up this
    // request alone.
    UsbDeviceDetails details;
    bool known = false;
    // The lookup is skipped for INVALID_ID, which is reported below.
    if (id != INVALID_ID && !InLibrary([&] { known = UsbLibrary::instance().find(id, &details); })) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "device %u was looked up after its request was given up",
                      id);
        return false;
    }
    Lock task(m_task_lock);
    // Example: with m_next_channel_id at 0, channel 0 is picked and the counter becomes 1. The
    // device waits as channel 0's task, and ChannelConnected later sets the limit to 4 and calls
    // TryRedirect for it again.
    if (m_pool_limit == -1) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_I, "init first usb channel");
        UsbRedirChannel* first = FindChannelById(int(m_next_channel_id));
        int connect_id = int(m_next_channel_id++);
        if (!first) {
            // No channel has this id: nothing would ever answer the request.
            MANAGER_TRACE("TryRedirect", USB_TRACE_E, "no usb channel %d to connect", connect_id);
            Report(id, MAP_FAILED);
            return true;
        }
        m_pool_limit = -2;
        // AddRedirTask takes m_task_lock again on this thread, which already holds it.
        AddRedirTask(first, id);
        ConnectChannelById(connect_id);
        return true;
    }
    if (m_pool_limit == -2) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_I, "first channel is initing try again");
        // The first channel is still connecting: the request is retried later, counting an
        // attempt.
        TryAgain(id, retry);
        return true;
    }
    if (id == INVALID_ID) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_E, "MAP OnlyId is INVALID");
        Report(id, MAP_FAILED);
        return true;
    }
    if (!known) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_E, "can not find dev %u retry again", id);
        TryAgain(id, retry);
        return true;
    }
    UsbRedirChannel* channel = GetBindChannel(id, details);
    if (!channel) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "Get bind channel failed now get free channel dev %u", id);
        int previous_channel = -1;
        {
            Lock guard(m_channel_lock);
            auto entry = m_redirect_again.find(id);
            previous_channel = entry == m_redirect_again.end() ? -1 : int(entry->second);
        }
        // A device being redirected again prefers the channel id it had before.
        channel = GetFreeChannel(previous_channel);
        if (!channel) {
            MANAGER_TRACE("TryRedirect", USB_TRACE_W, "current have no free channel!");
            Report(id, MAP_FAILED);
            return true;
        }
        if (channel->m_state == UsbRedirChannel::STATE_NEW) {
            MANAGER_TRACE("TryRedirect", USB_TRACE_I, "set dev %u", id);
            // A free channel still NEW is reserved for this device before it connects.
            channel->m_bound_device_id = id;
        }
    }
    // A NEW channel, bound or free, has to connect first: the device waits as its task, and
    // ChannelConnected calls TryRedirect again.
    if (channel->m_state == UsbRedirChannel::STATE_NEW) {
        AddRedirTask(channel, id);
        if (!ConnectChannelById(int(channel->channel_id()))) {
            RemoveRedirTask(id);
            Report(id, MAP_FAILED);
            return true;
        }
        MANAGER_TRACE("TryRedirect", USB_TRACE_I, "get channel %u success but need connect",
                      channel->channel_id());
        return true;
    }
    MANAGER_TRACE("TryRedirect", USB_TRACE_I, "get channnel success 0x%p id %u", static_cast<void*>(channel),
                  channel->channel_id());
    // The mapping is claimed before the open, so Unmap, OnDeviceRemoved and ChannelClosed can find
    // and release it meanwhile; a changed mapping later tells this call so.
    if (!SetDeviceChannel(id, channel)) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_E,
                      "current device %u is already redirect!please check status!", id);
        Report(id, MAP_FAILED);
        return true;
    }
    // The channel is kept from other requests (the free-channel search skips it) while the device opens
    // without the task lock.
    const bool reserved = channel->m_bound_device_id == 0;
    if (reserved) {
        channel->m_bound_device_id = id;
    }
    // Lives on this stack and is registered, so ChannelClosed and RemoveChannel can cancel it;
    // every path below removes it before returning.
    Opening opening{id, channel, false, std::thread::id()};
    m_openings.push_back(&opening);
    task.unlock();
    int open_error = 0;
    UsbDevice* device = nullptr;
    bool still_there = true;
    bool given_up = !InLibrary([&] { device = UsbLibrary::instance().open_device(id, &open_error); });
    // After a failed open, a second lookup tells a device that is gone, which is retried, from one
    // that is there but cannot be opened, which fails.
    if (!given_up && !device) {
        given_up = !InLibrary([&] { still_there = UsbLibrary::instance().find(id, &details); });
    }
    task.lock();
    if (given_up) {
        // The end that gave this thread up went on without it: nothing is reported, and a channel is touched
        // only while it still lives (not cancelled).
        m_openings.erase(std::find(m_openings.begin(), m_openings.end(), &opening));
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "device %u was opened after its request was given up", id);
        // A cancelled opening means the channel may be freed, so it is read only when not
        // cancelled.
        if (!opening.cancelled && reserved && channel->m_bound_device_id == id) {
            channel->m_bound_device_id = 0;
        }
        if (GetDeviceChannel(id) == channel) {
            SetDeviceChannel(id, nullptr);
        }
        task.unlock();
        if (device) {
            usb_close(device);
        }
        return false;
    }
    if (opening.cancelled) {
        // The channel closed or was removed meanwhile (it may be freed): nothing of it is touched.
        m_openings.erase(std::find(m_openings.begin(), m_openings.end(), &opening));
        MANAGER_TRACE("TryRedirect", USB_TRACE_E, "channel for device %u ended while the device opened", id);
        if (device) {
            usb_close(device);
        }
        Report(id, MAP_FAILED);
        return true;
    }
    // From here the channel lives at least as long as the opening stays registered.
    auto forget_opening = [&] {
        m_openings.erase(std::find(m_openings.begin(), m_openings.end(), &opening));
        if (!opening.cancelled && reserved && channel->m_bound_device_id == id) {
            channel->m_bound_device_id = 0;
        }
    };
    // A mapping that no longer names this channel means the device was released elsewhere, which
    // already reported it.
    if (GetDeviceChannel(id) != channel) {
        // Unmapped, unplugged or its channel closed meanwhile: that was reported there.
        forget_opening();
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "device %u was released while it opened", id);
        if (device) {
            usb_close(device);
        }
        return true;
    }
    if (!still_there) {
        forget_opening();
        usb_trace("VUsb", "UsbRedirChannel::Redirect", USB_TRACE_D,
                  "WARNING!!!cannot find device for unique id %u, please retry", id);
        SetDeviceChannel(id, nullptr);
        TryAgain(id, retry);
        return true;
    }
    // Applied before either Redirect call below.
    channel->set_rate_limit();
    if (!device) {
        // There but it cannot be opened (permissions): the map fails with the library's reason.
        forget_opening();
        channel->Redirect(nullptr, details.vendor_id, details.product_id,
                          open_error ? open_error : USB_ERROR_OTHER);
        SetDeviceChannel(id, nullptr);
        Report(id, MAP_FAILED);
        return true;
    }
    // The attach claims the device's interfaces and reads its descriptors, which a device that does not
    // answer may never return from: it runs without the task lock as the opening does, the channel kept
    // reserved, and kept from being destroyed by the opening, which the channel's end waits for.
    opening.attacher = std::this_thread::get_id();
    task.unlock();
    int result = UsbRedirChannel::NOT_REDIRECTED;
    given_up = !InLibrary([&] { result = channel->Redirect(device, details.vendor_id, details.product_id); });
    task.lock();
    if (result == UsbRedirChannel::REDIRECTED &&
        (given_up || opening.cancelled || GetDeviceChannel(id) != channel)) {
        // Its channel ended, or the device was unmapped or unplugged, while it was attached; or the end gave
        // this thread up. The device goes back at once, detached (which takes the library's time again) from
        // the channel, which still lives: kept by the opening, or left to this thread by its end.
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "device %u was released while it was attached", id);
        task.unlock();
        // A given-up detach marks the request as given up, as does a give-up from the attach.
        given_up = !InLibrary([&] { channel->StopRedirect(); }) || given_up;
        task.lock();
    }
    // After this the opening no longer keeps the channel alive.
    forget_opening();
    if (given_up) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_W, "device %u was attached after its request was given up",
                      id);
        if (GetDeviceChannel(id) == channel) {
            SetDeviceChannel(id, nullptr);
        }
        return false;
    }
    if (opening.cancelled) {
        // The channel may be freed from here on.
        MANAGER_TRACE("TryRedirect", USB_TRACE_E, "channel for device %u ended while the device was attached",
                      id);
        Report(id, MAP_FAILED);
        return true;
    }
    if (GetDeviceChannel(id) != channel) {
        // Unmapped or unplugged meanwhile: that was reported there.
        return true;
    }
    // Only a completed attach keeps the mapping; any other result clears it and fails.
    if (result == UsbRedirChannel::REDIRECTED) {
        MANAGER_TRACE("TryRedirect", USB_TRACE_I, "success redirect with retry  %d times",
                      retry ? retry->attempts : 0);
        Report(id, REDIRECTED);
    } else {
        SetDeviceChannel(id, nullptr);
        Report(id, MAP_FAILED);
    }
    return true;
}

// Example: a request starting at 0 attempts gets MAX_RETRIES scheduled retries; the call after the
// last clears the mapping and reports MAP_FAILED.
void UsbRedirectorManager::TryAgain(uint32_t id, RedirRetry* retry) {
    RedirRetry next = retry ? *retry : RedirRetry{id, 0};
    if (next.attempts >= MAX_RETRIES) {
        MANAGER_TRACE("TryAgain", USB_TRACE_E,
                      "Redirect %u Failed ! Retry  too much times !!  retry times %d!", id, next.attempts);
        SetDeviceChannel(id, nullptr);
        Report(id, MAP_FAILED);
        return;
    }
    next.attempts++;
    // The RETRY job carries the raised count, which TryRedirect passes back here through its retry
    // argument.
    Schedule(Job{Job::RETRY, now_ms() + RETRY_DELAY_MS, next});
}

// Each task has its own timeout job, but every expired task is failed, so a job can find nothing
// left, or a task already handled. The pool limit goes from -2 back to -1 when the first channel
// never answered.
void UsbRedirectorManager::TaskTimedOut() {
    std::vector<uint32_t> failed;
    {
        Lock task(m_task_lock);
        uint64_t now = now_ms();
        for (auto it = m_redirect_tasks.begin(); it != m_redirect_tasks.end();) {
            if (it->deadline_ms <= now) {
                MANAGER_TRACE("TaskTimedOut", USB_TRACE_E, "channel %u never answered for device %u",
                              it->channel ? it->channel->channel_id() : 0, it->id);
                if (it->channel) {
                    it->channel->m_bound_device_id = 0;
                }
                failed.push_back(it->id);
                it = m_redirect_tasks.erase(it);
            } else {
                ++it;
            }
        }
        if (!failed.empty() && m_pool_limit == -2) {
            m_pool_limit = -1;
        }
    }
    for (uint32_t id : failed) {
        Report(id, MAP_FAILED);
    }
}

void UsbRedirectorManager::Unmap(uint32_t id) {
    // The redirect-again entry is dropped first, so an unmap also cancels a pending redirect-again
    // job.
    Lock task(m_task_lock);
    {
        Lock guard(m_channel_lock);
        m_redirect_again.erase(id);
    }
    if (id == INVALID_ID) {
        MANAGER_TRACE("TrayCallback", USB_TRACE_E, "DEMAP OnlyId is INVALID");
        Report(id, UNMAP_FAILED);
        return;
    }
    UsbRedirChannel* channel = GetDeviceChannel(id);
    if (!channel) {
        MANAGER_TRACE("TrayCallback", USB_TRACE_W, "current device %u is no redirected!", id);
        Report(id, UNMAPPED);
        return;
    }
    // StopRedirect returning 1 counts as unmapped; any other value fails. The mapping is cleared
    // either way.
    int stopped = channel->StopRedirect();
    SetDeviceChannel(id, nullptr);
    Report(id, stopped == 1 ? UNMAPPED : UNMAP_FAILED);
}

// MAP runs TryRedirect on the tray's calling thread. The lookup's result only feeds the log line,
// and 1 is returned for every command.
int UsbRedirectorManager::TrayCallback(uint32_t id, uint32_t command) {
    if (command == MAP) {
        UsbDeviceDetails d;
        UsbLibrary::instance().find(id, &d);
        MANAGER_TRACE("TrayCallback", USB_TRACE_I, "usb设备(%04x:%04x)开始重定向!", d.vendor_id,
                      d.product_id);
        TryRedirect(id, nullptr);
    } else if (command == UNMAP) {
        Unmap(id);
    } else {
        MANAGER_TRACE("TrayCallback", USB_TRACE_E, "UsbTray Call With Wrong cmd");
    }
    return 1;
}

// Static entry registered with the tray through ordinal 2; it forwards to the single manager.
int WINAPI UsbRedirectorManager::TrayEntry(uint32_t id, uint32_t command) {
    return instance().TrayCallback(id, command);
}

void UsbRedirectorManager::OnDeviceChange(void* opaque, uint32_t id) {
    // The library's thread delivers the transfers' completions too: the detaching is done elsewhere.
    auto* self = static_cast<UsbRedirectorManager*>(opaque);
    MANAGER_TRACE("OnDeviceChange", USB_TRACE_I, "dev %u remove", id);
    // Due at once; the retry thread runs it through OnDeviceRemoved.
    Job job{Job::UNPLUG, now_ms(), RedirRetry{id, 0}};
    self->Schedule(job);
}

// Runs on the retry thread. A pending task for the device is dropped without a report; a mapped
// device is stopped, unmapped and reported UNMAPPED.
void UsbRedirectorManager::OnDeviceRemoved(uint32_t id) {
    Lock task(m_task_lock);
    RemoveRedirTask(id);
    {
        Lock guard(m_channel_lock);
        m_redirect_again.erase(id);
    }
    UsbRedirChannel* channel = GetDeviceChannel(id);
    if (!channel) {
        return;
    }
    channel->StopRedirect();
    SetDeviceChannel(id, nullptr);
    Report(id, UNMAPPED);
}

// ---- the retry thread ----

void UsbRedirectorManager::Schedule(const Job& job) {
    {
        Lock guard(m_job_lock);
        // Jobs are queued only while a retry thread is running and not asked to stop.
        if (m_retry_thread.joinable() && m_retry_state && !m_retry_state->stop) {
            m_jobs.push_back(job);
            m_job_wake.notify_all();
            return;
        }
    }
    // No thread to run it: a retry ends here, reported. The tray hears it outside the job lock, since its
    // report may call straight back into the manager.
    if (job.kind == Job::RETRY || job.kind == Job::REDIRECT_AGAIN) {
        MANAGER_TRACE("TryAgain", USB_TRACE_E, "Post Delay Redirect Request failed for %u, retry times %d",
                      job.retry.id, job.retry.attempts);
        Report(job.retry.id, MAP_FAILED);
    }
}

// Does nothing when a thread is already recorded. The shared state is captured by the thread, so
// it outlives the reset of m_retry_state in StopRetryThread. If the start throws, nothing is
// recorded and false is returned.
bool UsbRedirectorManager::StartRetryThread() {
    Lock guard(m_job_lock);
    if (m_retry_thread.joinable()) {
        return true;
    }
    auto state = std::make_shared<RetryThreadState>();
    try {
        m_retry_thread = winapi_internal::start_layer_thread([this, state] { RetryRedirectThread(state); });
    } catch (const std::system_error&) {
        return false;
    }
    m_retry_state = state;
    return true;
}

// Asks the thread to stop and backdates the request to began_tick. Example: began_tick 1000, tick
// 1300, now 5000: ago is 300, so stop_asked_ms becomes 4700 and the stop wait counts from there.
// Capping ago at now keeps now - ago from going below zero.
void UsbRedirectorManager::RetryThreadEnding(uint64_t began_tick) {
    // The tick count is the Windows layer's; the waits here run on the steady clock.
    const uint64_t now = now_ms();
    const uint64_t tick = GetTickCount64();
    const uint64_t ago = tick > began_tick ? std::min(tick - began_tick, now) : 0;
    Lock guard(m_job_lock);
    if (m_retry_state && !m_retry_state->stop) {
        m_retry_state->stop = true;
        m_retry_state->stop_asked_ms = now - ago;
        m_job_wake.notify_all();
    }
}

void UsbRedirectorManager::StopRetryThread() {
    std::thread thread;
    std::shared_ptr<RetryThreadState> state;
    {
        Lock guard(m_job_lock);
        if (m_retry_state && !m_retry_state->stop) {
            m_retry_state->stop = true;
            m_retry_state->stop_asked_ms = now_ms();
        }
        m_job_wake.notify_all();
        thread.swap(m_retry_thread);
        state.swap(m_retry_state);
    }
    if (thread.joinable()) {
        MANAGER_TRACE("StopRetryThread", USB_TRACE_I, "StopRetry Thread now");
        // A thread stopping itself detaches, since joining itself would throw.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            // A retry in the USB library may not come back: the thread is joined once it ended, or waited for
            // at the end (EndRetryThreads) and left then. It finds its stop when it comes back, and all it
            // uses lives on.
            Lock guard(m_job_lock);
            m_stopping.emplace_back(std::move(thread), state);
        }
    }
    std::vector<Job> dropped;
    {
        Lock guard(m_job_lock);
        // Queued jobs go with the thread; retries and redirect-again requests among them are
        // reported as failed, outside the job lock.
        dropped.swap(m_jobs);
    }
    for (const Job& job : dropped) {
        if (job.kind == Job::RETRY || job.kind == Job::REDIRECT_AGAIN) {
            Report(job.retry.id, MAP_FAILED);
        }
    }
    // Without waiting, only threads that already ended are joined.
    ReapRetryThreads(false);
}

// Joins stopped threads that ended. With wait, it first waits until each stopped thread has ended
// or passed RETRY_STOP_WAIT_MS after its stop, then takes them all, giving up and detaching those
// still running.
void UsbRedirectorManager::ReapRetryThreads(bool wait) {
    std::vector<std::pair<std::thread, bool>> done;  // with whether it ended
    {
        Lock guard(m_job_lock);
        // The list is looked at afresh after each wait, which lets go of the lock: other threads stop retry
        // threads and reap them meanwhile.
        while (wait) {
            const uint64_t now = now_ms();
            bool waiting = false;
            uint64_t next = 0;  // the nearest deadline of a thread still running within its wait
            for (const auto& stopping : m_stopping) {
                const RetryThreadState& state = *stopping.second;
                const uint64_t deadline = state.stop_asked_ms + RETRY_STOP_WAIT_MS;
                if (!state.ended && now < deadline && (!waiting || deadline < next)) {
                    waiting = true;
                    next = deadline;
                }
            }
            if (!waiting) {
                break;
            }
            // Milliseconds to nanoseconds: a deadline 150 ms away waits 150,000,000 ns. The ended
            // flag's notify wakes it early.
            m_job_wake.timed_wait(guard, (next - now) * 1000000ull);
        }
        for (auto it = m_stopping.begin(); it != m_stopping.end();) {
            // With wait, every thread is taken, ended or not.
            if (it->second->ended || wait) {
                done.emplace_back(std::move(it->first), it->second->ended);
                it = m_stopping.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : done) {
        if (thread.second) {
            thread.first.join();  // it has only to return
        } else {
            LOG_WARN("the USB retry thread did not stop within %u ms: left to end by itself",
                     unsigned(RETRY_STOP_WAIT_MS));
            // Its retry, still in the USB library, ends there when it comes back.
            GiveUpThread(thread.first.get_id());
            thread.first.detach();
        }
    }
}

// Static, so exit code can call it without creating the manager; it waits as the atexit handler
// does.
void UsbRedirectorManager::EndRetryThreads() {
    if (UsbRedirectorManager* manager = made) {
        manager->ReapRetryThreads(true);
    }
}

void UsbRedirectorManager::RetryRedirectThread(std::shared_ptr<RetryThreadState> state) {
    MANAGER_TRACE("RetryRedirectThread", USB_TRACE_I, "*********RETRY thread is started!!!*********");
    Lock guard(m_job_lock);
    // The stop flag is read under the job lock at each turn, and the waits wake on notify_all from
    // the stop calls.
    while (!state->stop) {
        if (m_jobs.empty()) {
            m_job_wake.wait(guard);
            continue;
        }
        // Jobs are unsorted, so the one due first is searched each turn. Example: due 900 and 400
        // at now 300: it waits 100 ms for the second.
        auto next = std::min_element(m_jobs.begin(), m_jobs.end(),
                                     [](const Job& a, const Job& b) { return a.due_ms < b.due_ms; });
        uint64_t now = now_ms();
        if (next->due_ms > now) {
            m_job_wake.timed_wait(guard, (next->due_ms - now) * 1000000ull);
            continue;
        }
        Job job = *next;
        m_jobs.erase(next);
        // The job runs without the job lock, so it can call Schedule itself.
        guard.unlock();
        switch (job.kind) {
            case Job::RETRY:
                TryRedirect(job.retry.id, &job.retry);
                break;
            case Job::UNPLUG:
                OnDeviceRemoved(job.retry.id);
                break;
            case Job::TASK_TIMEOUT:
                TaskTimedOut();
                break;
            case Job::REDIRECT_AGAIN: {
                // Unless it was unmapped or unplugged since.
                bool again;
                {
                    Lock guard(m_channel_lock);
                    again = m_redirect_again.count(job.retry.id) != 0;
                }
                if (again) {
                    TryRedirect(job.retry.id, nullptr);
                }
                break;
            }
        }
        guard.lock();
    }
    // Set under the job lock and notified, so ReapRetryThreads can join the thread without waiting
    // out its deadline.
    state->ended = true;
    m_job_wake.notify_all();
    guard.unlock();
    MANAGER_TRACE("RetryRedirectThread", USB_TRACE_I, "*********Retry thread stopped!!!*********");
}

// ---- the camera library ----

void UsbRedirectorManager::camera_add_channel(UsbRedirChannel* channel, uint32_t id) {
    // Looked up at each call; with no camera library or no such export nothing happens.
    auto add = proc<CameraAddChannelFunc>(m_camera, "CameraAddChannel");
    if (add) {
        add(channel, id);
    }
}

void UsbRedirectorManager::camera_del_channel(UsbRedirChannel* channel) {
    auto del = proc<CameraDelChannelFunc>(m_camera, "CameraDelChannel");
    if (del) {
        del(channel);
    }
}

bool UsbRedirectorManager::camera_recv(UsbRedirChannel* channel, const uint8_t* data, uint32_t size) {
    // Null until set in g_CameraPlugin, since load_camera_library zeroes it; the caller then gets
    // false.
    auto recv = g_CameraPlugin.RecvDataFromServer;
    if (!recv) {
        return false;
    }
    recv(channel, data, size);
    return true;
}

// LoadLibraryA returns the already loaded module and raises its reference count; FreeLibrary drops
// only that added reference.
void UsbRedirectorManager::camera_uninit() {
    HMODULE camera = LoadLibraryA("libusbredir2.dll");
    auto uninit = proc<CameraUnInitFunc>(camera, "CameraUnInit");
    if (uninit) {
        uninit();
    }
    if (camera) {
        FreeLibrary(camera);
    }
}
