/*
 * Runs the dynamic-channel manager: it parses the guest's PDUs, creates channels through the
 * plug-ins' listeners, reassembles messages split into DATA_FIRST and DATA PDUs, and splits
 * outgoing messages the same way. Each open channel is a reference-counted DvcChannel in a
 * DvcChannelList indexed by id and by instance. The list holds one reference while the channel is
 * open and each call using it holds another, so the close call-back runs only on the last release.
 * g_lock guards the manager, list and counts. Exit closes all channels, runs listener exits and
 * frees libraries only after every record is released.
 */
#include "dvc/spice_dvc.h"

#include "devices/usbredirhost/usb_trace.h"
#include "runtime/threads.h"
#include "winapi/windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <unordered_map>
#include <vector>

#define DVCM_TRACE(level, ...) usb_trace("DVCM", __func__, (level), __VA_ARGS__)

namespace {

// DVC_INSTANCE_PRIV: the manager's record of one channel.
struct DvcChannel {
    // The plug-in's instance, set only after the listener created it and it passed the checks.
    DVC_INSTANCE* instance;
    uint32_t channel_id;
    DVC_LISTENER* listener;
    DVC_MANAGER* man;
    NVC_STREAM* stream;  // the reassembly of a DATA_FIRST in progress; receive thread only
    // The token bucket flow_lookup found by channel name at creation; may stay null.
    FLOW_CTRL_TOKEN_BUCKET* bucket;
    // Under g_lock:
    uint32_t refs;  // the list's reference while open, and one per call using the channel
    bool open;      // in the list
    std::list<DvcChannel*>::iterator position;  // in the list while open
};

// What dvc_list points to. The guest picks the ids and may reuse one while it is open: each id maps to its
// open channels, oldest first, so that every lookup of a PDU or a send costs the same however many channels
// are open.
struct DvcChannelList {
    std::list<DvcChannel*> channels;  // open channels, oldest first
    // Each id maps to its open channels, oldest first; the front one receives the PDUs carrying
    // that id.
    std::unordered_map<uint32_t, std::vector<DvcChannel*>> by_id;
    // Lets a plug-in's send or close find its channel from the instance pointer alone.
    std::unordered_map<DVC_INSTANCE*, DvcChannel*> by_instance;
    // Exit waits for this to reach zero before freeing plug-in libraries.
    uint32_t live = 0;              // channel records not yet released
    uint64_t reassembly_bytes = 0;  // the sizes of the reassemblies in progress, all channels together
};

// Guards the current manager, its list and every channel's refs and open flag. Never held across a call into
// a plug-in or the host's send. Never destroyed: plug-in threads may still call in while the process exits.
Mutex& g_lock = *new Mutex;
// Notified each time a record is freed, for exit's wait on live.
Condition& g_released = *new Condition;
// The manager that plug-in sends and closes are resolved against; cleared at exit so they find
// nothing afterwards.
DVC_MANAGER* g_current = nullptr;

DvcChannelList* list_of(DVC_MANAGER* manager) {
    return static_cast<DvcChannelList*>(manager->dvc_list);
}

// e.g. a stored count above DVC_MAX_LISTENERS yields DVC_MAX_LISTENERS, so loops over listeners
// stay inside the table.
uint32_t listener_count(const DVC_MANAGER* manager) {
    // The count sits in a record plug-ins write: never trust it past the table.
    return manager->listener_count < DVC_MAX_LISTENERS ? uint32_t(manager->listener_count)
                                                       : uint32_t(DVC_MAX_LISTENERS);
}

// Lock held. Puts an open channel in the list and its indexes, or takes it out.
void link_locked(DvcChannelList* list, DvcChannel* channel) {
    // The iterator is kept so that unlinking erases from the list in constant time.
    channel->position = list->channels.insert(list->channels.end(), channel);
    list->by_id[channel->channel_id].push_back(channel);
    // If the same instance pointer is already mapped, the newer channel takes the entry.
    list->by_instance[channel->instance] = channel;
}

void unlink_locked(DvcChannelList* list, DvcChannel* channel) {
    list->channels.erase(channel->position);
    auto same_id = list->by_id.find(channel->channel_id);
    if (same_id != list->by_id.end()) {
        std::vector<DvcChannel*>& open = same_id->second;
        // Only this channel is removed; others sharing the id stay, and the id's entry goes when
        // none remain.
        open.erase(std::remove(open.begin(), open.end(), channel), open.end());
        if (open.empty()) {
            list->by_id.erase(same_id);
        }
    }
    auto by_instance = list->by_instance.find(channel->instance);
    // Erased only if the entry still names this channel; a newer channel with the same instance
    // pointer keeps its entry.
    if (by_instance != list->by_instance.end() && by_instance->second == channel) {
        list->by_instance.erase(by_instance);
    }
}

// Lock held. The first open channel with the id, without a reference, or null.
DvcChannel* find_by_id_locked(DVC_MANAGER* manager, uint32_t id) {
    if (!manager || !manager->dvc_list) {
        return nullptr;
    }
    DvcChannelList* list = list_of(manager);
    auto same_id = list->by_id.find(id);
    // With an id reused, e.g. two open channels both with id 7, PDUs go to the older one until it
    // closes.
    return same_id == list->by_id.end() || same_id->second.empty() ? nullptr : same_id->second.front();
}

// Lock held. The first open channel with the id, with one more reference.
DvcChannel* acquire_by_id_locked(DVC_MANAGER* manager, uint32_t id) {
    DvcChannel* channel = find_by_id_locked(manager, id);
    if (channel) {
        channel->refs++;
    }
    return channel;
}

DvcChannel* acquire_by_id(DVC_MANAGER* manager, uint32_t id) {
    Lock guard(g_lock);
    return acquire_by_id_locked(manager, id);
}

// The open channel of an instance of the current manager, with one more reference. The instance pointer is
// compared, never followed: it may be stale.
DvcChannel* acquire_by_instance(DVC_INSTANCE* instance) {
    Lock guard(g_lock);
    if (!g_current || !g_current->dvc_list) {
        return nullptr;
    }
    DvcChannelList* list = list_of(g_current);
    auto found = list->by_instance.find(instance);
    if (found == list->by_instance.end()) {
        return nullptr;
    }
    found->second->refs++;
    return found->second;
}

// Frees a reassembly stream of the list's manager and takes its size off the list's total.
void free_reassembly(DvcChannelList* list, NVC_STREAM* stream) {
    if (!stream) {
        return;
    }
    {
        Lock guard(g_lock);
        // Subtracting at most the current total keeps the count from wrapping below zero.
        list->reassembly_bytes -= std::min<uint64_t>(list->reassembly_bytes, stream->capacity);
    }
    // The stream itself is freed after the lock is released.
    stream_free(stream);
}

// Drops the channel's reassembly in progress, if any.
void drop_reassembly(DvcChannel* channel) {
    NVC_STREAM* stream = channel->stream;
    // Cleared before freeing, so the channel never points at a freed stream.
    channel->stream = nullptr;
    free_reassembly(list_of(channel->man), stream);
}

// Drops one reference; the last one calls the instance's close call-back and frees the record.
void release(DvcChannel* channel) {
    DvcChannelList* list = nullptr;
    {
        Lock guard(g_lock);
        // Only the drop that reaches zero continues; the list is read now because the record is
        // deleted before live is updated.
        if (--channel->refs != 0) {
            return;
        }
        list = list_of(channel->man);
    }
    if (channel->instance) {
        DVCM_TRACE(USB_TRACE_I, "Call dynamic channel(id:%d) [close] callback.", (int)channel->channel_id);
        // Runs without g_lock held, as the lock's rule requires for plug-in calls.
        channel->instance->close_callback(channel->instance);
    }
    free_reassembly(list, channel->stream);
    delete channel;
    Lock guard(g_lock);
    // live drops and waiters wake only after the close call-back has returned, so exit's wait
    // covers the call-back too.
    list->live--;
    g_released.notify_all();
}

int host_send(DVC_MANAGER* manager, const uint8_t* bytes, uint32_t length, uint32_t channel_id) {
    // Each PDU goes out as an agent message of DVC_AGENT_MESSAGE_TYPE with its channel id; without
    // a send call-back the answer is DVC_BAD_ARGUMENT.
    DVC_MANAGER_CALLBACKS* callbacks = manager->callbacks;
    if (!callbacks || !callbacks->send) {
        return DVC_BAD_ARGUMENT;
    }
    return callbacks->send(DVC_AGENT_MESSAGE_TYPE, length, bytes, channel_id);
}

// Writes the value little-endian: 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

void dvc_send_close_pdu(DVC_MANAGER* manager, uint32_t channel_id) {
    uint8_t pdu[5];
    // Id code 2 selects a four-byte id, matching the four bytes put32 writes, so the close PDU is
    // 5 bytes.
    pdu[0] = DVC_CMD_CLOSE << 4 | 2;
    put32(pdu + 1, channel_id);
    host_send(manager, pdu, sizeof(pdu), channel_id);
}

// Takes the channel out of the list (the list's reference is dropped by the caller) and tells the guest.
// False when it was closed already.
bool unlink_channel(DvcChannel* channel) {
    {
        Lock guard(g_lock);
        // The open flag makes closing happen once: a second close sends no second PDU and drops no
        // second reference.
        if (!channel->open) {
            return false;
        }
        channel->open = false;
        unlink_locked(list_of(channel->man), channel);
    }
    // The guest is told outside the lock.
    dvc_send_close_pdu(channel->man, channel->channel_id);
    return true;
}

// Closes a channel the caller holds a reference to.
void close_channel(DvcChannel* channel) {
    if (unlink_channel(channel)) {
        release(channel);  // the list's reference
    }
}

void close_all_channels(DVC_MANAGER* manager) {
    // Each pass takes a reference on the front channel so it survives being unlinked, closes it
    // and drops that reference; the loop ends when the list is empty.
    for (;;) {
        DvcChannel* channel = nullptr;
        {
            Lock guard(g_lock);
            if (!manager->dvc_list || list_of(manager)->channels.empty()) {
                return;
            }
            channel = list_of(manager)->channels.front();
            channel->refs++;
        }
        close_channel(channel);
        release(channel);
    }
}

// The guest's close request: the oldest open channel with the id is unlinked and a close PDU is
// sent back.
void qmt_dvc_close_instance(DVC_MANAGER* manager, uint32_t id) {
    DvcChannel* channel = acquire_by_id(manager, id);
    if (!channel) {
        DVCM_TRACE(USB_TRACE_E, "find dynamic channel(id:%d), but not found!", (int)id);
        return;
    }
    close_channel(channel);
    release(channel);
}

// ---- Channel creation ----

DvcChannel* qmt_dvc_create_instance_private(DVC_LISTENER* listener, DVC_MANAGER* manager, uint32_t id,
                                            const char* name) {
    // The record starts with no references and unlinked; it joins the list only after the
    // plug-in's instance passes the checks.
    DvcChannel* channel =
        new (std::nothrow) DvcChannel{nullptr, id, listener, manager, nullptr, nullptr, 0, false};
    if (!channel) {
        DVCM_TRACE(USB_TRACE_I, "malloc the priv data of dvc instance failed");
        return nullptr;
    }
    DVC_INSTANCE* instance = nullptr;
    // The listener's create must answer nonzero and yield an instance, otherwise the channel is
    // rejected.
    if (!listener->create || !listener->create(listener, id, &instance) || !instance) {
        DVCM_TRACE(USB_TRACE_I, "new dvc instance failed, channel(id:%d, name:%s) rejected by plugin",
                   (int)id, name);
        delete channel;
        return nullptr;
    }
    // An instance is accepted only with both call-backs and a null qmt_priv; a non-null qmt_priv
    // means it already carries a record.
    if (!instance->recv_callback || !instance->close_callback || instance->qmt_priv) {
        // A plug-in's mistake: the channel is refused rather than the program stopped.
        DVCM_TRACE(USB_TRACE_E, "invalid dvc instance from plugin, channel(id:%d, name:%s) refused", (int)id,
                   name);
        // A refused instance is still handed to its close call-back.
        if (instance->close_callback) {
            instance->close_callback(instance);
        }
        delete channel;
        return nullptr;
    }
    // qmt_priv links the instance back to its record, and send is pointed at this manager's
    // sender.
    instance->qmt_priv = channel;
    instance->send = spice_dvc_send_data;
    channel->instance = instance;
    DVC_MANAGER_CALLBACKS* callbacks = manager->callbacks;
    // The bucket is looked up before linking, so the channel is never visible without it.
    if (callbacks && callbacks->flow_lookup) {
        callbacks->flow_lookup(&channel->bucket, name);
    }
    {
        Lock guard(g_lock);
        channel->refs = 2;  // the list's and this call's
        channel->open = true;
        link_locked(list_of(manager), channel);
        list_of(manager)->live++;
    }
    // init runs after linking and without the lock; it may close the channel itself, which is why
    // the open flag is checked before unlinking.
    if (instance->init && !instance->init(instance)) {
        DVCM_TRACE(USB_TRACE_E,
                   "dvc instance init device failed, channel(id:%d, name:%s)\trejected by plugin", (int)id,
                   name);
        bool was_open;
        {
            Lock guard(g_lock);
            was_open = channel->open;
            if (was_open) {
                channel->open = false;
                unlink_locked(list_of(manager), channel);
            }
        }
        // Two releases on failure, the list's if still open and this call's; the last one calls
        // the close call-back and frees the record.
        if (was_open) {
            release(channel);
        }
        release(channel);
        return nullptr;
    }
    release(channel);  // this call's; the list keeps the channel
    return channel;
}

bool qmt_dvc_create_instance(DVC_MANAGER* manager, uint32_t id, const char* name) {
    size_t open;
    {
        Lock guard(g_lock);
        open = list_of(manager)->channels.size();
    }
    // Creation is refused once DVC_MAX_OPEN_CHANNELS channels are open; the guest then gets a
    // failure status.
    if (open >= DVC_MAX_OPEN_CHANNELS) {
        DVCM_TRACE(USB_TRACE_E, "dvc manager refuses channel(id:%d, name:%s): %u channels are open already",
                   (int)id, name, (unsigned)open);
        return false;
    }
    const uint32_t count = listener_count(manager);
    for (uint32_t i = 0; i < count; i++) {
        DVC_LISTENER* listener = manager->listeners[i];
        // Names are compared exactly, case included; the first matching listener decides, and no
        // later listener is tried if it refuses.
        if (listener && listener->name && strcmp(listener->name, name) == 0) {
            if (qmt_dvc_create_instance_private(listener, manager, id, name)) {
                DVCM_TRACE(USB_TRACE_I, "dvc manager create channel(id:%d, name:%s) instance success",
                           (int)id, name);
                return true;
            }
            break;
        }
    }
    DVCM_TRACE(USB_TRACE_I, "dvc manager create channel(id:%d, name:%s) instance failed, no listener",
               (int)id, name);
    return false;
}

int dvc_process_create_request(DVC_MANAGER* manager, NVC_STREAM* stream, uint8_t id_code) {
    // The raw id bytes are remembered so the response echoes the id in the guest's own encoding.
    const uint8_t* id_bytes = stream->pos;
    uint32_t id = 0;
    if (!stream_read_uint(stream, id_code, &id)) {
        DVCM_TRACE(USB_TRACE_E, "dvc create request too short for its channel id, dropped");
        return DVC_BAD_ARGUMENT;
    }
    const uint32_t id_size = uint32_t(stream->pos - id_bytes);
    const uint32_t left = stream_left(stream);
    const char* name = reinterpret_cast<const char*>(stream->pos);
    // The name must end with a zero byte inside the PDU, so strcmp and the traces never read past
    // it; an empty remainder is rejected.
    if (left == 0 || memchr(name, 0, left) == nullptr) {
        DVCM_TRACE(USB_TRACE_E, "dvc create request(id:%d) without a terminated channel name, dropped",
                   (int)id);
        return DVC_BAD_ARGUMENT;
    }
    DVCM_TRACE(USB_TRACE_I, "dvc manager process request ChannelId:%d, ChannelName:%s", (int)id, name);
    const bool created = qmt_dvc_create_instance(manager, id, name);

    // Room for the largest response: header, a four-byte id and a four-byte status.
    uint8_t response[1 + 4 + 4];
    response[0] = uint8_t(DVC_CMD_CREATE << 4 | id_code);
    memcpy(response + 1, id_bytes, id_size);
    // Status 0 on success, 0xFFFFFFFF on failure; with a one-byte id the response is 6 bytes.
    put32(response + 1 + id_size, created ? 0 : 0xFFFFFFFFu);
    if (created) {
        DVCM_TRACE(USB_TRACE_I, "dvc channel created");
    } else {
        DVCM_TRACE(USB_TRACE_E, "no listener");
    }
    host_send(manager, response, 1 + id_size + 4, id);
    // A create request answered with either status counts as handled.
    return DVC_OK;
}

// ---- Incoming data ----

int qmt_dvc_recv_data(DVC_MANAGER* manager, uint32_t id, const uint8_t* bytes, uint32_t length) {
    DVC_MANAGER_CALLBACKS* callbacks = manager->callbacks;
    // The hook sees every data PDU's length and id, even for channels that are not open.
    if (callbacks && callbacks->receive_hook) {
        callbacks->receive_hook(length, id);
    }
    DvcChannel* channel = acquire_by_id(manager, id);
    if (!channel) {
        DVCM_TRACE(USB_TRACE_I, "find dynamic channel(id:%d), but not found!", (int)id);
        return DVC_NO_CHANNEL;
    }
    int result = DVC_OK;
    if (NVC_STREAM* stream = channel->stream) {
        const uint32_t held = uint32_t(stream->pos - stream->data);
        // Checked in 64 bits: with 1000 bytes held, a 600-byte part against a capacity of 1500
        // gives 1600, and the message is dropped.
        if (uint64_t(held) + length > stream->capacity) {
            DVCM_TRACE(USB_TRACE_I,
                       "dynamic channel(id:%d) recv data failed data exceeding declared "
                       "len(last(%d)+now(%d)>max(%d)).",
                       (int)id, (int)held, (int)length, (int)stream->capacity);
            drop_reassembly(channel);
            result = DVC_DATA_BEYOND_TOTAL;
        } else {
            if (length) {
                memcpy(stream->pos, bytes, length);
                stream->pos += length;
            }
            // Complete: the stream is detached before the call so the plug-in sees no reassembly,
            // and a zero-length message passes a pointer to a zero byte instead of null.
            if (uint32_t(stream->pos - stream->data) == stream->capacity) {
                channel->stream = nullptr;
                static const uint8_t empty = 0;
                result = channel->instance->recv_callback(
                    channel->instance, stream->data ? stream->data : &empty, stream->capacity);
                free_reassembly(list_of(manager), stream);
                if (result != 0) {
                    DVCM_TRACE(USB_TRACE_I, "Call dynamic channel(id:%d) [recv] callback failed,error:%d.",
                               (int)id, result);
                }
            }
        }
    } else {
        // Without a reassembly in progress each data PDU is delivered as it arrives.
        result = channel->instance->recv_callback(channel->instance, bytes, length);
        if (result != 0) {
            DVCM_TRACE(USB_TRACE_I, "Call dynamic channel(id:%d) [recv] callback failed, error:%d.", (int)id,
                       result);
        }
    }
    if (result != 0) {
        // The plug-in may have closed the channel itself inside the call: then it is not closed again.
        DVCM_TRACE(USB_TRACE_I, "dvc manager process recv data failed, close channel(id:%d)", (int)id);
        close_channel(channel);
    }
    // This call's reference; the record is freed here if the close above dropped the list's.
    release(channel);
    return result;
}

int dvc_process_data_first(DVC_MANAGER* manager, NVC_STREAM* stream, uint8_t length_code, uint8_t id_code) {
    uint32_t id = 0;
    uint32_t total = 0;
    if (!stream_read_uint(stream, id_code, &id) || !stream_read_uint(stream, length_code, &total)) {
        DVCM_TRACE(USB_TRACE_E, "dvc data first pdu too short, dropped");
        return DVC_BAD_ARGUMENT;
    }
    DVCM_TRACE(USB_TRACE_D, "ChannelId=%d Length=%d", (int)id, (int)total);
    DvcChannel* channel = acquire_by_id(manager, id);
    if (!channel) {
        DVCM_TRACE(USB_TRACE_E, "find dynamic channel(id:%d), but not found!", (int)id);
        return DVC_NO_CHANNEL;
    }
    // A new DATA_FIRST replaces any unfinished reassembly on the channel.
    drop_reassembly(channel);
    // The reassemblies of all channels together stay within their bound: the channel that would go past it
    // is closed, as one announcing a message too large is.
    DvcChannelList* list = list_of(manager);
    bool within = false;
    uint64_t held = 0;
    // The per-message limit is checked first; the shared total is checked and reserved in one step
    // under the lock.
    if (total <= DVC_MAX_INCOMING_MESSAGE) {
        Lock guard(g_lock);
        held = list->reassembly_bytes;
        within = held + total <= DVC_MAX_REASSEMBLY_TOTAL;
        if (within) {
            list->reassembly_bytes += total;
        }
    }
    NVC_STREAM* whole = within ? stream_new(total) : nullptr;
    // If the allocation fails, the reserved bytes are given back.
    if (within && !whole) {
        Lock guard(g_lock);
        list->reassembly_bytes -= std::min<uint64_t>(list->reassembly_bytes, total);
    }
    if (!within) {
        DVCM_TRACE(USB_TRACE_E,
                   "dynamic channel(id:%d) message of %u bytes refused: messages being reassembled hold %llu "
                   "bytes (at most %u)",
                   (int)id, (unsigned)total, (unsigned long long)held, (unsigned)DVC_MAX_REASSEMBLY_TOTAL);
    }
    // Both a refusal and a failed allocation close the channel.
    if (!whole) {
        DVCM_TRACE(
            USB_TRACE_I,
            "dvc manager malloc stream failed for channel(id:%d)when processing first data, close channel!",
            (int)id);
        close_channel(channel);
        release(channel);
        return DVC_OUT_OF_MEMORY;
    }
    whole->pos = whole->data;
    channel->stream = whole;
    // The reference is dropped before delivery; qmt_dvc_recv_data acquires the channel by id again
    // and appends the bytes after the header as the first part.
    release(channel);
    return qmt_dvc_recv_data(manager, id, stream->pos, stream_left(stream));
}

int dvc_process_data(DVC_MANAGER* manager, NVC_STREAM* stream, uint8_t id_code) {
    uint32_t id = 0;
    if (!stream_read_uint(stream, id_code, &id)) {
        DVCM_TRACE(USB_TRACE_E, "dvc data pdu too short, dropped");
        return DVC_BAD_ARGUMENT;
    }
    // The bytes after the id are a whole message, or the next part when a reassembly is in
    // progress.
    return qmt_dvc_recv_data(manager, id, stream->pos, stream_left(stream));
}

int dvc_process_close_request(DVC_MANAGER* manager, NVC_STREAM* stream, uint8_t id_code) {
    uint32_t id = 0;
    if (!stream_read_uint(stream, id_code, &id)) {
        DVCM_TRACE(USB_TRACE_E, "dvc close pdu too short, dropped");
        return DVC_BAD_ARGUMENT;
    }
    DVCM_TRACE(USB_TRACE_I, "ChannelId=%d", (int)id);
    qmt_dvc_close_instance(manager, id);
    return DVC_OK;
}

}  // namespace

