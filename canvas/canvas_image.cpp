// Image fetch of the common canvas code: a SPICE image descriptor becomes a pixman image, decoded by the
// decoder of its type or taken from the image cache, stored into the caches the descriptor names, and
// converted to the canvas format unless the caller keeps the decoded one. Also the masks, glyph-string masks,
// copies of the canvas itself and scaled copies of images.
//
// Every size here comes from the server: sizes are checked in 64 bits against the data and against
// MAX_IMAGE_PIXELS before anything is read or allocated, and a failed check abandons the fetch (null).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "canvas/canvas_base.h"
#include "canvas/canvas_utils.h"
#include "canvas/image_refs.h"
#include "canvas/image_replay.h"
#include "canvas/pixman_utils.h"
#include "codecs/image_decoder.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/peer_check.h"

namespace {

// zlib inflates at most about 1032 bytes from one; a larger announced size cannot be genuine.
const uint64_t ZLIB_MAX_RATIO = 1032;

// Rejects a zero side, a side over MAX_IMAGE_SIDE, or a width times height over MAX_IMAGE_PIXELS,
// and warns with the sizes as given. Every decoder below calls it before it allocates or decodes,
// on the descriptor's sizes or on the header's sizes once they match the descriptor.
bool image_size_ok(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE ||
        width * height > MAX_IMAGE_PIXELS) {
        peer_warning("invalid image size %llu x %llu", static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(height));
        return false;
    }
    return true;
}

// Owns one image reference until released to the caller.
class ImageRef {
public:
    // Takes over one reference, or holds none when given null, so any early return in the decoders
    // drops a half-built image.
    explicit ImageRef(pixman_image_t* image = nullptr) : _image(image) {}
    // The held reference is dropped through canvas_image_unref, so a decoder that fails after
    // creating its surface leaks nothing.
    ~ImageRef() { reset(); }
    // Copying is deleted so a reference can never be dropped twice by two holders.
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;

    pixman_image_t* get() const { return _image; }
    // Hands the reference to the caller; the holder is empty afterwards, so its destructor does
    // nothing.
    pixman_image_t* release() {
        pixman_image_t* image = _image;
        _image = nullptr;
        return image;
    }
    // Drops the reference held now, if any, and then holds the given one, which may be null.
    void reset(pixman_image_t* image = nullptr) {
        if (_image) {
            canvas_image_unref(_image);
        }
        _image = image;
    }

private:
    pixman_image_t* _image;
};

// The one chunk of a compressed image, or false after a report; condition is the log's text for the
// chunk count check.
bool single_chunk(SpiceChunks* chunks, const char* condition, const uint8_t** data, uint32_t* size) {
    // Compressed streams are decoded from one contiguous block, so a null list or a count other
    // than one is refused with a report.
    peer_return_val_if_fail(chunks != nullptr, false);
    peer_return_val_if_fail_text(chunks->num_chunks == 1, condition, false);
    // Chunk data may be null only with length zero; that case passes with an empty block and is
    // left to the decoder to refuse.
    peer_return_val_if_fail(chunks->chunk[0].data != nullptr || chunks->chunk[0].len == 0, false);
    *data = chunks->chunk[0].data;
    *size = chunks->chunk[0].len;
    return true;
}

// The bytes of a bitmap's chunks as one block (joined when there are several), or false.
bool bitmap_bytes(SpiceChunks* chunks, uint8_t** data, uint64_t* size) {
    peer_return_val_if_fail(chunks != nullptr, false);
    // After flattening, chunk 0 is read as the whole of the data.
    if (chunks->num_chunks > 1) {
        spice_chunks_flatten(chunks);
    }
    // No chunks gives empty data, which bitmap_fits then refuses: a width and height of at least 1
    // make the row, the stride and stride times height all at least one byte.
    if (chunks->num_chunks == 0) {
        *data = nullptr;
        *size = 0;
        return true;
    }
    *data = chunks->chunk[0].data;
    *size = chunks->chunk[0].data ? chunks->chunk[0].len : 0;
    return true;
}

// A palette the server sent with "cache me" goes to the palette cache; one sent "from cache" comes from it
// and is released to it afterwards.
class PaletteHold {
public:
    // Takes the cache from the canvas; that may be null, and then no put or get is made.
    PaletteHold(CanvasBase* canvas, uint8_t flags, SpicePalette* palette, uint64_t palette_id)
        : _cache(canvas->palette_cache) {
        // A "from cache" palette is looked up by id. A miss, or no cache at all, leaves the
        // palette null, and the caller decides what null means.
        if (flags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE) {
            if (_cache) {
                _palette = _cache->ops->get(_cache, palette_id);
                // Marks a release only when the get returned a palette, so the destructor never
                // releases what it did not get.
                _from_cache = _palette != nullptr;
            } else {
                peer_warning("no palette cache for palette %llu",
                             static_cast<unsigned long long>(palette_id));
            }
        } else {
            _palette = palette;
            // A sent palette is put only when it exists, is flagged cache-me and a cache exists;
            // otherwise it is used for this image alone.
            if (palette && (flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME) && _cache) {
                _cache->ops->put(_cache, palette);
            }
        }
    }
    // A cached palette is released only here, so the pointer from get() stays valid only while the
    // holder lives.
    ~PaletteHold() {
        if (_from_cache) {
            _cache->ops->release(_cache, _palette);
        }
    }
    PaletteHold(const PaletteHold&) = delete;
    PaletteHold& operator=(const PaletteHold&) = delete;

    SpicePalette* get() const { return _palette; }

private:
    SpicePaletteCache* _cache;
    SpicePalette* _palette = nullptr;
    bool _from_cache = false;
};

pixman_format_code_t canvas_pixman_format(CanvasBase* canvas) {
    return surface_format_to_pixman_format(canvas->format);
}

// True only for the two 32-bit surface formats; the LZ and QUIC paths use it to decide whether
// 16-bit data is widened.
bool canvas_is_32bit(CanvasBase* canvas) {
    return canvas->format == SPICE_SURFACE_FMT_32_xRGB || canvas->format == SPICE_SURFACE_FMT_32_ARGB;
}

// ---- bitmap ----

pixman_format_code_t bitmap_image_format(CanvasBase* canvas, uint8_t bitmap_format, int want_original) {
    // Picks the pixman format a bitmap is converted into. With want_original it follows the
    // bitmap's own depth; otherwise it follows the canvas, adjusted only for alpha.
    const pixman_format_code_t canvas_format = canvas_pixman_format(canvas);
    // Example: a 16-bit bitmap kept original becomes x1r5g5b5 on any canvas. The 24-bit and 32-bit
    // formats share x8r8g8b8, since pixman has no packed 24-bit choice here.
    if (want_original) {
        switch (bitmap_format) {
            case SPICE_BITMAP_FMT_16BIT:
                return PIXMAN_x1r5g5b5;
            case SPICE_BITMAP_FMT_24BIT:
            case SPICE_BITMAP_FMT_32BIT:
                return PIXMAN_x8r8g8b8;
            case SPICE_BITMAP_FMT_RGBA:
                return PIXMAN_a8r8g8b8;
            case SPICE_BITMAP_FMT_8BIT_A:
                return PIXMAN_a8;
            default:
                // The palette formats take the canvas's; unknown formats were refused before.
                return canvas_format;
        }
    }
    // Only RGBA bitmaps carry alpha. An xRGB canvas gets alpha added for them, and an ARGB canvas
    // drops alpha for the others. Example: a 24-bit bitmap on an ARGB canvas yields x8r8g8b8.
    if (bitmap_format == SPICE_BITMAP_FMT_RGBA && canvas_format == PIXMAN_x8r8g8b8) {
        return PIXMAN_a8r8g8b8;
    }
    if (bitmap_format != SPICE_BITMAP_FMT_RGBA && canvas_format == PIXMAN_a8r8g8b8) {
        return PIXMAN_x8r8g8b8;
    }
    return canvas_format;
}

