// LoadImageA of a .bmp file, and LoadImageW of the program's bitmap and icon resources, which the program
// ships as .bmp files beside itself (bitmap<n>.bmp; icon<n>.bmp, 32-bit with alpha). The file is untrusted:
// every size and offset is checked against the bytes present before anything is read or allocated.
#include "winapi/wingdi.h"
#include "winapi/libloaderapi.h"
#include "winapi/winuser_display.h"

#include "winapi/wire_reader.h"
#include "files/files_internal.h"
#include "gdi/gdi_objects.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <cstring>

namespace winapi_internal {

namespace {

// Limits on the file size and on width times height, both 64 Mi. width * rows is computed in 64
// bits, so the product is compared before it can wrap.
const uint64_t MAX_FILE_BYTES = 64ull << 20;
const uint64_t MAX_PIXELS = 64ull << 20;
const uint16_t BMP_SIGNATURE = 0x4D42;  // "BM"
// The file header is 14 bytes, so the info header starts at offset 14, and with a 40-byte header
// any bit-field masks start at 54.
const uint32_t FILE_HEADER_BYTES = 14;
const uint32_t INFO_HEADER_BYTES = 40;

// The header fields used after parsing; the other fields are read into locals only to move the
// reader forward.
struct BmpInfo {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bits = 0;
    uint32_t compression = 0;
    uint32_t colors_used = 0;
};

// The colour masks must be those of plain 32-bit BGRX, the only bit-field layout accepted.
bool standard_masks(WireReader& reader) {
    // Reads red, green and blue masks in that order from the current position. Any other mask set
    // rejects the file.
    uint32_t red, green, blue;
    return reader.u32(&red) && reader.u32(&green) && reader.u32(&blue) && red == 0x00FF0000 &&
           green == 0x0000FF00 && blue == 0x000000FF;
}

// The image as a 32-bit bitmap; with as_dib, a bottom-up DIB section of 24 bits for a 24-bit file and 32 bits
// otherwise.
std::shared_ptr<Bitmap> parse_bmp(const uint8_t* data, size_t size, bool as_dib) {
    // Every field read through the reader returns false when the bytes are not there, so a short
    // file fails at the first missing field.
    WireReader reader = WireReader::over(data, size);
    uint16_t signature, reserved1, reserved2;
    uint32_t file_size, pixel_offset, header_size;
    if (!reader.u16(&signature) || signature != BMP_SIGNATURE || !reader.u32(&file_size) ||
        !reader.u16(&reserved1) || !reader.u16(&reserved2) || !reader.u32(&pixel_offset) ||
        !reader.u32(&header_size)) {
        return nullptr;
    }
    // BITMAPINFOHEADER and its later extensions (52, 56, 108, 124 bytes) share the first 40 bytes.
    if (header_size != INFO_HEADER_BYTES && header_size != 52 && header_size != 56 && header_size != 108 &&
        header_size != 124) {
        return nullptr;
    }
    BmpInfo info;
    uint16_t planes;
    uint32_t image_size, important;
    int32_t x_ppm, y_ppm;
    if (!reader.s32(&info.width) || !reader.s32(&info.height) || !reader.u16(&planes) ||
        !reader.u16(&info.bits) || !reader.u32(&info.compression) || !reader.u32(&image_size) ||
        !reader.s32(&x_ppm) || !reader.s32(&y_ppm) || !reader.u32(&info.colors_used) ||
        !reader.u32(&important)) {
        return nullptr;
    }
    // A negative height means top-down rows. INT32_MIN is refused because its negation does not
    // fit in 32 bits.
    if (planes != 1 || info.width <= 0 || info.height == 0 || info.height == INT32_MIN) {
        return nullptr;
    }
    uint64_t width = (uint64_t)info.width;
    // For example, a height of -10 gives 10 rows stored top-down.
    uint64_t rows = info.height < 0 ? (uint64_t)(-(int64_t)info.height) : (uint64_t)info.height;
    if (width * rows > MAX_PIXELS) {
        return nullptr;
    }
    bool bitfields = info.compression == BI_BITFIELDS;
    // Only uncompressed 8, 24 or 32 bits, or 32-bit BI_BITFIELDS, are decoded.
    if (!(info.compression == BI_RGB && (info.bits == 8 || info.bits == 24 || info.bits == 32)) &&
        !(bitfields && info.bits == 32)) {
        return nullptr;
    }
    // Masks follow a 40-byte header, or sit in the longer headers at the same place.
    uint64_t table_offset = FILE_HEADER_BYTES + header_size;
    if (bitfields) {
        // The masks are always read at offset 54. With a bare 40-byte header they take 12 bytes of
        // their own, which moves the colour table from 54 to 66.
        if (!reader.seek(FILE_HEADER_BYTES + INFO_HEADER_BYTES) || !standard_masks(reader)) {
            return nullptr;
        }
        if (header_size == INFO_HEADER_BYTES) {
            table_offset += 12;
        }
    }
    uint32_t palette[256] = {};
    uint64_t colors = 0;
    if (info.bits == 8) {
        // colors_used 0 means a full 256-entry table; a larger count would overrun palette and is
        // refused.
        colors = info.colors_used == 0 ? 256 : info.colors_used;
        if (colors > 256 || !reader.seek(table_offset)) {
            return nullptr;
        }
        for (uint64_t i = 0; i < colors; i++) {
            uint8_t blue, green, red, unused;
            if (!reader.u8(&blue) || !reader.u8(&green) || !reader.u8(&red) || !reader.u8(&unused)) {
                return nullptr;
            }
            // Table entries are stored as blue, green, red, unused and packed here to 0x00RRGGBB.
            palette[i] = (uint32_t)red << 16 | (uint32_t)green << 8 | blue;
        }
    }
    // Each row is padded to 4 bytes. For example, width 3 at 24 bits is 72 bits, and (72 + 31) /
    // 32 * 4 gives 12 bytes.
    uint64_t stride = (width * info.bits + 31) / 32 * 4;
    const uint8_t* bits;
    // The pixel data may not start inside the headers or the colour table, and all stride * rows
    // bytes must be present.
    if (pixel_offset < table_offset + colors * 4 || !reader.seek(pixel_offset) ||
        !reader.bytes(stride * rows, &bits)) {
        return nullptr;
    }

    // Only a DIB request for a 24-bit file keeps 3-byte pixels; every other case becomes ARGB32.
    PixelLayout layout = as_dib && info.bits == 24 ? PixelLayout::RGB24 : PixelLayout::ARGB32;
    auto bitmap = std::make_shared<Bitmap>((LONG)width, (LONG)rows, layout, as_dib, !as_dib);
    if (!bitmap->ok()) {
        return nullptr;
    }
    if (layout == PixelLayout::RGB24) {
        for (uint64_t y = 0; y < rows; y++) {
            // A bottom-up file stores the last row first, so output row y comes from file row
            // rows-1-y; with 4 rows, row 0 reads file row 3.
            memcpy(bitmap->row((LONG)y), bits + stride * (info.height < 0 ? y : rows - 1 - y),
                   (size_t)width * 3);
        }
        return bitmap;
    }
    bool top_down = info.height < 0;
    for (uint64_t y = 0; y < rows; y++) {
        const uint8_t* source = bits + stride * (top_down ? y : rows - 1 - y);
        uint32_t* target = bitmap->row32((LONG)y);
        for (uint64_t x = 0; x < width; x++) {
            switch (info.bits) {
                case 8:
                    // An index beyond the colour table is black.
                    target[x] = source[x] < colors ? palette[source[x]] : 0;
                    break;
                case 24:
                    // 24-bit pixels are stored as blue, green, red bytes, and the alpha byte is
                    // left 0.
                    target[x] =
                        (uint32_t)source[3 * x + 2] << 16 | (uint32_t)source[3 * x + 1] << 8 | source[3 * x];
                    break;
                default:
                    // 32-bit pixels keep the file's fourth byte as alpha, which the icon loader
                    // relies on.
                    target[x] = (uint32_t)source[4 * x + 3] << 24 | (uint32_t)source[4 * x + 2] << 16 |
                                (uint32_t)source[4 * x + 1] << 8 | source[4 * x];
                    break;
            }
        }
    }
    return bitmap;
}

// Bitmap resource n of the program is the file bitmap<n>.bmp in the folder named by KTW_RESOURCE_DIR, or else
// in "resources" beside the program.
std::string resource_path(WORD id, const char* kind = "bitmap") {
    // For example, id 7 of kind "icon" gives "<folder>/icon7.bmp". readlink does not terminate its
    // buffer, so only its returned length is used. An unreadable program path returns an empty
    // string, which load_bitmap_file rejects.
    std::string folder;
    const char* given = getenv("KTW_RESOURCE_DIR");
    if (given && *given) {
        folder = given;
    } else {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) {
            return std::string();
        }
        std::string program(exe, (size_t)n);
        folder = program.substr(0, program.rfind('/')) + "/resources";
    }
    return folder + "/" + kind + std::to_string(id) + ".bmp";
}

HANDLE load_bitmap_file(const std::string& path, UINT flags) {
    std::vector<uint8_t> contents;
    if (path.empty() || !read_whole_file(path, MAX_FILE_BYTES, contents)) {
        // read_whole_file fails with EFBIG for files over 64 MiB, and that case is reported as
        // ERROR_INVALID_DATA. Other errno values are mapped to their Windows codes.
        SetLastError(path.empty() || errno != EFBIG ? error_from_errno(errno) : ERROR_INVALID_DATA);
        return nullptr;
    }
    std::shared_ptr<Bitmap> bitmap =
        parse_bmp(contents.data(), contents.size(), (flags & LR_CREATEDIBSECTION) != 0);
    if (!bitmap) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // A null handle from gdi_insert means the bitmap was not registered.
    HANDLE handle = (HANDLE)gdi_insert(bitmap);
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// Any flag outside this set makes both loaders fail with ERROR_NOT_SUPPORTED.
const UINT SUPPORTED_FLAGS =
    LR_LOADFROMFILE | LR_DEFAULTCOLOR | LR_DEFAULTSIZE | LR_CREATEDIBSECTION | LR_SHARED;

}  // namespace

}  // namespace winapi_internal

