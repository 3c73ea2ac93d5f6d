/*
 * Reads a bulk-only SCSI mass-storage device directly over its bulk endpoints and sends what it
 * reads to the peer ahead of time as acceleration packets. usbacc_host_init loads the [usbacc]
 * settings, finds the bulk-only interface and issues READ CAPACITY. send_init_packet then sends a
 * CAPACITY packet and describes either a FAT32 volume at sector 0 or the first used MBR partition
 * (following one level of extended table), sending its boot area and the start of its FAT as
 * SECTOR or COMSECTOR packets. Every step works on one Acc value on usbacc_host_init's stack,
 * whose tag counter numbers each command wrapper; unless acceleration is off, an ACCMARK packet
 * closes the run.
 */
#include "devices/usbredirhost/usbacc.h"

#include <lzo/lzo1y.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/usbredirhost/usb_trace.h"
#include "runtime/threads.h"
#include "winapi/windows.h"

#define ACC_TRACE(level, ...) usb_trace("UsbaccHOST", __func__, (level), __VA_ARGS__)

namespace {

// Signature of the bulk-only command wrapper, copied into the first 4 bytes of each CBW that
// deal_datain builds.
const uint32_t CBW_SIGNATURE = 0x43425355;
// Signature a status wrapper must carry; it is read with le32, so it is matched as a little-endian
// word.
const uint32_t CSW_SIGNATURE = 0x53425355;
// Used both as the transfer's own timeout and as the synchronous wait for it, for every bulk
// transfer.
const uint32_t TIMEOUT_MS = 5000;
// Upper bound on the data of one FAT batch packet; divided by the sector size it gives the sectors
// per packet, e.g. 65535 / 512 = 127.
const uint32_t MAX_PACKET_DATA = 65535;

// Guards config_path_override, which usbacc_set_config_path writes and config_path reads, possibly
// on different threads.
Mutex& config_lock = *new Mutex;  // never destroyed: read until the process ends
std::string config_path_override;

// The values used when the settings file lacks any of the four keys: acceleration on, compression
// on with type 1, and at most 10240 KB of the first FAT sent.
struct Settings {
    uint32_t fat32_limit_kb = 10240;
    uint8_t enable_acc = 1;
    uint8_t enable_compress = 1;
    uint8_t compress_type = 1;
};

// The state of one acceleration run: endpoints and configuration from transfer_params, geometry
// from read_capacity, the next command tag, and the result carried by the closing ACCMARK packet.
struct Acc {
    usbredirhost* host;
    Settings settings;
    uint8_t iface = 0, ep_in = 0, ep_out = 0, conf = 0;
    uint16_t in_mps = 0, out_mps = 0;
    uint32_t bytes_per_sector = 0;
    uint32_t last_lba = 0;
    // Incremented for each command; deal_datain rejects a status wrapper whose tag differs from
    // the one just sent.
    uint32_t tag = 0;
    // Set to 1 only once send_init_packet has returned 0; otherwise ACCMARK carries 0.
    uint8_t result = 0;
    // True only when the settings ask for compression and both this side and the peer have the LZO
    // capability; selects COMSECTOR over SECTOR packets.
    bool compress = false;
};

#pragma pack(push, 1)
// The PARTITION packet payload. It is packed and sent as its own bytes, so field order and widths
// are the wire format and must not be rearranged.
struct Partition {
    uint32_t beg_lba;
    uint32_t sector_count;
    uint8_t fstype;
    uint32_t byte_per_sector;
    uint32_t fat_beg_lba;
    uint32_t sector_per_fat;
    uint8_t fat_count;
    uint32_t rootdir_lba;
    uint32_t data_lba;
    uint32_t sector_per_clus;
};
#pragma pack(pop)
static_assert(sizeof(Partition) == 34, "partition payload");

// One MBR table slot: status byte, partition type, first LBA relative to the table's own LBA, and
// sector count.
struct Entry {
    uint8_t status;
    uint8_t type;
    uint32_t begin;
    uint32_t count;
};

// Boot sector fields are little-endian; SCSI READ CAPACITY data is big-endian, hence be32 below.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The only sector sizes accepted, both from the device and in a boot sector.
bool valid_block_length(uint32_t length) {
    return length == 512 || length == 1024 || length == 2048 || length == 4096;
}

// ---- settings ----

std::string trim(const std::string& s) {
    // Trims spaces, tabs, CR and LF at both ends; a string made only of these becomes empty.
    size_t b = s.find_first_not_of(" \r\n\t");
    size_t e = s.find_last_not_of(" \r\n\t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The settings file is read no further than this.
constexpr size_t CONFIG_MAX_BYTES = 1u << 20;
// A line longer than this is cut into pieces of this length, each parsed as a line of its own.
constexpr size_t CONFIG_MAX_LINE = 1024;

// The file's text, opened through the Windows layer, which maps the path's drive and separators; false when
// it cannot be opened.
bool read_config_text(const std::string& path, std::string& text) {
    // Opened read-only with read sharing, so a file held open elsewhere for reading can still be
    // read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    char chunk[4096];
    DWORD got = 0;
    // Stops at the 1 MiB cap, at a read error or at end of file. The append is clamped so the text
    // never passes the cap: with 1048000 bytes already read, the next 4096-byte chunk adds only
    // 576.
    while (text.size() < CONFIG_MAX_BYTES && ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
        text.append(chunk, std::min<size_t>(got, CONFIG_MAX_BYTES - text.size()));
    }
    CloseHandle(file);
    return true;
}

// The value of key in the [usbacc] section, at most 511 characters; "" when absent. Lines are taken as a C
// text read takes them: at most 1024 characters at a time, up to a NUL.
std::string config_file_get(const std::string& path, const char* key) {
    std::string content;
    if (!read_config_text(path, content)) {
        return "";
    }
    bool open_section = false;
    std::string value;
    for (size_t at = 0; at < content.size();) {
        size_t next = content.find('\n', at);
        // The line runs to just past its line feed, or to the end of the text, but never beyond
        // 1024 characters from its start.
        next = std::min(next == std::string::npos ? content.size() : next + 1, at + CONFIG_MAX_LINE);
        // Going through c_str drops everything after an embedded NUL in this piece.
        std::string text = content.substr(at, next - at).c_str();
        at = next;
        size_t end = text.find_last_not_of(" \r\n\t");
        text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
        // A bracketed line opens the section only when it is exactly "[usbacc]" and the section is
        // not already open; any other header closes it.
        if (!text.empty() && text.front() == '[' && text.back() == ']') {
            open_section = !open_section && text == "[usbacc]";
            continue;
        }
        size_t eq = text.find('=');
        if (!open_section || eq == std::string::npos) {
            continue;
        }
        std::string name = trim(text.substr(0, eq));
        // A name matches when it begins with key, so a longer name sharing that start also
        // matches; the first match in the section wins.
        if (name.compare(0, strlen(key), key) == 0) {
            // An empty value counts as absent, since callers treat "" as missing.
            value = trim(text.substr(eq + 1)).substr(0, 511);
            break;
        }
    }
    return value;
}

// The override set by usbacc_set_config_path wins; otherwise the file sits at the root of the
// system drive.
std::string config_path() {
    {
        Lock guard(config_lock);
        if (!config_path_override.empty()) {
            return config_path_override;
        }
    }
    char drive[260] = {};
    if (!ExpandEnvironmentStringsA("%SystemDrive%", drive, sizeof(drive))) {
        ACC_TRACE(USB_TRACE_E, "ExpandEnvironmentStringsA failed, err = %d", int(GetLastError()));
        drive[0] = 0;
    }
    return std::string(drive) + "\\usbacc.conf";
}

// All or nothing: one missing key returns the defaults for all four. The file is read again for
// each key.
Settings read_settings() {
    std::string path = config_path();
    ACC_TRACE(USB_TRACE_D, "config file path = %s", path.c_str());
    const char* keys[] = {"enable_acc", "fat32_limit_size", "enable_compress", "compress_type"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = config_file_get(path, keys[i]);
        if (values[i].empty()) {
            ACC_TRACE(USB_TRACE_E, "config_file_get fail, section=usbacc, key=%s", keys[i]);
            ACC_TRACE(USB_TRACE_D, "usbacc_conf_init fail, ret %d", -1);
            return Settings();
        }
    }
    Settings s;
    // atoi gives 0 for text that is not a number, so for example enable_acc=yes turns acceleration
    // off; values above 255 wrap in the 8-bit fields.
    s.enable_acc = uint8_t(atoi(values[0].c_str()));
    s.fat32_limit_kb = uint32_t(atoi(values[1].c_str()));
    s.enable_compress = uint8_t(atoi(values[2].c_str()));
    s.compress_type = uint8_t(atoi(values[3].c_str()));
    return s;
}

// ---- bulk-only transport ----

int bulk_once(Acc& a, uint8_t ep, uint8_t* buffer, int length, int* transferred) {
    *transferred = 0;
    // The transfer is allocated and freed on every call; *transferred is set even when the
    // transfer fails.
    usb_transfer* t = usb_alloc_transfer(0);
    if (!t) {
        return USB_ERROR_NO_MEM;
    }
    usb_fill_bulk_transfer(t, a.host->dev, ep, buffer, length, nullptr, nullptr, TIMEOUT_MS);
    int r = usb_submit_transfer_sync(t, TIMEOUT_MS);
    *transferred = t->actual_length;
    usb_free_transfer(t);
    // A negative result is already an error code from the submit; anything else is a transfer
    // status, mapped below to the matching error code.
    if (r < 0) {
        return r;
    }
    switch (r) {
        case USB_TRANSFER_COMPLETED:
            return 0;
        case USB_TRANSFER_ERROR:
        case USB_TRANSFER_CANCELLED:
            return USB_ERROR_IO;
        case USB_TRANSFER_TIMED_OUT:
            return USB_ERROR_TIMEOUT;
        case USB_TRANSFER_STALL:
            return USB_ERROR_PIPE;
        case USB_TRANSFER_NO_DEVICE:
            return USB_ERROR_NO_DEVICE;
        case USB_TRANSFER_OVERFLOW:
            return USB_ERROR_OVERFLOW;
        default:
            return USB_ERROR_OTHER;
    }
}

int bulk_retry(Acc& a, uint8_t ep, uint8_t* buffer, int length, int* transferred) {
    int r = 0;
    // Only a stall is retried, at most 5 attempts in all, with no halt cleared between them; the
    // last result is returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = bulk_once(a, ep, buffer, length, transferred);
        if (r != USB_ERROR_PIPE) {
            break;
        }
    }
    return r;
}

// One SCSI command with data in. 0 only when the device passed the command and the data stage carried
// exactly length bytes; -1 short, -2 command failed, -3 transport failure or phase error.
int deal_datain(Acc& a, const uint8_t* cb, uint8_t cb_length, uint8_t* buffer, uint32_t length) {
    // Layout of the 31-byte wrapper: signature, tag, data length, flags with 0x80 meaning data-in,
    // LUN 0 (byte 13 left zero), command length, command block.
    uint8_t cbw[31] = {};
    uint32_t tag = a.tag++;
    memcpy(cbw, &CBW_SIGNATURE, 4);
    memcpy(cbw + 4, &tag, 4);
    memcpy(cbw + 8, &length, 4);
    cbw[12] = 0x80;
    cbw[14] = cb_length;
    memcpy(cbw + 15, cb, cb_length);
    int transferred = 0;
    int r = bulk_retry(a, a.ep_out, cbw, 31, &transferred);
    if (r < 0 || transferred != 31) {
        ACC_TRACE(USB_TRACE_E, "bulk_transfer_clear_halt cbw fail, ret=%d, transferred=%d", r, transferred);
        return -3;
    }
    int got = 0;
    // An overflow or a stall in the data stage does not end the command: the status wrapper must
    // still be read so the device stays in step.
    r = bulk_once(a, a.ep_in, buffer, int(length), &got);
    if (r == USB_ERROR_OVERFLOW) {
        ACC_TRACE(USB_TRACE_D, "bulk_transfer_clear_halt overflow, transferred 0x%x", got);
    } else if (r == USB_ERROR_PIPE) {
        // After a data-in stall the halt on the IN endpoint is cleared so that the status wrapper
        // can be read from it.
        int c = a.host->dev->clear_halt(a.ep_in);
        ACC_TRACE(USB_TRACE_D,
                  "bulk transfer data-in stall, libusb_clear_halt ret %d, ep_in 0x%x, transferred %d", c,
                  a.ep_in, got);
    } else if (r < 0) {
        ACC_TRACE(USB_TRACE_E, "bulk_transfer_clear_halt data-in fail, ret=%d, transferred=%d", r, got);
        return -3;
    }
    uint8_t csw[13] = {};
    // The status read is retried on stalls like the wrapper send.
    r = bulk_retry(a, a.ep_in, csw, 13, &transferred);
    if (r < 0 || transferred != 13) {
        ACC_TRACE(USB_TRACE_E, "bulk_transfer_clear_halt csw fail, ret=%d, transferred=%d", r, transferred);
        return -3;
    }
    if (le32(csw) != CSW_SIGNATURE) {
        ACC_TRACE(USB_TRACE_E, "invalid csw, check csw signature fail");
        return -3;
    }
    if (le32(csw + 4) != tag) {
        ACC_TRACE(USB_TRACE_E, "invalid csw, cbw.dCBWTag 0x%x, csw.dCSWTag 0x%x", tag, le32(csw + 4));
        return -3;
    }
    uint32_t residue = le32(csw + 8);
    // Status 1 gives -2, which makes deal_datain_count issue REQUEST SENSE; any other nonzero
    // status is treated like a transport failure and leads to a device reset.
    if (csw[12] == 1) {
        ACC_TRACE(USB_TRACE_D, "csw.dCSWDataResidue 0x%x, csw.bCSWStatus CSW_STATUS_CMD_FAIL", residue);
        return -2;
    }
    if (csw[12] != 0) {
        ACC_TRACE(USB_TRACE_E, "csw.bCSWStatus 0x%x", csw[12]);
        return -3;
    }
    // Whatever the status says, bytes the device never sent are not data.
    if (uint32_t(got) != length) {
        ACC_TRACE(USB_TRACE_D, "csw.dCSWDataResidue 0x%x, data stage %d of %u bytes", residue, got, length);
        return -1;
    }
    return 0;
}

int request_sense(Acc& a) {
    // REQUEST SENSE asking for 18 bytes; the sense data is read only to clear the pending
    // condition and is then dropped.
    const uint8_t cb[6] = {0x03, 0, 0, 0, 18, 0};
    uint8_t sense[18];
    int r = deal_datain(a, cb, 6, sense, sizeof(sense));
    if (r) {
        ACC_TRACE(USB_TRACE_E, "usbacc_deal_datain fail, ret %d", r);
        return -1;
    }
    return 0;
}

int deal_datain_count(Acc& a, const uint8_t* cb, uint8_t cb_length, uint8_t* buffer, uint32_t length) {
    // Two attempts. Before the second, a transport failure (-3) resets the device and a failed
    // command (-2) requests sense; a short transfer (-1) is simply retried. Any failure comes back
    // as -1.
    for (int i = 0; i < 2; ++i) {
        int r = deal_datain(a, cb, cb_length, buffer, length);
        if (r == 0) {
            return 0;
        }
        ACC_TRACE(USB_TRACE_E, "usbacc_deal_datain fail, ret %d, i %d", r, i);
        if (r == -3) {
            a.host->dev->reset_device();
        } else if (r == -2) {
            request_sense(a);
        }
    }
    return -1;
}

int read_capacity(Acc& a) {
    // READ CAPACITY(10): opcode only, the other nine bytes zero.
    const uint8_t cb[10] = {0x25};
    uint8_t data[8];
    if (deal_datain_count(a, cb, 10, data, 8)) {
        ACC_TRACE(USB_TRACE_E, "usbacc_deal_datain_count fail, try_count %d, ret %d", 2, -1);
        return -1;
    }
    // Both words are big-endian: the data 00 3B FF FF 00 00 02 00 gives last_lba 0x003BFFFF and
    // 512-byte sectors.
    a.last_lba = be32(data);
    a.bytes_per_sector = be32(data + 4);
    ACC_TRACE(USB_TRACE_D, "last_block_lba=0x%x, size_per_block=0x%x", a.last_lba, a.bytes_per_sector);
    if (!valid_block_length(a.bytes_per_sector)) {
        ACC_TRACE(USB_TRACE_E, "invalid datasize 0x%x", a.bytes_per_sector);
        return -1;
    }
    return 0;
}

int read_sector(Acc& a, uint16_t count, uint32_t lba, uint8_t* buffer, uint64_t size) {
    // The product is taken in 64 bits, so count times sector size is compared without wrapping.
    if (!buffer || size < uint64_t(count) * a.bytes_per_sector) {
        ACC_TRACE(USB_TRACE_E, "invalid param");
        return -1;
    }
    // READ(10): the LBA big-endian in bytes 2 to 5, the sector count big-endian in bytes 7 and 8.
    uint8_t cb[10] = {0x28,         0, uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
                      uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count),     0};
    ACC_TRACE(USB_TRACE_D, "READ(10) lba=%0x, transfer_len=0x%x, cbw:", lba, count);
    if (deal_datain_count(a, cb, 10, buffer, uint32_t(count) * a.bytes_per_sector)) {
        ACC_TRACE(USB_TRACE_E, "usbacc_deal_datain_count fail, try_count %d, ret %d", 2, -1);
        return -1;
    }
    return 0;
}

// ---- packets ----

void send_packet(Acc& a, uint8_t type, const uint8_t* payload, uint32_t size) {
    // Each packet is queued and written at once, so packets leave in the order they are produced.
    usb_redir_acc_packet_header header{type, size};
    usbredirparser_queue(a.host->parser, usb_redir_acc_packet, 0, &header, payload, size);
    usbredirparser_do_write(a.host->parser);
}

// Each SECTOR packet is a 12-byte header (LBA, sector count, data size, in host byte order)
// followed by the sectors, read straight into the buffer after the header.
int send_sector_batch(Acc& a, uint32_t lba, uint32_t total, uint32_t per_packet) {
    if (per_packet == 0) {
        return -1;
    }
    std::vector<uint8_t> buffer(size_t(per_packet) * a.bytes_per_sector + 12);
    // For total 300 and per_packet 127: full 2 and rest 46, giving packets of 127, 127 and 46
    // sectors. When rest is 0, the extra pass finds n 0 and stops.
    uint32_t full = total / per_packet, rest = total % per_packet;
    ACC_TRACE(USB_TRACE_D, "count %d, last_transfer_len %d", full, rest);
    for (uint32_t i = 0; i <= full; ++i) {
        uint32_t n = i < full ? per_packet : rest;
        if (n == 0) {
            break;
        }
        uint32_t data_size = n * a.bytes_per_sector;
        if (read_sector(a, uint16_t(n), lba, buffer.data() + 12, buffer.size() - 12)) {
            ACC_TRACE(USB_TRACE_E, "usbacc_read_sector fail, lba=0x%x, per_len=%d, ret=%d", lba, n, -1);
            return -1;
        }
        memcpy(&buffer[0], &lba, 4);
        memcpy(&buffer[4], &n, 4);
        memcpy(&buffer[8], &data_size, 4);
        send_packet(a, USBACC_PACKET_TYPE_SECTOR, buffer.data(), data_size + 12);
        lba += n;
    }
    return 0;
}

// 0 with the compressed data, -2 when it does not shrink (or type 0), -1 on failure.
int compress(const uint8_t* data, uint32_t size, uint8_t type, std::vector<uint8_t>& out) {
    // Sized for LZO's worst-case growth of incompressible input, so the compressor cannot run out
    // of room.
    if (!data || !size) {
        return -1;
    }
    if (type == 0) {
        return -2;
    }
    if (type != 1) {
        return -1;
    }
    std::vector<uint8_t> work(LZO1Y_MEM_COMPRESS);
    out.resize(size + size / 16 + 67);
    lzo_uint out_len = out.size();
    if (lzo1y_1_compress(data, size, out.data(), &out_len, work.data()) != LZO_E_OK) {
        return -1;
    }
    // Output that is not smaller is reported as -2, and the caller sends the sectors raw.
    if (out_len >= size) {
        return -2;
    }
    out.resize(out_len);
    return 0;
}

// Each COMSECTOR packet has a 16-byte header: LBA, sector count, compression type at byte 8 (0
// when raw, bytes 9 to 11 zero) and body size at byte 12, then the body.
int send_comsector_batch(Acc& a, uint32_t lba, uint32_t total, uint32_t per_packet) {
    if (per_packet == 0) {
        return -1;
    }
    std::vector<uint8_t> data(size_t(per_packet) * a.bytes_per_sector);
    for (uint32_t done = 0; done < total;) {
        uint32_t n = std::min(per_packet, total - done);
        uint32_t data_size = n * a.bytes_per_sector;
        if (read_sector(a, uint16_t(n), lba, data.data(), data.size())) {
            ACC_TRACE(USB_TRACE_E, "usbacc_read_sector fail, lba 0x%x, len %d, ret %d", lba, n, -1);
            return -1;
        }
        std::vector<uint8_t> packed;
        int r = compress(data.data(), data_size, a.settings.compress_type, packed);
        // A compression failure is only logged; the batch still goes out raw, as for -2.
        if (r == -1) {
            ACC_TRACE(USB_TRACE_W,
                      "usbacc_compress fail, ret %d, lba 0x%x, len 0x%x, data_size %d, comdata_size %d, "
                      "com_type %d",
                      r, lba, n, data_size, 0, a.settings.compress_type);
        }
        const uint8_t* body = r == 0 ? packed.data() : data.data();
        uint32_t body_size = r == 0 ? uint32_t(packed.size()) : data_size;
        std::vector<uint8_t> packet(16 + size_t(body_size));
        memcpy(&packet[0], &lba, 4);
        memcpy(&packet[4], &n, 4);
        packet[8] = r == 0 ? a.settings.compress_type : 0;
        memcpy(&packet[12], &body_size, 4);
        memcpy(&packet[16], body, body_size);
        send_packet(a, USBACC_PACKET_TYPE_COMSECTOR, packet.data(), uint32_t(packet.size()));
        lba += n;
        done += n;
    }
    return 0;
}

// The single switch between the compressed and raw packet forms.
int send_sector_all(Acc& a, uint32_t lba, uint32_t total, uint32_t per_packet) {
    return a.compress ? send_comsector_batch(a, lba, total, per_packet)
                      : send_sector_batch(a, lba, total, per_packet);
}

// The first 90 bytes of a valid FAT32 boot sector at lba: 0; -1 a boot record but not FAT32; -2 unreadable.
int get_valid_bsfat32(Acc& a, uint32_t lba, uint8_t out[90]) {
    // The buffer holds one whole sector; all accepted sizes are at least 512, so bytes 510 and 511
    // always exist.
    std::vector<uint8_t> sector(a.bytes_per_sector);
    if (read_sector(a, 1, lba, sector.data(), sector.size())) {
        ACC_TRACE(USB_TRACE_E, "usbacc_read_sector fail, lba=0x%x, transfer_len=%d, ret=%d", lba, 1, -1);
        return -2;
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        ACC_TRACE(USB_TRACE_E, "invalid fat32 boot sector, data[510] 0x%x, data[511] 0x%x", sector[510],
                  sector[511]);
        return -2;
    }
    memcpy(out, sector.data(), 90);
    // -1 means a signed boot record that is not a FAT32 volume, which send_init_packet takes as a
    // cue to try the MBR.
    if (!usbacc_valid_fat32(out, a.bytes_per_sector)) {
        ACC_TRACE(USB_TRACE_E, "invalid bsfat32");
        return -1;
    }
    return 0;
}

int send_fat32_mapinfo_inner(Acc& a, const Entry& e, const uint8_t* bs, uint32_t base) {
    // TotSec32 must equal the table's sector count; the whole-disk entry of send_init_packet
    // passes by construction.
    uint32_t tot32 = le32(bs + 32);
    if (tot32 != e.count) {
        ACC_TRACE(USB_TRACE_E, "invalid BPB_TotSec32 0x%x, entry->sector_count 0x%x", tot32, e.count);
        return -1;
    }
    uint16_t bps = le16(bs + 11);
    uint8_t spc = bs[13];
    uint16_t rsvd = le16(bs + 14);
    uint8_t nfats = bs[16];
    uint32_t fatsz = le32(bs + 36);
    uint32_t root = le32(bs + 44);
    uint32_t start = base + e.begin;
    Partition p;
    p.beg_lba = start;
    p.sector_count = e.count;
    p.fstype = e.type;
    p.byte_per_sector = bps;
    p.fat_beg_lba = start + rsvd;
    p.sector_per_fat = fatsz;
    p.fat_count = nfats;
    // data_lba follows the reserved area and all FATs. With start 2048, 32 reserved, 2 FATs of
    // 1000 sectors: fat_beg_lba 2080, data_lba 4080; root cluster 3 at 8 sectors per cluster gives
    // rootdir_lba 4088.
    p.data_lba = uint32_t(uint64_t(start) + rsvd + uint64_t(nfats) * fatsz);
    p.rootdir_lba = uint32_t(p.data_lba + uint64_t(root - 2) * spc);
    p.sector_per_clus = spc;
    ACC_TRACE(USB_TRACE_D, "USBACC_PACKET_TYPE_PARTITION fat32: beg_lba 0x%x, sector_count 0x%x, fstype 0x%x",
              p.beg_lba, p.sector_count, p.fstype);
    send_packet(a, USBACC_PACKET_TYPE_PARTITION, reinterpret_cast<const uint8_t*>(&p), sizeof(p));
    // The partition's first 16 sectors, boot sector and reserved area, go in one packet.
    if (send_sector_all(a, start, 16, 16)) {
        ACC_TRACE(USB_TRACE_E, "usbacc_send_sector_all fail, ret %d, lba 0x%x, all_send_len 0x10", -1, start);
        return -1;
    }
    // The limit in KB, in 64 bits: a large setting must not wrap.
    uint64_t limit = uint64_t(a.settings.fat32_limit_kb) * 1024 / a.bytes_per_sector;
    // With the default 10240 KB and 512-byte sectors the limit is 20480 sectors, so a 15000-sector
    // FAT is sent whole, 127 sectors per packet.
    uint32_t length = uint32_t(std::min<uint64_t>(fatsz, limit));
    // A limit of 0 skips the FAT entirely.
    if (length && send_sector_all(a, p.fat_beg_lba, length, MAX_PACKET_DATA / a.bytes_per_sector)) {
        ACC_TRACE(
            USB_TRACE_E,
            "usbacc_send_sector_all fail, ret %d, fat_begin_lba 0x%x, BPB_FATSz32 0x%x, all_send_len 0x%x",
            -1, p.fat_beg_lba, fatsz, length);
        return -1;
    }
    return 0;
}

int init_partition(Acc& a, uint32_t base);

int send_fat32_mapinfo(Acc& a, uint32_t base, const Entry& e) {
    uint8_t bs[90];
    // The boot sector sits at the partition's start, which is relative to the table's base.
    int r = get_valid_bsfat32(a, base + e.begin, bs);
    if (r) {
        ACC_TRACE(USB_TRACE_E, "usbacc_get_valid_bsfat32 fail, ret=%d", r);
        return -1;
    }
    return send_fat32_mapinfo_inner(a, e, bs, base);
}

int init_partition(Acc& a, uint32_t base) {
    // Offsets 446 and 510 below assume a 512-byte sector.
    if (a.bytes_per_sector != 512) {
        // The table is read as one 512-byte record.
        ACC_TRACE(USB_TRACE_E, "invalid param");
        return -1;
    }
    uint8_t mbr[512];
    if (read_sector(a, 1, base, mbr, sizeof(mbr))) {
        ACC_TRACE(USB_TRACE_E, "usbacc_get_mbr fail, ret %d, mbr_lba 0x%x", -1, base);
        return -1;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        ACC_TRACE(USB_TRACE_E, "invalid mbr endmark, endmark[0] 0x%x, endmark[1] 0x%x", mbr[510], mbr[511]);
        return -1;
    }
    Entry e{};
    bool found = false;
    // Takes the first slot with a nonzero type. A status byte other than 0x80 or 0 in any slot
    // examined before it fails the whole table.
    for (int i = 0; i < 4 && !found; ++i) {
        const uint8_t* p = mbr + 446 + 16 * i;
        if (p[0] != 0x80 && p[0] != 0) {
            ACC_TRACE(USB_TRACE_E, "invalid entry status 0x%x", p[0]);
            return -1;
        }
        if (p[4]) {
            e = Entry{p[0], p[4], le32(p + 8), le32(p + 12)};
            found = true;
        }
    }
    if (!found) {
        ACC_TRACE(USB_TRACE_E, "all partition is empty, mbr_lba 0x%x", base);
        return -1;
    }
    // Extended types are followed only from the MBR at LBA 0, so at most one level of nesting is
    // read; the nested table's LBA becomes the new base.
    if (e.type == 0x05 || e.type == 0x0F) {
        if (base != 0) {
            ACC_TRACE(USB_TRACE_E, "invalid partition_type 0x%x, mbr_lba 0x%x", e.type, base);
            return -1;
        }
        if (e.begin == 0) {
            ACC_TRACE(USB_TRACE_E, "invalid partition, begin_lba 0x%x", e.begin);
            return -1;
        }
        if (init_partition(a, e.begin)) {
            ACC_TRACE(USB_TRACE_E, "usbacc_init_partition fail, ret %d, begin_lba 0x%x", -1, e.begin);
            return -1;
        }
    } else if (e.type == 0x0B || e.type == 0x0C) {
        if (send_fat32_mapinfo(a, base, e)) {
            ACC_TRACE(USB_TRACE_E,
                      "usbacc_send_fat32_mapinfo fail, ret %d, entry->begin_lba 0x%x, mbr_lba 0x%x", -1,
                      e.begin, base);
            return -1;
        }
    } else {
        ACC_TRACE(USB_TRACE_E, "not usbacc partition, partition_type=0x%x", e.type);
        return -1;
    }
    // The table sector itself is sent last, always as an uncompressed SECTOR packet; after an
    // extended partition the nested table is sent before the MBR.
    return send_sector_batch(a, base, 1, 1);
}

int send_init_packet(Acc& a) {
    // CAPACITY payload: sector size then last LBA, two 32-bit words in host byte order.
    uint32_t capacity[2] = {a.bytes_per_sector, a.last_lba};
    send_packet(a, USBACC_PACKET_TYPE_CAPACITY, reinterpret_cast<const uint8_t*>(capacity), 8);
    uint8_t bs[90];
    int r = get_valid_bsfat32(a, 0, bs);
    if (r == 0) {
        ACC_TRACE(USB_TRACE_D, "first sector is a valid fat32 boot sector");
        // A disk formatted without a partition table: the whole disk is described as one FAT32
        // partition starting at LBA 0 with the boot sector's own sector count.
        Entry fake{0, 0x0C, 0, le32(bs + 32)};
        if (send_fat32_mapinfo_inner(a, fake, bs, 0)) {
            ACC_TRACE(USB_TRACE_E, "usbacc_send_fat32_mapinfo_inner fail, fake entry, ret %d", -1);
            return -1;
        }
        return 0;
    }
    // -2 covers an unreadable sector and a missing boot signature alike; neither falls back to the
    // MBR.
    if (r == -2) {
        ACC_TRACE(USB_TRACE_E, "usbacc_get_valid_bsfat32 fail, ret=%d", r);
        return -1;
    }
    ACC_TRACE(USB_TRACE_E, "first sector is not a valid fat32 boot sector, try mbr");
    if (init_partition(a, 0)) {
        ACC_TRACE(USB_TRACE_E, "usbacc_init_partition fail, mbr_lba 0x0, ret %d", -1);
        return -1;
    }
    return 0;
}

bool transfer_params(Acc& a) {
    // Searches every alternate setting for a mass-storage, SCSI, bulk-only interface having at
    // least one endpoint.
    usb_config_descriptor* config = a.host->config;
    if (!config) {
        return false;
    }
    for (const usb_interface& iface : config->interfaces) {
        for (const usb_interface_descriptor& d : iface.altsetting) {
            if (d.bInterfaceClass != 8 || d.bInterfaceSubClass != 6 || d.bInterfaceProtocol != 0x50 ||
                d.endpoints.empty()) {
                continue;
            }
            const usb_endpoint_descriptor* in = nullptr;
            const usb_endpoint_descriptor* out = nullptr;
            for (const usb_endpoint_descriptor& ep : d.endpoints) {
                // Only bulk endpoints count; the first IN and the first OUT of the setting are
                // taken.
                if ((ep.bmAttributes & 3) != 2) {
                    continue;
                }
                if ((ep.bEndpointAddress & 0x80) && !in) {
                    in = &ep;
                } else if (!(ep.bEndpointAddress & 0x80) && !out) {
                    out = &ep;
                }
            }
            // A setting lacking either direction is skipped and the search goes on.
            if (in && out) {
                a.iface = d.bInterfaceNumber;
                a.ep_in = in->bEndpointAddress;
                a.ep_out = out->bEndpointAddress;
                a.conf = config->bConfigurationValue;
                a.in_mps = in->wMaxPacketSize;
                a.out_mps = out->wMaxPacketSize;
                return true;
            }
        }
    }
    return false;
}

// Acc lives only for one usbacc_host_init call, so there is nothing to clear between runs.
void acc_clear(usbredirhost*) {}

const usbredirhost_acc_hooks hooks = {usbacc_host_init, acc_clear};

}  // namespace

