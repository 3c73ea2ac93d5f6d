/*
 * Turns cursor shapes received from the server into stored shapes, drawable cursors and platform
 * cursors, and caches shapes by id. cursor_data_size gives the byte count each type needs.
 * CursorData::create checks the header and data against that count and copies exactly that many
 * bytes. CursorData then builds its NativeCursor through make_native_cursor and its LocalCursor
 * through the platform, each on first request. The NativeCursor subclasses copy or convert the
 * pixels into pixmaps when constructed and only composite them at draw time, while CursorCache
 * holds one reference per cached shape and tracks the total data bytes against a limit.
 */
#include "display/cursor_data.h"

#include "platform/local_cursor.h"
#include "platform/platform.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "winapi/wire_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Bytes per row of a 1-bit mask, rounded up to whole bytes: a width of 13 needs (13 + 7) / 8 = 2.
uint64_t mask_row_bytes(uint64_t width) {
    return (width + 7) / 8;
}

// Bytes per row of a colour shape's pixels.
uint64_t color_row_bytes(uint16_t type, uint64_t width) {
    // Four-bit shapes pack two pixels per byte (width 5 gives 3 bytes), 16-bit shapes use two
    // bytes per pixel, and every other type is taken as four bytes per pixel.
    switch (type) {
        case SPICE_CURSOR_TYPE_COLOR4:
            return (width + 1) / 2;
        case SPICE_CURSOR_TYPE_COLOR16:
            return width * 2;
        default:
            return width * 4;
    }
}

// The part of a that lies in b; false when empty.
bool clip(const SpiceRect& a, const SpiceRect& b, SpiceRect* out) {
    // Example: a = {0,0,10,10} and b = {5,5,20,20} give {5,5,10,10}; rectangles that only touch,
    // such as a right edge of 5 against a left edge of 5, leave zero width and return false
    // without writing out.
    SpiceRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) {
        return false;
    }
    *out = r;
    return true;
}

// A shape without pixels draws nothing.
class EmptyCursor : public NativeCursor {
public:
    void draw(RedDrawable&, int, int, const SpiceRect&) override {}
};

class AlphaCursor : public NativeCursor {
public:
    explicit AlphaCursor(const CursorData& shape) {
        const SpiceCursorHeader& h = shape.header();
        _pixmap.reset(new RedPixmapSw(h.width, h.height, RedDrawable::ARGB32, true));
        // Shape rows are tightly packed at width * 4 bytes while pixmap rows are stride bytes
        // apart, so the copy goes row by row.
        size_t row = size_t(h.width) * 4;
        for (int y = 0; y < h.height; y++) {
            memcpy(_pixmap->get_data() + size_t(y) * _pixmap->get_stride(), shape.data().data() + y * row,
                   row);
        }
    }

    // x and y place the shape's top-left corner on dest and area is the part of dest to redraw, so
    // area.left - x is the matching column inside the pixmap.
    void draw(RedDrawable& dest, int x, int y, const SpiceRect& area) override {
        dest.blend_pixels(*_pixmap, area.left - x, area.top - y, area);
    }

private:
    std::unique_ptr<RedPixmapSw> _pixmap;
};

class MonoCursor : public NativeCursor {
public:
    explicit MonoCursor(const CursorData& shape) : _height(shape.header().height) {
        const SpiceCursorHeader& h = shape.header();
        // Both masks of a mono shape are stacked into one 1-bit pixmap of twice the height, in the
        // order they follow each other in the data: the rows used for the AND pass first, then the
        // rows used for the XOR pass.
        _pixmap.reset(new RedPixmapSw(h.width, h.height * 2, RedDrawable::A1, true));
        size_t row = mask_row_bytes(h.width);
        for (int y = 0; y < h.height * 2; y++) {
            memcpy(_pixmap->get_data() + size_t(y) * _pixmap->get_stride(), shape.data().data() + y * row,
                   row);
        }
    }

    void draw(RedDrawable& dest, int x, int y, const SpiceRect& area) override {
        // The AND pass runs first on the area, then the XOR pass, whose source rows start _height
        // rows lower in the same pixmap.
        dest.combine_pixels(*_pixmap, area.left - x, area.top - y, area, RedDrawable::OP_AND);
        dest.combine_pixels(*_pixmap, area.left - x, _height + area.top - y, area, RedDrawable::OP_XOR);
    }

private:
    int _height;
    std::unique_ptr<RedPixmapSw> _pixmap;
};