using namespace winapi_internal;

namespace winapi_internal {
namespace {

// The bitmap stretched to width x height (a 32-bit DIB section); the original is deleted.
HANDLE stretched(HANDLE bitmap, int width, int height) {
    // The bitmap comes back unchanged when its details cannot be read or it already has the
    // requested size. Otherwise it is copied with StretchBlt into a new top-down 32-bit DIB
    // section (negative biHeight), and the original is deleted, even when creating the section
    // fails. Both DCs get their earlier selections back before deletion.
    BITMAP info{};
    if (!GetObjectW(bitmap, sizeof info, &info) || (info.bmWidth == width && info.bmHeight == height)) {
        return bitmap;
    }
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = -height;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP out = CreateDIBSection(nullptr, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!out) {
        DeleteObject(bitmap);
        return nullptr;
    }
    HDC from = CreateCompatibleDC(nullptr);
    HDC to = CreateCompatibleDC(nullptr);
    HGDIOBJ old_from = SelectObject(from, bitmap);
    HGDIOBJ old_to = SelectObject(to, out);
    StretchBlt(to, 0, 0, width, height, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(from, old_from);
    SelectObject(to, old_to);
    DeleteDC(from);
    DeleteDC(to);
    DeleteObject(bitmap);
    return out;
}

// Icon resource n: the 32-bit picture with alpha in icon<n>.bmp beside the bitmaps.
HANDLE load_icon_file(WORD id) {
    // The colour picture is loaded as a DIB section so its 32 bits, alpha included, are kept.
    HANDLE color = load_bitmap_file(resource_path(id, "icon"), LR_CREATEDIBSECTION);
    BITMAP info{};
    if (!color || !GetObjectW(color, sizeof info, &info)) {
        if (color) {
            DeleteObject(color);
        }
        return nullptr;
    }
    // The colours' alpha says what shows; the mask (all zero) lets everything through.
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = info.bmWidth;
    header.bmiHeader.biHeight = info.bmHeight;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The mask is a fresh DIB section of the same size as the colour picture; it is never written
    // here.
    HBITMAP mask = CreateDIBSection(nullptr, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
    ICONINFO parts{TRUE, 0, 0, mask, HBITMAP(color)};
    HICON icon = mask ? CreateIconIndirect(&parts) : nullptr;
    // The mask and colour bitmaps are deleted once CreateIconIndirect has run, whether it
    // succeeded or not.
    if (mask) {
        DeleteObject(mask);
    }
    DeleteObject(color);
    return icon;
}

}  // namespace
}  // namespace winapi_internal

HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags) {
    // Only integer resource ids of this module are accepted, as bitmap or icon, with sizes from 0
    // to 4096 and without LR_LOADFROMFILE. Anything else fails with ERROR_NOT_SUPPORTED.
    if ((instance && instance != (HINSTANCE)GetModuleHandleW(nullptr)) || !IS_INTRESOURCE(name) ||
        (type != IMAGE_BITMAP && type != IMAGE_ICON) || width < 0 || height < 0 || width > 4096 ||
        height > 4096 || (flags & LR_LOADFROMFILE) || (flags & ~SUPPORTED_FLAGS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // IS_INTRESOURCE was checked above, so the id sits in the pointer's low word.
    WORD id = (WORD)(ULONG_PTR)name;
    if (type == IMAGE_ICON) {
        // Icons are kept at the size they were drawn.
        HANDLE icon = load_icon_file(id);
        if (!icon) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        }
        return icon;
    }
    HANDLE handle = load_bitmap_file(resource_path(id), flags);
    // Any load failure is reported as ERROR_RESOURCE_NAME_NOT_FOUND, which replaces the code
    // load_bitmap_file set.
    if (!handle) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    BITMAP info{};
    // A zero dimension keeps the bitmap's own size: width 32 and height 0 on a 16x20 bitmap gives
    // 32x20. A resized result is always a 32-bit DIB section.
    if ((width || height) && GetObjectW(handle, sizeof info, &info)) {
        handle = stretched(handle, width ? width : info.bmWidth, height ? height : info.bmHeight);
    }
    return handle;
}

HANDLE WINAPI LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT flags) {
    // The ANSI form only loads a file path with LR_LOADFROMFILE, with no instance and no resizing.
    if (instance || !name || IS_INTRESOURCE(name) || type != IMAGE_BITMAP || width != 0 || height != 0 ||
        !(flags & LR_LOADFROMFILE) || (flags & ~SUPPORTED_FLAGS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return load_bitmap_file(native_path_ansi(name), flags);
}
