// The fixture of the tests that run the KTWSession program against a scripted server of our own (the main
// channel with its guest agent, and a display channel on the same port), and against QEMU's where a standard
// server matters: what the window, the parent client and the remote commands do must reach the wire. The
// program runs on a private X server, under a window manager (openbox) for SessionUnderWindowManager; the
// test parent starts it where the session needs a parent. Every child is stopped by its process id.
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
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        home = fs::temp_directory_path() / ("ktw_wiring_" + std::to_string(getpid()));
        fs::create_directories(home / "run");
        fs::create_directories(home / "tmp");
        fs::permissions(home / "run", fs::perms::owner_all);
        // The program's windows and named objects are found under the same runtime folder; the temporary
        // folder receives the network state file.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
        setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
        display = XOpenDisplay(test_support::xvfb_display().c_str());
        ASSERT_NE(nullptr, display);
    }
    void TearDown() override {
        session.reset();
        parent.reset();
        if (display) {
            XCloseDisplay(display);
        }
        unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The session as the parent client starts it: the parent's session block names the server at the port.
    // policy empty: the parent sends the session block alone (no policy, no watermark). parent_words: more
    // words for it (a session block word: "--u32", "OFFSET=VALUE").
    void start_with_parent_at(int port, const std::string& policy, const Session::Options& options = {},
                              std::vector<std::string> parent_words = {}) {
        if (policy.empty()) {
            parent_words.push_back("--no-policies");
        } else {
            parent_words.push_back("--policy");
            parent_words.push_back(policy);
        }
        parent.reset(new Parent(port, parent_words));
        ASSERT_EQ(0u, parent->line().rfind("ready ", 0));
        session.reset(new Session(home.string(), std::vector<std::string>{"4", "1"}, options));
    }
    // The same with our own server.
    void start_with_parent(const std::string& policy, const Session::Options& options = {},
                           const std::vector<std::string>& parent_words = {}) {
        start_with_parent_at(server.port(), policy, options, parent_words);
    }

    // The main channel with a running agent, through the agent's start-up exchange: the client's
    // capabilities, ours, and the display configuration the client sends in answer.
    void link_main_with_agent(uint32_t agent_capabilities = 0xFFFFFFFF) {
        ASSERT_TRUE(server.accept_main());
        server.send_init(init_options);
        ASSERT_TRUE(server.wait_agent_message(6));
        server.send_agent_message(6, words({0, agent_capabilities}));
        ASSERT_TRUE(server.wait_agent_message(2));
    }

    // The display channel (id 0) from a channel list, linked with the given common and channel words.
    void accept_display(const std::vector<uint32_t>& common, const std::vector<uint32_t>& channel = {}) {
        std::vector<uint8_t> list = words({1});
        list.push_back(2);
        list.push_back(0);
        server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
        display_channel = server.accept_channel();
        ASSERT_TRUE(display_channel);
        ASSERT_TRUE(display_channel->accept_link(nullptr, common, channel));
    }

    // The display channel (id 0) from a channel list, linked with the given common words and initialised.
    void link_display(const std::vector<uint32_t>& common = {fake_spice::kCommonCapMiniHeader}) {
        ASSERT_NO_FATAL_FAILURE(accept_display(common));
        fake_spice::Message init;
        ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
    }

    // The display and inputs channels (id 0) from one channel list, linked in either order; the display is
    // initialised, and the inputs channel answers the server's first message (no lock keys on) by releasing
    // the modifiers the client may have held at start.
    void link_display_and_inputs() {
        std::vector<uint8_t> list = words({2});
        for (uint8_t type : {2, 3}) {
            list.push_back(type);
            list.push_back(0);
        }
        server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
        for (int i = 0; i < 2; i++) {
            std::unique_ptr<fake_spice::Connection> channel = server.accept_channel();
            ASSERT_TRUE(channel);
            fake_spice::LinkRequest link;
            ASSERT_TRUE(channel->accept_link(&link));
            ASSERT_TRUE(link.channel_type == 2 || link.channel_type == 3);
            (link.channel_type == 2 ? display_channel : inputs_channel) = std::move(channel);
        }
        ASSERT_TRUE(display_channel && inputs_channel);
        fake_spice::Message init;
        ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
        inputs_channel->send_message(kInputsInit, words({0}));
        for (uint32_t code : {0xAAu, 0xB6u, 0x9Du, 0x9DE0u}) {
            fake_spice::Message up;
            ASSERT_TRUE(inputs_channel->read_message_of_type(kKeyUp, &up));
            ASSERT_EQ(4u, up.body.size());
            EXPECT_EQ(code, get32(up.body.data()));
        }
    }

    // The root's children, bottom to top.
    std::vector<Window> root_children() {
        std::vector<Window> out;
        Window root, parent_window;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
            out.assign(children, children + count);
        }
        if (children) {
            XFree(children);
        }
        return out;
    }
    // The top-level windows the X server shows (children of the root, viewable) that keep takes.
    std::set<Window> shown_top_levels(const std::function<bool(Window, const XWindowAttributes&)>& keep) {
        std::set<Window> shown;
        for (Window window : root_children()) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
                keep(window, attributes)) {
                shown.insert(window);
            }
        }
        return shown;
    }

    // A shown override-redirect window at the root (menus, the pin), titled `title` unless it is empty.
    std::set<Window> shown_popups(const std::string& title = "") {
        return shown_top_levels([&](Window window, const XWindowAttributes& attributes) {
            return attributes.override_redirect &&
                   (title.empty() || session_process::window_title(display, window) == title);
        });
    }
    // A menu of the session's is shown: its own window, which no other window (the caption's pin, the window
    // manager's) is taken for.
    bool menu_shown() { return !shown_popups("KtwMenu").empty(); }
    // A window's class (WM_CLASS's second word); "" when it has none.
    std::string window_class(Window window) {
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint)) {
            return "";
        }
        std::string name = hint.res_class ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
        return name;
    }
    // Whether the window's _NET_WM_WINDOW_TYPE names `type`.
    bool typed(Window window, const char* type) {
        const Atom wanted = XInternAtom(display, type, False);
        Atom actual;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16,
                               False, XA_ATOM, &actual, &format, &items, &after, &data) == Success &&
            data && format == 32) {
            const Atom* types = reinterpret_cast<const Atom*>(data);
            found = std::find(types, types + items, wanted) != types + items;
        }
        if (data) {
            XFree(data);
        }
        return found;
    }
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
    void press(std::initializer_list<KeySym> chord) {
        for (KeySym symbol : chord) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), True, CurrentTime);
        }
        for (auto symbol = std::rbegin(chord); symbol != std::rend(chord); ++symbol) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, *symbol), False, CurrentTime);
        }
        XSync(display, False);
    }

    // Every key the inputs channel gets until done says the keys so far are enough: "+" down, "-" up, then
    // the scan code in hexadecimal. A channel that stops giving keys first is a failure.
    std::vector<std::string> keys_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::vector<std::string> seen;
        while (!done(seen)) {
            fake_spice::Message message;
            if (!inputs_channel->read_message(&message, kWaitMs)) {
                ADD_FAILURE() << "no more keys after " << testing::PrintToString(seen);
                break;
            }
            if (message.type != kKeyDown && message.type != kKeyUp) {
                continue;
            }
            if (message.body.size() != 4) {
                ADD_FAILURE() << "a key message of " << message.body.size() << " bytes";
                break;
            }
            char text[16];
            snprintf(text, sizeof(text), "%c%x", message.type == kKeyDown ? '+' : '-',
                     get32(message.body.data()));
            seen.push_back(text);
        }
        return seen;
    }

    // The stored window state for this user and session: windowed, so the window takes the surface's size
    // (320 x 200).
    void store_windowed_state() {
        HKEY key = nullptr;
        std::string path = Application::window_state_key(0, "vdiuser", 4);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                                 nullptr, &key, nullptr));
        const std::pair<const char*, DWORD> values[] = {{"bFullScreen", 0}, {"SizeX", 320}, {"SizeY", 200}};
        for (const auto& value : values) {
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetValueExA(key, value.first, 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value.second), sizeof(DWORD)));
        }
        RegCloseKey(key);
    }

    // A primary surface painted red, destroyed and made again by the server, and a blue corner drawn on the
    // new one: the window's 320 x 200 pixels once the corner shows (empty when it never does).
    // A primary surface (314) of width x height, 32 bits.
    static std::vector<uint8_t> surface(uint32_t id, uint32_t width, uint32_t height) {
        return words({id, width, height, 32, 1});
    }
    // A solid fill (302) of the box on surface 0: the box (top, left, bottom, right), no clip; a solid brush;
    // put; no mask.
    static std::vector<uint8_t> fill(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                     uint32_t color) {
        std::vector<uint8_t> body =
            words({0, uint32_t(top), uint32_t(left), uint32_t(bottom), uint32_t(right)});
        body.push_back(0);
        body.push_back(1);
        put32(body, color);
        put16(body, 8);
        body.push_back(0);
        std::vector<uint8_t> mask = words({0, 0, 0});
        body.insert(body.end(), mask.begin(), mask.end());
        return body;
    }

    std::vector<uint32_t> recreate_primary_over_a_picture(const std::vector<uint32_t>& common) {
        store_windowed_state();
        start_with_parent("");
        link_main_with_agent();
        link_display(common);
        if (!session_window()) {
            return {};
        }
        Window window = session_x_window();
        if (!window) {
            return {};
        }
        std::vector<uint32_t> pixels;
        auto shows = [&](int x, int y, uint32_t color) {
            return session_process::wait_until(kWaitMs, [&] {
                pixels = session_process::window_pixels(display, window, 320, 200);
                return !pixels.empty() && pixels[size_t(y) * 320 + x] == color;
            });
        };
        // A surface, its mark (the display is ready to show), a picture.
        display_channel->send_message(314, surface(0, 320, 200));
        display_channel->send_message(102);
        display_channel->send_message(302, fill(0, 0, 320, 200, kRed));
        if (!shows(10, 10, kRed)) {
            ADD_FAILURE() << "the first picture never showed";
            return {};
        }
        display_channel->send_message(315, words({0}));
        display_channel->send_message(314, surface(0, 320, 200));
        display_channel->send_message(102);
        // A corner drawn on the new surface tells that the window shows it.
        display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
        if (!shows(310, 190, kBlue)) {
            ADD_FAILURE() << "the new surface never showed";
            return {};
        }
        return pixels;
    }

    static constexpr uint32_t kRed = 0xFF0000;
    static constexpr uint32_t kBlue = 0x0000FF;

    // The window's pixel at (x, y) of its client area; -1 when it cannot be read.
    int64_t pixel(Window window, int x, int y) {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            return -1;
        }
        int64_t value = int64_t(XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
        return value;
    }
    // How many of the drawable's pixels in the area (0xRRGGBB as the X server gives them) are counted; 0 when
    // they cannot be read.
    int count_pixels(Drawable drawable, RECT area, const std::function<bool(unsigned long)>& counted) {
        XImage* image = XGetImage(display, drawable, area.left, area.top, unsigned(area.right - area.left),
                                  unsigned(area.bottom - area.top), AllPlanes, ZPixmap);
        int count = 0;
        for (int y = 0; image && y < image->height; y++) {
            for (int x = 0; x < image->width; x++) {
                count += counted(XGetPixel(image, x, y));
            }
        }
        if (image) {
            XDestroyImage(image);
        }
        return count;
    }

    // Runs "KTWSession base WORD" and returns its exit code.
    int remote(const std::string& word) {
        Session command(home.string(), std::vector<std::string>{"base", word});
        return command.wait_exit(kWaitMs);
    }

    // Sends the agent data `batches` times, each time in a server message of its own followed by a ping
    // (numbered from 1), whose pong must come before the next: the main channel answers while they pour in.
    void send_batches_answering_pings(const std::vector<uint8_t>& batch, uint32_t batches) {
        const size_t pongs = server.count_messages(3);
        for (uint32_t messages = 1; messages <= batches; messages++) {
            server.send_agent_data(batch);
            server.send(fake_agent::MSG_PING, words({messages, 0, 0}));
            session_process::wait_until(kWaitMs,
                                        [&] { return server.count_messages(3) >= pongs + messages; });
            ASSERT_EQ(server.count_messages(3), pongs + messages) << "ping " << messages << " unanswered";
        }
    }
    // How often the text is in the session's log.
    size_t count_in_log(const std::string& text) {
        size_t count = 0;
        const std::string log = session->log();
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            count++;
        }
        return count;
    }
    // A local paste of the clipboard's text (xclip, ended after `seconds`) into *pasted; false when it
    // cannot be run.
    static bool paste_clipboard(int seconds, std::string* pasted) {
        const std::string command = "timeout " + std::to_string(seconds) +
                                    " xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null";
        FILE* xclip = popen(command.c_str(), "r");
        if (!xclip) {
            return false;
        }
        std::vector<char> buffer(1 << 20);
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), xclip)) > 0) {
            pasted->append(buffer.data(), n);
        }
        pclose(xclip);
        return true;
    }

    HWND session_window() {
        for (uint32_t waited = 0; waited < kWaitMs; waited += 20) {
            if (HWND window = FindWindowW(u"redc_wclass", nullptr)) {
                return window;
            }
            Sleep(20);
        }
        return nullptr;
    }

    // The session window as an X window: the only top-level window of the session window's title and the
    // given size (first 800 x 600) on the private server; 0 when there is none or more than one.
    Window session_x_window(int width = 800, int height = 600) {
        Window root, parent_window;
        Window* children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        int matches = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
            return 0;
        }
        for (unsigned int i = 0; i < count; i++) {
            XWindowAttributes attributes;
            // The watermark's window has the same size: the session window is the one titled "KTWSession:0".
            char* name = nullptr;
            bool titled =
                XFetchName(display, children[i], &name) && name && std::string(name) == "KTWSession:0";
            if (name) {
                XFree(name);
            }
            if (titled && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.width == width && attributes.height == height) {
                found = children[i];
                matches++;
            }
        }
        if (children) {
            XFree(children);
        }
        return matches == 1 ? found : 0;
    }

    // A click of the given button where the pointer is moved to, through the X server as a person's.
    void click_at(int x, int y, unsigned button = 1) {
        XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
    }

    void click_middle_of(Window window, unsigned button) {
        Window child;
        int x = 0, y = 0;
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                              attributes.height / 2, &x, &y, &child);
        click_at(x, y, button);
    }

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
    void SetUp() override {
        SessionWiringTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
        wm.reset(new test_support::DesktopPeer(test_support::DesktopPeer::WINDOW_MANAGER));
        ASSERT_TRUE(wm->wait_ready())
            << test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER)
            << " did not come up";
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between queries
    }
    void TearDown() override {
        SessionWiringTest::TearDown();
        wm.reset();
    }

    // A client window the window manager holds, by its title; 0 when none is shown.
    Window client_titled(const std::string& title) {
        for (Window window : root_windows("_NET_CLIENT_LIST")) {
            XWindowAttributes attributes;
            if (session_process::window_title(display, window) == title &&
                XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
                return window;
            }
        }
        return 0;
    }
    Window wait_client(const std::string& title) {
        Window found = 0;
        session_process::wait_until(kWaitMs, [&] { return (found = client_titled(title)) != 0; });
        return found;
    }
    // A shown client window transient for `owner`; 0 when none.
    Window transient_of(Window owner) {
        for (Window window : root_windows("_NET_CLIENT_LIST")) {
            Window for_window = 0;
            XWindowAttributes attributes;
            if (XGetTransientForHint(display, window, &for_window) && for_window == owner &&
                XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
                return window;
            }
        }
        return 0;
    }
    std::vector<Window> root_windows(const char* property) {
        std::vector<Window> out;
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0,
                               1024, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
            data) {
            const Window* windows = reinterpret_cast<const Window*>(data);
            out.assign(windows, windows + items);
        }
        if (data) {
            XFree(data);
        }
        return out;
    }
    bool stacked_above(Window upper, Window lower) {
        std::vector<Window> order = root_windows("_NET_CLIENT_LIST_STACKING");
        auto up = std::find(order.begin(), order.end(), upper);
        auto low = std::find(order.begin(), order.end(), lower);
        return up != order.end() && low != order.end() && up > low;
    }
    bool has_state(Window window, const char* name) {
        std::vector<std::string> names = observer().states(window);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // The client area on the screen.
    RECT client_on_screen(Window window) {
        Window child;
        int x = 0, y = 0;
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return RECT{x, y, x + attributes.width, y + attributes.height};
    }
    // Moves the window's frame to (x, y) once the window manager tells the frame's extents: the client area
    // there, once `also` holds for it as well; false when either never came.
    bool move_frame_to(Window window, int x, int y, RECT* client,
                       const std::function<bool(const RECT&)>& also = nullptr) {
        if (!session_process::wait_until(kWaitMs,
                                         [&] { return observer().frame_extents(window).size() == 4; })) {
            return false;
        }
        observer().move_frame(window, x, y);
        return session_process::wait_until(kWaitMs, [&] {
            *client = client_on_screen(window);
            std::vector<long> frame = observer().frame_extents(window);
            return frame.size() == 4 && client->left - frame[0] == x && client->top - frame[2] == y &&
                   (!also || also(*client));
        });
    }
    void root_message(Window window, const char* type, long l0, long l1 = 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, type, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = l0;
        event.xclient.data.l[1] = l1;
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display, False);
    }
    // A windowed session of 320 x 200 with a red picture, shown under the window manager. Without inputs the
    // display channel may be the maker's server's (display_common: its common capability words).
    Window start_shown_session(bool with_inputs, const std::vector<std::string>& parent_words = {},
                               const std::vector<uint32_t>& display_common = {
                                   fake_spice::kCommonCapMiniHeader}) {
        store_windowed_state();
        start_with_parent("{}", {}, parent_words);
        link_main_with_agent();
        if (with_inputs) {
            link_display_and_inputs();
        } else {
            link_display(display_common);
        }
        if (!display_channel) {
            return 0;
        }
        display_channel->send_message(314, words({0, 320, 200, 32, 1}));
        display_channel->send_message(102);
        display_channel->send_message(302, red_fill());
        return wait_client("KTWSession:0");
    }
    // start_shown_session, with the session window as the program knows it (nullptr when either is missing)
    // and as the X server does (*x_window).
    HWND start_shown_window(Window* x_window, bool with_inputs = false,
                            const std::vector<std::string>& parent_words = {}) {
        *x_window = start_shown_session(with_inputs, parent_words);
        EXPECT_NE(0u, *x_window);
        return *x_window ? session_window() : nullptr;
    }
    // Full screen to the window manager, the window's client area (in *now) exactly over the screen.
    bool covers_the_screen(Window window, RECT* now) {
        XWindowAttributes root{};
        XGetWindowAttributes(display, DefaultRootWindow(display), &root);
        *now = client_on_screen(window);
        return has_state(window, "_NET_WM_STATE_FULLSCREEN") && now->left == 0 && now->top == 0 &&
               now->right == root.width && now->bottom == root.height;
    }
    // The 320 x 200 red picture in the middle of the screen-sized window, black around it.
    bool picture_centred(Window window) {
        XWindowAttributes root{};
        XGetWindowAttributes(display, DefaultRootWindow(display), &root);
        const int left = (root.width - 320) / 2;
        const int top = (root.height - 200) / 2;
        return pixel(window, left + 5, top + 5) == kRed && pixel(window, 5, 5) == 0;
    }
    static std::vector<uint8_t> red_fill() {
        // Base: surface 0, the box (top, left, bottom, right), no clip; a solid red brush; put; no mask.
        std::vector<uint8_t> body = words({0, 0, 0, 200, 320});
        body.push_back(0);
        body.push_back(1);
        put32(body, 0xFF0000);
        put16(body, 8);
        body.push_back(0);
        std::vector<uint8_t> mask = words({0, 0, 0});
        body.insert(body.end(), mask.begin(), mask.end());
        return body;
    }
    // Display messages until one of the type; false at the deadline.
    bool display_message(uint16_t type) {
        fake_spice::Message message;
        return display_channel->read_message_of_type(type, &message);
    }
    test_support::X11Observer& observer() {
        if (!observer_) {
            observer_.reset(new test_support::X11Observer);
        }
        return *observer_;
    }
    // The root's child that holds the window: the window manager's frame, or the window itself.
    Window frame_of(Window window) {
        for (int depth = 0; window && depth < 32; ++depth) {
            Window root, parent_window = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent_window, &children, &count)) {
                return 0;
            }
            if (children) {
                XFree(children);
            }
            if (parent_window == root) {
                return window;
            }
            window = parent_window;
        }
        return 0;
    }
    // True when `upper` lies above `lower` among the root's children.
    bool root_child_above(Window upper, Window lower) {
        std::vector<Window> order = root_children();
        auto up = std::find(order.begin(), order.end(), upper);
        auto low = std::find(order.begin(), order.end(), lower);
        return up != order.end() && low != order.end() && up > low;
    }
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }
    // The caption's pin: the session's own small window at the root, viewable or not.
    Window pin_window() {
        for (Window window : root_children()) {
            if (session_process::window_title(display, window) == "ktw caption pin") {
                return window;
            }
        }
        return 0;
    }
    // What the screen shows at (x, y); -1 when it cannot be read.
    int64_t screen_pixel(int x, int y) { return pixel(DefaultRootWindow(display), x, y); }
    // The screen shows the pin where its window is: its dark needle on the light face.
    bool pin_drawn(Window pin) {
        RECT r = client_on_screen(pin);
        if (r.right <= r.left || r.bottom <= r.top) {
            return false;
        }
        int light = 0;
        const int dark = count_pixels(DefaultRootWindow(display), r, [&](unsigned long p) {
            const unsigned long lowest = std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
            const unsigned long highest = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
            light += lowest > 0xC0;
            return highest < 0x50;
        });
        return dark > 5 && light > dark;
    }
    // Whether the session holds the keyboard: another client cannot take it then. A grab of ours that
    // succeeds is let go at once; the session hears it as another client's grab, a focus change it handles
    // before its posted messages. So the looks are spaced, as a polling step of the waits that make them:
    // at the pace of other waits, a loaded session fell ever further behind with them, and the pointer's
    // coming into its window, which makes it take the keyboard, waited behind them.
    bool keyboard_held_by_session() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_keyboard_look_) {
            std::this_thread::sleep_for(next_keyboard_look_ - now);
        }
        const int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                         GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) {
            XUngrabKeyboard(display, CurrentTime);
        }
        XSync(display, False);
        next_keyboard_look_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        return result == AlreadyGrabbed;
    }
    Window focused() {
        Window focus = 0;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        return focus;
    }
    void move_pointer_into(Window window) {
        RECT area = client_on_screen(window);
        XTestFakeMotionEvent(display, DefaultScreen(display), (area.left + area.right) / 2,
                             (area.top + area.bottom) / 2, CurrentTime);
        XSync(display, False);
    }
    // The session window activated with the pointer in it: it intercepts the desktop's keys and holds the
    // keyboard. False when it does not come to hold it.
    bool session_intercepts(Window session_x) {
        root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
        if (!observer().wait_for_focus(session_x)) {
            return false;
        }
        move_pointer_into(session_x);
        return session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); });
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
            for (uint32_t waited = 0; waited < kWaitMs; waited += 20) {
                if (XCheckTypedWindowEvent(display, window, type, &event)) {
                    return event;
                }
                Sleep(20);
            }
            return XEvent{};
        }
    };
    std::unique_ptr<OtherClient> open_other_client(Window session_x, bool over_the_session = false) {
        auto other = std::make_unique<OtherClient>();
        other->display = XOpenDisplay(test_support::xvfb_display().c_str());
        if (!other->display) {
            ADD_FAILURE() << "no second connection";
            return nullptr;
        }
        XWindowAttributes root{};
        XGetWindowAttributes(display, DefaultRootWindow(display), &root);
        RECT session_area = client_on_screen(session_x);
        const int x = over_the_session ? (session_area.left + session_area.right) / 2 : root.width - 260;
        const int y = over_the_session ? (session_area.top + session_area.bottom) / 2 : root.height - 160;
        other->window = XCreateSimpleWindow(other->display, DefaultRootWindow(other->display), x, y, 200, 100,
                                            0, 0, 0xFFFFFF);
        if (over_the_session) {
            XSizeHints place{};
            place.flags = USPosition | USSize;  // not where the window manager would place it
            XSetWMNormalHints(other->display, other->window, &place);
        }
        XStoreName(other->display, other->window, "other client");
        XSelectInput(other->display, other->window, KeyPressMask | ButtonPressMask);
        XMapWindow(other->display, other->window);
        XSync(other->display, False);
        if (wait_client("other client") != other->window) {
            ADD_FAILURE() << "the other client is not shown";
            return nullptr;
        }
        RECT other_area = client_on_screen(other->window);
        const bool apart = other_area.left >= session_area.right || other_area.top >= session_area.bottom;
        if (apart == over_the_session) {
            ADD_FAILURE() << (apart ? "the other window is not over the session"
                                    : "the other window lies on the session");
            return nullptr;
        }
        return other;
    }
    // A key typed as a person does, wherever the keyboard goes.
    void type(KeySym symbol) { press({symbol}); }

    std::unique_ptr<test_support::X11Observer> observer_;
    std::unique_ptr<test_support::DesktopPeer> wm;  // openbox, for every test
    std::chrono::steady_clock::time_point next_keyboard_look_;
};

}  // namespace session_wiring