bool usbacc_valid_fat32(const uint8_t* bs, uint32_t bytes_per_sector) {
    // Each check below must pass; the fields are the standard boot-sector offsets.
    uint16_t bps = le16(bs + 11);
    uint8_t spc = bs[13];
    uint16_t rsvd = le16(bs + 14);
    uint8_t nfats = bs[16];
    uint16_t root_entries = le16(bs + 17);
    uint16_t tot16 = le16(bs + 19);
    uint8_t media = bs[21];
    uint16_t fat16 = le16(bs + 22);
    uint32_t tot32 = le32(bs + 32);
    uint32_t fat32 = le32(bs + 36);
    // The sector size must be one the device has: a boot sector naming another would be read wrongly.
    if (!valid_block_length(bps) || bps != bytes_per_sector) {
        return false;
    }
    // Sectors per cluster must be a power of two; reserved sectors and FAT count must be nonzero.
    if (spc == 0 || (spc & (spc - 1)) || rsvd == 0 || nfats == 0) {
        return false;
    }
    // The FAT12/16 fields (root entries, 16-bit total, 16-bit FAT size) must be zero and the
    // 32-bit total set; the media byte must be 0xF0 or at least 0xF8.
    if (!(media == 0xF0 || media >= 0xF8) || root_entries || tot16 || fat16 || !tot32) {
        return false;
    }
    if (memcmp(bs + 82, "FAT32   ", 8) != 0) {
        return false;
    }
    // In 64 bits so a large FAT size cannot wrap. With tot32 2000000, 32 reserved, 2 FATs of 1950:
    // used 3932, and 1996068 / 8 = 249508 clusters passes; at 64 sectors per cluster, 31188 fails.
    uint64_t used = uint64_t(rsvd) + uint64_t(nfats) * fat32;
    if (used >= tot32) {
        return false;
    }
    return (tot32 - used) / spc >= 65525;
}

