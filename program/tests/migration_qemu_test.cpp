// Live migration of the guest under the real KTWSession program: two QEMUs with the same devices on
// 127.0.0.1, the target started with -incoming. The migration is held slow (a low bandwidth) and starts only
// once the session has pre-connected to the target, so that QEMU ends it with "migrate end" and the session's
// channels move over on their own. QEMU and the program are stopped by their process ids, also when a test
// fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/testing/guest_input.h"
#include "program/testing/session_process.h"
#include "program/testing/tcp_relay.h"
#include "qemu_peer.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using session_process::file_text;
using session_process::Session;
using session_process::wait_until;

const uint32_t kWaitMs = 60000;

// The machine's boot disk: the demo guest's picture, or the input guest, which writes every byte its keyboard
// controller gives it to its serial port.
std::string boot_disk(const std::string& image) {
    return "-drive file=" + image + ",format=raw,if=floppy,readonly=on";
}
// Two usbredir channels (QEMU's ids 0 and 1), which the session connects only when a device is mapped.
const std::string kUsbRedir =
    "-device qemu-xhci -chardev spicevmc,id=ur0,name=usbredir -device usb-redir,chardev=ur0 "
    "-chardev spicevmc,id=ur1,name=usbredir -device usb-redir,chardev=ur1";
// A VM as desktop VM managers set one up: the usbredir channels, the agent's port, sound, a tablet, a second
// head and a webdav port.
const std::string kDesktopVm =
    kUsbRedir +
    " -device virtio-serial -chardev spicevmc,id=vd,name=vdagent "
    "-device virtserialport,chardev=vd,name=agent.0 "
    "-audiodev spice,id=snd0 -device intel-hda -device hda-duplex,audiodev=snd0 -device usb-tablet "
    "-device qxl -chardev spiceport,id=wd,name=org.spice-space.webdav.0 "
    "-device virtserialport,chardev=wd,name=org.spice-space.webdav.0";

// The buttons QEMU's input layer handed its guest's pointer, from its trace ("input_event_btn ... button
// NAME, down D"): "+name" pressed, "-name" released.
std::vector<std::string> guest_buttons(const qemu_peer::Qemu& qemu) {
    const std::string kEvent = "input_event_btn ", kField = "button ";
    std::vector<std::string> buttons;
    std::istringstream lines(qemu.output());
    for (std::string line; std::getline(lines, line);) {
        size_t name = line.find(kEvent);
        name = name == std::string::npos ? name : line.find(kField, name);
        size_t down = name == std::string::npos ? name : line.find(", down ", name);
        if (down == std::string::npos) {
            continue;
        }
        name += kField.size();
        buttons.push_back((line.compare(down + 7, 1, "1") == 0 ? "+" : "-") + line.substr(name, down - name));
    }
    return buttons;
}

struct Machine {
    const char* name;
    std::string devices;
};

std::ostream& operator<<(std::ostream& out, const Machine& machine) {
    return out << machine.name;
}

const Machine kTwoUsbRedirChannels = {"TwoUsbRedirChannels", kUsbRedir};
const Machine kDesktop = {"DesktopVm", kDesktopVm};

