#include "fake_application.h"

#include "display/screen/red_screen.h"
#include "platform/platform.h"
#include "runtime/exception.h"

#include <mutex>

FakeApplication::FakeApplication() : _loop(this) {
    // The platform window, which runs a loop's timers during a window's modal loop, is made once per
    // process; it gets a loop of its own here, as the fakes come and go.
    static std::once_flag platform_window;
    std::call_once(platform_window, [] {
        static ProcessLoop* platform_loop = new ProcessLoop(nullptr);
        Platform::create_message_wind(platform_loop->get_timers_queue());
    });
    key_handler = &base_key_handler();
    mouse_handler = &base_mouse_handler();
}

FakeApplication::~FakeApplication() {
    run_events();  // queued repaints hold screen references
    for (auto& made : _screens) {
        made.second->unref();
    }
}

RedClient& FakeApplication::get_client() {
    throw Exception("no client in the display tests");
}

void FakeApplication::resize_screen(SessionScreen* screen, int width, int height, int) {
    if (screen) {
        resizes.push_back(Resize{screen->get_id(), width, height});
    }
}

void FakeApplication::assign_monitors() {
    RedScreen* first = screen(0);
    if (first && !first->monitor) {
        first->monitor = monitor_for_screen;
    }
}

SessionScreen* FakeApplication::get_screen(int id) {
    if (id != 0 && id != 1) {
        return nullptr;
    }
    RedScreen*& made = _screens[id];
    if (!made) {
        made = new RedScreen(*this, id, "", 800, 600);
    }
    return made->ref();
}

SessionScreen* FakeApplication::find_screen(int id) {
    return screen(id);
}

RedScreen* FakeApplication::screen(int id) {
    auto made = _screens.find(id);
    return made == _screens.end() ? nullptr : made->second;
}
