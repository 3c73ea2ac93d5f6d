/*
 * Draws the server's display commands onto a pixmap's device context with GDI, for canvases whose
 * ops table is gdi_canvas_ops. Draws that use images or pattern brushes fetch them first. They
 * then take the pixmap's lock, select the clip and brush into the DC, and blit. Another GDI canvas
 * used as a source is read through its own DC under its own lock, which is taken after this
 * canvas's lock. A DIB-backed image is read under its record's mutex. Text is painted into a
 * 32-bit premultiplied DIB and alpha-blended, and solid-brush strings are kept for reuse.
 * Composites run through pixman over the DC's DIB. gdi_canvas_ops_init must run before
 * gdi_canvas_new.
 */
#include "canvas/gdi_canvas.h"

#include <pixman.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "canvas/canvas_utils.h"
#include "canvas/image_refs.h"
#include "canvas/pixman_utils.h"
#include "runtime/log.h"
#include "runtime/peer_check.h"
#include "runtime/threads.h"

namespace {

struct DcBitmap;
struct GlyphString;

// Derives from SpiceCanvas so that gdi() can cast. A canvas is recognised as one of these only by
// its ops pointer, through is_gdi_canvas.
struct GdiCanvas : SpiceCanvas {
    // Borrowed: gdi_canvas_destroy deletes base.dc, the memory DC made in gdi_canvas_new, but
    // never this one.
    HDC dc;                // the pixmap's device context
    RecurciveMutex* lock;  // the pixmap's drawable lock
    void* reserved;        // stays null
    // The 32-bit DIB glyph strings are painted in, kept from one string to the next (display channel thread).
    std::unique_ptr<DcBitmap> glyphs;
    // Size and pixel address of glyphs. A string uses that DIB when neither of its sides is
    // larger; otherwise a bigger or separate DIB is made.
    int glyphs_width = 0;
    int glyphs_height = 0;
    uint8_t* glyph_bits = nullptr;
    // Strings of a solid brush painted before, most recently used last (display channel thread).
    std::vector<std::unique_ptr<GlyphString>> glyph_strings;
};

// Unchecked cast. Callers that may hold another kind of canvas test is_gdi_canvas first, as the
// source and pattern readers below do.
GdiCanvas* gdi(SpiceCanvas* canvas) {
    return static_cast<GdiCanvas*>(canvas);
}

// Filled once by gdi_canvas_ops_init; its address is what is_gdi_canvas compares against.
SpiceCanvasOps gdi_canvas_ops;
// gdi_canvas_new refuses to make a canvas while this is still true.
bool need_init = true;  // main thread, before any canvas exists

// Drops an image reference through canvas_image_unref when an ImagePtr goes out of scope, so every
// early return below releases what it fetched.
struct ImageUnref {
    void operator()(pixman_image_t* image) const { canvas_image_unref(image); }
};
using ImagePtr = std::unique_ptr<pixman_image_t, ImageUnref>;
using LockPtr = std::unique_ptr<Lock>;

// Low words of the published ternary raster-operation codes, by truth table.
const uint16_t ROP3_LOW_WORDS[256] = {
    0x0042, 0x0289, 0x0C89, 0x00AA, 0x0C88, 0x00A9, 0x0865, 0x02C5, 0x0F08, 0x0245, 0x0329, 0x0B2A, 0x0324,
    0x0B25, 0x08A5, 0x0001, 0x0C85, 0x00A6, 0x0868, 0x02C8, 0x0869, 0x02C9, 0x5CCA, 0x1D54, 0x0D59, 0x1CC8,
    0x06C5, 0x0768, 0x06CA, 0x0766, 0x01A5, 0x0385, 0x0F09, 0x0248, 0x0326, 0x0B24, 0x0D55, 0x1CC5, 0x06C8,
    0x1868, 0x0369, 0x16CA, 0x0CC9, 0x1D58, 0x0784, 0x060A, 0x064A, 0x0E2A, 0x032A, 0x0B28, 0x0688, 0x0008,
    0x06C4, 0x1864, 0x01A8, 0x0388, 0x078A, 0x0604, 0x0644, 0x0E24, 0x004A, 0x18A4, 0x1B24, 0x00EA, 0x0F0A,
    0x0249, 0x0D5D, 0x1CC4, 0x0328, 0x0B29, 0x06C6, 0x076A, 0x0368, 0x16C5, 0x0789, 0x0605, 0x0CC8, 0x1954,
    0x0645, 0x0E25, 0x0325, 0x0B26, 0x06C9, 0x0764, 0x08A9, 0x0009, 0x01A9, 0x0389, 0x0785, 0x0609, 0x0049,
    0x18A9, 0x0649, 0x0E29, 0x1B29, 0x00E9, 0x0365, 0x16C6, 0x0786, 0x0608, 0x0788, 0x0606, 0x0046, 0x18A8,
    0x58A6, 0x0145, 0x01E9, 0x178A, 0x01E8, 0x1785, 0x1E28, 0x0C65, 0x0CC5, 0x1D5C, 0x0648, 0x0E28, 0x0646,
    0x0E26, 0x1B28, 0x00E6, 0x01E5, 0x1786, 0x1E29, 0x0C68, 0x1E24, 0x0C69, 0x0955, 0x03C9, 0x03E9, 0x0975,
    0x0C49, 0x1E04, 0x0C48, 0x1E05, 0x17A6, 0x01C5, 0x00C6, 0x1B08, 0x0E06, 0x0666, 0x0E08, 0x0668, 0x1D7C,
    0x0CE5, 0x0C45, 0x1E08, 0x17A9, 0x01C4, 0x17AA, 0x01C9, 0x0169, 0x588A, 0x1888, 0x0066, 0x0709, 0x07A8,
    0x0704, 0x07A6, 0x16E6, 0x0345, 0x00C9, 0x1B05, 0x0E09, 0x0669, 0x1885, 0x0065, 0x0706, 0x07A5, 0x03A9,
    0x0189, 0x0029, 0x0889, 0x0744, 0x06E9, 0x0B06, 0x0229, 0x0E05, 0x0665, 0x1974, 0x0CE8, 0x070A, 0x07A9,
    0x16E9, 0x0348, 0x074A, 0x06E6, 0x0B09, 0x0226, 0x1CE4, 0x0D7D, 0x0269, 0x08C9, 0x00CA, 0x1B04, 0x1884,
    0x006A, 0x0E04, 0x0664, 0x0708, 0x07AA, 0x03A8, 0x0184, 0x0749, 0x06E4, 0x0020, 0x0888, 0x0B08, 0x0224,
    0x0E0A, 0x066A, 0x0705, 0x07A4, 0x1D78, 0x0CE9, 0x16EA, 0x0349, 0x0745, 0x06E8, 0x1CE9, 0x0D75, 0x0B04,
    0x0228, 0x0268, 0x08C8, 0x03A5, 0x0185, 0x0746, 0x06EA, 0x0748, 0x06E5, 0x1CE8, 0x0D79, 0x1D74, 0x5CE6,
    0x02E9, 0x0849, 0x02E8, 0x0848, 0x0086, 0x0A08, 0x0021, 0x0885, 0x0B05, 0x022A, 0x0B0A, 0x0225, 0x0265,
    0x08C5, 0x02E5, 0x0845, 0x0089, 0x0A09, 0x008A, 0x0A0A, 0x02A9, 0x0062,
};

// ---- device contexts with bitmaps ----

// A memory device context with a bitmap selected; deselects, deletes the DC and (when it made it) the bitmap.
struct DcBitmap {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    // The object the DC held before the bitmap went in. Putting it back before DeleteDC leaves the
    // bitmap selected nowhere, which GDI requires before the bitmap can be deleted.
    HGDIOBJ previous = nullptr;
    // Set only for bitmaps made here; a bitmap borrowed through select() is never deleted.
    bool owns_bitmap = false;