class MigrationQemuFixture : public testing::Test {
protected:
    void SetUp() override {
        KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
        KTW_REQUIRE_XVFB();
        home = fs::temp_directory_path() / ("ktw_migration_qemu_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        display = XOpenDisplay(test_support::xvfb_display().c_str());
        ASSERT_NE(nullptr, display);
    }
    void TearDown() override {
        auto_repeat_off.reset();
        session.reset();
        relay.reset();
        source.stop();
        target.stop();
        if (display) {
            XCloseDisplay(display);
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The source and the target with the machine's devices and the guest's disk (the target's machine paused
    // until resumed when asked), and the session on the source once its window shows the guest. Each machine
    // writes its serial port to a file of its own.
    void start(const Machine& machine, const std::string& extra = "", bool target_paused = false,
               const std::string& guest = qemu_peer::demo_guest_image()) {
        const std::string devices = machine.devices + " " + boot_disk(guest) + " " + extra;
        ASSERT_TRUE(source.start("disable-ticketing=on,image-compression=off",
                                 devices + " -serial file:" + (home / "source_serial.log").string()))
            << source.output();
        migration_port = qemu_peer::free_port();
        ASSERT_TRUE(target.start("disable-ticketing=on,image-compression=off",
                                 devices + " -serial file:" + (home / "target_serial.log").string() +
                                     " -incoming tcp:127.0.0.1:" + std::to_string(migration_port),
                                 target_paused))
            << target.output();
        // The log's debug lines tell when the pre-connection to the target is done.
        Session::Options options;
        options.environment.push_back({"KTWSESSION_LOG_LEVEL", "0"});
        session.reset(new Session(home.string(), source.port, options));
        ASSERT_TRUE(window_shows(source)) << session->log();
    }

    // True once the session window shows the server's screen, pixel for pixel (30 s at most).
    bool window_shows(qemu_peer::Qemu& server) {
        return wait_until(
                   30000,
                   [&] {
                       qemu_peer::Screen screen;
                       Window window = session_process::find_session_window(display);
                       if (!session->running() || !window || !server.screendump(screen)) {
                           return !session->running();
                       }
                       std::vector<uint32_t> pixels =
                           session_process::window_pixels(display, window, screen.width, screen.height);
                       return !pixels.empty() && session_process::compare(screen, pixels).differing == 0;
                   }) &&
               session->running();
    }

    // The guest moves to the target: slowly, once the session has pre-connected there, so that QEMU ends the
    // migration with "migrate end". True once the session has begun moving its channels over.
    bool migrate() { return preconnect(target.port) && run_migration(); }

    // The session is told of the target at port and pre-connects there.
    bool preconnect(int port) {
        std::string reply =
            source.qmp(R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 2000000}})");
        if (reply.find("\"return\"") == std::string::npos) {
            ADD_FAILURE() << reply;
            return false;
        }
        reply = source.qmp(
            R"({"execute": "client_migrate_info", "arguments": {"protocol": "spice", "hostname": "127.0.0.1", "port": )" +
            std::to_string(port) + "}}");
        if (reply.find("\"return\"") == std::string::npos) {
            ADD_FAILURE() << reply;
            return false;
        }
        if (!session->wait_log("KTWSession: connected {Migrate::run", kWaitMs)) {
            ADD_FAILURE() << "no pre-connection\n" << session->log();
            return false;
        }
        return true;
    }

    // The guest moves, held slow; true once QEMU ended the migration with "migrate end" at the session.
    bool run_migration() {
        std::string reply = source.qmp(R"({"execute": "migrate", "arguments": {"uri": "tcp:127.0.0.1:)" +
                                       std::to_string(migration_port) + "\"}}");
        if (reply.find("\"return\"") == std::string::npos) {
            ADD_FAILURE() << reply;
            return false;
        }
        if (!session->wait_log("migrate end", kWaitMs)) {
            ADD_FAILURE() << "the migration did not end with \"migrate end\"\n" << session->log();
            return false;
        }
        return true;
    }

    static bool runs(qemu_peer::Qemu& qemu) {
        return qemu.qmp(R"({"execute": "query-status"})").find("\"running\": true") != std::string::npos;
    }

    // A key pressed or released through the X server, as a person's.
    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
        XSync(display, False);
    }

