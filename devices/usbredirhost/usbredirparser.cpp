/*
 * Frames the usb-redir protocol on a byte stream in both directions. usbredirparser_do_read pulls
 * bytes through the read call-back into a header, a type header and a data buffer. It checks each
 * packet's type, direction and lengths, then hands the packet to its call-back.
 * usbredirparser_queue builds outgoing packets into a linked list that usbredirparser_do_write
 * drains through the write call-back. The header is 12 or 16 bytes depending on whether both
 * hellos announced 64-bit ids, so the peer's hello decides how later packets are framed. Rejected
 * packets are skipped by length, and repeated or impossible ones mark the stream broken until
 * usbredirparser_new_peer. The write list and hello_owed are guarded by the optional lock
 * call-backs; the receive state is not.
 */
#include "devices/usbredirhost/usbredirparser.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/usbredirhost/usb_trace.h"

namespace {

// Rejected bytes are read and thrown away in pieces of at most this size, through one heap scratch
// buffer.
constexpr uint32_t SKIP_CHUNK = 65536;

void parser_log(usbredirparser* parser, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Nothing is formatted when no log call-back is set. The text gets a fixed prefix and is cut to
// fit a 512-byte buffer.
void parser_log(usbredirparser* parser, int level, const char* format, ...) {
    if (!parser->cb.log_func) {
        return;
    }
    char text[512];
    int n = snprintf(text, sizeof(text), "usbredirparser: ");
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof(text) - n, format, args);
    va_end(args);
    parser->cb.log_func(parser->cb.priv, level, text);
}

// Locking needs both a lock object and the call-back; without either it does nothing. The same
// holds for unlock.
void lock(usbredirparser* parser) {
    if (parser->lock && parser->cb.lock_func) {
        parser->cb.lock_func(parser->lock);
    }
}

void unlock(usbredirparser* parser) {
    if (parser->lock && parser->cb.unlock_func) {
        parser->cb.unlock_func(parser->lock);
    }
}

bool is_host(const usbredirparser* parser) {
    return (parser->flags & usbredirparser_fl_usb_host) != 0;
}

// An optional feature is used only when both sides have it. While peer_caps is 0, as after
// usbredirparser_new_peer, none is.
bool both_have(const usbredirparser* parser, int cap) {
    return usbredirparser_caps_get_cap(&parser->our_caps, cap) &&
           usbredirparser_caps_get_cap(&parser->peer_caps, cap);
}

bool using_32bit_ids(const usbredirparser* parser) {
    return !both_have(parser, usb_redir_cap_64bits_ids);
}

// 12 bytes with 32-bit ids, 16 with 64-bit ids; this changes once both hellos name the 64-bit id
// cap.
uint32_t header_len(const usbredirparser* parser) {
    return using_32bit_ids(parser) ? 12 : 16;
}

// Bulk streams need the ep_info max packet size. A caps word that names the first without the
// second loses the first, and only the first 32-bit word is looked at.
void verify_caps(uint32_t* caps, const char* desc) {
    if (usbredirparser_caps_get_cap(caps, usb_redir_cap_bulk_streams) &&
        !usbredirparser_caps_get_cap(caps, usb_redir_cap_ep_info_max_packet_size)) {
        usb_trace("UsbHOST", "usbredirparser_verify_caps", USB_TRACE_E,
                  "error %s caps contains cap_bulk_streams withoutcap_ep_info_max_packet_size", desc);
        *caps &= ~(1u << usb_redir_cap_bulk_streams);
    }
}

// Type-header length of a packet type in one direction, or -1 when the type is not valid that way.
int get_type_header_len(const usbredirparser* parser, uint32_t type, bool send) {
    // True when the packet travels towards the host. A host receiving (send false) gives true, and
    // so does a non-host sending; a host sending or a non-host receiving gives false.
    const bool command_for_host = is_host(parser) ? !send : send;
    // to: valid towards the host; from: valid from the host.
    auto to_host = [&](int len) { return command_for_host ? len : -1; };
    auto from_host = [&](int len) { return command_for_host ? -1 : len; };
    switch (type) {
        case usb_redir_hello:
            return sizeof(usb_redir_hello_header);
        case usb_redir_device_connect:
            // Several type-header lengths grow with capabilities both sides have, so the framing
            // of these types changes once the peer's hello is taken.
            return from_host(both_have(parser, usb_redir_cap_connect_device_version) ? 10 : 8);
        case usb_redir_device_disconnect:
            return from_host(0);
        case usb_redir_reset:
            return to_host(0);
        case usb_redir_interface_info:
            return from_host(sizeof(usb_redir_interface_info_header));
        case usb_redir_ep_info:
            if (both_have(parser, usb_redir_cap_bulk_streams)) {
                return from_host(288);
            }
            return from_host(both_have(parser, usb_redir_cap_ep_info_max_packet_size) ? 160 : 96);
        case usb_redir_set_configuration:
            return to_host(1);
        case usb_redir_get_configuration:
            return to_host(0);
        case usb_redir_configuration_status:
            return from_host(2);
        case usb_redir_set_alt_setting:
            return to_host(2);
        case usb_redir_get_alt_setting:
            return to_host(1);
        case usb_redir_alt_setting_status:
            return from_host(3);
        case usb_redir_start_iso_stream:
            return to_host(3);
        case usb_redir_stop_iso_stream:
            return to_host(1);
        case usb_redir_iso_stream_status:
            return from_host(2);
        case usb_redir_start_interrupt_receiving:
        case usb_redir_stop_interrupt_receiving:
            return to_host(1);
        case usb_redir_interrupt_receiving_status:
            return from_host(2);
        case usb_redir_alloc_bulk_streams:
            return to_host(8);
        case usb_redir_free_bulk_streams:
            return to_host(4);
        case usb_redir_bulk_streams_status:
            return from_host(9);
        case usb_redir_cancel_data_packet:
        case usb_redir_filter_reject:
            return to_host(0);
        // filter_filter, control, bulk, iso, interrupt and acc packets are valid in both
        // directions here.
        case usb_redir_filter_filter:
            return 0;
        case usb_redir_device_disconnect_ack:
            return to_host(0);
        case usb_redir_start_bulk_receiving:
            return to_host(10);
        case usb_redir_stop_bulk_receiving:
            return to_host(5);
        case usb_redir_bulk_receiving_status:
            return from_host(6);
        case usb_redir_control_packet:
            return 10;
        case usb_redir_bulk_packet:
            return both_have(parser, usb_redir_cap_32bits_bulk_length) ? 10 : 8;
        case usb_redir_iso_packet:
        case usb_redir_interrupt_packet:
            return 4;
        case usb_redir_buffered_bulk_packet:
            return from_host(10);
        case usb_redir_acc_packet:
            return sizeof(usb_redir_acc_packet_header);
        default:
            return -1;
    }
}

// Only hello, filter_filter and the data packet types from control to buffered bulk may carry
// bytes after the type header. The range test relies on those types being numbered contiguously.
bool type_has_data(uint32_t type) {
    return type == usb_redir_hello || type == usb_redir_filter_filter ||
           (type >= usb_redir_control_packet && type <= usb_redir_buffered_bulk_packet);
}

bool is_data_packet(uint32_t type) {
    return type >= usb_redir_control_packet && type <= usb_redir_buffered_bulk_packet;
}

// The most data a packet of this type can carry after its type header, in whichever direction it travels: an
// announced length beyond it cannot belong to such a packet.
uint32_t max_data_len(uint32_t type, uint32_t type_header_len) {
    switch (type) {
        case usb_redir_hello:
            // For hello the bound is the whole packet's, so the type header is taken off it.
            return USBREDIRPARSER_MAX_HELLO - type_header_len;
        case usb_redir_filter_filter:
            return USBREDIRPARSER_MAX_FILTER;
        case usb_redir_acc_packet:  // its payload, which only ever travels from the host
            return USB_REDIR_MAX_TRANSFER;
        default:
            return type_has_data(type) ? USB_REDIR_MAX_TRANSFER : 0;
    }
}

bool verify_bulk_recv_cap(const uint32_t* caps) {
    if (!usbredirparser_caps_get_cap(caps, usb_redir_cap_bulk_receiving)) {
        usb_trace("UsbHOST", "usbredirparser_verify_bulk_recv_cap", USB_TRACE_E,
                  "error bulk_receiving without cap_bulk_receiving");
        return false;
    }
    return true;
}

#define VERIFY_ERROR(...) usb_trace("UsbHOST", "usbredirparser_verify_type_header", USB_TRACE_E, __VA_ARGS__)

bool verify_type_header(usbredirparser* parser, uint32_t type, const void* header, const uint8_t* data,
                        uint32_t data_len, bool send) {
    // When sending, the peer's caps decide whether it can take the packet; when receiving, ours
    // do.
    const uint32_t* caps = send ? &parser->peer_caps : &parser->our_caps;
    const bool command_for_host = is_host(parser) ? !send : send;
    uint32_t length = 0;
    uint8_t ep = 0;

    // Non-data types return from inside the switch. The five data packet types break out with
    // their announced length and endpoint for the direction checks below.
    switch (type) {
        case usb_redir_interface_info: {
            auto* h = static_cast<const usb_redir_interface_info_header*>(header);
            if (h->interface_count > 32) {
                VERIFY_ERROR("error interface_count > 32");
                return false;
            }
            return true;
        }
        case usb_redir_start_interrupt_receiving: {
            auto* h = static_cast<const usb_redir_start_interrupt_receiving_header*>(header);
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("start int receiving on non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_stop_interrupt_receiving: {
            auto* h = static_cast<const usb_redir_stop_interrupt_receiving_header*>(header);
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("stop int receiving on non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_interrupt_receiving_status: {
            auto* h = static_cast<const usb_redir_interrupt_receiving_status_header*>(header);
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("int receiving status for non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_filter_reject:
            if (!usbredirparser_caps_get_cap(caps, usb_redir_cap_filter)) {
                VERIFY_ERROR("error filter_reject without cap_filter");
                return false;
            }
            return true;
        case usb_redir_filter_filter:
            if (!usbredirparser_caps_get_cap(caps, usb_redir_cap_filter)) {
                VERIFY_ERROR("error filter_filter without cap_filter");
                return false;
            }
            if (!data || data_len == 0) {
                VERIFY_ERROR("error filter_filter without data");
                return false;
            }
            // The trailing 0 is what lets call_type_func read the data as a C string.
            if (data[data_len - 1] != 0) {
                VERIFY_ERROR("error non 0 terminated filter_filter data");
                return false;
            }
            return true;
        case usb_redir_device_disconnect_ack:
            if (!usbredirparser_caps_get_cap(caps, usb_redir_cap_device_disconnect_ack)) {
                VERIFY_ERROR("error device_disconnect_ack without cap_device_disconnect_ack");
                return false;
            }
            return true;
        case usb_redir_start_bulk_receiving: {
            auto* h = static_cast<const usb_redir_start_bulk_receiving_header*>(header);
            if (!verify_bulk_recv_cap(caps)) {
                return false;
            }
            if (h->bytes_per_transfer > USB_REDIR_MAX_TRANSFER) {
                VERIFY_ERROR("start bulk receiving length exceeds limits %u > %u", h->bytes_per_transfer,
                             USB_REDIR_MAX_TRANSFER);
                return false;
            }
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("start bulk receiving on non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_stop_bulk_receiving: {
            auto* h = static_cast<const usb_redir_stop_bulk_receiving_header*>(header);
            if (!verify_bulk_recv_cap(caps)) {
                return false;
            }
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("stop bulk receiving on non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_bulk_receiving_status: {
            auto* h = static_cast<const usb_redir_bulk_receiving_status_header*>(header);
            if (!verify_bulk_recv_cap(caps)) {
                return false;
            }
            if (!(h->endpoint & 0x80)) {
                VERIFY_ERROR("bulk receiving status for non input ep %02x", h->endpoint);
                return false;
            }
            return true;
        }
        case usb_redir_control_packet: {
            auto* h = static_cast<const usb_redir_control_packet_header*>(header);
            length = h->length;
            ep = h->endpoint;
            break;
        }
        case usb_redir_bulk_packet: {
            auto* h = static_cast<const usb_redir_bulk_packet_header*>(header);
            length = h->length;
            if (both_have(parser, usb_redir_cap_32bits_bulk_length)) {
                // With the 32-bit length cap, length_high supplies the top 16 bits: length 0 with
                // length_high 1 means 65536 bytes.
                length |= static_cast<uint32_t>(h->length_high) << 16;
            }
            ep = h->endpoint;
            if (length > USB_REDIR_MAX_TRANSFER) {
                VERIFY_ERROR("bulk transfer length exceeds limits %u > %u", length, USB_REDIR_MAX_TRANSFER);
                return false;
            }
            usb_trace("UsbHOST", "usbredirparser_verify_type_header", USB_TRACE_D,
                      "qvn bulk send length %u, ep %02x", length, ep);
            break;
        }
        case usb_redir_iso_packet: {
            auto* h = static_cast<const usb_redir_iso_packet_header*>(header);
            length = h->length;
            ep = h->endpoint;
            break;
        }
        case usb_redir_interrupt_packet: {
            auto* h = static_cast<const usb_redir_interrupt_packet_header*>(header);
            length = h->length;
            ep = h->endpoint;
            break;
        }
        case usb_redir_buffered_bulk_packet: {
            auto* h = static_cast<const usb_redir_buffered_bulk_packet_header*>(header);
            if (!verify_bulk_recv_cap(caps)) {
                return false;
            }
            length = h->length;
            ep = h->endpoint;
            if (length > USB_REDIR_MAX_TRANSFER) {
                VERIFY_ERROR("buffered bulk transfer length exceeds limits %u > %u", length,
                             USB_REDIR_MAX_TRANSFER);
                return false;
            }
            usb_trace("UsbHOST", "usbredirparser_verify_type_header", USB_TRACE_D,
                      "qvn bulk lentgh %u endpoint %d cmd_for_host %d ", length, ep, command_for_host);
            break;
        }
        case usb_redir_acc_packet:
            usb_trace("UsbHOST", "usbredirparser_verify_type_header", USB_TRACE_I,
                      "usb_redir_acc_packet unimplent");
            return true;
        default:
            return true;
    }

    // The data packets: data travels with OUT requests and IN replies only.
    const bool expect_data = ((ep & 0x80) != 0) != command_for_host;
    if (expect_data) {
        if (data_len != length) {
            VERIFY_ERROR("error data len %u != header len %u ep %02X type %u", data_len, length, ep, type);
            return false;
        }
        return true;
    }
    // A packet with no data must have both a null pointer and a zero length. start_data passes
    // null whenever no data is announced, so a request passes here.
    if (data || data_len != 0) {
        VERIFY_ERROR("error type %u [send: %d] unexpected extra data ep %02X, data %p, data_len %u", type,
                     send, ep, static_cast<const void*>(data), data_len);
        usb_trace("UsbHOST", "MyDebug", USB_TRACE_D, "error of control!");
        return false;
    }
    // A data-less iso or buffered bulk packet is never valid. A data-less interrupt packet is
    // valid only when travelling away from the host.
    switch (type) {
        case usb_redir_iso_packet:
            VERIFY_ERROR("error iso packet send in wrong direction");
            return false;
        case usb_redir_interrupt_packet:
            if (command_for_host) {
                VERIFY_ERROR("error interrupt packet send in wrong direction");
                return false;
            }
            return true;
        case usb_redir_buffered_bulk_packet:
            VERIFY_ERROR("error buffered bulk packet send in wrong direction");
            return false;
        default:
            return true;
    }
}

// Takes the peer's hello as the first of a stream: its acceleration version and capability word.
void take_hello(usbredirparser* parser, const usb_redir_hello_header* hello, const uint8_t* data,
                uint32_t data_len) {
    char text[64];
    // At most 63 bytes of the version text are copied, and the copy is always terminated.
    memcpy(text, hello->version, 63);
    text[63] = 0;
    const uint8_t* acc = reinterpret_cast<const uint8_t*>(hello->version) + 60;
    // The acceleration version sits in bytes 60 to 63 of the version field. It is kept only when
    // its first byte is 0 and its second is not; otherwise it is zeroed.
    if (acc[0] == 0 && acc[1] != 0) {
        memcpy(parser->peer_acc_version, acc, 4);
    } else {
        memset(parser->peer_acc_version, 0, 4);
    }
    usb_trace("UsbHOST", "usbredirparser_handle_hello", USB_TRACE_I,
              "Peer usbacc version: (none)%d, (major.minor.release)%d.%d.%d", parser->peer_acc_version[0],
              parser->peer_acc_version[1], parser->peer_acc_version[2], parser->peer_acc_version[3]);
    uint32_t caps = 0;
    // The caps word is read only when at least 4 data bytes came; a shorter hello leaves the peer
    // with no caps.
    if (data_len >= 4) {
        memcpy(&caps, data, 4);
    }
    verify_caps(&caps, "peer");
    parser->peer_caps = caps;
    // From here header_len and the type-header lengths follow the peer's caps for every later
    // packet.
    parser->have_peer_caps = 1;
    usb_trace("UsbHOST", "usbredirparser_handle_hello", USB_TRACE_I,
              "Peer version: %s, peer %x, using %d-bits ids", text, parser->peer_caps,
              using_32bit_ids(parser) ? 32 : 64);
}

void queue_owed_hello(usbredirparser* parser);

// A first hello first puts our owed hello (for a new peer) at the head of the queue, then takes
// the peer's. A later hello goes to peer_restart_func, or is ignored when there is none.
void handle_hello(usbredirparser* parser, usb_redir_hello_header* hello, uint8_t* data, uint32_t data_len) {
    if (parser->have_peer_caps) {
        if (!parser->cb.peer_restart_func) {
            usb_trace("UsbHOST", "usbredirparser_handle_hello", USB_TRACE_E,
                      "Received second hello message, ignoring");
            return;
        }
        // A peer may start anew in a loop: each restart is traced, but what is printed of them is paced.
        // Quiet, the lines of this restart (the owner's included) go at the debug level.
        const uint32_t printed_at = parser->restart_log.logged ? parser->restart_log.state : 0;
        const uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now().time_since_epoch())
                                                          .count());
        // printed_at is taken from restart_log.state when something was logged, so the difference
        // counts the restarts the printed line covers. For example, if the last line printed at
        // restart 3 and this is restart 7, the line says 4 times.
        const uint32_t restarts = ++parser->restarts;
        UsbTraceQuiet quiet(!parser->restart_log.due(restarts, now_ms, USBREDIRPARSER_RESTART_LOG_PERIOD_MS));
        if (restarts - printed_at > 1) {
            usb_trace("UsbHOST", "usbredirparser_handle_hello", USB_TRACE_I,
                      "Received a second hello: the peer started the stream anew (%u times since this was "
                      "last printed)",
                      restarts - printed_at);
        } else {
            usb_trace("UsbHOST", "usbredirparser_handle_hello", USB_TRACE_I,
                      "Received a second hello: the peer started the stream anew");
        }
        parser->cb.peer_restart_func(parser->cb.priv, hello, data, static_cast<int>(data_len));
        return;
    }
    // hello_owed was set by usbredirparser_new_peer and holds back every write until this point.
    if (parser->hello_owed) {
        queue_owed_hello(parser);
    }
    take_hello(parser, hello, data, data_len);
    if (parser->cb.hello_func) {
        parser->cb.hello_func(parser->cb.priv, hello);
    }
}

// Hands a received, verified packet to its call-back. Takes ownership of data.
void call_type_func(usbredirparser* parser, uint8_t* data, uint32_t data_len) {
    usbredirparser_callbacks& cb = parser->cb;
    void* priv = cb.priv;
    const uint64_t id = parser->header.id;
    void* th = parser->type_header;
    const int len = static_cast<int>(data_len);  // at most 128 MiB

// A call-back that is not set is skipped without any trace.
#define CALL(fn, ...)           \
    do {                        \
        if (cb.fn) {            \
            cb.fn(__VA_ARGS__); \
        }                       \
    } while (0)
// When the call-back exists, data is nulled after the call, handing the buffer over. Without one,
// the data reaches the free at the end.
#define CALL_DATA(fn, type)                                     \
    do {                                                        \
        if (cb.fn) {                                            \
            cb.fn(priv, id, static_cast<type*>(th), data, len); \
            data = nullptr;                                     \
        }                                                       \
    } while (0)

    switch (parser->header.type) {
        case usb_redir_hello:
            handle_hello(parser, static_cast<usb_redir_hello_header*>(th), data, data_len);
            break;
        case usb_redir_device_connect:
            CALL(device_connect_func, priv, static_cast<usb_redir_device_connect_header*>(th));
            break;
        case usb_redir_device_disconnect:
            CALL(device_disconnect_func, priv);
            // The acknowledgement goes out whenever the peer has the cap, even when no disconnect
            // call-back is set.
            if (usbredirparser_peer_has_cap(parser, usb_redir_cap_device_disconnect_ack)) {
                usbredirparser_queue(parser, usb_redir_device_disconnect_ack, 0, nullptr, nullptr, 0);
            }
            break;
        case usb_redir_reset:
            CALL(reset_func, priv);
            break;
        case usb_redir_interface_info:
            CALL(interface_info_func, priv, static_cast<usb_redir_interface_info_header*>(th));
            break;
        case usb_redir_ep_info:
            CALL(ep_info_func, priv, static_cast<usb_redir_ep_info_header*>(th));
            break;
        case usb_redir_set_configuration:
            CALL(set_configuration_func, priv, id, static_cast<usb_redir_set_configuration_header*>(th));
            break;
        case usb_redir_get_configuration:
            CALL(get_configuration_func, priv, id);
            break;
        case usb_redir_configuration_status:
            CALL(configuration_status_func, priv, id,
                 static_cast<usb_redir_configuration_status_header*>(th));
            break;
        case usb_redir_set_alt_setting:
            CALL(set_alt_setting_func, priv, id, static_cast<usb_redir_set_alt_setting_header*>(th));
            break;
        case usb_redir_get_alt_setting:
            CALL(get_alt_setting_func, priv, id, static_cast<usb_redir_get_alt_setting_header*>(th));
            break;
        case usb_redir_alt_setting_status:
            CALL(alt_setting_status_func, priv, id, static_cast<usb_redir_alt_setting_status_header*>(th));
            break;
        case usb_redir_start_iso_stream:
            CALL(start_iso_stream_func, priv, id, static_cast<usb_redir_start_iso_stream_header*>(th));
            break;
        case usb_redir_stop_iso_stream:
            CALL(stop_iso_stream_func, priv, id, static_cast<usb_redir_stop_iso_stream_header*>(th));
            break;
        case usb_redir_iso_stream_status:
            CALL(iso_stream_status_func, priv, id, static_cast<usb_redir_iso_stream_status_header*>(th));
            break;
        case usb_redir_start_interrupt_receiving:
            CALL(start_interrupt_receiving_func, priv, id,
                 static_cast<usb_redir_start_interrupt_receiving_header*>(th));
            break;
        case usb_redir_stop_interrupt_receiving:
            CALL(stop_interrupt_receiving_func, priv, id,
                 static_cast<usb_redir_stop_interrupt_receiving_header*>(th));
            break;
        case usb_redir_interrupt_receiving_status:
            CALL(interrupt_receiving_status_func, priv, id,
                 static_cast<usb_redir_interrupt_receiving_status_header*>(th));
            break;
        case usb_redir_alloc_bulk_streams:
            CALL(alloc_bulk_streams_func, priv, id, static_cast<usb_redir_alloc_bulk_streams_header*>(th));
            break;
        case usb_redir_free_bulk_streams:
            CALL(free_bulk_streams_func, priv, id, static_cast<usb_redir_free_bulk_streams_header*>(th));
            break;
        case usb_redir_bulk_streams_status:
            CALL(bulk_streams_status_func, priv, id, static_cast<usb_redir_bulk_streams_status_header*>(th));
            break;
        case usb_redir_cancel_data_packet:
            CALL(cancel_data_packet_func, priv, id);
            break;
        case usb_redir_filter_reject:
            CALL(filter_reject_func, priv);
            break;
        // The rules array goes to the call-back or is freed here. On a parse error it is already
        // null.
        case usb_redir_filter_filter: {
            usb_redir_filter_rule* rules = nullptr;
            int count = 0;
            int r =
                usbredirparser_filter_string_to_rules(reinterpret_cast<const char*>(data), &rules, &count);
            if (r) {
                usb_trace("UsbHOST", "usbredirparser_call_type_func", USB_TRACE_E,
                          "error parsing filter (%d), ignoring filter message", r);
            } else if (cb.filter_filter_func) {
                cb.filter_filter_func(priv, rules, count);
            } else {
                free(rules);
            }
            break;
        }
        case usb_redir_device_disconnect_ack:
            CALL(device_disconnect_ack_func, priv);
            break;
        case usb_redir_start_bulk_receiving:
            CALL(start_bulk_receiving_func, priv, id,
                 static_cast<usb_redir_start_bulk_receiving_header*>(th));
            break;
        case usb_redir_stop_bulk_receiving:
            CALL(stop_bulk_receiving_func, priv, id, static_cast<usb_redir_stop_bulk_receiving_header*>(th));
            break;
        case usb_redir_bulk_receiving_status:
            CALL(bulk_receiving_status_func, priv, id,
                 static_cast<usb_redir_bulk_receiving_status_header*>(th));
            break;
        case usb_redir_control_packet:
            CALL_DATA(control_packet_func, usb_redir_control_packet_header);
            break;
        case usb_redir_bulk_packet:
            CALL_DATA(bulk_packet_func, usb_redir_bulk_packet_header);
            break;
        case usb_redir_iso_packet:
            CALL_DATA(iso_packet_func, usb_redir_iso_packet_header);
            break;
        case usb_redir_interrupt_packet:
            CALL_DATA(interrupt_packet_func, usb_redir_interrupt_packet_header);
            break;
        case usb_redir_buffered_bulk_packet:
            CALL_DATA(buffered_bulk_packet_func, usb_redir_buffered_bulk_packet_header);
            break;
        default:
            break;
    }
#undef CALL
#undef CALL_DATA
    // Frees the data when no call-back took it; hello and filter data always end here.
    free(data);
}

// Clears the receive state without freeing data: callers free parser->data first when it holds a
// buffer.
void reset_receive(usbredirparser* parser) {
    memset(&parser->header, 0, sizeof(parser->header));
    memset(parser->type_header, 0, sizeof(parser->type_header));
    parser->header_read = 0;
    parser->type_header_len = 0;
    parser->type_header_read = 0;
    parser->data = nullptr;
    parser->data_len = 0;
    parser->data_read = 0;
}

// From now on usbredirparser_do_read returns read_stream_broken at once; only
// usbredirparser_new_peer clears broken.
int stream_broken(usbredirparser* parser) {
    reset_receive(parser);
    parser->broken = 1;
    parser->to_skip = 0;
    return usbredirparser_read_stream_broken;
}

// A header whose length cannot be right for its type: where the next packet starts is no longer known.
int framing_lost(usbredirparser* parser, uint32_t type, uint32_t length) {
    usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E,
              "usb-redir stream lost its framing: a packet of type %u cannot hold %u bytes", type, length);
    return stream_broken(parser);
}

// A rejected packet: its bytes are skipped at the next read, out of the data at hand, unless the stream can
// no longer be trusted.
int reject(usbredirparser* parser, uint64_t skip) {
    reset_receive(parser);
    // rejected_in_row is cleared only by a valid packet or by a new peer. For that reason a run of
    // bad packets, or one whose skip is beyond the largest packet, breaks the stream.
    if (skip > USBREDIRPARSER_MAX_PACKET || ++parser->rejected_in_row > USBREDIRPARSER_MAX_REJECTED_IN_ROW) {
        usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E,
                  "usb-redir stream broken: %u packets rejected in a row, the last announcing %llu bytes",
                  parser->rejected_in_row, static_cast<unsigned long long>(skip));
        return stream_broken(parser);
    }
    // skip counts only the bytes after what was already read. A bulk packet rejected at its header
    // with length 100 leaves 100 bytes, while one rejected after its type header leaves only
    // data_len.
    parser->to_skip = static_cast<uint32_t>(skip);
    return usbredirparser_read_parse_error;
}

// The length of the header of the packet being read, stream_header_len being the stream's: a hello always
// has the 12-byte one (a peer that starts anew sends it so, whatever the old stream used), so a 16-byte
// header is read in two steps, its last 4 bytes only once the type is not a hello's.
uint32_t packet_header_len(const usbredirparser* parser, uint32_t stream_header_len) {
    // Example: with 16-byte headers, once 12 bytes show a hello type the header is complete at 12;
    // any other type needs 4 more.
    return stream_header_len == 16 && parser->header_read >= 12 && parser->header.type == usb_redir_hello
               ? 12
               : stream_header_len;
}

// Checks a complete packet header: type, direction and length, before anything is awaited or allocated for
// it. A packet of a type not valid this way, or shorter than its type header, is rejected and skipped; a
// length beyond what a packet of its type can hold means the framing is lost.
int start_packet(usbredirparser* parser) {
    const uint32_t type = parser->header.type;
    const uint32_t length = parser->header.length;
    const int thl = get_type_header_len(parser, type, false);
    if (thl < 0) {
        usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E, "error invalid usb-redir packet type: %u",
                  type);
        // A known type sent the wrong way still has the size it has the other way.
        const int other = get_type_header_len(parser, type, true);
        if (other >= 0 && length > static_cast<uint32_t>(other) &&
            length - static_cast<uint32_t>(other) > max_data_len(type, static_cast<uint32_t>(other))) {
            return framing_lost(parser, type, length);
        }
        return reject(parser, length);
    }
    const uint32_t type_header_len = static_cast<uint32_t>(thl);
    // The subtraction happens only when length is above the type header, so it cannot wrap.
    if (length > type_header_len && length - type_header_len > max_data_len(type, type_header_len)) {
        usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E, "error invalid packet type %u length: %u",
                  type, length);
        return framing_lost(parser, type, length);
    }
    if (length < type_header_len || (length > type_header_len && !type_has_data(type))) {
        // Shorter than its type header (as the opening packet {101, 0, 0} this client sends first), or an
        // acceleration packet with a payload, which none takes towards this side: skipped.
        usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E, "error invalid packet type %u length: %u",
                  type, length);
        return reject(parser, length);
    }
    // data_len is all that remains once the type header is taken off the length.
    parser->type_header_len = type_header_len;
    parser->data_len = length - type_header_len;
    return 0;
}

