#include "devices/usb_redir_channel.h"

#include "devices/usb_redirector_manager.h"
#include "devices/usbredirhost/usb_trace.h"
#include "devices/usbredirhost/usbacc.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "winapi/winsock2.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const int CAMERA_CHANNEL_A = 13;
const int CAMERA_CHANNEL_B = 14;
// An abort this close to the end of its wait for a worker held in the USB library waits the rest itself.
const uint64_t LAST_LOOK_MS = 300;

#define USB_CHANNEL_TRACE(function, level, ...) \
    usb_trace("VUsb", "UsbRedirChannel::" function, level, __VA_ARGS__)

// Never destroyed: a channel may still be released while the process exits.
Mutex& flow_lock = *new Mutex;
Condition& flow_idle = *new Condition;
UsbFlowControl flow_control{};
bool flow_made = false;
uint32_t flow_channels = 0;  // channels alive; the bucket goes with the last
std::atomic<uint32_t> silence_ms{UsbRedirChannel::SILENCE_MS};
std::atomic<uint32_t> target_silence_ms{UsbRedirChannel::TARGET_SILENCE_MS};
uint32_t flow_users = 0;  // senders inside consume

uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A length of an LZ4 sequence: the 4-bit field, and when it is 15 the bytes that follow until one below 255.
bool lz4_length(const uint8_t* in, size_t size, size_t& pos, size_t& length) {
    if (length != 15) {
        return true;
    }
    uint8_t b;
    do {
        if (pos >= size) {
            return false;
        }
        b = in[pos++];
        length += b;
    } while (b == 255);
    return true;
}

// Whether a bare LZ4 block ends as every LZ4 compressor ends one: with a sequence of literals alone (its
// match bits clear), at least 5 literals after the last match, which starts at least 12 bytes before the end.
// A block cut short may still decode, to part of what was sent (it then ends inside a sequence); such a block
// is no block, and its bytes are never handed on.
bool lz4_block_ends_whole(const uint8_t* in, size_t size) {
    size_t pos = 0, out = 0, last_match = 0;
    bool matched = false;
    for (;;) {
        if (pos >= size) {
            return false;
        }
        const uint8_t token = in[pos++];
        size_t literals = token >> 4;
        if (!lz4_length(in, size, pos, literals) || literals > size - pos) {
            return false;
        }
        pos += literals;
        out += literals;
        if (pos == size) {
            return (token & 15) == 0 && (!matched || (literals >= 5 && last_match + 12 <= out));
        }
        if (size - pos < 2) {
            return false;
        }
        pos += 2;  // the match offset
        size_t match = token & 15;
        if (!lz4_length(in, size, pos, match)) {
            return false;
        }
        matched = true;
        last_match = out;
        out += match + 4;
    }
}

}  // namespace

void UsbRedirChannel::set_silence_ms(uint32_t ms) {
    silence_ms = ms;
}

void UsbRedirChannel::set_target_silence_ms(uint32_t ms) {
    target_silence_ms = ms;
}

void UsbRedirChannel::set_flow_control(const UsbFlowControl* control) {
    Lock guard(flow_lock);
    flow_control = control ? *control : UsbFlowControl{};
}

UsbRedirChannel::UsbRedirChannel(ChannelClient& client, uint8_t id)
    : UsbRedirChannel(client, id, new Handler(*this)) {}

UsbRedirChannel::UsbRedirChannel(ChannelClient& client, uint8_t id, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_USBREDIR, id, handler, 4),
      m_migrate(id != CAMERA_CHANNEL_A && id != CAMERA_CHANNEL_B),
      m_channel_id(id),
      m_lz4_enabled(SessionBlock::u32(SessionBlock::USB_COMPRESS) != 0),
      m_callback_trigger(*this) {
    usbredirhost_set_acc_hooks(usbacc_hooks());

    // The usbredir bytes only: the channel messages every other channel answers (migrate, acknowledgement
    // window, ping, wait-for-channels, disconnecting, notify) are parsed and ignored here.
    handler->set_handler<SPICE_MSG_SPICEVMC_DATA>(&UsbRedirChannel::handle_usbredir_data);
    handler->set_handler<SPICE_MSG_USBREDIR_COMPRESSED_DATA>(&UsbRedirChannel::handle_usbredir_lz4_data);

    set_cap(SPICE_USBREDIR_CAP_RATE_LIMIT);

    m_rate_limit_enable = SessionBlock::u32(SessionBlock::USB_LIMIT_ENABLE) != 0;
    m_rate_limit_down = SessionBlock::u32(SessionBlock::USB_LIMIT_DOWN);
    m_rate_limit_up = SessionBlock::u32(SessionBlock::USB_LIMIT_UP);
    LOG_INFO("[RateLimit] usb channel:%u, m_rate_limit_enable:%d, m_rate_limit_down:%u, m_rate_limit_up:%u",
             id, m_rate_limit_enable ? 1 : 0, m_rate_limit_down, m_rate_limit_up);
    {
        Lock guard(flow_lock);
        flow_channels++;
        if (m_rate_limit_enable && !flow_made && flow_control.create) {
            flow_made = flow_control.create(m_rate_limit_up, m_rate_limit_down);
            if (!flow_made) {
                LOG_ERROR("create usb flow ctrl fail.");
            }
        }
    }

    if (id == CAMERA_CHANNEL_A || id == CAMERA_CHANNEL_B) {
        m_lz4_enabled = false;
    }
    if (m_lz4_enabled) {
        LOG_INFO(
            "WPX configed enable usb compress, and usb channel %u is not for camera, set channel cap support "
            "LZ4_DATA",
            id);
        set_cap(SPICE_USBREDIR_CAP_LZ4_DATA);
    }

    get_process_loop().add_trigger(m_callback_trigger);
    m_silence = new SilenceTimer(*this);

    // Made known last: from here the tray's thread may find the channel, start it and read its capabilities.
    m_state = STATE_NEW;
    UsbRedirectorManager& manager = UsbRedirectorManager::instance();
    manager.AddChannel(this);
    manager.StartEventListener();
}