// Checks a bitmap's sizes against its data: stride at least a row, stride x height bytes present.
bool bitmap_fits(const SpiceBitmap* bitmap, unsigned bpp, uint64_t data_size) {
    // Bits per row, rounded up to whole bytes. Example: x = 10 at 1 bpp needs (10 + 7) / 8 = 2
    // bytes; x = 10 at 24 bpp needs 30.
    const uint64_t row_bytes = (uint64_t(bitmap->x) * bpp + 7) / 8;
    // The product is taken in 64 bits, so a huge stride cannot wrap past the check. The stride
    // must also fit the int it is later passed as. Example: stride 40 and 100 rows need 4000 bytes
    // of data.
    if (bitmap->stride < row_bytes || uint64_t(bitmap->stride) * bitmap->y > data_size ||
        bitmap->stride > INT32_MAX) {
        peer_warning("bitmap of %u x %u, stride %u, does not fit its %llu bytes", bitmap->x, bitmap->y,
                     bitmap->stride, static_cast<unsigned long long>(data_size));
        return false;
    }
    return true;
}

// Converts an uncompressed bitmap into a new pixman image: format check, size check, palette, data
// fit, then conversion. Any failure returns null with nothing held.
pixman_image_t* canvas_get_bits(CanvasBase* canvas, SpiceBitmap* bitmap, int want_original) {
    const unsigned bpp = spice_bitmap_format_bpp(bitmap->format);
    // A bpp of 0 is how spice_bitmap_format_bpp marks a format it does not know.
    if (bpp == 0) {
        peer_warning("unknown bitmap format %u", bitmap->format);
        return nullptr;
    }
    if (!image_size_ok(bitmap->x, bitmap->y)) {
        return nullptr;
    }
    const pixman_format_code_t format = bitmap_image_format(canvas, bitmap->format, want_original);
    // A zero format code would make surface_create fail, so the fetch stops here.
    if (!format) {
        return nullptr;
    }
    // Built before the data checks, so a cache-me palette is put even when the bitmap is then
    // refused. It lives until return, which covers the conversion that reads it.
    PaletteHold palette(canvas, bitmap->flags, bitmap->palette, bitmap->palette_id);
    uint8_t* data;
    uint64_t data_size;
    // Order matters: the data must be known before its size can be checked against stride times
    // height.
    if (!bitmap_bytes(bitmap->data, &data, &data_size) || !bitmap_fits(bitmap, bpp, data_size)) {
        return nullptr;
    }

    ImageRef image(surface_create(canvas->dc, format, int(bitmap->x), int(bitmap->y), 0));
    if (!image.get()) {
        peer_warning("create surface failed");
        return nullptr;
    }
    // On a failed conversion the half-filled surface is dropped by the holder.
    if (!spice_bitmap_convert_into_pixman(format, image.get(), bitmap->format, bitmap->flags, int(bitmap->x),
                                          int(bitmap->y), data, int(bitmap->stride), canvas->format,
                                          palette.get())) {
        return nullptr;
    }
    return image.release();
}

// The message a QUIC or LZ decoder left in its buffer, else the fallback.
const char* decoder_message(const char* message_buf, const char* fallback) {
    // An empty buffer means the decoder left no text, so the caller's fixed text is logged
    // instead.
    return message_buf[0] ? message_buf : fallback;
}

// The lowest address of an image's memory: its last row when it is bottom-up.
uint8_t* image_block_start(pixman_image_t* image) {
    // With a negative stride, data points at row 0, which is the highest row in memory. Example:
    // stride -400 and height 3 give data - 800 as the start of the block.
    uint8_t* data = reinterpret_cast<uint8_t*>(pixman_image_get_data(image));
    const int stride = pixman_image_get_stride(image);
    return stride < 0 ? data + int64_t(stride) * (pixman_image_get_height(image) - 1) : data;
}

uint64_t image_block_size(pixman_image_t* image) {
    // Example: stride -400 and height 3 give a block of 400 * 3 = 1200 bytes, the same as for
    // stride +400.
    return uint64_t(std::abs(int64_t(pixman_image_get_stride(image)))) *
           uint64_t(pixman_image_get_height(image));
}

// The whole of an image as a decoder's destination.
ImageDestination destination_of(pixman_image_t* image, int format) {
    // Gives the decoder the row-0 pointer with its signed stride, the bounds of the whole memory
    // block, and the decoder's own format code for the output.
    return ImageDestination{reinterpret_cast<uint8_t*>(pixman_image_get_data(image)),
                            pixman_image_get_stride(image), image_block_start(image), image_block_size(image),
                            format};
}

// ---- QUIC ----

pixman_image_t* canvas_get_quic(CanvasBase* canvas, SpiceImage* image, int want_original) {
    // The QUIC decoder and its message buffer are per-canvas state shared by every QUIC fetch on
    // this canvas.
    CanvasQuicData& quic_data = canvas->quic_data;
    SpiceChunks* chunks = image->u.quic.data;
    // At least one chunk is needed, because begin reads chunk 0.
    peer_return_val_if_fail(chunks != nullptr && chunks->num_chunks > 0, nullptr);
    // The descriptor's sizes are checked first; the header's sizes are then required to equal
    // them.
    if (!image_size_ok(image->descriptor.width, image->descriptor.height)) {
        return nullptr;
    }

    // Per-canvas state reset for each image: the image's chunk list, and chunk 0 as the current
    // one, which is the chunk passed to begin below.
    quic_data.chunks = chunks;
    quic_data.current_chunk = 0;

    QuicImageDecoder decoder(quic_data.quic, quic_data.message_buf);
    ImageHeader header;
    if (decoder.begin(chunks->chunk[0].data, chunks->chunk[0].len, int(image->descriptor.width),
                      int(image->descriptor.height), &header) != DecodeStatus::OK) {
        peer_warning("%s", decoder_message(decoder.message(), "quic decode begin failed"));
        return nullptr;
    }
    const int width = header.width;
    const int height = header.height;

    pixman_format_code_t format;
    QuicImageType as_type;
    // RGB16 stays 16-bit when the original is wanted or the canvas is not 32-bit; otherwise the
    // decoder widens it to 32-bit. RGB24 and RGB32 both decode as 32-bit with the top byte unused.
    switch (header.type) {
        case QUIC_IMAGE_TYPE_RGB16:
            if (want_original || !canvas_is_32bit(canvas)) {
                format = PIXMAN_x1r5g5b5;
                as_type = QUIC_IMAGE_TYPE_RGB16;
            } else {
                format = PIXMAN_x8r8g8b8;
                as_type = QUIC_IMAGE_TYPE_RGB32;
            }
            break;
        case QUIC_IMAGE_TYPE_RGB24:
        case QUIC_IMAGE_TYPE_RGB32:
            format = PIXMAN_x8r8g8b8;
            as_type = QUIC_IMAGE_TYPE_RGB32;
            break;
        case QUIC_IMAGE_TYPE_RGBA:
            format = PIXMAN_a8r8g8b8;
            as_type = QUIC_IMAGE_TYPE_RGBA;
            break;
        // Any other header type is refused before a surface is made.
        default:
            spice_warn_if_reached();
            return nullptr;
    }
    // Equality with the descriptor, which already passed image_size_ok, is what bounds the
    // header's sizes.
    peer_return_val_if_fail_text(uint32_t(width) == image->descriptor.width,
                                 "(uint32_t)width == image->descriptor.width", nullptr);
    peer_return_val_if_fail_text(uint32_t(height) == image->descriptor.height,
                                 "(uint32_t)height == image->descriptor.height", nullptr);

    // Its size and format come from the header, so the decode below fills exactly this image.
    ImageRef surface(surface_create(canvas->dc, format, width, height, 0));
    peer_return_val_if_fail_text(surface.get() != nullptr, "surface != NULL", nullptr);
    if (decoder.decode(destination_of(surface.get(), as_type)) != DecodeStatus::OK) {
        peer_warning("%s", decoder_message(decoder.message(), "quic decode failed"));
        return nullptr;
    }
    return surface.release();
}

// ---- LZ ----

// The 8-8-8 form of a palette sent as 5-5-5 values, for a 16-bit canvas.
struct WidenedPalette {
    // palette.ents is set to point at ents, so the widened palette is valid only while this object
    // lives.
    SpicePalette palette;
    // Room for 256 entries, which is why the copy below caps the count at 256.
    uint32_t ents[256];
};

