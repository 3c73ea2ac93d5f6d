#include "display/inputs_channel.h"

#include "app/application_interface.h"
#include "app/display_client.h"
#include "display/display_links.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/timer.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

enum : uint16_t {
    MSGC_INPUTS_KEY_DOWN = 101,
    MSGC_INPUTS_KEY_UP = 102,
    MSGC_INPUTS_KEY_MODIFIERS = 103,
    MSGC_INPUTS_MOUSE_MOTION = 111,
    MSGC_INPUTS_MOUSE_POSITION = 112,
    MSGC_INPUTS_MOUSE_PRESS = 113,
    MSGC_INPUTS_MOUSE_RELEASE = 114,
};

const int KEY_CODE_COUNT = InputsChannel::KEY_CODE_COUNT;
const int32_t PAUSE_KEY = 350;

struct ScanTable {
    ScanCodes codes[KEY_CODE_COUNT] = {};

    ScanTable() {
        for (int key = 1; key <= 83; key++) {
            set_plain(key);
        }
        for (int key : {86, 87, 88, 112, 115, 121, 123, 125}) {
            set_plain(key);
        }
        for (int key : {241, 242}) {
            codes[key] = {uint32_t(key), uint32_t(key)};
        }
        for (uint32_t code : {0x00, 0x1C, 0x1D, 0x20, 0x2A, 0x2E, 0x30, 0x35, 0x36, 0x37, 0x38, 0x46, 0x47,
                              0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x5B, 0x5C, 0x5D}) {
            codes[0x100 + code] = {0xE0 | (code << 8), 0xE0 | ((code + 0x80) << 8)};
        }
        codes[PAUSE_KEY] = {0x451DE1, 0xC59DE1};
    }

    void set_plain(int key) { codes[key] = {uint32_t(key), uint32_t(key + 0x80)}; }
};

const ScanTable SCAN_TABLE;

// Pause, the longest key at the guest (QEMU gives it E1 1D 45 E1 9D C5 when it is pressed), fits beside what
// is sent again in one go.
static_assert(InputsChannel::RESEND_BYTES + 6 <= InputsChannel::GUEST_KEYBOARD_BYTES,
              "no room left for a key typed");

std::atomic<HWND> ready_window{nullptr};

// The modifiers pressed again after a migration while the person holds them: Shift, Control, Alt and the
// Windows keys, left and right.
const int32_t MODIFIER_KEYS[] = {0x2A, 0x36, 0x1D, 0x11D, 0x38, 0x138, 0x15B, 0x15C};

// A key whose break code is a release of its own: not Pause's (the second half of its make sequence, which
// alone is Left Control and Num Lock let go), nor the Korean keys' (their make code again, a press).
bool has_own_release(int32_t key_code) {
    const ScanCodes codes = scan_codes_of(key_code);
    return codes.brk && codes.brk != codes.make && key_code != PAUSE_KEY;
}

// The bytes a code gives the guest's keyboard, one for each byte of its sequence.
uint32_t code_bytes(uint32_t code) {
    uint32_t bytes = 0;
    for (; code; code >>= 8) {
        bytes += (code & 0xFF) != 0;
    }
    return bytes;
}

const int32_t CAPS_LOCK_KEY = 0x3A, NUM_LOCK_KEY = 0x45, SCROLL_LOCK_KEY = 0x46;

// The lock keys (bits of the lock-key word) the server takes for switched in the guest when a code of the key
// goes: the server switches its view of a lock key on that key's make code wherever it comes, also inside the
// sequence of another key (Pause's ends in Num Lock's, Break's in Scroll Lock's), which switches nothing in
// the guest. The lock keys themselves switch the guest's as they switch the server's view.
uint32_t misread_lock_keys(int32_t key_code, uint32_t code) {
    if (key_code == CAPS_LOCK_KEY || key_code == NUM_LOCK_KEY || key_code == SCROLL_LOCK_KEY) {
        return 0;
    }
    uint32_t locks = 0;
    for (; code; code >>= 8) {
        const uint32_t byte = code & 0xFF;
        locks ^= byte == SCROLL_LOCK_KEY ? 1 : byte == NUM_LOCK_KEY ? 2 : byte == CAPS_LOCK_KEY ? 4 : 0;
    }
    return locks;
}

// How long after the attach to a migration target the keys and buttons let go are sent again: the move's own
// deadline. A target paused for the move is resumed by its manager when the migration completes.
std::atomic<uint32_t> resend_after_migration{60000};
std::atomic<uint32_t> resend_burst{InputsChannel::RESEND_BURST_MS};

}  // namespace

