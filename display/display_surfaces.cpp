// The display channel's surfaces: made and destroyed on the worker as the server asks, each with its canvas,
// which the main thread makes and deletes while the worker waits; the primary surface sizes the session
// screen, and after a migration source disconnect the old primary waits for the target's.
#include "display/display_channel.h"

#include "canvas/gdi_canvas.h"
#include "canvas/sw_canvas.h"
#include "display/screen/red_screen.h"
#include "display/screen/red_window.h"
#include "display/vrix_wrapper.h"
#include "platform/monitor.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The session window's picture, taken when the server destroys the primary surface, so that the next GDI
// canvas starts with it instead of black until the server repaints: a bitmap in a memory DC, kept from one
// snapshot to the next while the window keeps its size, so that taking and using a snapshot each copy the
// picture once and take no fresh memory. Main thread only.
struct WindowSnapshot {
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;  // the object the bitmap replaced in memory
    int bitmap_width = 0;
    int bitmap_height = 0;
    // The size of the picture the bitmap holds; 0 while it holds none.
    int width = 0;
    int height = 0;

    void drop_bitmap() {
        if (memory) {
            SelectObject(memory, previous);
            DeleteDC(memory);
        }
        if (bitmap) {
            DeleteObject(bitmap);
        }
        memory = nullptr;
        bitmap = nullptr;
        previous = nullptr;
        bitmap_width = bitmap_height = 0;
        width = height = 0;
    }
};

WindowSnapshot& window_snapshot() {
    static WindowSnapshot snapshot;
    return snapshot;
}

void take_window_snapshot(HWND window) {
    RECT client;
    if (!window || !GetClientRect(window, &client)) {
        return;
    }
    int width = client.right - client.left;
    int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) {
        return;
    }
    HDC window_dc = GetDC(window);
    if (!window_dc) {
        return;
    }
    WindowSnapshot& snapshot = window_snapshot();
    if (!snapshot.memory || snapshot.bitmap_width != width || snapshot.bitmap_height != height) {
        HDC memory = CreateCompatibleDC(window_dc);
        if (!memory) {
            LOG_INFO("CreateCompatibleDC faild,error=%d", int(GetLastError()));
            ReleaseDC(window, window_dc);
            return;
        }
        HBITMAP bitmap = CreateCompatibleBitmap(window_dc, width, height);
        if (!bitmap) {
            LOG_INFO("create g_hCurrentBmp failed,error=%d", int(GetLastError()));
            DeleteDC(memory);
            ReleaseDC(window, window_dc);
            return;
        }
        snapshot.drop_bitmap();
        snapshot.memory = memory;
        snapshot.bitmap = bitmap;
        snapshot.previous = SelectObject(memory, bitmap);
        snapshot.bitmap_width = width;
        snapshot.bitmap_height = height;
    }
    if (BitBlt(snapshot.memory, 0, 0, width, height, window_dc, 0, 0, SRCCOPY)) {
        snapshot.width = width;
        snapshot.height = height;
    } else {
        snapshot.width = snapshot.height = 0;
    }
    ReleaseDC(window, window_dc);
}

// Starts a new pixmap, made uncleared, from the snapshot: the snapshot at (0, 0) over the part both cover
// (32-bit pixmaps only), black everywhere else. Every byte is written once, copied or cleared.
void start_from_window_snapshot(RedPixmap& pixmap) {
    const WindowSnapshot& snapshot = window_snapshot();
    int width = 0;
    int height = 0;
    if (snapshot.width && pixmap.get_format() == RedDrawable::RGB32) {
        width = std::min(snapshot.width, pixmap.get_width());
        height = std::min(snapshot.height, pixmap.get_height());
        if (!BitBlt(pixmap.get_platform_area().dc, 0, 0, width, height, snapshot.memory, 0, 0, SRCCOPY)) {
            width = height = 0;
        }
    }
    const size_t stride = size_t(pixmap.get_stride());
    const int rows = pixmap.get_height();
    auto row = [&](int y) {
        return pixmap.get_data() + stride * size_t(pixmap.is_top_down() ? y : rows - 1 - y);
    };
    const size_t copied = size_t(width) * 4;
    for (int y = 0; y < rows; y++) {
        if (y < height) {
            memset(row(y) + copied, 0, stride - copied);
        } else {
            memset(row(y), 0, stride);
        }
    }
}

}  // namespace

