// CompactFraming: the compact message headers of the optimised-WAN display mode. A header is one flags byte
// (bits 0-1: the size field's length less one; bit 2: a type code follows), then the type code when bit 2 is
// set, then the body's size in 1 to 4 little-endian bytes. Without a type code the message has the type of
// the last remembered one. The same sub-headers frame the members of the two list forms.
//
// A channel that speaks this framing enables it (RedChannel::enable_compact_framing); the channel's worker
// reads headers through it while the connection is in the optimised-WAN mode. Worker thread only.
#pragma once

#include "transport/connection/red_peer.h"

#include <cstdint>
#include <functional>

class CompactFraming {
public:
    // A header announcing a larger body ends the connection.
    static const uint32_t MAX_MESSAGE_SIZE = 64u << 20;

    // The code byte of a header as a message type (0: none); bit 7 adds the compressed-body bit.
    static uint16_t message_type(uint8_t code);
    // Whether a type read from a header becomes the remembered type: 8, 105 and 361 share the low byte of the
    // list and invalidation messages and are never remembered, nor is the sequential list (9) where the
    // caller says so.
    static bool remembered(uint16_t type, bool exclude_sequential_list);

    // Set at each connection: the framing is in use while active.
    void set_active(bool active) { _active = active; }
    bool active() const { return _active; }
    // Drops a partial header (a new connection).
    void reset();

    // Reads the next header over as many calls as the socket needs, through receive (which answers the bytes
    // it read): the message with its body still to be read once the header is complete, null before. Throws
    // when the header announces more than MAX_MESSAGE_SIZE bytes.
    RedPeer::CompoundInMessage* receive_header(const std::function<uint32_t(uint8_t*, uint32_t)>& receive);

    // A list member's header at pos, in a list body ending at end: its type, flags and body, which must lie
    // inside [pos, end). False when it does not fit.
    struct SubMessage {
        uint16_t type;
        uint8_t flags;
        uint8_t* data;
        uint8_t* end;
    };
    bool read_sub_header(uint8_t* pos, uint8_t* end, bool exclude_sequential_list, SubMessage* out);

    uint16_t last_type() const { return _last_type; }
    void set_last_type(uint16_t type) { _last_type = type; }

private:
    bool _active = false;
    uint8_t _header[2] = {};
    uint32_t _header_pos = 0;
    uint8_t _size[4] = {};
    uint32_t _size_pos = 0;
    uint32_t _size_len = 0;
    uint16_t _pending_type = 0;
    uint16_t _last_type = 0;
};
