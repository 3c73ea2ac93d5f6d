/*
 * Implements the client side of a display channel: it registers handlers for the server's display
 * messages, draws them onto surface canvases, reports the touched area to the screen, and sends
 * the init, pause and resume messages back. Attaching and detaching the cursor and inputs channels
 * runs on the application's main loop as events, while the pause and resume sends go to the
 * channel's own process loop. Pointer and button events from the screen layer are stored and
 * forwarded to the inputs channel unless the mouse is in capture mode, and the current cursor
 * shape is put on the window through update_cursor. DisplayFactory gives every channel of one
 * client the same DisplaySharedImages, holding the pixmap cache and glz window.
 */
#include "display/display_channel.h"
#include "display/vrix_wrapper.h"

#include "canvas/gdi_canvas.h"
#include "canvas/raster_types.h"
#include "canvas/sw_canvas.h"
#include "display/display_links.h"
#include "display/inputs_channel.h"
#include "display/screen/red_screen.h"
#include "platform/local_cursor.h"
#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/protocol/client_marshallers.h"
#include "transport/protocol/marshaller.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

// Canvas operation tables are set up exactly once per process, whichever thread builds the first
// channel.
void display_canvas_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        sw_canvas_ops_init();
        gdi_canvas_ops_init();
    });
}

DisplaySharedImages::DisplaySharedImages()
    : glz_window(glz_debug), pixmap_cache_size(0), glz_window_size(0) {}

void DisplaySharedImages::clear_images() {
    pixmap_cache.clear();
    glz_window.clear();
}

void DisplaySharedImages::abort_images() {
    pixmap_cache.abort();
    glz_window.set_abort();
}

// ---- Events ----

class DisplayChannel::AttachChannelsEvent : public Event {
public:
    // Holds the channel's shared link rather than the channel itself; the destructor cuts this
    // link before anything else.
    explicit AttachChannelsEvent(DisplayChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop&) override {
        _link->run([](DisplayChannel& channel) { channel.attach_channels(); });
    }

private:
    std::shared_ptr<PosterLink<DisplayChannel>> _link;
};

class DisplayChannel::DetachChannelsEvent : public SyncEvent {
public:
    // A plain reference is enough here because on_disconnect posts this through post_and_wait and
    // does not return before it ran.
    explicit DetachChannelsEvent(DisplayChannel& channel) : _channel(channel) {}

protected:
    void do_response(AbstractProcessLoop&) override { _channel.detach_channels(); }

private:
    DisplayChannel& _channel;
};

// ---- Construction ----

DisplayChannel::DisplayChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app,
                               DisplaySharedImages& images)
    : DisplayChannel(client, id, app, images, new Handlers(*this)) {}

