/*
 * Drives one redirected USB device on the host side of a usbredir stream. A usbredirhost owns the
 * parser, the opened device, its claimed interfaces, a 32-slot endpoint table, a linked list of
 * submitted transfers and an in-flight count. usbredirhost_set_device first detaches any device it
 * holds (cancel, wait for completions, release, close) and then attaches the new one under
 * device_lock: claim, quirks from the rule block, reset, and a device_connect preceded by the
 * acceleration run. Stream restarts, new links and moves drop what belongs to the old stream and
 * keep a bounded record of answers. Rule blocks and acceleration hooks are process-wide, shared by
 * every host.
 */
#include "devices/usbredirhost/usbredirhost.h"

#include <lzo/lzo1x.h>
#include <strings.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "devices/usbredirhost/usb_trace.h"
#include "devices/usbredirhost/usbredirhost_internal.h"
#include "platform/parent_blocks.h"
#include "runtime/threads.h"
#include "winapi/wire_reader.h"

namespace {

// ---- process-wide rule blocks ----

// The rules and the black list are the parent's blocks the session window keeps (`ParentBlocks`); a missing
// block counts as empty. Only the acceleration hooks are the host's own.

// Never destroyed: threads still running at exit may take it.
Mutex& hooks_lock = *new Mutex;
// Copied under hooks_lock by usbredirhost_set_acc_hooks and by init_acc before host_init runs.
usbredirhost_acc_hooks acc_hooks;

// 520 bytes of NUL-terminated text, then a 4-byte quirks word.
constexpr size_t RULE_ENTRY_SIZE = 524;
// How much of an entry's text is compared.
constexpr size_t RULE_PREFIX_MAX = 260;

std::vector<ParentBlocks::UsbRule> parse_rule_block(const uint8_t* block, size_t size) {
    std::vector<ParentBlocks::UsbRule> entries;
    // A null block or one shorter than its 8-byte header yields an empty list.
    if (!block || size < 8) {
        return entries;
    }
    WireReader reader = WireReader::over(block, size);
    reader.skip(4);
    uint32_t count = reader.u32();
    // The count in the header is clamped to the whole entries actually present: a 1200-byte block
    // holds (1200 - 8) / 524 = 2, whatever count it claims.
    const uint64_t fits = (size - 8) / RULE_ENTRY_SIZE;
    if (count > fits) {
        usb_trace("UsbHOST", "usbredirhost_set_usb_rules", USB_TRACE_E,
                  "rule block holds %" PRIu64 " of %u entries", fits, count);
        count = static_cast<uint32_t>(fits);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = reader.bytes(RULE_ENTRY_SIZE);
        ParentBlocks::UsbRule e;
        // The text stops at the first NUL or after 520 bytes.
        e.pattern.assign(reinterpret_cast<const char*>(entry),
                         strnlen(reinterpret_cast<const char*>(entry), 520));
        e.quirks = WireReader::over(entry + 520, 4).u32();
        entries.push_back(e);
    }
    return entries;
}

bool rule_matches(const ParentBlocks::UsbRule& rule, const char* identifier) {
    // A case-insensitive prefix match on at most 260 characters of the pattern: "0781:" matches
    // "0781:5567", and an empty pattern matches every device.
    const size_t n = std::min(rule.pattern.size(), RULE_PREFIX_MAX);
    return strlen(identifier) >= n && strncasecmp(rule.pattern.c_str(), identifier, n) == 0;
}

}  // namespace

void usbredirhost_set_usb_rules(const uint8_t* block, size_t size) {
    // Replaces the whole process-wide list; a malformed block leaves it empty.
    ParentBlocks::set_usb_rules(parse_rule_block(block, size));
}

void usbredirhost_set_acc_black_list(const uint8_t* block, size_t size) {
    ParentBlocks::set_acceleration_black_list(parse_rule_block(block, size));
}

void usbredirhost_set_acc_hooks(const usbredirhost_acc_hooks* hooks) {
    Lock guard(hooks_lock);
    // A null pointer clears both hooks, which turns the acceleration and its clear step off.
    acc_hooks = hooks ? *hooks : usbredirhost_acc_hooks{};
}

// ---- logging, locks, flushing ----

void host_log(usbredirhost* host, int level, const char* format, ...) {
    // Messages above the host's verbose level, or with no log callback, are dropped before
    // formatting.
    if (level > host->verbose || !host->cb.log) {
        return;
    }
    char text[512];
    // Prefixed text and message share 512 bytes; a longer message is truncated.
    int n = snprintf(text, sizeof(text), "usbredirhost: ");
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof(text) - n, format, args);
    va_end(args);
    host->cb.log(host->owner, level, text);
}

void host_lock(usbredirhost* host, void* lock) {
    // A null lock handle makes locking a no-op.
    if (lock) {
        host->cb.lock(lock);
    }
}

void host_unlock(usbredirhost* host, void* lock) {
    if (lock) {
        host->cb.unlock(lock);
    }
}

void host_flush(usbredirhost* host) {
    if (host->cb.flush) {
        host->cb.flush(host->owner);
    }
}