ScanCodes scan_codes_of(int32_t key_code) {
    // Key translation yields codes up to 0x1FF; only 0 to 350 are in the table.
    if (key_code < 0 || key_code >= KEY_CODE_COUNT) {
        return ScanCodes{0, 0};
    }
    return SCAN_TABLE.codes[key_code];
}

// A pointer message: queued without its values, which it takes from the channel when the worker thread takes
// it from the queue (the first call of peer_message on a thread other than the one posting it). Until then it
// holds a body of zeros of the same size, so that the queue's byte count is the same when the message goes in
// and when it comes out.
class InputsChannel::MotionMessage : public RedChannel::OutMessage, public RedPeer::OutMessage {
public:
    MotionMessage(InputsChannel& channel, uint16_t type)
        : RedPeer::OutMessage(type), _channel(channel), _type(type), _poster(GetCurrentThreadId()) {}

    // Writes the body of zeros; false when the channel has no marshallers.
    bool prepare() { return write_body(true); }

    RedPeer::OutMessage& peer_message() override {
        // The posting thread reads the message only while queueing it (for its size); once queued the
        // message belongs to the worker, which may send and free it at once.
        if (!_written && GetCurrentThreadId() != _poster) {
            _written = true;
            reset(_type);
            write_body(false);
        }
        return *this;
    }

    void release() override {
        if (!_written) {
            // Dropped unsent (the connection ended): the next pointer event queues a new message.
            Lock lock(_channel._motion_lock);
            _channel._active_motion = false;
        }
        delete this;
    }

private:
    bool write_body(bool zeros) {
        const SpiceMessageMarshallers* marshallers = _channel.get_marshallers();
        if (!marshallers) {
            return false;
        }
        if (_type == MSGC_INPUTS_MOUSE_MOTION) {
            SpiceMsgcMouseMotion body = {0, 0, 0};
            if (!zeros) {
                Lock lock(_channel._motion_lock);
                body = {_channel._dx, _channel._dy, uint32_t(_channel._buttons_state)};
                _channel._dx = _channel._dy = 0;
                _channel._active_motion = false;
            }
            return spice_marshall_message(marshallers, msgc_inputs_mouse_motion, marshaller(), &body);
        }
        SpiceMsgcMousePosition body = {0, 0, 0, 0};
        if (!zeros) {
            Lock lock(_channel._motion_lock);
            body = {uint32_t(_channel._x), uint32_t(_channel._y), uint32_t(_channel._buttons_state),
                    uint8_t(_channel._display_id)};
            _channel._x = _channel._y = _channel._display_id = -1;
            _channel._active_motion = false;
        }
        return spice_marshall_message(marshallers, msgc_inputs_mouse_position, marshaller(), &body);
    }

    InputsChannel& _channel;
    const uint16_t _type;
    const DWORD _poster;
    bool _written = false;
};

class InputsChannel::SetInputsHandlerEvent : public Event {
public:
    explicit SetInputsHandlerEvent(InputsChannel& channel) : _link(channel._link) {}
    void response(AbstractProcessLoop&) override {
        _link->run([](InputsChannel& channel) {
            channel._app.set_key_handler(channel);
            channel._app.mouse_handler = &channel;
        });
    }

private:
    std::shared_ptr<PosterLink<InputsChannel>> _link;
};

class InputsChannel::RemoveInputsHandlerEvent : public SyncEvent {
public:
    explicit RemoveInputsHandlerEvent(InputsChannel& channel) : _channel(channel) {}

protected:
    void do_response(AbstractProcessLoop&) override {
        ApplicationInterface& app = _channel._app;
        if (app.key_handler == &_channel) {
            // The earlier handler comes back without the channel getting a focus change.
            KeyHandler stand_in;
            app.key_handler = &stand_in;
            KeyHandler* earlier = app.key_handlers.empty() ? &ApplicationInterface::base_key_handler()
                                                           : app.key_handlers.front();
            app.set_key_handler(*earlier);
            app.remove_key_handler(stand_in);
        } else {
            app.remove_key_handler(_channel);
        }
        if (app.mouse_handler == &_channel) {
            app.mouse_handler = &ApplicationInterface::base_mouse_handler();
        }
    }

private:
    InputsChannel& _channel;
};

class InputsChannel::ResendTimer : public Timer {
public:
    explicit ResendTimer(InputsChannel& channel) : _channel(channel) {}
    void response(AbstractProcessLoop&) override { _channel.send_again(); }

private:
    InputsChannel& _channel;
};

