// PNG (libpng) and BMP conversions of packed device-independent bitmaps.
#include "gdi/image_codec.h"

#include "winapi/image_codec.h"
#include "winapi/winbase.h"

#include "winapi/wire_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace winapi_internal {

namespace {

const uint32_t INFO_HEADER_BYTES = 40;
const uint32_t FILE_HEADER_BYTES = 14;
const uint16_t BMP_SIGNATURE = 0x4D42;  // "BM"
const uint32_t COMPRESSION_RGB = 0;
const uint32_t COMPRESSION_BITFIELDS = 3;
// The cap on biClrUsed, which keeps table_end small.
const uint32_t MAX_TABLE_ENTRIES = 256;

// Where the parts of a packed bitmap are, after every field was checked.
struct DibLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    bool top_down = false;
    uint16_t bits = 0;
    // Set only for headers of 56 bytes or more whose alpha mask is 0xFF000000.
    bool alpha_mask = false;  // a V4/V5 header names the fourth byte as alpha
    // Measured from the start of the info header, as are rows_offset and the ends below.
    uint64_t table_end = 0;   // header, masks and colour table: where packed rows would start
    uint64_t stride = 0;
    uint64_t rows_offset = 0;
    uint64_t rows_bytes = 0;
};

// Only the standard byte order is accepted, so BITFIELDS rows can be read as plain BGRX.
bool plain_masks(uint32_t red, uint32_t green, uint32_t blue) {
    return red == 0x00FF0000 && green == 0x0000FF00 && blue == 0x000000FF;
}

// The header at the start of data; the rows at rows_offset, or right after the table when rows_offset is 0.
bool parse_dib(const uint8_t* data, size_t size, uint64_t rows_offset, DibLayout* out) {
    // The 40 bytes shared by all accepted headers are read first, in field order; the reader is
    // left just past them, where a 40-byte header's masks begin.
    WireReader reader = WireReader::over(data, size);
    uint32_t header_size, compression, image_size, colors_used, important;
    int32_t width, height, x_ppm, y_ppm;
    uint16_t planes, bits;
    if (!reader.u32(&header_size) || !reader.s32(&width) || !reader.s32(&height) || !reader.u16(&planes) ||
        !reader.u16(&bits) || !reader.u32(&compression) || !reader.u32(&image_size) || !reader.s32(&x_ppm) ||
        !reader.s32(&y_ppm) || !reader.u32(&colors_used) || !reader.u32(&important)) {
        return false;
    }
    // BITMAPINFOHEADER and its extensions share the first 40 bytes; V2/V3 (52/56) add masks, V4/V5 more.
    if (header_size != INFO_HEADER_BYTES && header_size != 52 && header_size != 56 && header_size != 108 &&
        header_size != 124) {
        return false;
    }
    // Only uncompressed 24-bit and 32-bit images with one plane are accepted; a negative height
    // means top-down rows, and INT32_MIN is refused.
    if (planes != 1 || (bits != 24 && bits != 32) || width <= 0 || height == 0 || height == INT32_MIN) {
        return false;
    }
    DibLayout layout;
    layout.width = (uint32_t)width;
    layout.top_down = height < 0;
    layout.height = (uint32_t)(height < 0 ? -(int64_t)height : height);
    layout.bits = bits;
    if (layout.width > IMAGE_MAX_DIMENSION || layout.height > IMAGE_MAX_DIMENSION ||
        (uint64_t)layout.width * layout.height > IMAGE_MAX_PIXELS) {
        return false;
    }
    uint64_t masks_bytes = 0;
    // Masks are read right after the 40 shared bytes: for a 40-byte header they follow it and
    // count in masks_bytes, while larger headers already contain them; a 52-byte header has no
    // alpha mask, so alpha stays 0.
    if (compression == COMPRESSION_BITFIELDS) {
        if (bits != 32) {
            return false;
        }
        // With a 40-byte header the three masks follow it; larger headers hold them.
        uint32_t red, green, blue, alpha = 0;
        if (!reader.u32(&red) || !reader.u32(&green) || !reader.u32(&blue)) {
            return false;
        }
        if (header_size >= 56 && !reader.u32(&alpha)) {
            return false;
        }
        if (!plain_masks(red, green, blue) || (alpha != 0 && alpha != 0xFF000000)) {
            return false;
        }
        layout.alpha_mask = header_size >= 56 && alpha == 0xFF000000;
        masks_bytes = header_size == INFO_HEADER_BYTES ? 12 : 0;
    } else if (compression != COMPRESSION_RGB) {
        return false;
    }
    if (colors_used > MAX_TABLE_ENTRIES) {
        return false;
    }
    // A 40-byte BITFIELDS header with no table gives table_end 52. For width 3 at 24 bits, the
    // stride is (72 + 31) / 32 * 4 = 12 bytes.
    layout.table_end = (uint64_t)header_size + masks_bytes + (uint64_t)colors_used * 4;
    layout.stride = ((uint64_t)layout.width * bits + 31) / 32 * 4;
    layout.rows_bytes = layout.stride * layout.height;
    layout.rows_offset = rows_offset ? rows_offset : layout.table_end;
    // rows_offset is compared with size before size - rows_offset is computed, so the subtraction
    // cannot wrap. out is written only on success.
    if (layout.table_end > size || layout.rows_offset < layout.table_end || layout.rows_offset > size ||
        layout.rows_bytes > size - layout.rows_offset) {
        return false;
    }
    *out = layout;
    return true;
}

