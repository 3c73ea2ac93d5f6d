/*
 * Links a channel's connection to the server and keeps what the link learns: the client's
 * capability words, the server's words, and the server's protocol version. connect chooses the
 * protocol (2 first, then 1 after a version mismatch when none was asked for). connect_and_link
 * tries the unsecure port before the secure one. link sends the link message, checks the reply's
 * bounds, stores the server's capabilities under _caps_lock and sends the password encrypted with
 * the reply's public key. Capability sets are vectors of 32-bit words, read and written only under
 * _caps_lock. Three process-wide flags record whether any channel linked, whether a channel
 * connected unsecured, and whether the main channel's server offers the client ping.
 */
#include "transport/channel/red_channel_base.h"

#include "runtime/log.h"
#include "transport/protocol/server_messages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// The sent header and the reply header both start with this word; a reply with any other first
// word ends the link.
const uint32_t kLinkMagic = 0x51444552;  // "REDQ"

// Offsets in the link reply body.
const size_t kReplyPubKey = 4;
// These are read only after the reply is known to hold at least SPICE_LINK_REPLY_SIZE bytes.
const size_t kReplyCommonCount = 166;
const size_t kReplyChannelCount = 170;
const size_t kReplyCapsOffset = 174;

// Set by connect_and_link as soon as an unsecure socket connects, before its link; any thread
// reads it through channel_connected_unsecure.
std::atomic<bool> g_connected_unsecure(false);
// Set each time a channel's connect returns with its link done.
std::atomic<bool> g_any_connected(false);
// Rewritten at each main channel link from the server's channel caps.
std::atomic<bool> g_main_takes_ping(false);

// Little-endian: 0x01020304 appends the bytes 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// The inverse of put32; the caller must have four readable bytes at p.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char* link_error_text(uint32_t error) {
    static const char* const texts[] = {
        "no error",
        "general error",
        "invalid magic",
        "invalid data",
        "version mismatch",
        "need secured connection",
        "need unsecured connection",
        "permission denied",
        "bad connection id",
        "channel not available",
    };
    // Codes 0 to 9 index the table; a larger code gets no text, so the log line still shows only
    // its number.
    return error < sizeof(texts) / sizeof(texts[0]) ? texts[error] : "";
}

// Deleters for unique_ptr, so the key and the context are freed on every throw in send_password.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

// Bits count from word 0: bit 33 is word 1 with mask 1 << 1. A bit past the last word reads as
// absent, so a shorter set from the peer counts as zeros.
bool caps_has(const ChannelCaps& caps, uint32_t bit) {
    size_t word = bit / 32;
    return word < caps.size() && (caps[word] & (1u << (bit % 32)));
}

// Grows the set with zero words as needed: setting bit 70 on a one-word set resizes it to three
// words and sets bit 6 of word 2.
void caps_set(ChannelCaps& caps, uint32_t bit) {
    size_t word = bit / 32;
    if (caps.size() <= word) {
        caps.resize(word + 1, 0);
    }
    caps[word] |= 1u << (bit % 32);
}

namespace {

// The channel capability bits that only the maker's server announces, by channel type.
bool has_maker_channel_caps(uint8_t type, const ChannelCaps& caps) {
    switch (type) {
        case SPICE_CHANNEL_MAIN:
            return caps_has(caps, SPICE_MAIN_CAP_CLIENT_PING) || caps_has(caps, 17);  // 17: the video plug-in
        case SPICE_CHANNEL_DISPLAY:
            // Bits 32 and up: the compact encoding, the video plug-in and the maker's other display
            // additions.
            for (size_t word = 1; word < caps.size(); word++) {
                if (caps[word]) {
                    return true;
                }
            }
            return false;
        case SPICE_CHANNEL_PLAYBACK:
            return caps_has(caps, 4) || caps_has(caps, 5);  // 448-sample frames, lossy audio
        case SPICE_CHANNEL_RECORD:
            return caps_has(caps, 3);  // lossy recording
        case SPICE_CHANNEL_USBREDIR:
            return caps_has(caps, 10);  // LZ4 data
        default:
            return false;
    }
}

}  // namespace

