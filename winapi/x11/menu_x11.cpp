// Menu levels on the X display: override-redirect windows drawn with Xft, and the pointer grab that routes
// the pointer to the menu loop while a menu is tracked.
#include "user/menu_internal.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "x11/x11_window.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace winapi_internal {
namespace {

// The Xft pattern that font() opens for every menu level.
const char* const menu_font = "sans-serif:pixelsize=14";
constexpr int border = 1;
constexpr int row_padding = 4;
// A separator row is this tall, and paint() draws its one-pixel line at height / 2, three pixels
// below its top.
constexpr int separator_height = 7;
constexpr int left_margin = 22;   // room for the check mark
constexpr int right_margin = 22;  // room for the sub-menu arrow
constexpr int accelerator_gap = 24;

// Indexes both colours_ and the wanted table in Popup::create, so the order here must match that
// table's rows; colour_count sizes both.
enum Colour { background, text, grayed_text, selected_background, selected_text, frame, colour_count };

class Popup;
// Every level whose window exists: create() adds it once its window and drawable are made, and the
// destructor removes it. handle_menu_event searches this list for Expose and button presses.
std::vector<Popup*>& live_popups() {  // GUI thread
    static auto* list = new std::vector<Popup*>;
    return *list;
}

// Set by x11_start_menu_input and cleared by x11_end_menu_input; pointer events reach pointer_sink
// only while both are set.
bool input_active = false;  // GUI thread
MenuPointerSink pointer_sink;
// Keeps handle_menu_event from being added more than once, however many menus open.
bool handler_added = false;

// The menus' font, opened on the display that draws them and closed when the menu loop ends (the display may
// be closed and opened again between two menus).
XftFont* open_font = nullptr;
Display* font_display = nullptr;

// Returns null when XftFontOpenName fails, and the open is tried again on the next call.
XftFont* font(Display* display) {
    if (open_font && font_display != display) {
        open_font = nullptr;  // went with its display
    }
    if (!open_font) {
        open_font = XftFontOpenName(display, DefaultScreen(display), menu_font);
        font_display = display;
    }
    return open_font;
}

// Frees the font only when it was opened on this display; otherwise it is just forgotten, so
// font() opens a new one next time.
void close_font(Display* display) {
    if (open_font && font_display == display) {
        XftFontClose(display, open_font);
    }
    open_font = nullptr;
    font_display = nullptr;
}

// The advance in pixels of the UTF-8 text; an empty text or a missing font gives 0.
int text_width(Display* display, const std::string& text) {
    if (text.empty() || !font(display)) {
        return 0;
    }
    XGlyphInfo info;
    XftTextExtentsUtf8(display, font(display), reinterpret_cast<const FcChar8*>(text.data()),
                       static_cast<int>(text.size()), &info);
    return info.xOff;
}

bool handle_menu_event(XEvent& event);

// One menu level: create() lays out the rows, maps the window and paints it; row_at and row_rect
// answer in screen coordinates for the menu loop.
class Popup : public MenuPopup {
public:
    Popup(Display* display, const std::vector<MenuRow>& rows) : display_(display), rows_(rows) {}
    // Frees only the allocated_ colours and whatever else exists, so a level whose create() failed
    // partway can still be destroyed.
    ~Popup() override {
        live_popups().erase(std::remove(live_popups().begin(), live_popups().end(), this),
                            live_popups().end());
        if (draw_) {
            XftDrawDestroy(draw_);
        }
        for (int i = 0; i < allocated_; ++i) {
            XftColorFree(display_, DefaultVisual(display_, screen()), DefaultColormap(display_, screen()),
                         &colours_[i]);
        }
        if (window_) {
            XDestroyWindow(display_, window_);
            XFlush(display_);
        }
    }

