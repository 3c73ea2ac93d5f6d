// The running KTWSession program against a scripted server of our own (the main channel with its guest
// agent, and a display channel on the same port), and against QEMU's where a standard server matters: what
// the window, the parent client and the remote commands do must reach the wire. The program runs on a private
// X server; the test parent starts it where the session needs a parent. Every child is stopped by its process
// id.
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

namespace {

namespace fs = std::filesystem;
using fake_spice::get32;
using fake_spice::put16;
using fake_spice::put32;
using session_process::Parent;
using session_process::Session;

const uint32_t kWaitMs = 20000;

// Client messages of the display channel.
const uint16_t kDrawPause = 103;
const uint16_t kDrawResume = 104;
const uint16_t kDisplayInit = 101;

// Client messages of the inputs channel (a 32-bit scan code each) and the server's first message.
const uint16_t kKeyDown = 101;
const uint16_t kKeyUp = 102;
const uint16_t kInputsInit = 101;
// ... the lock keys' state (the session sends it as its window gets the focus), the pointer's position in
// client mouse mode, a button's press and release.
const uint16_t kKeyModifiers = 103;
const uint16_t kMousePosition = 112;
const uint16_t kMousePress = 113;
const uint16_t kMouseRelease = 114;

// A server's common words that announce the maker's additions (bit 32 beside the mini header).
const std::vector<uint32_t> kMakersCommonWords = {fake_spice::kCommonCapMiniHeader, 1};

// Session window messages.
const UINT kShowRestartWait = 0x605;
const UINT kSessionChange = 0x900;

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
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

// A lost connection while the restart-wait dialog is open is the restart going through: the dialog says
// the command was sent and counts down, then tells the session window (0x520), which tells the parent the
// desktop was reset (0x605) and ends the session with code 0, not with the channel's error.
TEST_F(SessionWiringTest, LostConnectionUnderTheRestartWaitDialogCountsDownToTheReset) {
    start_with_parent("{}");
    ASSERT_TRUE(server.accept_main());
    fake_agent::InitOptions init;
    init.agent_connected = false;
    server.send_init(init);
    ASSERT_NE(-1, server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS));
    EXPECT_TRUE(session->wait_log("starting VDI1.0.0.0", kWaitMs)) << "the module version from the build";
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(PostMessageW(window, kShowRestartWait, 0, 0));
    ASSERT_TRUE(session->wait_log("restart-wait dialog opened", kWaitMs));
    EXPECT_EQ(std::string::npos, session->log().find("no sticky-key image"))
        << "the image ships beside the program";
    ASSERT_TRUE(parent->wait_line("waiting 4 ", int(kWaitMs)));
    server.close();
    ASSERT_TRUE(session->wait_log("restart command sent", kWaitMs)) << session->log();
    EXPECT_TRUE(session->running()) << "the session ended before the dialog's countdown";
    ASSERT_TRUE(parent->wait_line("reset 4 ", int(kWaitMs))) << session->log();
    EXPECT_EQ(0, session->wait_exit(kWaitMs));
    EXPECT_NE(std::string::npos, session->log().find("recv reset vm success msg, so app quit"));
}

// The parent's guest policy (0x206) answers the agent's policy request, in 1024-byte chunks flagged first
// (1), middle (4) and last (2); the guest-address request follows the start-up exchange every period.
TEST_F(SessionWiringTest, ParentPolicyAndGuestAddressReachTheAgent) {
    std::string policy;
    for (int i = 0; policy.size() < 2500; i++) {
        policy += "p" + std::to_string(i);
    }
    policy.resize(2500);
    start_with_parent(policy);
    link_main_with_agent();
    // The agent asks once the parent's policy block has been taken.
    ASSERT_TRUE(parent->wait_line("sent 0x206 1", int(kWaitMs)));
    server.send_agent_message(28, {});
    ASSERT_TRUE(server.wait_agent_message(28, nullptr, 3));
    std::string sent;
    std::vector<uint16_t> flags;
    for (const fake_agent::AgentMessage& m : server.agent_messages()) {
        if (m.type != 28) {
            continue;
        }
        ASSERT_GE(m.body.size(), 6u);
        flags.push_back(uint16_t(m.body[0] | m.body[1] << 8));
        uint32_t length = get32(&m.body[2]);
        ASSERT_EQ(m.body.size(), 6u + length);
        sent.append(m.body.begin() + 6, m.body.end());
    }
    EXPECT_EQ((std::vector<uint16_t>{1, 4, 2}), flags);
    EXPECT_EQ(policy, sent);
    // Due at once, then again after its period.
    EXPECT_TRUE(server.wait_agent_message(36, nullptr, 2));
}

// The window's and the remote commands' draw pause and resume (display messages 103 and 104, the maker's:
// this server announces the maker's additions), the server's redraw request (363) answered with the agent's
// redraw (23), and the network state file.
TEST_F(SessionWiringTest, WindowCommandsReachTheDisplayChannelAndTheAgent) {
    start_with_parent("{\"clipboard\":1}");
    link_main_with_agent();
    link_display(kMakersCommonWords);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);

    struct Case {
        const char* name;
        std::function<void()> act;
        uint16_t display_message;  // 0: none
        uint32_t agent_message;    // 0: none
    };
    const Case cases[] = {
        {"minimize", [&] { EXPECT_EQ(0, remote("minimize")); }, kDrawPause, 0},
        {"restore", [&] { EXPECT_EQ(0, remote("restore")); }, kDrawResume, 0},
        {"0x900", [&] { PostMessageW(window, kSessionChange, 5, 0); }, kDrawPause, 0},
        {"363", [&] { display_channel->send_message(363); }, 0, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t agent_before = server.count_agent_messages(c.agent_message);
        c.act();
        if (c.display_message) {
            fake_spice::Message message;
            EXPECT_TRUE(display_channel->read_message_of_type(c.display_message, &message));
        }
        if (c.agent_message) {
            EXPECT_TRUE(server.wait_agent_message(c.agent_message, nullptr, agent_before + 1));
        }
    }

    // "base netstat" writes the network statistics and the parent's VDI user.
    EXPECT_EQ(0, remote("netstat"));
    const fs::path file = home / "tmp" / "NetworkStateInfo.txt";
    std::string text;
    session_process::wait_until(kWaitMs, [&] {
        text = session_process::file_text(file);
        return text.find("VDIUserName") != std::string::npos;
    });
    EXPECT_EQ(0u, text.find("NetworkDelay = ")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nSendPingNum = ")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nVDIUserName = vdiuser")) << text;
}

// QEMU's server is a standard one: minimize and restore send its display channel nothing it does not know
// (the maker's draw pause and resume, 103 and 104, which it cannot parse and answers by closing the channel),
// and the session goes on.
TEST_F(SessionWiringTest, MinimizeAndRestoreKeepAStandardServersSession) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    // Windowed: the window takes the server's screen size, to be compared with it.
    store_windowed_state();
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start("disable-ticketing=on", "-drive file=" + qemu_peer::demo_guest_image() +
                                                       ",format=raw,if=floppy,readonly=on"))
        << qemu.output();
    ASSERT_NO_FATAL_FAILURE(start_with_parent_at(qemu.port, "{}"));
    ASSERT_TRUE(session->wait_log("display 0: using", kWaitMs)) << session->log();
    ASSERT_NE(nullptr, session_window());

    EXPECT_EQ(0, remote("minimize"));
    EXPECT_TRUE(session->wait_log("message 103 is the maker's, not sent", kWaitMs)) << session->log();
    EXPECT_EQ(0, remote("restore"));
    EXPECT_TRUE(session->wait_log("message 104 is the maker's, not sent", kWaitMs)) << session->log();
    // The display channel is still there: the window shows QEMU's screen after the restore.
    Window window = 0;
    qemu_peer::Screen screen;
    bool shown = session_process::wait_until(kWaitMs, [&] {
        if (!session->running() || !qemu.screendump(screen)) {
            return !session->running();
        }
        window = session_x_window(screen.width, screen.height);
        std::vector<uint32_t> pixels =
            window ? session_process::window_pixels(display, window, screen.width, screen.height)
                   : std::vector<uint32_t>();
        return !pixels.empty() && session_process::compare(screen, pixels).differing == 0;
    });
    EXPECT_TRUE(session->running()) << "the session ended";
    EXPECT_TRUE(shown) << "the window does not show the server's screen after the restore";
    std::string output = qemu.output();
    EXPECT_EQ(std::string::npos, output.find("failed to parse message type")) << output;
    EXPECT_EQ(std::string::npos, output.find("DRAW_DONE")) << output;
}

// A window resized by the user (here through the X server) asks the guest for that size: the agent gets a
// display configuration of the new even size.
TEST_F(SessionWiringTest, GuestResolutionFollowsTheWindow) {
    start_with_parent("{}");
    link_main_with_agent();
    size_t configs = server.count_agent_messages(2);
    ASSERT_NE(nullptr, session_window());
    Window window = session_x_window();
    ASSERT_NE(0u, window);
    XResizeWindow(display, window, 1025, 769);
    XSync(display, False);
    fake_agent::AgentMessage config;
    ASSERT_TRUE(server.wait_agent_message(2, &config, configs + 1));
    ASSERT_GE(config.body.size(), 28u);
    EXPECT_EQ(1u, get32(&config.body[0]));
    EXPECT_EQ(768u, get32(&config.body[8])) << "height";
    EXPECT_EQ(1024u, get32(&config.body[12])) << "width";
}

// A primary surface the maker's server destroys and makes again starts with the picture the window showed,
// not black until the server repaints.
TEST_F(SessionWiringTest, RecreatedSurfaceKeepsThePictureForTheMakersServer) {
    std::vector<uint32_t> pixels = recreate_primary_over_a_picture(kMakersCommonWords);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(kRed, pixels[10 * 320 + 10]) << "the new surface started black";

    // A larger surface: the picture where the window had one, black beyond it (not whatever the memory held).
    Window window = session_x_window(320, 200);
    ASSERT_NE(0u, window);
    display_channel->send_message(315, words({0}));
    display_channel->send_message(314, surface(0, 400, 300));
    display_channel->send_message(102);
    display_channel->send_message(302, fill(380, 280, 400, 300, kBlue));
    auto pixel = [&](int x, int y) -> int64_t {
        pixels = session_process::window_pixels(display, window, 400, 300);
        return pixels.empty() ? -1 : int64_t(pixels[size_t(y) * 400 + size_t(x)]);
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(390, 290) == kBlue; }))
        << pixel(390, 290);
    EXPECT_EQ(int64_t(kRed), pixel(10, 10));
    EXPECT_EQ(int64_t(kBlue), pixel(310, 190));
    EXPECT_EQ(0, pixel(350, 250)) << "below and right of the old picture";
    EXPECT_EQ(0, pixel(350, 10)) << "right of the old picture";
}

// A standard server starts every new surface black and draws only what the guest draws: the window equals
// that surface, black but for the corner, with nothing of the old picture left.
TEST_F(SessionWiringTest, RecreatedSurfaceStartsBlackForAStandardServer) {
    std::vector<uint32_t> pixels = recreate_primary_over_a_picture({fake_spice::kCommonCapMiniHeader});
    ASSERT_FALSE(pixels.empty());
    size_t differing = 0;
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++) {
            uint32_t expected = x >= 300 && y >= 180 ? kBlue : 0;
            differing += pixels[size_t(y) * 320 + x] != expected;
        }
    }
    EXPECT_EQ(0u, differing) << "pixels differing from the server's surface";
}

// A 3D graphic type whose plug-in is not there: the session runs without it and shows the remote display
// itself (the window is left to the plug-in, and blacked out, only while the plug-in runs).
TEST_F(SessionWiringTest, HostRenderedSessionWithoutThePlugInShowsTheDisplay) {
    store_windowed_state();
    start_with_parent("", {}, {"--u32", "940=2"});  // the session block's graphic type: 2
    link_main_with_agent();
    link_display();
    ASSERT_NE(nullptr, session_window());
    Window window = session_x_window();
    ASSERT_NE(0u, window);
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    // A red fill of the whole surface (302): surface 0, the box (top, left, bottom, right), no clip, a
    // solid brush, put, no mask.
    std::vector<uint8_t> fill = words({0, 0, 0, 200, 320});
    fill.push_back(0);
    fill.push_back(1);
    put32(fill, 0xFF0000);
    put16(fill, 8);
    fill.push_back(0);
    std::vector<uint8_t> mask = words({0, 0, 0});
    fill.insert(fill.end(), mask.begin(), mask.end());
    display_channel->send_message(302, fill);
    auto pixel = [&](int x, int y) -> int64_t {
        std::vector<uint32_t> pixels = session_process::window_pixels(display, window, 320, 200);
        return pixels.empty() ? -1 : int64_t(pixels[size_t(y) * 320 + x]);
    };
    auto wait_pixel = [&](int x, int y, uint32_t color) {
        return session_process::wait_until(kWaitMs, [&] { return pixel(x, y) == color; });
    };
    ASSERT_TRUE(wait_pixel(10, 10, 0xFF0000)) << pixel(10, 10);
    EXPECT_TRUE(session->wait_log("get tip info fail.", kWaitMs)) << "the plug-in's start was tried";

    EXPECT_TRUE(session->running());
}

// The video plug-in's device-context call-back gives the watermark's memory device context while the
// watermark is on (the parent's watermark block turns it on): the plug-in (the stand-in, found along the
// system's library path) reports what its call-back gave when the display channel starts it.
TEST_F(SessionWiringTest, VideoPlugInReceivesTheWatermarksDeviceContext) {
    const fs::path report = home / "mix_report.txt";
    Session::Options options;
    options.environment = {{"LD_LIBRARY_PATH", MIX_STAND_IN_DIR}, {"KTW_MIX_REPORT", report.string()}};
    start_with_parent("{}", options, {"--u32", "960=1"});  // the session block asks for the video plug-in
    ASSERT_TRUE(session->wait_log("water mark start success.", kWaitMs)) << session->log();
    link_main_with_agent();
    // The server takes the plug-in: display channel capability 40.
    ASSERT_NO_FATAL_FAILURE(accept_display({fake_spice::kCommonCapMiniHeader}, {0, 1u << 8}));
    std::string reported;
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        std::ifstream in(report);
        std::getline(in, reported);
        return !reported.empty();
    })) << session->log();
    EXPECT_EQ("init dc=1", reported) << "the call-back gave no device context";
}

// The guest agent answers the session's monitor configuration with an error: the session ends with 10.
TEST_F(SessionWiringTest, AgentErrorEndsTheSessionWithTen) {
    start_with_parent("{}");
    link_main_with_agent();
    // A reply (3) to the monitor configuration (2) with the error 2.
    server.send_agent_message(3, words({2, 2}));
    EXPECT_EQ(10, session->wait_exit(kWaitMs)) << session->log();
}

// The local desktop's unlock notice (WM_WTSSESSION_CHANGE, which nothing on X sends: posted here), in the
// PC-in-one mode: the local lock screen is forbidden again (the maker's core component is missing, so its
// load fails, which the log says) and the guest gets the automatic-logon record (21) again. A lock notice
// does neither.
TEST_F(SessionWiringTest, SessionUnlockNoticeForbidsTheLockScreenAndLogsOnAgain) {
    Session::Options options;
    options.environment = {{"KTW_TEST_PC_IN_ONE", "1"}};
    start_with_parent("{}", options);
    link_main_with_agent();
    ASSERT_TRUE(server.wait_agent_message(21)) << "the record of the start";
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    const std::string lock_switch = "load voranthcore failed.";
    const size_t switches = count_in_log(lock_switch);
    const UINT session_change = 0x2B1;
    ASSERT_TRUE(PostMessageW(window, session_change, 7, 1));  // locked
    ASSERT_TRUE(PostMessageW(window, session_change, 8, 1));  // unlocked
    ASSERT_TRUE(server.wait_agent_message(21, nullptr, 2)) << session->log();
    // Both notices have been handled once "base netstat", posted after them, wrote its file.
    EXPECT_EQ(0, remote("netstat"));
    const fs::path file = home / "tmp" / "NetworkStateInfo.txt";
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return fs::exists(file); }));
    EXPECT_EQ(switches + 1, count_in_log(lock_switch)) << session->log();
    EXPECT_TRUE(session->running());
}

// The end of a session in the PC-in-one mode allows the local lock screen again, however the session ended
// (here its server closed): once the application has returned, the switch is tried (the maker's core
// component is missing, so its load fails, which the log says) and the log says the screen may lock.
TEST_F(SessionWiringTest, SessionEndInPcInOneModeAllowsTheLockScreenAgain) {
    Session::Options options;
    options.environment = {{"KTW_TEST_PC_IN_ONE", "1"}};
    start_with_parent("{}", options);
    ASSERT_TRUE(server.accept_main());
    fake_agent::InitOptions init;
    init.agent_connected = false;
    server.send_init(init);
    ASSERT_NE(-1, server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS)) << session->log();
    server.close();
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
    const std::string log = session->log();
    const size_t returned = log.find("Voranth zub client terminated (exitcode = 6)");
    ASSERT_NE(std::string::npos, returned) << log;
    const size_t lock_switch = log.find("load voranthcore failed.", returned);
    const size_t allowed = log.find("nuvo system: ktwsession quit,allow physic pc lock screen.", returned);
    EXPECT_NE(std::string::npos, lock_switch) << log;
    EXPECT_NE(std::string::npos, allowed) << log;
    EXPECT_LT(lock_switch, allowed) << log;
}

