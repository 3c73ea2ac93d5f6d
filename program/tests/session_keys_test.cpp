// The keys and the keyboard of the running program: what the person types and clicks reaches the guest whole
// (through migrations, full-screen toggles, the window manager's keys and activation), the desktop's
// shortcuts go to the guest only while the session is meant, anti-capture keeps the keys from other clients,
// and the keyboard comes back from a session that does not answer (its keyboard watch).
#include "session_under_window_manager.h"

#include <X11/XKBlib.h>

namespace {

using namespace session_wiring;
namespace fs = std::filesystem;
using fake_spice::get32;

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
    session_process::AutoRepeatOff auto_repeat_off(display);
    key(XK_a, true);
    EXPECT_EQ((std::vector<std::string>{"+1e"}),
              keys_until([](const std::vector<std::string>& keys) { return !keys.empty(); }));

    fake_spice::Server target;
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(target.port()), 0, std::string("127.0.0.1\0", 10)));
    // The main, display and inputs channels pre-link there; an attempt the client gave up closes unlinked.
    std::unique_ptr<fake_spice::Connection> target_inputs;
    std::vector<std::unique_ptr<fake_spice::Connection>> target_others;
    const bool linked =
        accept_until(target, 3 * kWaitMs, [&](std::unique_ptr<fake_spice::Connection> connection, uint32_t) {
            fake_spice::LinkRequest link;
            if (connection->accept_link(&link)) {
                if (link.channel_type == 3) {
                    target_inputs = std::move(connection);
                } else {
                    target_others.push_back(std::move(connection));
                }
            }
            return target_others.size() + (target_inputs ? 1 : 0) == 3;
        });
    ASSERT_TRUE(linked && target_inputs) << session->log();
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
    session_process::wait_until(kWaitMs, [&] {
        XEvent event;
        if (XCheckTypedWindowEvent(other, editor, KeyPress, &event)) {
            first = KeyCode(event.xkey.keycode);
        }
        return first != 0;
    });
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
    // Typed again every 2 s until the guest has it.
    bool typed = session_process::wait_until(60000, [&] {
        const size_t before = guest_keys().size();
        key(XK_a, true);
        key(XK_a, false);
        return session_process::wait_until(2000, [&] {
            std::vector<std::string> keys = guest_keys();
            return std::find(keys.begin() + long(std::min(before, keys.size())), keys.end(), "-a") !=
                   keys.end();
        });
    });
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

// A session that stops answering while it holds the keyboard, its pointer taken, gives the keyboard back
// without any change of the focus, as Windows passes over a keyboard hook that does not answer in time:
// another client can take the keyboard, and the window manager's Alt+Tab switches to another window, which
// gets the keys. Answering again with the focus back, the session holds the keyboard again.
TEST_F(SessionUnderWindowManager, StoppedSessionGivesTheKeyboardBackWhereverTheFocusIs) {
    Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    ASSERT_TRUE(session_intercepts(session_x));
    ASSERT_TRUE(pointer_taken_by_click(session_x)) << "the click did not take the pointer";
    ASSERT_TRUE(keyboard_held_by_session());

    ASSERT_EQ(0, kill(session->pid(), SIGSTOP));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return !keyboard_held_by_session(); }))
        << "the stopped session kept the keyboard";
    EXPECT_EQ(session_x, focused());
    // Alt is let go once the window manager shows its window list, as a person does.
    key(XK_Alt_L, true);
    key(XK_Tab, true);
    key(XK_Tab, false);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return window_list_shown(); }))
        << "the window manager's window list";
    key(XK_Alt_L, false);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }))
        << "the desktop's Alt+Tab did not switch";
    type(XK_a);
    EXPECT_EQ(XKeysymToKeycode(display, XK_a), other->next_key());

    ASSERT_EQ(0, kill(session->pid(), SIGCONT));
    EXPECT_TRUE(session_intercepts(session_x)) << "not taken again with the focus";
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
    bool locked = session_process::wait_until(kWaitMs, [&] {
        XEvent event;
        return XCheckTypedEvent(locker, KeyPress, &event) && event.xkey.keycode == l;
    });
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

// The session shown under the window manager and taking the desktop's keys, beside another window (to which
// the window manager may give the focus while the session is hidden and shown again on its way out of full
// screen): what the person holds through full-screen toggles.
class SessionKeysThroughFullScreen : public SessionUnderWindowManager {
protected:
    void SetUp() override {
        SessionUnderWindowManager::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        session_x = start_shown_session(true);
        ASSERT_NE(0u, session_x);
        other = open_other_client(session_x);
        ASSERT_TRUE(other);
        ASSERT_TRUE(session_intercepts(session_x));
    }

