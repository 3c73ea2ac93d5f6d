// The server's requests to the host and the completions of the transfers they start.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "devices/usbredirhost/usb_trace.h"
#include "devices/usbredirhost/usbredirhost_internal.h"

namespace {

// Each parser callback gets the host back from its private pointer with this cast.
usbredirhost* host_of(void* priv) {
    return static_cast<usbredirhost*>(priv);
}

// Finds an interface number's index in the current configuration by the number on each interface's
// first alternate setting. It gives -1, with an error trace, when no configuration is set or no
// interface carries that number. For example, interfaces numbered 0 and 1 give index 1 for number
// 1 and -1 for number 2.
int interface_index(usbredirhost* host, uint8_t number) {
    if (host->config) {
        for (size_t i = 0; i < host->config->interfaces.size(); ++i) {
            const auto& alts = host->config->interfaces[i].altsetting;
            if (!alts.empty() && alts[0].bInterfaceNumber == number) {
                return static_cast<int>(i);
            }
        }
    }
    usb_trace("UsbHOST", "usbredirhost_bInterfaceNumber_to_index", USB_TRACE_E, "invalid bNumInterface: %d\n",
              number);
    return -1;
}

// A server may keep asking for large transfers without waiting for them; what they hold together is bounded.
bool request_fits(usbredirhost* host, uint64_t bytes) {
    // Only checks the sum, under the host lock; the bytes are not reserved here. finish_transfer
    // takes them off again by the transfer's length. For example, with 510 MiB held, a 4 MiB
    // request gives 514 MiB, which is over the 512 MiB bound, and is refused.
    host_lock(host, host->lock);
    const bool fits = host->request_bytes + bytes <= USBREDIRHOST_MAX_REQUEST_BYTES;
    host_unlock(host, host->lock);
    if (!fits) {
        USBHOST_TRACE(USB_TRACE_E, "too much transfer data in flight, refusing %llu bytes",
                      static_cast<unsigned long long>(bytes));
    }
    return fits;
}

// ---- control requests ----

void hello(void* priv, usb_redir_hello_header*) {
    // Guarded already holds device_lock, and RecurciveMutex lets this thread take it a second
    // time. Holding it keeps a set_device on another thread from changing connect_pending while
    // the device is announced.
    usbredirhost* host = host_of(priv);
    Lock guard(host->device_lock);  // the device may be going on another thread
    // A device set before the server's hello could not be announced then; it is announced now that
    // the server has spoken.
    if (host->connect_pending) {
        send_device_connect(host);
    }
}

void peer_restart(void* priv, usb_redir_hello_header* h, uint8_t* data, int data_len) {
    // A negative length is passed as 0, so restart_stream never sees a wrapped unsigned size.
    restart_stream(host_of(priv), h, data, data_len > 0 ? static_cast<uint32_t>(data_len) : 0);
}

void device_disconnect_ack(void* priv) {
    usbredirhost* host = host_of(priv);
    // An ack with no disconnect of ours outstanding is only traced; it leaves the host's state as
    // it was.
    if (!host->wait_disconnect) {
        USBHOST_TRACE(USB_TRACE_E, "error received disconnect ack without sending a disconnect");
        return;
    }
    Lock guard(host->device_lock);
    host->wait_disconnect = false;
    // The ack ends the wait for the server. A device set while the host waited is announced only
    // now, after the old device's disconnect was acknowledged.
    if (host->connect_pending) {
        send_device_connect(host);
    }
}

void filter_reject(void* priv) {
    usbredirhost* host = host_of(priv);
    // Once the device is gone, a rejection of it is ignored, so it cannot override the read status
    // the disconnect set.
    if (host->disconnected) {
        return;
    }
    USBHOST_TRACE(USB_TRACE_I, "device rejected");
    // The channel sees usbredirhost_read_device_rejected as the result of its next
    // usbredirparser_do_read.
    host->read_status = usbredirhost_read_device_rejected;
}

void filter_filter(void* priv, usb_redir_filter_rule* rules, int count) {
    usbredirhost* host = host_of(priv);
    // The host takes ownership of the server's rule array and frees the one it held before. On the
    // first call that is free of a null pointer, which does nothing.
    free(host->filter_rules);
    host->filter_rules = rules;
    host->filter_rules_count = count;
}

void reset(void* priv) {
    usbredirhost* host = host_of(priv);
    // Skipped when there is no device, and while host->reset is still set. The configuration,
    // alt-setting, control and bulk/interrupt requests clear that flag, so a second reset with no
    // request in between does nothing.
    if (host->disconnected || host->reset) {
        return;
    }
    // In-flight transfers are cancelled with the server told. The wait happens only when something
    // was cancelled, so that no completion arrives for a transfer of the device as it was before
    // the reset.
    if (cancel_pending_urbs(host, true)) {
        wait_for_cancel_completion(host);
    }
    USBHOST_TRACE(USB_TRACE_I, "reset_device request by server with quirk 0x%x", host->quirks);
    int r = reset_device(host);
    // A failed reset clears the device and makes the next read report the device lost
    // (usbredirhost_read_device_lost, -4).
    if (r != 0) {
        host_log(host, 1, "error resetting device: %s", usb_error_name(r));
        clear_device(host);
        host->read_status = usbredirhost_read_device_lost;
    }
}

void send_configuration_status(usbredirhost* host, uint64_t id, uint8_t status) {
    usb_redir_configuration_status_header reply;
    reply.status = status;
    // The status reports the configuration now in use, or 0 when the host has none. After a failed
    // change it still carries the old value.
    reply.configuration = host->config ? host->config->bConfigurationValue : 0;
    usbredirparser_queue(host->parser, usb_redir_configuration_status, id, &reply, nullptr, 0);
    host_flush(host);
}

void set_configuration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
    usbredirhost* host = host_of(priv);
    if (host->disconnected) {
        send_configuration_status(host, id, usb_redir_ioerror);
        return;
    }
    // Asking for the configuration already active answers success without cancelling, releasing or
    // touching the device.
    if (host->config && host->config->bConfigurationValue == h->configuration) {
        send_configuration_status(host, id, usb_redir_success);
        return;
    }
    host->reset = false;
    // Transfers are cancelled without a cancelled answer for each, and the interfaces are
    // released. Then the configuration changes and the interfaces are claimed anew. A failure of
    // set_configuration alone still goes through the claim, but answers ioerror.
    cancel_pending_urbs(host, false);
    release(host, false);
    int r = host->dev->set_configuration(h->configuration);
    uint8_t status = usb_redir_success;
    if (r < 0) {
        USBHOST_TRACE(USB_TRACE_E, "could not set active configuration to %d: %s", h->configuration,
                      usb_error_name(r));
        status = usb_redir_ioerror;
    }
    // Failing to claim means the device can no longer be used: it is cleared, the channel's next
    // read reports it lost, and the answer is ioerror.
    if (claim(host, false) != usb_redir_success) {
        clear_device(host);
        host->read_status = usbredirhost_read_device_lost;
        status = usb_redir_ioerror;
    } else {
        // The server learns the new interfaces and endpoints before the configuration status that
        // answers its request.
        send_interface_n_ep_info(host);
    }
    send_configuration_status(host, id, status);
}