UsbRedirChannel::~UsbRedirChannel() {
    // The worker is joined: completions still queued are run here while the host closes.
    m_worker_id = std::this_thread::get_id();
    // The manager forgets the channel first: a redirection or unmap that runs on another thread now ends
    // before the host goes.
    UsbRedirectorManager& manager = UsbRedirectorManager::instance();
    manager.RemoveChannel(this);
    if (m_host) {
        usbredirhost_close(m_host);
        m_host = nullptr;
    }
    m_state = STATE_NEW;
    manager.ChannelReleased();
    {
        // The bucket is shared by every channel: it goes with the last one, never while others charge it.
        Lock guard(flow_lock);
        if (--flow_channels == 0 && flow_made) {
            flow_made = false;  // no new charges
            if (flow_control.stop) {
                flow_control.stop();  // wakes the senders that wait on the bucket
            }
            flow_idle.wait(guard, [] { return flow_users == 0; });
            if (flow_control.free) {
                flow_control.free();
            }
        }
    }
    get_process_loop().remove_trigger(m_callback_trigger);
    get_process_loop().disarm_timer(m_silence);
    m_silence->unref();
    Lock guard(m_callback_lock);
    m_callbacks.clear();
}

bool UsbRedirChannel::abort() {
    UsbRedirectorManager& manager = UsbRedirectorManager::instance();
    // One deadline for every channel the client ends: counted from its first abort where it says when.
    const uint64_t client_began = get_client().channels_end_began();
    uint64_t began = 0;
    m_abort_began_ms.compare_exchange_strong(began, client_began ? client_began : GetTickCount64());
    began = m_abort_began_ms.load();
    manager.RetryThreadEnding(began);
    if (worker_left()) {
        return true;
    }
    const bool worker_ended = RedChannel::abort();
    if (worker_ended) {
        // No redirection starts on the channel from here. One that is attaching a device to it on another
        // thread (the tray's, the retry thread) still uses it, and is waited for as the worker is.
        manager.RemoveChannel(this);
        if (manager.AttachingThread(this) == std::thread::id()) {
            return true;
        }
    }
    // The worker, or an attach on another thread, has not ended. One held in a call into the USB library (a
    // device that does not answer) is waited for WORKER_END_WAIT_MS from the end's beginning, then given up:
    // the end goes on without it, and the channel stays for it, never destroyed. The last part of the wait is
    // waited here, so that the end goes on at its time, not at the caller's next look.
    const uint64_t deadline = began + UsbRedirectorManager::WORKER_END_WAIT_MS;
    const uint64_t now = GetTickCount64();
    if (now + LAST_LOOK_MS < deadline) {
        return false;
    }
    if (now < deadline) {
        Sleep(DWORD(deadline - now));
    }
    // An attach under way holds the worker too, as soon as the worker handles the device's requests.
    const std::thread::id attacher = manager.AttachingThread(this);
    if (worker_ended && attacher == std::thread::id()) {
        return true;
    }
    if (!manager.GiveUpThread(attacher != std::thread::id() ? attacher : m_worker_id.load())) {
        return false;
    }
    if (attacher == std::thread::id() || attacher == m_worker_id.load()) {
        LOG_WARN(
            "the USB channel %u did not end within %u ms: its worker, still in the USB library, is left "
            "there",
            m_channel_id, unsigned(UsbRedirectorManager::WORKER_END_WAIT_MS));
    } else {
        LOG_WARN(
            "the USB channel %u did not end within %u ms: a device's redirection to it, still in the USB "
            "library, is left there",
            m_channel_id, unsigned(UsbRedirectorManager::WORKER_END_WAIT_MS));
    }
    leave_worker();
    // What the destructor tells the manager: the channel takes no part in redirections any more, and the
    // last channel's end stops the USB side.
    manager.RemoveChannel(this);
    manager.ChannelReleased();
    return true;
}

bool UsbRedirChannel::is_maker_server() {
    // What the link announced (LZ4 data among them), then the usbredir hello as the worker noted it.
    return RedChannel::peer_is_maker() || m_hello_from_maker.load();
}