// The Handlers object is made by the delegating constructor, passed to RedChannel and filled here.
// Check drawing is on whenever CHECKDIFF exists in the environment, whatever its value.
DisplayChannel::DisplayChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app,
                               DisplaySharedImages& images, Handlers* handler)
    : RedChannel(client, SPICE_CHANNEL_DISPLAY, id, handler, 6),
      ScreenLayer(0, true),
      _app(app),
      _images(images),
      _handler(handler),
      _primary_width(0),
      _primary_height(0),
      _primary_format(0),
      _mark(false),
      _mig_wait_primary(false),
      _mig_timer(nullptr),
      _screen_ref(nullptr),
      _capture_mode(false),
      _pointer_active(false),
      _pointer_x(0),
      _pointer_y(0),
      _buttons_state(0),
      _inputs_channel(nullptr),
      _check_diff(getenv("CHECKDIFF") != nullptr),
      _streams(nullptr) {
    // Canvas tables must exist before any draw handler can run.
    display_canvas_init();
    init_streams();
    // Compact framing is enabled before the handler gets a pointer to it, and the opt-WAN test is
    // passed as a function rather than a value, so the mode is read when needed.
    enable_compact_framing();
    handler->enable_display_forms(
        &compact_framing(), [this] { return is_opt_wan(); }, id);
    // In the opt-WAN mode the handled-message count advances before each message runs (the stage counts).
    handler->count_before_handling([this] {
        if (counts_handled_messages()) {
            on_message_complete();
        }
    });
    Handlers& h = *handler;
    h.set_handler<SPICE_MSG_MIGRATE>(&DisplayChannel::handle_migrate);
    h.set_handler<SPICE_MSG_SET_ACK>(&DisplayChannel::handle_set_ack);
    h.set_handler<SPICE_MSG_PING>(&DisplayChannel::handle_ping);
    h.set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&DisplayChannel::handle_wait_for_channels);
    h.set_handler<SPICE_MSG_DISCONNECTING>(&DisplayChannel::handle_disconnect);
    h.set_handler<SPICE_MSG_NOTIFY>(&DisplayChannel::handle_notify);
    h.set_handler<SPICE_MSG_DISPLAY_MODE>(&DisplayChannel::handle_mode);
    h.set_handler<SPICE_MSG_DISPLAY_MARK>(&DisplayChannel::handle_mark);
    h.set_handler<SPICE_MSG_DISPLAY_RESET>(&DisplayChannel::handle_reset);
    h.set_handler<SPICE_MSG_DISPLAY_INVAL_LIST>(&DisplayChannel::handle_inval_list);
    h.set_handler<SPICE_MSG_DISPLAY_INVAL_ALL_PIXMAPS>(&DisplayChannel::handle_inval_all_pixmaps);
    h.set_handler<SPICE_MSG_DISPLAY_INVAL_PALETTE>(&DisplayChannel::handle_inval_palette);
    h.set_handler<SPICE_MSG_DISPLAY_INVAL_ALL_PALETTES>(&DisplayChannel::handle_inval_all_palettes);
    h.set_handler<SPICE_MSG_DISPLAY_STREAM_CREATE>(&DisplayChannel::handle_stream_create);
    h.set_handler<SPICE_MSG_DISPLAY_STREAM_CLIP>(&DisplayChannel::handle_stream_clip);
    h.set_handler<SPICE_MSG_DISPLAY_STREAM_DESTROY>(&DisplayChannel::handle_stream_destroy);
    h.set_handler<SPICE_MSG_DISPLAY_STREAM_DESTROY_ALL>(&DisplayChannel::handle_stream_destroy_all);
    h.set_handler<SPICE_MSG_DISPLAY_SURFACE_CREATE>(&DisplayChannel::handle_surface_create);
    h.set_handler<SPICE_MSG_DISPLAY_SURFACE_DESTROY>(&DisplayChannel::handle_surface_destroy);
    h.set_handler<SPICE_MSG_DISPLAY_VIDEO_FRAGMENT>(&DisplayChannel::handle_mix_data);
    h.set_handler<SPICE_MSG_DISPLAY_INVALIDATE_LAYER>(&DisplayChannel::handle_invalidate_layer);
    set_draw_handlers();
    set_capabilities();
}

// Draw messages are bound in one place; SPICE_MSG_DISPLAY_EXTRA_362 is accepted and ignored
// through handle_nothing.
void DisplayChannel::set_draw_handlers() {
    Handlers& h = *_handler;
    h.set_handler<SPICE_MSG_DISPLAY_COPY_BITS>(&DisplayChannel::handle_copy_bits);
    h.set_handler<SPICE_MSG_DISPLAY_STREAM_DATA>(&DisplayChannel::handle_stream_data);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_FILL>(&DisplayChannel::handle_draw_fill);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_OPAQUE>(&DisplayChannel::handle_draw_opaque);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_COPY>(&DisplayChannel::handle_draw_copy);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_BLEND>(&DisplayChannel::handle_draw_blend);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_BLACKNESS>(&DisplayChannel::handle_draw_blackness);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_WHITENESS>(&DisplayChannel::handle_draw_whiteness);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_INVERS>(&DisplayChannel::handle_draw_invers);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_ROP3>(&DisplayChannel::handle_draw_rop3);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_STROKE>(&DisplayChannel::handle_draw_stroke);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_TEXT>(&DisplayChannel::handle_draw_text);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_TRANSPARENT>(&DisplayChannel::handle_draw_transparent);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_ALPHA_BLEND>(&DisplayChannel::handle_draw_alpha_blend);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_COMPOSITE>(&DisplayChannel::handle_draw_composite);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD>(&DisplayChannel::handle_draw_cache_build);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_CACHE_COPY>(&DisplayChannel::handle_draw_cache_copy);
    h.set_handler<SPICE_MSG_DISPLAY_EXTRA_362>(&DisplayChannel::handle_nothing);
    h.set_handler<SPICE_MSG_DISPLAY_DRAW_REFRESH>(&DisplayChannel::handle_draw_refresh);
}

