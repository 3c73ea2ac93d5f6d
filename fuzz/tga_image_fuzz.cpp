// The dialog layer's TGA reader on arbitrary bytes, in a block of their own so that a read past the end is
// seen. A valid header with a small image reaches the pixel conversion; the decoded size must match.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gui/tga_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    TgaImage image;
    if (read_tga(copy.data(), copy.size(), image)) {
        if (image.rgba.size() != size_t(image.width) * image.height * 4) {
            abort();
        }
    }
    return 0;
}
