/*
 * MessageStage turns each received message into the messages the sink parses. run picks the path.
 * Without display forms, a common list is split through SpiceMessageList and anything else goes to
 * the sink unchanged. With them, run_display first expands a body whose type has bit 15 set, and
 * handle then sends either list to handle_sequential_list or handle_display_list. Both read every
 * sub-header through read_sub_header before any sub-message goes back through handle. start must
 * create the decompression context before anything can be expanded; stop and the destructor free
 * it.
 */
#include "transport/channel/message_stage.h"

#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/md/mppc_dec.h"
#include "transport/protocol/message_list.h"
#include "transport/protocol/server_messages.h"

#include <algorithm>
#include <cinttypes>

namespace {

// Little-endian read of count bytes (at most 4 fit the result): bytes 0x34 0x12 with count 2 give
// 0x1234.
uint32_t read_le(const uint8_t* bytes, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; i++) {
        value |= uint32_t(bytes[i]) << (8 * i);
    }
    return value;
}

// Maps the decompressor's levels onto the log: 1 info, 2 warning, 3 error, and any other level
// debug.
void md_log_func(int level, const char* text) {
    switch (level) {
        case 1:
            LOG_INFO("%s", text);
            break;
        case 2:
            LOG_WARN("%s", text);
            break;
        case 3:
            LOG_ERROR("%s", text);
            break;
        default:
            LOG_DEBUG("%s", text);
            break;
    }
}

}  // namespace

MessageStage::~MessageStage() {
    decompress_free(_decompress);
}

void MessageStage::enable_display_forms(CompactFraming* framing, std::function<bool()> compact,
                                        int channel_id) {
    _framing = framing;
    _compact = std::move(compact);
    _channel_id = channel_id;
}

void MessageStage::start(uint32_t compression_word) {
    // Without display forms, or with a zero word, no new context is made and _decompress is left
    // as it was.
    if (!_framing || !compression_word) {
        return;
    }
    LOG_INFO("[MD] md compress level : 0x%08x", compression_word);
    md_set_log_callback(md_log_func);
    md_set_log_level(4);
    // A context left by an earlier connection is freed before the new one replaces it.
    decompress_free(_decompress);
    // Bit 31 of the word is masked off before it reaches decompress_new.
    _decompress = decompress_new(compression_word & 0x7fffffff);
    // On failure _decompress stays null, so run_display later logs and drops each compressed
    // message instead of throwing.
    if (!_decompress) {
        MD_LOG(3, "  Out of memory when new rdp_decompress.\n");
    } else {
        decompress_init(_decompress);
    }
}

void MessageStage::stop() {
    decompress_free(_decompress);
    // Nulling the pointer keeps a later start or the destructor from freeing it a second time.
    _decompress = nullptr;
}

void MessageStage::run(RedPeer::CompoundInMessage& message, const Sink& sink) {
    if (_framing) {
        run_display(message, sink);
        return;
    }
    uint8_t* data = message.data();
    uint8_t* end = data + message.size();
    // Only the common list is split here. Every other type, a sequential list included, reaches
    // the sink whole with flags 0 and in_list false.
    if (message.type() == SPICE_MSG_LIST) {
        handle_list(data, end, sink);
        return;
    }
    sink(message.type(), 0, data, end, false);
}

// ---- the common list ----

void MessageStage::handle_list(uint8_t* data, uint8_t* end, const Sink& sink) {
    SpiceMessageList list(data, end);
    if (!list.valid()) {
        THROW("bad message list");
    }
    // All entries are read before the sink sees any, so one bad entry refuses the whole list.
    std::vector<SpiceSubMessage> subs(list.count());
    for (uint16_t i = 0; i < list.count(); i++) {
        if (!list.get(i, &subs[i])) {
            THROW("bad message list entry %u", i);
        }
    }
    for (const SpiceSubMessage& sub : subs) {
        sink(sub.type, 0, sub.data, sub.end, true);
    }
}

// ---- the display forms ----

void MessageStage::run_display(RedPeer::CompoundInMessage& message, const Sink& sink) {
    uint16_t type = message.type();
    uint8_t* data = message.data();
    uint32_t size = message.size();
    // Bit 15 marks a compressed body: type 0x8065 expands and goes on as 0x0065. A failed
    // expansion drops the message with a log rather than throwing, so the connection goes on.
    if (type & 0x8000) {
        LOG_DEBUG("[MD] before md_decomp type %u size %u serial %" PRIu64 " sublist %u", type, size,
                  message.serial(), message.sub_list());
        DecompressStream out = {};
        if (!_decompress || !decompress_rdp(data, _decompress, size, &out)) {
            LOG_ERROR("[MD] decomp %p, display decompress failed, data:%p size:%u.",
                      static_cast<void*>(_decompress), static_cast<void*>(data), size);
            return;
        }
        type &= 0x7fff;
        // The expanded bytes are copied into _expanded, and data points there until the next
        // compressed message overwrites the buffer.
        _expanded.assign(out.start, out.start + out.length);
        data = _expanded.data();
        size = uint32_t(_expanded.size());
        LOG_DEBUG("[MD] after md_decomp type %u size %u serial %" PRIu64 " sublist %u", type, size,
                  message.serial(), message.sub_list());
    }
    if (type != SPICE_MSG_PING) {
        LOG_DEBUG("channel(%d) handle message type %u size %u serial %" PRIu64 " sublist %u", _channel_id,
                  type, size, message.serial(), message.sub_list());
    }
    handle(type, message.flag(), data, data + size, false, false, sink);
}

