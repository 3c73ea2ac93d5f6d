// RedClient's half of the guest agent: the agent stream carried by the main channel (messages 109 in, client
// messages 107 out), the dispatch of the guest's messages, the start-up exchange that releases the attach,
// everything the client sends the agent, and the clipboard bridge's guest side.
#include "app/core_component.h"
#include "app/red_client.h"
#include "platform/parent_blocks.h"
#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/rc4.h"
#include "runtime/stringconv.h"
#include "transport/channel/message.h"
#include "transport/protocol/agent_messages.h"
#include "winapi/iphlpapi.h"
#include "winapi/winsock2.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

namespace {

// Main-channel message types the client sends: 106 posts the agent start, and 107 carries agent
// stream bytes. Each 107 message carries either a whole agent message built by post_agent_message
// or a raw slice of a prebuilt one from send_agent_clipboard_chunks.
enum {
    MSGC_MAIN_AGENT_START = 106,
    MSGC_MAIN_AGENT_DATA = 107,
};

// Agent capability bits.
const uint32_t AGENT_CAP_DISPLAY_CONFIG = 4;
// Bit numbers, not masks: agent_has_cap looks them up in the word list the agent announced, bit 5
// in word 0 for example.
const uint32_t AGENT_CAP_CLIPBOARD_BY_DEMAND = 5;
const uint32_t AGENT_CAP_14 = 14;

// Unlike the agent's bits, these are masks OR'ed into the single capability word that
// client_agent_caps sends.
const uint32_t CLIENT_CAPS = 0x37;
const uint32_t CLIENT_CAP_NO_HW_TNL = 0x8000;
const uint32_t CLIENT_CAP_HOST_RENDER = 0x1000;

const uint32_t REPLY_SUCCESS = 1;
const uint32_t REPLY_ERROR = 2;

// The count word of the display-modes message is capped at this value.
const uint32_t MAX_DISPLAY_MODES_COUNT = 48;
const uint32_t POLICY_CHUNK = 1024;
const uint32_t CLIPBOARD_CHUNK = 2048;
const uint32_t LOGON_RECORD_SIZE = 524;
const uint32_t LOGON_TEXT_ROOM = 128;
const uint64_t LOCK_AFTER_SSO_MS = 5000;

// When it is set, clipboard() returns this instead of the platform's clipboard. It is atomic
// because the window thread and the main channel's thread both read it.
std::atomic<PlatformClipboard*> test_clipboard{nullptr};

// Appends v little-endian. For example, 0x00000102 becomes 02 01 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// Writes v little-endian into four bytes that already exist, such as fields of a fixed record.
void put32_at(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Writes v big-endian, so 0x01020304 becomes 01 02 03 04. Only the Windows logon record uses this
// order.
void put32_be_at(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * (3 - i)));
    }
}

// A text field of the Windows logon record: NUL-terminated, cut at 127 bytes.
void put_text(uint8_t* field, const std::string& text) {
    // The copy stops at the first NUL or after 127 bytes. The terminator comes from the record's
    // earlier memset, because nothing here writes it.
    size_t n = std::min<size_t>(strnlen(text.c_str(), text.size()), LOGON_TEXT_ROOM - 1);
    memcpy(field, text.data(), n);
}

// A text as the session block's field holds it: up to its NUL and never longer than the field.
std::string field_text(const std::string& text, size_t room) {
    // Keeps the text up to its first NUL, and at most room bytes. For example, "abc\0def" with
    // room 15 gives "abc".
    return text.substr(0, std::min(strnlen(text.c_str(), text.size()), room));
}

// The guest's text for the log: a byte that is no printable ASCII shows as '?'.
std::string printable(const std::string& text) {
    // Any byte outside 0x20..0x7E is replaced, whichever way char's sign falls for bytes of 0x80
    // and above.
    std::string out = text;
    for (char& c : out) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return out;
}

// True for any graphic type except 0, 1 and 3. It gates the host-render capability bit, the auth
// reply and the error tip.
bool host_render_graphic() {
    uint32_t graphic = SessionBlock::graphic_type();
    return graphic != 0 && graphic != 1 && graphic != 3;
}

// Milliseconds since boot as a 64-bit count, so the subtraction in on_agent_screen_locked does not
// wrap over a long uptime.
uint64_t tick_ms() {
    return GetTickCount64();
}

}  // namespace

// ---- Events ----

// Lists the application's monitors on its loop for the main channel's thread, which waits.
class RedClient::MonitorsQuery : public SyncEvent {
public:
    // The main channel's thread creates the query, pushes it to the application loop and blocks in
    // wait(). do_response fills the public fields on the loop's thread before the waiter reads
    // them.
    explicit MonitorsQuery(Listener& listener) : _listener(listener), _ok(false) {}
    std::vector<AgentMonitor> monitors;
    uint32_t user_width = 0;
    uint32_t user_height = 0;
    bool has_user_size = false;
    bool ok() const { return _ok; }

protected:
    // _ok reflects only the monitor list. The user size is fetched as well, and its own flag
    // records whether one exists.
    void do_response(AbstractProcessLoop& events_loop) override {
        _ok = _listener.query_monitors(&monitors);
        has_user_size = _listener.get_user_display_size(&user_width, &user_height);
    }

private:
    Listener& _listener;
    bool _ok;
};

// Hands the guest's addresses, as they are when it runs, to the application (main thread).
class RedClient::GuestAddressEvent : public Event {
public:
    // Holds the link rather than the client, so the event can outlive the client. The listener is
    // held by reference.
    explicit GuestAddressEvent(RedClient& client) : _link(client._link), _listener(client._listener) {}
    void response(AbstractProcessLoop& events_loop) override {
        bool linked = false;
        std::string ip, mac;
        // run may not invoke the callback, for instance once the client is gone. In that case
        // linked stays false and nothing is reported.
        _link->run([&](RedClient& client) {
            // Cleared before the texts are read: a change after this point queues the next event.
            client._guest_address_queued = false;
            Lock lock(client._agent_data_lock);
            ip = client._guest_ip;
            mac = client._guest_mac;
            linked = true;
        });
        if (!linked) {
            return;
        }
        LOG_INFO("guest address now ip %s mac %s", printable(ip).c_str(), printable(mac).c_str());
        _listener.on_guest_address_changed(ip, mac);
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
    Listener& _listener;
};

// Carries a paste request from the window thread to the main channel's thread, where the agent
// stream is written.
class RedClient::ClipboardRequestEvent : public Event {
public:
    ClipboardRequestEvent(RedClient& client, uint32_t type) : _link(client._link), _type(type) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([this](RedClient& client) { request(client); });
    }

private:
    void request(RedClient& client) {
        // A grab that is still queued is applied first, so a grab from the guest that has just
        // arrived already counts as guest ownership.
        client.apply_clipboard_owner_change();
        PlatformClipboard* clipboard = client.clipboard();
        if (clipboard && clipboard->get_clipboard_owner() == CLIPBOARD_OWNER_GUEST) {
            uint8_t body[4];
            put32_at(body, _type);
            if (client.send_agent_clipboard_message(AGENT_CLIPBOARD_REQUEST, sizeof(body), body)) {
                return;
            }
            // Nothing would ever answer: the paste ends now, without data.
            LOG_WARN("clipboard req from client not sent: the agent takes no clipboard request");
        } else {
            LOG_WARN("received clipboard req from client while clipboard is not owned by guest");
        }
        // Signalling the clipboard event wakes the paste that is waiting for data, so it finishes
        // empty rather than hanging.
        if (HANDLE event = Platform::clipboard_event()) {
            SetEvent(event);
        }
    }

