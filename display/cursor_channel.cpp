/*
 * Server messages update a reference-counted current shape, its position, rectangle and visible
 * mark under _lock, while shapes the server asks to keep live in a separate cache under
 * _cache_lock; the code here never holds both locks at once. Every change is shown two ways: in
 * server mouse mode the channel, as a screen layer, sets its area to the cursor rectangle and
 * copy_pixels draws the shape there; otherwise update_display_cursor posts an event whose
 * main-thread response gives the shape to the linked display channel or hides it. Posted events
 * reach the channel only through its PosterLink, which the destructor cuts first. A process-wide
 * window is told when the channel becomes ready and when it goes.
 */
#include "display/cursor_channel.h"

#include "app/application_interface.h"
#include "app/display_client.h"
#include "display/display_links.h"
#include "display/screen/red_screen.h"
#include "runtime/event.h"
#include "runtime/exception.h"
#include "runtime/log.h"

#include <algorithm>

namespace {

// Shared by every cursor channel; atomic so that notify_ready on a worker thread reads it without
// a lock.
std::atomic<HWND> ready_window{nullptr};

// Little-endian whatever the host: put_u16(out, 0x1234) writes 0x34, then 0x12.
void put_u16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

// Same order over four bytes: byte i holds bits 8i to 8i+7.
void put_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out[i] = uint8_t(value >> (8 * i));
    }
}

// Drops the reference at the end of the scope.
struct ShapeHolder {
    // Takes over the reference that create or the cache look-up returned; set_shape takes its own
    // with ref(), so this one is dropped at the end of the caller's scope.
    explicit ShapeHolder(CursorData* shape) : shape(shape) {}
    ~ShapeHolder() { shape->unref(); }
    CursorData* shape;
};

}  // namespace

class CursorChannel::AttachDisplayEvent : public Event {
public:
    // Holds the link rather than the channel, so a response that runs after the channel has gone
    // finds the link cut.
    explicit AttachDisplayEvent(CursorChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop&) override {
        _link->run([](CursorChannel& channel) { channel.attach_display_of_client(); });
    }

private:
    std::shared_ptr<PosterLink<CursorChannel>> _link;
};

class CursorChannel::CursorUpdateEvent : public Event {
public:
    explicit CursorUpdateEvent(CursorChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop&) override {
        _link->run([](CursorChannel& channel) { channel.on_display_update(); });
    }

private:
    std::shared_ptr<PosterLink<CursorChannel>> _link;
};

// Runs after every event the channel queued before it.
class CursorChannel::FlushEvent : public SyncEvent {
protected:
    // Nothing to do: on_disconnect waits for it so that every update or attach event already
    // queued has run before the layer is detached.
    void do_response(AbstractProcessLoop&) override {}
};

CursorChannel::CursorChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app)
    : CursorChannel(client, id, app, new Handler(*this)) {}

CursorChannel::CursorChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_CURSOR, id, handler, 4), ScreenLayer(1, false), _app(app) {
    register_handlers(handler);
    // Tells the server it may send the CAD drawing order handled by handle_cursor_draw.
    set_cap(CAP_CAD_CURSOR_DRAW);
    LOG_INFO("enable cad draw opt capability");
}

CursorChannel::Handler* CursorChannel::register_handlers(Handler* handler) {
    handler->set_handler<SPICE_MSG_MIGRATE>(&CursorChannel::handle_migrate);
    handler->set_handler<SPICE_MSG_SET_ACK>(&CursorChannel::handle_set_ack);
    handler->set_handler<SPICE_MSG_PING>(&CursorChannel::handle_ping);
    handler->set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&CursorChannel::handle_wait_for_channels);
    handler->set_handler<SPICE_MSG_DISCONNECTING>(&CursorChannel::handle_disconnect);
    handler->set_handler<SPICE_MSG_NOTIFY>(&CursorChannel::handle_notify);
    handler->set_handler<SPICE_MSG_CURSOR_INIT>(&CursorChannel::handle_init);
    handler->set_handler<SPICE_MSG_CURSOR_RESET>(&CursorChannel::handle_reset);
    handler->set_handler<SPICE_MSG_CURSOR_SET>(&CursorChannel::handle_cursor_set);
    handler->set_handler<SPICE_MSG_CURSOR_MOVE>(&CursorChannel::handle_cursor_move);
    handler->set_handler<SPICE_MSG_CURSOR_HIDE>(&CursorChannel::handle_cursor_hide);
    handler->set_handler<SPICE_MSG_CURSOR_TRAIL>(&CursorChannel::handle_cursor_trail);
    handler->set_handler<SPICE_MSG_CURSOR_INVAL_ONE>(&CursorChannel::handle_inval_one);
    handler->set_handler<SPICE_MSG_CURSOR_INVAL_ALL>(&CursorChannel::handle_inval_all);
    handler->set_handler<SPICE_MSG_CURSOR_SHOWN>(&CursorChannel::handle_cursor_shown);
    handler->set_handler<SPICE_MSG_CURSOR_DRAW>(&CursorChannel::handle_cursor_draw);
    return handler;
}

