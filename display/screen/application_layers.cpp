/*
 * Puts the application's layers on and off a session screen and draws the sticky-key image and the
 * watermark into the screen's repaint. The watermark's window, device context and enabled flag
 * live in one process-wide record behind its own mutex: set_watermark writes them from any thread,
 * and blend_picture reads them and blends while holding that mutex. The record also names the
 * attached watermark layer, so set_watermark can invalidate it; attach registers the layer and
 * detach unregisters it before the layer leaves its screen. InfoLayer keeps its placement and
 * shown flag under _info_lock, which copy_pixels takes as well.
 */
#include "display/screen/application_layers.h"
#include "display/screen/watermark.h"

#include "app/application.h"
#include "canvas/red_drawable.h"
#include "codecs/mix_wrapper.h"
#include "display/screen/red_screen.h"
#include "platform/local_cursor.h"
#include "runtime/exception.h"
#include "runtime/log.h"

#include <algorithm>

namespace {

// The watermark's window and pixels, kept by the watermark.
struct WatermarkWindow {
    Mutex lock;
    HWND window = nullptr;
    HDC memory_dc = nullptr;
    bool enabled = false;
    WatermarkLayer* layer = nullptr;  // the layer on a screen, told when the picture changes
};

WatermarkWindow& watermark_window() {
    // A function-local static is built on the first call, and C++11 makes that first construction
    // thread-safe, so set_watermark may run first from any thread.
    static WatermarkWindow the_window;
    return the_window;
}

// pixman_region32_rectangles fills count and returns the boxes the region owns; an empty region
// gives an empty vector.
std::vector<RECT> rects_of(const pixman_region32_t& region) {
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(const_cast<pixman_region32_t*>(&region), &count);
    std::vector<RECT> rects;
    for (int i = 0; i < count; i++) {
        rects.push_back(RECT{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    }
    return rects;
}

// The common part of two rectangles; false when they do not overlap.
bool intersect(const RECT& a, const RECT& b, RECT& out) {
    // Example: {0,0,10,10} and {5,5,20,20} give {5,5,10,10} and true; {0,0,5,5} and {5,0,9,5} only
    // touch, so left 5 equals right 5 and the result is false.
    out = RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    return out.left < out.right && out.top < out.bottom;
}

}  // namespace

// ---- AppScreenLayer ----

AppScreenLayer::~AppScreenLayer() {
    // Inside a destructor this call reaches AppScreenLayer::detach, not an override, so derived
    // layers call detach in their own destructors to run their own steps.
    detach();
}

SessionScreen* AppScreenLayer::attached_screen() {
    return screen();
}

void AppScreenLayer::attach(SessionScreen& screen) {
    // A layer already on a screen is left where it is: attaching again, even to another screen,
    // does nothing.
    if (!this->screen()) {
        screen.attach_layer(*this);
    }
}

void AppScreenLayer::detach() {
    RedScreen* screen = this->screen();
    if (!screen) {
        return;
    }
    // detach_layer may throw; the exception is logged and not passed on, because the destructors
    // call detach.
    try {
        screen->detach_layer(*this);
    } catch (Exception& e) {
        LOG_WARN("layer %d not detached: %s", z_order(), e.what());
    }
}

// ---- GUIBarrier ----

GUIBarrier::GUIBarrier(int screen_id)
    : AppScreenLayer(Z_ORDER, true), _screen_id(screen_id), _cursor(new WinInactiveCursor()) {}

GUIBarrier::~GUIBarrier() {
    // Taken off the screen before the cursor is released, because on_pointer_enter may still hand
    // the cursor to the window while the layer is on a screen; the cursor is released with unref,
    // not delete.
    detach();
    _cursor->unref();
}

void GUIBarrier::on_pointer_enter(int x, int y, unsigned int buttons_state) {
    RedScreen* screen = this->screen();
    // While the screen holds the pointer captured, the window's cursor is left alone.
    if (screen && !screen->mouse_captured) {
        screen->get_window().set_cursor(_cursor, true);
    }
}

// ---- InfoLayer ----

InfoLayer::InfoLayer()
    : AppScreenLayer(Z_ORDER, false), _image_size{0, 0}, _showing(false), _offset{0, 0}, _rect{0, 0, 0, 0} {
    // When the resource fails to load, _image is null and the size stays {0,0}, so _rect is empty
    // and copy_pixels draws nothing.
    try {
        _image.reset(new AlphaImageFromRes());
        _image_size = _image->get_size();
    } catch (Exception& e) {
        LOG_WARN("no sticky-key image: %s", e.what());
        _image.reset();
    }
}

InfoLayer::~InfoLayer() {
    detach();
}

bool InfoLayer::showing() {
    Lock lock(_info_lock);
    return _showing;
}

RECT InfoLayer::image_rect() {
    Lock lock(_info_lock);
    return _rect;
}

void InfoLayer::attach(SessionScreen& screen) {
    AppScreenLayer::attach(screen);
    place();
}

void InfoLayer::on_size_changed() {
    place();
}

void InfoLayer::place() {
    RedScreen* screen = this->screen();
    if (!screen) {
        return;
    }
    // The old area is cleared first; set_info_mode adds the new rectangle again when the image is
    // shown.
    clear_area();
    bool show;
    {
        Lock lock(_info_lock);
        // Example: a 1024x768 screen and a 200x50 image give x = 412 and y = 512, so _rect is
        // {412,512,612,562}. An image wider than the screen gives a negative x.
        int x = (screen->width - _image_size.cx) / 2;
        int y = 2 * screen->height / 3;
        _offset = POINT{x, y};
        _rect = RECT{x, y, x + _image_size.cx, y + _image_size.cy};
        show = _showing;
    }
    // Called after the lock block ends, because set_info_mode takes _info_lock itself.
    set_info_mode(show);
}

void InfoLayer::set_info_mode(bool show) {
    Lock lock(_info_lock);
    // Only hide-while-hidden returns early: show-while-shown adds and invalidates the rectangle
    // again, and place relies on that after it moves the rectangle.
    if (!_showing && !show) {
        return;
    }
    _showing = show;
    if (show) {
        add_rect_area(_rect);
        invalidate_rect(_rect, false);
    } else {
        remove_rect_area(_rect);
    }
}

void InfoLayer::copy_pixels(const pixman_region32_t& region, RedDrawable& dest) {
    Lock lock(_info_lock);
    if (!_showing || !_image) {
        return;
    }
    for (const RECT& rect : rects_of(region)) {
        // Only the image's own pixels are read, whatever the region holds.
        RECT part;
        if (!intersect(rect, _rect, part)) {
            continue;
        }
        // The image's pixel is the screen point minus the offset: part.left 420 with _offset.x 412
        // reads image column 8.
        dest.blend_pixels(*_image, part.left - _offset.x, part.top - _offset.y,
                          SpiceRect{part.left, part.top, part.right, part.bottom});
    }
}

// ---- WatermarkLayer ----

WatermarkLayer::WatermarkLayer() : AppScreenLayer(Z_ORDER, false) {}

WatermarkLayer::~WatermarkLayer() {
    detach();
}

void WatermarkLayer::set_watermark(HWND window, HDC memory_dc, bool enabled) {
    WatermarkWindow& watermark = watermark_window();
    WatermarkLayer* shown_on = nullptr;
    {
        Lock lock(watermark.lock);
        watermark.window = window;
        watermark.memory_dc = memory_dc;
        watermark.enabled = enabled;
        // The layer is read in the same locked section as the new values, so the layer invalidated
        // is the one that will read them.
        shown_on = watermark.layer;
    }
    // The screen composes the new picture, and the frame around a centred full screen shows it too. While the
    // video plug-in draws the window (the watermark reaches it through its device-context call-back), the
    // layers stay out of it: composed, they would paint the session's own picture over the plug-in's.
    if (shown_on && !MixWrapper::get_instance().active()) {
        // The invalidation runs after the lock is released; the repaint it starts reaches
        // blend_picture, which takes the same lock.
        shown_on->invalidate();
        RedScreen* screen = shown_on->screen();
        if (screen && screen->has_frame_area()) {
            POINT origin = screen->get_origin();
            RECT client{};
            GetClientRect(screen->window, &client);
            // The whole client area in screen coordinates (screen point = client point - origin):
            // an origin of (100,50) and a 1280x800 client area give {-100,-50,1180,750}.
            screen->invalidate_rect(
                RECT{-origin.x, -origin.y, client.right - origin.x, client.bottom - origin.y}, false);
        }
    }
}

void WatermarkLayer::attach(SessionScreen& screen) {
    AppScreenLayer::attach(screen);
    // Sizes the area to the whole screen. The layer is registered after it is attached, and a
    // later attach replaces the registration, so the last layer attached is the one set_watermark
    // redraws.
    on_size_changed();
    WatermarkWindow& watermark = watermark_window();
    Lock lock(watermark.lock);
    watermark.layer = this;
}

void WatermarkLayer::detach() {
    {
        WatermarkWindow& watermark = watermark_window();
        Lock lock(watermark.lock);
        // Only this layer's own registration is cleared, so detaching an older layer leaves a
        // newer one registered. This runs before the layer leaves its screen.
        if (watermark.layer == this) {
            watermark.layer = nullptr;
        }
    }
    AppScreenLayer::detach();
}

void WatermarkLayer::on_size_changed() {
    RedScreen* screen = this->screen();
    if (screen) {
        set_rect_area(RECT{0, 0, screen->width, screen->height});
    }
}

void WatermarkLayer::copy_pixels(const pixman_region32_t& region, RedDrawable& dest) {
    // The picture covers the session window's client area; the screen sits in it at its origin (centred in
    // full screen), so the screen's point (x, y) shows the picture's point (x, y) + origin.
    RedScreen* screen = this->screen();
    blend_picture(region, dest, screen ? screen->get_origin() : POINT{0, 0});
}

void WatermarkLayer::copy_frame_pixels(const pixman_region32_t& frame, RedDrawable& dest) {
    blend_picture(frame, dest, POINT{0, 0});
}

void WatermarkLayer::blend_picture(const pixman_region32_t& region, RedDrawable& dest, POINT shift) {
    Lock lock(_layer_lock);
    // Held while the picture is read: the watermark replaces it only through set_watermark.
    WatermarkWindow& watermark = watermark_window();
    // Held for the whole blend, so set_watermark waits until this blend finishes with the old
    // device context.
    Lock window_lock(watermark.lock);
    _source.set_window(watermark.window);
    _source.set_dc(watermark.memory_dc);
    // IsWindow checks that the handle still names a live window, even though set_watermark was not
    // called again.
    bool active = watermark.window && IsWindow(watermark.window) && watermark.memory_dc && watermark.enabled;
    if (!active) {
        return;
    }
    SIZE size = _source.get_size();
    // Example: a 1280x800 picture and a shift of (100,50) give {-100,-50,1180,750}, so the
    // region's point (0,0) reads the picture's point (100,50).
    RECT source_rect = {-shift.x, -shift.y, size.cx - shift.x, size.cy - shift.y};
    for (const RECT& rect : rects_of(region)) {
        RECT part;
        if (intersect(rect, source_rect, part)) {
            dest.blend_pixels(_source, part.left + shift.x, part.top + shift.y,
                              SpiceRect{part.left, part.top, part.right, part.bottom});
        }
    }
}

// ---- Factories ----

void install_application_layers(ApplicationParts& parts) {
    parts.create_gui_barrier = [](Application&, int screen_id) -> ApplicationLayer* {
        return new GUIBarrier(screen_id);
    };
    parts.create_info_layer = [](Application&) -> ApplicationLayer* { return new InfoLayer(); };
    parts.create_watermark_layer = [](Application&) -> ApplicationLayer* { return new WatermarkLayer(); };
    parts.guest_address_changed = [](const std::string& ip, const std::string& mac) {
        WaterMark::instance().set_guest_addresses(ip, mac);
    };
}
