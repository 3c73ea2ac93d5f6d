#include "transport/channel/red_channel.h"

#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/utils.h"
#include "transport/channel/network_stats.h"

#include "winapi/windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const uint64_t kAbortWaitNs = 100ull * 1000 * 1000;
const uint32_t kDisException = 0x90100100;

// The pong handler's three-sample window and its counter; touched only by the main channel's thread.
double g_pong_samples[3];
unsigned g_pong_count;

// The bytes of an outgoing message from an offset on, as one block for send.
class FlatMessage {
public:
    FlatMessage(SpiceMarshaller* marshaller, size_t skip) {
        _data = spice_marshaller_flatten(marshaller, skip, &_size, &_free);
    }
    ~FlatMessage() {
        if (_free) {
            free(_data);
        }
    }
    FlatMessage(const FlatMessage&) = delete;
    FlatMessage& operator=(const FlatMessage&) = delete;

    const uint8_t* data() const { return _data; }
    uint32_t size() const { return uint32_t(_size); }

private:
    uint8_t* _data;
    size_t _size;
    int _free;
};

// Drops the reference to a received message also when its handler throws.
class MessageRef {
public:
    explicit MessageRef(RedPeer::CompoundInMessage* message) : _message(message) {}
    ~MessageRef() {
        if (_message) {
            _message->unref();
        }
    }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;

    RedPeer::CompoundInMessage* get() { return _message; }
    void reset(RedPeer::CompoundInMessage* message) {
        if (_message) {
            _message->unref();
        }
        _message = message;
    }

private:
    RedPeer::CompoundInMessage* _message;
};

int quality_of_average(double average) {
    uint64_t ms = uint64_t(average * 1000);
    if (ms < 10) {
        return 5;
    }
    if (ms < 20) {
        return 4;
    }
    if (ms < 50) {
        return 3;
    }
    if (ms < 100) {
        return 2;
    }
    if (ms < 150) {
        return 1;
    }
    return 0;
}

}  // namespace

// ---- Triggers, timer and events of the channel's loop ----

void RedChannel::SendTrigger::on_event() {
    _channel.send_and_resume_receive();
}

void RedChannel::AbortTrigger::on_event() {
    THROW("abort");
}

void RedChannel::ReceiveTrigger::on_event() {
    // Not between connections, nor while a migration has the socket outside the loop.
    if (_channel._socket_in_loop) {
        _channel.on_event();
    }
}

namespace {

std::atomic<uint32_t> server_stall_ms{RedChannel::SERVER_STALL_MS};

}  // namespace

void RedChannel::set_server_stall_ms(uint32_t ms) {
    server_stall_ms = std::max<uint32_t>(ms, 1);
}

void RedChannel::HeartBeatTimer::response(AbstractProcessLoop& events_loop) {
    if (!_channel) {
        LOG_WARN("heart beat: channel is null!");
        return;
    }
    _channel->OnHeartBeat();
}

// A migration's step on the channel's loop. It belongs to the connection it was asked for: one that ended
// meanwhile (the channel's loop keeps its events for the next) skips it.
class RedChannel::MigrationStepEvent : public Event {
public:
    MigrationStepEvent(RedChannel& channel, void (RedChannel::*step)(), const char* skipped)
        : _channel(channel), _connection(channel.connection_number()), _step(step), _skipped(skipped) {}
    void response(AbstractProcessLoop& events_loop) override {
        if (_channel.connection_number() != _connection) {
            LOG_INFO("%s(id:%u): %s", channel_type_name(_channel.get_type()), _channel.get_id(), _skipped);
            return;
        }
        (_channel.*_step)();
    }

private:
    RedChannel& _channel;
    const uint64_t _connection;
    void (RedChannel::*const _step)();
    const char* const _skipped;
};

// ---- Life cycle ----

RedChannel::RedChannel(ChannelClient& client, uint8_t type, uint8_t id, MessageHandler* handler,
                       int worker_priority)
    : RedChannelBase(type, id, ChannelCaps(), ChannelCaps()),
      _marshallers(nullptr),
      _loop(this),
      _client(client),
      _state(NEW),
      _action(NONE),
      _error(0),
      _thread_joinable(true),
      _socket_in_loop(false),
      _worker_priority(worker_priority),
      _message_handler(handler),
      _sync_info{nullptr, nullptr, nullptr},
      _message_serial(0),
      _outgoing_bytes(0),
      _receive_paused(false),
      _outgoing_message(nullptr),
      _outgoing_pos(0),
      _incoming_header_pos(0),
      _incoming_message(nullptr),
      _incoming_message_pos(0),
      _message_ack_count(0),
      _message_ack_window(0),
      _send_trigger(*this),
      _receive_trigger(*this),
      _disconnect_stamp(0),
      _disconnect_reason(0),
      _heart_beat_timer(new HeartBeatTimer(this)),
      _heart_beat_armed(false) {
    _loop.add_trigger(_send_trigger);
    _loop.add_trigger(_abort_trigger);
    _loop.add_trigger(_receive_trigger);
    _stall_timer = new StallTimer(*this);
    set_common_cap(SPICE_COMMON_CAP_MINI_HEADER);
    set_common_cap(SPICE_COMMON_CAP_MAKER);
}

RedChannel::~RedChannel() {
    if (_worker && _thread_joinable) {
        // Only a last resort: the worker may still be inside an override of a class already destroyed.
        LOG_WARN("%s(id:%u) destroyed before it was aborted", channel_type_name(get_type()), get_id());
        while (!abort()) {
        }
    }
    if (_heart_beat_armed) {
        _loop.disarm_timer(_heart_beat_timer);
    }
    _heart_beat_timer->unref();
    arm_stall_timer(false);
    _stall_timer->unref();
    _loop.remove_trigger(_send_trigger);
    _loop.remove_trigger(_abort_trigger);
    _loop.remove_trigger(_receive_trigger);
    clear_outgoing_messages();
    release_partial_messages();
}