    bool full_screen() { return has_state(session_x, "_NET_WM_STATE_FULLSCREEN"); }
    // In full screen (on) or out of it, shown and focused; false when it does not come to be.
    bool toggled_to(bool on) {
        return session_process::wait_until(
            kWaitMs, [&] { return full_screen() == on && viewable(session_x) && focused() == session_x; });
    }
    // The keys the guest gets up to the release of a b typed last (as keys_until writes them).
    std::vector<std::string> keys_until_b() {
        type(XK_b);
        return keys_until(
            [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == "-b0"; });
    }
    // What the guest last heard of a key (its press or its release) before the first `at` in `seen`; "" when
    // nothing, also when `at` never came.
    static std::string last_before(const std::vector<std::string>& seen, const std::string& at,
                                   const std::string& press, const std::string& release) {
        std::string last;
        for (auto it = seen.begin(); it != seen.end() && *it != at; ++it) {
            if (*it == press || *it == release) {
                last = *it;
            }
        }
        return std::find(seen.begin(), seen.end(), at) == seen.end() ? "" : last;
    }

    Window session_x = 0;
    std::unique_ptr<OtherClient> other;
};

// Key codes as the guest gets them: presses, and releases (+0x80).
const char* const kShiftDown = "+2a";
const char* const kShiftUp = "-aa";
const char* const kCtrlDown = "+1d";
const char* const kCtrlUp = "-9d";
const char* const kAltDown = "+38";
const char* const kAltUp = "-b8";
const char* const kADown = "+1e";
const char* const kBDown = "+30";
const char* const kF11Down = "+57";

// A modifier the person holds through a full-screen toggle is still down in the guest when the next key goes
// down, into full screen and out of it: the toggle lets go of every key in the guest, and the Shift the
// person has not let go of is pressed there again. The toggle's own hot key held while the server repeats its
// key toggles once, and the guest gets none of the key (its repeats do not complete the chord anew).
TEST_F(SessionKeysThroughFullScreen, ShiftHeldThroughAFullScreenToggleIsStillDownInTheGuest) {
    for (bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "into full screen" : "out of full screen");
        key(XK_Shift_L, true);
        EXPECT_EQ(0, remote("window"));
        ASSERT_TRUE(toggled_to(entering));
        key(XK_a, true);
        key(XK_a, false);
        key(XK_Shift_L, false);
        const std::vector<std::string> seen = keys_until_b();
        EXPECT_EQ(kShiftDown, last_before(seen, kADown, kShiftDown, kShiftUp))
            << "Shift is down when the a goes down: " << testing::PrintToString(seen);
    }

    // Ctrl+Shift+F11, F11 held past the server's repeat delay and ten of its repeats.
    unsigned int repeat_delay_ms = 660, repeat_interval_ms = 40;
    XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &repeat_delay_ms, &repeat_interval_ms);
    const size_t toggles = count_in_log("[toggle_full_screen]");
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_F11, true);
    ASSERT_TRUE(toggled_to(true));
    Sleep(repeat_delay_ms + 10 * repeat_interval_ms);  // as long as the person holds the key
    key(XK_F11, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    const std::vector<std::string> seen = keys_until_b();
    EXPECT_EQ(toggles + 1, count_in_log("[toggle_full_screen]")) << testing::PrintToString(seen);
    EXPECT_EQ(0, std::count(seen.begin(), seen.end(), kF11Down)) << testing::PrintToString(seen);
    EXPECT_TRUE(full_screen());
}

// Ctrl+Shift held through two presses of F11, as the person toggles full screen and back with the hot key:
// the first press takes the session into full screen and the second, the keys still held, back out; a letter
// typed between them is typed with both modifiers down in the guest, which never gets the F11, and the
// modifiers are up there once the person lets go of them.
TEST_F(SessionKeysThroughFullScreen, CtrlShiftHeldThroughTwoPressesOfF11TogglesFullScreenAndBack) {
    const size_t toggles = count_in_log("[toggle_full_screen]");
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_F11, true);
    ASSERT_TRUE(toggled_to(true));
    key(XK_F11, false);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_F11, true);
    key(XK_F11, false);
    EXPECT_TRUE(toggled_to(false)) << "the second F11 did not take the session out of full screen";
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    const std::vector<std::string> seen = keys_until_b();
    EXPECT_EQ(toggles + 2, count_in_log("[toggle_full_screen]"));
    EXPECT_EQ(0, std::count(seen.begin(), seen.end(), kF11Down)) << testing::PrintToString(seen);
    EXPECT_EQ(kShiftDown, last_before(seen, kADown, kShiftDown, kShiftUp)) << testing::PrintToString(seen);
    EXPECT_EQ(kCtrlDown, last_before(seen, kADown, kCtrlDown, kCtrlUp)) << testing::PrintToString(seen);
    EXPECT_EQ(kShiftUp, last_before(seen, kBDown, kShiftDown, kShiftUp)) << testing::PrintToString(seen);
    EXPECT_EQ(kCtrlUp, last_before(seen, kBDown, kCtrlDown, kCtrlUp)) << testing::PrintToString(seen);
}

