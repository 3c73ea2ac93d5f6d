// The running KTWSession program against a scripted server of our own (the main channel with its guest
// agent, and a display channel on the same port), and against QEMU's where a standard server matters: what
// the window, the parent client and the remote commands do must reach the wire. The program runs on a private
// X server; the test parent starts it where the session needs a parent. Every child is stopped by its process
// id.
#include <gtest/gtest.h>

#include <poll.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/testing/fake_agent_server.h"
#include "program/testing/session_process.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using fake_spice::get32;
using fake_spice::put16;
using fake_spice::put32;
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

// The test parent as a process of its own: it starts the session hand-shake and hands over the blocks. It is
// stopped by its process id.
class Parent {
public:
    // policy empty: the parent sends the session block alone (no policy, no watermark).
    Parent(int port, const std::string& policy) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::string port_text = std::to_string(port);
        _pid = fork();
        if (_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<const char*> argv = {TEST_PARENT_PATH, "--index",         "4",
                                             "--port",         port_text.c_str(), "--until",
                                             "ended",          "--deadline",      "600000"};
            if (policy.empty()) {
                argv.push_back("--no-policies");
            } else {
                argv.push_back("--policy");
                argv.push_back(policy.c_str());
            }
            argv.push_back(nullptr);
            execv(TEST_PARENT_PATH, const_cast<char**>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        _out = fdopen(fds[0], "r");
        if (_out) {
            setvbuf(_out, nullptr, _IONBF, 0);  // nothing held back from poll in the stream's buffer
        }
    }
    ~Parent() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out) {
            fclose(_out);
        }
    }
    // The next line it printed ("" at its end).
    std::string line() {
        char buffer[512];
        if (!_out || !fgets(buffer, sizeof(buffer), _out)) {
            return "";
        }
        std::string text = buffer;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // Reads lines until one starts with the prefix; false at its end or when timeout_ms pass without a line.
    bool wait_line(const std::string& prefix, int timeout_ms) {
        while (_out) {
            pollfd ready{fileno(_out), POLLIN, 0};
            if (poll(&ready, 1, timeout_ms) <= 0) {
                return false;
            }
            std::string text = line();
            if (text.empty()) {
                return false;
            }
            if (text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t _pid = -1;
    FILE* _out = nullptr;
};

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

    // The session as the parent client starts it: the parent's session block names the server.
    void start_with_parent(const std::string& policy) {
        parent.reset(new Parent(server.port(), policy));
        ASSERT_EQ(0u, parent->line().rfind("ready ", 0));
        session.reset(new Session(home.string(), std::vector<std::string>{"4", "1"}));
    }

    // The main channel with a running agent, through the agent's start-up exchange: the client's
    // capabilities, ours, and the display configuration the client sends in answer.
    void link_main_with_agent() {
        ASSERT_TRUE(server.accept_main());
        server.send_init();
        ASSERT_TRUE(server.wait_agent_message(6));
        server.send_agent_message(6, words({0, 0xFFFFFFFF}));
        ASSERT_TRUE(server.wait_agent_message(2));
    }

    // The display channel (id 0) from a channel list, linked with the given common words and initialised.
    void link_display(const std::vector<uint32_t>& common = {fake_spice::kCommonCapMiniHeader}) {
        std::vector<uint8_t> list = words({1});
        list.push_back(2);
        list.push_back(0);
        server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
        display_channel = server.accept_channel();
        ASSERT_TRUE(display_channel);
        ASSERT_TRUE(display_channel->accept_link(nullptr, common));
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
        auto surface = [](uint32_t id, uint32_t width, uint32_t height) {
            return words({id, width, height, 32, 1});
        };
        auto fill = [](int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t color) {
            // Base: surface 0, the box (top, left, bottom, right), no clip; a solid brush; put; no mask.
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
        };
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

    // Runs "KTWSession base WORD" and returns its exit code.
    int remote(const std::string& word) {
        Session command(home.string(), std::vector<std::string>{"base", word});
        return command.wait_exit(kWaitMs);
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

    fs::path home;
    Display* display = nullptr;
    fake_agent::MainServer server;
    std::unique_ptr<Parent> parent;
    std::unique_ptr<Session> session;
    std::unique_ptr<fake_spice::Connection> display_channel;
    std::unique_ptr<fake_spice::Connection> inputs_channel;
};

// The wait dialog hides the session window until the dialogs exist: a lost connection must end the process
// all the same, with the channel's code.
TEST_F(SessionWiringTest, LostConnectionEndsTheSessionUnderTheRestartWaitDialog) {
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
    server.close();
    int code = session->wait_exit(kWaitMs);
    EXPECT_NE(-1, code) << "the session kept running";
    EXPECT_NE(0, code);
    EXPECT_LT(code, 128) << "the program died of a signal";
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
    for (uint32_t waited = 0; waited < kWaitMs && text.find("VDIUserName") == std::string::npos;
         waited += 20) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
        Sleep(20);
    }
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
    parent.reset(new Parent(qemu.port, "{}"));
    ASSERT_EQ(0u, parent->line().rfind("ready ", 0));
    session.reset(new Session(home.string(), std::vector<std::string>{"4", "1"}));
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

    // Top-level windows that are shown, to tell the menu's popup from what was there before.
    auto shown_popups = [&] {
        std::set<Window> popups;
        Window root, parent_window;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
            for (unsigned int i = 0; i < count; i++) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable && attributes.override_redirect) {
                    popups.insert(children[i]);
                }
            }
            if (children) {
                XFree(children);
            }
        }
        return popups;
    };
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
    const std::set<Window> before = shown_popups();

    ASSERT_TRUE(PostMessageW(session_window(), WM_SYSCOMMAND, SC_KEYMENU, ' '));
    bool opened = false;
    for (uint32_t waited = 0; waited < kWaitMs && !opened; waited += 20) {
        for (Window popup : shown_popups()) {
            opened |= before.count(popup) == 0;
        }
        if (!opened) {
            Sleep(20);
        }
    }
    ASSERT_TRUE(opened) << "no menu popup";

    // The first row (Restore) is selected; past Move, Size, Minimize, Maximize, Close and the separators
    // comes the application's first command.
    std::vector<KeySym> keys(6, XK_Down);
    keys.push_back(XK_Return);
    for (KeySym key : keys) {
        KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XSync(display, False);

    // Every key the guest gets until Ctrl's release: "+" down, "-" up.
    std::vector<std::string> seen;
    const std::string last = "-9d";
    while (seen.empty() || seen.back() != last) {
        fake_spice::Message message;
        ASSERT_TRUE(inputs_channel->read_message(&message, kWaitMs)) << testing::PrintToString(seen);
        if (message.type != kKeyDown && message.type != kKeyUp) {
            continue;
        }
        ASSERT_EQ(4u, message.body.size());
        char text[16];
        snprintf(text, sizeof(text), "%c%x", message.type == kKeyDown ? '+' : '-',
                 get32(message.body.data()));
        seen.push_back(text);
    }
    EXPECT_EQ((std::vector<std::string>{"+1d", "+38", "+53e0", "-d3e0", "-b8", "-9d"}), seen)
        << "the menu's own keys must not reach the guest";
}

}  // namespace