    DcBitmap() = default;
    DcBitmap(const DcBitmap&) = delete;
    DcBitmap& operator=(const DcBitmap&) = delete;
    ~DcBitmap() { reset(); }
    // The order matters: deselect, delete the DC, then delete an owned bitmap. Afterwards every
    // member is cleared, so the object can be filled again and a second reset does nothing.
    void reset() {
        if (dc) {
            if (previous) {
                SelectObject(dc, previous);
            }
            DeleteDC(dc);
        }
        if (owns_bitmap && bitmap) {
            DeleteObject(bitmap);
        }
        dc = nullptr;
        bitmap = nullptr;
        previous = nullptr;
        owns_bitmap = false;
    }
    // Selects a bitmap someone else owns into a new memory DC.
    bool select(HBITMAP borrowed) {
        // If SelectObject fails, the new DC stays in dc for reset to delete, while bitmap stays
        // null so nothing of the owner's is touched.
        dc = CreateCompatibleDC(nullptr);
        if (!dc) {
            peer_warning("create_compatible_dc() failed");
            return false;
        }
        previous = SelectObject(dc, borrowed);
        if (!previous) {
            return false;
        }
        bitmap = borrowed;
        return true;
    }
};

// Mirrors a byte in three swaps (nibbles, then pairs, then single bits): 0x01 becomes 0x80 and
// 0x06 becomes 0x60.
uint8_t reverse_bits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// A new DIB section in a memory DC with the image's pixels: 32 bits for depths 24 and 32, 16 (5-6-5 masks for
// r5g6b5), 8 with a grey table, 1 with black and white (pixman's one-bit rows hold the leftmost pixel in the
// lowest bit, a DIB's in the highest, so each byte is turned round).
bool create_bitmap(pixman_image_t* image, DcBitmap* out) {
    const int width = pixman_image_get_width(image);
    const int height = pixman_image_get_height(image);
    const int stride = pixman_image_get_stride(image);
    const pixman_format_code_t format = pixman_image_get_format(image);
    const uint8_t* pixels = reinterpret_cast<const uint8_t*>(pixman_image_get_data(image));
    // An image without its own bits gives a null data pointer and is refused.
    if (width <= 0 || height <= 0 || !pixels) {
        return false;
    }
    int bits;
    // The DIB depth follows pixman's depth, not its bpp: x8r8g8b8 has depth 24 and is stored at 32
    // bits, and depth 15 is stored at 16.
    switch (pixman_image_get_depth(image)) {
        case 1:
            bits = 1;
            break;
        case 8:
            bits = 8;
            break;
        case 15:
        case 16:
            bits = 16;
            break;
        case 24:
        case 32:
            bits = 32;
            break;
        default:
            spice_warn_if_reached();
            return false;
    }
    // Room for 256 colour entries, used by the grey table and by the three r5g6b5 masks.
    union {
        BITMAPINFO info;
        uint8_t bytes[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)];
    } block;
    memset(&block, 0, sizeof(block));
    BITMAPINFOHEADER& header = block.info.bmiHeader;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    // A positive stride puts row 0 lowest in memory, which is a top-down DIB's layout (negative
    // height). A negative stride matches a bottom-up DIB.
    header.biHeight = stride >= 0 ? -height : height;
    header.biPlanes = 1;
    header.biBitCount = WORD(bits);
    header.biCompression = BI_RGB;
    RGBQUAD* colors = block.info.bmiColors;
    if (format == PIXMAN_r5g6b5) {
        header.biCompression = BI_BITFIELDS;
        const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
        memcpy(colors, masks, sizeof(masks));
    } else if (bits == 1) {
        // Entry 0 stays black from the memset, so a set bit shows white and a clear bit black.
        colors[1] = RGBQUAD{0xFF, 0xFF, 0xFF, 0};
    } else if (bits == 8) {
        // Grey ramp: an a8 value v shows as grey v.
        for (int i = 0; i < 256; i++) {
            colors[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
        }
    }
    // On any failure, out keeps what was made so far, and the caller's DcBitmap frees it.
    out->dc = CreateCompatibleDC(nullptr);
    if (!out->dc) {
        peer_warning("create_compatible_dc() failed");
        return false;
    }
    void* dib_bits = nullptr;
    out->bitmap = CreateDIBSection(out->dc, &block.info, DIB_RGB_COLORS, &dib_bits, nullptr, 0);
    if (!out->bitmap) {
        peer_warning("Unable to CreateDIBSection");
        return false;
    }
    out->owns_bitmap = true;
    out->previous = SelectObject(out->dc, out->bitmap);
    // DIB rows are padded to 4 bytes, as in format_stride: a 1-bit row of width 33 takes 8 bytes,
    // and an 8-bit row of width 5 takes 8.
    const size_t dib_row = bits == 1    ? size_t((int64_t(width) + 31) >> 5) * 4
                           : bits == 8  ? size_t((int64_t(width) + 3) & ~int64_t(3))
                           : bits == 16 ? size_t((2 * int64_t(width) + 3) & ~int64_t(3))
                                        : size_t(4) * size_t(width);
    // Copies only what both rows hold, so a pixman row with more padding than the DIB row does not
    // overrun it, and a shorter one is not overread.
    const size_t row_bytes = std::min(dib_row, size_t(std::abs(int64_t(stride))));
    // Rows in memory order: a bottom-up DIB's first row in memory is its bottom row, as the image's is.
    const uint8_t* src_first = stride >= 0 ? pixels : pixels + ptrdiff_t(stride) * (height - 1);
    // With a negative stride, pixels points at the top row, which is highest in memory, so the
    // walk starts stride x (height - 1) from it. Height 3 and stride -40 start at pixels - 80, the
    // bottom row.
    const size_t src_step = size_t(std::abs(int64_t(stride)));
    uint8_t* dest = static_cast<uint8_t*>(dib_bits);
    for (int y = 0; y < height; y++) {
        uint8_t* row = dest + dib_row * size_t(y);
        memcpy(row, src_first + src_step * size_t(y), row_bytes);
        // Turns pixman's lowest-bit-first order into the DIB's highest-bit-first order. Padding
        // bits in the last byte are turned too, but no pixel lies there.
        if (bits == 1) {
            for (size_t i = 0; i < row_bytes; i++) {
                row[i] = reverse_bits(row[i]);
            }
        }
    }
    return true;
}

// ---- clip, scale mode, colours, brushes ----

// Selects the region into the DC as one rectangle list.
void select_region(HDC dc, const pixman_region32_t* region) {
    // Builds an RGNDATA block in one byte vector: the header, then count RECTs, each box copied as
    // it is.
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(const_cast<pixman_region32_t*>(region), &count);
    std::vector<uint8_t> block(sizeof(RGNDATAHEADER) + size_t(count) * sizeof(RECT));
    RGNDATAHEADER header = {};
    header.dwSize = sizeof(RGNDATAHEADER);
    header.iType = RDH_RECTANGLES;
    header.nCount = DWORD(count);
    header.nRgnSize = DWORD(size_t(count) * sizeof(RECT));
    const pixman_box32_t* extents = pixman_region32_extents(const_cast<pixman_region32_t*>(region));
    header.rcBound = RECT{extents->x1, extents->y1, extents->x2, extents->y2};
    memcpy(block.data(), &header, sizeof(header));
    for (int i = 0; i < count; i++) {
        const RECT rect = {boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
        memcpy(block.data() + sizeof(RGNDATAHEADER) + size_t(i) * sizeof(RECT), &rect, sizeof(rect));
    }
    // An empty region gives count 0 and a header with no rectangles.
    HRGN combined =
        ExtCreateRegion(nullptr, DWORD(block.size()), reinterpret_cast<const RGNDATA*>(block.data()));
    if (!combined) {
        peer_warning("Unable to CreateRectRgn");
        return;
    }
    if (SelectClipRgn(dc, combined) == RGN_ERROR) {
        peer_warning("Unable to SelectClipRgn");
    }
    // SelectClipRgn keeps its own copy of the region, so this handle is freed once it has been
    // selected.
    DeleteObject(combined);
}

// The device context's clip: the message's rectangles within the bounding box and the canvas region (the
// whole canvas, or an open group's region), as in the software back end. A list without rectangles leaves
// nothing to draw.
void set_clip(GdiCanvas* canvas, SpiceClip* clip, const SpiceRect* bbox) {
    // Starts from the bounding box. An empty or inverted box gives an empty region, so nothing is
    // drawn whatever the clip holds.
    pixman_region32_t region;
    if (bbox->left < bbox->right && bbox->top < bbox->bottom) {
        const pixman_box32_t box = {bbox->left, bbox->top, bbox->right, bbox->bottom};
        pixman_region32_init_with_extents(&region, &box);
    } else {
        pixman_region32_init(&region);
    }
    // Other clip types are reported, but the region still goes to canvas_clip_pixman.
    if (clip->type != SPICE_CLIP_TYPE_NONE && clip->type != SPICE_CLIP_TYPE_RECTS) {
        spice_warn_if_reached();
    }
    canvas_clip_pixman(&canvas->base, &region, clip);
    select_region(canvas->dc, &region);
    // The DC holds its own region by now, so the pixman one is released.
    pixman_region32_fini(&region);
}

// Returns false for an unknown mode, which makes draw_image give up before anything is drawn.
// HALFTONE averages pixels for interpolate; COLORONCOLOR drops pixels for nearest.
bool set_scale_mode(GdiCanvas* canvas, uint8_t scale_mode) {
    if (scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE) {
        SetStretchBltMode(canvas->dc, HALFTONE);
    } else if (scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST) {
        SetStretchBltMode(canvas->dc, COLORONCOLOR);
    } else {
        peer_warning("Unknown ScaleMode");
        return false;
    }
    return true;
}

// The Windows colour of a brush colour, which the server gives in the canvas's pixel format.
COLORREF gdi_colorref(GdiCanvas* canvas, uint32_t color) {
    // Each channel is widened by repeating its top bits in the low bits, so full scale stays full.
    // The 5-6-5 value 0xFFFF gives RGB(255,255,255), and 0x8410 gives RGB(132,136,132).
    if (canvas->base.format == SPICE_SURFACE_FMT_16_565) {
        // Five-six-five: green has six bits, where the shift and mask of 16-bit canvases would read five.
        const uint32_t r = (color >> 11) & 31, g = (color >> 5) & 63, b = color & 31;
        return RGB((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
    }
    const uint32_t shift = canvas->base.color_shift;
    const uint32_t mask = canvas->base.color_mask;
    // Other formats are read as three fields of color_shift bits under color_mask, with blue
    // lowest. 5-bit fields are widened like the 565 ones, so 31 becomes 255.
    uint32_t b = color & mask, g = (color >> shift) & mask, r = (color >> (2 * shift)) & mask;
    if (shift == 5) {
        r = (r << 3) | (r >> 2);
        g = (g << 3) | (g >> 2);
        b = (b << 3) | (b >> 2);
    }
    return RGB(r, g, b);
}

// Differences are taken in 64 bits. left = INT32_MIN with right = INT32_MAX spans 2^32 - 1 and is
// refused, as are empty and inverted rectangles, so callers draw nothing for them.
bool rect_size(const SpiceRect& rect, int* width, int* height) {
    const int64_t w = int64_t(rect.right) - rect.left;
    const int64_t h = int64_t(rect.bottom) - rect.top;
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) {
        return false;
    }
    *width = int(w);
    *height = int(h);
    return true;
}

// A brush made for one draw and selected into the canvas's DC; the previous brush goes back at the end. A
// pattern that is another GDI canvas's pixels is read under that canvas's lock.
class BrushSelection {
public:
    // Before the canvas lock: a pattern image is fetched. The brush goes into target, by default the canvas's
    // device context.
    BrushSelection(GdiCanvas* canvas, SpiceBrush* brush, HDC target = nullptr)
        : canvas_(canvas), brush_(brush), dc_(target ? target : canvas->dc) {
        // Only patterns need anything fetched. A pattern from another GDI canvas is kept as that
        // canvas, to be read from its DC later. Another canvas's surface is copied out by its
        // get_image; any other pattern is decoded. A null image leaves image_ empty, and select()
        // then fails.
        if (brush->type != SPICE_BRUSH_TYPE_PATTERN) {
            return;
        }
        SpiceCanvas* surface = canvas_surface_of_image(&canvas->base, brush->u.pattern.pat);
        if (is_gdi_canvas(surface)) {
            pattern_canvas_ = gdi(surface);
        } else if (surface) {
            image_.reset(surface->ops->get_image(surface, 0));
        } else if (brush->u.pattern.pat) {
            image_.reset(canvas_get_image(&canvas->base, brush->u.pattern.pat, 0));
        }
    }
    // The old brush goes back in before the new one is deleted, so the DC never holds a deleted
    // object. pattern_lock_ and image_ are released after this body, along with the other members.
    ~BrushSelection() {
        if (previous_) {
            SelectObject(dc_, previous_);
        }
        if (handle_) {
            DeleteObject(handle_);
        }
    }
    BrushSelection(const BrushSelection&) = delete;
    BrushSelection& operator=(const BrushSelection&) = delete;

    // Under the canvas lock: makes and selects the brush. False when there is none or it cannot be made.
    bool select() {
        switch (brush_->type) {
            case SPICE_BRUSH_TYPE_SOLID:
                handle_ = CreateSolidBrush(gdi_colorref(canvas_, brush_->u.color));
                if (!handle_) {
                    peer_warning("CreateSolidBrush failed");
                    return false;
                }
                break;
            case SPICE_BRUSH_TYPE_PATTERN: {
                if (pattern_canvas_) {
                    // The other canvas's lock stays held in pattern_lock_ until this selection is
                    // destroyed.
                    pattern_lock_.reset(new Lock(*pattern_canvas_->lock));
                    HBITMAP bitmap = GetCurrentObject(pattern_canvas_->dc, OBJ_BITMAP);
                    if (!bitmap) {
                        peer_warning("GetCurrentObject failed");
                        return false;
                    }
                    handle_ = CreatePatternBrush(bitmap);
                } else {
                    if (!image_) {
                        return false;
                    }
                    // A temporary DIB copy of the image, freed when this block ends.
                    DcBitmap temp;
                    if (!create_bitmap(image_.get(), &temp)) {
                        peer_warning("create_bitmap failed");
                        return false;
                    }
                    handle_ = CreatePatternBrush(temp.bitmap);
                }
                if (!handle_) {
                    peer_warning("CreatePatternBrush failed");
                    return false;
                }
                // The brush position becomes the pattern's origin on the target DC, so the
                // pattern's phase follows the message.
                if (!SetBrushOrgEx(dc_, brush_->u.pattern.pos.x, brush_->u.pattern.pos.y, nullptr)) {
                    peer_warning("SetBrushOrgEx failed");
                    return false;
                }
                break;
            }
            // No brush gives false. draw_image accepts this for this brush type only, and
            // draw_fill never reaches it.
            case SPICE_BRUSH_TYPE_NONE:
                return false;
            default:
                spice_warn_if_reached();
                return false;
        }
        // A null previous means the brush was not selected; the destructor still deletes handle_.
        previous_ = SelectObject(dc_, handle_);
        return previous_ != nullptr;
    }

private:
    GdiCanvas* canvas_;
    SpiceBrush* brush_;
    HDC dc_;
    GdiCanvas* pattern_canvas_ = nullptr;
    ImagePtr image_;
    LockPtr pattern_lock_;
    HGDIOBJ handle_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

// The message's mask as a monochrome bitmap, always a copy in GDI's bit order. A mask that cannot be read
// leaves nothing to draw, as in the software back end: drawing unmasked would paint what the mask hides.
struct MaskBitmap {
    DcBitmap bits;
    SpicePoint pos = {0, 0};
    // present means the message has a mask. failed means it has one that cannot be used, and
    // callers then return without drawing.
    bool present = false;
    bool failed = false;

    MaskBitmap(GdiCanvas* canvas, SpiceQMask* mask) {
        if (!mask->bitmap) {
            return;
        }
        present = true;
        pos = mask->pos;
        ImagePtr image(canvas_get_mask(&canvas->base, mask, nullptr));
        // Only one-bit masks qualify. create_bitmap turns them into a monochrome DIB in GDI's bit
        // order, as MaskBlt needs.
        if (!image || pixman_image_get_format(image.get()) != PIXMAN_a1 ||
            !create_bitmap(image.get(), &bits)) {
            peer_check_failed("mask image != NULL");
            failed = true;
        }
    }
};

// Draws the source rectangle of src_dc onto the destination rectangle of dest_dc with a ternary code; with a
// mask, unscaled, and the destination kept where the mask is 0.
void gdi_draw_bitmap(const SpiceRect& dest, uint8_t rop3, const SpiceRect& src, HDC dest_dc, HDC src_dc,
                     const MaskBitmap* mask) {
    int width, height, src_width, src_height;
    if (!rect_size(dest, &width, &height)) {
        return;
    }
    // The 8-bit truth table widened into the 32-bit operation code that GDI takes.
    const DWORD code = gdi_rop3_code(rop3);
    if (mask && mask->present) {
        // MaskBlt does not scale, so the source is read at the destination's size from src.left,
        // src.top. MAKEROP4 applies code where the mask bit is 1 and the second code where it is
        // 0. That second code's 0xAA byte is D, the destination's truth table, so those pixels
        // stay as they are.
        if (!MaskBlt(dest_dc, dest.left, dest.top, width, height, src_dc, src.left, src.top,
                     mask->bits.bitmap, mask->pos.x, mask->pos.y, MAKEROP4(code, 0x00AA0029))) {
            peer_warning("MaskBlt failed");
        }
        return;
    }
    if (!rect_size(src, &src_width, &src_height)) {
        peer_warning("bad source area");
        return;
    }
    // Equal sizes are copied; otherwise StretchBlt scales using the DC's stretch mode. For fills
    // and constants dest_dc is src_dc, and their codes read no source.
    if (src_width == width && src_height == height) {
        if (!BitBlt(dest_dc, dest.left, dest.top, width, height, src_dc, src.left, src.top, code)) {
            peer_warning("BitBlt failed");
        }
    } else if (!StretchBlt(dest_dc, dest.left, dest.top, width, height, src_dc, src.left, src.top, src_width,
                           src_height, code)) {
        peer_warning("StretchBlt failed");
    }
}

// The source of an image draw, readable through a device context: another GDI canvas (under its lock), a
// DIB-backed image (under its mutex) or a temporary DIB copy of the image.
class ImageSource {
public:
    // Before the canvas lock.
    ImageSource(GdiCanvas* canvas, SpiceImage* image, bool keep_format) {
        // A GDI canvas is only noted here and read in place under its lock later. Any other source
        // is fetched now as a pixman image, with keep_format passed on for decoded images only. A
        // failed fetch is reported, and ok() is then false.
        SpiceCanvas* surface = canvas_surface_of_image(&canvas->base, image);
        if (is_gdi_canvas(surface)) {
            surface_ = gdi(surface);
            return;
        }
        if (surface) {
            image_.reset(surface->ops->get_image(surface, 0));
        } else if (image) {
            image_.reset(canvas_get_image(&canvas->base, image, keep_format));
        }
        if (!image_) {
            peer_check_failed("src_image != NULL");
        }
    }
    // The borrowed DIB leaves its DC before the mutex is released, so the next holder finds it
    // selected nowhere. The other canvas's lock and the image reference are released afterwards,
    // with the members.
    ~ImageSource() {
        bits_.reset();
        if (mutex_) {
            ReleaseMutex(mutex_);
        }
    }
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    bool ok() const { return surface_ || image_; }
    GdiCanvas* surface() const { return surface_; }
    // a8r8g8b8 pixels: alpha to blend by.
    bool image_has_alpha() const { return image_ && pixman_image_get_depth(image_.get()) == 32; }

    // Under the canvas lock: the DC to read from, or null.
    HDC select() {
        if (surface_) {
            surface_lock_.reset(new Lock(*surface_->lock));
            return surface_->dc;
        }
        if (!image_) {
            return nullptr;
        }
        // An image made by dib_surface_create is drawn straight from its own bitmap, held under
        // its mutex until this object goes. If the bitmap cannot be selected, the mutex is
        // released and a copy is made instead, as for any image without a DIB.
        PixmanData* data = static_cast<PixmanData*>(pixman_image_get_destroy_data(image_.get()));
        if (data && data->bitmap && data->mutex &&
            WaitForSingleObject(data->mutex, INFINITE) == WAIT_OBJECT_0) {
            mutex_ = data->mutex;
            if (bits_.select(data->bitmap)) {
                return bits_.dc;
            }
            bits_.reset();
            ReleaseMutex(mutex_);
            mutex_ = nullptr;
        }
        if (!create_bitmap(image_.get(), &bits_)) {
            peer_warning("create_bitmap failed");
            return nullptr;
        }
        return bits_.dc;
    }

private:
    GdiCanvas* surface_ = nullptr;
    ImagePtr image_;
    LockPtr surface_lock_;
    DcBitmap bits_;
    HANDLE mutex_ = nullptr;
};

// Every pixel is the ternary operation of the brush (when brush is given), the image's source area (scaled
// to bbox when the sizes differ and no mask is given) and the destination.
void draw_image(GdiCanvas* canvas, SpiceRect* bbox, SpiceClip* clip, SpiceImage* image,
                const SpiceRect& src_area, SpiceBrush* brush, uint8_t scale_mode, SpiceQMask* mask,
                uint8_t rop3) {
    // Source and brush are fetched before the canvas lock; the mask is fetched after it.
    ImageSource src(canvas, image, false);
    if (!src.ok()) {
        return;
    }
    std::unique_ptr<BrushSelection> selection;
    if (brush) {
        selection.reset(new BrushSelection(canvas, brush));
    }
    Lock lock(*canvas->lock);
    MaskBitmap mask_bitmap(canvas, mask);
    if (mask_bitmap.failed) {
        return;
    }
    // A failed brush selection ends the draw, except for a brush of type none, which draws with no
    // brush selected.
    if (selection && !selection->select() && brush->type != SPICE_BRUSH_TYPE_NONE) {
        return;
    }
    if (!set_scale_mode(canvas, scale_mode)) {
        return;
    }
    set_clip(canvas, clip, bbox);
    // Selected last, under the canvas lock, so another canvas's lock is always taken after this
    // one's.
    HDC src_dc = src.select();
    if (src_dc) {
        gdi_draw_bitmap(*bbox, rop3, src_area, canvas->dc, src_dc, &mask_bitmap);
    }
}

// ---- the draw operations ----

void gdi_canvas_draw_copy(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceCopy* copy) {
    // Uses source and destination only. draw_blend also goes through this function (see
    // gdi_canvas_ops_init).
    draw_image(gdi(spice_canvas), bbox, clip, copy->src_bitmap, copy->src_area, nullptr, copy->scale_mode,
               &copy->mask, gdi_calc_rop3(copy->rop_descriptor, false));
}

void gdi_canvas_draw_opaque(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip,
                            SpiceOpaque* opaque) {
    // Without a brush only the source is put, as in the software back end.
    const uint8_t rop3 =
        opaque->brush.type == SPICE_BRUSH_TYPE_NONE ? 0xCC : gdi_opaque_rop3(opaque->rop_descriptor);
    draw_image(gdi(spice_canvas), bbox, clip, opaque->src_bitmap, opaque->src_area, &opaque->brush,
               opaque->scale_mode, &opaque->mask, rop3);
}

void gdi_canvas_draw_rop3(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceRop3* rop3) {
    // The message's ternary code is used as it stands.
    draw_image(gdi(spice_canvas), bbox, clip, rop3->src_bitmap, rop3->src_area, &rop3->brush,
               rop3->scale_mode, &rop3->mask, rop3->rop3);
}

void gdi_canvas_draw_fill(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceFill* fill) {
    GdiCanvas* canvas = gdi(spice_canvas);
    BrushSelection brush(canvas, &fill->brush);
    Lock lock(*canvas->lock);
    // A fill needs a brush; a missing one is a peer error.
    if (fill->brush.type == SPICE_BRUSH_TYPE_NONE) {
        peer_check_failed("brush != NULL");
        return;
    }
    MaskBitmap mask(canvas, &fill->mask);
    if (mask.failed || !brush.select()) {
        return;
    }
    set_clip(canvas, clip, bbox);
    // The code is built from brush and destination, so passing the canvas DC as the source changes
    // nothing.
    gdi_draw_bitmap(*bbox, gdi_calc_rop3(fill->rop_descriptor, true), *bbox, canvas->dc, canvas->dc, &mask);
}

// Fills bbox with a code that reads neither source nor brush: 0x00 gives black, 0xFF white, and
// 0x55 (~D) inverts the destination.
void draw_constant(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceQMask* qmask,
                   uint8_t rop3) {
    GdiCanvas* canvas = gdi(spice_canvas);
    Lock lock(*canvas->lock);
    MaskBitmap mask(canvas, qmask);
    if (mask.failed) {
        return;
    }
    set_clip(canvas, clip, bbox);
    gdi_draw_bitmap(*bbox, rop3, *bbox, canvas->dc, canvas->dc, &mask);
}

void gdi_canvas_draw_blackness(SpiceCanvas* canvas, SpiceRect* bbox, SpiceClip* clip,
                               SpiceWhiteness* blackness) {
    draw_constant(canvas, bbox, clip, &blackness->mask, 0x00);
}

void gdi_canvas_draw_whiteness(SpiceCanvas* canvas, SpiceRect* bbox, SpiceClip* clip,
                               SpiceWhiteness* whiteness) {
    draw_constant(canvas, bbox, clip, &whiteness->mask, 0xFF);
}

void gdi_canvas_draw_invers(SpiceCanvas* canvas, SpiceRect* bbox, SpiceClip* clip, SpiceWhiteness* invers) {
    draw_constant(canvas, bbox, clip, &invers->mask, 0x55);
}

// Moves a bbox-sized block within the one DC, from src_pos to bbox's corner, inside the clip.
void gdi_canvas_copy_bits(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpicePoint* src_pos) {
    GdiCanvas* canvas = gdi(spice_canvas);
    int width, height;
    if (!rect_size(*bbox, &width, &height)) {
        return;
    }
    Lock lock(*canvas->lock);
    set_clip(canvas, clip, bbox);
    if (!BitBlt(canvas->dc, bbox->left, bbox->top, width, height, canvas->dc, src_pos->x, src_pos->y,
                SRCCOPY)) {
        peer_warning("BitBlt failed");
    }
}

void gdi_canvas_draw_transparent(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip,
                                 SpiceTransparent* transparent) {
    GdiCanvas* canvas = gdi(spice_canvas);
    ImageSource src(canvas, transparent->src_bitmap, false);
    if (!src.ok()) {
        return;
    }
    int width, height, src_width, src_height;
    if (!rect_size(*bbox, &width, &height) || !rect_size(transparent->src_area, &src_width, &src_height)) {
        return;
    }
    Lock lock(*canvas->lock);
    set_clip(canvas, clip, bbox);
    HDC src_dc = src.select();
    // Bits 16-23 of true_color are red, 8-15 green and 0-7 blue, so 0xFF8000 becomes RGB(255, 128,
    // 0). Source pixels of that colour are left out, and the source is scaled when the two areas
    // differ.
    const uint32_t key = transparent->true_color;
    const COLORREF colorref = RGB((key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF);
    if (src_dc &&
        !TransparentBlt(canvas->dc, bbox->left, bbox->top, width, height, src_dc, transparent->src_area.left,
                        transparent->src_area.top, src_width, src_height, colorref)) {
        peer_warning("TransparentBlt failed");
    }
}

void gdi_canvas_draw_alpha_blend(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip,
                                 SpiceAlphaBlend* alpha_blend) {
    GdiCanvas* canvas = gdi(spice_canvas);
    ImageSource src(canvas, alpha_blend->src_bitmap, true);
    if (!src.ok()) {
        return;
    }
    int width, height, src_width, src_height;
    if (!rect_size(*bbox, &width, &height) || !rect_size(alpha_blend->src_area, &src_width, &src_height)) {
        return;
    }
    // For another GDI canvas, the message's flag says whether its pixels carry alpha; for a
    // fetched image, a depth of 32 does.
    const bool per_pixel = src.surface()
                               ? (alpha_blend->alpha_flags & SPICE_ALPHA_FLAGS_SRC_SURFACE_HAS_ALPHA) != 0
                               : src.image_has_alpha();
    Lock lock(*canvas->lock);
    set_clip(canvas, clip, bbox);
    HDC src_dc = src.select();
    // The message's alpha scales the whole source. With AC_SRC_ALPHA each pixel's own alpha also
    // counts, and GDI reads it as premultiplied.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, alpha_blend->alpha, BYTE(per_pixel ? AC_SRC_ALPHA : 0)};
    if (src_dc &&
        !AlphaBlend(canvas->dc, bbox->left, bbox->top, width, height, src_dc, alpha_blend->src_area.left,
                    alpha_blend->src_area.top, src_width, src_height, blend)) {
        peer_warning("AlphaBlend failed");
    }
}

// The largest glyph DIB a canvas keeps between strings: 4 MiB.
constexpr int64_t MAX_KEPT_GLYPH_PIXELS = int64_t(1) << 20;
// Painted strings kept for their next drawing: at most this many, each of at most a quarter of the pixels.
constexpr size_t MAX_GLYPH_STRINGS = 16;
// 262,144 pixels, which is 1 MiB at 4 bytes each: 512 x 512 or 1024 x 256 fits, 1024 x 257 does
// not.
constexpr int64_t MAX_GLYPH_STRING_PIXELS = int64_t(1) << 18;

// A string painted with a solid brush, ready to be blended again: its glyphs, depth and colour as the key.
struct GlyphString {
    std::vector<uint8_t> key;
    // Owns its DIB and DC. pos, width and height record where and how large the string was
    // blended, and they are reused unchanged.
    DcBitmap dib;
    SpicePoint pos = {0, 0};
    int width = 0;
    int height = 0;
};

// Appends the value's bytes as they lie in memory.
template <typename T>
void append_bytes(std::vector<uint8_t>* out, const T& value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// Everything the painted pixels of a solid-brush string depend on: depth, colour, and each glyph's place,
// size and rows.
std::vector<uint8_t> glyph_string_key(const SpiceString* str, int bits, uint32_t color) {
    // The key is laid out as depth, colour and glyph count, then for each glyph a marker (0 for
    // none, 1 without rows, 2 with rows), its fields and its rows. The position is part of the key
    // because the cached pos is reused. A row is ceil(width x bits / 8) bytes: width 10 at 4 bits
    // gives 5 bytes a row, so 60 bytes for height 12.
    std::vector<uint8_t> key;
    append_bytes(&key, bits);
    append_bytes(&key, color);
    append_bytes(&key, str->length);
    for (uint16_t i = 0; i < str->length; i++) {
        const SpiceRasterGlyph* glyph = str->glyphs[i];
        if (!glyph) {
            key.push_back(0);
            continue;
        }
        key.push_back(glyph->data ? 2 : 1);
        append_bytes(&key, glyph->render_pos);
        append_bytes(&key, glyph->glyph_origin);
        append_bytes(&key, glyph->width);
        append_bytes(&key, glyph->height);
        if (glyph->data) {
            const size_t stride = (size_t(glyph->width) * size_t(bits) + 7) / 8;
            key.insert(key.end(), glyph->data, glyph->data + stride * glyph->height);
        }
    }
    return key;
}

// The glyphs of a string painted with the fore brush: a DIB painted with the brush, its alpha from the glyph
// mask (premultiplied), blended onto the canvas.
void draw_str_mask_bitmap(GdiCanvas* canvas, SpiceString* str, int bits, SpiceBrush* brush) {
    // Constant alpha 255, so only the per-pixel premultiplied alpha in the DIB counts.
    const BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // A solid-brush string painted before is blended again as it was painted.
    // (The glyph rows are read by the depth the parser sized them by, or not at all.)
    const bool cacheable =
        brush->type == SPICE_BRUSH_TYPE_SOLID && unsigned(bits) == spice_string_bpp(str->flags);
    std::vector<uint8_t> key;
    if (cacheable) {
        key = glyph_string_key(str, bits, brush->u.color);
        auto& strings = canvas->glyph_strings;
        // Linear search. A hit is rotated to the back, so the front entry is the least recently
        // used and is the first evicted below.
        for (size_t i = 0; i < strings.size(); i++) {
            if (strings[i]->key == key) {
                std::rotate(strings.begin() + ptrdiff_t(i), strings.begin() + ptrdiff_t(i) + 1,
                            strings.end());
                const GlyphString& painted = *strings.back();
                // The lock covers only the blend. The clip is whatever draw_text selected.
                Lock lock(*canvas->lock);
                if (!AlphaBlend(canvas->dc, painted.pos.x, painted.pos.y, painted.width, painted.height,
                                painted.dib.dc, 0, 0, painted.width, painted.height, blend)) {
                    peer_warning("AlphaBlend failed");
                }
                return;
            }
        }
    }
    SpicePoint pos = {0, 0};
    // The mask of the whole string and its top-left corner on the canvas.
    ImagePtr mask(canvas_get_str_mask(&canvas->base, str, bits, &pos));
    if (!mask) {
        peer_warning("unable to canvas_get_str_mask");
        return;
    }
    const int width = pixman_image_get_width(mask.get());
    const int height = pixman_image_get_height(mask.get());
    // The canvas's glyph DIB when the string fits it, grown when it does not (up to a bound); a string beyond
    // the bound gets a DIB of its own.
    DcBitmap own;
    // Starts from the kept glyph DIB.
    DcBitmap* dib = canvas->glyphs.get();
    void* dib_bits = canvas->glyph_bits;
    int dib_width = canvas->glyphs_width;
    // A cacheable string within the bound always gets a fresh DIB, because that DIB will be kept
    // with the string.
    const bool to_cache = cacheable && int64_t(width) * height <= MAX_GLYPH_STRING_PIXELS;
    if (to_cache || !dib || width > canvas->glyphs_width || height > canvas->glyphs_height) {
        // keep holds when the grown size stays within MAX_KEPT_GLYPH_PIXELS. A kept 300x40 DIB and
        // a 200x60 string grow to 300x60. A 2000x600 string (1,200,000 pixels) gets its own DIB,
        // and the kept one stays as it was. Replacing canvas->glyphs frees the old kept DIB.
        const bool keep = !to_cache && int64_t(std::max(width, canvas->glyphs_width)) *
                                               std::max(height, canvas->glyphs_height) <=
                                           MAX_KEPT_GLYPH_PIXELS;
        dib_width = keep ? std::max(width, canvas->glyphs_width) : width;
        const int dib_height = keep ? std::max(height, canvas->glyphs_height) : height;
        BITMAPINFO info;
        memset(&info, 0, sizeof(info));
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = dib_width;
        // Negative height makes the DIB top-down, so row y starts at dib_bits + y x dib_stride.
        info.bmiHeader.biHeight = -dib_height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        std::unique_ptr<DcBitmap> made(new DcBitmap());
        made->dc = CreateCompatibleDC(nullptr);
        dib_bits = nullptr;
        // No DIB is made without a DC. On failure, made's destructor deletes the DC.
        made->bitmap =
            made->dc ? CreateDIBSection(made->dc, &info, DIB_RGB_COLORS, &dib_bits, nullptr, 0) : nullptr;
        if (!made->bitmap) {
            peer_warning("Unable to CreateDIBSection");
            return;
        }
        made->owns_bitmap = true;
        made->previous = SelectObject(made->dc, made->bitmap);
        if (keep) {
            canvas->glyphs = std::move(made);
            canvas->glyphs_width = dib_width;
            canvas->glyphs_height = dib_height;
            canvas->glyph_bits = static_cast<uint8_t*>(dib_bits);
            dib = canvas->glyphs.get();
        } else {
            // The handles move into own, which is freed at return unless the string is cached
            // below; made is left empty.
            std::swap(own.dc, made->dc);
            std::swap(own.bitmap, made->bitmap);
            std::swap(own.previous, made->previous);
            std::swap(own.owns_bitmap, made->owns_bitmap);
            dib = &own;
        }
    }
    // Uses the DIB's width, which for the kept DIB can exceed the string's. 32-bit rows need no
    // padding.
    const size_t dib_stride = size_t(dib_width) * 4;
    // A solid brush paints one colour: its premultiplied value for each alpha is worked out once.
    const bool solid = brush->type == SPICE_BRUSH_TYPE_SOLID;
    // Entry a is a BGRA pixel: alpha in the top byte and each channel multiplied by a/255.
    // RGB(255,128,0) at a = 128 gives 0x80804000. Entry 0 stays 0, which is fully transparent.
    uint32_t premultiplied[256] = {};
    if (solid) {
        const COLORREF color = gdi_colorref(canvas, brush->u.color);
        // Indexed B, G, R, the order of the bytes in memory.
        const uint32_t rgb[3] = {GetBValue(color), GetGValue(color), GetRValue(color)};
        // One-bit glyphs use only the full alpha.
        for (uint32_t alpha = bits == 1 ? 255 : 1; alpha < 256; alpha++) {
            premultiplied[alpha] = alpha << 24 | (rgb[2] * alpha / 255) << 16 | (rgb[1] * alpha / 255) << 8 |
                                   rgb[0] * alpha / 255;
        }
    } else {
        // The brush is made for the glyph bitmap, a pattern placed so that it keeps its phase on the canvas.
        BrushSelection fore(canvas, brush, dib->dc);
        if (!fore.select()) {
            return;
        }
        // The DIB's pixel (0,0) lies at pos on the canvas, so the origin moves by -pos: a pattern
        // at (0,0) and a string at (100,20) give (-100,-20).
        if (brush->type == SPICE_BRUSH_TYPE_PATTERN) {
            // Only the phase counts: a distance beyond 32 bits, which no real drawing has, wraps.
            SetBrushOrgEx(dib->dc, int32_t(uint32_t(int64_t(brush->u.pattern.pos.x) - pos.x)),
                          int32_t(uint32_t(int64_t(brush->u.pattern.pos.y) - pos.y)), nullptr);
        }
        // Paints the string's area with the brush; the loop below then premultiplies it by the
        // mask.
        PatBlt(dib->dc, 0, 0, width, height, PATCOPY);
    }
    const uint8_t* mask_data = reinterpret_cast<const uint8_t*>(pixman_image_get_data(mask.get()));
    const int mask_stride = pixman_image_get_stride(mask.get());
    for (int y = 0; y < height; y++) {
        // The mask's stride may be negative; y x stride in ptrdiff_t reaches each row either way.
        const uint8_t* mask_row = mask_data + ptrdiff_t(y) * mask_stride;
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dib_bits) + size_t(y) * dib_stride);
        if (solid && bits == 1) {
            // A clear bit gives zero: the row is cleared and only set bits are written.
            memset(row, 0, size_t(width) * 4);
            // Pixman a1 keeps pixel x + k in bit k of byte x / 8. byte &= byte - 1 clears the
            // lowest set bit, so each set bit is visited once: 0x05 at x = 8 sets pixels 8 and 10.
            // Bits past width in the last byte are skipped by the test below.
            for (int x = 0; x < width; x += 8) {
                for (uint32_t byte = mask_row[x >> 3]; byte; byte &= byte - 1) {
                    const int at = x + __builtin_ctz(byte);
                    if (at < width) {
                        row[at] = premultiplied[255];
                    }
                }
            }
            continue;
        }
        for (int x = 0; x < width; x++) {
            // A one-bit mask gives 0 or 255; other depths read one byte per pixel.
            const uint32_t alpha = bits == 1 ? ((mask_row[x >> 3] >> (x & 7)) & 1) * 255 : mask_row[x];
            if (solid) {
                row[x] = premultiplied[alpha];
                continue;
            }
            uint8_t* pixel = reinterpret_cast<uint8_t*>(row + x);
            // Transparent pixels are zeroed whole, as premultiplied colour requires.
            if (alpha == 0) {
                row[x] = 0;
                continue;
            }
            if (alpha != 255) {
                for (int c = 0; c < 3; c++) {
                    // Premultiplies the brush colour: 200 at alpha 128 becomes 100.
                    pixel[c] = uint8_t(pixel[c] * alpha / 255);
                }
            }
            // Byte 3 is alpha in a BGRA pixel.
            pixel[3] = uint8_t(alpha);
        }
    }
    {
        // The painting above touches only this canvas's glyph DIB and needs no lock; the blend
        // writes to the pixmap.
        Lock lock(*canvas->lock);
        if (!AlphaBlend(canvas->dc, pos.x, pos.y, width, height, dib->dc, 0, 0, width, height, blend)) {
            peer_warning("AlphaBlend failed");
        }
    }
    // Here dib is always own, since to_cache both forces a new DIB and rules out keep. The oldest
    // entry is dropped when 16 are already held.
    if (to_cache) {
        std::unique_ptr<GlyphString> painted(new GlyphString());
        painted->key = std::move(key);
        std::swap(painted->dib.dc, own.dc);
        std::swap(painted->dib.bitmap, own.bitmap);
        std::swap(painted->dib.previous, own.previous);
        std::swap(painted->dib.owns_bitmap, own.owns_bitmap);
        painted->pos = pos;
        painted->width = width;
        painted->height = height;
        auto& strings = canvas->glyph_strings;
        if (strings.size() >= MAX_GLYPH_STRINGS) {
            strings.erase(strings.begin());
        }
        strings.push_back(std::move(painted));
    }
}

void gdi_canvas_draw_text(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceText* text) {
    GdiCanvas* canvas = gdi(spice_canvas);
    {
        // The clip stays selected in the DC after this lock ends. The back-area draw and the glyph
        // blends below rely on it without selecting it again.
        Lock lock(*canvas->lock);
        set_clip(canvas, clip, bbox);
    }
    // Only the back area takes the back brush, as in the software back end.
    const SpiceRect& back = text->back_area;
    // Only non-empty back areas are drawn; an inverted one is dropped later by rect_size.
    if (back.left != back.right && back.top != back.bottom) {
        BrushSelection brush(canvas, &text->back_brush);
        Lock lock(*canvas->lock);
        if (brush.select()) {
            // The code is built from brush and destination, so the DC passed as the source is not
            // read.
            gdi_draw_bitmap(back, gdi_calc_rop3(text->back_mode, true), back, canvas->dc, canvas->dc,
                            nullptr);
        }
    }
    // Checked after the back area is drawn, so a text without a string still paints its
    // background.
    peer_return_if_fail(text->str != nullptr);
    // A1 and A4 strings go through the mask path with 1 and 4 bits; A8 and vector strings are not
    // drawn.
    if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A1) {
        draw_str_mask_bitmap(canvas, text->str, 1, &text->fore_brush);
    } else if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A4) {
        draw_str_mask_bitmap(canvas, text->str, 4, &text->fore_brush);
    } else if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A8) {
        peer_warning("untested path A8 glyphs, doing nothing");
    } else {
        peer_warning("untested path vector glyphs, doing nothing");
    }
}

double fixed_value(int32_t fixed) {
    return double(fixed >> 4) + double(fixed & 15) / 15.0;
}

// Walks the path into the DC's path and strokes each figure that ends.
void set_path(GdiCanvas* canvas, SpicePath* path) {
    // Each BEGIN starts a new path bracket at its first point, which is consumed. END closes the
    // figure if asked, ends the bracket and strokes it with the selected pen, so every finished
    // figure is stroked on its own.
    for (uint32_t i = 0; i < path->num_segments; i++) {
        SpicePathSeg* seg = path->segments[i];
        SpicePointFix* point = seg->points;
        SpicePointFix* end_point = point + seg->count;
        if (seg->flags & SPICE_PATH_BEGIN) {
            BeginPath(canvas->dc);
            if (point == end_point) {
                peer_check_failed("point < end_point");
                return;
            }
            if (!MoveToEx(canvas->dc, gdi_fixed_to_int(point->x), gdi_fixed_to_int(point->y), nullptr)) {
                peer_warning("MoveToEx failed");
                return;
            }
            point++;
        }
        if (seg->flags & SPICE_PATH_BEZIER) {
            // Béziers come in threes after the current position: two control points and an end
            // point.
            peer_return_if_fail((end_point - point) % 3 == 0);
            for (; point + 2 < end_point; point += 3) {
                POINT points[3];
                for (int k = 0; k < 3; k++) {
                    points[k] = POINT{gdi_fixed_to_int(point[k].x), gdi_fixed_to_int(point[k].y)};
                }
                if (!PolyBezierTo(canvas->dc, points, 3)) {
                    peer_warning("PolyBezierTo failed");
                    return;
                }
            }
        } else {
            for (; point < end_point; point++) {
                if (!LineTo(canvas->dc, gdi_fixed_to_int(point->x), gdi_fixed_to_int(point->y))) {
                    peer_warning("LineTo failed");
                }
            }
        }
        if (seg->flags & SPICE_PATH_END) {
            if ((seg->flags & SPICE_PATH_CLOSE) && !CloseFigure(canvas->dc)) {
                peer_warning("CloseFigure failed");
            }
            if (!EndPath(canvas->dc)) {
                peer_warning("EndPath failed");
            }
            if (!StrokePath(canvas->dc)) {
                peer_warning("StrokePath failed");
            }
        }
    }
}

// The dash and gap lengths of a styled line; with start-with-gap the first length goes last.
std::vector<DWORD> gdi_get_userstyle(uint8_t nseg, const SPICE_FIXED28_4* style, bool start_is_gap) {
    // Each length is cut to whole pixels, and non-positive ones become 0. An empty result, also
    // given when there are no segments, makes the stroke return.
    std::vector<DWORD> out;
    if (nseg == 0 || !style) {
        peer_check_failed("nseg != 0");
        return out;
    }
    for (uint8_t i = 0; i < nseg; i++) {
        const double value = fixed_value(style[i]);
        out.push_back(value > 0 ? DWORD(value) : 0);
    }
    if (start_is_gap) {
        // With a gap first, [3, 2, 5, 1] becomes [2, 5, 1, 3].
        std::rotate(out.begin(), out.begin() + 1, out.end());
    }
    return out;
}

void gdi_canvas_draw_stroke(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip,
                            SpiceStroke* stroke) {
    GdiCanvas* canvas = gdi(spice_canvas);
    // A solid brush colours the pen; no brush draws black, a pattern its first pixel.
    COLORREF color = 0;
    if (stroke->brush.type == SPICE_BRUSH_TYPE_SOLID) {
        color = gdi_colorref(canvas, stroke->brush.u.color);
    } else if (stroke->brush.type == SPICE_BRUSH_TYPE_PATTERN) {
        SpiceCanvas* surface = canvas_surface_of_image(&canvas->base, stroke->brush.u.pattern.pat);
        // Only a decoded image gives a colour; a pattern from another canvas's surface leaves the
        // pen black.
        ImagePtr image(surface ? nullptr : canvas_get_image(&canvas->base, stroke->brush.u.pattern.pat, 0));
        if (image && pixman_image_get_depth(image.get()) >= 24) {
            // Takes the first pixel's low 24 bits and reads them as a canvas colour.
            color = gdi_colorref(canvas, pixman_image_get_data(image.get())[0] & 0xFFFFFF);
        }
    }
    std::vector<DWORD> style;
    const bool styled = stroke->attr.flags & SPICE_LINE_FLAGS_STYLED;
    if (styled) {
        style = gdi_get_userstyle(stroke->attr.style_nseg, stroke->attr.style,
                                  stroke->attr.flags & SPICE_LINE_FLAGS_START_WITH_GAP);
        if (style.empty()) {
            return;
        }
    }
    Lock lock(*canvas->lock);
    set_clip(canvas, clip, bbox);
    // The fore mode's mix applies to the pen's pixels as StrokePath draws them.
    SetROP2(canvas->dc, gdi_stroke_mix(stroke->fore_mode));
    LOGBRUSH logbrush = {BS_SOLID, color, 0};
    // A one-pixel cosmetic pen; a styled line also passes its dash lengths.
    HPEN pen = ExtCreatePen(PS_COSMETIC | (styled ? PS_USERSTYLE : PS_SOLID), 1, &logbrush,
                            styled ? DWORD(style.size()) : 0, styled ? style.data() : nullptr);
    if (!pen) {
        peer_warning("ExtCreatePen failed");
        return;
    }
    // The old pen returns, and the new one is deleted, once the path is stroked.
    HGDIOBJ previous = SelectObject(canvas->dc, pen);
    set_path(canvas, stroke->path);
    SelectObject(canvas->dc, previous);
    DeleteObject(pen);
}

void gdi_canvas_put_image(SpiceCanvas* spice_canvas, HDC dc, const SpiceRect* dest, const uint8_t* src_data,
                          uint32_t src_width, uint32_t src_height, int src_stride,
                          const pixman_region32_t* clip) {
    GdiCanvas* canvas = gdi(spice_canvas);
    // Both sizes must lie within 1..32767.
    peer_return_if_fail(src_width > 0 && src_height > 0 && src_width <= 0x7FFF && src_height <= 0x7FFF);
    Lock lock(*canvas->lock);
    SetStretchBltMode(canvas->dc, COLORONCOLOR);
    // An empty clip draws nothing. A null clip removes the DC's clip, so the whole destination may
    // be drawn.
    if (clip) {
        if (!pixman_region32_not_empty(const_cast<pixman_region32_t*>(clip))) {
            return;
        }
        select_region(canvas->dc, clip);
    } else {
        SelectClipRgn(canvas->dc, nullptr);
    }
    const SpiceRect src = {0, 0, int32_t(src_width), int32_t(src_height)};
    if (dc) {
        // From a DC the source is copied straight (0xCC), scaled to dest.
        gdi_draw_bitmap(*dest, 0xCC, src, canvas->dc, dc, nullptr);
        return;
    }
    // Rows must be at least width x 4 bytes in whole 32-bit words; the stride may be negative.
    peer_return_if_fail(src_data != nullptr && src_stride % 4 == 0 &&
                        std::abs(int64_t(src_stride)) >= int64_t(src_width) * 4);
    // Pixman wraps the caller's bytes without copying; create_bitmap then copies them into a DIB.
    ImagePtr image(pixman_image_create_bits(PIXMAN_x8r8g8b8, int(src_width), int(src_height),
                                            reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src_data)),
                                            src_stride));
    DcBitmap temp;
    if (!image || !create_bitmap(image.get(), &temp)) {
        peer_warning("create_bitmap failed");
        return;
    }
    gdi_draw_bitmap(*dest, gdi_calc_rop3(SPICE_ROPD_OP_PUT, false), src, canvas->dc, temp.dc, nullptr);
}

