/*
 * Hands focus notices to one background thread, which finds each helper window by its title and
 * posts 0x600 to it. notify_helper_window_focus queues or merges a notice under the shared lock
 * and starts the thread on first use. post_notices takes notices off the front one at a time and
 * does the slow finding and posting outside the lock, so callers never wait on it.
 */
#include "platform/helper_window.h"

#include "runtime/threads.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace {

const UINT HELPER_FOCUS = 0x600;

struct Notice {
    std::string title;
    LPARAM lparam;
};

// Never destroyed: its thread may still be posting while the process ends.
struct Notices {
    Mutex lock;
    Condition queued;
    std::deque<Notice> waiting;  // guarded by lock; at most one per helper
    Thread* poster = nullptr;    // guarded by lock
};

Notices& notices() {
    static Notices* instance = new Notices;
    return *instance;
}

void* post_notices(void*) {
    Notices& all = notices();
    for (;;) {
        Notice notice;
        {
            Lock lock(all.lock);
            all.queued.wait(lock, [&] { return !all.waiting.empty(); });
            notice = std::move(all.waiting.front());
            all.waiting.pop_front();
        }
        // Each byte of the title becomes one UTF-16 unit for FindWindowW.
        std::u16string wide(notice.title.begin(), notice.title.end());
        if (HWND helper = FindWindowW(nullptr, wide.c_str())) {
            PostMessageW(helper, HELPER_FOCUS, 0, notice.lparam);
        }
    }
    return nullptr;
}

}  // namespace

void notify_helper_window_focus(const char* name, LPARAM lparam) {
    char title[48];
    std::snprintf(title, sizeof(title), "%s%lu", name, static_cast<unsigned long>(GetCurrentProcessId()));
    Notices& all = notices();
    Lock lock(all.lock);
    bool replaced = false;
    // A queued notice with the same title only gets the new lparam and keeps its place in the
    // queue, which keeps at most one notice per helper.
    for (Notice& waiting : all.waiting) {
        if (waiting.title == title) {
            waiting.lparam = lparam;
            replaced = true;
        }
    }
    if (!replaced) {
        all.waiting.push_back(Notice{title, lparam});
    }
    if (!all.poster) {
        all.poster = new Thread(post_notices, nullptr);
    }
    all.queued.notify_one();
}