const char* channel_type_name(uint8_t type) {
    switch (type) {
        case SPICE_CHANNEL_MAIN:
            return "主通道()";
        case SPICE_CHANNEL_DISPLAY:
            return "显示通道";
        case SPICE_CHANNEL_INPUTS:
            return "输入通道";
        case SPICE_CHANNEL_CURSOR:
            return "光标通道";
        case SPICE_CHANNEL_PLAYBACK:
            return "播音通道";
        case SPICE_CHANNEL_RECORD:
            return "录音通道";
        case SPICE_CHANNEL_TUNNEL:
            return "CHANNEL_TUNNEL";
        case SPICE_CHANNEL_SMARTCARD:
            return "CHANNEL_SMARTCARD";
        case SPICE_CHANNEL_USBREDIR:
            return "USB通道";
        case SPICE_CHANNEL_PORT:
            return "CHANNEL_PORT";
        default:
            return "CHANNEL_UNKNOWN";
    }
}

bool any_channel_connected() {
    return g_any_connected;
}

bool channel_connected_unsecure() {
    return g_connected_unsecure;
}

bool main_channel_takes_ping() {
    return g_main_takes_ping;
}

// The remote version stays 0 and the remote caps stay empty until a link fills them.
RedChannelBase::RedChannelBase(uint8_t type, uint8_t id, const ChannelCaps& common_caps,
                               const ChannelCaps& caps)
    : _type(type),
      _id(id),
      _common_caps(common_caps),
      _caps(caps),
      _remote_major(0),
      _remote_minor(0),
      _opt_wan(false) {}

RedChannelBase::~RedChannelBase() {}

// Returns a copy taken under the lock, so the caller's set does not change while a link or a
// set_cap runs.
ChannelCaps RedChannelBase::get_common_caps() const {
    Lock lock(_caps_lock);
    return _common_caps;
}

ChannelCaps RedChannelBase::get_caps() const {
    Lock lock(_caps_lock);
    return _caps;
}

void RedChannelBase::set_common_cap(uint32_t bit) {
    Lock lock(_caps_lock);
    caps_set(_common_caps, bit);
}

void RedChannelBase::set_cap(uint32_t bit) {
    Lock lock(_caps_lock);
    caps_set(_caps, bit);
}

namespace {

// Replaces a whole word, unlike caps_set; when the set grows, the words between its old end and
// word are zero.
void set_word(ChannelCaps& caps, size_t word, uint32_t value) {
    if (caps.size() <= word) {
        caps.resize(word + 1, 0);
    }
    caps[word] = value;
}

}  // namespace

void RedChannelBase::set_common_cap_word(size_t word, uint32_t value) {
    Lock lock(_caps_lock);
    set_word(_common_caps, word, value);
}

void RedChannelBase::set_cap_word(size_t word, uint32_t value) {
    Lock lock(_caps_lock);
    set_word(_caps, word, value);
}

ChannelCaps RedChannelBase::get_remote_common_caps() const {
    Lock lock(_caps_lock);
    return _remote_common_caps;
}

ChannelCaps RedChannelBase::get_remote_caps() const {
    Lock lock(_caps_lock);
    return _remote_caps;
}

bool RedChannelBase::peer_has_capability(uint32_t cap) const {
    Lock lock(_caps_lock);
    return caps_has(_remote_caps, cap);
}

bool RedChannelBase::peer_has_common_capability(uint32_t cap) const {
    Lock lock(_caps_lock);
    return caps_has(_remote_common_caps, cap);
}

// A cap counts only when the client asked for it and the server announced it.
bool RedChannelBase::capability_negotiated(uint32_t cap) const {
    Lock lock(_caps_lock);
    return caps_has(_caps, cap) && caps_has(_remote_caps, cap);
}