void gdi_canvas_clear(SpiceCanvas*) {}

void gdi_canvas_destroy(SpiceCanvas* spice_canvas) {
    if (!spice_canvas) {
        return;
    }
    GdiCanvas* canvas = gdi(spice_canvas);
    // base.dc is the memory DC gdi_canvas_new made. It is read before canvas_state_free and
    // deleted after it. The pixmap's DC is left alone, and deleting the canvas frees the glyph DIB
    // and the kept strings.
    HDC own_dc = canvas->base.dc;
    canvas_state_free(canvas);
    if (own_dc) {
        DeleteDC(own_dc);
    }
    delete canvas;
}

// ---- composite ----

// A canvas's pixels as a pixman image over the DIB section selected in its device context (no copy), in the
// canvas's format. Null when the DC holds no DIB of that pixel size.
pixman_image_t* dib_view(GdiCanvas* canvas, pixman_format_code_t format) {
    // GetObjectW fills a full DIBSECTION only for a DIB section, so any other bitmap fails the
    // size check. The DIB must also match the canvas's size and the format's bits per pixel.
    HGDIOBJ bitmap = GetCurrentObject(canvas->dc, OBJ_BITMAP);
    DIBSECTION section;
    if (!bitmap || GetObjectW(bitmap, sizeof(section), &section) != int(sizeof(section)) ||
        !section.dsBm.bmBits || section.dsBm.bmBitsPixel != PIXMAN_FORMAT_BPP(format) ||
        section.dsBm.bmWidth != canvas->base.width || section.dsBm.bmHeight != canvas->base.height) {
        return nullptr;
    }
    const ptrdiff_t stride = section.dsBm.bmWidthBytes;
    uint8_t* bits = static_cast<uint8_t*>(section.dsBm.bmBits);
    const bool top_down = section.dsBmih.biHeight < 0;
    // A bottom-up DIB holds its top row last: height 768 and stride 4096 put it at bits + 4096 x
    // 767, read with stride -4096.
    uint8_t* top = top_down ? bits : bits + stride * (section.dsBm.bmHeight - 1);
    pixman_image_t* view =
        pixman_image_create_bits(format, section.dsBm.bmWidth, section.dsBm.bmHeight,
                                 reinterpret_cast<uint32_t*>(top), int(top_down ? stride : -stride));
    // The record carries only the format. With no bitmap or block in it, releasing the view frees
    // none of the canvas's pixels.
    if (view) {
        if (PixmanData* data = pixman_image_add_data(view)) {
            data->format = format;
        }
    }
    return view;
}

