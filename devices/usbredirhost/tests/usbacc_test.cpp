#include <gtest/gtest.h>
#include <lzo/lzo1y.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devices/usbredirhost/testing/fake_storage_device.h"
#include "devices/usbredirhost/testing/host_harness.h"
#include "devices/usbredirhost/usbacc.h"

namespace {

const uint32_t kAccCaps = 0xFF | 1u << usb_redir_cap_lzo_compress | 1u << usb_redir_cap_usbacc;

struct Packet {
    uint32_t type;
    uint8_t acc_type = 0;
    std::vector<uint8_t> payload;
};

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
    memcpy(&image[at], &v, 4);
}

// The host's packets after the hellos (16-byte headers).
std::vector<Packet> split(const std::vector<uint8_t>& raw) {
    std::vector<Packet> out;
    for (size_t at = 0; at + 16 <= raw.size();) {
        uint32_t type = le32(&raw[at]);
        uint32_t length = le32(&raw[at + 4]);
        Packet p{type};
        const uint8_t* body = &raw[at + 16];
        if (type == usb_redir_acc_packet) {
            p.acc_type = body[0];
            p.payload.assign(body + 5, body + length);
        }
        out.push_back(p);
        at += 16 + length;
    }
    return out;
}

// A FAT32 volume of 66592 sectors of 512 bytes (65536 clusters of one sector), its boot sector at lba, the
// first FAT's sectors filled with their own numbers.
void put_fat32(std::vector<uint8_t>& image, uint32_t lba) {
    const uint32_t total = 66592, fatsz = 512, rsvd = 32;
    image.resize(std::max<size_t>(image.size(), size_t(lba + total) * 512));
    uint8_t* bs = &image[size_t(lba) * 512];
    bs[0] = 0xEB;
    bs[11] = 0x00, bs[12] = 0x02;  // 512 bytes per sector
    bs[13] = 1;                    // one sector per cluster
    bs[14] = rsvd;
    bs[16] = 2;  // FATs
    bs[21] = 0xF8;
    memcpy(bs + 32, &total, 4);
    memcpy(bs + 36, &fatsz, 4);
    uint32_t root = 2;
    memcpy(bs + 44, &root, 4);
    memcpy(bs + 82, "FAT32   ", 8);
    bs[510] = 0x55, bs[511] = 0xAA;
    for (uint32_t s = 0; s < fatsz; ++s) {
        put32(image, size_t(lba + rsvd + s) * 512, s + 1);
    }
}

std::vector<uint8_t> mbr_with(uint8_t type, uint32_t begin, uint32_t count, uint8_t status = 0x80) {
    std::vector<uint8_t> image(512);
    image[446] = status;
    image[446 + 4] = type;
    put32(image, 446 + 8, begin);
    put32(image, 446 + 12, count);
    image[510] = 0x55, image[511] = 0xAA;
    return image;
}

class UsbAccTest : public ::testing::Test {
protected:
    void SetUp() override {
        usbredirhost_set_acc_hooks(usbacc_hooks());
        // One file per process: ctest runs the tests side by side.
        config = ::testing::TempDir() + "usbacc_test_" + std::to_string(getpid()) + ".conf";
        std::remove(config.c_str());
        usbacc_set_config_path(config.c_str());
    }
    void TearDown() override {
        usbacc_set_config_path(nullptr);
        usbredirhost_set_acc_hooks(nullptr);
        std::remove(config.c_str());
    }

    void write_config(const std::string& text) { std::ofstream(config) << text; }

    // Attaches a stick with this image to a host whose server announced caps; the host's packets.
    std::vector<Packet> attach(const std::vector<uint8_t>& image, uint32_t caps = kAccCaps,
                               FakeStorageFaults faults = {}) {
        HostHarness h(caps);
        h.raw_only = true;
        usbredirhost_set_device(h.host, new FakeStorageDevice(image, faults));
        return split(h.raw);
    }

    std::string config;
};

std::vector<uint8_t> types(const std::vector<Packet>& packets) {
    std::vector<uint8_t> out;
    for (const Packet& p : packets) {
        out.push_back(p.type == usb_redir_acc_packet ? p.acc_type : uint8_t(100 + p.type));
    }
    return out;
}

const uint8_t SEC = USBACC_PACKET_TYPE_SECTOR, PART = USBACC_PACKET_TYPE_PARTITION,
              CAP = USBACC_PACKET_TYPE_CAPACITY, MARK = USBACC_PACKET_TYPE_ACCMARK,
              COM = USBACC_PACKET_TYPE_COMSECTOR;
const uint8_t IFACE = 100 + usb_redir_interface_info, EP = 100 + usb_redir_ep_info,
              CONNECT = 100 + usb_redir_device_connect;