// ---- Synchronous events of the surfaces ----

namespace {

// Takes the session window's snapshot on the main thread, for the GDI canvases it is kept for: a session
// that makes only software canvases has no use for it.
void take_snapshot_for(ApplicationInterface& app) {
    const std::vector<int32_t>& types = app.canvas_types;
    if (std::find(types.begin(), types.end(), CANVAS_TYPE_GDI) != types.end()) {
        take_window_snapshot(RedWindow::session_window());
    }
}

// The screen owes itself no size of a primary surface made while it was minimized: the surface is gone, or
// the screen took a newer one's size.
void forget_owed_primary_size(SessionScreen& screen) {
    screen.owed_width = 0;
    screen.owed_height = 0;
}

// The same for the screen of the display channel's id, whether or not the channel's layer is on it now (a
// reset takes the layer off its screen without ending the primary surface).
void forget_owed_primary_size(ApplicationInterface& app, int screen_id) {
    if (SessionScreen* screen = app.find_screen(screen_id)) {
        forget_owed_primary_size(*screen);
    }
}

}  // namespace

class DisplayChannel::CreatePrimarySurfaceEvent : public SyncEvent {
public:
    CreatePrimarySurfaceEvent(DisplayChannel& channel, uint32_t width, uint32_t height, uint32_t format,
                              uint32_t flags)
        : _channel(channel), _width(width), _height(height), _format(format), _flags(flags) {}

    // The layer could not be attached to the channel's screen (the creation did not run).
    bool attach_failed = false;

protected:
    void do_response(AbstractProcessLoop&) override {
        ApplicationInterface& app = _channel._app;
        // The layer goes on the channel's screen first, in this step rather than in a wait of its own.
        try {
            _channel.attach_to_screen_now(app, _channel.get_id());
        } catch (...) {
            attach_failed = true;
            throw;
        }
        RedScreen* screen = _channel.screen();
        // This surface answers the window's pending request for a guest size. The screen takes the size the
        // guest actually made, which may differ from the one asked for.
        bool requested = RedWindow::resolution_requested.exchange(false);
        if (screen && !screen->minimized) {
            // A host-rendered desktop stored as full screen, whose guest display follows the window, starts
            // at its monitor's size until the 3D plug-in sizes the surface itself.
            uint32_t graphic = SessionBlock::graphic_type();
            if (graphic != 0 && graphic != 1 && graphic != 3 &&
                !VrixWrapper::get_instance().surface_reset() && app.window_state.full_screen &&
                app.guest_display_follows_window()) {
                app.assign_monitors();
                if (screen->monitor) {
                    Point size = screen->monitor->get_size();
                    if (size.x > 0 && size.y > 0 && uint32_t(size.x) <= MAX_SURFACE_SIDE &&
                        uint32_t(size.y) <= MAX_SURFACE_SIDE &&
                        uint64_t(size.x) * uint64_t(size.y) <= MAX_SURFACE_PIXELS) {
                        _width = uint32_t(size.x);
                        _height = uint32_t(size.y);
                    }
                }
            }
            screen->size_locked = true;
            if (requested) {
                LOG_INFO("guest resolution answered with %ux%u", _width, _height);
            }
            forget_owed_primary_size(*screen);
            app.resize_screen(screen, int(_width), int(_height), int(_flags));
        } else {
            // A minimized window keeps its size; it takes this one when it leaves the minimized state.
            LOG_INFO("screen_size:x is %d,y is %d", int(_width), int(_height));
            if (screen) {
                screen->owed_width = int32_t(_width);
                screen->owed_height = int32_t(_height);
            }
        }
        _channel.create_canvas(0, app.canvas_types, int(_width), int(_height), _format);
    }

private:
    DisplayChannel& _channel;
    uint32_t _width;
    uint32_t _height;
    uint32_t _format;
    uint32_t _flags;
};