// Alt held through "base window" and back is down in the guest when the next letter goes down, each time
// (leaving full screen hides the window and shows it again: the window manager's focus going and coming back
// meanwhile is no loss of the session's focus). Pressed again after the toggle, the Alt is no new press of a
// lone Alt: held past the sticky-key time, it is let go in the guest as the person lets go of it, before the
// next key, not kept down as a sticky Alt.
TEST_F(SessionKeysThroughFullScreen, AltHeldThroughFullScreenTogglesIsDownAtTheNextLetter) {
    for (int round = 0; round < 4; round++) {
        const bool past_sticky_time = round == 0;
        for (bool entering : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "round " << round << (entering ? ", into" : ", out of") << " full screen");
            key(XK_Alt_L, true);
            EXPECT_EQ(0, remote("window"));
            ASSERT_TRUE(toggled_to(entering));
            if (past_sticky_time) {
                Sleep(1500);  // longer than the sticky-key time (750 ms) from the toggle on
            } else {
                key(XK_a, true);
                key(XK_a, false);
            }
            key(XK_Alt_L, false);
            const std::vector<std::string> seen = keys_until_b();
            if (!past_sticky_time) {
                EXPECT_EQ(kAltDown, last_before(seen, kADown, kAltDown, kAltUp))
                    << "Alt at the a: " << testing::PrintToString(seen);
            }
            EXPECT_EQ(kAltUp, last_before(seen, kBDown, kAltDown, kAltUp))
                << "Alt at the b: " << testing::PrintToString(seen);
        }
    }
}

// The session through full-screen toggles in the client's mouse mode, where the pointer's place over the
// session window reaches the guest as the session reads it: what the guest got before that place, the session
// did before the pointer came back.
class SessionKeysThroughFullScreenInClientMouseMode : public SessionKeysThroughFullScreen {
protected:
    void SetUp() override {
        init_options.supported_mouse_modes = 3;
        init_options.current_mouse_mode = 2;
        SessionKeysThroughFullScreen::SetUp();
    }
};

// A key held when the person clicks another window right after leaving full screen (which hid the session
// window and showed it again) is let go in the guest as the session reads the loss of its focus, not once the
// window manager's time to give the focus back is over: before the pointer, come back over the session
// window, is placed in the guest.
TEST_F(SessionKeysThroughFullScreenInClientMouseMode,
       KeyHeldWhenAnotherWindowIsClickedAfterLeavingFullScreenIsLetGo) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(0, remote("window"));
        ASSERT_TRUE(toggled_to(true));
        EXPECT_EQ(0, remote("window"));
        ASSERT_TRUE(toggled_to(false));
        XAutoRepeatOff(display);
        key(XK_a, true);
        keys_until(
            [](const std::vector<std::string>& keys) { return !keys.empty() && keys.back() == kADown; });
        click_middle_of(other->window, 1);
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return focused() == other->window; }))
            << "the click did not take the focus";
        // Over the session window again, at a place the pointer had not been: that place in the guest marks
        // the point the session has read up to.
        const RECT area = client_on_screen(session_x);
        const int x = 7 + round, y = 9;
        XTestFakeMotionEvent(display, DefaultScreen(display), area.left + x, area.top + y, CurrentTime);
        XSync(display, False);
        std::string last_a;
        bool placed = false;
        while (!placed) {
            fake_spice::Message message;
            if (!inputs_channel->read_message(&message, kWaitMs)) {
                ADD_FAILURE() << "the pointer's place never reached the guest";
                break;
            }
            if (message.type == kMousePosition && message.body.size() >= 8) {
                placed = get32(message.body.data()) == uint32_t(x) &&
                         get32(message.body.data() + 4) == uint32_t(y);
            } else if ((message.type == kKeyDown || message.type == kKeyUp) && message.body.size() == 4 &&
                       (get32(message.body.data()) & 0x7F) == 0x1E) {
                last_a = message.type == kKeyDown ? "down" : "up";
            }
        }
        EXPECT_EQ("up", last_a) << "the a was still down in the guest when the pointer came back";
        key(XK_a, false);
        XAutoRepeatOn(display);
        ASSERT_TRUE(session_intercepts(session_x));
        keys_until_b();
    }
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

}  // namespace