void get_configuration(void* priv, uint64_t id) {
    usbredirhost* host = host_of(priv);
    // No device is touched. send_configuration_status reports host->config's value, with ioerror
    // once the device is gone.
    send_configuration_status(host, id, host->disconnected ? usb_redir_ioerror : usb_redir_success);
}

void send_alt_status(usbredirhost* host, uint64_t id, uint8_t status, uint8_t interface, uint8_t alt) {
    // The fields are filled in declaration order: status, interface, then alt setting.
    usb_redir_alt_setting_status_header reply{status, interface, alt};
    usbredirparser_queue(host->parser, usb_redir_alt_setting_status, id, &reply, nullptr, 0);
    host_flush(host);
}

void set_alt_setting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
    usbredirhost* host = host_of(priv);
    if (host->disconnected) {
        // 255 stands in the alt field when there is no device or no such interface to report a
        // setting for.
        send_alt_status(host, id, usb_redir_ioerror, h->interface, 255);
        return;
    }
    int i = interface_index(host, h->interface);
    if (i < 0) {
        send_alt_status(host, id, usb_redir_inval, h->interface, 255);
        return;
    }
    host->reset = false;
    // Transfers on this interface are cancelled before its alternate setting changes, because its
    // endpoints may differ afterwards.
    cancel_pending_urbs_on_interface(host, i);
    int r = host->dev->set_interface_alt_setting(h->interface, h->alt);
    if (r < 0) {
        USBHOST_TRACE(USB_TRACE_E, "could not set alt setting for interface %d to %d: %s", h->interface,
                      h->alt, usb_error_name(r));
        // On failure the answer carries the library's error mapped to a usbredir status, and the
        // setting still in use (alt_setting[i]), not the one asked for.
        send_alt_status(host, id, usbredirhost_status_from_libusb(host, r), h->interface,
                        host->alt_setting[i]);
        return;
    }
    host_lock(host, host->lock);
    // Under the host lock, every endpoint slot of this interface is reset. The new setting is
    // stored, and parse_interface refills the slots from it. A completion or stream reading the
    // table on another thread therefore never sees it half changed.
    for (int slot = 0; slot < 32; ++slot) {
        if (host->endpoint[slot].interface == h->interface) {
            reset_endpoint(host->endpoint[slot], slot);
        }
    }
    host->alt_setting[i] = h->alt;
    parse_interface(host, i);
    host_unlock(host, host->lock);
    // The new endpoint information goes before the status, as in set_configuration.
    send_interface_n_ep_info(host);
    send_alt_status(host, id, usb_redir_success, h->interface, h->alt);
}