    std::shared_ptr<PosterLink<RedClient>> _link;
    uint32_t _type;
};

class RedClient::ClipboardNotifyEvent : public Event {
public:
    // The bytes are copied, so the caller's buffer need not outlive the event. A null data pointer
    // gives an empty copy whatever size says.
    ClipboardNotifyEvent(RedClient& client, uint32_t type, const uint8_t* data, uint32_t size)
        : _link(client._link), _type(type), _data(data, data + (data ? size : 0)) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([this](RedClient& client) {
            client.send_agent_clipboard_notify_message(uint32_t(_data.size()), _type, _data.data());
        });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
    uint32_t _type;
    std::vector<uint8_t> _data;
};

// Applies the guest's latest clipboard grab or release, on the main channel's thread.
class RedClient::ClipboardOwnerEvent : public Event {
public:
    // Several grabs or releases can arrive before this runs. post_clipboard_owner_change queues at
    // most one event, and only the latest change is applied.
    explicit ClipboardOwnerEvent(RedClient& client) : _link(client._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](RedClient& client) {
            client._clipboard_change_posted = false;
            client.apply_clipboard_owner_change();
        });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
};

// Asks the guest agent for a full redraw, on the main channel's thread.
class RedClient::SendDisplayDrawfreshEvent : public Event {
public:
    explicit SendDisplayDrawfreshEvent(RedClient& client) : _link(client._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](RedClient& client) { client.send_agent_display_refresh(); });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
};

// Sends the guest the display size the session window asks for, on the main channel's thread.
class RedClient::DisplayRandomSetEvent : public Event {
public:
    explicit DisplayRandomSetEvent(RedClient& client) : _link(client._link) {}
    void response(AbstractProcessLoop& events_loop) override {
        _link->run([](RedClient& client) {
            // The running flag is checked on the main channel's thread, when the event actually
            // runs, not when it was posted.
            if (!client._agent_running) {
                LOG_INFO("no agent running, the display size is not sent");
                return;
            }
            // query_monitors throws when the application cannot list monitors. The exception is
            // caught here so it does not leave the loop's event handler.
            try {
                client.send_agent_custom_display();
            } catch (Exception& e) {
                LOG_WARN("custom display not sent: %s", e.what());
            }
        });
    }

private:
    std::shared_ptr<PosterLink<RedClient>> _link;
};

// ---- Settings ----

std::vector<RedClient::DisplayMode> RedClient::Listener::display_modes() {
    std::vector<DisplayMode> modes;
    DEVMODEW mode;
    memset(&mode, 0, sizeof(mode));
    mode.dmSize = sizeof(mode);
    // Each index the enumeration accepts adds one entry. Modes that differ only in fields other
    // than width and height give repeated sizes, and send_display_modes removes these.
    for (DWORD i = 0; EnumDisplaySettingsW(nullptr, i, &mode); i++) {
        modes.push_back(DisplayMode{mode.dmPelsWidth, mode.dmPelsHeight});
    }
    return modes;
}

void RedClient::set_guest_policy(const std::string& policy) {
    // An empty policy is stored as no policy at all. send_user_policy then finds nothing and sends
    // nothing.
    ParentBlocks::set_guest_policy(policy.empty() ? std::nullopt : std::optional<std::string>(policy));
}

// Fills the 20-byte body that send_client_address sends, under the same lock it reads with.
void RedClient::set_client_address(uint32_t ipv4, const uint8_t* mac, uint32_t mac_length) {
    Lock lock(_agent_data_lock);
    // Clearing first leaves unused MAC bytes and everything after the length word zero.
    memset(_client_address, 0, sizeof(_client_address));
    // Bytes 0..3 hold the address in the order the caller gives. The socket's s_addr is already in
    // network order.
    memcpy(_client_address, &ipv4, 4);
    // A null MAC counts as length 0. Longer MACs are cut to the 8 bytes between offsets 4 and 11.
    mac_length = mac ? std::min<uint32_t>(mac_length, 8) : 0;
    if (mac_length) {
        memcpy(_client_address + 4, mac, mac_length);
    }
    // The length word at offset 12 is the stored length after the cut, so it is never more than 8.
    put32_at(_client_address + 12, mac_length);
}