// Exchanges the peer connection, the server's version and its caps with other, so each channel
// object now holds what the other's link learned.
void RedChannelBase::swap(RedChannelBase* other) {
    RedPeer::swap(other);
    _remote_major = other->_remote_major.exchange(_remote_major);
    _remote_minor = other->_remote_minor.exchange(_remote_minor);
    // What the channel may send follows the server it now talks to (peer_is_maker). Both locks, always in
    // the same order, so that neither side is seen without words.
    Mutex& first = this < other ? _caps_lock : other->_caps_lock;
    Mutex& second = this < other ? other->_caps_lock : _caps_lock;
    Lock lock_first(first);
    Lock lock_second(second);
    std::swap(_remote_common_caps, other->_remote_common_caps);
    std::swap(_remote_caps, other->_remote_caps);
}

// Any nonzero remote common word past word 0 marks the maker's server; otherwise the channel
// type's own maker bits decide.
bool RedChannelBase::peer_is_maker() {
    Lock lock(_caps_lock);
    for (size_t word = 1; word < _remote_common_caps.size(); word++) {
        if (_remote_common_caps[word]) {
            return true;
        }
    }
    return has_maker_channel_caps(_type, _remote_caps);
}

// The socket blocks during the link, so a short count only comes from a peer that changed mode under us.
void RedChannelBase::send_all(const uint8_t* data, size_t size) {
    if (send(data, uint32_t(size)) != size) {
        THROW_ERR(SPICEC_ERROR_CODE_SEND_FAILED, "link: short send");
    }
}

void RedChannelBase::receive_all(uint8_t* data, size_t size) {
    uint32_t got = receive(data, uint32_t(size));
    if (got != size) {
        // The connection's end behind the bytes read is the failure, as it is without bytes before it.
        if (end_pending()) {
            receive(data + got, uint32_t(size - got));
        }
        THROW_ERR(SPICEC_ERROR_CODE_RECV_FAILED, "link: short receive");
    }
}

void RedChannelBase::link_in_time(int protocol, uint32_t connection_id, const char* password,
                                  uint64_t vm_id) {
    try {
        link(protocol, connection_id, password, vm_id);
    } catch (Exception&) {
        // Whatever read or write the deadline broke, the link failed for want of an answer.
        check_link_deadline();
        throw;
    }
    // The deadline may have shut the connection down just as the last answer came.
    check_link_deadline();
}

