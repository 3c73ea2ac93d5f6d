// Dialogs and their controls inside the layer (dialog.cpp, controls.cpp, tooltip.cpp).
#pragma once

#include "gdi/text_render.h"
#include "winapi/winuser_dialog.h"

namespace winapi_internal {

// The classes of the dialog, its controls and the tooltip, registered on first use.
void register_system_classes();

// Draws a control of a dialog into the dialog's DC (the control's rectangle in the dialog's client area).
// `pressed`: a button held down with the pointer over it; `focused`: the dialog's focus control;
// `default_button`: the button Enter clicks.
void paint_control(HDC dc, HWND dialog, HWND control, const TextFont& font, bool pressed, bool focused,
                   bool default_button);
bool is_button(HWND control);
bool is_push_button(HWND control);

// Tooltips watching the mouse messages of their tools' windows (TTF_SUBCLASS): called with every mouse
// message before it reaches its window.
void tooltip_relay(const MSG& msg);

}  // namespace winapi_internal