// The parent's watermark block with the watermark on, for a session drawn by the client (graphic type 0):
// the watermark is a screen layer, which the log says; a settings file that cannot be written is reported.
// The USB manager, made by the parent's system-hub block before any camera list came, traces that the
// camera library gets none.
TEST_F(SessionWiringTest, WatermarkBlockAndEarlyUsbManagerReportWhatTheyDid) {
    Session::Options options;
    options.environment = {{"TMPDIR", (home / "missing").string()}, {"VORANTH_USB_DEBUG", "1"}};
    options.capture_stderr = true;
    start_with_parent("{}", options);
    EXPECT_TRUE(session->wait_log("show watermark layer", kWaitMs)) << session->log();
    EXPECT_TRUE(session->wait_log(
        "Creating file or writing watermark information to file failed! ErrorCode is ", kWaitMs))
        << session->log();
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return session->stderr_text().find("[camera]camera device control list is 0") != std::string::npos;
    })) << session->stderr_text();
    EXPECT_TRUE(session->running());
}

// A display channel waiting for an image that never comes (a copy from a pixmap cache entry no channel
// stores; the cache gives up only after a minute) does not hold up the end of the session: once the main
// channel is lost, the session ends its channels and exits well within that minute.
TEST_F(SessionWiringTest, SessionEndsWhileADrawWaitsForAMissingImage) {
    store_windowed_state();
    Session::Options options;
    options.environment = {{"KTWSESSION_LOG_LEVEL", "0"}};
    options.capture_stderr = true;
    start_with_parent("", options);
    link_main_with_agent();
    link_display();
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);

    // A copy (304) to surface 0 whose source is image 77 "from cache" (103), never stored.
    std::vector<uint8_t> copy = words({0, 0, 0, 16, 16});  // surface 0, the box (top, left, bottom, right)
    copy.push_back(0);                                     // no clip
    put32(copy, 57);                                       // the source image's offset
    std::vector<uint8_t> rest = words({0, 0, 16, 16});     // the source area
    copy.insert(copy.end(), rest.begin(), rest.end());
    put16(copy, 8);     // rop: put
    copy.push_back(0);  // scale mode
    copy.push_back(0);  // mask: flags, position, no bitmap
    rest = words({0, 0, 0});
    copy.insert(copy.end(), rest.begin(), rest.end());
    ASSERT_EQ(57u, copy.size());
    rest = words({77, 0});  // the image: id 77, from cache, 16 x 16
    copy.insert(copy.end(), rest.begin(), rest.end());
    copy.push_back(103);
    copy.push_back(0);
    rest = words({16, 16});
    copy.insert(copy.end(), rest.begin(), rest.end());
    display_channel->send_message(304, copy);
    ASSERT_TRUE(session->wait_log("handle message type 304", kWaitMs)) << session->log();

    server.close();
    // Well within the cache's minute, with room for a loaded machine.
    int code = session->wait_exit(30000);
    EXPECT_NE(-1, code) << "the session did not end while the draw waited";
    EXPECT_LT(code, 128) << "the program died of a signal";
    // The wait ended because the session aborted it.
    EXPECT_NE(std::string::npos, session->stderr_text().find("aborting")) << session->stderr_text();
}

// The session window's system menu, opened the way another process can (the keyboard hook sends Alt+Space
// to the guest), holds the keyboard: arrows and Enter choose "Send Ctrl+Alt+Del", whose keys reach the
// inputs channel while the keys that worked the menu do not.
TEST_F(SessionWiringTest, SystemMenuCommandReachesTheInputsChannel) {
    // Windowed: a full-screen window has no system menu.
    store_windowed_state();
    start_with_parent("{}");
    link_main_with_agent();
    link_display_and_inputs();
    ASSERT_NE(nullptr, session_window());
    Window x_window = session_x_window();
    ASSERT_NE(0u, x_window);
    // A surface and its mark show the window.
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);

    bool viewable = false;
    for (uint32_t waited = 0; waited < kWaitMs && !viewable; waited += 20) {
        XWindowAttributes attributes;
        viewable = XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable;
        if (!viewable) {
            Sleep(20);
        }
    }
    ASSERT_TRUE(viewable);
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XSync(display, False);

    ASSERT_TRUE(PostMessageW(session_window(), WM_SYSCOMMAND, SC_KEYMENU, ' '));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu popup";

    // The first row (Restore) is selected; past Move, Size, Minimize, Maximize, Close and the separators
    // comes the application's first command.
    std::vector<KeySym> keys(6, XK_Down);
    keys.push_back(XK_Return);
    for (KeySym symbol : keys) {
        press({symbol});
    }

    // Every key the guest gets until Ctrl's release: "+" down, "-" up.
    const std::vector<std::string> seen = keys_until(
        [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-9d"; });
    EXPECT_EQ((std::vector<std::string>{"+1d", "+38", "+53e0", "-d3e0", "-b8", "-9d"}), seen)
        << "the menu's own keys must not reach the guest";
}

// A key held in the guest while the inputs channel migrates: the source pre-links the session to a target,
// then asks the inputs channel for its flush and its migration data, and the key is let go after the flush
// mark, while the channel waits for the data. The key-up goes to the target's inputs connection behind the
// migration data; dropped with the source's connection, it would leave the key down in the guest.
TEST_F(SessionWiringTest, KeyReleasedWhileTheInputsChannelMigratesReachesTheTarget) {
    // The migration's messages: the server's on any channel (its flags: flush, data transfer), the client's
    // flush mark and data, and the main channel's report that the pre-connection linked.
    const uint16_t kMigrate = 1, kMigrateData = 2, kMigrateFlushMark = 4, kMigrateDataOfClient = 5;
    const uint32_t kMigrateNeedFlush = 1, kMigrateNeedData = 2;
    const uint16_t kMigrateConnected = 102;
    store_windowed_state();
    // The channel's debug line tells when the key-up was posted during the migration.
    Session::Options debug_log;
    debug_log.environment.push_back({"KTWSESSION_LOG_LEVEL", "0"});
    start_with_parent("{}", debug_log);
    link_main_with_agent();
    link_display_and_inputs();
    ASSERT_NE(nullptr, session_window());
    Window x_window = session_x_window();
    ASSERT_NE(0u, x_window);
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable;
    }));
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XSync(display, False);
    // A held key presses once.
    XAutoRepeatOff(display);
    struct AutoRepeatBack {
        Display* display;
        ~AutoRepeatBack() {
            XAutoRepeatOn(display);
            XSync(display, False);
        }
    } auto_repeat_back{display};
    key(XK_a, true);
    EXPECT_EQ((std::vector<std::string>{"+1e"}),
              keys_until([](const std::vector<std::string>& keys) { return !keys.empty(); }));

    fake_spice::Server target;
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(target.port()), 0, std::string("127.0.0.1\0", 10)));
    // The main, display and inputs channels pre-link there; an attempt the client gave up closes unlinked.
    std::unique_ptr<fake_spice::Connection> target_inputs;
    std::vector<std::unique_ptr<fake_spice::Connection>> target_others;
    for (int attempt = 0; attempt < 10 && target_others.size() + (target_inputs ? 1 : 0) < 3; attempt++) {
        std::unique_ptr<fake_spice::Connection> connection = target.accept();
        ASSERT_TRUE(connection) << session->log();
        fake_spice::LinkRequest link;
        if (!connection->accept_link(&link)) {
            continue;
        }
        if (link.channel_type == 3) {
            target_inputs = std::move(connection);
        } else {
            target_others.push_back(std::move(connection));
        }
    }
    ASSERT_TRUE(target_inputs) << session->log();
    ASSERT_LE(0, server.wait_message(kMigrateConnected)) << "the pre-connection did not link\n"
                                                         << session->log();

    inputs_channel->send_message(kMigrate, words({kMigrateNeedFlush | kMigrateNeedData}));
    fake_spice::Message message;
    ASSERT_TRUE(inputs_channel->read_message_of_type(kMigrateFlushMark, &message)) << session->log();
    key(XK_a, false);
    ASSERT_TRUE(session->wait_log("message 102 posted during the migration", kWaitMs)) << session->log();
    inputs_channel->send_message(kMigrateData, {'s', 't', 'a', 't', 'e'});

    inputs_channel = std::move(target_inputs);
    ASSERT_TRUE(inputs_channel->read_message(&message)) << session->log();
    EXPECT_EQ(kMigrateDataOfClient, message.type);
    EXPECT_EQ((std::vector<uint8_t>{'s', 't', 'a', 't', 'e'}), message.body);
    EXPECT_EQ((std::vector<std::string>{"-9e"}),
              keys_until([](const std::vector<std::string>& keys) { return !keys.empty(); }))
        << session->log();
}

// A person's left Control and then the right Alt, both in before the session reads either (it was held up
// meanwhile, as a loaded machine may hold it: stopped here): the X server stamped them apart, so the Control
// is the person's and reaches the guest, not the one Windows sends in front of AltGr.
TEST_F(SessionWiringTest, ControlAndRightAltReadTogetherBothReachTheGuest) {
    store_windowed_state();
    start_with_parent("{}");
    link_main_with_agent();
    link_display_and_inputs();
    ASSERT_NE(nullptr, session_window());
    Window x_window = session_x_window();
    ASSERT_NE(0u, x_window);
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable;
    }));
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XSync(display, False);
    press({XK_a});
    keys_until([](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-9e"; });

    ASSERT_EQ(0, kill(session->pid(), SIGSTOP));
    key(XK_Control_L, true);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_R), True, 5);  // the server waits 5 ms first
    XSync(display, False);
    key(XK_Alt_R, false);
    key(XK_Control_L, false);
    ASSERT_EQ(0, kill(session->pid(), SIGCONT));
    EXPECT_EQ((std::vector<std::string>{"+1d", "+38e0", "-b8e0", "-9d"}),
              keys_until(
                  [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-9d"; }))
        << session->log();
}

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

// The restart and network dialogs are the session window's owned windows: transient for it, typed as dialogs,
// shown above it whether it is windowed or full screen, and still above after a click on the session.
TEST_F(SessionUnderWindowManager, DialogsStayAboveTheSessionWindow) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    struct Case {
        const char* name;
        bool full_screen;
        UINT show;  // the session message that opens the dialog
    };
    const Case cases[] = {
        {"restart, windowed", false, 0x905},
        {"restart, full screen", true, 0x905},
        {"network, full screen", true, 0x910},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN") != c.full_screen) {
            ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
            ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
                return has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN") == c.full_screen;
            }));
        }
        ASSERT_TRUE(PostMessageW(window, c.show, 0, 0));
        Window dialog = 0;
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
            return (dialog = transient_of(session_window_x));
        })) << "the dialog is transient for the session window";
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, dialog, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 8, False,
                           XA_ATOM, &type, &format, &items, &after, &data);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False), *reinterpret_cast<Atom*>(data));
        XFree(data);
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
            return stacked_above(dialog, session_window_x);
        })) << "shown above the session";

        // A click on the session where the dialog is not.
        RECT session_rect = client_on_screen(session_window_x);
        RECT dialog_rect = client_on_screen(dialog);
        int x = session_rect.left + 3;
        int y = dialog_rect.top > session_rect.top + 10 ? session_rect.top + 3 : session_rect.bottom - 3;
        click_at(x, y);
        // The click went through the window manager (its focus follows it) before the order is read.
        Window focus = 0;
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
            int revert;
            XGetInputFocus(display, &focus, &revert);
            return focus == session_window_x || focus == dialog;
        }));
        XSync(display, False);
        EXPECT_TRUE(stacked_above(dialog, session_window_x)) << "a click on the session buries no dialog";

        observer().ask_to_close(dialog);
        ASSERT_TRUE(
            session_process::wait_until(kWaitMs, [&] { return transient_of(session_window_x) == 0; }));
    }
}

// The restart question, the network status and the restart wait are dialogs to the window manager: typed so,
// with the frame their styles give (move and close; no minimize, maximize or sizing button or function in
// their MWM hints, and a size fixed by their size hints, so that openbox allows neither maximizing nor
// sizing; openbox keeps minimizing for every managed window whatever the hints say), through their show and
// the wait dialog's sizing too (smallest = largest = their size, in WM_NORMAL_HINTS). Like every window of
// the program they name the program (WM_CLASS), its process (_NET_WM_PID), and their title as UTF-8
// (_NET_WM_NAME) and in WM_NAME as COMPOUND_TEXT, which holds Chinese; and they carry the program's icon,
// the wait dialog too, whose session window is hidden while it shows.
TEST_F(SessionUnderWindowManager, DialogsAreDialogsToTheWindowManager) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    auto names_the_program = [&](Window x_window) {
        XClassHint hint{};
        ASSERT_TRUE(XGetClassHint(display, x_window, &hint));
        EXPECT_STREQ("KTWSession", hint.res_name);
        EXPECT_STREQ("KTWSession", hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
        EXPECT_EQ(std::vector<long>{long(session->pid())}, observer().cardinals(x_window, "_NET_WM_PID"));
        XTextProperty machine{};
        EXPECT_TRUE(XGetWMClientMachine(display, x_window, &machine) && machine.nitems > 0);
        if (machine.value) {
            XFree(machine.value);
        }
    };
    {
        SCOPED_TRACE("session window");
        names_the_program(session_window_x);
    }
    struct Case {
        const char* title;
        UINT show;  // the session message that opens the dialog
    };
    // The wait dialog last: the session window hides while it shows.
    const Case cases[] = {{"重启vadi", 0x905}, {"网络状态", 0x910}, {"提示信息", 0x605}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(PostMessageW(window, c.show, 0, 0));
        Window dialog = wait_client(c.title);
        ASSERT_NE(0u, dialog);
        EXPECT_EQ(std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"},
                  observer().atom_names(dialog, "_NET_WM_WINDOW_TYPE"));
        // What the window manager allows, as it computed it from the hints.
        std::vector<std::string> allowed;
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
            allowed = observer().atom_names(dialog, "_NET_WM_ALLOWED_ACTIONS");
            return !allowed.empty();
        }));
        for (const char* action :
             {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
            EXPECT_EQ(allowed.end(), std::find(allowed.begin(), allowed.end(), action)) << action;
        }
        for (const char* action : {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_CLOSE"}) {
            EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), action)) << action;
        }
        // The size the window manager may give it: its own only.
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(display, dialog, &attributes));
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(display, dialog, &hints, &supplied));
        EXPECT_EQ(long(PMinSize | PMaxSize), hints.flags & (PMinSize | PMaxSize));
        EXPECT_EQ(attributes.width, hints.min_width);
        EXPECT_EQ(attributes.height, hints.min_height);
        EXPECT_EQ(attributes.width, hints.max_width);
        EXPECT_EQ(attributes.height, hints.max_height);
        // What the program tells any window manager: functions move and close; decorations border, title
        // and menu (flags, functions, decorations).
        const std::vector<long> motif =
            observer().cardinals(dialog, "_MOTIF_WM_HINTS", XInternAtom(display, "_MOTIF_WM_HINTS", False));
        ASSERT_EQ(5u, motif.size());
        EXPECT_EQ(3, motif[0]);
        EXPECT_EQ(4 | 32, motif[1]);
        EXPECT_EQ(2 | 8 | 16, motif[2]);
        names_the_program(dialog);
        XTextProperty name{};
        ASSERT_TRUE(XGetWMName(display, dialog, &name));
        EXPECT_EQ(XInternAtom(display, "COMPOUND_TEXT", False), name.encoding);
        char** list = nullptr;
        int count = 0;
        ASSERT_EQ(Success, Xutf8TextPropertyToTextList(display, &name, &list, &count));
        ASSERT_EQ(1, count);
        EXPECT_STREQ(c.title, list[0]);
        XFreeStringList(list);
        XFree(name.value);
        // The program's picture (48 x 48, mostly opaque blue), not the window manager's stand-in.
        std::vector<long> icon;
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
            icon = observer().cardinals(dialog, "_NET_WM_ICON");
            return icon.size() == 2 + 48 * 48 && icon[0] == 48 && icon[1] == 48;
        })) << "no icon of the program's size";
        int opaque_blue = 0;
        for (size_t i = 2; i < icon.size(); i++) {
            unsigned long p = static_cast<unsigned long>(icon[i]) & 0xFFFFFFFFul;
            opaque_blue += (p >> 24) == 255 && (p & 0xFF) > 150 && ((p >> 16) & 0xFF) < 80;
        }
        EXPECT_GT(opaque_blue, 500);
        observer().ask_to_close(dialog);
        if (c.show != 0x605) {  // the wait does not end on the window manager's close
            ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return client_titled(c.title) == 0; }));
        }
    }
}

// The network dialog as a person sees it: its labels sit on its white panel with no boxes of their own (a
// pixel beside a label is the label's own background), and its two headings are followed by their rules of
// dashes on the same line, however wide the face draws them.
TEST_F(SessionUnderWindowManager, NetworkDialogShowsItsLabelsOnThePanelAndItsHeadingsRules) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(PostMessageW(window, 0x910, 0, 0));
    Window dialog = wait_client("网络状态");
    ASSERT_NE(0u, dialog);
    // In the dialog's pixels (dialog units at 6 x 13 pixels for 8 points): the headings "连接" at (25, 112)
    // and "活动" at (25, 230), 13 high, the rule in the right half of each; the label "状态:" in (42, 131) to
    // (97, 147).
    auto dark_in = [&](int left, int top, int right, int bottom) {
        return count_pixels(dialog, RECT{left, top, right, bottom},
                            [](unsigned long p) { return (p & 0xFF) < 0x90; });
    };
    // Read once the dialog is painted (its last control, the close button, shows its face): before that the
    // window is black.
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(dialog, 275, 385) == 0xE1E1E1; }));
    const int connection_rule = dark_in(190, 112, 350, 125);
    const int activity_rule = dark_in(190, 230, 340, 243);
    EXPECT_GE(connection_rule, 40) << "no rule after the connection heading";
    EXPECT_GE(activity_rule, 40) << "no rule after the activity heading";
    // Inside the label's box right of its text, above the box and right of it.
    EXPECT_EQ(pixel(dialog, 93, 133), pixel(dialog, 93, 129)) << "the label's box shows on the panel";
    EXPECT_EQ(pixel(dialog, 93, 133), pixel(dialog, 99, 133)) << "the label's box shows on the panel";
}