void get_alt_setting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
    usbredirhost* host = host_of(priv);
    if (host->disconnected) {
        send_alt_status(host, id, usb_redir_ioerror, h->interface, 255);
        return;
    }
    int i = interface_index(host, h->interface);
    if (i < 0) {
        send_alt_status(host, id, usb_redir_inval, h->interface, 255);
        return;
    }
    // Answers from the host's record of the setting; the device is not asked.
    send_alt_status(host, id, usb_redir_success, h->interface, host->alt_setting[i]);
}

// Iso streams take no action and send no answer here; only their packets (stream_iso_packet) are
// handled.
void start_iso_stream(void*, uint64_t, usb_redir_start_iso_stream_header*) {}
void stop_iso_stream(void*, uint64_t, usb_redir_stop_iso_stream_header*) {}

// ---- data packets ----
//
// Control, bulk and interrupt packets take one path: the request is checked against the device and its
// endpoint, a transfer is set up and submitted, and its completion answers with the request's own header, the
// status, the length done and, from an IN endpoint, the data read. What differs per kind is here.

template <class Header>
struct DataPacket;

template <>
struct DataPacket<usb_redir_control_packet_header> {
    static constexpr int packet_type = usb_redir_control_packet;
    static constexpr uint8_t endpoint_type = usb_redir_type_control;
    static constexpr const char* what = "control";
    // Because the eight set-up bytes come first in the buffer, a control completion's data and its
    // length done are both counted after them.
    static constexpr uint32_t data_offset = 8;  // the set-up bytes come first in the transfer's buffer
    static constexpr bool answers_with_data = true;
    // Only interrupt OUT completions are also reported back to the device object
    // (after_completion).
    static constexpr bool acknowledges_completion = false;
    // Each kind keeps its request's header in its own member of the transfer's union. kept() names
    // that member, so the shared code reads and writes the right one.
    static usb_redir_control_packet_header& kept(usbredtrans* trans) { return trans->control_packet; }
    static void set_length(usb_redir_control_packet_header& h, uint32_t length) {
        h.length = static_cast<uint16_t>(length);
    }
    static void log_wrong_endpoint(uint8_t ep) {
        usb_trace("UsbHOST", "control_packet", USB_TRACE_E, "error control packet on non control ep %02X",
                  ep);
    }
};

template <>
struct DataPacket<usb_redir_bulk_packet_header> {
    static constexpr int packet_type = usb_redir_bulk_packet;
    static constexpr uint8_t endpoint_type = usb_redir_type_bulk;
    static constexpr const char* what = "bulk";
    static constexpr uint32_t data_offset = 0;
    static constexpr bool answers_with_data = true;
    static constexpr bool acknowledges_completion = false;
    static usb_redir_bulk_packet_header& kept(usbredtrans* trans) { return trans->bulk_packet; }
    // A bulk header also carries the high half of its length.
    static void set_length(usb_redir_bulk_packet_header& h, uint32_t length) {
        // The 32-bit length is split across two 16-bit fields. For example, 0x12345 gives length
        // 0x2345 and length_high 0x0001.
        h.length = static_cast<uint16_t>(length & 0xFFFF);
        h.length_high = static_cast<uint16_t>(length >> 16);
    }
    static void log_wrong_endpoint(uint8_t ep) {
        usb_trace("UsbHOST", "bulk_packet", USB_TRACE_E, "error bulk packet on non bulk ep %02X", ep);
    }
};

template <>
struct DataPacket<usb_redir_interrupt_packet_header> {
    static constexpr int packet_type = usb_redir_interrupt_packet;
    static constexpr uint8_t endpoint_type = usb_redir_type_interrupt;
    static constexpr const char* what = "interrupt";
    static constexpr uint32_t data_offset = 0;
    // Interrupt IN data reaches the server through the receiving streams; these answers carry none.
    static constexpr bool answers_with_data = false;
    // Makes complete_data_packet call dev->after_completion for each finished interrupt transfer,
    // after freeing it, while the device is still set.
    static constexpr bool acknowledges_completion = true;
    static usb_redir_interrupt_packet_header& kept(usbredtrans* trans) { return trans->interrupt_packet; }
    static void set_length(usb_redir_interrupt_packet_header& h, uint32_t length) {
        h.length = static_cast<uint16_t>(length);
    }
    static void log_wrong_endpoint(uint8_t ep) {
        usb_trace("UsbHOST", "interrupt_packet", USB_TRACE_E,
                  "error received interrupt packet for non interrupt ep %02X", ep);
    }
};

