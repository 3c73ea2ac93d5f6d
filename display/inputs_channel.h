// InputsChannel: the SPICE inputs channel (type 3). It carries the user's keys as PC set-1 make and break
// codes, the local lock-key state, and the pointer: relative motion while the pointer is captured (server
// mouse mode), the absolute position while it is free (client mouse mode), and the buttons. Once the server's
// init message arrives the channel becomes the application's key and mouse handler; when it disconnects it
// hands those back.
//
// Pointer motion is coalesced: at most one motion or position message waits in the outgoing queue, and its
// body is taken from the sums and latest values when the worker thread takes it from the queue. The server
// acknowledges pointer messages in bunches of four.
//
// Key and pointer events arrive on the main thread; server messages are handled, and every message is
// written, on the channel's worker thread.
//
// A migration's end moves the channel to the target, where the person's input goes on at once. QEMU drops the
// input of a machine that does not run yet, and nothing the target sends tells when its machine starts: for a
// while after the attach the channel sends again, now and then and right before each key or button newly
// pressed, the release of every key and button whose press went to a migration's source and that the person
// let go since the move began (what the person presses and lets go after the move reached the target whole or
// not at all), and right before each new press the press of every modifier the person holds that was pressed
// since the move began; so whenever the target's machine starts in that time nothing the person let go stays
// down in its guest, and a key typed then reaches it after the state it depends on. A release the guest had
// already changes nothing there; a key without a release of its own is not sent again. A guest's keyboard
// holds few bytes (QEMU's PS/2 keyboard 16, and what comes beyond is dropped): what is sent again in one go
// leaves room for a key the person types with it, and the rest goes in the next round. What the person typed
// before the machine started may be lost.
//
// The server follows the guest's lock keys by the lights the guest sets and by the lock keys' make codes the
// channel sends; two other keys carry such a code inside theirs (Pause ends in Num Lock's, Break in Scroll
// Lock's), which the server takes for a lock key switched. The channel counts what it so misreads and reads
// the server's reports and writes its own through it, so that such a key never switches a lock key in the
// guest.
#pragma once

#include "app/display_client.h"
#include "app/input_handler.h"
#include "runtime/poster_link.h"
#include "runtime/threads.h"
#include "transport/channel/channel_factory.h"
#include "transport/channel/message_handler.h"
#include "transport/channel/red_channel.h"
#include "winapi/windows.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>

class ApplicationInterface;
class DisplayLinks;

// Make and break codes of a key code (0 to 350): multi-byte codes keep their first byte in the lowest byte.
// 0: the key has no code; so has any key code outside the table.
struct ScanCodes {
    uint32_t make;
    uint32_t brk;
};
ScanCodes scan_codes_of(int32_t key_code);

class InputsChannel : public RedChannel, public KeyHandler, public MouseHandler, public MigrationBeginSink {
public:
    // Input-ready bit of the session window's 0x906 message.
    static const UINT WM_INPUT_READY = 0x906;
    static const WPARAM INPUTS_READY_BIT = 2;
    // Pointer messages the server acknowledges at once.
    static const int MOTION_ACK_BUNCH = 4;
    // Key codes 0 to 350.
    static const int KEY_CODE_COUNT = 351;
    // How often the keys and buttons let go are sent again after a migration.
    static const uint32_t RESEND_INTERVAL_MS = 500;
    // What a guest's keyboard holds (QEMU's PS/2 keyboard queue), and how much of it what is sent again may
    // take within RESEND_BURST_MS (which the server may hand the guest at once): the rest is left to a key
    // the person types with it (Pause, the longest, reaches the guest as 6 bytes).
    static const uint32_t GUEST_KEYBOARD_BYTES = 16;
    static const uint32_t RESEND_BYTES = 8;
    static const uint32_t RESEND_BURST_MS = 50;

    InputsChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app);
    ~InputsChannel() override;

    // The links to the client's display channels (DisplayLinks::join sets them): the channel leaves them as
    // it goes.
    void set_links(std::shared_ptr<DisplayLinks> links) { _links = std::move(links); }

    // The window that gets 0x906 when the channel becomes ready and when it goes (process-wide; null: none).
    static void set_ready_window(HWND window);
    // Forgets the window when it is the one set (a window that goes).
    static void clear_ready_window(HWND window);

    // ---- KeyHandler (main thread) ----
    void on_key_down(int32_t key_code) override;
    void on_key_up(int32_t key_code) override;
    void on_focus_in() override;
    void on_focus_out() override;

    // ---- MouseHandler (main thread) ----
    void on_mouse_motion(int32_t dx, int32_t dy, int32_t buttons_state) override;
    void on_mouse_down(int32_t button, int32_t buttons_state) override;
    void on_mouse_up(int32_t button, int32_t buttons_state) override;

    // The free pointer's position on a display channel (main thread).
    void on_mouse_position(int32_t x, int32_t y, int32_t buttons_state, int32_t display_id);

    // A migration began (the main channel's thread): what the person lets go from now on is sent again after
    // the move.
    void on_migration_began() override;

    // Server messages (worker thread).
    void handle_init(const SpiceMsgInputsInit& init);
    void handle_modifiers(const SpiceMsgInputsKeyModifiers& modifiers);
    void handle_motion_ack();

    // Pointer messages sent and not yet acknowledged. Any thread.
    int motion_count();

    // How long after the attach to a migration target the keys and buttons let go are sent again.
    static uint32_t resend_after_migration_ms();
    static void set_resend_after_migration_ms(uint32_t ms);  // tests
    // How long what is sent again counts as one go (RESEND_BURST_MS).
    static uint32_t resend_burst_ms();
    static void set_resend_burst_ms(uint32_t ms);  // tests

    // The local lock keys: bit 0 Scroll Lock, bit 1 Num Lock, bit 2 Caps Lock.
    static uint32_t local_lock_keys();