// A stick without partition table, LZO off: capacity, partition, 16 sectors, the FAT in packets of 127
// sectors, the mark, and only then the device itself.
TEST_F(UsbAccTest, VolumeWithoutPartitionTable) {
    std::vector<uint8_t> image;
    put_fat32(image, 0);
    auto packets = attach(image, kAccCaps & ~(1u << usb_redir_cap_lzo_compress));
    ASSERT_EQ(types(packets),
              (std::vector<uint8_t>{CAP, PART, SEC, SEC, SEC, SEC, SEC, SEC, MARK, IFACE, EP, CONNECT}));
    EXPECT_EQ(le32(&packets[0].payload[0]), 512u);
    EXPECT_EQ(le32(&packets[0].payload[4]), 66591u);  // the last block, not the count
    const auto& part = packets[1].payload;
    ASSERT_EQ(part.size(), 34u);
    EXPECT_EQ(le32(&part[0]), 0u);
    EXPECT_EQ(le32(&part[4]), 66592u);
    EXPECT_EQ(part[8], 0x0C);
    EXPECT_EQ(le32(&part[13]), 32u);         // FAT
    EXPECT_EQ(le32(&part[26]), 32u + 1024);  // data
    EXPECT_EQ(le32(&packets[2].payload[4]), 16u);
    EXPECT_EQ(std::vector<uint8_t>(packets[2].payload.begin() + 12, packets[2].payload.end()),
              std::vector<uint8_t>(image.begin(), image.begin() + 16 * 512));
    uint32_t fat_sectors = 0;
    for (int i = 3; i < 8; ++i) {
        const auto& s = packets[i].payload;
        EXPECT_EQ(le32(&s[0]), 32u + fat_sectors);
        EXPECT_EQ(std::vector<uint8_t>(s.begin() + 12, s.end()),
                  std::vector<uint8_t>(image.begin() + (32 + fat_sectors) * 512,
                                       image.begin() + (32 + fat_sectors + le32(&s[4])) * 512));
        fat_sectors += le32(&s[4]);
    }
    EXPECT_EQ(fat_sectors, 512u);
    EXPECT_EQ(packets[8].payload, std::vector<uint8_t>{1});
}

// Both sides with LZO: the sector data goes as compressed sectors that expand to the disk's bytes; the master
// boot record's own sector follows as a plain sector.
TEST_F(UsbAccTest, PartitionedStickWithCompression) {
    std::vector<uint8_t> image = mbr_with(0x0C, 2048, 66592);
    put_fat32(image, 2048);
    auto packets = attach(image);
    ASSERT_EQ(types(packets),
              (std::vector<uint8_t>{CAP, PART, COM, COM, COM, COM, COM, COM, SEC, MARK, IFACE, EP, CONNECT}));
    EXPECT_EQ(le32(&packets[1].payload[0]), 2048u);
    for (int i = 2; i < 8; ++i) {
        const auto& c = packets[i].payload;
        uint32_t lba = le32(&c[0]), count = le32(&c[4]), size = le32(&c[12]);
        ASSERT_EQ(c.size(), 16u + size);
        std::vector<uint8_t> out(count * 512);
        if (c[8] == 1) {
            lzo_uint n = out.size();
            ASSERT_EQ(lzo1y_decompress_safe(&c[16], size, out.data(), &n, nullptr), LZO_E_OK);
            ASSERT_EQ(n, out.size());
        } else {
            ASSERT_EQ(c[8], 0);
            out.assign(c.begin() + 16, c.end());
        }
        EXPECT_EQ(out, std::vector<uint8_t>(image.begin() + lba * 512, image.begin() + (lba + count) * 512))
            << lba;
    }
    EXPECT_EQ(le32(&packets[8].payload[0]), 0u);  // the table sector
    EXPECT_EQ(packets[9].payload, std::vector<uint8_t>{1});
}

// An extended partition whose first logical partition is FAT32: its data, then the extended boot record's
// sector, then the master boot record's.
TEST_F(UsbAccTest, LogicalPartitionInAnExtendedOne) {
    std::vector<uint8_t> image = mbr_with(0x0F, 2048, 70000);
    std::vector<uint8_t> ebr = mbr_with(0x0C, 63, 66592, 0);
    put_fat32(image, 2048 + 63);
    std::copy(ebr.begin(), ebr.end(), image.begin() + 2048 * 512);
    auto packets = attach(image, kAccCaps & ~(1u << usb_redir_cap_lzo_compress));
    ASSERT_EQ(types(packets), (std::vector<uint8_t>{CAP, PART, SEC, SEC, SEC, SEC, SEC, SEC, SEC, SEC, MARK,
                                                    IFACE, EP, CONNECT}));
    EXPECT_EQ(le32(&packets[1].payload[0]), 2048u + 63);
    EXPECT_EQ(le32(&packets[8].payload[0]), 2048u);
    EXPECT_EQ(le32(&packets[9].payload[0]), 0u);
    EXPECT_EQ(packets[10].payload, std::vector<uint8_t>{1});
}

