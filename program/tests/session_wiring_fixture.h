// The fixture of the tests that run the KTWSession program against a scripted server of our own (the main
// channel with its guest agent, and a display channel on the same port), and against QEMU's where a standard
// server matters: what the window, the parent client and the remote commands do must reach the wire. The
// program runs on a private X server, under a window manager (openbox) for SessionUnderWindowManager; the
// test parent starts it where the session needs a parent. Every child is stopped by its process id. The
// fixture's code is compiled once, in session_wiring_fixture.cpp.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/testing/fake_agent_server.h"
#include "program/testing/session_process.h"
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/keyboard_layout.h"
#include "winapi/testing/x11_observer.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace session_wiring {

namespace fs = std::filesystem;
using fake_spice::get32;
using fake_spice::put16;
using fake_spice::put32;
using session_process::Parent;
using session_process::Session;

inline const uint32_t kWaitMs = 20000;

// Client messages of the display channel.
inline const uint16_t kDrawPause = 103;
inline const uint16_t kDrawResume = 104;
inline const uint16_t kDisplayInit = 101;

// Client messages of the inputs channel (a 32-bit scan code each) and the server's first message.
inline const uint16_t kKeyDown = 101;
inline const uint16_t kKeyUp = 102;
inline const uint16_t kInputsInit = 101;
// ... the lock keys' state (the session sends it as its window gets the focus), the pointer's position in
// client mouse mode, a button's press and release.
inline const uint16_t kKeyModifiers = 103;
inline const uint16_t kMousePosition = 112;
inline const uint16_t kMousePress = 113;
inline const uint16_t kMouseRelease = 114;

// A server's common words that announce the maker's additions (bit 32 beside the mini header).
inline const std::vector<uint32_t> kMakersCommonWords = {fake_spice::kCommonCapMiniHeader, 1};

// Session window messages.
inline const UINT kShowRestartWait = 0x605;
inline const UINT kSessionChange = 0x900;

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        put32(out, v);
    }
    return out;
}

class SessionWiringTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The session as the parent client starts it: the parent's session block names the server at the port.
    // policy empty: the parent sends the session block alone (no policy, no watermark). parent_words: more
    // words for it (a session block word: "--u32", "OFFSET=VALUE").
    void start_with_parent_at(int port, const std::string& policy, const Session::Options& options = {},
                              std::vector<std::string> parent_words = {});
    // The same with our own server.
    void start_with_parent(const std::string& policy, const Session::Options& options = {},
                           const std::vector<std::string>& parent_words = {}) {
        start_with_parent_at(server.port(), policy, options, parent_words);
    }

    // The main channel with a running agent, through the agent's start-up exchange: the client's
    // capabilities, ours, and the display configuration the client sends in answer.
    void link_main_with_agent(uint32_t agent_capabilities = 0xFFFFFFFF);

    // The display channel (id 0) from a channel list, linked with the given common and channel words.
    void accept_display(const std::vector<uint32_t>& common, const std::vector<uint32_t>& channel = {});

    // The display channel (id 0) from a channel list, linked with the given common words and initialised.
    void link_display(const std::vector<uint32_t>& common = {fake_spice::kCommonCapMiniHeader}) {
        ASSERT_NO_FATAL_FAILURE(accept_display(common));
        fake_spice::Message init;
        ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
    }

    // The display and inputs channels (id 0) from one channel list, linked in either order; the display is
    // initialised, and the inputs channel answers the server's first message (no lock keys on) by releasing
    // the modifiers the client may have held at start.
    void link_display_and_inputs();

    // The root's children, bottom to top.
    std::vector<Window> root_children();
    // The top-level windows the X server shows (children of the root, viewable) that keep takes.
    std::set<Window> shown_top_levels(const std::function<bool(Window, const XWindowAttributes&)>& keep);

    // A shown override-redirect window at the root (menus, the pin), titled `title` unless it is empty.
    std::set<Window> shown_popups(const std::string& title = "");
    // A menu of the session's is shown: its own window, which no other window (the caption's pin, the window
    // manager's) is taken for.
    bool menu_shown() { return !shown_popups("KtwMenu").empty(); }
    // A window's class (WM_CLASS's second word); "" when it has none.
    std::string window_class(Window window);
    // Whether the window's _NET_WM_WINDOW_TYPE names `type`.
    bool typed(Window window, const char* type);
    // The window manager's window menu is shown (openbox's is typed a popup menu).
    bool window_managers_menu_shown() {
        return !shown_top_levels([&](Window window, const XWindowAttributes&) {
                    return typed(window, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
                }).empty();
    }
    // The window manager's window list is shown (openbox's focus cycle popup, by its class).
    bool window_list_shown() {
        return !shown_top_levels([&](Window window, const XWindowAttributes&) {
                    return window_class(window) == "OPENBOX_FOCUS_CYCLE_POPUP";
                }).empty();
    }

    // A key pressed or released through the X server, as a person's.
    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
        XSync(display, False);
    }
    // The keys pressed in order and released in the reverse order, as a person types a chord.
    void press(std::initializer_list<KeySym> chord);

    // Every key the inputs channel gets until done says the keys so far are enough: "+" down, "-" up, then
    // the scan code in hexadecimal. A channel that stops giving keys first is a failure.
    std::vector<std::string> keys_until(const std::function<bool(const std::vector<std::string>&)>& done);

    // The stored window state for this user and session: windowed, so the window takes the surface's size
    // (320 x 200).
    void store_windowed_state();

    // A primary surface painted red, destroyed and made again by the server, and a blue corner drawn on the
    // new one: the window's 320 x 200 pixels once the corner shows (empty when it never does).
    // A primary surface (314) of width x height, 32 bits.
    static std::vector<uint8_t> surface(uint32_t id, uint32_t width, uint32_t height) {
        return words({id, width, height, 32, 1});
    }
    // A solid fill (302) of the box on surface 0: the box (top, left, bottom, right), no clip; a solid brush;
    // put; no mask.
    static std::vector<uint8_t> fill(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                     uint32_t color);

    std::vector<uint32_t> recreate_primary_over_a_picture(const std::vector<uint32_t>& common);

    static constexpr uint32_t kRed = 0xFF0000;
    static constexpr uint32_t kBlue = 0x0000FF;

    // The window's pixel at (x, y) of its client area; -1 when it cannot be read.
    int64_t pixel(Window window, int x, int y);
    // How many of the drawable's pixels in the area (0xRRGGBB as the X server gives them) are counted; 0 when
    // they cannot be read.
    int count_pixels(Drawable drawable, RECT area, const std::function<bool(unsigned long)>& counted);

    // Runs "KTWSession base WORD" and returns its exit code.
    int remote(const std::string& word) {
        Session command(home.string(), std::vector<std::string>{"base", word});
        return command.wait_exit(kWaitMs);
    }

    // Sends the agent data `batches` times, each time in a server message of its own followed by a ping
    // (numbered from 1), whose pong must come before the next: the main channel answers while they pour in.
    void send_batches_answering_pings(const std::vector<uint8_t>& batch, uint32_t batches);
    // How often the text is in the session's log.
    size_t count_in_log(const std::string& text);
    // A local paste of the clipboard's text (xclip, ended after `seconds`) into *pasted; false when it
    // cannot be run.
    static bool paste_clipboard(int seconds, std::string* pasted);

    HWND session_window();

    // The session window as an X window: the only top-level window of the session window's title and the
    // given size (first 800 x 600) on the private server; 0 when there is none or more than one.
    Window session_x_window(int width = 800, int height = 600);

    // A click of the given button where the pointer is moved to, through the X server as a person's.
    void click_at(int x, int y, unsigned button = 1);

    void click_middle_of(Window window, unsigned button);

    fs::path home;
    Display* display = nullptr;
    fake_agent::MainServer server;
    fake_agent::InitOptions init_options;  // the main channel's first message
    std::unique_ptr<Parent> parent;
    std::unique_ptr<Session> session;
    std::unique_ptr<fake_spice::Connection> display_channel;
    std::unique_ptr<fake_spice::Connection> inputs_channel;
};

// The session under a window manager (openbox): what the window manager does to the window, and what the
// session's windows ask of it, read back from the X server.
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
    std::vector<Window> root_windows(const char* property);
    bool stacked_above(Window upper, Window lower);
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
    Window start_shown_session(bool with_inputs, const std::vector<std::string>& parent_words = {},
                               const std::vector<uint32_t>& display_common = {
                                   fake_spice::kCommonCapMiniHeader});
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
    static std::vector<uint8_t> red_fill();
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