void UsbRedirChannel::note_hello() {
    const uint8_t* version = m_host->parser->peer_acc_version;
    m_hello_from_maker = usbredirparser_peer_has_cap(m_host->parser, usb_redir_cap_usbacc) ||
                         (version[1] | version[2] | version[3]) != 0;
}

void UsbRedirChannel::on_connecting() {
    m_worker_id = std::this_thread::get_id();
}

void UsbRedirChannel::on_link_reponse() {
    sockaddr_in local = {};
    int length = sizeof(local);
    int cport = 0;
    if (getsockname(get_socket(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET) {
        cport = local.sin_port;  // as the address holds it, in network order
    }
    if (!peer_has_capability(SPICE_USBREDIR_CAP_LZ4_DATA)) {
        m_lz4_enabled = false;
    }
    LOG_INFO("Usb Compress %d id %d  sport %d cport %d", m_lz4_enabled ? 1 : 0, int(m_channel_id),
             get_client().get_connection_options(get_type()).unsecure_port, cport);
    // A new link may reach another kind of server (after a migration's move or on a new host): until its
    // hello comes, only what the link announced tells the kind.
    m_hello_from_maker = false;
    // The opening packet, a usbredir header {101, 0, 0} in a message of its own, the first the server gets
    // after each link: the maker's server takes it; for a standard one it is no usbredir packet at all
    // (QEMU's usb-redir reports "invalid packet type 101 length: 0"), and it is not sent.
    if (is_maker_server()) {
        uint8_t opening[12] = {101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        post_raw(SPICE_MSGC_SPICEVMC_DATA, opening, sizeof(opening));
    }
}

void UsbRedirChannel::AddToMigrate() {
    if (m_migrate.exchange(false)) {
        get_client().add_to_migration(*this);
    }
}

void UsbRedirChannel::on_connect() {
    end_quiet_link();
    if (!m_is_camera) {
        // Its first data after a link; at a migration's target, a word of the target's.
        await_server();
    }
    if (!m_host) {
        USB_CHANNEL_TRACE("on_connect", USB_TRACE_W,
                          "channel %d connected ,  but host is not ready! init redirhost failed!!!",
                          int(m_channel_id));
        return;
    }
    USB_CHANNEL_TRACE("on_connect", USB_TRACE_D, "on usb channel connect");
    usbredirparser_do_write(m_host->parser);
}

void UsbRedirChannel::on_disconnect_mig_src() {
    if (m_host && !m_is_camera) {
        usbredirhost_stream_moved(m_host);
    }
}

void UsbRedirChannel::on_connect_mig_target() {
    // The source's hello told what the source's server was; the target's link tells what the target's is.
    m_hello_from_maker = false;
    // What the channel learnt of the last server's silence says nothing of this one's: its links are
    // counted anew, and its silence is watched as a target's from here.
    m_silent_links = 0;
    m_quiet_links = 0;
    m_relink_log = LogPace{};
    m_moved_at_ms = GetTickCount64();
    if (m_host && !m_is_camera) {
        keep_held_for_target();
        m_awaiting_target = true;
    }
    on_connect();
}

void UsbRedirChannel::await_server() {
    uint32_t wait = silence_ms.load();
    const uint64_t moved = m_moved_at_ms.load();
    if (moved != 0 && GetTickCount64() - moved < TARGET_WATCH_MS) {
        const uint64_t target = uint64_t(target_silence_ms.load()) * (1 + uint64_t(m_quiet_links.load()) / 4);
        wait = uint32_t(std::min<uint64_t>(wait, target));
    }
    get_process_loop().arm_timer(m_silence, wait);
}

void UsbRedirChannel::end_quiet_link() {
    if (m_quiet_link) {
        m_quiet_link = false;
        log_set_thread_quiet(false);
    }
}

void UsbRedirChannel::heard_server() {
    m_silent_links = 0;
    if (m_quiet_links.load() > 0) {
        LOG_INFO("usb channel %u: its server spoke after %d links", m_channel_id, m_quiet_links.load());
        m_relink_log = LogPace{};
    }
    m_quiet_links = 0;
    m_moved_at_ms = 0;
    if (m_awaiting_target.exchange(false)) {
        // The target spoke: what was held for it goes, before anything its words make the channel send.
        if (m_host) {
            usbredirhost_moved_stream_heard(m_host);
        }
        release_held_for_target();
    }
}

void UsbRedirChannel::on_silence() {
    get_process_loop().disarm_timer(m_silence);
    bool device;
    {
        Lock guard(m_redirect_lock);
        device = m_has_device || m_attaching;
    }
    const bool owed = (m_awaiting_target && device) || (m_host && usbredirhost_awaits_server(m_host)) ||
                      UsbRedirectorManager::instance().RedirectionWaitsOn(this);
    if (!owed) {
        return;
    }
    if (sending_to_server()) {
        // What the server owes may wait behind what it has not had yet (a migration's held stream going out
        // on a slow link): it is not silent before it has had it all.
        USB_CHANNEL_TRACE("on_silence", USB_TRACE_D,
                          "channel %d: the server has not had all it was sent: its silence counts again",
                          int(m_channel_id));
        await_server();
        return;
    }
    link_again("said nothing", true);
}

void UsbRedirChannel::on_disconnect() {
    end_quiet_link();
    if (m_is_camera) {
        UsbRedirectorManager::instance().camera_del_channel(this);
    } else {
        m_state = STATE_NEW;
        if (m_host) {
            // What the bound kept in the parser for the ended connection goes with the rest of its queue.
            usbredirparser_drop_queue(m_host->parser);
        }
        StopRedirect();
        USB_CHANNEL_TRACE("on_disconnect", USB_TRACE_D, "disconnect ,current state %d", int(m_state.load()));
        m_lz4_enabled = false;
    }
    UsbRedirectorManager::instance().ChannelClosed(this);
}

// ---- receiving ----

bool UsbRedirChannel::IsCameraByService(const uint8_t* data, size_t size) {
    // The header and the u32 after it: nothing is read from a shorter body.
    if (!data || size < 16) {
        return false;
    }
    uint32_t type = get_u32(data);
    uint32_t length = get_u32(data + 4);
    USB_CHANNEL_TRACE("IsCameraByService", USB_TRACE_D, "[camera]type:%u length:%u", type, length);
    return type == 102 && length == 4 && get_u32(data + 12) == 2;
}

// The server's hello at the start of its first data offers the acceleration: the capability bit, or an
// acceleration version (its none byte 0, its major not 0). False when the body does not start with a whole
// hello.
bool UsbRedirChannel::HelloOffersAcceleration(const uint8_t* data, size_t size) {
    const size_t header = 12, version = 64;
    if (!data || size < header + version || get_u32(data) != usb_redir_hello || get_u32(data + 4) < version) {
        return false;
    }
    const uint8_t* acc = data + header + 60;
    if (acc[0] == 0 && acc[1] != 0) {
        return true;
    }
    const uint32_t length = get_u32(data + 4);
    if (length < version + 4 || size < header + version + 4) {
        return false;
    }
    return (get_u32(data + header + version) & (1u << usb_redir_cap_usbacc)) != 0;
}

void UsbRedirChannel::InitRedirHost(const uint8_t* first, size_t size) {
    usbredirhost_callbacks cb{};
    cb.log = UsbRedirError;
    cb.read = UsbRedirReadData;
    cb.write = UsbRedirWriteData;
    cb.flush = UsbRedirFlushDataToDevice;
    cb.completion_dispatch = UsbRedirQueueCallback;
    cb.run_pending = UsbRedirRunPending;
    cb.restarted = UsbRedirStreamRestarted;
    // A standard server never gets the acceleration capabilities announced: the maker's announces LZ4 data
    // at the link or the acceleration in its hello, which comes first in its first data. The mode bit the
    // session's settings choose is in the USB word of its component settings (word 2, block byte 852).
    const bool maker = is_maker_server() || HelloOffersAcceleration(first, size);
    uint32_t flags = maker ? 0 : usbredirhost_fl_standard;
    m_host = usbredirhost_create(this, &cb, flags, SessionBlock::component_config(2));
    if (m_host) {
        m_state = STATE_IDLE;
        // The host's own flush in its creation came before it was ours: its hello goes now.
        usbredirparser_do_write(m_host->parser);
    }
}

bool UsbRedirChannel::stream_of_another_link(const uint8_t* data, size_t size) {
    if (m_is_camera) {
        return false;
    }
    if (!m_init_done) {
        if (IsCameraByService(data, size) || m_channel_id == CAMERA_CHANNEL_A ||
            m_channel_id == CAMERA_CHANNEL_B) {
            return false;
        }
    } else if (!m_host || m_host->parser->have_peer_caps || m_host->parser->header_read != 0) {
        return false;  // a stream under way, or a hello begun in an earlier message
    }
    // Each side of a stream sends its hello first: what comes first on this link is no hello of a new one.
    return size >= 4 && get_u32(data) != usb_redir_hello;
}

void UsbRedirChannel::link_again(const char* why, bool silent) {
    const char* after = m_awaiting_target ? " after the migration" : "";
    if (silent && m_host) {
        // The new link carries nothing of ours until the server's hello: a machine that does not run yet
        // gets nothing from it, and one that runs speaks on it. Such links go on every few seconds for as
        // long as the machine stays paused, a day or more: what they log (this line, the new stream's trace
        // and the connection's own lines, up to the link made) goes at its level for the first one and then
        // at a pace, as the count grows by its powers of two; the rest at the debug level.
        const int links = m_quiet_links.load() < INT32_MAX ? ++m_quiet_links : m_quiet_links.load();
        const uint32_t magnitude = 31 - uint32_t(__builtin_clz(uint32_t(links)));
        const bool loud = m_relink_log.due(magnitude, GetTickCount64(), RELINK_LOG_PERIOD_MS);
        write_log(loud ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, __PRETTY_FUNCTION__, __LINE__,
                  "usb channel %u: its server %s%s: linked again (%d times since it last spoke)",
                  m_channel_id, why, after, links);
        m_awaiting_target = false;
        {
            UsbTraceQuiet quiet(!loud);
            usbredirhost_new_stream(m_host);
        }
        if (!loud) {
            m_quiet_link = true;
            log_set_thread_quiet(true);
        }
        relink("the server's side of the usbredir stream is made anew");
    }
    if (m_silent_links >= MAX_SILENT_LINKS) {
        if (m_silent_links++ == MAX_SILENT_LINKS) {
            LOG_WARN("usb channel %u: its server %s through %d links: the device goes back", m_channel_id,
                     why, MAX_SILENT_LINKS);
            UsbRedirectorManager::instance().ChannelSilent(this);
        }
        return;
    }
    m_silent_links++;
    LOG_INFO("usb channel %u: its server %s%s: linked again", m_channel_id, why, after);
    m_awaiting_target = false;
    if (m_host) {
        usbredirhost_new_stream(m_host);
    }
    relink("the server's side of the usbredir stream is made anew");
}

void UsbRedirChannel::handle_usbredir_data(const SpiceRawBody& body) {
    if (stream_of_another_link(body.data, body.size)) {
        // A usb-redir that went on with another link's stream (QEMU's, made while its machine loaded a
        // migration, which then took the source's state): nothing of it can be read here.
        link_again("goes on with a stream of another link", false);
        return;  // given up: dropped
    }
    heard_server();
    if (!m_init_done) {
        LOG_INFO("[camera]camera init");
        if (IsCameraByService(body.data, body.size) || m_channel_id == CAMERA_CHANNEL_A ||
            m_channel_id == CAMERA_CHANNEL_B) {
            LOG_INFO("camera channel channelid:%u", m_channel_id);
            m_is_camera = 1;
            UsbRedirectorManager::instance().camera_add_channel(this, m_channel_id);
        } else {
            m_is_camera = 0;
            InitRedirHost(body.data, body.size);
        }
        UsbRedirectorManager::instance().ChannelConnected(this);
        m_init_done = true;
    }
    if (m_is_camera) {
        if (!UsbRedirectorManager::instance().camera_recv(this, body.data, body.size)) {
            LOG_INFO("[camera]g_CameraPlugin.RecvDataFromServer == NULL failed");
        }
        m_lz4_enabled = false;
        return;
    }
    if (!m_host) {
        USB_CHANNEL_TRACE("handle_usbredir_data", USB_TRACE_D,
                          "usb init failed or disconnect! host data will be dropped");
        return;
    }
    ProcessData(body.data, body.size);
}

bool UsbRedirChannel::expand_lz4(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    // The standard server's form: {u8 1 = LZ4, u32 expanded size} and the block. A bare block never starts
    // with byte 1: its first sequence would copy a match before any output.
    if (size >= 5 && data[0] == 1) {
        uint32_t expected = get_u32(data + 1);
        if (expected == 0 || expected > MAX_EXPANDED || size - 5 > size_t(INT32_MAX)) {
            LOG_ERROR("lz4 block of %u bytes refused", expected);
            return false;
        }
        out.resize(expected);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data + 5),
                                    reinterpret_cast<char*>(out.data()), int(size - 5), int(expected));
        if (n != int(expected)) {
            LOG_ERROR("lz4 decopress failed, ret:%d", n);
            return false;
        }
        return true;
    }
    if (size > size_t(INT32_MAX)) {
        return false;
    }
    // 255-fold at most, computed in size_t and held to the bound. Left unfilled: only what the block expands
    // to is touched, and copied out.
    size_t capacity = std::min(size * 255, MAX_EXPANDED);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    if (!buffer) {
        LOG_ERROR("malloc lz4 uncompressed buffer failed");
        return false;
    }
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data), buffer.get(), int(size), int(capacity));
    if (n <= 0) {
        LOG_ERROR("lz4 decopress failed, ret:%d", n);
        return false;
    }
    if (!lz4_block_ends_whole(data, size)) {
        LOG_ERROR("lz4 block of %zu bytes cut short", size);
        return false;
    }
    out.assign(buffer.get(), buffer.get() + n);
    return true;
}