// ---- Streams ----

NVC_STREAM* stream_new(int64_t size) {
    // Sizes outside 0 to UINT32_MAX fail, since capacity is 32-bit.
    if (size < 0 || size > int64_t(UINT32_MAX)) {
        return nullptr;
    }
    NVC_STREAM* stream = static_cast<NVC_STREAM*>(calloc(1, sizeof(NVC_STREAM)));
    if (!stream) {
        return nullptr;
    }
    // A zero size leaves data and pos null with capacity 0.
    if (size > 0) {
        stream->data = static_cast<uint8_t*>(calloc(1, size_t(size)));
        if (!stream->data) {
            free(stream);
            return nullptr;
        }
    }
    stream->capacity = uint32_t(size);
    stream->pos = stream->data;
    return stream;
}

void stream_free(NVC_STREAM* stream) {
    if (stream) {
        free(stream->data);
        free(stream);
    }
}

uint32_t stream_left(const NVC_STREAM* stream) {
    const uint64_t used = uint64_t(stream->pos - stream->data);
    // A position at or past capacity counts as nothing left.
    return used >= stream->capacity ? 0 : uint32_t(stream->capacity - used);
}

bool stream_read_uint(NVC_STREAM* stream, uint8_t size_code, uint32_t* value) {
    // Code 0 means 1 byte, 1 means 2, and 2 or 3 mean 4; values are little-endian, so bytes 34 12
    // with code 1 read 0x1234.
    const uint32_t size = size_code == 0 ? 1 : size_code == 1 ? 2 : 4;
    // A short stream fails without moving pos.
    if (stream_left(stream) < size) {
        return false;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; i++) {
        v |= uint32_t(stream->pos[i]) << (8 * i);
    }
    stream->pos += size;
    *value = v;
    return true;
}