class DisplayChannel::CreateSurfaceEvent : public SyncEvent {
public:
    CreateSurfaceEvent(DisplayChannel& channel, uint32_t id, uint32_t width, uint32_t height, uint32_t format)
        : _channel(channel), _id(id), _width(width), _height(height), _format(format) {}

protected:
    void do_response(AbstractProcessLoop&) override {
        _channel.create_canvas(_id, _channel._app.canvas_types, int(_width), int(_height), _format);
    }

private:
    DisplayChannel& _channel;
    uint32_t _id;
    uint32_t _width;
    uint32_t _height;
    uint32_t _format;
};

class DisplayChannel::UnlockScreenEvent : public Event {
public:
    explicit UnlockScreenEvent(SessionScreen* screen) : _screen(screen->ref()) {}
    void response(AbstractProcessLoop&) override { unlock(_screen); }
    // The response's work, for a main-thread step that runs it in place.
    static void unlock(SessionScreen* screen) {
        screen->size_locked = false;
        ApplicationInterface* app = ApplicationInterface::instance();
        bool full_screen = app && app->full_screen;
        if (!full_screen && !primary_destroyed()) {
            screen->resize(800, 600);
        }
        primary_destroyed() = false;
    }
    static bool& primary_destroyed() {
        static bool mark = false;
        return mark;
    }

protected:
    ~UnlockScreenEvent() override { _screen->unref(); }

private:
    SessionScreen* _screen;
};

// One main-thread step for a surface's end, so that the channel waits once: the window's snapshot when the
// server's destroy asks for one, then for the primary surface with the layer on a screen the screen's unlock
// and the layer's detach (what reset_screen posts and waits for), then the canvas.
class DisplayChannel::DestroySurfaceEvent : public SyncEvent {
public:
    DestroySurfaceEvent(DisplayChannel& channel, uint32_t id, bool snapshot = false,
                        bool reset_screen = false)
        : _channel(channel), _id(id), _snapshot(snapshot), _reset_screen(reset_screen) {}

protected:
    void do_response(AbstractProcessLoop& loop) override {
        if (_snapshot) {
            take_snapshot_for(_channel._app);
        }
        if (_reset_screen) {
            if (RedScreen* screen = _channel.screen()) {
                UnlockScreenEvent::unlock(screen);
                _channel.detach_from_screen_now();
            }
        }
        _channel.destroy_canvas(_id);
        if (_id == 0) {
            forget_owed_primary_size(_channel._app, _channel.get_id());
        }
    }

private:
    DisplayChannel& _channel;
    uint32_t _id;
    bool _snapshot;
    bool _reset_screen;
};

class DisplayChannel::DestroyAllSurfacesEvent : public SyncEvent {
public:
    DestroyAllSurfacesEvent(DisplayChannel& channel, bool all) : _channel(channel), _all(all) {}

protected:
    void do_response(AbstractProcessLoop&) override {
        _channel.destroy_canvases(_all);
        if (_all) {
            forget_owed_primary_size(_channel._app, _channel.get_id());
        }
    }

private:
    DisplayChannel& _channel;
    bool _all;
};

// Keeps the screen of a reset for 5 s on the application loop, so that it outlives the layer's detachment
// while the events of the reset still reach it; then lets it go.
class DisplayChannel::ResetTimer : public Timer {
public:
    explicit ResetTimer(SessionScreen* screen) : _screen(screen->ref()) {}
    void response(AbstractProcessLoop& loop) override {
        release_screen();
        static_cast<ProcessLoop&>(loop).disarm_timer(this);
    }
    void release_screen() {
        if (SessionScreen* screen = _screen.exchange(nullptr)) {
            screen->unref();
        }
    }

protected:
    ~ResetTimer() override { release_screen(); }

private:
    std::atomic<SessionScreen*> _screen;
};

// After a migration source disconnect the old primary surface waits this long for the target's.
class DisplayChannel::MigPrimarySurfaceTimer : public Timer {
public:
    explicit MigPrimarySurfaceTimer(DisplayChannel& channel) : _channel(channel) {}
    void response(AbstractProcessLoop& loop) override {
        if (_channel._mig_wait_primary) {
            _channel._mig_wait_primary = false;
            try {
                _channel.destroy_primary_surface();
            } catch (Exception& e) {
                LOG_WARN("%s", e.what());
            }
        }
        static_cast<ProcessLoop&>(loop).disarm_timer(this);
    }

private:
    DisplayChannel& _channel;
};