InputsChannel::InputsChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app)
    : InputsChannel(client, id, app, new Handler(*this)) {}

InputsChannel::InputsChannel(ChannelClient& client, uint8_t id, ApplicationInterface& app, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_INPUTS, id, handler, 4),
      _app(app),
      _buttons_state(0),
      _dx(0),
      _dy(0),
      _x(-1),
      _y(-1),
      _display_id(-1),
      _active_motion(false),
      _motion_count(0),
      _modifiers(0),
      _resend_timer(new ResendTimer(*this)),
      _focus_modifiers(0),
      _focus_out(false) {
    handler->set_handler<SPICE_MSG_MIGRATE>(&InputsChannel::handle_migrate);
    handler->set_handler<SPICE_MSG_SET_ACK>(&InputsChannel::handle_set_ack);
    handler->set_handler<SPICE_MSG_PING>(&InputsChannel::handle_ping);
    handler->set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&InputsChannel::handle_wait_for_channels);
    handler->set_handler<SPICE_MSG_DISCONNECTING>(&InputsChannel::handle_disconnect);
    handler->set_handler<SPICE_MSG_NOTIFY>(&InputsChannel::handle_notify);
    handler->set_handler<SPICE_MSG_INPUTS_INIT>(&InputsChannel::handle_init);
    handler->set_handler<SPICE_MSG_INPUTS_KEY_MODIFIERS>(&InputsChannel::handle_modifiers);
    handler->set_handler<SPICE_MSG_INPUTS_MOUSE_MOTION_ACK>(&InputsChannel::handle_motion_ack);
}

InputsChannel::~InputsChannel() {
    _link->cut();
    if (_links) {
        _links->leave(*this);
    }
    get_process_loop().disarm_timer(_resend_timer);
    _resend_timer->unref();
}

void InputsChannel::set_ready_window(HWND window) {
    ready_window = window;
}

void InputsChannel::clear_ready_window(HWND window) {
    ready_window.compare_exchange_strong(window, nullptr);
}

void InputsChannel::notify_ready(bool ready) {
    if (HWND window = ready_window.load()) {
        PostMessageW(window, WM_INPUT_READY, INPUTS_READY_BIT, ready ? 1 : 0);
    }
}

uint32_t InputsChannel::local_lock_keys() {
    uint32_t keys = 0;
    if (GetKeyState(VK_SCROLL) & 1) {
        keys |= 1;
    }
    if (GetKeyState(VK_NUMLOCK) & 1) {
        keys |= 2;
    }
    if (GetKeyState(VK_CAPITAL) & 1) {
        keys |= 4;
    }
    return keys;
}

template <class Body>
bool InputsChannel::send(uint16_t type, void (*SpiceMessageMarshallers::*slot)(SpiceMarshaller*, const Body*),
                         const Body& body) {
    const SpiceMessageMarshallers* marshallers = get_marshallers();
    if (!marshallers) {
        LOG_WARN("message %u before the channel connected, dropped", type);
        return false;
    }
    Message* message = new Message(type);
    if (!spice_marshall_message_with(marshallers->*slot, "inputs", message->marshaller(), &body)) {
        message->release();
        return false;
    }
    post_message(message);
    return true;
}

// ---- Keys ----

void InputsChannel::on_key_down(int32_t key_code) {
    ScanCodes codes = scan_codes_of(key_code);
    if (!codes.make) {
        LOG_WARN("no make code for %d", key_code);
        return;
    }
    Lock lock(_focus_lock);
    if (!_keys_down.test(size_t(key_code))) {
        // A key pressed while what is owed is sent again reaches the guest after what it depends on.
        send_owed(true);
        _key_pressed_at[key_code] = GetTickCount64();
    }
    _keys_down.set(size_t(key_code));
    send_key(MSGC_INPUTS_KEY_DOWN, key_code, codes.make);
}

void InputsChannel::on_key_up(int32_t key_code) {
    ScanCodes codes = scan_codes_of(key_code);
    if (!codes.brk) {
        LOG_WARN("no break code for %d", key_code);
        return;
    }
    Lock lock(_focus_lock);
    _keys_down.reset(size_t(key_code));
    _key_released_at[key_code] = GetTickCount64();
    if (_keys_from_source.test(size_t(key_code))) {
        // Its press went to a migration's source: the target may miss this release.
        _keys_from_source.reset(size_t(key_code));
        _owed_keys.set(size_t(key_code));
    }
    send_key(MSGC_INPUTS_KEY_UP, key_code, codes.brk);
}