// Both helpers store little-endian, as BMP and DIB fields are laid out.
void put_u16(uint8_t* at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        at[i] = (uint8_t)(value >> (8 * i));
    }
}

// Row y counted from the top of the picture.
const uint8_t* dib_row(const uint8_t* dib, const DibLayout& layout, uint32_t y) {
    uint32_t stored = layout.top_down ? y : layout.height - 1 - y;
    return dib + layout.rows_offset + stored * layout.stride;
}

// ---- PNG ----

void png_error_exit(png_structp png, png_const_charp) {
    // libpng needs its error handler not to return; this jumps back to the setjmp in decode_png or
    // encode_png.
    longjmp(png_jmpbuf(png), 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

struct PngInput {
    const uint8_t* data;
    size_t size;
    size_t position;
};

// position only ever advances by counts checked here, so it never passes size and size - position
// cannot wrap; a short input raises png_error, which leaves through png_error_exit.
void png_read_memory(png_structp png, png_bytep out, png_size_t count) {
    PngInput* input = (PngInput*)png_get_io_ptr(png);
    if (count > input->size - input->position) {
        png_error(png, "truncated");
    }
    memcpy(out, input->data + input->position, count);
    input->position += count;
}

void png_write_memory(png_structp png, png_bytep data, png_size_t count) {
    std::vector<uint8_t>* output = (std::vector<uint8_t>*)png_get_io_ptr(png);
    output->insert(output->end(), data, data + count);
}

void png_flush_nothing(png_structp) {}

// libpng reports errors by longjmp: no object with a destructor may live in the frames it skips, so the
// vectors are owned by the callers and only plain data lives here.
bool decode_png(png_structp png, png_infop info, PngInput* input, std::vector<uint8_t>* dib,
                std::vector<png_bytep>* rows) {
    // After a longjmp from libpng, setjmp returns nonzero and the caller's cleanup then destroys
    // the libpng structs.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, input, png_read_memory);
    // libpng itself refuses an IHDR whose dimensions exceed the limit.
    png_set_user_limits(png, IMAGE_MAX_DIMENSION, IMAGE_MAX_DIMENSION);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    if (width == 0 || height == 0 || width > IMAGE_MAX_DIMENSION || height > IMAGE_MAX_DIMENSION ||
        (uint64_t)width * height > IMAGE_MAX_PIXELS) {
        return false;
    }
    // Deflate expands at most about 1032 to 1: a stream far too short for the rows it announces is refused
    // before the image is allocated, so a few bytes cannot make us zero hundreds of megabytes.
    const uint64_t bits_per_pixel = (uint64_t)png_get_bit_depth(png, info) * png_get_channels(png, info);
    // A stored row has its packed bits rounded up to bytes, plus one filter byte. Width 100 of
    // 8-bit RGB gives 301 bytes; 100 such rows need 30100 bytes, which passes only with at least
    // 29 input bytes.
    const uint64_t row_bytes = ((uint64_t)width * bits_per_pixel + 7) / 8 + 1;
    if (row_bytes * height > (uint64_t)input->size * 1032 + 1032) {
        return false;
    }
    // Everything becomes 8-bit BGRA.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Confirms that the transforms produced 4 bytes per pixel, which the row pointers below rely
    // on.
    if (png_get_rowbytes(png, info) != (uint64_t)width * 4) {
        return false;
    }
    uint64_t stride = (uint64_t)width * 4;
    // assign zeroes everything, so the header fields not written below (resolution, table counts)
    // are zero.
    dib->assign(INFO_HEADER_BYTES + stride * height, 0);
    uint8_t* header = dib->data();
    put_u32(header, INFO_HEADER_BYTES);
    put_u32(header + 4, width);
    // A positive height means bottom-up rows, so PNG row y, counted from the top, is stored at row
    // height - 1 - y.
    put_u32(header + 8, height);  // bottom-up
    put_u16(header + 12, 1);
    put_u16(header + 14, 32);
    put_u32(header + 16, COMPRESSION_RGB);
    put_u32(header + 20, (uint32_t)(stride * height));
    rows->resize(height);
    for (png_uint_32 y = 0; y < height; y++) {
        (*rows)[y] = header + INFO_HEADER_BYTES + (height - 1 - y) * stride;
    }
    // The rows vector is owned by the caller, so it is freed even if libpng jumps out of
    // png_read_image.
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    return true;
}

bool encode_png(png_structp png, png_infop info, const uint8_t* dib, const DibLayout* layout, bool alpha,
                std::vector<uint8_t>* output) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, output, png_write_memory, png_flush_nothing);
    png_set_IHDR(png, info, layout->width, layout->height, 8,
                 alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Input rows are in blue, green, red order; when a 32-bit source has no alpha, the filler
    // transform drops each fourth byte while writing.
    png_set_bgr(png);
    if (!alpha && layout->bits == 32) {
        png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the fourth byte
    }
    for (uint32_t y = 0; y < layout->height; y++) {
        png_write_row(png, (png_const_bytep)dib_row(dib, *layout, y));
    }
    png_write_end(png, nullptr);
    return true;
}

// A 32-bit bitmap whose fourth bytes are all zero is plain BGRX, not a transparent picture.
bool uses_alpha(const uint8_t* dib, const DibLayout& layout) {
    if (layout.bits != 32) {
        return false;
    }
    if (layout.alpha_mask) {
        return true;
    }
    for (uint32_t y = 0; y < layout.height; y++) {
        const uint8_t* row = dib_row(dib, layout, y);
        for (uint32_t x = 0; x < layout.width; x++) {
            if (row[x * 4 + 3] != 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool image_png_to_dib(const uint8_t* data, size_t size, std::vector<uint8_t>* dib) {
    // The 8-byte PNG signature is checked before any libpng state is made.
    if (!data || size < 8 || png_sig_cmp((png_const_bytep)data, 0, 8) != 0) {
        return false;
    }
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_exit, png_warning_ignored);
    if (!png) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    PngInput input{data, size, 0};
    std::vector<uint8_t> result;
    std::vector<png_bytep> rows;
    // A null info makes ok false without decoding; both structs are destroyed on every path, and
    // dib changes only on success.
    bool ok = info && decode_png(png, info, &input, &result, &rows);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (ok) {
        dib->swap(result);
    }
    return ok;
}

bool image_dib_to_png(const uint8_t* dib, size_t size, std::vector<uint8_t>* output) {
    DibLayout layout;
    // Rows are taken as directly following the table; a 24-bit or 32-bit source's colour table is
    // skipped, not used.
    if (!dib || !parse_dib(dib, size, 0, &layout)) {
        return false;
    }
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_exit, png_warning_ignored);
    if (!png) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> result;
    bool ok = info && encode_png(png, info, dib, &layout, uses_alpha(dib, layout), &result);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (ok) {
        output->swap(result);
    }
    return ok;
}

bool image_bmp_to_dib(const uint8_t* data, size_t size, std::vector<uint8_t>* dib) {
    WireReader reader = WireReader::over(data, size);
    uint16_t signature, reserved1, reserved2;
    uint32_t file_size, rows_offset;
    // The file size and reserved fields are read but not checked; reading all 14 bytes proves size
    // is at least 14, so size - FILE_HEADER_BYTES cannot wrap.
    if (!data || !reader.u16(&signature) || signature != BMP_SIGNATURE || !reader.u32(&file_size) ||
        !reader.u16(&reserved1) || !reader.u16(&reserved2) || !reader.u32(&rows_offset)) {
        return false;
    }
    DibLayout layout;
    // The file's row offset is counted from the file start and is rebased onto the info header; an
    // offset of exactly 14 becomes 0, which parse_dib reads as rows right after the table.
    if (rows_offset < FILE_HEADER_BYTES || !parse_dib(data + FILE_HEADER_BYTES, size - FILE_HEADER_BYTES,
                                                      rows_offset - FILE_HEADER_BYTES, &layout)) {
        return false;
    }
    const uint8_t* start = data + FILE_HEADER_BYTES;
    // The packed DIB keeps the header, masks and table, then the rows, dropping any gap before the
    // rows and any bytes after them.
    std::vector<uint8_t> result(start, start + layout.table_end);
    result.insert(result.end(), start + layout.rows_offset, start + layout.rows_offset + layout.rows_bytes);
    dib->swap(result);
    return true;
}

bool image_dib_to_bmp(const uint8_t* dib, size_t size, std::vector<uint8_t>* bmp) {
    DibLayout layout;
    if (!dib || !parse_dib(dib, size, 0, &layout)) {
        return false;
    }
    // Any bytes after the rows are dropped. With a 40-byte header and no table, the row offset
    // written below is 54.
    uint64_t packed = layout.table_end + layout.rows_bytes;
    uint64_t file_size = FILE_HEADER_BYTES + packed;
    if (file_size > UINT32_MAX) {
        return false;
    }
    // The vector starts zeroed, so both reserved fields are written as 0.
    std::vector<uint8_t> result(FILE_HEADER_BYTES);
    put_u16(&result[0], BMP_SIGNATURE);
    put_u32(&result[2], (uint32_t)file_size);
    put_u32(&result[10], (uint32_t)(FILE_HEADER_BYTES + layout.table_end));
    result.insert(result.end(), dib, dib + packed);
    bmp->swap(result);
    return true;
}

}  // namespace winapi_internal

HGLOBAL image_codec_decode_to_dib(const BYTE* data, SIZE_T size, UINT format) {
    std::vector<uint8_t> dib;
    // An unknown format is reported like bad data, with ERROR_INVALID_DATA.
    bool ok = format == IMAGE_CODEC_PNG   ? winapi_internal::image_png_to_dib(data, size, &dib)
              : format == IMAGE_CODEC_BMP ? winapi_internal::image_bmp_to_dib(data, size, &dib)
                                          : false;
    if (!ok) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // A failed allocation returns null without setting an error here; on success, the block holds
    // the packed DIB.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
    if (!block) {
        return nullptr;
    }
    memcpy(GlobalLock(block), dib.data(), dib.size());
    GlobalUnlock(block);
    return block;
}