// ---- Surfaces ----

Canvas* DisplayChannel::canvas_of(uint32_t surface_id) {
    auto it = _surfaces.canvases().find(surface_id);
    return it == _surfaces.canvases().end() ? nullptr : it->second;
}

bool DisplayChannel::has_surface(uint32_t surface_id) {
    return canvas_of(surface_id) != nullptr;
}

namespace {

void check_surface_size(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > DisplayChannel::MAX_SURFACE_SIDE ||
        height > DisplayChannel::MAX_SURFACE_SIDE ||
        uint64_t(width) * height > DisplayChannel::MAX_SURFACE_PIXELS) {
        THROW("surface of %ux%u refused", width, height);
    }
}

}  // namespace

void DisplayChannel::check_surfaces_budget(uint32_t surface_id, uint32_t width, uint32_t height) {
    uint64_t total = uint64_t(width) * height;
    for (const auto& entry : _surface_info) {
        if (entry.first != surface_id) {
            total += uint64_t(entry.second.width) * entry.second.height;
        }
    }
    if (total > MAX_SURFACES_PIXELS) {
        THROW("surface %u of %ux%u refused: the surfaces would take %llu pixels, more than %llu", surface_id,
              width, height, (unsigned long long)total, (unsigned long long)MAX_SURFACES_PIXELS);
    }
}

void DisplayChannel::handle_surface_create(const SpiceMsgSurfaceCreate& create) {
    check_surface_size(create.width, create.height);
    const bool primary = (create.flags & 1) != 0;
    if (!primary) {
        create_surface(create.surface_id, create.format, create.width, create.height);
        return;
    }
    // The video plug-in decodes the primary surface only: an off-screen surface neither takes the display
    // size nor becomes it (the pointer is scaled by it), and leaves the decoder alone.
    uint32_t width = create.width;
    uint32_t height = create.height;
    MixWrapper& mix = MixWrapper::get_instance();
    const bool mix_enabled = mix.enabled();
    if (mix_enabled) {
        // The plug-in presents into the whole display area: a display larger than the largest video frame
        // makes the surface that large.
        uint32_t display_width = mix.display_width() ? mix.display_width() : MixWrapper::MAX_WIDTH;
        uint32_t display_height = mix.display_height() ? mix.display_height() : MixWrapper::MAX_HEIGHT;
        if (display_width > MixWrapper::MAX_WIDTH) {
            width = display_width;
        }
        if (display_height > MixWrapper::MAX_HEIGHT) {
            height = display_height;
        }
        check_surface_size(width, height);
        mix.set_display_size(width, height);
    }
    create_primary_surface(create.format, width, height, create.flags);
    if (mix_enabled) {
        mix.init_mix_decode(create.width, create.height);
    }
}

void DisplayChannel::handle_surface_destroy(const SpiceMsgSurfaceDestroy& destroy) {
    // With the maker's server, what the window shows now is what the next surface starts with: the snapshot
    // is taken on the main thread in the destroy's own step. A standard server's surfaces start black.
    const bool snapshot = peer_is_maker();
    if (destroy.surface_id != 0) {
        destroy_surface(destroy.surface_id, snapshot);
        return;
    }
    destroy_primary_surface(snapshot);
    MixWrapper& mix = MixWrapper::get_instance();
    if (mix.enabled()) {
        mix.uninit_mix_decode();
    }
}

void DisplayChannel::handle_mode(const SpiceMsgDisplayMode& mode) {
    LOG_INFO("%s", "");
    check_surface_size(mode.x_res, mode.y_res);
    if (has_surface(0)) {
        destroy_primary_surface();
    }
    create_primary_surface(mode.bits == 32 ? SPICE_SURFACE_FMT_32_xRGB : SPICE_SURFACE_FMT_16_555, mode.x_res,
                           mode.y_res, 1);
}