// The system menu of a windowed session, opened as a person does under a window manager (a right click on
// the caption strip the program owns, the pin's): its window commands show the window's state as Windows
// enables them, read from the menu's pixels: Restore grey, Move, Size, Minimize and Maximize black.
TEST_F(SessionUnderWindowManager, SystemMenuShowsTheWindowsCommandsAsItsStateAllows) {
    ASSERT_NE(0u, start_shown_session(false));
    Window pin = 0;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        std::set<Window> pins = shown_popups("ktw caption pin");
        return (pin = pins.empty() ? 0 : *pins.begin()) != 0;
    })) << "the pin is not shown over the caption";
    // The window manager may still be placing the window (and the pin) when the first click goes: repeated
    // until the menu shows.
    Window menu = 0;
    for (uint32_t waited = 0; waited < kWaitMs && !menu; waited += 20) {
        if (waited % 2000 == 0) {
            click_middle_of(pin, 3);
        }
        std::set<Window> menus = shown_popups("KtwMenu");
        menu = menus.empty() ? 0 : *menus.begin();
        if (!menu) {
            Sleep(20);
        }
    }
    ASSERT_NE(0u, menu) << "no menu popup";
    // Rows of text, top to bottom, inside the menu's frame: black (enabled) or grey (grayed), from their
    // darkest pixel; rule lines and the frame are thinner than any text.
    std::vector<std::string> rows;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        rows.clear();
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, menu, &attributes)) {
            return false;
        }
        XImage* image = XGetImage(display, menu, 0, 0, unsigned(attributes.width),
                                  unsigned(attributes.height), AllPlanes, ZPixmap);
        if (!image) {
            return false;
        }
        // A selected row (blue) would hide its text's colour: it is named so.
        int band_top = -1, darkest = 255, blue = 0;
        for (int y = 2; y < image->height - 2; y++) {
            int row_darkest = 255, row_blue = 0;
            for (int x = 3; x < image->width - 3; x++) {
                unsigned long p = XGetPixel(image, x, y);
                int r = int((p >> 16) & 0xFF), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
                if (b - r > 100) {
                    row_blue++;
                } else {
                    row_darkest = std::min(row_darkest, std::max({r, g, b}));
                }
            }
            const bool inked = row_darkest < 0xD0 || row_blue > 0;
            if (inked && band_top < 0) {
                band_top = y;
                darkest = row_darkest;
                blue = row_blue;
            } else if (inked) {
                darkest = std::min(darkest, row_darkest);
                blue += row_blue;
            } else if (band_top >= 0) {
                if (y - band_top >= 4) {
                    rows.push_back(blue > 20        ? "selected"
                                   : darkest < 0x50 ? "black"
                                   : darkest < 0xB0 ? "grey"
                                                    : "light");
                }
                band_top = -1;
            }
        }
        XDestroyImage(image);
        return rows.size() >= 5;
    })) << testing::PrintToString(rows);
    const std::vector<std::string> window_commands(rows.begin(), rows.begin() + 5);
    EXPECT_EQ((std::vector<std::string>{"grey", "black", "black", "black", "black"}), window_commands)
        << "Restore, Move, Size, Minimize, Maximize";
    press({XK_Escape});
}

// The window manager minimizes and restores the session however it is asked (its own action through
// xdotool, the ICCCM and EWMH client messages): the session hears it as Windows tells it, so the display
// channel pauses and resumes drawing and the USB tray hears 1 and then 0.
TEST_F(SessionUnderWindowManager, MinimizeAndRestoreByTheWindowManagerReachTheSession) {
    KTW_REQUIRE_PROGRAM("xdotool");
    // The maker's server, which takes the draw pause and resume.
    Window session_window_x = start_shown_session(false, {}, kMakersCommonWords);
    ASSERT_NE(0u, session_window_x);
    // The USB tray's window, which the session finds by its title and process id.
    WNDCLASSW tray_class{};
    tray_class.lpfnWndProc = DefWindowProcW;
    tray_class.lpszClassName = u"ktw_test_usb_tray";
    RegisterClassW(&tray_class);
    std::string title = "ROZOVIriv" + std::to_string(session->pid());
    std::u16string wide_title(title.begin(), title.end());
    HWND tray = CreateWindowExW(0, u"ktw_test_usb_tray", wide_title.c_str(), WS_POPUP, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, tray);
    auto tray_notice = [&](LPARAM wanted) {
        MSG msg;
        DWORD start = GetTickCount();
        while (GetTickCount() - start < kWaitMs) {
            MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0);
            while (PeekMessageW(&msg, tray, 0, 0, PM_REMOVE)) {
                if (msg.message == 0x600) {
                    return msg.lParam == wanted;
                }
            }
        }
        return false;
    };
    std::string id = std::to_string(session_window_x);
    Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
    struct Way {
        const char* name;
        std::function<void()> act;
    };
    const Way minimize[] = {
        {"xdotool windowminimize", [&] { EXPECT_EQ(0, system(("xdotool windowminimize " + id).c_str())); }},
        {"WM_CHANGE_STATE", [&] { root_message(session_window_x, "WM_CHANGE_STATE", IconicState); }},
        {"_NET_WM_STATE add hidden",
         [&] { root_message(session_window_x, "_NET_WM_STATE", 1, long(hidden)); }},
    };
    const Way restore[] = {
        {"xdotool windowactivate", [&] { EXPECT_EQ(0, system(("xdotool windowactivate " + id).c_str())); }},
        {"_NET_WM_STATE remove hidden",
         [&] { root_message(session_window_x, "_NET_WM_STATE", 0, long(hidden)); }},
        {"_NET_ACTIVE_WINDOW", [&] { root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2); }},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(std::string(minimize[i].name) + " then " + restore[i].name);
        minimize[i].act();
        EXPECT_TRUE(display_message(kDrawPause)) << "drawing paused";
        EXPECT_TRUE(tray_notice(1)) << "the tray hears the session minimized";
        restore[i].act();
        EXPECT_TRUE(display_message(kDrawResume)) << "drawing resumed";
        EXPECT_TRUE(tray_notice(0)) << "the tray hears the session restored";
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return client_titled("KTWSession:0") != 0; }));
    }
    DestroyWindow(tray);
}

// A session whose desktop the host renders (graphic type 2; the window's part needs no plug-in): the end of
// each sizing asks the guest once for the window's size rounded to fours, as the 3D plug-in takes sizes (not
// also for the even size a client-drawn session asks), and the guest's largest display, once its agent told
// it, bounds the window beyond the monitors (1280 x 1024 here), the frame's share added.
TEST_F(SessionUnderWindowManager, HostRenderedWindowFollowsTheGuestsLargestDisplay) {
    Window window = start_shown_session(false, {"--u32", "940=2"});
    ASSERT_NE(0u, window);
    server.send_agent_message(40, words({2000, 1500}));
    ASSERT_TRUE(session->wait_log("recv max resolution message, w=2000, h=1500", kWaitMs)) << session->log();
    size_t configs = server.count_agent_messages(2);
    auto next_config = [&](uint32_t* width, uint32_t* height) {
        fake_agent::AgentMessage config;
        if (!server.wait_agent_message(2, &config, ++configs) || config.body.size() < 28) {
            return false;
        }
        *width = get32(&config.body[12]);
        *height = get32(&config.body[8]);
        return true;
    };
    // The window manager's placing of the shown window may still end as a sizing of its own, whose request
    // reads the size the guest is asked for only when it is sent: it asks for the shown size, or for the size
    // of the sizing that follows. A first sizing settles that: after its request (and perhaps a second one
    // like it) every request belongs to the steps.
    XResizeWindow(display, window, 1000, 700);
    XSync(display, False);
    uint32_t width = 0, height = 0;
    while (!(width == 1000 && height == 700)) {
        ASSERT_TRUE(next_config(&width, &height)) << session->log();
    }
    struct Step {
        int width, height;                // asked of the window manager
        int window_width, window_height;  // what the window becomes
        uint32_t guest_width, guest_height;
    };
    const Step steps[] = {
        {1283, 722, 1283, 722, 1284, 720},     // fours: a remainder of 3 rounds up, 2 down
        {4000, 3000, 2016, 1540, 2016, 1540},  // the guest's largest display and the frame's share
    };
    bool settled = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + " x " + std::to_string(step.height));
        XResizeWindow(display, window, unsigned(step.width), unsigned(step.height));
        XSync(display, False);
        do {
            ASSERT_TRUE(next_config(&width, &height)) << session->log();
        } while (!settled && width == 1000 && height == 700);
        settled = true;
        // The next request after the previous sizing's is this one's: one request for each end of sizing.
        EXPECT_EQ(step.guest_width, width) << session->log();
        EXPECT_EQ(step.guest_height, height);
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
        EXPECT_EQ(step.window_width, attributes.width);
        EXPECT_EQ(step.window_height, attributes.height);
    }
}

// Full screen is the window manager's: no frame, the window exactly over the screen; leaving it puts the
// window back where it was, framed, with the picture at the client area's corner again.
TEST_F(SessionUnderWindowManager, FullScreenInAndOut) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    const uint32_t red = 0xFF0000;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_window_x, 5, 5) == red; }));
    const RECT before = client_on_screen(session_window_x);

    ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
    RECT now{};
    EXPECT_TRUE(
        session_process::wait_until(kWaitMs, [&] { return covers_the_screen(session_window_x, &now); }))
        << now.left << "," << now.top << " " << now.right << "x" << now.bottom;
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return picture_centred(session_window_x); }));

    ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
    EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                            [&] {
                                                now = client_on_screen(session_window_x);
                                                return !has_state(session_window_x,
                                                                  "_NET_WM_STATE_FULLSCREEN") &&
                                                       now.left == before.left && now.top == before.top;
                                            }))
        << now.left << "," << now.top << " where it was: " << before.left << "," << before.top;
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_window_x, 5, 5) == red; }))
        << "the picture at the corner again, not where full screen centred it";
}

// Full screen entered from a window, then left for the restart wait (the session window hidden while the
// wait dialog shows): when the wait ends without a restart (its time-out, or the parent's result, which ends
// it the same way) the session comes back full screen, as it left, not framed above the screen's corner.
TEST_F(SessionUnderWindowManager, FullScreenComesBackAfterTheRestartWait) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    const uint32_t red = 0xFF0000;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_window_x, 5, 5) == red; }));
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    RECT now{};
    auto full_screen = [&] {
        return covers_the_screen(session_window_x, &now) && viewable(session_window_x) &&
               picture_centred(session_window_x) &&
               pixel(session_window_x, root.width / 2, root.height - 1) == 0;
    };
    ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, full_screen));

    ASSERT_TRUE(PostMessageW(window, kShowRestartWait, 0, 0));
    ASSERT_TRUE(parent->wait_line("waiting ", int(kWaitMs)));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !viewable(session_window_x); }))
        << "hidden while the wait dialog shows";
    ASSERT_TRUE(PostMessageW(window, 0x519, 0, 0));  // the wait's end without a restart
    EXPECT_TRUE(session_process::wait_until(kWaitMs, full_screen))
        << "at " << now.left << "," << now.top << " " << now.right - now.left << "x" << now.bottom - now.top
        << (has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN") ? ", full screen" : ", framed");
}

// A windowed session hidden for the restart wait comes back exactly where it was when the wait ends without
// a restart (the parent's 0x606, or the time-out's way through 0x519), however often: the window manager's
// frame is not added to its place each time. The watermark's own window (graphic type 2) goes and comes back
// with it, as with a minimized session.
TEST_F(SessionUnderWindowManager, RestartWaitGivesTheWindowBackWhereItWasWithItsWatermark) {
    store_windowed_state();
    start_with_parent("{}", {}, {"--u32", "940=2"});
    link_main_with_agent();
    link_display();
    // The watermark's window is shown with the session window: made before it shows.
    ASSERT_TRUE(session->wait_log("water mark start success.", kWaitMs)) << session->log();
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    display_channel->send_message(302, red_fill());
    Window session_window_x = wait_client("KTWSession:0");
    ASSERT_NE(0u, session_window_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    const Window mark = wait_client("waterMarkWnd");
    ASSERT_NE(0u, mark) << "the watermark has its own window";
    RECT before{};
    ASSERT_TRUE(move_frame_to(session_window_x, 150, 120, &before,
                              [&](const RECT& client) { return client_on_screen(mark).top == client.top; }));
    const UINT ends[] = {0x606, 0x519, 0x606};
    for (UINT end : ends) {
        SCOPED_TRACE(end == 0x606 ? "the parent's end of the wait" : "the wait's time-out");
        ASSERT_TRUE(PostMessageW(window, kShowRestartWait, 0, 0));
        ASSERT_TRUE(parent->wait_line("waiting ", int(kWaitMs)));
        EXPECT_TRUE(session_process::wait_until(
            kWaitMs, [&] { return !viewable(session_window_x) && !viewable(mark); }))
            << "the watermark " << (viewable(mark) ? "stays" : "goes") << " while the session is hidden";
        ASSERT_TRUE(PostMessageW(window, end, 0, 0));
        RECT now{};
        EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                                [&] {
                                                    now = client_on_screen(session_window_x);
                                                    RECT mark_rect = client_on_screen(mark);
                                                    return viewable(session_window_x) && viewable(mark) &&
                                                           now.left == before.left && now.top == before.top &&
                                                           mark_rect.left == now.left &&
                                                           mark_rect.top == now.top;
                                                }))
            << "at " << now.left << "," << now.top << ", was " << before.left << "," << before.top;
        // Where the window manager has put it once the wait is over, not only at first.
        std::vector<long> frame;
        ASSERT_TRUE(session_process::wait_until(
            kWaitMs, [&] { return (frame = observer().frame_extents(session_window_x)).size() == 4; }));
        XSync(display, False);
        now = client_on_screen(session_window_x);
        EXPECT_EQ(150, now.left - frame[0]);
        EXPECT_EQ(120, now.top - frame[2]);
    }
}

// The watermark's own window (graphic type 2 puts it there, over a compositing manager) is the session
// window's owned window through every change of the session's state, also after full screen came and went:
// above the session while it shows (its red text seen over the blue picture), gone while it is minimized.
TEST_F(SessionUnderWindowManager, WatermarkWindowFollowsTheSessionThroughItsStates) {
    KTW_START_DESKTOP_PEER(compositor, test_support::DesktopPeer::COMPOSITOR);
    // The session block's graphic type (offset 940); the watermark's text opaque.
    Window session_window_x = start_shown_session(false, {"--u32", "940=2", "--watermark-opacity", "100"});
    ASSERT_NE(0u, session_window_x);
    display_channel->send_message(302, fill(0, 0, 320, 200, kBlue));
    const Window mark = wait_client("waterMarkWnd");
    ASSERT_NE(0u, mark) << "the watermark has its own window";
    // The screen's pixels over the session's client area that are the text's red.
    auto text_red = [](unsigned long p) { return ((p >> 16) & 0xFF) > 0x80 && (p & 0xFF) < 0x80; };
    auto text_shown = [&] {
        return count_pixels(DefaultRootWindow(display), client_on_screen(session_window_x), text_red) > 50;
    };
    auto over_the_session = [&] {
        RECT session_rect = client_on_screen(session_window_x);
        RECT mark_rect = client_on_screen(mark);
        return viewable(session_window_x) && viewable(mark) && stacked_above(mark, session_window_x) &&
               mark_rect.left == session_rect.left && mark_rect.top == session_rect.top && text_shown();
    };
    auto minimized_with_it = [&] { return !viewable(session_window_x) && !viewable(mark); };
    auto full_screen = [&] { return has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN"); };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::function<bool()> done;
    };
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    const Step steps[] = {
        {"minimized", [&] { PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0); }, minimized_with_it},
        {"restored", [&] { root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2); }, over_the_session},
        {"full screen", [&] { EXPECT_EQ(0, remote("window")); },
         [&] { return full_screen() && over_the_session(); }},
        {"windowed again", [&] { EXPECT_EQ(0, remote("window")); },
         [&] { return !full_screen() && over_the_session(); }},
        {"minimized again", [&] { PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0); }, minimized_with_it},
        {"restored again", [&] { root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2); },
         over_the_session},
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, over_the_session)) << "at the start";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_TRUE(session_process::wait_until(kWaitMs, step.done));
    }
}