// Each 5-bit channel c becomes (c << 3) | (c >> 2), repeating its top bits in the low bits. So 31
// gives 255, 0 gives 0 and 16 gives 132. Red moves from bits 10-14 to 16-23, and 0x7fff becomes
// 0xffffff.
uint32_t widen_555(uint32_t v) {
    auto widen = [](uint32_t c) { return (c << 3) | (c >> 2); };
    return widen((v >> 10) & 31) << 16 | widen((v >> 5) & 31) << 8 | widen(v & 31);
}

// Decodes LZ_RGB or LZ_PLT. The palette, when there is one, is settled first; the header then
// picks the output format, and packed output rows are finally spread to the surface stride.
pixman_image_t* canvas_get_lz(CanvasBase* canvas, SpiceImage* image, int want_original) {
    CanvasLzData& lz_data = canvas->lz_data;
    const uint8_t* comp_buf;
    uint32_t comp_size;
    const SpicePalette* palette = nullptr;
    // Filled only for a 5-5-5 canvas, and used through palette below.
    WidenedPalette widened;
    // Optional, so that only the palette type holds a palette. It lives until return, which keeps
    // a cached palette valid through the decode.
    std::optional<PaletteHold> palette_hold;

    if (image->descriptor.type == SPICE_IMAGE_TYPE_LZ_RGB) {
        if (!single_chunk(image->u.lz_rgb.data, "image->u.lz_rgb.data->num_chunks == 1", &comp_buf,
                          &comp_size)) {
            return nullptr;
        }
    } else if (image->descriptor.type == SPICE_IMAGE_TYPE_LZ_PLT) {
        SpiceLZPLTData& plt = image->u.lz_plt;
        if (!single_chunk(plt.data, "image->u.lz_plt.data->num_chunks == 1", &comp_buf, &comp_size)) {
            return nullptr;
        }
        palette_hold.emplace(canvas, plt.flags, plt.palette, plt.palette_id);
        const SpicePalette* sent = palette_hold->get();
        if (!sent) {
            peer_warning("lz palette image without a palette");
            return nullptr;
        }
        // A 32-bit canvas uses the sent palette as is.
        if (canvas_is_32bit(canvas)) {
            palette = sent;
        } else if (canvas->format == SPICE_SURFACE_FMT_16_555) {
            // At most 256 entries are copied, the size of widened.ents. A palette with no entries
            // passes, and its null ents is never read.
            const unsigned n = std::min<unsigned>(sent->num_ents, 256);
            if (n && !sent->ents) {
                peer_warning("lz palette without entries");
                return nullptr;
            }
            for (unsigned i = 0; i < n; i++) {
                widened.ents[i] = widen_555(sent->ents[i]);
            }
            widened.palette.unique = sent->unique;
            widened.palette.num_ents = uint16_t(n);
            widened.palette.ents = widened.ents;
            palette = &widened.palette;
        } else {
            // No palette suits a 5-6-5 or alpha-only canvas.
            spice_warn_if_reached();
            return nullptr;
        }
    } else {
        spice_warn_if_reached();
        return nullptr;
    }

    // palette stays null for LZ_RGB.
    LzImageDecoder decoder(lz_data.lz, lz_data.message_buf, palette);
    ImageHeader header;
    // Sizes of 0 are passed because an LZ stream carries its own sizes; they are checked against
    // the descriptor below.
    if (decoder.begin(comp_buf, comp_size, 0, 0, &header) != DecodeStatus::OK) {
        peer_warning("%s", decoder_message(decoder.message(), "lz decode begin failed"));
        return nullptr;
    }
    const LzImageType type = LzImageType(header.type);
    const int width = header.width;
    const int height = header.height;
    // The count of pixels the stream will produce; the checks below relate it to width times
    // height.
    const int n_comp_pixels = header.pixels;
    const int top_down = header.top_down;

    pixman_format_code_t format;
    LzImageType as_type;
    unsigned bytes_per_pixel;
    switch (type) {
        // As with QUIC, RGB16 is kept 16-bit only when the original is wanted or the canvas is not
        // 32-bit; otherwise it falls through to the 32-bit case.
        case LZ_IMAGE_TYPE_RGB16:
            if (want_original || !canvas_is_32bit(canvas)) {
                format = PIXMAN_x1r5g5b5;
                as_type = LZ_IMAGE_TYPE_RGB16;
                bytes_per_pixel = 2;
                break;
            }
            [[fallthrough]];  // decoded as 32-bit
        // The palette types are expanded through the palette into 32-bit pixels, so they share the
        // RGB32 output.
        case LZ_IMAGE_TYPE_PLT1_LE:
        case LZ_IMAGE_TYPE_PLT1_BE:
        case LZ_IMAGE_TYPE_PLT4_LE:
        case LZ_IMAGE_TYPE_PLT4_BE:
        case LZ_IMAGE_TYPE_PLT8:
        case LZ_IMAGE_TYPE_RGB24:
        case LZ_IMAGE_TYPE_RGB32:
            format = PIXMAN_x8r8g8b8;
            as_type = LZ_IMAGE_TYPE_RGB32;
            bytes_per_pixel = 4;
            break;
        case LZ_IMAGE_TYPE_RGBA:
            format = PIXMAN_a8r8g8b8;
            as_type = LZ_IMAGE_TYPE_RGBA;
            bytes_per_pixel = 4;
            break;
        case LZ_IMAGE_TYPE_A8:
            format = PIXMAN_a8;
            as_type = LZ_IMAGE_TYPE_A8;
            bytes_per_pixel = 1;
            break;
        // An unknown header type is refused before any surface is made.
        default:
            spice_warn_if_reached();
            return nullptr;
    }
    // The header must agree with the descriptor, as in the QUIC path.
    peer_return_val_if_fail_text(unsigned(width) == image->descriptor.width,
                                 "(unsigned)width == image->descriptor.width", nullptr);
    peer_return_val_if_fail_text(unsigned(height) == image->descriptor.height,
                                 "(unsigned)height == image->descriptor.height", nullptr);
    // Only a palette stream may announce a pixel count other than width times height.
    peer_return_val_if_fail_text((image->descriptor.type == SPICE_IMAGE_TYPE_LZ_PLT) ||
                                     (int64_t(n_comp_pixels) == int64_t(width) * height),
                                 "(image->descriptor.type == SPICE_IMAGE_TYPE_LZ_PLT) || "
                                 "(n_comp_pixels == width * height)",
                                 nullptr);
    // The pixel count must be at most MAX_IMAGE_PIXELS and at least width times height, so that
    // every row gets its packed pixels.
    if (!image_size_ok(uint64_t(width), uint64_t(height)) || uint64_t(n_comp_pixels) > MAX_IMAGE_PIXELS ||
        int64_t(n_comp_pixels) < int64_t(width) * height) {
        peer_warning("lz image of %d pixels for %d x %d", n_comp_pixels, width, height);
        return nullptr;
    }

    // On a GDI canvas the output is a DIB section, which the canvas blits from without a copy.
    lz_data.decode_data.dc = canvas->dc;
    // Built through the LZ output helper with the pixel count and the stream's orientation; the
    // last argument is true here and left out in the JPEG-alpha path.
    ImageRef surface(
        lz_output_surface_create(&lz_data.decode_data, format, width, height, n_comp_pixels, top_down, true));
    // The shared record is left without an output pointer; this function alone holds the
    // reference, in surface.
    lz_data.decode_data.out_surface = nullptr;
    peer_return_val_if_fail_text(surface.get() != nullptr, "surface != NULL", nullptr);

    // Rows come out packed, one after another from the lowest address; spread them to the image's stride.
    const uint64_t packed_row = uint64_t(n_comp_pixels / height) * bytes_per_pixel;
    // The stride's size only; orientation does not matter here, because the spreading below works
    // from the lowest address.
    const uint64_t stride = uint64_t(std::abs(int64_t(pixman_image_get_stride(surface.get()))));
    // A stride smaller than a packed row would make the spreading below write rows over each
    // other.
    peer_return_val_if_fail(stride >= packed_row, nullptr);
    uint8_t* block = image_block_start(surface.get());
    // The decoder writes rows packed at packed_row bytes each, starting at block.
    if (decoder.decode(destination_of(surface.get(), as_type)) != DecodeStatus::OK) {
        peer_warning("%s", decoder_message(decoder.message(), "lz decode failed"));
        return nullptr;
    }
    // Rows move from the last down to row 1; row 0 is already in place. Going downward means each
    // move only overwrites packed rows that have already moved. Example: packed 40 and stride 48
    // move row 3 from 120 to 144, row 2 from 80 to 96 and row 1 from 40 to 48.
    if (packed_row < stride) {
        for (int row = height - 1; row > 0; row--) {
            memmove(block + row * stride, block + row * packed_row, packed_row);
        }
    }
    return surface.release();
}