void UsbRedirChannel::handle_usbredir_lz4_data(const SpiceRawBody& body) {
    if (body.size == 0) {
        LOG_WARN("usbredir receive empty lz4 data, buf:%p, size:%u", static_cast<const void*>(body.data),
                 body.size);
        return;
    }
    if (!m_init_done) {
        LOG_ERROR("usbredir receive lz4 data before init finished, drop it");
        return;
    }
    if (m_is_camera) {
        LOG_ERROR("camera channel data should not be compressed by lz4, drop it");
        return;
    }
    if (!m_host) {
        USB_CHANNEL_TRACE("handle_usbredir_lz4_data", USB_TRACE_D,
                          "usb init failed or disconnect! host data will be dropped");
        return;
    }
    std::vector<uint8_t> expanded;
    if (!expand_lz4(body.data, body.size, expanded)) {
        LOG_ERROR("usbredir_lz4_decompress failed");
        return;
    }
    if (stream_of_another_link(expanded.data(), expanded.size())) {
        link_again("goes on with a stream of another link", false);
        return;
    }
    heard_server();
    ProcessData(expanded.data(), expanded.size());
}

void UsbRedirChannel::ProcessData(const uint8_t* data, size_t size) {
    m_pending_data = data;
    m_pending_size = size;
    const bool had_hello = m_host->parser->have_peer_caps != 0;
    const uint32_t restarts = m_host->parser->restarts;
    // The parser stops at every failure; the block is read on to its end, so a rejected packet is skipped
    // once, where it lies, and the packets behind it in the block are still handled.
    int r;
    while ((r = usbredirparser_do_read(m_host->parser)) != 0) {
        if (r == usbredirhost_read_device_lost) {
            USB_CHANNEL_TRACE("ProcessData", USB_TRACE_E, "%04x:%04x  disconnected (fatal IO error)",
                              m_vendor, m_product);
        } else if (r == usbredirhost_read_device_rejected) {
            USB_CHANNEL_TRACE("ProcessData", USB_TRACE_E, "%04x:%04x  rejected by host", m_vendor, m_product);
        } else if (r == usbredirparser_read_parse_error) {
            USB_CHANNEL_TRACE("ProcessData", USB_TRACE_E, "usbredir protocol parse error for %04x:%04x",
                              m_vendor, m_product);
        } else {
            USB_CHANNEL_TRACE("ProcessData", USB_TRACE_E, "Unknown error (%d) for %04x:%04x", r, m_vendor,
                              m_product);
        }
        if (r == usbredirparser_read_stream_broken) {
            break;
        }
    }
    // What the parser left unread belongs to a block that is about to go: never keep pointing at it.
    m_pending_data = nullptr;
    m_pending_size = 0;
    if (m_host->parser->have_peer_caps && (!had_hello || m_host->parser->restarts != restarts)) {
        note_hello();  // a hello of this link's server was read
    }
    if (r == usbredirparser_read_stream_broken) {
        // Nothing the server sends on this channel can be read any more: the channel ends, and with it the
        // redirection (the device goes back to the client).
        THROW("usbredir stream of channel %u is broken", m_channel_id);
    }
}