void DisplayChannel::handle_mark() {
    _mark = true;
    _app.post_visibility(get_id());
    RECT area = {0, 0, LONG(_primary_width), LONG(_primary_height)};
    set_rect_area(area);
}

void DisplayChannel::handle_reset() {
    if (Canvas* primary = canvas_of(0)) {
        SpiceCanvas* canvas = primary->get_internal_canvas();
        canvas->ops->clear(canvas);
    }
    _palette_cache.clear();
    reset_screen();
}

void DisplayChannel::reset_screen() {
    RedScreen* attached = screen();
    if (!attached) {
        return;
    }
    post_event(new UnlockScreenEvent(attached));
    drop_reset_timer();
    _reset_timer = new ResetTimer(attached);
    detach_from_screen(_app);
    _app.main_loop().arm_timer(_reset_timer, RESET_SCREEN_HOLD_MS);
}

void DisplayChannel::drop_reset_timer() {
    if (_reset_timer) {
        _app.main_loop().disarm_timer(_reset_timer);
        _reset_timer->release_screen();
        _reset_timer->unref();
        _reset_timer = nullptr;
    }
}

void DisplayChannel::create_primary_surface(uint32_t format, uint32_t width, uint32_t height,
                                            uint32_t flags) {
    check_surface_size(width, height);
    _mark = false;
    if (_mig_wait_primary) {
        if (width == _primary_width && height == _primary_height && format == _primary_format &&
            has_surface(0)) {
            LOG_INFO("keep the primary surface of the mig src session");
            SpiceCanvas* canvas = canvas_of(0)->get_internal_canvas();
            canvas->ops->clear(canvas);
            clear_area();
            _mig_wait_primary = false;
            return;
        }
        LOG_INFO("destroy the primary surface of the mig src session");
        destroy_primary_surface();
    }
    check_surfaces_budget(0, width, height);
    destroy_surface_streams(0);
    // The layer is attached to the screen within the creation's step (one wait for both).
    auto* event = new CreatePrimarySurfaceEvent(*this, width, height, format, flags);
    event->ref();
    const bool created = post_and_wait(event);
    const bool attach_failed = event->attach_failed;
    event->unref();
    if (attach_failed) {
        THROW("attach failed");
    }
    if (!created) {
        THROW("Create primary surface failed");
    }
    _mig_wait_primary = false;
    _primary_width = width;
    _primary_height = height;
    _primary_format = format;
}

void DisplayChannel::create_surface(uint32_t surface_id, uint32_t format, uint32_t width, uint32_t height) {
    check_surface_size(width, height);
    check_surfaces_budget(surface_id, width, height);
    destroy_surface_streams(surface_id);
    if (!post_and_wait(new CreateSurfaceEvent(*this, surface_id, width, height, format))) {
        THROW("Create surface failed");
    }
}

void DisplayChannel::destroy_primary_surface(bool snapshot) {
    // The screen's reset (its unlock and the layer's detach) runs in the destroy's main-thread step.
    const bool attached = screen() != nullptr;
    if (attached) {
        UnlockScreenEvent::primary_destroyed() = true;
    }
    destroy_surface_streams(0);
    if (!post_and_wait(new DestroySurfaceEvent(*this, 0, snapshot, attached))) {
        THROW("Destroying primary surface failed");
    }
}

void DisplayChannel::destroy_surface(uint32_t surface_id, bool snapshot) {
    destroy_surface_streams(surface_id);
    if (!post_and_wait(new DestroySurfaceEvent(*this, surface_id, snapshot))) {
        THROW("Destroying surface failed");
    }
}

void DisplayChannel::destroy_all_surfaces() {
    destroy_all_streams();
    if (!post_and_wait(new DestroyAllSurfacesEvent(*this, true))) {
        THROW("destroy all surfaces failed");
    }
}

void DisplayChannel::destroy_off_screen_surfaces() {
    for (auto& entry : _surfaces.canvases()) {
        if (entry.first != 0) {
            destroy_surface_streams(entry.first);
        }
    }
    if (!post_and_wait(new DestroyAllSurfacesEvent(*this, false))) {
        THROW("destroy all surfaces failed");
    }
}

