/*
 * Emulates a read-only bulk-only mass-storage stick over an in-memory disk image. submit_transfer
 * sends control transfers to control(), command wrappers on the OUT endpoint to command(), and
 * parks IN transfers. command() answers each SCSI command by queuing an optional data stage and a
 * status wrapper in stages, and feed_in hands these stages to parked IN transfers in order. Every
 * result goes through finish() into done, and the worker thread in run() calls the callbacks one
 * at a time without the lock. The lock guards all queues, the sense bytes and stopping.
 */
#include "devices/usbredirhost/testing/fake_storage_device.h"

#include <algorithm>
#include <cstring>

namespace {

// These addresses match the endpoints that make_config and descriptor(2, ...) advertise.
const uint8_t kIn = 0x81;
const uint8_t kOut = 0x02;

// Big-endian, as SCSI replies carry it: 0x00000200 is written as 00 00 02 00.
void be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

FakeStorageDevice::FakeStorageDevice(std::vector<uint8_t> disk, FakeStorageFaults f)
    : image(std::move(disk)), faults(f), worker([this] { run(); }) {
    // Pads the image with zeros to whole 512-byte sectors, so a 1000-byte image becomes 1024 and a
    // READ(10) of its last sector stays in bounds.
    image.resize((image.size() + 511) / 512 * 512);
}

FakeStorageDevice::~FakeStorageDevice() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // stopping is set under the lock so run cannot test it and then sleep past the notify.
        stopping = true;
        wake.notify_all();
    }
    // run keeps going until done is empty, so every completion already queued still gets its
    // callback before join returns.
    worker.join();
}

std::vector<uint8_t> FakeStorageDevice::commands() {
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so the caller reads it without holding the lock.
    return seen;
}

int FakeStorageDevice::get_device_descriptor(usb_device_descriptor* d) {
    *d = usb_device_descriptor{18, 1, 0x0200, 0, 0, 0, 64, 0x46f4, 0x0001, 0x0100, 1, 2, 3, 1};
    return 0;
}

int FakeStorageDevice::get_active_config_descriptor(usb_config_descriptor** config) {
    *config = make_config();
    return 0;
}

int FakeStorageDevice::get_config_descriptor(uint8_t index, usb_config_descriptor** config) {
    // Only configuration index 0 exists.
    if (index) {
        return USB_ERROR_NOT_FOUND;
    }
    *config = make_config();
    return 0;
}

int FakeStorageDevice::submit_transfer(usb_transfer* t) {
    bool finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Comparing the size of done before and after shows whether anything finished. A parked IN
        // transfer with no stage to take finishes nothing and wakes no one.
        const size_t before = done.size();
        if (t->type == USB_TRANSFER_TYPE_CONTROL) {
            control(t);
        } else if (t->endpoint == kOut) {
            command(t);
        } else if (t->endpoint == kIn) {
            // An IN transfer waits here until a command has queued a stage. feed_in gives it any
            // stage that is already waiting.
            parked.push_back(t);
            feed_in();
        } else {
            // Any other endpoint stalls.
            finish(t, USB_TRANSFER_STALL, 0);
        }
        finished = done.size() != before;
    }
    // Woken with the lock free: woken under it, the completion thread would run only to wait for the lock.
    if (finished) {
        wake.notify_one();
    }
    return 0;
}

int FakeStorageDevice::reset_device() {
    std::lock_guard<std::mutex> guard(lock);
    // Dropping stages discards the data and status of the command under way. Parked IN transfers
    // stay parked for the next command.
    stages.clear();
    sense(0, 0);
    return 0;
}

int FakeStorageDevice::cancel_transfer(usb_transfer* t) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only parked IN transfers can be cancelled. Any other transfer has already been finished,
        // so it gets NOT_FOUND.
        auto it = std::find(parked.begin(), parked.end(), t);
        if (it == parked.end()) {
            return USB_ERROR_NOT_FOUND;
        }
        parked.erase(it);
        finish(t, USB_TRANSFER_CANCELLED, 0);
    }
    wake.notify_one();
    return 0;
}

usb_config_descriptor* FakeStorageDevice::make_config() {
    auto* c = new usb_config_descriptor();
    c->bConfigurationValue = 1;
    usb_interface iface;
    // Class 8, subclass 6, protocol 0x50 with two bulk endpoints of 512 bytes, the same as the
    // interface bytes in descriptor(2, ...).
    iface.altsetting.push_back({0, 0, 8, 6, 0x50, {{kIn, 2, 512, 0, false, 0}, {kOut, 2, 512, 0, false, 0}}});
    c->interfaces.push_back(iface);
    return c;
}

