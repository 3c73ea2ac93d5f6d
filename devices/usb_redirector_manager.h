// UsbRedirectorManager: the process-wide object that decides which local USB device is redirected over which
// usbredir channel. It takes map (15) and unmap (16) commands from the USB tray library ("libusbtray.dll":
// ordinal 2 registers the command call-back, ordinal 3 says the last channel is gone, ordinal 4 reports a
// command's result: 3 redirected, 4 map failed, 5 unmapped or not redirected, 6 unmap failed or invalid id).
// Devices on the same port of a system hub keep their channel across sessions through bindings in the
// registry (HKCU "software\voranth\vdi\usbbind", values "0" to "9"); other devices take a free pool channel.
// Channels are connected only when a device needs one, and the waiting redirection resumes on the channel's
// first data. A redirection that cannot go on yet is retried every 100 ms, at most 34 times.
//
// Locks: the task lock first, then the channel lock or the hub lock, never both inner ones together. The
// retry thread is the only thread of the manager's own; it runs the retries, the waits' time-outs and the
// detaching of unplugged devices, and is stopped by its event.
//
// The USB library's look-up, opening and attaching of a device (the attach claims its interfaces and reads
// its descriptors) may take any time (a device that does not answer): they run without the task lock, so
// that a channel's end, which takes it, never waits for them. A channel chosen for a device being opened
// stays reserved meanwhile; once the opening returns, the redirection goes on only if its channel still
// lives. A device being attached to its channel uses the channel until the attach returns: the channel's end
// waits for it as for its worker (AttachingThread), and a device attached to a channel that ended meanwhile
// is detached again by the redirection itself. The retry thread is asked to stop at the first channel's
// abort; the channels' end does not wait for it, the program's exit does (EndRetryThreads),
// RETRY_STOP_WAIT_MS from the client's first abort at most: a retry still in the library then is left to end
// by itself, on a manager that is never destroyed.
//
// A channel's first data may run a whole redirection on the channel's worker, its look-up, opening and
// attach of the device included. Every call into the library is registered by thread, so that an end that
// cannot wait any longer can give up the thread in it (GiveUpThread): the channel's end after
// WORKER_END_WAIT_MS, the exit for a retry thread left. A thread given up ends its request as soon as the
// call returns, without a report and without touching a channel but the one it attached a device to, which
// is kept for it (a device it opened is closed unused, one it attached is detached); a channel's worker then
// stays in the manager until the process exits, since its channel's client is gone or going.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/threads.h"
#include "winapi/windows.h"

class UsbRedirChannel;
struct UsbDeviceDetails;

// The camera library's entries, with the channel as an opaque pointer.
struct USBINVOKE {
    void (*SendDataToServer)(void* channel, const uint8_t* data, uint32_t size);
    void (*RecvDataFromServer)(void* channel, const uint8_t* data, uint32_t size);
    void (*ConnectChannel)(void* channel);
};

struct CAMERAARG {
    uint32_t black_count;
    uint8_t* black;  // black_count entries of 12 bytes
    uint32_t config_count;
    uint8_t* config;  // config_count entries of 316 bytes
};

class UsbRedirectorManager {
public:
    enum Command { MAP = 15, UNMAP = 16 };
    enum Report { REDIRECTED = 3, MAP_FAILED = 4, UNMAPPED = 5, UNMAP_FAILED = 6 };

    static const uint32_t INVALID_ID = 0xFFFFFFFF;
    static const int MAX_RETRIES = 34;
    static const uint32_t RETRY_DELAY_MS = 100;
    // How long a redirection waits for its channel's first data before it is reported failed.
    static const uint32_t TASK_TIMEOUT_MS = 30000;
    static const int BINDING_SLOTS = 10;
    static const size_t BINDING_ROOM = 260;
    static const uint32_t RETRY_STOP_WAIT_MS = 10000;
    // How long a channel's end waits for its worker held in a call into the USB library.
    static const uint32_t WORKER_END_WAIT_MS = 10000;

    static UsbRedirectorManager& instance();

