// What the display side (the display, cursor and inputs channels) knows of the session's client: interfaces
// that RedClient implements, so that those channels need no concrete client.
#pragma once

#include <cstdint>

// The server's mouse modes, as the main channel announces them.
struct MouseModes {
    enum : uint32_t {
        SERVER = 1,  // pointer captured, relative motion
        CLIENT = 2,  // absolute position
    };
};

// A channel that follows the server's mouse mode implements this beside RedChannel: the cursor channel
// (type 4) is told on the main channel's thread when the mode changes, the display channels (type 2) get the
// capture mode on the application's thread.
class MouseModeSink {
public:
    virtual ~MouseModeSink() {}
    virtual void on_mouse_mode_change() {}
    virtual void set_capture_mode(bool captured) {}
};

// A channel that follows a live migration from its begin implements this beside RedChannel: it is told on
// the main channel's thread when the server announces the target.
class MigrationBeginSink {
public:
    virtual ~MigrationBeginSink() {}
    virtual void on_migration_began() = 0;
};

// The images every display channel of the session shares (the pixmap cache and the GLZ window). The display
// code owns them and registers them with the client; the client empties them at connect and once every
// channel has left a migration source, when no display channel decodes.
class SharedImages {
public:
    virtual ~SharedImages() {}
    virtual void clear_images() = 0;
    // The session ends: every wait for an image ends now, and every later one at once.
    virtual void abort_images() = 0;
};

class DisplayDrawControl;

// What the display side asks of the session's client: the server's mouse mode, the shared images' sizes
// (reckoned from the server's init message and the machine's memory) and their registration, the display
// channel's draw pause, the guest's redraw and display size requests, and the automatic-logon record that the
// session window's unlock notice sends again.
class DisplayClient {
public:
    virtual ~DisplayClient() {}
    virtual uint32_t get_mouse_mode() const = 0;  // MouseModes
    virtual uint64_t get_pixmap_cache_size() const = 0;
    virtual uint32_t get_glz_window_size() const = 0;
    // Not owned, and they outlive the client; null: none. Any thread.
    virtual void set_shared_images(SharedImages* images) = 0;
    // The display channel's draw pause, linked when the channel is made; null without a display channel.
    virtual DisplayDrawControl* get_display_draw_control() = 0;
    // Any thread: the redraw request (23), or the session window's size as the guest's display, sent from
    // the main channel's loop.
    virtual void post_display_refresh() = 0;
    virtual void post_display_random_set() = 0;
    // The guest's largest display size, as its agent announced it; false until it did. Any thread.
    virtual bool get_guest_max_resolution(uint32_t& width, uint32_t& height) const { return false; }
    // The guest agent's automatic-logon record: set_sso_pending makes it due again (the local desktop was
    // unlocked), and send_agent_ssoDesktop sends it when it is due. Main thread, or the main channel's.
    virtual void set_sso_pending() = 0;
    virtual void send_agent_ssoDesktop() = 0;
};

// The display channel's draw pause and resume, which the session window asks for; posted to the channel's
// own loop. Any thread.
class DisplayDrawControl {
public:
    virtual ~DisplayDrawControl() {}
    virtual void post_draw_pause() = 0;
    virtual void post_draw_resume() = 0;
};