// Finds a MAC from the adapter list and the local IPv4 address of the channel's socket, then
// stores both through set_client_address.
void RedClient::get_client_address() {
    static const ULONG first_size = 15000;
    static const int attempts = 3;
    uint8_t mac[MAX_ADAPTER_ADDRESS_LENGTH] = {};
    uint32_t mac_length = 0;
    HANDLE heap = GetProcessHeap();
    ULONG size = first_size;
    auto* adapters = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(heap, 0, size));
    ULONG result = ERROR_NOT_ENOUGH_MEMORY;
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, and the next attempt
    // allocates that much. After a third overflow adapters ends null and the warning logs that
    // code.
    for (int attempt = 0; adapters && attempt < attempts; attempt++) {
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                      adapters, &size);
        if (result != ERROR_BUFFER_OVERFLOW) {
            break;
        }
        HeapFree(heap, 0, adapters);
        // The last attempt allocates nothing, so no buffer is left that would never be filled.
        adapters =
            attempt + 1 < attempts ? static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(heap, 0, size)) : nullptr;
    }
    if (adapters && result == ERROR_SUCCESS) {
        DWORD best = 0;
        // Best interface toward address 0. If this lookup fails, the first eligible adapter in
        // list order is used.
        bool have_best = GetBestInterface(0, &best) == NO_ERROR;
        PIP_ADAPTER_ADDRESSES chosen = nullptr;
        for (PIP_ADAPTER_ADDRESSES adapter = adapters; adapter; adapter = adapter->Next) {
            // Only Ethernet and 802.11 adapters are considered, so loopback and tunnel interfaces
            // never supply the MAC.
            if (adapter->IfType != IF_TYPE_ETHERNET_CSMACD && adapter->IfType != IF_TYPE_IEEE80211) {
                continue;
            }
            if (have_best && adapter->IfIndex == best) {
                chosen = adapter;
                break;
            }
            // The first eligible adapter is the fallback, used when none matches the best
            // interface index.
            if (!chosen) {
                chosen = adapter;
            }
        }
        if (chosen) {
            // The copy is limited to the local buffer's size. set_client_address then cuts it
            // again to 8 bytes.
            mac_length = std::min<uint32_t>(chosen->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
            memcpy(mac, chosen->PhysicalAddress, mac_length);
        }
    } else {
        LOG_WARN("GetAdaptersAddresses failed (%u)", unsigned(result));
    }
    if (adapters) {
        HeapFree(heap, 0, adapters);
    }

    uint32_t ipv4 = 0;
    sockaddr_in local = {};
    int length = sizeof(local);
    // The IPv4 address stays 0 when getsockname fails or the socket is not IPv4.
    if (getsockname(get_socket(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET) {
        ipv4 = local.sin_addr.s_addr;
    }
    set_client_address(ipv4, mac, mac_length);
}

std::string RedClient::guest_ip() {
    Lock lock(_agent_data_lock);
    return _guest_ip;
}

std::string RedClient::guest_mac() {
    Lock lock(_agent_data_lock);
    return _guest_mac;
}

void RedClient::set_clipboard_for_testing(PlatformClipboard* clipboard) {
    test_clipboard = clipboard;
}

// Without a platform window there is no clipboard. Every caller treats null as "not owned by the
// guest".
PlatformClipboard* RedClient::clipboard() {
    if (PlatformClipboard* clipboard = test_clipboard.load()) {
        return clipboard;
    }
    return Platform::platform_window() ? &Platform::clipboard() : nullptr;
}

// client_agent_caps is computed on each announcement, so the hardware and graphic-type bits
// reflect their state at that moment.
uint32_t RedClient::client_agent_caps() {
    uint32_t caps = CLIENT_CAPS;
    if (!Platform::is_d3d9_hw_tnl()) {
        caps |= CLIENT_CAP_NO_HW_TNL;
    }
    if (host_render_graphic()) {
        caps |= CLIENT_CAP_HOST_RENDER;
    }
    return caps;
}

// This is a cached copy that on_clipboard_request reads from the window thread. It is recomputed
// on connect, disconnect and each capability announcement.
void RedClient::update_clipboard_askable() {
    _clipboard_askable = _agent_running && agent_has_cap(AGENT_CAP_CLIPBOARD_BY_DEMAND);
}

bool RedClient::agent_has_cap(uint32_t bit) const {
    // Bit 5 is word 0, bit 5. Bit 40 would be word 1, bit 8. A word the agent never announced
    // reads as not set.
    size_t word = bit / 32;
    return word < _agent_caps.size() && (_agent_caps[word] >> (bit % 32)) & 1;
}

// ---- Main-channel messages of the agent ----

void RedClient::start_agent(uint8_t request) {
    // Announces the agent start first, then the client's capabilities. Both are queued in that
    // order on the same channel.
    Message* start = new Message(MSGC_MAIN_AGENT_START);
    // A fixed all-ones word, passed as it stands.
    spice_marshaller_add_uint32(start->marshaller(), 0xFFFFFFFFu);
    post_message(start);
    send_agent_announce_capabilities(request);
}

// Connecting marks the agent running before the capabilities go out. This means a capability reply
// can immediately enable clipboard requests.
void RedClient::handle_agent_connected() {
    LOG_DEBUG("agent connected");
    _agent_running = true;
    update_clipboard_askable();
    start_agent(0);
}

void RedClient::handle_agent_connected_tokens(const SpiceMsgMainAgentTokens& tokens) {
    // The server's count is unsigned. Anything above INT32_MAX is clamped so the signed token
    // counter never starts negative.
    _agent_tokens = int32_t(std::min<uint32_t>(tokens.num_tokens, INT32_MAX));
    handle_agent_connected();
}

// Capabilities kept from the last announcement stay in _agent_caps. Clipboard use is stopped by
// the running flag, through update_clipboard_askable and the senders' checks.
void RedClient::handle_agent_disconnected(const SpiceMsgMainAgentDisconnect& disconnect) {
    LOG_DEBUG("agent disconnected (%u)", disconnect.error_code);
    _agent_running = false;
    update_clipboard_askable();
}

void RedClient::handle_agent_tokens(const SpiceMsgMainAgentTokens& tokens) {
    // The server grants any count: the sum stops at the largest count instead of overflowing.
    int64_t sum = int64_t(_agent_tokens) + tokens.num_tokens;
    // For example, INT32_MAX - 1 plus 10 granted tokens gives INT32_MAX.
    _agent_tokens = int32_t(std::min<int64_t>(sum, INT32_MAX));
    // New tokens resume an unfinished clipboard answer that send_agent_clipboard_chunks stopped
    // for lack of tokens.
    if (_clipboard_pending_sent < _clipboard_pending.size()) {
        send_agent_clipboard_chunks();
    }
}

// Called before an error is thrown. shrink_to_fit releases the room reserved for a rejected
// message instead of keeping it.
void RedClient::reset_agent_stream() {
    _agent_body.clear();
    _agent_body.shrink_to_fit();
    _agent_received = 0;
}

void RedClient::handle_agent_data(const SpiceRawBody& data) {
    handle_agent_stream(data.data, data.size);
}

// Reads every message contained in this chunk, then applies a guest address read on the way at
// most once, so several address messages in one chunk are compared and reported once.
void RedClient::handle_agent_stream(const uint8_t* data, uint32_t size) {
    try {
        read_agent_stream(data, size);
    } catch (...) {
        // The connection ends: what the read held goes with it.
        _guest_address_read = false;
        throw;
    }
    // This runs only when the whole chunk was read without an exception.
    apply_guest_address();
}

// Agent messages may be split over chunks, and one chunk may hold several. _agent_received counts
// the bytes of the current message received so far, header included.
void RedClient::read_agent_stream(const uint8_t* data, uint32_t size) {
    LOG_DEBUG("RedClient::handle_agent_data");
    // This is 64-bit, so subtracting body lengths of up to 32 bits cannot wrap.
    uint64_t remaining = size;
    // A message ends in the same pass that completes its header when its body is empty.
    while (remaining > 0) {
        // Phase one: the header arrives into _agent_header, possibly over several calls.
        if (_agent_received < AGENT_HEADER_SIZE) {
            uint64_t n = std::min<uint64_t>(AGENT_HEADER_SIZE - _agent_received, remaining);
            memcpy(_agent_header + _agent_received, data, size_t(n));
            data += n;
            remaining -= n;
            _agent_received += n;
            // The chunk ended inside the header. The next call continues from _agent_received.
            if (_agent_received < AGENT_HEADER_SIZE) {
                return;
            }
            AgentMessageHeader header;
            // The header is parsed again further down for each chunk, so only _agent_header and
            // _agent_received carry the message's state between calls.
            parse_agent_header(_agent_header, AGENT_HEADER_SIZE, &header);
            uint32_t protocol = header.protocol;
            uint64_t body_size = header.size;
            LOG_DEBUG("agent msg start: msg_size=%llu, protocol=%u, type=%u", (unsigned long long)body_size,
                      protocol, header.type);
            // Any protocol word other than 1 ends the connection. post_agent_message writes 1 as
            // well.
            if (protocol != 1) {
                reset_agent_stream();
                THROW("Invalid protocol %u", protocol);
            }
            // The size limit is checked before the reserve, so an announced size never reserves
            // more than AGENT_MAX_MESSAGE_SIZE.
            if (body_size > AGENT_MAX_MESSAGE_SIZE) {
                reset_agent_stream();
                THROW("agent message of %llu bytes is too large", (unsigned long long)body_size);
            }
            // Room only: pages are filled as the body arrives, never for what a header merely announces.
            _agent_body.clear();
            _agent_body.reserve(size_t(body_size));
        }
        // Phase two: body bytes, appended until _agent_received reaches the header size plus the
        // body size.
        AgentMessageHeader current;
        parse_agent_header(_agent_header, AGENT_HEADER_SIZE, &current);
        uint64_t body_size = current.size;
        uint64_t held = _agent_received - AGENT_HEADER_SIZE;
        // For example, a body of 5000 bytes of which 3000 are held, with 4096 bytes left in the
        // chunk, takes 2000 bytes. The other 2096 start the next message's header.
        uint64_t n = std::min(body_size - held, remaining);
        if (n) {
            _agent_body.insert(_agent_body.end(), data, data + n);
            data += n;
            remaining -= n;
            _agent_received += n;
            // Progress is reported only while the clipboard text is still incomplete. The final
            // chunk leads to dispatch instead.
            if (current.type == AGENT_CLIPBOARD && _agent_received < AGENT_HEADER_SIZE + body_size) {
                // A paste waiting for this text waits on while it arrives.
                if (PlatformClipboard* board = clipboard()) {
                    board->on_clipboard_progress();
                }
            }
        }
        // An empty body reaches this point in the same pass as its header, with n equal to 0.
        if (_agent_received == AGENT_HEADER_SIZE + body_size) {
            LOG_DEBUG("agent msg end");
            std::vector<uint8_t> body;
            // The body is moved out and the count reset before dispatch, so the stream is ready
            // for the next header even if the handler throws.
            body.swap(_agent_body);
            _agent_received = 0;
            AgentMessageHeader header;
            parse_agent_header(_agent_header, AGENT_HEADER_SIZE, &header);
            // The vector's size is at most AGENT_MAX_MESSAGE_SIZE after the earlier check, so the
            // cast to 32 bits does not lose bytes.
            dispatch_agent_message(header.type, body.data(), uint32_t(body.size()));
        }
    }
}

void RedClient::dispatch_agent_message(uint32_t type, const uint8_t* body, uint32_t size) {
    // The smallest body each type's fixed fields need; a shorter one is dropped.
    static const std::map<uint32_t, uint32_t> fixed_size = {
        {AGENT_REPLY, 8},
        {AGENT_CLIPBOARD, 4},
        {AGENT_ANNOUNCE_CAPABILITIES, 4},
        {AGENT_CLIPBOARD_REQUEST, 4},
        {AGENT_SYSTEM_INFO, 8},
        {AGENT_SECOND_SCREEN, 5},
        {AGENT_GUEST_ADDRESS, 2},
        {AGENT_MAX_RESOLUTION, 8},
    };
    // Types absent from the table have no minimum. Their handlers get whatever length arrived,
    // zero included.
    auto need = fixed_size.find(type);
    if (need != fixed_size.end() && size < need->second) {
        LOG_WARN("agent message type %u of %u bytes is too short (%u needed), dropped", type, size,
                 need->second);
        return;
    }
    switch (type) {
        case AGENT_REPLY:
            on_agent_reply(body, size);
            break;
        case AGENT_CLIPBOARD:
            on_agent_clipboard(body, size);
            break;
        case AGENT_ANNOUNCE_CAPABILITIES:
            // The address, logon record and single sign-on record go out before this client
            // processes the agent's capabilities. The display messages follow, and then the
            // address timer starts.
            send_client_address();
            send_agent_logonwin();
            send_agent_ssoDesktop();
            on_agent_announce_capabilities(body, size);
            send_display_modes();
            if (Platform::pc_in_one_mode()) {
                send_agent_monitors_config();
            }
            // A custom display is sent only when no monitors config has been sent yet, for
            // instance outside all-in-one mode.
            if (!_monitors_config_sent) {
                send_agent_custom_display();
            }
            create_request_guest_address_timer();
            break;
        case AGENT_CLIPBOARD_GRAB:
            on_agent_clipboard_grab(body, size);
            break;
        case AGENT_CLIPBOARD_REQUEST:
            on_agent_clipboard_request(body, size);
            break;
        case AGENT_CLIPBOARD_RELEASE:
            on_agent_clipboard_release();
            break;
        case AGENT_DYNAMIC_CHANNEL:
            DvcManager::on_agent_data(body, size);
            break;
        case AGENT_SYSTEM_INFO: {
            AgentSystemInfo info;
            parse_agent_system_info(body, size, &info);
            _guest_system_kind = info.kind;
            _guest_system_bit = info.bits;
            _guest_system_version = info.version;
            LOG_INFO("guest system info bit=%d,type=%d, version=%d", _guest_system_bit, _guest_system_kind,
                     _guest_system_version);
            break;
        }
        case AGENT_SECOND_SCREEN: {
            uint32_t count = 0;
            std::vector<AgentScreenPosition> screens;
            // When the entry count does not fit the bytes, the whole message is dropped. The count
            // is logged as it was parsed.
            if (!parse_agent_second_screen(body, size, &count, &screens)) {
                LOG_WARN("second-screen message of %u entries in %u bytes, dropped", count, size);
                break;
            }
            for (const AgentScreenPosition& screen : screens) {
                // Each entry with flag 0 and a nonzero position resends the custom display, so two
                // such entries send it twice.
                if (screen.flag == 0 && (screen.x != 0 || screen.y != 0)) {
                    LOG_INFO("start on second screen %d %d %d", screen.x, screen.y,
                             _listener.monitor_count());
                    send_agent_custom_display();
                }
            }
            break;
        }
        case AGENT_GUEST_POLICY:
            LOG_INFO("get msg to send guest policy to guest");
            send_user_policy();
            break;
        case AGENT_GUEST_ADDRESS:
            on_agent_guest_address(body, size);
            break;
        case AGENT_SCREEN_LOCKED:
            on_agent_screen_locked();
            break;
        case AGENT_HOST_RENDER_AUTH:
            // Outside host-render graphic types this message is ignored.
            if (host_render_graphic()) {
                LOG_INFO("recv vrix auth message.");
                send_agent_custom_display();
            }
            break;
        case AGENT_MAX_RESOLUTION: {
            AgentMaxResolution resolution;
            parse_agent_max_resolution(body, size, &resolution);
            _guest_max_width = resolution.width;
            _guest_max_height = resolution.height;
            LOG_INFO("recv max resolution message, w=%d, h=%d", resolution.width, resolution.height);
            break;
        }
        default:
            LOG_DEBUG("Unsupported message type %u size %u", type, size);
            break;
    }
}

// A successful reply to the display message that send_monitors_body is waiting for releases the
// channel attach. Any other outcome throws and ends the connection.
void RedClient::on_agent_reply(const uint8_t* body, uint32_t size) {
    AgentReply reply;
    parse_agent_reply(body, size, &reply);
    uint32_t type = reply.type;
    uint32_t error = reply.error;
    LOG_DEBUG("agent reply type: %d", type);
    // Only monitors config and display config are valid success replies. Every other type throws,
    // even on success.
    if (error == REPLY_SUCCESS) {
        if (type != AGENT_MONITORS_CONFIG && type != AGENT_DISPLAY_CONFIG) {
            THROW("unexpected vdagent reply type");
        }
        // A reply whose type matches the wait attaches the channels once, because the wait is then
        // cleared. A second matching reply finds AGENT_NO_REPLY_WAIT and does nothing.
        if (type == _reply_wait_type) {
            send_attach_channels();
            disarm_agent_timer();
            _reply_wait_type = AGENT_NO_REPLY_WAIT;
        }
        return;
    }
    if (error == REPLY_ERROR) {
        if (host_render_graphic()) {
            // "虚拟桌面正在切换显卡,请重新连接." in GBK: the desktop is switching its graphics card.
            static const char tip[] =
                "\xd0\xe9\xc4\xe2\xd7\xc0\xc3\xe6\xd5\xfd\xd4\xda\xc7\xd0\xbb\xbb\xcf\xd4\xbf\xa8,"
                "\xc7\xeb\xd6\xd8\xd0\xc2\xc1\xac\xbd\xd3.";
            static_assert(sizeof(tip) - 1 == 32, "the tip's GBK bytes");
            ShowCoreTip(tip, 32);
        }
        // The error code is thrown whether or not the tip was shown.
        THROW_ERR(10, "vdagent error");
    }
    THROW("unknown vdagent error");
}

// Replaces the whole capability list, so a bit the agent stops announcing is also cleared.
void RedClient::on_agent_announce_capabilities(const uint8_t* body, uint32_t size) {
    AgentCapabilities capabilities;
    parse_agent_capabilities(body, size, &capabilities);
    _agent_caps = std::move(capabilities.caps);
    update_clipboard_askable();
    // The answer carries request 0, so the agent is not asked to announce again and the two sides
    // do not loop.
    if (capabilities.request) {
        send_agent_announce_capabilities(0);
    }
    // The display config is sent at most once per client, because _display_config_sent is never
    // cleared in this file.
    if (agent_has_cap(AGENT_CAP_DISPLAY_CONFIG) && !_display_config_sent) {
        send_agent_display_config();
    }
    // This flag is only ever set here. A later announcement without bit 14 leaves it set.
    if (agent_has_cap(AGENT_CAP_14)) {
        _agent_cap14 = true;
    }
}

// The texts are only staged in the _read_ fields. apply_guest_address compares and publishes them
// after the whole chunk has been read.
void RedClient::on_agent_guest_address(const uint8_t* body, uint32_t size) {
    AgentGuestAddress address;
    if (!parse_agent_guest_address(body, size, &address)) {
        LOG_WARN("[RedClient::dispatch_agent_message]the guest address texts run past the message, dropped");
        return;
    }
    const uint32_t ip_length = address.ip_length;
    const uint32_t mac_length = address.mac_length;
    std::string ip, mac;
    // An IP of more than 15 bytes or a MAC of more than 17 bytes is logged and stored as empty.
    // This means an over-long value still replaces the previous one.
    if (ip_length <= 15) {
        ip = field_text(std::string(reinterpret_cast<const char*>(address.ip), ip_length), 15);
    } else {
        LOG_WARN("[RedClient::dispatch_agent_message]the guest IP address is too long.");
    }
    if (mac_length <= 17) {
        mac = field_text(std::string(reinterpret_cast<const char*>(address.mac), mac_length), 17);
    } else {
        LOG_WARN("[RedClient::dispatch_agent_message]the guest MAC address is too long.");
    }
    _read_guest_ip = ip;
    _read_guest_mac = mac;
    _guest_address_read = true;
}

// Runs on the main channel's thread after each fully read chunk, and only once a guest address
// message has been staged.
void RedClient::apply_guest_address() {
    if (!_guest_address_read) {
        return;
    }
    _guest_address_read = false;
    bool changed;
    {
        Lock lock(_agent_data_lock);
        // The comparison ignores case, so a MAC that differs only in letter case changes the
        // stored text without reporting a change.
        changed = strcasecmp(_read_guest_ip.c_str(), _guest_ip.c_str()) != 0 ||
                  strcasecmp(_read_guest_mac.c_str(), _guest_mac.c_str()) != 0;
        _guest_ip = _read_guest_ip;
        _guest_mac = _read_guest_mac;
    }
    // The watermark is a window of the main thread: it is redrawn there, once for any number of changes
    // that arrive while it is busy.
    if (changed && !_guest_address_queued.exchange(true)) {
        // exchange(true) returns the old flag, so a second change is not queued while an event is
        // already waiting. That event reads the latest texts when it runs.
        GuestAddressEvent* event = new GuestAddressEvent(*this);
        _app_loop.push_event(event);
        event->unref();
    }
}

// Locks the local workstation when the guest's screen locks, but only in all-in-one mode with
// single sign-on configured.
void RedClient::on_agent_screen_locked() {
    LOG_INFO("Receive lock screen msg VD_AGENT_SCREEN_LOCKED form RUDAzezo");
    // A lock within 5000 ms of the sign-on record is ignored. For example, with the record sent at
    // tick 10000, a lock at 13000 returns here and a lock at 16000 proceeds.
    if (!Platform::pc_in_one_mode() || _logon_mode == 0 || tick_ms() - _sso_sent_ms < LOCK_AFTER_SSO_MS) {
        return;
    }
    LOG_INFO("because of vm is setted sso, so need lock physic pc.");
    // The window-lock handling is disabled before the workstation is locked.
    DisableWindowLockScreen(0);
    _listener.lock_workstation();
}

// ---- Senders ----

void RedClient::post_agent_message(uint32_t type, const uint8_t* body, uint32_t size, bool take_token) {
    // Builds one complete agent message inside a single main-channel message: the header followed
    // by size body bytes.
    Message* message = new Message(MSGC_MAIN_AGENT_DATA);
    uint8_t* out = spice_marshaller_reserve(message->marshaller(), AGENT_HEADER_SIZE + size_t(size));
    // Header layout: protocol 1 at offset 0, type at 4, eight zero bytes at 8, body size at 16.
    // The body then starts at AGENT_HEADER_SIZE.
    put32_at(out, 1);
    put32_at(out + 4, type);
    memset(out + 8, 0, 8);
    put32_at(out + 16, size);
    if (size) {
        memcpy(out + AGENT_HEADER_SIZE, body, size);
    }
    // Only callers that pass true consume an agent token here. The display modes, logon, policy,
    // address and refresh messages pass false.
    if (take_token) {
        _agent_tokens--;
    }
    post_message(message);
}

// Sends an agent message on behalf of a dynamic-channel sender. It charges that channel's flow
// control instead of the agent's token count.
void RedClient::send_agent_raw_message(uint32_t type, uint32_t size, const uint8_t* data,
                                       uint32_t channel_id) {
    // The agent message's header counts too.
    FlowCtrlConsumeTokens(channel_id, uint64_t(size) + AGENT_HEADER_SIZE);
    // take_token is false because the flow-control charge above replaces the agent token for this
    // path.
    post_agent_message(type, data, size, false);
}

// Body: the request word, then this client's single capability word.
void RedClient::send_agent_announce_capabilities(uint8_t request) {
    std::vector<uint8_t> body;
    put32(body, request);
    put32(body, client_agent_caps());
    post_agent_message(AGENT_ANNOUNCE_CAPABILITIES, body.data(), uint32_t(body.size()), true);
}

// The body is two zero words. _display_config_sent keeps on_agent_announce_capabilities from
// sending it again.
void RedClient::send_agent_display_config() {
    LOG_DEBUG("send display config");
    std::vector<uint8_t> body;
    put32(body, 0);
    put32(body, 0);
    post_agent_message(AGENT_DISPLAY_CONFIG, body.data(), uint32_t(body.size()), true);
    _display_config_sent = true;
}

// Runs on the main channel's thread. It blocks until the application loop has answered the
// MonitorsQuery.
std::vector<RedClient::AgentMonitor> RedClient::query_monitors() {
    MonitorsQuery* query = new MonitorsQuery(_listener);
    _app_loop.push_event(query);
    query->wait();
    // The query can fail as an event (failed()) or the listener can report failure (ok()). Either
    // one makes the call throw.
    bool ok = !query->failed() && query->ok();
    // The list is copied out before unref, because the query may be freed by that call.
    std::vector<AgentMonitor> monitors = query->monitors;
    query->unref();
    if (!ok) {
        THROW(" monitors query failed");
    }
    return monitors;
}

// Body: a count word, a word of 1, then five words per monitor in the order height, width, depth,
// x, y.
void RedClient::send_monitors_body(const std::vector<AgentMonitor>& monitors, uint32_t count_word) {
    bool video_plugin = SessionBlock::video_plugin() || SessionBlock::video_plugin_tunnel();
    std::vector<uint8_t> body;
    put32(body, count_word);
    put32(body, 1);
    for (const AgentMonitor& m : monitors) {
        uint32_t width = m.width;
        uint32_t height = m.height;
        if (video_plugin) {
            // The plug-in decodes at most its own largest size.
            _listener.video_plugin_sizes(width, height);
        }
        put32(body, height);
        put32(body, width);
        put32(body, m.depth);
        put32(body, uint32_t(m.x));
        put32(body, uint32_t(m.y));
    }
    // The message takes an agent token. Marking the wait type makes the matching success reply in
    // on_agent_reply attach the channels.
    post_agent_message(AGENT_MONITORS_CONFIG, body.data(), uint32_t(body.size()), true);
    _monitors_config_sent = true;
    _reply_wait_type = AGENT_MONITORS_CONFIG;
}

// Sends every local monitor, each positioned relative to the monitor nearest the desktop's origin.
void RedClient::send_agent_monitors_config() {
    std::vector<AgentMonitor> monitors = query_monitors();
    if (monitors.empty()) {
        LOG_WARN("no local monitor, no monitors config");
        return;
    }
    // The monitor nearest the desktop's origin becomes the guest's origin.
    size_t origin = 0;
    // A best value of -1 means none has been measured yet. On equal distances the earlier monitor
    // is kept.
    double best = -1;
    for (size_t i = 0; i < monitors.size(); i++) {
        double distance =
            std::sqrt(double(monitors[i].x) * monitors[i].x + double(monitors[i].y) * monitors[i].y);
        if (best < 0 || distance < best) {
            best = distance;
            origin = i;
        }
    }
    // For example, monitors at (1920,0) and (3840,0) select the first, so dx = -1920 and they
    // become (0,0) and (1920,0).
    int32_t dx = -monitors[origin].x, dy = -monitors[origin].y;

    // When a user size exists, it is applied to every monitor after the mode check below.
    uint32_t user_width = 0, user_height = 0;
    bool user = _listener.get_user_display_size(&user_width, &user_height);
    if (user) {
        std::vector<DisplayMode> modes = _listener.display_modes();
        // The user size counts as supported only if some enumerated mode has exactly that width
        // and height. A zero side is never supported.
        bool supported = user_width && user_height &&
                         std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& mode) {
                             return mode.width == user_width && mode.height == user_height;
                         });
        if (supported) {
            LOG_INFO("width:%u,height:%u is supported", user_width, user_height);
        } else {
            LOG_INFO("_application._cur_userinfo->displaySize:width:%u, height:%u is not supported by client",
                     user_width, user_height);
            // Falls back to the first monitor's registered size, then to its actual size if either
            // registered side is zero. The replacement is stored back as the user's size.
            user_width = monitors[0].register_width;
            user_height = monitors[0].register_height;
            LOG_INFO("get_register_display_size:width:%u,height:%u", user_width, user_height);
            if (user_width == 0 || user_height == 0) {
                user_width = monitors[0].width;
                user_height = monitors[0].height;
            }
            _listener.set_user_display_size(user_width, user_height);
            LOG_INFO("So change to width:%u,height:%u", user_width, user_height);
        }
    }
    // The position shift applies whether or not a user size was set.
    for (AgentMonitor& m : monitors) {
        if (user) {
            LOG_INFO("_application._cur_userinfo width:%u,height:%u", user_width, user_height);
            m.width = user_width;
            m.height = user_height;
        } else {
            LOG_INFO("width:%u,height:%u", m.width, m.height);
        }
        m.x += dx;
        m.y += dy;
    }
    send_monitors_body(monitors, uint32_t(monitors.size()));
}

