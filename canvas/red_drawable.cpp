/*
 * Implements the pixel operations of drawables with GDI and builds a RedPixmap's bitmap. A
 * RedPixmap creates a memory device context, creates a DIB section laid out for its format and
 * selects it into that context. Its pixel pointer, stride and row order then let callers read the
 * pixels directly. Each copy, blend and combine takes this drawable's lock and the source's lock
 * as a pair. Each fill takes only this drawable's lock. Coordinates are shifted by each side's
 * origin before the GDI call.
 */
#include "canvas/red_drawable.h"

#include <cstring>

#include "canvas/raster_types.h"
#include "platform/platform_utils.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/threads.h"

#include <cstdio>

namespace {

// Every PixelsSource reached here carries its recursive mutex in its platform area, so the pair
// lock can reach a source that is not a RedDrawable.
RecurciveMutex& lock_of(const PixelsSource& source) {
    return *source.get_platform_area().lock;
}

// Unpacks 0xRRGGBB into the RGB macro's argument order; for example, 0x112233 becomes RGB(0x11,
// 0x22, 0x33).
COLORREF colorref(rgb32_t color) {
    return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

}  // namespace

// Each drawable gets its own recursive mutex, which every drawing call below locks.
RedDrawable::RedDrawable() {
    _platform.lock = new RecurciveMutex();
}

// Only the four surface formats have a drawable counterpart; A1 is never produced here.
RedDrawable::Format RedDrawable::format_from_surface(uint32_t surface_format) {
    switch (surface_format) {
        case SPICE_SURFACE_FMT_16_555:
            return RGB16_555;
        case SPICE_SURFACE_FMT_32_xRGB:
            return RGB32;
        case SPICE_SURFACE_FMT_16_565:
            return RGB16_565;
        case SPICE_SURFACE_FMT_32_ARGB:
            return ARGB32;
        default:
            THROW("Unsupported RedPixman format");
    }
}

void RedDrawable::copy_pixels(const PixelsSource& src, int src_x, int src_y, const SpiceRect& dest) {
    combine_pixels(src, src_x, src_y, dest, OP_COPY);
}

void RedDrawable::blend_pixels(const PixelsSource& src, int src_x, int src_y, const SpiceRect& dest) {
    // With a constant alpha of 0xFF and AC_SRC_ALPHA, only the per-pixel alpha of the source
    // weighs the blend, so the source must already be premultiplied.
    static const BLENDFUNCTION blend = {AC_SRC_OVER, 0, 0xFF, AC_SRC_ALPHA};
    int width = dest.right - dest.left;
    int height = dest.bottom - dest.top;
    // Destination first, then source, as the two-lock rule requires; the pair is held until the
    // GDI call returns.
    LockPair locks(*_platform.lock, lock_of(src));
    // The same width and height are passed for both sides, so AlphaBlend copies without
    // stretching.
    AlphaBlend(_platform.dc, _origin.x + dest.left, _origin.y + dest.top, width, height,
               src.get_platform_area().dc, src.get_origin().x + src_x, src.get_origin().y + src_y, width,
               height, blend);
}

void RedDrawable::combine_pixels(const PixelsSource& src, int src_x, int src_y, const SpiceRect& dest,
                                 int op) {
    // SRCCOPY copies the source, SRCAND ANDs it into the destination and SRCINVERT XORs it in; an
    // unknown op throws before any lock is taken.
    DWORD rop;
    switch (op) {
        case OP_COPY:
            rop = SRCCOPY;
            break;
        case OP_AND:
            rop = SRCAND;
            break;
        case OP_XOR:
            rop = SRCINVERT;
            break;
        default:
            THROW("invalid op %d", op);
    }
    LockPair locks(*_platform.lock, lock_of(src));
    BitBlt(_platform.dc, _origin.x + dest.left, _origin.y + dest.top, dest.right - dest.left,
           dest.bottom - dest.top, src.get_platform_area().dc, src.get_origin().x + src_x,
           src.get_origin().y + src_y, rop);
}

void RedDrawable::fill_rect(const SpiceRect& rect, rgb32_t color) {
    RECT area = {rect.left + _origin.x, rect.top + _origin.y, rect.right + _origin.x,
                 rect.bottom + _origin.y};
    // The brush is made before the lock, so the lock covers only the GDI drawing call. The brush
    // is deleted right after, so each call creates and frees its own brush.
    HGDIOBJ brush = CreateSolidBrush(colorref(color));
    Lock lock(*_platform.lock);
    FillRect(_platform.dc, &area, (HBRUSH)brush);
    delete_gdi_object(&brush);
}

void RedDrawable::frame_rect(const SpiceRect& rect, rgb32_t color) {
    RECT area = {rect.left + _origin.x, rect.top + _origin.y, rect.right + _origin.x,
                 rect.bottom + _origin.y};
    HGDIOBJ brush = CreateSolidBrush(colorref(color));
    Lock lock(*_platform.lock);
    // FrameRect paints a border one logical unit wide inside the rectangle, not its interior.
    FrameRect(_platform.dc, &area, (HBRUSH)brush);
    delete_gdi_object(&brush);
}

// Every format other than the 16-bit ones and A1 is 32 bits, which covers both ARGB32 and RGB32.
int RedPixmap::bits_per_pixel(Format format) {
    switch (format) {
        case RGB16_555:
        case RGB16_565:
            return 16;
        case A1:
            return 1;
        default:
            return 32;
    }
}

// The stride rounds each row up to whole 32-bit words, as DIB rows require. For example, 3 pixels
// at 16 bits give (48 + 31) >> 5 = 2 words, which is 8 bytes. The product is taken in 64 bits so
// wide rows do not overflow first.
RedPixmap::RedPixmap(int width, int height, Format format, bool top_down, bool cleared)
    : _format(format),
      _width(width),
      _height(height),
      _stride((int)((((int64_t)width * bits_per_pixel(format) + 31) >> 5) * 4)),
      _top_down(top_down),
      _data(NULL) {
    // The union leaves room for 256 colour-table entries after the header, enough for the bitfield
    // masks or the A1 palette; zeroing it gives defaults for every unset field.
    union {
        BITMAPINFO info;
        uint8_t bytes[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)];
    } block;
    memset(&block, 0, sizeof(block));
    BITMAPINFOHEADER& header = block.info.bmiHeader;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    // A negative height makes the DIB top-down, with row 0 first in memory.
    header.biHeight = top_down ? -height : height;
    header.biPlanes = 1;
    header.biBitCount = (WORD)bits_per_pixel(format);
    RGBQUAD* colors = block.info.bmiColors;
    // 565 is not the default 16-bit layout, so its red, green and blue masks go where the colour
    // table would be, under BI_BITFIELDS.
    if (format == RGB16_565) {
        header.biCompression = BI_BITFIELDS;
        DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
        memcpy(colors, masks, sizeof(masks));
    } else {
        header.biCompression = BI_RGB;
    }
    // A1 gets a two-entry palette: index 0 is black and index 1 is white.
    if (format == A1) {
        colors[0] = RGBQUAD{0, 0, 0, 0};
        colors[1] = RGBQUAD{0xFF, 0xFF, 0xFF, 0};
    }
    _platform.dc = create_compatible_dc();
    void* bits = NULL;
    // Either call fills bits with the pixel pointer. The cleared path gives zeroed pixels, and the
    // other path gives pixels the owner must write before reading.
    HBITMAP bitmap = cleared ? CreateDIBSection(_platform.dc, &block.info, DIB_RGB_COLORS, &bits, NULL, 0)
                             : KtwCreateDIBSectionUncleared(_platform.dc, &block.info, DIB_RGB_COLORS, &bits);
    if (!bitmap) {
        // The constructor throws, so the destructor will not run; the device context is released
        // here instead.
        release_dc(&_platform.dc);
        THROW("create compatible bitmap failed");
    }
    _data = (uint8_t*)bits;
    // The bitmap that was selected before is kept so the destructor can put it back.
    _platform.prev_bitmap = (HBITMAP)SelectObject(_platform.dc, bitmap);
}