// ---- Host lookups ----

FLOW_CTRL_TOKEN_BUCKET* dvc_find_bucket_by_channel_id(uint32_t channel_id) {
    Lock guard(g_lock);
    // Resolved against the current manager under the lock; with an id reused, this is the oldest
    // channel's bucket.
    DvcChannel* channel = find_by_id_locked(g_current, channel_id);
    return channel ? channel->bucket : nullptr;
}

bool dvc_channel_is_open(uint32_t channel_id) {
    Lock guard(g_lock);
    return find_by_id_locked(g_current, channel_id) != nullptr;
}

// ---- The manager's call-backs ----

extern "C" int qmt_dvc_callback_recv(DVC_MANAGER* manager, NVC_STREAM* stream) {
    if (!manager || !stream || !manager->dvc_list || stream_left(stream) == 0) {
        DVCM_TRACE(USB_TRACE_E, "invalid param.");
        return DVC_BAD_ARGUMENT;
    }
    // Command in the high four bits, length code in bits 2-3, id code in bits 0-1; e.g. 0x32 gives
    // command 3, length code 0, id code 2.
    const uint8_t header = *stream->pos++;
    const uint8_t command = header >> 4;
    const uint8_t length_code = (header >> 2) & 3;
    const uint8_t id_code = header & 3;
    switch (command) {
        case DVC_CMD_CREATE:
            return dvc_process_create_request(manager, stream, id_code);
        case DVC_CMD_DATA_FIRST:
            return dvc_process_data_first(manager, stream, length_code, id_code);
        case DVC_CMD_DATA:
            return dvc_process_data(manager, stream, id_code);
        case DVC_CMD_CLOSE:
            return dvc_process_close_request(manager, stream, id_code);
        // Capabilities and unknown commands are accepted without any reply.
        case DVC_CMD_CAPABILITIES:
            return DVC_OK;
        default:
            DVCM_TRACE(USB_TRACE_I, "dvc manager recv unknown cmd(0x%x)", (unsigned)command);
            return DVC_OK;
    }
}