    // The session window has the X focus (and the X server's key repeat is off, so that a held key presses
    // once, while the object lives).
    void focus_session_window() {
        Window window = session_process::find_session_window(display);
        ASSERT_NE(0u, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        auto_repeat_off.reset(new session_process::AutoRepeatOff(display));
    }

    // Escape, typed until the session's inputs channel is ready, reaches the input guest; not before the
    // guest reads its keyboard, since the firmware's set-up of the keyboard takes no key.
    void type_until_the_guest_reads() {
        ASSERT_TRUE(wait_until(kWaitMs, [&] {
            return file_text((home / "source_serial.log").string()).find("KTW-INPUT-READY") !=
                   std::string::npos;
        }));
        ASSERT_TRUE(wait_until(kWaitMs, [&] {
            key(XK_Escape, true);
            key(XK_Escape, false);
            return wait_until(500, [&] { return guest_input::last_event(guest_read(), "esc") == '-'; });
        })) << session->log();
    }

    // The keys the input guest read, at the source and then at the target, as key events.
    std::vector<std::string> guest_read() {
        return guest_input::keys(file_text((home / "source_serial.log").string()) +
                                 file_text((home / "target_serial.log").string()));
    }

    fs::path home;
    Display* display = nullptr;
    qemu_peer::Qemu source;
    qemu_peer::Qemu target;
    int migration_port = 0;
    std::unique_ptr<session_process::TcpRelay> relay;
    std::unique_ptr<Session> session;
    std::unique_ptr<session_process::AutoRepeatOff> auto_repeat_off;
};

class MigrationQemuTest : public MigrationQemuFixture, public testing::WithParamInterface<Machine> {};

// The usbredir channels the session never connected take no part in the migration: the session moves to the
// target (the window shows the target's guest, a key typed there included) and lives on when the source is
// gone; the target's quit then ends it with the receive error.
TEST_P(MigrationQemuTest, SessionMovesToTheTargetAndEndsWithIt) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    ASSERT_TRUE(migrate());
    ASSERT_TRUE(session->wait_log("connecting all channels after migration", kWaitMs)) << session->log();
    source.stop();
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return runs(target); }));
    ASSERT_TRUE(target.send_key({"k"}));
    EXPECT_TRUE(window_shows(target)) << "the window does not show the target's guest\n" << session->log();
    target.stop();
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
}

INSTANTIATE_TEST_SUITE_P(Qemu, MigrationQemuTest, testing::Values(kTwoUsbRedirChannels, kDesktop),
                         [](const testing::TestParamInfo<Machine>& info) {
                             return std::string(info.param.name);
                         });

// When the target's machine starts: 0 before the session attaches there (QEMU starts it as soon as the
// state is in; here the session's main channel is kept from the target by a relay until it runs), otherwise
// this many seconds after the migration's end (started paused and resumed then, as a VM manager may).
struct KeysCase {
    const char* name;
    Machine machine;
    int late_s;
};

std::ostream& operator<<(std::ostream& out, const KeysCase& c) {
    return out << c.name;
}

class MigrationKeysQemuTest : public MigrationQemuFixture, public testing::WithParamInterface<KeysCase> {};