// Unlike the monitors config, every monitor is placed at (0,0), and the count word passed is 1.
void RedClient::send_agent_custom_display() {
    LOG_INFO("[trace][RedClient::send_agent_custom_display] enter");
    std::vector<AgentMonitor> monitors = query_monitors();
    if (monitors.empty()) {
        LOG_WARN("no local monitor, no custom display");
        return;
    }
    uint32_t user_width = 0, user_height = 0;
    bool user = _listener.get_user_display_size(&user_width, &user_height);
    for (AgentMonitor& m : monitors) {
        // A stored size with a zero side (none was ever chosen) would give the guest an empty display: the
        // monitor's own size stands in.
        if (user && user_width && user_height) {
            m.width = user_width;
            m.height = user_height;
        }
        m.x = 0;
        m.y = 0;
    }
    // This also sets the reply wait, so the custom display's success reply can release the attach.
    send_monitors_body(monitors, 1);
}

// Sends the local display sizes, without duplicates and sorted, and without taking an agent token.
void RedClient::send_display_modes() {
    std::vector<DisplayMode> enumerated = _listener.display_modes();
    bool video_plugin = SessionBlock::video_plugin() || SessionBlock::video_plugin_tunnel();
    std::map<uint64_t, DisplayMode> kept;
    for (const DisplayMode& mode : enumerated) {
        // With the video plug-in, sizes wider than 1920 or taller than 1200 are left out.
        if (video_plugin && (mode.width > 1920 || mode.height > 1200)) {
            continue;
        }
        // The key orders sizes by height, then width, and repeated sizes collapse into one. For
        // example, 1920x1080 has key 1920 + 65536*1080.
        kept.emplace(uint64_t(mode.width) + 65536ull * mode.height, mode);
    }
    if (kept.empty()) {
        return;
    }
    std::vector<uint8_t> body;
    // The count word is clamped, and then each kept size adds its width and height words.
    put32(body, std::min<uint32_t>(uint32_t(kept.size()), MAX_DISPLAY_MODES_COUNT));
    for (const auto& entry : kept) {
        put32(body, entry.second.width);
        put32(body, entry.second.height);
    }
    post_agent_message(AGENT_DISPLAY_MODES, body.data(), uint32_t(body.size()), false);
}