extern "C" int qmt_dvc_callback_terminate(DVC_MANAGER* manager) {
    DVCM_TRACE(USB_TRACE_I, "dvc manager begin terminate");
    // Terminate and reconnect only close the channels; listeners, plug-ins and the manager stay.
    if (manager) {
        close_all_channels(manager);
    }
    DVCM_TRACE(USB_TRACE_I, "dvc manager terminate success");
    return DVC_OK;
}

extern "C" int qmt_dvc_callback_recon(DVC_MANAGER* manager) {
    DVCM_TRACE(USB_TRACE_I, "dvc manager begin recon");
    if (manager) {
        close_all_channels(manager);
    }
    DVCM_TRACE(USB_TRACE_I, "dvc manager recon success");
    return DVC_OK;
}

extern "C" int spice_dvc_send_data(DVC_INSTANCE* instance, uint32_t, uint32_t, const uint8_t* bytes,
                                   uint32_t length) {
    // Null instances, null data and zero-length sends are refused.
    if (!instance || !bytes || length == 0) {
        DVCM_TRACE(USB_TRACE_E, "invalid param (dvc_ins:%p, data:%p, size:%u).", (void*)instance,
                   (const void*)bytes, (unsigned)length);
        return DVC_BAD_ARGUMENT;
    }
    if (length > 0xFFFFFFFEu) {
        DVCM_TRACE(USB_TRACE_E, "dvc channel send data size(%d) more than max size(%d).", (int)length,
                   (int)0xFFFFFFFEu);
        return DVC_BAD_ARGUMENT;
    }
    // The reference keeps the record alive during the sends, which run without the lock and may
    // wait on the bucket.
    DvcChannel* channel = acquire_by_instance(instance);
    if (!channel) {
        DVCM_TRACE(USB_TRACE_E, "invalid param (dvc_ins:%p, data:%p, size:%u).", (void*)instance,
                   (const void*)bytes, (unsigned)length);
        return DVC_BAD_ARGUMENT;
    }
    // One buffer of DVC_MAX_PDU bytes is reused for every PDU of the message.
    uint8_t* pdu = static_cast<uint8_t*>(malloc(DVC_MAX_PDU));
    if (!pdu) {
        DVCM_TRACE(USB_TRACE_E, "malloc the send stream for dvc failed");
        release(channel);
        return DVC_OUT_OF_MEMORY;
    }
    const uint32_t id = channel->channel_id;
    // A message that fits one DATA PDU goes with a 5-byte header: command byte and four-byte id.
    if (length <= DVC_DATA_MAX) {
        pdu[0] = DVC_CMD_DATA << 4 | 2;
        put32(pdu + 1, id);
        memcpy(pdu + 5, bytes, length);
        host_send(channel->man, pdu, 5 + length, id);
    } else {
        // Longer messages start with DATA_FIRST: length code 2 and id code 2 give a four-byte id
        // and a four-byte total, then DVC_FIRST_DATA bytes, sent at the full DVC_MAX_PDU size.
        pdu[0] = DVC_CMD_DATA_FIRST << 4 | 2 << 2 | 2;
        put32(pdu + 1, id);
        put32(pdu + 5, length);
        memcpy(pdu + 9, bytes, DVC_FIRST_DATA);
        host_send(channel->man, pdu, DVC_MAX_PDU, id);
        uint32_t sent = DVC_FIRST_DATA;
        while (sent < length) {
            // The rest follows in DATA PDUs of at most DVC_DATA_MAX bytes: DVC_FIRST_DATA +
            // 2·DVC_DATA_MAX + 1 bytes make one DATA_FIRST and three DATA PDUs, the last carrying
            // 1 byte.
            const uint32_t chunk = length - sent < DVC_DATA_MAX ? length - sent : DVC_DATA_MAX;
            memset(pdu, 0, DVC_MAX_PDU);
            pdu[0] = DVC_CMD_DATA << 4 | 2;
            put32(pdu + 1, id);
            memcpy(pdu + 5, bytes + sent, chunk);
            host_send(channel->man, pdu, 5 + chunk, id);
            sent += chunk;
        }
    }
    free(pdu);
    DVCM_TRACE(USB_TRACE_D, "dvc channel(%d) send data size(%d).", (int)id, (int)length);
    release(channel);
    return DVC_OK;
}

