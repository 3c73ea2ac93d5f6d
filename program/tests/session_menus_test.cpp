// The running program's dialogs and menus: the restart and network dialogs as the window manager sees them
// and as they are drawn, the system menu's items as the window's state allows them, its commands reaching the
// channels whichever way it is opened, and the keys and clicks around an open menu.
#include "session_under_window_manager.h"

namespace {

using namespace session_wiring;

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

    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable;
    }));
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
    test_support::OncePerPeriod click_again(2000);
    session_process::wait_until(kWaitMs, [&] {
        if (click_again()) {
            click_middle_of(pin, 3);
        }
        std::set<Window> menus = shown_popups("KtwMenu");
        menu = menus.empty() ? 0 : *menus.begin();
        return menu != 0;
    });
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
        session_process::wait_until(kWaitMs, [&] {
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
            return found != 0;
        });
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
    session_process::wait_until(kWaitMs, [&] {
        x_window = client_window({"KTWSession"});
        XWindowAttributes attributes;
        if (x_window &&
            !(XGetWindowAttributes(display, x_window, &attributes) && attributes.map_state == IsViewable)) {
            x_window = 0;
        }
        return x_window != 0;
    });
    ASSERT_NE(0u, x_window) << "the session window is not shown";
    Window pin = 0;
    if (way.by_pin) {
        session_process::wait_until(kWaitMs, [&] {
            std::set<Window> pins = shown_popups("ktw caption pin");
            pin = pins.empty() ? 0 : *pins.begin();
            return pin != 0;
        });
        ASSERT_NE(0u, pin) << "the pin is not shown over the caption";
    }
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XSync(display, False);

    // The person's way; the window manager may still be placing the window (and the pin) when the first try
    // goes, so it is repeated until a menu shows.
    test_support::OncePerPeriod try_again(2000);
    bool opened = session_process::wait_until(kWaitMs, [&] {
        if (try_again()) {
            if (way.by_pin) {
                click_middle_of(pin, 3);
            } else {
                press({XK_Control_L, XK_Alt_L, XK_space});
            }
        }
        return menu_shown();
    });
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

}  // namespace
