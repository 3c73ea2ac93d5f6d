// The fixture of the tests that run the KTWSession program under a window manager (openbox), against the
// scripted server of session_wiring_fixture.h: what the window manager does to the window, and what the
// session's windows ask of it, read back from the X server. Its code is compiled once, in
// session_under_window_manager.cpp.
#pragma once

#include "session_wiring_fixture.h"

#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/x11_observer.h"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace session_wiring {

// The session under a window manager (openbox).
class SessionUnderWindowManager : public SessionWiringTest {
protected:
    void SetUp() override;
    void TearDown() override {
        SessionWiringTest::TearDown();
        wm.reset();
    }

    // A client window the window manager holds, by its title; 0 when none is shown.
    Window client_titled(const std::string& title);
    Window wait_client(const std::string& title) {
        Window found = 0;
        session_process::wait_until(kWaitMs, [&] { return (found = client_titled(title)) != 0; });
        return found;
    }
    // A shown client window transient for `owner`; 0 when none.
    Window transient_of(Window owner);
    std::vector<Window> root_windows(const char* property) { return observer().root_windows(property); }
    bool stacked_above(Window upper, Window lower) { return observer().stacked_above(upper, lower); }
    bool has_state(Window window, const char* name) {
        std::vector<std::string> names = observer().states(window);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // The client area on the screen.
    RECT client_on_screen(Window window);
    // Moves the window's frame to (x, y) once the window manager tells the frame's extents: the client area
    // there, once `also` holds for it as well; false when either never came.
    bool move_frame_to(Window window, int x, int y, RECT* client,
                       const std::function<bool(const RECT&)>& also = nullptr);
    void root_message(Window window, const char* type, long l0, long l1 = 0);
    // A windowed session of 320 x 200 with a red picture, shown under the window manager. Without inputs the
    // display channel may be the maker's server's (display_common: its common capability words).
    Window start_shown_session(
        bool with_inputs, const std::vector<std::string>& parent_words = {},
        const std::vector<uint32_t>& display_common = {fake_spice::kCommonCapMiniHeader},
        const Session::Options& options = {});
    // start_shown_session, with the session window as the program knows it (nullptr when either is missing)
    // and as the X server does (*x_window).
    HWND start_shown_window(Window* x_window, bool with_inputs = false,
                            const std::vector<std::string>& parent_words = {}) {
        *x_window = start_shown_session(with_inputs, parent_words);
        EXPECT_NE(0u, *x_window);
        return *x_window ? session_window() : nullptr;
    }
    // Full screen to the window manager, the window's client area (in *now) exactly over the screen.
    bool covers_the_screen(Window window, RECT* now);
    // The 320 x 200 red picture in the middle of the screen-sized window, black around it.
    bool picture_centred(Window window);
    // The whole 320 x 200 surface red.
    static std::vector<uint8_t> red_fill() { return fill(0, 0, 320, 200, kRed); }
    // Display messages until one of the type; false at the deadline.
    bool display_message(uint16_t type) {
        fake_spice::Message message;
        return display_channel->read_message_of_type(type, &message);
    }
    test_support::X11Observer& observer();
    // The root's child that holds the window: the window manager's frame, or the window itself.
    Window frame_of(Window window);
    // True when `upper` lies above `lower` among the root's children.
    bool root_child_above(Window upper, Window lower);
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }
    // The caption's pin: the session's own small window at the root, viewable or not.
    Window pin_window();
    // What the screen shows at (x, y); -1 when it cannot be read.
    int64_t screen_pixel(int x, int y) { return pixel(DefaultRootWindow(display), x, y); }
    // The screen shows the pin where its window is: its dark needle on the light face.
    bool pin_drawn(Window pin);
    // Whether the session holds the keyboard: another client cannot take it then. A grab of ours that
    // succeeds is let go at once; the session hears it as another client's grab, a focus change it handles
    // before its posted messages. So the looks are spaced, as a polling step of the waits that make them:
    // at the pace of other waits, a loaded session fell ever further behind with them, and the pointer's
    // coming into its window, which makes it take the keyboard, waited behind them.
    bool keyboard_held_by_session();
    Window focused();
    void move_pointer_into(Window window);
    // The session window activated with the pointer in it: it intercepts the desktop's keys and holds the
    // keyboard. False when it does not come to hold it.
    bool session_intercepts(Window session_x);
    // Whether the guest gets an inputs message of the type, the pointer nudged meanwhile when asked.
    bool guest_gets(uint16_t type, bool nudge);
    // A click into the session window takes the pointer (the server's mouse mode): the session reads its
    // release, and the motion after it reaches the guest. False when it does not.
    bool pointer_taken_by_click(Window session_x) {
        click_middle_of(session_x, 1);
        return guest_gets(kMouseMotion, true);
    }

    // Another client's window beside the session (a plain X client, as a terminal would be), in the screen's
    // bottom-right corner clear of the session window, or where it asks to be over the session's lower right
    // part (over_the_session), selecting key presses and button presses.
    struct OtherClient {
        Display* display = nullptr;
        Window window = 0;
        ~OtherClient() {
            if (display) {
                XCloseDisplay(display);
            }
        }
        // The next key press it gets; 0 when none comes before the deadline.
        KeyCode next_key() { return KeyCode(next_event(KeyPress).xkey.keycode); }
        XEvent next_event(int type) {
            XEvent event{};
            if (session_process::wait_until(
                    kWaitMs, [&] { return XCheckTypedWindowEvent(display, window, type, &event) == True; })) {
                return event;
            }
            return XEvent{};
        }
    };
    std::unique_ptr<OtherClient> open_other_client(Window session_x, bool over_the_session = false);
    // A key typed as a person does, wherever the keyboard goes.
    void type(KeySym symbol) { press({symbol}); }

    std::unique_ptr<test_support::X11Observer> observer_;
    std::unique_ptr<test_support::DesktopPeer> wm;  // openbox, for every test
    std::chrono::steady_clock::time_point next_keyboard_look_;
};

}  // namespace session_wiring