class ColorCursor : public NativeCursor {
public:
    // Converts a colour shape and its AND mask into an ARGB pixmap plus a separate 1-bit pixmap
    // marking the pixels that invert the screen.
    explicit ColorCursor(const CursorData& shape) {
        const SpiceCursorHeader& h = shape.header();
        _pixmap.reset(new RedPixmapSw(h.width, h.height, RedDrawable::ARGB32, true));
        _invert.reset(new RedPixmapSw(h.width, h.height, RedDrawable::A1, true));
        // The invert pixmap is cleared first because the loop below only ever sets bits in it.
        memset(_invert->get_data(), 0, size_t(_invert->get_stride()) * h.height);
        // The AND mask follows the pixel rows, and for four-bit shapes also the 64-byte palette of
        // 16 four-byte entries; e.g. a 32x32 four-bit shape has rows of 16 bytes and its mask at
        // 16 * 32 + 64 = 576.
        uint64_t mask_offset = color_row_bytes(h.type, h.width) * h.height;
        if (h.type == SPICE_CURSOR_TYPE_COLOR4) {
            mask_offset += 64;
        }
        const uint8_t* mask = shape.data().data() + mask_offset;
        uint64_t mask_row = mask_row_bytes(h.width);
        for (int y = 0; y < h.height; y++) {
            auto* out = reinterpret_cast<uint32_t*>(_pixmap->get_data() + size_t(y) * _pixmap->get_stride());
            uint8_t* invert = _invert->get_data() + size_t(y) * _invert->get_stride();
            for (int x = 0; x < h.width; x++) {
                uint32_t c = cursor_color_pixel(shape, y, x);
                // Mask bits run from the most significant bit of each byte: column 10 reads bit 7
                // - 2 = 5 of byte 1 in its row.
                bool and_bit = (mask[y * mask_row + x / 8] >> (7 - x % 8)) & 1;
                // Black with the AND bit set becomes fully transparent; any pixel whose AND bit is
                // clear, or whose colour is not white, is drawn opaque; white with the AND bit set
                // stays transparent and is marked in the invert pixmap instead.
                if (c == 0 && and_bit) {
                    out[x] = 0;
                } else if (c != 0xFFFFFF || !and_bit) {
                    out[x] = c | 0xFF000000;
                } else {
                    out[x] = 0;
                    invert[x / 8] |= 0x80 >> (x % 8);
                }
            }
        }
    }

    // The colour pixels are blended first and the invert mask is then XORed over the result, both
    // at the same offset.
    void draw(RedDrawable& dest, int x, int y, const SpiceRect& area) override {
        dest.blend_pixels(*_pixmap, area.left - x, area.top - y, area);
        dest.combine_pixels(*_invert, area.left - x, area.top - y, area, RedDrawable::OP_XOR);
    }

private:
    std::unique_ptr<RedPixmapSw> _pixmap;
    std::unique_ptr<RedPixmapSw> _invert;
};

// Types 3, 5 and 7: a marker at the hot spot.
class UnsupportedCursor : public NativeCursor {
public:
    explicit UnsupportedCursor(const CursorData& shape)
        : _hot_x(shape.header().hot_spot_x), _hot_y(shape.header().hot_spot_y) {
        LOG_WARN("Unsupported cursor %hu", shape.header().type);
    }

    void draw(RedDrawable& dest, int x, int y, const SpiceRect& area) override {
        // An 8x8 square starting two pixels up and left of the hot spot, with a one-pixel frame in
        // colour 0 just inside it; for a hot spot of (5,5) at x = y = 100 the square covers 103 to
        // 111 and the frame 104 to 110.
        int left = x + _hot_x - 2, top = y + _hot_y - 2;
        fill(dest, SpiceRect{left, top, left + 8, top + 8}, area, 0xF8F1B8);
        // The frame as four lines, each clipped to the area.
        left++;
        top++;
        int right = left + 6, bottom = top + 6;
        fill(dest, SpiceRect{left, top, right, top + 1}, area, 0);
        fill(dest, SpiceRect{left, bottom - 1, right, bottom}, area, 0);
        fill(dest, SpiceRect{left, top, left + 1, bottom}, area, 0);
        fill(dest, SpiceRect{right - 1, top, right, bottom}, area, 0);
    }

private:
    // Each rectangle is cut to the redraw area first, so nothing outside the area is painted and
    // empty parts are skipped.
    static void fill(RedDrawable& dest, const SpiceRect& rect, const SpiceRect& area, rgb32_t color) {
        SpiceRect part;
        if (clip(rect, area, &part)) {
            dest.fill_rect(part, color);
        }
    }