protected:
    void on_connect() override;
    void on_disconnect() override;
    void on_migrate() override;
    // A migration's end moves the channel to the target: it stays the key and mouse handler meanwhile, and
    // what the person does in the gap is queued for the target, in order.
    bool queue_follows_migration() const override { return true; }
    void on_disconnect_mig_src() override;
    void on_connect_mig_target() override;

private:
    class MotionMessage;
    class PositionMessage;
    class SetInputsHandlerEvent;
    class RemoveInputsHandlerEvent;
    class ResendTimer;
    typedef MessageHandlerImp<InputsChannel, SPICE_CHANNEL_INPUTS> Handler;

    InputsChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app, Handler* handler);

    // Marshals a plain message built from values and queues it (true); dropped with a log line when the
    // channel has no marshallers yet.
    template <class Body>
    bool send(uint16_t type, void (*SpiceMessageMarshallers::*slot)(SpiceMarshaller*, const Body*),
              const Body& body);
    void send_modifiers(uint32_t modifiers);
    // Queues a pointer message of the mouse mode; called with the motion lock held, which it releases before
    // queuing (queuing takes the queue's lock, inside which the worker takes the motion lock to write a
    // body).
    void post_pointer_message(Lock& motion_lock, bool position);
    // A round of what is sent again (the channel's loop); ends the sending once its time is over.
    void send_again();
    // Queues the releases the target may have missed that are not held, and with modifiers the presses of the
    // modifiers held that it may have missed, within what may be sent again now; called with the focus lock
    // held.
    void send_owed(bool modifiers);
    void stop_sending_again();
    // Queues a key message of the person's or one sent again, and counts the lock keys the server misreads
    // in it; called with the focus lock held.
    void send_key(uint16_t type, int32_t key_code, uint32_t code);
    // Queues the lock-key message that brings the guest's lock keys to the local ones, as the server reads
    // it; called with the focus lock held.
    void send_local_lock_keys(uint32_t local);
    static void notify_ready(bool ready);

    ApplicationInterface& _app;

    Mutex _motion_lock;
    int32_t _buttons_state;
    int32_t _dx;
    int32_t _dy;
    int32_t _x;
    int32_t _y;
    int32_t _display_id;
    bool _active_motion;  // a pointer message is queued and its body not yet written
    int _motion_count;

    uint32_t _modifiers;  // worker thread
    // The channel came to the target by a migration's end (worker thread): the guest's keyboard came over
    // with the machine, so the target's init releases no modifier the person may still hold.
    bool _migrated = false;
    ResendTimer* _resend_timer;  // on the channel's loop; one reference held here
    uint64_t _resend_began = 0;  // worker thread: the tick of the attach to the migration target
    // The focus lock covers the focus-out mark and the focus-modifiers field, the lock keys the server
    // misreads, and the keys and buttons the person holds and what is owed of them: each key and button
    // message is queued under it, so that what is sent again is never queued between a press and the state it
    // read.
    Mutex _focus_lock;
    uint32_t _focus_modifiers;
    bool _focus_out;
    // The lock keys the server takes for switched in the guest by keys that do not switch them (same bits as
    // the lock-key word): what it reports is the guest's lock keys with these switched.
    uint32_t _lock_keys_misread = 0;
    std::bitset<KEY_CODE_COUNT> _keys_down;
    uint64_t _key_pressed_at[KEY_CODE_COUNT] = {};   // the tick of each key's last press
    uint64_t _key_released_at[KEY_CODE_COUNT] = {};  // the tick of each key's last release; 0: none
    // Keys held as the channel left a migration's source (their press went there) and not let go since.
    std::bitset<KEY_CODE_COUNT> _keys_from_source;
    // Keys whose press went to a migration's source and that were let go since that move began: their
    // release is sent again while the person does not hold them.
    std::bitset<KEY_CODE_COUNT> _owed_keys;
    static const int BUTTON_COUNT = 16;  // buttons 1 to 16 are followed
    uint32_t _buttons_down = 0;          // bit n - 1: button n
    uint64_t _button_released_at[BUTTON_COUNT] = {};
    uint32_t _button_mask = 0;                   // the buttons state of the last press or release
    static const uint32_t WHEEL_BUTTONS = 0x18;  // buttons 4 and 5
    uint32_t _held_across_move = 0;  // buttons held as the channel left a migration's source, not let go
                                     // nor pressed again since
    uint32_t _owed_buttons = 0;      // as _owed_keys, for the buttons
    uint64_t _resend_since = 0;      // the begin of the earliest move whose input is still owed; 0: none
    uint64_t _move_began = 0;        // the tick of the latest migration's begin, or of the connection
    // What was sent again within RESEND_BURST_MS of _resent_at, in bytes a guest's keyboard gets.
    uint64_t _resent_at = 0;
    uint32_t _resent_bytes = 0;
    // Where the next round starts when the last one could not send everything owed.
    size_t _resend_next = 0;
    std::shared_ptr<DisplayLinks> _links;  // null: linked to no other channel
    // Events posted to the application loop reach the channel through this link, cut when it goes.
    std::shared_ptr<PosterLink<InputsChannel>> _link = PosterLink<InputsChannel>::make(*this);
};

class InputsFactory : public ChannelFactory {
public:
    explicit InputsFactory(ApplicationInterface& app) : ChannelFactory(SPICE_CHANNEL_INPUTS), _app(app) {}
    RedChannel* create(ChannelClient& client, uint8_t id) override;

private:
    ApplicationInterface& _app;
};
