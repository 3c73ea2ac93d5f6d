/*
 * Drives one session window: it keeps layers in slots indexed by z-order, gathers invalidated
 * rectangles into a dirty region under update_lock, and repaints on the main thread through
 * begin_update, compose, draw_direct and copy_composite. A repaint is started either by an urgent
 * UpdateEvent or by the update timer, which stops itself on a tick that finds nothing dirty.
 * Pointer input goes to the topmost layer whose pointer test hits, or, while the mouse is
 * captured, to the application's mouse handler as motion relative to an anchor point. Placement
 * switches between the saved windowed position and a monitor-sized full screen, with the screen
 * centred and a frame around it. Session operations parse the start command through a lazily made
 * SessionCommand, start and notify the navigation bar, run the restart and restore dialogs and
 * post notices to the parent client.
 */
#include "display/screen/red_screen.h"
#include "display/screen/watermark.h"
#include "display/vrix_wrapper.h"
#include "platform/parent_blocks.h"
#include "transport/channel/network_stats.h"

#include "app/red_client.h"
#include "transport/channel/network_stats.h"
#include "app/standin_screen.h"

#include "app/application.h"
#include "app/application_interface.h"
#include "canvas/red_drawable.h"
#include "codecs/mix_wrapper.h"
#include "display/cursor_channel.h"
#include "display/inputs_channel.h"
#include "display/screen/keyboard_hook.h"
#include "display/screen/screen_layer.h"
#include "platform/helper_window.h"
#include "platform/local_cursor.h"
#include "platform/monitor.h"
#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/event.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Repaints the screen on the main thread; holds a reference to it until it has run.
class RedScreen::UpdateEvent : public Event {
public:
    explicit UpdateEvent(RedScreen& screen) : _screen(screen) { _screen.ref(); }
    void response(AbstractProcessLoop&) override { _screen.update(); }

protected:
    ~UpdateEvent() override { _screen.unref(); }

private:
    RedScreen& _screen;
};

class RedScreen::LayerChangedEvent : public Event {
public:
    explicit LayerChangedEvent(RedScreen& screen) : _screen(screen) { _screen.ref(); }
    void response(AbstractProcessLoop&) override {
        {
            Lock lock(_screen._layer_change_lock);
            _screen._layer_change_pending = false;
        }
        if (_screen._pointer_on_screen) {
            _screen.update_pointer_layer_changed();
        }
    }
    // An event that never runs must still clear the flag: otherwise on_layer_changed would find it
    // set and never queue another.
    void on_dropped() override {
        Lock lock(_screen._layer_change_lock);
        _screen._layer_change_pending = false;
    }

protected:
    ~LayerChangedEvent() override { _screen.unref(); }

private:
    RedScreen& _screen;
};

// Gives the screen the size of the primary surface made while its window was minimized, after the window
// left the minimized state: not from inside the step that restored it (a show, a full-screen arrangement).
class RedScreen::OwedSizeEvent : public Event {
public:
    explicit OwedSizeEvent(RedScreen& screen) : _screen(screen) { _screen.ref(); }
    void response(AbstractProcessLoop&) override { _screen.take_owed_size(); }

protected:
    ~OwedSizeEvent() override { _screen.unref(); }

private:
    RedScreen& _screen;
};

// Takes no reference on the screen: the screen owns the timer, and its destructor disarms it and
// then releases it.
class RedScreen::UpdateTimer : public Timer {
public:
    explicit UpdateTimer(RedScreen& screen) : _screen(screen) {}
    void response(AbstractProcessLoop&) override { _screen.periodic_update(); }

private:
    RedScreen& _screen;
};

namespace {

// SpiceRect is filled in the order left, top, right, bottom, which matches the box's x1, y1, x2,
// y2.
SpiceRect spice_rect_of(const pixman_box32_t& box) {
    return SpiceRect{box.x1, box.y1, box.x2, box.y2};
}

// True for the session block's graphic types 0, 1 and 3 only; enter_modal_loop forces repaints
// just for these.
bool graphic_2d() {
    uint32_t graphic_type = SessionBlock::u32(SessionBlock::GRAPHIC_TYPE);
    return graphic_type == 0 || graphic_type == 1 || graphic_type == 3;
}

}  // namespace

RedScreen::RedScreen(ApplicationInterface& app, int id, const std::string& name_format, int width, int height)
    : SessionScreen(id),
      _app(app),
      _window(new RedWindow(app, *this)),
      _update_timer(new UpdateTimer(*this)) {
    // The dirty region is initialised first, and width and height are set before
    // create_composite_area, which sizes its pixmap from them.
    pixman_region32_init(&_dirty_region);
    window = _window->hwnd();
    set_name(name_format);
    this->width = width;
    this->height = height;
    create_composite_area();
    _window->resize(width, height);
    // The guest's display follows the session window's size.
    _window->request_resolution = [&app](int, int) { app.get_client().post_display_random_set(); };
    // Seeds the windowed position so that exit_full_screen has somewhere to return to.
    _saved_position = _window->get_position();
    WinDefaultCursor* arrow = new WinDefaultCursor();
    // A throwing constructor runs no destructor, so each failure path releases by hand what has
    // been made so far (the cursors, the timer, the region) before it throws.
    if (!arrow->get_handle()) {
        arrow->unref();
        _update_timer->unref();
        pixman_region32_fini(&_dirty_region);
        THROW("create default cursor failed");
    }
    WinInactiveCursor* no = new WinInactiveCursor();
    if (!no->get_handle()) {
        no->unref();
        arrow->unref();
        _update_timer->unref();
        pixman_region32_fini(&_dirty_region);
        THROW("create inactive cursor failed");
    }
    _default_cursor = arrow;
    _inactive_cursor = no;
    _window->set_cursor(_default_cursor);
    update_menu();
    // The program's icon (resource 5), small and large.
    if (HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(5))) {
        SendMessageW(window, WM_SETICON, ICON_SMALL, LPARAM(icon));
        SendMessageW(window, WM_SETICON, ICON_BIG, LPARAM(icon));
    }
    _window->start_key_interception();
    if (id == 0) {
        // The main session window is told when the inputs and cursor channels are ready and when they go.
        InputsChannel::set_ready_window(window);
        CursorChannel::set_ready_window(window);
    }
}