// An operand of a composite: an image fetched before the canvas lock, or another GDI canvas read in place
// under its lock (taken after the canvas's own).
class CompositeOperand {
public:
    // force_opaque reaches only another canvas's get_image here; a decoded image is fetched as it
    // is.
    CompositeOperand(GdiCanvas* canvas, SpiceImage* image, bool force_opaque) : force_opaque_(force_opaque) {
        SpiceCanvas* surface = canvas_surface_of_image(&canvas->base, image);
        if (is_gdi_canvas(surface)) {
            surface_ = gdi(surface);
        } else if (surface) {
            image_.reset(surface->ops->get_image(surface, force_opaque));
        } else if (image) {
            image_.reset(canvas_get_image(&canvas->base, image, 0));
        }
    }
    bool ok() const { return surface_ || image_; }

    // Under the canvas lock: the image to read.
    pixman_image_t* select() {
        // Another GDI canvas is viewed in place under its lock, which is held until this operand
        // goes. When forced opaque, a8r8g8b8 is read as x8r8g8b8, so its alpha is ignored. An
        // unknown format gives null, which ends the composite.
        if (surface_ && !image_) {
            lock_.reset(new Lock(*surface_->lock));
            pixman_format_code_t format = surface_format_to_pixman_format(surface_->base.format);
            if (force_opaque_ && format == PIXMAN_a8r8g8b8) {
                format = PIXMAN_x8r8g8b8;
            }
            image_.reset(format ? dib_view(surface_, format) : nullptr);
        }
        return image_.get();
    }
    // Cached images and surfaces are shared: what a composite set on them must not stay for their next user.
    ~CompositeOperand() {
        canvas_composite_reset(image_.get());
        image_.reset();
    }
    CompositeOperand(const CompositeOperand&) = delete;
    CompositeOperand& operator=(const CompositeOperand&) = delete;

private:
    bool force_opaque_;
    GdiCanvas* surface_ = nullptr;
    ImagePtr image_;
    LockPtr lock_;
};

