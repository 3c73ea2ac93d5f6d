/*
 * Decodes a TGA held in memory. It reads the 18-byte header and accepts only uncompressed
 * true-colour images with no colour map, 24 or 32 bits per pixel and both sides nonzero. It checks
 * that the header, the id field and the pixels all fit in size, then writes RGBA rows top to
 * bottom into image. image changes only once every check has passed.
 */
#include "gui/tga_reader.h"

namespace {

const size_t HEADER_SIZE = 18;
const uint8_t TRUE_COLOUR = 2;
// Descriptor bit 5 set means the rows are stored top to bottom; when it is clear, the first stored
// row is the bottom one.
const uint8_t TOP_DOWN = 0x20;
const uint32_t MAX_SIDE = 65535;

}  // namespace

bool read_tga(const uint8_t* data, size_t size, TgaImage& image) {
    if (!data || size < HEADER_SIZE) {
        return false;
    }
    uint8_t id_length = data[0];
    uint8_t colour_map_type = data[1];
    uint8_t image_type = data[2];
    uint32_t width = data[12] | uint32_t(data[13]) << 8;
    uint32_t height = data[14] | uint32_t(data[15]) << 8;
    uint8_t bits = data[16];
    uint8_t descriptor = data[17];
    if (colour_map_type != 0 || image_type != TRUE_COLOUR || (bits != 24 && bits != 32) || width == 0 ||
        height == 0 || width > MAX_SIDE || height > MAX_SIDE) {
        return false;
    }
    uint64_t bytes_per_pixel = bits / 8;
    uint64_t offset = HEADER_SIZE + id_length;
    // Computed in 64 bits, so even 65535 x 65535 x 4 plus offset cannot wrap past the check
    // against size.
    uint64_t pixel_bytes = uint64_t(width) * height * bytes_per_pixel;
    if (offset + pixel_bytes > size) {
        return false;
    }
    image.width = width;
    image.height = height;
    image.rgba.assign(uint64_t(width) * height * 4, 0);
    const uint8_t* source = data + offset;
    bool top_down = descriptor & TOP_DOWN;
    for (uint32_t row = 0; row < height; row++) {
        // For bottom-up data, stored row 0 goes to output row height - 1.
        uint32_t out_row = top_down ? row : height - 1 - row;
        const uint8_t* in = source + uint64_t(row) * width * bytes_per_pixel;
        uint8_t* out = image.rgba.data() + uint64_t(out_row) * width * 4;
        for (uint32_t x = 0; x < width; x++, in += bytes_per_pixel, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            // Stored B, G, R(, A) become R, G, B, A; a 24-bit pixel gets alpha 255.
            out[3] = bytes_per_pixel == 4 ? in[3] : 255;
        }
    }
    return true;
}