void DisplayChannel::set_capabilities() {
    for (uint32_t bit : {2u /* composite drawing */, 3u /* A8 surfaces */, 32u, 34u,
                         uint32_t(SPICE_DISPLAY_CAP_COMPACT_DRAWS), 36u, 37u}) {
        set_cap(bit);
    }

    // Common words 2 to 14: the maker's display settings (4 to 6 stay as they are).
    auto block = [](size_t offset) { return SessionBlock::u32(offset); };
    // Word 14 is copied from the session block unchanged, and word 2 gets its top bit only when
    // that value is zero.
    uint32_t cap14 = block(920);
    set_common_cap_word(14, cap14);
    set_common_cap_word(2, COMPRESSION_LEVEL | (cap14 == 0 ? 0x80000000u : 0));
    set_common_cap_word(3, 0x0028001E);
    // A zero in the session block counts as unset for words 7, 8 and 10, which then fall back to
    // 100, 90 and 90; word 9 is sent as stored, zero included.
    set_common_cap_word(7, block(888) ? block(888) : 100);
    set_common_cap_word(8, block(892) ? block(892) : 90);
    set_common_cap_word(9, block(896));
    set_common_cap_word(10, block(900) ? block(900) : 90);
    // Debug mode forces word 11 to 1 regardless of the session's opt-WAN setting.
    set_common_cap_word(11, ApplicationInterface::debug_mode ? 1 : SessionBlock::opt_wan_display());
    set_common_cap_word(12, 1);
    // Word 13 is taken from the block only while the value at offset 912 is non-zero; otherwise it
    // is sent as zero and the value at offset 916 is zeroed too, so later reads of that offset
    // give zero as well.
    if (block(912)) {
        set_common_cap_word(13, block(916));
    } else {
        set_common_cap_word(13, 0);
        SessionBlock::set_u32(916, 0);
    }
}

DisplayChannel::~DisplayChannel() {
    // The plug-in wrapper drops its pointer to this channel before anything is torn down.
    VrixWrapper::get_instance().forget_display_channel(this);
    _link->cut();
    // Out of the links first, so that no channel finds it any more; then a channel that never connected,
    // or goes before its disconnection ran, may still be attached to its cursor channel.
    if (_links) {
        _links->leave(*this);
    }
    detach_channels();
    // Releases the channel's own reference to the current shape, taken in set_cursor.
    if (_cursor) {
        _cursor->unref();
    }
    release_streams();
    release_surfaces();
}

// Every incoming message goes through the Handlers table filled by the constructor and
// set_draw_handlers.
void DisplayChannel::handle_message(RedPeer::CompoundInMessage& message) {
    _handler->handle_message(message);
}

// ---- Link and connection ----

void DisplayChannel::before_send_link_msg() {
    // The plug-in capability and its two words are offered only for graphic types 0, 1 and 3, and
    // only when the plug-in is on, either generally or, on a tunnelled connection, through the
    // tunnel setting; otherwise the link goes out without them.
    uint32_t graphic = SessionBlock::graphic_type();
    bool wanted =
        SessionBlock::video_plugin() != 0 || (is_tunnelled() && SessionBlock::video_plugin_tunnel() != 0);
    if ((graphic == 0 || graphic == 1 || graphic == 3) && wanted) {
        set_cap(CAP_VIDEO_PLUGIN);
        set_cap_word(4, SessionBlock::u32(964));  // the plug-in's words for the server
        set_cap_word(5, SessionBlock::u32(968));
        return;
    }
    LOG_DEBUG("mix264 is disabled.");
}

void DisplayChannel::on_link_reponse() {
    // The plug-in wrapper follows what the server accepted, so it is disabled when the capability
    // was not negotiated.
    MixWrapper::get_instance().set_enabled(capability_negotiated(CAP_VIDEO_PLUGIN));
    LOG_INFO("display channel mix enable ");
}

