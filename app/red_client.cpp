#include "app/red_client.h"
#include "devices/usbredirhost/usb_trace.h"
#include "platform/parent_blocks.h"

#include "app/application_interface.h"

#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/channel/message.h"
#include "transport/channel/message_handler.h"
#include "winapi/windows.h"
#include "winapi/winsock2.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <set>

namespace {

// Client messages of the main channel.
enum {
    MSGC_MAIN_ATTACH_CHANNELS = 104,
    MSGC_MAIN_MOUSE_MODE_REQUEST = 105,
    MSGC_MAIN_AGENT_START = 106,
    MSGC_MAIN_PING = 7,
    MSGC_MAIN_MIGRATE_END = 109,
};

const uint32_t MAIN_CAP_SEMI_SEAMLESS_MIGRATE = 0;
const uint32_t AGENT_WAIT_MS = 30000;
const uint64_t MiB = 1024 * 1024;

uint64_t system_now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::atomic<uint64_t (*)()> clock_source{system_now_ms};

bool is_pc_in_one_mode() {
    return Platform::pc_in_one_mode();
}

uint64_t now_ms() {
    return clock_source.load()();
}

// The loop holds its own reference: the creator's goes at once.
void post_event(ProcessLoop& loop, Event* event) {
    loop.push_event(event);
    event->unref();
}

typedef MessageHandlerImp<RedClient, SPICE_CHANNEL_MAIN> MainChannelLoop;

MainChannelLoop* make_handler(RedClient& client) {
    MainChannelLoop* handler = new MainChannelLoop(client);
    handler->set_handler<SPICE_MSG_MIGRATE>(&RedClient::handle_migrate);
    handler->set_handler<SPICE_MSG_SET_ACK>(&RedClient::handle_set_ack);
    handler->set_handler<SPICE_MSG_PING>(&RedClient::handle_ping);
    handler->set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&RedClient::handle_wait_for_channels);
    handler->set_handler<SPICE_MSG_DISCONNECTING>(&RedClient::handle_disconnect);
    handler->set_handler<SPICE_MSG_NOTIFY>(&RedClient::handle_notify);
    handler->set_handler<SPICE_MSG_MAIN_PONG>(&RedClient::handle_pong);
    handler->set_handler<SPICE_MSG_MAIN_MIGRATE_BEGIN>(&RedClient::handle_migrate_begin);
    handler->set_handler<SPICE_MSG_MAIN_MIGRATE_CANCEL>(&RedClient::handle_migrate_cancel);
    handler->set_handler<SPICE_MSG_MAIN_INIT>(&RedClient::handle_init);
    handler->set_handler<SPICE_MSG_MAIN_CHANNELS_LIST>(&RedClient::handle_channels);
    handler->set_handler<SPICE_MSG_MAIN_MOUSE_MODE>(&RedClient::handle_mouse_mode);
    handler->set_handler<SPICE_MSG_MAIN_MULTI_MEDIA_TIME>(&RedClient::handle_mm_time);
    handler->set_handler<SPICE_MSG_MAIN_AGENT_CONNECTED>(&RedClient::handle_agent_connected);
    handler->set_handler<SPICE_MSG_MAIN_AGENT_DISCONNECTED>(&RedClient::handle_agent_disconnected);
    handler->set_handler<SPICE_MSG_MAIN_AGENT_DATA>(&RedClient::handle_agent_data);
    handler->set_handler<SPICE_MSG_MAIN_AGENT_TOKEN>(&RedClient::handle_agent_tokens);
    handler->set_handler<SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST>(&RedClient::handle_migrate_switch_host);
    handler->set_handler<SPICE_MSG_MAIN_MIGRATE_END>(&RedClient::handle_migrate_end);
    handler->set_handler<SPICE_MSG_MAIN_AGENT_CONNECTED_TOKENS>(&RedClient::handle_agent_connected_tokens);
    return handler;
}

// Runs nothing: its poster learns that every event queued before it has run.
class FlushEvent : public SyncEvent {
protected:
    void do_response(AbstractProcessLoop& events_loop) override {}
};

}  // namespace

class RedClient::ConnectedEvent : public Event {
public:
    explicit ConnectedEvent(RedClient& client) : _link(client._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](RedClient& client) { client._listener.on_connected(); });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
};

class RedClient::DisconnectedEvent : public Event {
public:
    DisconnectedEvent(RedClient& client, int error_code) : _link(client._link), _error_code(error_code) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([this](RedClient& client) {
            LOG_INFO("get disconnectedevent, so app on_disconnected, error_code:%d", _error_code);
            client._listener.on_disconnected(_error_code);
        });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
    int _error_code;
};

class RedClient::MouseModeEvent : public Event {
public:
    explicit MouseModeEvent(RedClient& client) : _link(client._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](RedClient& client) { apply(client); });
    }

private:
    static void apply(RedClient& client) {
        uint32_t mode = client.get_mouse_mode();
        client._listener.on_mouse_mode_changed(mode);
        bool captured = mode == MOUSE_MODE_SERVER;
        client.for_each_channel([captured](RedChannel& channel) {
            if (channel.get_type() == SPICE_CHANNEL_DISPLAY) {
                if (MouseModeSink* sink = dynamic_cast<MouseModeSink*>(&channel)) {
                    sink->set_capture_mode(captured);
                }
            }
            return true;
        });
    }

    std::shared_ptr<PosterLink<RedClient>> _link;
};