// What the host remembers of an answered request (see usbredirhost_stream_moved).
usbredirhost_answer remembered(uint64_t id, const usb_redir_control_packet_header& h) {
    // Each overload tags the record with its packet type. That way cancel_data_packet and the move
    // handling can read the right union member back.
    usbredirhost_answer a{};
    a.id = id;
    a.type = usb_redir_control_packet;
    a.control = h;
    return a;
}
usbredirhost_answer remembered(uint64_t id, const usb_redir_bulk_packet_header& h) {
    usbredirhost_answer a{};
    a.id = id;
    a.type = usb_redir_bulk_packet;
    a.bulk = h;
    return a;
}
usbredirhost_answer remembered(uint64_t id, const usb_redir_interrupt_packet_header& h) {
    usbredirhost_answer a{};
    a.id = id;
    a.type = usb_redir_interrupt_packet;
    a.interrupt = h;
    return a;
}

// The answer to a data request: the request's own header with the status and the length done.
template <class Header>
Header answer_header(const Header& request, uint8_t status, uint32_t length) {
    // The copy keeps the request's endpoint, request fields and stream id; only the status and
    // length change. Length 0 also clears the high half of a bulk length.
    Header answer = request;
    answer.status = status;
    DataPacket<Header>::set_length(answer, length);
    return answer;
}

// Answers a data request at once with the status and no data; the request's data is freed.
template <class Header>
void reply_at_once(usbredirhost* host, uint64_t id, const Header& request, uint8_t status, uint8_t* data) {
    Header reply = answer_header(request, status, 0);
    // The answer is queued and recorded under the same host lock, so the record of answers matches
    // what went into the parser's queue. The flush comes after unlocking.
    host_lock(host, host->lock);
    usbredirparser_queue(host->parser, DataPacket<Header>::packet_type, id, &reply, nullptr, 0);
    note_answer(host, remembered(id, request));
    host_unlock(host, host->lock);
    // The request's data is freed here whatever the status, so a caller that answers through this
    // must not free it again.
    free(data);
    host_flush(host);
}

// The cancelled answer to a data request: host lock held.
template <class Header>
void queue_cancelled(usbredirhost* host, uint64_t id, const Header& request) {
    Header reply = answer_header(request, usb_redir_cancelled, 0);
    // Does not flush; each caller flushes after giving up the host lock.
    usbredirparser_queue(host->parser, DataPacket<Header>::packet_type, id, &reply, nullptr, 0);
    note_answer(host, remembered(id, request));
}

// Ends a completed data transfer: host lock held.
void finish_transfer(usbredirhost* host, usbredtrans* trans) {
    // A cancelled transfer counted one pending cancel in cancel_data_packet. Its completion is
    // what clears that count, which the detach and reset waits watch.
    if (trans->cancelled) {
        // Its cancelled reply went out at cancel time; this was the completion that was still due.
        host->cancels_pending--;
    }
    // This gives back the bytes the transfer held in the request_bytes sum. The transfer is then
    // unlinked from the list and freed, so nothing may use trans afterwards.
    host->request_bytes -= static_cast<uint64_t>(trans->transfer->length);
    USBHOST_TRACE(USB_TRACE_D, "remove usbredtrans %p transfer %p seq %d", static_cast<void*>(trans),
                  static_cast<void*>(trans->transfer), trans->transfer->seq);
    remove_transfer(host, trans);
    free_transfer(trans);
}