// The type header is in. A data packet is checked now, against the data length its header announced, so that
// one whose two lengths disagree is skipped where it lies instead of awaited; then the data buffer is made.
int start_data(usbredirparser* parser) {
    const uint32_t type = parser->header.type;
    if (is_data_packet(type)) {
        static const uint8_t announced[1] = {0};  // stands for the data to come; never read
        // A non-null pointer stands for announced data, so verify_type_header compares the
        // announced data length with the type header's own length field.
        const uint8_t* data = parser->data_len ? announced : nullptr;
        if (!verify_type_header(parser, type, parser->type_header, data, parser->data_len, false)) {
            return reject(parser, parser->data_len);
        }
    }
    if (parser->data_len) {
        // A failed allocation rejects the packet, and its data is skipped at the next read.
        parser->data = static_cast<uint8_t*>(malloc(parser->data_len));
        if (!parser->data) {
            usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E,
                      "Out of memory allocating data buffer");
            return reject(parser, parser->data_len);
        }
    }
    return 0;
}

}  // namespace

void usbredirparser_caps_set_cap(uint32_t* caps, int cap) {
    // caps is an array of 32-bit words: cap n is bit n % 32 of word n / 32, so cap 5 is bit 5 of
    // caps[0].
    caps[cap / 32] |= 1u << (cap % 32);
}