    bool create(int x, int y) {
        XftFont* base = font(display_);
        if (!base) {
            return false;
        }
        const XRenderColor wanted[colour_count] = {
            {0xF2F2, 0xF2F2, 0xF2F2, 0xFFFF}, {0x0000, 0x0000, 0x0000, 0xFFFF},
            {0x8080, 0x8080, 0x8080, 0xFFFF}, {0x0000, 0x7878, 0xD7D7, 0xFFFF},
            {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {0x9090, 0x9090, 0x9090, 0xFFFF},
        };
        // Stops at the first colour that cannot be allocated; allocated_ counts the ones the
        // destructor must free.
        for (const XRenderColor& colour : wanted) {
            if (!XftColorAllocValue(display_, DefaultVisual(display_, screen()),
                                    DefaultColormap(display_, screen()), &colour, &colours_[allocated_])) {
                return false;
            }
            ++allocated_;
        }
        // For example, ascent 13 and descent 4 give 13 + 4 + 2 * 4 = 25 pixels per text row.
        line_height_ = base->ascent + base->descent + 2 * row_padding;
        int widest_text = 0;
        int widest_accelerator = 0;
        int height = 2 * border;
        // tops_ is measured from inside the top border. With rows text, separator, text and a
        // 25-pixel line, height runs 2, 27, 34, 59, giving tops_ {1, 26, 33, 58} and a window 59
        // high.
        for (const MenuRow& row : rows_) {
            tops_.push_back(height - border);
            height += row.separator ? separator_height : line_height_;
            widest_text = std::max(widest_text, text_width(display_, row.text));
            widest_accelerator = std::max(widest_accelerator, text_width(display_, row.accelerator));
        }
        tops_.push_back(height - border);
        // For example, widest text 100 and widest accelerator 40 give 2 + 22 + 100 + 24 + 40 + 22
        // = 210; with no accelerators the gap is dropped and the width is 146.
        width_ = 2 * border + left_margin + widest_text + (widest_accelerator ? accelerator_gap : 0) +
                 widest_accelerator + right_margin;
        width_ = std::max(width_, 80);
        // An empty menu is still 6 pixels high.
        height_ = std::max(height, 2 * border + 4);
        // Every accelerator starts in this one column, after the widest text and the gap.
        accelerator_left_ = border + left_margin + widest_text + accelerator_gap;

        // Kept on the screen: moved left and up when it would run past the right or bottom edge.
        int screen_width = DisplayWidth(display_, screen());
        int screen_height = DisplayHeight(display_, screen());
        // For example, on a 1920-wide screen a 210-wide level asked for at x 1800 goes to 1710; a
        // level wider than the screen starts at 0.
        x_ = std::max(0, std::min(x, screen_width - width_));
        y_ = std::max(0, std::min(y, screen_height - height_));

        XSetWindowAttributes attributes{};
        // Override-redirect keeps the window manager from placing or framing the level; only
        // exposure is selected on it here.
        attributes.override_redirect = True;
        attributes.save_under = True;
        attributes.event_mask = ExposureMask;
        attributes.background_pixel = colours_[background].pixel;
        window_ =
            XCreateWindow(display_, RootWindow(display_, screen()), x_, y_, static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBackPixel, &attributes);
        if (!window_) {
            return false;
        }
        draw_ = XftDrawCreate(display_, window_, DefaultVisual(display_, screen()),
                              DefaultColormap(display_, screen()));
        if (!draw_) {
            return false;
        }
        XStoreName(display_, window_, "KtwMenu");
        x11_name_window(display_, window_);
        // Listed only once window_ and draw_ exist, so handle_menu_event never paints a level
        // without them.
        live_popups().push_back(this);
        XMapRaised(display_, window_);
        paint();
        XFlush(display_);
        return true;
    }

    RECT rect() const override { return RECT{x_, y_, x_ + width_, y_ + height_}; }

    // Takes screen coordinates; a separator returns its own index, and a point on the frame or
    // below the last row gives -1.
    int row_at(int x, int y) const override {
        int local_x = x - x_;
        int local_y = y - y_ - border;
        if (local_x < border || local_x >= width_ - border || local_y < 0) {
            return -1;
        }
        for (size_t i = 0; i < rows_.size(); ++i) {
            if (local_y >= tops_[i] && local_y < tops_[i + 1]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // The row's full width, frame included; an index out of range gives the whole level.
    RECT row_rect(int row) const override {
        if (row < 0 || static_cast<size_t>(row) >= rows_.size()) {
            return rect();
        }
        return RECT{x_, y_ + border + tops_[row], x_ + width_, y_ + border + tops_[row + 1]};
    }

    // Repaints only on a change; -1 leaves no row highlighted.
    void select(int row) override {
        if (row == selected_) {
            return;
        }
        selected_ = row;
        paint();
        XFlush(display_);
    }

    Window window() const { return window_; }

    // Repaints the whole window each time: the frame colour fills it, then the background covers
    // all but the border.
    void paint() {
        XftDrawRect(draw_, &colours_[frame], 0, 0, static_cast<unsigned>(width_),
                    static_cast<unsigned>(height_));
        XftDrawRect(draw_, &colours_[background], border, border, static_cast<unsigned>(width_ - 2 * border),
                    static_cast<unsigned>(height_ - 2 * border));
        XftFont* base = font(display_);
        for (size_t i = 0; i < rows_.size(); ++i) {
            const MenuRow& row = rows_[i];
            int top = border + tops_[i];
            int height = tops_[i + 1] - tops_[i];
            if (row.separator) {
                XftDrawRect(draw_, &colours_[frame], border + 4, top + height / 2,
                            static_cast<unsigned>(width_ - 2 * border - 8), 1);
                continue;
            }
            bool selected = static_cast<int>(i) == selected_;
            if (selected) {
                XftDrawRect(draw_, &colours_[selected_background], border, top,
                            static_cast<unsigned>(width_ - 2 * border), static_cast<unsigned>(height));
            }
            // A grayed row stays gray where it is selected, as it cannot be chosen.
            XftColor* ink = row.grayed ? &colours_[grayed_text]
                            : selected ? &colours_[selected_text]
                                       : &colours_[text];
            // The text sits row_padding below the row's top, measured to the top of its ascent.
            int baseline = top + row_padding + base->ascent;
            auto put = [&](int x, const std::string& words) {
                XftDrawStringUtf8(draw_, ink, base, x, baseline,
                                  reinterpret_cast<const FcChar8*>(words.data()),
                                  static_cast<int>(words.size()));
            };
            if (row.checked) {
                put(border + 6, "\xE2\x9C\x93");  // check mark
            }
            put(border + left_margin, row.text);
            if (!row.accelerator.empty()) {
                put(accelerator_left_, row.accelerator);
            }
            if (row.has_sub) {
                // Drawn inside the right margin, 6 pixels in from its start.
                put(width_ - border - right_margin + 6, "\xE2\x96\xB8");  // small right-pointing triangle
            }
        }
    }

private:
    int screen() const { return DefaultScreen(display_); }

    Display* display_;
    std::vector<MenuRow> rows_;
    std::vector<int> tops_;  // row tops inside the frame, plus the end
    Window window_ = 0;
    XftDraw* draw_ = nullptr;
    XftColor colours_[colour_count]{};
    // How many entries of colours_, from the first, were allocated.
    int allocated_ = 0;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    int line_height_ = 0;
    int accelerator_left_ = 0;
    // -1 while no row is highlighted.
    int selected_ = -1;
};

// Returns true when the event was a menu's. An Expose on a level is taken even when more follow,
// but paints only on the last of the series (count 0).
bool handle_menu_event(XEvent& event) {
    if (event.type == Expose) {
        for (Popup* popup : live_popups()) {
            if (popup->window() == event.xexpose.window) {
                if (event.xexpose.count == 0) {
                    popup->paint();
                }
                return true;
            }
        }
        return false;
    }
    if (!input_active || !pointer_sink) {
        return false;
    }
    switch (event.type) {
        case MotionNotify:
            // The sink gets 0 for motion, 1 for a press and 2 for a release, always with root
            // coordinates.
            pointer_sink(0, event.xmotion.x_root, event.xmotion.y_root);
            return true;
        case ButtonPress: {
            // A press outside every level closes the menu and goes on to the window under the pointer, which
            // gets it (and the focus, from the window manager) as if no menu had been open.
            bool inside = false;
            // Each level's rect has exclusive right and bottom edges, so a press on the pixel just
            // past a level counts as outside.
            for (Popup* popup : live_popups()) {
                const RECT area = popup->rect();
                inside = inside || (event.xbutton.x_root >= area.left && event.xbutton.x_root < area.right &&
                                    event.xbutton.y_root >= area.top && event.xbutton.y_root < area.bottom);
            }
            // The sink sees the press before x11_menu_button_handled is told whether it fell
            // outside every level.
            pointer_sink(1, event.xbutton.x_root, event.xbutton.y_root);
            x11_menu_button_handled(event.xany.display, !inside);
            return true;
        }
        case ButtonRelease:
            pointer_sink(2, event.xbutton.x_root, event.xbutton.y_root);
            // A release is never passed on as outside.
            x11_menu_button_handled(event.xany.display, false);
            return true;
        default:
            return false;
    }
}

void add_handler() {
    if (!handler_added) {
        handler_added = true;
        x11_add_event_handler(handle_menu_event);
    }
}

}  // namespace

// Null when there is no display or create() fails; the failed Popup is destroyed here and frees
// what create() got.
std::unique_ptr<MenuPopup> x11_open_menu_popup(const std::vector<MenuRow>& rows, int x, int y) {
    Display* display = x11_display();
    if (!display) {
        return nullptr;
    }
    add_handler();
    auto popup = std::make_unique<Popup>(display, rows);
    if (!popup->create(x, y)) {
        return nullptr;
    }
    return popup;
}

bool x11_start_menu_input(HWND owner, MenuPointerSink sink) {
    Display* display = x11_display();
    if (!display) {
        return false;
    }
    add_handler();
    // Replaces any earlier sink; the grabs start on the owner's X window.
    pointer_sink = std::move(sink);
    input_active = true;
    x11_start_menu_grabs(display, x11_window_of(owner));
    XFlush(display);
    return true;
}

void x11_end_menu_input() {
    Display* display = x11_display();
    // Cleared even without a display, so no later event reaches the old sink; the font is closed
    // here, so the next menu opens it again on its own display.
    input_active = false;
    pointer_sink = nullptr;
    if (!display) {
        return;
    }
    x11_end_menu_grabs(display);
    close_font(display);
    XFlush(display);
}

}  // namespace winapi_internal
