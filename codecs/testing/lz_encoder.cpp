/*
 * Greedy encoders that turn a byte string, split into fixed-size units, into LZ and GLZ bodies.
 * Each encoder walks the units once. At every position find_match asks a UnitIndex, which maps a
 * unit's value to the positions holding it, for the longest match among recent candidates; for GLZ
 * it also searches fully indexed earlier images. The encoder then either extends the pending
 * literals or flushes them with flush_literals and writes a back-reference. A position enters the
 * current image's index only after it has been passed, so a match always starts before the
 * position being coded, though it may run into it.
 */
#include "codecs/testing/lz_encoder.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace {

// Short distances cover dist - 1 up to 8190. The long form stores dist - 1 - 8191 in 16 bits, so
// dist tops out at 8191 + 65535 + 1.
const uint64_t LZ_MAX_DIST = 8191 + 65535 + 1;   // the 16-bit escape form
// Offsets are written in 25 bits: 4 in the control byte, 8 in the next byte, 5 in the third and 8
// in the very-long byte.
const uint64_t GLZ_MAX_OFFSET = (1u << 25) - 1;  // with the very-long offset byte
// Caps the positions find_match tries per image at one position, counting skipped ones. This
// bounds the work on uniform stretches where one key has many positions.
const unsigned MAX_CANDIDATES = 16;

// Appends the low `bytes` bytes of v, most significant first.
void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// Positions of each unit value in one image, most recent last.
class UnitIndex {
public:
    // Holds a reference to units, which must outlive the index; trailing bytes that do not fill a
    // whole unit are outside count().
    UnitIndex(const std::vector<uint8_t>& units, unsigned unit_bytes)
        : units_(units), unit_bytes_(unit_bytes) {}

    uint64_t count() const { return units_.size() / unit_bytes_; }
    // Packs a unit's bytes big-endian into the key, so with unit_bytes up to 4 distinct units get
    // distinct keys.
    uint32_t key(uint64_t pos) const {
        uint32_t k = 0;
        for (unsigned i = 0; i < unit_bytes_; i++) {
            k = (k << 8) | units_[pos * unit_bytes_ + i];
        }
        return k;
    }
    // Positions are appended in call order; callers add them in ascending order, which the early
    // break in find_match relies on.
    void add(uint64_t pos) { positions_[key(pos)].push_back(pos); }
    void add_all() {
        for (uint64_t p = 0; p < count(); p++) {
            add(p);
        }
    }
    const std::vector<uint64_t>* find(uint32_t key) const {
        auto it = positions_.find(key);
        return it == positions_.end() ? nullptr : &it->second;
    }
    const uint8_t* unit(uint64_t pos) const { return units_.data() + pos * unit_bytes_; }

private:
    const std::vector<uint8_t>& units_;
    unsigned unit_bytes_;
    std::unordered_map<uint32_t, std::vector<uint64_t>> positions_;
};

// Units of src from pos that equal those of cur from at, up to max.
uint64_t match_length(const UnitIndex& src, uint64_t pos, const UnitIndex& cur, uint64_t at, uint64_t max,
                      unsigned unit_bytes) {
    // Stops at max or at the end of src. For a self match the compared range may cross `at`, so
    // pos = at - 1 matches a whole run of equal units.
    uint64_t n = 0;
    while (n < max && pos + n < src.count() &&
           std::equal(src.unit(pos + n), src.unit(pos + n) + unit_bytes, cur.unit(at + n))) {
        n++;
    }
    return n;
}

struct Best {
    uint64_t len = 0;
    uint64_t pos = 0;  // in the source image
    uint64_t image_dist = 0;
};

// The longest match for the units at `at`, among recent earlier positions of this image within max_dist and
// the earlier images.
Best find_match(const UnitIndex& cur, uint64_t at, uint64_t max_dist, uint64_t max_offset,
                const std::vector<std::pair<uint64_t, UnitIndex*>>& refs, unsigned unit_bytes) {
    Best best;
    const uint64_t left = cur.count() - at;
    uint32_t key = cur.key(at);
    auto consider = [&](const UnitIndex& src, const std::vector<uint64_t>* positions, uint64_t image_dist,
                        uint64_t lowest) {
        if (!positions) {
            return;
        }
        unsigned tried = 0;
        // Walks newest first, so the nearest eligible positions are tried within the candidate
        // cap.
        for (auto it = positions->rbegin(); it != positions->rend() && tried < MAX_CANDIDATES;
             ++it, tried++) {
            // Positions are ascending, so once one is below lowest all remaining ones are too; a
            // position above max_offset is only skipped.
            if (*it < lowest || *it > max_offset) {
                if (*it < lowest) {
                    break;
                }
                continue;
            }
            uint64_t len = match_length(src, *it, cur, at, left, unit_bytes);
            // The strict comparison keeps the earlier find on ties: this image beats the
            // references, and earlier references beat later ones.
            if (len > best.len) {
                best = Best{len, *it, image_dist};
                // No match can be longer than the rest of the image, so the scan ends; later
                // images cannot beat it either.
                if (len == left) {
                    return;
                }
            }
        }
    };
    // In this image only positions from at - max_dist on are eligible; for example, at 100000 with
    // the LZ limit 73727 gives lowest 26273. Reference images have no lower bound.
    consider(cur, cur.find(key), 0, at > max_dist ? at - max_dist : 0);
    for (const auto& ref : refs) {
        consider(*ref.second, ref.second->find(key), ref.first, 0);
    }
    return best;
}

