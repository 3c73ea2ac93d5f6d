#pragma once

// The USB library as the redirector manager sees it: started and stopped with the first and last usbredir
// channel, devices looked up by unique id (with what is known of them before they are opened: speed, port and
// the hub they hang on), opened for the usbredir host, and removal notices. The process-wide instance runs
// over libusb-1.0; tests put their own in its place.
#include <cstdint>
#include <string>

#include "devices/usbredirhost/usb_device.h"

struct UsbDeviceDetails {
    uint32_t unique_id = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    int speed = USB_SPEED_UNKNOWN;
    int port = 0;  // the port number on the parent hub
    uint16_t parent_vendor_id = 0;
    uint16_t parent_product_id = 0;
    // The parent hub's device id text, "USB\VID_vvvv&PID_pppp\<name>" with the hub's name in the system's
    // device tree ("usb1" for a root hub, "1-3" for a hub on port 3 of bus 1); empty when unknown.
    std::string parent_device_id;
};

class UsbLibrary {
public:
    typedef void (*RemovalCallback)(void* opaque, uint32_t unique_id);

    virtual ~UsbLibrary() = default;
    virtual bool init() = 0;
    virtual void exit() = 0;
    // False when no device has this id (or the library is not started).
    virtual bool find(uint32_t unique_id, UsbDeviceDetails* details) = 0;
    // The opened device, owned by the caller; none when it cannot be opened.
    virtual UsbDevice* open(uint32_t unique_id) = 0;
    // The same, with the library's reason (USB_ERROR_*) in *error when the device cannot be opened;
    // USB_ERROR_OTHER from a library that gives none.
    virtual UsbDevice* open_device(uint32_t unique_id, int* error) {
        UsbDevice* device = open(unique_id);
        *error = device ? 0 : USB_ERROR_OTHER;
        return device;
    }
    // Notices of devices that left, on the library's own thread; none stops them.
    virtual void set_removal_callback(RemovalCallback callback, void* opaque) = 0;

    static UsbLibrary& instance();
    // A library of the caller's (tests); none puts the libusb one back. Not while channels live.
    static void set_instance(UsbLibrary* library);
};
