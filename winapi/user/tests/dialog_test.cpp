// Dialogs from templates, their controls and keys, string resources, tooltips, the "above" state and
// per-pixel alpha, on the private X server with a real window manager or compositing manager where it
// matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xlib.h>  // after gtest: its macros clash with gtest's names
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "gdi/text_render.h"
#include "user/window_internal.h"
#include "winapi/testing/desktop_peer.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/x11_observer.h"
#include "winapi/testing/x11_test_display.h"
#include "winapi/wingdi.h"
#include "winapi/winuser.h"
#include "winapi/winuser_dialog.h"
#include "winapi/winuser_display.h"
#include "winapi/testing/dib_section.h"

using namespace winapi_internal;

namespace {

// A template in the layout the layer reads.
class TemplateBytes {
public:
    // The header is written little-endian at fixed offsets. Style sits at bytes 0–3 and the
    // extended style at 4–7. The item count is at 8–9, starting at 0. Then come x, y, cx and cy, a
    // 0 menu and a 0 class, the title, the point size 8 and the face name.
    TemplateBytes(DWORD style, short cx, short cy, const std::u16string& title) {
        // DS_SETFONT is always set because the point size and face name are always written below;
        // the flag tells a reader to expect them.
        dword(style | DS_SETFONT);
        dword(0);
        word(0);
        word(0);
        word(0);
        word(uint16_t(cx));
        word(uint16_t(cy));
        word(0);
        word(0);
        text(title);
        word(8);
        text(u"MS Shell Dlg");
    }
    // Each item starts on a 4-byte boundary, hence the padding. It holds the style with WS_CHILD
    // added, a 0 extended style, the position and size, the id, the class, the text and a 0 for
    // the size of the creation data.
    void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom,
              const std::u16string& t) {
        while (bytes.size() % 4) {
            bytes.push_back(0);
        }
        dword(style | WS_CHILD);
        dword(0);
        word(uint16_t(x));
        word(uint16_t(y));
        word(uint16_t(cx));
        word(uint16_t(cy));
        word(id);
        // 0xFFFF says the next word is a predefined class ordinal rather than a class name; 0x0080
        // is a button and 0x0082 is a static.
        word(0xFFFF);
        word(atom);
        text(t);
        word(0);
        // Only the low byte of the count at offset 8 is raised, which keeps the header in step
        // with the items as long as there are fewer than 256.
        bytes[8]++;
    }
    std::vector<uint8_t> bytes;

private:
    void word(uint16_t v) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    void dword(uint32_t v) {
        word(uint16_t(v));
        word(uint16_t(v >> 16));
    }
    // Each UTF-16 unit is written as a word, followed by a terminating 0 word.
    void text(const std::u16string& t) {
        for (char16_t c : t) {
            word(c);
        }
        word(0);
    }
};

const DWORD kDialogStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;

// The template is a 200 x 60 dialog. It holds a white static band, a label with id 1010, a default
// OK, a Cancel and a button 1007 without WS_VISIBLE.
TemplateBytes question_template() {
    TemplateBytes t(kDialogStyle, 200, 60, u"重启vadi");
    t.item(SS_WHITERECT | WS_VISIBLE, 0, 0, 200, 40, 0xFFFF, 0x0082, u"");
    t.item(SS_LEFT | WS_VISIBLE, 10, 10, 180, 20, 1010, 0x0082, u"是否重启");
    t.item(BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 80, 44, 50, 14, IDOK, 0x0080, u"确定");
    t.item(BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 140, 44, 50, 14, IDCANCEL, 0x0080, u"取消");
    // Without WS_VISIBLE this tab stop stays hidden, and later checks show it takes neither a
    // click nor a Tab.
    t.item(BS_PUSHBUTTON | WS_TABSTOP, 10, 44, 50, 14, 1007, 0x0080, u"hidden");
    return t;
}

// The control ids from WM_COMMAND, in the order they came; SetUp clears the list before each test.
std::vector<int> commands;