// The new handler gets the same message table as the channel's own.
RedChannel::MessageHandler* CursorChannel::create_message_handler(CursorChannel& channel) {
    return register_handlers(new Handler(channel));
}

CursorChannel::~CursorChannel() {
    // Cut before anything is freed, so an event still queued on the main loop no longer calls into
    // this channel.
    _link->cut();
    if (_links) {
        _links->leave(*this);
    }
    {
        Lock lock(_cache_lock);
        _cache.clear();
    }
    if (_current) {
        _current->unref();
    }
}

void CursorChannel::set_ready_window(HWND window) {
    ready_window = window;
}

void CursorChannel::clear_ready_window(HWND window) {
    // Clears only when the stored window is this one, so a window set since is kept.
    ready_window.compare_exchange_strong(window, nullptr);
}

void CursorChannel::notify_ready(bool ready) {
    // With no window set nothing is posted; the last parameter is 1 when ready, 0 when gone.
    if (HWND window = ready_window.load()) {
        PostMessageW(window, WM_CURSOR_READY, CURSOR_READY_BIT, ready ? 1 : 0);
    }
}

void CursorChannel::attach_layer() {
    attach_to_screen(_app, get_id());
}

void CursorChannel::detach_layer() {
    detach_from_screen(_app);
}

uint32_t CursorChannel::mouse_mode() {
    return _app.get_display_client().get_mouse_mode();
}

// ---- Display link (main thread) ----

void CursorChannel::attach_display_of_client() {
    if (_links) {
        _links->with_display(get_id(), [this](CursorDisplay& display) { attach_display(display); });
    }
}

void CursorChannel::attach_display(CursorDisplay& display) {
    CursorDisplay* none = nullptr;
    // Only the first display links; a later one is ignored until detach_display clears the slot.
    if (!_display.compare_exchange_strong(none, &display)) {
        return;
    }
    Lock lock(_lock);
    if (_visible && _current) {
        display.set_cursor(_current);
    }
}

void CursorChannel::detach_display(CursorDisplay& display) {
    CursorDisplay* linked = &display;
    // Unlinks only when display is the one linked.
    _display.compare_exchange_strong(linked, nullptr);
}

void CursorChannel::update_display_cursor() {
    // With no linked display nothing is posted.
    if (!_display.load()) {
        return;
    }
    CursorUpdateEvent* event = new CursorUpdateEvent(*this);
    _app.main_loop().push_event(event);
    event->unref();
}

void CursorChannel::on_display_update() {
    CursorDisplay* display = _display.load();
    if (!display) {
        return;
    }
    // State is read when the response runs, so several queued updates all show the latest shape
    // and visibility.
    Lock lock(_lock);
    if (_visible && _current) {
        display->set_cursor(_current);
    } else {
        display->hide_cursor();
    }
}

// ---- Layer ----

void CursorChannel::copy_pixels(const pixman_region32_t& region, RedDrawable& dest) {
    Lock lock(_lock);
    if (!_visible || !_current) {
        return;
    }
    int count;
    // Each box of the region is clipped to the cursor rectangle: box (0,0)-(100,100) with
    // rectangle (90,95)-(122,127) leaves (90,95)-(100,100); boxes that miss it are skipped.
    const pixman_box32_t* boxes = pixman_region32_rectangles(const_cast<pixman_region32_t*>(&region), &count);
    for (int i = 0; i < count; i++) {
        // Only the cursor rectangle has pixels.
        SpiceRect area{std::max<int32_t>(boxes[i].x1, _rect.left), std::max<int32_t>(boxes[i].y1, _rect.top),
                       std::min<int32_t>(boxes[i].x2, _rect.right),
                       std::min<int32_t>(boxes[i].y2, _rect.bottom)};
        if (area.left < area.right && area.top < area.bottom) {
            _current->native().draw(dest, _rect.left, _rect.top, area);
        }
    }
}

