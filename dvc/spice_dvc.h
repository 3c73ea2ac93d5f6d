// The dynamic-virtual-channel manager: named channels that the guest opens and closes, carried in guest-agent
// messages of type 15 as dynamic-virtual-channel PDUs (a header byte with the command in bits 7-4, the
// length-size code in bits 3-2 and the id-size code in bits 1-0; CREATE 1, DATA_FIRST 2, DATA 3, CLOSE 4,
// capabilities 5). The guest asks for a channel by name; the manager finds the plug-in's listener for that
// name, lets the plug-in make an instance, answers the guest, reassembles fragmented data for the instance
// and fragments what the instance sends.
//
// The open channels are kept in one list, indexed by id and by instance, under one lock that is never held
// across a call into a plug-in; a channel being used by a call holds a reference, and its close call-back
// runs when the last reference goes. Guest PDUs arrive on the main channel's thread; plug-ins send and close
// from their own threads; the main thread makes and ends the manager.
#pragma once

#include "dvc/dvc_plugin_api.h"

#include <cstdint>

// Agent message type carrying the PDUs.
const uint32_t DVC_AGENT_MESSAGE_TYPE = 15;

enum DvcCommand : uint8_t {
    DVC_CMD_CREATE = 1,
    DVC_CMD_DATA_FIRST = 2,
    DVC_CMD_DATA = 3,
    DVC_CMD_CLOSE = 4,
    DVC_CMD_CAPABILITIES = 5,
};

enum DvcResult : int {
    DVC_OK = 0,
    DVC_BAD_ARGUMENT = 1,
    DVC_OUT_OF_MEMORY = 3,
    DVC_DATA_BEYOND_TOTAL = 4,
    DVC_NO_CHANNEL = 10,
};

// Outgoing PDUs: at most 2028 bytes, a DATA_FIRST carrying 2019 data bytes, a DATA up to 2023.
const uint32_t DVC_MAX_PDU = 2028;
const uint32_t DVC_FIRST_DATA = DVC_MAX_PDU - 9;
const uint32_t DVC_DATA_MAX = DVC_MAX_PDU - 5;
// The largest whole message the guest may announce in a DATA_FIRST; a larger total closes the channel.
const uint32_t DVC_MAX_INCOMING_MESSAGE = 16u << 20;
// What all channels' reassemblies in progress may hold together; the channel whose DATA_FIRST would take
// the sum past it is closed.
const uint32_t DVC_MAX_REASSEMBLY_TOTAL = 64u << 20;
// The open channels at most (a guest uses a handful, one per plug-in it talks to); past it a CREATE is
// refused as one for a name no plug-in listens for.
const uint32_t DVC_MAX_OPEN_CHANNELS = 1024;

extern "C" {
int qmt_dvc_callback_recv(DVC_MANAGER* manager, NVC_STREAM* stream);
int qmt_dvc_callback_terminate(DVC_MANAGER* manager);
int qmt_dvc_callback_recon(DVC_MANAGER* manager);
int qmt_dvc_manager_exit(DVC_MANAGER* manager);
int spice_dvc_send_data(DVC_INSTANCE* instance, uint32_t unused1, uint32_t unused2, const uint8_t* bytes,
                        uint32_t length);
}

// The token bucket of the open channel with that id (the first one), or null. Any thread.
FLOW_CTRL_TOKEN_BUCKET* dvc_find_bucket_by_channel_id(uint32_t channel_id);
// Whether an open channel has that id. Any thread.
bool dvc_channel_is_open(uint32_t channel_id);

// The manager's helpers of reading fields of the PDUs.
NVC_STREAM* stream_new(int64_t size);
void stream_free(NVC_STREAM* stream);
// Bytes left to read.
uint32_t stream_left(const NVC_STREAM* stream);
// Reads a field whose size code is 0 (one byte), 1 (two bytes) or 2, 3 (four bytes), little-endian. False,
// and nothing read, when the stream holds too few bytes.
bool stream_read_uint(NVC_STREAM* stream, uint8_t size_code, uint32_t* value);