class RedClient::SwitchHostEvent : public Event {
public:
    SwitchHostEvent(RedClient& client, const std::string& host, int port, int secure_port,
                    const std::string& subject)
        : _link(client._link), _host(host), _port(port), _secure_port(secure_port), _subject(subject) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([this](RedClient& client) {
            client._listener.on_switch_host(_host, _port, _secure_port, _subject);
        });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
    std::string _host;
    int _port;
    int _secure_port;
    std::string _subject;
};

// On the main channel's own loop, after it attached to the migration target: the answer goes to the target's
// connection only.
class RedClient::MigrateEndEvent : public Event {
public:
    explicit MigrateEndEvent(RedClient& client) : _client(client), _connection(client.connection_number()) {}
    void response(AbstractProcessLoop& events_loop) override {
        _client.post_message_for(_connection, new Message(MSGC_MAIN_MIGRATE_END));
    }

private:
    RedClient& _client;
    const uint64_t _connection;
};

// The channels' move to the migration target has to be done within migration_switch_limit_ms.
class RedClient::MigrationDeadline : public Timer {
public:
    explicit MigrationDeadline(RedClient& client) : _client(client) {}
    void response(AbstractProcessLoop& events_loop) override { _client.on_migration_deadline(); }

private:
    RedClient& _client;
};

// Attaching waits for the agent's answer at most this long.
class RedClient::AgentTimer : public Timer {
public:
    explicit AgentTimer(RedClient& client) : _client(client) {}
    void response(AbstractProcessLoop& events_loop) override {
        _client._app_loop.disarm_timer(this);
        LOG_WARN("timeout while waiting for agent response");
        _client.send_attach_channels();
    }

private:
    RedClient& _client;
};

RedClient::RedClient(ProcessLoop& app_loop, Listener& listener)
    : RedChannel(*this, SPICE_CHANNEL_MAIN, 0, make_handler(*this), 4),
      _app_loop(app_loop),
      _listener(listener),
      _display_channel(nullptr),
      _port(-1),
      _secure_port(-1),
      _protocol(0),
      _logon_mode(0),
      _vm_id(0),
      _connection_id(0),
      _mouse_mode(MOUSE_MODE_SERVER),
      _notify_disconnect(false),
      _attach_sent(false),
      _agent_running(false),
      _agent_tokens(0),
      _channels_listed(false),
      _agent_timer(new AgentTimer(*this)),
      _link(PosterLink<RedClient>::make(*this)),
      _agent_received(0),
      _agent_caps(1, 7),
      _reply_wait_type(AGENT_NO_REPLY_WAIT),
      _display_config_sent(false),
      _sso_pending(true),
      _sso_sent_ms(0),
      _guest_system_kind(0),
      _guest_system_bit(0),
      _guest_system_version(0),
      _guest_max_width(0),
      _guest_max_height(0),
      _agent_cap14(false),
      _clipboard_pending_sent(0),
      _aborting(false),
      _spare_serial(0),
      _abort_started(false),
      _pixmap_cache_size(0),
      _glz_window_size(0),
      _usb_channel_count(0),
      _max_video_channel_count(read_max_video_channel_count()),
      _mm_clock_base_ms(now_ms()),
      _mm_clock_offset(0),
      _migrate(*this),
      _migrated_reconnect(false),
      _probe(NetworkProbe::Hooks{[this](uint32_t id, uint64_t counter) { post_ping(id, counter); },
                                 [this](double* round_trip_ms) { return icmp_round_trip(round_trip_ms); },
                                 [] { return Platform::pc_in_one_mode(); },
                                 [] { return main_channel_takes_ping(); }}) {
    memset(_serials, 0, sizeof(_serials));
    memset(_agent_header, 0, sizeof(_agent_header));
    memset(_client_address, 0, sizeof(_client_address));
    for (uint8_t type = SPICE_CHANNEL_MAIN; type <= MAX_CHANNEL_TYPE; type++) {
        _security[type] = RedPeer::ConnectionOptions::CON_OP_BOTH;
    }
    set_cap(MAIN_CAP_SEMI_SEAMLESS_MIGRATE);
    _migration_deadline = new MigrationDeadline(*this);
    Platform::set_clipboard_listener(this);
    start();
}

uint32_t RedClient::read_max_video_channel_count() {
    uint32_t count = 1;
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Voranth\\VDI\\RemoteAppClient", 0, KEY_READ, &key);
    // Each line goes to the USB trace log as well.
    auto trace = [](int level, const char* text) {
        usb_trace("camera", "RedClient::GetMaxVideoCountsForReg", level, "%s", text);
    };
    char line[128];
    if (status != ERROR_SUCCESS) {
        LOG_INFO("[camera]key open failed:0x%x", unsigned(status));
        snprintf(line, sizeof(line), "[camera]key open failed:0x%x\n", unsigned(status));
        trace(USB_TRACE_E, line);
    } else {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof(value);
        status = RegQueryValueExA(key, "VideoChannelCounts", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                  &size);
        if (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(value))) {
            status = ERROR_INVALID_DATA;
        }
        if (status != ERROR_SUCCESS) {
            LOG_INFO("[camera]QueryDWORDValue camera counts failed:0x%x", unsigned(status));
            snprintf(line, sizeof(line), "[camera]QueryDWORDValue camera counts failed:0x%x\n",
                     unsigned(status));
            trace(USB_TRACE_E, line);
        } else {
            count = value;
            LOG_INFO("[camera]success get MaxVideoChannelCounts:0x%x", count);
            snprintf(line, sizeof(line), "[camera]success get MaxVideoChannelCounts:0x%x", count);
            trace(USB_TRACE_D, line);
        }
        RegCloseKey(key);
    }
    LOG_INFO("[camera]MaxVideoChannelCounts:0x%x", count);
    snprintf(line, sizeof(line), "[camera]MaxVideoChannelCounts:0x%x", count);
    trace(USB_TRACE_D, line);
    return count;
}

