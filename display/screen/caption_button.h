// Buttons of our own in the session window's caption, left of its three standard buttons: one, id 1, the
// stay-on-top pin. Pressing it toggles whether the session window is top-most and swaps its pictures; its
// tooltip is string 134 ("置顶").
//
// Under X11 the window manager draws the frame, so no non-client message reaches the window. The pin is a
// small undecorated window of its own, owned by the session window, over the caption strip above the session
// window's client area (beside the frame's own buttons); like any owned window it lies right above the
// session window in the stacking order. It turns its mouse messages into the non-client messages of the
// caption logic, which sees them as it would see them from the frame. Everything runs on the main thread.
#pragma once

#include "winapi/windows.h"

#include <vector>

class ApplicationInterface;

class CaptionButton {
public:
    static const UINT MSG_BUTTON_CLICKED = WM_USER + 1;
    static const COLORREF TRANSPARENT_COLOUR = RGB(255, 0, 255);

    // The process-wide component, null while none is attached.
    static CaptionButton* current();

    explicit CaptionButton(ApplicationInterface* app = nullptr) : _app(app) {}
    ~CaptionButton() { Detach(); }
    CaptionButton(const CaptionButton&) = delete;
    CaptionButton& operator=(const CaptionButton&) = delete;

    // Subclasses the window, makes the tooltip and the pin's own window.
    bool Attach(HWND window);
    void Detach();
    // Nothing when a button with id 1 exists already; a missing hot picture is the normal one.
    bool AddButton(int id, HBITMAP normal, HBITMAP hot);
    void SetButtonImages(HBITMAP hot, HBITMAP normal);
    // The session window's set-up: the pin with its unpinned pictures.
    void AddPin();

    bool top_most() const { return _top_most; }
    int hover() const { return _hover; }
    HWND pin_window() const { return _pin; }
    // The slot of button `index` in screen coordinates.
    RECT slot(int index) const;

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

private:
    struct Button {
        int id;
        HBITMAP normal;
        HBITMAP hot;
        RECT region;  // screen coordinates
    };

    static LRESULT CALLBACK PinProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT pass_on(UINT message, WPARAM wparam, LPARAM lparam);
    int hit_test(POINT screen_point);
    void track_hover(POINT screen_point);
    void release(POINT screen_point);
    void relayout();
    void redraw();
    void paint_pin();
    void load_pictures(HBITMAP* normal, HBITMAP* hot) const;
    void add_tool(const Button& button);
    void remove_tool(const Button& button);

    ApplicationInterface* _app;
    HWND _window = nullptr;
    WNDPROC _old_proc = nullptr;
    HWND _tooltip = nullptr;
    HWND _pin = nullptr;
    DWORD _style = 0;
    DWORD _ex_style = 0;
    int _button_width = 0;
    int _button_height = 0;
    int _picture_width = 0;
    int _hover = -1;
    int _pressed = -1;
    bool _tracking = false;
    bool _top_most = false;
    int _standard_buttons = 3;
    std::vector<Button> _buttons;
};
