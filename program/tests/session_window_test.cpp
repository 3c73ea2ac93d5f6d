// The session window under a window manager (openbox): minimized, restored and activated, full screen and
// back, its place through the restart wait, the watermark's window and the caption's pin following it, and
// the pin keeping it above.
#include "session_under_window_manager.h"

#include <cstring>

namespace {

using namespace session_wiring;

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
    // Whether the tray's next notice is `wanted`.
    auto tray_notice = [&](LPARAM wanted) {
        MSG notice{};
        session_process::wait_until(
            kWaitMs, [&] { return notice.message == 0x600; },
            [&] {
                MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0);
                while (notice.message != 0x600 && PeekMessageW(&notice, tray, 0, 0, PM_REMOVE)) {
                }
            });
        return notice.message == 0x600 && notice.lParam == wanted;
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

// Leaving full screen hides the session window and shows it again: the keyboard the session held goes with
// the hide, and is taken again once the window manager has mapped the window and given it the focus back,
// which is no failure to warn of on standard error. Another client that holds the keyboard when the session
// would take it again keeps the desktop's shortcuts from it: that is warned of, and its end told.
TEST_F(SessionUnderWindowManager, LeavingFullScreenTakesTheKeyboardAgainWithoutAWarning) {
    Session::Options options;
    options.capture_stderr = true;
    const Window session_x = start_shown_session(false, {}, {fake_spice::kCommonCapMiniHeader}, options);
    ASSERT_NE(0u, session_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(session_intercepts(session_x));
    // The session's grabs, seen without a grab of ours (which the session would take for another client's):
    // its window loses the focus to the child the keyboard is grabbed on. Whether that came once the window
    // had the focus back since the last forget().
    XSelectInput(display, session_x, FocusChangeMask);
    bool focus_back = false;
    bool grabbed = false;
    auto grabbed_again = [&] {
        XEvent event;
        while (XCheckWindowEvent(display, session_x, FocusChangeMask, &event)) {
            const XFocusChangeEvent& focus = event.xfocus;
            const bool from_outside = focus.detail != NotifyInferior && focus.detail != NotifyPointer;
            if (event.type == FocusIn && focus.mode != NotifyUngrab && from_outside) {
                focus_back = true;
            } else if (event.type == FocusOut && focus.mode == NotifyGrab && focus.detail == NotifyInferior) {
                grabbed = grabbed || focus_back;
            }
        }
        return grabbed;
    };
    auto forget = [&] {
        grabbed_again();
        focus_back = grabbed = false;
    };
    auto full_screen = [&](bool wanted) {
        return has_state(session_x, "_NET_WM_STATE_FULLSCREEN") == wanted && viewable(session_x);
    };
    const std::string warning = "keyboard not grabbed";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return full_screen(true); }));
        forget();
        ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
        EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return full_screen(false); }));
        EXPECT_TRUE(session_process::wait_until(kWaitMs, grabbed_again)) << "the keyboard taken again";
    }
    EXPECT_TRUE(keyboard_held_by_session());
    EXPECT_EQ(std::string::npos, session->stderr_text().find(warning)) << session->stderr_text();

    ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return full_screen(true); }));
    Display* other = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other);
    forget();
    ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
    // Taken the moment the session lets go of it.
    EXPECT_TRUE(session_process::wait_until(
        kWaitMs,
        [&] {
            return XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime) == GrabSuccess;
        },
        [] {}));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] { return full_screen(false); }));
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return session->stderr_text().find(warning) != std::string::npos;
    })) << session->stderr_text();
    XUngrabKeyboard(other, CurrentTime);
    XCloseDisplay(other);
    EXPECT_TRUE(session_process::wait_until(kWaitMs, grabbed_again)) << "the keyboard taken once it is free";
    EXPECT_TRUE(session->wait_log("keyboard grabbed after all", kWaitMs));
}