void DisplayChannel::on_connect() {
    const ChannelCaps remote = get_remote_common_caps();
    // Word 3 of the server's common capabilities packs two values in its low and high 16 bits,
    // logged only when present and non-zero.
    if (remote.size() >= 4 && remote[3]) {
        LOG_INFO("narrow ack:%d, wide ack:%d", int(remote[3] & 0xffff), int(remote[3] >> 16));
    }
    const SpiceMessageMarshallers* marshallers = get_marshallers();
    // Without marshallers no init message is sent. The cache and dictionary ids are fixed at 1 and
    // their sizes come from the shared images set up by DisplayFactory; if marshalling fails the
    // message is released instead of posted.
    if (marshallers) {
        SpiceMsgcDisplayInit init = {};
        init.pixmap_cache_id = 1;
        init.pixmap_cache_size = int64_t(_images.pixmap_cache_size);
        init.glz_dictionary_id = 1;
        init.glz_dictionary_window_size = int32_t(_images.glz_window_size);
        Message* message = new Message(SPICE_MSGC_DISPLAY_INIT);
        if (spice_marshall_message(marshallers, msgc_display_init, message->marshaller(), &init)) {
            post_message(message);
        } else {
            message->release();
        }
    }
    // The cursor and inputs channels are attached on the main loop, not here.
    post_event(new AttachChannelsEvent(*this));
    // A plug-in that cannot be loaded or started is logged by the wrapper; the channel goes on without it.
    MixWrapper::get_instance().init_mix_wrapper();
    // Only the channel with id 0 registers with and starts VrixWrapper; on_disconnect mirrors
    // this.
    if (get_id() == 0) {
        VrixWrapper::get_instance().set_display_channel(this);
        VrixWrapper::get_instance().vrix_plugin_init();
    }
}

// An existing primary is destroyed first, then a 32-bit one of the new size is made. Success is
// judged by surface 0 existing afterwards, and any Exception is logged and reported as false
// rather than passed on.
bool DisplayChannel::reset_primary_surface(uint32_t width, uint32_t height) {
    try {
        if (has_surface(0)) {
            destroy_primary_surface();
        }
        create_primary_surface(32, width, height, 1);
        return has_surface(0);
    } catch (Exception& e) {
        LOG_WARN("%s", e.what());
        return false;
    }
}

void DisplayChannel::on_disconnect() {
    // The primary canvas is cleared before the caches, streams and surfaces go.
    Canvas* primary = canvas_of(0);
    if (primary) {
        SpiceCanvas* canvas = primary->get_internal_canvas();
        canvas->ops->clear(canvas);
    }
    _palette_cache.clear();
    stop_streams();
    // A failure while destroying surfaces is only logged, so the channels are still detached and
    // the screen released below.
    try {
        destroy_all_surfaces();
    } catch (Exception& e) {
        LOG_WARN("%s", e.what());
    }
    {
        DetachChannelsEvent* event = new DetachChannelsEvent(*this);
        // Blocks until the main loop has run detach_channels, so _inputs_channel is null and the
        // cursor channel detached before the screen is released.
        post_and_wait(event);
    }
    // The screen is unlocked before this layer detaches from it, and a failed detach is logged.
    if (RedScreen* attached = screen()) {
        post_unlock_screen(attached);
        try {
            detach_from_screen(_app);
        } catch (Exception& e) {
            LOG_WARN("%s", e.what());
        }
    }
    MixWrapper& mix = MixWrapper::get_instance();
    if (mix.enabled()) {
        mix.uninit_mix_plugin();
    }
    if (get_id() == 0) {
        VrixWrapper::get_instance().vrix_plugin_uninit();
    }
}

// On the source side of a migration the primary surface stays; only palettes, streams and
// off-screen surfaces go before waiting for the target's primary.
void DisplayChannel::on_disconnect_mig_src() {
    _palette_cache.clear();
    stop_streams();
    destroy_off_screen_surfaces();
    wait_for_target_primary();
}

// Queues on the application's main loop and then gives up the caller's reference.
void DisplayChannel::post_event(Event* event) {
    _app.main_loop().push_event(event);
    event->unref();
}

// Waits until the main loop handled the event and returns false if it reports failure; the
// reference is released only after reading that result.
bool DisplayChannel::post_and_wait(SyncEvent* event) {
    _app.main_loop().push_event(event);
    event->wait();
    bool ok = !event->failed();
    event->unref();
    return ok;
}

// The body is copied into space reserved in the message, so the caller's buffer may go once this
// returns; a size of 0 sends the type alone.
void DisplayChannel::send_simple(uint16_t type, const uint8_t* body, uint32_t size) {
    Message* message = new Message(type);
    if (size) {
        memcpy(spice_marshaller_reserve(message->marshaller(), size), body, size);
    }
    post_message(message);
}

void DisplayChannel::send_draw_pause() {
    send_simple(SPICE_MSGC_DISPLAY_DRAW_PAUSE);
}

void DisplayChannel::send_draw_resume() {
    send_simple(SPICE_MSGC_DISPLAY_DRAW_RESUME);
}