// Writes units [from, to) in chunks of at most 32, each behind a control byte holding count - 1,
// so its top three bits are 0. For example, 70 literals give control bytes 31, 31 and 5.
void flush_literals(std::vector<uint8_t>& out, const UnitIndex& cur, uint64_t from, uint64_t to,
                    unsigned unit_bytes) {
    while (from < to) {
        uint64_t n = to - from < 32 ? to - from : 32;
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), cur.unit(from), cur.unit(from) + n * unit_bytes);
        from += n;
    }
}

// Writes the length beyond the control byte's field: a 255 for each full 255, then the remainder.
// So 600 gives 255, 255, 90, and exactly 255 gives 255, 0.
void put_length_extension(std::vector<uint8_t>& out, uint64_t rest) {
    while (rest >= 255) {
        out.push_back(255);
        rest -= 255;
    }
    out.push_back(uint8_t(rest));
}

}  // namespace

std::vector<uint8_t> lz_header(uint32_t type, uint32_t width, uint32_t height, uint32_t stride,
                               uint32_t top_down) {
    std::vector<uint8_t> out;
    // Seven big-endian 32-bit words, two fixed ones followed by the arguments: 28 bytes.
    for (uint32_t word : {0x20205A4Cu, 0x00010001u, type, width, height, stride, top_down}) {
        put_be(out, word, 4);
    }
    return out;
}

std::vector<uint8_t> lz_encode_units(const std::vector<uint8_t>& units, unsigned unit_bytes,
                                     std::vector<LzMatch>* matches, unsigned min_len) {
    // bias is the shortest match the code allows for this unit size (3 for one-byte units, 2 for
    // two-byte, 1 for three-byte), and the length field stores len - bias.
    const uint64_t bias = unit_bytes == 1 ? 3 : unit_bytes == 2 ? 2 : 1;
    const uint64_t shortest = std::max<uint64_t>(bias, min_len);
    std::vector<uint8_t> out;
    UnitIndex cur(units, unit_bytes);
    uint64_t literal_from = 0;
    uint64_t at = 0;
    while (at < cur.count()) {
        Best m = find_match(cur, at, LZ_MAX_DIST, UINT64_MAX, {}, unit_bytes);
        // A match that is too short leaves the unit among the pending literals; the unit then
        // becomes a candidate for later positions.
        if (m.len < shortest) {
            cur.add(at++);
            continue;
        }
        flush_literals(out, cur, literal_from, at, unit_bytes);
        const uint64_t dist = at - m.pos;
        if (matches) {
            matches->push_back(LzMatch{m.len, dist, 0});
        }
        const uint64_t len = m.len - bias;
        const uint64_t d = dist - 1;
        // The top three bits hold len + 1 for len 0..5 and 7 for longer, never 0, which is what
        // tells a match from a literal control byte. Example: one-byte units with a match of 4 at
        // distance 10 give len 1 and d 9, so the bytes are 64 and 9.
        uint8_t c = uint8_t((len < 6 ? len + 1 : 7) << 5);
        // In the short form the high five bits of d go in the control byte and the low byte
        // follows any length extension. Because d < 8191, the low byte is at most 254 when the
        // high bits are 31, so it never equals the 255 that marks the long form.
        if (d < 8191) {
            out.push_back(uint8_t(c | (d >> 8)));
            if (len >= 6) {
                put_length_extension(out, len - 6);
            }
            out.push_back(uint8_t(d));
        } else {
            // The long form writes 31 in the low bits, then a 255 byte, then d - 8191 in two
            // big-endian bytes. LZ_MAX_DIST keeps d - 8191 at or below 65535.
            out.push_back(uint8_t(c | 31));
            if (len >= 6) {
                put_length_extension(out, len - 6);
            }
            out.push_back(255);
            put_be(out, d - 8191, 2);
        }
        // The matched positions join the index only now, so later searches can match into them.
        for (uint64_t i = 0; i < m.len; i++) {
            cur.add(at++);
        }
        literal_from = at;
    }
    flush_literals(out, cur, literal_from, at, unit_bytes);
    return out;
}