void RedChannel::start() {
    _worker.reset(new Thread(worker_main, this));
    Lock lock(_state_lock);
    while (_state == NEW) {
        _state_condition.wait(lock);
    }
}

void RedChannel::set_state(int state) {
    Lock lock(_state_lock);
    _state = state;
    _state_condition.notify_all();
}

void* RedChannel::worker_main(void* arg) {
    RedChannel* channel = static_cast<RedChannel*>(arg);
    try {
        channel->set_state(DISCONNECTED);
        // 1 (highest) to 7 (lowest); any other value throws.
        Platform::set_thread_priority(channel->_worker_priority);
        channel->run();
    } catch (std::exception& e) {
        LOG_ERROR("unhandled exception: %s", e.what());
    } catch (...) {
        LOG_ERROR("unhandled exception");
    }
    // However the worker ended, it takes no more actions: abort must be able to see that and join it.
    channel->set_state(TERMINATED);
    return nullptr;
}

void RedChannel::connect() {
    Lock lock(_action_lock);
    if ((_state != NEW && _state != DISCONNECTED) || _action == QUIT) {
        return;
    }
    _action = CONNECT;
    _action_condition.notify_one();
}

void RedChannel::disconnect() {
    clear_outgoing_messages();
    Lock lock(_action_lock);
    if ((_state != CONNECTING && _state != CONNECTED) || _action == QUIT) {
        return;
    }
    _action = DISCONNECT;
    shutdown();
    _action_condition.notify_one();
}

bool RedChannel::abort() {
    clear_outgoing_messages();
    Lock lock(_action_lock);
    if (_state != NEW && _state != TERMINATED) {
        _action = QUIT;
        _action_condition.notify_one();
        lock.unlock();
        shutdown();
        _abort_trigger.trigger();
        {
            Lock state_lock(_state_lock);
            while (_state != TERMINATED) {
                if (!_state_condition.timed_wait(state_lock, kAbortWaitNs) && _state != TERMINATED) {
                    return false;
                }
            }
        }
        lock.lock();
    }
    if (_worker && _thread_joinable) {
        _worker->join();
        _thread_joinable = false;
    }
    return true;
}

void RedChannel::run() {
    for (;;) {
        int action;
        {
            Lock lock(_action_lock);
            if (_action == NONE) {
                _action_condition.wait(lock);
            }
            action = _action;
            _action = NONE;
        }
        switch (action) {
            case CONNECT:
                run_connection();
                while (take_relink()) {
                    end_connection(false);
                    run_connection();
                }
                end_connection();
                break;
            case DISCONNECT:
                // Taken only between connections: the connection it asked to end has ended and was reported
                // already.
                _out_of_migration = false;
                LOG_DEBUG("%s(id:%u): disconnect after the connection ended", channel_type_name(get_type()),
                          get_id());
                break;
            case QUIT:
                set_state(TERMINATED);
                return;
            default:
                break;
        }
    }
}

void RedChannel::run_connection() {
    try {
        _sync_info = _client.get_sync_info(get_type(), get_id());
        _message_ack_count = 0;
        _message_ack_window = 0;
        on_connecting();
        _client.enter_connecting(*this, [this] { set_state(CONNECTING); });

        RedPeer::ConnectionOptions options = _client.get_connection_options(get_type());
        std::string host = _client.get_host();
        std::string password = _client.get_password();
        RedChannelBase::connect(options, _client.get_connection_id(), host.c_str(), password.c_str(),
                                _client.get_vm_id());
        _link_answered = true;
        hold_linked_for_test();
        if (_client.get_protocol() == 0) {
            _client.set_protocol(get_peer_major() == 1 ? 1 : 2);
        }
        set_marshallers();
        start_message_stage();
        on_connect();

        uint32_t interval = options.heartbeat_interval;
        if (peer_has_common_capability(SPICE_COMMON_CAP_HEARTBEAT) && interval > 0) {
            uint64_t ms = std::min<uint64_t>(uint64_t(interval) * 1000, UINT32_MAX);
            _loop.arm_timer(_heart_beat_timer, uint32_t(ms));
            _heart_beat_armed = true;
        }
        set_state(CONNECTED);

        _loop.add_socket(*this);
        _socket_in_loop = true;
        on_socket_ready();
        drain_tunnel();
        on_event();
        _loop.run();
    } catch (RedPeer::DisconnectedException& e) {
        _error = e.get_error_code();
        LOG_ERROR("catch DisException so conn klq disconnect(detail:%s).[ERROR_CODE:0x%08x]", e.what(),
                  kDisException);
    } catch (Exception& e) {
        if (_relink) {
            LOG_INFO("%s(id:%u) links again: %s", channel_type_name(get_type()), get_id(), e.what());
        } else {
            LOG_ERROR("catch Exception so conn klq disconnect!(detail:%s).", e.what());
        }
        _error = e.get_error_code();
    } catch (std::exception& e) {
        LOG_ERROR("catch std::exception so conn klq disconnect!(detail:%s)", e.what());
        _error = SPICEC_ERROR_CODE_ERROR;
    }
    _link_answered = false;
    next_connection(ENDED);
    check_drained();
    if (_socket_in_loop) {
        _socket_in_loop = false;
        try {
            _loop.remove_socket(*this);
        } catch (Exception& e) {
            LOG_WARN("%s", e.what());
        }
    }
    release_partial_messages();
}