bool usbredirparser_caps_get_cap(const uint32_t* caps, int cap) {
    return (caps[cap / 32] & (1u << (cap % 32))) != 0;
}

bool usbredirparser_peer_has_cap(usbredirparser* parser, int cap) {
    return usbredirparser_caps_get_cap(&parser->peer_caps, cap);
}

bool usbredirparser_have_cap(usbredirparser* parser, int cap) {
    return usbredirparser_caps_get_cap(&parser->our_caps, cap);
}

namespace {

// Queued at the tail like any packet. The version text is zero-padded, our acceleration version
// goes in bytes 60 to 63, and our first caps word is the data.
void queue_hello(usbredirparser* parser) {
    usb_redir_hello_header hello;
    memset(&hello, 0, sizeof(hello));
    snprintf(hello.version, sizeof(hello.version), "%s", USBREDIRPARSER_VERSION_TEXT);
    memcpy(hello.version + 60, parser->our_acc_version, 4);
    usbredirparser_queue(parser, usb_redir_hello, 0, &hello,
                         reinterpret_cast<const uint8_t*>(&parser->our_caps), sizeof(parser->our_caps));
}

// Our hello owed to a new peer goes ahead of whatever was queued while it waited for the peer's.
// Queued at the tail while nothing is written, then moved to the head. The thread that reads the stream.
void queue_owed_hello(usbredirparser* parser) {
    queue_hello(parser);
    lock(parser);
    usbredirparser_buf** last = &parser->write_buf;
    // Walks to the last buffer, which queue_hello has just appended, and relinks it as the head.
    // When it is already the only buffer it stays where it is.
    while (*last && (*last)->next) {
        last = &(*last)->next;
    }
    usbredirparser_buf* hello = *last;
    if (hello && hello != parser->write_buf) {
        *last = nullptr;
        hello->next = parser->write_buf;
        parser->write_buf = hello;
    }
    // Clearing the flag lets usbredirparser_do_write send again, starting with the hello.
    parser->hello_owed = 0;
    unlock(parser);
}

}  // namespace

