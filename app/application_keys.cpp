// The application's keys: routing through its KeyRouter (key_router.cpp), the commands of the hot keys, the
// key handlers, and the application menu with its foreign-menu items. Main thread only.
#include "app/application.h"

#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <strings.h>

#include <cstring>

using namespace app_keys;

namespace {

// Menu and hot-key command ids. Ids 1024 to 2048 are handed to foreign-menu items by
// get_foreign_menu_item_id, and do_command checks every command against those items, whatever its
// switch did.
enum Command : int {
    COMMAND_SEND_CTRL_ALT_DEL = 1,
    COMMAND_TOGGLE_FULL_SCREEN = 2,
    COMMAND_RELEASE_CAPTURE = 3,
    COMMAND_SEND_SHIFT_F11 = 4,
    COMMAND_SEND_SHIFT_F12 = 5,
    COMMAND_SEND_CTRL_ALT_END = 6,
    COMMAND_SHOW_GUI = 7,
    COMMAND_REFRESH_USB_DEVICES = 8,
    COMMAND_SWITCH_TO_WINUSB = 9,
    COMMAND_FOREIGN_FIRST = 1024,
    COMMAND_FOREIGN_LAST = 2048,
    COMMAND_ENABLE_GDI_DEBUG = 2049,
    COMMAND_DISABLE_GDI_DEBUG = 2050,
    COMMAND_RESTORE_SNAPSHOT = 2051,
};

// First word of the 16-byte notice sent to a foreign-menu connection when one of its items is
// chosen.
const UINT FOREIGN_MENU_ITEM_ACTIVATED = 1001;

}  // namespace

// ---- Key events: the router's ----

void Application::on_key_down(int key, bool auto_repeat) {
    _keys.on_key_down(key, auto_repeat);
}

void Application::on_key_up(int key) {
    _keys.on_key_up(key);
}

void Application::on_sticky_timer() {
    _keys.on_sticky_timer();
}

bool Application::sticky_timer_armed() const {
    return _keys.sticky_timer_armed();
}

void Application::reset_sticky() {
    _keys.reset_sticky();
}

void Application::release_all_keys() {
    _keys.release_all_keys();
}

void Application::unpress_all() {
    release_all_keys();
}

void Application::sync_modifier_keys() {
    _keys.sync_modifier_keys();
}

// Keys are let go in the guest even when nothing is captured. The result is true only when the
// active screen held the mouse; that screen then loses the capture and the cursor clip, and its
// pointer layer is updated.
bool Application::release_capture() {
    release_all_keys();
    if (!active_screen || !active_screen->mouse_captured) {
        return false;
    }
    active_screen->mouse_captured = false;
    ClipCursor(nullptr);
    active_screen->update_pointer_layer();
    return true;
}

// ---- Key handlers ----

void Application::set_key_handler(KeyHandler& handler) {
    // Setting the current handler again does nothing. A handler already in the list is taken out
    // first, so it is never queued twice.
    if (&handler == key_handler) {
        return;
    }
    key_handlers.remove(&handler);
    // While the current handler refuses to lose the focus, the new one only waits at the front of
    // the list and the current one stays.
    if (!key_handler->allows_focus_loss()) {
        key_handlers.push_front(&handler);
        return;
    }
    // Keys held for the old handler are let go before the switch. Focus events go out only while
    // the session window has the focus: the old handler gets its focus-out before the new one gets
    // its focus-in.
    release_all_keys();
    if (active) {
        key_handler->on_focus_out();
    }
    key_handlers.push_front(key_handler);
    key_handler = &handler;
    if (active) {
        key_handler->on_focus_in();
    }
}

void Application::remove_key_handler(KeyHandler& handler) {
    key_handlers.remove(&handler);
}

// ---- Hot keys and commands ----

bool Application::set_hotkeys(const std::string& hotkeys) {
    return _keys.set_hotkeys(hotkeys, _commands);
}

void Application::send_chord(int command) {
    _keys.send_chord(command);
}

// Fixed chords go straight to the current key handler as down and up events. Ctrl+Alt+Del comes up
// in the reverse of its down order, while Ctrl+Alt+End comes up in the same order.
void Application::do_command(int command) {
    switch (command) {
        case COMMAND_SEND_CTRL_ALT_DEL:
            key_handler->on_key_down(KEY_L_CTRL);
            key_handler->on_key_down(KEY_L_ALT);
            key_handler->on_key_down(KEY_DELETE);
            key_handler->on_key_up(KEY_DELETE);
            key_handler->on_key_up(KEY_L_ALT);
            key_handler->on_key_up(KEY_L_CTRL);
            break;
        case COMMAND_TOGGLE_FULL_SCREEN:
            // The PC-in-one desktop, which would allow it under anti-capture, does not exist here.
            if (!SessionBlock::anti_screen_capture()) {
                toggle_full_screen();
            }
            break;
        case COMMAND_RELEASE_CAPTURE:
            release_capture();
            break;
        case COMMAND_SEND_SHIFT_F11:
        case COMMAND_SEND_SHIFT_F12:
            send_chord(command);
            break;
        case COMMAND_SEND_CTRL_ALT_END:
            key_handler->on_key_down(KEY_L_CTRL);
            key_handler->on_key_down(KEY_L_ALT);
            key_handler->on_key_down(KEY_END);
            key_handler->on_key_up(KEY_L_CTRL);
            key_handler->on_key_up(KEY_L_ALT);
            key_handler->on_key_up(KEY_END);
            break;
        case COMMAND_SHOW_GUI:
            show_gui();
            break;
        case COMMAND_ENABLE_GDI_DEBUG:
            set_canvas_debug_trace(true);
            break;
        case COMMAND_DISABLE_GDI_DEBUG:
            set_canvas_debug_trace(false);
            break;
        case COMMAND_RESTORE_SNAPSHOT:
            // A snapshot restore is asked of the main screen only when the session block allows it
            // in mode 1; the window handle goes as the request's parameter.
            if (SessionBlock::restore_allowed() && SessionBlock::restore_mode() == 1 && main_screen) {
                main_screen->request_snapshot_restore(WPARAM(main_screen->window));
            }
            break;
        default:
            break;
    }

    // Ids in the foreign range also reach the item's connection as four 32-bit little-endian
    // words: 1001, 16 (the length), the client's item id, and 0. For client item 5 the bytes are
    // e9 03 00 00, 10 00 00 00, 05 00 00 00, 00 00 00 00.
    auto item = _foreign_menu_items.find(command);
    if (item != _foreign_menu_items.end() && item->second.connection) {
        uint8_t message[16];
        const uint32_t words[4] = {FOREIGN_MENU_ITEM_ACTIVATED, sizeof(message),
                                   uint32_t(item->second.client_item_id), 0};
        for (size_t i = 0; i < 4; i++) {
            for (size_t b = 0; b < 4; b++) {
                message[i * 4 + b] = uint8_t(words[i] >> (8 * b));
            }
        }
        item->second.connection->write(message, sizeof(message));
    }
}