// ---- host call-backs ----

void UsbRedirChannel::UsbRedirError(void* owner, int level, const char* text) {
    (void)owner;
    if (level == 1) {
        USB_CHANNEL_TRACE("UsbRedirError", USB_TRACE_E, "%s", text);
    } else if (level == 2 || level == 3) {
        USB_CHANNEL_TRACE("UsbRedirError", USB_TRACE_W, "%s", text);
    } else {
        USB_CHANNEL_TRACE("UsbRedirError", USB_TRACE_D, "%s , %d", text, level);
    }
}

int UsbRedirChannel::UsbRedirReadData(void* owner, uint8_t* data, int count) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    if (count <= 0 || !self->m_pending_data) {
        return 0;
    }
    size_t n = std::min(size_t(count), self->m_pending_size);
    memcpy(data, self->m_pending_data, n);
    self->m_pending_data += n;
    self->m_pending_size -= n;
    if (self->m_pending_size == 0) {
        self->m_pending_data = nullptr;
    }
    return int(n);
}

// The host's writes run under its parser's lock, and mostly under its device lock too, which the worker needs
// for every request and completion: they never wait for room. At the bound they take nothing, and what the
// parser holds waits there, in order, until the worker writes it once the queue has room.
int UsbRedirChannel::UsbRedirWriteData(void* owner, uint8_t* data, int count) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    if (count <= 0) {
        return count;
    }
    if (self->at_bound()) {
        if (!self->m_held_writes_logged.exchange(true)) {
            LOG_WARN("usb channel %u holds %zu bytes the server has not taken: the device's packets wait",
                     self->m_channel_id, self->held_bytes());
        }
        if (self->on_worker()) {
            self->notify_when_drained(HELD_RESUME);
        } else {
            // The worker looks at the queue again and writes what waits once it has room.
            self->m_callback_trigger.trigger();
        }
        return 0;
    }
    self->post_data(data, size_t(count));
    return count;
}