    // Channels (their constructors, destructors and worker threads).
    void AddChannel(UsbRedirChannel* channel);
    void RemoveChannel(UsbRedirChannel* channel);
    void StartEventListener();
    // A channel is destroyed: the last one tells the tray, asks the retry thread to stop and stops the USB
    // library.
    void ChannelReleased();
    // The channels are ending (their abort; their client began ending them at the tick count given): the
    // retry thread is asked to stop at once, and the wait for it at exit counts from that tick.
    void RetryThreadEnding(uint64_t began_tick);
    // A channel's first data (its worker). When the worker is given up in the USB library meanwhile, it never
    // returns.
    void ChannelConnected(UsbRedirChannel* channel);
    // Gives up the thread while it is in a call into the USB library: true then, and the call's return ends
    // its request there (see above); false when the thread is in none.
    bool GiveUpThread(std::thread::id thread);
    // A channel's connection ended; before its first data, a redirection waiting on it has failed. A device
    // redirected on it goes back to the client (reported unmapped) and is redirected again once the next
    // connection's channels are made (ChannelsMade): after a host switch the person's devices follow the
    // session to the new host, each on the channel of the id it had where that one is free.
    void ChannelClosed(UsbRedirChannel* channel);
    // The thread attaching a device to the channel without the task lock, which uses the channel until the
    // attach returns; none (a default id) when there is none.
    std::thread::id AttachingThread(UsbRedirChannel* channel);
    // A redirection waits for the channel's first data.
    bool RedirectionWaitsOn(UsbRedirChannel* channel);
    // The channel's server said nothing through the channel's links again (its worker): the redirection
    // waiting on it fails, and a device redirected on it goes back to the client, reported unmapped, so that
    // the tray shows no device the guest does not have.
    void ChannelSilent(UsbRedirChannel* channel);
    // The server's channel list of a connection has been made into channels. Nothing when the manager was
    // never made.
    static void ChannelsMade();

    // The system hubs of the parent's 0x204 block (0x10000: any).
    bool AddSystemHubDev(uint32_t vendor, uint32_t product);
    bool IsSystemHub(uint32_t vendor, uint32_t product);

    // The tray's command; returns 1.
    int TrayCallback(uint32_t id, uint32_t command);

    // The camera library.
    void camera_add_channel(UsbRedirChannel* channel, uint32_t id);
    void camera_del_channel(UsbRedirChannel* channel);
    // False when the camera library took no data entry.
    bool camera_recv(UsbRedirChannel* channel, const uint8_t* data, uint32_t size);
    // Program exit.
    static void camera_uninit();
    // Program exit, before the log closes: waits for retry threads asked to stop, each until
    // RETRY_STOP_WAIT_MS after it was asked, and leaves (logged) one still in a retry then. Nothing when the
    // manager was never made.
    static void EndRetryThreads();

    // Looked at by tests.
    int pool_limit();
    UsbRedirChannel* GetDeviceChannel(uint32_t id);
    size_t task_count();
    std::map<int, std::string> bindings();
    uint32_t live_channels() const { return m_live_channels.load(); }
    // Back to the state of a new manager (tests; no channel may live).
    void reset_for_tests();

private:
    struct RedirTask {
        UsbRedirChannel* channel;
        uint32_t id;
        uint64_t deadline_ms;
    };
    struct RedirRetry {
        uint32_t id;
        int attempts;
    };
    struct Job {
        enum Kind { RETRY, UNPLUG, TASK_TIMEOUT, REDIRECT_AGAIN } kind;
        uint64_t due_ms;
        RedirRetry retry;
    };
    // A device being opened for its channel, then attached to it, without the task lock; cancelled once the
    // channel closes or is removed. While it attaches (attacher set), the channel is not destroyed.
    struct Opening {
        uint32_t id;
        UsbRedirChannel* channel;
        bool cancelled;
        std::thread::id attacher;
    };
    // One retry thread's own stop and end, under the job lock: a thread left to end by itself keeps its own,
    // whatever thread comes after it.
    struct RetryThreadState {
        bool stop = false;
        uint64_t stop_asked_ms = 0;  // when stop was set
        bool ended = false;
    };

