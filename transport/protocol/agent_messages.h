// The guest agent's messages as the main channel's agent stream delivers them: a 20-byte header, then the
// body. Each is read with the bounds-checked reader into a structure; false when the bytes do not hold its
// fields (nothing is read past them). The agent's numbers are little-endian.
#pragma once

#include <cstdint>
#include <vector>

const uint32_t AGENT_MESSAGE_HEADER_SIZE = 20;

struct AgentMessageHeader {
    uint32_t protocol;
    uint32_t type;
    uint64_t opaque;
    uint32_t size;  // of the body
};
bool parse_agent_header(const uint8_t* data, uint32_t size, AgentMessageHeader* out);

struct AgentReply {
    uint32_t type;   // the message replied to
    uint32_t error;  // 0 success, 1 error
};
bool parse_agent_reply(const uint8_t* body, uint32_t size, AgentReply* out);

// The request flag, then every whole capability word of the body.
struct AgentCapabilities {
    uint32_t request;
    std::vector<uint32_t> caps;
};
bool parse_agent_capabilities(const uint8_t* body, uint32_t size, AgentCapabilities* out);

struct AgentSystemInfo {
    uint16_t kind;
    uint16_t bits;
    uint32_t version;
};
bool parse_agent_system_info(const uint8_t* body, uint32_t size, AgentSystemInfo* out);

// The second-screen message: a count at byte 4, then 41-byte entries {u8 flag, i32 x, i32 y, ...} from
// byte 5.
struct AgentScreenPosition {
    uint8_t flag;
    int32_t x;
    int32_t y;
};
const uint32_t AGENT_SCREEN_ENTRY_SIZE = 41;
// False also when the entries the count announces run past the body (count then holds that count).
bool parse_agent_second_screen(const uint8_t* body, uint32_t size, uint32_t* count,
                               std::vector<AgentScreenPosition>* out);

// The guest's address texts: u8 ip length, u8 mac length, then both texts (not terminated).
struct AgentGuestAddress {
    const uint8_t* ip;
    uint32_t ip_length;
    const uint8_t* mac;
    uint32_t mac_length;
};
bool parse_agent_guest_address(const uint8_t* body, uint32_t size, AgentGuestAddress* out);

struct AgentMaxResolution {
    uint32_t width;
    uint32_t height;
};
bool parse_agent_max_resolution(const uint8_t* body, uint32_t size, AgentMaxResolution* out);

// Clipboard data: the type, then the data to the end of the body.
struct AgentClipboard {
    uint32_t type;
    const uint8_t* data;
    uint32_t size;
};
bool parse_agent_clipboard(const uint8_t* body, uint32_t size, AgentClipboard* out);

// Clipboard grab: every whole type word of the body.
std::vector<uint32_t> parse_agent_clipboard_grab(const uint8_t* body, uint32_t size);