extern "C" void qmt_dvc_close_channel(DVC_INSTANCE* instance) {
    if (!instance) {
        DVCM_TRACE(USB_TRACE_I, "invalid param.");
        return;
    }
    // A plug-in's own close: found by instance, unlinked, the guest told, and the record freed
    // once no call holds it.
    DvcChannel* channel = acquire_by_instance(instance);
    if (!channel) {
        DVCM_TRACE(USB_TRACE_E, "dvc channel of instance %p is not open.", (void*)instance);
        return;
    }
    close_channel(channel);
    release(channel);
}

extern "C" DVC_MANAGER* qmt_dvc_manager_init(DVC_MANAGER_CALLBACKS* callbacks) {
    DVCM_TRACE(USB_TRACE_I, "dvc manager begin init");
    if (!callbacks) {
        DVCM_TRACE(USB_TRACE_E, "invalid zub Mainchannel.");
        return nullptr;
    }
    // A manager the host already reports is returned as it is, and no second one is made.
    DVC_MANAGER* existing = nullptr;
    if (callbacks->get_manager) {
        callbacks->get_manager(&existing);
    }
    if (existing) {
        DVCM_TRACE(USB_TRACE_E, "dvc manager has been inited");
        return existing;
    }
    DVC_MANAGER* manager = static_cast<DVC_MANAGER*>(calloc(1, sizeof(DVC_MANAGER)));
    if (!manager) {
        DVCM_TRACE(USB_TRACE_I, "malloc dvc manager failed.");
        return nullptr;
    }
    DvcChannelList* list = new (std::nothrow) DvcChannelList;
    if (!list) {
        DVCM_TRACE(USB_TRACE_I, "dvc manager malloc dvc list failed.");
        free(manager);
        return nullptr;
    }
    // Copies the name with its terminator, 8 bytes.
    memcpy(manager->channel_name, "drdynvc", 8);
    manager->channel_options = 0xC0800000u;
    manager->terminate = qmt_dvc_callback_terminate;
    manager->recv = qmt_dvc_callback_recv;
    manager->reconnect = qmt_dvc_callback_recon;
    manager->exit = qmt_dvc_manager_exit;
    manager->callbacks = callbacks;
    manager->dvc_list = list;
    {
        // Published under the lock before the host is told through set_manager.
        Lock guard(g_lock);
        g_current = manager;
    }
    if (callbacks->set_manager) {
        callbacks->set_manager(manager);
    }
    return manager;
}