// ---- Menus ----

void Application::init_menu() {
    // Rebuilding drops both earlier menus first, so calling this again leaves no old menu behind.
    if (app_menu) {
        app_menu->unref();
        app_menu = nullptr;
    }
    if (_usb_menu) {
        _usb_menu->unref();
        _usb_menu = nullptr;
    }
    app_menu = new Menu(*this, "");
    app_menu->add_command("Send Ctrl+Alt+Del\tCtrl+Alt+End", COMMAND_SEND_CTRL_ALT_DEL, 0);
    app_menu->add_command("Toggle full screen\tCtrl+Shift+F11", COMMAND_TOGGLE_FULL_SCREEN, 0);

    Menu* special = new Menu(*this, "Special keys");
    special->add_command("Send Shift+F11", COMMAND_SEND_SHIFT_F11, 0);
    special->add_command("Send Shift+F12", COMMAND_SEND_SHIFT_F12, 0);
    special->add_command("Send Ctrl+Alt+End", COMMAND_SEND_CTRL_ALT_END, 0);
    special->add_command("ENABLE GDI DEBUG", COMMAND_ENABLE_GDI_DEBUG, 0);
    special->add_command("DISABLE GDI DEBUG", COMMAND_DISABLE_GDI_DEBUG, 0);
    app_menu->add_sub(special);
    // The local reference goes once app_menu has the sub-menu. _usb_menu keeps its own reference
    // until release_key_state or the next init_menu.
    special->unref();

    _usb_menu = new Menu(*this, "USB RedirControl");
    _usb_menu->add_command("Refresh Device List", COMMAND_REFRESH_USB_DEVICES, 0);
    _usb_menu->add_command("Switchto WINUSB", COMMAND_SWITCH_TO_WINUSB, 0);
    app_menu->add_sub(_usb_menu);
    // Foreign sub-menus are added after the fixed items, and only when a foreign menu exists.
    if (_foreign_menu) {
        _foreign_menu->add_sub_menus();
    }
}

void Application::update_menu() {
    for (SessionScreen* screen : _screens) {
        if (screen) {
            screen->update_menu();
        }
    }
}

Menu* Application::get_app_menu() {
    // The caller gets a reference of its own and must unref it; the result is null before
    // init_menu.
    return app_menu ? app_menu->ref() : nullptr;
}

int Application::get_foreign_menu_item_id(ForeignMenuConnection* connection, int32_t client_item_id) {
    // An item already mapped for this connection and client id keeps its id, so asking twice gives
    // the same command.
    for (const auto& item : _foreign_menu_items) {
        if (item.second.connection == connection && item.second.client_item_id == client_item_id) {
            return item.first;
        }
    }
    // Otherwise the first free id from 1024 is taken: each mapped id equal to the candidate bumps
    // it, and the walk stops at the first id above it. With 1024, 1025 and 1027 mapped, the new
    // item gets 1026. Past 2048 the answer is 0 and nothing is stored.
    int id = COMMAND_FOREIGN_FIRST;
    for (const auto& item : _foreign_menu_items) {
        if (item.first > id) {
            break;
        }
        if (item.first == id) {
            id++;
        }
    }
    if (id > COMMAND_FOREIGN_LAST) {
        return 0;
    }
    _foreign_menu_items[id] = ForeignMenuItem{connection, client_item_id};
    return id;
}

// Drops every item of that connection, so its ids can be handed out again.
void Application::clear_menu_items(ForeignMenuConnection* connection) {
    for (auto it = _foreign_menu_items.begin(); it != _foreign_menu_items.end();) {
        if (it->second.connection == connection) {
            it = _foreign_menu_items.erase(it);
        } else {
            ++it;
        }
    }
}

void Application::remove_menu_item(int item_id) {
    _foreign_menu_items.erase(item_id);
}

void Application::release_key_state() {
    // The key router's timer goes along with both menus; init_menu builds the menus again.
    _keys.release_timer();
    if (app_menu) {
        app_menu->unref();
        app_menu = nullptr;
    }
    if (_usb_menu) {
        _usb_menu->unref();
        _usb_menu = nullptr;
    }
}