// Protocol 1 asks for version 1.3 and protocol 2 for 2.2; only the major number must match the
// reply.
void RedChannelBase::link(int protocol, uint32_t connection_id, const char* password, uint64_t vm_id) {
    uint32_t major;
    uint32_t minor;
    if (protocol == 1) {
        major = 1;
        minor = 3;
    } else if (protocol == 2) {
        major = 2;
        minor = 2;
    } else {
        THROW("unsupported protocol version(%d) specified", protocol);
    }
    // Linked stays false until the server's final result word is 0, so any throw below leaves it
    // false.
    set_linked(false);

    if (_type == SPICE_CHANNEL_MAIN) {
        LOG_INFO("vm_id %" PRIu64, vm_id);
        set_common_cap(SPICE_COMMON_CAP_MAKER);
        set_common_cap(SPICE_COMMON_CAP_MAKER_VM_ID);
        // The 64-bit vm_id travels as common words 4 (low half) and 5 (high half): 0x100000002
        // gives 2 and 1.
        set_common_cap_word(4, uint32_t(vm_id));
        set_common_cap_word(5, uint32_t(vm_id >> 32));
    } else if (_type == SPICE_CHANNEL_DISPLAY) {
        LOG_INFO("enable opt wan %d", int(_link_opt_wan_display));
        if (_link_opt_wan) {
            set_common_cap_word(6, 1);
        }
    }

    // These snapshots are taken after the words above are set, so the counts and the words sent
    // agree.
    const ChannelCaps common_caps = get_common_caps();
    const ChannelCaps caps = get_caps();
    std::vector<uint8_t> out;
    uint32_t caps_count = uint32_t(common_caps.size() + caps.size());
    put32(out, kLinkMagic);
    put32(out, major);
    put32(out, minor);
    // The size covers the fixed message part and every caps word: two common words and one channel
    // word give SPICE_LINK_MESS_SIZE + 12.
    put32(out, SPICE_LINK_MESS_SIZE + 4 * caps_count);
    put32(out, connection_id);
    out.push_back(_type);
    out.push_back(_id);
    put32(out, uint32_t(common_caps.size()));
    put32(out, uint32_t(caps.size()));
    // The caps offset is SPICE_LINK_MESS_SIZE, so the caps words must follow the fixed fields
    // directly, as they are appended next.
    put32(out, SPICE_LINK_MESS_SIZE);
    for (uint32_t word : common_caps) {
        put32(out, word);
    }
    for (uint32_t word : caps) {
        put32(out, word);
    }
    send_all(out.data(), out.size());

    uint8_t header[SPICE_LINK_HEADER_SIZE];
    receive_all(header, sizeof(header));
    if (get32(header) != kLinkMagic) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "bad magic:%x", get32(header));
    }
    // Only the major number is compared; the minor is stored as the server sent it.
    if (get32(header + 4) != major) {
        THROW_ERR(SPICEC_ERROR_CODE_VERSION_MISMATCH, "version mismatch: expect %u got %u", major,
                  get32(header + 4));
    }
    _remote_major = int(get32(header + 4));
    _remote_minor = int(get32(header + 8));
    uint32_t size = get32(header + 12);
    // Bounds the allocation of the reply below before any of it is read.
    if (size > SPICE_LINK_REPLY_MAX_SIZE) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "link reply of %u bytes", size);
    }

    std::vector<uint8_t> reply(size);
    receive_all(reply.data(), size);
    // A nonzero first word is the server's error, reported even when the reply is too short for
    // the rest.
    if (size >= 4 && get32(&reply[0]) != 0) {
        uint32_t error = get32(&reply[0]);
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "connect error %u - %s", error, link_error_text(error));
    }
    if (size < SPICE_LINK_REPLY_SIZE) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "access violation");
    }
    // These are 64-bit so the bound below cannot wrap: counts of 2^31 each give 4 * 2^32, which is
    // 0 in 32 bits and would pass the check.
    uint64_t common_count = get32(&reply[kReplyCommonCount]);
    uint64_t channel_count = get32(&reply[kReplyChannelCount]);
    uint64_t caps_offset = get32(&reply[kReplyCapsOffset]);
    if (caps_offset + 4 * (common_count + channel_count) > size) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "access violation");
    }
    const uint8_t* words = &reply[caps_offset];
    ChannelCaps remote_common_caps;
    ChannelCaps remote_caps;
    for (uint64_t i = 0; i < common_count; i++) {
        remote_common_caps.push_back(get32(words + 4 * i));
    }
    for (uint64_t i = 0; i < channel_count; i++) {
        remote_caps.push_back(get32(words + 4 * (common_count + i)));
    }
    {
        // Swapped in under the lock in one step, so a reader sees either the old pair of sets or
        // the new one.
        Lock lock(_caps_lock);
        _remote_common_caps.swap(remote_common_caps);
        _remote_caps.swap(remote_caps);
    }
    // Every message after the link is framed with the 6-byte header; a server that would send the full one
    // cannot be understood, so it is refused here rather than misread later.
    if (!peer_has_common_capability(SPICE_COMMON_CAP_MINI_HEADER)) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "server does not support the mini header");
    }

    // opt_wan holds for the display only when both sides have compact draws.
    if (_type == SPICE_CHANNEL_DISPLAY) {
        _opt_wan = capability_negotiated(SPICE_DISPLAY_CAP_COMPACT_DRAWS);
    } else if (_type == SPICE_CHANNEL_MAIN) {
        g_main_takes_ping = peer_has_capability(SPICE_MAIN_CAP_CLIENT_PING);
    }
    on_link_reponse();

    // The password goes out only after every reply check has passed.
    send_password(&reply[kReplyPubKey], password);

    uint8_t result[4];
    receive_all(result, sizeof(result));
    // A nonzero result word refuses the link after the password was sent.
    if (get32(result) != 0) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "connect failed %u", get32(result));
    }
    set_linked(true);
}