// Runs after every connection attempt, made or not: the client hears of each ended connection exactly once
// (a connection ended for a relink is not an end).
void RedChannel::end_connection(bool report) {
    close();
    if (report) {
        on_disconnect();
    }
    if (MessageStage* stage = _message_handler->stage()) {
        stage->stop();
    }
    if (_heart_beat_armed) {
        _loop.disarm_timer(_heart_beat_timer);
        _heart_beat_armed = false;
    }
    if (report) {
        set_state(DISCONNECTED);
        if (_out_of_migration.exchange(false) && rejoin_after_migration()) {
            return;
        }
        _client.on_channel_disconnected(*this);
    }
}

// Tests only (KTW_TEST_HOLD_LINKED_CHANNEL=TYPE, the channel type as a number): the first connection of the
// process of a channel of that type waits, once its link is answered, until a migration's end has judged the
// channel (it moves with the others, or stays out of the move), 20 s at most: the channel caught between its
// link and its being connected, as a debugger would hold it.
void RedChannel::hold_linked_for_test() {
    static const char* const wanted = getenv("KTW_TEST_HOLD_LINKED_CHANNEL");
    static std::atomic<bool> held{false};
    if (!wanted || atoi(wanted) != get_type() || held.exchange(true)) {
        return;
    }
    LOG_INFO("%s(id:%u): held after its link until a migration's end judges it",
             channel_type_name(get_type()), get_id());
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (!_held_for_target && !_out_of_migration && GetTickCount64() < deadline) {
        Sleep(1);
    }
}

void RedChannel::relink(const char* why) {
    _relink = true;
    THROW("%s", why);
}

bool RedChannel::take_relink() {
    const bool relink = _relink;
    _relink = false;
    Lock lock(_action_lock);
    return relink && _action == NONE;
}

bool RedChannel::stay_out_of_migration() {
    Lock lock(_action_lock);
    if ((_state != CONNECTING && _state != CONNECTED) || _action == QUIT) {
        return false;
    }
    _out_of_migration = true;
    _action = DISCONNECT;
    shutdown();
    _action_condition.notify_one();
    return true;
}

// Not reported: the session goes on without the channel until it has connected again.
bool RedChannel::rejoin_after_migration() {
    Lock lock(_action_lock);
    if (_action == QUIT) {
        return false;
    }
    LOG_INFO(
        "%s(id:%u) left the migration source without a link to the target: it connects again once the "
        "channels have moved",
        channel_type_name(get_type()), get_id());
    clear_shut();
    _action = CONNECT;
    return true;
}

// Every channel follows the main channel's generation.
void RedChannel::set_marshallers() {
    _marshallers = _client.get_main_peer_major() == 1 ? spice_message_marshallers_get1()
                                                      : spice_message_marshallers_get();
}

// Bytes the tunnel already deciphered do not signal the socket again.
void RedChannel::drain_tunnel() {
    uint64_t pending = tunnel_pending_bytes();
    while (is_tunnelled() && pending > 0) {
        on_event();
        uint64_t left = tunnel_pending_bytes();
        if (left >= pending) {
            break;
        }
        pending = left;
    }
}

// ---- Outgoing messages ----

namespace {

size_t queued_cost(RedChannel::OutMessage* message) {
    return spice_marshaller_get_total_size(message->peer_message().marshaller()) +
           RedChannel::OUTGOING_MESSAGE_COST;
}

}  // namespace

void RedChannel::post_message(OutMessage* message) {
    if (_migrating || _held_for_target) {
        LOG_DEBUG("%s(id:%u): message %u posted during the migration waits for the new connection",
                  channel_type_name(get_type()), get_id(), message->peer_message().type());
    }
    {
        Lock lock(_outgoing_lock);
        if (!takes_posted(message, false)) {
            lock.unlock();
            message->release();
            return;
        }
        _outgoing_messages.push_back(Queued{message, 0});
        _outgoing_bytes += queued_cost(message);
    }
    wake_sender();
}

bool RedChannel::post_message_for(uint64_t connection, OutMessage* message) {
    {
        Lock lock(_outgoing_lock);
        // Under the lock that the connection's end takes to move on: a message queued here is either sent on
        // its connection or dropped with the queue at its end, never left for the next one.
        if (connection != _connection || _state != CONNECTED || !takes_posted(message, true)) {
            lock.unlock();
            message->release();
            return false;
        }
        _outgoing_messages.push_back(Queued{message, connection});
        _outgoing_bytes += queued_cost(message);
        _answer_bytes += queued_cost(message);
    }
    wake_sender();
    return true;
}

bool RedChannel::takes_posted(OutMessage* message, bool answer) {
    const char* why;
    if (answer && _server_stalled && _outgoing_bytes >= OUTGOING_LIMIT) {
        why = "the server reads nothing and the queue is full";
    } else if (_server_ended && _outgoing_bytes >= OUTGOING_LIMIT) {
        why = "the server has ended its sending and the queue is full";
    } else {
        return true;
    }
    if (!_drop_logged) {
        _drop_logged = true;
        LOG_INFO("%s(id:%u): message %u dropped, and the others like it on this connection: %s",
                 channel_type_name(get_type()), get_id(), message->peer_message().type(), why);
    }
    return false;
}

void RedChannel::post_answer(OutMessage* message) {
    post_message_for(connection_number(), message);
}

uint64_t RedChannel::connection_number() {
    Lock lock(_outgoing_lock);
    return _connection;
}