RedScreen::~RedScreen() {
    // The channels stop posting to this window first; the timer is disarmed before its last
    // reference goes, and the window is dropped last, after the dialogs made over it.
    InputsChannel::clear_ready_window(window);
    CursorChannel::clear_ready_window(window);
    _window->stop_key_interception();
    release_mouse();
    _composite_area.reset();
    deactivate_timer();
    _update_timer->unref();
    // The destructor must not throw: a failure to report the screen's end is logged instead.
    try {
        _app.on_screen_destroyed(get_id(), mouse_captured);
    } catch (Exception& e) {
        LOG_ERROR("screen %d: %s", get_id(), e.what());
    }
    pixman_region32_fini(&_dirty_region);
    _default_cursor->unref();
    _inactive_cursor->unref();
    _nav_bar_watch.stop();
    _restart_dialog.destroy();
    _restart_wait_dialog.destroy();
    _network_dialog.destroy();
    _window.reset();
}

// ---- Layers ----

void RedScreen::attach_layer(ScreenLayer& layer) {
    {
        Lock lock(update_lock);
        // Each z-order owns one slot: the vector grows with empty slots up to it, and a second
        // layer with the same z-order is refused.
        size_t slot = size_t(layer.z_order());
        if (layer.z_order() < 0) {
            THROW("invalid z-order %d", layer.z_order());
        }
        if (_layers.size() <= slot) {
            _layers.resize(slot + 1, nullptr);
        }
        if (_layers[slot]) {
            THROW("layer in use");
        }
        layer.set_screen(this);
        _layers[slot] = &layer;
        // Each attached layer holds a reference on the screen, released in detach_layer.
        ref();
    }
    // The pointer is tested again outside the update lock, because the test calls into the layers.
    if (_pointer_on_screen) {
        update_pointer_layer_changed();
    }
}

void RedScreen::detach_layer(ScreenLayer& layer) {
    bool held_pointer = false;
    // The layer is told the pointer left while it is still attached.
    if (_pointer_layer == &layer) {
        layer.on_pointer_leave();
        _pointer_layer = nullptr;
        held_pointer = true;
    }
    {
        Lock lock(update_lock);
        size_t slot = size_t(layer.z_order());
        if (layer.z_order() < 0 || slot >= _layers.size() || _layers[slot] != &layer) {
            THROW("not found");
        }
        layer.set_screen(nullptr);
        _layers[slot] = nullptr;
    }
    // Here update_pointer_layer_changed returns false only when no layer is under the pointer
    // (found equals the now null _pointer_layer), so the inactive cursor is shown.
    if (held_pointer && !update_pointer_layer_changed()) {
        _window->set_cursor(_inactive_cursor, true);
    }
    unref();  // may delete this screen: nothing after it
}

void RedScreen::pre_migrate() {
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            layer->pre_migrate();
        }
    }
}

void RedScreen::post_migrate() {
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            layer->post_migrate();
        }
    }
}

// ---- Invalidation and the update timer ----

uint64_t RedScreen::invalidate_rect(const RECT& rect, bool urgent) {
    // The returned mark is the number of repaints begun so far. If it returns 4, the repaint that
    // takes this rectangle raises the mark to 5, and update then hands 5 - 1 = 4 to
    // on_update_completion, so a caller can match the completion to its invalidation.
    bool was_empty;
    bool timer_running;
    uint64_t mark;
    {
        Lock lock(update_lock);
        was_empty = !pixman_region32_not_empty(&_dirty_region);
        // The rectangle may reach left of and above the screen's origin (the frame around a centred full
        // screen); far beyond any window it is cut, so that its sizes and corners fit an int whatever it is.
        const LONG reach = LONG(1) << 30;
        const LONG left = std::clamp<LONG>(rect.left, -reach, reach);
        const LONG top = std::clamp<LONG>(rect.top, -reach, reach);
        const LONG right = std::clamp<LONG>(rect.right, -reach, reach);
        const LONG bottom = std::clamp<LONG>(rect.bottom, -reach, reach);
        if (left < right && top < bottom) {
            pixman_region32_union_rect(&_dirty_region, &_dirty_region, left, top, unsigned(right - left),
                                       unsigned(bottom - top));
        }
        mark = _update_mark;
        timer_running = _timer_running;
    }
    // Only the first rectangle put into an empty region schedules a repaint; later ones ride on
    // it. Urgent requests queue an UpdateEvent for the next loop turn; others arm the timer unless
    // it is already running, whose next tick picks them up.
    if (was_empty && (urgent || !timer_running)) {
        if (urgent) {
            auto* event = new UpdateEvent(*this);
            _app.main_loop().push_event(event);
            event->unref();
        } else {
            activate_timer();
        }
    }
    return mark;
}

void RedScreen::activate_timer() {
    {
        Lock lock(update_lock);
        if (_timer_running) {
            return;
        }
        _timer_running = true;
    }
    _app.main_loop().arm_timer(_update_timer, UPDATE_INTERVAL_MS);
}

void RedScreen::deactivate_timer() {
    {
        Lock lock(update_lock);
        _timer_running = false;
    }
    _app.main_loop().disarm_timer(_update_timer);
}

// The timer disarms itself on a tick with an empty region, except while modal-loop entries keep
// _forced_update_count above zero; then it keeps ticking.
void RedScreen::periodic_update() {
    bool empty;
    {
        Lock lock(update_lock);
        empty = !pixman_region32_not_empty(&_dirty_region);
        if (empty && _forced_update_count == 0) {
            _app.main_loop().disarm_timer(_update_timer);
            _timer_running = false;
        }
    }
    if (!empty) {
        update();
    }
}

