#pragma once

// A bulk-only mass-storage stick for tests: SCSI INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10),
// REQUEST SENSE and MODE SENSE(6) over a disk image held in memory, read only. Completions come on a thread
// of its own, as the real library's do. Faults a test may switch on: a block length other than the image's
// sectors in READ CAPACITY, data stages cut short, status wrappers cut short.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/usbredirhost/usb_device.h"

struct FakeStorageFaults {
    uint32_t reported_block_length = 0;  // READ CAPACITY's block length; 0: 512
    int short_data = 0;                  // bytes missing from every data stage
    bool short_status = false;           // status wrappers of 12 bytes
    uint64_t reported_blocks = 0;        // READ CAPACITY's block count; 0: the image's
};

class FakeStorageDevice : public UsbDevice {
public:
    explicit FakeStorageDevice(std::vector<uint8_t> image, FakeStorageFaults faults = {});
    ~FakeStorageDevice() override;

    int get_device_descriptor(usb_device_descriptor* d) override;
    int get_active_config_descriptor(usb_config_descriptor** config) override;
    int get_config_descriptor(uint8_t index, usb_config_descriptor** config) override;
    int get_device_speed() override { return USB_SPEED_HIGH; }
    int claim_interface(int) override { return 0; }
    int release_interface(int) override { return 0; }
    int set_configuration(int) override { return 0; }
    int set_interface_alt_setting(int, int) override { return 0; }
    // As a real stick's port reset: the command under way ends, its data and status never come.
    int reset_device() override;
    int clear_halt(uint8_t) override { return 0; }
    int alloc_streams(uint32_t, const uint8_t*, int) override { return USB_ERROR_NOT_SUPPORTED; }
    int free_streams(const uint8_t*, int) override { return 0; }
    int submit_transfer(usb_transfer* t) override;
    int cancel_transfer(usb_transfer* t) override;

    // SCSI commands seen, by operation code.
    std::vector<uint8_t> commands();

private:
    static usb_config_descriptor* make_config();
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index);
    void control(usb_transfer* t);
    void sense(uint8_t key, uint8_t asc);
    void command(usb_transfer* t);
    void feed_in();
    void finish(usb_transfer* t, int status, int actual);
    void run();

    std::vector<uint8_t> image;
    FakeStorageFaults faults;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<usb_transfer*> parked;
    std::deque<std::vector<uint8_t>> stages;
    std::deque<usb_transfer*> done;
    std::vector<uint8_t> seen;
    uint8_t sense_key = 0, sense_asc = 0;
    bool stopping = false;
    std::thread worker;
};
