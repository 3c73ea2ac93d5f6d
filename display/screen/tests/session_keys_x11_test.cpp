// Keys typed into the real session window on the private X server become the characters of the server's
// keyboard layout at the application's key handler, through the window procedure's character path.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>
#include <vector>

#include "app/application.h"
#include "app/input_handler.h"
#include "display/screen/red_screen.h"
#include "display/testing/session_window.h"
#include "platform/session_block.h"
#include "winapi/testing/keyboard_layout.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

using session_window::pump_for;

class RecordingKeys : public KeyHandler {
public:
    void on_key_up(int32_t) override { releases++; }
    void on_char(uint32_t character) override { chars.push_back(character); }
    std::vector<uint32_t> chars;
    int releases = 0;
};

// A German layout: its dead accent composes with the next letter, AltGr gives its third level, and its
// letters sit where they do on a German keyboard.
TEST(SessionKeysX11, TypedKeysReachTheKeyHandlerAsTheLayoutsCharacters) {
    KTW_REQUIRE_XVFB();
    KTW_REQUIRE_PROGRAM("setxkbmap");
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    // The keys by their place on a US keyboard, before the layout changes.
    const KeyCode equal = XKeysymToKeycode(peer, XK_equal), e = XKeysymToKeycode(peer, XK_e),
                  q = XKeysymToKeycode(peer, XK_q), y = XKeysymToKeycode(peer, XK_y),
                  altgr = XKeysymToKeycode(peer, XK_Alt_R);
    test_support::KeyboardLayout german("de");
    ASSERT_EQ(0, german.status());
    SessionBlock::clear();
    std::unique_ptr<Application> app;
    RedScreen* screen = session_window::open_focused(app);
    EXPECT_EQ(GetFocus(), screen->window);
    RecordingKeys keys;
    KeyHandler* before = app->key_handler;
    app->key_handler = &keys;

    test_support::type_keys(peer, {}, {equal, e});
    test_support::type_keys(peer, {altgr}, {q});
    test_support::type_keys(peer, {}, {y});
    pump_for(5000, [&] { return keys.releases >= 5; });
    EXPECT_EQ((std::vector<uint32_t>{0xE9, '@', 'z'}), keys.chars);

    app->key_handler = before;
    app.reset();
    Application::parts() = ApplicationParts();
    SessionBlock::clear();
    XCloseDisplay(peer);
}

}  // namespace