namespace {

// The runtime's recursive mutex, for an owner that brings no locks of its own.
void* default_alloc_lock() {
    return new RecurciveMutex;
}
void default_lock(void* l) {
    pthread_mutex_lock(static_cast<RecurciveMutex*>(l)->get());
}
void default_unlock(void* l) {
    pthread_mutex_unlock(static_cast<RecurciveMutex*>(l)->get());
}
void default_free_lock(void* l) {
    delete static_cast<RecurciveMutex*>(l);
}

// ---- parser call-backs ----

usbredirhost* host_of(void* priv) {
    return static_cast<usbredirhost*>(priv);
}

void parser_log(void* priv, int level, const char* text) {
    usbredirhost* host = host_of(priv);
    if (host->cb.log) {
        host->cb.log(host->owner, level, text);
    }
}

int parser_read(void* priv, uint8_t* data, int count) {
    usbredirhost* host = host_of(priv);
    // A pending status is handed to the parser once, in place of a read, and then cleared.
    if (host->read_status) {
        int status = host->read_status;
        host->read_status = 0;
        return status;
    }
    return host->cb.read(host->owner, data, count);
}

int parser_write(void* priv, uint8_t* data, int count) {
    usbredirhost* host = host_of(priv);
    return host->cb.write(host->owner, data, count);
}

}  // namespace

// ---- transfers ----

void in_flight_add(usbredirhost* host) {
    // Each in_flight_add must be matched by one in_flight_remove, or wait_in_flight runs to its
    // timeout.
    Lock guard(host->in_flight_lock);
    host->in_flight++;
}

void in_flight_remove(usbredirhost* host) {
    Lock guard(host->in_flight_lock);
    host->in_flight--;
    // Waiters recheck the count, so notifying on every decrement is enough.
    host->in_flight_done.notify_all();
}

int in_flight_count(usbredirhost* host) {
    Lock guard(host->in_flight_lock);
    return host->in_flight;
}

