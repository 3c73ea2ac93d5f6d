// Key routing of the application: the pressed-key table, sticky Alt, hot keys, and the key handler the keys
// go to. Main thread only.
#include "app/key_router.h"

#include "app/session_screen.h"
#include "platform/platform.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <strings.h>

#include <cstring>

using namespace app_keys;

namespace {

const uint32_t STICKY_TIMEOUT_MS = 750;
const char* const DEFAULT_HOT_KEYS = "toggle-fullscreen=ctrl+shift+f11,restore-snapshot=ctrl+shift+alt+f9";

struct KeyName {
    const char* name;
    int first;
    int second;
};

const KeyName KEY_NAMES[] = {
    {"alt", KEY_R_ALT, KEY_L_ALT},
    {"ralt", KEY_R_ALT, 0},
    {"rightalt", KEY_R_ALT, 0},
    {"right-alt", KEY_R_ALT, 0},
    {"lalt", KEY_L_ALT, 0},
    {"leftalt", KEY_L_ALT, 0},
    {"left-alt", KEY_L_ALT, 0},
    {"ctrl", KEY_R_CTRL, KEY_L_CTRL},
    {"rctrl", KEY_R_CTRL, 0},
    {"rightctrl", KEY_R_CTRL, 0},
    {"right-ctrl", KEY_R_CTRL, 0},
    {"lctrl", KEY_L_CTRL, 0},
    {"leftctrl", KEY_L_CTRL, 0},
    {"left-ctrl", KEY_L_CTRL, 0},
    {"shift", KEY_R_SHIFT, KEY_L_SHIFT},
    {"rshift", KEY_R_SHIFT, 0},
    {"rightshift", KEY_R_SHIFT, 0},
    {"right-shift", KEY_R_SHIFT, 0},
    {"lshift", KEY_L_SHIFT, 0},
    {"leftshift", KEY_L_SHIFT, 0},
    {"left-shift", KEY_L_SHIFT, 0},
    {"cmd", KEY_R_WIN, KEY_L_WIN},
    {"win", KEY_R_WIN, KEY_L_WIN},
    {"rcmd", KEY_R_WIN, 0},
    {"rightcmd", KEY_R_WIN, 0},
    {"right-cmd", KEY_R_WIN, 0},
    {"rwin", KEY_R_WIN, 0},
    {"rightwin", KEY_R_WIN, 0},
    {"right-win", KEY_R_WIN, 0},
    {"lcmd", KEY_L_WIN, 0},
    {"leftcmd", KEY_L_WIN, 0},
    {"left-cmd", KEY_L_WIN, 0},
    {"lwin", KEY_L_WIN, 0},
    {"leftwin", KEY_L_WIN, 0},
    {"left-win", KEY_L_WIN, 0},
    {"esc", KEY_ESCAPE, 0},
    {"escape", KEY_ESCAPE, 0},
    {"ins", 338, 0},
    {"insert", 338, 0},
    {"del", KEY_DELETE, 0},
    {"delete", KEY_DELETE, 0},
    {"pgup", 329, 0},
    {"pageup", 329, 0},
    {"pgdn", 337, 0},
    {"pagedown", 337, 0},
    {"home", 327, 0},
    {"end", KEY_END, 0},
    {"space", 57, 0},
    {"enter", 28, 0},
    {"tab", 15, 0},
    {"f1", 59, 0},
    {"f2", 60, 0},
    {"f3", 61, 0},
    {"f4", 62, 0},
    {"f5", 63, 0},
    {"f6", 64, 0},
    {"f7", 65, 0},
    {"f8", 66, 0},
    {"f9", 67, 0},
    {"f10", 68, 0},
    {"f11", 87, 0},
    {"f12", 88, 0},
};

// Hot-key text: comma-separated items "action=key+key...". Throws Exception on bad text.
class HotKeysParser {
public:
    HotKeysParser(const std::string& text, const std::map<std::string, int>& commands) : _commands(commands) {
        LOG_DEBUG("hotkeys = %s", text.c_str());
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            add_hotkey(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }

    KeyRouter::HotKeys& get() { return _hot_keys; }

private:
    void add_hotkey(const std::string& item) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            THROW("unable to parse hot keys");
        }
        std::string action = item.substr(0, equals);
        auto command = _commands.find(action);
        if (command == _commands.end()) {
            THROW("invalid action bname %s", action.c_str());
        }
        std::vector<std::pair<int, int>>& chord = _hot_keys[command->second];
        std::string keys = item.substr(equals + 1);
        size_t start = 0;
        for (;;) {
            size_t plus = keys.find('+', start);
            add_key(chord, keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
            if (plus == std::string::npos) {
                break;
            }
            start = plus + 1;
        }
    }

