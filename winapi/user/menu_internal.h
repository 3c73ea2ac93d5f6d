// Menus inside the layer: the X side that shows one level of a tracked menu, for the tracking loop in
// user/menu.cpp.
#pragma once

#include "winapi/winuser.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winapi_internal {

// One row of a shown menu level.
struct MenuRow {
    std::string text;         // UTF-8, the '&' marks taken out
    std::string accelerator;  // the text after a tab, drawn at the right
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    bool has_sub = false;
};

// A menu level on the screen: an override-redirect window at a screen position. GUI thread.
class MenuPopup {
public:
    virtual ~MenuPopup() {}
    // Screen rectangle.
    virtual RECT rect() const = 0;
    // The row at a screen point, -1 when none (outside, or on the border).
    virtual int row_at(int x, int y) const = 0;
    // The screen rectangle of a row.
    virtual RECT row_rect(int row) const = 0;
    // Highlights one row (-1: none) and redraws.
    virtual void select(int row) = 0;
};

// Null without an X display (the menu then runs on keys alone).
std::unique_ptr<MenuPopup> x11_open_menu_popup(const std::vector<MenuRow>& rows, int x, int y);

// Pointer input while a menu is tracked: the pointer is grabbed, and each motion, press and release comes
// here in screen coordinates. kind: 0 motion, 1 press, 2 release.
using MenuPointerSink = std::function<void(int kind, int x, int y)>;
// Grabs the pointer (and the keyboard to the owner's X window, so keys keep arriving as the owner's key
// messages) and routes pointer events to `sink`; false when there is no display.
bool x11_start_menu_input(HWND owner, MenuPointerSink sink);
void x11_end_menu_input();

// DefWindowProcW: Alt+Space (SC_KEYMENU with ' ') tracks the window's system menu at its top-left corner, a
// right click on the caption (WM_CONTEXTMENU outside the client area) at the pointer (`at`, screen
// coordinates); the command chosen is posted as WM_SYSCOMMAND.
void open_system_menu(HWND hwnd, const POINT* at = nullptr);
// The window is gone: its system menu goes with it.
void forget_window_menu(HWND hwnd);

}  // namespace winapi_internal
