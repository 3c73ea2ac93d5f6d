// Device contexts, bitmap and brush creation, and selection of objects into DCs.
#include "gdi/gdi_dc.h"

#include "gdi/gdi_objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace winapi_internal {

namespace {

// Null when the handle does not give a DeviceContext.
std::shared_ptr<DeviceContext> lookup_dc(HDC dc) {
    return gdi_lookup_as<DeviceContext>((HGDIOBJ)dc);
}

// Every new DC starts with the stock white brush and black pen. Both the handle and the object are
// kept, so SelectObject can return the previous handle and GetCurrentObject can report it.
HDC insert_dc(std::shared_ptr<DeviceContext> context) {
    context->brush_handle = GetStockObject(WHITE_BRUSH);
    context->brush = gdi_lookup_as<Brush>(context->brush_handle);
    context->pen_handle = GetStockObject(BLACK_PEN);
    context->pen = gdi_lookup_as<Pen>(context->pen_handle);
    HDC handle = (HDC)gdi_insert(context);
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// A bitmap can be selected into only one DC. selected_in is swapped atomically from null to dc, so
// a second DC fails; selecting the DC's current bitmap again skips that swap. The old bitmap is
// released only after the new claim succeeds, so a failed selection leaves the DC unchanged.
bool select_bitmap(DeviceContext& context, HDC dc, HGDIOBJ handle, std::shared_ptr<Bitmap> bitmap) {
    void* expected = nullptr;
    if (bitmap.get() != context.bitmap.get() && !bitmap->selected_in.compare_exchange_strong(expected, dc)) {
        return false;
    }
    if (context.bitmap && context.bitmap != bitmap) {
        context.bitmap->selected_in.store(nullptr);
    }
    context.bitmap = std::move(bitmap);
    context.bitmap_handle = handle;
    return true;
}

// A bitmap whose storage was not allocated is never registered. Both failures report
// ERROR_NOT_ENOUGH_MEMORY.
HBITMAP insert_bitmap(std::shared_ptr<Bitmap> bitmap) {
    if (!bitmap->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HBITMAP handle = gdi_insert(bitmap);
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// The layout a DIB header describes, or false when it is not one of those supported.
bool dib_layout(const BITMAPINFO* info, PixelLayout* layout, DWORD masks[3]) {
    const BITMAPINFOHEADER& header = info->bmiHeader;
    // The masks follow a 40-byte header and sit at the same place inside the longer ones.
    const DWORD* given = (const DWORD*)(const void*)info->bmiColors;
    // Depths 1, 8 and 24 must be uncompressed. 32 bits must be uncompressed or BI_BITFIELDS with
    // 0xFF0000, 0xFF00 and 0xFF masks. Any other depth fails. *layout can be written even when
    // false is returned, so callers go by the result.
    switch (header.biBitCount) {
        case 1:
            *layout = PixelLayout::MONO;
            return header.biCompression == BI_RGB;
        case 8:
            *layout = PixelLayout::INDEX8;
            return header.biCompression == BI_RGB;
        case 24:
            *layout = PixelLayout::RGB24;
            return header.biCompression == BI_RGB;
        case 32:
            *layout = PixelLayout::ARGB32;
            return header.biCompression == BI_RGB ||
                   (header.biCompression == BI_BITFIELDS && given[0] == 0xFF0000 && given[1] == 0xFF00 &&
                    given[2] == 0xFF);
        case 16:
            if (header.biCompression == BI_RGB) {
                *layout = PixelLayout::RGB555;
                masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
                return true;
            }
            if (header.biCompression != BI_BITFIELDS) {
                return false;
            }
            memcpy(masks, given, 3 * sizeof(DWORD));
            // The 16-bit masks are kept for the bitmap. Masks other than 565 or 555 return false,
            // even though layout has been set to RGB555.
            if (masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) {
                *layout = PixelLayout::RGB565;
                return true;
            }
            *layout = PixelLayout::RGB555;
            return masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F;
        default:
            return false;
    }
}

// Sets one of the context's colours to the RGB part of color; the colour it had, CLR_INVALID for a bad
// handle.
COLORREF replace_color(HDC dc, COLORREF DeviceContext::*field, COLORREF color) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return CLR_INVALID;
    }
    COLORREF previous = context.get()->*field;
    context.get()->*field = color & 0xFFFFFF;
    return previous;
}

}  // namespace

// Wraps a pixman image held by the caller as a DC; only these four formats are accepted. These
// external DCs refuse DeleteDC and bitmap selection, and dc_release removes them.
HDC dc_create_over_image(pixman_image_t* image) {
    if (!image) {
        return nullptr;
    }
    switch (pixman_image_get_format(image)) {
        case PIXMAN_a8r8g8b8:
        case PIXMAN_x8r8g8b8:
        case PIXMAN_r5g6b5:
        case PIXMAN_x1r5g5b5:
            break;
        default:
            return nullptr;
    }
    auto context = std::make_shared<DeviceContext>();
    context->external = image;
    return insert_dc(context);
}

void dc_release(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    // Only external DCs are removed here. DCs from CreateCompatibleDC must go through DeleteDC.
    if (context && context->external) {
        gdi_remove((HGDIOBJ)dc);
    }
}

// The drawing target is the external image when there is one, else the image of the selected
// bitmap.
pixman_image_t* dc_target_image(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        return nullptr;
    }
    if (context->external) {
        return context->external;
    }
    return context->bitmap ? context->bitmap->image : nullptr;
}

}  // namespace winapi_internal

