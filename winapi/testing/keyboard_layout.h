// Keys typed on the private X server: its keyboard layout for the length of a test, and keys pressed through
// XTest.
#pragma once

#include "winapi/testing/xvfb_server.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

}  // namespace test_support