// The password with its terminating NUL, RSA-OAEP (SHA-1) under the key of the reply.
void RedChannelBase::send_password(const uint8_t* public_key, const char* password) {
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy.
    const unsigned char* der = public_key;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &der, SPICE_LINK_PUBKEY_SIZE));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        THROW("server public key is not an RSA key");
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    const unsigned char* plain = reinterpret_cast<const unsigned char*>(password);
    // The terminating NUL is counted, so "abc" encrypts 4 bytes.
    size_t plain_size = strlen(password) + 1;
    size_t size = 0;
    // The first EVP_PKEY_encrypt, with no output buffer, only sets size to the ciphertext's length
    // for the allocation below.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain, plain_size) <= 0) {
        THROW("could not encrypt password");
    }
    std::vector<uint8_t> secret(size);
    if (EVP_PKEY_encrypt(ctx.get(), secret.data(), &size, plain, plain_size) <= 0) {
        THROW("could not encrypt password");
    }
    // The ciphertext is wiped whether the send throws or not.
    try {
        send_all(secret.data(), size);
    } catch (...) {
        OPENSSL_cleanse(secret.data(), secret.size());
        throw;
    }
    OPENSSL_cleanse(secret.data(), secret.size());
}

void RedChannelBase::connect(const ConnectionOptions& options, uint32_t connection_id, const char* host,
                             const char* password, uint64_t vm_id) {
    _link_opt_wan = options.opt_wan;
    _link_opt_wan_display = options.opt_wan_display;
    // Protocol 0 means automatic: the first try is at 2.
    int protocol = options.protocol == 0 ? 2 : options.protocol;
    for (;;) {
        // True only for the automatic first try at 2. At protocol 1 it is false and a mismatch
        // rethrows, so the loop runs at most twice.
        bool fall_back_follows = protocol == 2 && options.protocol == 0;
        try {
            connect_and_link(options, protocol, connection_id, host, password, vm_id, fall_back_follows);
            g_any_connected = true;
            return;
        } catch (Exception& e) {
            if (e.get_error_code() != SPICEC_ERROR_CODE_VERSION_MISMATCH || !fall_back_follows) {
                throw;
            }
            // The failed socket is closed before the retry at protocol 1 opens a new one.
            close();
            protocol = 1;
        }
    }
}

void RedChannelBase::connect_and_link(const ConnectionOptions& options, int protocol, uint32_t connection_id,
                                      const char* host, const char* password, uint64_t vm_id,
                                      bool fall_back_follows) {
    // The unsecure port comes first when allowed; a failure other than a version mismatch goes on
    // to the secure port when that is allowed.
    if (options.allow_unsecure()) {
        try {
            connect_unsecure(options.road, host, options.unsecure_port);
            g_connected_unsecure = true;
            LOG_INFO("%s(id:%u) 连接成功(%s:%u)", channel_type_name(_type), _id, host, options.unsecure_port);
            before_send_link_msg();
            link_in_time(protocol, connection_id, password, vm_id);
            return;
        } catch (Exception& e) {
            LOG_ERROR("catch exception: error_code:%d, error_str:%s", e.get_error_code(), e.what());
            // A version mismatch skips the secure port and goes back to connect, which may retry
            // at protocol 1.
            bool mismatch = e.get_error_code() == SPICEC_ERROR_CODE_VERSION_MISMATCH;
            if (mismatch || !options.allow_secure()) {
                // The parent client hears of a failure only when nothing else will be tried.
                if (!(mismatch && fall_back_follows)) {
                    on_connect_failed();
                }
                throw;
            }
            close();
        }
    }
    // Reached with the secure port disallowed only when the unsecure port was disallowed too; an
    // unsecure failure without a secure port has already rethrown.
    if (!options.allow_secure()) {
        THROW_ERR(SPICEC_ERROR_CODE_CONNECT_FAILED, "%s(id:%u): no port to connect to",
                  channel_type_name(_type), _id);
    }
    connect_secure(options, host);
    LOG_INFO("%s(id:%u) 安全连接成功s(%s:%u)", channel_type_name(_type), _id, host, options.secure_port);
    link_in_time(protocol, connection_id, password, vm_id);
}