// The session window's pause and resume, answered on the channel's own loop.
class DisplayChannel::SendDisplayDrawPauseEvent : public Event {
public:
    explicit SendDisplayDrawPauseEvent(DisplayChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](DisplayChannel& channel) { channel.send_draw_pause(); });
    }

private:
    std::shared_ptr<PosterLink<DisplayChannel>> _link;
};

class DisplayChannel::SendDisplayDrawResumeEvent : public Event {
public:
    explicit SendDisplayDrawResumeEvent(DisplayChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](DisplayChannel& channel) { channel.send_draw_resume(); });
    }

private:
    std::shared_ptr<PosterLink<DisplayChannel>> _link;
};

// Pushed on the channel's own process loop, unlike post_event, which uses the application's main
// loop.
void DisplayChannel::post_draw_pause() {
    Event* event = new SendDisplayDrawPauseEvent(*this);
    get_process_loop().push_event(event);
    event->unref();
}

void DisplayChannel::post_draw_resume() {
    Event* event = new SendDisplayDrawResumeEvent(*this);
    get_process_loop().push_event(event);
    event->unref();
}

// ---- The display layer ----

void DisplayChannel::copy_pixels(const pixman_region32_t& region, RedDrawable& dest) {
    if (Canvas* primary = canvas_of(0)) {
        primary->copy_pixels(region, dest);
    }
}

bool DisplayChannel::pointer_test(int x, int y) {
    return contains_point(x, y);
}

// Marks the pointer active before update_cursor, which does nothing while it is inactive, then
// sends the entry position like a move.
void DisplayChannel::on_pointer_enter(int x, int y, unsigned int buttons_state) {
    _pointer_active = true;
    update_cursor();
    on_pointer_motion(x, y, buttons_state);
}

// Position and buttons are always stored so that set_capture_mode and attach_channels can resend
// them; they are forwarded only outside capture mode and with an inputs channel attached.
void DisplayChannel::on_pointer_motion(int x, int y, unsigned int buttons_state) {
    _pointer_x = x;
    _pointer_y = y;
    _buttons_state = buttons_state;
    if (!_capture_mode && _inputs_channel) {
        _inputs_channel->on_mouse_position(x, y, int32_t(buttons_state), get_id());
    }
}

void DisplayChannel::on_pointer_leave() {
    _pointer_active = false;
}

// Presses are stored but, like motions, not forwarded in capture mode.
void DisplayChannel::on_mouse_button_press(int button, unsigned int buttons_state) {
    _buttons_state = buttons_state;
    if (!_capture_mode && _inputs_channel) {
        _inputs_channel->on_mouse_down(button, int32_t(buttons_state));
    }
}

// Outside capture mode releases go to the inputs channel; in capture mode a release of button 1
// asks the main screen to capture the mouse, unless a GUI is attached.
void DisplayChannel::on_mouse_button_release(int button, unsigned int buttons_state) {
    _buttons_state = buttons_state;
    if (!_capture_mode) {
        if (_inputs_channel) {
            _inputs_channel->on_mouse_up(button, int32_t(buttons_state));
        }
        return;
    }
    if (button == 1) {
        SessionScreen* app_screen = _app.main_screen;
        if (app_screen && !(_app.gui && _app.gui->is_attached())) {
            app_screen->capture_mouse();
        }
    }
}

// Leaving capture mode resends the last known pointer position, since motions during capture were
// not forwarded.
void DisplayChannel::set_capture_mode(bool captured) {
    if (_capture_mode == captured) {
        return;
    }
    _capture_mode = captured;
    update_cursor();
    if (!_capture_mode && _pointer_active && _inputs_channel) {
        _inputs_channel->on_mouse_position(_pointer_x, _pointer_y, int32_t(_buttons_state), get_id());
    }
}

// The new shape is referenced before the old one is released, so passing the current shape again
// does not free it in between. Setting a shape also makes it visible and the pointer active.
void DisplayChannel::set_cursor(CursorData* shape) {
    CursorData* previous = _cursor;
    _cursor = shape ? shape->ref() : nullptr;
    if (previous) {
        previous->unref();
    }
    _cursor_visible = true;
    _pointer_active = true;
    update_cursor();
}

// Hiding keeps the shape and its reference; only set_cursor makes it visible again.
void DisplayChannel::hide_cursor() {
    _cursor_visible = false;
    update_cursor();
}