// ---- GLZ ----

pixman_image_t* canvas_get_glz_rgb_common(CanvasBase* canvas, const uint8_t* data, uint32_t size) {
    // The GLZ decoder is shared by the canvas. Its decode stores the output through the per-canvas
    // decode record rather than returning it.
    CanvasGlzData& glz_data = canvas->glz_data;
    // Without a GLZ decoder no GLZ image can be fetched.
    peer_return_val_if_fail_text(glz_data.decoder != nullptr, "canvas->glz_data.decoder != NULL", nullptr);
    glz_data.decode_data.dc = canvas->dc;
    // Cleared before the decode, so a pointer left from an earlier image is never taken as this
    // one's output.
    glz_data.decode_data.out_surface = nullptr;
    // The decode handler stores the output image, with one reference for this fetch, in the record.
    ImageRef surface;
    // If the decode throws, any output already stored is taken into surface, which drops it while
    // the exception unwinds. The record is cleared and the exception goes on to
    // canvas_get_image_internal.
    try {
        glz_data.decoder->ops->decode(glz_data.decoder, data, size, nullptr, &glz_data.decode_data);
    } catch (...) {
        surface.reset(glz_data.decode_data.out_surface);
        glz_data.decode_data.out_surface = nullptr;
        throw;
    }
    // Null when the handler stored nothing, in which case the caller sees a failed fetch.
    surface.reset(glz_data.decode_data.out_surface);
    glz_data.decode_data.out_surface = nullptr;
    return surface.release();
}

// After an inflate failed: what inflated goes to the GLZ decoder all the same, so that the image's id, when
// its header came out, is finished in the session's GLZ window and no later image waits for it. That decode
// fails (or, should only the stream's check value have been wrong, leaves its image in the window); either
// way the fetch fails.
void finish_failed_glz(CanvasBase* canvas, const uint8_t* inflated) {
    // Both the optional inflated op and a GLZ decoder are needed; without either there is nothing
    // to finish.
    if (!canvas->zlib->ops->inflated || !canvas->glz_data.decoder) {
        return;
    }
    // The count of bytes the failed inflate produced; none means there is no header to pass on.
    const uint32_t size = canvas->zlib->ops->inflated(canvas->zlib);
    if (size == 0) {
        return;
    }
    // Whatever this second decode throws is swallowed, so the exception from the inflate is the
    // one rethrown by the caller.
    try {
        pixman_image_t* image = canvas_get_glz_rgb_common(canvas, inflated, size);
        if (image) {
            // Any image that does come out is dropped, not returned, because the fetch fails all
            // the same.
            pixman_image_unref(image);
        }
    } catch (const std::exception&) {
    }
}

pixman_image_t* canvas_get_glz(CanvasBase* canvas, SpiceImage* image) {
    // Refused here if the table ever routes another type to this function.
    peer_return_val_if_fail(image->descriptor.type == SPICE_IMAGE_TYPE_GLZ_RGB, nullptr);
    const uint8_t* data;
    uint32_t size;
    if (!single_chunk(image->u.lz_rgb.data, "image->u.lz_rgb.data->num_chunks == 1", &data, &size)) {
        return nullptr;
    }
    return canvas_get_glz_rgb_common(canvas, data, size);
}

// Inflates a zlib stream into a buffer of the announced size, then decodes that buffer as GLZ.
pixman_image_t* canvas_get_zlib_glz_rgb(CanvasBase* canvas, SpiceImage* image) {
    peer_return_val_if_fail_text(canvas->zlib != nullptr, "canvas->zlib != NULL", nullptr);
    const uint8_t* data;
    uint32_t size;
    if (!single_chunk(image->u.zlib_glz.data, "image->u.zlib_glz.data->num_chunks == 1", &data, &size)) {
        return nullptr;
    }
    const uint64_t glz_size = image->u.zlib_glz.glz_data_size;
    // The announced size must be nonzero, within ZLIB_MAX_RATIO times the compressed size, and
    // within 4 bytes per allowed pixel. Example: 1000 compressed bytes allow at most 1,032,000
    // inflated ones.
    if (glz_size == 0 || glz_size > uint64_t(size) * ZLIB_MAX_RATIO || glz_size > MAX_IMAGE_PIXELS * 4) {
        peer_warning("zlib-wrapped glz image of %llu bytes from %u",
                     static_cast<unsigned long long>(glz_size), size);
        return nullptr;
    }
    // Freed with free on every path, the thrown ones included.
    std::unique_ptr<uint8_t, decltype(&free)> glz_data(static_cast<uint8_t*>(spice_malloc(glz_size)), free);
    try {
        // The inflate is given exactly glz_size bytes of room.
        canvas->zlib->ops->decode(canvas->zlib, data, size, glz_data.get(), uint32_t(glz_size));
    } catch (...) {
        // The partly inflated buffer is still alive here, so finish_failed_glz can pass it on
        // before the rethrow.
        finish_failed_glz(canvas, glz_data.get());
        throw;
    }
    return canvas_get_glz_rgb_common(canvas, glz_data.get(), uint32_t(glz_size));
}

// ---- JPEG ----

pixman_image_t* canvas_get_jpeg(CanvasBase* canvas, SpiceImage* image) {
    // A canvas without a JPEG decoder cannot fetch JPEG images.
    peer_return_val_if_fail(canvas->jpeg != nullptr, nullptr);
    const uint8_t* data;
    uint32_t size;
    if (!single_chunk(image->u.jpeg.data, "image->u.jpeg.data->num_chunks == 1", &data, &size)) {
        return nullptr;
    }
    JpegImageDecoder decoder(canvas->jpeg);
    ImageHeader header;
    // The descriptor's sizes go to begin, and the sizes it reports must then equal them.
    if (decoder.begin(data, size, int(image->descriptor.width), int(image->descriptor.height), &header) !=
        DecodeStatus::OK) {
        peer_warning("jpeg begin decode failed");
        return nullptr;
    }
    const int width = header.width;
    const int height = header.height;
    peer_return_val_if_fail_text(uint32_t(width) == image->descriptor.width,
                                 "(uint32_t)width == image->descriptor.width", nullptr);
    peer_return_val_if_fail_text(uint32_t(height) == image->descriptor.height,
                                 "(uint32_t)height == image->descriptor.height", nullptr);
    // The header is bounded by its equality with the descriptor; the size limits are checked here.
    if (!image_size_ok(uint64_t(width), uint64_t(height))) {
        return nullptr;
    }
    // JPEG has no alpha, so the output is always x8r8g8b8.
    ImageRef surface(surface_create(canvas->dc, PIXMAN_x8r8g8b8, width, height, 0));
    if (!surface.get()) {
        peer_warning("create surface failed");
        return nullptr;
    }
    if (decoder.decode(destination_of(surface.get(), JPEG_BITMAP_FMT_32BIT)) != DecodeStatus::OK) {
        peer_warning("jpeg decode failed");
        return nullptr;
    }
    return surface.release();
}