    void add_key(std::vector<std::pair<int, int>>& chord, const std::string& name) {
        for (const KeyName& key : KEY_NAMES) {
            if (strcasecmp(key.name, name.c_str()) == 0) {
                LOG_DEBUG("keys = %s", name.c_str());
                chord.push_back(std::make_pair(key.first, key.second));
                return;
            }
        }
        THROW("unknown key name %s", name.c_str());
    }

    const std::map<std::string, int>& _commands;
    KeyRouter::HotKeys _hot_keys;
};

}  // namespace

class KeyRouter::StickyKeyTimer : public Timer {
public:
    explicit StickyKeyTimer(KeyRouter& router) : _router(router) {}
    void response(AbstractProcessLoop& events_loop) override { _router.on_sticky_timer(); }

private:
    KeyRouter& _router;
};

KeyRouter::KeyRouter(ApplicationInterface& app, Hooks hooks) : _app(app), _hooks(std::move(hooks)) {}

KeyRouter::~KeyRouter() {
    release_timer();
}

void KeyRouter::release_timer() {
    if (_sticky_timer) {
        _app.main_loop().disarm_timer(_sticky_timer);
        _sticky_timer->unref();
        _sticky_timer = nullptr;
    }
}

void KeyRouter::on_key_down(int key, bool auto_repeat) {
    if (key < 1 || key > KEY_LAST) {
        return;
    }
    if (key == _withheld_hot_key_trigger) {
        if (auto_repeat) {
            return;
        }
        _withheld_hot_key_trigger = 0;
    }
    bool repeat = _app.pressed_keys[key] != 0;
    if (!repeat) {
        _app.pressed_keys[key] = 1;
        _app.pressed_key_count++;
    }

    if (_sticky_trace) {
        if (key == _sticky_key) {
            _key_down = true;
        }
        if (!_sticky_mode) {
            if (_key_first_down && key != _sticky_key) {
                reset_sticky();
            } else if ((key == KEY_L_ALT || key == KEY_R_ALT) && _app.pressed_key_count == 1 && !repeat &&
                       !_pressing_again) {
                _sticky_key = key;
                _key_first_down = true;
                _key_down = true;
                if (!_sticky_timer) {
                    _sticky_timer = new StickyKeyTimer(*this);
                }
                _app.main_loop().arm_timer(_sticky_timer, STICKY_TIMEOUT_MS);
            }
        }
    }

    // Each cleared mark lowers the count with it: a stale count would stop sticky Alt from arming again. A
    // command may have released every key already.
    auto unmark = [this](int code) {
        if (_app.pressed_keys[code]) {
            _app.pressed_keys[code] = 0;
            _app.pressed_key_count--;
        }
    };

    if (!_sticky_mode && !_pressing_again) {
        for (const auto& hot_key : _hot_keys) {
            bool complete = !hot_key.second.empty();
            for (const auto& pair : hot_key.second) {
                if (!_app.pressed_keys[pair.first] && !(pair.second && _app.pressed_keys[pair.second])) {
                    complete = false;
                    break;
                }
            }
            if (complete) {
                // The key is withheld: unmarked first, so that a command releasing every key does not
                // release one the handler never saw pressed.
                unmark(key);
                _withheld_hot_key_trigger = key;
                _hooks.do_command(hot_key.first);
                return;
            }
        }
    }

    if (_app.active_screen && !_app.active_screen->intercepts_system_keys &&
        (key == KEY_L_WIN || key == KEY_R_WIN || key == KEY_MENU || _app.pressed_keys[KEY_L_ALT])) {
        if (repeat) {
            _app.key_handler->on_key_up(key);
        }
        unmark(key);
        return;
    }

    if (!_sticky_mode && (_app.pressed_keys[KEY_L_CTRL] || _app.pressed_keys[KEY_R_CTRL]) &&
        (_app.pressed_keys[KEY_L_ALT] || _app.pressed_keys[KEY_R_ALT])) {
        if (key == KEY_END || key == KEY_PAD_1) {
            // Ctrl+Alt+End stands for Ctrl+Alt+Del. The End itself is withheld: its release is never sent
            // (its mark is gone), so sending its press would leave it held down in the guest.
            unmark(key);
            _app.key_handler->on_key_down(KEY_DELETE);
            _app.key_handler->on_key_up(KEY_DELETE);
            return;
        }
        if (key == KEY_DELETE || key == KEY_PAD_POINT) {
            unmark(key);
            return;
        }
    }

    _app.key_handler->on_key_down(key);
}