uint64_t RedChannel::next_connection(ConnectionChange change) {
    std::list<Queued> dropped;
    size_t kept = 0;
    uint64_t old;
    {
        // What was queued for the connection goes with it, in one step with the change: a message posted
        // right after it waits for the next connection.
        Lock lock(_outgoing_lock);
        old = _connection++;
        if (change == ENDED) {
            dropped.swap(_outgoing_messages);
            _outgoing_bytes = _answer_bytes = 0;
            _held_for_target = false;
            _answers_pass_hold = false;
            _keep_held_for_target = false;
        } else {
            for (auto it = _outgoing_messages.begin(); it != _outgoing_messages.end();) {
                auto next = std::next(it);
                if (it->connection == old) {
                    _outgoing_bytes -= queued_cost(it->message);
                    _answer_bytes -= queued_cost(it->message);
                    dropped.splice(dropped.end(), _outgoing_messages, it);
                }
                it = next;
            }
            kept = _outgoing_messages.size();
        }
        _migrating = false;
        _drop_logged = false;
    }
    if (!dropped.empty()) {
        LOG_INFO("%s(id:%u): %zu messages of the %s connection dropped", channel_type_name(get_type()),
                 get_id(), dropped.size(), change == ENDED ? "ended" : "exchanged");
    }
    if (kept) {
        LOG_INFO("%s(id:%u): %zu messages posted meanwhile go to the new connection",
                 channel_type_name(get_type()), get_id(), kept);
    }
    for (const Queued& queued : dropped) {
        queued.message->release();
    }
    return old;
}

void RedChannel::restart_outgoing_after_exchange(uint64_t old_connection) {
    if (_outgoing_message && _outgoing_connection == old_connection) {
        LOG_INFO("%s(id:%u): message %u to the exchanged connection dropped unfinished",
                 channel_type_name(get_type()), get_id(), _outgoing_message->peer_message().type());
        OutMessage* message = _outgoing_message;
        _outgoing_message = nullptr;
        message->release();
    }
    // The new connection takes the message whole, whatever part of it the old one got.
    _outgoing_pos = 0;
}

void RedChannel::wake_sender() {
    if (_loop.is_same_thread(GetCurrentThreadId()) && _send_batch) {
        _send_held = true;
        return;
    }
    _send_trigger.trigger();
}

void RedChannel::end_send_batch() {
    _send_batch = false;
    if (_send_held) {
        _send_held = false;
        send_and_resume_receive();
    }
}

void RedChannel::clear_outgoing_messages() {
    std::list<Queued> dropped;
    {
        Lock lock(_outgoing_lock);
        dropped.swap(_outgoing_messages);
        _outgoing_bytes = _answer_bytes = 0;
    }
    for (const Queued& queued : dropped) {
        queued.message->release();
    }
    // Reading that waited for the queue to drain goes on, and a producer that waits for room hears of it:
    // nothing else would wake the worker, neither a send (none is left) nor the socket (its data is not
    // watched while reading waits).
    if (!dropped.empty()) {
        wake_sender();
    }
}

void RedChannel::on_event() {
    _peer_drained = false;
    if (_outgoing_message) {
        send_messages_resume();
    }
    send_messages();
    // What the handlers answer goes out once the socket is read.
    begin_send_batch();
    try {
        receive_messages();
    } catch (...) {
        _send_batch = _send_held = false;
        throw;
    }
    end_send_batch();
}

// The half-sent message continues where the last would-block left it.
void RedChannel::send_messages_resume() {
    SpiceMarshaller* marshaller = _outgoing_message->peer_message().marshaller();
    FlatMessage flat(marshaller, _outgoing_pos);
    const uint32_t sent = send(flat.data(), flat.size());
    _outgoing_pos += sent;
    if (sent > 0) {
        _sent_while_waiting = true;
    }
    if (_outgoing_pos >= spice_marshaller_get_total_size(marshaller)) {
        OutMessage* message = _outgoing_message;
        _outgoing_message = nullptr;
        _outgoing_pos = 0;
        message->release();
    }
}

bool RedChannel::is_maker_message(uint8_t channel_type, uint16_t type) {
    if (type == SPICE_MSGC_HEARTBEAT) {
        return true;
    }
    switch (channel_type) {
        case SPICE_CHANNEL_MAIN:
            return type == 7;  // the ping
        case SPICE_CHANNEL_DISPLAY:
            // Draw pause and resume; the video plug-in's notices and fragment acknowledgement.
            return type == 103 || type == 104 || (type >= 107 && type <= 109);
        case SPICE_CHANNEL_USBREDIR:
            return type == 102 || type == 103;  // LZ4 data without the standard prefix; the rate limit
        default:
            return false;
    }
}

RedChannel::OutMessage* RedChannel::next_outgoing_message(uint64_t* connection) {
    for (;;) {
        OutMessage* message;
        {
            Lock lock(_outgoing_lock);
            if (_state != CONNECTED || _outgoing_messages.empty()) {
                return nullptr;
            }
            auto next = _outgoing_messages.begin();
            if (_held_for_target) {
                // Only the answers to the target's connection pass a hold kept past the attach, first come
                // first sent; what the session posted waits behind them.
                if (!_answers_pass_hold || _answer_bytes == 0) {
                    return nullptr;
                }
                while (next != _outgoing_messages.end() && next->connection != _connection) {
                    ++next;
                }
                if (next == _outgoing_messages.end()) {
                    return nullptr;
                }
            }
            message = next->message;
            *connection = next->connection;
            _outgoing_bytes -= queued_cost(message);
            if (next->connection != 0) {
                _answer_bytes -= queued_cost(message);
            }
            _outgoing_messages.erase(next);
        }
        uint16_t type = message->peer_message().type();
        if (server_knows(type)) {
            return message;
        }
        LOG_INFO("%s(id:%u): message %u is the maker's, not sent to a standard server",
                 channel_type_name(get_type()), get_id(), type);
        message->release();
    }
}