void usbredirparser_init(usbredirparser* parser, const uint32_t* caps, uint32_t flags) {
    // The no_hello flag is used only here and is not kept in parser->flags.
    const bool send_hello = !(flags & usbredirparser_fl_no_hello);
    parser->flags = flags & ~static_cast<uint32_t>(usbredirparser_fl_no_hello);
    if (parser->cb.alloc_lock_func) {
        parser->lock = parser->cb.alloc_lock_func();
    }
    reset_receive(parser);

    // Without the standard flag our acceleration version is set before the hello is queued, since
    // the hello carries it.
    if (!(parser->flags & usbredirparser_fl_standard)) {
        const uint8_t ours[4] = {0, 1, 0, 1};
        memcpy(parser->our_acc_version, ours, 4);
    }
    usb_trace("UsbHOST", "usbredirparser_init", USB_TRACE_I,
              "Our usbacc version: (none)%d, (major.minor.release)%d.%d.%d", parser->our_acc_version[0],
              parser->our_acc_version[1], parser->our_acc_version[2], parser->our_acc_version[3]);

    // Only the first caps word is taken. A non-host always announces device_disconnect_ack, and
    // the result is checked before it goes into the hello.
    parser->our_caps = caps[0];
    if (!is_host(parser)) {
        usbredirparser_caps_set_cap(&parser->our_caps, usb_redir_cap_device_disconnect_ack);
    }
    verify_caps(&parser->our_caps, "our");
    if (send_hello) {
        queue_hello(parser);
    }
}

