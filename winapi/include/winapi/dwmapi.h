// The Desktop Window Manager's window attributes: where a window's frame really is on the screen.
#pragma once

#include "winapi/wintypes.h"

#define DWMWA_EXTENDED_FRAME_BOUNDS 9

// DWMWA_EXTENDED_FRAME_BOUNDS: the RECT (screen coordinates) of the window with the frame the window manager
// drew around it (on X11 its _NET_FRAME_EXTENTS around the client area; the client area alone while the
// window is not framed). E_INVALIDARG for another attribute, a size other than sizeof(RECT) or a null
// buffer; E_HANDLE for a window that is not there.
HRESULT WINAPI DwmGetWindowAttribute(HWND hwnd, DWORD attribute, PVOID value, DWORD size);