void DisplayChannel::update_cursor() {
    RedScreen* attached = screen();
    // Nothing is shown without a screen or while the pointer is outside; the cursor is set again
    // on pointer entry.
    if (!attached || !_pointer_active) {
        return;
    }
    RedWindow& window = attached->get_window();
    // In capture mode the window shows the platform's default cursor instead of the guest shape.
    if (_capture_mode) {
        LocalCursor* arrow = Platform::create_default_cursor();
        window.set_cursor(arrow);
        arrow->unref();
        return;
    }
    if (!_cursor_visible || !_cursor) {
        window.hide_cursor();
        return;
    }
    // The local cursor is built once per shape and cached in CursorData; a null result throws.
    LocalCursor* local = _cursor->local_cursor();
    if (!local) {
        THROW("create local cursor failed");
    }
    window.set_cursor(local);
}

void DisplayChannel::attach_channels() {
    // Only a DisplayClient carries a mouse mode; with any other client nothing is attached.
    DisplayClient* client = dynamic_cast<DisplayClient*>(&get_client());
    if (!client) {
        return;
    }
    // Capture mode is on when the client's mouse mode is SERVER, and it is set before any channel
    // is attached.
    _capture_mode = client->get_mouse_mode() == MouseModes::SERVER;
    if (!_links) {
        return;
    }
    // Only the cursor channel with this channel's id is attached. The inputs channel is taken
    // once; on attaching it the last pointer position is sent if the pointer is inside and not
    // captured.
    _links->with_cursor(get_id(), [this](CursorChannel& cursor) { cursor.attach_display(*this); });
    if (_inputs_channel) {
        return;
    }
    _links->with_inputs([this](InputsChannel& inputs) {
        _inputs_channel = &inputs;
        if (_pointer_active && !_capture_mode) {
            inputs.on_mouse_position(_pointer_x, _pointer_y, int32_t(_buttons_state), get_id());
        }
    });
}

// Clears the inputs pointer first so nothing is forwarded from here on, then detaches from the
// cursor channel of the same id; it runs both on disconnect and from the destructor.
void DisplayChannel::detach_channels() {
    _inputs_channel = nullptr;
    if (_links) {
        _links->with_cursor(get_id(), [this](CursorChannel& cursor) { cursor.detach_display(*this); });
    }
}

// Clips the box to the surface size in 64-bit arithmetic, so negative edges and widths above the
// int32 range compare correctly. An unknown surface or an empty result gives the zero rectangle.
// Example: {-5,10,900,20} on an 800x600 surface gives {0,10,800,20}.
SpiceRect DisplayChannel::box_in_surface(uint32_t surface_id, const SpiceRect& box) {
    auto found = _surface_info.find(surface_id);
    if (found == _surface_info.end()) {
        return SpiceRect{0, 0, 0, 0};
    }
    const int64_t left = std::max<int64_t>(box.left, 0);
    const int64_t top = std::max<int64_t>(box.top, 0);
    const int64_t right = std::min<int64_t>(box.right, found->second.width);
    const int64_t bottom = std::min<int64_t>(box.bottom, found->second.height);
    if (left >= right || top >= bottom) {
        return SpiceRect{0, 0, 0, 0};
    }
    SpiceRect inside;
    inside.left = int32_t(left);
    inside.top = int32_t(top);
    inside.right = int32_t(right);
    inside.bottom = int32_t(bottom);
    return inside;
}

void DisplayChannel::drawn(uint32_t surface_id, const SpiceRect& box) {
    const SpiceRect inside = box_in_surface(surface_id, box);
    // The zero rectangle from box_in_surface has left equal to right, so this one test covers
    // unknown surfaces and empty boxes.
    if (inside.left >= inside.right) {
        return;
    }
    if (Canvas* canvas = canvas_of(surface_id)) {
        canvas->touched_bbox(&inside);
    }
    // Only the primary surface is shown, so only its draws invalidate the layer, and only while
    // attached to a screen.
    if (surface_id != 0 || !screen()) {
        return;
    }
    RECT rect = {inside.left, inside.top, inside.right, inside.bottom};
    invalidate_rect(rect, false);
}

// ---- Draws ----

SpiceCanvas* DisplayChannel::draw_target(uint32_t surface_id, const char* what) {
    // A draw to a missing surface is logged and dropped instead of raising an Exception.
    Canvas* canvas = canvas_of(surface_id);
    if (!canvas) {
        LOG_WARN("%s to surface %u, which does not exist: skipped", what, surface_id);
        return nullptr;
    }
    return canvas->get_internal_canvas();
}