// In debug mode the window's own maximize and restore commands are the window manager's: maximized, the
// window with its frame fills the work area, the caption (and the pin in it) on the screen; restored, it has
// its place and size again, and keeps its place through the restart wait (hidden and shown again).
TEST_F(SessionUnderWindowManager, DebugModeWindowKeepsItsCaptionOnTheScreenAndItsPlace) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    session.reset(new Session(home.string(), qemu.port));
    const Window session_window_x = wait_client("QELT-VMID:1 SCREEN:0");
    ASSERT_NE(0u, session_window_x);
    // The machine has no disk: its BIOS changes the mode on its way (the first 640 x 480 to its text screen
    // of 720 x 400) and stays on its text screen. The place and size to come back to are the window's once it
    // shows that screen, not a size the guest is about to leave.
    qemu_peer::Screen screen;
    RECT client{};
    ASSERT_TRUE(session_process::wait_until(kWaitMs,
                                            [&] {
                                                client = client_on_screen(session_window_x);
                                                return qemu.screendump(screen) && screen.width == 720 &&
                                                       screen.height == 400 &&
                                                       client.right - client.left == screen.width &&
                                                       client.bottom - client.top == screen.height;
                                            }))
        << "guest " << screen.width << "x" << screen.height << ", window " << client.right - client.left
        << "x" << client.bottom - client.top;
    RECT before{};
    ASSERT_TRUE(move_frame_to(session_window_x, 150, 120, &before));
    // The work area (x, y, width, height of the first desktop).
    std::vector<long> work = observer().cardinals(DefaultRootWindow(display), "_NET_WORKAREA");
    if (work.size() > 4) {
        work.resize(4);
    }
    ASSERT_EQ(4u, work.size());

    EXPECT_EQ(0, remote("maximize"));
    RECT now{};
    std::vector<long> frame;
    EXPECT_TRUE(session_process::wait_until(
        kWaitMs,
        [&] {
            now = client_on_screen(session_window_x);
            frame = observer().frame_extents(session_window_x);
            return has_state(session_window_x, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   has_state(session_window_x, "_NET_WM_STATE_MAXIMIZED_HORZ") && frame.size() == 4 &&
                   now.left - frame[0] == work[0] && now.top - frame[2] == work[1] &&
                   now.right + frame[1] == work[0] + work[2] && now.bottom + frame[3] == work[1] + work[3];
        }))
        << "client at " << now.left << "," << now.top << " " << now.right - now.left << "x"
        << now.bottom - now.top;
    const Window pin = pin_window();
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        RECT pin_rect = client_on_screen(pin);
        return viewable(pin) && pin_rect.top >= work[1] && pin_rect.bottom <= now.top && pin_drawn(pin);
    })) << "the pin in the caption, on the screen";

    EXPECT_EQ(0, remote("restore"));
    EXPECT_TRUE(session_process::wait_until(
        kWaitMs,
        [&] {
            now = client_on_screen(session_window_x);
            return !has_state(session_window_x, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   !has_state(session_window_x, "_NET_WM_STATE_MAXIMIZED_HORZ") && now.left == before.left &&
                   now.top == before.top && now.right == before.right && now.bottom == before.bottom;
        }))
        << "client at " << now.left << "," << now.top << " " << now.right - now.left << "x"
        << now.bottom - now.top << ", was " << before.left << "," << before.top << " "
        << before.right - before.left << "x" << before.bottom - before.top;

    // Hidden for the restart wait and given back (the wait's end without a restart): where it was.
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(PostMessageW(window, kShowRestartWait, 0, 0));
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !viewable(session_window_x); }));
        ASSERT_TRUE(PostMessageW(window, 0x606, 0, 0));
        EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                                [&] {
                                                    now = client_on_screen(session_window_x);
                                                    return viewable(session_window_x) &&
                                                           now.left == before.left && now.top == before.top;
                                                }))
            << "client at " << now.left << "," << now.top << ", was " << before.left << "," << before.top;
    }
}

// The caption's pin belongs to the session window's place in the stacking order: a window over the session's
// caption is over the pin too, and takes the click there; a window put right above the session's frame is
// above the pin. With the session on top, a click on the pin sets its "above" state. The pin is gone while
// the session is minimized, full screen or hidden.
TEST_F(SessionUnderWindowManager, CaptionPinLiesInTheSessionsPlaceInTheStacking) {
    Window session_window_x = 0;
    HWND window = start_shown_window(&session_window_x);
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(session_process::wait_until(
        kWaitMs, [&] { return observer().frame_extents(session_window_x).size() == 4; }));
    observer().move_frame(session_window_x, 300, 300);
    Window pin = 0;
    int pin_x = 0, pin_y = 0;
    auto pin_shown = [&] {
        pin = pin_window();
        if (!pin || !viewable(pin)) {
            return false;
        }
        RECT r = client_on_screen(pin);
        RECT client = client_on_screen(session_window_x);
        pin_x = (r.left + r.right) / 2;
        pin_y = (r.top + r.bottom) / 2;
        return client.top > 300 && r.bottom <= client.top && r.top >= 300;
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, pin_shown)) << "the pin in the caption";
    const Window session_frame = frame_of(session_window_x);
    ASSERT_NE(session_frame, session_window_x) << "framed by the window manager";

    // Another client's window over the session's caption, shown after it: on top.
    const unsigned long green = 0x00FF00;
    Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, green);
    XStoreName(display, cover, "cover");
    XSelectInput(display, cover, ButtonPressMask);
    XMapWindow(display, cover);
    XSync(display, False);
    ASSERT_NE(0u, wait_client("cover"));
    ASSERT_TRUE(
        session_process::wait_until(kWaitMs, [&] { return observer().frame_extents(cover).size() == 4; }));
    std::vector<long> cover_frame = observer().frame_extents(cover);
    observer().move_frame(cover, pin_x - 100 - int(cover_frame[0]), pin_y - 50 - int(cover_frame[2]));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        RECT r = client_on_screen(cover);
        return r.left < pin_x && r.right > pin_x && r.top < pin_y && r.bottom > pin_y &&
               stacked_above(cover, session_window_x);
    })) << "the cover over the pin's place";
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return root_child_above(frame_of(cover), pin) && screen_pixel(pin_x, pin_y) == int64_t(green);
    })) << "the pin under the cover, not drawn on it";
    click_at(pin_x, pin_y);
    XEvent press{};
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return XCheckTypedWindowEvent(display, cover, ButtonPress, &press) == True;
    })) << "the click is the cover's";
    EXPECT_FALSE(has_state(session_window_x, "_NET_WM_STATE_ABOVE"));

    // The session raised: the pin shows again over its caption, right above its frame, and takes a click.
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return stacked_above(session_window_x, cover) && root_child_above(pin, frame_of(session_window_x)) &&
               pin_drawn(pin);
    })) << "the pin on the raised session's caption";
    click_at(pin_x, pin_y);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return has_state(session_window_x, "_NET_WM_STATE_ABOVE");
    })) << "a click on the pin";

    // A window another program keeps right above the session's frame: above the pin as well.
    const unsigned long blue = 0x0000FF;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = blue;
    Window keeper =
        XCreateWindow(display, DefaultRootWindow(display), pin_x - 20, pin_y - 20, 40, 40, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display, keeper);
    // Kept there: put back above the frame whenever the window manager has raised the frame over it (the
    // raise the click on the pin asked for may come only now).
    auto keep_above_the_frame = [&] {
        if (!root_child_above(keeper, frame_of(session_window_x))) {
            XWindowChanges changes{};
            changes.sibling = frame_of(session_window_x);
            changes.stack_mode = Above;
            XConfigureWindow(display, keeper, CWSibling | CWStackMode, &changes);
            XSync(display, False);
        }
    };
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        keep_above_the_frame();
        return root_child_above(keeper, pin) && root_child_above(pin, frame_of(session_window_x)) &&
               screen_pixel(pin_x, pin_y) == int64_t(blue);
    })) << "the pin between the session's frame and the window above it";
    XDestroyWindow(display, keeper);
    XDestroyWindow(display, cover);
    XSync(display, False);

    // Where the session window has no caption to show, neither has the pin.
    struct Way {
        const char* name;
        std::function<void()> away;
        std::function<bool()> gone;  // the session's own state, once the window manager has done it
        std::function<void()> back;
    };
    const Way ways[] = {
        {"minimized", [&] { EXPECT_EQ(0, remote("minimize")); },
         [&] { return has_state(session_window_x, "_NET_WM_STATE_HIDDEN") && !viewable(session_window_x); },
         [&] { root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2); }},
        {"full screen", [&] { PostMessageW(window, 0x907, 0, 0); },
         [&] { return has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN"); },
         [&] { PostMessageW(window, 0x907, 0, 0); }},
        {"hidden for the restart wait", [&] { PostMessageW(window, kShowRestartWait, 0, 0); },
         [&] { return !viewable(session_window_x); }, [&] { PostMessageW(window, 0x519, 0, 0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.away();
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return way.gone() && !viewable(pin); }));
        way.back();
        EXPECT_TRUE(session_process::wait_until(
            kWaitMs,
            [&] {
                return viewable(session_window_x) &&
                       !has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN") && viewable(pin) &&
                       root_child_above(pin, frame_of(session_window_x));
            }))
            << "session " << (viewable(session_window_x) ? "shown" : "not shown") << ", pin "
            << (viewable(pin) ? "shown" : "not shown")
            << (root_child_above(pin, frame_of(session_window_x)) ? ", above" : ", not above")
            << " its frame";
    }
}

// The caption's pin of a session that started full screen (parent mode, the watermark in its own window):
// leaving full screen shows it in the caption, and it follows the frame the window manager draws even where
// the window does not move (openbox tells the frame's extents only after it has moved the window into the
// frame). A click on it activates the session as a click on a caption does (raised over the window that had
// the keyboard, and given the keyboard) and pins it; pinned, the session stays above through full screen and
// back. A restore of the minimized session (the remote command, the parent's) activates it as well.
TEST_F(SessionUnderWindowManager, CaptionPinActivatesTheSessionAndKeepsItAboveThroughFullScreen) {
    start_with_parent("{}", {}, {"--u32", "940=2"});  // no windowed state stored: full screen at the start
    link_main_with_agent();
    link_display();
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    display_channel->send_message(302, red_fill());
    const Window session_window_x = wait_client("KTWSession:0");
    ASSERT_NE(0u, session_window_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    auto full_screen = [&] { return has_state(session_window_x, "_NET_WM_STATE_FULLSCREEN"); };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, full_screen));
    // Another client's window beside the session's place, away from its caption.
    Window beside =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 700, 500, 300, 200, 0, 0, 0x00FF00);
    XStoreName(display, beside, "beside");
    XMapWindow(display, beside);
    XSync(display, False);
    ASSERT_NE(0u, wait_client("beside"));
    auto focus = [&] {
        Window focused = 0;
        int revert;
        XGetInputFocus(display, &focused, &revert);
        return focused;
    };
    auto give_beside_the_keyboard = [&] {
        root_message(beside, "_NET_ACTIVE_WINDOW", 2);
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return focus() == beside; }));
    };

    // Windowed: the pin in the caption strip the window manager's frame has above the client area, centred
    // in it (at most the caption button's 22 pixels high).
    Window pin = 0;
    RECT pin_rect{};
    auto pin_in_caption = [&] {
        pin = pin_window();
        std::vector<long> frame = observer().frame_extents(session_window_x);
        if (!pin || frame.size() != 4 || full_screen() || !viewable(session_window_x) || !viewable(pin)) {
            return false;
        }
        pin_rect = client_on_screen(pin);
        const RECT client = client_on_screen(session_window_x);
        const long strip = frame[2];
        const long height = std::min(22L, strip);
        return pin_rect.top == client.top - strip + (strip - height) / 2 &&
               pin_rect.bottom - pin_rect.top == height &&
               root_child_above(pin, frame_of(session_window_x)) && pin_drawn(pin);
    };
    EXPECT_EQ(0, remote("window"));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, pin_in_caption))
        << "the pin at " << pin_rect.left << "," << pin_rect.top << " after leaving full screen";
    // The frame's strip changes while the window stays where it is (as a window manager tells it when it
    // puts the window into a frame): the pin follows it, and comes back with it.
    const std::vector<long> frame = observer().frame_extents(session_window_x);
    for (long top : {frame[2] - 6, frame[2]}) {
        SCOPED_TRACE(top);
        const long extents[4] = {frame[0], frame[1], top, frame[3]};
        XChangeProperty(display, session_window_x, XInternAtom(display, "_NET_FRAME_EXTENTS", False),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
        XSync(display, False);
        EXPECT_TRUE(session_process::wait_until(
            kWaitMs,
            [&] { return observer().frame_extents(session_window_x)[2] == top && pin_in_caption(); }))
            << "the pin at " << pin_rect.left << "," << pin_rect.top;
    }

    // A click on the pin while another window has the keyboard.
    give_beside_the_keyboard();
    ASSERT_TRUE(session_process::wait_until(kWaitMs, pin_in_caption));
    click_at((pin_rect.left + pin_rect.right) / 2, (pin_rect.top + pin_rect.bottom) / 2);
    EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                            [&] {
                                                return has_state(session_window_x, "_NET_WM_STATE_ABOVE") &&
                                                       focus() == session_window_x &&
                                                       stacked_above(session_window_x, beside);
                                            }))
        << "pinned and activated: " << testing::PrintToString(observer().states(session_window_x))
        << (focus() == session_window_x ? ", has the keyboard" : ", without the keyboard");

    // Full screen and back: still pinned, above the other window when that one has the keyboard.
    for (bool to_full_screen : {true, false}) {
        SCOPED_TRACE(to_full_screen ? "full screen" : "windowed again");
        EXPECT_EQ(0, remote("window"));
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
            return full_screen() == to_full_screen && viewable(session_window_x) &&
                   has_state(session_window_x, "_NET_WM_STATE_ABOVE") && (to_full_screen || pin_in_caption());
        })) << testing::PrintToString(observer().states(session_window_x));
    }
    give_beside_the_keyboard();
    XSync(display, False);
    EXPECT_TRUE(stacked_above(session_window_x, beside)) << "the pinned session under the other window";
    EXPECT_TRUE(has_state(session_window_x, "_NET_WM_STATE_ABOVE"));

    // Unpinned by a second click: no longer above, and activated again.
    ASSERT_TRUE(session_process::wait_until(kWaitMs, pin_in_caption));
    click_at((pin_rect.left + pin_rect.right) / 2, (pin_rect.top + pin_rect.bottom) / 2);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return !has_state(session_window_x, "_NET_WM_STATE_ABOVE") && focus() == session_window_x;
    })) << testing::PrintToString(observer().states(session_window_x));

    // Minimized, the other window given the keyboard, restored: the session comes back activated.
    struct Restore {
        const char* name;
        std::function<void()> act;
    };
    const Restore restores[] = {
        {"base restore", [&] { EXPECT_EQ(0, remote("restore")); }},
        {"the parent's restore", [&] { PostMessageW(window, 0x516, 0, 0); }},
    };
    for (const Restore& restore : restores) {
        SCOPED_TRACE(restore.name);
        EXPECT_EQ(0, remote("minimize"));
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !viewable(session_window_x); }));
        give_beside_the_keyboard();
        restore.act();
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
            return viewable(session_window_x) && focus() == session_window_x &&
                   stacked_above(session_window_x, beside);
        }));
    }
    XDestroyWindow(display, beside);
}

// A click on the caption's pin raises and activates its session whatever it does to "above": with another
// client's window over the session's body (not its caption), the pin clicked (pinned), the other window
// clicked, the pin clicked again (unpinned), the session is over the other window with the keyboard, after
// every unpin (a window manager puts a window that leaves its "above" layer right under the window it
// takes for the focused one, which may still be the other window then). In parent and debug mode.
class CaptionPinUnpinTest : public SessionUnderWindowManager, public testing::WithParamInterface<bool> {};

TEST_P(CaptionPinUnpinTest, UnpinningClickLeavesTheSessionOverTheWindowUsedMeanwhile) {
    const bool debug = GetParam();
    std::string title = "KTWSession:0";
    if (debug) {
        title = "QELT-VMID:1 SCREEN:0";
        session.reset(new Session(home.string(), server.port()));
        // Without a parent the program may give up a first attempt of each connection before its link
        // arrives.
        ASSERT_TRUE(server.accept_main_of_retrying_session());
        server.send_init();
        ASSERT_TRUE(server.wait_agent_message(6));
        server.send_agent_message(6, words({0, 0xFFFFFFFF}));
        ASSERT_TRUE(server.wait_agent_message(2));
        std::vector<uint8_t> list = words({1});
        list.push_back(2);
        list.push_back(0);
        server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
        bool linked = false;
        for (int attempt = 0; attempt < 5 && !linked; attempt++) {
            display_channel = server.accept_channel();
            linked = display_channel && display_channel->accept_link();
        }
        ASSERT_TRUE(linked);
        fake_spice::Message init;
        ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
        display_channel->send_message(314, words({0, 320, 200, 32, 1}));
        display_channel->send_message(102);
        display_channel->send_message(302, red_fill());
    } else {
        ASSERT_NE(0u, start_shown_session(false));
    }
    const Window session_x = wait_client(title);
    ASSERT_NE(0u, session_x);
    ASSERT_TRUE(session_process::wait_until(
        kWaitMs, [&] { return !has_state(session_x, "_NET_WM_STATE_FULLSCREEN") && viewable(session_x); }));
    Window pin = 0;
    RECT pin_rect{};
    auto pin_in_caption = [&] {
        pin = pin_window();
        if (!pin || !viewable(pin) || !root_child_above(pin, frame_of(session_x)) || !pin_drawn(pin)) {
            return false;
        }
        pin_rect = client_on_screen(pin);
        return pin_rect.bottom <= client_on_screen(session_x).top;
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, pin_in_caption)) << "the pin in the caption";
    std::unique_ptr<OtherClient> other = open_other_client(session_x, true);
    ASSERT_TRUE(other);
    // It reaches out right of the session, where a click finds it while the pinned session is over it.
    const RECT other_area = client_on_screen(other->window);
    const POINT on_other{other_area.right - 10, other_area.top + 10};
    std::vector<long> frame;
    ASSERT_TRUE(session_process::wait_until(
        kWaitMs, [&] { return (frame = observer().frame_extents(session_x)).size() == 4; }));
    ASSERT_GT(on_other.x, client_on_screen(session_x).right + frame[1]);
    // The press on the pin takes the pointer until its release is handled: the next click waits for that.
    auto pointer_free = [&] {
        const int result = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask,
                                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        if (result == GrabSuccess) {
            XUngrabPointer(display, CurrentTime);
        }
        XSync(display, False);
        return result == GrabSuccess;
    };
    auto click_pin = [&] {
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pointer_free() && pin_in_caption(); }));
        click_at((pin_rect.left + pin_rect.right) / 2, (pin_rect.top + pin_rect.bottom) / 2);
    };
    auto session_active_over_other = [&](bool above) {
        return session_process::wait_until(kWaitMs, [&] {
            return has_state(session_x, "_NET_WM_STATE_ABOVE") == above && focused() == session_x &&
                   stacked_above(session_x, other->window);
        });
    };
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(click_pin());
        ASSERT_TRUE(session_active_over_other(true)) << "pinned";
        ASSERT_TRUE(session_process::wait_until(kWaitMs, pointer_free));
        click_at(on_other.x, on_other.y);
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }));
        ASSERT_NO_FATAL_FAILURE(click_pin());
        ASSERT_TRUE(session_active_over_other(false))
            << "unpinned: " << testing::PrintToString(observer().states(session_x))
            << (focused() == session_x ? ", has the keyboard" : ", without the keyboard")
            << (stacked_above(session_x, other->window) ? "" : ", under the other window");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptionPinUnpinTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Debug" : "Parent");
                         });