// The software back end's composite over the canvas's own pixels: the area of the box on the canvas is read,
// composed with the source (and mask) by pixman, and written back within the clip.
void gdi_canvas_draw_composite(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip,
                               SpiceComposite* composite) {
    GdiCanvas* canvas = gdi(spice_canvas);
    const uint32_t flags = composite->flags;
    pixman_region32_t region;
    // An empty or inverted bbox gives an empty region.
    if (bbox->left < bbox->right && bbox->top < bbox->bottom) {
        const pixman_box32_t box = {bbox->left, bbox->top, bbox->right, bbox->bottom};
        pixman_region32_init_with_extents(&region, &box);
    } else {
        pixman_region32_init(&region);
    }
    // Finalises the region on every return.
    std::unique_ptr<pixman_region32_t, void (*)(pixman_region32_t*)> region_owner(&region,
                                                                                  pixman_region32_fini);
    canvas_clip_pixman(&canvas->base, &region, clip);
    if (!pixman_region32_not_empty(&region)) {
        // Nothing to draw, but images the server asked to keep still go into the caches.
        for (SpiceImage* image :
             {composite->src_bitmap, flags & SPICE_COMPOSITE_HAS_MASK ? composite->mask_bitmap : nullptr}) {
            if (image) {
                canvas_visit_image(&canvas->base, image);
            }
        }
        return;
    }
    if (!canvas_composite_flags_known(flags)) {
        peer_warning("bad composite operator or filter, flags 0x%x", flags);
        return;
    }
    // Work is done over area, the bounding box of the clipped region.
    const pixman_box32_t area = *pixman_region32_extents(&region);
    const int width = area.x2 - area.x1;
    const int height = area.y2 - area.y1;
    CompositeOrigins at;
    if (!canvas_composite_origins(bbox, area, composite, &at)) {
        return;
    }
    const pixman_format_code_t format = surface_format_to_pixman_format(canvas->base.format);
    if (!format) {
        return;
    }
    CompositeOperand src(canvas, composite->src_bitmap, (flags >> 22) & 1);
    if (!src.ok()) {
        peer_check_failed("src != NULL");
        return;
    }
    std::unique_ptr<CompositeOperand> mask;
    if (flags & SPICE_COMPOSITE_HAS_MASK) {
        mask.reset(new CompositeOperand(canvas, composite->mask_bitmap, false));
        if (!mask->ok()) {
            peer_check_failed("mask != NULL");
            return;
        }
    }

    // Operand locks are taken in select(), after this lock.
    Lock lock(*canvas->lock);
    ImagePtr target(dib_view(canvas, format));
    // A scratch image of the area's size, allocated and zeroed by pixman.
    ImagePtr d(pixman_image_create_bits(format, width, height, nullptr, 0));
    if (!target || !d) {
        peer_check_failed("d != NULL");
        return;
    }
    // Copies the canvas pixels under the area into d, so operators that read the destination see
    // them: d(0,0) is the canvas pixel at (area.x1, area.y1).
    pixman_image_composite32(PIXMAN_OP_SRC, target.get(), nullptr, d.get(), area.x1, area.y1, 0, 0, 0, 0,
                             width, height);
    pixman_image_t* s = src.select();
    pixman_image_t* m = mask ? mask->select() : nullptr;
    if (!s || (mask && !m)) {
        peer_check_failed("src != NULL");
        return;
    }
    canvas_composite_into(composite, s, m, d.get(), at, width, height);
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&region, &count);
    // Writes back only the clip's boxes, each read from d at its offset from the area. With the
    // area at (100,50), box (110,60)-(115,70) comes from d at (10,10), 5 x 10.
    for (int i = 0; i < count; i++) {
        spice_pixman_blit(target.get(), d.get(), boxes[i].x1 - area.x1, boxes[i].y1 - area.y1, boxes[i].x1,
                          boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1);
    }
}