INT_PTR CALLBACK record_commands(HWND, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_COMMAND) {
        commands.push_back(LOWORD(wparam));
        return TRUE;
    }
    // Returning the white stock brush paints the statics white, which the pixel check of the label
    // relies on.
    if (message == WM_CTLCOLORSTATIC) {
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    }
    // TRUE only for WM_INITDIALOG; every other message is left to the default handling.
    return message == WM_INITDIALOG;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        display_ = test_support::fresh_x11_display();
        ASSERT_NE(display_, nullptr);
        commands.clear();
    }
    void TearDown() override { x11_close_display(); }

    // Up to 10 s; each turn reads what the X server sent the layer before it serves the messages.
    template <typename Done>
    bool pump_until(Done done) {
        return test_support::wait_until(10000, done, [this] {
            // XSync makes the server answer first, so the events it produced are already queued
            // when x11_pump_events reads them.
            XSync(display_, False);
            x11_pump_events();
            test_support::pump_turn();
        });
    }

    // Centre of a control in its dialog's client area.
    POINT centre_of(HWND control) {
        RECT r{};
        GetWindowRect(control, &r);
        POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        // GetWindowRect gives screen coordinates, and converting with the parent gives the
        // dialog's client coordinates the clicks use.
        ScreenToClient(GetParent(control), &centre);
        return centre;
    }

    // The window's X window once the window manager has mapped it (0 when it never is).
    Window mapped(HWND hwnd) {
        Window x_window = x11_window_of(hwnd);
        bool viewable = pump_until([&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(display_, x_window, &attributes) &&
                   attributes.map_state == IsViewable;
        });
        // If the window is not viewable within 10 s, the result is 0.
        return viewable ? x_window : 0;
    }

    // Moves the pointer to a point of the window's client area.
    void move_to(Display* peer, Window x_window, int x, int y) {
        Window child;
        int root_x, root_y;
        // XTestFakeMotionEvent takes root coordinates, so the client point is first translated to
        // the root window.
        XTranslateCoordinates(peer, x_window, DefaultRootWindow(peer), x, y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(peer, DefaultScreen(peer), root_x, root_y, CurrentTime);
        XFlush(peer);
    }

    Display* display_ = nullptr;
};

}  // namespace

TEST(DialogTemplates, MalformedOrUnsupportedTemplatesAreRefused) {
    std::vector<uint8_t> good = question_template().bytes;
    // The whole template is accepted, which shows the cuts below fail only because bytes are
    // missing.
    EXPECT_TRUE(KtwAddDialogTemplate(500, good.data(), DWORD(good.size())));
    // Every cut short of the whole runs out inside a header, a string or an item.
    for (size_t cut : {size_t(0), size_t(10), size_t(20), good.size() / 2, good.size() - 1}) {
        // The cuts fall at 0, inside the header at 10 and 20, halfway through, and one byte short
        // of the last item's final word.
        EXPECT_FALSE(KtwAddDialogTemplate(501, good.data(), DWORD(cut))) << cut;
    }
    // A class the layer does not provide (0x0081: edit).
    TemplateBytes edit(kDialogStyle, 10, 10, u"x");
    edit.item(WS_VISIBLE, 0, 0, 5, 5, 1, 0x0081, u"");
    // A template naming the edit class is refused as a whole, not created without that control.
    EXPECT_FALSE(KtwAddDialogTemplate(502, edit.bytes.data(), DWORD(edit.bytes.size())));
    // More items announced than the bytes hold.
    good[8] = 200;
    EXPECT_FALSE(KtwAddDialogTemplate(503, good.data(), DWORD(good.size())));
    // A refused template is not stored, so no dialog can be made from id 503.
    EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(503), nullptr, record_commands, 0), nullptr);
}

TEST(DialogTemplates, StringsAreCutToTheBufferOrLentWhole) {
    ASSERT_TRUE(KtwAddString(9134, u"置顶 pin"));
    WCHAR buffer[4];
    // A buffer of 4 holds 3 characters plus the terminator, so "置顶 " comes back with length 3.
    EXPECT_EQ(LoadStringW(nullptr, 9134, buffer, 4), 3);
    EXPECT_EQ(std::u16string(buffer), u"置顶 ");
    LPCWSTR whole = nullptr;
    // A buffer size of 0 makes the call store a pointer to the resource string in the buffer. The
    // pointer comes with the whole length of 6 and no terminator is promised, hence the counted
    // read below.
    EXPECT_EQ(LoadStringW(nullptr, 9134, reinterpret_cast<LPWSTR>(&whole), 0), 6);
    EXPECT_EQ(std::u16string(whole, 6), u"置顶 pin");
    buffer[0] = u'x';
    EXPECT_EQ(LoadStringW(nullptr, 9135, buffer, 4), 0);
    // For a missing id the call returns 0 and still writes an empty string.
    EXPECT_EQ(buffer[0], 0);
}

TEST(DialogText, ChineseTextFindsAFont) {
    TextFont font = text_font_for(u"MS Shell Dlg", 8, false);
    // A count of 0 means the font chosen for MS Shell Dlg covers every character of the sample.
    EXPECT_EQ(missing_glyphs(u"重启过程可能会丢失未保存的数据 置顶 网络状态", font), 0);
    EXPECT_GT(measure_text(u"置顶", font).cx, measure_text(u"x", font).cx);
}