void UsbRedirChannel::UsbRedirFlushDataToDevice(void* owner) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    if (!self->m_host) {
        USB_CHANNEL_TRACE("UsbRedirFlushDataToDevice", USB_TRACE_W, "host is not open! drop this pack");
        return;
    }
    usbredirparser_do_write(self->m_host->parser);
}

void UsbRedirChannel::UsbRedirQueueCallback(void* owner, usb_transfer* transfer,
                                            usbredirhost_completion_handler handler) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    {
        Lock guard(self->m_callback_lock);
        self->m_callbacks.emplace_back(handler, transfer);
    }
    self->m_callback_trigger.trigger();
}

void UsbRedirChannel::UsbRedirRunPending(void* owner) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    if (self->on_worker()) {
        self->process_callback();
        return;
    }
    // A detach on another thread waits for its transfers' completions. They answer nothing any more (the
    // transfers are cancelled), so the bound holds none of them back: the worker runs them all.
    self->m_run_every_completion = true;
    self->m_callback_trigger.trigger();
}

void UsbRedirChannel::UsbRedirStreamRestarted(void* owner) {
    auto* self = static_cast<UsbRedirChannel*>(owner);
    // Bytes of the old stream would reach the new one before its hello, as packets it cannot frame.
    USB_CHANNEL_TRACE(
        "UsbRedirStreamRestarted", USB_TRACE_I,
        "channel %u: the server started the usbredir stream anew, what was queued for the old one "
        "is dropped",
        self->m_channel_id);
    self->clear_outgoing_messages();
}