void RedChannel::send_messages() {
    while (!_outgoing_message) {
        // Held as the half-sent message from here, so that a failing send cannot lose it.
        _outgoing_message = next_outgoing_message(&_outgoing_connection);
        if (!_outgoing_message) {
            break;
        }
        _outgoing_pos = 0;
        _outgoing_message->peer_message().set_body_size();
        send_messages_resume();
    }
    if (_server_stalled && !_outgoing_message) {
        // A server that takes the whole queue reads again (one whose socket takes a little now and then as
        // its side makes room does not).
        Lock lock(_outgoing_lock);
        if (_outgoing_messages.empty()) {
            _server_stalled = false;
            LOG_INFO("%s(id:%u): the server reads again", channel_type_name(get_type()), get_id());
        }
    }
    check_drained();
}

size_t RedChannel::queued_bytes() {
    Lock lock(_outgoing_lock);
    return _outgoing_bytes;
}

bool RedChannel::sending_to_server() {
    if (_outgoing_message) {
        return true;
    }
    Lock lock(_outgoing_lock);
    return !_outgoing_messages.empty() && !_held_for_target;
}

void RedChannel::notify_when_drained(size_t bytes) {
    _drain_wait = bytes;
}

void RedChannel::check_drained() {
    if (_drain_wait == NO_DRAIN_WAIT || queued_bytes() > _drain_wait) {
        return;
    }
    _drain_wait = NO_DRAIN_WAIT;
    on_queue_drained();
}

void RedChannel::send_and_resume_receive() {
    send_messages();
    // A pause ends only here or at a socket event: data left unread in the socket signals nothing new.
    if (_receive_paused && _socket_in_loop) {
        _peer_drained = false;
        receive_messages();
    }
}

bool RedChannel::receive_paused() {
    if (_server_ended) {
        return false;
    }
    bool paused;
    {
        Lock lock(_outgoing_lock);
        // What is held for a migration's target cannot drain before the target's own words end the hold, and
        // those are what the reading is for: it never makes reading wait. Before the attach nothing goes
        // and reading does not wait at all; a hold kept past it lets the answers to the target go, and
        // reading waits on their bytes alone (a target's pings make them grow, and they drain). The answers
        // to a server that reads nothing (SERVER_STALL_MS) never make reading wait: they are dropped.
        const bool unbounded = _held_for_target && !_answers_pass_hold;
        const size_t counted = _held_for_target  ? _answer_bytes
                               : _server_stalled ? _outgoing_bytes - _answer_bytes
                                                 : _outgoing_bytes;
        if (_receive_paused) {
            if (counted <= OUTGOING_RESUME || unbounded) {
                _receive_paused = false;
                LOG_DEBUG("%s(id:%u): outgoing queue drained, reading again", channel_type_name(get_type()),
                          get_id());
            }
        } else if (counted >= OUTGOING_LIMIT && !unbounded) {
            _receive_paused = true;
            LOG_DEBUG("%s(id:%u): outgoing queue holds %zu bytes, reading paused until it drains",
                      channel_type_name(get_type()), get_id(), _outgoing_bytes);
        }
        paused = _receive_paused;
    }
    arm_stall_timer(paused);
    // While reading waits, the server's data does not wake the loop: the socket then records the server's
    // end at once, where it would wait behind the data left unread, and only sends and the end wake it.
    if (_socket_in_loop) {
        _loop.set_socket_reading(*this, !paused);
    }
    if (paused && server_ended_orderly()) {
        // Nothing comes behind what the server sent before its end: that much is read and handled, and the
        // end met behind it, as without the wait.
        LOG_INFO("%s(id:%u): the server ended its sending while reading waited: what it sent before is read",
                 channel_type_name(get_type()), get_id());
        {
            // From here the posts past the bound are dropped (takes_posted).
            Lock lock(_outgoing_lock);
            _server_ended = true;
        }
        _receive_paused = false;
        _loop.set_socket_reading(*this, true);
        return false;
    }
    return paused;
}

void RedChannel::arm_stall_timer(bool armed) {
    // Found stalled already: reading waits on the session's own posts alone now, which no time changes.
    armed = armed && !_server_stalled;
    if (armed == _stall_armed) {
        return;
    }
    _stall_armed = armed;
    if (armed) {
        _sent_while_waiting = false;
        _loop.arm_timer(_stall_timer, server_stall_ms);
    } else {
        _loop.disarm_timer(_stall_timer);
    }
}

void RedChannel::on_stall() {
    if (!_receive_paused || _held_for_target) {
        arm_stall_timer(false);
        return;
    }
    if (_sent_while_waiting) {
        // Slow, but it reads: the time counts again.
        _sent_while_waiting = false;
        return;
    }
    arm_stall_timer(false);
    {
        Lock lock(_outgoing_lock);
        _server_stalled = true;
    }
    LOG_INFO(
        "%s(id:%u): the server took nothing of %zu queued bytes for %u ms while reading waited: its answers "
        "are dropped while the queue is full, and reading goes on",
        channel_type_name(get_type()), get_id(), queued_bytes(), server_stall_ms.load());
    if (_socket_in_loop) {
        _peer_drained = false;
        receive_messages();
    }
}

// A server that stops reading and then goes away would otherwise leave the channel waiting for ever: the
// queue never drains, and nothing is read that would meet the end.
bool RedChannel::server_ended_orderly() {
    WSANETWORKEVENTS events;
    if (!_socket_in_loop || WSAEnumNetworkEvents(get_socket(), nullptr, &events) != 0 ||
        !(events.lNetworkEvents & FD_CLOSE)) {
        return false;
    }
    const int error = events.iErrorCode[FD_CLOSE_BIT];
    if (error == 0) {
        return true;
    }
    std::string text;
    format_string(text,
                  "the server ended the connection (%d) while reading waited for %zu queued bytes to go",
                  error, queued_bytes());
    throw RedPeer::DisconnectedException(text, SPICEC_ERROR_CODE_RECV_FAILED);
}