using namespace winapi_internal;

HDC WINAPI CreateCompatibleDC(HDC dc) {
    // A null dc is allowed; a non-null one must name a live DC, though none of its settings are
    // copied.
    if (dc && !lookup_dc(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto context = std::make_shared<DeviceContext>();
    HDC handle = insert_dc(context);
    // The stock default bitmap is put in only after insertion succeeds, and its selected_in is not
    // claimed.
    if (handle) {
        HGDIOBJ initial = gdi_default_bitmap();
        context->bitmap = gdi_lookup_as<Bitmap>(initial);
        context->bitmap_handle = initial;
    }
    return handle;
}

BOOL WINAPI DeleteDC(HDC dc) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    // External DCs belong to dc_release, so DeleteDC refuses them with ERROR_INVALID_HANDLE.
    if (!context || context->external) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The stock default bitmap is selected in every new DC, so it never records a DC.
    if (context->bitmap && context->bitmap_handle != gdi_default_bitmap()) {
        // Clearing the claim lets the bitmap be selected into another DC once this one is gone.
        context->bitmap->selected_in.store(nullptr);
    }
    gdi_remove((HGDIOBJ)dc);
    return TRUE;
}

HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    std::shared_ptr<GdiObject> found = gdi_lookup(object);
    if (!context || !found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Brushes and pens carry no ownership rule: they are swapped and the previous handle is
    // returned.
    if (auto brush = std::dynamic_pointer_cast<Brush>(found)) {
        HGDIOBJ previous = context->brush_handle;
        context->brush = brush;
        context->brush_handle = object;
        return previous;
    }
    if (auto pen = std::dynamic_pointer_cast<Pen>(found)) {
        HGDIOBJ previous = context->pen_handle;
        context->pen = pen;
        context->pen_handle = object;
        return previous;
    }
    auto bitmap = std::dynamic_pointer_cast<Bitmap>(found);
    // Bitmaps cannot go into an external DC. Handles of any other kind, such as regions, also end
    // here with ERROR_INVALID_PARAMETER.
    if (!bitmap || context->external) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HGDIOBJ previous = context->bitmap_handle;
    // Selecting the stock default bitmap, for example to restore a DC, frees the current bitmap's
    // claim and takes no claim of its own, so any number of DCs can hold it.
    if (object == gdi_default_bitmap()) {
        if (context->bitmap && context->bitmap_handle != object) {
            context->bitmap->selected_in.store(nullptr);
        }
        context->bitmap = bitmap;
        context->bitmap_handle = object;
        return previous;
    }
    // On failure the DC keeps its current bitmap.
    if (!select_bitmap(*context, dc, object, bitmap)) {
        SetLastError(ERROR_INVALID_PARAMETER);  // selected in another DC
        return nullptr;
    }
    return previous;
}

HGDIOBJ WINAPI GetCurrentObject(HDC dc, UINT type) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Only the bitmap, brush and pen can be queried.
    switch (type) {
        case OBJ_BITMAP:
            return context->bitmap_handle;
        case OBJ_BRUSH:
            return context->brush_handle;
        case OBJ_PEN:
            return context->pen_handle;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

COLORREF WINAPI SetBkColor(HDC dc, COLORREF color) {
    return replace_color(dc, &DeviceContext::bk_color, color);
}

COLORREF WINAPI SetTextColor(HDC dc, COLORREF color) {
    return replace_color(dc, &DeviceContext::text_color, color);
}

namespace {

// *bits is nulled first, so a failing call never leaves an old pointer behind. Only DIB_RGB_COLORS
// without a file-mapping section is accepted. cleared is passed on to the Bitmap, which lets
// KtwCreateDIBSectionUncleared skip the zero fill.
HBITMAP create_dib_section(const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, bool cleared) {
    if (bits) {
        *bits = nullptr;
    }
    PixelLayout layout;
    DWORD masks[3] = {};
    if (!info || usage != DIB_RGB_COLORS || section || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
        info->bmiHeader.biPlanes != 1 || info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0 ||
        info->bmiHeader.biHeight == INT32_MIN || !dib_layout(info, &layout, masks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A negative biHeight means top-down, but the stored height is positive: -100 gives 100 rows
    // with top_down true.
    LONG height = info->bmiHeader.biHeight;
    bool top_down = height < 0;
    auto bitmap = std::make_shared<Bitmap>(info->bmiHeader.biWidth, top_down ? -height : height, layout, true,
                                           top_down, cleared);
    memcpy(bitmap->masks, masks, sizeof(masks));
    if (layout == PixelLayout::MONO || layout == PixelLayout::INDEX8) {
        // The colour table follows the header, whatever its size; biClrUsed 0 means all of it.
        DWORD size = layout == PixelLayout::MONO ? 2 : 256;
        DWORD used = info->bmiHeader.biClrUsed;
        const uint8_t* table = (const uint8_t*)info + info->bmiHeader.biSize;
        // The table is read at offset biSize. For example, 8 bits with biClrUsed 16 copies 16
        // entries, while 0 or more than 256 copies 256.
        memcpy(bitmap->colors, table, (used && used < size ? used : size) * sizeof(RGBQUAD));
    }
    HBITMAP handle = insert_bitmap(bitmap);
    // *bits points into the Bitmap's own pixel data.
    if (handle && bits) {
        *bits = bitmap->data;
    }
    return handle;
}

}  // namespace

HBITMAP WINAPI CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                DWORD offset) {
    // The DC and offset are not used, and a section made here is always created cleared.
    return create_dib_section(info, usage, bits, section, true);
}

HBITMAP WINAPI KtwCreateDIBSectionUncleared(HDC dc, const BITMAPINFO* info, UINT usage, void** bits) {
    return create_dib_section(info, usage, bits, nullptr, false);
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC dc, int width, int height) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context || width <= 0 || height <= 0) {
        SetLastError(context ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The new bitmap is monochrome only when the DC is not external and holds a MONO bitmap;
    // otherwise it is ARGB32.
    bool mono = !context->external && context->bitmap && context->bitmap->layout == PixelLayout::MONO;
    return insert_bitmap(
        std::make_shared<Bitmap>(width, height, mono ? PixelLayout::MONO : PixelLayout::ARGB32, false, true));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    // The colour's top byte is dropped, as for the DC colours.
    HBRUSH handle = gdi_insert(std::make_shared<Brush>(color & 0xFFFFFF, false));
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

namespace {

// 0 rectangles gives NULLREGION, 1 gives SIMPLEREGION and more gives COMPLEXREGION.
int region_type(const pixman_region32_t& region) {
    int count = pixman_region32_n_rects(const_cast<pixman_region32_t*>(&region));
    return count == 0 ? NULLREGION : count == 1 ? SIMPLEREGION : COMPLEXREGION;
}

HGDIOBJ insert_object(std::shared_ptr<GdiObject> object) {
    HGDIOBJ handle = gdi_insert(std::move(object));
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

}  // namespace

HRGN WINAPI CreateRectRgn(int left, int top, int right, int bottom) {
    auto region = std::make_shared<Region>();
    // Corners are ordered, so (10,10,0,0) equals (0,0,10,10). A zero width or height leaves the
    // region as Region made it. Width and height are computed in 64 bits so that INT_MIN to
    // INT_MAX does not overflow.
    int x1 = std::min(left, right), x2 = std::max(left, right);
    int y1 = std::min(top, bottom), y2 = std::max(top, bottom);
    if (x1 < x2 && y1 < y2) {
        // The region already held by the object is finalised before it is set up again as the
        // rectangle.
        pixman_region32_fini(&region->region);
        pixman_region32_init_rect(&region->region, x1, y1, (unsigned)((int64_t)x2 - x1),
                                  (unsigned)((int64_t)y2 - y1));
    }
    return insert_object(region);
}

HRGN WINAPI ExtCreateRegion(const XFORM* transform, DWORD size, const RGNDATA* data) {
    // size must hold the header plus nCount RECTs. The product is taken in 64 bits, so a huge
    // nCount cannot wrap past the check.
    if (transform || !data || size < sizeof(RGNDATAHEADER) || data->rdh.dwSize != sizeof(RGNDATAHEADER) ||
        data->rdh.iType != RDH_RECTANGLES ||
        (uint64_t)data->rdh.nCount * sizeof(RECT) > (uint64_t)size - sizeof(RGNDATAHEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<pixman_box32_t> boxes;
    boxes.reserve(data->rdh.nCount);
    const uint8_t* at = (const uint8_t*)data + sizeof(RGNDATAHEADER);
    for (DWORD i = 0; i < data->rdh.nCount; i++) {
        RECT r;
        // Each RECT is copied out with memcpy rather than read in place from the byte buffer.
        memcpy(&r, at + (size_t)i * sizeof(RECT), sizeof(RECT));
        // As CreateRectRgn: corners ordered, empty rectangles add nothing.
        pixman_box32_t box = {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                              std::max(r.top, r.bottom)};
        if (box.x1 < box.x2 && box.y1 < box.y2) {
            boxes.push_back(box);
        }
    }
    auto region = std::make_shared<Region>();
    pixman_region32_fini(&region->region);
    if (!pixman_region32_init_rects(&region->region, boxes.data(), (int)boxes.size())) {
        // On failure the region is set up empty again, so the Region object stays valid when it is
        // dropped.
        pixman_region32_init(&region->region);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return insert_object(region);
}

int WINAPI CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode) {
    std::shared_ptr<Region> out = gdi_lookup_as<Region>(dest);
    std::shared_ptr<Region> a = gdi_lookup_as<Region>(src1);
    // RGN_COPY ignores src2, so a null second handle is allowed.
    std::shared_ptr<Region> b = mode == RGN_COPY ? a : gdi_lookup_as<Region>(src2);
    if (!out || !a || !b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return RGN_ERROR;
    }
    pixman_region32_t result;
    pixman_region32_init(&result);
    bool ok = true;
    switch (mode) {
        case RGN_AND:
            ok = pixman_region32_intersect(&result, &a->region, &b->region);
            break;
        case RGN_OR:
            ok = pixman_region32_union(&result, &a->region, &b->region);
            break;
        case RGN_DIFF:
            ok = pixman_region32_subtract(&result, &a->region, &b->region);
            break;
        case RGN_COPY:
            ok = pixman_region32_copy(&result, &a->region);
            break;
        case RGN_XOR: {
            pixman_region32_t both;
            pixman_region32_init(&both);
            // XOR is built as the union minus the intersection, and each step must succeed.
            ok = pixman_region32_union(&result, &a->region, &b->region) &&
                 pixman_region32_intersect(&both, &a->region, &b->region) &&
                 pixman_region32_subtract(&result, &result, &both);
            pixman_region32_fini(&both);
            break;
        }
        default:
            pixman_region32_fini(&result);
            SetLastError(ERROR_INVALID_PARAMETER);
            return RGN_ERROR;
    }
    if (!ok) {
        pixman_region32_fini(&result);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return RGN_ERROR;
    }
    // Sources and destination may be one region: the result replaces it only now.
    pixman_region32_fini(&out->region);
    // out takes over result's storage by struct copy, so result must not be finalised afterwards.
    out->region = result;
    return region_type(out->region);
}

int WINAPI SelectClipRgn(HDC dc, HRGN region) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return RGN_ERROR;
    }
    // A null region removes the clip and reports SIMPLEREGION.
    if (!region) {
        context->clip.reset();
        return SIMPLEREGION;
    }
    std::shared_ptr<Region> given = gdi_lookup_as<Region>(region);
    if (!given) {
        SetLastError(ERROR_INVALID_HANDLE);
        return RGN_ERROR;
    }
    // The DC keeps its own copy, so later changes to the given region, or its deletion, leave the
    // clip unchanged.
    auto copy = std::make_shared<Region>();
    if (!pixman_region32_copy(&copy->region, &given->region)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return RGN_ERROR;
    }
    context->clip = copy;
    return region_type(copy->region);
}

HBRUSH WINAPI CreatePatternBrush(HBITMAP handle) {
    std::shared_ptr<Bitmap> bitmap = gdi_lookup_as<Bitmap>(handle);
    if (!bitmap || !bitmap->ok()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The brush holds a copy of the pixels, colour table and masks, so drawing into or deleting
    // the bitmap later does not change the brush. Each row copies the smaller of the two strides.
    auto copy = std::make_shared<Bitmap>(bitmap->width, bitmap->height, bitmap->layout, bitmap->dib, true);
    if (!copy->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (LONG y = 0; y < bitmap->height; y++) {
        memcpy(copy->row(y), bitmap->row(y), (size_t)std::min(copy->stride, bitmap->stride));
    }
    memcpy(copy->colors, bitmap->colors, sizeof(copy->colors));
    memcpy(copy->masks, bitmap->masks, sizeof(copy->masks));
    return insert_object(std::make_shared<Brush>(copy));
}

BOOL WINAPI SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (previous) {
        *previous = context->brush_origin;
    }
    // The origin is only stored here, and the old one is returned through previous when asked.
    context->brush_origin = POINT{x, y};
    return TRUE;
}

int WINAPI SetStretchBltMode(HDC dc, int mode) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    // An out-of-range mode fails with ERROR_INVALID_PARAMETER and leaves the current mode in
    // place.
    if (!context || mode < BLACKONWHITE || mode > HALFTONE) {
        SetLastError(context ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    int previous = context->stretch_mode;
    context->stretch_mode = mode;
    return previous;
}

int WINAPI SetROP2(HDC dc, int mix) {
    std::shared_ptr<DeviceContext> context = lookup_dc(dc);
    if (!context || mix < R2_BLACK || mix > R2_WHITE) {
        SetLastError(context ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    int previous = context->mix;
    context->mix = mix;
    return previous;
}

HPEN WINAPI CreatePen(int style, int width, COLORREF color) {
    // Styles outside PS_SOLID to PS_NULL are refused, and a width of 0 or less becomes 1.
    if (style < PS_SOLID || style > PS_NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto pen = std::make_shared<Pen>();
    pen->style = (DWORD)style;
    pen->width = width > 1 ? (DWORD)width : 1;
    pen->color = color & 0xFFFFFF;
    return insert_object(pen);
}

HPEN WINAPI ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD count, const DWORD* styles) {
    // The style is split into a kind and a pen type. Only solid brushes are accepted, and a
    // cosmetic pen must be 1 wide. PS_USERSTYLE needs 1 to 16 dash entries, and every other kind
    // must pass none; PS_GEOMETRIC | PS_USERSTYLE with width 3 and 2 entries passes.
    DWORD kind = style & PS_STYLE_MASK;
    bool cosmetic = (style & PS_TYPE_MASK) == PS_COSMETIC;
    bool user = kind == PS_USERSTYLE;
    if (!brush || brush->lbStyle != BS_SOLID || (kind > PS_NULL && !user) || (cosmetic && width != 1) ||
        width == 0 || width > 0x7FFF || (user && (count == 0 || count > 16 || !styles)) ||
        (!user && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto pen = std::make_shared<Pen>();
    pen->style = kind;
    pen->width = width;
    pen->color = brush->lbColor & 0xFFFFFF;
    if (user) {
        pen->user_style.assign(styles, styles + count);
    }
    return insert_object(pen);
}