void RedClient::on_socket_ready() {
    // A large send buffer keeps bulk agent data (clipboard, policy) from stalling the channel.
    int size = int(MAIN_SEND_BUFFER_BYTES);
    if (setsockopt(get_socket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size)) !=
        0) {
        LOG_WARN("main channel send buffer not set (%d)", WSAGetLastError());
    }
}

RedClient::~RedClient() {
    // Events still queued on the application loop find the client gone.
    _link->cut();
    // A running timer call-back ends before anything it uses goes.
    _probe.stop();
    _app_loop.disarm_timer(_agent_timer);
    _agent_timer->unref();
    // The owner aborted before; this only ends what an owner that did not left behind. Every wait of a
    // channel has a way out once aborted, so this ends soon; it sleeps between the looks, and after its
    // deadline the channels left are logged and left.
    const uint64_t deadline = GetTickCount64() + DESTROY_ABORT_LIMIT_MS;
    while (!abort()) {
        if (GetTickCount64() >= deadline) {
            LOG_ERROR("channels did not end within %u ms", unsigned(DESTROY_ABORT_LIMIT_MS));
            break;
        }
        Sleep(10);
    }
    get_process_loop().disarm_timer(_migration_deadline);
    _migration_deadline->unref();
    // The dynamic channels of a connection that was never disconnected: their plug-ins and the flow control
    // on the application's loop end with the client.
    DvcManager::Uninit(this);
    // The guest policy lives as long as the client that sends it.
    ParentBlocks::set_guest_policy(std::nullopt);
}

RedChannel::MessageHandler* RedClient::create_message_handler(RedClient& client) {
    return make_handler(client);
}

void RedClient::set_clock_for_testing(uint64_t (*now)()) {
    clock_source = now ? now : system_now_ms;
}

// ---- Target and settings ----

void RedClient::set_target(const std::string& host, int port, int secure_port, int protocol) {
    int old_protocol = _protocol;
    if (old_protocol != protocol) {
        LOG_INFO("old protocol %d, new protocol %d", old_protocol, protocol);
    }
    Lock lock(_target_lock);
    _host = host;
    _port = port;
    _secure_port = secure_port;
    _protocol = protocol;
}

void RedClient::set_password(const std::string& password) {
    Lock lock(_target_lock);
    _password = password;
}

void RedClient::set_security(const std::map<uint8_t, uint32_t>& security) {
    Lock lock(_target_lock);
    _security = security;
}

void RedClient::set_open_security(const std::set<uint8_t>& types) {
    Lock lock(_target_lock);
    _open_security = types;
}

uint32_t RedClient::security_of_ports(int port, int secure_port) {
    if (port != -1) {
        return secure_port != -1 ? RedPeer::ConnectionOptions::CON_OP_BOTH
                                 : RedPeer::ConnectionOptions::CON_OP_UNSECURE;
    }
    return secure_port != -1 ? RedPeer::ConnectionOptions::CON_OP_SECURE : 0;
}

uint32_t RedClient::security_towards(uint8_t channel_type, int port, int secure_port) {
    Lock lock(_target_lock);
    uint32_t security = security_of_ports(port, secure_port);
    if (_open_security.count(channel_type) && security != 0) {
        return security;
    }
    auto it = _security.find(channel_type);
    return it != _security.end() ? it->second : uint32_t(RedPeer::ConnectionOptions::CON_OP_BOTH);
}

void RedClient::follow_target_security(int port, int secure_port) {
    Lock lock(_target_lock);
    uint32_t security = security_of_ports(port, secure_port);
    if (security == 0) {
        return;
    }
    for (uint8_t type : _open_security) {
        _security[type] = security;
    }
}

void RedClient::set_host_auth(const RedPeer::HostCheckOptions& options, const std::string& ciphers) {
    Lock lock(_target_lock);
    _host_auth = options;
    _ciphers = ciphers;
}

void RedClient::register_channel_factory(ChannelFactory& factory) {
    Lock lock(_channels_lock);
    if (std::find(_factories.begin(), _factories.end(), &factory) == _factories.end()) {
        _factories.push_back(&factory);
    }
}

RedPeer::ConnectionOptions RedClient::get_connection_options(uint8_t channel_type) {
    Lock lock(_target_lock);
    RedPeer::ConnectionOptions::Type type = RedPeer::ConnectionOptions::CON_OP_BOTH;
    auto it = _security.find(channel_type);
    if (it != _security.end() && it->second >= RedPeer::ConnectionOptions::CON_OP_SECURE &&
        it->second <= RedPeer::ConnectionOptions::CON_OP_BOTH) {
        type = RedPeer::ConnectionOptions::Type(it->second);
    }
    RedPeer::ConnectionOptions options(type, _port, _secure_port, _protocol, _host_auth, _ciphers);
    fill_session_options(options);
    return options;
}