// The descriptors as the bus carries them.
std::vector<uint8_t> FakeStorageDevice::descriptor(uint8_t type, uint8_t index) {
    if (type == 1) {
        // Multi-byte fields are little-endian here: bcdUSB 0x0200 is 00 02 and the vendor 0x46f4
        // is f4 46.
        return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xf4, 0x46, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
    }
    if (type == 2) {
        // wTotalLength 32 is the 9-byte configuration, the 9-byte interface and two 7-byte
        // endpoints.
        return {9,    2, 32, 0, 1,   1, 0,    0x80, 50, 9, 4, 0,    0, 2,    8,    6,
                0x50, 0, 7,  5, kIn, 2, 0x00, 0x02, 0,  7, 5, kOut, 2, 0x00, 0x02, 0};
    }
    if (type == 3) {
        if (index == 0) {
            // String index 0 is the language list.
            return {4, 3, 0x09, 0x04};
        }
        const char* text = index == 1 ? "KTW" : index == 2 ? "Test Disk" : "0001";
        // The length is 2 + 2 bytes per character, each character as a low byte and a zero byte.
        // For "KTW" that is 8. Any index from 3 up gives "0001".
        std::vector<uint8_t> out = {uint8_t(2 + 2 * strlen(text)), 3};
        for (const char* p = text; *p; ++p) {
            out.push_back(uint8_t(*p));
            out.push_back(0);
        }
        return out;
    }
    // Any other type is empty, which control() turns into a stall.
    return {};
}

void FakeStorageDevice::control(usb_transfer* t) {
    // The buffer starts with the 8-byte setup packet, and any IN data goes right after it. wValue
    // carries the descriptor type in its high byte and the index in its low byte.
    const uint8_t* s = t->buffer;
    uint8_t request_type = s[0], request = s[1];
    uint16_t value = uint16_t(s[2] | s[3] << 8);
    uint16_t length = uint16_t(s[6] | s[7] << 8);
    std::vector<uint8_t> in;
    bool ok = true;
    if (request_type == 0x80 && request == 6) {
        in = descriptor(uint8_t(value >> 8), uint8_t(value));
        ok = !in.empty();
    } else if ((request_type & 0x80) && request == 0) {
        in = {0, 0};
    } else if (request_type == 0xA1 && request == 0xFE) {
        in = {0};  // one logical unit
    } else if (request_type & 0x80) {
        // Other IN requests stall. OUT requests with no case of their own complete with 0 bytes.
        ok = false;
    }
    // The reply is cut to wLength. A 9-byte request for the configuration gets only its header,
    // and a 255-byte request for the device descriptor gets 18 bytes.
    size_t n = std::min<size_t>(in.size(), length);
    if (n) {
        memcpy(t->buffer + 8, in.data(), n);
    }
    finish(t, ok ? USB_TRANSFER_COMPLETED : USB_TRANSFER_STALL, int(n));
}

void FakeStorageDevice::sense(uint8_t key, uint8_t asc) {
    sense_key = key;
    sense_asc = asc;
}