void RedScreen::on_layer_changed() {
    // Coalesces changes: at most one LayerChangedEvent is queued at a time, and the flag is
    // cleared when it runs or is dropped.
    Lock lock(_layer_change_lock);
    if (_layer_change_pending) {
        return;
    }
    _layer_change_pending = true;
    auto* event = new LayerChangedEvent(*this);
    _app.main_loop().push_event(event);
    event->unref();
}

uint64_t RedScreen::update_mark() {
    Lock lock(update_lock);
    return _update_mark;
}

bool RedScreen::is_timer_running() {
    Lock lock(update_lock);
    return _timer_running;
}

bool RedScreen::is_dirty() {
    Lock lock(update_lock);
    return pixman_region32_not_empty(&_dirty_region);
}

void RedScreen::enter_modal_loop() {
    // Repaints are forced only where the screen draws the window itself: not under 3D host rendering, nor
    // while the video plug-in draws it.
    if (!graphic_2d() || MixWrapper::get_instance().active()) {
        return;
    }
    // The entry count records entries that raised the forced count. An entry skipped for 3D or
    // video leaves both counts as they are, and its exit then finds the entry count at zero and
    // does nothing.
    _counted_modal_entries++;
    _forced_update_count++;
    activate_timer();
}

void RedScreen::exit_modal_loop() {
    // Only an exit whose entry was counted lowers the count: otherwise it would go below zero and the timer,
    // which stops only at zero, would run for ever.
    if (_counted_modal_entries == 0) {
        return;
    }
    _counted_modal_entries--;
    _forced_update_count--;
}

// ---- Repaint ----

void RedScreen::begin_update(pixman_region32_t& direct, pixman_region32_t& composite,
                             pixman_region32_t& frame) {
    {
        // The region is taken and cleared, and the mark raised, in one locked step, so rectangles
        // invalidated from here on go to the next repaint.
        Lock lock(update_lock);
        pixman_region32_copy(&direct, &_dirty_region);
        pixman_region32_clear(&_dirty_region);
        _update_mark++;
    }
    pixman_region32_t screen_rect;
    // With a frame, the parts of the dirty region outside the screen become the frame region; the
    // direct region is then cut to the screen.
    pixman_region32_init_rect(&screen_rect, 0, 0, unsigned(width), unsigned(height));
    if (_frame_area) {
        pixman_region32_subtract(&frame, &direct, &screen_rect);
    }
    pixman_region32_intersect(&direct, &direct, &screen_rect);
    pixman_region32_fini(&screen_rect);
    // Layers get both regions in turn, from the highest z-order down to the lowest.
    for (size_t i = _layers.size(); i-- > 0;) {
        if (_layers[i]) {
            _layers[i]->begin_update(direct, composite);
        }
    }
}

void RedScreen::compose(pixman_region32_t& composite) {
    if (!_composite_area) {
        return;
    }
    // Composite boxes are cleared to 0 in the off-screen pixmap; layers are then copied in
    // ascending z-order, so higher layers land over lower ones, and each layer's composite area is
    // added to the region copied to the window.
    int count;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&composite, &count);
    for (int i = 0; i < count; i++) {
        _composite_area->fill_rect(spice_rect_of(boxes[i]), 0);
    }
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            pixman_region32_union(&composite, &composite,
                                  const_cast<pixman_region32_t*>(&layer->composite_area()));
            layer->copy_pixels(layer->composite_area(), *_composite_area);
        }
    }
}

void RedScreen::fill_window(const pixman_region32_t& region, uint32_t color) {
    int count;
    const pixman_box32_t* boxes = pixman_region32_rectangles(const_cast<pixman_region32_t*>(&region), &count);
    for (int i = 0; i < count; i++) {
        _window->fill_rect(spice_rect_of(boxes[i]), color);
    }
}

void RedScreen::draw_direct(pixman_region32_t& direct, pixman_region32_t& frame) {
    // Direct areas are filled with 0 before the layers copy their pixels.
    fill_window(direct, 0);
    if (_frame_area) {
        // The frame lies outside the screen: it is filled in window coordinates.
        POINT origin = _window->get_origin();
        _window->set_origin(0, 0);
        pixman_region32_t moved;
        pixman_region32_init(&moved);
        pixman_region32_copy(&moved, &frame);
        pixman_region32_translate(&moved, origin.x, origin.y);
        fill_window(moved, 0);
        for (ScreenLayer* layer : _layers) {
            if (layer) {
                layer->copy_frame_pixels(moved, *_window);
            }
        }
        pixman_region32_fini(&moved);
        _window->set_origin(origin.x, origin.y);
    }
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            layer->copy_pixels(layer->direct_area(), *_window);
        }
    }
    // Under anti-capture, while the application has lost focus, the whole screen is painted black
    // after the layers have drawn.
    if (SessionBlock::anti_screen_capture() && _app.focus_lost) {
        _window->fill_rect(SpiceRect{0, 0, width, height}, 0);
    }
}

void RedScreen::copy_composite(pixman_region32_t& composite) {
    if (!_composite_area) {
        return;
    }
    bool anti_capture = SessionBlock::anti_screen_capture() != 0;
    int count;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&composite, &count);
    for (int i = 0; i < count; i++) {
        // Each box is copied to the same coordinates in the window. Under anti-capture the screen
        // is blacked out whenever the window is minimized or does not hold the keyboard focus.
        _window->copy_pixels(*_composite_area, boxes[i].x1, boxes[i].y1, spice_rect_of(boxes[i]));
        if (anti_capture && (_window->is_minimized() || GetFocus() != _window->hwnd())) {
            _window->fill_rect(SpiceRect{0, 0, width, height}, 0);
        }
    }
    if (VrixWrapper::get_instance().active()) {
        _window->fill_rect(SpiceRect{0, 0, width, height}, 0);
    }
}

