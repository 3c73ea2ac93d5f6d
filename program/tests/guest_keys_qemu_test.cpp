// Keys typed into the real KTWSession program as the guest's own keyboard controller gets them: QEMU's SPICE
// server on 127.0.0.1 runs the input guest, which writes every byte its controller gives it to its serial
// port. The keys are typed through the private X server, as a person's. QEMU and the program are stopped by
// their process ids, also when a test fails.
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
#include "qemu_peer.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using session_process::file_text;
using session_process::Session;
using session_process::wait_until;

const uint32_t kWaitMs = 60000;

class GuestKeysQemuTest : public testing::Test {
protected:
    void SetUp() override {
        KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
        KTW_REQUIRE_XVFB();
        home = fs::temp_directory_path() / ("ktw_guest_keys_qemu_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        serial = (home / "serial.log").string();
        display = XOpenDisplay(test_support::xvfb_display().c_str());
        ASSERT_NE(nullptr, display);
        ASSERT_TRUE(qemu.start("disable-ticketing=on", "-drive file=" + qemu_peer::input_guest_image() +
                                                           ",format=raw,if=floppy,readonly=on -serial file:" +
                                                           serial + " -trace input_event_key_qcode"))
            << qemu.output();
        // The session starts once the guest reads its keyboard: no key goes to the firmware, whose set-up of
        // the keyboard takes none, and the machine's processor rests meanwhile.
        ASSERT_TRUE(wait_until(kWaitMs, [&] {
            return file_text(serial).find("KTW-INPUT-READY") != std::string::npos;
        })) << file_text(serial);
        // The log's debug lines tell when the server reported the guest's lock keys.
        Session::Options options;
        options.environment.push_back({"KTWSESSION_LOG_LEVEL", "0"});
        session.reset(new Session(home.string(), qemu.port, options));
        Window window = 0;
        ASSERT_TRUE(wait_until(kWaitMs, [&] {
            window = session_process::find_session_window(display);
            XWindowAttributes attributes;
            return (window && XGetWindowAttributes(display, window, &attributes) &&
                    attributes.map_state == IsViewable) ||
                   !session->running();
        }));
        ASSERT_NE(0u, window) << session->log() << qemu.output();
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        auto_repeat_off.reset(new session_process::AutoRepeatOff(display));
        // Escape, typed until the inputs channel is ready, reaches the guest.
        ASSERT_TRUE(wait_until(kWaitMs,
                               [&] {
                                   tap(XK_Escape);
                                   return wait_until(500, [&] {
                                       return guest_input::last_event(guest_keys(), "esc") == '-';
                                   });
                               }))
            << session->log() << file_text(serial);
    }
    void TearDown() override {
        auto_repeat_off.reset();
        session.reset();
        qemu.stop();
        if (display) {
            XCloseDisplay(display);
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    void tap(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }

    // What the guest read, as key events.
    std::vector<std::string> guest_keys() { return guest_input::keys(file_text(serial)); }

    fs::path home;
    std::string serial;
    Display* display = nullptr;
    qemu_peer::Qemu qemu;
    std::unique_ptr<Session> session;
    std::unique_ptr<session_process::AutoRepeatOff> auto_repeat_off;
};

// The alphabet typed at a person's pace, the last three letters 30 ms apart: the guest reads each letter
// once, in order, and none stays down.
TEST_F(GuestKeysQemuTest, TheGuestReadsEachLetterOnceInOrder) {
    const size_t from = guest_keys().size();
    guest_input::type_alphabet(display);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return guest_input::last_event(guest_keys(), "z") == '-'; }))
        << testing::PrintToString(guest_keys());
    const std::vector<std::string> keys = guest_keys();
    EXPECT_EQ("abcdefghijklmnopqrstuvwxyz", guest_input::letters(keys, from)) << testing::PrintToString(keys);
    for (char letter = 'a'; letter <= 'z'; letter++) {
        EXPECT_EQ('-', guest_input::last_event(keys, std::string(1, letter))) << letter;
    }
}

// Pause reaches the guest as Pause and nothing else. The server takes Pause's sequence, which ends in Num
// Lock's make code, for Num Lock switched in the guest and reports the guest's lock keys so 2 s later; the
// session's Num Lock is as the guest's, and no Num Lock reaches QEMU: the guest's stays as it was. Twice,
// each time until the server's report came.
TEST_F(GuestKeysQemuTest, PauseReachesTheGuestAsPauseAlone) {
    auto count = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            found++;
        }
        return found;
    };
    const std::string kReport = "the server's lock keys";
    const size_t num_locks = count(qemu.output(), "key qcode num_lock");
    const size_t from = guest_keys().size();
    for (int i = 0; i < 2; i++) {
        const size_t reports = count(session->log(), kReport);
        tap(XK_Pause);
        ASSERT_TRUE(wait_until(kWaitMs, [&] { return count(session->log(), kReport) > reports; }))
            << session->log();
    }
    // Whatever the session answered is in before a key typed after it.
    tap(XK_a);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return guest_input::last_event(guest_keys(), "a") == '-'; }))
        << testing::PrintToString(guest_keys());
    const std::vector<std::string> keys = guest_keys();
    EXPECT_EQ(std::vector<std::string>({"+pause", "+pause", "+a", "-a"}),
              std::vector<std::string>(keys.begin() + long(from), keys.end()));
    EXPECT_EQ(num_locks, count(qemu.output(), "key qcode num_lock")) << qemu.output();
}

}  // namespace
