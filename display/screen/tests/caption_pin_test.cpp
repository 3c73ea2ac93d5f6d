// The caption's stay-on-top pin under a real window manager: shown over the caption strip, its tooltip on
// hover, and each click turning the session window's "above" state on and off.
#include <gtest/gtest.h>

#include "display/screen/caption_button.h"
#include "display/screen/red_screen.h"
#include "display/testing/fake_application.h"
#include "platform/session_block.h"
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/x11_observer.h"

#include <X11/Xutil.h>

#include <algorithm>

namespace {

using test_support::pump_until;
constexpr uint32_t kWaitMs = 10000;

class CaptionPin : public testing::Test {
protected:
    static void SetUpTestSuite() { test_support::open_layer_display_first(); }
    void SetUp() override {
        KTW_REQUIRE_LAYER_DISPLAY();
        SessionBlock::clear();
    }
};

}  // namespace

TEST_F(CaptionPin, HoverShowsItsTipAndClicksToggleTheAboveState) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    FakeApplication app;
    test_support::X11Observer observer;
    RedScreen* screen = new RedScreen(app, 0, "pin test %d", 320, 240);
    HWND session = screen->window;
    CaptionButton* caption = CaptionButton::current();
    ASSERT_NE(caption, nullptr);
    screen->show();
    SetWindowPos(session, nullptr, 200, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    HWND pin = caption->pin_window();
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return IsWindowVisible(pin) != FALSE; }))
        << "the pin shows over the caption";
    Window x_pin = test_support::layer_x11_window(pin);
    Window x_session = test_support::layer_x11_window(session);
    ASSERT_NE(x_pin, 0u);
    RECT pin_rect{};
    RECT session_rect{};
    GetWindowRect(pin, &pin_rect);
    GetWindowRect(session, &session_rect);
    EXPECT_LE(pin_rect.bottom, session_rect.top) << "above the client area, in the caption strip";
    EXPECT_LT(pin_rect.right, session_rect.right) << "left of the frame's own buttons";

    // It is drawn: dark pin pixels on the light face.
    XSync(test_support::layer_x11_display(), False);
    ASSERT_TRUE(pump_until(kWaitMs, [&] {
        XImage* image = XGetImage(observer.display(), x_pin, 0, 0, unsigned(pin_rect.right - pin_rect.left),
                                  unsigned(pin_rect.bottom - pin_rect.top), AllPlanes, ZPixmap);
        int dark = 0;
        for (int y = 0; image && y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                dark += (XGetPixel(image, x, y) & 0xFFFFFF) < 0x505050;
            }
        }
        if (image) {
            XDestroyImage(image);
        }
        return dark > 5;
    }));

    auto above = [&] {
        auto states = observer.states(x_session);
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
    };
    EXPECT_FALSE(above());
    // The pointer onto the pin. The window manager places the window (and the pin with it) after it is shown,
    // possibly after the pointer got there: every wait below puts the pointer back when the pin moved away.
    auto point_at_pin = [&] {
        Window child;
        int root_x = 0, root_y = 0;
        XTranslateCoordinates(observer.display(), x_pin, DefaultRootWindow(observer.display()), 11, 9,
                              &root_x, &root_y, &child);
        XTestFakeMotionEvent(observer.display(), DefaultScreen(observer.display()), root_x, root_y,
                             CurrentTime);
        XFlush(observer.display());
    };
    // Where the X server has the pointer now, not what has reached the session's queue yet: on the pin, and
    // the pin the uppermost window there. (Once the session is put above the others the pin is raised over
    // its frame again only when the session has seen the frame move: a click before that is the frame's.)
    auto pointer_on_pin = [&] {
        Display* x11 = observer.display();
        Window root, child = 0, top = 0;
        int root_x = 0, root_y = 0, x = -1, y = -1;
        unsigned mask = 0;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x11, x_pin, &attributes) ||
            !XQueryPointer(x11, DefaultRootWindow(x11), &root, &top, &root_x, &root_y, &x, &y, &mask) ||
            !XQueryPointer(x11, x_pin, &root, &child, &root_x, &root_y, &x, &y, &mask)) {
            return false;
        }
        return top == x_pin && x >= 0 && y >= 0 && x < attributes.width && y < attributes.height;
    };
    auto resting_on_pin = [&] {
        if (caption->hover() != 0 || !pointer_on_pin()) {
            point_at_pin();
            return false;
        }
        return true;
    };
    ASSERT_TRUE(pump_until(kWaitMs, resting_on_pin));
    EXPECT_TRUE(pump_until(kWaitMs, [&] {
        resting_on_pin();
        HWND tip = FindWindowW(TOOLTIPS_CLASSW, u"置顶");
        return tip && IsWindowVisible(tip);
    })) << "the tooltip";

    for (bool wanted : {true, false}) {
        ASSERT_TRUE(pump_until(kWaitMs, resting_on_pin)) << "the pointer on the pin before the click";
        XTestFakeButtonEvent(observer.display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(observer.display(), 1, False, CurrentTime);
        XFlush(observer.display());
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return caption->top_most() == wanted; }));
        EXPECT_TRUE(pump_until(kWaitMs, [&] { return above() == wanted; }))
            << "the window manager's above state";
        EXPECT_EQ((GetWindowLongW(session, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, wanted);
    }
    screen->unref();
    EXPECT_EQ(CaptionButton::current(), nullptr);
}