// Decodes a JPEG colour stream and an LZ alpha stream, which follow one another in one chunk, into
// one a8r8g8b8 image.
pixman_image_t* canvas_get_jpeg_alpha(CanvasBase* canvas, SpiceImage* image) {
    peer_return_val_if_fail(canvas->jpeg != nullptr, nullptr);
    const SpiceJPEGAlphaData& jpeg_alpha = image->u.jpeg_alpha;
    const uint8_t* data;
    uint32_t size;
    if (!single_chunk(jpeg_alpha.data, "image->u.jpeg_alpha.data->num_chunks == 1", &data, &size)) {
        return nullptr;
    }
    // The JPEG part must lie within the chunk, and the alpha stream is the rest. Example: a
    // 5000-byte chunk with jpeg_size 4200 leaves 800 bytes of alpha.
    peer_return_val_if_fail(jpeg_alpha.jpeg_size <= size, nullptr);

    JpegImageDecoder decoder(canvas->jpeg);
    ImageHeader header;
    if (decoder.begin(data, jpeg_alpha.jpeg_size, int(image->descriptor.width), int(image->descriptor.height),
                      &header) != DecodeStatus::OK) {
        peer_warning("jpeg begin decode failed");
        return nullptr;
    }
    const int width = header.width;
    const int height = header.height;
    peer_return_val_if_fail_text(uint32_t(width) == image->descriptor.width,
                                 "(uint32_t)width == image->descriptor.width", nullptr);
    peer_return_val_if_fail_text(uint32_t(height) == image->descriptor.height,
                                 "(uint32_t)height == image->descriptor.height", nullptr);
    if (!image_size_ok(uint64_t(width), uint64_t(height))) {
        return nullptr;
    }
    // Bit 0 of the flags gives the alpha stream's orientation; the surface takes it, so both
    // passes write rows in one order.
    const int alpha_top_down = jpeg_alpha.flags & 0x1;
    CanvasLzData& lz_data = canvas->lz_data;
    lz_data.decode_data.dc = canvas->dc;
    // width times height cannot overflow here, because image_size_ok has just passed on these
    // sizes.
    ImageRef surface(lz_output_surface_create(&lz_data.decode_data, PIXMAN_a8r8g8b8, width, height,
                                              width * height, alpha_top_down));
    // The shared record keeps no output pointer; surface holds the reference.
    lz_data.decode_data.out_surface = nullptr;
    if (!surface.get()) {
        peer_warning("create surface failed");
        return nullptr;
    }
    if (decoder.decode(destination_of(surface.get(), JPEG_BITMAP_FMT_32BIT)) != DecodeStatus::OK) {
        peer_warning("jpeg decode failed");
        return nullptr;
    }

    // No palette: the alpha stream carries alpha values only.
    LzImageDecoder alpha(lz_data.lz, lz_data.message_buf);
    ImageHeader alpha_header;
    // The alpha stream starts right after the JPEG bytes.
    if (alpha.begin(data + jpeg_alpha.jpeg_size, size - jpeg_alpha.jpeg_size, width, height, &alpha_header) !=
        DecodeStatus::OK) {
        peer_warning("%s", decoder_message(alpha.message(), "lz decode begin failed"));
        return nullptr;
    }
    // The stream must be alpha-only, with the surface's orientation, the same sizes and exactly
    // width times height pixels, before it writes into an image the JPEG pass has already filled.
    peer_return_val_if_fail_text(alpha_header.type == LZ_IMAGE_TYPE_XXXA,
                                 "lz_alpha_type == LZ_IMAGE_TYPE_XXXA", nullptr);
    peer_return_val_if_fail_text(alpha_header.top_down == !!alpha_top_down,
                                 "!!lz_alpha_top_down == !!alpha_top_down", nullptr);
    peer_return_val_if_fail_text(alpha_header.width == width, "lz_alpha_width == width", nullptr);
    peer_return_val_if_fail_text(alpha_header.height == height, "lz_alpha_height == height", nullptr);
    peer_return_val_if_fail_text(int64_t(alpha_header.pixels) == int64_t(width) * height,
                                 "n_comp_pixels == width * height", nullptr);
    // The second pass into the same surface, after the JPEG colour pass.
    if (alpha.decode(destination_of(surface.get(), LZ_IMAGE_TYPE_XXXA)) != DecodeStatus::OK) {
        peer_warning("%s", decoder_message(alpha.message(), "lz decode failed"));
        return nullptr;
    }
    return surface.release();
}

// ---- the fetch ----

bool is_lossy(uint8_t type) {
    // Only JPEG types are lossy; get_image stores them with put_lossy and refuses them for a cache
    // replace.
    return type == SPICE_IMAGE_TYPE_JPEG || type == SPICE_IMAGE_TYPE_JPEG_ALPHA;
}

// A null image cache refuses the lookup. Lossless lookups go through get_lossless, the others
// through get.
pixman_image_t* cache_get(CanvasBase* canvas, uint64_t id, bool lossless) {
    SpiceImageCache* cache = canvas->bits_cache;
    peer_return_val_if_fail(cache != nullptr, nullptr);
    return lossless ? cache->ops->get_lossless(cache, id) : cache->ops->get(cache, id);
}

// The fetch of each image type: a decoder's, or the image cache's.
struct ImageFetch {
    // The descriptor type this entry handles; decode_image compares it with each image's type.
    uint8_t type;
    // Every fetch returns a new reference, or null on failure.
    pixman_image_t* (*fetch)(CanvasBase* canvas, SpiceImage* image, int want_original);
};

// Only the bitmap, QUIC and LZ fetches use want_original; the others ignore it.
const ImageFetch IMAGE_FETCHES[] = {
    {SPICE_IMAGE_TYPE_BITMAP,
     [](CanvasBase* canvas, SpiceImage* image, int want_original) {
         return canvas_get_bits(canvas, &image->u.bitmap, want_original);
     }},
    {SPICE_IMAGE_TYPE_QUIC, canvas_get_quic},
    {SPICE_IMAGE_TYPE_LZ_PLT, canvas_get_lz},
    {SPICE_IMAGE_TYPE_LZ_RGB, canvas_get_lz},
    {SPICE_IMAGE_TYPE_GLZ_RGB,
     [](CanvasBase* canvas, SpiceImage* image, int) { return canvas_get_glz(canvas, image); }},
    {SPICE_IMAGE_TYPE_FROM_CACHE, [](CanvasBase* canvas, SpiceImage* image,
                                     int) { return cache_get(canvas, image->descriptor.id, false); }},
    {SPICE_IMAGE_TYPE_JPEG,
     [](CanvasBase* canvas, SpiceImage* image, int) { return canvas_get_jpeg(canvas, image); }},
    {SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS, [](CanvasBase* canvas, SpiceImage* image,
                                              int) { return cache_get(canvas, image->descriptor.id, true); }},
    {SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB,
     [](CanvasBase* canvas, SpiceImage* image, int) { return canvas_get_zlib_glz_rgb(canvas, image); }},
    {SPICE_IMAGE_TYPE_JPEG_ALPHA,
     [](CanvasBase* canvas, SpiceImage* image, int) { return canvas_get_jpeg_alpha(canvas, image); }},
};

// Linear search over the table; the first matching type wins.
pixman_image_t* decode_image(CanvasBase* canvas, SpiceImage* image, int want_original) {
    for (const ImageFetch& entry : IMAGE_FETCHES) {
        if (entry.type == image->descriptor.type) {
            return entry.fetch(canvas, image, want_original);
        }
    }
    // A surface image reaches here only when the surfaces interface does not know the surface.
    spice_warn_if_reached();
    return nullptr;
}

