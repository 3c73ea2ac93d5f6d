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
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/threads.h"
#include "winapi/windows.h"

class UsbRedirChannel;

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

    static UsbRedirectorManager& instance();

    // Channels (their constructors, destructors and worker threads).
    void AddChannel(UsbRedirChannel* channel);
    void RemoveChannel(UsbRedirChannel* channel);
    void StartEventListener();
    // A channel is destroyed: the last one tells the tray, stops the retry thread and the USB library.
    void ChannelReleased();
    void ChannelConnected(UsbRedirChannel* channel);
    // A channel's connection ended; before its first data, a redirection waiting on it has failed.
    void ChannelClosed(UsbRedirChannel* channel);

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
        enum Kind { RETRY, UNPLUG, TASK_TIMEOUT } kind;
        uint64_t due_ms;
        RedirRetry retry;
    };

    UsbRedirectorManager();
    ~UsbRedirectorManager();

    void Init();
    void load_camera_library();
    void TryRedirect(uint32_t id, RedirRetry* retry);
    void TryAgain(uint32_t id, RedirRetry* retry);
    UsbRedirChannel* GetBindChannel(uint32_t id);
    UsbRedirChannel* GetFreeChannel();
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
    void StopRetryThread();
    void RetryRedirectThread();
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
    std::atomic<uint32_t> m_live_channels{0};
    int m_pool_limit = -1;
    uint32_t m_next_channel_id = 0;

    // The retry thread and its queue of jobs, ordered by due time.
    Mutex m_job_lock;
    Condition m_job_wake;
    std::vector<Job> m_jobs;
    bool m_stop = false;
    std::thread m_retry_thread;

    // The tray and camera libraries, loaded once.
    HMODULE m_tray = nullptr;
    HMODULE m_camera = nullptr;
};
