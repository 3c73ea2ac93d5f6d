/*
 * Reads the guest agent's header and bodies by wrapping the bytes in a WireReader and taking
 * fields in wire order; the final r.ok() tells whether every read stayed within the bytes. Fields
 * are stored before that check, so after a false result the output may be partly filled.
 */
#include "transport/protocol/agent_messages.h"

#include "winapi/wire_reader.h"

bool parse_agent_header(const uint8_t* data, uint32_t size, AgentMessageHeader* out) {
    WireReader r = WireReader::over(data, size);
    // 4 + 4 + 8 + 4 bytes, the 20 of AGENT_MESSAGE_HEADER_SIZE.
    out->protocol = r.u32();
    out->type = r.u32();
    out->opaque = r.u64();
    out->size = r.u32();
    return r.ok();
}

bool parse_agent_reply(const uint8_t* body, uint32_t size, AgentReply* out) {
    WireReader r = WireReader::over(body, size);
    out->type = r.u32();
    out->error = r.u32();
    return r.ok();
}

bool parse_agent_capabilities(const uint8_t* body, uint32_t size, AgentCapabilities* out) {
    WireReader r = WireReader::over(body, size);
    out->request = r.u32();
    if (!r.ok()) {
        return false;
    }
    // Only whole words count: a 14-byte body gives the request and 2 capability words, and its
    // last 2 bytes are left unread.
    out->caps.assign(r.remaining() / 4, 0);
    for (uint32_t& word : out->caps) {
        word = r.u32();
    }
    return r.ok();
}

bool parse_agent_system_info(const uint8_t* body, uint32_t size, AgentSystemInfo* out) {
    WireReader r = WireReader::over(body, size);
    out->kind = r.u16();
    out->bits = r.u16();
    out->version = r.u32();
    return r.ok();
}

bool parse_agent_second_screen(const uint8_t* body, uint32_t size, uint32_t* count,
                               std::vector<AgentScreenPosition>* out) {
    WireReader r = WireReader::over(body, size);
    r.skip(4);
    *count = r.u8();
    // The entries are checked against the remaining bytes before out is cleared, so on failure out
    // keeps its old contents while count is already set.
    if (!r.ok() || !r.need(*count, AGENT_SCREEN_ENTRY_SIZE)) {
        return false;
    }
    out->clear();
    for (uint32_t i = 0; i < *count; i++) {
        // Each entry gets its own 41-byte reader. Only 9 of its bytes are read, and the rest are
        // skipped because r advances by the whole entry. A count of 2 needs 4 + 1 + 82 = 87 bytes.
        WireReader entry = WireReader::over(r.bytes(AGENT_SCREEN_ENTRY_SIZE), AGENT_SCREEN_ENTRY_SIZE);
        AgentScreenPosition position;
        position.flag = entry.u8();
        position.x = entry.i32();
        position.y = entry.i32();
        out->push_back(position);
    }
    return r.ok();
}

bool parse_agent_guest_address(const uint8_t* body, uint32_t size, AgentGuestAddress* out) {
    WireReader r = WireReader::over(body, size);
    out->ip_length = r.u8();
    out->mac_length = r.u8();
    out->ip = r.bytes(out->ip_length);
    out->mac = r.bytes(out->mac_length);
    return r.ok();
}

bool parse_agent_max_resolution(const uint8_t* body, uint32_t size, AgentMaxResolution* out) {
    WireReader r = WireReader::over(body, size);
    out->width = r.u32();
    out->height = r.u32();
    return r.ok();
}

bool parse_agent_clipboard(const uint8_t* body, uint32_t size, AgentClipboard* out) {
    WireReader r = WireReader::over(body, size);
    out->type = r.u32();
    out->data = r.rest(&out->size);
    return r.ok();
}

std::vector<uint32_t> parse_agent_clipboard_grab(const uint8_t* body, uint32_t size) {
    WireReader r = WireReader::over(body, size);
    // Trailing bytes short of a word are ignored, and a body under 4 bytes gives an empty list; no
    // failure is reported.
    std::vector<uint32_t> types(r.remaining() / 4);
    for (uint32_t& type : types) {
        type = r.u32();
    }
    return types;
}