// Waits until every transfer's completion handler has run, at most timeout_ms. True when none is left.
bool wait_in_flight(usbredirhost* host, int timeout_ms) {
    // Without run_pending the completions run elsewhere, so a plain wait on the condition
    // suffices; a negative timeout counts as 0.
    if (!host->cb.run_pending) {
        Lock guard(host->in_flight_lock);
        return host->in_flight_done.wait_for(guard, uint64_t(timeout_ms < 0 ? 0 : timeout_ms) * 1000000,
                                             [&] { return host->in_flight == 0; });
    }
    // With run_pending the completions may be queued for this very thread, so they are run between
    // short waits until none is in flight or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        host->cb.run_pending(host->owner);
        Lock guard(host->in_flight_lock);
        // Short slices: a completion queued for this thread is only run by the next call above.
        const auto now = std::chrono::steady_clock::now();
        const auto slice =
            std::min(deadline - now, std::chrono::steady_clock::duration(std::chrono::milliseconds(10)));
        const auto slice_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        if (host->in_flight_done.wait_for(guard, uint64_t(slice_ns < 0 ? 0 : slice_ns),
                                          [&] { return host->in_flight == 0; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

usbredtrans* alloc_transfer(usbredirhost* host, int iso_packets, usbredirhost_completion_handler handler) {
    // calloc zeroes the links and the cancelled flag, so a new transfer starts unlinked.
    auto* trans = static_cast<usbredtrans*>(calloc(1, sizeof(usbredtrans)));
    usb_transfer* transfer = usb_alloc_transfer(iso_packets);
    if (!trans || !transfer) {
        usb_trace("UsbHOST", "usbredirhost_alloc_transfer", USB_TRACE_E,
                  "out of memory allocating usb transfer, dropping packet");
        free(trans);
        usb_free_transfer(transfer);
        return nullptr;
    }
    trans->host = host;
    trans->transfer = transfer;
    trans->handler = handler;
    trans->packet_idx = 0;
    // The completion path finds its usbredtrans through user_data.
    transfer->user_data = trans;
    return trans;
}

void free_transfer(usbredtrans* trans) {
    if (!trans) {
        return;
    }
    USBHOST_TRACE(USB_TRACE_D, "free usbredtrans %p transfer %p seq %d", static_cast<void*>(trans),
                  static_cast<void*>(trans->transfer), trans->transfer->seq);
    // The data buffer is released with free, so it must have been allocated with malloc or calloc.
    free(trans->transfer->buffer);
    usb_free_transfer(trans->transfer);
    free(trans);
}

void add_transfer(usbredirhost* host, usbredtrans* trans) {
    // Appends at the tail; transfers_head.prev points to the tail, or is null when the list is
    // empty.
    host_lock(host, host->lock);
    host->request_bytes += static_cast<uint64_t>(trans->transfer->length);
    usbredtrans* last = host->transfers_head.prev ? host->transfers_head.prev : &host->transfers_head;
    trans->prev = last;
    trans->next = nullptr;
    last->next = trans;
    host->transfers_head.prev = trans;
    host_unlock(host, host->lock);
}

void remove_transfer(usbredirhost* host, usbredtrans* trans) {
    host_lock(host, host->lock);
    // A null prev marks a transfer that is not linked (never added, removed, or unlinked by
    // wait_for_cancel_completion), making this a no-op.
    if (trans->prev) {
        trans->prev->next = trans->next;
        if (trans->next) {
            trans->next->prev = trans->prev;
        } else {
            // Removing the only transfer leaves its prev pointing at the head, so the tail pointer
            // goes back to null.
            host->transfers_head.prev = trans->prev == &host->transfers_head ? nullptr : trans->prev;
        }
        trans->prev = nullptr;
        trans->next = nullptr;
    }
    host_unlock(host, host->lock);
}

// Submits a transfer whose completion handler will run exactly once, through a failed submit too.
int submit_or_dispatch(usbredirhost* host, usbredtrans* trans, const char* what) {
    // Counted before the submit, so a completion that runs at once cannot bring the count below
    // zero.
    in_flight_add(host);
    int r = host->dev->submit_transfer(trans->transfer);
    if (r < 0) {
        USBHOST_TRACE(USB_TRACE_E, "error submitting %s transfer on ep %02X: %s", what,
                      trans->transfer->endpoint, usb_error_name(r));
        // The failure is passed through the normal completion path with no data and the error as
        // status, so callers handle both outcomes in one place.
        trans->transfer->actual_length = 0;
        trans->transfer->status = r;
        usbredirhost_callback_dispatch(trans->transfer);
    }
    return r;
}

void usbredirhost_callback_dispatch(usb_transfer* transfer) {
    auto* trans = static_cast<usbredtrans*>(transfer->user_data);
    usbredirhost* host = trans->host;
    USBHOST_TRACE(
        USB_TRACE_D,
        "####callback called now ! libusb_transfer %p, true callback %p, host 0x%p, data 0x%p, priv 0x%p",
        static_cast<void*>(transfer), reinterpret_cast<void*>(trans->handler), static_cast<void*>(host),
        static_cast<void*>(trans), host->owner);
    // With no handler nothing is dispatched; otherwise the transfer and handler go to the owner's
    // completion_dispatch.
    if (trans->handler) {
        host->cb.completion_dispatch(host->owner, transfer, trans->handler);
    }
}

// ---- status mapping and device loss ----

void handle_disconnect(usbredirhost* host) {
    host_lock(host, host->disconnect_lock);
    // Only the first loss of the device queues a disconnect and clears the acceleration; later
    // calls find disconnected set.
    if (!host->disconnected) {
        USBHOST_TRACE(USB_TRACE_I, "device disconnected");
        usbredirparser_queue(host->parser, usb_redir_device_disconnect, 0, nullptr, nullptr, 0);
        if (acc_hooks.clear) {
            acc_hooks.clear(host);
        }
        // A peer that acknowledges disconnects makes the next connect wait for that
        // acknowledgement.
        if (usbredirparser_peer_has_cap(host->parser, usb_redir_cap_device_disconnect_ack)) {
            host->wait_disconnect = true;
        }
        host->disconnected = true;
    }
    host_unlock(host, host->disconnect_lock);
}

int usbredirhost_status_from_libusb(usbredirhost* host, int code) {
    // Transfer statuses and library error codes map through one switch; both forms of device loss
    // also mark the host disconnected.
    switch (code) {
        case USB_TRANSFER_COMPLETED:
            return usb_redir_success;
        case USB_TRANSFER_TIMED_OUT:
        case USB_ERROR_TIMEOUT:
            return usb_redir_timeout;
        case USB_TRANSFER_CANCELLED:
            return usb_redir_cancelled;
        case USB_TRANSFER_STALL:
            return usb_redir_stall;
        case USB_TRANSFER_NO_DEVICE:
        case USB_ERROR_NO_DEVICE:
            handle_disconnect(host);
            return usb_redir_ioerror;
        case USB_TRANSFER_OVERFLOW:
            return usb_redir_babble;
        case USB_ERROR_INVALID_PARAM:
            return usb_redir_inval;
        default:
            return usb_redir_ioerror;
    }
}

// ---- descriptors, claiming, releasing ----

namespace {

// The alternate setting of an interface by its number; none when the descriptor has no such setting.
const usb_interface_descriptor* find_altsetting(const usb_interface& iface, uint8_t alt) {
    for (const usb_interface_descriptor& d : iface.altsetting) {
        if (d.bAlternateSetting == alt) {
            return &d;
        }
    }
    return nullptr;
}

}  // namespace

const usb_interface_descriptor* current_altsetting(usbredirhost* host, int i) {
    // Index i is a position in the configuration's interface list, not an interface number.
    if (!host->config || i < 0 || static_cast<size_t>(i) >= host->config->interfaces.size()) {
        return nullptr;
    }
    const usb_interface& iface = host->config->interfaces[i];
    const usb_interface_descriptor* d = find_altsetting(iface, host->alt_setting[i]);
    if (!d) {
        USBHOST_TRACE(USB_TRACE_E, "interface %d has no alternate setting %d", i, host->alt_setting[i]);
    }
    return d;
}

void parse_interface(usbredirhost* host, int i) {
    const usb_interface_descriptor* intf = current_altsetting(host, i);
    if (!intf) {
        return;
    }
    for (const usb_endpoint_descriptor& ep : intf->endpoints) {
        // Later settings overwrite the slot of an endpoint address named again.
        usbredirhost_endpoint& e = host->endpoint[usb_redir_ep_slot(ep.bEndpointAddress)];
        e.type = ep.bmAttributes & 3;
        e.interval = ep.bInterval;
        e.interface = intf->bInterfaceNumber;
        int mult = 1;
        // On high speed, bits 11 and 12 of an iso endpoint's size give extra transactions per
        // microframe: 0x1400 has bits 2 and size 1024, so 3072 bytes.
        const int bits = (ep.wMaxPacketSize >> 11) & 3;
        if (host->dev->get_device_speed() == USB_SPEED_HIGH && e.type == usb_redir_type_iso &&
            (bits == 1 || bits == 2)) {
            mult = bits + 1;
        }
        e.max_packetsize = (ep.wMaxPacketSize & 0x7FF) * mult;
        e.warn_on_drop = 1;
        e.max_streams = 0;
        // The companion's low five bits give the stream count as a power of two: 4 means 16
        // streams; 0 means none.
        if (e.type == usb_redir_type_bulk && ep.has_ss_companion && (ep.ss_companion_attributes & 0x1F)) {
            e.max_streams = 1u << (ep.ss_companion_attributes & 0x1F);
        }
    }
}

void reset_endpoint(usbredirhost_endpoint& e, int slot) {
    // Slots 0 and 16 stay control; every other slot is invalid until a descriptor names it.
    e.type = (slot == 0 || slot == 16) ? usb_redir_type_control : usb_redir_type_invalid;
    e.interval = 0;
    e.interface = 0;
    e.max_packetsize = 0;
    e.max_streams = 0;
}

void parse_config(usbredirhost* host) {
    // All 32 slots are reset first, so endpoints of a previous configuration or setting never
    // linger.
    for (int slot = 0; slot < 32; ++slot) {
        reset_endpoint(host->endpoint[slot], slot);
    }
    if (!host->config) {
        return;
    }
    for (size_t i = 0; i < host->config->interfaces.size(); ++i) {
        parse_interface(host, static_cast<int>(i));
    }
}

int config_value(usbredirhost* host) {
    return host->config ? host->config->bConfigurationValue : -1;
}

int claim(usbredirhost* host, bool first) {
    // The old descriptor is dropped first; every early return below leaves config null or freshly
    // read.
    if (host->config) {
        usb_free_config_descriptor(host->config);
        host->config = nullptr;
    }
    int r = host->dev->get_device_descriptor(&host->desc);
    if (r < 0) {
        USBHOST_TRACE(USB_TRACE_E, "could not get device descriptor: %s", usb_error_name(r));
        return usbredirhost_status_from_libusb(host, r);
    }
    r = host->dev->get_active_config_descriptor(&host->config);
    if (r < 0 && r != USB_ERROR_NOT_FOUND) {
        USBHOST_TRACE(USB_TRACE_E, "could not get descriptors for active configuration: %s",
                      usb_error_name(r));
        host->config = nullptr;
        return usbredirhost_status_from_libusb(host, r);
    }
    // Not found means the device is unconfigured: no interfaces are claimed, but the claim still
    // succeeds.
    if (r < 0) {
        host->config = nullptr;
    }
    // Refused before any interface is claimed.
    if (host->config && host->config->interfaces.size() > 32) {
        USBHOST_TRACE(USB_TRACE_E, "usb decriptor has too much intefaces (%d > %d)",
                      static_cast<int>(host->config->interfaces.size()), 32);
        return usb_redir_ioerror;
    }
    if (first) {
        // Only the first claim records the configuration that release(full) restores. An
        // unconfigured device with a single configuration restores to that one; otherwise -1
        // stays.
        host->restore_config = config_value(host);
        if (host->restore_config == -1 && host->desc.bNumConfigurations == 1) {
            usb_config_descriptor* config = nullptr;
            if (host->dev->get_config_descriptor(0, &config) == 0 && config) {
                host->restore_config = config->bConfigurationValue;
            }
            usb_free_config_descriptor(config);
        }
    }
    // Claiming starts every interface at alternate setting 0.
    memset(host->alt_setting, 0, sizeof(host->alt_setting));
    // Set before the loop, so interfaces claimed before a failure are still released by release.
    host->claimed = true;
    if (host->config) {
        for (const usb_interface& iface : host->config->interfaces) {
            if (iface.altsetting.empty()) {
                continue;
            }
            const int n = iface.altsetting[0].bInterfaceNumber;
            r = host->dev->claim_interface(n);
            if (r < 0) {
                if (r == USB_ERROR_BUSY) {
                    USBHOST_TRACE(USB_TRACE_E, "Device is in use by another application");
                } else {
                    USBHOST_TRACE(USB_TRACE_E, "could not claim interface %d (configuration %d): %s", n,
                                  host->config->bConfigurationValue, usb_error_name(r));
                }
                return usbredirhost_status_from_libusb(host, r);
            }
        }
    }
    parse_config(host);
    return usb_redir_success;
}

int reset_device(usbredirhost* host) {
    // Quirk bit 0x1 skips resets; the call then reports success without touching the device.
    if (host->quirks & 0x1) {
        return 0;
    }
    int r = host->dev->reset_device();
    if (r == 0) {
        host->reset = true;
    }
    return r;
}

void release(usbredirhost* host, bool full) {
    // Does nothing unless claim has run since the last full release.
    if (!host->claimed) {
        return;
    }
    if (host->config) {
        for (const usb_interface& iface : host->config->interfaces) {
            if (iface.altsetting.empty()) {
                continue;
            }
            const int n = iface.altsetting[0].bInterfaceNumber;
            int r = host->dev->release_interface(n);
            // Not-found and no-device results are expected while detaching and are not logged.
            if (r < 0 && r != USB_ERROR_NOT_FOUND && r != USB_ERROR_NO_DEVICE) {
                USBHOST_TRACE(USB_TRACE_E, "could not release interface %d (configuration %d): %s", n,
                              host->config->bConfigurationValue, usb_error_name(r));
            }
        }
    }
    // A partial release only lets the interfaces go; claimed stays true for the next claim.
    if (!full) {
        return;
    }
    host->claimed = false;
    if (!(host->quirks & 0x1)) {
        int r = host->dev->reset_device();
        if (r < 0) {
            host_log(host, 1, "error resetting device: %s", usb_error_name(r));
            // A failed reset returns before the configuration is restored.
            return;
        }
    }
    // restore_config is only set when it differs from the current value.
    if (config_value(host) != host->restore_config) {
        int r = host->dev->set_configuration(host->restore_config);
        if (r < 0) {
            USBHOST_TRACE(USB_TRACE_E, "could not restore configuration to %d: %s", host->restore_config,
                          usb_error_name(r));
        }
    }
}

void send_interface_n_ep_info(usbredirhost* host) {
    usb_redir_interface_info_header info;
    memset(&info, 0, sizeof(info));
    if (host->config) {
        // One entry per interface of the configuration, described by its current alternate
        // setting; an interface without that setting keeps zeroes.
        info.interface_count = static_cast<uint32_t>(host->config->interfaces.size());
        for (uint32_t i = 0; i < info.interface_count; ++i) {
            const usb_interface_descriptor* d = current_altsetting(host, static_cast<int>(i));
            if (!d) {
                continue;
            }
            info.interface[i] = d->bInterfaceNumber;
            info.interface_class[i] = d->bInterfaceClass;
            info.interface_subclass[i] = d->bInterfaceSubClass;
            info.interface_protocol[i] = d->bInterfaceProtocol;
        }
    }
    usbredirparser_queue(host->parser, usb_redir_interface_info, 0, &info, nullptr, 0);

    usb_redir_ep_info_header ep;
    memset(&ep, 0, sizeof(ep));
    for (int slot = 0; slot < 32; ++slot) {
        ep.type[slot] = host->endpoint[slot].type;
        ep.interval[slot] = host->endpoint[slot].interval;
        ep.interface[slot] = host->endpoint[slot].interface;
        ep.max_packet_size[slot] = static_cast<uint16_t>(host->endpoint[slot].max_packetsize);
        ep.max_streams[slot] = host->endpoint[slot].max_streams;
    }
    // Queued after the interface info; send_device_connect queues the connect itself after both.
    usbredirparser_queue(host->parser, usb_redir_ep_info, 0, &ep, nullptr, 0);
}

namespace {

void identifier(usbredirhost* host, char out[16]) {
    // Upper-case vendor, lower-case product: 0x0781 and 0x5567 give "0781:5567", 9 characters;
    // rule_matches ignores case.
    snprintf(out, 16, "%04X:%04x", host->desc.idVendor, host->desc.idProduct);
}

void init_acc(usbredirhost* host) {
    if (!host->disconnected) {
        USBHOST_TRACE(USB_TRACE_E, "internal error sending device_connect but already connected 0x%x", 0);
        return;
    }
    // Repeats send_device_connect's own check, so a direct call also defers until the peer's
    // capabilities are known and any disconnect is acknowledged.
    if (!host->parser->have_peer_caps || host->wait_disconnect) {
        host->connect_pending = true;
        USBHOST_TRACE(USB_TRACE_W, "connect pending ...");
        return;
    }
    char id[16];
    identifier(host, id);
    usbredirhost_acc_hooks hooks;
    for (const ParentBlocks::UsbRule& e :
         ParentBlocks::acceleration_black_list().value_or(std::vector<ParentBlocks::UsbRule>())) {
        // A black-listed device gets no acceleration run but is still announced.
        if (rule_matches(e, id)) {
            USBHOST_TRACE(USB_TRACE_I, "usbacc black list match %s ", id);
            return;
        }
    }
    {
        Lock guard(hooks_lock);
        // Copied so host_init runs without hooks_lock held.
        hooks = acc_hooks;
    }
    const bool peer = usbredirparser_peer_has_cap(host->parser, usb_redir_cap_usbacc);
    const bool local = usbredirparser_have_cap(host->parser, usb_redir_cap_usbacc);
    USBHOST_TRACE(USB_TRACE_I, "peer %d local %d", peer, local);
    // An incompatible peer gets no acceleration, whatever both sides' capabilities say.
    if (!usbredirparser_peer_acc_compatible(host->parser)) {
        USBHOST_TRACE(USB_TRACE_W, "client usbacc version is not compatible to server");
        return;
    }
    // The run needs the capability on both sides and an installed hook; its result only reaches
    // the trace.
    if (peer && local && hooks.host_init) {
        int r = hooks.host_init(host);
        USBHOST_TRACE(USB_TRACE_I, "usbacc_host_init finish, r=%d", r);
    } else {
        USBHOST_TRACE(USB_TRACE_I, "not need usbacc_host_init");
    }
}

}  // namespace

namespace {

// The answers remembered belong to a stream that ends.
void forget_answers(usbredirhost* host) {
    // Both the live record and the one kept from before a move are dropped, with the move flag.
    host_lock(host, host->lock);
    host->answered.clear();
    host->answered_before_move.clear();
    host->moved_unheard = false;
    host_unlock(host, host->lock);
}

}  // namespace

void send_device_connect(usbredirhost* host) {
    // Holds the device lock, so the device cannot be taken away while it is announced.
    Lock guard(host->device_lock);
    if (!host->dev) {
        // Taken away meanwhile: there is nothing to announce.
        host->connect_pending = false;
        return;
    }
    if (!host->disconnected) {
        USBHOST_TRACE(USB_TRACE_E, "internal error sending device_connect but already connected");
        return;
    }
    // Deferred: connect_pending is set, and the device is announced once the peer's hello or
    // disconnect acknowledgement arrives.
    if (!host->parser->have_peer_caps || host->wait_disconnect) {
        host->connect_pending = true;
        return;
    }
    // The acceleration packets are queued before the interface, endpoint and connect messages, so
    // the peer has the data before it learns of the device.
    init_acc(host);
    usb_redir_device_connect_header connect;
    switch (host->dev->get_device_speed()) {
        case USB_SPEED_LOW:
            connect.speed = usb_redir_speed_low;
            break;
        case USB_SPEED_FULL:
            connect.speed = usb_redir_speed_full;
            break;
        case USB_SPEED_HIGH:
            connect.speed = usb_redir_speed_high;
            break;
        case USB_SPEED_SUPER:
            connect.speed = usb_redir_speed_super;
            break;
        default:
            connect.speed = usb_redir_speed_unknown;
    }
    connect.device_class = host->desc.bDeviceClass;
    connect.device_subclass = host->desc.bDeviceSubClass;
    connect.device_protocol = host->desc.bDeviceProtocol;
    connect.vendor_id = host->desc.idVendor;
    connect.product_id = host->desc.idProduct;
    connect.device_version_bcd = host->desc.bcdDevice;
    send_interface_n_ep_info(host);
    usbredirparser_queue(host->parser, usb_redir_device_connect, 0, &connect, nullptr, 0);
    // Only now is the device counted as connected, which the next handle_disconnect relies on.
    host->connect_pending = false;
    host->disconnected = false;
    host_flush(host);
}

// What the old stream leaves behind as a new one starts: the device's transfers cancelled (and waited for),
// the server's filter and the acceleration's state. Under the device lock.
namespace {
void drop_stream_state(usbredirhost* host, bool device) {
    // Cancelling only reaches a device still held; the filter and acceleration state are dropped
    // in any case.
    if (device && cancel_pending_urbs(host, false)) {
        wait_for_cancel_completion(host);
    }
    free(host->filter_rules);
    host->filter_rules = nullptr;
    host->filter_rules_count = 0;
    if (acc_hooks.clear) {
        acc_hooks.clear(host);
    }
}
}  // namespace

// The server started the stream anew (its second hello): what was under way belonged to the old stream and
// is cancelled unanswered (the new server never asked for it), the new hello is taken, and a device still
// held is announced to the new server as a new one, with its interfaces as they are. Under the device lock,
// on the thread that reads the stream: nothing else queues meanwhile.
void restart_stream(usbredirhost* host, const usb_redir_hello_header* hello, const uint8_t* data,
                    uint32_t data_len) {
    // A device being detached is not announced again.
    const bool device = host->dev && !host->detaching;
    USBHOST_TRACE(USB_TRACE_I, "the server started the usbredir stream anew%s",
                  device ? ": the device is announced to it again" : "");
    // The old stream's state is dropped before the new hello is taken, so nothing of the old
    // stream is queued after it.
    drop_stream_state(host, device);
    if (host->cb.restarted) {
        host->cb.restarted(host->owner);
    }
    // Answers recorded for the old stream cannot be replayed to a server that never asked.
    forget_answers(host);
    usbredirparser_restart(host->parser, hello, data, data_len);
    host->wait_disconnect = false;
    // The device counts as not yet connected, so send_device_connect announces it afresh.
    host->disconnected = true;
    host->connect_pending = false;
    if (device) {
        send_device_connect(host);
    }
    host_flush(host);
}

void usbredirhost_new_stream(usbredirhost* host) {
    Lock guard(host->device_lock);
    // Unlike restart_stream, no hello has arrived yet: the announcement is only marked pending.
    const bool device = host->dev && !host->detaching;
    USBHOST_TRACE(USB_TRACE_I, "the usbredir stream starts anew on a new link%s",
                  device ? ": the device is announced once the server's hello has come" : "");
    drop_stream_state(host, device);
    forget_answers(host);
    usbredirparser_new_peer(host->parser);
    host->wait_disconnect = false;
    host->disconnected = true;
    // Pending only when there is a device to announce.
    host->connect_pending = device;
}

void usbredirhost_stream_moved(usbredirhost* host) {
    host_lock(host, host->lock);
    // Answers given before the move are set aside and the live record starts empty.
    host->answered_before_move.assign(host->answered.begin(), host->answered.end());
    host->answered.clear();
    host->moved_unheard = true;
    host_unlock(host, host->lock);
}

void usbredirhost_moved_stream_heard(usbredirhost* host) {
    host_lock(host, host->lock);
    host->moved_unheard = false;
    host_unlock(host, host->lock);
}

bool usbredirhost_awaits_server(usbredirhost* host) {
    Lock guard(host->device_lock);
    // True while a disconnect acknowledgement is awaited, or while a held device waits for the
    // server's hello.
    return host->wait_disconnect || (host->dev && !host->detaching && !host->parser->have_peer_caps);
}

void note_answer(usbredirhost* host, const usbredirhost_answer& answer) {
    // Keeps the most recent USBREDIRHOST_ANSWERS_KEPT answers, dropping the oldest.
    host->answered.push_back(answer);
    if (host->answered.size() > USBREDIRHOST_ANSWERS_KEPT) {
        host->answered.pop_front();
    }
}

void withhold_answer(usbredirhost* host, const usbredirhost_answer& answer) {
    auto& before = host->answered_before_move;
    // Holds at most twice USBREDIRHOST_ANSWERS_KEPT answers, the oldest going first.
    if (before.size() >= 2 * USBREDIRHOST_ANSWERS_KEPT) {
        before.erase(before.begin());
    }
    before.push_back(answer);
}

void forget_answer_before_move(usbredirhost* host, uint64_t id) {
    auto& before = host->answered_before_move;
    // Removes every withheld answer with this id.
    before.erase(std::remove_if(before.begin(), before.end(),
                                [id](const usbredirhost_answer& a) { return a.id == id; }),
                 before.end());
}

// ---- cancelling ----

bool cancel_pending_urbs(usbredirhost* host, bool notify_guest) {
    host_lock(host, host->lock);
    for (int slot = 0; slot < 32; ++slot) {
        // With notify_guest, each slot with transfers under way is reported as stalled before its
        // stream is cancelled.
        if (notify_guest && host->endpoint[slot].transfer_count) {
            send_stream_status(host, 0, usb_redir_slot_ep(slot), usb_redir_stall);
        }
        cancel_stream_unlocked(host, usb_redir_slot_ep(slot));
    }
    // True when earlier cancels are still pending or any transfer is still linked, already
    // cancelled ones included.
    bool wait = host->cancels_pending > 0;
    for (usbredtrans* t = host->transfers_head.next; t; t = t->next) {
        if (!t->cancelled) {
            t->cancelled = 1;
            host->cancels_pending++;
            // Each transfer is cancelled at most once; the flag and cancels_pending record it.
            host->dev->cancel_transfer(t->transfer);
        }
        wait = true;
    }
    host_unlock(host, host->lock);
    // The flush happens after the lock is released.
    if (notify_guest) {
        host_flush(host);
    }
    return wait;
}

void cancel_pending_urbs_on_interface(usbredirhost* host, int i) {
    host_lock(host, host->lock);
    // Only the endpoints of the interface's current alternate setting are reached.
    const usb_interface_descriptor* intf = current_altsetting(host, i);
    if (intf) {
        for (const usb_endpoint_descriptor& ep : intf->endpoints) {
            cancel_stream_unlocked(host, ep.bEndpointAddress);
            for (usbredtrans* t = host->transfers_head.next; t; t = t->next) {
                if (t->transfer->endpoint == ep.bEndpointAddress && !t->cancelled) {
                    t->cancelled = 1;
                    host->cancels_pending++;
                    host->dev->cancel_transfer(t->transfer);
                }
            }
        }
    }
    host_unlock(host, host->lock);
}

void wait_for_cancel_completion(usbredirhost* host) {
    USBHOST_TRACE(USB_TRACE_D, "wait for cancel completion now ,pendings %d", host->cancels_pending);
    host_lock(host, host->lock);
    // Unlinks every transfer from the list without freeing it, so that a later remove_transfer on
    // one finds prev null and does nothing; the waiting itself is done by wait_in_flight in
    // clear_device.
    usbredtrans* t = host->transfers_head.next;
    while (t) {
        usbredtrans* next = t->next;
        t->next = nullptr;
        t->prev = nullptr;
        t = next;
    }
    host->transfers_head.next = nullptr;
    host->transfers_head.prev = nullptr;
    host_unlock(host, host->lock);
    USBHOST_TRACE(USB_TRACE_D, "wait for cancel completion succeed, pending %d", host->cancels_pending);
}

void clear_device(usbredirhost* host) {
    {
        Lock guard(host->device_lock);
        // A second caller while a detach is under way returns at once.
        if (!host->dev || host->detaching) {
            return;
        }
        // From here every request is answered as one for no device (the request handlers hold the device
        // lock and look at disconnected), and nothing new reaches the device.
        host->detaching = true;
        host->connect_pending = false;
        handle_disconnect(host);
        if (cancel_pending_urbs(host, false)) {
            wait_for_cancel_completion(host);
        }
    }
    // The library must not be left with transfers of a device that is about to be closed, nor may their
    // completions reach a host that is gone: wait (bounded) until every handler has run. The device lock is
    // not held here, so that the completions, which take it, can run on the channel's thread.
    if (!wait_in_flight(host, USBREDIRHOST_DETACH_WAIT_MS)) {
        USBHOST_TRACE(USB_TRACE_E, "%d transfers still in flight at detach", in_flight_count(host));
    }
    {
        Lock guard(host->device_lock);
        // The full release resets the device and restores its configuration before the handle is
        // closed.
        release(host, true);
        if (host->config) {
            usb_free_config_descriptor(host->config);
            host->config = nullptr;
        }
        usb_close(host->dev);
        // Quirks come from the rules of the device attached; cleared so the next device starts
        // without them.
        host->quirks = 0;
        host->dev = nullptr;
        host->detaching = false;
    }
    host_flush(host);
}

// ---- creation and attachment ----

usbredirhost* usbredirhost_create(void* owner, const usbredirhost_callbacks* callbacks, uint32_t flags,
                                  uint32_t component_config) {
    // Value-initialised, so every field not set below starts zero or empty.
    auto* host = new (std::nothrow) usbredirhost();
    if (!host) {
        usb_trace("VUsb", "UsbRedirChannel::UsbRedirError", USB_TRACE_E,
                  "usbredirhost error: Out of memory allocating usbredirhost");
        return nullptr;
    }
    host->cb = *callbacks;
    // The default recursive mutex replaces all four lock callbacks when any one is missing, so
    // lock and unlock always match the allocator.
    if (!host->cb.alloc_lock || !host->cb.lock || !host->cb.unlock || !host->cb.free_lock) {
        host->cb.alloc_lock = default_alloc_lock;
        host->cb.lock = default_lock;
        host->cb.unlock = default_unlock;
        host->cb.free_lock = default_free_lock;
    }
    host->owner = owner;
    // Log messages of level 2 and below reach the owner's log callback.
    host->verbose = 2;
    host->disconnected = true;
    host->restore_config = -1;
    for (int slot = 0; slot < 32; ++slot) {
        reset_endpoint(host->endpoint[slot], slot);
    }
    // On failure usbredirhost_close sees a null parser and skips clear_device.
    host->parser = static_cast<usbredirparser*>(calloc(1, sizeof(usbredirparser)));
    if (!host->parser) {
        usb_trace("VUsb", "UsbRedirChannel::UsbRedirError", USB_TRACE_E,
                  "usbredirhost error: Out of memory allocating usbredirparser");
        usbredirhost_close(host);
        return nullptr;
    }
    usbredirparser_callbacks& p = host->parser->cb;
    p.priv = host;
    p.log_func = parser_log;
    p.read_func = parser_read;
    p.write_func = parser_write;
    // The request handlers are installed into the parser's callbacks; they find this host through
    // priv.
    install_request_handlers(&p);
    p.alloc_lock_func = host->cb.alloc_lock;
    p.lock_func = host->cb.lock;
    p.unlock_func = host->cb.unlock;
    p.free_lock_func = host->cb.free_lock;

    // Both locks come from the same callbacks the parser uses.
    host->lock = host->cb.alloc_lock();
    host->disconnect_lock = host->cb.alloc_lock();

    // The low eight capabilities are always offered; the rest only outside standard mode.
    uint32_t caps = 0x000000FF;
    if (!(flags & usbredirhost_fl_standard)) {
        caps |= 1u << usb_redir_cap_usbacc;
        // LZO compression is offered only when the library initialises.
        int r = lzo_init();
        if (r == LZO_E_OK) {
            caps |= 1u << usb_redir_cap_lzo_compress;
        } else {
            host_log(host, 1, "lzo init fail, ret %d", r);
        }
        if ((component_config & 0x01) && (component_config & 0x04)) {
            // When bits 0x01 and 0x04 of component_config are both set, exactly one of
            // capabilities 26, 27 and 28 is added: 26 for bit 0x10, else 28 for bit 0x08, else 27.
            caps |= (component_config & 0x10) ? 1u << 26 : (component_config & 0x08) ? 1u << 28 : 1u << 27;
        }
    }
    usbredirparser_init(
        host->parser, &caps,
        usbredirparser_fl_usb_host | ((flags & usbredirhost_fl_standard) ? usbredirparser_fl_standard : 0));
    // With no device held, clear_device returns at once; the call leaves the host detached.
    usbredirhost_set_device(host, nullptr);
    host_flush(host);
    return host;
}

void usbredirhost_close(usbredirhost* host) {
    if (!host) {
        return;
    }
    if (host->parser) {
        // Detaches any device first; this also waits a bounded time for in-flight transfers.
        clear_device(host);
    }
    // Checked again: a completion could still arrive after clear_device's own wait.
    if (!wait_in_flight(host, USBREDIRHOST_DETACH_WAIT_MS)) {
        // A completion still to come would find the host freed: keep it, as a leak rather than a crash.
        USBHOST_TRACE(USB_TRACE_E, "closing with %d transfers in flight, host kept", in_flight_count(host));
        return;
    }
    if (host->lock) {
        host->cb.free_lock(host->lock);
    }
    if (host->disconnect_lock) {
        host->cb.free_lock(host->disconnect_lock);
    }
    // The locks are freed before the parser, which was given the same lock callbacks.
    usbredirparser_destroy(host->parser);
    free(host->filter_rules);
    delete host;
}

namespace {

// The attach of a device, under the device lock: the requests that come meanwhile are answered as ones for no
// device, and none sees the descriptors while they are read. A failure leaves the device to be detached.
int attach(usbredirhost* host, UsbDevice* device) {
    Lock guard(host->device_lock);
    USBHOST_TRACE(USB_TRACE_E, "usbredirhost_set origin %p , set to %p", static_cast<void*>(host->dev),
                  static_cast<void*>(device));
    // The device is set before claiming, so a failed claim leaves it for clear_device to close.
    host->dev = device;
    int status = claim(host, true);
    if (status != usb_redir_success) {
        return status;
    }
    char id[16];
    identifier(host, id);
    for (const ParentBlocks::UsbRule& e :
         ParentBlocks::usb_rules().value_or(std::vector<ParentBlocks::UsbRule>())) {
        if (rule_matches(e, id)) {
            // The quirks of every matching rule are combined.
            host->quirks |= e.quirks;
            USBHOST_TRACE(USB_TRACE_I, "reset_device by self and match %s with quirk 0x%x ", id,
                          host->quirks);
        }
    }
    // A device with no quirks, or with bit 0x2, is reset once attached; a failed reset fails the
    // attach.
    if (host->quirks == 0 || (host->quirks & 0x2)) {
        int r = host->dev->reset_device();
        if (r < 0) {
            host_log(host, 1, "error resetting device: %s", usb_error_name(r));
            return usbredirhost_status_from_libusb(host, r);
        }
        host->reset = true;
    }
    // The announcement may be deferred until the peer's hello; see send_device_connect.
    send_device_connect(host);
    return usb_redir_success;
}

}  // namespace

int usbredirhost_set_device(usbredirhost* host, UsbDevice* device) {
    // Any device held before is detached first, even when the new one is null.
    clear_device(host);
    if (!device) {
        return usb_redir_success;
    }
    const int status = attach(host, device);
    if (status != usb_redir_success) {
        // Without the device lock: a detach waits for the completions of what is in flight, which take it.
        clear_device(host);
    }
    return status;
}