void UsbRedirChannel::run_callbacks() {
    begin_send_batch();
    // What the host's writes left in its parser at the bound goes out first, as far as the bound lets it.
    if (m_host) {
        usbredirparser_do_write(m_host->parser);
    }
    process_callback(!m_run_every_completion.exchange(false));
    end_send_batch();
}

void UsbRedirChannel::on_queue_drained() {
    m_completions_wait = false;
    m_senders_wait = false;
    m_held_writes_logged = false;
    LOG_INFO("usb channel %u: its queue is down to %zu bytes, the device's completions go on", m_channel_id,
             held_bytes());
    m_callback_trigger.trigger();
    Lock guard(m_room_lock);
    m_room.notify_all();
}

bool UsbRedirChannel::draining() {
    return get_state() == CONNECTING || get_state() == CONNECTED;
}

bool UsbRedirChannel::at_bound() {
    // Only a connection's worker makes room: without one (between connections, or a channel never started)
    // nothing would ever take what waits.
    return held_bytes() >= HELD_LIMIT && draining();
}

void UsbRedirChannel::wait_for_room() {
    if (on_worker() || !at_bound()) {
        return;
    }
    if (!m_senders_wait.exchange(true)) {
        LOG_WARN("usb channel %u holds %zu bytes the server has not taken: its senders wait", m_channel_id,
                 held_bytes());
    }
    // Looked at again now and then: the end of the channel's connection empties the queue without a word.
    const uint64_t LOOK_NS = 100ull * 1000 * 1000;
    Lock guard(m_room_lock);
    while (held_bytes() >= HELD_LIMIT && m_abort_began_ms.load() == 0 && draining()) {
        m_room.timed_wait(guard, LOOK_NS);
    }
}

void UsbRedirChannel::process_callback(bool bounded) {
    for (;;) {
        if (bounded && held_bytes() >= HELD_LIMIT) {
            if (!m_completions_wait) {
                m_completions_wait = true;
                LOG_WARN(
                    "usb channel %u holds %zu bytes the server has not taken: the device's completions "
                    "wait",
                    m_channel_id, held_bytes());
            }
            notify_when_drained(HELD_RESUME);
            return;
        }
        Callback callback;
        {
            Lock guard(m_callback_lock);
            if (m_callbacks.empty()) {
                return;
            }
            callback = m_callbacks.front();
            m_callbacks.pop_front();
        }
        if (!callback.first) {
            continue;
        }
        try {
            callback.first(callback.second);
        } catch (...) {
            USB_CHANNEL_TRACE("process_callback", USB_TRACE_E, "[usb]info.callback exception!");
        }
    }
}

// ---- sending ----

void UsbRedirChannel::post_raw(uint32_t type, const uint8_t* data, size_t size) {
    Message* message = new Message(type);
    memcpy(spice_marshaller_reserve_space(message->marshaller(), size), data, size);
    post_message(message);
}

void UsbRedirChannel::send_message(const uint8_t* data, size_t size) {
    if (!data || size == 0) {
        return;
    }
    wait_for_room();
    post_data(data, size);
}

void UsbRedirChannel::post_data(const uint8_t* data, size_t size) {
    uint32_t type = SPICE_MSGC_SPICEVMC_DATA;
    Message* message = nullptr;
    size_t body = size;
    if (m_init_done && m_lz4_enabled) {
        if (size <= LZ4_MAX_INPUT) {
            size_t capacity = size + size / 255 + 16;
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[capacity]);
            int n = block
                        ? LZ4_compress_default(reinterpret_cast<const char*>(data),
                                               reinterpret_cast<char*>(block.get()), int(size), int(capacity))
                        : 0;
            if (!block) {
                LOG_ERROR("lz4 compress buffer malloc failed");
            } else if (n <= 0) {
                LOG_ERROR("LZ4_compress_default failed, ret:%d", n);
            } else {
                type = SPICE_MSGC_USBREDIR_COMPRESSED_DATA;
                message = new Message(type);
                uint8_t* raw = block.release();
                spice_marshaller_new_item(
                    message->marshaller(), raw, size_t(n), [](uint8_t* p, void*) { delete[] p; }, nullptr);
                body = size_t(n);
            }
        }
        if (!message) {
            // The write is not lost: it goes as it is.
            LOG_ERROR("spice_usbredir_lz4_compress failed, sending the data raw");
        }
    }
    if (!message) {
        message = new Message(type);
        memcpy(spice_marshaller_reserve_space(message->marshaller(), size), data, size);
    }
    if (m_rate_limit_enable && peer_has_capability(SPICE_USBREDIR_CAP_RATE_LIMIT)) {
        void (*consume)(uint64_t) = nullptr;
        {
            Lock guard(flow_lock);
            consume = flow_made ? flow_control.consume : nullptr;
            flow_users += consume ? 1 : 0;
        }
        if (consume) {
            consume(body);
            Lock guard(flow_lock);
            flow_users--;
            flow_idle.notify_all();
        }
    }
    post_message(message);
}