// Chinese text at dialog size takes a Simplified Chinese face: its full stop sits low beside the character,
// where the first face holding it (a Korean one's) raised it like a degree sign.
TEST(DialogText, ChineseFullStopSitsLowAtDialogSize) {
    uint32_t* pixels = nullptr;
    HBITMAP bitmap = test_support::top_down_dib(40, 24, &pixels);
    ASSERT_NE(bitmap, nullptr);
    // White with 0 alpha, so any ink shows as a low blue channel.
    std::fill(pixels, pixels + 40 * 24, 0x00FFFFFFu);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    TextFont font = text_font_for(u"MS Shell Dlg", 8, false);
    ASSERT_TRUE(draw_text(dc, RECT{0, 0, 40, 24}, u"重。", font, RGB(0, 0, 0), TEXT_LEFT, false, false));
    // Columns left of split belong to 重 and columns right of it to the full stop.
    const int split = measure_text(u"重", font).cx;
    // The ink's top and bottom rows left of the split (the character) and right of it (the full stop).
    int top[2] = {24, 24}, bottom[2] = {-1, -1};
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
            if ((pixels[y * 40 + x] & 0xFF) < 0x80) {
                int side = x < split ? 0 : 1;
                top[side] = std::min(top[side], y);
                bottom[side] = std::max(bottom[side], y);
            }
        }
    }
    ASSERT_GE(bottom[0], 0) << "no character drawn";
    ASSERT_GE(bottom[1], 0) << "no full stop drawn";
    // Suppose the character's ink spans rows 4 to 16; its middle is then 10, so the stop's top row
    // must be below 10, for example row 14.
    EXPECT_GT(top[1], (top[0] + bottom[0]) / 2) << "the full stop is raised";
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
}

TEST_F(Dialogs, TemplateDialogDrawsItsControlsAndAnswersClicksAndKeys) {
    std::vector<uint8_t> bytes = question_template().bytes;
    ASSERT_TRUE(KtwAddDialogTemplate(600, bytes.data(), DWORD(bytes.size())));
    HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(600), nullptr, record_commands, 0);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(IsWindowVisible(dialog));

    // Dialog units become pixels of the dialog font: the controls sit where MapDialogRect puts them.
    HWND ok = GetDlgItem(dialog, IDOK);
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
    // The RECT holds x, y, cx and cy rather than two corners; MapDialogRect scales each field, so
    // right and bottom come out as the mapped width and height.
    RECT expected{140, 44, 50, 14};  // position and size, each mapped as the dialog maps them
    ASSERT_TRUE(MapDialogRect(dialog, &expected));
    RECT actual{};
    GetWindowRect(cancel, &actual);
    // The two corners are converted one at a time as POINTs, and the size is compared as right −
    // left and bottom − top.
    ScreenToClient(dialog, reinterpret_cast<POINT*>(&actual.left));
    ScreenToClient(dialog, reinterpret_cast<POINT*>(&actual.right));
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right - actual.left, expected.right);
    EXPECT_EQ(actual.bottom - actual.top, expected.bottom);
    RECT client{};
    GetClientRect(dialog, &client);
    RECT whole{0, 0, 200, 60};
    MapDialogRect(dialog, &whole);
    EXPECT_EQ(client.right, whole.right);
    // The base units of an 8-point dialog font: 6 x 13 pixels.
    EXPECT_EQ(whole.right, 300);
    // 200 × 6 / 4 gives 300 pixels, and 60 × 13 / 8 = 97.5 comes out here as 97.
    EXPECT_EQ(whole.bottom, 97);

    ASSERT_TRUE(SetDlgItemTextW(dialog, 1010, u"正在重启请稍候"));
    WCHAR text[32];
    EXPECT_EQ(GetDlgItemTextW(dialog, 1010, text, 32), 7u);
    EXPECT_EQ(std::u16string(text), u"正在重启请稍候");

    test_support::X11Observer observer;
    Window x_dialog = mapped(dialog);
    ASSERT_NE(x_dialog, 0u);
    // The UTF-8 title the X server holds matches the template's UTF-16 title.
    EXPECT_EQ(observer.title(x_dialog), "重启vadi");
    // The text is drawn: dark pixels inside the white text area.
    HWND label = GetDlgItem(dialog, 1010);
    RECT r{};
    GetWindowRect(label, &r);
    ScreenToClient(dialog, reinterpret_cast<POINT*>(&r.left));
    ScreenToClient(dialog, reinterpret_cast<POINT*>(&r.right));
    // The label is painted once it has more than 20 dark pixels and more white than dark ones
    // inside its rectangle.
    ASSERT_TRUE(pump_until([&] {
        XImage* image = XGetImage(display_, x11_window_of(dialog), r.left, r.top, unsigned(r.right - r.left),
                                  unsigned(r.bottom - r.top), AllPlanes, ZPixmap);
        if (!image) {
            return false;
        }
        int dark = 0;
        int white = 0;
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
                dark += p < 0x404040;
                white += p == 0xFFFFFF;
            }
        }
        XDestroyImage(image);
        return dark > 20 && white > dark;
    }));

    // A click on Cancel; the hidden button takes no click.
    POINT at = centre_of(GetDlgItem(dialog, 1007));
    // A click on the hidden button goes first; since it yields no command, the list ends up
    // holding only IDCANCEL.
    observer.click(x_dialog, at.x, at.y);
    at = centre_of(cancel);
    observer.click(x_dialog, at.x, at.y);
    ASSERT_TRUE(pump_until([] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<int>{IDCANCEL});

    // Keys: the click gave Cancel the focus, so Enter clicks it; Tab moves on to OK (the hidden button is
    // no stop), Enter then clicks OK, and Escape is Cancel.
    commands.clear();
    // Keys go to the X window with the focus, so none is pressed until the dialog has it.
    ASSERT_TRUE(observer.wait_for_focus(x_dialog));
    observer.press_key(XK_Return);
    ASSERT_TRUE(pump_until([] { return commands.size() == 1; }));
    // Enter clicked Cancel without moving the focus off it.
    EXPECT_EQ(KtwGetDialogFocus(dialog), cancel);
    observer.press_key(XK_Tab);
    ASSERT_TRUE(pump_until([&] { return KtwGetDialogFocus(dialog) == ok; }));
    observer.press_key(XK_Return);
    observer.press_key(XK_Escape);
    ASSERT_TRUE(pump_until([] { return commands.size() == 3; }));
    EXPECT_EQ(commands, (std::vector<int>{IDCANCEL, IDOK, IDCANCEL}));

    // EndDialog hides the dialog but does not destroy it; DestroyWindow then destroys the child
    // controls with it.
    EXPECT_TRUE(EndDialog(dialog, 7));
    EXPECT_FALSE(IsWindowVisible(dialog));
    DestroyWindow(dialog);
    EXPECT_FALSE(IsWindow(ok));
}