void InputsChannel::send_key(uint16_t type, int32_t key_code, uint32_t code) {
    const bool sent = type == MSGC_INPUTS_KEY_DOWN
                          ? send(type, &SpiceMessageMarshallers::msgc_inputs_key_down, SpiceMsgcKeyDown{code})
                          : send(type, &SpiceMessageMarshallers::msgc_inputs_key_up, SpiceMsgcKeyUp{code});
    if (sent) {
        _lock_keys_misread ^= misread_lock_keys(key_code, code);
    }
}

void InputsChannel::send_modifiers(uint32_t modifiers) {
    send(MSGC_INPUTS_KEY_MODIFIERS, &SpiceMessageMarshallers::msgc_inputs_key_modifiers,
         SpiceMsgcKeyModifiers{modifiers});
}

void InputsChannel::send_local_lock_keys(uint32_t local) {
    // The server switches in the guest each lock key where the word differs from its view.
    send_modifiers(local ^ _lock_keys_misread);
}

void InputsChannel::on_focus_in() {
    Lock lock(_focus_lock);
    _focus_out = false;
    _focus_modifiers = local_lock_keys();
    send_local_lock_keys(_focus_modifiers);
}

void InputsChannel::on_focus_out() {
    Lock lock(_focus_lock);
    _focus_out = true;
}

// ---- Pointer ----

void InputsChannel::post_pointer_message(Lock& motion_lock, bool position) {
    _motion_count++;
    _active_motion = true;
    motion_lock.unlock();
    MotionMessage* message =
        new MotionMessage(*this, position ? MSGC_INPUTS_MOUSE_POSITION : MSGC_INPUTS_MOUSE_MOTION);
    if (!message->prepare()) {
        LOG_WARN("pointer message before the channel connected, dropped");
        Lock lock(_motion_lock);
        _active_motion = false;
        _motion_count--;
        delete message;
        return;
    }
    post_message(message);
}

void InputsChannel::on_mouse_motion(int32_t dx, int32_t dy, int32_t buttons_state) {
    Lock lock(_motion_lock);
    _dx += dx;
    _dy += dy;
    _buttons_state = buttons_state;
    if (!_active_motion) {
        post_pointer_message(lock, false);
    }
}

void InputsChannel::on_mouse_position(int32_t x, int32_t y, int32_t buttons_state, int32_t display_id) {
    Lock lock(_motion_lock);
    _buttons_state = buttons_state;
    _x = x;
    _y = y;
    _display_id = display_id;
    if (!_active_motion) {
        post_pointer_message(lock, true);
    }
}

void InputsChannel::on_mouse_down(int32_t button, int32_t buttons_state) {
    Lock lock(_focus_lock);
    if (button >= 1 && button <= BUTTON_COUNT) {
        if (!(_buttons_down & (1u << (button - 1)))) {
            send_owed(true);
        }
        _buttons_down |= 1u << (button - 1);
        _held_across_move &= ~(1u << (button - 1));
    }
    _button_mask = uint32_t(buttons_state);
    send(MSGC_INPUTS_MOUSE_PRESS, &SpiceMessageMarshallers::msgc_inputs_mouse_press,
         SpiceMsgcMousePress{uint32_t(button), uint32_t(buttons_state)});
}

void InputsChannel::on_mouse_up(int32_t button, int32_t buttons_state) {
    Lock lock(_focus_lock);
    if (button >= 1 && button <= BUTTON_COUNT) {
        const uint32_t bit = 1u << (button - 1);
        _buttons_down &= ~bit;
        _button_released_at[button - 1] = GetTickCount64();
        if (_held_across_move & bit) {
            // QEMU makes a button message an event only where the buttons change from what that server has
            // seen, and a target has seen no press of a button held across the move, which its guest has
            // down: the press first (nothing changes in the guest), so that the release lets it go there.
            _held_across_move &= ~bit;
            _owed_buttons |= bit;
            send(MSGC_INPUTS_MOUSE_PRESS, &SpiceMessageMarshallers::msgc_inputs_mouse_press,
                 SpiceMsgcMousePress{uint32_t(button), uint32_t(buttons_state) | bit});
        }
    }
    _button_mask = uint32_t(buttons_state);
    send(MSGC_INPUTS_MOUSE_RELEASE, &SpiceMessageMarshallers::msgc_inputs_mouse_release,
         SpiceMsgcMouseRelease{uint32_t(button), uint32_t(buttons_state)});
}

