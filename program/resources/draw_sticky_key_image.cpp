// Draws the sticky-key indicator, the program's bitmap resource 104: an 81 x 54 key cap with "Alt" on it,
// half-transparent, with soft rounded corners, as a 32-bit BMP with straight (not premultiplied) alpha.
//
//   draw_sticky_key_image OUTPUT.bmp
//
// Exit code 0 when the file was written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const int kWidth = 81;
const int kHeight = 54;

struct Pixel {
    uint8_t blue, green, red, alpha;
};

// The part of the pixel (x, y) that lies inside the rounded rectangle [left, right) x [top, bottom) with
// corner radius r, sampled 4 x 4.
double coverage(int x, int y, double left, double top, double right, double bottom, double r) {
    int inside = 0;
    for (int sy = 0; sy < 4; sy++) {
        for (int sx = 0; sx < 4; sx++) {
            double px = x + (sx + 0.5) / 4;
            double py = y + (sy + 0.5) / 4;
            if (px < left || px >= right || py < top || py >= bottom) {
                continue;
            }
            double cx = px < left + r ? left + r : px > right - r ? right - r : px;
            double cy = py < top + r ? top + r : py > bottom - r ? bottom - r : py;
            double dx = px - cx;
            double dy = py - cy;
            inside += dx * dx + dy * dy <= r * r;
        }
    }
    return inside / 16.0;
}

// "Alt" in a 5 x 7 cell font, one row of bits per line (bit 4 is the left column).
const uint8_t kGlyphA[7] = {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11};
const uint8_t kGlyphL[7] = {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E};
const uint8_t kGlyphT[7] = {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06};

bool glyph_bit(const uint8_t* glyph, int column, int row) {
    return (glyph[row] >> (4 - column)) & 1;
}

// Text pixel at (x, y): the three glyphs scaled by 3, one empty column between them, centred.
bool text_at(int x, int y) {
    const int scale = 3;
    const int cell = 6 * scale;
    const int text_width = 3 * cell - scale;
    const int text_height = 7 * scale;
    int left = (kWidth - text_width) / 2;
    int top = (kHeight - text_height) / 2;
    if (x < left || y < top || x >= left + text_width || y >= top + text_height) {
        return false;
    }
    int index = (x - left) / cell;
    int column = ((x - left) % cell) / scale;
    int row = (y - top) / scale;
    if (column >= 5) {
        return false;
    }
    const uint8_t* glyphs[3] = {kGlyphA, kGlyphL, kGlyphT};
    return glyph_bit(glyphs[index], column, row);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.bmp\n", argv[0]);
        return 1;
    }
    std::vector<Pixel> pixels(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            // The border ring and the cap's face inside it.
            double outer = coverage(x, y, 0, 0, kWidth, kHeight, 10);
            double inner = coverage(x, y, 2, 2, kWidth - 2, kHeight - 2, 8);
            double ring = outer - inner;
            Pixel p{0, 0, 0, 0};
            if (outer > 0) {
                // Face: dark grey at 75%; ring: light grey, opaque; text: white, opaque.
                double face_alpha = 0.75 * inner;
                double ring_alpha = ring;
                double alpha = face_alpha + ring_alpha;
                double grey = alpha > 0 ? (0x30 * face_alpha + 0xD0 * ring_alpha) / alpha : 0;
                if (text_at(x, y)) {
                    grey = 0xFF;
                    alpha = 1;
                }
                uint8_t g = uint8_t(std::lround(grey));
                p = Pixel{g, g, g, uint8_t(std::lround(alpha * 255))};
            }
            pixels[size_t(y) * kWidth + x] = p;
        }
    }

    std::vector<uint8_t> file;
    const uint32_t header_bytes = 14 + 40;
    const uint32_t image_bytes = uint32_t(pixels.size() * 4);
    file.push_back('B');
    file.push_back('M');
    put32(file, header_bytes + image_bytes);
    put16(file, 0);
    put16(file, 0);
    put32(file, header_bytes);
    put32(file, 40);
    put32(file, kWidth);
    put32(file, kHeight);  // bottom-up rows
    put16(file, 1);
    put16(file, 32);
    put32(file, 0);  // BI_RGB
    put32(file, image_bytes);
    put32(file, 2835);
    put32(file, 2835);
    put32(file, 0);
    put32(file, 0);
    for (int y = kHeight - 1; y >= 0; y--) {
        for (int x = 0; x < kWidth; x++) {
            const Pixel& p = pixels[size_t(y) * kWidth + x];
            file.push_back(p.blue);
            file.push_back(p.green);
            file.push_back(p.red);
            file.push_back(p.alpha);
        }
    }
    FILE* out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    bool written = fwrite(file.data(), 1, file.size(), out) == file.size();
    written = fclose(out) == 0 && written;
    return written ? 0 : 1;
}