// The list is unlinked under the lock and freed outside it, so the lock is held only briefly.
void usbredirparser_drop_queue(usbredirparser* parser) {
    usbredirparser_buf* dropped;
    lock(parser);
    dropped = parser->write_buf;
    parser->write_buf = nullptr;
    parser->write_buf_count = 0;
    unlock(parser);
    while (dropped) {
        usbredirparser_buf* next = dropped->next;
        free(dropped->buf);
        free(dropped);
        dropped = next;
    }
}

// Old queued packets are dropped and the new hello taken, which may change the header length. Ours
// is queued again, so it is first in the fresh queue.
void usbredirparser_restart(usbredirparser* parser, const usb_redir_hello_header* hello, const uint8_t* data,
                            uint32_t data_len) {
    usbredirparser_drop_queue(parser);
    take_hello(parser, hello, data, data_len);
    queue_hello(parser);
}

// Forgets everything about the old peer, including a broken stream, a pending skip and a half-read
// packet. hello_owed then holds writes back until the new peer's hello arrives and ours is moved
// first.
void usbredirparser_new_peer(usbredirparser* parser) {
    usbredirparser_drop_queue(parser);
    free(parser->data);
    reset_receive(parser);
    parser->to_skip = 0;
    parser->rejected_in_row = 0;
    parser->broken = 0;
    parser->have_peer_caps = 0;
    parser->peer_caps = 0;
    memset(parser->peer_acc_version, 0, sizeof(parser->peer_acc_version));
    lock(parser);
    parser->hello_owed = 1;
    unlock(parser);
}

