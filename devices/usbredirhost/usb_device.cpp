/*
 * Helpers for the transfer records that a UsbDevice runs: allocating and freeing them, filling
 * them for control, bulk, stream and interrupt endpoints, naming error codes, and a blocking
 * submit. A record is filled by one of the usb_fill_* calls and handed to its device's
 * submit_transfer, and the device calls the record's callback when it completes.
 * usb_submit_transfer_sync puts its own callback in for the duration of the call, waits for that
 * completion, cancels on timeout, then restores the caller's callback. Records come from calloc
 * and go back through usb_free_transfer.
 */
#include "devices/usbredirhost/usb_device.h"
#include "runtime/threads.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by all threads that allocate records, so each record gets a distinct seq starting at 1.
std::atomic<int> next_seq{1};

}  // namespace

void usb_close(UsbDevice* device) {
    delete device;
}

// A negative count gives no record; zero gives a record with no isochronous descriptors.
usb_transfer* usb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) {
        return nullptr;
    }
    // calloc zeroes every field, so backend, callback and stream_id start empty until a fill call
    // sets them.
    auto* transfer = static_cast<usb_transfer*>(calloc(1, sizeof(usb_transfer)));
    if (!transfer) {
        return nullptr;
    }
    if (iso_packets) {
        transfer->iso_packet_desc =
            static_cast<usb_iso_packet_descriptor*>(calloc(iso_packets, sizeof(usb_iso_packet_descriptor)));
        // The half-built record is freed, so a failure here returns nothing to the caller.
        if (!transfer->iso_packet_desc) {
            free(transfer);
            return nullptr;
        }
    }
    transfer->num_iso_packets = iso_packets;
    transfer->seq = next_seq++;
    return transfer;
}

void usb_free_transfer(usb_transfer* transfer) {
    if (transfer) {
        // free of a null pointer does nothing, so records without isochronous packets need no
        // special case.
        free(transfer->iso_packet_desc);
        free(transfer);
    }
}

void usb_free_config_descriptor(usb_config_descriptor* config) {
    delete config;
}

const char* usb_error_name(int code) {
    switch (code) {
        case USB_SUCCESS:
            return "USB_SUCCESS";
        case USB_ERROR_IO:
            return "USB_ERROR_IO";
        case USB_ERROR_INVALID_PARAM:
            return "USB_ERROR_INVALID_PARAM";
        case USB_ERROR_ACCESS:
            return "USB_ERROR_ACCESS";
        case USB_ERROR_NO_DEVICE:
            return "USB_ERROR_NO_DEVICE";
        case USB_ERROR_NOT_FOUND:
            return "USB_ERROR_NOT_FOUND";
        case USB_ERROR_BUSY:
            return "USB_ERROR_BUSY";
        case USB_ERROR_TIMEOUT:
            return "USB_ERROR_TIMEOUT";
        case USB_ERROR_OVERFLOW:
            return "USB_ERROR_OVERFLOW";
        case USB_ERROR_PIPE:
            return "USB_ERROR_PIPE";
        case USB_ERROR_INTERRUPTED:
            return "USB_ERROR_INTERRUPTED";
        case USB_ERROR_NO_MEM:
            return "USB_ERROR_NO_MEM";
        case USB_ERROR_NOT_SUPPORTED:
            return "USB_ERROR_NOT_SUPPORTED";
        // Any code not listed above, including codes added later, is reported as USB_ERROR_OTHER.
        default:
            return "USB_ERROR_OTHER";
    }
}

// Writes the 8-byte setup packet with each 16-bit field little-endian: value 0x0100 becomes
// buffer[2]=0x00 and buffer[3]=0x01.
void usb_fill_control_setup(uint8_t* buffer, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, uint16_t length) {
    buffer[0] = request_type;
    buffer[1] = request;
    buffer[2] = static_cast<uint8_t>(value);
    buffer[3] = static_cast<uint8_t>(value >> 8);
    buffer[4] = static_cast<uint8_t>(index);
    buffer[5] = static_cast<uint8_t>(index >> 8);
    buffer[6] = static_cast<uint8_t>(length);
    buffer[7] = static_cast<uint8_t>(length >> 8);
}