// Keys held as the migration ends and let go while the session's channels move to the target (a letter, a
// keystroke, Shift), and Control pressed then and held, as the guest itself reads them: once the target's
// machine runs, no key the person let go is down in its guest, Control is, and a key pressed after the move
// reaches it within seconds. Then the person types the alphabet at a person's pace, the last three letters
// 30 ms apart: the guest reads each letter once, in order and in lower case, while the keys let go in the
// move are still sent again. QEMU drops the input of a machine that does not run, and nothing the target
// sends tells when it starts: a target that already runs gets every key at once, one that starts late gets
// the releases again once it runs (what was typed before is lost). The screen stays still throughout.
TEST_P(MigrationKeysQemuTest, NoKeyLetGoStaysDownAndEveryLetterTypedReachesTheGuest) {
    const int late_s = GetParam().late_s;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().machine, "", late_s > 0, qemu_peer::input_guest_image()));
    ASSERT_NO_FATAL_FAILURE(focus_session_window());
    ASSERT_NO_FATAL_FAILURE(type_until_the_guest_reads());
    // The guest read the wanted events in this order (others, the session's repeats among them, may come
    // between).
    auto got = [&](uint32_t ms, const std::vector<std::string>& wanted) {
        return wait_until(ms, [&] {
            std::vector<std::string> keys = guest_read();
            auto at = keys.begin();
            for (const std::string& event : wanted) {
                at = std::find(at, keys.end(), event);
                if (at == keys.end()) {
                    return false;
                }
                ++at;
            }
            return true;
        });
    };
    key(XK_Shift_L, true);
    key(XK_a, true);
    ASSERT_TRUE(got(kWaitMs, {"+shift", "+a"})) << "the keys did not reach the source's guest\n"
                                                << session->log();

    relay.reset(new session_process::TcpRelay(target.port));
    ASSERT_NE(0, relay->port());
    ASSERT_TRUE(preconnect(relay->port()));
    const int kMainChannel = 1;
    if (late_s == 0) {
        relay->hold(session_process::TcpRelay::CLIENT, kMainChannel, true);
    }
    ASSERT_TRUE(run_migration());
    const auto migration_end = std::chrono::steady_clock::now();
    // Every channel has left the source: what is typed from here on is the target's.
    ASSERT_TRUE(session->wait_log("calling main to connect and wait for handle_init", kWaitMs))
        << session->log();
    key(XK_a, false);
    key(XK_b, true);
    key(XK_b, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, true);
    if (late_s == 0) {
        ASSERT_TRUE(wait_until(kWaitMs, [&] { return runs(target); })) << target.output();
        relay->hold(session_process::TcpRelay::CLIENT, kMainChannel, false);
    }
    ASSERT_TRUE(session->wait_log("connecting all channels after migration", kWaitMs)) << session->log();
    if (late_s > 0) {
        EXPECT_FALSE(runs(target));
        std::this_thread::sleep_until(migration_end + std::chrono::seconds(late_s));
        ASSERT_TRUE(target.resume());
    }
    // A key pressed now reaches the running target at once (the bound is a way out, not a measure), after the
    // state it depends on: what the person let go is up, Control is down.
    key(XK_k, true);
    key(XK_k, false);
    EXPECT_TRUE(got(5000, {"+k", "-k"})) << testing::PrintToString(guest_read()) << "\n" << session->log();
    {
        std::vector<std::string> keys = guest_read();
        keys.erase(std::find(keys.begin(), keys.end(), "+k"), keys.end());
        EXPECT_EQ('-', guest_input::last_event(keys, "shift")) << testing::PrintToString(guest_read());
        EXPECT_EQ('-', guest_input::last_event(keys, "a")) << testing::PrintToString(guest_read());
        EXPECT_EQ('+', guest_input::last_event(keys, "ctrl")) << testing::PrintToString(guest_read());
    }
    auto nothing_left_down = [&] {
        const std::vector<std::string> keys = guest_read();
        return guest_input::last_event(keys, "shift") != '+' && guest_input::last_event(keys, "a") != '+' &&
               guest_input::last_event(keys, "b") != '+' && guest_input::last_event(keys, "ctrl") == '+';
    };
    EXPECT_TRUE(wait_until(20000, nothing_left_down)) << testing::PrintToString(guest_read()) << "\n"
                                                      << session->log();
    // Typing goes on at the target, with Control as held, and the guest sees it let go.
    key(XK_c, true);
    key(XK_c, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(got(kWaitMs, {"+c", "-c", "-ctrl"})) << testing::PrintToString(guest_read());

    const size_t from = guest_read().size();
    guest_input::type_alphabet(display);
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return guest_input::last_event(guest_read(), "z") == '-'; }))
        << testing::PrintToString(guest_read()) << "\n"
        << session->log();
    EXPECT_EQ("abcdefghijklmnopqrstuvwxyz", guest_input::letters(guest_read(), from))
        << testing::PrintToString(guest_read());
    EXPECT_TRUE(session->running());
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, MigrationKeysQemuTest,
    testing::Values(KeysCase{"TargetRunsBeforeTheAttach", kDesktop, 0},
                    KeysCase{"TargetStarts2sLate", kDesktop, 2},
                    KeysCase{"TargetStarts2sLateWithTwoUsbRedirChannels", kTwoUsbRedirChannels, 2},
                    KeysCase{"TargetStarts15sLate", kDesktop, 15}),
    [](const testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.name); });

// A migration that does not converge: its VM manager stops the source to let it end. Shift, held as the move
// began, is let go once the source's machine no longer runs (its guest never reads the release, and the
// target's goes on from it) and well before the move ends: once the target's machine runs, Shift is up in
// its guest, ahead of a letter typed then.
class MigrationStoppedSourceQemuTest : public MigrationQemuFixture {};