void RedClient::fill_session_options(RedPeer::ConnectionOptions& options) {
    // Read for each connect: the parent may hand a new session block between connects.
    options.road.force_link = SessionBlock::force_link();
    options.road.direct_timeout = SessionBlock::dect_time();
    options.road.tunnel_ticket = SessionBlock::tunnel_ticket();
    options.road.vdi_user_name = SessionBlock::vdi_user_name();
    options.opt_wan = SessionBlock::opt_wan();
    options.opt_wan_display = SessionBlock::opt_wan_display();
    options.heartbeat_interval = SessionBlock::heartbeat_interval();
}

std::string RedClient::get_host() {
    Lock lock(_target_lock);
    return _host;
}

std::string RedClient::get_password() {
    Lock lock(_target_lock);
    return _password;
}

int RedClient::get_protocol() {
    return _protocol;
}

void RedClient::set_protocol(int protocol) {
    _protocol = protocol;
}

ChannelClient::SyncInfo RedClient::get_sync_info(uint8_t channel_type, uint8_t channel_id) {
    if (channel_type > MAX_CHANNEL_TYPE) {
        return SyncInfo{&_sync_lock, &_sync_condition, &_spare_serial};
    }
    return SyncInfo{&_sync_lock, &_sync_condition, &_serials[channel_type][channel_id]};
}

// ---- Connection ----

void RedClient::connect() {
    // A connection that was told to end (a host switch) is not up any more: the new one follows its end.
    if (_connection_id != 0 && !is_shut()) {
        return;
    }
    _main_end_error = 0;
    // Channels of an earlier connection may wait for the application loop (synchronous events): keep it
    // turning while they end, the main channel's own connection included.
    if (!_abort_started) {
        _channels_end_began = GetTickCount64();
    }
    while (!abort_channels() || _connection_id != 0 || get_state() == CONNECTING ||
           get_state() == CONNECTED) {
        _app_loop.run_queued_events();
        Sleep(100);
    }
    if (!_abort_started) {
        _channels_end_began = 0;  // the next connection's channels have their own end
    }
    clear_shared_images();
    {
        Lock lock(_sync_lock);
        memset(_serials, 0, sizeof(_serials));
        _aborting = false;
    }
    delete_channels();
    _migrate.abort();
    _migrate.clear_channels();
    _migrate.add_channel(*this);
    _migrated_reconnect = false;
    end_migration_switch();
    clear_shut();
    _sso_pending = true;
    _monitors_config_sent = false;
    _display_config_sent = false;
    _reply_wait_type = AGENT_NO_REPLY_WAIT;
    DvcManager::Init(this);
    RedChannel::connect();
}

void RedClient::disconnect() {
    DvcManager::Uninit();
    _migrate.abort();
    _attach_sent = false;
    RedChannel::disconnect();
}

bool RedClient::is_debug_mode() {
    return ApplicationInterface::debug_mode;
}

bool RedClient::abort() {
    _migrate.abort();
    if (!_abort_started) {
        _abort_started = true;
        uint64_t none = 0;
        _channels_end_began.compare_exchange_strong(none, GetTickCount64());
        {
            Lock lock(_sync_lock);
            _aborting = true;
            _sync_condition.notify_all();
        }
        // A display thread waiting for an image another channel was to send (the pixmap cache, up to its
        // minute, or the GLZ window) ends its wait now, so its channel can end.
        if (SharedImages* images = _shared_images) {
            images->abort_images();
        }
    }
    if (!RedChannel::abort()) {
        return false;
    }
    Platform::set_clipboard_listener(nullptr);
    if (!abort_channels()) {
        return false;
    }
    delete_channels();
    return true;
}

bool RedClient::abort_channels() {
    Lock lock(_channels_lock);
    for (RedChannel* channel : _channels) {
        if (!channel->abort()) {
            return false;
        }
    }
    return true;
}

void RedClient::delete_channels() {
    std::list<RedChannel*> channels;
    {
        Lock lock(_channels_lock);
        channels.swap(_channels);
        _migrating_channels.clear();
        _migrated_channels.clear();
        _target_init_waits = false;
        _display_channel = nullptr;
        _display_draw = nullptr;
    }
    for (RedChannel* channel : channels) {
        // A channel whose worker was left is kept for it, never destroyed.
        if (!channel->worker_left()) {
            delete channel;
        }
    }
}

void RedClient::disconnect_channels() {
    Lock lock(_channels_lock);
    for (RedChannel* channel : _channels) {
        channel->shutdown();
    }
}

void RedClient::on_connecting() {
    Lock lock(_notify_lock);
    _notify_disconnect = true;
    _channels_listed = false;
    _attach_sent = false;
}

void RedClient::on_connect() {
    get_client_address();
    post_event(_app_loop, new ConnectedEvent(*this));
}

void RedClient::before_send_link_msg() {
    if (SessionBlock::video_plugin() != 0 || (is_tunnelled() && SessionBlock::video_plugin_tunnel() != 0)) {
        set_cap(CAP_VIDEO_PLUGIN);
    }
}

void RedClient::on_connect_failed() {
    _listener.on_connect_failed();
}

void RedClient::on_disconnect() {
    {
        // The main channel went on to the migration's target first and its connection there ended while other
        // channels still leave the source: their move fails for that end, which is the session's.
        Lock lock(_channels_lock);
        if (!_migrating_channels.empty()) {
            _main_end_error = get_error();
        }
    }
    end_migration_switch();
    _migrate.abort();
    _connection_id = 0;
    _app_loop.disarm_timer(_agent_timer);
    _agent_running = false;
    update_clipboard_askable();
    _agent_tokens = 0;
    reset_agent_stream();
    // Every event the application had queued before has run once this returns.
    FlushEvent* flush = new FlushEvent();
    _app_loop.push_event(flush);
    flush->wait();
    flush->unref();
}