    int _hot_x;
    int _hot_y;
};

}  // namespace

// Returns false for unknown types, leaving *size untouched. Sizes are computed in 64 bits from
// 16-bit sides; e.g. a 32x32 mono shape needs 2 * 4 * 32 = 256 bytes and a 32x32 32-bit shape 32 *
// (4 + 128) = 4224. The 64 added for four-bit shapes is the palette that cursor_color_pixel reads
// after the pixel rows.
bool cursor_data_size(uint16_t type, uint16_t width, uint16_t height, uint64_t* size) {
    uint64_t w = width, h = height, m = mask_row_bytes(w);
    switch (type) {
        case SPICE_CURSOR_TYPE_ALPHA:
            *size = w * 4 * h;
            return true;
        case SPICE_CURSOR_TYPE_MONO:
            *size = 2 * m * h;
            return true;
        case SPICE_CURSOR_TYPE_COLOR4:
            *size = h * (m + (w + 1) / 2) + 64;
            return true;
        case SPICE_CURSOR_TYPE_COLOR8:
            *size = (w + m) * h + 1024;
            return true;
        case SPICE_CURSOR_TYPE_COLOR16:
            *size = h * (m + 2 * w);
            return true;
        case SPICE_CURSOR_TYPE_COLOR24:
            *size = h * (m + 3 * w);
            return true;
        case SPICE_CURSOR_TYPE_COLOR32:
            *size = h * (m + 4 * w);
            return true;
        case kCadCursorType:
            *size = 24;
            return true;
        default:
            return false;
    }
}

CursorData::CursorData(const SpiceCursorHeader& header, std::vector<uint8_t> data)
    : _header(header), _data(std::move(data)) {}

CursorData::~CursorData() {
    // _local is created lazily by local_cursor and holds one reference, released here.
    if (_local) {
        _local->unref();
    }
}

// The type is checked before the sides so that an unknown type reports as such. A shape with a
// zero side needs zero bytes and may come with null data. Only the computed size is copied, so
// extra bytes beyond it are dropped.
CursorData* CursorData::create(const SpiceCursorHeader& header, const uint8_t* data, uint64_t data_size) {
    uint64_t size = 0;
    if (!cursor_data_size(header.type, header.width, header.height, &size)) {
        THROW("invalid cursor type");
    }
    if (header.width > kMaxCursorSide || header.height > kMaxCursorSide) {
        THROW("cursor shape %ux%u too large", header.width, header.height);
    }
    if (data_size < size || (size && !data)) {
        THROW("cursor data of %llu bytes, shape of type %u %ux%u needs %llu", (unsigned long long)data_size,
              header.type, header.width, header.height, (unsigned long long)size);
    }
    return new CursorData(header, std::vector<uint8_t>(data, data + size));
}

CursorData* CursorData::create_cad(uint16_t side, uint16_t hot_spot, const uint8_t record[24]) {
    // Both sides and both hot-spot coordinates come from single values, so the shape is square;
    // the 24-byte record is stored as the data, matching cursor_data_size for this type.
    SpiceCursorHeader header{0, kCadCursorType, side, side, hot_spot, hot_spot};
    return new CursorData(header, std::vector<uint8_t>(record, record + 24));
}

NativeCursor& CursorData::native() {
    // Built on first use and kept for the life of the shape, so later draws reuse the converted
    // pixmaps.
    if (!_native) {
        _native = make_native_cursor(*this);
    }
    return *_native;
}

LocalCursor* CursorData::local_cursor() {
    // If the platform returns null the field stays null and the next call tries again;
    // update_cursor in the display channel throws in that case.
    if (!_local) {
        GuestCursorShape shape{_header.type,       _header.width, _header.height, _header.hot_spot_x,
                               _header.hot_spot_y, _data.data(),  _data.size()};
        _local = Platform::create_local_cursor(shape);
    }
    return _local;
}

std::unique_ptr<NativeCursor> make_native_cursor(const CursorData& shape) {
    const SpiceCursorHeader& h = shape.header();
    if (h.type > kMaxCursorType) {
        THROW("invalid cursor type");
    }
    // Unsupported types are chosen before the empty-size test, so even a zero-sized eight-bit
    // shape gets the hot-spot marker.
    switch (h.type) {
        case SPICE_CURSOR_TYPE_COLOR8:
        case SPICE_CURSOR_TYPE_COLOR24:
        case kCadCursorType:
            return std::unique_ptr<NativeCursor>(new UnsupportedCursor(shape));
        default:
            break;
    }
    // A shape with a zero side has no pixel data, so no pixmap is built for it.
    if (h.width == 0 || h.height == 0) {
        return std::unique_ptr<NativeCursor>(new EmptyCursor());
    }
    // Every type that is neither alpha nor mono and reaches this point is converted by
    // ColorCursor.
    switch (h.type) {
        case SPICE_CURSOR_TYPE_ALPHA:
            return std::unique_ptr<NativeCursor>(new AlphaCursor(shape));
        case SPICE_CURSOR_TYPE_MONO:
            return std::unique_ptr<NativeCursor>(new MonoCursor(shape));
        default:
            return std::unique_ptr<NativeCursor>(new ColorCursor(shape));
    }
}