extern "C" int qmt_dvc_manager_exit(DVC_MANAGER* manager) {
    DVCM_TRACE(USB_TRACE_I, "dvc manager begin exit");
    if (!manager || !manager->dvc_list) {
        return DVC_BAD_ARGUMENT;
    }
    // Closing first runs the close call-backs of channels no call holds, while the plug-ins are
    // still loaded.
    close_all_channels(manager);
    // Plug-ins can no longer find the manager's channels.
    {
        Lock guard(g_lock);
        if (g_current == manager) {
            g_current = nullptr;
        }
    }
    // Listener exits run without the lock; every slot is cleared, including empty ones.
    const uint32_t count = listener_count(manager);
    for (uint32_t i = 0; i < count; i++) {
        DVC_LISTENER* listener = manager->listeners[i];
        if (listener) {
            const char* name = listener->name ? listener->name : "";
            DVCM_TRACE(USB_TRACE_I, "Call dynamic channel listener (name:%.*s) [exit] callback.", 64, name);
            if (listener->exit) {
                listener->exit(listener);
            }
        }
        manager->listeners[i] = nullptr;
    }
    manager->listener_count = 0;

    // Calls of plug-in threads that still use a channel end before the plug-ins' code goes.
    DvcChannelList* list = list_of(manager);
    bool drained;
    {
        Lock guard(g_lock);
        // A bounded wait on live; on timeout the libraries stay loaded and neither the list nor
        // the manager is freed.
        drained = g_released.wait_for(guard, 5000000000ull, [list] { return list->live == 0; });
    }
    if (!drained) {
        DVCM_TRACE(USB_TRACE_E, "dvc channels still in use by plugins, the plugins stay loaded");
    }
    const uint32_t plugins =
        manager->plugin_count < DVC_MAX_PLUGINS ? uint32_t(manager->plugin_count) : uint32_t(DVC_MAX_PLUGINS);
    for (uint32_t i = 0; i < plugins; i++) {
        // Slots are cleared whether or not the library was freed, so plugin_count ends at 0 either
        // way.
        if (drained && manager->plugins[i].handle) {
            FreeLibrary(static_cast<HMODULE>(manager->plugins[i].handle));
        }
        manager->plugins[i].handle = nullptr;
        manager->plugins[i].init = nullptr;
    }
    manager->plugin_count = 0;
    // The manager record is freed only after draining; the caller must not use the pointer
    // afterwards.
    if (drained) {
        delete list;
        manager->dvc_list = nullptr;
        free(manager);
    }
    DVCM_TRACE(USB_TRACE_I, "dvc manager exit success");
    return DVC_OK;
}