void usb_fill_control_transfer(usb_transfer* transfer, UsbDevice* device, uint8_t* buffer,
                               usb_transfer_cb callback, void* user_data, uint32_t timeout) {
    transfer->device = device;
    transfer->endpoint = 0;
    transfer->type = USB_TRANSFER_TYPE_CONTROL;
    transfer->timeout = timeout;
    transfer->buffer = buffer;
    // The length is the setup packet plus wLength read back little-endian from bytes 6 and 7. For
    // example, buffer[6]=0x12 and buffer[7]=0 give 8+18=26.
    transfer->length = buffer ? 8 + (buffer[6] | (buffer[7] << 8)) : 0;
    transfer->user_data = user_data;
    transfer->callback = callback;
}

void usb_fill_bulk_transfer(usb_transfer* transfer, UsbDevice* device, uint8_t endpoint, uint8_t* buffer,
                            int length, usb_transfer_cb callback, void* user_data, uint32_t timeout) {
    transfer->device = device;
    transfer->endpoint = endpoint;
    transfer->type = USB_TRANSFER_TYPE_BULK;
    transfer->timeout = timeout;
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->user_data = user_data;
    transfer->callback = callback;
}

void usb_fill_bulk_stream_transfer(usb_transfer* transfer, UsbDevice* device, uint8_t endpoint,
                                   uint32_t stream_id, uint8_t* buffer, int length, usb_transfer_cb callback,
                                   void* user_data, uint32_t timeout) {
    // Only the type and stream id differ from a bulk record.
    usb_fill_bulk_transfer(transfer, device, endpoint, buffer, length, callback, user_data, timeout);
    transfer->type = USB_TRANSFER_TYPE_BULK_STREAM;
    transfer->stream_id = stream_id;
}

void usb_fill_interrupt_transfer(usb_transfer* transfer, UsbDevice* device, uint8_t endpoint, uint8_t* buffer,
                                 int length, usb_transfer_cb callback, void* user_data, uint32_t timeout) {
    usb_fill_bulk_transfer(transfer, device, endpoint, buffer, length, callback, user_data, timeout);
    transfer->type = USB_TRANSFER_TYPE_INTERRUPT;
}

namespace {

// Lives on the stack of usb_submit_transfer_sync, so that call may not return before sync_done has
// run.
struct SyncWait {
    Mutex lock;
    Condition done_cond;
    bool done = false;
};

void sync_done(usb_transfer* transfer) {
    auto* wait = static_cast<SyncWait*>(transfer->user_data);
    Lock guard(wait->lock);
    wait->done = true;
    wait->done_cond.notify_all();
}

}  // namespace

// The caller's callback is not invoked for a synchronous submit.
int usb_submit_transfer_sync(usb_transfer* transfer, uint32_t timeout_ms) {
    SyncWait wait;
    usb_transfer_cb callback = transfer->callback;
    void* user_data = transfer->user_data;
    transfer->callback = sync_done;
    transfer->user_data = &wait;
    int r = transfer->device->submit_transfer(transfer);
    if (r == USB_SUCCESS) {
        Lock guard(wait.lock);
        // The timeout is scaled by 1000000 for wait_for, so 500 ms is passed as 500000000.
        if (!wait.done_cond.wait_for(guard, uint64_t(timeout_ms) * 1000000, [&] { return wait.done; })) {
            // The lock is dropped around cancel_transfer so that sync_done, which needs it on the
            // completing thread, is not blocked while the cancel runs.
            guard.unlock();
            transfer->device->cancel_transfer(transfer);
            guard.lock();
            // A cancelled transfer still completes once; the library guarantees it.
            wait.done_cond.wait(guard, [&] { return wait.done; });
        }
        // After a timeout this is the cancelled transfer's status, not a timeout code.
        r = transfer->status;
    }
    // These are restored on every path, including a failed submit.
    transfer->callback = callback;
    transfer->user_data = user_data;
    return r;
}