// The shared body of fetch and visit: decode or look up, fix high bits, record or replay, store in
// the caches, then convert. With real_get 0 it always returns null.
pixman_image_t* get_image(CanvasBase* canvas, SpiceImage* image, int want_original, int real_get) {
    const SpiceImageDescriptor& descriptor = image->descriptor;
    const bool cache_me = descriptor.flags & SPICE_IMAGE_FLAGS_CACHE_ME;
    const bool cache_replace = descriptor.flags & SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME;
    const bool from_cache = descriptor.type == SPICE_IMAGE_TYPE_FROM_CACHE ||
                            descriptor.type == SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS;

    // A visit returns at once when nothing would be stored: no cache flags and no palette to
    // cache. GLZ types are still decoded.
    if (!real_get && !cache_me && !cache_replace && !image_palette_to_cache(image) &&
        descriptor.type != SPICE_IMAGE_TYPE_GLZ_RGB && descriptor.type != SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB) {
        return nullptr;
    }
    // What goes to the cache is kept as decoded; the caller's choice applies to what it gets.
    const int caller_wants_original = want_original;
    // Forced after caller_wants_original has been saved, so the cache gets the decoded form while
    // the caller still gets its own choice.
    if (cache_me || cache_replace) {
        want_original = 1;
    }

    // A check draw takes the image the checked draw fetched, and stores nothing.
    ImageReplay* replay = ImageReplay::current();
    const bool replaying = replay && replay->replaying();
    // During a replay a visit has nothing to store, so it stops before looking anything up.
    if (replaying && !real_get) {
        return nullptr;
    }
    // A replay takes the image recorded by the checked draw instead of decoding again.
    ImageRef surface(replaying ? replay->find(image) : decode_image(canvas, image, want_original));
    peer_return_val_if_fail_text(surface.get() != nullptr, "surface != NULL", nullptr);
    pixman_format_code_t surface_format;
    peer_return_val_if_fail_text(spice_pixman_image_get_format(surface.get(), &surface_format),
                                 "spice_pixman_image_get_format(surface, &surface_format)", nullptr);

    const int width = pixman_image_get_width(surface.get());
    const int height = pixman_image_get_height(surface.get());
    // Sets the unused top byte of each pixel in a newly decoded x8r8g8b8 image by OR-ing in
    // 0xff000000. Cache hits and replayed images are left as they are.
    if (!replaying && (descriptor.flags & SPICE_IMAGE_FLAGS_HIGH_BITS_SET) && !from_cache &&
        surface_format == PIXMAN_x8r8g8b8 && width > 0 && height > 0) {
        spice_pixman_fill_rect_rop(surface.get(), 0, 0, width, height, 0xff000000U, ROP_OR);
    }
    // In the checked draw the fetched image is recorded for the check draw to find.
    if (replay && !replaying) {
        replay->record(image, surface.get());
    }

    if (replaying) {
        // Nothing is stored.
    } else if (cache_me && !from_cache) {
        peer_return_val_if_fail(canvas->bits_cache != nullptr, nullptr);
        if (is_lossy(descriptor.type)) {
            canvas->bits_cache->ops->put_lossy(canvas->bits_cache, descriptor.id, surface.get());
        } else {
            canvas->bits_cache->ops->put(canvas->bits_cache, descriptor.id, surface.get());
        }
    } else if (cache_replace) {
        if (is_lossy(descriptor.type)) {
            peer_warning("invalid cache replace request: the image is lossy");
            return nullptr;
        }
        peer_return_val_if_fail(canvas->bits_cache != nullptr, nullptr);
        canvas->bits_cache->ops->replace_lossy(canvas->bits_cache, descriptor.id, surface.get());
    }

    // A visit ends here, after the cache side effects.
    if (!real_get) {
        return nullptr;
    }
    // Returned in the decoded format. A cached image is the same image as the cache entry, so the
    // caller gets a shared reference.
    if (caller_wants_original) {
        return surface.release();
    }
    const pixman_format_code_t wanted = canvas_wanted_format(canvas, surface_format == PIXMAN_a8r8g8b8);
    // A zero wanted format is refused. A matching format is returned without a copy.
    if (!wanted || wanted == surface_format) {
        peer_return_val_if_fail(wanted != 0, nullptr);
        return surface.release();
    }
    // Example: a 1-5-5-5 image on an xRGB canvas is copied into a new x8r8g8b8 image. The decoded
    // one is dropped by the holder on return.
    pixman_image_t* converted = surface_create(canvas->dc, wanted, width, height, 1);
    peer_return_val_if_fail(converted != nullptr, nullptr);
    pixman_image_composite32(PIXMAN_OP_SRC, surface.get(), nullptr, converted, 0, 0, 0, 0, 0, 0, width,
                             height);
    return converted;
}

// ---- masks ----

