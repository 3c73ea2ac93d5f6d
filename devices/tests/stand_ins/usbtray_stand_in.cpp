// The USB tray library's stand-in: ordinal 2 registers the command call-back, ordinal 3 is told the last
// channel is gone, ordinal 4 takes a command's result. Tests in the same process drive it through its tray_*
// entries; inside the program, lines "<command> <id>" read from the FIFO named by KTW_TRAY_COMMANDS are sent
// as commands, and every result is appended to the file named by KTW_TRAY_REPORTS as "<id> <code>".
// Built with USBTRAY_AS_PLUGIN it is also the dynamic-channel plug-in the real tray is (listener "USBTRAY"),
// for the plug-in folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#ifdef USBTRAY_AS_PLUGIN
#include "dvc/dvc_plugin_api.h"
#endif

namespace {
typedef int (*Callback)(uint32_t id, uint32_t command);
std::mutex lock;
std::condition_variable changed;
Callback callback = nullptr;
std::vector<std::pair<uint32_t, int>> reports;
int channels_gone = 0;
bool reading = false;
// A command the tray sends back from inside its report for one id, once (as a tray that maps again at once).
struct CallBack {
    bool armed = false;
    uint32_t report_id = 0, id = 0, command = 0;
} call_back;
int call_backs_done = 0;

void read_commands(const char* path) {
    for (;;) {
        FILE* in = fopen(path, "r");  // waits for a writer
        if (!in) {
            return;
        }
        unsigned command, id;
        while (fscanf(in, "%u %u", &command, &id) == 2) {
            Callback cb;
            {
                std::lock_guard<std::mutex> guard(lock);
                cb = callback;
            }
            if (cb) {
                cb(id, command);
            }
        }
        fclose(in);
    }
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void ordinal_2(Callback cb) {
    std::lock_guard<std::mutex> guard(lock);
    callback = cb;
    const char* commands = getenv("KTW_TRAY_COMMANDS");
    if (commands && !reading) {
        reading = true;
        std::thread(read_commands, commands).detach();
    }
}

__attribute__((visibility("default"))) void ordinal_3() {
    std::lock_guard<std::mutex> guard(lock);
    channels_gone++;
    changed.notify_all();
}

__attribute__((visibility("default"))) void ordinal_4(uint32_t id, int code) {
    Callback cb = nullptr;
    CallBack back;
    {
        std::lock_guard<std::mutex> guard(lock);
        reports.emplace_back(id, code);
        changed.notify_all();
        if (const char* path = getenv("KTW_TRAY_REPORTS")) {
            if (FILE* out = fopen(path, "a")) {
                fprintf(out, "%u %d\n", id, code);
                fclose(out);
            }
        }
        if (call_back.armed && call_back.report_id == id) {
            back = call_back;
            call_back.armed = false;
            cb = callback;
        }
    }
    if (cb) {
        cb(back.id, back.command);
        std::lock_guard<std::mutex> guard(lock);
        call_backs_done++;
        changed.notify_all();
    }
}

// A map (15) or unmap (16) command as the tray sends it; -1 without a registered call-back.
__attribute__((visibility("default"))) int tray_command(uint32_t id, uint32_t command) {
    Callback cb;
    {
        std::lock_guard<std::mutex> guard(lock);
        cb = callback;
    }
    return cb ? cb(id, command) : -1;
}

// Waits (at most timeout_ms) for a report for id and takes the first; -1 when none came.
__attribute__((visibility("default"))) int tray_wait_report(uint32_t id, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock);
    int code = -1;
    changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = reports.begin(); it != reports.end(); ++it) {
            if (it->first == id) {
                code = it->second;
                reports.erase(it);
                return true;
            }
        }
        return false;
    });
    return code;
}

__attribute__((visibility("default"))) int tray_pending_reports() {
    std::lock_guard<std::mutex> guard(lock);
    return int(reports.size());
}

__attribute__((visibility("default"))) int tray_channels_gone() {
    std::lock_guard<std::mutex> guard(lock);
    return channels_gone;
}

__attribute__((visibility("default"))) int tray_registered() {
    std::lock_guard<std::mutex> guard(lock);
    return callback ? 1 : 0;
}

// At the next report for report_id, the tray sends command for id from inside that report.
__attribute__((visibility("default"))) void tray_call_back_on_report(uint32_t report_id, uint32_t id,
                                                                     uint32_t command) {
    std::lock_guard<std::mutex> guard(lock);
    call_back = {true, report_id, id, command};
}

// How many such commands have returned.
__attribute__((visibility("default"))) int tray_call_backs_done() {
    std::lock_guard<std::mutex> guard(lock);
    return call_backs_done;
}

__attribute__((visibility("default"))) void tray_reset() {
    std::lock_guard<std::mutex> guard(lock);
    reports.clear();
    channels_gone = 0;
    call_back = {};
    call_backs_done = 0;
}

#ifdef USBTRAY_AS_PLUGIN
// Registers a listener that takes no channel: what the session's plug-in loader needs to keep the library.
__attribute__((visibility("default"))) int dvc_plugin_init(DVC_MANAGER* manager, DVC_PLUGIN_ARGS* args) {
    static DVC_LISTENER listener;
    if (!manager || !args || manager->listener_count >= DVC_MAX_LISTENERS) {
        return 0;
    }
    listener = DVC_LISTENER{};
    listener.name = "USBTRAY";  // no create call-back: every channel request is refused
    manager->listeners[manager->listener_count++] = &listener;
    return 1;
}
#endif
}