// Sends the single sign-on record at most once per pending flag. The exchange clears the flag
// atomically, so concurrent callers cannot both send it.
void RedClient::send_agent_ssoDesktop() {
    bool expected = true;
    if (!_sso_pending.compare_exchange_strong(expected, false)) {
        return;
    }
    LOG_INFO("自动登录桌面配置：%d(0--未开启，1---登录到本地，2---登录到域)", _logon_mode);
    // Both texts are bounded by the session block's fields they come from.
    std::string user = field_text(_logon_user, SessionBlock::USER_NAME_ROOM);
    std::string password = field_text(_logon_password, SessionBlock::LOGON_PASSWORD_ROOM);
    // The record is total, mode, user length, password length, then the user and password bytes.
    // For example, user "ab" with password "xyz" gives a total of 21.
    uint32_t total = uint32_t(16 + user.size() + password.size());
    std::vector<uint8_t> record(total);
    put32_at(&record[0], total);
    put32_at(&record[4], uint32_t(_logon_mode));
    put32_at(&record[8], uint32_t(user.size()));
    put32_at(&record[12], uint32_t(password.size()));
    memcpy(&record[16], user.data(), user.size());
    memcpy(&record[16 + user.size()], password.data(), password.size());
    // The send time is recorded before sealing. on_agent_screen_locked measures its 5000 ms from
    // this moment.
    _sso_sent_ms = tick_ms();
    // sealed starts as a copy so that its first four bytes, the total, remain unencrypted. Bytes 4
    // onward are replaced by the encryption's output.
    std::vector<uint8_t> sealed(record);
    if (!Rc4CryptFixedKey(&record[4], &sealed[4], int(total - 4))) {
        // If sealing fails, the pending flag is restored, so a later capability announcement tries
        // again.
        _sso_pending = true;
        return;
    }
    // The unsealed record, which holds the password in plain text, is overwritten before the
    // message is queued.
    std::fill(record.begin(), record.end(), 0);
    post_agent_message(AGENT_LOGON_SSO, sealed.data(), total, false);
}