TEST_F(MigrationStoppedSourceQemuTest, AKeyLetGoWhileTheSourceIsStoppedIsUpAtTheTarget) {
    ASSERT_NO_FATAL_FAILURE(start(kDesktop, "", false, qemu_peer::input_guest_image()));
    ASSERT_NO_FATAL_FAILURE(focus_session_window());
    ASSERT_NO_FATAL_FAILURE(type_until_the_guest_reads());
    key(XK_Shift_L, true);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return guest_input::last_event(guest_read(), "shift") == '+'; }))
        << "Shift did not reach the source's guest\n"
        << session->log();

    ASSERT_TRUE(preconnect(target.port));
    // Held back until the source stops.
    const std::string kSlow =
        R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 4096}})";
    ASSERT_NE(std::string::npos, source.qmp(kSlow).find("\"return\""));
    ASSERT_NE(std::string::npos, source
                                     .qmp(R"({"execute": "migrate", "arguments": {"uri": "tcp:127.0.0.1:)" +
                                          std::to_string(migration_port) + "\"}}")
                                     .find("\"return\""));
    ASSERT_NE(std::string::npos, source.qmp(R"({"execute": "stop"})").find("\"return\""));
    key(XK_Shift_L, false);
    const auto let_go = std::chrono::steady_clock::now();
    // Longer than any margin counted back from the channels' leave of the source.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_NE('-', guest_input::last_event(guest_read(), "shift"))
        << "the stopped source's guest read the release";
    const std::string kFast =
        R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 1000000000}})";
    ASSERT_NE(std::string::npos, source.qmp(kFast).find("\"return\""));
    ASSERT_TRUE(session->wait_log("migrate end", kWaitMs)) << session->log();
    RecordProperty(
        "release_before_migrate_end_ms",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - let_go)
                .count()));
    ASSERT_TRUE(session->wait_log("connecting all channels after migration", kWaitMs)) << session->log();
    // QEMU starts the target's machine once the state is in.
    if (!wait_until(5000, [&] { return runs(target); })) {
        ASSERT_TRUE(target.resume());
    }
    key(XK_x, true);
    key(XK_x, false);
    auto shift_up_before_x = [&] {
        std::vector<std::string> keys = guest_read();
        auto x = std::find(keys.begin(), keys.end(), "+x");
        return x != keys.end() &&
               guest_input::last_event(std::vector<std::string>(keys.begin(), x), "shift") == '-';
    };
    EXPECT_TRUE(wait_until(20000, shift_up_before_x)) << testing::PrintToString(guest_read()) << "\n"
                                                      << session->log();
    EXPECT_TRUE(session->running());
}

class MigrationDragQemuTest : public MigrationQemuFixture {};

// A drag across the move: the left button pressed over the guest at the source and let go once the session
// is attached to the target, whose machine runs. The button is up in the target's guest (which came over with
// it down, while the target's server had seen no press), and a click after that reaches the guest as one
// click: nothing sent again makes another.
TEST_F(MigrationDragQemuTest, AButtonLetGoAfterTheMoveIsUpAtTheTarget) {
    ASSERT_NO_FATAL_FAILURE(start(kDesktop, "-trace input_event_btn"));
    ASSERT_NO_FATAL_FAILURE(focus_session_window());
    const Window window = session_process::find_session_window(display);
    const int kX = 40, kY = 40;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), kX, kY, &x, &y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
    auto left_is = [](const qemu_peer::Qemu& qemu, uint32_t ms, char event) {
        return wait_until(ms, [&] { return guest_input::last_event(guest_buttons(qemu), "left") == event; });
    };
    // The demo guest's pointer is relative: a first click captures the pointer, which the session puts on
    // its anchor point in the window.
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(wait_until(kWaitMs,
                           [&] {
                               Window root = 0, under = 0;
                               int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
                               unsigned mask = 0;
                               XQueryPointer(display, window, &root, &under, &root_x, &root_y, &window_x,
                                             &window_y, &mask);
                               return window_x != kX || window_y != kY;
                           }))
        << "the click did not capture the pointer\n"
        << session->log();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(left_is(source, kWaitMs, '+')) << "the press did not reach the source's guest\n"
                                               << session->log();

    ASSERT_TRUE(migrate());
    ASSERT_TRUE(session->wait_log("connecting all channels after migration", kWaitMs)) << session->log();
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return runs(target); })) << target.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(left_is(target, 20000, '-')) << testing::PrintToString(guest_buttons(target)) << "\n"
                                             << session->log();

    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    const std::vector<std::string> one_click = {"+left", "-left", "+left", "-left"};
    EXPECT_TRUE(wait_until(20000, [&] { return guest_buttons(target) == one_click; }))
        << testing::PrintToString(guest_buttons(target));
    // Some rounds of what is sent again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * 500));
    EXPECT_EQ(one_click, guest_buttons(target));
    EXPECT_TRUE(session->running());
}

}  // namespace