void UsbRedirChannel::set_rate_limit() {
    if (!peer_has_capability(SPICE_USBREDIR_CAP_RATE_LIMIT)) {
        LOG_INFO("[RateLimit] usb channel:%u, server doesn't support rate limit, just do nothing.",
                 m_channel_id);
        return;
    }
    if (!is_maker_server()) {
        // A standard server reads bit 0 as "LZ4 data accepted" and closes the channel on message 103.
        LOG_INFO("[RateLimit] usb channel:%u, standard server, no rate limit message", m_channel_id);
        return;
    }
    Message* message = new Message(SPICE_MSGC_USBREDIR_RATE_LIMIT);
    spice_marshaller_add_uint32(message->marshaller(), m_rate_limit_enable ? 1 : 0);
    spice_marshaller_add_uint32(message->marshaller(), m_rate_limit_down);
    post_message(message);
}

// ---- devices ----

int UsbRedirChannel::Redirect(UsbDevice* device, uint16_t vendor, uint16_t product, int open_error) {
    {
        Lock guard(m_redirect_lock);
        if (!device && open_error != 0) {
            m_state = STATE_REDIRECTING;
            USB_CHANNEL_TRACE("Redirect", USB_TRACE_I, "usb设备(%04x:%04x)重定向中", vendor, product);
            USB_CHANNEL_TRACE("Redirect", USB_TRACE_E, "libusb open %04x:%04x failed! err %d", vendor,
                              product, open_error);
            m_state = STATE_IDLE;
            return NOT_REDIRECTED;
        }
        if (!device) {
            USB_CHANNEL_TRACE("Redirect", USB_TRACE_W, "dev handle cannot be NULL!");
            m_state = STATE_IDLE;
            return NOT_REDIRECTED;
        }
        if (!m_host || m_has_device || m_attaching) {
            USB_CHANNEL_TRACE("Redirect", USB_TRACE_E, "channel %u cannot take a device now", m_channel_id);
            usb_close(device);
            return NOT_REDIRECTED;
        }
        m_attaching = true;
        m_state = STATE_REDIRECTING;
        m_vendor = vendor;
        m_product = product;
    }
    USB_CHANNEL_TRACE("Redirect", USB_TRACE_I, "usb设备(%04x:%04x)重定向中", vendor, product);
    USB_CHANNEL_TRACE("Redirect", USB_TRACE_I, "redirect set device");
    // The attach may wait on the device for good: no lock of the channel's is held across it, so that the
    // channel's disconnection and an unmap, which find no device yet, never wait for it.
    int status = usbredirhost_set_device(m_host, device);  // takes the device over, also on failure
    Lock guard(m_redirect_lock);
    m_attaching = false;
    // A disconnection meanwhile left the channel new: it stays so.
    uint32_t redirecting = STATE_REDIRECTING;
    if (status != 0) {
        USB_CHANNEL_TRACE("Redirect", USB_TRACE_E, "usb set device failed for %04x:%04x, status %x", vendor,
                          product, status);
        m_vendor = m_product = 0;
        m_state.compare_exchange_strong(redirecting, STATE_IDLE);
        return NOT_REDIRECTED;
    }
    m_has_device = true;
    USB_CHANNEL_TRACE("Redirect", USB_TRACE_I, "open device succeed!!for %04x: %04x, channel %p", vendor,
                      product, static_cast<void*>(this));
    USB_CHANNEL_TRACE("Redirect", USB_TRACE_I, "usb设备(%04x:%04x)重定向成功!", vendor, product);
    m_state.compare_exchange_strong(redirecting, STATE_REDIRECTED);
    // Mapped again: a server that said nothing before gets its links again. One that has yet to answer
    // before the device can be announced owes the channel that word.
    m_silent_links = 0;
    if (m_awaiting_target || usbredirhost_awaits_server(m_host)) {
        await_server();
    }
    return REDIRECTED;
}

int UsbRedirChannel::StopRedirect() {
    Lock guard(m_redirect_lock);
    if (m_attaching) {
        // Not waited for: the redirection attaching it finds the device released and detaches it itself.
        USB_CHANNEL_TRACE("StopRedirect", USB_TRACE_I, "device is being attached, it is detached after");
        return 1;
    }
    if (!m_has_device) {
        USB_CHANNEL_TRACE("StopRedirect", USB_TRACE_W, "channel have no redirected,not need stop redirect!");
        return 0;
    }
    bool connected = m_state != STATE_NEW;
    m_state = STATE_STOPPING;
    usbredirhost_set_device(m_host, nullptr);  // closes the device
    m_has_device = false;
    m_state = connected ? STATE_IDLE : STATE_NEW;
    m_bound_device_id = 0;
    if (connected && usbredirhost_awaits_server(m_host)) {
        // The server's answer to the disconnection, without which no device is announced to it again.
        await_server();
    }
    USB_CHANNEL_TRACE("StopRedirect", USB_TRACE_I, "disconnect device %04x:%04x ,refs %d ", m_vendor,
                      m_product, 0);
    m_vendor = m_product = 0;
    return 1;
}

void UsbRedirFactory::channels_made() {
    UsbRedirectorManager::ChannelsMade();
}