// While the session does not take the desktop's keys (the pointer never came into its window), Alt+Space
// belongs to the window manager (its window menu, which takes the keyboard): the session loses the keys then,
// so a key held at the guest is released there and no key stays down; letters typed afterwards arrive alone.
// So too when the session reads the keys only once the menu has come and gone (it was held up meanwhile, as a
// loaded machine may hold it: stopped here), the focus back with it by then.
TEST_F(SessionUnderWindowManager, WindowManagersMenuKeyReleasesTheGuestsKeys) {
    Window session_window_x = start_shown_session(true);
    ASSERT_NE(0u, session_window_x);
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XTestFakeMotionEvent(display, DefaultScreen(display), root.width - 1, root.height - 1, CurrentTime);
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(observer().wait_for_focus(session_window_x));
    for (bool held_up : {false, true}) {
        SCOPED_TRACE(held_up ? "the session held up" : "the session reading along");
        if (held_up) {
            ASSERT_EQ(0, kill(session->pid(), SIGSTOP));
        }
        // A held key presses once (the session's Alt is the local system's while it does not take the
        // desktop's keys: the guest never gets it).
        XAutoRepeatOff(display);
        key(XK_a, true);
        key(XK_Alt_L, true);
        key(XK_space, true);
        key(XK_space, false);
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return window_managers_menu_shown(); }))
            << "the window manager's menu";
        // The keys let go while the menu holds the keyboard: their releases go to the window manager.
        key(XK_a, false);
        key(XK_Alt_L, false);
        XAutoRepeatOn(display);
        press({XK_Escape});
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !window_managers_menu_shown(); }));
        ASSERT_TRUE(observer().wait_for_focus(session_window_x));
        if (held_up) {
            ASSERT_EQ(0, kill(session->pid(), SIGCONT));
        }
        key(XK_b, true);
        key(XK_b, false);

        const std::vector<std::string> seen = keys_until(
            [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-b0"; });
        // No key stays down once the focus is back.
        std::set<uint32_t> held;
        for (size_t i = 0; i + 2 < seen.size(); i++) {
            uint32_t code = uint32_t(std::stoul(seen[i].substr(1), nullptr, 16));
            uint32_t key = code > 0xFF ? code & ~0x8000u : code & ~0x80u;
            if (seen[i][0] == '+') {
                held.insert(key);
            } else {
                held.erase(key);
            }
        }
        // The held key reached the guest and was released there, or (handled only after the focus had gone)
        // never reached it.
        EXPECT_TRUE(held.empty()) << testing::PrintToString(seen);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ((std::vector<std::string>{"+30", "-b0"}),
                  std::vector<std::string>(seen.end() - 2, seen.end()));
    }
}

// Anti-capture mode: while the session window shows (not minimized), no other client gets a key; minimized,
// the keyboard is the desktop's again.
TEST_F(SessionUnderWindowManager, AntiCaptureKeepsKeysFromOtherClients) {
    // The session block's anti-capture word (offset 840).
    Window session_window_x = start_shown_session(false, {"--u32", "840=1"});
    ASSERT_NE(0u, session_window_x);
    // Another client's window, given the focus.
    Display* other = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other);
    Window editor = XCreateSimpleWindow(other, DefaultRootWindow(other), 50, 50, 200, 100, 0, 0, 0xFFFFFF);
    XStoreName(other, editor, "other client");
    XSelectInput(other, editor, KeyPressMask);
    XMapWindow(other, editor);
    XSync(other, False);
    ASSERT_NE(0u, wait_client("other client"));
    // Whether the session holds the keyboard: another client cannot take it then. A grab of ours that
    // succeeds is let go at once (the session tries again until it has it).
    auto session_grabs = [&] {
        int result = XGrabKeyboard(other, editor, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) {
            XUngrabKeyboard(other, CurrentTime);
        }
        XSync(other, False);
        return result == AlreadyGrabbed;
    };
    auto focus_editor = [&] {
        XSetInputFocus(other, editor, RevertToParent, CurrentTime);
        XSync(other, False);
        return session_process::wait_until(kWaitMs, [&] {
            Window focus = 0;
            int revert;
            XGetInputFocus(other, &focus, &revert);
            return focus == editor;
        });
    };
    ASSERT_TRUE(focus_editor());
    ASSERT_TRUE(session_process::wait_until(kWaitMs, session_grabs)) << "the session holds the keyboard";
    ASSERT_TRUE(focus_editor()) << "typed into the other client";
    auto type_key = [&](KeySym symbol) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), True, CurrentTime);
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), False, CurrentTime);
        XSync(display, False);
    };
    type_key(XK_a);
    EXPECT_EQ(0, remote("minimize"));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !session_grabs(); }))
        << "minimized, the session lets the keyboard go";
    ASSERT_TRUE(focus_editor());
    type_key(XK_b);
    KeyCode first = 0;
    DWORD start = GetTickCount();
    while (!first && GetTickCount() - start < kWaitMs) {
        XEvent event;
        if (XCheckTypedWindowEvent(other, editor, KeyPress, &event)) {
            first = KeyCode(event.xkey.keycode);
        } else {
            Sleep(20);
        }
    }
    EXPECT_EQ(XKeysymToKeycode(display, XK_b), first) << "the key typed while the session showed never came";
    XDestroyWindow(other, editor);
    XCloseDisplay(other);
}

// Anti-capture mode while another client holds the keyboard: the session tries to take it every 200 ms, and
// logs the failing run once and its end once the keyboard is free, not a line for every try.
TEST_F(SessionUnderWindowManager, AntiCaptureLogsAFailingRunOfGrabTriesOnce) {
    Display* other = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(GrabSuccess, XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync,
                                         CurrentTime));
    XSync(other, False);
    ASSERT_NE(0u, start_shown_session(false, {"--u32", "840=1"}));
    const std::string failing = "keyboard not grabbed";
    EXPECT_TRUE(session->wait_log(failing, kWaitMs));
    Sleep(1000);  // held through several tries
    XUngrabKeyboard(other, CurrentTime);
    XCloseDisplay(other);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); }));
    EXPECT_TRUE(session->wait_log("keyboard grabbed after all", kWaitMs));
    const std::string log = session->log();
    size_t lines = 0;
    for (size_t at = log.find(failing); at != std::string::npos; at = log.find(failing, at + 1)) {
        lines++;
    }
    EXPECT_EQ(1u, lines) << log;
}

// With the session window focused and the pointer in it, the desktop's shortcuts belong to the session:
// Alt+F4, Alt+Tab and the Windows key reach QEMU's guest, and the window, its focus and the session stay. Our
// menu ends that while it is open, and the session takes the shortcuts again when it closes; a dialog of
// ours, minimizing and a click on another window give the keyboard back to the desktop, whose Alt+Tab then
// switches windows again.
TEST_F(SessionUnderWindowManager, DesktopShortcutsReachTheGuestUntilTheKeyboardGoesBack) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    store_windowed_state();
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start("disable-ticketing=on", "-drive file=" + qemu_peer::demo_guest_image() +
                                                       ",format=raw,if=floppy,readonly=on" +
                                                       " -trace input_event_key_qcode"))
        << qemu.output();
    ASSERT_NO_FATAL_FAILURE(start_with_parent_at(qemu.port, "{}"));
    Window session_window_x = wait_client("KTWSession:0");
    ASSERT_NE(0u, session_window_x) << session->log();
    HWND window = session_window();
    ASSERT_NE(nullptr, window);

    // The keys QEMU's input layer handed its guest's keyboard: "+name" pressed, "-name" released.
    auto guest_keys = [&] {
        std::vector<std::string> keys;
        std::istringstream lines(qemu.output());
        const std::string mark = "input_event_key_qcode ";
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find(mark);
            size_t name = line.find("key qcode ", at);
            size_t down = line.find(", down ", name);
            if (at == std::string::npos || name == std::string::npos || down == std::string::npos) {
                continue;
            }
            name += 10;
            keys.push_back((line.compare(down + 7, 1, "1") == 0 ? "+" : "-") +
                           line.substr(name, down - name));
        }
        return keys;
    };
    // The guest got these keys, in this order, after the first `from` of its keys.
    auto guest_got = [&](size_t from, const std::vector<std::string>& wanted) {
        return session_process::wait_until(kWaitMs, [&] {
            std::vector<std::string> keys = guest_keys();
            if (keys.size() < from) {
                return false;
            }
            return std::search(keys.begin() + long(from), keys.end(), wanted.begin(), wanted.end()) !=
                   keys.end();
        });
    };
    auto session_holds_keyboard = [&] { return keyboard_held_by_session(); };
    auto focus = [&] {
        Window focused = 0;
        int revert;
        XGetInputFocus(display, &focused, &revert);
        return focused;
    };
    auto pointer_into = [&](Window target) {
        RECT area = client_on_screen(target);
        XTestFakeMotionEvent(display, DefaultScreen(display), (area.left + area.right) / 2,
                             (area.top + area.bottom) / 2, CurrentTime);
        XSync(display, False);
    };
    // Focused with the pointer in it once the inputs channel is up (a key typed then reaches the guest).
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(observer().wait_for_focus(session_window_x));
    pointer_into(session_window_x);
    // The key itself, not the releases of the modifiers the session sends as the inputs channel comes up.
    bool typed = false;
    for (int tries = 0; tries < 30 && !typed; tries++) {
        const size_t before = guest_keys().size();
        key(XK_a, true);
        key(XK_a, false);
        typed = session_process::wait_until(2000, [&] {
            std::vector<std::string> keys = guest_keys();
            return std::find(keys.begin() + long(std::min(before, keys.size())), keys.end(), "-a") !=
                   keys.end();
        });
    }
    ASSERT_TRUE(typed) << session->log() << qemu.output();
    ASSERT_TRUE(session_process::wait_until(kWaitMs, session_holds_keyboard))
        << "the session takes the keyboard";

    size_t from = guest_keys().size();
    press({XK_Alt_L, XK_F4});
    press({XK_Alt_L, XK_Tab});
    key(XK_Super_L, true);
    key(XK_Super_L, false);
    EXPECT_TRUE(
        guest_got(from, {"+alt", "+f4", "-f4", "-alt", "+alt", "+tab", "-tab", "-alt", "+meta_l", "-meta_l"}))
        << testing::PrintToString(guest_keys());
    EXPECT_TRUE(session->running()) << "Alt+F4 ended the session";
    EXPECT_EQ(session_window_x, focus()) << "Alt+Tab moved the focus";
    EXPECT_EQ(session_window_x, client_titled("KTWSession:0"));

    // Our menu holds the keyboard while it is open: its Escape is not the guest's. Closed, the session takes
    // the shortcuts again.
    ASSERT_TRUE(PostMessageW(window, WM_SYSCOMMAND, SC_KEYMENU, ' '));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
    from = guest_keys().size();
    press({XK_Escape});
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !menu_shown(); }));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, session_holds_keyboard));
    press({XK_Alt_L, XK_Tab});
    EXPECT_TRUE(guest_got(from, {"+alt", "+tab", "-tab", "-alt"})) << testing::PrintToString(guest_keys());
    for (size_t i = from; i < guest_keys().size(); i++) {
        EXPECT_NE("+esc", guest_keys()[i]) << "the menu's key reached the guest";
    }

    // A dialog of ours takes the focus and the keyboard goes with it; closed, the session has both again.
    ASSERT_TRUE(PostMessageW(window, 0x905, 0, 0));
    Window dialog = 0;
    ASSERT_TRUE(
        session_process::wait_until(kWaitMs, [&] { return (dialog = transient_of(session_window_x)); }));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return focus() == dialog && !session_holds_keyboard();
    })) << "the dialog did not get the keyboard";
    observer().ask_to_close(dialog);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return transient_of(session_window_x) == 0; }));
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, session_holds_keyboard)) << "not taken again";

    // Minimized, the session lets the keyboard go.
    EXPECT_EQ(0, remote("minimize"));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !session_holds_keyboard(); }))
        << "minimized, the keyboard stays the session's";
    EXPECT_EQ(0, remote("restore"));
    ASSERT_NE(0u, wait_client("KTWSession:0"));
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, session_holds_keyboard)) << "not taken again";

    // A click on another client's window moves the focus there and gives the keyboard back: the window
    // manager's Alt+Tab switches to the session again, and the guest sees none of it.
    Display* other = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other);
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    Window editor = XCreateSimpleWindow(other, DefaultRootWindow(other), root.width - 260, root.height - 160,
                                        200, 100, 0, 0, 0xFFFFFF);
    XStoreName(other, editor, "other client");
    XMapWindow(other, editor);
    XSync(other, False);
    Window editor_shown = wait_client("other client");
    ASSERT_NE(0u, editor_shown);
    RECT session_area = client_on_screen(session_window_x);
    RECT editor_area = client_on_screen(editor_shown);
    ASSERT_TRUE(editor_area.left >= session_area.right || editor_area.top >= session_area.bottom)
        << "the other window lies on the session";
    // The window manager raised it above the session, which still has the focus and the keyboard.
    root_message(session_window_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, session_holds_keyboard));
    from = guest_keys().size();
    click_middle_of(editor_shown, 1);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focus() == editor_shown; }))
        << "the click did not move the focus";
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !session_holds_keyboard(); }))
        << "the session kept the keyboard";
    // Alt is let go once the window manager shows its window list, as a person does.
    key(XK_Alt_L, true);
    key(XK_Tab, true);
    key(XK_Tab, false);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return window_list_shown(); }))
        << "the window manager's window list";
    key(XK_Alt_L, false);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focus() == session_window_x; }))
        << "the desktop's Alt+Tab did not switch";
    std::vector<std::string> after = guest_keys();
    EXPECT_EQ(std::find(after.begin() + long(std::min(from, after.size())), after.end(), "+tab"), after.end())
        << testing::PrintToString(after);
    EXPECT_TRUE(session->running());
    XDestroyWindow(other, editor);
    XCloseDisplay(other);
}

// A click on another window while our menu is open (opened with Ctrl+Alt+Space, or with a right click on the
// caption's pin) closes the menu and reaches that window, which gets the click and the focus: the keyboard
// goes back with it, and what the person types goes there.
TEST_F(SessionUnderWindowManager, ClickOutsideTheMenuReachesTheOtherWindow) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    for (bool by_pin : {false, true}) {
        SCOPED_TRACE(by_pin ? "a right click on the pin" : "Ctrl+Alt+Space");
        ASSERT_TRUE(session_intercepts(session_x));
        Window pin = 0;
        if (by_pin) {
            ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
                std::set<Window> pins = shown_popups("ktw caption pin");
                return (pin = pins.empty() ? 0 : *pins.begin()) != 0;
            }));
        }
        if (by_pin) {
            click_middle_of(pin, 3);
        } else {
            press({XK_Control_L, XK_Alt_L, XK_space});
        }
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
        while (XPending(other->display) > 0) {
            XEvent stale;
            XNextEvent(other->display, &stale);
        }
        click_middle_of(other->window, 1);
        EXPECT_EQ(ButtonPress, other->next_event(ButtonPress).type) << "the click was lost";
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !menu_shown(); }))
            << "the menu stayed open";
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }))
            << "the other window did not get the focus";
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !keyboard_held_by_session(); }))
            << "the session kept the keyboard";
        type(XK_a);
        EXPECT_EQ(XKeysymToKeycode(display, XK_a), other->next_key()) << "the key typed did not go there";
    }
}

// Ctrl+Alt held while another window has the focus, then a click into the session and Space: the menu opens,
// however late the session reads the focus change and the keys (the keys down when the focus came are those
// of that point of the events), one Escape closes it, and the Space never reaches the guest. The menu is told
// by its own window: the caption's pin, another small window of the session's, may show only now, once the
// window manager has framed the session.
TEST_F(SessionUnderWindowManager, MenuChordBegunBeforeTheFocusCameOpensTheMenu) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }));
    // In one go: the session reads it all once it is over.
    test_support::menu_chord_across_focus(display, session_x);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
    press({XK_Escape});
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !menu_shown(); }));
    type(XK_b);
    const std::vector<std::string> seen = keys_until([](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), "+30") != keys.end();
    });
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "+39")) << testing::PrintToString(seen);
}

// The window manager sizing the session while our menu is open (the session hears it as a move-size loop of
// its own, ended after a quiet spell) ends no loop of the menu's: keys let go while the menu had the keyboard
// (the Ctrl and Alt of the chord that opened it) are still let go in the guest once it closes.
TEST_F(SessionUnderWindowManager, KeysLetGoInTheMenuReachTheGuestThoughTheWindowManagerSizedTheSession) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    ASSERT_TRUE(session_intercepts(session_x));
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    keys_until([](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), "+1d") != keys.end() &&
               std::find(keys.begin(), keys.end(), "+38") != keys.end();
    });
    key(XK_space, true);
    key(XK_space, false);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
    XEvent resize{};
    resize.xclient.type = ClientMessage;
    resize.xclient.window = session_x;
    resize.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
    resize.xclient.format = 32;
    resize.xclient.data.l[0] =
        NorthWestGravity | (1 << 10) | (1 << 11) | (2 << 12);  // width, height; the user's
    resize.xclient.data.l[3] = 400;
    resize.xclient.data.l[4] = 300;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &resize);
    XSync(display, False);
    // The session's move-size loop is over once it asks the guest for the new size.
    ASSERT_TRUE(session->wait_log("global display width 400, height 300", kWaitMs));
    ASSERT_TRUE(menu_shown());
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    press({XK_Escape});
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !menu_shown(); }));
    type(XK_b);
    const std::vector<std::string> seen = keys_until([](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), "+30") != keys.end();
    });
    auto b = std::find(seen.begin(), seen.end(), "+30");
    EXPECT_TRUE(std::find(seen.begin(), b, "-b8") != b && std::find(seen.begin(), b, "-9d") != b)
        << "Alt and Ctrl still down in the guest: " << testing::PrintToString(seen);
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "+39")) << testing::PrintToString(seen);
}