void CursorChannel::on_mouse_mode_change() {
    Lock lock(_lock);
    // Leaving server mode empties the layer's area; entering it with a visible cursor sets the
    // area back to the rectangle. No display update is posted here.
    if (!server_mode()) {
        clear_area();
    } else if (_visible) {
        set_rect_area(_rect);
    }
}

// ---- Shapes ----

void CursorChannel::set_cursor(const SpiceCursor& cursor, int x, int y) {
    // A cursor with no shape removes the current one.
    if (cursor.flags & SPICE_CURSOR_FLAGS_NONE) {
        remove_cursor();
        return;
    }
    CursorData* shape;
    {
        // Only the cache lock here; _lock is taken later, in set_shape.
        Lock lock(_cache_lock);
        if (cursor.flags & SPICE_CURSOR_FLAGS_FROM_CACHE) {
            shape = _cache.get(cursor.header.unique);
        } else {
            shape = CursorData::create(cursor.header, cursor.data, cursor.data_size);
            if (cursor.flags & SPICE_CURSOR_FLAGS_CACHE_ME) {
                _cache.add(cursor.header.unique, shape);
            }
        }
    }
    ShapeHolder hold(shape);
    set_shape(shape, x, y);
}

void CursorChannel::set_shape(CursorData* shape, int x, int y) {
    shape->native();
    RECT rect;
    {
        Lock lock(_lock);
        const SpiceCursorHeader& h = shape->header();
        _x = x;
        _y = y;
        _visible = true;
        // Rectangle = position minus hot spot: at (100,50), hot spot (4,2) and 32x32 it is
        // (96,48)-(128,80).
        _rect.left = x - h.hot_spot_x;
        _rect.top = y - h.hot_spot_y;
        _rect.right = _rect.left + h.width;
        _rect.bottom = _rect.top + h.height;
        rect = _rect;
        CursorData* previous = _current;
        // The new reference is taken before the old one is dropped, so setting the same shape
        // again never frees it in between.
        _current = shape->ref();
        if (previous) {
            previous->unref();
        }
    }
    // The rectangle was copied under the lock, so the area is set outside it; the display update
    // is posted in either mode.
    update_display_cursor();
    if (server_mode()) {
        set_rect_area(rect);
    }
}

void CursorChannel::remove_cursor() {
    {
        Lock lock(_lock);
        _visible = false;
        if (_current) {
            _current->unref();
            _current = nullptr;
        }
    }
    clear_area();
    update_display_cursor();
}

// Keeps the shape, so a later move shows the cursor again.
void CursorChannel::hide_locked() {
    _visible = false;
    update_display_cursor();
    if (server_mode()) {
        clear_area();
    }
}

// ---- Server messages ----

void CursorChannel::handle_init(const SpiceMsgCursorInit& init) {
    // The old cursor and cache go before the init cursor is set, which may be cached anew.
    notify_ready(true);
    attach_layer();
    remove_cursor();
    {
        Lock lock(_cache_lock);
        _cache.clear();
    }
    set_cursor(init.cursor, init.position.x, init.position.y);
}

void CursorChannel::handle_reset() {
    remove_cursor();
    detach_layer();
    Lock lock(_cache_lock);
    _cache.clear();
}

void CursorChannel::handle_cursor_set(const SpiceMsgCursorSet& set) {
    set_cursor(set.cursor, set.position.x, set.position.y);
}

void CursorChannel::handle_cursor_move(const SpiceMsgCursorMove& move) {
    RECT rect;
    {
        Lock lock(_lock);
        // A move with no shape is ignored; otherwise it makes a hidden cursor visible.
        if (!_current) {
            return;
        }
        _visible = true;
        // The rectangle shifts by the move: (96,48)-(128,80) at (100,50) moved to (110,40) becomes
        // (106,38)-(138,70).
        int32_t dx = move.position.x - _x, dy = move.position.y - _y;
        _rect.left += dx;
        _rect.right += dx;
        _rect.top += dy;
        _rect.bottom += dy;
        _x = move.position.x;
        _y = move.position.y;
        rect = _rect;
    }
    // Server mode only sets the area; client mode only posts the display update.
    if (server_mode()) {
        set_rect_area(rect);
    } else {
        update_display_cursor();
    }
}

void CursorChannel::handle_cursor_hide() {
    Lock lock(_lock);
    hide_locked();
}

void CursorChannel::handle_cursor_trail(const SpiceMsgCursorTrail& trail) {
    LOG_DEBUG("length %u frequency %u", trail.length, trail.frequency);
}