// The guest changes its mode while the session is minimized: the server makes the primary surface again at
// another size, larger or smaller. Once the window leaves the minimized state, whichever way it leaves it
// (base restore, the window manager's restore, full screen), it shows the whole new surface: its client area
// of the surface's size, or in full screen the surface centred, and of that size again after full screen. A
// window that kept its old size would show a cropped picture, or black bands.
TEST_F(SessionUnderWindowManager, WindowTakesThePrimarySurfaceMadeWhileItWasMinimized) {
    // The maker's server, which hears the minimize as its draw pause: the session's minimized state is set
    // before the pause is sent.
    const Window session_x = start_shown_session(false, {}, kMakersCommonWords);
    ASSERT_NE(0u, session_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_x, 5, 5) == kRed; }));
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XWindowAttributes shown{};
    auto full_screen = [&] { return has_state(session_x, "_NET_WM_STATE_FULLSCREEN"); };
    // Windowed, the client area is the surface: its corners in its colour.
    auto whole_surface = [&](int width, int height, uint32_t color) {
        return XGetWindowAttributes(display, session_x, &shown) && shown.map_state == IsViewable &&
               !full_screen() && shown.width == width && shown.height == height &&
               pixel(session_x, 2, 2) == color && pixel(session_x, width - 3, height - 3) == color;
    };
    // Full screen, the surface's corners centred on the screen, black beside them.
    auto centred_surface = [&](int width, int height, uint32_t color) {
        const int left = (root.width - width) / 2;
        const int top = (root.height - height) / 2;
        return XGetWindowAttributes(display, session_x, &shown) && shown.map_state == IsViewable &&
               full_screen() && pixel(session_x, left + 2, top + 2) == color &&
               pixel(session_x, left + width - 3, top + height - 3) == color &&
               pixel(session_x, left - 3, top + 2) == 0 && pixel(session_x, left + width + 2, top + 2) == 0;
    };
    auto base_minimize = [&] { EXPECT_EQ(0, remote("minimize")); };
    auto wm_minimize = [&] { root_message(session_x, "WM_CHANGE_STATE", IconicState); };
    struct Case {
        const char* name;
        int width, height;
        uint32_t color;
        bool full_screen_before;
        std::function<void()> minimize;
        std::function<void()> leave;
        bool full_screen_after;
    };
    const Case cases[] = {
        {"larger, base minimize and restore", 640, 400, kBlue, false, base_minimize,
         [&] { EXPECT_EQ(0, remote("restore")); }, false},
        {"smaller, the window manager's minimize and restore", 400, 240, 0x00FF00, false, wm_minimize,
         [&] { root_message(session_x, "_NET_ACTIVE_WINDOW", 2); }, false},
        {"larger, base minimize, full screen", 480, 360, kRed, false, base_minimize,
         [&] { EXPECT_TRUE(PostMessageW(window, 0x907, 0, 0)); }, true},
        {"smaller, base minimize from full screen, base restore", 360, 280, kBlue, true, base_minimize,
         [&] { EXPECT_EQ(0, remote("restore")); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.full_screen_before) {
            RECT now{};
            ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
            ASSERT_TRUE(
                session_process::wait_until(kWaitMs, [&] { return covers_the_screen(session_x, &now); }));
        }
        c.minimize();
        ASSERT_TRUE(display_message(kDrawPause)) << "minimized";
        ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return !viewable(session_x); }));
        display_channel->send_message(315, words({0}));
        display_channel->send_message(314, surface(0, uint32_t(c.width), uint32_t(c.height)));
        display_channel->send_message(102);
        display_channel->send_message(302, fill(0, 0, c.width, c.height, c.color));
        const std::string made =
            "screen_size:x is " + std::to_string(c.width) + ",y is " + std::to_string(c.height);
        ASSERT_TRUE(session->wait_log(made, kWaitMs)) << "the surface made while minimized";
        c.leave();
        if (c.full_screen_after) {
            EXPECT_TRUE(session_process::wait_until(
                kWaitMs, [&] { return centred_surface(c.width, c.height, c.color); }))
                << "full screen: " << (full_screen() ? "yes" : "no");
            // Out of full screen the window takes the surface's size.
            ASSERT_TRUE(PostMessageW(window, 0x907, 0, 0));
        }
        EXPECT_TRUE(
            session_process::wait_until(kWaitMs, [&] { return whole_surface(c.width, c.height, c.color); }))
            << "client area " << shown.width << "x" << shown.height << ", the surface " << c.width << "x"
            << c.height;
    }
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

// Watermark settings that come only once the session window shows (the parent sends the session block alone
// first, as a parent slow with its blocks does) show the watermark's own window (graphic type 2) at once,
// over the session's client area, where it would otherwise wait for the session window's next show.
TEST_F(SessionUnderWindowManager, WatermarkThatComesWhileTheSessionShowsIsShownAtOnce) {
    store_windowed_state();
    start_with_parent("", {}, {"--u32", "940=2"});
    link_main_with_agent();
    link_display();
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    display_channel->send_message(302, red_fill());
    const Window session_window_x = wait_client("KTWSession:0");
    ASSERT_NE(0u, session_window_x);
    HWND window = session_window();
    ASSERT_NE(nullptr, window);
    // The parent's watermark block (0x209): on, with the time; opaque red text.
    std::vector<uint8_t> block = words({0x11, 40, 0, 100});
    block.resize(320);
    std::memcpy(block.data() + 24, "FF0000", 6);
    std::memcpy(block.data() + 38, "late watermark", 14);
    COPYDATASTRUCT copy{0x209, DWORD(block.size()), block.data()};
    DWORD_PTR result = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL,
                                    kWaitMs, &result));
    ASSERT_TRUE(session->wait_log("water mark start success.", kWaitMs)) << session->log();
    const Window mark = wait_client("waterMarkWnd");
    ASSERT_NE(0u, mark) << "the watermark is not shown";
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        const RECT session_rect = client_on_screen(session_window_x);
        const RECT mark_rect = client_on_screen(mark);
        return stacked_above(mark, session_window_x) && mark_rect.left == session_rect.left &&
               mark_rect.top == session_rect.top;
    })) << "over the session's client area";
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
        // Attempts the program gave up close before their link: taken until one links.
        ASSERT_TRUE(session_process::wait_until(3 * kWaitMs, [&] {
            display_channel = server.accept_channel();
            return display_channel && display_channel->accept_link();
        }));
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

}  // namespace
