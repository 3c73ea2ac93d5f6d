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

#include "program/testing/session_process.h"
#include "program/testing/tcp_relay.h"
#include "qemu_peer.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using session_process::Session;
using session_process::wait_until;

const uint32_t kWaitMs = 60000;

const std::string kDemoGuest =
    "-drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on";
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

// What QEMU's input layer handed its guest of one kind, from its trace lines of that event ("EVENT ...
// FIELDname, down D"): "+name" pressed, "-name" released.
std::vector<std::string> guest_inputs(const qemu_peer::Qemu& qemu, const std::string& event,
                                      const std::string& field) {
    std::vector<std::string> inputs;
    std::istringstream lines(qemu.output());
    for (std::string line; std::getline(lines, line);) {
        size_t name = line.find(event);
        name = name == std::string::npos ? name : line.find(field, name);
        size_t down = name == std::string::npos ? name : line.find(", down ", name);
        if (down == std::string::npos) {
            continue;
        }
        name += field.size();
        inputs.push_back((line.compare(down + 7, 1, "1") == 0 ? "+" : "-") + line.substr(name, down - name));
    }
    return inputs;
}

// The keys handed to the guest's keyboard.
std::vector<std::string> guest_keys(const qemu_peer::Qemu& qemu) {
    return guest_inputs(qemu, "input_event_key_qcode ", "key qcode ");
}

// The buttons handed to the guest's pointer.
std::vector<std::string> guest_buttons(const qemu_peer::Qemu& qemu) {
    return guest_inputs(qemu, "input_event_btn ", "button ");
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

    // The source and the target with the machine's devices (the target's machine paused until resumed when
    // asked), and the session on the source once its window shows the guest.
    void start(const Machine& machine, const std::string& extra = "", bool target_paused = false) {
        const std::string devices = machine.devices + " " + kDemoGuest + " " + extra;
        ASSERT_TRUE(source.start("disable-ticketing=on,image-compression=off", devices)) << source.output();
        migration_port = qemu_peer::free_port();
        ASSERT_TRUE(target.start("disable-ticketing=on,image-compression=off",
                                 devices + " -incoming tcp:127.0.0.1:" + std::to_string(migration_port),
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

    fs::path home;
    Display* display = nullptr;
    qemu_peer::Qemu source;
    qemu_peer::Qemu target;
    int migration_port = 0;
    std::unique_ptr<session_process::TcpRelay> relay;
    std::unique_ptr<Session> session;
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

// The last event of each key at the guest: '+' down, '-' up, none when the guest got none.
char last_event(const std::vector<std::string>& keys, const std::string& name) {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (it->substr(1) == name) {
            return (*it)[0];
        }
    }
    return 0;
}

// Keys held as the migration ends and let go while the session's channels move to the target (a letter, a
// keystroke, Shift), and Control pressed then and held: once the target's machine runs, no key the person let
// go is down in its guest, Control is, and a key pressed after the move reaches it within seconds. QEMU drops
// the input of a machine that does not run, and nothing the target sends tells when it starts: a target that
// already runs gets every key at once, one that starts late gets the releases and the held modifiers again
// once it runs (what was typed before is lost). The screen stays still throughout (the demo guest's picture).
TEST_P(MigrationKeysQemuTest, NoKeyLetGoStaysDownAtTheTarget) {
    const int late_s = GetParam().late_s;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().machine, "-trace input_event_key_qcode", late_s > 0));
    Window window = session_process::find_session_window(display);
    ASSERT_NE(0u, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    // A held key presses once.
    session_process::AutoRepeatOff auto_repeat_off(display);
    // The guest got the wanted events in this order (others, the session's repeats among them, may come
    // between).
    auto got = [](const qemu_peer::Qemu& qemu, uint32_t ms, const std::vector<std::string>& wanted) {
        return wait_until(ms, [&] {
            std::vector<std::string> keys = guest_keys(qemu);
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
    ASSERT_TRUE(got(source, kWaitMs, {"+shift", "+a"})) << "the keys did not reach the source's guest\n"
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
    EXPECT_TRUE(got(target, 5000, {"+k", "-k"})) << testing::PrintToString(guest_keys(target)) << "\n"
                                                 << session->log();
    {
        std::vector<std::string> keys = guest_keys(target);
        keys.erase(std::find(keys.begin(), keys.end(), "+k"), keys.end());
        EXPECT_EQ('-', last_event(keys, "shift")) << testing::PrintToString(guest_keys(target));
        EXPECT_EQ('-', last_event(keys, "a")) << testing::PrintToString(guest_keys(target));
        EXPECT_EQ('+', last_event(keys, "ctrl")) << testing::PrintToString(guest_keys(target));
    }
    auto nothing_left_down = [&] {
        const std::vector<std::string> keys = guest_keys(target);
        return last_event(keys, "shift") != '+' && last_event(keys, "a") != '+' &&
               last_event(keys, "b") != '+' && last_event(keys, "ctrl") == '+';
    };
    EXPECT_TRUE(wait_until(20000, nothing_left_down)) << testing::PrintToString(guest_keys(target)) << "\n"
                                                      << session->log();
    // Typing goes on at the target, with Control as held, and the guest sees it let go.
    key(XK_c, true);
    key(XK_c, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(got(target, kWaitMs, {"+c", "-c", "-ctrl"})) << testing::PrintToString(guest_keys(target));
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
// began, is let go once the source's machine no longer runs (its guest never gets the release, and the
// target's goes on from it) and well before the move ends: once the target's machine runs, Shift is up in
// its guest, ahead of a letter typed then.
class MigrationStoppedSourceQemuTest : public MigrationQemuFixture {};

TEST_F(MigrationStoppedSourceQemuTest, AKeyLetGoWhileTheSourceIsStoppedIsUpAtTheTarget) {
    ASSERT_NO_FATAL_FAILURE(start(kDesktop, "-trace input_event_key_qcode"));
    Window window = session_process::find_session_window(display);
    ASSERT_NE(0u, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    session_process::AutoRepeatOff auto_repeat_off(display);
    key(XK_Shift_L, true);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return last_event(guest_keys(source), "shift") == '+'; }))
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
    EXPECT_NE('-', last_event(guest_keys(source), "shift")) << "the stopped source's guest got the release";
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
        std::vector<std::string> keys = guest_keys(target);
        auto x = std::find(keys.begin(), keys.end(), "+x");
        return x != keys.end() && last_event(std::vector<std::string>(keys.begin(), x), "shift") == '-';
    };
    EXPECT_TRUE(wait_until(20000, shift_up_before_x)) << testing::PrintToString(guest_keys(target)) << "\n"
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
    Window window = session_process::find_session_window(display);
    ASSERT_NE(0u, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 40, 40, &x, &y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
    auto left_is = [](const qemu_peer::Qemu& qemu, uint32_t ms, char event) {
        return wait_until(ms, [&] { return last_event(guest_buttons(qemu), "left") == event; });
    };
    // The demo guest's pointer is relative: a first click captures the pointer.
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
