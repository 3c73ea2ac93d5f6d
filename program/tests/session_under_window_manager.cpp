/*
 * Helpers for tests that run the session program under a real window manager on the Xvfb display.
 * SetUp starts the window manager after the base fixture; the helpers then find clients through
 * the root's _NET_CLIENT_LIST, read their rectangles on the screen, move frames, send root client
 * messages, and probe focus and keyboard grabs. start_shown_session links the scripted server's
 * channels, sends a first picture and returns the session's client window, on which the other
 * helpers act. All queries go through the fixture's display connection.
 */
#include "session_under_window_manager.h"

namespace session_wiring {

// Returns early when the base fixture failed or skipped, so the window manager only starts for a
// running session fixture. The error handler set at the end applies to the whole process and
// ignores every X error, so a query on a window destroyed meanwhile fails instead of letting
// Xlib's default handler end the test program.
void SessionUnderWindowManager::SetUp() {
    SessionWiringTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
    wm.reset(new test_support::DesktopPeer(test_support::DesktopPeer::WINDOW_MANAGER));
    ASSERT_TRUE(wm->wait_ready()) << test_support::DesktopPeer::program(
                                         test_support::DesktopPeer::WINDOW_MANAGER)
                                  << " did not come up";
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between queries
}

// First listed client whose title matches exactly and which is viewable, or 0. A window gone
// between the list and the query fails XGetWindowAttributes and is skipped.
Window SessionUnderWindowManager::client_titled(const std::string& title) {
    for (Window window : root_windows("_NET_CLIENT_LIST")) {
        XWindowAttributes attributes;
        if (session_process::window_title(display, window) == title &&
            XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            return window;
        }
    }
    return 0;
}

// First viewable client whose transient-for hint names owner, or 0.
Window SessionUnderWindowManager::transient_of(Window owner) {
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

// The client area in root coordinates, right and bottom exclusive: a 320 x 200 window whose origin
// lies at root 100,50 gives {100, 50, 420, 250}.
RECT SessionUnderWindowManager::client_on_screen(Window window) {
    Window child;
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return RECT{x, y, x + attributes.width, y + attributes.height};
}

// Waits for the four frame extents (left, right, top, bottom), moves the frame, then waits until
// the client sits inside it at x,y: with extents 4, 4, 24, 4 and x,y = 100,50 the client must
// reach 104,74. client keeps the last rectangle read, even on failure; also, when given, must hold
// for it too.
bool SessionUnderWindowManager::move_frame_to(Window window, int x, int y, RECT* client,
                                              const std::function<bool(const RECT&)>& also) {
    if (!session_process::wait_until(kWaitMs, [&] { return observer().frame_extents(window).size() == 4; })) {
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

// Sent to the root with the substructure masks so the window manager, which redirects the root's
// substructure, receives it; the sync puts it on the wire before returning.
void SessionUnderWindowManager::root_message(Window window, const char* type, long l0, long l1) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
}

// Returns 0 when the display channel did not link.
Window SessionUnderWindowManager::start_shown_session(bool with_inputs,
                                                      const std::vector<std::string>& parent_words,
                                                      const std::vector<uint32_t>& display_common,
                                                      const Session::Options& options) {
    store_windowed_state();
    start_with_parent("{}", options, parent_words);
    link_main_with_agent();
    if (with_inputs) {
        link_display_and_inputs();
    } else {
        link_display(display_common);
    }
    if (!display_channel) {
        return 0;
    }
    // The 320 by 200 size here is the picture size that picture_centred expects.
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    // The red fill is the picture that picture_centred looks for.
    display_channel->send_message(302, red_fill());
    return wait_client("KTWSession:0");
}

// Full screen means the EWMH state and a client rectangle equal to the root's size; now is filled
// either way so callers can report it.
bool SessionUnderWindowManager::covers_the_screen(Window window, RECT* now) {
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    *now = client_on_screen(window);
    return has_state(window, "_NET_WM_STATE_FULLSCREEN") && now->left == 0 && now->top == 0 &&
           now->right == root.width && now->bottom == root.height;
}

// The picture is centred in the screen-sized window: on a 1024 x 768 root it starts at 352,284, so
// 357,289 must be red while the window's corner at 5,5 is 0.
bool SessionUnderWindowManager::picture_centred(Window window) {
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    const int left = (root.width - 320) / 2;
    const int top = (root.height - 200) / 2;
    return pixel(window, left + 5, top + 5) == kRed && pixel(window, 5, 5) == 0;
}

// Created on first use and kept for the fixture's life.
test_support::X11Observer& SessionUnderWindowManager::observer() {
    if (!observer_) {
        observer_.reset(new test_support::X11Observer);
    }
    return *observer_;
}

// Walks up the parents until the window whose parent is the root: the frame the window manager put
// the client in, or the client itself when it was not reparented. Gives 0 when a query fails or
// after 32 steps.
Window SessionUnderWindowManager::frame_of(Window window) {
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

// True only when both are root children and upper comes later than lower in root_children's order.
bool SessionUnderWindowManager::root_child_above(Window upper, Window lower) {
    std::vector<Window> order = root_children();
    auto up = std::find(order.begin(), order.end(), upper);
    auto low = std::find(order.begin(), order.end(), lower);
    return up != order.end() && low != order.end() && up > low;
}

// Searched among all root children, not the window manager's client list.
Window SessionUnderWindowManager::pin_window() {
    for (Window window : root_children()) {
        if (session_process::window_title(display, window) == "ktw caption pin") {
            return window;
        }
    }
    return 0;
}

// Reads the pin's rectangle from the root window: a pixel is dark when every channel is below
// 0x50, light when every channel is above 0xC0. Drawn needs more than five dark pixels and more
// light ones than dark; an empty rectangle is not drawn.
bool SessionUnderWindowManager::pin_drawn(Window pin) {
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

// Tries its own grab: AlreadyGrabbed means another client holds the keyboard, and a successful
// grab is released at once. Calls are spaced at least 200 ms apart, sleeping out the rest, so
// polling takes the keyboard only briefly and rarely.
bool SessionUnderWindowManager::keyboard_held_by_session() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_keyboard_look_) {
        std::this_thread::sleep_for(next_keyboard_look_ - now);
    }
    const int result =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
    }
    XSync(display, False);
    next_keyboard_look_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    return result == AlreadyGrabbed;
}

Window SessionUnderWindowManager::focused() {
    Window focus = 0;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

void SessionUnderWindowManager::move_pointer_into(Window window) {
    RECT area = client_on_screen(window);
    XTestFakeMotionEvent(display, DefaultScreen(display), (area.left + area.right) / 2,
                         (area.top + area.bottom) / 2, CurrentTime);
    XSync(display, False);
}

// Source indication 2 asks the window manager to activate the window as a pager would. The pointer
// is moved in before waiting for the session's keyboard grab.
bool SessionUnderWindowManager::session_intercepts(Window session_x) {
    root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
    if (!observer().wait_for_focus(session_x)) {
        return false;
    }
    move_pointer_into(session_x);
    return session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); });
}