// The completion of a data request's transfer. Unless the request was cancelled (its answer went out then),
// answers it with the transfer's status and length and, from an IN endpoint of a kind that answers with
// data, the bytes read. look(answer, bytes, length, trans) sees the answer and the bytes read first, with the
// host lock held.
template <class Header, class Look>
void complete_data_packet(usb_transfer* transfer, Look look) {
    using Kind = DataPacket<Header>;
    auto* trans = static_cast<usbredtrans*>(transfer->user_data);
    usbredirhost* host = trans->host;
    {
        // The device lock keeps a detach on another thread from closing the device while this
        // completion runs. dev is read under that lock; it is null once a detach has gone through,
        // and then no after_completion is made.
        Lock device(host->device_lock);
        UsbDevice* dev = host->dev;
        host_lock(host, host->lock);
        const uint8_t status = static_cast<uint8_t>(usbredirhost_status_from_libusb(host, transfer->status));
        // A negative actual length counts as 0, so the answer and the data passed on never carry a
        // wrapped length.
        const uint32_t actual =
            transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
        Header answer = answer_header(Kind::kept(trans), status, actual);
        // For control transfers this points past the eight set-up bytes, at the data itself.
        uint8_t* data = transfer->buffer + Kind::data_offset;
        look(answer, data, actual, *trans);
        // There are three outcomes. A live request completing between a move and the new server's
        // first words is withheld and remembered as answered before the move. A live request
        // otherwise is answered and recorded. A cancelled request gets nothing, because its answer
        // went out at cancel time.
        if (!trans->cancelled && host->moved_unheard) {
            USBHOST_TRACE(USB_TRACE_I, "answer to request %" PRIu64 " of the server before the move withheld",
                          trans->id);
            withhold_answer(host, remembered(trans->id, Kind::kept(trans)));
        } else if (!trans->cancelled) {
            // Data rides along only on an IN endpoint (bit 7 of the address) and only for the
            // kinds that answer with data, so interrupt answers never carry any.
            const bool with_data = Kind::answers_with_data && (answer.endpoint & 0x80) != 0;
            usbredirparser_queue(host->parser, Kind::packet_type, trans->id, &answer,
                                 with_data ? data : nullptr, with_data ? actual : 0);
            note_answer(host, remembered(trans->id, Kind::kept(trans)));
        }
        // The transfer is unlinked and freed under the host lock before the flush. From here on
        // only the transfer pointer itself is used, as a key for after_completion.
        finish_transfer(host, trans);
        host_unlock(host, host->lock);
        host_flush(host);
        if (Kind::acknowledges_completion && dev) {
            // The transfer is freed: the library takes the pointer only as a key.
            dev->after_completion(transfer);
        }
    }
    // Counted out last: a host that closes on another thread may go as soon as nothing is in flight.
    in_flight_remove(host);
}

// A data request from the server. Answered at once when the device is gone or the endpoint is of another
// kind; otherwise set_up(host, reply_now) makes its transfer, or answers (reply_now(status)) or drops the
// request itself and gives null. The transfer keeps the request's id and header and is submitted.
template <class Header, class SetUp>
void data_packet(void* priv, uint64_t id, Header* h, uint8_t* data, SetUp set_up) {
    using Kind = DataPacket<Header>;
    usbredirhost* host = host_of(priv);
    // reply_now answers with the request's own header and frees the request's data, so a set_up
    // step that calls it must not free the data as well.
    auto reply_now = [&](uint8_t status) { reply_at_once(host, id, *h, status, data); };
    host_lock(host, host->lock);
    // Done before any check, so a reused id no longer matches an answer from before the move, even
    // when this request is rejected at once.
    forget_answer_before_move(host, id);  // an id sent anew is a new request
    host_unlock(host, host->lock);
    if (host->disconnected) {
        reply_now(usb_redir_ioerror);
        return;
    }
    // A slot that is of another kind, or holds no endpoint, fails this check. The request is
    // answered inval without reaching set_up.
    if (host->endpoint[usb_redir_ep_slot(h->endpoint)].type != Kind::endpoint_type) {
        Kind::log_wrong_endpoint(h->endpoint);
        reply_now(usb_redir_inval);
        return;
    }
    // set_up owns what it does with the data. It returns null after answering with reply_now, or
    // after dropping the request unanswered when memory runs out.
    usbredtrans* trans = set_up(host, reply_now);
    if (!trans) {
        return;
    }
    // The id and header are stored before the transfer is listed. A cancel that finds it can then
    // answer with the right header, and the completion answers under the same id.
    trans->id = id;
    Kind::kept(trans) = *h;
    add_transfer(host, trans);
    // A failed submit still runs the completion handler, so every listed transfer is finished,
    // unlinked and counted out by complete_data_packet.
    submit_or_dispatch(host, trans, Kind::what);
}

// ---- completions ----

bool is_usb3_bcd(uint16_t bcd) {
    // These are the bcdUSB values of USB 3.0, 3.1 and 3.2.
    return bcd == 0x0300 || bcd == 0x0310 || bcd == 0x0320;
}