TEST_F(CaptionPin, ALostCaptureEndsThePressAndHoverWorksAgain) {
    FakeApplication app;
    RedScreen* screen = new RedScreen(app, 0, "pin capture %d", 320, 240);
    HWND session = screen->window;
    CaptionButton* caption = CaptionButton::current();
    ASSERT_NE(caption, nullptr);
    RECT slot = caption->slot(0);
    LPARAM on_pin = MAKELPARAM((slot.left + slot.right) / 2, (slot.top + slot.bottom) / 2);
    LPARAM away = MAKELPARAM(slot.left - 50, slot.top);

    // A press on the pin toggles the state at once and takes the capture.
    SendMessageW(session, WM_NCLBUTTONDOWN, HTCAPTION, on_pin);
    EXPECT_TRUE(caption->top_most());
    EXPECT_EQ(GetCapture(), session);
    // Another window takes the capture: the press is over.
    test_support::X11Observer observer;
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"ktw_pin_capture_thief";
    RegisterClassW(&wc);
    HWND thief = CreateWindowExW(0, u"ktw_pin_capture_thief", u"thief", WS_POPUP, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    SetCapture(thief);
    ReleaseCapture();
    // Hover follows the pointer again (while a press was thought to go on, moves over the caption were
    // ignored).
    SendMessageW(session, WM_NCMOUSEMOVE, HTCAPTION, away);
    SendMessageW(session, WM_NCMOUSEMOVE, HTCAPTION, on_pin);
    EXPECT_EQ(caption->hover(), 0);
    // A double click on the pin is the pin's; the state flips back with the next press only.
    EXPECT_EQ(SendMessageW(session, WM_NCLBUTTONDBLCLK, HTCAPTION, on_pin), 0);
    EXPECT_TRUE(caption->top_most());
    DestroyWindow(thief);
    screen->unref();
}

// The pin sits in the strip the window manager's frame has above the client area (_NET_FRAME_EXTENTS), read
// back from the X server: also where the window's top touches the screen's top, and never above the frame.
// (The move goes through the window manager's own request, as a person's drag does.)
TEST_F(CaptionPin, SitsInTheFramesCaptionStripWhereverTheWindowIs) {
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    FakeApplication app;
    test_support::X11Observer observer;
    Display* x = observer.display();
    RedScreen* screen = new RedScreen(app, 0, "pin strip %d", 320, 240);
    HWND session = screen->window;
    CaptionButton* caption = CaptionButton::current();
    ASSERT_NE(caption, nullptr);
    screen->show();
    Window x_session = test_support::layer_x11_window(session);
    Window x_pin = test_support::layer_x11_window(caption->pin_window());
    ASSERT_NE(x_pin, 0u);

    auto frame_top = [&](long* strip) {
        std::vector<long> frame = observer.frame_extents(x_session);
        *strip = frame.empty() ? 0 : frame[2];
        Window child;
        int root_x = 0, root_y = 0;
        XTranslateCoordinates(x, x_session, DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
        return root_y;  // the client area's top; the frame's is strip above it
    };
    struct Place {
        const char* name;
        int y;
    };
    // Lower down the test above sees it; at the screen's top a pin placed above the frame would be off the
    // screen.
    const Place places[] = {{"the screen's top", 0}};
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        // Moved as a person moves it: the window manager takes the frame there (_NET_MOVERESIZE_WINDOW, the
        // frame's top-left at the point).
        observer.move_frame(x_session, 100, place.y);
        long strip = 0;
        int client_top = 0, pin_top = 0, pin_height = 0;
        bool inside = pump_until(kWaitMs, [&] {
            client_top = frame_top(&strip);
            XWindowAttributes attributes{};
            Window child;
            int root_x = 0;
            if (!XGetWindowAttributes(x, x_pin, &attributes) || attributes.map_state != IsViewable) {
                return false;
            }
            XTranslateCoordinates(x, x_pin, DefaultRootWindow(x), 0, 0, &root_x, &pin_top, &child);
            pin_height = attributes.height;
            // Where the window was taken (the frame's top at y) and the pin within the strip.
            bool placed = client_top - strip == place.y;
            return placed && strip > 0 && pin_top >= client_top - strip && pin_top + pin_height <= client_top;
        });
        EXPECT_TRUE(inside) << "pin at " << pin_top << " height " << pin_height << ", client top "
                            << client_top << ", frame strip " << strip;
    }
    screen->unref();
}
