// KeyRouter: the application's key routing. Every key of the session window passes here: the pressed-key
// table (the application's, which the keyboard hook reads), sticky Alt (a lone Alt held long enough stays
// down in the guest), the hot keys and their commands, the keys the local system keeps, Ctrl+Alt+End standing
// for Ctrl+Alt+Del, and at last the application's key handler. Main thread only.
#pragma once

#include "app/application_interface.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The application's key codes: set-1 scan codes, plus 0x100 for an extended key.
namespace app_keys {
enum KeyCode : int {
    KEY_ESCAPE = 1,
    KEY_L_CTRL = 29,
    KEY_L_SHIFT = 42,
    KEY_R_SHIFT = 54,
    KEY_L_ALT = 56,
    KEY_PAD_1 = 79,
    KEY_PAD_POINT = 83,
    KEY_R_CTRL = 285,
    KEY_R_ALT = 312,
    KEY_END = 335,
    KEY_DELETE = 339,
    KEY_L_WIN = 347,
    KEY_R_WIN = 348,
    KEY_MENU = 349,
    KEY_LAST = 350,
};
}  // namespace app_keys

class KeyRouter {
public:
    typedef std::map<int, std::vector<std::pair<int, int>>> HotKeys;

    // What the router asks of the application besides its key state.
    struct Hooks {
        // Sticky Alt is traced (the session is visible and system keys are intercepted).
        std::function<bool()> sticky_allowed;
        // Shows or hides the sticky-key image.
        std::function<void(bool on)> show_sticky;
        // Runs the command of a completed hot key.
        std::function<void(int command)> do_command;
    };

    KeyRouter(ApplicationInterface& app, Hooks hooks);
    ~KeyRouter();
    KeyRouter(const KeyRouter&) = delete;
    KeyRouter& operator=(const KeyRouter&) = delete;

    // auto_repeat: the key was down before this press (the key message's previous-state bit), as it is for
    // the person's key held down, not for a new press.
    void on_key_down(int key, bool auto_repeat);
    void on_key_up(int key);
    // Lets go of every key in the key handler. The key that ran a hot key stays withheld until it is let go
    // or pressed anew.
    void release_all_keys();
    void sync_modifier_keys();
    // The modifiers (Shift, Control, Alt) the person holds and the router has let go are pressed again, as
    // after the application released every key on its own (a full-screen toggle, also one a hot key runs): a
    // held modifier does not repeat, so nothing else would press it again before the next key. Pressed again,
    // a key is no new press: it neither arms sticky Alt nor completes a hot key.
    void press_held_modifiers();
    void reset_sticky();
    // The sticky-key timer's expiry.
    void on_sticky_timer();
    bool sticky_mode() const { return _sticky_mode; }
    bool sticky_timer_armed() const;
    // The sticky-key timer goes (the application's teardown).
    void release_timer();

    // Hot-key text "action=key+key,...": bad text leaves the default hot keys (false).
    bool set_hotkeys(const std::string& hotkeys, const std::map<std::string, int>& commands);
    const HotKeys& hot_keys() const { return _hot_keys; }
    // Presses and releases the keys of a command's hot key in the key handler.
    void send_chord(int command);

private:
    class StickyKeyTimer;

    ApplicationInterface& _app;
    Hooks _hooks;
    HotKeys _hot_keys;
    StickyKeyTimer* _sticky_timer = nullptr;
    bool _sticky_trace = false;
    bool _sticky_mode = false;
    bool _key_first_down = false;
    bool _key_down = false;
    int _sticky_key = 0;
    // The key whose press ran a hot key, until it is let go or pressed anew: its repeats are withheld, so
    // that the command runs once for each press, and the key handler, which never saw it pressed, gets none
    // of it. A new press ends the hold also when its release never came here (let go while the focus was
    // elsewhere): the press is the person's, not the held key's.
    int _withheld_hot_key_trigger = 0;
    bool _pressing_again = false;  // press_held_modifiers presses a held key again
};
