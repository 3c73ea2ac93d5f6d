#include "devices/usbredirhost/usb_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "devices/usbredirhost/usb_libusb.h"
#include "devices/usbredirhost/usb_trace.h"
#include "runtime/threads.h"

namespace {

std::string device_name(const UsbDeviceInfo& info) {
    if (info.port_path.empty()) {
        return "usb" + std::to_string(info.bus);
    }
    std::string name = std::to_string(info.bus) + "-";
    for (size_t i = 0; i < info.port_path.size(); ++i) {
        if (i) {
            name += ".";
        }
        name += std::to_string(info.port_path[i]);
    }
    return name;
}

class SystemUsbLibrary : public UsbLibrary {
public:
    bool init() override {
        Lock guard(lock);
        if (!context) {
            context.reset(UsbContext::create());
            if (context && callback) {
                context->set_hotplug(on_hotplug, this);
            }
        }
        return context != nullptr;
    }

    void exit() override {
        std::unique_ptr<UsbContext> old;
        {
            Lock guard(lock);
            old.swap(context);
            if (old && (busy > 0 || old->devices_open() > 0)) {
                // A look-up or an opening is still in libusb, or a device is still open (being attached or
                // detached by a thread that a device which does not answer holds there): the context stays
                // for them and for what they open, without notices; it is never freed.
                old->set_hotplug(nullptr, nullptr);
                usb_trace("VUsb", "UsbLibrary::exit", USB_TRACE_W,
                          "a device call is still in libusb at its end: its context is kept");
                old.release();
            }
        }
    }

    bool find(uint32_t unique_id, UsbDeviceDetails* details) override {
        UsbContext* current = enter();
        if (!current) {
            return false;
        }
        std::vector<UsbDeviceInfo> devices = current->list_devices();
        leave();
        const UsbDeviceInfo* device = nullptr;
        for (const UsbDeviceInfo& info : devices) {
            if (info.unique_id == unique_id) {
                device = &info;
            }
        }
        if (!device || device->port_path.empty()) {
            return false;  // unknown, or a root hub
        }
        // The parent: the hub one port up, or the bus's root hub for a device on a root port.
        const UsbDeviceInfo* parent = nullptr;
        for (const UsbDeviceInfo& info : devices) {
            if (info.bus == device->bus && info.port_path.size() + 1 == device->port_path.size() &&
                std::equal(info.port_path.begin(), info.port_path.end(), device->port_path.begin())) {
                parent = &info;
            }
        }
        details->unique_id = unique_id;
        details->vendor_id = device->vendor_id;
        details->product_id = device->product_id;
        details->speed = device->speed;
        details->port = device->port_path.back();
        if (parent) {
            details->parent_vendor_id = parent->vendor_id;
            details->parent_product_id = parent->product_id;
            char text[300];
            snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X\\%s", parent->vendor_id, parent->product_id,
                     device_name(*parent).c_str());
            details->parent_device_id = text;
        }
        return true;
    }

    UsbDevice* open(uint32_t unique_id) override {
        int error;
        return open_device(unique_id, &error);
    }

    UsbDevice* open_device(uint32_t unique_id, int* error) override {
        *error = USB_ERROR_NO_DEVICE;
        UsbContext* current = enter();
        if (!current) {
            return nullptr;
        }
        UsbDevice* device = current->open(unique_id, error);
        leave();
        return device;
    }

    void set_removal_callback(RemovalCallback removal, void* opaque) override {
        Lock guard(lock);
        {
            Lock hold(callback_lock);
            callback = removal;
            callback_opaque = opaque;
        }
        if (context) {
            context->set_hotplug(removal ? on_hotplug : nullptr, this);
        }
    }

private:
    // The context for a call made without the lock, which exit and other calls take meanwhile; none while
    // the library is not started. Each call that got one leaves after it.
    UsbContext* enter() {
        Lock guard(lock);
        if (!context) {
            return nullptr;
        }
        busy++;
        return context.get();
    }
    void leave() {
        Lock guard(lock);
        busy--;
    }

    static void on_hotplug(void* opaque, bool arrived, const UsbDeviceInfo& device) {
        auto* self = static_cast<SystemUsbLibrary*>(opaque);
        RemovalCallback removal;
        void* removal_opaque;
        {
            Lock guard(self->callback_lock);
            removal = self->callback;
            removal_opaque = self->callback_opaque;
        }
        if (!arrived && removal) {
            removal(removal_opaque, device.unique_id);
        }
    }

    Mutex lock;
    Mutex callback_lock;
    std::unique_ptr<UsbContext> context;
    int busy = 0;  // calls in the context without the lock
    RemovalCallback callback = nullptr;
    void* callback_opaque = nullptr;
};

// Never destroyed: the library may still be asked for while the process exits.
Mutex& instance_lock = *new Mutex;
UsbLibrary* chosen = nullptr;

// The library a module names through KTW_USB_LIBRARY (its export ktw_usb_library), in place of libusb: the
// seam through which the program's tests put a scripted device behind the whole program.
UsbLibrary* module_library() {
    const char* path = getenv("KTW_USB_LIBRARY");
    if (!path || !path[0]) {
        return nullptr;
    }
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto entry = module ? reinterpret_cast<UsbLibrary* (*)()>(dlsym(module, "ktw_usb_library")) : nullptr;
    if (!entry) {
        fprintf(stderr, "KTW_USB_LIBRARY %s: no USB library there\n", path);
        return nullptr;
    }
    return entry();
}

}  // namespace

UsbLibrary& UsbLibrary::instance() {
    // Never destroyed: a call still in libusb at exit (a device that does not answer) comes back to it.
    static SystemUsbLibrary& system = *new SystemUsbLibrary;
    static UsbLibrary* from_module = module_library();
    Lock guard(instance_lock);
    return chosen ? *chosen : from_module ? *from_module : system;
}

void UsbLibrary::set_instance(UsbLibrary* library) {
    Lock guard(instance_lock);
    chosen = library;
}
