// keybd_event: keys typed through the X server with XTest. The X event that comes back carries nothing of the
// caller's but the request it came from: each injection is noted with the serial of its XTest request, and
// the key handler takes the note of an event of that serial (XTest input is handled within its request), so a
// person's key is never taken for ours; what the X server delivered elsewhere expires.
//
// The server makes no new press of a key already down: a chord typed while the person still holds its keys
// (Win+L typed on the person's Win+L) would reach nobody, and its releases would let go of the person's keys.
// Keys are typed in order once the person's keys among them are up (within a few seconds at most).
#include "kernel/tick_clock.h"
#include "user/message_queue.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_keyboard.h"
#include "winapi/winuser_display.h"

#include <X11/extensions/XTest.h>

#include <deque>
#include <mutex>
#include <set>

namespace winapi_internal {
namespace {

struct Injection {
    unsigned keycode;
    bool down;
    KBDLLHOOKSTRUCT info;
    unsigned long serial;  // of the XTest request that typed it
    uint64_t expires_ns;
};

// An injected key goes to whichever window has the X focus; when that is not ours, its note is never taken.
constexpr uint64_t injection_life_ns = 2000000000;
constexpr size_t max_injections = 256;
// How long typing waits for the person's keys to come up, and how often it looks.
constexpr uint64_t held_wait_ns = 5000000000;
constexpr uint64_t held_look_ns = 20000000;

std::mutex injection_lock;
std::deque<Injection>& injections() {  // typed, oldest first; guarded by injection_lock
    static auto* list = new std::deque<Injection>;
    return *list;
}

// GUI thread: keys asked for and not yet typed, in order, since when the first waits; the keys this process
// typed down and has not typed up.
std::deque<Injection>& waiting() {
    static auto* list = new std::deque<Injection>;
    return *list;
}
uint64_t waiting_since = 0;
std::set<unsigned>& typed_down() {
    static auto* keys = new std::set<unsigned>;
    return *keys;
}

void note_injection(const Injection& injection) {
    std::lock_guard<std::mutex> guard(injection_lock);
    auto& list = injections();
    if (list.size() >= max_injections) {
        list.pop_front();
    }
    list.push_back(injection);
}

// A key the person holds among the presses waiting.
bool person_holds_one(Display* display) {
    char keys[32];
    XQueryKeymap(display, keys);
    for (const Injection& injection : waiting()) {
        const unsigned keycode = injection.keycode;
        if (injection.down && keycode < 256 && ((keys[keycode / 8] >> (keycode % 8)) & 1) &&
            !typed_down().count(keycode)) {
            return true;
        }
    }
    return false;
}

void type_waiting() {
    Display* display = x11_display();
    if (!display || waiting().empty()) {
        return;
    }
    if (person_holds_one(display) && monotonic_ns() - waiting_since < held_wait_ns) {
        if (std::shared_ptr<MessageQueue> queue = current_queue()) {
            queue->defer(&waiting(), monotonic_ns() + held_look_ns, type_waiting);
            return;
        }
    }
    std::deque<Injection> keys;
    keys.swap(waiting());
    // Typed for the desktop, as if this process held no keyboard: the window manager's bindings see it.
    x11_without_keyboard_grab([&] {
        for (Injection& key : keys) {
            XTestFakeKeyEvent(display, key.keycode, key.down ? True : False, CurrentTime);
            key.serial = NextRequest(display) - 1;
            key.expires_ns = monotonic_ns() + injection_life_ns;
            note_injection(key);
            if (key.down) {
                typed_down().insert(key.keycode);
            } else {
                typed_down().erase(key.keycode);
            }
        }
    });
    // Events that come later carry a later serial than any of ours.
    XSync(display, False);
}

}  // namespace

bool take_injected_key(unsigned keycode, bool down, unsigned long serial, KBDLLHOOKSTRUCT* info) {
    std::lock_guard<std::mutex> guard(injection_lock);
    auto& list = injections();
    const uint64_t now = monotonic_ns();
    while (!list.empty() && list.front().expires_ns <= now) {
        list.pop_front();
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->keycode == keycode && it->down == down && it->serial == serial) {
            *info = it->info;
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace winapi_internal

using namespace winapi_internal;

void WINAPI keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extraInfo) {
    Display* display = x11_display();
    if (!display || (flags & KEYEVENTF_UNICODE)) {
        return;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        return;
    }
    const bool extended = (flags & KEYEVENTF_EXTENDEDKEY) != 0;
    const bool up = (flags & KEYEVENTF_KEYUP) != 0;
    unsigned keycode = 0;
    if (flags & KEYEVENTF_SCANCODE) {
        keycode = x11_scancode_to_key(display, scan, extended);
    } else {
        UINT mapped = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
        if (!mapped) {
            return;
        }
        const bool key_extended = (mapped & 0xFF00) == 0xE000;
        // The flag picks the extended key of a pair; keys that have none stay themselves.
        if (extended && !key_extended) {
            keycode = x11_scancode_to_key(display, mapped & 0xFF, true);
        }
        if (!keycode) {
            keycode = x11_scancode_to_key(display, mapped & 0xFF, key_extended);
        }
    }
    if (!keycode) {
        return;
    }
    KBDLLHOOKSTRUCT info{};
    info.vkCode = (flags & KEYEVENTF_SCANCODE) ? 0 : vk;  // 0: the key handler names the key
    info.scanCode = scan;
    info.flags = (extended ? LLKHF_EXTENDED : 0u) | LLKHF_INJECTED | (up ? LLKHF_UP : 0u);
    info.dwExtraInfo = extraInfo;
    if (waiting().empty()) {
        waiting_since = monotonic_ns();
    }
    waiting().push_back(Injection{keycode, !up, info, 0, 0});
    if (waiting().size() == 1) {
        type_waiting();
    }
}
