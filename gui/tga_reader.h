// The dialog layer's image reader: uncompressed true-colour TGA images of 24 or 32 bits per pixel (the form
// of the embedded skin image), rows bottom to top or top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TgaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // 4 bytes a pixel: red, green, blue, alpha; rows top to bottom
};

// False for anything else, or when the data is shorter than its header says; the bytes are untrusted.
bool read_tga(const uint8_t* data, size_t size, TgaImage& image);