void RedScreen::update() {
    // An out-of-sync screen is not repainted from layers; on_exposed_rect paints its exposed parts
    // white instead.
    if (out_of_sync) {
        return;
    }
    pixman_region32_t direct, composite, frame;
    pixman_region32_init(&direct);
    pixman_region32_init(&composite);
    pixman_region32_init(&frame);
    begin_update(direct, composite, frame);
    _window->begin_paint();
    compose(composite);
    draw_direct(direct, frame);
    copy_composite(composite);
    _window->end_paint();
    pixman_region32_fini(&direct);
    pixman_region32_fini(&composite);
    pixman_region32_fini(&frame);
    // The mark before this repaint's own increment, that is the mark returned by invalidations it
    // took.
    uint64_t mark = update_mark() - 1;
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            layer->on_update_completion(mark);
        }
    }
    // Re-arms the timer if it stopped, so the next tick decides whether it keeps running.
    activate_timer();
}

void RedScreen::on_exposed_rect(const RECT& rect) {
    if (out_of_sync) {
        _window->begin_paint();
        _window->fill_rect(SpiceRect{rect.left, rect.top, rect.right, rect.bottom}, 0xFFFFFF);
        _window->end_paint();
        return;
    }
    if (VrixWrapper::get_instance().active()) {
        return;  // the 3D plug-in draws the window
    }
    MixWrapper& video = MixWrapper::get_instance();
    if (video.active()) {
        // The video plug-in draws the window: it paints its picture again, and the layers stay out of it.
        video.restore_image();
        return;
    }
    // Exposed parts are repainted through the timer, not at once.
    invalidate_rect(rect, false);
}

void RedScreen::create_composite_area() {
    _composite_area.reset();
    // A 555 window gets a 555 pixmap; any other format gets RGB32.
    RedDrawable::Format format =
        _window->get_format() == RedDrawable::RGB16_555 ? RedDrawable::RGB16_555 : RedDrawable::RGB32;
    _composite_area.reset(new RedPixmapSw(width, height, format, true));
}

void RedScreen::notify_new_size() {
    for (ScreenLayer* layer : _layers) {
        if (layer) {
            layer->on_size_changed();
        }
    }
}

void RedScreen::resize(int width, int height) {
    {
        Lock lock(update_lock);
        this->width = width;
        this->height = height;
        create_composite_area();
    }
    // Placed without the update lock: releasing the mouse asks the layers about the pointer, and a layer's
    // area lock is always taken before the update lock.
    if (full_screen) {
        show_full_screen_on_monitor();
    } else {
        // Capture is released before the resize and taken again only when the screen is active, so
        // capture_mouse fetches its anchor point from the resized window.
        bool was_captured = mouse_captured;
        release_mouse();
        _window->resize(width, height);
        if (_active && was_captured) {
            capture_mouse();
        }
    }
    // Layers are told of the new size after the window has been placed.
    notify_new_size();
}

// ---- Placement ----

std::string format_screen_name(const std::string& format, const std::string& word, int id) {
    // Replaces only the first %s (with word) and the first %d (with id); %% becomes %, and a lone
    // trailing % or any other pair is kept. Example: format "%s-%d %d%%", word "7", id 2 gives
    // "7-2 %d%".
    std::string name;
    bool word_used = false, id_used = false;
    for (size_t i = 0; i < format.size(); i++) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            name += c;
            continue;
        }
        char conversion = format[i + 1];
        if (conversion == 's' && !word_used) {
            name += word;
            word_used = true;
            i++;
        } else if (conversion == 'd' && !id_used) {
            name += std::to_string(id);
            id_used = true;
            i++;
        } else if (conversion == '%') {
            name += '%';
            i++;
        } else {
            name += c;  // anything else stays as written
        }
    }
    return name;
}

void RedScreen::set_name(const std::string& name_format) {
    if (name_format.empty()) {
        return;  // the parent client's block brings the title later
    }
    // In debug mode the eighth word of the command line, counting the program's own name, is the VM id
    // ("debug ip A port P vmid N").
    std::string word;
    if (ApplicationInterface::debug_mode) {
        std::vector<std::string> words = split_command_line(_app.command_line());
        // With fewer than seven words the word stays empty, so %s is replaced by nothing.
        if (words.size() >= 7) {
            word = words[6];
        }
    }
    _name = format_screen_name(name_format, word, get_id());
    _window->set_title(_name);
}

void RedScreen::show() {
    {
        Lock lock(update_lock);
        _window->show(get_id());
    }
    // If a window titled as the parent's main window exists, it is shown and hidden again at once.
    if (HWND parent_main = FindWindowA(nullptr, session_command::PARENT_MAIN_TITLE)) {
        ShowWindow(parent_main, SW_SHOW);
        ShowWindow(parent_main, SW_HIDE);
    }
}

void RedScreen::hide() {
    Lock lock(update_lock);
    _window->hide();
}

void RedScreen::show_full_screen() {
    // Only the first call saves the windowed position; a repeated call while in full screen
    // changes nothing.
    if (full_screen) {
        return;
    }
    Lock lock(update_lock);
    _saved_position = _window->get_position();
    full_screen = true;
    show_full_screen_on_monitor();
}

void RedScreen::set_window_origin(int x, int y) {
    // The origin is kept for turning the mouse anchor into screen coordinates in capture_mouse and
    // relative_motion.
    _origin = POINT{x, y};
    _window->set_origin(x, y);
}

void RedScreen::show_full_screen_on_monitor() {
    // Without a monitor the window is only hidden.
    if (!monitor) {
        _window->hide();
        return;
    }
    Point position = monitor->get_position();
    Point size = monitor->get_size();
    {
        Lock lock(update_lock);
        _frame_area = false;
        pixman_region32_clear(&_dirty_region);
    }
    _window->set_type(RedWindow::TYPE_FULLSCREEN);
    _window->move_and_resize(position.x, position.y, size.x, size.y);
    out_of_sync = monitor->is_out_of_sync();
    // The video plug-in presents into the whole window from its corner: the screen is not centred then.
    if (out_of_sync || MixWrapper::get_instance().active()) {
        set_window_origin(0, 0);
    } else {
        // Centres the screen: a 1600x900 screen on a 1920x1080 monitor gets origin (160,90) and a
        // frame; a screen the monitor's size gets origin (0,0) and none.
        set_window_origin((size.x - width) / 2, (size.y - height) / 2);
        _frame_area = size.x != width || size.y != height;
    }
    show();
}