std::vector<uint8_t> glz_header(uint32_t type, bool top_down, uint32_t width, uint32_t height,
                                uint32_t stride, uint64_t id, int32_t win_head_dist) {
    std::vector<uint8_t> out;
    // Two fixed words, then a type byte carrying 0x10 for top_down, then width, height, stride,
    // the 8-byte id and win_head_dist in 4 bytes, all big-endian: 33 bytes in total.
    put_be(out, 0x20205A4C, 4);
    put_be(out, 0x00010001, 4);
    out.push_back(uint8_t(type | (top_down ? 0x10 : 0)));
    put_be(out, width, 4);
    put_be(out, height, 4);
    put_be(out, stride, 4);
    put_be(out, id, 8);
    put_be(out, uint32_t(win_head_dist), 4);
    return out;
}

std::vector<uint8_t> glz_encode_units(const std::vector<uint8_t>& units, unsigned unit_bytes, unsigned bias,
                                      const std::vector<GlzRefImage>& refs, std::vector<LzMatch>* matches,
                                      unsigned min_len) {
    // The stored length len - bias must be at least 1 to keep the control byte's top bits nonzero,
    // so a match needs at least bias + 1 units.
    const uint64_t shortest = std::max<uint64_t>(bias + 1, min_len);
    std::vector<uint8_t> out;
    UnitIndex cur(units, unit_bytes);
    std::vector<UnitIndex> ref_indexes;
    ref_indexes.reserve(refs.size());
    std::vector<std::pair<uint64_t, UnitIndex*>> ref_list;
    // Each reference image is indexed whole up front. Each index refers to the caller's unit
    // vector, which must stay alive for the call.
    for (const GlzRefImage& r : refs) {
        ref_indexes.emplace_back(*r.units, unit_bytes);
        ref_indexes.back().add_all();
    }
    for (size_t i = 0; i < refs.size(); i++) {
        ref_list.emplace_back(refs[i].image_dist, &ref_indexes[i]);
    }

    uint64_t literal_from = 0;
    uint64_t at = 0;
    while (at < cur.count()) {
        // Self positions back to at - 2^25 are eligible, so at - pos - 1 fits in 25 bits.
        // Positions above GLZ_MAX_OFFSET are skipped in every image, which keeps a reference-image
        // offset within 25 bits too.
        Best m = find_match(cur, at, GLZ_MAX_OFFSET + 1, GLZ_MAX_OFFSET, ref_list, unit_bytes);
        if (m.len < shortest) {
            cur.add(at++);
            continue;
        }
        flush_literals(out, cur, literal_from, at, unit_bytes);
        // Within this image the offset counts back from 1; into another image it is the unit's index there.
        const uint64_t offset = m.image_dist ? m.pos : at - m.pos - 1;
        if (matches) {
            // For a self match the reported dist is at - pos, one more than the offset written.
            matches->push_back(LzMatch{m.len, m.image_dist ? m.pos : at - m.pos, m.image_dist});
        }
        const uint64_t len = m.len - bias;
        const bool short_form = offset < 4096;
        // The control byte holds min(len, 7) in the top three bits, 16 for the long form, and
        // offset bits 0..3 below.
        uint8_t c = uint8_t((len < 7 ? len : 7) << 5 | (short_form ? 0 : 16) | (offset & 15));
        out.push_back(c);
        if (len >= 7) {
            put_length_extension(out, len - 7);
        }
        out.push_back(uint8_t(offset >> 4));
        unsigned extra = 0;
        // In the short form (offset < 4096) a byte follows with the count of extra image_dist
        // bytes in its top two bits and image_dist's low six bits, then image_dist >> 6, least
        // significant byte first. For example, image_dist 100 gives extra 1 and the bytes 100 and
        // 1 (36 + 1 << 6).
        if (short_form) {
            uint64_t rest = m.image_dist >> 6;
            while (rest) {
                extra++;
                rest >>= 8;
            }
            out.push_back(uint8_t(extra << 6 | (m.image_dist & 63)));
            for (unsigned i = 0; i < extra; i++) {
                out.push_back(uint8_t(m.image_dist >> (6 + 8 * i)));
            }
        } else {
            // In the long form a byte follows with the extra count, 32 when the offset needs more
            // than 17 bits, and offset bits 12..16. Then comes the whole image_dist, least
            // significant byte first, and then offset bits 17..24. For example, offset 5000 within
            // this image gives 8 in the control byte's low bits, then 56, then 1.
            uint64_t rest = m.image_dist;
            while (rest) {
                extra++;
                rest >>= 8;
            }
            const bool very_long = offset >= (1u << 17);
            out.push_back(uint8_t(extra << 6 | (very_long ? 32 : 0) | ((offset >> 12) & 31)));
            for (unsigned i = 0; i < extra; i++) {
                out.push_back(uint8_t(m.image_dist >> (8 * i)));
            }
            if (very_long) {
                out.push_back(uint8_t(offset >> 17));
            }
        }
        for (uint64_t i = 0; i < m.len; i++) {
            cur.add(at++);
        }
        literal_from = at;
    }
    flush_literals(out, cur, literal_from, at, unit_bytes);
    return out;
}
