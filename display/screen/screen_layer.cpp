/*
 * Attaching and detaching a layer are handed to the main loop as synchronous events while the
 * calling thread waits. The layer's area is kept under its area lock. Every area change
 * invalidates the affected part of the attached screen and then calls on_layer_changed. During a
 * repaint, begin_update takes the layer's share of the direct and composite regions, from the top
 * layer down, and shrinks what is left for the layers below it.
 */
#include "display/screen/screen_layer.h"

#include "app/application_interface.h"
#include "app/session_screen.h"
#include "codecs/mix_wrapper.h"
#include "display/screen/red_screen.h"
#include "platform/session_block.h"
#include "runtime/event.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace {

// Runs attach_to_screen_now on the main loop. The waiting caller reads the event's failed() result
// to decide whether to throw.
class AttachLayerEvent : public SyncEvent {
public:
    AttachLayerEvent(ApplicationInterface& app, ScreenLayer& layer, int screen_id)
        : _app(app), _layer(layer), _screen_id(screen_id) {}

protected:
    void do_response(AbstractProcessLoop&) override { _layer.attach_to_screen_now(_app, _screen_id); }

private:
    ApplicationInterface& _app;
    ScreenLayer& _layer;
    int _screen_id;
};

class DetachLayerEvent : public SyncEvent {
public:
    explicit DetachLayerEvent(ScreenLayer& layer) : _layer(layer) {}

protected:
    void do_response(AbstractProcessLoop&) override { _layer.detach_from_screen_now(); }

private:
    ScreenLayer& _layer;
};

pixman_box32_t box_of(const RECT& rect) {
    return pixman_box32_t{rect.left, rect.top, rect.right, rect.bottom};
}

}  // namespace

ScreenLayer::ScreenLayer(int z_order, bool opaque) : _screen(nullptr), _z_order(z_order), _opaque(opaque) {
    pixman_region32_init(&_area);
    pixman_region32_init(&_direct_area);
    pixman_region32_init(&_composite_area);
}

ScreenLayer::~ScreenLayer() {
    if (_screen) {
        LOG_ERROR("layer %d destroyed while attached", _z_order);
    }
    pixman_region32_fini(&_area);
    pixman_region32_fini(&_direct_area);
    pixman_region32_fini(&_composite_area);
}

void ScreenLayer::attach_to_screen(ApplicationInterface& app, int screen_id) {
    if (_screen) {
        return;
    }
    // The event is ref-counted: it is read after wait() and only then unreffed, so it stays alive
    // while failed() is checked.
    auto* event = new AttachLayerEvent(app, *this, screen_id);
    app.main_loop().push_event(event);
    event->wait();
    bool failed = event->failed();
    event->unref();
    if (failed) {
        THROW("attach failed");
    }
}

void ScreenLayer::attach_to_screen_now(ApplicationInterface& app, int screen_id) {
    if (_screen) {
        return;
    }
    // get_screen hands back a reference that this code must drop. It is unreffed both when
    // attach_layer throws and when it succeeds, so neither path leaks it.
    SessionScreen* screen = app.get_screen(screen_id);
    if (!screen) {
        THROW("no screen %d", screen_id);
    }
    try {
        screen->attach_layer(*this);
    } catch (...) {
        screen->unref();
        throw;
    }
    screen->unref();  // the layer holds its own reference now
}

void ScreenLayer::detach_from_screen_now() {
    if (RedScreen* screen = _screen) {
        screen->detach_layer(*this);
    }
}

void ScreenLayer::detach_from_screen(ApplicationInterface& app) {
    if (!_screen) {
        return;
    }
    auto* event = new DetachLayerEvent(*this);
    app.main_loop().push_event(event);
    event->wait();
    bool failed = event->failed();
    event->unref();
    if (failed) {
        THROW("detach failed");
    }
}

uint64_t ScreenLayer::invalidate_rect(const RECT& rect, bool urgent) {
    // _screen is read once into a local, so the null test and the call use the same pointer even
    // if another thread detaches the layer in between.
    RedScreen* screen = _screen;
    return screen ? screen->invalidate_rect(rect, urgent) : 0;
}

