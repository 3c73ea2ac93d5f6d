/*
 * Runs the USB device interface over libusb-1.0. UsbContext owns one libusb context and an event
 * thread that pumps libusb events, so transfer completions and hot-plug notices arrive on that
 * thread. A device is found by walking libusb's device list and matching an id hashed from its bus
 * and port path. An opened device becomes a LibusbDevice, which counts itself in its context and
 * keeps a device reference and a handle. Each record submitted to it is turned into a fresh libusb
 * transfer, and the results are copied back in the completion before the record's own callback
 * runs.
 */
#include "devices/usbredirhost/usb_libusb.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>

#include "devices/usbredirhost/usb_trace.h"
#include "winapi/kernel/signal_stack.h"

namespace {

UsbDeviceInfo describe(libusb_device* device) {
    UsbDeviceInfo info{};
    // A failed port lookup, including one too deep for this array, leaves the path empty, as for a
    // root hub.
    uint8_t ports[8];
    int count = libusb_get_port_numbers(device, ports, sizeof(ports));
    if (count < 0) {
        count = 0;
    }
    info.bus = libusb_get_bus_number(device);
    info.address = libusb_get_device_address(device);
    info.port_path.assign(ports, ports + count);
    info.speed = libusb_get_device_speed(device);
    info.unique_id = usb_port_path_id(info.bus, ports, count);
    // A device on a root port has a one-element path, so its parent id is 0. Deeper devices get
    // the id of the path without its last port.
    info.parent_id = count > 1 ? usb_port_path_id(info.bus, ports, count - 1) : 0;
    libusb_device_descriptor desc;
    // If the descriptor cannot be read, vendor, product and class stay 0 from the
    // value-initialisation of info.
    if (libusb_get_device_descriptor(device, &desc) == 0) {
        info.vendor_id = desc.idVendor;
        info.product_id = desc.idProduct;
        info.device_class = desc.bDeviceClass;
    }
    return info;
}

// Copies libusb's descriptor into the program's own types, so the caller frees the result with
// usb_free_config_descriptor (a delete) while the libusb copy is freed at once by the callers
// here.
usb_config_descriptor* convert_config(const libusb_config_descriptor* in) {
    auto* out = new usb_config_descriptor();
    out->bConfigurationValue = in->bConfigurationValue;
    for (int i = 0; i < in->bNumInterfaces; ++i) {
        usb_interface iface;
        for (int a = 0; a < in->interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = in->interface[i].altsetting[a];
            usb_interface_descriptor d{alt.bInterfaceNumber,   alt.bAlternateSetting,  alt.bInterfaceClass,
                                       alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                usb_endpoint_descriptor o{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize,
                                          ep.bInterval,        false,           0};
                libusb_ss_endpoint_companion_descriptor* companion = nullptr;
                // SuperSpeed companion attributes are recorded only when libusb finds a companion
                // for this endpoint. That descriptor is freed straight after the copy.
                if (libusb_get_ss_endpoint_companion_descriptor(nullptr, &ep, &companion) == 0 && companion) {
                    o.has_ss_companion = true;
                    o.ss_companion_attributes = companion->bmAttributes;
                    libusb_free_ss_endpoint_companion_descriptor(companion);
                }
                d.endpoints.push_back(o);
            }
            iface.altsetting.push_back(d);
        }
        out->interfaces.push_back(iface);
    }
    return out;
}

class LibusbDevice : public UsbDevice {
public:
    // The shared counter lets the context see that a device still depends on it, which
    // UsbLibrary::exit checks before freeing the context.
    LibusbDevice(libusb_device* device, libusb_device_handle* handle, std::atomic<int>& open_devices)
        : device(device), handle(handle), open_devices(open_devices) {
        open_devices++;
    }
    ~LibusbDevice() override {
        // Releases the handle from libusb_open and the extra device reference taken in
        // UsbContext::open, then lowers the context's count.
        libusb_close(handle);
        libusb_unref_device(device);
        open_devices--;
    }