void DisplayChannel::create_canvas(uint32_t surface_id, const std::vector<int32_t>& canvas_types, int width,
                                   int height, uint32_t format) {
    if (canvas_of(surface_id)) {
        // The old canvas goes first: a surface made over an existing one replaces it.
        LOG_WARN("surface already exists: %d", int(surface_id));
        destroy_canvas(surface_id);
    }
    Canvas* canvas = nullptr;
    for (int32_t type : canvas_types) {
        try {
            if (type == CANVAS_TYPE_SW) {
                canvas = new SCanvas(surface_id == 0, width, height, format, &_images.pixmap_cache,
                                     &_palette_cache, _images.glz_window, &_surfaces);
                if (surface_id == 0) {
                    LOG_INFO("display %d: using sw", get_id());
                }
            } else if (type == CANVAS_TYPE_GDI) {
                uint32_t graphic = SessionBlock::graphic_type();
                // The window's picture under a new surface is the maker's server's way; a standard server
                // starts every surface black and draws only what the guest draws on it.
                const bool from_snapshot = (graphic == 0 || graphic == 1 || graphic == 3) && peer_is_maker();
                // Started from the snapshot, every pixel is written there (the snapshot's or black): the
                // pixmap is not cleared first.
                GDICanvas* gdi = new GDICanvas(width, height, format, &_images.pixmap_cache, &_palette_cache,
                                               _images.glz_window, &_surfaces, !from_snapshot);
                canvas = gdi;
                if (from_snapshot) {
                    start_from_window_snapshot(gdi->pixmap());
                }
                if (surface_id == 0) {
                    LOG_INFO("display %d: using gdi", get_id());
                }
            }
        } catch (Exception& e) {
            LOG_WARN("canvas type %d: %s", type, e.what());
            canvas = nullptr;
        } catch (std::bad_alloc&) {
            LOG_WARN("canvas type %d: out of memory", type);
            canvas = nullptr;
        }
        if (canvas) {
            break;
        }
    }
    if (!canvas) {
        THROW("create canvas failed");
    }
    _surfaces.canvases()[surface_id] = canvas;
    _surface_info[surface_id] = SurfaceInfo{uint32_t(width), uint32_t(height), format};
    if (_check_diff) {
        create_check_canvas(surface_id, width, height, format);
    }
    if (screen()) {
        RECT rect = {0, 0, width, height};
        screen()->invalidate(rect, true);
    }
}

void DisplayChannel::destroy_canvas(uint32_t surface_id) {
    auto it = _surfaces.canvases().find(surface_id);
    if (it == _surfaces.canvases().end()) {
        LOG_INFO("surface does not exist: %d", int(surface_id));
        return;
    }
    Canvas* canvas = it->second;
    _surfaces.canvases().erase(it);
    _surface_info.erase(surface_id);
    delete canvas;
    destroy_check_canvas(surface_id);
}

void DisplayChannel::destroy_canvases(bool all) {
    std::map<uint32_t, Canvas*>& canvases = _surfaces.canvases();
    for (auto it = canvases.begin(); it != canvases.end();) {
        if (!all && it->first == 0) {
            ++it;
            continue;
        }
        Canvas* canvas = it->second;
        _surface_info.erase(it->first);
        it = canvases.erase(it);
        delete canvas;
    }
    destroy_check_canvases(all);
}

void DisplayChannel::post_unlock_screen(RedScreen* screen) {
    post_event(new UnlockScreenEvent(screen));
}

void DisplayChannel::wait_for_target_primary() {
    if (has_surface(0)) {
        if (!_mig_timer) {
            _mig_timer = new MigPrimarySurfaceTimer(*this);
        }
        get_process_loop().arm_timer(_mig_timer, 5000);
        _mig_wait_primary = true;
    }
}

void DisplayChannel::release_surfaces() {
    drop_reset_timer();
    destroy_canvases(true);
    if (_mig_timer) {
        get_process_loop().disarm_timer(_mig_timer);
        _mig_timer->unref();
    }
    if (_screen_ref) {
        _screen_ref->unref();
    }
}