int InputsChannel::motion_count() {
    Lock lock(_motion_lock);
    return _motion_count;
}

// ---- Server messages ----

void InputsChannel::handle_init(const SpiceMsgInputsInit& init) {
    notify_ready(true);
    _modifiers = local_lock_keys();
    SetInputsHandlerEvent* event = new SetInputsHandlerEvent(*this);
    _app.main_loop().push_event(event);
    event->unref();
    // Modifiers held while the session started are released in the guest.
    if (!_migrated) {
        for (int32_t key : {0x2A, 0x36, 0x1D, 0x11D}) {
            on_key_up(key);
        }
    }
    _migrated = false;
    if (_modifiers != init.keyboard_modifiers) {
        // The server's view in the init is the guest's own; what was queued for it since the channel left a
        // migration's source is read before this message.
        Lock lock(_focus_lock);
        send_local_lock_keys(_modifiers);
    }
}

void InputsChannel::handle_modifiers(const SpiceMsgInputsKeyModifiers& modifiers) {
    _modifiers = local_lock_keys();
    LOG_DEBUG("the server's lock keys %u, the local ones %u", modifiers.keyboard_modifiers, _modifiers);
    Lock lock(_focus_lock);
    if (modifiers.keyboard_modifiers == _modifiers) {
        // The guest set its lights as the local lock keys are.
        _lock_keys_misread = 0;
        return;
    }
    if (modifiers.keyboard_modifiers == (_modifiers ^ _lock_keys_misread)) {
        return;  // the guest's lock keys are the local ones; the server misreads what it was sent
    }
    // Taken for the guest's own lights: the guest switched a lock key itself, or set its lights again.
    _lock_keys_misread = 0;
    if (!_focus_out) {
        send_local_lock_keys(_modifiers);
    }
}

void InputsChannel::handle_motion_ack() {
    Lock lock(_motion_lock);
    if (_motion_count >= MOTION_ACK_BUNCH) {
        _motion_count -= MOTION_ACK_BUNCH;
    } else {
        LOG_WARN("invalid motion count");
        _motion_count = 0;
    }
    if (_active_motion || (!_dx && !_dy && _display_id == -1)) {
        return;
    }
    switch (_app.get_display_client().get_mouse_mode()) {
        case MouseModes::SERVER:
            post_pointer_message(lock, false);
            break;
        case MouseModes::CLIENT:
            post_pointer_message(lock, true);
            break;
        default:
            THROW("invalid mouse mode");
    }
}

// ---- Connection ----

void InputsChannel::on_connect() {
    _migrated = false;
    stop_sending_again();
    {
        // A move whose begin the channel did not hear counts from the connection's start.
        Lock lock(_focus_lock);
        _move_began = std::max<uint64_t>(GetTickCount64(), 1);
        _held_across_move = 0;
        _lock_keys_misread = 0;
    }
    _modifiers = 0;
    Lock lock(_motion_lock);
    _buttons_state = 0;
    _dx = _dy = 0;
    _motion_count = 0;
    _x = _y = _display_id = -1;
}

void InputsChannel::on_disconnect() {
    stop_sending_again();
    RemoveInputsHandlerEvent* event = new RemoveInputsHandlerEvent(*this);
    _app.main_loop().push_event(event);
    event->wait();
    event->unref();
    notify_ready(false);
}

void InputsChannel::on_migrate() {
    Lock lock(_motion_lock);
    _motion_count = _active_motion ? 1 : 0;
}

void InputsChannel::on_migration_began() {
    Lock lock(_focus_lock);
    _move_began = std::max<uint64_t>(GetTickCount64(), 1);
}

void InputsChannel::on_disconnect_mig_src() {
    // The handlers stay: what the person does from now on goes to the target once the channel is attached
    // there. The rounds of an earlier move end here (this move's begin at its attach); what they still sent
    // again is owed to this target too, whose machine goes on from a machine that may not have run.
    get_process_loop().disarm_timer(_resend_timer);
    Lock lock(_focus_lock);
    if (!_resend_since || _move_began < _resend_since) {
        _resend_since = _move_began;
    }
    // What the source got since the move began may not have reached its guest (QEMU stops the source's
    // machine before it ends the migration), and the target's goes on from it.
    for (int32_t key = 0; key < KEY_CODE_COUNT; key++) {
        if (!_keys_down.test(size_t(key)) && _key_released_at[key] >= _move_began) {
            _owed_keys.set(size_t(key));
        }
    }
    for (int button = 1; button <= BUTTON_COUNT; button++) {
        const uint32_t bit = 1u << (button - 1);
        if (!(_buttons_down & bit) && _button_released_at[button - 1] >= _move_began) {
            _owed_buttons |= bit;
        }
    }
    _keys_from_source = _keys_down;
    // The wheel's buttons are not held: each press is a step.
    _held_across_move = _buttons_down & ~WHEEL_BUTTONS;
    // The target's view of the guest's lock keys is its own.
    _lock_keys_misread = 0;
}