    int get_device_descriptor(usb_device_descriptor* desc) override {
        libusb_device_descriptor d;
        int r = libusb_get_device_descriptor(device, &d);
        if (r == 0) {
            // The copy relies on both structs having the same field layout, and only their sizes
            // are checked.
            static_assert(sizeof(d) == sizeof(*desc), "device descriptor layout");
            memcpy(desc, &d, sizeof(d));
        }
        return r;
    }
    int get_active_config_descriptor(usb_config_descriptor** config) override {
        libusb_config_descriptor* c = nullptr;
        int r = libusb_get_active_config_descriptor(device, &c);
        if (r == 0) {
            *config = convert_config(c);
            libusb_free_config_descriptor(c);
        }
        return r;
    }
    int get_config_descriptor(uint8_t index, usb_config_descriptor** config) override {
        libusb_config_descriptor* c = nullptr;
        int r = libusb_get_config_descriptor(device, index, &c);
        if (r == 0) {
            *config = convert_config(c);
            libusb_free_config_descriptor(c);
        }
        return r;
    }
    int get_device_speed() override { return libusb_get_device_speed(device); }
    int claim_interface(int number) override { return libusb_claim_interface(handle, number); }
    int release_interface(int number) override { return libusb_release_interface(handle, number); }
    int set_configuration(int value) override { return libusb_set_configuration(handle, value); }
    int set_interface_alt_setting(int number, int alt) override {
        return libusb_set_interface_alt_setting(handle, number, alt);
    }
    int reset_device() override { return libusb_reset_device(handle); }
    int clear_halt(uint8_t endpoint) override { return libusb_clear_halt(handle, endpoint); }
    int alloc_streams(uint32_t count, const uint8_t* endpoints, int endpoint_count) override {
        return libusb_alloc_streams(handle, count, const_cast<uint8_t*>(endpoints), endpoint_count);
    }
    int free_streams(const uint8_t* endpoints, int endpoint_count) override {
        return libusb_free_streams(handle, const_cast<uint8_t*>(endpoints), endpoint_count);
    }

    int submit_transfer(usb_transfer* transfer) override {
        // Each submission gets its own libusb transfer. Its user_data points back to the record so
        // that completed can find it.
        libusb_transfer* t = libusb_alloc_transfer(transfer->num_iso_packets);
        if (!t) {
            return USB_ERROR_NO_MEM;
        }
        t->dev_handle = handle;
        t->endpoint = transfer->endpoint;
        t->timeout = transfer->timeout;
        t->buffer = transfer->buffer;
        t->length = transfer->length;
        t->user_data = transfer;
        t->callback = completed;
        switch (transfer->type) {
            case USB_TRANSFER_TYPE_CONTROL:
                t->type = LIBUSB_TRANSFER_TYPE_CONTROL;
                // Control transfers always go to endpoint 0, whatever the record holds.
                t->endpoint = 0;
                break;
            case USB_TRANSFER_TYPE_ISOCHRONOUS:
                t->type = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
                t->num_iso_packets = transfer->num_iso_packets;
                for (int i = 0; i < transfer->num_iso_packets; ++i) {
                    t->iso_packet_desc[i].length = transfer->iso_packet_desc[i].length;
                }
                break;
            case USB_TRANSFER_TYPE_BULK:
                t->type = LIBUSB_TRANSFER_TYPE_BULK;
                break;
            case USB_TRANSFER_TYPE_BULK_STREAM:
                t->type = LIBUSB_TRANSFER_TYPE_BULK_STREAM;
                libusb_transfer_set_stream_id(t, transfer->stream_id);
                break;
            // Any other type, including interrupt, is submitted as an interrupt transfer.
            default:
                t->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        }
        // The lock is held across the submit, so completed, which takes it too, cannot clear
        // backend before it is set. cancel_transfer also never sees a libusb transfer that is
        // half-submitted.
        Lock guard(lock);
        transfer->backend = t;
        int r = libusb_submit_transfer(t);
        // On failure the record is left unlinked and the negative libusb code is returned as the
        // library's own error.
        if (r < 0) {
            transfer->backend = nullptr;
            libusb_free_transfer(t);
        }
        return r;
    }

    int cancel_transfer(usb_transfer* transfer) override {
        Lock guard(lock);
        // A record that already completed or was never submitted has no backend and reports
        // USB_ERROR_NOT_FOUND.
        if (!transfer->backend) {
            return USB_ERROR_NOT_FOUND;
        }
        return libusb_cancel_transfer(static_cast<libusb_transfer*>(transfer->backend));
    }

private:
    // On the event thread.
    static void LIBUSB_CALL completed(libusb_transfer* t) {
        auto* transfer = static_cast<usb_transfer*>(t->user_data);
        auto* self = static_cast<LibusbDevice*>(transfer->device);
        {
            Lock guard(self->lock);
            // Backend is cleared under the lock before the libusb transfer is freed below, so a
            // concurrent cancel_transfer cannot reach a freed transfer.
            transfer->backend = nullptr;
        }
        transfer->status = t->status;
        transfer->actual_length = t->actual_length;
        // Only packets present in both records are copied, the smaller of the two counts.
        for (int i = 0; i < transfer->num_iso_packets && i < t->num_iso_packets; ++i) {
            transfer->iso_packet_desc[i].actual_length = t->iso_packet_desc[i].actual_length;
            transfer->iso_packet_desc[i].status = t->iso_packet_desc[i].status;
        }
        // The libusb transfer is gone before the callback runs, so the callback may free or
        // resubmit the record.
        libusb_free_transfer(t);
        transfer->callback(transfer);
    }