void RedScreen::exit_full_screen() {
    if (!full_screen) {
        return;
    }
    Lock lock(update_lock);
    _window->hide();
    pixman_region32_clear(&_dirty_region);
    _window->set_type(RedWindow::TYPE_NORMAL);
    // The window returns to its saved position with the current screen size.
    _window->move_and_resize(_saved_position.x, _saved_position.y, width, height);
    set_window_origin(0, 0);
    show();
    // A menu that could not be set earlier is tried again now.
    if (_has_menu_to_retry) {
        update_menu();
    }
    full_screen = false;
    out_of_sync = false;
    _frame_area = false;
}

void RedScreen::update_menu() {
    try {
        // A nonzero result or an exception marks the menu for another try on the next exit from
        // full screen.
        _has_menu_to_retry = _window->set_menu(_app.app_menu) != 0;
    } catch (Exception& e) {
        LOG_ERROR("%s", e.what());
        _has_menu_to_retry = true;
    }
}

// ---- Pointer ----

ScreenLayer* RedScreen::find_pointer_layer() {
    // Searches from the highest z-order down: the first layer whose pointer test hits wins.
    for (size_t i = _layers.size(); i-- > 0;) {
        if (_layers[i] && _layers[i]->pointer_test(_pointer_x, _pointer_y)) {
            return _layers[i];
        }
    }
    return nullptr;
}

// Returns true when the layer under the pointer changed. After the old layer's leave it searches
// again and uses that result; with no layer found and the mouse not captured, the inactive cursor
// is shown. Example: moving from layer A to a bare spot gives A a leave, clears the pointer layer
// and returns true.
bool RedScreen::update_pointer_layer_changed() {
    ScreenLayer* found = find_pointer_layer();
    if (found == _pointer_layer) {
        return false;
    }
    if (_pointer_layer) {
        _pointer_layer->on_pointer_leave();
        _pointer_layer = nullptr;
    }
    found = find_pointer_layer();
    if (found) {
        _pointer_layer = found;
        found->on_pointer_enter(_pointer_x, _pointer_y, _pointer_buttons);
        return true;
    }
    if (!mouse_captured) {
        _window->set_cursor(_inactive_cursor, true);
    }
    return true;
}

void RedScreen::on_pointer_enter(int x, int y, unsigned int buttons_state) {
    // While captured, pointer input is relative and goes to the mouse handler; entry is ignored.
    if (mouse_captured) {
        return;
    }
    _pointer_on_screen = true;
    _pointer_x = x;
    _pointer_y = y;
    _pointer_buttons = buttons_state;
    ScreenLayer* layer = find_pointer_layer();
    if (layer) {
        _pointer_layer = layer;
        layer->on_pointer_enter(x, y, buttons_state);
        if (full_screen) {
            _window->activate();
        }
    } else {
        _window->set_cursor(_inactive_cursor, true);
    }
}

void RedScreen::relative_motion(int x, int y, unsigned int buttons_state) {
    // Reports the distance from the anchor and moves the pointer back to it. Anchor (400,300),
    // event at (405,298): the handler gets (5,-2). An event at the anchor itself carries no
    // movement and is dropped.
    if (x == _mouse_anchor.x && y == _mouse_anchor.y) {
        return;
    }
    if (_app.mouse_handler) {
        _app.mouse_handler->on_mouse_motion(x - _mouse_anchor.x, y - _mouse_anchor.y, int(buttons_state));
    }
    POINT point{_mouse_anchor.x + _origin.x, _mouse_anchor.y + _origin.y};
    ClientToScreen(_window->hwnd(), &point);
    SetCursorPos(point.x, point.y);
}

void RedScreen::on_pointer_motion(int x, int y, unsigned int buttons_state) {
    if (mouse_captured) {
        relative_motion(x, y, buttons_state);
        return;
    }
    _pointer_x = x;
    _pointer_y = y;
    _pointer_buttons = buttons_state;
    // A layer that was just entered already got the coordinates with its enter, so no motion is
    // sent.
    if (update_pointer_layer_changed()) {
        return;
    }
    if (_pointer_layer) {
        _pointer_layer->on_pointer_motion(x, y, buttons_state);
    }
}

void RedScreen::on_pointer_leave() {
    if (_pointer_layer) {
        _pointer_layer->on_pointer_leave();
        _pointer_layer = nullptr;
    }
    _pointer_on_screen = false;
}

void RedScreen::on_mouse_button_press(int button, unsigned int buttons_state) {
    if (mouse_captured) {
        if (_app.mouse_handler) {
            _app.mouse_handler->on_mouse_down(button, int(buttons_state));
        }
        return;
    }
    if (_pointer_layer) {
        _pointer_layer->on_mouse_button_press(button, buttons_state);
    }
}

void RedScreen::on_mouse_button_release(int button, unsigned int buttons_state) {
    if (mouse_captured) {
        if (_app.mouse_handler) {
            _app.mouse_handler->on_mouse_up(button, int(buttons_state));
        }
        return;
    }
    if (_pointer_layer) {
        _pointer_layer->on_mouse_button_release(button, buttons_state);
    }
}

void RedScreen::capture_mouse() {
    if (mouse_captured) {
        return;
    }
    POINT anchor;
    // Without an anchor point the mouse stays uncaptured.
    if (!_window->get_mouse_anchor_point(anchor)) {
        return;
    }
    _mouse_anchor = anchor;
    // The layer under the pointer gets a leave before the cursor is hidden and moved to the anchor
    // and the window captures the mouse.
    if (_pointer_layer) {
        _pointer_layer->on_pointer_leave();
        _pointer_layer = nullptr;
    }
    _pointer_on_screen = false;
    mouse_captured = true;
    _window->hide_cursor();
    POINT point{anchor.x + _origin.x, anchor.y + _origin.y};
    ClientToScreen(_window->hwnd(), &point);
    SetCursorPos(point.x, point.y);
    _window->capture_mouse();
}

