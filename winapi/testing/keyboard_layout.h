// Keys typed on the private X server: its keyboard layout for the length of a test, and keys pressed through
// XTest.
#pragma once

#include "winapi/testing/xvfb_server.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// Sets the private server's layout (setxkbmap's name, e.g. "de") and puts "us" back when it goes, so that a
// test that ends early never leaves its layout to the tests after it. Needs setxkbmap (KTW_REQUIRE_PROGRAM).
class KeyboardLayout {
public:
    explicit KeyboardLayout(const std::string& layout) : status_(set(layout)) {}
    ~KeyboardLayout() { EXPECT_EQ(0, set("us")); }
    KeyboardLayout(const KeyboardLayout&) = delete;
    KeyboardLayout& operator=(const KeyboardLayout&) = delete;

    // setxkbmap's exit status for the layout: 0 when it is set.
    int status() const { return status_; }

private:
    static int set(const std::string& layout) {
        return std::system(("setxkbmap -display " + xvfb_display() + " " + layout).c_str());
    }

    int status_;
};

// Presses `held` in order, taps each of `keys`, then lets `held` go in reverse order; the server has the
// events when it returns, the windows may not yet.
inline void type_keys(Display* display, const std::vector<KeyCode>& held, const std::vector<KeyCode>& keys) {
    for (KeyCode key : held) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
    }
    for (KeyCode key : keys) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    }
    XSync(display, False);
}

// Ctrl+Alt+Space begun before `window` has the focus: Ctrl and Alt pressed, the focus given to the window,
// Space tapped, Alt and Ctrl let go. The server has it all when it returns.
inline void menu_chord_across_focus(Display* display, Window window) {
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, space, True, CurrentTime);
    XTestFakeKeyEvent(display, space, False, CurrentTime);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

// Binds Super+L on the root window for `display`, as a screen locker does; the binding's events come to that
// connection. The Super key's modifier mask, 0 (nothing bound) when no modifier holds the key.
inline unsigned bind_super_l(Display* display) {
    const KeyCode super_key = XKeysymToKeycode(display, XK_Super_L);
    unsigned super = 0;
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    for (int m = 0; m < 8 && !super; ++m) {
        for (int k = 0; k < modifiers->max_keypermod; ++k) {
            if (modifiers->modifiermap[m * modifiers->max_keypermod + k] == super_key) {
                super = 1u << m;
            }
        }
    }
    XFreeModifiermap(modifiers);
    if (super) {
        XGrabKey(display, XKeysymToKeycode(display, XK_l), super, DefaultRootWindow(display), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(display, False);
    }
    return super;
}

}  // namespace test_support