    // Never destroyed: a retry left running at the end may still come back to it.
    UsbRedirectorManager();
    ~UsbRedirectorManager() = delete;

    void Init();
    // Takes the redirection tasks waiting on the channel (their ids in *failed) and unbinds its device. Under
    // m_task_lock.
    void DropTasksOf(UsbRedirChannel* channel, std::vector<uint32_t>* failed);
    void load_camera_library();
    // False when the calling thread was given up in the USB library: the request ended there, and the
    // caller goes back to no channel.
    bool TryRedirect(uint32_t id, RedirRetry* retry);
    // Runs a call into the USB library registered for this thread; false when the thread was given up
    // meanwhile.
    template <typename Call>
    bool InLibrary(Call call);
    // Where a channel's worker given up stays: it never returns.
    [[noreturn]] static void StayUntilExit();
    void TryAgain(uint32_t id, RedirRetry* retry);
    void RedirectFollowedDevices();
    UsbRedirChannel* GetBindChannel(uint32_t id, const UsbDeviceDetails& d);
    // The first free pool channel; the one of the id preferred when it is free.
    UsbRedirChannel* GetFreeChannel(int preferred = -1);
    UsbRedirChannel* FindChannelById(int id);
    bool ConnectChannelById(int id);
    bool SetDeviceChannel(uint32_t id, UsbRedirChannel* channel);
    bool AddBindDev(const std::string& key, int slot);
    bool AddRedirTask(UsbRedirChannel* channel, uint32_t id);
    bool RemoveRedirTask(uint32_t id);
    void Unmap(uint32_t id);
    void Report(uint32_t id, int code);
    void OnDeviceRemoved(uint32_t id);
    void TaskTimedOut();
    void Schedule(const Job& job);
    bool StartRetryThread();
    // Asks the retry thread to stop and lets it go: joined once it ended, by ReapRetryThreads.
    void StopRetryThread();
    // Joins the stopped threads that ended; with wait, first waits for each until RETRY_STOP_WAIT_MS after
    // its stop was asked, and leaves one that has not ended by then, with a log line.
    void ReapRetryThreads(bool wait);
    void RetryRedirectThread(std::shared_ptr<RetryThreadState> state);
    static void OnDeviceChange(void* opaque, uint32_t id);
    static int WINAPI TrayEntry(uint32_t id, uint32_t command);

    RecurciveMutex m_channel_lock;
    RecurciveMutex m_hub_lock;
    RecurciveMutex m_task_lock;
    std::map<uint32_t, UsbRedirChannel*> m_device_channels;
    std::map<UsbRedirChannel*, UsbRedirChannel*> m_channels;
    std::map<int, std::string> m_bindings;
    std::vector<std::pair<uint32_t, uint32_t>> m_system_hubs;
    std::vector<RedirTask> m_redirect_tasks;
    std::vector<Opening*> m_openings;  // under the task lock
    // Devices to redirect again on the next connection's channels, each with the id of the channel it was
    // on; under the channel lock. A device leaves it when its request ends (reported redirected or failed),
    // when it is unmapped and when it is unplugged.
    std::map<uint32_t, uint32_t> m_redirect_again;
    std::atomic<uint32_t> m_live_channels{0};
    int m_pool_limit = -1;
    uint32_t m_next_channel_id = 0;

    // The retry thread and its queue of jobs, ordered by due time.
    Mutex m_job_lock;
    Condition m_job_wake;
    std::vector<Job> m_jobs;
    std::shared_ptr<RetryThreadState> m_retry_state;  // the running thread's
    std::thread m_retry_thread;
    std::vector<std::pair<std::thread, std::shared_ptr<RetryThreadState>>> m_stopping;  // asked to stop
    static std::atomic<UsbRedirectorManager*> made;

    // The threads in a call into the USB library, each with whether it was given up; taken alone.
    Mutex m_call_lock;
    std::map<std::thread::id, bool> m_library_calls;

    // The tray and camera libraries, loaded once.
    HMODULE m_tray = nullptr;
    HMODULE m_camera = nullptr;
};