TEST_F(Dialogs, TopMostIsTheWindowManagersAboveState) {
    // The above state is kept by a window manager, so this test starts one as a peer.
    KTW_START_DESKTOP_PEER(wm, test_support::DesktopPeer::WINDOW_MANAGER);
    test_support::register_plain_window_class(u"dialog_test_plain");
    HWND window = CreateWindowExW(0, u"dialog_test_plain", u"above test", WS_OVERLAPPEDWINDOW, 10, 10, 200,
                                  100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    test_support::X11Observer observer;
    Window x_window = mapped(window);
    ASSERT_NE(x_window, 0u);
    auto above = [&] {
        XSync(display_, False);
        // The window's _NET_WM_STATE is read again from the server on each call.
        for (const auto& state : observer.states(x_window)) {
            if (state == "_NET_WM_STATE_ABOVE") {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(above());
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(pump_until(above));
    // HWND_TOPMOST both sets WS_EX_TOPMOST and asks the window manager for the above state.
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(pump_until([&] { return !above(); }));
    DestroyWindow(window);
}

TEST_F(Dialogs, TooltipShowsItsTextWhileThePointerRestsOnTheTool) {
    test_support::register_plain_window_class(u"dialog_test_plain");
    HWND window = CreateWindowExW(0, u"dialog_test_plain", u"tool owner", WS_POPUP, 100, 100, 200, 100,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    HWND tip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0,
                        0, 0, 0, window, nullptr, nullptr, nullptr);
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(KtwAddString(9200, u"置顶"));
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // With TTF_SUBCLASS the tooltip watches the owner's mouse messages itself, so the test only
    // has to move the pointer.
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = window;
    tool.uId = 1;
    // The tool covers client x 150 to 200 and y 0 to 30 of the owner window.
    tool.rect = RECT{150, 0, 200, 30};
    // The text is given as string resource 9200 and loaded by id.
    tool.lpszText = MAKEINTRESOURCEW(9200);
    ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)));
    EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);

    test_support::X11Observer observer;
    Window x_window = mapped(window);
    ASSERT_NE(x_window, 0u);
    // The pointer is first placed outside the tool, so moving to 170, 10 enters the tool.
    move_to(observer.display(), x_window, 10, 50);   // outside the tool
    move_to(observer.display(), x_window, 170, 10);  // inside
    ASSERT_TRUE(pump_until([&] { return IsWindowVisible(tip); }));
    EXPECT_NE(observer.wait_for_window("置顶"), 0u);
    // A click hides it.
    XTestFakeButtonEvent(observer.display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(observer.display(), 1, False, CurrentTime);
    XFlush(observer.display());
    EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(tip); }));
    DestroyWindow(tip);
    DestroyWindow(window);
}