RedPixmap::~RedPixmap() {
    // Selecting the previous bitmap back hands out the DIB section, which can then be deleted
    // before the device context is released.
    HGDIOBJ bitmap = SelectObject(_platform.dc, _platform.prev_bitmap);
    delete_gdi_object(&bitmap);
    release_dc(&_platform.dc);
}

bool RedPixmap::equal(const RedPixmap& other, const SpiceRect& area) const {
    spice_debug("l:%d r:%d t:%d b:%d", area.left, area.right, area.top, area.bottom);
    if (_format != RGB32 || other._format != RGB32 || _width != other._width || _height != other._height ||
        area.left < 0 || area.top < 0 || area.right > _width || area.bottom > _height) {
        return false;
    }
    auto row = [](const RedPixmap& pixmap, int y) {
        int line = pixmap._top_down ? y : pixmap._height - 1 - y;
        return pixmap._data + int64_t(line) * pixmap._stride;
    };
    // Pixels are visited column by column, and only bytes 0 to 2 are compared, so the fourth byte
    // never makes pixmaps differ.
    for (int x = area.left; x < area.right; x++) {
        for (int y = area.top; y < area.bottom; y++) {
            const uint8_t* a = row(*this, y) + int64_t(x) * 4;
            const uint8_t* b = row(other, y) + int64_t(x) * 4;
            for (int i = 0; i < 3; i++) {
                if (a[i] != b[i]) {
                    // The size printed is measured from the area's top-left corner to the pixmap's
                    // edges, not the area's own size.
                    fprintf(stderr, "%s: equal fails at (+%d+%d) +%d+%d:%d in %dx%d\n", "RedPixmap::equal",
                            area.left, area.top, x - area.left, y - area.top, i, _width - area.left,
                            _height - area.top);
                    fflush(stderr);
                    return false;
                }
            }
        }
    }
    return true;
}