void RedClient::disarm_agent_timer() {
    _app_loop.disarm_timer(_agent_timer);
}

void RedClient::on_disconnect_mig_src() {
    _app_loop.disarm_timer(_agent_timer);
    _agent_tokens = 0;
    reset_agent_stream();
}

void RedClient::on_channel_disconnected(RedChannel& channel) {
    Lock lock(_notify_lock);
    if (_notify_disconnect) {
        _notify_disconnect = false;
        int error = _switch_host_error ? _switch_host_error.load()
                    : _main_end_error  ? _main_end_error.load()
                                       : channel.get_error();
        post_event(_app_loop, new DisconnectedEvent(*this, error));
    }
    disconnect_channels();
    // The main channel's own connection is closed once it reports its end, and the application may already
    // have asked for the next one (a host switch): shutting it down now would refuse that one.
    if (&channel != this) {
        shutdown();
    }
}

void RedClient::wait_for_channels(int wait_count, const SpiceWaitForChannel* wait_list) {
    for (int i = 0; i < wait_count; i++) {
        if (wait_list[i].channel_type > MAX_CHANNEL_TYPE) {
            THROW("invalid channel type %u", wait_list[i].channel_type);
        }
    }
    Lock lock(_sync_lock);
    for (int i = 0; i < wait_count; i++) {
        const SpiceWaitForChannel& item = wait_list[i];
        while (_serials[item.channel_type][item.channel_id] < item.message_serial) {
            if (_aborting) {
                THROW("aborting");
            }
            _sync_condition.wait(lock);
        }
    }
}

void RedClient::migrate_channel(RedChannel& channel) {
    LOG_DEBUG("channel type %u id %u", channel.get_type(), channel.get_id());
    _migrate.swap_peer(channel);
}

void RedClient::on_channel_disconnect_mig_src_completed(RedChannel& channel) {
    Lock lock(_channels_lock);
    LOG_INFO("%s(id:%u)", channel_type_name(channel.get_type()), channel.get_id());
    auto it = std::find(_migrating_channels.begin(), _migrating_channels.end(), &channel);
    if (it == _migrating_channels.end()) {
        THROW("unexpected channel");
    }
    _migrating_channels.erase(it);
    if (&channel != this) {
        _migrated_channels.push_back(&channel);
    } else {
        // The main channel is at the target: it tells the target at once that the session has moved, without
        // waiting for the other channels to leave the source (a display channel busy with the source's last
        // draws takes its time). The target links the session's channels only on this message, and QEMU's
        // usb-redir keeps a device's stream only when its channel is linked before the device's state has
        // loaded there. The other channels attach once they have all left and the target's init has come.
        {
            Lock sync(_sync_lock);
            _serials[get_type()][get_id()] = 0;
        }
        LOG_INFO(
            "calling main to connect and wait for handle_init to tell all the other channels to connect");
        connect_migration_target();
        post_event(get_process_loop(), new MigrateEndEvent(*this));
    }
    if (!_migrating_channels.empty()) {
        return;
    }
    clear_shared_images();
    _listener.on_migration_caches_reset();
    {
        // The main channel counts its messages from the target already.
        Lock sync(_sync_lock);
        const uint64_t main_serial = _serials[get_type()][get_id()];
        memset(_serials, 0, sizeof(_serials));
        _serials[get_type()][get_id()] = main_serial;
    }
    if (_target_init_waits) {
        attach_migrated_channels();
    }
}

// Under the channels lock, once every channel has left the source and the target's init has come.
void RedClient::attach_migrated_channels() {
    _target_init_waits = false;
    LOG_INFO("connecting all channels after migration");
    for (RedChannel* channel : _migrated_channels) {
        channel->connect_migration_target();
    }
    _migrated_channels.clear();
    _migrated_reconnect = false;
    end_migration_switch();
}

void RedClient::clear_shared_images() {
    if (SharedImages* images = _shared_images) {
        images->clear_images();
    }
}

bool RedClient::icmp_round_trip(double* round_trip_ms) {
    std::string host = get_host();
    return Platform::get_icmp_ping(host.c_str(), round_trip_ms);
}

bool RedClient::icmp_ping(double* seconds) {
    double round_trip_ms = 0;
    if (!icmp_round_trip(&round_trip_ms)) {
        return false;
    }
    *seconds = round_trip_ms / 1000;
    return true;
}

void RedClient::notify_network_quality(int quality, uint32_t delay_us) {
    LOG_DEBUG("network quality %d delay %u us", quality, delay_us);
    if (SessionBlock::no_probe_notices() != 0 && is_pc_in_one_mode()) {
        return;
    }
    NetworkProbe::notify_nav_bar(uint32_t(quality), delay_us);
}

// ---- Network probe ----

void RedClient::post_ping(uint32_t id, uint64_t counter) {
    // The timer outlives connections: pings queued without one would pile up and go out stale.
    if (get_state() != CONNECTED) {
        return;
    }
    Message* ping = new Message(MSGC_MAIN_PING);
    spice_marshaller_add_uint32(ping->marshaller(), id);
    spice_marshaller_add_uint64(ping->marshaller(), counter);
    post_message(ping);
}