// Accepts null. The parser itself is released with free, along with its half-read data and the
// whole write list.
void usbredirparser_destroy(usbredirparser* parser) {
    if (!parser) {
        return;
    }
    free(parser->data);
    parser->data = nullptr;
    usbredirparser_buf* wbuf = parser->write_buf;
    while (wbuf) {
        usbredirparser_buf* next = wbuf->next;
        free(wbuf->buf);
        free(wbuf);
        wbuf = next;
    }
    parser->write_buf = nullptr;
    parser->write_buf_count = 0;
    if (parser->lock && parser->cb.free_lock_func) {
        parser->cb.free_lock_func(parser->lock);
    }
    parser->lock = nullptr;
    free(parser);
}

// Reads and hands on packets until read_func returns 0 or an error, and returns that value. It
// returns early with a parse or broken status when a packet is rejected. State of a half-read
// packet survives between calls.
int usbredirparser_do_read(usbredirparser* parser) {
    if (parser->broken) {
        return usbredirparser_read_stream_broken;
    }
    uint32_t stream_header_len = header_len(parser);

    if (parser->to_skip) {
        uint8_t* scratch = static_cast<uint8_t*>(malloc(SKIP_CHUNK));
        if (!scratch) {
            // A failed allocation leaves to_skip as it is, so the skip is tried again on the next
            // call.
            return usbredirparser_read_parse_error;
        }
        while (parser->to_skip) {
            const uint32_t n = parser->to_skip < SKIP_CHUNK ? parser->to_skip : SKIP_CHUNK;
            const int r = parser->cb.read_func(parser->cb.priv, scratch, static_cast<int>(n));
            if (r == 0) {
                // A rejected packet is skipped only where it lies: one that runs past the data at hand had a
                // length nothing vouches for, and skipping on would swallow whatever comes next.
                free(scratch);
                usb_trace("UsbHOST", "usbredirparser_do_read", USB_TRACE_E,
                          "usb-redir stream lost its framing: a rejected packet runs %u bytes past the data",
                          parser->to_skip);
                return stream_broken(parser);
            }
            if (r < 0) {
                free(scratch);
                return r;
            }
            // Takes the smaller of what was read and what was asked.
            parser->to_skip -= static_cast<uint32_t>(r) < n ? static_cast<uint32_t>(r) : n;
        }
        free(scratch);
    }

    for (;;) {
        uint8_t* dest;
        uint32_t want;
        const uint32_t this_header_len = packet_header_len(parser, stream_header_len);
        if (parser->header_read < this_header_len) {
            dest = reinterpret_cast<uint8_t*>(&parser->header) + parser->header_read;
            // The first 12 bytes are always read alone, so the type is known before deciding
            // whether 4 more header bytes follow.
            want = (parser->header_read < 12 ? 12 : this_header_len) - parser->header_read;
        } else if (parser->type_header_read < parser->type_header_len) {
            dest = parser->type_header + parser->type_header_read;
            want = parser->type_header_len - parser->type_header_read;
        } else {
            dest = parser->data + parser->data_read;
            want = parser->data_len - parser->data_read;
        }

        if (want) {
            int r = parser->cb.read_func(parser->cb.priv, dest, static_cast<int>(want));
            if (r <= 0) {
                return r;
            }
            const uint32_t got = static_cast<uint32_t>(r) < want ? static_cast<uint32_t>(r) : want;
            if (parser->header_read < this_header_len) {
                parser->header_read += got;
                // Recomputed because the type just read may shorten the header to 12 bytes.
                if (parser->header_read < packet_header_len(parser, stream_header_len)) {
                    continue;
                }
                const int rejected = start_packet(parser);
                if (rejected) {
                    return rejected;
                }
                // With no type header, the data is checked and its buffer made at once; otherwise
                // that waits until the type header is in.
                if (parser->type_header_len == 0) {
                    const int refused = start_data(parser);
                    if (refused) {
                        return refused;
                    }
                }
            } else if (parser->type_header_read < parser->type_header_len) {
                parser->type_header_read += got;
                if (parser->type_header_read == parser->type_header_len) {
                    const int refused = start_data(parser);
                    if (refused) {
                        return refused;
                    }
                }
            } else {
                parser->data_read += got;
            }
        }

        // A packet is handled only once its type header and data are both complete.
        if (parser->type_header_read < parser->type_header_len || parser->data_read < parser->data_len) {
            continue;
        }

        // The packet is complete; a data packet was checked when its type header came.
        uint8_t* data = parser->data;
        const uint32_t data_len = parser->data_len;
        const uint32_t type = parser->header.type;
        // Data packets were verified in start_data. Other types are verified now that their data,
        // such as a hello's or a filter's, is in.
        const bool valid = is_data_packet(type) ||
                           verify_type_header(parser, type, parser->type_header, data, data_len, false);
        if (valid) {
            parser->rejected_in_row = 0;
            call_type_func(parser, data, data_len);
            reset_receive(parser);
        } else {
            free(data);
            // Read whole: nothing is left to skip.
            return reject(parser, 0);
        }
        // Taken again, since a hello just handled may have switched the stream to 64-bit ids.
        stream_header_len = header_len(parser);
    }
}

