// The fixture of the tests that run the KTWSession program against a scripted server of our own (the main
// channel with its guest agent, and a display channel on the same port): what the window, the parent client
// and the remote commands do must reach the wire. The program runs on a private X server; the test parent
// starts it where the session needs a parent. Every child is stopped by its process id. The messages the
// tests exchange with the program are named here too. Under a window manager: session_under_window_manager.h.
// The fixture's code is compiled once, in session_wiring_fixture.cpp.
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
#include "winapi/testing/keyboard_layout.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/test_files.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace session_wiring {

inline const uint32_t kWaitMs = 20000;

// Client messages of the display channel.
inline const uint16_t kDrawPause = 103;
inline const uint16_t kDrawResume = 104;
inline const uint16_t kDisplayInit = 101;

// Client messages of the inputs channel (a 32-bit scan code each) and the server's first message.
inline const uint16_t kKeyDown = 101;
inline const uint16_t kKeyUp = 102;
inline const uint16_t kInputsInit = 101;
// ... the lock keys' state (the session sends it as its window gets the focus), the pointer's motion in the
// server's mouse mode and its position in client mouse mode, a button's press and release.
inline const uint16_t kKeyModifiers = 103;
inline const uint16_t kMouseMotion = 111;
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
        fake_spice::put32(out, v);
    }
    return out;
}

class SessionWiringTest : public testing::Test {
protected:
    // The program, and the test parent that starts it where the session needs a parent.
    using Session = session_process::Session;
    using Parent = session_process::Parent;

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

    // Hands each connection the server takes to `take`, with the time left, until `take` has what it waits
    // for (it returns true) or timeout_ms have passed; false then, or when no connection came in the time
    // left. A connection `take` does not keep is closed.
    using Take = std::function<bool(std::unique_ptr<fake_spice::Connection> connection, uint32_t left_ms)>;
    static bool accept_until(fake_spice::Server& server, uint32_t timeout_ms, const Take& take);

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

    std::filesystem::path home;
    // The test's folders for the program and its peers, the test program's own again after the test.
    std::vector<std::unique_ptr<test_support::ScopedEnv>> home_environment;
    Display* display = nullptr;
    fake_agent::MainServer server;
    fake_agent::InitOptions init_options;  // the main channel's first message
    std::unique_ptr<Parent> parent;
    std::unique_ptr<Session> session;
    std::unique_ptr<fake_spice::Connection> display_channel;
    std::unique_ptr<fake_spice::Connection> inputs_channel;
};

}  // namespace session_wiring