void RedScreen::release_mouse() {
    if (!mouse_captured) {
        return;
    }
    mouse_captured = false;
    _window->release_mouse();
    // After the release the pointer is tested again, so the layer now under it gets an enter.
    update_pointer_layer_changed();
}

// ---- Keys and activation ----

void RedScreen::on_key_press(int key_code, bool auto_repeat) {
    _app.on_key_down(key_code, auto_repeat);
}

void RedScreen::on_key_release(int key_code) {
    _app.on_key_up(key_code);
}

void RedScreen::on_char(uint32_t ch) {
    if (_app.key_handler) {
        _app.key_handler->on_char(ch);
    }
}

void RedScreen::on_activate() {
    _active = true;
    // This screen becomes the application's active screen and the modifier key states are synced.
    _app.active_screen = this;
    _app.sync_modifier_keys();
}

void RedScreen::on_deactivate() {
    release_mouse();
    _active = false;
    // Only the active screen clears system key interception and releases all pressed keys.
    if (_app.active_screen == this) {
        _app.sys_key_intercept_mode = false;
        _app.unpress_all();
        if (_app.active_screen->mouse_captured) {
            _app.active_screen->release_mouse();
        }
        _app.active_screen = nullptr;
    }
}

void RedScreen::on_start_key_interception() {
    // The screen's interception state is mirrored into the application, and sticky key state is
    // reset at either edge.
    _key_interception = true;
    intercepts_system_keys = true;
    _app.sys_key_intercept_mode = true;
    _app.reset_sticky();
}

void RedScreen::on_stop_key_interception() {
    _key_interception = false;
    intercepts_system_keys = false;
    _app.sys_key_intercept_mode = false;
    _app.reset_sticky();
}

void RedScreen::enter_full_screen() {
    _app.enter_full_screen();
}

// ---- Session operations: start command, parent client, dialogs and navigation bar ----

// What the start command and the parent's blocks ask of the application.
class RedScreen::CommandHost : public SessionCommandHost {
public:
    // Holds references only; it lives in the screen's _command_host and is used by the
    // SessionCommand made with it.
    CommandHost(ApplicationInterface& app, RedScreen& screen) : _app(app), _screen(screen) {}

    bool connect(const std::string& host, int port, int secure_port, const std::string& logon_user,
                 const std::string& link_password, const uint64_t* vm_id, uint32_t logon_mode,
                 const std::string& vdi_user_name) override {
        return _app.connect(host, port, secure_port, logon_user, link_password, vm_id, int(logon_mode),
                            vdi_user_name);
    }
    bool reg_read_userinfo(const SessionBlock::Bytes& block) override {
        return _app.reg_read_userinfo(block.data());
    }
    void quit() override { _app.quit(); }
    void set_debug_connect() override { _app.debug_start = 1; }
    void set_auto_logon_password(const std::string& password) override {
        _app.get_client().set_logon_password(password);
    }
    // Stops the watch, so the bar is not started again when it exits.
    void clear_nav_bar_restart() override { _screen.nav_bar_watch().stop(); }
    void add_system_hub(uint32_t vendor, uint32_t product) override {
        LOG_INFO("system hub %04x:%04x", vendor, product);
        // The hook is optional: without it the hub is only logged.
        if (Application::parts().add_system_hub) {
            Application::parts().add_system_hub(vendor, product);
        }
    }
    void watermark_settings_changed() override {
        auto settings = ParentBlocks::watermark();
        WaterMark& watermark = WaterMark::instance();
        // Missing settings are passed as null.
        watermark.SaveWaterMarkSettingInfo(settings ? &*settings : nullptr);
        const bool made = watermark.Create(_screen.window);
        // A watermark shown as a layer is attached to this screen; otherwise a watermark window
        // made now for an already visible, unminimized session window is shown at once.
        if (watermark.created() && WaterMark::UseWatermarkLayer()) {
            LOG_INFO("show watermark layer");
            _app.attach_watermark_layer(_screen);
        } else if (made && IsWindowVisible(_screen.window) && !IsIconic(_screen.window)) {
            // The watermark's window is shown with the session window's show: settings that come only once
            // the window shows (a parent slow with its blocks) would leave it hidden until the next one.
            watermark.owner_shown();
        }
        DWORD error = 0;
        // On failure the error code the call fills in is logged.
        if (!watermark.WriteWaterMarkSettingInfo2File(&error)) {
            LOG_ERROR("Creating file or writing watermark information to file failed! ErrorCode is %d.",
                      int(error));
        }
    }
    void update_watermark() override { WaterMark::instance().UpdateWaterMark(); }

private:
    ApplicationInterface& _app;
    RedScreen& _screen;
};

SessionCommand& RedScreen::session_command() {
    // The host is made first, since the command is built over it; both are made once, on first
    // use.
    if (!_command) {
        _command_host.reset(new CommandHost(_app, *this));
        _command.reset(new SessionCommand(*_command_host, window));
    }
    return *_command;
}

bool RedScreen::ParseCommand(const std::string& command_line) {
    std::vector<std::u16string> args;
    for (const std::string& word : split_command_line(command_line)) {
        // One UTF-16 unit per UTF-8 byte plus one is always enough: a UTF-8 sequence never has
        // fewer bytes than the UTF-16 units it yields. A failed conversion gives an empty
        // argument.
        std::u16string wide(word.size() + 1, u'\0');
        int length = MultiByteToWideChar(CP_UTF8, 0, word.c_str(), int(word.size()),
                                         reinterpret_cast<WCHAR*>(&wide[0]), int(wide.size()));
        wide.resize(length > 0 ? size_t(length) : 0);
        args.push_back(wide);
    }
    if (!session_command().parse_command(args)) {
        return false;
    }
    // The parent client's window and the session index that the session's notices to it carry.
    parent_window = _command->parent_window();
    session_index = _command->session_index();
    return true;
}