// Move and Size chosen from the system menu (opened by its chord, chosen by their keys) are the window
// manager's moves and sizes by the keys, as Windows' are its own: the window manager takes the keyboard from
// the session, which held it, the arrow keys move the window (or its right and bottom edges) and Return ends
// it. The sized session tells the guest its new size once the loop is over.
TEST_F(SessionUnderWindowManager, SystemMenuMoveAndSizeFollowTheArrowKeys) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    struct Case {
        const char* name;
        KeySym item;
        std::vector<KeySym> arrows;  // openbox's size by the keys takes the first of each way as the edge
    };
    const Case cases[] = {
        {"Move", XK_m, {XK_Right, XK_Right, XK_Down}},
        {"Size", XK_s, {XK_Right, XK_Right, XK_Right, XK_Down, XK_Down, XK_Down}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session_intercepts(session_x));
        // The window manager's keyboard grab, seen as the session window's focus going by a grab and coming
        // back when it ends, in the order of the events (watched on a connection of the test's own: no grab
        // of the test's gets in its way). The session's own grabs (the menu's, the one for its keys on a
        // child window) come and go too.
        Display* watch = XOpenDisplay(test_support::xvfb_display().c_str());
        ASSERT_NE(nullptr, watch);
        XSelectInput(watch, session_x, FocusChangeMask);
        XSync(watch, False);
        auto next_grab = [&](bool taken) {
            return session_process::wait_until(kWaitMs, [&] {
                XEvent event;
                while (XCheckWindowEvent(watch, session_x, FocusChangeMask, &event)) {
                    if (event.type == (taken ? FocusOut : FocusIn) &&
                        event.xfocus.mode == (taken ? NotifyGrab : NotifyUngrab) &&
                        event.xfocus.detail != NotifyInferior && event.xfocus.detail != NotifyPointer) {
                        return true;
                    }
                }
                return false;
            });
        };
        const RECT before = client_on_screen(session_x);
        press({XK_Control_L, XK_Alt_L, XK_space});
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return menu_shown(); })) << "no menu";
        // The menu took the keyboard before it showed.
        XSync(watch, False);
        for (XEvent stale; XCheckWindowEvent(watch, session_x, FocusChangeMask, &stale);) {
        }
        press({c.item});
        EXPECT_TRUE(next_grab(true)) << "the window manager did not take the keyboard";
        for (KeySym arrow : c.arrows) {
            press({arrow});
        }
        press({XK_Return});
        EXPECT_TRUE(next_grab(false)) << "the window manager kept the keyboard";
        XCloseDisplay(watch);
        RECT after{};
        if (c.item == XK_m) {
            EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                                    [&] {
                                                        after = client_on_screen(session_x);
                                                        return after.left > before.left &&
                                                               after.top > before.top;
                                                    }))
                << "moved from " << before.left << "," << before.top << " to " << after.left << ","
                << after.top;
            EXPECT_EQ(after.right - after.left, before.right - before.left);
            EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
        } else {
            EXPECT_TRUE(session_process::wait_until(
                kWaitMs,
                [&] {
                    after = client_on_screen(session_x);
                    return after.right - after.left > before.right - before.left &&
                           after.bottom - after.top > before.bottom - before.top;
                }))
                << "sized from " << before.right - before.left << "x" << before.bottom - before.top << " to "
                << after.right - after.left << "x" << after.bottom - after.top;
            const std::string told = "global display width " +
                                     std::to_string((after.right - after.left) & ~1) + ", height " +
                                     std::to_string((after.bottom - after.top) & ~1);
            EXPECT_TRUE(session->wait_log(told, kWaitMs)) << told;
        }
    }
}

// A session that stops answering while it holds the keyboard (stopped here; a long wait of its window's
// thread is the same) gives it back once the person clicks another window, as Windows passes over a keyboard
// hook that does not answer: that window gets the focus and the keys, and another client can take the
// keyboard. Answering again, the session leaves the keyboard alone while the other window has the focus, and
// takes it again once it has the focus back.
TEST_F(SessionUnderWindowManager, KeyboardComesBackFromASessionThatDoesNotAnswer) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));

    ASSERT_EQ(0, kill(session->pid(), SIGSTOP));
    click_middle_of(other->window, 1);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }));
    const bool given_back = session_process::wait_until(kWaitMs, [&] { return !keyboard_held_by_session(); });
    EXPECT_TRUE(given_back) << "the stopped session kept the keyboard";
    if (given_back) {
        type(XK_a);
        EXPECT_EQ(XKeysymToKeycode(display, XK_a), other->next_key());
    }

    ASSERT_EQ(0, kill(session->pid(), SIGCONT));
    // The session answers: its window's thread has run its messages twice since.
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    for (int round = 0; round < 2; round++) {
        DWORD_PTR answer = 0;
        ASSERT_NE(0, SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, kWaitMs, &answer));
    }
    EXPECT_FALSE(keyboard_held_by_session()) << "taken again without the focus";
    type(XK_b);
    EXPECT_EQ(XKeysymToKeycode(display, XK_b), other->next_key());

    click_middle_of(session_x, 1);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); }))
        << "not taken again with the focus";
    EXPECT_TRUE(session->running());
}

// Win+L is the local desktop's: the session types the chord once the person's keys are up, with its own
// hold of the keyboard let go, so a client that binds Super+L on the root window (as a screen locker does)
// gets it, and the guest gets no L, nor any key of the chord typed: one Windows key down and up, the
// person's. A Ctrl+Win+L right after is the guest's, with its L.
TEST_F(SessionUnderWindowManager, WinLReachesTheDesktopsBindingAndCtrlWinLTheGuest) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    ASSERT_TRUE(session_intercepts(session_x));
    Display* locker = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, locker);
    const KeyCode l = XKeysymToKeycode(locker, XK_l);
    const unsigned super = test_support::bind_super_l(locker);
    ASSERT_NE(0u, super);

    // The Windows key held a moment, as a person's: the guest has it before the L comes.
    key(XK_Super_L, true);
    keys_until([](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "+5be0"; });
    key(XK_l, true);
    key(XK_l, false);
    key(XK_Super_L, false);
    bool locked = false;
    for (uint32_t waited = 0; waited < kWaitMs && !locked; waited += 20) {
        XEvent event;
        locked = XCheckTypedEvent(locker, KeyPress, &event) && event.xkey.keycode == l;
        if (!locked) {
            Sleep(20);
        }
    }
    EXPECT_TRUE(locked) << "the desktop's Super+L binding got nothing";
    // The chord the session typed is the desktop's alone: once the server has had all of it (its Windows
    // key up again), a key typed after it reaches the guest after the person's Windows key down and up, and
    // no other Windows key (a lone one opens the guest's Start menu).
    const KeyCode super_key = XKeysymToKeycode(display, XK_Super_L);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        char keys[32];
        XQueryKeymap(display, keys);
        return ((keys[super_key / 8] >> (super_key % 8)) & 1) == 0;
    }));
    type(XK_b);
    const std::vector<std::string> lock = keys_until([](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), "-b0") != keys.end();
    });
    // (The person's key may have repeated while held.)
    auto release = std::find(lock.begin(), lock.end(), "-dbe0");
    EXPECT_EQ((std::vector<std::string>{"-dbe0", "+30", "-b0"}),
              std::vector<std::string>(release, lock.end()))
        << testing::PrintToString(lock);

    // Ctrl and the Windows key held a moment, as a person holds them (the session decides from the keys it
    // has taken): the guest has both before the L comes.
    key(XK_Control_L, true);
    key(XK_Super_L, true);
    std::vector<std::string> seen = keys_until([](const std::vector<std::string>& keys) {
        auto control = std::find(keys.begin(), keys.end(), "+1d");
        return control != keys.end() && std::find(control, keys.end(), "+5be0") != keys.end();
    });
    key(XK_l, true);
    key(XK_l, false);
    key(XK_Super_L, false);
    key(XK_Control_L, false);
    const std::vector<std::string> rest = keys_until([](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), "-a6") != keys.end();
    });
    seen.insert(seen.end(), rest.begin(), rest.end());
    auto control = std::find(seen.begin(), seen.end(), "+1d");
    auto l_down = std::find(seen.begin(), seen.end(), "+26");
    EXPECT_TRUE(control < l_down && l_down != seen.end())
        << "Ctrl+Win+L's L, and no other L before it: " << testing::PrintToString(seen);
    XCloseDisplay(locker);
}

// Restoring a minimized session activates it, as Windows' restore does: it comes back over another client's
// window that the person used meanwhile and that overlaps it, as the window manager's active window with the
// keyboard, whichever way it was minimized (the window manager's minimize, base minimize) and restored (base
// restore, the parent's restore), also back to full screen.
TEST_F(SessionUnderWindowManager, RestoreActivatesTheSessionOverTheWindowUsedMeanwhile) {
    Window session_x = start_shown_session(false);
    ASSERT_NE(0u, session_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    std::unique_ptr<OtherClient> other = open_other_client(session_x, true);
    ASSERT_TRUE(other);
    auto active = [&] {
        std::vector<Window> windows = root_windows("_NET_ACTIVE_WINDOW");
        return windows.size() == 1 ? windows[0] : Window(0);
    };
    auto full_screen = [&] { return has_state(session_x, "_NET_WM_STATE_FULLSCREEN"); };
    struct Case {
        const char* name;
        bool full_screen;
        std::function<void()> minimize;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"the window manager's minimize, base restore", false,
         [&] { root_message(session_x, "WM_CHANGE_STATE", IconicState); },
         [&] { EXPECT_EQ(0, remote("restore")); }},
        {"base minimize, the parent's restore", false, [&] { EXPECT_EQ(0, remote("minimize")); },
         [&] { PostMessageW(window, 0x516, 0, 0); }},
        {"full screen, base minimize, base restore", true, [&] { EXPECT_EQ(0, remote("minimize")); },
         [&] { EXPECT_EQ(0, remote("restore")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (full_screen() != c.full_screen) {
            EXPECT_EQ(0, remote("window"));
            ASSERT_TRUE(session_process::wait_until(
                kWaitMs, [&] { return full_screen() == c.full_screen && viewable(session_x); }));
        }
        c.minimize();
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !viewable(session_x); }));
        // The person clicks the other window, which becomes the active one.
        const RECT area = client_on_screen(other->window);
        click_at(area.left + 10, area.top + 10);
        ASSERT_TRUE(session_process::wait_until(
            kWaitMs, [&] { return active() == other->window && focused() == other->window; }));
        c.restore();
        EXPECT_TRUE(session_process::wait_until(kWaitMs,
                                                [&] {
                                                    return viewable(session_x) &&
                                                           full_screen() == c.full_screen &&
                                                           active() == session_x && focused() == session_x &&
                                                           stacked_above(session_x, other->window);
                                                }))
            << "active 0x" << std::hex << active() << ", the session 0x" << session_x << ", the other 0x"
            << other->window << (stacked_above(session_x, other->window) ? "" : ", under the other window");
    }
}

// A click on the session while another client's window has the focus reaches the guest, as the pointer's
// motion over the session before it does, in client mouse mode (the pointer is the guest's wherever it is on
// the session): the session is focused (it sends the lock keys' state) before the press. In server mouse
// mode the first click captures the pointer instead, whatever has the focus, as on Windows.
TEST_F(SessionUnderWindowManager, ClickThatActivatesTheSessionReachesTheGuest) {
    init_options.supported_mouse_modes = 3;
    init_options.current_mouse_mode = 2;
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    // The inputs channel's messages, each type and body, until one of the type.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
    auto until = [&](uint16_t type) {
        fake_spice::Message message;
        while (inputs_channel->read_message(&message, kWaitMs)) {
            got.emplace_back(message.type, message.body);
            if (message.type == type) {
                return true;
            }
        }
        return false;
    };
    auto index_of = [&](uint16_t type) {
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i].first == type) {
                return int(i);
            }
        }
        return -1;
    };
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("click " + std::to_string(round + 1));
        const RECT area = client_on_screen(other->window);
        click_at(area.left + 10, area.top + 10);
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }));
        // Into the session, where the guest's screen (320 x 200) is the client area.
        const RECT session_area = client_on_screen(session_x);
        const int x = 100 + 20 * round;
        const int y = 60 + 10 * round;
        got.clear();
        XTestFakeMotionEvent(display, DefaultScreen(display), session_area.left + x, session_area.top + y,
                             CurrentTime);
        XSync(display, False);
        ASSERT_TRUE(until(kMousePosition)) << "the pointer over the session";
        ASSERT_EQ(11u, got.back().second.size());
        EXPECT_EQ(uint32_t(x), get32(got.back().second.data()));
        EXPECT_EQ(uint32_t(y), get32(got.back().second.data() + 4));
        click_at(session_area.left + x, session_area.top + y);
        ASSERT_TRUE(until(kMouseRelease)) << "the click";
        const int focus_in = index_of(kKeyModifiers);
        const int press = index_of(kMousePress);
        ASSERT_NE(-1, press);
        EXPECT_EQ(1, got[size_t(press)].second.at(0)) << "the left button";
        EXPECT_TRUE(focus_in != -1 && focus_in < press) << "the session is focused before the press comes";
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == session_x; }));
    }
}

// A modifier the person holds through a full-screen toggle is still down in the guest when the next key goes
// down, into full screen and out of it: the toggle lets go of every key in the guest, and the Shift the
// person has not let go of is pressed there again. The toggle's own hot key held past its key's repeat
// toggles once (its modifiers are not pressed again to complete it anew).
TEST_F(SessionUnderWindowManager, ShiftHeldThroughAFullScreenToggleIsStillDownInTheGuest) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    // Another window, to which the window manager may give the focus while the session is hidden and shown
    // again on its way out of full screen.
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));
    auto full_screen = [&] { return has_state(session_x, "_NET_WM_STATE_FULLSCREEN"); };
    auto toggled_to = [&](bool on) {
        return session_process::wait_until(
            kWaitMs, [&] { return full_screen() == on && viewable(session_x) && focused() == session_x; });
    };
    for (bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "into full screen" : "out of full screen");
        key(XK_Shift_L, true);
        EXPECT_EQ(0, remote("window"));
        ASSERT_TRUE(toggled_to(entering));
        key(XK_a, true);
        key(XK_a, false);
        key(XK_Shift_L, false);
        const std::vector<std::string> seen = keys_until(
            [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-9e"; });
        auto a = std::find(seen.begin(), seen.end(), "+1e");
        ASSERT_NE(seen.end(), a) << testing::PrintToString(seen);
        std::string shift;
        for (auto at = seen.begin(); at != a; ++at) {
            if (*at == "+2a" || *at == "-aa") {
                shift = *at;
            }
        }
        EXPECT_EQ("+2a", shift) << "Shift is down when the a goes down: " << testing::PrintToString(seen);
    }

    // Ctrl+Shift+F11, F11 held while the server repeats it.
    const size_t toggles = count_in_log("[toggle_full_screen]");
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_F11, true);
    ASSERT_TRUE(toggled_to(true));
    const std::vector<std::string> repeats = keys_until([](const std::vector<std::string>& keys) {
        return std::count(keys.begin(), keys.end(), "+57") >= 3;
    });
    key(XK_F11, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    keys_until([](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-d7"; });
    EXPECT_EQ(toggles + 1, count_in_log("[toggle_full_screen]")) << testing::PrintToString(repeats);
    EXPECT_TRUE(full_screen());
}

// A child of a process, from /proc: its state letter ('Z': ended and not reaped) and its words (none once
// it ended).
struct ChildProcess {
    pid_t pid = 0;
    char state = 0;
    std::vector<std::string> words;
};

std::vector<ChildProcess> children_of(pid_t parent) {
    std::vector<ChildProcess> children;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (name) state parent ...", the name in brackets possibly holding any character.
        const std::string stat = session_process::file_text(it->path().string() + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(name_end + 1));
        ChildProcess child;
        long of = 0;
        if (!(fields >> child.state >> of) || of != parent) {
            continue;
        }
        child.pid = pid_t(std::stol(name));
        const std::string words = session_process::file_text(it->path().string() + "/cmdline");
        for (size_t at = 0; at < words.size();) {
            const size_t end = words.find('\0', at);
            child.words.push_back(words.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? words.size() : end + 1;
        }
        children.push_back(child);
    }
    return children;
}

// The session's keyboard watch that runs (0: none).
pid_t running_watch(pid_t session) {
    for (const ChildProcess& child : children_of(session)) {
        if (child.state != 'Z' && !child.words.empty() && child.words[0] == "ktw-keyboard-watch") {
            return child.pid;
        }
    }
    return 0;
}

// The keyboard watch that ends (killed here; the X server's end is the same) is reaped at once, not left a
// zombie, and another one takes its place once the session holds the keyboard again, and gives the keyboard
// back from a session that does not answer. The variable KTW_KEYBOARD_WATCH in its environment does not
// make the program the watch.
TEST_F(SessionUnderWindowManager, KeyboardWatchThatEndsIsReapedAndAnotherTakesItsPlace) {
    setenv("KTW_KEYBOARD_WATCH", "0", 1);
    Window session_x = start_shown_session(true);
    unsetenv("KTW_KEYBOARD_WATCH");
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));
    const pid_t pid = session->pid();
    pid_t first = 0;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return (first = running_watch(pid)) != 0; }))
        << "no keyboard watch";

    ASSERT_EQ(0, kill(first, SIGKILL));
    auto not_reaped = [&] {
        std::vector<ChildProcess> children = children_of(pid);
        return std::any_of(children.begin(), children.end(),
                           [&](const ChildProcess& child) { return child.state == 'Z'; });
    };
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !not_reaped(); }))
        << "the watch that ended is left a zombie";

    click_middle_of(other->window, 1);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !keyboard_held_by_session(); }));
    click_middle_of(session_x, 1);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); }));
    pid_t second = 0;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        second = running_watch(pid);
        return second != 0 && second != first;
    })) << "no watch took its place";

    ASSERT_EQ(0, kill(pid, SIGSTOP));
    click_middle_of(other->window, 1);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !keyboard_held_by_session(); }))
        << "the stopped session kept the keyboard";
    ASSERT_EQ(0, kill(pid, SIGCONT));
    EXPECT_FALSE(not_reaped());
    EXPECT_TRUE(session->running());
}