void RedClient::create_request_guest_ping() {
    _probe.start_ping_timer();
}

void RedClient::create_request_guest_address_timer() {
    _probe.start_guest_address_timer([this] { request_guest_address(); });
}

// ---- Multimedia clock ----

uint32_t RedClient::get_mm_time() {
    Lock lock(_mm_clock_lock);
    return uint32_t(now_ms() - _mm_clock_base_ms) + _mm_clock_offset;
}

void RedClient::set_mm_time(uint32_t time) {
    Lock lock(_mm_clock_lock);
    _mm_clock_base_ms = now_ms();
    _mm_clock_offset = time;
}

// ---- Channels ----

void RedClient::for_each_channel(const ForEachChannelFunc& func) {
    Lock lock(_channels_lock);
    for (RedChannel* channel : _channels) {
        if (!func(*channel)) {
            return;
        }
    }
}

ChannelFactory* RedClient::find_factory(uint8_t type) {
    for (ChannelFactory* factory : _factories) {
        if (factory->type() == type) {
            return factory;
        }
    }
    LOG_WARN("no factory for %u", type);
    return nullptr;
}

void RedClient::create_channel(uint8_t type, uint8_t id) {
    Lock lock(_channels_lock);
    ChannelFactory* factory = find_factory(type);
    if (!factory) {
        return;
    }
    if ((type == SPICE_CHANNEL_PLAYBACK || type == SPICE_CHANNEL_RECORD) && SessionBlock::no_audio()) {
        LOG_INFO("current setting disable sound and microphone!");
        return;
    }
    if ((type == SPICE_CHANNEL_DISPLAY || type == SPICE_CHANNEL_CURSOR) && id != 0) {
        LOG_INFO("just support %d monitor skip create channel(%d,%d)", _listener.monitor_count(), type, id);
        return;
    }
    RedChannel* channel = factory->create(*this, id);
    if (!channel) {
        LOG_WARN("factory of %u made no channel", type);
        return;
    }
    _channels.push_back(channel);
    if (type == SPICE_CHANNEL_DISPLAY) {
        _display_channel = channel;
        _display_draw = dynamic_cast<DisplayDrawControl*>(channel);
    }
    bool connect_now = true;
    if (type == SPICE_CHANNEL_USBREDIR) {
        LOG_INFO("m_UsbChannelCounts:%d m_MaxVideoChannelCounts:%d ChannelId:%d", _usb_channel_count,
                 _max_video_channel_count, id);
        connect_now = id == 13 || id == 14;
        LOG_INFO("%s immediately channel id:%d", connect_now ? "need connect" : "not need connect", id);
    }
    if (connect_now) {
        channel->start();
        channel->connect();
        _migrate.add_channel(*channel);
    }
    // A USB redirection channel connected later asks for its migration peer then (add_to_migration): a peer
    // for a channel that never connects would hold every migration up.
}

void RedClient::add_to_migration(RedChannel& channel) {
    _migrate.add_channel(channel);
}

void RedClient::handle_channels(const SpiceMsgChannels& channels) {
    // The list comes once per connection: a second one would create every channel again.
    if (_channels_listed) {
        LOG_WARN("second channel list ignored");
        return;
    }
    _channels_listed = true;
    // A channel listed twice would be made twice, and both would claim the same screen layer: the first
    // entry stands, a later one is ignored.
    std::set<std::pair<uint8_t, uint8_t>> listed;
    std::vector<bool> duplicate(channels.num_of_channels, false);
    uint32_t usb = 0;
    for (uint32_t i = 0; i < channels.num_of_channels; i++) {
        const SpiceChannelId& entry = channels.channels[i];
        if (!listed.insert({entry.type, entry.id}).second) {
            LOG_WARN("channel %u:%u listed twice: the second entry is ignored", entry.type, entry.id);
            duplicate[i] = true;
        } else if (entry.type == SPICE_CHANNEL_USBREDIR) {
            usb++;
        }
    }
    _usb_channel_count = std::min(usb, MAX_USB_CHANNELS);
    LOG_INFO("[camera]usb channel counts %d", _usb_channel_count);
    usb_trace("camera", "RedClient::handle_channels", USB_TRACE_D, "[camera]usb channel counts %d\r\n",
              int(_usb_channel_count));
    for (uint32_t i = channels.num_of_channels; i > 0; i--) {
        const SpiceChannelId& entry = channels.channels[i - 1];
        if (!duplicate[i - 1]) {
            create_channel(entry.type, entry.id);
        }
    }
    std::vector<ChannelFactory*> factories;
    {
        Lock lock(_channels_lock);
        factories = _factories;
    }
    for (ChannelFactory* factory : factories) {
        factory->channels_made();
    }
}

// ---- Init, mouse mode, clock ----

void RedClient::calc_pixmap_cache_and_glz_window_size(uint32_t display_channels_hint, uint32_t ram_hint,
                                                      uint64_t available_page_file,
                                                      uint64_t available_virtual) {
    uint64_t hint = std::max<uint32_t>(display_channels_hint, 1);
    uint64_t max_cache = hint * 16 * MiB;
    if (available_page_file < max_cache + 52 * MiB) {
        THROW_ERR(8, "low memory condition");
    }
    uint64_t free_bytes = available_page_file - 40 * MiB;
    uint64_t glz = std::min<uint64_t>(ram_hint / 2, 64 * MiB);
    glz = std::min(free_bytes / 3, glz);
    glz = std::max<uint64_t>(glz, 12 * MiB);
    free_bytes = free_bytes > glz ? free_bytes - glz : 0;
    uint64_t cache = std::min(std::min(free_bytes, available_virtual), max_cache);
    _pixmap_cache_size = cache / 4;
    _glz_window_size = uint32_t(glz / 4);
}