void usbacc_set_config_path(const char* path) {
    Lock guard(config_lock);
    // A null path is taken as "", which restores the default location.
    config_path_override = path ? path : "";
}

const usbredirhost_acc_hooks* usbacc_hooks() {
    return &hooks;
}

int usbacc_host_init(usbredirhost* host) {
    // Returns without any packet when there is no host or device.
    if (!host || !host->dev) {
        return -1;
    }
    Acc a;
    a.host = host;
    a.settings = read_settings();
    ACC_TRACE(
        USB_TRACE_W,
        "usbacc_conf_init ok, enable_acc %d, fat32_limit_size %d KB, enable_compress %d, compress_type %d",
        a.settings.enable_acc, a.settings.fat32_limit_kb, a.settings.enable_compress,
        a.settings.compress_type);
    // With acceleration off no ACCMARK is sent either.
    if (!a.settings.enable_acc) {
        ACC_TRACE(USB_TRACE_D, "client no enable acc, finish usbacc_host_init");
        return -1;
    }
    // Compression needs the setting and the LZO capability on both ends of the parser.
    a.compress = a.settings.enable_compress &&
                 usbredirparser_have_cap(host->parser, usb_redir_cap_lzo_compress) &&
                 usbredirparser_peer_has_cap(host->parser, usb_redir_cap_lzo_compress);
    ACC_TRACE(USB_TRACE_W, "usbacc real enable_compress %d", a.compress ? 1 : 0);
    int r = -1;
    if (!transfer_params(a)) {
        ACC_TRACE(USB_TRACE_E, "get_transfer_param_byconf fail");
    } else if (read_capacity(a)) {
        ACC_TRACE(USB_TRACE_E, "usbacc_read_capacity fail, ret=%d", -1);
    } else {
        ACC_TRACE(USB_TRACE_I, "usbacc_read_capacity ok, size_per_sector=%d, all_sector_count=%d",
                  a.bytes_per_sector, a.last_lba);
        r = send_init_packet(a);
        if (r) {
            ACC_TRACE(USB_TRACE_E, "usbacc_send_init_packet fail, ret %d", r);
        } else {
            a.result = 1;
        }
    }
    // Reached after every failure past the settings check too, so the peer always learns whether
    // the data is complete: 1 only after send_init_packet succeeded.
    uint8_t mark = a.result;
    send_packet(a, USBACC_PACKET_TYPE_ACCMARK, &mark, 1);
    ACC_TRACE(USB_TRACE_D, "usbacc_send_accmark ok, enalbe_acc %d", mark);
    return r;
}
