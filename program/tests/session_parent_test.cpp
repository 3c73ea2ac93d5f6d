// The running program as the parent client starts it, against a scripted server: the session block and the
// policy reach the session, the remote window commands and the parent's messages reach the channels and the
// agent, the agent's errors and the lock-screen notices end or go on with the session as the parent expects,
// and the parent's main window is shown and hidden with the session.
#include "session_under_window_manager.h"
#include "transport/tunnel/core_component_loader.h"

namespace {

using namespace session_wiring;
namespace fs = std::filesystem;
using fake_spice::get32;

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

// Whether the session window (found by its size) shows QEMU's screen: both are read until they agree and
// `also` holds for the screen, or the session ended.
bool window_shows_the_server(qemu_peer::Qemu& qemu, session_process::Session& session, Display* display,
                             const std::function<Window(int, int)>& window_of_size,
                             const std::function<bool(const qemu_peer::Screen&)>& also) {
    qemu_peer::Screen screen;
    bool shown = false;
    session_process::wait_until(kWaitMs, [&] {
        if (!session.running() || !qemu.screendump(screen)) {
            return !session.running();
        }
        if (!also(screen)) {
            return false;
        }
        Window window = window_of_size(screen.width, screen.height);
        std::vector<uint32_t> pixels =
            window ? session_process::window_pixels(display, window, screen.width, screen.height)
                   : std::vector<uint32_t>();
        shown = !pixels.empty() && session_process::compare(screen, pixels).differing == 0;
        return shown;
    });
    return shown && session.running();
}

// The demo guest's final picture: its own mode (320 x 200, doubled) with its title drawn in white on text
// row 18, rather than a screen passing through the boot's modes.
bool demo_guests_picture(const qemu_peer::Screen& screen) {
    if (screen.width != 640 || screen.height != 400) {
        return false;
    }
    for (int y = 18 * 16; y < 19 * 16; y++) {
        for (int x = 0; x < screen.width; x++) {
            if (screen.pixel(x, y) == 0xFFFFFF) {
                return true;
            }
        }
    }
    return false;
}

bool any_screen(const qemu_peer::Screen&) {
    return true;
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
    auto window_of_size = [&](int width, int height) { return session_x_window(width, height); };
    // The guest's final picture first: the minimize and restore are tried on the session as it stays.
    ASSERT_TRUE(window_shows_the_server(qemu, *session, display, window_of_size, demo_guests_picture))
        << "the guest's picture never showed";

    EXPECT_EQ(0, remote("minimize"));
    EXPECT_TRUE(session->wait_log("message 103 is the maker's, not sent", kWaitMs)) << session->log();
    EXPECT_EQ(0, remote("restore"));
    EXPECT_TRUE(session->wait_log("message 104 is the maker's, not sent", kWaitMs)) << session->log();
    // The display channel is still there: the window shows QEMU's screen after the restore.
    EXPECT_TRUE(window_shows_the_server(qemu, *session, display, window_of_size, any_screen))
        << "the window does not show the server's screen after the restore";
    std::string output = qemu.output();
    EXPECT_EQ(std::string::npos, output.find("failed to parse message type")) << output;
    EXPECT_EQ(std::string::npos, output.find("DRAW_DONE")) << output;
}

// The guest sets its mode while the session is minimized (held paused until then, as a guest still booting
// when the display channel links on a busy machine): the server makes the primary surface again, and once
// restored the window has the guest's mode's size and shows its whole picture.
TEST_F(SessionWiringTest, GuestsModeSetWhileMinimizedIsShownWholeAfterTheRestore) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    store_windowed_state();
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start(
        "disable-ticketing=on",
        "-drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on", true))
        << qemu.output();
    ASSERT_NO_FATAL_FAILURE(start_with_parent_at(qemu.port, "{}"));
    ASSERT_TRUE(session->wait_log("display 0: using", kWaitMs)) << session->log();
    ASSERT_NE(nullptr, session_window());
    EXPECT_EQ(0, remote("minimize"));
    ASSERT_TRUE(session->wait_log("minimize not lead to display change", kWaitMs)) << session->log();
    ASSERT_TRUE(qemu.resume());
    // The guest's picture in its own mode, on a primary surface made while the window is minimized.
    qemu_peer::Screen screen;
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return qemu.screendump(screen) && demo_guests_picture(screen) &&
               session->log().find("screen_size:x is 640,y is 400") != std::string::npos;
    })) << session->log();
    EXPECT_EQ(0, remote("restore"));
    auto window_of_size = [&](int width, int height) { return session_x_window(width, height); };
    EXPECT_TRUE(window_shows_the_server(qemu, *session, display, window_of_size, demo_guests_picture))
        << session->log();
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
// (here its server closed): once the application has returned, the maker's core component (its stand-in,
// registered as the real one is) is asked to allow it, and the log says the screen may lock.
TEST_F(SessionWiringTest, SessionEndInPcInOneModeAllowsTheLockScreenAgain) {
    const std::u16string clsid = u"{7E3A51C2-94D8-4B6F-A0C3-5D19E8B27F40}";
    const std::string stub = CORE_STUB_PATH;
    const std::pair<std::u16string, std::u16string> keys[] = {
        {std::u16string(CORE_COM_PROGID) + u"\\CLSID", clsid},
        {u"CLSID\\" + clsid + u"\\InprocServer32", std::u16string(stub.begin(), stub.end())},
    };
    for (const auto& key : keys) {
        HKEY handle = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, key.first.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &handle, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, nullptr, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(key.second.c_str()),
                                                DWORD((key.second.size() + 1) * sizeof(char16_t))));
        RegCloseKey(handle);
    }
    const fs::path record = home / "lock_screen_flags.txt";
    Session::Options options;
    options.environment = {{"KTW_TEST_PC_IN_ONE", "1"}, {"KTW_CORE_STUB_LOCK_RECORD", record.string()}};
    start_with_parent("{}", options);
    ASSERT_TRUE(server.accept_main());
    fake_agent::InitOptions init;
    init.agent_connected = false;
    server.send_init(init);
    ASSERT_NE(-1, server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS)) << session->log();
    server.close();
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
    // The switch's flags in order: the last one, at the end, allows the lock screen.
    const std::string flags = session_process::file_text(record.string());
    std::istringstream lines(flags);
    std::string line, last;
    while (std::getline(lines, line)) {
        last = line;
    }
    EXPECT_EQ("0", last) << testing::PrintToString(flags);
    const std::string log = session->log();
    const size_t returned = log.find("Voranth zub client terminated (exitcode = 6)");
    ASSERT_NE(std::string::npos, returned) << log;
    EXPECT_NE(std::string::npos,
              log.find("nuvo system: ktwsession quit,allow physic pc lock screen.", returned))
        << log;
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

}  // namespace