// Each time the session window is shown, the parent client's main window (another program's, titled "Voranth
// VDI Client") is shown and at once hidden again: the window manager maps it and lets it go, and it is left
// withdrawn. At the start, and again when the session enters full screen.
TEST_F(SessionUnderWindowManager, ParentsMainWindowIsShownAndHiddenAgainWithTheSession) {
    Display* parent_client = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, parent_client);
    const Window main_window = XCreateSimpleWindow(parent_client, DefaultRootWindow(parent_client), 40, 40,
                                                   300, 200, 0, 0, 0xFFFFFF);
    XStoreName(parent_client, main_window, "Voranth VDI Client");
    XSelectInput(parent_client, main_window, StructureNotifyMask);
    XSync(parent_client, False);
    auto next = [&](int type) {
        XEvent event{};
        return session_process::wait_until(kWaitMs, [&] {
            return XCheckTypedWindowEvent(parent_client, main_window, type, &event) != False;
        });
    };
    auto withdrawn = [&] {
        std::vector<Window> clients = root_windows("_NET_CLIENT_LIST");
        return !viewable(main_window) &&
               std::find(clients.begin(), clients.end(), main_window) == clients.end();
    };

    Window session_x = start_shown_session(false);
    ASSERT_NE(0u, session_x);
    EXPECT_TRUE(next(MapNotify)) << "shown";
    EXPECT_TRUE(next(UnmapNotify)) << "and hidden again";
    EXPECT_TRUE(session_process::wait_until(kWaitMs, withdrawn));

    // Full screen shows the session window again.
    XSync(parent_client, False);
    XEvent ignored;
    while (XCheckWindowEvent(parent_client, main_window, StructureNotifyMask, &ignored)) {
    }
    ASSERT_TRUE(PostMessageW(session_window(), 0x907, 0, 0));
    EXPECT_TRUE(next(MapNotify));
    EXPECT_TRUE(next(UnmapNotify));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, withdrawn));
    RECT now{};
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return covers_the_screen(session_x, &now); }));
    XCloseDisplay(parent_client);
}

// Sessions whose display channel took the video plug-in: the stand-in, found along the library path, which
// reports its start ("init dc=...") and every restore of its picture ("restore") in a file.
class VideoPlugInUnderWindowManager : public SessionUnderWindowManager {
protected:
    // A windowed session of 320 x 200 with a red picture and the plug-in running, shown under the window
    // manager; 0 when it is not.
    Window start_video_session(std::vector<std::string> parent_words = {}) {
        store_windowed_state();
        Session::Options options;
        options.environment = {{"LD_LIBRARY_PATH", MIX_STAND_IN_DIR}, {"KTW_MIX_REPORT", report().string()}};
        parent_words.push_back("--u32");
        parent_words.push_back("960=1");  // the session block asks for the plug-in
        start_with_parent("{}", options, parent_words);
        if (HasFatalFailure()) {
            return 0;
        }
        link_main_with_agent();
        if (HasFatalFailure()) {
            return 0;
        }
        // The server takes the plug-in: display channel capability 40.
        accept_display({fake_spice::kCommonCapMiniHeader}, {0, 1u << 8});
        if (HasFatalFailure() ||
            !session_process::wait_until(kWaitMs, [&] { return report_lines("init") == 1; })) {
            ADD_FAILURE() << "the plug-in did not start";
            return 0;
        }
        display_channel->send_message(314, surface(0, 320, 200));
        display_channel->send_message(102);
        display_channel->send_message(302, red_fill());
        Window window = wait_client("KTWSession:0");
        if (!window || !session_process::wait_until(kWaitMs, [&] { return pixel(window, 5, 5) == kRed; })) {
            ADD_FAILURE() << "the picture never showed";
            return 0;
        }
        return window;
    }
    fs::path report() const { return home / "mix_report.txt"; }
    // The report's lines that begin with the word.
    size_t report_lines(const std::string& word) const {
        std::ifstream in(report());
        size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line.rfind(word, 0) == 0;
        }
        return count;
    }
};

// The video plug-in presents into the whole window from its corner: full screen leaves the picture there,
// not centred as the session's own picture is.
TEST_F(VideoPlugInUnderWindowManager, FullScreenKeepsThePictureInTheCorner) {
    Window session_x = start_video_session();
    ASSERT_NE(0u, session_x);
    ASSERT_TRUE(PostMessageW(session_window(), 0x907, 0, 0));
    RECT now{};
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return covers_the_screen(session_x, &now); }))
        << "at " << now.left << "," << now.top;
    // A draw of the guest in full screen shows where the picture now lies: at the corner, or (which would be
    // wrong) in the middle.
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    const int centred_left = (root.width - 320) / 2, centred_top = (root.height - 200) / 2;
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return pixel(session_x, 310, 190) == kBlue ||
               pixel(session_x, centred_left + 310, centred_top + 190) == kBlue;
    }));
    EXPECT_EQ(kBlue, pixel(session_x, 310, 190)) << "the picture was centred";
    EXPECT_EQ(kRed, pixel(session_x, 5, 5));
    EXPECT_NE(kRed, pixel(session_x, centred_left + 5, centred_top + 5));
}

// With the video plug-in running, a paint notice has the plug-in paint its picture again and the session
// repaints nothing of its own there. Seen in anti-capture mode, where the session blacks the window out
// when it loses the focus: with the focus back and the whole window exposed, the plug-in restores its
// picture (the stand-in reports it), and the window stays black where the session would have repainted
// its own picture, while a draw of the guest still shows where it lands.
TEST_F(VideoPlugInUnderWindowManager, PaintNoticeRestoresThePlugInsPictureAndRepaintsNothing) {
    Window session_x = start_video_session({"--u32", "840=1"});  // anti-capture mode
    ASSERT_NE(0u, session_x);
    // Another client's small window in the screen's bottom-right corner, away from the picture, given the
    // focus.
    OtherClient other;
    other.display = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other.display);
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    other.window = XCreateSimpleWindow(other.display, DefaultRootWindow(other.display), root.width - 120,
                                       root.height - 80, 100, 60, 0, 0, 0xFFFFFF);
    XStoreName(other.display, other.window, "other client");
    XMapWindow(other.display, other.window);
    XSync(other.display, False);
    ASSERT_EQ(other.window, wait_client("other client"));
    XSetInputFocus(other.display, other.window, RevertToParent, CurrentTime);
    XSync(other.display, False);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_x, 5, 5) == 0; }))
        << "blacked out when the focus went";

    size_t restores = report_lines("restore");
    root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(observer().wait_for_focus(session_x));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return report_lines("restore") > restores; }))
        << "the focus back restores the plug-in's picture";

    restores = report_lines("restore");
    XClearArea(display, session_x, 0, 0, 0, 0, True);  // the whole window exposed
    XSync(display, False);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return report_lines("restore") > restores; }))
        << "the paint notice restores the plug-in's picture";
    // A draw of the guest after the exposure: once it shows, any repaint the exposure asked for has been
    // done too.
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_x, 310, 190) == kBlue; }));
    EXPECT_EQ(0, pixel(session_x, 5, 5)) << "the session repainted its own picture over the plug-in's";
}

// The program's pictures, drawn at build time and shipped beside it, show where the dialogs and the window
// manager use them: the restart question's picture, the network dialog's banner and its "not reachable"
// icon, and the session window's icon (_NET_WM_ICON, straight ARGB).
TEST_F(SessionWiringTest, DialogPicturesAndTheWindowIconAreDrawn) {
    store_windowed_state();
    start_with_parent("{}");
    link_main_with_agent();
    link_display();
    // A surface and its mark show the window.
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between queries
    auto top_level = [&](const std::string& title) {
        Window found = 0;
        for (uint32_t waited = 0; waited < kWaitMs && !found; waited += 20) {
            Window root, parent_window;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
                for (unsigned int i = 0; i < count && !found; i++) {
                    XWindowAttributes attributes;
                    if (XGetWindowAttributes(display, children[i], &attributes) &&
                        attributes.map_state == IsViewable &&
                        session_process::window_title(display, children[i]) == title) {
                        found = children[i];
                    }
                }
                if (children) {
                    XFree(children);
                }
            }
            if (!found) {
                Sleep(20);
            }
        }
        return found;
    };
    auto blue = [](unsigned long p) { return (p & 0xFF) > 150 && ((p >> 16) & 0xFF) < 80; };
    auto red = [](unsigned long p) {
        return ((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90;
    };
    auto green = [](unsigned long p) {
        return ((p >> 8) & 0xFF) > 120 && ((p >> 16) & 0xFF) < 100 && (p & 0xFF) < 100;
    };
    // The link's state: not reachable until the first ICMP echo to the server's host comes back.
    auto state_icon = [&](unsigned long p) { return red(p) || green(p); };
    struct Case {
        const char* name;
        UINT message;
        const char* title;
        RECT area;  // in the dialog's client pixels
        std::function<bool(unsigned long)> ink;
    };
    const Case cases[] = {
        {"restart question", 0x905, "重启vadi", RECT{13, 18, 54, 58}, blue},
        {"network banner", 0x910, "网络状态", RECT{0, 0, 380, 60}, blue},
        {"network: link state", 0x910, "网络状态", RECT{189, 255, 219, 287}, state_icon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PostMessageW(window, c.message, 0, 0));
        Window dialog = top_level(c.title);
        ASSERT_NE(0u, dialog);
        int inked = 0;
        session_process::wait_until(kWaitMs,
                                    [&] { return (inked = count_pixels(dialog, c.area, c.ink)) >= 40; });
        EXPECT_GE(inked, 40) << "the picture is blank";
    }

    Window x_window = top_level("KTWSession:0");
    ASSERT_NE(0u, x_window);
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    ASSERT_EQ(Success, XGetWindowProperty(display, x_window, XInternAtom(display, "_NET_WM_ICON", False), 0,
                                          65536, False, XA_CARDINAL, &type, &format, &items, &after, &data));
    ASSERT_NE(nullptr, data);
    const long* icon = reinterpret_cast<const long*>(data);
    ASSERT_GE(items, 2u);
    EXPECT_EQ(48, icon[0]);
    EXPECT_EQ(48, icon[1]);
    ASSERT_EQ(items, 2u + 48u * 48u);
    int opaque_blue = 0, clear = 0;
    for (unsigned long i = 2; i < items; i++) {
        unsigned long p = static_cast<unsigned long>(icon[i]) & 0xFFFFFFFFul;  // Xlib sign-extends
        opaque_blue += (p >> 24) == 255 && blue(p);
        clear += (p >> 24) == 0;
    }
    EXPECT_GT(opaque_blue, 500) << "the program's picture";
    EXPECT_GT(clear, 0) << "rounded corners";
    XFree(data);
}

// The system menu opened the ways a person has under a window manager that keeps Alt+Space for its own menu:
// Ctrl+Alt+Space, or a right click on the caption strip the program owns (the pin's), windowed and full
// screen (debug mode runs the same menu commands: red_window_test). Its "Send Ctrl+Alt+Del" reaches the
// inputs channel; the keys that opened and worked the menu do not.
struct MenuWay {
    const char* name;
    bool windowed;
    bool by_pin;  // else Ctrl+Alt+Space
    int downs;    // Down presses from the selection the menu opens with to "Send Ctrl+Alt+Del"
};

class SystemMenuWayTest : public SessionWiringTest, public testing::WithParamInterface<MenuWay> {
protected:
    // A window the window manager lists (_NET_CLIENT_LIST) whose title starts with one of the prefixes.
    Window client_window(std::initializer_list<const char*> prefixes) {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        Window found = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display),
                               XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                               &type, &format, &items, &after, &data) == Success &&
            data) {
            const Window* windows = reinterpret_cast<const Window*>(data);
            for (unsigned long i = 0; i < items && !found; i++) {
                std::string title = session_process::window_title(display, windows[i]);
                for (const char* prefix : prefixes) {
                    if (title.rfind(prefix, 0) == 0) {
                        found = windows[i];
                    }
                }
            }
        }
        if (data) {
            XFree(data);
        }
        return found;
    }
};

TEST_P(SystemMenuWayTest, SendCtrlAltDelChosenFromTheMenuReachesTheInputsChannel) {
    const MenuWay& way = GetParam();
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between queries
    if (way.windowed) {
        store_windowed_state();
    }
    start_with_parent("{}");
    link_main_with_agent();
    link_display_and_inputs();
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);

    Window x_window = 0;
    for (uint32_t waited = 0; waited < kWaitMs && !x_window; waited += 20) {
        x_window = client_window({"KTWSession"});
        XWindowAttributes attributes;
        if (x_window &&
            !(XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable)) {
            x_window = 0;
        }
        if (!x_window) {
            Sleep(20);
        }
    }
    ASSERT_NE(0u, x_window) << "the session window is not shown";
    Window pin = 0;
    if (way.by_pin) {
        for (uint32_t waited = 0; waited < kWaitMs && !pin; waited += 20) {
            std::set<Window> pins = shown_popups("ktw caption pin");
            pin = pins.empty() ? 0 : *pins.begin();
            if (!pin) {
                Sleep(20);
            }
        }
        ASSERT_NE(0u, pin) << "the pin is not shown over the caption";
    }
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XSync(display, False);

    // The person's way; the window manager may still be placing the window (and the pin) when the first try
    // goes, so it is repeated until a menu shows.
    bool opened = false;
    for (uint32_t waited = 0; waited < kWaitMs && !opened; waited += 20) {
        if (waited % 2000 == 0) {
            if (way.by_pin) {
                click_middle_of(pin, 3);
            } else {
                press({XK_Control_L, XK_Alt_L, XK_space});
            }
        }
        opened = menu_shown();
        if (!opened) {
            Sleep(20);
        }
    }
    ASSERT_TRUE(opened) << "no menu popup";

    for (int i = 0; i < way.downs; i++) {
        press({XK_Down});
    }
    press({XK_Return});

    // Every key the guest gets until the Ctrl+Alt+Del sequence has ended.
    const std::vector<std::string> seen = keys_until([](const std::vector<std::string>& keys) {
        auto del = std::find(keys.begin(), keys.end(), "+53e0");
        return del != keys.end() && std::find(del, keys.end(), "-9d") != keys.end();
    });
    const std::vector<std::string> cad = {"+1d", "+38", "+53e0", "-d3e0", "-b8", "-9d"};
    auto del = std::find(seen.begin(), seen.end(), "+53e0");
    ASSERT_GE(del - seen.begin(), 2) << testing::PrintToString(seen);
    EXPECT_EQ(cad, std::vector<std::string>(del - 2, del + 4)) << testing::PrintToString(seen);
    for (const char* menu_key : {"+39", "+50e0", "+1c"}) {
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), menu_key))
            << menu_key << " worked the menu and must not reach the guest: " << testing::PrintToString(seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, SystemMenuWayTest,
                         testing::Values(MenuWay{"FullScreenKey", false, false, 6},
                                         MenuWay{"WindowedPin", true, true, 7},
                                         MenuWay{"WindowedKey", true, false, 6}),
                         [](const testing::TestParamInfo<MenuWay>& info) {
                             return std::string(info.param.name);
                         });

// A guest that grabs and releases its clipboard without end (100,000 pairs, 2,000 agent messages in each
// server message): the main channel answers a ping after every server message, and the program applies at
// most the last change of what it read at once (the owner changes it logs stay within two per server
// message, not one per grab and per release). The last grab holds: a paste asks the guest for its text and
// gets the guest's answer.
TEST_F(SessionWiringTest, GuestClipboardStormCostsOnlyItsLastChange) {
    KTW_REQUIRE_PROGRAM("xclip");
    start_with_parent("{\"clipboard\":1}");
    link_main_with_agent();
    const uint32_t kGrab = 7, kRequest = 8, kRelease = 9, kData = 4, kText = 1;
    const uint32_t pairs = 100000, per_message = 1000;
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < per_message; i++) {
        for (const std::vector<uint8_t>& m :
             {fake_agent::agent_message(kGrab, words({kText})), fake_agent::agent_message(kRelease, {})}) {
            batch.insert(batch.end(), m.begin(), m.end());
        }
    }
    const uint32_t messages = pairs / per_message;
    ASSERT_NO_FATAL_FAILURE(send_batches_answering_pings(batch, messages));
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));
    EXPECT_LE(count_in_log("new clipboard owner"), 2u * messages + 1);

    std::string pasted;
    std::thread paste([&] { paste_clipboard(30, &pasted); });
    fake_agent::AgentMessage request;
    EXPECT_TRUE(server.wait_agent_message(kRequest, &request, 1, kWaitMs));
    EXPECT_EQ(words({kText}), request.body);
    std::vector<uint8_t> answer = words({kText});
    const std::string text = "the storm is over";
    answer.insert(answer.end(), text.begin(), text.end());
    server.send_agent_message(kData, answer);
    paste.join();
    EXPECT_EQ(text, pasted);
}