// `checked`: the draw is also run on the surface's check canvas and compared, when check drawing is on.
#define KTW_DRAW(Message, slot, checked)                                                     \
    void DisplayChannel::handle_##slot(const Message& draw) {                                \
        Message& message = const_cast<Message&>(draw);                                       \
        SpiceCanvas* canvas = draw_target(message.base.surface_id, #slot);                   \
        if (!canvas) {                                                                       \
            return;                                                                          \
        }                                                                                    \
        auto run = [&](SpiceCanvas* target) {                                                \
            target->ops->slot(target, &message.base.box, &message.base.clip, &message.data); \
        };                                                                                   \
        if (checked && _check_diff) {                                                        \
            draw_checked(message.base.surface_id, message.base.box, canvas, run);            \
        } else {                                                                             \
            run(canvas);                                                                     \
        }                                                                                    \
        drawn(message.base.surface_id, message.base.box);                                    \
    }

// Each use expands to one handler: it drops const because the canvas ops take non-const pointers,
// skips draws to missing surfaces, and always reports the box through drawn. Fill, text and
// alpha-blend draws are never run on the check canvas.
KTW_DRAW(SpiceMsgDisplayDrawFill, draw_fill, false)
KTW_DRAW(SpiceMsgDisplayDrawOpaque, draw_opaque, true)
KTW_DRAW(SpiceMsgDisplayDrawCopy, draw_copy, true)
KTW_DRAW(SpiceMsgDisplayDrawBlend, draw_blend, true)
KTW_DRAW(SpiceMsgDisplayDrawBlackness, draw_blackness, true)
KTW_DRAW(SpiceMsgDisplayDrawWhiteness, draw_whiteness, true)
KTW_DRAW(SpiceMsgDisplayDrawInvers, draw_invers, true)
KTW_DRAW(SpiceMsgDisplayDrawRop3, draw_rop3, true)
KTW_DRAW(SpiceMsgDisplayDrawStroke, draw_stroke, true)
KTW_DRAW(SpiceMsgDisplayDrawText, draw_text, false)
KTW_DRAW(SpiceMsgDisplayDrawTransparent, draw_transparent, true)
KTW_DRAW(SpiceMsgDisplayDrawAlphaBlend, draw_alpha_blend, false)
KTW_DRAW(SpiceMsgDisplayDrawComposite, draw_composite, true)
#undef KTW_DRAW

void DisplayChannel::handle_copy_bits(const SpiceMsgDisplayCopyBits& draw) {
    // Unlike the macro handlers, copy_bits passes only the source position, and it is always
    // checked when check drawing is on.
    SpiceMsgDisplayCopyBits& message = const_cast<SpiceMsgDisplayCopyBits&>(draw);
    SpiceCanvas* canvas = draw_target(message.base.surface_id, "copy_bits");
    if (!canvas) {
        return;
    }
    auto run = [&](SpiceCanvas* target) {
        target->ops->copy_bits(target, &message.base.box, &message.base.clip, &message.src_pos);
    };
    if (_check_diff) {
        draw_checked(message.base.surface_id, message.base.box, canvas, run);
    } else {
        run(canvas);
    }
    drawn(message.base.surface_id, message.base.box);
}

void DisplayChannel::handle_draw_cache_copy(const SpiceMsgDisplayDrawCacheCopy& draw) {
    SpiceMsgDisplayDrawCacheCopy& message = const_cast<SpiceMsgDisplayDrawCacheCopy&>(draw);
    SpiceCanvas* canvas = draw_target(message.base.surface_id, "draw_cache_copy");
    if (!canvas) {
        return;
    }
    auto run = [&](SpiceCanvas* target) {
        // The whole message, not a data member, is passed to the canvas op.
        target->ops->draw_cache_copy(target, &message.base.box, &message.base.clip, &message);
    };
    if (_check_diff) {
        draw_checked(message.base.surface_id, message.base.box, canvas, run);
    } else {
        run(canvas);
    }
    drawn(message.base.surface_id, message.base.box);
}

