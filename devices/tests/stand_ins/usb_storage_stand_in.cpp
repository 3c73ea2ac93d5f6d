// A USB library with one device: the tests' mass-storage stick serving the disk image named by
// KTW_FAKE_USB_DISK. KTWSession loads it in place of libusb when KTW_USB_LIBRARY names it.
//
// With KTW_FAKE_USB_STUCK_DEVICE naming a file, there is a second device, id 2, that never answers: unknown
// while the file is missing, and once it is there, a look-up of it creates the file's name with ".stuck"
// added and never returns. And there are devices on a hub of their own (no system hub), found at once: id 3,
// whose opening creates the file's name with ".opening" added and never returns; id 4, the same with
// ".opening-4"; and id 5, a stick that opens, but whose claim of its interface (as its redirection begins)
// creates the file's name with ".claiming" added and never returns.
#include "devices/usbredirhost/testing/fake_storage_device.h"
#include "devices/usbredirhost/usb_library.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kDeviceId = 1;
const uint32_t kStuckDeviceId = 2;
const uint32_t kStuckOpenDeviceId = 3;
const uint32_t kSecondStuckOpenDeviceId = 4;
const uint32_t kStuckClaimDeviceId = 5;

// The file says which thread is held: the text, then the thread's id as the session's log writes it.
[[noreturn]] void never_return(const char* file, const char* suffix, const char* text) {
    std::ofstream(std::string(file) + suffix) << text << " on " << gettid() << "\n";
    for (;;) {
        pause();
    }
}

std::vector<uint8_t> load_image() {
    const char* path = getenv("KTW_FAKE_USB_DISK");
    std::vector<uint8_t> image;
    if (path) {
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    image.resize((image.size() + 511) / 512 * 512);
    return image;
}

// A port reset takes a real stick tens of milliseconds; the server's requests go on meanwhile.
class Stick : public FakeStorageDevice {
public:
    using FakeStorageDevice::FakeStorageDevice;
    int reset_device() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return FakeStorageDevice::reset_device();
    }
};

class StickThatClaimsForGood : public Stick {
public:
    StickThatClaimsForGood(std::vector<uint8_t> image, std::string file)
        : Stick(std::move(image)), file(std::move(file)) {}
    int claim_interface(int) override { never_return(file.c_str(), ".claiming", "claiming"); }

private:
    std::string file;
};

class StickLibrary : public UsbLibrary {
public:
    bool init() override { return true; }
    void exit() override {}
    bool find(uint32_t id, UsbDeviceDetails* d) override {
        const char* stuck = getenv("KTW_FAKE_USB_STUCK_DEVICE");
        if (id == kStuckDeviceId && stuck && access(stuck, F_OK) == 0) {
            never_return(stuck, ".stuck", "looked up");
        }
        if ((id == kStuckOpenDeviceId || id == kSecondStuckOpenDeviceId || id == kStuckClaimDeviceId) &&
            stuck) {
            d->unique_id = id;
            d->vendor_id = 0x0781;
            d->product_id = 0x5567;
            d->speed = USB_SPEED_HIGH;
            d->port = 2;
            d->parent_vendor_id = 0x05e3;
            d->parent_product_id = 0x0608;
            d->parent_device_id = "USB\\VID_05E3&PID_0608\\1-1";
            return true;
        }
        if (id != kDeviceId) {
            return false;
        }
        d->unique_id = id;
        d->vendor_id = 0x46f4;
        d->product_id = 0x0001;
        d->speed = USB_SPEED_HIGH;
        d->port = 1;
        d->parent_vendor_id = 0x1d6b;
        d->parent_product_id = 0x0002;
        d->parent_device_id = "USB\\VID_1D6B&PID_0002\\usb1";
        return true;
    }
    UsbDevice* open(uint32_t id) override {
        const char* stuck = getenv("KTW_FAKE_USB_STUCK_DEVICE");
        if (id == kStuckOpenDeviceId && stuck) {
            never_return(stuck, ".opening", "opening");
        }
        if (id == kSecondStuckOpenDeviceId && stuck) {
            never_return(stuck, ".opening-4", "opening");
        }
        if (id == kStuckClaimDeviceId && stuck) {
            return new StickThatClaimsForGood(load_image(), stuck);
        }
        return id == kDeviceId ? new Stick(load_image()) : nullptr;
    }
    void set_removal_callback(RemovalCallback, void*) override {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) UsbLibrary* ktw_usb_library() {
    static StickLibrary library;
    return &library;
}