// Builds a 524-byte record of four 128-byte text fields and three big-endian words, then sends it
// without taking a token.
void RedClient::send_agent_logonwin() {
    std::string vdi_name = field_text(_vdi_user_name, SessionBlock::VDI_USER_NAME_ROOM);
    // A name of 128 bytes or more cannot fit with its terminator, so no record is sent.
    if (vdi_name.size() >= LOGON_TEXT_ROOM) {
        LOG_WARN("VDI user name of %u bytes, no Windows logon record", unsigned(vdi_name.size()));
        return;
    }
    // The converted name is a heap block, released here with HeapFree. A failed conversion sends
    // nothing.
    char* utf8 = AnsiToUtf8(vdi_name.c_str());
    if (!utf8) {
        return;
    }
    std::string name(utf8);
    // The UTF-8 form can be longer than the source text. put_text still cuts it to 127 bytes.
    HeapFree(GetProcessHeap(), 0, utf8);
    // Layout: name at 0, mode at 128, add-local at 132, domain at 136, bind flag at 264, bind
    // domain at 268, user at 396 through 523.
    uint8_t record[LOGON_RECORD_SIZE];
    memset(record, 0, sizeof(record));
    std::string domain = SessionBlock::domain();
    std::string bind_domain = SessionBlock::bind_domain();
    std::string user = SessionBlock::logon_user();
    put_text(record, name);
    put32_be_at(record + 128, SessionBlock::logon_mode());
    put32_be_at(record + 132, SessionBlock::add_local());
    put_text(record + 136, domain);
    put32_be_at(record + 264, SessionBlock::bind_domain_flag());
    put_text(record + 268, bind_domain);
    put_text(record + 396, user);
    LOG_INFO(
        "send to ktwagent vdiname:%s logmod:%d, addlocal flag:%d domain:%s, binddomain flag:%d domain:%s "
        "user:%s",
        name.c_str(), SessionBlock::logon_mode(), SessionBlock::add_local(), domain.c_str(),
        SessionBlock::bind_domain_flag(), bind_domain.c_str(), user.c_str());
    post_agent_message(AGENT_LOGON_WINDOWS, record, sizeof(record), false);
}