// Returns the colour of one pixel with the top byte cleared. Sixteen-bit pixels hold 5 bits per
// channel, each moved to the top of its 8-bit field, so 0x7FFF becomes 0xF8F8F8. Four-bit pixels
// keep the left pixel in the high nibble and index the palette after the pixel rows; e.g. column 3
// of a 5-wide row is the low nibble of byte 1.
uint32_t cursor_color_pixel(const CursorData& shape, int row, int column) {
    const SpiceCursorHeader& h = shape.header();
    WireReader pixels = WireReader::over(shape.data().data(), shape.data().size());
    const uint64_t line = uint64_t(row) * color_row_bytes(h.type, h.width);
    switch (h.type) {
        case SPICE_CURSOR_TYPE_COLOR16: {
            pixels.seek(line + uint64_t(column) * 2);
            uint32_t p = pixels.u16();
            return ((p >> 10) & 0x1F) << 19 | ((p >> 5) & 0x1F) << 11 | (p & 0x1F) << 3;
        }
        case SPICE_CURSOR_TYPE_COLOR4: {
            pixels.seek(line + uint64_t(column) / 2);
            uint8_t byte = pixels.u8();
            uint32_t index = column % 2 ? byte & 0x0F : byte >> 4;
            pixels.seek(uint64_t(color_row_bytes(h.type, h.width)) * h.height + index * 4);
            return pixels.u32() & 0xFFFFFF;
        }
        default:
            pixels.seek(line + uint64_t(column) * 4);
            return pixels.u32() & 0xFFFFFF;
    }
}

// ---- Cache ----

void CursorCache::add(uint64_t id, CursorData* shape) {
    // Masking the id keeps the index below BUCKETS; ids sharing those low bits share a bucket,
    // searched linearly.
    std::vector<Entry>& bucket = _buckets[id & (BUCKETS - 1)];
    for (const Entry& entry : bucket) {
        // A second add for an id already stored is logged and ignored: the cached shape stays and
        // the new one gets no reference.
        if (entry.id == id) {
            fprintf(stderr, "%s: %s id %llu, double insert\n", "CursorCache::add", "cursor",
                    (unsigned long long)id);
            return;
        }
    }
    uint64_t bytes = shape->data().size();
    // Shapes that would push the total past MAX_DATA_BYTES are not stored, so get for that id will
    // then throw.
    if (_data_bytes + bytes > MAX_DATA_BYTES) {
        LOG_WARN("cursor cache full (%llu bytes): id %llu not cached", (unsigned long long)_data_bytes,
                 (unsigned long long)id);
        return;
    }
    // The cache takes its own reference, so the caller keeps its own.
    bucket.push_back(Entry{id, shape->ref()});
    _count++;
    _data_bytes += bytes;
}

CursorData* CursorCache::get(uint64_t id) {
    for (const Entry& entry : _buckets[id & (BUCKETS - 1)]) {
        if (entry.id == id) {
            // The caller gets a new reference and must unref it; an unknown id throws rather than
            // returning null.
            return entry.shape->ref();
        }
    }
    THROW("%s id %llu, not found", "cursor", (unsigned long long)id);
}

void CursorCache::remove(uint64_t id) {
    std::vector<Entry>& bucket = _buckets[id & (BUCKETS - 1)];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->id == id) {
            CursorData* shape = it->shape;
            bucket.erase(it);
            _count--;
            // The size is read before unref, which may destroy the shape.
            _data_bytes -= shape->data().size();
            shape->unref();
            return;
        }
    }
    THROW("%s id %llu, not found", "cursor", (unsigned long long)id);
}

void CursorCache::clear() {
    for (std::vector<Entry>& bucket : _buckets) {
        for (const Entry& entry : bucket) {
            entry.shape->unref();
        }
        bucket.clear();
    }
    // Counters are reset together with the buckets, so later adds start from an empty byte budget.
    _count = 0;
    _data_bytes = 0;
}