// ---- the cached images of the server's own messages ----

void gdi_canvas_draw_cache_build(SpiceCanvas* spice_canvas, SpiceMsgDisplayDrawCacheBuild* build) {
    GdiCanvas* canvas = gdi(spice_canvas);
    pixman_format_code_t format;
    int width, height;
    // Unknown formats and sizes out of bounds end here with a warning.
    if (!cache_build_surface(build, &format, &width, &height)) {
        return;
    }
    peer_return_if_fail(canvas->base.bits_cache != nullptr);
    Lock lock(*canvas->lock);
    // A bottom-up, zeroed surface, in a DIB section of this canvas's DC when a slot is free. This
    // function's reference is dropped when image goes out of scope.
    ImagePtr image(surface_create(canvas->dc, format, width, height, 0));
    if (!image) {
        canvas_debug_trace("[GDICANVAS][%s][%d]cache surface crate failed", __func__, __LINE__);
        return;
    }
    canvas->base.bits_cache->ops->put(canvas->base.bits_cache, build->cache_id, image.get());
}

void gdi_canvas_draw_cache_copy(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip*,
                                SpiceMsgDisplayDrawCacheCopy* copy) {
    GdiCanvas* canvas = gdi(spice_canvas);
    // Only the lock is added; the copy itself is done by canvas_cache_copy.
    Lock lock(*canvas->lock);
    canvas_cache_copy(&canvas->base, bbox, copy);
}

