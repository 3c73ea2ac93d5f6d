// Top-down 32-bit device-independent bitmaps for the tests that draw into pixels or read them back.
#pragma once

#include <cstdint>

#include "winapi/wingdi.h"

namespace test_support {

// A width x height top-down 32-bit DIB section, its first row's pixels in *pixels; nullptr when it cannot
// be made.
inline HBITMAP top_down_dib(int width, int height, uint32_t** pixels) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    *pixels = static_cast<uint32_t*>(bits);
    return bitmap;
}

}  // namespace test_support