// One message: a list (not inside another list) or a message for the sink. An offset list's sub-messages
// are not counted again.
void MessageStage::handle(uint16_t type, uint8_t flags, uint8_t* data, uint8_t* end, bool in_list,
                          bool offset_list, const Sink& sink) {
    // Top-level messages and sequential-list sub-messages pass offset_list false and are counted;
    // offset-list sub-messages are not.
    if (!offset_list && _count) {
        _count();
    }
    if (type == SPICE_MSG_SEQUENTIAL_LIST || type == SPICE_MSG_LIST) {
        if (in_list) {
            THROW("failed to parse message type %d", type);  // a list inside a list
        }
        if (type == SPICE_MSG_SEQUENTIAL_LIST) {
            handle_sequential_list(data, end, sink);
        } else {
            handle_display_list(data, end, sink);
        }
        return;
    }
    sink(type, flags, data, end, offset_list);
}

// A sub-message's header at pos: compact while the compact framing is in use, else u16 type and u32 size. Its
// body must lie inside [pos, end). False when it does not fit.
bool MessageStage::read_sub_header(uint8_t* pos, uint8_t* end, bool exclude_sequential_list,
                                   CompactFraming::SubMessage* out) {
    if (_compact()) {
        return _framing->read_sub_header(pos, end, exclude_sequential_list, out);
    }
    // 64-bit room keeps room - header from wrapping. With room 10 and size 5, 10 - 6 = 4 < 5, so
    // the header is refused.
    uint64_t room = uint64_t(end - pos);
    const uint64_t header = 6;
    if (room < header) {
        return false;
    }
    out->type = uint16_t(read_le(pos, 2));
    uint32_t size = read_le(pos + 2, 4);
    out->flags = 0;
    if (room - header < size) {
        return false;
    }
    out->data = pos + header;
    out->end = out->data + size;
    return true;
}

// Type 9: a 16-byte prefix, then sub-messages back to back that use up the body exactly.
void MessageStage::handle_sequential_list(uint8_t* data, uint8_t* end, const Sink& sink) {
    if (end - data < 16) {
        THROW("failed to parse message type %d", SPICE_MSG_SEQUENTIAL_LIST);
    }
    // Every sub-header is checked before any sub-message runs, so that a bad list is refused whole.
    std::vector<CompactFraming::SubMessage> subs;
    // A failing header restores the remembered type, so a refused list leaves the framing as it
    // found it.
    uint16_t last_type = _framing->last_type();
    for (uint8_t* pos = data + 16; pos < end;) {
        CompactFraming::SubMessage sub;
        if (!read_sub_header(pos, end, true, &sub)) {
            _framing->set_last_type(last_type);
            THROW("failed to parse message type %d", SPICE_MSG_SEQUENTIAL_LIST);
        }
        // Each header starts where the previous body ended, and read_sub_header refuses any body
        // that would pass end.
        pos = sub.end;
        subs.push_back(sub);
    }
    for (const CompactFraming::SubMessage& sub : subs) {
        // in_list true only refuses nested lists here; handle passes offset_list false, so the
        // sink sees in_list false.
        handle(sub.type, sub.flags, sub.data, sub.end, true, false, sink);
    }
}

// Type 8: u16 count, count u32 offsets from the body start; a sub-message at each. Offsets must lie behind
// the offset table, inside the body, and differ from one another.
void MessageStage::handle_display_list(uint8_t* data, uint8_t* end, const Sink& sink) {
    // Without compact framing, type 8 takes the common list's layout.
    if (!_compact()) {
        SpiceMessageList list(data, end);
        if (!list.valid()) {
            THROW("failed to parse message type %d", SPICE_MSG_LIST);
        }
        std::vector<SpiceSubMessage> subs(list.count());
        for (uint16_t i = 0; i < list.count(); i++) {
            if (!list.get(i, &subs[i])) {
                THROW("failed to parse message type %d", SPICE_MSG_LIST);
            }
        }
        for (const SpiceSubMessage& sub : subs) {
            handle(sub.type, 0, sub.data, sub.end, true, true, sink);
        }
        return;
    }
    uint64_t body = uint64_t(end - data);
    if (body < 2) {
        THROW("failed to parse message type %d", SPICE_MSG_LIST);
    }
    uint16_t count = uint16_t(read_le(data, 2));
    // With count 3, table_end is 2 + 12 = 14, so each offset must lie in [14, body).
    uint64_t table_end = 2 + uint64_t(count) * 4;
    if (table_end > body) {
        THROW("failed to parse message type %d", SPICE_MSG_LIST);
    }
    std::vector<uint32_t> offsets(count);
    for (uint16_t i = 0; i < count; i++) {
        offsets[i] = read_le(data + 2 + 4 * uint64_t(i), 4);
        if (offsets[i] < table_end || offsets[i] >= body) {
            THROW("failed to parse message type %d", SPICE_MSG_LIST);
        }
    }
    // Duplicates are found on a sorted copy, so offsets keeps list order for the header reads
    // below.
    std::vector<uint32_t> sorted(offsets);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        THROW("failed to parse message type %d", SPICE_MSG_LIST);
    }
    // The headers are read in list order (the remembered type follows it) before anything runs.
    std::vector<CompactFraming::SubMessage> subs(count);
    for (uint16_t i = 0; i < count; i++) {
        // Each header is checked only against the body's end, so one sub-message's body may run
        // over another's start.
        if (!read_sub_header(data + offsets[i], end, false, &subs[i])) {
            THROW("failed to parse message type %d", SPICE_MSG_LIST);
        }
    }
    for (const CompactFraming::SubMessage& sub : subs) {
        // offset_list true: the sink sees in_list true, and these sub-messages are not counted
        // again.
        handle(sub.type, sub.flags, sub.data, sub.end, true, true, sink);
    }
}