int usbredirparser_has_data_to_write(usbredirparser* parser) {
    lock(parser);
    int count = parser->write_buf_count;
    unlock(parser);
    return count;
}

int usbredirparser_do_write(usbredirparser* parser) {
    int result = 0;
    lock(parser);
    // Nothing is written while a hello is owed. A partial write keeps its position for the next
    // call, and a return of 0 or less stops the loop and is passed back. The lock stays held
    // across write_func calls.
    while (parser->write_buf && !parser->hello_owed) {
        usbredirparser_buf* wbuf = parser->write_buf;
        const uint32_t rest = wbuf->len - wbuf->pos;
        int r = parser->cb.write_func(parser->cb.priv, wbuf->buf + wbuf->pos, static_cast<int>(rest));
        if (r <= 0) {
            result = r;
            break;
        }
        wbuf->pos += static_cast<uint32_t>(r) < rest ? static_cast<uint32_t>(r) : rest;
        if (wbuf->pos == wbuf->len) {
            parser->write_buf = wbuf->next;
            free(wbuf->buf);
            free(wbuf);
            parser->write_buf_count--;
        }
    }
    unlock(parser);
    return result;
}

void usbredirparser_queue(usbredirparser* parser, uint32_t type, uint64_t id, const void* type_header,
                          const uint8_t* data, uint32_t data_len) {
    // A hello always travels with the 12-byte header, also one sent again to a peer that started anew.
    const uint32_t hl = type == usb_redir_hello ? 12 : header_len(parser);
    // A type not valid in the sending direction, or an acc packet under the standard flag, is
    // dropped with a trace. Every failure below also drops the packet without telling the caller.
    const int thl = get_type_header_len(parser, type, true);
    if (thl < 0 || (type == usb_redir_acc_packet && (parser->flags & usbredirparser_fl_standard))) {
        usb_trace("UsbHOST", "usbredirparser_queue", USB_TRACE_E,
                  "error packet type unknown with internal call, please report!!");
        return;
    }
    static const uint8_t no_header[1] = {0};
    // A null type header is allowed only for types whose type header is empty; the dummy then
    // serves as a source for a copy of 0 bytes.
    if (!type_header) {
        type_header = no_header;
        if (thl > 0) {
            usb_trace("UsbHOST", "usbredirparser_queue", USB_TRACE_E,
                      "error usbredirparser_send_* call invalid params, please report!!");
            return;
        }
    }
    if (!verify_type_header(parser, type, type_header, data, data_len, true)) {
        usb_trace("UsbHOST", "usbredirparser_queue", USB_TRACE_E,
                  "error usbredirparser_send_* call invalid params, please report!!");
        return;
    }
    const uint64_t length = static_cast<uint64_t>(thl) + data_len;
    // The header length is added in 64 bits, so the total always fits the 32-bit length field.
    if (length > UINT32_MAX - hl) {
        usb_trace("UsbHOST", "usbredirparser_queue", USB_TRACE_E,
                  "error usbredirparser_send_* call invalid params, please report!!");
        return;
    }
    auto* wbuf = static_cast<usbredirparser_buf*>(calloc(1, sizeof(usbredirparser_buf)));
    uint8_t* buf = static_cast<uint8_t*>(malloc(hl + length));
    if (!wbuf || !buf) {
        usb_trace("UsbHOST", "usbredirparser_queue", USB_TRACE_E,
                  "Out of memory allocating buffer to send packet, dropping!");
        free(wbuf);
        free(buf);
        return;
    }
    usb_redir_header header;
    header.type = type;
    header.length = static_cast<uint32_t>(length);
    header.id = id;
    // With the 12-byte header only the low 32 bits of the id go out: id 0x100000005 is sent as 5.
    if (hl == 12) {
        header.id = static_cast<uint32_t>(id);
    }
    // Only the first hl bytes of the header are copied, which drops the id's upper half in 12-byte
    // mode.
    memcpy(buf, &header, hl);
    memcpy(buf + hl, type_header, thl);
    if (data_len) {
        memcpy(buf + hl + thl, data, data_len);
    }
    wbuf->buf = buf;
    wbuf->len = static_cast<uint32_t>(hl + length);

    lock(parser);
    usbredirparser_buf** tail = &parser->write_buf;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = wbuf;
    parser->write_buf_count++;
    unlock(parser);
}