void control_packet_complete(usb_transfer* transfer) {
    complete_data_packet<usb_redir_control_packet_header>(
        transfer,
        [](usb_redir_control_packet_header& answer, uint8_t* data, uint32_t actual, usbredtrans& trans) {
            // USB 3 devices are shown to the server as USB 2.1 with a 64-byte control endpoint, in the device
            // descriptor only (GET_DESCRIPTOR of type device) and only when the reply reaches
            // bMaxPacketSize0.
            if (trans.transfer->status == USB_TRANSFER_COMPLETED && answer.requesttype == 0x80 &&
                answer.request == 6 && answer.value == 0x0100 && actual >= 8) {
                // In the device descriptor, bytes 2 and 3 are bcdUSB in little-endian order and
                // byte 7 is bMaxPacketSize0. For example, bytes 0x20, 0x03 read as 0x0320 and are
                // rewritten to 0x10, 0x02, which is 0x0210. The field in byte 7 becomes 64.
                const uint16_t bcd = static_cast<uint16_t>(data[2] | (data[3] << 8));
                if (is_usb3_bcd(bcd)) {
                    usb_trace("UsbHOST", "control_packet_complete", USB_TRACE_W,
                              "find 3.0 device ,change usb to 2.1 old bcdusb:0x%x maxpacketsize:0x%x", bcd,
                              data[7]);
                    data[2] = 0x10;
                    data[3] = 0x02;
                    data[7] = 64;
                }
            }
        });
}

void bulk_packet_complete(usb_transfer* transfer) {
    complete_data_packet<usb_redir_bulk_packet_header>(
        transfer, [](usb_redir_bulk_packet_header& answer, uint8_t*, uint32_t actual, usbredtrans& trans) {
            // A bulk completion changes neither the answer nor the data; these lines only trace
            // it, with the length done and the request id.
            usb_trace("UsbHOST", "bulk_packet_complete", USB_TRACE_D,
                      "bulk complete ep %02X status %d len %u id %llu", answer.endpoint, answer.status,
                      actual, static_cast<unsigned long long>(trans.id));
            if (!trans.cancelled && !(answer.endpoint & 0x80)) {
                usb_trace("UsbHOST", "bulk_packet_complete", USB_TRACE_D, "bulk packet send succeed!");
            }
        });
}

void interrupt_out_packet_complete(usb_transfer* transfer) {
    complete_data_packet<usb_redir_interrupt_packet_header>(
        transfer, [](usb_redir_interrupt_packet_header& answer, uint8_t*, uint32_t, usbredtrans& trans) {
            // Only traces the completion; the answer itself goes out from complete_data_packet
            // without data.
            usb_trace("UsbHOST", "interrupt_out_packet_complete", USB_TRACE_D,
                      "interrupt out complete ep %02X status %d len %d id %llu", answer.endpoint,
                      answer.status, answer.length, static_cast<unsigned long long>(trans.id));
        });
}

// ---- data requests ----

void control_packet(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                    int data_len) {
    data_packet(priv, id, h, data, [&](usbredirhost* host, const auto& reply_now) -> usbredtrans* {
        const uint8_t ep = h->endpoint;
        host->reset = false;
        // A standard request to an endpoint (type 2) with request 1, value 0 and no data is
        // CLEAR_FEATURE of ENDPOINT_HALT. It goes to the device's clear_halt and is answered at
        // once instead of being sent as a transfer; wIndex carries the endpoint address.
        if (h->requesttype == 2 && h->request == 1 && h->value == 0 && data_len == 0) {
            int r = host->dev->clear_halt(static_cast<uint8_t>(h->index));
            usb_trace("UsbHOST", "control_packet", USB_TRACE_D, "clear halt ep %02X status %d",
                      h->index & 0xFF, r);
            reply_now(static_cast<uint8_t>(usbredirhost_status_from_libusb(host, r)));
            return nullptr;
        }
        // The eight set-up bytes count against the in-flight bound along with wLength.
        if (!request_fits(host, 8 + static_cast<uint64_t>(h->length))) {
            reply_now(usb_redir_ioerror);
            return nullptr;
        }
        auto* buffer = static_cast<uint8_t*>(malloc(8 + static_cast<size_t>(h->length)));
        if (!buffer) {
            usb_trace("UsbHOST", "control_packet", USB_TRACE_E,
                      "out of memory allocating transfer buffer, dropping packet");
            free(data);
            return nullptr;
        }
        usbredtrans* trans = alloc_transfer(host, 0, control_packet_complete);
        if (!trans) {
            free(buffer);
            free(data);
            return nullptr;
        }
        // The set-up packet fills the first eight bytes. An OUT request's data follows it; an IN
        // request's data is discarded, because the device fills that space.
        usb_fill_control_setup(buffer, h->requesttype, h->request, h->value, h->index, h->length);
        if (!(ep & 0x80) && data_len > 0) {
            memcpy(buffer + 8, data, static_cast<size_t>(data_len));
        }
        // The transfer owns its own buffer, so the server's data is freed here on every path that
        // reaches this line.
        free(data);
        usb_fill_control_transfer(trans->transfer, host->dev, buffer, usbredirhost_callback_dispatch, trans,
                                  5000);
        // The endpoint field is set after the fill, to the endpoint address from the request.
        trans->transfer->endpoint = ep;
        return trans;
    });
}