TEST_F(Dialogs, LayeredAlphaIsBlendedByTheCompositorAndCutToShapeWithoutOne) {
    test_support::register_plain_window_class(u"dialog_test_plain");
    // 20 x 10: the left half fully transparent, the right half red at half alpha (premultiplied).
    uint32_t* pixels = nullptr;
    HBITMAP bitmap = test_support::top_down_dib(20, 10, &pixels);
    ASSERT_NE(bitmap, nullptr);
    for (int i = 0; i < 200; ++i) {
        // Each row's first 10 pixels are 0. The last 10 are 0x80800000, which is alpha 0x80 with
        // red 0x80: full red at half alpha, premultiplied.
        pixels[i] = i % 20 < 10 ? 0u : 0x80800000u;
    }
    HDC source = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(source, bitmap);
    POINT at{40, 40};
    SIZE size{20, 10};
    POINT origin{0, 0};
    // Constant alpha 255 with AC_SRC_ALPHA, so only the per-pixel alpha decides.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};

    auto make = [&] {
        HWND window =
            CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW, u"dialog_test_plain",
                            u"alpha", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ShowWindow(window, SW_SHOWNOACTIVATE);
        return window;
    };
    {
        KTW_START_DESKTOP_PEER(compositor, test_support::DesktopPeer::COMPOSITOR);
        HWND window = make();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(UpdateLayeredWindow(window, nullptr, &at, &size, source, &origin, 0, &blend, ULW_ALPHA));
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(display_, x11_window_of(window), &attributes));
        // With a compositing manager running, the window gets a 32-bit depth so the alpha can
        // reach it.
        EXPECT_EQ(attributes.depth, 32);
        XImage* image = XGetImage(display_, x11_window_of(window), 0, 0, 20, 10, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        // The premultiplied pixel is stored as given, and the transparent half stays 0.
        EXPECT_EQ(XGetPixel(image, 15, 5), 0x80800000u) << "half alpha kept";
        EXPECT_EQ(XGetPixel(image, 5, 5), 0u);
        XDestroyImage(image);
        DestroyWindow(window);
    }
    // No compositor: only the pixels with alpha show, opaque.
    HWND window = make();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(UpdateLayeredWindow(window, nullptr, &at, &size, source, &origin, 0, &blend, ULW_ALPHA));
    int count = 0, ordering = 0;
    // Without a compositor, the bounding shape keeps only pixels with alpha, so the one rectangle
    // starts at x 10 and is 10 wide.
    XRectangle* shown =
        XShapeGetRectangles(display_, x11_window_of(window), ShapeBounding, &count, &ordering);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(shown[0].x, 10);
    EXPECT_EQ(shown[0].width, 10);
    XFree(shown);
    XImage* image = XGetImage(display_, x11_window_of(window), 15, 5, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // Red 0x80 at alpha 0x80 divided back out is 0xFF, drawn opaque.
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0xFF0000u) << "un-premultiplied, opaque";
    XDestroyImage(image);
    DestroyWindow(window);
    SelectObject(source, old);
    DeleteDC(source);
    DeleteObject(bitmap);
}

TEST(DialogText, TextIsDrawnIntoTheDcsPixels) {
    uint32_t* pixels = nullptr;
    HBITMAP bitmap = test_support::top_down_dib(80, 20, &pixels);
    ASSERT_NE(bitmap, nullptr);
    std::fill(pixels, pixels + 1600, 0x00FFFFFFu);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    TextFont font = text_font_for(u"MS Shell Dlg", 8, false);
    ASSERT_TRUE(draw_text(dc, RECT{0, 0, 80, 20}, u"置顶 ok", font, RGB(0, 0, 0), TEXT_LEFT, true, false));
    int dark = 0;
    for (int i = 0; i < 1600; ++i) {
        // A pixel counts as dark when its colour is below 0x404040, and more than 10 such pixels
        // show the text reached the bitmap's own memory.
        dark += (pixels[i] & 0xFFFFFF) < 0x404040;
    }
    EXPECT_GT(dark, 10);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
}