void RedScreen::OnCopyData(HWND sender, const COPYDATASTRUCT* data) {
    session_command().on_copy_data(window, data);
}

// Notices to the navigation bar are muted in the secure desktop mode when the session block asks for it.
bool nav_bar_muted() {
    // A muted notice is reported as delivered (1) by NotifyNavBarValue.
    return Platform::pc_in_one_mode() && SessionBlock::no_probe_notices() != 0;
}

namespace {

// Messages of the session to the parent client.
enum : UINT {
    PARENT_RESTART_WAIT_SHOWN = 0x604,
    PARENT_RESET_SUCCEEDED = 0x605,
    PARENT_FORWARD = 0x609,
};

}  // namespace

void RedScreen::set_nuvodesk_mode(bool on) {
    Platform::set_pc_in_one_mode_for_testing(on);
}

int RedScreen::NotifyNavBarValue(int code, WPARAM value) {
    if (nav_bar_muted()) {
        return 1;
    }
    // The recorded window may have been replaced by the watch after a restart; without one the
    // notice fails with 0.
    HWND bar = nav_bar::window();
    if (!bar) {
        return 0;
    }
    DWORD_PTR result = 0;
    // Nonzero when the bar answered within SEND_TIMEOUT_MS; the bar's answer itself is not used.
    return int(SendMessageTimeoutW(bar, nav_bar::MSG_NOTICE, value, LPARAM(code), SMTO_NORMAL,
                                   nav_bar::SEND_TIMEOUT_MS, &result));
}

void RedScreen::NotifyNavBar(int code) {
    NotifyNavBarValue(code, 0);
}

int RedScreen::StartNavBar() {
    std::u16string title = _command ? _command->wide_title() : std::u16string();
    // The bar is given the command's target window when it names one, otherwise this window.
    HWND target = _command && _command->nav_bar_target() ? _command->nav_bar_target() : window;
    if (!CreateNavBar(target, title)) {
        return 0;
    }
    // The watch starts only after the bar started and reported ready, and keeps it running from
    // then on.
    if (!_nav_bar_watch.Start(target, title)) {
        return 0;
    }
    // Notices 8, 5, 7 (value 1) and 6 are sent as the session flags ask, then 2, whose result is
    // returned.
    if (!_app.server_takes_ping()) {
        NotifyNavBarValue(8, 0);
    }
    if (SessionBlock::anti_screen_capture()) {
        NotifyNavBarValue(5, 0);
    }
    if (SessionBlock::restore_allowed() && SessionBlock::restore_mode() == 1) {
        NotifyNavBarValue(7, 1);
    }
    if (Platform::pc_in_one_mode() && SessionBlock::pc_in_one()) {
        NotifyNavBarValue(6, 0);
    }
    return NotifyNavBarValue(2, 0);
}

void RedScreen::end_on_request() {
    // The watch is stopped so that the bar's exit that follows does not start it again.
    InterlockedExchange(&ended_locally, 1);
    _nav_bar_watch.stop();
}

void RedScreen::OnSessionChangeDesk(int code) {
    // Code 1 asks the application to quit; code 3 ends the main loop directly with 0; unknown
    // codes are ignored.
    switch (code) {
        case 0:
            minimize();
            break;
        case 1:
            LOG_INFO("recv msg SESSION_EXIT_PROCESS,so app quit");
            end_on_request();
            _app.quit();
            break;
        case 2:
            show();
            break;
        case 3:
            end_on_request();
            LOG_ERROR(
                "recv msg TIMEOUT_EXIT_PROCESS, so ProcessLoop::quit, quit "
                "code:KTWSESSION_ERROR_CODE_SUCCESS");
            _app.main_loop().quit(0);
            break;
        default:
            break;
    }
}

void RedScreen::minimize() {
    Monitor* screen_monitor = monitor;
    bool display_changes = false;
    // A full-screen window whose monitor's registered display size differs from its current size
    // (say 1920x1080 against 1280x720) takes the first path: monitors are restored and the window
    // is marked to return to full screen on restore.
    if (_app.full_screen && screen_monitor) {
        Point registered = screen_monitor->get_register_display_size();
        Point current = screen_monitor->get_size();
        display_changes = registered.x != current.x || registered.y != current.y;
    }
    if (display_changes) {
        _app.restore_monitors();
        _app.minimized_from_full_screen = true;
        full_screen = false;
        _window->minimize();
        notify_helper_window_focus("ROZOVIriv", 1);
        _app.reg_write_userinfo_values(true, 0, 0);
        LOG_INFO("minimize lead to display change");
        return;
    }
    // In anti-capture mode the window is blacked out before it goes; while the video plug-in is active the
    // window's picture is the plug-in's, and left to it.
    if (SessionBlock::anti_screen_capture() && !MixWrapper::get_instance().active()) {
        _window->begin_paint();
        SIZE size = _window->get_size();
        _window->fill_rect(SpiceRect{0, 0, size.cx, size.cy}, 0);
        _window->end_paint();
    }
    _app.minimized_from_full_screen = false;
    _window->minimize();
    notify_helper_window_focus("ROZOVIriv", 1);
    LOG_INFO("minimize not lead to display change");
}

void RedScreen::on_minimized(bool value) {
    minimized = value;
    // Queued only on leaving the minimized state with both owed sizes positive.
    if (!value && owed_width > 0 && owed_height > 0) {
        auto* event = new OwedSizeEvent(*this);
        _app.main_loop().push_event(event);
        event->unref();
    }
}

void RedScreen::take_owed_size() {
    // Minimized again meanwhile: still owed. A surface made since, or its end, has settled it.
    if (minimized || owed_width <= 0 || owed_height <= 0) {
        return;
    }
    const int surface_width = owed_width;
    const int surface_height = owed_height;
    // The owed size is cleared and the size locked even when it matches, so it is taken once. Owed
    // 1600x900 on a 1280x720 screen resizes the screen to 1600x900.
    owed_width = 0;
    owed_height = 0;
    size_locked = true;
    if (surface_width == width && surface_height == height) {
        return;
    }
    LOG_INFO("the window takes the primary surface's %dx%d made while it was minimized", surface_width,
             surface_height);
    _app.resize_screen(this, surface_width, surface_height, 1);
}