// A guest whose agent never announced clipboard by demand still grabs its clipboard: a local paste cannot be
// asked of it, so it ends at once without data (and the guest is asked nothing), where it held the session's
// main thread until the render timed out. The window's side decides that alone, also while the main channel's
// thread is busy (here waiting, until the session ends, for a display channel that never comes), where it
// waited for that thread to take the request.
TEST_F(SessionWiringTest, PasteThatCannotBeAskedOfTheGuestEndsAtOnce) {
    KTW_REQUIRE_PROGRAM("xclip");
    start_with_parent("{\"clipboard\":1}");
    const uint32_t kGrab = 7, kRequest = 8, kText = 1, kClipboardByDemand = 1u << 5;
    ASSERT_NO_FATAL_FAILURE(link_main_with_agent(0xFFFFFFFF & ~kClipboardByDemand));
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));

    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "main channel busy" : "main channel idle");
        if (busy) {
            const uint16_t kWaitForChannels = 5;
            std::vector<uint8_t> wait = {1, 2, 0};  // the display channel, id 0, at its first message
            put32(wait, 1);
            put32(wait, 0);
            server.send(kWaitForChannels, wait);
        }
        std::string pasted;
        ASSERT_TRUE(paste_clipboard(60, &pasted));
        EXPECT_EQ("", pasted);
        const std::string log = session->log();
        EXPECT_NE(std::string::npos, log.find("the agent takes no clipboard request")) << log;
        EXPECT_EQ(std::string::npos, log.find("timed out"))
            << "the paste waited for an answer never asked for";
    }
    EXPECT_EQ(0u, server.count_agent_messages(kRequest));
}

// A guest that sends its address without end, each message another than the last (50,000 in 1,000-message
// server messages), to a session whose watermark shows the guest's IP and MAC: the main channel answers a
// ping after every server message, and the application is told at most one change per server message (each
// one a redraw of the watermark), not one per message. The last address holds.
TEST_F(SessionWiringTest, GuestAddressStormCostsOnlyItsLastChange) {
    start_with_parent("{}", {}, {"--watermark", "0x1D"});
    link_main_with_agent();
    // The window shown, with its watermark.
    link_display();
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    ASSERT_TRUE(session->wait_log("water mark start success", kWaitMs)) << session->log();
    const uint32_t kAddress = 36, per_message = 1000, total = 50000;
    auto address = [](const std::string& ip, const std::string& mac) {
        std::vector<uint8_t> body = {uint8_t(ip.size()), uint8_t(mac.size())};
        body.insert(body.end(), ip.begin(), ip.end());
        body.insert(body.end(), mac.begin(), mac.end());
        return fake_agent::agent_message(kAddress, body);
    };
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < per_message; i++) {
        std::vector<uint8_t> m =
            i % 2 ? address("10.0.0.1", "00:11:22:33:44:01") : address("10.0.0.2", "00:11:22:33:44:02");
        batch.insert(batch.end(), m.begin(), m.end());
    }
    uint32_t messages = total / per_message;
    ASSERT_NO_FATAL_FAILURE(send_batches_answering_pings(batch, messages));
    server.send_agent_data(address("10.9.8.7", "00:11:22:33:44:99"));
    messages++;
    ASSERT_TRUE(session->wait_log("guest address now ip 10.9.8.7 mac 00:11:22:33:44:99", kWaitMs));
    EXPECT_LE(count_in_log("guest address now"), size_t(messages));
}

#if defined(__SANITIZE_ADDRESS__)
#define SESSION_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SESSION_UNDER_ASAN 1
#endif
#endif

// The memory the session holds at its peak (VmHWM) or now (VmRSS), in bytes.
uint64_t session_memory(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoull(line.substr(strlen(field) + 1)) * 1024;
        }
    }
    return 0;
}

// A large text from the guest on its way to a local paste: the agent message being reassembled and the
// clipboard's own UTF-16 block are each held once, the conversions going piece by piece (copies made while
// a result grew, of the whole block on its way out and by each conversion took the peak past seven times
// the text), and the paste gets the guest's text whole.
TEST_F(SessionWiringTest, GuestsLargeTextIsPastedWithoutExtraCopies) {
    KTW_REQUIRE_PROGRAM("xclip");
#ifdef SESSION_UNDER_ASAN
    // AddressSanitizer keeps freed blocks in a quarantine that the session's resident size would count.
    const char* options = getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
#endif
    start_with_parent("{\"clipboard\":1}");
#ifdef SESSION_UNDER_ASAN
    if (options) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
#endif
    link_main_with_agent();
    const uint32_t kGrab = 7, kRequest = 8, kData = 4, kText = 1;
    // Blocks this large are mapped on their own by the allocator: what the session frees leaves it.
    const size_t size = 32u << 20;
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));
    std::vector<uint8_t> answer = words({kText});
    answer.reserve(4 + size);
    for (size_t i = 0; i < size; i++) {
        answer.push_back(uint8_t('a' + i % 26));
    }
    const uint64_t before = session_memory(session->pid(), "VmRSS:");
    ASSERT_NE(0u, before);

    std::string pasted;
    std::thread paste([&] { paste_clipboard(120, &pasted); });
    EXPECT_TRUE(server.wait_agent_message(kRequest, nullptr, 1, kWaitMs));
    // Under load the text takes longer to arrive than the paste's time-out: the paste waits while it comes.
    server.send_agent_message(kData, answer, 1 << 20);
    paste.join();
    const uint64_t peak = session_memory(session->pid(), "VmHWM:");
    const std::string log = session->log();
    ASSERT_EQ(size, pasted.size()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(std::equal(pasted.begin(), pasted.end(), answer.begin() + 4));
    // The message and the clipboard's UTF-16 block (twice the text): three times the text, and some room
    // for the pieces being converted (more under the sanitizer, whose allocator adds its own). A further copy
    // of the text goes past it.
#ifdef SESSION_UNDER_ASAN
    const size_t room = size * 3 / 4;
#else
    const size_t room = size / 2;
#endif
    EXPECT_LE(peak - std::min(peak, before), 3 * size + room) << "peak " << peak << ", before " << before;
    // Once the paste has ended only the clipboard's block stays.
    uint64_t now = session_memory(session->pid(), "VmRSS:");
    for (uint32_t waited = 0; waited < kWaitMs && now > before + 2 * size + size / 2; waited += 50) {
        Sleep(50);
        now = session_memory(session->pid(), "VmRSS:");
    }
    EXPECT_LE(now - std::min(now, before), 2 * size + size / 2) << "now " << now << ", before " << before;
}

// A server that takes the client's pings (main capability 16) and leaves them unanswered: the session
// measures the round trip with an ICMP echo to its host, over a raw socket where unprivileged ping sockets
// are refused (root may always open one), and logs the round trip. Only where neither is allowed does it
// say so, once.
TEST_F(SessionWiringTest, UnansweredPingsAreMeasuredWithAnIcmpEcho) {
    start_with_parent("{}");
    ASSERT_TRUE(server.accept_main({1u << 16}));
    server.send_init();
    const bool measured = session->wait_log("icmp ", kWaitMs);
    const std::string log = session->log();
    if (!measured && log.find("ICMP echo not permitted") != std::string::npos) {
        ASSERT_NE(0u, geteuid()) << "root may open raw sockets";
        GTEST_SKIP() << "this user may open neither ping sockets nor raw ones";
    }
    EXPECT_TRUE(measured) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(std::string::npos, log.find("ICMP ERROR")) << "every echo to the loopback is answered";
}

// QEMU's server takes no ping of the client's: the session measures the link with an ICMP echo to the
// server's host every second instead, where it measured nothing and showed a healthy link as lost. The
// navigation bar is told the loopback's quality (0x909), and the network state file ("base netstat") shows
// it, with the echoes counted as packets sent and received.
TEST_F(SessionWiringTest, StandardServersLinkIsMeasuredWithIcmpEchoes) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    // The navigation bar's stand-in, started from the folder the registry names, logs what it is told.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient",
                                             0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    const std::string folder = NAV_BAR_FOLDER;
    const std::u16string wide_folder(folder.begin(), folder.end());
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide_folder.c_str()),
                             DWORD((wide_folder.size() + 1) * sizeof(char16_t))));
    RegCloseKey(key);
    const fs::path bar_log = home / "bar.log";
    Session::Options options;
    options.environment = {{"KTW_NAV_BAR_LOG", bar_log.string()}};
    ASSERT_NO_FATAL_FAILURE(start_with_parent_at(qemu.port, "{}", options));
    ASSERT_TRUE(session->wait_log("display 0: using", kWaitMs)) << session->log();

    // What the bar was told last, and what the state file says, until both show the link up.
    auto bar_quality = [&] {
        std::istringstream lines(session_process::file_text(bar_log));
        std::string line;
        long quality = -1, delay = -1;
        while (std::getline(lines, line)) {
            std::istringstream words_of(line);
            std::string word;
            long pid = 0;
            if (words_of >> word >> pid && word == "quality") {
                words_of >> quality >> delay;
            }
        }
        return std::make_pair(quality, delay);
    };
    auto field = [](const std::string& text, const std::string& name) {
        size_t at = text.find(name + " = ");
        return at == std::string::npos ? -1L : std::stol(text.substr(at + name.size() + 3));
    };
    const fs::path state_file = home / "tmp" / "NetworkStateInfo.txt";
    std::string state;
    std::pair<long, long> told;
    bool measured = session_process::wait_until(kWaitMs, [&] {
        EXPECT_EQ(0, remote("netstat"));
        state = session_process::file_text(state_file);
        told = bar_quality();
        // Four echoes at least, so that a line for each would show.
        return field(state, "NetworkState") >= 1 && field(state, "RecvPingNum") >= 4 && told.first >= 1;
    });
    const std::string log = session->log();
    if (!measured && log.find("ICMP echo not permitted") != std::string::npos) {
        ASSERT_NE(0u, geteuid()) << "root may open raw sockets";
        GTEST_SKIP() << "this user may open neither ping sockets nor raw ones";
    }
    EXPECT_TRUE(measured) << state << "\nbar: quality " << told.first << " delay " << told.second;
    EXPECT_LT(field(state, "NetworkDelay"), 1000000L) << state;
    EXPECT_GE(field(state, "SendPingNum"), field(state, "RecvPingNum")) << state;
    EXPECT_LT(told.second, 1000000L);
    // The link's quality is logged when it changes, at most once in 20 s, each echo only at DEBUG: the first
    // echo's line is the only one yet.
    size_t probe_lines = 0;
    for (size_t at = log.find("{NetworkProbe::"); at != std::string::npos;
         at = log.find("{NetworkProbe::", at + 1)) {
        probe_lines++;
    }
    EXPECT_EQ(1u, probe_lines) << log;
    EXPECT_NE(std::string::npos, log.find("link quality ")) << log;
    // The echo is all the probe sends: QEMU's main channel never sees the maker's ping.
    const std::string output = qemu.output();
    EXPECT_EQ(std::string::npos, output.find("failed to parse message type")) << output;
}

const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/../../transport/tests/fixtures/tls/";

// The session against the scripted source, which then moves it to a target listening on its TLS port only
// (65535: no plain port); the session's trust store holds the CA of the fixtures' server certificate.
class HostSwitchTest : public SessionWiringTest {
protected:
    void start_session() {
        fs::path store = home / "data" / "ktwsession";
        fs::create_directories(store);
        fs::copy_file(kTlsDir + "ca-cert.pem", store / "spice_truststore.pem");
        session.reset(new Session(home.string(), server.port()));
        ASSERT_TRUE(server.accept_main_of_retrying_session());
        fake_agent::InitOptions init;
        init.agent_connected = false;
        server.send_init(init);
        ASSERT_NE(-1, server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS));
    }

    // The next connection to the target that comes with a TLS handshake, with the certificate of the given
    // name; null when none came in time. An attempt the client gave up closes before its handshake.
    std::unique_ptr<fake_spice::Connection> accept_tls(const std::string& certificate) {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::unique_ptr<fake_spice::Connection> connection = target.accept();
            if (!connection) {
                return nullptr;
            }
            // The handshake waits for the client's first bytes or its close: only once they came.
            if (!connection->stays_silent(kWaitMs) &&
                connection->start_tls(kTlsDir + certificate + "-cert.pem",
                                      kTlsDir + certificate + "-key.pem")) {
                return connection;
            }
        }
        return nullptr;
    }

    std::vector<uint8_t> target_ports() const {
        return fake_agent::migration_target(0xFFFF, uint16_t(target.port()), std::string("127.0.0.1\0", 10));
    }

    fake_spice::Server target;
};

// While the target holds its answer to the pre-connection's link, the source switches the session to it (a
// standard server does when the migration completes before the client reported back). The switch ends the
// pre-connection, which has not failed for that: the session connects to the target over TLS, its
// certificate checked against the session's trust store, and goes on there instead of ending.
TEST_F(HostSwitchTest, SwitchWhileThePreConnectionLinksTakesTheSessionToTheTarget) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, target_ports());
    fake_spice::LinkRequest link;
    std::unique_ptr<fake_spice::Connection> held = accept_tls("server");
    ASSERT_TRUE(held && held->read_link(&link)) << session->log();
    EXPECT_EQ(1, link.channel_type);
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());
    EXPECT_TRUE(held->wait_closed(kWaitMs)) << "the switch ends the pre-connection";
    EXPECT_TRUE(session->wait_log("migration pre-connect interrupted", kWaitMs)) << session->log();
    EXPECT_EQ(std::string::npos, session->log().find("migration pre-connect failed")) << session->log();

    std::unique_ptr<fake_spice::Connection> main = accept_tls("server");
    ASSERT_TRUE(main && main->read_link(&link)) << session->log();
    EXPECT_EQ(1, link.channel_type);
    EXPECT_EQ(0u, link.connection_id) << "a new session on the target";
    main->send_link_reply(0, {fake_spice::kCommonCapMiniHeader}, {});
    std::string password;
    ASSERT_TRUE(main->read_password(&password));
    main->send_link_result(0);
    main->send_message(fake_agent::MSG_MAIN_INIT, words({0x4321, 1, 1, 1, 0, 10, 1000, 64 << 20}));
    fake_spice::Message attach;
    EXPECT_TRUE(main->read_message_of_type(fake_agent::MSGC_MAIN_ATTACH_CHANNELS, &attach)) << session->log();
    EXPECT_TRUE(session->running()) << session->log();
    EXPECT_TRUE(server.wait_client_closed()) << "the source's connection ends";
}

// A failed pre-connection speaks for its own target only: after a begin whose port refuses (reported, 103),
// a switch to another host takes the session there.
TEST_F(HostSwitchTest, SwitchToAnotherHostAfterAFailedPreConnectionTakesTheSessionThere) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(fake_spice::refused_port()), 0,
                                             std::string("127.0.0.1\0", 10)));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return server.count_messages(103) > 0; }))
        << session->log();
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());

    fake_spice::LinkRequest link;
    std::unique_ptr<fake_spice::Connection> main = accept_tls("server");
    ASSERT_TRUE(main && main->read_link(&link)) << session->log();
    EXPECT_EQ(1, link.channel_type);
    EXPECT_EQ(0u, link.connection_id) << "a new session on the target";
    main->send_link_reply(0, {fake_spice::kCommonCapMiniHeader}, {});
    std::string password;
    ASSERT_TRUE(main->read_password(&password));
    main->send_link_result(0);
    main->send_message(fake_agent::MSG_MAIN_INIT, words({0x4321, 1, 1, 1, 0, 10, 1000, 64 << 20}));
    fake_spice::Message attach;
    EXPECT_TRUE(main->read_message_of_type(fake_agent::MSGC_MAIN_ATTACH_CHANNELS, &attach)) << session->log();
    EXPECT_TRUE(session->running()) << session->log();
    const std::string log = session->log();
    EXPECT_NE(std::string::npos, log.find("migration pre-connect failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("the session ends with it")) << log;
}

// A pre-connection that failed on its own (a certificate of no trusted CA) is reported (103), and the host
// switch after it ends the session with that failure's error (7, TLS) rather than trying the target again.
TEST_F(HostSwitchTest, SwitchAfterAFailedPreConnectionEndsTheSessionWithItsError) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, target_ports());
    // Every attempt gets the certificate: one the client gave up closes, the next one fails its handshake.
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        if (std::unique_ptr<fake_spice::Connection> connection = target.accept(100)) {
            EXPECT_FALSE(
                !connection->stays_silent(kWaitMs) &&
                connection->start_tls(kTlsDir + "self-signed-cert.pem", kTlsDir + "self-signed-key.pem"));
        }
        return server.count_messages(103) > 0;
    })) << session->log();
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());
    EXPECT_EQ(7, session->wait_exit(kWaitMs));
    const std::string log = session->log();
    EXPECT_EQ(std::string::npos, log.find("connecting to the new host")) << log;
    // The log says which check of the certificate failed: its authority, not the host name.
    EXPECT_NE(std::string::npos,
              log.find("the server's certificate failed its check: Error in server certificate "
                       "verification: self-signed certificate"))
        << log;
    EXPECT_NE(std::string::npos, log.find("migration pre-connect failed: SSL Error")) << log;
    EXPECT_EQ(std::string::npos, log.find("ssl: hostname")) << log;
    // The handshake's own line gives the library's reason, not the kind of failure read as an error code.
    const size_t handshake = log.find("failed to connect w/SSL, ssl_error ");
    ASSERT_NE(std::string::npos, handshake) << log;
    const std::string line = log.substr(handshake, log.find('\n', handshake) - handshake);
    EXPECT_NE(std::string::npos, line.find("certificate verify failed")) << line;
    EXPECT_EQ(std::string::npos, log.find("lib(0)")) << log;
}

}  // namespace