void DisplayChannel::handle_draw_cache_build(const SpiceMsgDisplayDrawCacheBuild& build) {
    SpiceMsgDisplayDrawCacheBuild& message = const_cast<SpiceMsgDisplayDrawCacheBuild&>(build);
    SpiceCanvas* canvas = draw_target(message.surface_id, "draw_cache_build");
    if (!canvas) {
        return;
    }
    // The canvas makes a new, empty image of the area's size in the message's format and caches it under the
    // message's id; the surface's pixels there are not copied into it (the cache-copy draws that follow fill
    // it), and the surface is not touched. The area must still be a non-empty part of the surface it names.
    const SurfaceInfo& info = _surface_info[message.surface_id];
    const SpiceRect& area = message.area;
    // Bounds are compared as 64-bit values against the surface size; e.g. on an 800x600 surface
    // {0,0,800,600} passes, while a right edge of 801 is skipped with a warning.
    if (area.left < 0 || area.top < 0 || area.left >= area.right || area.top >= area.bottom ||
        int64_t(area.right) > int64_t(info.width) || int64_t(area.bottom) > int64_t(info.height)) {
        LOG_WARN("cache build area (%d,%d,%d,%d) outside surface %u of %ux%u: skipped", area.left, area.top,
                 area.right, area.bottom, message.surface_id, info.width, info.height);
        return;
    }
    canvas->ops->draw_cache_build(canvas, &message);
}

// ---- Caches ----

void DisplayChannel::handle_inval_list(const SpiceMsgDisplayInvalList& list) {
    // Resources are removed in order; a type other than 1 throws midway, leaving the earlier ones
    // already removed.
    for (uint16_t i = 0; i < list.count; i++) {
        const SpiceResourceID& resource = list.resources[i];
        if (resource.type != 1) {
            THROW("invalid res type");
        }
        _images.pixmap_cache.remove(resource.id);
    }
}

void DisplayChannel::handle_inval_all_pixmaps(const SpiceMsgWaitForChannels& wait) {
    // The wait for the listed channels comes before the clear.
    get_client().wait_for_channels(wait.wait_count, wait.wait_list);
    _images.pixmap_cache.clear();
}

void DisplayChannel::handle_inval_palette(const SpiceMsgDisplayInvalOne& palette) {
    _palette_cache.remove(palette.id);
}

void DisplayChannel::handle_inval_all_palettes() {
    _palette_cache.clear();
}

void DisplayChannel::handle_draw_refresh() {
    // The guest agent redraws: the main channel client asks it on its own loop.
    _app.get_display_client().post_display_refresh();
}

void DisplayChannel::handle_invalidate_layer() {
    // Marks the whole layer for redraw.
    invalidate();
}

// ---- Factory ----

DisplayFactory::DisplayFactory(ApplicationInterface* app)
    : ChannelFactory(SPICE_CHANNEL_DISPLAY), _app(app) {}

DisplayFactory::~DisplayFactory() = default;

DisplaySharedImages& DisplayFactory::images_of(ChannelClient& client) {
    // The map is only read or changed under _lock.
    Lock lock(_lock);
    // One DisplaySharedImages per client, made on first use and kept while the factory lives;
    // later channels of the same client get the same object.
    std::unique_ptr<DisplaySharedImages>& images = _images[&client];
    if (!images) {
        images.reset(new DisplaySharedImages());
    }
    if (DisplayClient* display_client = dynamic_cast<DisplayClient*>(&client)) {
        // Sizes are reread from the client on every call, so each new channel sends the current
        // values in its init message.
        images->pixmap_cache_size = display_client->get_pixmap_cache_size();
        images->glz_window_size = display_client->get_glz_window_size();
        // The client empties them at its next connect and at the end of a migration.
        display_client->set_shared_images(images.get());
    }
    // A zero window size leaves the glz window as it was.
    if (images->glz_window_size) {
        images->glz_window.set_window_size(images->glz_window_size);
    }
    return *images;
}

RedChannel* DisplayFactory::create(ChannelClient& client, uint8_t id) {
    // Falls back to the global application when none was given; with neither, no channel is made
    // and nullptr is returned.
    ApplicationInterface* app = _app ? _app : ApplicationInterface::instance();
    if (!app) {
        LOG_WARN("no application for the display channel");
        return nullptr;
    }
    DisplaySharedImages& images = images_of(client);
    if (id == 0) {
        // A new connection: nothing of the last one's images may be drawn from.
        images.pixmap_cache.clear();
        images.glz_window.clear();
    }
    DisplayChannel* channel = new DisplayChannel(client, id, *app, images);
    // The channel joins the client's links so that the cursor and inputs channels can find it; its
    // destructor leaves them again.
    DisplayLinks::of(client)->join(*channel);
    return channel;
}
