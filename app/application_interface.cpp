/*
 * Holds ApplicationInterface's shared state: the found monitor count, the debug flag, and the
 * process-wide application pointer. That pointer is atomic, so any thread may read it. The base
 * key and mouse handlers are built on first use and shared by every application.
 */
#include "app/application_interface.h"

#include "app/red_client.h"

#include <atomic>

uint32_t ApplicationInterface::found_monitor_count = 0;
bool ApplicationInterface::debug_mode = false;

namespace {
std::atomic<ApplicationInterface*> the_application{nullptr};
}  // namespace

DisplayClient& ApplicationInterface::get_display_client() {
    return get_client();
}

ApplicationInterface* ApplicationInterface::instance() {
    return the_application.load();
}

void ApplicationInterface::set_instance(ApplicationInterface* app) {
    the_application = app;
}

KeyHandler& ApplicationInterface::base_key_handler() {
    static KeyHandler handler;
    return handler;
}

MouseHandler& ApplicationInterface::base_mouse_handler() {
    static MouseHandler handler;
    return handler;
}