// A command block wrapper: queues its data stage and its status wrapper for the IN endpoint.
void FakeStorageDevice::command(usb_transfer* t) {
    const uint8_t* w = t->buffer;
    // A wrapper must be exactly 31 bytes and start with the signature. Anything else stalls the
    // OUT endpoint.
    if (t->length != 31 || memcmp(w, "USBC", 4) != 0) {
        finish(t, USB_TRANSFER_STALL, 0);
        return;
    }
    uint32_t tag, expected;
    // The tag is copied as stored and echoed unchanged into the status wrapper.
    memcpy(&tag, w + 4, 4);
    memcpy(&expected, w + 8, 4);
    // The command block starts at byte 15 of the wrapper.
    const uint8_t* cb = w + 15;
    // Every opcode is recorded, unknown ones included.
    seen.push_back(cb[0]);
    std::vector<uint8_t> data;
    uint8_t status = 0;
    const uint32_t block = faults.reported_block_length ? faults.reported_block_length : 512;
    // A reported length under 512 makes the count go in 512-byte units. For a 4096-byte image, a
    // length of 4096 gives 1 block and a length of 256 gives 8.
    const uint64_t blocks = block >= 512 ? image.size() / block : image.size() / 512;
    switch (cb[0]) {
        case 0x00:  // TEST UNIT READY
            break;
        case 0x12:  // INQUIRY
            data = {0, 0x80, 4, 2, 31, 0, 0, 0};
            for (const char* p = "KTW     Test Disk       1.00"; *p; ++p) {
                data.push_back(uint8_t(*p));
            }
            break;
        case 0x25: {  // READ CAPACITY(10)
            uint64_t count = faults.reported_blocks ? faults.reported_blocks : blocks;
            data.resize(8);
            // READ CAPACITY reports the last LBA, so 8 blocks are sent as 7. An empty image
            // reports 0.
            be32(&data[0], count ? uint32_t(count - 1) : 0);
            be32(&data[4], block);
            break;
        }
        case 0x28: {  // READ(10)
            uint32_t lba = uint32_t(cb[2]) << 24 | uint32_t(cb[3]) << 16 | uint32_t(cb[4]) << 8 | cb[5];
            uint32_t count = uint32_t(cb[7]) << 8 | cb[8];
            // A reported length under 512 fails every READ. The sum is taken in 64 bits so it
            // cannot wrap. With 8 blocks, lba 6 and count 3 give 9 > 8, which sets ILLEGAL
            // REQUEST.
            if (block < 512 || uint64_t(lba) + count > blocks) {
                sense(5, 0x21);
                status = 1;
                break;
            }
            // The slice is sized by the reported block length, so with a length of 4096, lba 0 and
            // count 1 return 4096 bytes.
            data.assign(image.begin() + long(uint64_t(lba) * block),
                        image.begin() + long(uint64_t(lba + count) * block));
            break;
        }
        case 0x03:  // REQUEST SENSE
            data = {0x70, 0, sense_key, 0, 0, 0, 0, 10, 0, 0, 0, 0, sense_asc, 0, 0, 0, 0, 0};
            // Reading the sense clears it.
            sense(0, 0);
            break;
        case 0x1A:  // MODE SENSE(6): header only, write protected
            data = {3, 0, 0x80, 0};
            break;
        default:
            sense(5, 0x20);
            status = 1;
            break;
    }
    // The 8 header bytes plus 28 bytes of text make an INQUIRY reply of 36 bytes. With 255 bytes
    // expected, the residue is 219. A smaller expected length cuts the data.
    if (data.size() > expected) {
        data.resize(expected);
    }
    uint32_t residue = expected - uint32_t(data.size());
    // Bit 7 of the flags byte marks an IN command. The zero padding is added after the residue was
    // taken, so the residue still counts the missing data.
    if (status && (w[12] & 0x80)) {
        data.assign(expected, 0);  // the host reads its whole data stage before the status
    }
    if (faults.short_data && !data.empty()) {
        // At most the whole stage is removed.
        data.resize(data.size() > size_t(faults.short_data) ? data.size() - size_t(faults.short_data) : 0);
        residue = 0;  // and says nothing of it
    }
    std::vector<uint8_t> csw(13);
    memcpy(&csw[0], "USBS", 4);
    memcpy(&csw[4], &tag, 4);
    memcpy(&csw[8], &residue, 4);
    csw[12] = status;
    if (faults.short_status) {
        // The status byte itself is dropped.
        csw.resize(12);
    }
    // A data stage is queued only for an IN command, and always before its status wrapper.
    if (!data.empty() && (w[12] & 0x80)) {
        stages.push_back(data);
    }
    stages.push_back(csw);
    // The command wrapper's own completion goes into done ahead of any IN completion that feed_in
    // then makes.
    finish(t, USB_TRANSFER_COMPLETED, 31);
    feed_in();
}

// Hands queued stages to parked IN transfers; a stage shorter than the transfer ends it short.
void FakeStorageDevice::feed_in() {
    while (!parked.empty() && !stages.empty()) {
        usb_transfer* t = parked.front();
        parked.pop_front();
        std::vector<uint8_t>& stage = stages.front();
        // One stage can fill several transfers: a 4096-byte stage over 512-byte transfers takes
        // eight. A transfer longer than what is left of a stage ends short, so a data stage and a
        // status wrapper never share one transfer.
        size_t n = std::min<size_t>(stage.size(), size_t(t->length));
        memcpy(t->buffer, stage.data(), n);
        stage.erase(stage.begin(), stage.begin() + long(n));
        if (stage.empty()) {
            stages.pop_front();
        }
        finish(t, USB_TRANSFER_COMPLETED, int(n));
    }
}

void FakeStorageDevice::finish(usb_transfer* t, int status, int actual) {
    t->status = status;
    t->actual_length = actual;
    done.push_back(t);
}

void FakeStorageDevice::run() {
    std::unique_lock<std::mutex> guard(lock);
    // The loop ends only when stopping is set and done is empty.
    while (!stopping || !done.empty()) {
        if (done.empty()) {
            wake.wait(guard);
            continue;
        }
        usb_transfer* t = done.front();
        done.pop_front();
        // The callback runs with the lock released, because it may call submit_transfer, which
        // takes the lock.
        guard.unlock();
        t->callback(t);
        guard.lock();
    }
}
