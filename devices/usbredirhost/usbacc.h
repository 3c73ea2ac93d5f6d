#pragma once

// The mass-storage acceleration: when a bulk-only SCSI stick is attached and both sides agreed on it, the
// client reads the stick itself before announcing it (capacity, partition table, the FAT32 boot sector, the
// partition's first 16 sectors and the start of its first FAT) and sends all of it ahead as usbredir packets
// of type 1000, optionally LZO1Y-1-compressed, closing with an ACCMARK packet that says whether it is
// complete. Only FAT32 volumes are described. Runs synchronously inside usbredirhost_set_device.
#include <cstdint>

#include "devices/usbredirhost/usbredirhost.h"

enum {
    USBACC_PACKET_TYPE_SECTOR = 0,
    USBACC_PACKET_TYPE_PARTITION = 1,
    USBACC_PACKET_TYPE_CAPACITY = 2,
    USBACC_PACKET_TYPE_ACCMARK = 3,
    USBACC_PACKET_TYPE_COMSECTOR = 4,
};

// 0 when the start-up data was sent, -1 otherwise (acceleration off included).
int usbacc_host_init(usbredirhost* host);

// The host's hooks, installed once by whoever wants the acceleration built in.
const usbredirhost_acc_hooks* usbacc_hooks();

// The settings file's path; "" puts back "%SystemDrive%\usbacc.conf" (tests).
void usbacc_set_config_path(const char* path);

// A FAT32 boot sector's first 90 bytes pass the layout test for a device of this sector size.
bool usbacc_valid_fat32(const uint8_t* boot, uint32_t bytes_per_sector);
