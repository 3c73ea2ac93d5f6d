// The mass-storage acceleration reading a stick whose replies come from the input: READ CAPACITY's block
// count and length, the boot sector, the partition tables and the FAT32 parameters, with data stages and
// status wrappers cut short on request. Input: byte 0 picks the block length (512, 1024, 2048, 4096, 65536,
// 1000, 0 or 513), byte 1 the faults (bit 0 short data stages, bit 1 short status wrappers), bytes 2-5 the
// block count READ CAPACITY reports (0: the image's), then the disk image. Every path must end in a sent
// ACCMARK without a crash, an over-read or an unbounded allocation.
#include "devices/usbredirhost/testing/fake_storage_device.h"
#include "devices/usbredirhost/usb_trace.h"
#include "devices/usbredirhost/usbacc.h"
#include "devices/usbredirhost/usbredirhost.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int no_read(void*, uint8_t*, int) {
    return 0;
}
int drop_write(void*, uint8_t*, int count) {
    return count;
}
void run_now(void*, usb_transfer* transfer, usbredirhost_completion_handler handler) {
    handler(transfer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        usb_trace_set_output(false);
        usbacc_set_config_path("/nonexistent/usbacc.conf");
        return true;
    }();
    (void)once;
    if (size < 6 || size > (1u << 20)) {
        return 0;
    }
    static const uint32_t lengths[] = {512, 1024, 2048, 4096, 65536, 1000, 0, 513};
    FakeStorageFaults faults;
    faults.reported_block_length = lengths[data[0] & 7];
    faults.short_data = (data[1] & 1) ? 7 : 0;
    faults.short_status = (data[1] & 2) != 0;
    memcpy(&faults.reported_blocks, data + 2, 4);
    std::vector<uint8_t> image(data + 6, data + size);

    usbredirhost_callbacks cb{};
    cb.read = no_read;
    cb.write = drop_write;
    cb.completion_dispatch = run_now;
    usbredirhost* host = usbredirhost_create(nullptr, &cb, 0, 0);
    if (!host) {
        return 0;
    }
    if (usbredirhost_set_device(host, new FakeStorageDevice(image, faults)) == usb_redir_success) {
        usbacc_host_init(host);
    }
    usbredirhost_close(host);
    return 0;
}