// Reads the inputs channel until a message of the type comes; other messages are consumed. With
// nudge each poll moves the pointer 5 pixels, alternately left and right, so it does not drift.
bool SessionUnderWindowManager::guest_gets(uint16_t type, bool nudge) {
    int step = 5;
    return session_process::wait_until(kWaitMs, [&] {
        if (nudge) {
            XTestFakeRelativeMotionEvent(display, step = -step, 0, CurrentTime);
            XSync(display, False);
        }
        fake_spice::Message message;
        while (inputs_channel->read_message(&message, 100)) {
            if (message.type == type) {
                return true;
            }
        }
        return false;
    });
}

// A second connection, so the window's events go to another client than the tests' own. It lies
// either near the bottom-right corner, 60 pixels in from each edge, or at the session's centre
// with user-set position hints so the window manager keeps it there. On any failure a test failure
// is added and null returned.
std::unique_ptr<SessionUnderWindowManager::OtherClient> SessionUnderWindowManager::open_other_client(
    Window session_x, bool over_the_session) {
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
    other->window = XCreateSimpleWindow(other->display, DefaultRootWindow(other->display), x, y, 200, 100, 0,
                                        0, 0xFFFFFF);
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
    // Apart counts only lying right of or below the session's area.
    const bool apart = other_area.left >= session_area.right || other_area.top >= session_area.bottom;
    if (apart == over_the_session) {
        ADD_FAILURE() << (apart ? "the other window is not over the session"
                                : "the other window lies on the session");
        return nullptr;
    }
    return other;
}

}  // namespace session_wiring