// True when the restore changed the size or went back to full screen; false when the window
// returns to its previous state.
bool RedScreen::on_restore() {
    if (!_app.minimized_from_full_screen) {
        if (monitor) {
            Point registered = monitor->get_register_display_size();
            Point current = monitor->get_size();
            if (registered.x != current.x || registered.y != current.y) {
                _app.resize_screen(this, current.x, current.y, 1);
                return true;
            }
        }
        LOG_INFO("restore to pre-screen status");
        return false;
    }
    LOG_INFO("restore to full screen from minmize");
    _app.minimized_from_full_screen = false;
    _app.enter_full_screen();
    return true;
}

void RedScreen::restore_screen() {
    on_restore();
}

void RedScreen::LockWorkStation() {
    // Win+L typed for the desktop; the marker lets the keys past our own keyboard hook.
    BYTE win_scan = BYTE(MapVirtualKeyW(VK_LWIN, MAPVK_VK_TO_VSC));
    BYTE l_scan = BYTE(MapVirtualKeyW('L', MAPVK_VK_TO_VSC));
    // Win down, L down, L up, Win up, each tagged with the marker.
    keybd_event(VK_LWIN, win_scan, KEYEVENTF_EXTENDEDKEY, SYNTHESIZED_KEY_MARKER);
    keybd_event('L', l_scan, 0, SYNTHESIZED_KEY_MARKER);
    keybd_event('L', l_scan, KEYEVENTF_KEYUP, SYNTHESIZED_KEY_MARKER);
    keybd_event(VK_LWIN, win_scan, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, SYNTHESIZED_KEY_MARKER);
}

void RedScreen::CloseRestartDialogs(WPARAM wparam) {
    _restart_wait_dialog.destroy();
    _restart_dialog.destroy();
    // Parameter 1 ends the session; anything else shows the window again and sends the bar notice
    // 2. The restart state returns to 0 either way.
    if (wparam == 1) {
        PostMessageW(window, WM_KTW_END_SESSION, 0, 0);
    } else {
        show();
        NotifyNavBar(2);
    }
    _restart_state = 0;
}

void RedScreen::ForwardRestartResult(WPARAM wparam) {
    // Passed on only while a wait dialog exists.
    if (_restart_wait_dialog.exists()) {
        _restart_wait_dialog.on_timeout(wparam);
    }
}

void RedScreen::set_restart_state(int state) {
    _restart_state = state;
}

void RedScreen::ShowRestartDlg() {
    if (_restart_dialog.exists()) {
        return;
    }
    // Made once; if the dialog cannot be made nothing else happens. The question uses the
    // command's title when there is one, else the screen name.
    if (!_restart_dialog.create(window)) {
        return;
    }
    _restart_dialog.set_notify(window);
    _restart_dialog.set_question(_command ? _command->title() : _name);
    _restart_dialog.show();
    NotifyNavBar(3);
}

void RedScreen::ShowNetworkDlg() {
    if (_network_dialog.exists()) {
        return;
    }
    // The dialog counts pings from its opening.
    {
        NetworkStatsLock lock;
        lock.stats().pings_sent = 0;
        lock.stats().pongs_received = 0;
    }
    if (_network_dialog.create(window)) {
        _network_dialog.show();
    }
}

void RedScreen::ShowRestartWaitDlg() {
    // Neither over the restart question nor a second time: a repeated request would open another wait
    // dialog and tell the parent again.
    if (_restart_dialog.exists() || _restart_wait_dialog.exists()) {
        return;
    }
    hide();
    NotifyNavBar(3);
    _restart_wait_dialog.set_restore_mode(false);
    if (_restart_wait_dialog.create(window)) {
        _restart_wait_dialog.set_session_window(window);
        _restart_wait_dialog.set_parent_client(parent_window);
        _restart_wait_dialog.show();
    }
    // The state becomes 1 even when the dialog could not be made; CloseRestartDialogs sets it back
    // to 0.
    _restart_state = 1;
    if (parent_window) {
        PostMessageW(parent_window, PARENT_RESTART_WAIT_SHOWN, session_index, LPARAM(window));
    }
}

void RedScreen::ShowRestoreWaitDlg() {
    // Unlike the restart variant it does not check for the restart question and posts nothing to
    // the parent.
    if (_restart_wait_dialog.exists()) {
        return;
    }
    hide();
    NotifyNavBar(3);
    _restart_wait_dialog.set_restore_mode(true);
    if (_restart_wait_dialog.create(window)) {
        _restart_wait_dialog.set_session_window(window);
        _restart_wait_dialog.set_parent_client(parent_window);
        _restart_wait_dialog.show();
    }
    _restart_state = 1;
}

void RedScreen::OnGetResetSuccess() {
    // The watch is stopped before the quit so that the bar's exit is not followed by a restart.
    _nav_bar_watch.stop();
    LOG_INFO("recv reset vm success msg, so app quit");
    _app.quit();
    if (parent_window) {
        PostMessageW(parent_window, PARENT_RESET_SUCCEEDED, session_index, LPARAM(window));
    }
}

void RedScreen::ForwardToParent(HWND window) {
    if (parent_window) {
        // Carries the given window and the session block's index, not the session_index field used
        // by the other notices.
        PostMessageW(parent_window, PARENT_FORWARD, WPARAM(window), LPARAM(SessionBlock::session_index()));
    }
}

void RedScreen::request_snapshot_restore(WPARAM wparam) {
    // The parameter is taken as a window handle and forwarded to the parent.
    ForwardToParent(reinterpret_cast<HWND>(wparam));
}

bool RedScreen::on_restart_sent() {
    return _restart_wait_dialog.on_restart_sent();
}