void bulk_packet(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int data_len) {
    data_packet(priv, id, h, data, [&](usbredirhost* host, const auto& reply_now) -> usbredtrans* {
        const uint8_t ep = h->endpoint;
        // The 32-bit length is put together from both halves. For example, length_high 0x0001 and
        // length 0x2345 give 0x12345 bytes.
        const uint32_t length = (static_cast<uint32_t>(h->length_high) << 16) | h->length;
        if (!request_fits(host, length)) {
            reply_now(usb_redir_ioerror);
            return nullptr;
        }
        uint8_t* buffer = data;
        // An OUT transfer sends straight from the server's data, which the transfer then owns. An
        // IN transfer gets a fresh buffer of the requested length instead. It is at least one
        // byte, so a zero-length request still gets a buffer that is not null.
        if (ep & 0x80) {
            free(data);
            buffer = static_cast<uint8_t*>(malloc(length ? length : 1));
            if (!buffer) {
                usb_trace("UsbHOST", "bulk_packet", USB_TRACE_E,
                          "out of memory allocating bulk buffer, dropping packet");
                return nullptr;
            }
        }
        usbredtrans* trans = alloc_transfer(host, 0, bulk_packet_complete);
        if (!trans) {
            free(buffer);
            return nullptr;
        }
        host->reset = false;
        // A nonzero stream id sends the transfer on that bulk stream; otherwise it is an ordinary
        // bulk transfer.
        if (h->stream_id) {
            usb_fill_bulk_stream_transfer(trans->transfer, host->dev, ep, h->stream_id, buffer,
                                          static_cast<int>(length), usbredirhost_callback_dispatch, trans, 0);
        } else {
            usb_fill_bulk_transfer(trans->transfer, host->dev, ep, buffer, static_cast<int>(length),
                                   usbredirhost_callback_dispatch, trans, 0);
        }
        usb_trace("UsbHOST", "bulk_packet", USB_TRACE_D,
                  "qvn send bulk %02x status %d stream id %4x  %04x%04x", ep, h->status, h->stream_id,
                  h->length_high, h->length);
        return trans;
    });
}

void interrupt_packet(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data,
                      int data_len) {
    data_packet(priv, id, h, data, [&](usbredirhost* host, const auto& reply_now) -> usbredtrans* {
        const uint8_t ep = h->endpoint;
        // A packet longer than the endpoint's wMaxPacketSize is answered inval, and never reaches
        // the device.
        if (data_len > host->endpoint[usb_redir_ep_slot(ep)].max_packetsize) {
            usb_trace("UsbHOST", "interrupt_packet", USB_TRACE_E,
                      "error received interrupt out packet is larger than wMaxPacketSize");
            reply_now(usb_redir_inval);
            return nullptr;
        }
        usbredtrans* trans = alloc_transfer(host, 0, interrupt_out_packet_complete);
        if (!trans) {
            free(data);
            return nullptr;
        }
        host->reset = false;
        // The server's data is used directly as the transfer's buffer, so no copy is made and the
        // transfer owns it from here.
        usb_fill_interrupt_transfer(trans->transfer, host->dev, ep, data, data_len,
                                    usbredirhost_callback_dispatch, trans, 0);
        return trans;
    });
}