void CursorChannel::handle_inval_one(const SpiceMsgCursorInvalOne& inval) {
    Lock lock(_cache_lock);
    _cache.remove(inval.id);
}

void CursorChannel::handle_inval_all() {
    Lock lock(_cache_lock);
    _cache.clear();
}

void CursorChannel::handle_cursor_shown() {
    LOG_INFO("ignore cursor shown message, cursor channel id %d", get_id());
}

void CursorChannel::handle_cursor_draw(const SpiceMsgCursorDraw& draw) {
    uint16_t pick_box = draw.pickbox_size;
    // No pick box and no cursor size: hidden, as a hide message would.
    if (!pick_box && !draw.cursor_size) {
        Lock lock(_lock);
        hide_locked();
        return;
    }
    int32_t left = draw.left, top = draw.top, right = draw.right, bottom = draw.bottom;
    // With a screen, the order's coordinates are shifted by the window's screen origin, and it
    // applies only while the pointer is inside the shifted rectangle; without one they are used as
    // given.
    if (RedScreen* screen = this->screen()) {
        POINT origin = screen->get_window().get_screen_position();
        left += origin.x;
        right += origin.x;
        top += origin.y;
        bottom += origin.y;
        RECT area{left, top, right, bottom};
        POINT pointer{0, 0};
        GetCursorPos(&pointer);
        if (!PtInRect(&area, pointer)) {
            LOG_INFO("invalid acad set cmd ignore it");
            return;
        }
    }
    // A rectangle turned inside out has no extent.
    int32_t extent = std::max<int32_t>(0, std::max(right - left, bottom - top));
    // cross = 2 * min(extent, cursor_size / 2): extent 40 and size 25 give 24. side is cross
    // unless cross is 0 or below the pick box: with pick box 30, side is 30 and the hot spot 15.
    uint16_t cross = uint16_t(2 * std::min<int32_t>(extent, draw.cursor_size / 2));
    uint16_t side = cross && cross >= pick_box ? cross : pick_box;

    // Color, pick box, cross, then the four shifted edges, each little-endian.
    uint8_t record[24];
    put_u32(record, draw.color);
    put_u16(record + 4, pick_box);
    put_u16(record + 6, cross);
    put_u32(record + 8, uint32_t(left));
    put_u32(record + 12, uint32_t(top));
    put_u32(record + 16, uint32_t(right));
    put_u32(record + 20, uint32_t(bottom));
    CursorData* shape = CursorData::create_cad(side, side / 2, record);
    ShapeHolder hold(shape);
    int32_t x, y;
    {
        // Read under the lock and released, since set_shape takes _lock itself.
        Lock lock(_lock);
        x = _x;
        y = _y;
    }
    set_shape(shape, x, y);
}

// ---- Connection ----

void CursorChannel::on_connect() {
    // Attaching has to run on the main thread, so it goes through the main loop.
    AttachDisplayEvent* event = new AttachDisplayEvent(*this);
    _app.main_loop().push_event(event);
    event->unref();
}

void CursorChannel::on_disconnect() {
    remove_cursor();
    {
        Lock lock(_cache_lock);
        _cache.clear();
    }
    FlushEvent* flush = new FlushEvent();
    _app.main_loop().push_event(flush);
    // Blocks this worker thread until the main loop has run every earlier event.
    flush->wait();
    flush->unref();
    try {
        detach_layer();
    } catch (Exception& e) {
        LOG_ERROR("%s", e.what());
    }
    notify_ready(false);
}

// ---- State ----

CursorChannel::State CursorChannel::state() {
    Lock lock(_lock);
    State state{_visible, _current != nullptr, SpiceCursorHeader{}, {}, _x, _y, _rect};
    if (_current) {
        state.header = _current->header();
        // A copy, so the caller reads it after the lock is released.
        state.data = _current->data();
    }
    return state;
}

size_t CursorChannel::cached_count() {
    Lock lock(_cache_lock);
    return _cache.count();
}

CursorData* CursorChannel::cached(uint64_t id) {
    Lock lock(_cache_lock);
    try {
        return _cache.get(id);
    } catch (Exception&) {
        return nullptr;
    }
}

RedChannel* CursorFactory::create(ChannelClient& client, uint8_t id) {
    CursorChannel* channel = new CursorChannel(client, id, _app);
    // Joining sets the channel's links to the client's display channels.
    DisplayLinks::of(client)->join(*channel);
    return channel;
}