void RedClient::send_user_policy() {
    // The parent client's block, as the session window stored it.
    std::string policy = ParentBlocks::guest_policy().value_or(std::string());
    if (policy.empty()) {
        LOG_WARN("the session has no guest policy, nothing sent");
        return;
    }
    size_t total = policy.size();
    // The policy is sent in 1024-byte pieces. Each piece's header word is 1 for the first, 2 for
    // the last, and 4 for any in between.
    for (size_t at = 0; at < total; at += POLICY_CHUNK) {
        uint32_t n = uint32_t(std::min<size_t>(POLICY_CHUNK, total - at));
        // For example, 2500 bytes give pieces of 1024 with flag 1, 1024 with flag 4, and 452 with
        // flag 2. A 300-byte policy is one piece with flags 3.
        uint16_t flags = 0;
        if (at == 0) {
            flags |= 1;
        }
        if (at + n == total) {
            flags |= 2;
        }
        if (!flags) {
            flags = 4;
        }
        // Each piece is two little-endian flag bytes, a length word, then the bytes of that piece.
        std::vector<uint8_t> body;
        body.push_back(uint8_t(flags));
        body.push_back(uint8_t(flags >> 8));
        put32(body, n);
        body.insert(body.end(), policy.begin() + at, policy.begin() + at + n);
        post_agent_message(AGENT_GUEST_POLICY, body.data(), uint32_t(body.size()), false);
    }
}

void RedClient::send_client_address() {
    uint8_t body[20];
    {
        Lock lock(_agent_data_lock);
        // The body is copied under the lock, so a concurrent set_client_address cannot tear it.
        memcpy(body, _client_address, sizeof(body));
    }
    post_agent_message(AGENT_CLIENT_ADDRESS, body, sizeof(body), false);
}

void RedClient::send_agent_display_refresh() {
    post_agent_message(AGENT_DISPLAY_REFRESH, nullptr, 0, false);
}

void RedClient::post_display_refresh() {
    SendDisplayDrawfreshEvent* event = new SendDisplayDrawfreshEvent(*this);
    get_process_loop().push_event(event);
    event->unref();
}

void RedClient::post_display_random_set() {
    DisplayRandomSetEvent* event = new DisplayRandomSetEvent(*this);
    get_process_loop().push_event(event);
    event->unref();
}

// An empty request. The agent answers with a guest address message that on_agent_guest_address
// reads.
void RedClient::request_guest_address() {
    post_agent_message(AGENT_GUEST_ADDRESS, nullptr, 0, false);
}

// ---- Clipboard ----

void RedClient::on_clipboard_grab(const uint32_t* types, uint32_t count) {
    // The local clipboard is never announced to the guest.
}

// Runs on the window thread. A true return means the request was queued, not that the guest will
// answer.
bool RedClient::on_clipboard_request(uint32_t type) {
    // Decided here, on the window's thread, from what the agent has announced: the main channel's thread
    // may be busy for long (a large message on its way), and a paste that cannot be asked of the guest does
    // not wait for it. Whether the request is still sendable once the thread takes it is checked there.
    if (!_clipboard_askable) {
        LOG_WARN("clipboard req from client not sent: the agent takes no clipboard request");
        return false;
    }
    // The event re-checks ownership and capability on the main channel's thread and signals the
    // paste itself if it cannot send.
    ClipboardRequestEvent* event = new ClipboardRequestEvent(*this, type);
    get_process_loop().push_event(event);
    event->unref();
    return true;
}

