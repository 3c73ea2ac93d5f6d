// The running program's focus as the programs beside it hear it: a foreign-menu client told each gain and
// loss of the session window's focus, and the guest told the lock keys each time the window gains it.
#include "session_under_window_manager.h"

#include "program/testing/foreign_menu_client.h"
#include "program/testing/silent_window_program.h"

namespace {

using namespace session_wiring;

const uint32_t kFocusGained = 1002;
const uint32_t kFocusLost = 1003;

// A foreign-menu client that connects while the session window has the focus hears 1002 at once; then, as
// the focus goes to another client's window and back by each way a person or a program moves it, it hears
// 1003 and 1002 once each time, and nothing else: the window switcher (Alt+Tab) lets go of the keyboard
// before it moves the focus, and the focus that is back on the session window for a moment then is no gain.
// The inputs channel hears the lock keys each time the window gains the focus, and only then. Another program
// on the Windows layer does not answer meanwhile, which the session's look for the clipboard plug-in's
// helper window asks too at each change and gives up on only after the layer's time-out (5 s): the client
// is told each change without that wait, also the change made while the look for the one before waits.
TEST_F(SessionUnderWindowManager, ForeignMenuClientHearsEachFocusChangeOnce) {
    const Window session_x = start_shown_session(true);
    ASSERT_NE(0u, session_x);
    std::unique_ptr<OtherClient> other = open_other_client(session_x);
    ASSERT_TRUE(other);
    // The pointer over the other window: the session leaves the desktop's keys (Alt+Tab) to the window
    // manager.
    move_pointer_into(other->window);
    root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(observer().wait_for_focus(session_x));
    session_process::SilentWindowProgram silent((home / "run").string());
    ASSERT_TRUE(silent.listening()) << strerror(errno);

    session_process::ForeignMenuClient client;
    ASSERT_TRUE(client.connect((home / "run").string(), session->pid(), "Focus watch")) << strerror(errno);
    ASSERT_EQ(kFocusGained, client.next(kWaitMs)) << "not told at the connect";

    // The lock-key messages the inputs channel got so far.
    auto modifiers_heard = [&] {
        int count = 0;
        fake_spice::Message message;
        while (inputs_channel->read_message(&message, 50)) {
            count += message.type == kKeyModifiers;
        }
        return count;
    };
    modifiers_heard();
    auto activate = [&](Window target) { root_message(target, "_NET_ACTIVE_WINDOW", 2); };
    auto request = [&](Window target) { root_message(target, "_NET_ACTIVE_WINDOW", 1); };
    auto set_focus = [&](Window target) {
        XSetInputFocus(display, target, RevertToParent, CurrentTime);
        XFlush(display);
    };
    // Alt is let go once the window manager shows its window list, as a person does.
    auto switcher = [&](Window) {
        key(XK_Alt_L, true);
        key(XK_Tab, true);
        key(XK_Tab, false);
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return window_list_shown(); }));
        key(XK_Alt_L, false);
    };
    auto click = [&](Window target) { click_middle_of(target, 1); };
    struct Way {
        const char* name;
        std::function<void(Window target)> away;
        std::function<void(Window target)> back;
    };
    const Way ways[] = {
        {"the window manager's activation", activate, activate},
        {"the window switcher", switcher, switcher},
        {"an application's activation request", request, request},
        {"XSetInputFocus", set_focus, set_focus},
        {"a click on the other window, the activation back", click, activate},
    };
    for (const Way& way : ways) {
        // The silent program is asked for the helper window as the focus goes, and still waited for as it
        // comes back.
        silent.let_go();
        for (bool to_session : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << way.name << (to_session ? ", to the session" : ", to the other window"));
            const Window target = to_session ? session_x : other->window;
            (to_session ? way.back : way.away)(target);
            ASSERT_TRUE(observer().wait_for_focus(target));
            EXPECT_EQ(to_session ? kFocusGained : kFocusLost, client.next(kWaitMs));
            EXPECT_FALSE(silent.given_up()) << "told only once the session gave up on the silent program";
            // Nothing more for this change: not the opposite, nor the same again.
            EXPECT_EQ(0u, client.next(1500));
            EXPECT_EQ(to_session ? 1 : 0, modifiers_heard());
        }
    }
    EXPECT_TRUE(session->running());
}

}  // namespace