uint8_t reverse_bits(uint8_t b) {
    // Swaps the nibbles, then the bit pairs, then the single bits. Example: 0x01 becomes 0x80 and
    // 0xc0 becomes 0x03.
    b = uint8_t((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = uint8_t((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// 8-bit-alpha glyphs and nibbles merge by keeping the stronger coverage.
void merge_max(uint8_t* dest, uint8_t value) {
    // Overlapping glyphs do not add up: 0x80 over 0xc0 stays 0xc0.
    if (value > *dest) {
        *dest = value;
    }
}

}  // namespace

// The entry for both fetch and visit; a null image is refused before anything else.
pixman_image_t* canvas_get_image_internal(CanvasBase* canvas, SpiceImage* image, int want_original,
                                          int real_get) {
    peer_return_val_if_fail(image != nullptr, nullptr);
    // Only std::exception is caught; the failure is logged and this image alone yields null.
    try {
        return get_image(canvas, image, want_original, real_get);
    } catch (const std::exception& e) {
        // GLZ and zlib decoders, and a cache wait given up, fail this image only.
        peer_warning("image decode failed: %s", e.what());
        return nullptr;
    }
}

// A drawing fetch: real_get is 1, so the image is returned.
pixman_image_t* canvas_get_image(CanvasBase* canvas, SpiceImage* image, int want_original) {
    return canvas_get_image_internal(canvas, image, want_original, 1);
}

// real_get 0 means the image is decoded only for its cache and palette side effects; the result is
// always null, and nothing is returned to drop.
void canvas_visit_image(CanvasBase* canvas, SpiceImage* image) {
    canvas_get_image_internal(canvas, image, 1, 0);
}

// Same adjustment as bitmap_image_format: alpha is added for alpha sources on an xRGB canvas and
// removed for the others on an ARGB canvas. Other formats pass through.
pixman_format_code_t canvas_wanted_format(CanvasBase* canvas, int source_has_alpha) {
    pixman_format_code_t format = surface_format_to_pixman_format(canvas->format);
    if (source_has_alpha && format == PIXMAN_x8r8g8b8) {
        return PIXMAN_a8r8g8b8;
    }
    if (!source_has_alpha && format == PIXMAN_a8r8g8b8) {
        return PIXMAN_x8r8g8b8;
    }
    return format;
}

// True only for bitmap and LZ palette images that bring a palette flagged cache-me; get_image then
// decodes them even on a visit.
bool image_palette_to_cache(SpiceImage* image) {
    if (image->descriptor.type == SPICE_IMAGE_TYPE_BITMAP) {
        return image->u.bitmap.palette && (image->u.bitmap.flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME);
    }
    if (image->descriptor.type == SPICE_IMAGE_TYPE_LZ_PLT) {
        return image->u.lz_plt.palette && (image->u.lz_plt.flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME);
    }
    return false;
}

// Turns a 1-bit bitmap into an a1 image, optionally inverted as it is copied.
pixman_image_t* canvas_get_bitmap_mask(CanvasBase* canvas, SpiceBitmap* bitmap, int invert) {
    if (bitmap->format != SPICE_BITMAP_FMT_1BIT_LE && bitmap->format != SPICE_BITMAP_FMT_1BIT_BE) {
        spice_warn_if_reached();
        return nullptr;
    }
    // A height of zero is refused before the size check.
    peer_return_val_if_fail(bitmap->y > 0, nullptr);
    if (!image_size_ok(bitmap->x, bitmap->y)) {
        return nullptr;
    }
    uint8_t* data;
    uint64_t data_size;
    // The fit check at 1 bpp makes every row of (x + 7) / 8 bytes, at the given stride, lie inside
    // the data.
    if (!bitmap_bytes(bitmap->data, &data, &data_size) || !bitmap_fits(bitmap, 1, data_size)) {
        return nullptr;
    }
    // Sizes were checked by image_size_ok above.
    ImageRef surface(surface_create(canvas->dc, PIXMAN_a1, int(bitmap->x), int(bitmap->y), 1));
    peer_return_val_if_fail_text(surface.get() != nullptr, "surface != NULL", nullptr);

    uint8_t* dest_line = reinterpret_cast<uint8_t*>(pixman_image_get_data(surface.get()));
    const int dest_stride = pixman_image_get_stride(surface.get());
    const uint8_t* src_line = data;
    int64_t src_stride = bitmap->stride;
    // Bottom-up data is read from its last row backwards, so the image gets top-down rows.
    // Example: stride 4 and 3 rows read offsets 8, 4 and 0.
    if (!(bitmap->flags & SPICE_BITMAP_FLAGS_TOP_DOWN)) {
        src_line += src_stride * (bitmap->y - 1);
        src_stride = -src_stride;
    }
    // Pixman keeps the leftmost pixel of an a1 byte in its least significant bit, as format 1 does.
    const bool reverse = bitmap->format == SPICE_BITMAP_FMT_1BIT_BE;
    // XOR with 0xff inverts every bit, including the unused bits past x in each row's last byte.
    const uint8_t flip = invert ? 0xff : 0x00;
    // Example: x = 10 copies 2 bytes per row.
    const uint32_t line_bytes = (bitmap->x + 7) / 8;
    for (uint32_t y = 0; y < bitmap->y; y++) {
        for (uint32_t i = 0; i < line_bytes; i++) {
            dest_line[i] = uint8_t((reverse ? reverse_bits(src_line[i]) : src_line[i]) ^ flip);
        }
        dest_line += dest_stride;
        src_line += src_stride;
    }
    return surface.release();
}

// Returns a new a1 image with every byte of the source rows inverted. The caller keeps its own
// reference to the source.
pixman_image_t* canvas_A1_invers(pixman_image_t* src_surf) {
    peer_return_val_if_fail(pixman_image_get_depth(src_surf) == 1, nullptr);
    const int width = pixman_image_get_width(src_surf);
    const int height = pixman_image_get_height(src_surf);
    // Made with a null dc, unlike the images from the decoders.
    pixman_image_t* invers = surface_create(nullptr, PIXMAN_a1, width, height, 1);
    peer_return_val_if_fail_text(invers != nullptr, "invers != NULL", nullptr);

    const uint8_t* src_line = reinterpret_cast<const uint8_t*>(pixman_image_get_data(src_surf));
    const int src_stride = pixman_image_get_stride(src_surf);
    uint8_t* dest_line = reinterpret_cast<uint8_t*>(pixman_image_get_data(invers));
    const int dest_stride = pixman_image_get_stride(invers);
    const int line_bytes = (width + 7) / 8;
    for (int y = 0; y < height; y++) {
        for (int i = 0; i < line_bytes; i++) {
            dest_line[i] = uint8_t(~src_line[i]);
        }
        src_line += src_stride;
        dest_line += dest_stride;
    }
    return invers;
}

// Returns the mask image, or null for no mask or a failed fetch. When an inversion is still
// needed, it is either done here or reported through needs_invert_pos.
pixman_image_t* canvas_get_mask(CanvasBase* canvas, SpiceQMask* mask, int* needs_invert_pos) {
    // Reset first, so the caller never reads an earlier value on an early return.
    if (needs_invert_pos) {
        *needs_invert_pos = 0;
    }
    SpiceImage* image = mask->bitmap;
    // No bitmap means no mask: null with no warning.
    if (!image) {
        return nullptr;
    }
    const bool cache_me = image->descriptor.flags & SPICE_IMAGE_FLAGS_CACHE_ME;
    const bool need_invert = mask->flags & SPICE_MASK_FLAGS_INVERS;
    bool is_invers = false;

    ImageRef surface;
    try {
        switch (image->descriptor.type) {
            case SPICE_IMAGE_TYPE_BITMAP:
                // A mask on its way to the cache is stored as sent and inverted only for this draw.
                is_invers = need_invert && !cache_me;
                surface.reset(canvas_get_bitmap_mask(canvas, &image->u.bitmap, is_invers));
                break;
            case SPICE_IMAGE_TYPE_FROM_CACHE:
                // A cached mask comes back as stored, that is, never inverted.
                surface.reset(cache_get(canvas, image->descriptor.id, false));
                break;
            case SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS:
                surface.reset(cache_get(canvas, image->descriptor.id, true));
                break;
            // Masks come only as bitmaps or cache references.
            default:
                spice_warn_if_reached();
                return nullptr;
        }
    } catch (const std::exception& e) {
        peer_warning("mask fetch failed: %s", e.what());
        return nullptr;
    }
    if (!surface.get()) {
        return nullptr;
    }
    // A cache entry the server named could be any image; only an a1 image serves as a mask.
    peer_return_val_if_fail(pixman_image_get_depth(surface.get()) == 1, nullptr);

    // A check draw (ImageReplay) stores nothing: the checked draw did.
    ImageReplay* replay = ImageReplay::current();
    // An image fetched from the cache under a cache-me flag is put again under the same id.
    if (cache_me && !(replay && replay->replaying())) {
        peer_return_val_if_fail(canvas->bits_cache != nullptr, nullptr);
        canvas->bits_cache->ops->put(canvas->bits_cache, image->descriptor.id, surface.get());
    }
    // The inversion is handed to the caller when it asks for that. Otherwise the image is replaced
    // by an inverted copy; the stored original stays in the cache.
    if (need_invert && !is_invers) {
        if (needs_invert_pos) {
            *needs_invert_pos = 1;
        } else {
            surface.reset(canvas_A1_invers(surface.get()));
        }
    }
    return surface.release();
}

// Builds one mask for a whole glyph string at the given depth, and returns through pos where its
// top-left corner lies.
pixman_image_t* canvas_get_str_mask(CanvasBase* canvas, SpiceString* str, int bpp, SpicePoint* pos) {
    // An empty string has no box, so it is refused.
    peer_return_val_if_fail(str->length > 0, nullptr);
    // The parser sized every glyph's rows by the string's flags; reading them by another depth would run off.
    peer_return_val_if_fail(bpp == int(spice_string_bpp(str->flags)), nullptr);
    // Only 1, 4 and 8 bits per pixel are drawn below.
    peer_return_val_if_fail(bpp == 1 || bpp == 4 || bpp == 8, nullptr);

    // 64-bit fields, so that a position plus an origin plus a size cannot wrap.
    struct Box {
        int64_t left, top, right, bottom;
    };
    // Example: render x 100, origin x -2 and width 8 give left 98 and right 106.
    auto glyph_box = [](const SpiceRasterGlyph* glyph) {
        Box box;
        box.left = int64_t(glyph->render_pos.x) + glyph->glyph_origin.x;
        box.top = int64_t(glyph->render_pos.y) + glyph->glyph_origin.y;
        box.right = box.left + glyph->width;
        box.bottom = box.top + glyph->height;
        return box;
    };
    Box bounds{};
    // The mask's box is the union of every glyph's box; a null glyph refuses the whole string.
    for (uint16_t i = 0; i < str->length; i++) {
        peer_return_val_if_fail(str->glyphs[i] != nullptr, nullptr);
        const Box box = glyph_box(str->glyphs[i]);
        if (i == 0) {
            bounds = box;
        } else {
            bounds.left = std::min(bounds.left, box.left);
            bounds.top = std::min(bounds.top, box.top);
            bounds.right = std::max(bounds.right, box.right);
            bounds.bottom = std::max(bounds.bottom, box.bottom);
        }
    }
    // The union must fit 32-bit coordinates and the size limits before the mask is made.
    if (bounds.left < INT32_MIN || bounds.top < INT32_MIN || bounds.right > INT32_MAX ||
        bounds.bottom > INT32_MAX ||
        !image_size_ok(uint64_t(bounds.right - bounds.left), uint64_t(bounds.bottom - bounds.top))) {
        peer_warning("glyph string box out of range");
        return nullptr;
    }
    const int width = int(bounds.right - bounds.left);
    const int height = int(bounds.bottom - bounds.top);
    // 4-bit and 8-bit glyphs both go into an a8 mask; 4-bit values are scaled up below.
    ImageRef str_mask(surface_create(canvas->dc, bpp == 1 ? PIXMAN_a1 : PIXMAN_a8, width, height, 1));
    peer_return_val_if_fail_text(str_mask.get() != nullptr, "str_mask != NULL", nullptr);
    uint8_t* dest_base = reinterpret_cast<uint8_t*>(pixman_image_get_data(str_mask.get()));
    const int dest_stride = pixman_image_get_stride(str_mask.get());

    for (uint16_t i = 0; i < str->length; i++) {
        const SpiceRasterGlyph* glyph = str->glyphs[i];
        // Empty glyphs still widened the box above, but have nothing to draw.
        if (glyph->width == 0 || glyph->height == 0) {
            continue;
        }
        peer_return_val_if_fail(glyph->data != nullptr, nullptr);
        const Box box = glyph_box(glyph);
        // Offsets of the glyph inside the mask, never negative, because bounds is the union of the
        // boxes.
        const int x0 = int(box.left - bounds.left);
        const int y0 = int(box.top - bounds.top);
        // Example: width 10 at 4 bpp gives rows of (40 + 7) / 8 = 5 bytes.
        const unsigned src_stride = (unsigned(glyph->width) * bpp + 7) / 8;
        for (int row = 0; row < glyph->height; row++) {
            // The raster holds the glyph's rows last row first.
            const uint8_t* src = glyph->data + size_t(glyph->height - 1 - row) * src_stride;
            uint8_t* dest = dest_base + int64_t(y0 + row) * dest_stride;
            if (bpp == 1) {
                // Where the glyph's first pixel falls inside its mask byte. Example: x0 = 11 gives
                // byte 1, bit 3.
                const int shift = x0 % 8;
                uint8_t* out = dest + x0 / 8;
                for (unsigned b = 0; b < src_stride; b++) {
                    // Glyph rows keep the leftmost pixel in the top bit; reversing puts it in the
                    // bottom bit, as the a1 mask needs.
                    uint8_t bits = reverse_bits(src[b]);
                    // Example: width 10 leaves 10 pixels at byte 0 and 2 at byte 1, where the mask
                    // 0x03 clears the padding.
                    const unsigned left_in_row = glyph->width - b * 8;
                    if (left_in_row < 8) {
                        bits &= uint8_t((1u << left_in_row) - 1);  // padding bits past the glyph
                    }
                    // OR, so that overlapping glyphs combine as a union.
                    out[b] |= uint8_t(bits << shift);
                    // Bits pushed past the byte go to the next one. Example: shift 3 and bits 0xff
                    // give 0xf8 in this byte and 0x07 in the next.
                    if (shift && (bits >> (8 - shift))) {
                        out[b + 1] |= uint8_t(bits >> (8 - shift));
                    }
                }
            } else if (bpp == 4) {
                // The high nibble is the left pixel. Shifting by 4 spreads 0-15 over 0-240, so 0xf
                // becomes 0xf0.
                for (int x = 0; x < glyph->width; x++) {
                    const uint8_t byte = src[x / 2];
                    merge_max(dest + x0 + x, uint8_t((x % 2 == 0 ? byte >> 4 : byte & 0x0f) << 4));
                }
            } else {
                for (int x = 0; x < glyph->width; x++) {
                    merge_max(dest + x0 + x, src[x]);
                }
            }
        }
    }
    // The corner of the union box, so the caller places the mask where the glyphs belong.
    pos->x = int32_t(bounds.left);
    pos->y = int32_t(bounds.top);
    return str_mask.release();
}

// Reads a rectangle of the canvas into a new image of the canvas's own format.
pixman_image_t* canvas_get_image_from_self(SpiceCanvas* canvas, int x, int y, int32_t width, int32_t height,
                                           int force_opaque) {
    CanvasBase* base = &canvas->base;
    // Sizes must be positive before the sum checks below.
    peer_return_val_if_fail(width > 0 && height > 0, nullptr);
    // The right and bottom edges are computed as x + width and y + height, so both must fit 32
    // bits.
    peer_return_val_if_fail(int64_t(x) + width <= INT32_MAX && int64_t(y) + height <= INT32_MAX, nullptr);
    if (!image_size_ok(uint64_t(width), uint64_t(height))) {
        return nullptr;
    }
    const pixman_format_code_t format = surface_format_to_pixman_format(base->format);
    peer_return_val_if_fail(format != 0, nullptr);
    if (force_opaque) {
        // Force opaque only asks that the alpha-less form be drawable; the image keeps the canvas's format.
        const auto opaque = pixman_format_code_t(
            PIXMAN_FORMAT(PIXMAN_FORMAT_BPP(format), PIXMAN_FORMAT_TYPE(format), 0, PIXMAN_FORMAT_R(format),
                          PIXMAN_FORMAT_G(format), PIXMAN_FORMAT_B(format)));
        peer_return_val_if_fail_text(pixman_format_supported_destination(opaque),
                                     "pixman_format_supported_destination (format)", nullptr);
    }
    pixman_image_t* surface = surface_create(base->dc, format, width, height, 1);
    peer_return_val_if_fail_text(surface != nullptr, "surface != NULL", nullptr);
    // Right and bottom are exclusive: x plus width, y plus height.
    SpiceRect area = {x, y, int32_t(int64_t(x) + width), int32_t(int64_t(y) + height)};
    // The canvas fills the new image through its own read_bits, at the image's stride.
    canvas->ops->read_bits(canvas, reinterpret_cast<uint8_t*>(pixman_image_get_data(surface)),
                           pixman_image_get_stride(surface), &area);
    return surface;
}

// Scales src_area of src into a new image of the given size, in the source's format.
pixman_image_t* canvas_scale_surface(pixman_image_t* src, const SpiceRect* src_area, int width, int height,
                                     int scale_mode) {
    pixman_format_code_t format;
    peer_return_val_if_fail_text(spice_pixman_image_get_format(src, &format),
                                 "spice_pixman_image_get_format (src, &format)", nullptr);
    peer_return_val_if_fail(
        scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE || scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST,
        nullptr);
    peer_return_val_if_fail(width > 0 && height > 0, nullptr);
    // Taken in 64 bits, so that right minus left cannot wrap.
    const int64_t src_width = int64_t(src_area->right) - src_area->left;
    const int64_t src_height = int64_t(src_area->bottom) - src_area->top;
    peer_return_val_if_fail(src_width > 0 && src_height > 0, nullptr);
    if (!image_size_ok(uint64_t(width), uint64_t(height))) {
        return nullptr;
    }
    // Source pixels per destination pixel. Example: 200 source columns into 100 give sx = 2.
    const double sx = double(src_width) / width;
    const double sy = double(src_height) / height;
    // Factors and the source position must fit pixman's 16.16 and 32-bit coordinates.
    const double src_x = std::floor(src_area->left / sx + 0.5);
    const double src_y = std::floor(src_area->top / sy + 0.5);
    // A factor of 32768 or more cannot be held in pixman's 16.16 fixed point, and the offsets must
    // fit the int they are passed as.
    if (sx >= 32768 || sy >= 32768 || std::fabs(src_x) > INT32_MAX || std::fabs(src_y) > INT32_MAX) {
        peer_warning("scale out of range");
        return nullptr;
    }
    // Made with a null dc, in the source's format.
    pixman_image_t* surface = surface_create(nullptr, format, width, height, 1);
    peer_return_val_if_fail_text(surface != nullptr, "surface != NULL", nullptr);

    pixman_transform_t transform;
    // The transform maps destination positions to source positions. So the source offset below is
    // the area's corner divided by the factor: with left 50 and sx 2, src_x is 25, and 25 times 2
    // gives 50.
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(src, &transform);
    // No repeat, so pixels beyond the source's edge are not wrapped in.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_NONE);
    pixman_image_set_filter(
        src, scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST ? PIXMAN_FILTER_NEAREST : PIXMAN_FILTER_GOOD,
        nullptr, 0);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, surface, int(src_x), int(src_y), 0, 0, 0, 0, width,
                             height);
    // The transform on src is reset to identity so later draws of src are not scaled; the repeat
    // and filter set here stay as they are.
    pixman_transform_init_identity(&transform);
    pixman_image_set_transform(src, &transform);
    return surface;
}