void RedChannel::send_blocking(RedPeer::OutMessage& message) {
    message.set_body_size();
    FlatMessage flat(message.marshaller(), 0);
    if (send(flat.data(), flat.size()) != flat.size()) {
        THROW_ERR(SPICEC_ERROR_CODE_SEND_FAILED, "short blocking send");
    }
}

void RedChannel::finish_outgoing_blocking() {
    if (_outgoing_message) {
        FlatMessage flat(_outgoing_message->peer_message().marshaller(), _outgoing_pos);
        if (send(flat.data(), flat.size()) != flat.size()) {
            THROW_ERR(SPICEC_ERROR_CODE_SEND_FAILED, "short blocking send");
        }
        OutMessage* message = _outgoing_message;
        _outgoing_message = nullptr;
        _outgoing_pos = 0;
        message->release();
    }
    for (;;) {
        OutMessage* message = next_outgoing_message(&_outgoing_connection);
        if (!message) {
            return;
        }
        _outgoing_message = message;
        _outgoing_pos = 0;
        send_blocking(message->peer_message());
        _outgoing_message = nullptr;
        message->release();
    }
}

// ---- Incoming messages ----

// Message by message, until the socket would block or reading waits for the outgoing queue (the bound of what
// the session sent; the answers the server's messages ask for have a bound of their own).
void RedChannel::receive_messages() {
    const uint64_t batch_ends = GetTickCount64() + RECEIVE_BATCH_MS;
    for (;;) {
        if (receive_paused()) {
            return;
        }
        if (!_incoming_message) {
            _incoming_message = receive_header();
            if (!_incoming_message) {
                return;
            }
            _incoming_message_pos = 0;
        }
        uint32_t size = _incoming_message->body_size();
        if (_incoming_message_pos < size) {
            _incoming_message_pos += receive_buffered(_incoming_message->data() + _incoming_message_pos,
                                                      size - _incoming_message_pos);
            if (_incoming_message_pos < size) {
                return;
            }
        }
        RedPeer::CompoundInMessage* message = _incoming_message;
        _incoming_message = nullptr;
        _incoming_message_pos = 0;
        complete_message(message);
        if (GetTickCount64() >= batch_ends) {
            _receive_trigger.trigger();
            return;
        }
    }
}

void RedChannel::start_message_stage() {
    _compact_framing.reset();
    if (MessageStage* stage = _message_handler->stage()) {
        const ChannelCaps remote = get_remote_common_caps();
        stage->start(remote.size() >= 3 ? remote[2] : 0);
    }
}

uint32_t RedChannel::take_read_ahead(uint8_t* data, uint32_t size) {
    uint32_t n = std::min(size, _read_ahead_end - _read_ahead_pos);
    if (n) {
        memcpy(data, _read_ahead.get() + _read_ahead_pos, n);
        _read_ahead_pos += n;
    }
    return n;
}

uint32_t RedChannel::receive_buffered(uint8_t* data, uint32_t size) {
    uint32_t given = take_read_ahead(data, size);
    if (given < size && !_peer_drained) {
        given += receive_more(data + given, size - given);
    }
    // A piece that the connection's end cut short never completes: the end is what the caller hears.
    if (given < size && end_pending()) {
        throw_pending_end();
    }
    return given;
}

// Reads from the connection for the rest of a piece, through the read-ahead unless the rest is large. A
// short read leaves nothing to read until the socket signals again, unless the connection's end came behind
// it: nothing will signal that, so the next read takes it.
uint32_t RedChannel::receive_more(uint8_t* data, uint32_t wanted) {
    if (wanted >= READ_AHEAD) {
        uint32_t got = receive_available(data, wanted);
        _peer_drained = got < wanted && !end_pending();
        return got;
    }
    if (!_read_ahead) {
        _read_ahead.reset(new uint8_t[READ_AHEAD]);
    }
    _read_ahead_pos = 0;
    _read_ahead_end = 0;
    _read_ahead_end = receive_available(_read_ahead.get(), READ_AHEAD);
    _peer_drained = _read_ahead_end < READ_AHEAD && !end_pending();
    return take_read_ahead(data, wanted);
}

void RedChannel::receive_blocking(uint8_t* data, uint32_t size) {
    uint32_t pos = take_read_ahead(data, size);
    RedPeer::receive_all(data + pos, size - pos);
}

RedPeer::CompoundInMessage* RedChannel::receive_header() {
    if (_compact_framing_enabled && is_opt_wan()) {
        return _compact_framing.receive_header(
            [this](uint8_t* buf, uint32_t size) { return receive_buffered(buf, size); });
    }
    _incoming_header_pos += receive_buffered(_incoming_header + _incoming_header_pos,
                                             sizeof(_incoming_header) - _incoming_header_pos);
    if (_incoming_header_pos < sizeof(_incoming_header)) {
        return nullptr;
    }
    _incoming_header_pos = 0;
    uint16_t type = uint16_t(_incoming_header[0] | _incoming_header[1] << 8);
    uint32_t size = uint32_t(_incoming_header[2]) | uint32_t(_incoming_header[3]) << 8 |
                    uint32_t(_incoming_header[4]) << 16 | uint32_t(_incoming_header[5]) << 24;
    return new RedPeer::CompoundInMessage(size, type);
}

void RedChannel::complete_message(RedPeer::CompoundInMessage* message) {
    MessageRef hold(message);
    on_message_received();
    _message_handler->handle_message(*message);
    if (!counts_handled_messages()) {
        on_message_complete();
    }
}