void KeyRouter::on_key_up(int key) {
    if (key >= 1 && key == _withheld_hot_key_trigger) {
        _withheld_hot_key_trigger = 0;
    }
    if (key < 1 || key > KEY_LAST || !_app.pressed_keys[key]) {
        return;
    }
    if (_sticky_trace) {
        if (key == _sticky_key) {
            _key_down = false;
            if (_key_first_down) {
                _key_first_down = false;
                if (_sticky_mode) {
                    return;
                }
                reset_sticky();
            }
        }
        if (_sticky_mode) {
            int sticky_key = _sticky_key;
            reset_sticky();
            if (key == sticky_key) {
                return;
            }
        }
    }
    _app.pressed_keys[key] = 0;
    _app.pressed_key_count--;
    _app.key_handler->on_key_up(key);
}

void KeyRouter::on_sticky_timer() {
    _sticky_mode = true;
    LOG_DEBUG("ON sticky");
    _hooks.show_sticky(true);
    if (_sticky_timer) {
        _app.main_loop().disarm_timer(_sticky_timer);
    }
}

bool KeyRouter::sticky_timer_armed() const {
    return _sticky_timer && _sticky_timer->is_armed();
}

void KeyRouter::reset_sticky() {
    _sticky_trace = _hooks.sticky_allowed();
    _key_first_down = false;
    if (_sticky_timer) {
        _app.main_loop().disarm_timer(_sticky_timer);
    }
    if (_sticky_mode) {
        if (!_key_down && _sticky_key >= 1 && _sticky_key <= KEY_LAST && _app.pressed_keys[_sticky_key]) {
            _app.pressed_keys[_sticky_key] = 0;
            _app.pressed_key_count--;
            _app.key_handler->on_key_up(_sticky_key);
        }
        _sticky_mode = false;
        LOG_DEBUG("OFF sticky");
        _hooks.show_sticky(false);
    }
    _key_down = false;
    _sticky_key = 0;
}

void KeyRouter::release_all_keys() {
    reset_sticky();
    for (int code = 0; code < ApplicationInterface::KEY_CODE_COUNT; code++) {
        if (_app.pressed_keys[code]) {
            _app.key_handler->on_key_up(code);
            _app.pressed_keys[code] = 0;
            _app.pressed_key_count--;
        }
    }
}

namespace {

// In the order of Platform::get_keyboard_modifiers' bits.
const int MODIFIER_KEYS[] = {KEY_L_SHIFT, KEY_R_SHIFT, KEY_L_CTRL, KEY_R_CTRL, KEY_L_ALT, KEY_R_ALT};

}  // namespace

void KeyRouter::sync_modifier_keys() {
    // A hot key's key let go while the focus was elsewhere: its release never came here.
    if (_withheld_hot_key_trigger && !Platform::is_key_held(_withheld_hot_key_trigger)) {
        _withheld_hot_key_trigger = 0;
    }
    uint32_t held = Platform::get_keyboard_modifiers();
    for (int bit = 0; bit < 6; bit++) {
        if (held & (1u << bit)) {
            on_key_down(MODIFIER_KEYS[bit], true);  // held, not pressed anew
        } else {
            on_key_up(MODIFIER_KEYS[bit]);
        }
    }
}

void KeyRouter::press_held_modifiers() {
    const uint32_t held = Platform::get_keyboard_modifiers();
    for (int bit = 0; bit < 6; bit++) {
        if ((held & (1u << bit)) && !_app.pressed_keys[MODIFIER_KEYS[bit]]) {
            _pressing_again = true;
            try {
                on_key_down(MODIFIER_KEYS[bit], true);
            } catch (...) {
                _pressing_again = false;
                throw;
            }
            _pressing_again = false;
        }
    }
}

bool KeyRouter::set_hotkeys(const std::string& hotkeys, const std::map<std::string, int>& commands) {
    try {
        HotKeysParser parser(hotkeys, commands);
        _hot_keys.swap(parser.get());
        return true;
    } catch (Exception& e) {
        LOG_WARN("%s", e.what());
        HotKeysParser parser(DEFAULT_HOT_KEYS, commands);
        _hot_keys.swap(parser.get());
        return false;
    }
}

void KeyRouter::send_chord(int command) {
    auto chord = _hot_keys.find(command);
    if (chord == _hot_keys.end()) {
        // No chord bound to the menu's "Send Shift+F11" and "Send Shift+F12" (the hot-key text cannot bind
        // them): they send the keys they name.
        const int key = command == 4 ? 87 : command == 5 ? 88 : 0;  // F11, F12
        if (key) {
            _app.key_handler->on_key_down(KEY_L_SHIFT);
            _app.key_handler->on_key_down(key);
            _app.key_handler->on_key_up(key);
            _app.key_handler->on_key_up(KEY_L_SHIFT);
        }
        return;
    }
    for (const auto& pair : chord->second) {
        _app.key_handler->on_key_down(pair.first);
    }
    for (const auto& pair : chord->second) {
        _app.key_handler->on_key_up(pair.first);
    }
}