// Called from the window thread. The send happens on the main channel's thread through the queued
// event.
void RedClient::on_clipboard_notify(uint32_t type, const uint8_t* data, uint32_t size) {
    ClipboardNotifyEvent* event = new ClipboardNotifyEvent(*this, type, data, size);
    get_process_loop().push_event(event);
    event->unref();
}

void RedClient::on_clipboard_release() {}

// Returns false without sending when no agent is running or it cannot take clipboard requests.
// Callers then end the paste themselves.
bool RedClient::send_agent_clipboard_message(uint32_t type, uint32_t size, const uint8_t* data) {
    if (!_agent_running || !agent_has_cap(AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        return false;
    }
    post_agent_message(type, data, size, true);
    return true;
}

// Answers a guest's clipboard request with an empty clipboard. The answer is a complete agent
// message sent raw in slices, so that it can wait for tokens.
void RedClient::send_agent_clipboard_notify_message(uint32_t size, uint32_t type, const uint8_t* data) {
    if (!_agent_running || !agent_has_cap(AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        return;
    }
    // Only one answer is held at a time. A request that arrives while an answer is still pending
    // gets no answer of its own.
    if (!_clipboard_pending.empty()) {
        LOG_DEBUG("clipboard change is already pending");
        return;
    }
    // The client never owns the clipboard: the guest gets an empty answer.
    LOG_WARN("received clipboard data from client while clipboard is not owned by client");
    // The header is written by hand, matching post_agent_message: protocol 1, type, two zero
    // words, and body size 4. The body is the type GUEST_CLIPBOARD_NONE.
    std::vector<uint8_t> message;
    put32(message, 1);
    put32(message, AGENT_CLIPBOARD);
    put32(message, 0);
    put32(message, 0);
    put32(message, 4);
    put32(message, GUEST_CLIPBOARD_NONE);
    _clipboard_pending.swap(message);
    _clipboard_pending_sent = 0;
    // With no tokens, the answer waits until handle_agent_tokens grants more.
    if (_agent_tokens > 0) {
        send_agent_clipboard_chunks();
    }
}

// Each slice is a bare main-channel message with no agent header of its own, and each one costs a
// token.
void RedClient::send_agent_clipboard_chunks() {
    while (_agent_tokens > 0 && _clipboard_pending_sent < _clipboard_pending.size()) {
        // For example, a pending 24-byte answer goes out as one slice. Anything over 2048 bytes
        // would be split across several slices and several tokens.
        size_t n = std::min<size_t>(CLIPBOARD_CHUNK, _clipboard_pending.size() - _clipboard_pending_sent);
        Message* message = new Message(MSGC_MAIN_AGENT_DATA);
        uint8_t* out = spice_marshaller_reserve(message->marshaller(), n);
        memcpy(out, _clipboard_pending.data() + _clipboard_pending_sent, n);
        _agent_tokens--;
        post_message(message);
        _clipboard_pending_sent += n;
    }
    // Once every byte is sent, the buffer is emptied. That lets
    // send_agent_clipboard_notify_message accept the next answer.
    if (_clipboard_pending_sent == _clipboard_pending.size()) {
        _clipboard_pending.clear();
        _clipboard_pending_sent = 0;
    }
}

// Delivers the guest's clipboard data to the local paste that asked for it, on the main channel's
// thread.
void RedClient::on_agent_clipboard(const uint8_t* body, uint32_t size) {
    // A grab still queued is applied first, so data that follows a grab in the same chunk finds
    // the guest as owner.
    apply_clipboard_owner_change();
    PlatformClipboard* board = clipboard();
    AgentClipboard data;
    parse_agent_clipboard(body, size, &data);
    uint32_t type = data.type;
    // Data the guest sends while it does not own the clipboard is dropped. The event is still set
    // so a waiting paste returns.
    if (!board || board->get_clipboard_owner() != CLIPBOARD_OWNER_GUEST) {
        LOG_WARN("received clipboard data from guest while clipboard is not owned by guest");
        if (HANDLE event = Platform::clipboard_event()) {
            SetEvent(event);
        }
        return;
    }
    // A type of none means the guest had nothing to give. The paste is woken without data.
    if (type == GUEST_CLIPBOARD_NONE) {
        if (HANDLE event = Platform::clipboard_event()) {
            SetEvent(event);
        }
        return;
    }
    // Body bytes after the type are handed to the local clipboard as data.size bytes.
    board->on_clipboard_notify(type, data.data, data.size);
}

// The guest's types are only staged here. The platform clipboard sees them when
// apply_clipboard_owner_change runs.
void RedClient::on_agent_clipboard_grab(const uint8_t* body, uint32_t size) {
    _clipboard_change_types = parse_agent_clipboard_grab(body, size);
    _clipboard_change = CLIPBOARD_GRABBED;
    post_clipboard_owner_change();
}

// The client never owns the clipboard, so every guest request is answered with the empty type
// through the same queued path as a local notify.
void RedClient::on_agent_clipboard_request(const uint8_t* body, uint32_t size) {
    LOG_WARN("received clipboard req from guest while clipboard is not owned by client");
    on_clipboard_notify(GUEST_CLIPBOARD_NONE, nullptr, 0);
}

// A release discards any types staged by an earlier grab that has not been applied yet.
void RedClient::on_agent_clipboard_release() {
    _clipboard_change_types.clear();
    _clipboard_change = CLIPBOARD_RELEASED;
    post_clipboard_owner_change();
}

void RedClient::post_clipboard_owner_change() {
    // One queued event is enough. It applies whichever change is latest when it runs, so a grab
    // followed by a release before it runs applies only the release.
    if (_clipboard_change_posted) {
        return;
    }
    _clipboard_change_posted = true;
    ClipboardOwnerEvent* event = new ClipboardOwnerEvent(*this);
    get_process_loop().push_event(event);
    event->unref();
}

void RedClient::apply_clipboard_owner_change() {
    // The change is taken and cleared before it is acted on, so each grab or release is applied
    // only once, whichever path reaches it first.
    ClipboardChange change = _clipboard_change;
    _clipboard_change = CLIPBOARD_UNCHANGED;
    PlatformClipboard* board = clipboard();
    // A grab's types are moved out, leaving the staging list empty. Without a clipboard they are
    // dropped.
    if (change == CLIPBOARD_GRABBED) {
        std::vector<uint32_t> types;
        types.swap(_clipboard_change_types);
        if (board) {
            board->on_clipboard_grab(types.data(), uint32_t(types.size()));
        }
    } else if (change == CLIPBOARD_RELEASED) {
        // A release clears ownership only if the guest holds the clipboard. Otherwise it is only
        // logged.
        if (board && board->get_clipboard_owner() == CLIPBOARD_OWNER_GUEST) {
            board->set_clipboard_owner(CLIPBOARD_OWNER_NONE);
            return;
        }
        LOG_INFO("received clipboard release from guest while clipboard is not owned by guest");
    }
}