void InputsChannel::on_connect_mig_target() {
    _migrated = true;
    // The target acknowledges what it gets from now on; a pointer message still queued is its first.
    on_migrate();
    // What the person did in the gap is queued for the target, in order, ahead of what is sent again here.
    _resend_began = GetTickCount64();
    LOG_INFO(
        "the keys and buttons let go since the move began are sent again for %u ms, for a target whose "
        "machine starts late",
        resend_after_migration_ms());
    send_again();
    get_process_loop().arm_timer(_resend_timer, RESEND_INTERVAL_MS);
}

void InputsChannel::send_again() {
    if (GetTickCount64() - _resend_began >= resend_after_migration_ms()) {
        LOG_INFO("the keys and buttons let go since the move began are no longer sent again");
        stop_sending_again();
        return;
    }
    Lock lock(_focus_lock);
    send_owed(false);
}

void InputsChannel::send_owed(bool modifiers) {
    if (!_resend_since) {
        return;
    }
    // The buttons' releases take nothing of the keyboard's room.
    for (int button = 1; button <= BUTTON_COUNT; button++) {
        const uint32_t bit = 1u << (button - 1);
        if ((_owed_buttons & bit) && !(_buttons_down & bit)) {
            send(MSGC_INPUTS_MOUSE_RELEASE, &SpiceMessageMarshallers::msgc_inputs_mouse_release,
                 SpiceMsgcMouseRelease{uint32_t(button), _button_mask});
        }
    }
    struct Owed {
        uint16_t type;
        int32_t key;
        uint32_t code;
    };
    std::vector<Owed> owed;
    for (int32_t key = 0; key < KEY_CODE_COUNT; key++) {
        if (_owed_keys.test(size_t(key)) && !_keys_down.test(size_t(key)) && has_own_release(key)) {
            owed.push_back({MSGC_INPUTS_KEY_UP, key, scan_codes_of(key).brk});
        }
    }
    if (modifiers) {
        // A modifier pressed since the move began may have reached no running machine.
        for (int32_t key : MODIFIER_KEYS) {
            if (_keys_down.test(size_t(key)) && _key_pressed_at[key] >= _resend_since) {
                owed.push_back({MSGC_INPUTS_KEY_DOWN, key, scan_codes_of(key).make});
            }
        }
    }
    if (owed.empty()) {
        return;
    }
    const uint64_t now = GetTickCount64();
    if (now - _resent_at >= resend_burst_ms()) {
        _resent_at = now;
        _resent_bytes = 0;
    }
    // As much as the room left takes, from where the last round stopped.
    const size_t first = _resend_next % owed.size();
    _resend_next = 0;
    for (size_t i = 0; i < owed.size(); i++) {
        const Owed& item = owed[(first + i) % owed.size()];
        const uint32_t bytes = code_bytes(item.code);
        if (_resent_bytes + bytes > RESEND_BYTES) {
            _resend_next = (first + i) % owed.size();
            break;
        }
        _resent_bytes += bytes;
        send_key(item.type, item.key, item.code);
    }
}

void InputsChannel::stop_sending_again() {
    get_process_loop().disarm_timer(_resend_timer);
    Lock lock(_focus_lock);
    _resend_since = 0;
    _owed_keys.reset();
    _keys_from_source.reset();
    _owed_buttons = 0;
    _resend_next = 0;
}

uint32_t InputsChannel::resend_after_migration_ms() {
    return resend_after_migration.load();
}

void InputsChannel::set_resend_after_migration_ms(uint32_t ms) {
    resend_after_migration = ms;
}

uint32_t InputsChannel::resend_burst_ms() {
    return resend_burst.load();
}

void InputsChannel::set_resend_burst_ms(uint32_t ms) {
    resend_burst = ms;
}

RedChannel* InputsFactory::create(ChannelClient& client, uint8_t id) {
    InputsChannel* channel = new InputsChannel(client, id, _app);
    DisplayLinks::of(client)->join(*channel);
    return channel;
}