void RedChannel::release_partial_messages(bool keep_outgoing) {
    if (_outgoing_message && !keep_outgoing) {
        OutMessage* message = _outgoing_message;
        _outgoing_message = nullptr;
        message->release();
    }
    _outgoing_pos = 0;
    if (_incoming_message) {
        _incoming_message->unref();
        _incoming_message = nullptr;
    }
    _incoming_header_pos = 0;
    _incoming_message_pos = 0;
    _receive_paused = false;
    arm_stall_timer(false);
    {
        Lock lock(_outgoing_lock);
        _server_ended = false;
        _server_stalled = false;
    }
    _read_ahead_pos = _read_ahead_end = 0;
    _peer_drained = false;
}

RedPeer::CompoundInMessage* RedChannel::receive_message() {
    RedPeer::CompoundInMessage* message;
    if (_read_ahead_pos == _read_ahead_end) {
        message = RedPeer::receive_message();
    } else {
        SpiceMiniDataHeader header;
        receive_blocking(reinterpret_cast<uint8_t*>(&header), sizeof header);
        message = new RedPeer::CompoundInMessage(header.size, header.type);
        try {
            receive_blocking(message->data(), header.size);
        } catch (...) {
            message->unref();
            throw;
        }
    }
    on_message_received();
    return message;
}

void RedChannel::on_message_received() {
    if (_message_ack_count == 0) {
        return;
    }
    if (--_message_ack_count == 0) {
        post_answer(new Message(SPICE_MSGC_ACK));
        _message_ack_count = _message_ack_window;
    }
}

void RedChannel::on_message_complete() {
    if (++_message_serial == 0) {
        _message_serial = 1;
    }
    if (_sync_info.lock) {
        Lock lock(*_sync_info.lock);
        *_sync_info.message_serial = _message_serial;
        _sync_info.condition->notify_all();
    }
}

void RedChannel::OnHeartBeat() {
    LOG_DEBUG("on heart beat: channel %d/%d", get_type(), get_id());
    // For the connection up now, as an answer: a beat posted while the channels move is not for the target.
    post_answer(new Message(SPICE_MSGC_HEARTBEAT));
}

// ---- Common message handlers ----

void RedChannel::handle_set_ack(const SpiceMsgSetAck& ack) {
    _message_ack_count = _message_ack_window = ack.window;
    Message* sync = new Message(SPICE_MSGC_ACK_SYNC);
    SpiceMsgcAckSync body = {ack.generation};
    const SpiceMessageMarshallers* marshallers = get_marshallers();
    if (!marshallers || !spice_marshall_message(marshallers, msgc_ack_sync, sync->marshaller(), &body)) {
        sync->release();
        return;
    }
    post_answer(sync);
}

void RedChannel::handle_ping(const SpiceMsgPing& ping) {
    Message* pong = new Message(SPICE_MSGC_PONG);
    SpiceMsgcPong body = {ping.id, ping.timestamp};
    const SpiceMessageMarshallers* marshallers = get_marshallers();
    if (!marshallers || !spice_marshall_message(marshallers, msgc_pong, pong->marshaller(), &body)) {
        pong->release();
        return;
    }
    post_answer(pong);
}

void RedChannel::handle_disconnect(const SpiceMsgDisconnect& disconnect) {
    _disconnect_stamp = disconnect.time_stamp;
    _disconnect_reason = disconnect.reason;
}

void RedChannel::handle_notify(const SpiceMsgNotify& notify) {
    static const char* const severities[] = {"info", "warn", "error"};
    static const char* const visibilities[] = {"!", "!!", "!!!"};
    if (notify.severity > 2) {
        THROW("bad severity");
    }
    if (notify.visibility > 2) {
        THROW("bad visibility");
    }
    // Printed by its length: the text comes from the server and need not end where a NUL says.
    LOG_INFO("remote channel %u:%u %s%s #%u%s%.*s", get_type(), get_id(), severities[notify.severity],
             visibilities[notify.visibility], notify.what, notify.message_len ? ": " : "",
             int(notify.message_len), notify.message_len ? notify.message : "");
}

void RedChannel::handle_wait_for_channels(const SpiceMsgWaitForChannels& wait) {
    _client.wait_for_channels(wait.wait_count, wait.wait_list);
}

void RedChannel::handle_migrate(const SpiceMsgMigrate& migrate) {
    LOG_DEBUG("channel type %u id %u", get_type(), get_id());
    uint32_t flags = migrate.flags;
    // From here to the end the socket blocks: the flush and the data transfer run outside the loop.
    _socket_in_loop = false;
    _loop.remove_socket(*this);

    // The whole of the channel's move (the flush, the data's read from the old server, the exchange and the
    // data's send to the new one) has the time the session gives a migration: a server that stalls any part
    // of it has the connection shut down, and the move ends with one error whichever part it was.
    const uint32_t ms = _client.migration_time_ms();
    arm_transfer_deadline(ms);
    try {
        move_to_migration_target(flags);
    } catch (...) {
        // Whatever transfer the deadline broke, the move failed for want of time.
        if (!disarm_transfer_deadline()) {
            THROW_ERR(MIGRATION_TIMEOUT_ERROR, "migration: the channel's move did not end within %u ms", ms);
        }
        throw;
    }
    // The deadline may have shut the connection down just as the move ended.
    if (!disarm_transfer_deadline()) {
        THROW_ERR(MIGRATION_TIMEOUT_ERROR, "migration: the channel's move did not end within %u ms", ms);
    }
    _loop.add_socket(*this);
    _socket_in_loop = true;
    on_migrate();
    set_state(CONNECTED);
    drain_tunnel();
    on_event();
}