// What the device says is checked: every fault ends with the mark 0 and no sector made of bytes the device
// never sent; the device is still announced.
TEST_F(UsbAccTest, FaultyDevicesEndWithAFailedMark) {
    std::vector<uint8_t> fat;
    put_fat32(fat, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        FakeStorageFaults faults;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"short data stage", fat, {0, 100, false, 0}, {MARK, IFACE, EP, CONNECT}},
        {"short status", fat, {0, 0, true, 0}, {MARK, IFACE, EP, CONNECT}},
        {"block length 65536", fat, {65536, 0, false, 0}, {MARK, IFACE, EP, CONNECT}},
        {"block length 1000", fat, {1000, 0, false, 0}, {MARK, IFACE, EP, CONNECT}},
        {"4096-byte sectors, no FAT32 at 0",
         mbr_with(0x0C, 8, 100),
         {4096, 0, false, 0},
         {CAP, MARK, IFACE, EP, CONNECT}},
        {"NTFS", mbr_with(0x07, 2048, 100), {}, {CAP, MARK, IFACE, EP, CONNECT}},
        {"entry status 1", mbr_with(0x0C, 2048, 100, 0x01), {}, {CAP, MARK, IFACE, EP, CONNECT}},
        {"sector count differs",
         [&] {
             std::vector<uint8_t> im = mbr_with(0x0C, 2048, 5000);
             put_fat32(im, 2048);
             return im;
         }(),
         {},
         {CAP, MARK, IFACE, EP, CONNECT}},
    };
    for (const Case& c : cases) {
        auto packets = attach(c.image, kAccCaps & ~(1u << usb_redir_cap_lzo_compress), c.faults);
        EXPECT_EQ(types(packets), c.expected) << c.name;
        for (const Packet& p : packets) {
            if (p.type == usb_redir_acc_packet && p.acc_type == MARK) {
                EXPECT_EQ(p.payload, std::vector<uint8_t>{0}) << c.name;
            }
        }
    }
}

// The settings file: acceleration off sends nothing; a FAT limit whose bytes pass 32 bits sends the FAT
// whole; a limit of 0 sends none of it and still succeeds; a peer without the acceleration gets none.
TEST_F(UsbAccTest, SettingsAndPeers) {
    std::vector<uint8_t> image;
    put_fat32(image, 0);
    const uint32_t no_lzo = kAccCaps & ~(1u << usb_redir_cap_lzo_compress);
    write_config("[usbacc]\nenable_acc=0\nfat32_limit_size=10240\nenable_compress=1\ncompress_type=1\n");
    EXPECT_EQ(types(attach(image, no_lzo)), (std::vector<uint8_t>{IFACE, EP, CONNECT}));
    write_config("[usbacc]\nenable_acc = 1\nfat32_limit_size=4194304\nenable_compress=0\ncompress_type=1\n");
    EXPECT_EQ(types(attach(image)),
              (std::vector<uint8_t>{CAP, PART, SEC, SEC, SEC, SEC, SEC, SEC, MARK, IFACE, EP, CONNECT}));
    write_config("[usbacc]\nenable_acc=1\nfat32_limit_size=0\nenable_compress=0\ncompress_type=1\n");
    EXPECT_EQ(types(attach(image)), (std::vector<uint8_t>{CAP, PART, SEC, MARK, IFACE, EP, CONNECT}));
    std::remove(config.c_str());
    EXPECT_EQ(types(attach(image, 0xFF)), (std::vector<uint8_t>{IFACE, EP, CONNECT}));
}

// Without a path of the test's, the settings are "usbacc.conf" in the root folder of the system drive, which
// the Windows layer finds where the environment's SystemDrive names it (the platform's root otherwise).
TEST_F(UsbAccTest, SettingsFileInTheSystemDrivesRoot) {
    std::vector<uint8_t> image;
    put_fat32(image, 0);
    std::string drive = ::testing::TempDir() + "usbacc_drive_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + drive).c_str()), 0);
    setenv("SystemDrive", drive.c_str(), 1);
    usbacc_set_config_path("");
    std::ofstream(drive + "/usbacc.conf")
        << "[usbacc]\r\nenable_acc=0\r\nfat32_limit_size=10240\r\nenable_compress=1\r\ncompress_type=1\r\n";
    EXPECT_EQ(types(attach(image)), (std::vector<uint8_t>{IFACE, EP, CONNECT}));
    std::remove((drive + "/usbacc.conf").c_str());
    EXPECT_EQ(types(attach(image)).front(), CAP);  // no file: the defaults, acceleration on
    unsetenv("SystemDrive");
    EXPECT_EQ(system(("rm -rf " + drive).c_str()), 0);
}

}  // namespace
