// Build tool: turns an 8-bit RGBA PNG into an uncompressed 32-bit TGA (8-bit alpha, rows bottom to top, with
// the version-2 footer), the form the dialog layer's image reader takes.
//   png_to_tga INPUT.png OUTPUT.tga
#include <png.h>

#include <cstdio>
#include <cstdint>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: png_to_tga INPUT.png OUTPUT.tga\n");
        return 2;
    }
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "png_to_tga: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_BGRA;
    if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
        fprintf(stderr, "png_to_tga: %s: unsupported size\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> pixels(size_t(image.width) * image.height * 4);
    // A negative stride stores the rows bottom to top.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), -int(image.width * 4), nullptr)) {
        fprintf(stderr, "png_to_tga: %s: %s\n", argv[1], image.message);
        return 1;
    }
    uint8_t header[18] = {};
    header[2] = 2;  // uncompressed true colour
    header[12] = uint8_t(image.width);
    header[13] = uint8_t(image.width >> 8);
    header[14] = uint8_t(image.height);
    header[15] = uint8_t(image.height >> 8);
    header[16] = 32;
    header[17] = 8;  // alpha bits, origin bottom left
    static const char footer[26] = "\0\0\0\0\0\0\0\0TRUEVISION-XFILE.";
    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    bool ok = fwrite(header, sizeof(header), 1, out) == 1 &&
              fwrite(pixels.data(), pixels.size(), 1, out) == 1 &&
              fwrite(footer, sizeof(footer), 1, out) == 1;
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "png_to_tga: %s: write failed\n", argv[2]);
        return 1;
    }
    return 0;
}