void RedChannel::move_to_migration_target(uint32_t flags) {
    // The old connection takes what was queued up to its flush mark; what is posted from there on waits for
    // the new one.
    if (flags & SPICE_MIGRATE_NEED_FLUSH) {
        finish_outgoing_blocking();
        _migrating = true;
        Message mark(SPICE_MSGC_MIGRATE_FLUSH_MARK);
        send_blocking(mark);
    }
    _migrating = true;
    MessageRef data_message(nullptr);
    if (flags & SPICE_MIGRATE_NEED_DATA_TRANSFER) {
        data_message.reset(receive_message());
    }
    _client.migrate_channel(*this);
    // Without a flush a message may have gone out in part, or not at all, on the old connection.
    restart_outgoing_after_exchange(next_connection(EXCHANGED));
    // Bytes read ahead, and an end seen, came from the connection just exchanged; so did the stall.
    _read_ahead_pos = _read_ahead_end = 0;
    _peer_drained = false;
    {
        Lock lock(_outgoing_lock);
        _server_ended = false;
        _server_stalled = false;
    }
    if (data_message.get()) {
        if (data_message.get()->type() != SPICE_MSG_MIGRATE_DATA) {
            THROW("expect SPICE_MSG_MIGRATE_DATA");
        }
        Message data(SPICE_MSGC_MIGRATE_DATA);
        spice_marshaller_new_item(data.marshaller(), data_message.get()->data(),
                                  data_message.get()->body_size(), nullptr, nullptr);
        send_blocking(data);
    }
}

void RedChannel::handle_pong(const SpiceMsgPing& pong) {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // Unsigned: a counter value from the future gives a huge delay, never a negative one.
    double delay = double(uint64_t(now.QuadPart) - pong.timestamp) / double(frequency.QuadPart);
    if (delay >= 0.2) {
        double icmp;
        if (_client.icmp_ping(&icmp)) {
            LOG_INFO("dftime %lf icmp %lf", delay, icmp);
            if (icmp < 0.2 && icmp < delay) {
                delay = icmp;
            }
        }
    }

    double* s = g_pong_samples;
    s[0] = s[1];
    s[1] = s[2];
    s[2] = delay;
    if (pong.id == 0) {
        s[0] = s[1] = delay;
    }
    double average = s[0] / 3 + s[1] / 3 + s[2] / 3;
    int loss = int(s[0] > 0.2) + int(s[1] > 0.2) + int(s[2] > 0.2);
    if (++g_pong_count >= 10 && (delay > 0.2 || average > 0.05)) {
        LOG_INFO(
            "The timeout time is over 200 milliseconds or avgerage time over 50 milliseconds,id=%u,delay "
            "time=%.4fms,avgerage time=%.4fms,loss package num=%d.",
            pong.id, delay * 1000, average * 1000, loss);
        g_pong_count = 0;
    }

    static const int kLossQuality[] = {5, 3, 1, 0};
    int quality = std::min(kLossQuality[loss], quality_of_average(average));
    uint32_t delay_us = delay >= 1.0 ? 1000000 : uint32_t(delay * 1000000);
    {
        NetworkStatsLock lock;
        NetworkStats& stats = lock.stats();
        if (delay < 0.2) {
            stats.pongs_received++;
        }
        stats.icmp_state = 1;
        stats.last_pong_id = pong.id;
        stats.delay_us = delay_us;
        stats.quality = uint32_t(quality);
    }
    _client.notify_network_quality(quality, delay_us);
}

// ---- Migration ----

bool RedChannel::disconnect_migration_src() {
    Lock lock(_action_lock);
    if (_state != CONNECTING && _state != CONNECTED) {
        return false;
    }
    {
        Lock queue(_outgoing_lock);
        _held_for_target = true;
        _answers_pass_hold = false;
    }
    if (!queue_follows_migration()) {
        clear_outgoing_messages();
    }
    MigrationStepEvent* event =
        new MigrationStepEvent(*this, &RedChannel::do_migration_disconnect_src,
                               "the connection that was to leave the migration source has ended");
    _loop.push_event(event);
    event->unref();
    return true;
}

void RedChannel::connect_migration_target() {
    LOG_INFO("%s", "");
    MigrationStepEvent* event = new MigrationStepEvent(*this, &RedChannel::do_migration_connect_target,
                                                       "the connection to the migration target has ended");
    _loop.push_event(event);
    event->unref();
}

void RedChannel::do_migration_disconnect_src() {
    if (_socket_in_loop) {
        _socket_in_loop = false;
        _loop.remove_socket(*this);
    }
    const bool follows = queue_follows_migration();
    if (!follows) {
        clear_outgoing_messages();
    }
    release_partial_messages(follows);
    on_disconnect_mig_src();
    write_log(LOG_LEVEL_DEBUG, "RedClient::migrate_channel", __LINE__, "channel type %u id %u", get_type(),
              get_id());
    _client.migrate_channel(*this);
    restart_outgoing_after_exchange(next_connection(EXCHANGED));
    _client.on_channel_disconnect_mig_src_completed(*this);
}

void RedChannel::do_migration_connect_target() {
    LOG_INFO("%s", "");
    set_marshallers();
    _loop.add_socket(*this);
    _socket_in_loop = true;
    start_message_stage();
    on_connect_mig_target();
    if (reads_first_at_target()) {
        // Still held: the pass sends nothing.
        set_state(CONNECTED);
        drain_tunnel();
        on_event();
    }
    {
        Lock queue(_outgoing_lock);
        _held_for_target = _keep_held_for_target;
        _answers_pass_hold = _keep_held_for_target;
        _keep_held_for_target = false;
    }
    set_state(CONNECTED);
    drain_tunnel();
    on_event();
}

void RedChannel::release_held_for_target() {
    {
        Lock queue(_outgoing_lock);
        _keep_held_for_target = false;
        if (!_held_for_target) {
            return;
        }
        _held_for_target = false;
        _answers_pass_hold = false;
    }
    wake_sender();
}