bool usbredirparser_peer_acc_compatible(usbredirparser* parser) {
    if (!parser->have_peer_caps) {
        parser_log(parser, usbredirparser_warning, "have_peer_caps is 0");
        return false;
    }
    const uint8_t* peer = parser->peer_acc_version;
    const uint8_t* ours = parser->our_acc_version;
    // Compatible when the peer announced a version (first byte 0, second non-zero), its second
    // byte equals ours, and its third is not below ours. For example, peer 0.1.3.x against ours
    // ?.1.2.? passes; peer 0.2.3.x does not.
    return peer[0] == 0 && peer[1] != 0 && peer[1] == ours[1] && peer[2] >= ours[2];
}

namespace {

// One token of a rule: a whole decimal, 0x-hexadecimal or 0-octal integer within [min, max].
bool parse_rule_field(const char* token, long min, long max, int32_t* out) {
    // Empty tokens, leading space and a leading plus are refused, since strtol would accept the
    // latter two. errno catches values beyond long.
    if (!*token || isspace(static_cast<unsigned char>(*token)) || *token == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long value = strtol(token, &end, 0);
    if (errno || *end || value < min || value > max) {
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int usbredirparser_filter_string_to_rules(const char* text, usb_redir_filter_rule** rules_ret,
                                          int* count_ret) {
    *rules_ret = nullptr;
    *count_ret = 0;
    // The number of bars plus one bounds the number of rules, since strtok_r skips empty pieces:
    // "a||b" has 2 bars and 2 rules.
    size_t bars = 0;
    for (const char* p = text; *p; ++p) {
        bars += *p == '|';
    }
    auto* rules = static_cast<usb_redir_filter_rule*>(calloc(bars + 1, sizeof(usb_redir_filter_rule)));
    char* copy = strdup(text);
    if (!rules || !copy) {
        free(rules);
        free(copy);
        return -12;
    }
    int count = 0;
    char* rule_save = nullptr;
    // Each rule needs exactly five comma-separated fields. The first field is limited to -1..255,
    // the next three to -1..0xFFFF, and the last may be any int32.
    for (char* rule = strtok_r(copy, "|", &rule_save); rule; rule = strtok_r(nullptr, "|", &rule_save)) {
        int32_t fields[5];
        // The allow field is taken as it is.
        static const long minimum[5] = {-1, -1, -1, -1, INT32_MIN};
        static const long maximum[5] = {255, 0xFFFF, 0xFFFF, 0xFFFF, INT32_MAX};
        int n = 0;
        char* token_save = nullptr;
        for (char* token = strtok_r(rule, ",", &token_save); token;
             token = strtok_r(nullptr, ",", &token_save)) {
            // A sixth field, or any malformed one, returns -22 with the outputs left null and 0; a
            // failed allocation above returns -12.
            if (n == 5 || !parse_rule_field(token, minimum[n], maximum[n], &fields[n])) {
                free(rules);
                free(copy);
                return -22;
            }
            n++;
        }
        if (n != 5) {
            free(rules);
            free(copy);
            return -22;
        }
        rules[count++] = {fields[0], fields[1], fields[2], fields[3], fields[4]};
    }
    // Empty text yields 0 with a count of 0 and a one-entry rules buffer the caller still frees.
    free(copy);
    *rules_ret = rules;
    *count_ret = count;
    return 0;
}