void ScreenLayer::invalidate_locked() {
    RedScreen* screen = _screen;
    if (!screen) {
        return;
    }
    // Each rectangle of the area is invalidated separately and non-urgently. An empty area
    // invalidates nothing.
    int count;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&_area, &count);
    for (int i = 0; i < count; i++) {
        screen->invalidate_rect(RECT{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2}, false);
    }
}

void ScreenLayer::invalidate() {
    Lock lock(_area_lock);
    invalidate_locked();
}

void ScreenLayer::notify_changed() {
    RedScreen* screen = _screen;
    if (screen) {
        screen->on_layer_changed();
    }
}

void ScreenLayer::set_area(const pixman_region32_t& area) {
    Lock lock(_area_lock);
    // Invalidating before and after the copy repaints both the part the layer stops covering and
    // the part it newly covers.
    invalidate_locked();
    pixman_region32_copy(&_area, const_cast<pixman_region32_t*>(&area));
    invalidate_locked();
    notify_changed();
}

void ScreenLayer::clear_area() {
    Lock lock(_area_lock);
    invalidate_locked();
    pixman_region32_clear(&_area);
    notify_changed();
}

void ScreenLayer::set_rect_area(const RECT& rect) {
    Lock lock(_area_lock);
    invalidate_locked();
    // The old region is finalized and a fresh one built from the single box, replacing the area
    // outright.
    pixman_region32_fini(&_area);
    pixman_box32_t box = box_of(rect);
    pixman_region32_init_rects(&_area, &box, 1);
    invalidate_locked();
    notify_changed();
}

void ScreenLayer::add_rect_area(const RECT& rect) {
    Lock lock(_area_lock);
    // An empty or inverted rectangle adds nothing, but the screen is still notified.
    if (rect.left < rect.right && rect.top < rect.bottom) {
        pixman_region32_union_rect(&_area, &_area, rect.left, rect.top, unsigned(rect.right - rect.left),
                                   unsigned(rect.bottom - rect.top));
    }
    notify_changed();
}

void ScreenLayer::remove_rect_area(const RECT& rect) {
    Lock lock(_area_lock);
    // The whole area is invalidated before the subtraction, so the removed part gets repainted by
    // the layers beneath.
    invalidate_locked();
    pixman_region32_t removed;
    pixman_box32_t box = box_of(rect);
    pixman_region32_init_rects(&removed, &box, 1);
    pixman_region32_subtract(&_area, &_area, &removed);
    pixman_region32_fini(&removed);
    notify_changed();
}

bool ScreenLayer::contains_point(int x, int y) {
    Lock lock(_area_lock);
    uint32_t graphic_type = SessionBlock::u32(SessionBlock::GRAPHIC_TYPE);
    // Graphic types 0, 1 and 3 use the area. Any other type claims every point.
    if (graphic_type != 0 && graphic_type != 1 && graphic_type != 3) {
        return true;  // 3D host rendering draws the whole window
    }
    if (MixWrapper::get_instance().active()) {
        return true;  // so does the video plug-in, at its own size
    }
    return pixman_region32_contains_point(&_area, x, y, nullptr);
}

void ScreenLayer::copy_area(pixman_region32_t& out) {
    Lock lock(_area_lock);
    pixman_region32_copy(&out, &_area);
}

void ScreenLayer::begin_update(pixman_region32_t& direct_region, pixman_region32_t& composite_region) {
    Lock lock(_area_lock);
    // Worked example with an area spanning x 0..100, a direct region over 0..50 and a composite
    // region over 50..200. The layer first takes direct 0..50 and composite 50..100, and the
    // direct region left for lower layers becomes empty. If the layer is opaque, the composite
    // region left below shrinks to 100..200. If it is not opaque, the caller's composite region
    // grows to 0..200. The layer's composite share becomes 0..100 and its direct share is cleared.
    // Lower layers are then drawn under it through the pixmap.
    pixman_region32_intersect(&_direct_area, &_area, &direct_region);
    pixman_region32_intersect(&_composite_area, &_area, &composite_region);
    pixman_region32_subtract(&direct_region, &direct_region, &_direct_area);
    if (_opaque) {
        pixman_region32_subtract(&composite_region, &composite_region, &_composite_area);
    } else {
        pixman_region32_union(&composite_region, &composite_region, &_direct_area);
        pixman_region32_union(&_composite_area, &_composite_area, &_direct_area);
        pixman_region32_clear(&_direct_area);
    }
}
