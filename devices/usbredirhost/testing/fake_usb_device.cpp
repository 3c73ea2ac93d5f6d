/*
 * Scripts a USB device for host tests. FakeUsbScript holds all the state and the results to
 * return, and FakeUsbDevice reads and records into it under the script's recursive lock. A
 * transfer goes into submitted, moves to cancelled if cancel is asked, and leaves both only when
 * complete() delivers its callback, either called by the test or on a thread started for
 * cancel_async. The script is shared, so a test can still read calls, closed and
 * in_flight_at_close after the host has deleted the device.
 */
#include "devices/usbredirhost/testing/fake_usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

FakeUsbScript::~FakeUsbScript() {
    // These are the cancel_async threads. Each one holds a raw pointer to this script, so they are
    // joined before it goes away.
    for (auto& t : threads) {
        t.join();
    }
}

size_t FakeUsbScript::count(const std::string& call) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Counts exact matches only, so "claim 1" does not count "claim 10".
    return std::count(calls.begin(), calls.end(), call);
}

usb_transfer* FakeUsbScript::first_submitted(uint8_t endpoint) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Searches in submission order and returns the oldest match.
    for (usb_transfer* t : submitted) {
        if (t->endpoint == endpoint) {
            return t;
        }
    }
    return nullptr;
}

int FakeUsbScript::waiting_claims() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return claims_waiting;
}

void FakeUsbScript::release_claims() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    hold_claims = false;
    // A claim_interface that is waiting wakes and checks hold_claims again before it returns.
    claims_released.notify_all();
}

void FakeUsbScript::complete(usb_transfer* transfer, int status, const std::vector<uint8_t>& in_data,
                             int out_length) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // Any transfer is accepted, whether or not it is tracked. The lock is released before the
        // buffer is filled and the callback runs.
        submitted.erase(std::remove(submitted.begin(), submitted.end(), transfer), submitted.end());
        cancelled.erase(std::remove(cancelled.begin(), cancelled.end(), transfer), cancelled.end());
    }
    const size_t offset = transfer->type == USB_TRANSFER_TYPE_CONTROL ? 8 : 0;
    // Data for a control transfer goes after the 8-byte setup. A 72-byte control transfer has room
    // for 64 bytes, and one of 8 bytes or less takes none.
    const size_t room = transfer->length > static_cast<int>(offset) ? transfer->length - offset : 0;
    const size_t n = std::min(room, in_data.size());
    if (n) {
        memcpy(transfer->buffer + offset, in_data.data(), n);
    }
    transfer->status = status;
    // A length of 0 or more is reported as given, for example for OUT transfers that copy nothing.
    // The default of -1 reports the bytes copied.
    transfer->actual_length = out_length >= 0 ? out_length : static_cast<int>(n);
    transfer->callback(transfer);
}

void FakeUsbScript::finish_cancelled() {
    std::vector<usb_transfer*> list;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // A copy, because complete() erases from cancelled while the list is walked.
        list = cancelled;
    }
    for (usb_transfer* t : list) {
        complete(t, USB_TRANSFER_CANCELLED);
    }
}

FakeUsbDevice::~FakeUsbDevice() {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->closed = true;
    // Counts the transfers still submitted or cancelled but not yet completed when the host closed
    // the device.
    s->in_flight_at_close = s->submitted.size() + s->cancelled.size();
    s->calls.push_back("close");
}

int FakeUsbDevice::get_device_descriptor(usb_device_descriptor* desc) {
    *desc = s->desc;
    return 0;
}

int FakeUsbDevice::get_active_config_descriptor(usb_config_descriptor** config) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    // An unconfigured device gives NOT_FOUND. Otherwise the caller receives a new copy to own.
    if (!s->configured) {
        return USB_ERROR_NOT_FOUND;
    }
    *config = new usb_config_descriptor(s->config);
    return 0;
}

int FakeUsbDevice::get_config_descriptor(uint8_t index, usb_config_descriptor** config) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    if (index >= s->configs.size()) {
        return USB_ERROR_NOT_FOUND;
    }
    *config = new usb_config_descriptor(s->configs[index]);
    return 0;
}

int FakeUsbDevice::get_device_speed() {
    return s->speed;
}

int FakeUsbDevice::claim_interface(int number) {
    std::unique_lock<std::recursive_mutex> guard(s->lock);
    s->calls.push_back("claim " + std::to_string(number));
    // The wait releases the recursive lock for as long as it blocks. claims_waiting tells the test
    // that the claim is stuck before it calls release_claims.
    if (s->hold_claims) {
        s->claims_waiting++;
        s->claims_released.wait(guard, [&] { return !s->hold_claims; });
        s->claims_waiting--;
    }
    // claim_result is returned whether or not the claim waited.
    return s->claim_result;
}

int FakeUsbDevice::release_interface(int number) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->calls.push_back("release " + std::to_string(number));
    return 0;
}

int FakeUsbDevice::set_configuration(int value) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->calls.push_back("set_configuration " + std::to_string(value));
    // Only a set_configuration that succeeds changes the value that get_active_config_descriptor
    // reports.
    if (s->set_configuration_result == 0) {
        s->config.bConfigurationValue = static_cast<uint8_t>(value);
    }
    return s->set_configuration_result;
}

int FakeUsbDevice::set_interface_alt_setting(int number, int alt) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->calls.push_back("set_alt " + std::to_string(number) + " " + std::to_string(alt));
    return s->set_alt_result;
}

int FakeUsbDevice::reset_device() {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->calls.push_back("reset");
    return s->reset_result;
}

int FakeUsbDevice::clear_halt(uint8_t endpoint) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    char text[32];
    // The endpoint is written as two hex digits, as in "clear_halt 81".
    snprintf(text, sizeof(text), "clear_halt %02x", endpoint);
    s->calls.push_back(text);
    return s->clear_halt_result;
}

int FakeUsbDevice::alloc_streams(uint32_t count, const uint8_t* endpoints, int endpoint_count) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->stream_endpoints.assign(endpoints, endpoints + endpoint_count);
    // The endpoints are recorded in either case. With streams_result at -1 the requested count is
    // granted; otherwise streams_result is returned as it is.
    return s->streams_result < 0 ? static_cast<int>(count) : s->streams_result;
}

int FakeUsbDevice::free_streams(const uint8_t* endpoints, int endpoint_count) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    s->stream_endpoints.assign(endpoints, endpoints + endpoint_count);
    return 0;
}

int FakeUsbDevice::submit_transfer(usb_transfer* transfer) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    // A nonzero submit_result rejects the transfer without tracking it.
    if (s->submit_result) {
        return s->submit_result;
    }
    s->submitted.push_back(transfer);
    return 0;
}

int FakeUsbDevice::cancel_transfer(usb_transfer* transfer) {
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    // Only a submitted transfer can be cancelled, so a second cancel of the same transfer gets
    // NOT_FOUND.
    if (std::find(s->submitted.begin(), s->submitted.end(), transfer) == s->submitted.end()) {
        return USB_ERROR_NOT_FOUND;
    }
    s->submitted.erase(std::remove(s->submitted.begin(), s->submitted.end(), transfer), s->submitted.end());
    s->cancelled.push_back(transfer);
    s->calls.push_back("cancel");
    if (s->cancel_async) {
        // As the library does: the completion comes later, on another thread.
        FakeUsbScript* script = s.get();
        s->threads.emplace_back([script, transfer] {
            // The callback then runs on this thread after a delay of 50 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            script->complete(transfer, USB_TRANSFER_CANCELLED);
        });
    }
    return 0;
}