// The ternary code of a two-input operation over the truth tables of its inputs.
uint8_t ternary_of(RasterOp op, uint8_t a, uint8_t b) {
    // a and b are the inputs' truth tables, and each operation is applied to them bit by bit. With
    // P = 0xF0 and D = 0xAA, AND gives 0xA0, XOR 0x5A, OR 0xFA and INVERT 0x55. Any op not listed
    // gives 0xFF.
    switch (op) {
        case ROP_CLEAR:
            return 0x00;
        case ROP_AND:
            return a & b;
        case ROP_AND_REVERSE:
            return a & uint8_t(~b);
        case ROP_COPY:
            return a;
        case ROP_AND_INVERTED:
            return uint8_t(~a) & b;
        case ROP_NOOP:
            return b;
        case ROP_XOR:
            return a ^ b;
        case ROP_OR:
            return a | b;
        case ROP_NOR:
            return uint8_t(~(a | b));
        case ROP_EQUIV:
            return uint8_t(~a ^ b);
        case ROP_INVERT:
            return uint8_t(~b);
        case ROP_OR_REVERSE:
            return a | uint8_t(~b);
        case ROP_COPY_INVERTED:
            return uint8_t(~a);
        case ROP_OR_INVERTED:
            return uint8_t(~a) | b;
        case ROP_NAND:
            return uint8_t(~(a & b));
        default:
            return 0xFF;
    }
}