void RedClient::calc_cache_sizes_from_system(uint32_t display_channels_hint, uint32_t ram_hint) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        THROW("get mem status failed %u", unsigned(errno));
    }
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    uint64_t available = (uint64_t(info.freeram) + info.bufferram + info.freeswap) * unit;
    calc_pixmap_cache_and_glz_window_size(display_channels_hint, ram_hint, available, UINT64_MAX);
}

void RedClient::post_simple(uint16_t type) {
    post_message(new Message(type));
}

void RedClient::handle_init(const SpiceMsgMainInit& init) {
    _connection_id = init.session_id;
    set_mm_time(init.multi_media_time);
    bool migrated = _migrated_reconnect;
    if (!migrated) {
        calc_cache_sizes_from_system(init.display_channels_hint, init.ram_hint);
    }
    set_mouse_mode(init.supported_mouse_modes, init.current_mouse_mode);
    _agent_tokens = int32_t(std::min<uint32_t>(init.agent_tokens, INT32_MAX));
    _agent_running = init.agent_connected != 0;
    update_clipboard_askable();
    if (_agent_running) {
        start_agent(1);
    }
    if (migrated) {
        // The caches keep their sizes and the channels were attached at the source: the ones that left it
        // move to the target now, with no second attach, or as soon as the last of them has left. A channel
        // that was not connected took no part, and connects to the target when it is needed.
        Lock lock(_channels_lock);
        if (_migrating_channels.empty()) {
            attach_migrated_channels();
        } else {
            LOG_INFO(
                "the target's init came before every channel left the source: they attach once they have");
            _target_init_waits = true;
        }
    } else if (!init_guest_display()) {
        send_attach_channels();
    }
    // A server that takes no ping is measured with ICMP echoes by the same timer.
    create_request_guest_ping();
}

bool RedClient::init_guest_display() {
    if (!_agent_running) {
        LOG_WARN("no agent running, display options have been ignored");
        return false;
    }
    send_display_modes();
    if (is_pc_in_one_mode()) {
        send_agent_monitors_config();
    }
    _app_loop.arm_timer(_agent_timer, AGENT_WAIT_MS);
    return true;
}

void RedClient::send_attach_channels() {
    // The agent timer runs on the application loop, the init on the main channel's thread.
    static Mutex attach_lock;
    Lock lock(attach_lock);
    if (_attach_sent) {
        return;
    }
    _attach_sent = true;
    post_simple(MSGC_MAIN_ATTACH_CHANNELS);
}

void RedClient::set_mouse_mode(uint32_t supported, uint32_t current) {
    if (current != _mouse_mode) {
        _mouse_mode = current;
        {
            Lock lock(_channels_lock);
            for (RedChannel* channel : _channels) {
                if (channel->get_type() == SPICE_CHANNEL_CURSOR) {
                    if (MouseModeSink* sink = dynamic_cast<MouseModeSink*>(channel)) {
                        sink->on_mouse_mode_change();
                    }
                }
            }
        }
        post_event(_app_loop, new MouseModeEvent(*this));
    }
    if ((supported & MOUSE_MODE_CLIENT) && current != MOUSE_MODE_CLIENT) {
        Message* request = new Message(MSGC_MAIN_MOUSE_MODE_REQUEST);
        SpiceMsgcMainMouseModeRequest body = {MOUSE_MODE_CLIENT};
        if (get_marshallers() && spice_marshall_message(get_marshallers(), msgc_main_mouse_mode_request,
                                                        request->marshaller(), &body)) {
            post_message(request);
        } else {
            request->release();
        }
    }
}

void RedClient::handle_mouse_mode(const SpiceMsgMainMouseMode& mode) {
    set_mouse_mode(mode.supported_modes, mode.current_mode);
}

void RedClient::handle_mm_time(const SpiceMsgMainMultiMediaTime& time) {
    set_mm_time(time.time);
}

// ---- Migration ----

namespace {

// A text the parser copied, whose last byte as sent must be its terminator.
bool terminated(const char* data, uint32_t size) {
    return data && size != 0 && data[size - 1] == '\0';
}

}  // namespace

void RedClient::handle_migrate_begin(const SpiceMsgMainMigrationBegin& begin) {
    LOG_INFO("migrate begin");
    const SpiceMigrationDstInfo& target = begin.dst_info;
    if (!terminated(target.host_data, target.host_size)) {
        THROW("host is not a null-terminated string");
    }
    if (target.cert_subject_size != 0 && !terminated(target.cert_subject_data, target.cert_subject_size)) {
        THROW("cert subject is not a null-terminated string");
    }
    for_each_channel([](RedChannel& channel) {
        if (MigrationBeginSink* sink = dynamic_cast<MigrationBeginSink*>(&channel)) {
            sink->on_migration_began();
        }
        return true;
    });
    _migrate.start(target);
}

void RedClient::handle_migrate_cancel() {
    LOG_INFO("migrate cancel");
    _migrate.abort();
}

