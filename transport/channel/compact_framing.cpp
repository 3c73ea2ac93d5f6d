/*
 * Decodes the compact headers: receive_header assembles a connection's top-level header across
 * partial socket reads, and read_sub_header decodes one list member from a body already in memory.
 * Both turn type codes into message types through message_type and update the shared remembered
 * type, which later headers without a type code inherit.
 */
#include "transport/channel/compact_framing.h"

#include "runtime/exception.h"

namespace {

// Little-endian: bytes 0x34, 0x12 with count 2 give 0x1234.
uint32_t read_le(const uint8_t* bytes, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; i++) {
        value |= uint32_t(bytes[i]) << (8 * i);
    }
    return value;
}

}  // namespace

uint16_t CompactFraming::message_type(uint8_t code) {
    uint16_t compressed = (code & 0x80) ? 0x8000 : 0;
    uint8_t c = code & 0x7f;
    uint16_t type = 0;
    // Code ranges map onto type ranges: code 33 gives 101 + 1 = 102, and code 0x85 gives 5 with
    // the compressed bit, 0x8005; codes outside every range give 0 without that bit.
    if (c >= 1 && c <= 9) {
        type = c;
    } else if (c >= 32 && c <= 39) {
        type = uint16_t(101 + (c - 32));
    } else if (c >= 40 && c <= 44) {
        type = uint16_t(122 + (c - 40));
    } else if (c >= 45 && c <= 62) {
        type = uint16_t(302 + (c - 45));
    } else if (c >= 63 && c <= 66) {
        type = uint16_t(360 + (c - 63));
    } else if (c == 67) {
        type = 800;
    } else {
        return 0;
    }
    return uint16_t(type | compressed);
}

bool CompactFraming::remembered(uint16_t type, bool exclude_sequential_list) {
    // Only the low byte is compared, so the compressed forms of these types are excluded too.
    uint8_t low = uint8_t(type);
    return !(low == 8 || low == 105 || (exclude_sequential_list && low == 9));
}

void CompactFraming::reset() {
    _header_pos = 0;
    _size_pos = 0;
}

RedPeer::CompoundInMessage* CompactFraming::receive_header(
    const std::function<uint32_t(uint8_t*, uint32_t)>& receive) {
    // The two header bytes come first whatever the flags; once both are in, later calls skip to
    // the size until the message is returned.
    if (_header_pos < sizeof(_header)) {
        _header_pos += receive(_header + _header_pos, sizeof(_header) - _header_pos);
        if (_header_pos < sizeof(_header)) {
            return nullptr;
        }
        uint8_t flags = _header[0];
        _size_len = (flags & 3) + 1;
        if (flags & 4) {
            _pending_type = message_type(_header[1]);
            if (remembered(_pending_type, true)) {
                _last_type = _pending_type;
            }
            _size_pos = 0;
        } else {
            // Without a type code the second byte is already the size's first byte, so a one-byte
            // size is complete here.
            _pending_type = _last_type;
            _size[0] = _header[1];
            _size_pos = 1;
        }
    }
    if (_size_pos < _size_len) {
        _size_pos += receive(_size + _size_pos, _size_len - _size_pos);
        if (_size_pos < _size_len) {
            return nullptr;
        }
    }
    // Reset before the size check, so the next call starts a fresh header.
    _header_pos = 0;
    uint32_t size = read_le(_size, _size_len);
    if (size > MAX_MESSAGE_SIZE) {
        THROW("compact message type %u of %u bytes refused", _pending_type, size);
    }
    return new RedPeer::CompoundInMessage(size, _pending_type, _header[0]);
}

bool CompactFraming::read_sub_header(uint8_t* pos, uint8_t* end, bool exclude_sequential_list,
                                     SubMessage* out) {
    // Each check fails before reading past end: flags 5 with code 33 needs 2 + 2 header bytes, so
    // a room of 3 gives false.
    uint64_t room = uint64_t(end - pos);
    if (room < 1) {
        return false;
    }
    uint8_t flags = pos[0];
    uint32_t size_len = (flags & 3) + 1;
    uint32_t at = 1;
    uint16_t type = _last_type;
    if (flags & 4) {
        if (room < 2) {
            return false;
        }
        type = message_type(pos[1]);
        if (remembered(type, exclude_sequential_list)) {
            _last_type = type;
        }
        at = 2;
    }
    uint64_t header = at + size_len;
    if (room < header) {
        return false;
    }
    uint32_t size = read_le(pos + at, size_len);
    if (room - header < size) {
        return false;
    }
    out->type = type;
    out->flags = flags;
    out->data = pos + header;
    out->end = out->data + size;
    return true;
}