    libusb_device* device;
    libusb_device_handle* handle;
    std::atomic<int>& open_devices;  // the context's count
    Mutex lock;                      // pairs each submitted transfer with its libusb transfer
};

}  // namespace

// A 32-bit FNV-1a style hash of the bus, the path length and each port. Mixing the length keeps a
// path from colliding with its own prefix padded by a zero port.
uint32_t usb_port_path_id(uint8_t bus, const uint8_t* ports, int count) {
    uint32_t hash = 2166136261u;
    auto mix = [&](uint8_t byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    mix(bus);
    mix(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) {
        mix(ports[i]);
    }
    // A zero hash becomes 1, because 0 means "no parent" in parent_id.
    return hash ? hash : 1;
}

UsbContext* UsbContext::create() {
    libusb_context* context = nullptr;
    int r = libusb_init(&context);
    if (r < 0) {
        // The failure is only traced, and the caller sees no context.
        usb_trace("VUsb", "UsbContext::create", USB_TRACE_E, "libusb init failed: %s", libusb_error_name(r));
        return nullptr;
    }
    return new UsbContext(context);
}

UsbContext::UsbContext(libusb_context* context) : context(context) {
    // The event thread starts with the context, so completions can be delivered from the first
    // submit.
    event_thread = winapi_internal::start_layer_thread([this] { event_loop(); });
}

UsbContext::~UsbContext() {
    {
        // Hot-plug is deregistered first, so no notice reaches hotplug_notice while the rest is
        // torn down.
        Lock guard(hotplug_lock);
        if (hotplug_registered) {
            libusb_hotplug_deregister_callback(context, hotplug_handle);
            hotplug_registered = false;
        }
    }
    stopping = true;
    // The interrupt wakes the event loop from its wait, so the join does not have to wait out the
    // timeout.
    libusb_interrupt_event_handler(context);
    event_thread.join();
    // libusb_exit runs only after the event thread has returned from libusb.
    libusb_exit(context);
}

void UsbContext::event_loop() {
    while (!stopping) {
        // The 200 ms limit means stopping is checked again even if no event or interrupt arrives.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(context, &tv, nullptr);
    }
}

std::vector<UsbDeviceInfo> UsbContext::list_devices() {
    std::vector<UsbDeviceInfo> out;
    libusb_device** list = nullptr;
    // A negative count, for an error, skips the loop and leaves list null.
    ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        out.push_back(describe(list[i]));
    }
    if (list) {
        // Every entry is unreferenced, because describe keeps no pointer to the devices.
        libusb_free_device_list(list, 1);
    }
    return out;
}

UsbDevice* UsbContext::open(uint32_t unique_id, int* error) {
    *error = USB_ERROR_NO_DEVICE;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    UsbDevice* opened = nullptr;
    for (ssize_t i = 0; i < n && !opened; ++i) {
        if (describe(list[i]).unique_id != unique_id) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        int r = libusb_open(list[i], &handle);
        // An open failure ends the search, since ids come from port paths and a second match is
        // not expected.
        if (r < 0) {
            usb_trace("VUsb", "UsbContext::open", USB_TRACE_E, "could not open device %08x: %s", unique_id,
                      libusb_error_name(r));
            *error = r;  // libusb's codes are the library's own
            break;
        }
        // The extra reference keeps the device alive after the list is freed below with
        // unreference.
        opened = new LibusbDevice(libusb_ref_device(list[i]), handle, open_devices);
    }
    if (list) {
        libusb_free_device_list(list, 1);
    }
    return opened;
}

namespace {

int LIBUSB_CALL hotplug_event(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                              void* user_data) {
    // user_data is the context's hotplug_notice member, read here on the event thread.
    auto* notice = static_cast<std::pair<UsbContext::HotplugCallback, void*>*>(user_data);
    notice->first(notice->second, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, describe(device));
    // Returning 0 keeps the callback registered for later events.
    return 0;
}

}  // namespace

bool UsbContext::set_hotplug(HotplugCallback callback, void* opaque) {
    // Platforms without hot-plug support report false, and nothing is registered.
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        return false;
    }
    Lock guard(hotplug_lock);
    // Any earlier registration is removed before hotplug_notice is overwritten, so the event
    // thread never runs the old registration against the new pair.
    if (hotplug_registered) {
        libusb_hotplug_deregister_callback(context, hotplug_handle);
        hotplug_registered = false;
    }
    hotplug_notice = {callback, opaque};
    // A null callback only clears notices and counts as success.
    if (!callback) {
        return true;
    }
    // The callback is registered for arrivals and departures of any vendor, product and class.
    // With no flags, devices already present are not announced.
    int r = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        hotplug_event, &hotplug_notice, &hotplug_handle);
    hotplug_registered = r == LIBUSB_SUCCESS;
    return hotplug_registered;
}