void RedClient::handle_migrate_switch_host(const SpiceMsgMainMigrationSwitchHost& host) {
    LOG_INFO("switch host");
    if (!terminated(host.host_data, host.host_size)) {
        THROW("host is not a null-terminated string");
    }
    if (host.cert_subject_size != 0 && !terminated(host.cert_subject_data, host.cert_subject_size)) {
        THROW("cert subject is not a null-terminated string");
    }
    std::string subject = host.cert_subject_size != 0 ? host.cert_subject_data : "";
    const int port = Migrate::port_or_none(host.port);
    const int secure_port = Migrate::port_or_none(host.sport);
    // A server sends the client to the target by a host switch when the client could not pre-connect to it.
    // The switch ends the session, and the reason it could not follow (a refused port, a certificate the
    // session does not trust) is the error it ends with. A switch to any other host than the one that failed
    // is carried out: that failure says nothing about it.
    if (int failure = _migrate.failure_towards(host.host_data, port, secure_port)) {
        LOG_INFO("the pre-connection to the target failed with %d: the session ends with it", failure);
        _switch_host_error = failure;
    }
    post_event(_app_loop, new SwitchHostEvent(*this, host.host_data, port, secure_port, subject));
}

void RedClient::handle_migrate_end() {
    LOG_INFO("migrate end");
    {
        // From here a channel that has not begun to connect waits for the move to end (enter_connecting): the
        // channels seen connecting or connected below are all that take part.
        Lock sync(_sync_lock);
        if (_switching) {
            LOG_WARN("migrate end repeated while the channels move: ignored");
            return;
        }
        _switching = true;
        _move_ends = GetTickCount64() + migration_switch_limit_ms();
    }
    // Every step from here waits on the target or on a channel's thread: the whole move has a deadline, the
    // late links below included.
    get_process_loop().arm_timer(_migration_deadline, migration_switch_limit_ms());
    // A channel that connected after the pre-connection ran (a device mapped meanwhile) has no link to the
    // target yet: it gets one now, before any channel leaves the source, within the move's time. One that
    // gets none takes no part in the move: it leaves the source and connects again once the move is over.
    // So does one whose link to the source is still unanswered: it has nothing there to carry over, and its
    // link there, which may never complete, must neither hold the move up nor end the session once it is on
    // the target. One whose link the source has answered takes part, as a connected one, whatever is left of
    // its own steps after the link: it leaves the source once they are over. The channels are deleted only by
    // this thread's end or after it.
    std::vector<RedChannel*> connected;
    std::vector<RedChannel*> left_out;
    {
        Lock lock(_channels_lock);
        for (RedChannel* channel : _channels) {
            const int state = channel->get_state();
            if (state == CONNECTED || (state == CONNECTING && channel->link_answered())) {
                connected.push_back(channel);
            } else if (state == CONNECTING) {
                left_out.push_back(channel);
            }
        }
    }
    for (RedChannel* channel : left_out) {
        LOG_INFO(
            "%s(id:%u) is still linking to the migration source: it connects to the target after the move",
            channel_type_name(channel->get_type()), channel->get_id());
        _migrate.leave_out(*channel);
    }
    for (RedChannel* channel : connected) {
        if (!_migrate.link_late(*channel, migration_time_ms())) {
            left_out.push_back(channel);
        }
    }
    {
        Lock lock(_channels_lock);
        _migrating_channels.clear();
        _migrated_channels.clear();
        _target_init_waits = false;
        for (RedChannel* channel : _channels) {
            if (std::find(left_out.begin(), left_out.end(), channel) != left_out.end()) {
                LOG_INFO("%s(id:%u) has no link to the migration target: it takes no part in the migration",
                         channel_type_name(channel->get_type()), channel->get_id());
                channel->stay_out_of_migration();
                continue;
            }
            if (channel->disconnect_migration_src()) {
                _migrating_channels.push_back(channel);
            } else {
                LOG_INFO("%s(id:%u) is not connected: it takes no part in the migration",
                         channel_type_name(channel->get_type()), channel->get_id());
            }
        }
        disconnect_migration_src();
        _migrating_channels.push_back(this);
    }
    _migrated_reconnect = true;
}

uint32_t RedClient::migration_time_ms() {
    Lock sync(_sync_lock);
    if (!_switching) {
        return migration_switch_limit_ms();
    }
    const uint64_t now = GetTickCount64();
    return _move_ends > now ? uint32_t(std::min<uint64_t>(_move_ends - now, migration_switch_limit_ms())) : 0;
}

bool RedClient::migration_switching() {
    Lock sync(_sync_lock);
    return _switching;
}

void RedClient::end_migration_switch() {
    get_process_loop().disarm_timer(_migration_deadline);
    Lock sync(_sync_lock);
    _switching = false;
    _sync_condition.notify_all();
}

void RedClient::on_migration_deadline() {
    get_process_loop().disarm_timer(_migration_deadline);
    if (!migration_switching()) {
        return;
    }
    THROW_ERR(MIGRATION_TIMEOUT_ERROR, "the move to the migration target did not complete within %u ms",
              migration_switch_limit_ms());
}

void RedClient::enter_connecting(RedChannel& channel, const std::function<void()>& enter) {
    Lock sync(_sync_lock);
    if (&channel != this && _switching && !_aborting) {
        LOG_INFO("%s(id:%u) connects once the channels have moved to the migration target",
                 channel_type_name(channel.get_type()), channel.get_id());
        while (_switching && !_aborting) {
            _sync_condition.wait(sync);
        }
    }
    // The session is ending: no new connection holds its end up.
    if (_aborting) {
        THROW("aborting");
    }
    enter();
}