void cancel_data_packet(void* priv, uint64_t id) {
    usbredirhost* host = host_of(priv);
    host_lock(host, host->lock);
    usbredtrans* trans = host->transfers_head.next;
    // Transfers already cancelled are passed over, so a second cancel of the same id gets no
    // second cancelled answer. Instead it falls to the lookup of answers made before the move.
    while (trans && (trans->cancelled || trans->id != id)) {
        trans = trans->next;
    }
    if (!trans) {
        // Answered already. Answered before the stream moved to this connection, the answer never reached
        // this server, which still waits for one: it gets the cancelled answer now, once.
        auto& before = host->answered_before_move;
        // Only answers made before the move are owed. A request answered normally after it has
        // already been answered, and its cancel queues nothing.
        auto it = std::find_if(before.begin(), before.end(),
                               [id](const usbredirhost_answer& a) { return a.id == id; });
        const bool owed = it != before.end();
        if (owed) {
            USBHOST_TRACE(USB_TRACE_I, "cancel of request %" PRIu64 " answered before the stream moved", id);
            switch (it->type) {
                case usb_redir_control_packet:
                    queue_cancelled(host, id, it->control);
                    break;
                case usb_redir_bulk_packet:
                    queue_cancelled(host, id, it->bulk);
                    break;
                default:
                    queue_cancelled(host, id, it->interrupt);
                    break;
            }
            // Every record with this id is removed, so a repeated cancel finds nothing more to
            // answer.
            before.erase(std::remove_if(before.begin(), before.end(),
                                        [id](const usbredirhost_answer& a) { return a.id == id; }),
                         before.end());
        }
        host_unlock(host, host->lock);
        if (owed) {
            host_flush(host);
        }
        return;
    }
    // A detach has unlinked every transfer of its device: a transfer still listed belongs to the device.
    if (!host->dev) {
        host_unlock(host, host->lock);
        return;
    }
    // The transfer is marked and counted before it is cancelled. Its completion, which may come at
    // any time after this, then sends no answer and clears the count.
    trans->cancelled = 1;
    host->cancels_pending++;
    host->dev->cancel_transfer(trans->transfer);
    // A bulk stream transfer keeps a bulk header, so it gets the same cancelled answer as a plain
    // bulk transfer.
    switch (trans->transfer->type) {
        case USB_TRANSFER_TYPE_CONTROL:
            queue_cancelled(host, id, trans->control_packet);
            break;
        case USB_TRANSFER_TYPE_BULK:
        case USB_TRANSFER_TYPE_BULK_STREAM:
            queue_cancelled(host, id, trans->bulk_packet);
            break;
        case USB_TRANSFER_TYPE_INTERRUPT:
            queue_cancelled(host, id, trans->interrupt_packet);
            break;
    }
    host_unlock(host, host->lock);
    host_flush(host);
}

// Every request runs under the device lock: a detach on another thread either comes before it (the request
// is answered as one for no device) or waits until it has been handled.
template <auto Handler>
struct Guarded;

// The partial specialisation takes its parameter list from the handler's own signature. call then
// has exactly the signature of the parser callback it stands for, and forwards each argument
// unchanged.
template <class... Args, void (*Handler)(void*, Args...)>
struct Guarded<Handler> {
    static void call(void* priv, Args... args) {
        // The device lock is held for the whole handler, so a detach on another thread waits until
        // the request has been handled.
        Lock guard(host_of(priv)->device_lock);
        Handler(priv, args...);
    }
};

}  // namespace

// Every parser callback the host serves goes through Guarded, so each request runs under the
// device lock. hello then takes that lock again inside it, which is why the lock must be
// recursive.
void install_request_handlers(usbredirparser_callbacks* cb) {
    cb->reset_func = Guarded<reset>::call;
    cb->set_configuration_func = Guarded<set_configuration>::call;
    cb->get_configuration_func = Guarded<get_configuration>::call;
    cb->set_alt_setting_func = Guarded<set_alt_setting>::call;
    cb->get_alt_setting_func = Guarded<get_alt_setting>::call;
    cb->start_iso_stream_func = Guarded<start_iso_stream>::call;
    cb->stop_iso_stream_func = Guarded<stop_iso_stream>::call;
    cb->start_interrupt_receiving_func = Guarded<stream_start_interrupt_receiving>::call;
    cb->stop_interrupt_receiving_func = Guarded<stream_stop_interrupt_receiving>::call;
    cb->alloc_bulk_streams_func = Guarded<stream_alloc_bulk_streams>::call;
    cb->free_bulk_streams_func = Guarded<stream_free_bulk_streams>::call;
    cb->cancel_data_packet_func = Guarded<cancel_data_packet>::call;
    cb->control_packet_func = Guarded<control_packet>::call;
    cb->bulk_packet_func = Guarded<bulk_packet>::call;
    cb->iso_packet_func = Guarded<stream_iso_packet>::call;
    cb->interrupt_packet_func = Guarded<interrupt_packet>::call;
    cb->hello_func = Guarded<hello>::call;
    cb->peer_restart_func = Guarded<peer_restart>::call;
    cb->filter_reject_func = Guarded<filter_reject>::call;
    cb->filter_filter_func = Guarded<filter_filter>::call;
    cb->device_disconnect_ack_func = Guarded<device_disconnect_ack>::call;
    cb->start_bulk_receiving_func = Guarded<stream_start_bulk_receiving>::call;
    cb->stop_bulk_receiving_func = Guarded<stream_stop_bulk_receiving>::call;
}