// Bits of raster-operation descriptors that name inputs: source 0, brush 1, destination 2.
enum { INPUT_SRC = 0, INPUT_BRUSH = 1, INPUT_DEST = 2 };
// The standard truth tables of pattern (brush), source and destination.
constexpr uint8_t P = 0xF0, S = 0xCC, D = 0xAA;

}  // namespace

// If the descriptor yields ROP_XOR with a brush, the result is 0xF0 ^ 0xAA = 0x5A.
uint8_t gdi_calc_rop3(uint16_t rop_descriptor, bool brush) {
    const RasterOp op =
        rop_descriptor_to_pixel_op(rop_descriptor, brush ? INPUT_BRUSH : INPUT_SRC, INPUT_DEST);
    return ternary_of(op, brush ? P : S, D);
}

// Brush against source with no destination, so the result reads only P and S; ROP_NOOP gives 0xCC,
// the source.
uint8_t gdi_opaque_rop3(uint16_t rop_descriptor) {
    return ternary_of(rop_descriptor_to_pixel_op(rop_descriptor, INPUT_BRUSH, INPUT_SRC), P, S);
}

// The truth table goes in bits 16-23 with the table's low word beneath it, making the full code
// that GDI's blit functions take.
DWORD gdi_rop3_code(uint8_t rop3) {
    return DWORD(rop3) << 16 | ROP3_LOW_WORDS[rop3];
}

// int() truncates toward zero.
int gdi_fixed_to_int(int32_t fixed) {
    return int(fixed_value(fixed));
}

// Any combination not listed leaves the destination unchanged (R2_NOP).
int gdi_stroke_mix(uint16_t fore_mode) {
    switch (fore_mode) {
        case SPICE_ROPD_OP_PUT:
            return R2_COPYPEN;
        case SPICE_ROPD_OP_PUT | SPICE_ROPD_INVERS_BRUSH:
            return R2_NOTCOPYPEN;
        case SPICE_ROPD_OP_OR:
            return R2_MERGEPEN;
        case SPICE_ROPD_OP_OR | SPICE_ROPD_INVERS_BRUSH:
            return R2_MERGENOTPEN;
        case SPICE_ROPD_OP_OR | SPICE_ROPD_INVERS_DEST:
            return R2_MERGEPENNOT;
        case SPICE_ROPD_OP_AND:
            return R2_MASKPEN;
        case SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_BRUSH:
            return R2_MASKNOTPEN;
        case SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_DEST:
            return R2_MASKPENNOT;
        case SPICE_ROPD_OP_XOR:
            return R2_XORPEN;
        case SPICE_ROPD_OP_BLACKNESS:
            return R2_BLACK;
        case SPICE_ROPD_OP_WHITENESS:
            return R2_WHITE;
        case SPICE_ROPD_OP_INVERS:
            return R2_NOT;
        case SPICE_ROPD_OP_OR | SPICE_ROPD_INVERS_RES:
            return R2_NOTMERGEPEN;
        case SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_RES:
            return R2_NOTMASKPEN;
        case SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_RES:
            return R2_NOTXORPEN;
        default:
            return R2_NOP;
    }
}

// Identity is the ops table's address; null gives false.
bool is_gdi_canvas(const SpiceCanvas* canvas) {
    return canvas && canvas->ops == &gdi_canvas_ops;
}

// Runs once: defaults first, then the GDI draws. draw_blend shares the copy draw.
void gdi_canvas_ops_init() {
    if (!need_init) {
        return;
    }
    need_init = false;
    SpiceCanvasOps* ops = &gdi_canvas_ops;
    canvas_ops_set_defaults(ops);
    ops->draw_fill = gdi_canvas_draw_fill;
    ops->draw_copy = gdi_canvas_draw_copy;
    ops->draw_cache_copy = gdi_canvas_draw_cache_copy;
    ops->draw_cache_build = gdi_canvas_draw_cache_build;
    ops->draw_opaque = gdi_canvas_draw_opaque;
    ops->copy_bits = gdi_canvas_copy_bits;
    ops->draw_text = gdi_canvas_draw_text;
    ops->draw_stroke = gdi_canvas_draw_stroke;
    ops->draw_rop3 = gdi_canvas_draw_rop3;
    ops->draw_composite = gdi_canvas_draw_composite;
    ops->draw_blend = gdi_canvas_draw_copy;
    ops->draw_blackness = gdi_canvas_draw_blackness;
    ops->draw_whiteness = gdi_canvas_draw_whiteness;
    ops->draw_invers = gdi_canvas_draw_invers;
    ops->draw_transparent = gdi_canvas_draw_transparent;
    ops->draw_alpha_blend = gdi_canvas_draw_alpha_blend;
    ops->put_image = gdi_canvas_put_image;
    ops->clear = gdi_canvas_clear;
    ops->destroy = gdi_canvas_destroy;
}

// Refused before gdi_canvas_ops_init has run, or without a DC or lock. dc and lock are borrowed
// and must outlive the canvas; base.dc is made here and deleted by gdi_canvas_destroy.
SpiceCanvas* gdi_canvas_new(int width, int height, HDC dc, RecurciveMutex* lock, uint32_t format,
                            SpiceImageCache* bits_cache, SpicePaletteCache* palette_cache,
                            SpiceSurfaces* surfaces, SpiceGlzDecoder* glz_decoder,
                            SpiceJpegDecoder* jpeg_decoder, SpiceZlibDecoder* zlib_decoder) {
    if (need_init || !dc || !lock) {
        return nullptr;
    }
    GdiCanvas* canvas = new GdiCanvas();
    if (!canvas_state_init(canvas, &gdi_canvas_ops, width, height, format, bits_cache, palette_cache,
                           surfaces, glz_decoder, jpeg_decoder, zlib_decoder)) {
        delete canvas;
        return nullptr;
    }
    // Decoded images of this build may live in DIB sections, drawn straight from a device context.
    canvas->base.dc = CreateCompatibleDC(nullptr);
    canvas->dc = dc;
    canvas->lock = lock;
    canvas->reserved = nullptr;
    return canvas;
}
