/*
 * A software canvas: a SpiceCanvas that draws into a pixman image. It fills the span, rectangle,
 * blit, scale, blend, colour-key and region-copy slots the common code calls, and adds its own
 * text, put-image, clear, read-back and cache-message operations. sw_canvas_ops_init fills one
 * shared operation table once, and sw_canvas_new returns null until it has. Slots that take a
 * source canvas fetch its image with get_image and hold it in an ImagePtr for the call. Slots that
 * set a transform, filter or repeat on a source image clear them with reset_source before
 * returning.
 */
#include "canvas/sw_canvas.h"

#include <pixman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>

#include "canvas/canvas_utils.h"
#include "canvas/image_refs.h"
#include "canvas/pixman_utils.h"
#include "canvas/rop3.h"
#include "runtime/log.h"
#include "runtime/peer_check.h"

namespace {

// The common canvas state is the base, so a SpiceCanvas made by sw_canvas_new can be cast back
// here; sw_destroy drops the image reference.
struct SwCanvas : SpiceCanvas {
    pixman_image_t* image;  // the drawing target; the canvas holds one reference
};

// The static cast holds only for canvases made by sw_canvas_new; any other back end's canvas
// passed here would be misread.
SwCanvas* sw(SpiceCanvas* canvas) {
    return static_cast<SwCanvas*>(canvas);
}

// The deleter lets an ImagePtr release through canvas_image_unref, which skips null and takes the
// shared reference lock.
struct ImageUnref {
    void operator()(pixman_image_t* image) const { canvas_image_unref(image); }
};
using ImagePtr = std::unique_ptr<pixman_image_t, ImageUnref>;

// One table is shared by every software canvas; sw_canvas_new points each new canvas at it.
SpiceCanvasOps sw_canvas_ops;
bool need_init = true;  // main thread, before any canvas exists

// Source coordinates are computed in 64 bits and used only when they fit an int.
bool fits_int(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

// The part of a box inside a width x height image; false when none is.
bool clip_box(const pixman_box32_t& box, int width, int height, pixman_box32_t* out) {
    // For example, box (-5, 2, 10, 20) on an 8 x 10 image becomes (0, 2, 8, 10). An empty or
    // inverted result returns false.
    out->x1 = std::max(box.x1, 0);
    out->y1 = std::max(box.y1, 0);
    out->x2 = std::min(box.x2, width);
    out->y2 = std::min(box.y2, height);
    return out->x1 < out->x2 && out->y1 < out->y2;
}

// Calls fn(x, y, width, height) for the part of each box that lies on the canvas. The common code hands over
// clipped boxes; this keeps the span routines' preconditions whatever a caller passes.
template <typename Fn>
void for_each_box(SwCanvas* canvas, const pixman_box32_t* boxes, int count, Fn&& fn) {
    const int width = pixman_image_get_width(canvas->image);
    const int height = pixman_image_get_height(canvas->image);
    // Boxes that fall wholly off the canvas are skipped, so fn only ever sees a positive width and
    // height inside the image.
    for (int i = 0; i < count; i++) {
        pixman_box32_t box;
        if (clip_box(boxes[i], width, height, &box)) {
            fn(box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1);
        }
    }
}

template <typename Fn>
void for_each_region_box(SwCanvas* canvas, pixman_region32_t* region, Fn&& fn) {
    // An empty region yields a count of 0, so fn is never called.
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(region, &count);
    for_each_box(canvas, boxes, count, fn);
}

// Images shared with the image cache or another surface: what a slot set on them must not stay for their
// next user.
void reset_source(pixman_image_t* image) {
    // Puts the source back to the identity transform, the fast filter and no repeat, the same
    // state an image has before any scale or pattern set it.
    pixman_image_set_transform(image, nullptr);
    pixman_image_set_filter(image, PIXMAN_FILTER_FAST, nullptr, 0);
    pixman_image_set_repeat(image, PIXMAN_REPEAT_NONE);
}

// A new image of another pixman format over the same pixels. It does not keep image alive: it is used while
// the caller holds image.
pixman_image_t* image_view(pixman_image_t* image, pixman_format_code_t format) {
    // The view shares the pixels, and its format is recorded in its PixmanData so
    // spice_pixman_image_get_format can find it later. Null when pixman cannot make it; when no
    // data block can be added, the view has no format record.
    pixman_image_t* view =
        pixman_image_create_bits(format, pixman_image_get_width(image), pixman_image_get_height(image),
                                 pixman_image_get_data(image), pixman_image_get_stride(image));
    if (view) {
        if (PixmanData* data = pixman_image_add_data(view)) {
            data->format = format;
        }
    }
    return view;
}

// The image read with its fourth byte as alpha: a view for an x8r8g8b8 canvas, itself otherwise.
ImagePtr image_with_alpha(pixman_image_t* image, uint32_t surface_format) {
    // Only a 32-bit xRGB surface gets an a8r8g8b8 view. Any other format returns a new reference
    // to the image itself, so either way the caller releases one reference.
    if (surface_format == SPICE_SURFACE_FMT_32_xRGB) {
        return ImagePtr(image_view(image, PIXMAN_a8r8g8b8));
    }
    return ImagePtr(canvas_image_ref(image));
}

// The image of a source canvas. get_image is every back end's own, so any canvas can be a source.
ImagePtr surface_image(SpiceCanvas* surface) {
    // Passing 0 asks for the image as it is, without forcing it opaque. A null result makes every
    // from_surface slot do nothing.
    return ImagePtr(surface->ops->get_image(surface, 0));
}

bool scale_mode_known(int scale_mode) {
    if (scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE || scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST) {
        return true;
    }
    // Only the two known modes pass; any other is reported and the caller draws nothing.
    peer_check_failed(
        "scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE || scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST");
    return false;
}

// Sets the transform that maps destination offset (u, v) to source point (src_x + u * fx, src_y + v * fy),
// and the filter of the scale mode. False (reported) when the factors or the source corner do not fit 16.16.
bool set_scale(pixman_image_t* src, int src_x, int src_y, int src_width, int src_height, int dest_width,
               int dest_height, pixman_filter_t filter) {
    // Each factor is the source pixels per destination pixel in 16.16. For example, source width
    // 100 over destination width 50 gives 131072, that is 2.0. The source corner is limited to
    // 0x7FFF because pixman_int_to_fixed shifts it left by 16 into 32 bits.
    const int64_t fx = (int64_t(src_width) << 16) / dest_width;
    const int64_t fy = (int64_t(src_height) << 16) / dest_height;
    pixman_transform_t transform;
    if (fx <= 0 || fy <= 0 || fx > INT32_MAX || fy > INT32_MAX || std::abs(int64_t(src_x)) > 0x7FFF ||
        std::abs(int64_t(src_y)) > 0x7FFF) {
        peer_warning("scale out of range");
        return false;
    }
    // The translation is applied after the scale, so destination offset u reads source fx * u +
    // src_x; with factor 2.0 and src_x 5, offset 10 reads 25.
    pixman_transform_init_scale(&transform, pixman_fixed_t(fx), pixman_fixed_t(fy));
    pixman_transform_translate(&transform, nullptr, pixman_int_to_fixed(src_x), pixman_int_to_fixed(src_y));
    pixman_image_set_transform(src, &transform);
    pixman_image_set_filter(src, filter, nullptr, 0);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_NONE);
    return true;
}

pixman_filter_t scale_filter(int scale_mode) {
    // Any mode other than nearest gets the good filter; callers check the mode first with
    // scale_mode_known.
    return scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST ? PIXMAN_FILTER_NEAREST : PIXMAN_FILTER_GOOD;
}

bool scale_args_valid(int src_width, int src_height, int dest_width, int dest_height) {
    // A zero or negative size is reported and refused. This also keeps set_scale from dividing by
    // a zero destination size.
    peer_return_val_if_fail(src_width > 0 && src_height > 0 && dest_width > 0 && dest_height > 0, false);
    return true;
}

// Clears the fourth byte over the rectangle when its top-left pixel has it at 0xFF: a blend onto a canvas
// without alpha must not leave alpha behind.
void reset_dest_alpha(pixman_image_t* image, int x, int y, int width, int height) {
    const int image_width = pixman_image_get_width(image);
    const int image_height = pixman_image_get_height(image);
    // Returns early for a rectangle that is empty or wholly off the image. The ends are summed in
    // 64 bits and clamped, so a large width cannot wrap.
    if (int64_t(x) + width <= 0 || x >= image_width || int64_t(y) + height <= 0 || y >= image_height ||
        width <= 0 || height <= 0) {
        return;
    }
    pixman_box32_t box;
    const pixman_box32_t whole = {x, y, int32_t(std::min<int64_t>(int64_t(x) + width, INT32_MAX)),
                                  int32_t(std::min<int64_t>(int64_t(y) + height, INT32_MAX))};
    if (!clip_box(whole, image_width, image_height, &box)) {
        return;
    }
    const uint8_t* row = reinterpret_cast<const uint8_t*>(pixman_image_get_data(image)) +
                         ptrdiff_t(box.y1) * pixman_image_get_stride(image);
    uint32_t corner;
    // Only the clipped rectangle's top-left pixel decides. When its fourth byte is 0xFF, every
    // pixel of the rectangle is ANDed with 0x00FFFFFF, which zeroes that byte.
    memcpy(&corner, row + 4 * box.x1, 4);
    if ((corner >> 24) == 0xFF) {
        spice_pixman_fill_rect_rop(image, box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1, 0x00FFFFFF,
                                   ROP_AND);
    }
}

// The scaled raster-op and colour-key copies: the source is scaled once into a temporary image covering the
// region's part of the destination rectangle, then each rectangle is copied by copy(temp, temp_x, temp_y,
// x, y, width, height).
template <typename Copy>
void scale_through_temporary(SwCanvas* canvas, pixman_region32_t* region, pixman_image_t* src, int src_x,
                             int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
                             int dest_height, pixman_filter_t filter, Copy&& copy) {
    // The sizes are checked before anything else, so set_scale never sees a zero destination size.
    if (!scale_args_valid(src_width, src_height, dest_width, dest_height)) {
        return;
    }
    // The temporary takes the format recorded for the source; the lookup itself reports a missing record.
    pixman_format_code_t format;
    // A source without a recorded format is reported and nothing is drawn.
    if (!spice_pixman_image_get_format(src, &format)) {
        peer_check_failed("spice_pixman_image_get_format(src, &format)");
        return;
    }
    // The temporary covers only what will be drawn, however large the destination rectangle is.
    const pixman_box32_t* extents = pixman_region32_extents(region);
    const pixman_box32_t dest = {dest_x, dest_y,
                                 int32_t(std::min<int64_t>(int64_t(dest_x) + dest_width, INT32_MAX)),
                                 int32_t(std::min<int64_t>(int64_t(dest_y) + dest_height, INT32_MAX))};
    // The temporary's area is the overlap of the region's extents, the destination rectangle and
    // the canvas. When any of them does not overlap, nothing is drawn.
    pixman_box32_t area = {std::max(extents->x1, dest.x1), std::max(extents->y1, dest.y1),
                           std::min(extents->x2, dest.x2), std::min(extents->y2, dest.y2)};
    pixman_box32_t on_canvas;
    if (!clip_box(area, pixman_image_get_width(canvas->image), pixman_image_get_height(canvas->image),
                  &on_canvas)) {
        return;
    }
    area = on_canvas;
    const int width = area.x2 - area.x1;
    const int height = area.y2 - area.y1;
    // pixman allocates the temporary's pixels, and the ImagePtr frees it on every return path.
    ImagePtr temp(pixman_image_create_bits(format, width, height, nullptr, 0));
    if (!temp) {
        peer_warning("create surface failed");
        return;
    }
    // The transform is set only once the temporary exists, so an allocation failure leaves the
    // source as it was.
    if (!set_scale(src, src_x, src_y, src_width, src_height, dest_width, dest_height, filter)) {
        return;
    }
    // Pixel (0, 0) of the temporary is canvas point (area.x1, area.y1), so the region is shifted
    // into the temporary's coordinates for the clip. It is shifted back after the composite,
    // leaving the caller's region unchanged.
    pixman_region32_translate(region, -area.x1, -area.y1);
    pixman_image_set_clip_region32(temp.get(), region);
    // The source origin is the area's offset inside the destination rectangle. For example, dest_x
    // 100 and area.x1 130 start at scaled offset 30.
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, temp.get(), area.x1 - dest_x, area.y1 - dest_y, 0,
                             0, 0, 0, width, height);
    pixman_image_set_clip_region32(temp.get(), nullptr);
    pixman_region32_translate(region, area.x1, area.y1);
    // The copies below read only the temporary, so the shared source can be reset before them.
    reset_source(src);

    // Each region box is copied from the temporary at the same point minus the area's corner.
    for_each_region_box(canvas, region, [&](int x, int y, int w, int h) {
        copy(temp.get(), x - area.x1, y - area.y1, x, y, w, h);
    });
}

// ---- slots ----

void sw_fill_solid_spans(SpiceCanvas* spice_canvas, SpicePoint* points, int* widths, int n_spans,
                         uint32_t color) {
    // Each span is one row high. Point (x, y) with width w becomes box (x, y, x + w, y + 1),
    // clamped so the end cannot overflow. A zero or negative width gives an empty box, which
    // clip_box drops.
    SwCanvas* canvas = sw(spice_canvas);
    for (int i = 0; i < n_spans; i++) {
        const pixman_box32_t box = {points[i].x, points[i].y,
                                    int32_t(std::min<int64_t>(int64_t(points[i].x) + widths[i], INT32_MAX)),
                                    int32_t(std::min<int64_t>(int64_t(points[i].y) + 1, INT32_MAX))};
        for_each_box(canvas, &box, 1, [&](int x, int y, int w, int h) {
            spice_pixman_fill_rect(canvas->image, x, y, w, h, color);
        });
    }
}

void sw_fill_solid_rects(SpiceCanvas* spice_canvas, pixman_box32_t* rects, int n_rects, uint32_t color) {
    SwCanvas* canvas = sw(spice_canvas);
    for_each_box(canvas, rects, n_rects, [&](int x, int y, int w, int h) {
        spice_pixman_fill_rect(canvas->image, x, y, w, h, color);
    });
}

// The rop is applied by spice_pixman_fill_rect_rop between the colour and the pixels already on
// the canvas, box by box.
void sw_fill_solid_rects_rop(SpiceCanvas* spice_canvas, pixman_box32_t* rects, int n_rects, uint32_t color,
                             RasterOp rop) {
    SwCanvas* canvas = sw(spice_canvas);
    for_each_box(canvas, rects, n_rects, [&](int x, int y, int w, int h) {
        spice_pixman_fill_rect_rop(canvas->image, x, y, w, h, color, rop);
    });
}

// The tile offset passes through unchanged to spice_pixman_tile_rect for every box, so all boxes
// share one tile phase.
void sw_fill_tiled_rects(SpiceCanvas* spice_canvas, pixman_box32_t* rects, int n_rects, pixman_image_t* tile,
                         int offset_x, int offset_y) {
    SwCanvas* canvas = sw(spice_canvas);
    for_each_box(canvas, rects, n_rects, [&](int x, int y, int w, int h) {
        spice_pixman_tile_rect(canvas->image, x, y, w, h, tile, offset_x, offset_y);
    });
}

void sw_fill_tiled_rects_from_surface(SpiceCanvas* canvas, pixman_box32_t* rects, int n_rects,
                                      SpiceCanvas* tile, int offset_x, int offset_y) {
    // The tile canvas's image is held until the fill returns; when it cannot be had, nothing is
    // drawn.
    ImagePtr image = surface_image(tile);
    if (image) {
        sw_fill_tiled_rects(canvas, rects, n_rects, image.get(), offset_x, offset_y);
    }
}

void sw_fill_tiled_rects_rop(SpiceCanvas* spice_canvas, pixman_box32_t* rects, int n_rects,
                             pixman_image_t* tile, int offset_x, int offset_y, RasterOp rop) {
    SwCanvas* canvas = sw(spice_canvas);
    for_each_box(canvas, rects, n_rects, [&](int x, int y, int w, int h) {
        spice_pixman_tile_rect_rop(canvas->image, x, y, w, h, tile, offset_x, offset_y, rop);
    });
}

void sw_fill_tiled_rects_rop_from_surface(SpiceCanvas* canvas, pixman_box32_t* rects, int n_rects,
                                          SpiceCanvas* tile, int offset_x, int offset_y, RasterOp rop) {
    ImagePtr image = surface_image(tile);
    if (image) {
        sw_fill_tiled_rects_rop(canvas, rects, n_rects, image.get(), offset_x, offset_y, rop);
    }
}

// The copies: destination (x, y) takes source (x - offset_x, y - offset_y); the span routines drop what lies
// outside the source.
template <typename Copy>
void copy_region_boxes(SwCanvas* canvas, pixman_region32_t* region, int offset_x, int offset_y, Copy&& copy) {
    // Destination (x, y) reads source (x - offset_x, y - offset_y); for example, an offset of 10
    // makes destination x 15 read source x 5. A box whose source corner does not fit an int is
    // skipped.
    for_each_region_box(canvas, region, [&](int x, int y, int w, int h) {
        const int64_t src_x = int64_t(x) - offset_x;
        const int64_t src_y = int64_t(y) - offset_y;
        if (fits_int(src_x) && fits_int(src_y)) {
            copy(int(src_x), int(src_y), x, y, w, h);
        }
    });
}

void sw_blit_image(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src_image,
                   int offset_x, int offset_y) {
    SwCanvas* canvas = sw(spice_canvas);
    copy_region_boxes(canvas, region, offset_x, offset_y, [&](int sx, int sy, int x, int y, int w, int h) {
        // Boxes are copied one at a time, each through spice_pixman_blit; nothing here limits the
        // source size.
        spice_pixman_blit(canvas->image, src_image, sx, sy, x, y, w, h);
    });
}

void sw_blit_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src,
                                int offset_x, int offset_y) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_blit_image(canvas, region, image.get(), offset_x, offset_y);
    }
}

void sw_blit_image_rop(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src_image,
                       int offset_x, int offset_y, RasterOp rop) {
    SwCanvas* canvas = sw(spice_canvas);
    copy_region_boxes(canvas, region, offset_x, offset_y, [&](int sx, int sy, int x, int y, int w, int h) {
        spice_pixman_blit_rop(canvas->image, src_image, sx, sy, x, y, w, h, rop);
    });
}

void sw_blit_image_rop_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src,
                                    int offset_x, int offset_y, RasterOp rop) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_blit_image_rop(canvas, region, image.get(), offset_x, offset_y, rop);
    }
}

void sw_scale_image(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src, int src_x,
                    int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
                    int dest_height, int scale_mode) {
    SwCanvas* canvas = sw(spice_canvas);
    // The mode, the sizes and the transform are checked before the clip is set, so a refused call
    // leaves the canvas untouched.
    if (!scale_mode_known(scale_mode) || !scale_args_valid(src_width, src_height, dest_width, dest_height) ||
        !set_scale(src, src_x, src_y, src_width, src_height, dest_width, dest_height,
                   scale_filter(scale_mode))) {
        return;
    }
    // The region clips the canvas for the composite. The source origin is (0, 0) because set_scale
    // already put src_x and src_y into the transform. Both clip and source state are cleared
    // afterwards.
    pixman_image_set_clip_region32(canvas->image, region);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, canvas->image, 0, 0, 0, 0, dest_x, dest_y,
                             dest_width, dest_height);
    pixman_image_set_clip_region32(canvas->image, nullptr);
    reset_source(src);
}

void sw_scale_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src, int src_x,
                                 int src_y, int src_width, int src_height, int dest_x, int dest_y,
                                 int dest_width, int dest_height, int scale_mode) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_scale_image(canvas, region, image.get(), src_x, src_y, src_width, src_height, dest_x, dest_y,
                       dest_width, dest_height, scale_mode);
    }
}

// Raster ops cannot be applied while scaling, so the source is scaled into a temporary first and
// then blitted with the rop box by box.
void sw_scale_image_rop(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src, int src_x,
                        int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
                        int dest_height, int scale_mode, RasterOp rop) {
    SwCanvas* canvas = sw(spice_canvas);
    if (!scale_mode_known(scale_mode)) {
        return;
    }
    scale_through_temporary(canvas, region, src, src_x, src_y, src_width, src_height, dest_x, dest_y,
                            dest_width, dest_height, scale_filter(scale_mode),
                            [&](pixman_image_t* temp, int tx, int ty, int x, int y, int w, int h) {
                                spice_pixman_blit_rop(canvas->image, temp, tx, ty, x, y, w, h, rop);
                            });
}

void sw_scale_image_rop_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src,
                                     int src_x, int src_y, int src_width, int src_height, int dest_x,
                                     int dest_y, int dest_width, int dest_height, int scale_mode,
                                     RasterOp rop) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_scale_image_rop(canvas, region, image.get(), src_x, src_y, src_width, src_height, dest_x, dest_y,
                           dest_width, dest_height, scale_mode, rop);
    }
}

// OVER of src (scaled when a scale mode is given, scale_mode < 0 otherwise) through the overall alpha.
void blend(SwCanvas* canvas, pixman_region32_t* region, int dest_has_alpha, pixman_image_t* src, int src_x,
           int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width, int dest_height,
           int scale_mode, int overall_alpha) {
    if (scale_mode >= 0) {
        if (!scale_mode_known(scale_mode) ||
            !scale_args_valid(src_width, src_height, dest_width, dest_height) ||
            !set_scale(src, src_x, src_y, src_width, src_height, dest_width, dest_height,
                       scale_filter(scale_mode))) {
            return;
        }
        // The scaled source's origin is zero, since the transform already holds src_x and src_y.
        src_x = 0;
        src_y = 0;
    } else {
        // A transform left on a shared image by anyone must not move this copy.
        reset_source(src);
    }
    // With dest_has_alpha on an xRGB canvas, a view reads the fourth byte as alpha, so OVER both
    // weighs by it and writes it. Otherwise the canvas image is used as it is.
    ImagePtr dest = dest_has_alpha ? image_with_alpha(canvas->image, canvas->base.format)
                                   : ImagePtr(canvas_image_ref(canvas->image));
    ImagePtr mask;
    if (overall_alpha != 255) {
        // The overall alpha becomes a solid mask scaled to 16 bits by 257, so 255 maps to 65535
        // and 128 to 32896. At exactly 255 no mask is made.
        const pixman_color_t color = {0, 0, 0, uint16_t((overall_alpha & 0xFF) * 257)};
        mask.reset(pixman_image_create_solid_fill(&color));
    }
    if (dest) {
        pixman_image_set_clip_region32(dest.get(), region);
        pixman_image_composite32(PIXMAN_OP_OVER, src, mask.get(), dest.get(), src_x, src_y, 0, 0, dest_x,
                                 dest_y, dest_width, dest_height);
        pixman_image_set_clip_region32(dest.get(), nullptr);
        // On an xRGB canvas blended without destination alpha, the destination rectangle's fourth
        // byte is cleared afterwards by reset_dest_alpha.
        if (canvas->base.format == SPICE_SURFACE_FMT_32_xRGB && !dest_has_alpha) {
            reset_dest_alpha(canvas->image, dest_x, dest_y, dest_width, dest_height);
        }
    }
    reset_source(src);
}

void sw_blend_image(SpiceCanvas* canvas, pixman_region32_t* region, int dest_has_alpha, pixman_image_t* src,
                    int src_x, int src_y, int dest_x, int dest_y, int width, int height, int overall_alpha) {
    blend(sw(canvas), region, dest_has_alpha, src, src_x, src_y, width, height, dest_x, dest_y, width, height,
          -1, overall_alpha);
}

void sw_blend_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, int dest_has_alpha,
                                 SpiceCanvas* src, int src_has_alpha, int src_x, int src_y, int dest_x,
                                 int dest_y, int width, int height, int overall_alpha) {
    // The surface image outlives its alpha view: both are held until the blend is done.
    ImagePtr owner = surface_image(src);
    // The alpha view shares the owner's pixels without holding it. Because it is declared after
    // owner, it is released first.
    ImagePtr image = owner && src_has_alpha ? image_with_alpha(owner.get(), src->base.format) : nullptr;
    pixman_image_t* source = image ? image.get() : owner.get();
    if (source) {
        blend(sw(canvas), region, dest_has_alpha, source, src_x, src_y, width, height, dest_x, dest_y, width,
              height, -1, overall_alpha);
    }
}

void sw_blend_scale_image(SpiceCanvas* canvas, pixman_region32_t* region, int dest_has_alpha,
                          pixman_image_t* src, int src_x, int src_y, int src_width, int src_height,
                          int dest_x, int dest_y, int dest_width, int dest_height, int scale_mode,
                          int overall_alpha) {
    blend(sw(canvas), region, dest_has_alpha, src, src_x, src_y, src_width, src_height, dest_x, dest_y,
          dest_width, dest_height, scale_mode, overall_alpha);
}

void sw_blend_scale_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, int dest_has_alpha,
                                       SpiceCanvas* src, int src_has_alpha, int src_x, int src_y,
                                       int src_width, int src_height, int dest_x, int dest_y, int dest_width,
                                       int dest_height, int scale_mode, int overall_alpha) {
    ImagePtr owner = surface_image(src);
    ImagePtr image = owner && src_has_alpha ? image_with_alpha(owner.get(), src->base.format) : nullptr;
    pixman_image_t* source = image ? image.get() : owner.get();
    if (source) {
        blend(sw(canvas), region, dest_has_alpha, source, src_x, src_y, src_width, src_height, dest_x, dest_y,
              dest_width, dest_height, scale_mode, overall_alpha);
    }
}

void sw_colorkey_image(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src_image,
                       int offset_x, int offset_y, uint32_t transparent_color) {
    SwCanvas* canvas = sw(spice_canvas);
    copy_region_boxes(canvas, region, offset_x, offset_y, [&](int sx, int sy, int x, int y, int w, int h) {
        spice_pixman_blit_colorkey(canvas->image, src_image, sx, sy, x, y, w, h, transparent_color);
    });
}

void sw_colorkey_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src,
                                    int offset_x, int offset_y, uint32_t transparent_color) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_colorkey_image(canvas, region, image.get(), offset_x, offset_y, transparent_color);
    }
}

void sw_colorkey_scale_image(SpiceCanvas* spice_canvas, pixman_region32_t* region, pixman_image_t* src,
                             int src_x, int src_y, int src_width, int src_height, int dest_x, int dest_y,
                             int dest_width, int dest_height, uint32_t transparent_color) {
    SwCanvas* canvas = sw(spice_canvas);
    // The nearest filter is always used, so every pixel of the temporary is an exact source pixel
    // and the key colour still compares equal when copied.
    scale_through_temporary(
        canvas, region, src, src_x, src_y, src_width, src_height, dest_x, dest_y, dest_width, dest_height,
        PIXMAN_FILTER_NEAREST, [&](pixman_image_t* temp, int tx, int ty, int x, int y, int w, int h) {
            spice_pixman_blit_colorkey(canvas->image, temp, tx, ty, x, y, w, h, transparent_color);
        });
}

void sw_colorkey_scale_image_from_surface(SpiceCanvas* canvas, pixman_region32_t* region, SpiceCanvas* src,
                                          int src_x, int src_y, int src_width, int src_height, int dest_x,
                                          int dest_y, int dest_width, int dest_height,
                                          uint32_t transparent_color) {
    ImagePtr image = surface_image(src);
    if (image) {
        sw_colorkey_scale_image(canvas, region, image.get(), src_x, src_y, src_width, src_height, dest_x,
                                dest_y, dest_width, dest_height, transparent_color);
    }
}

// Copies within one canvas: each destination box reads the same box shifted by (-dx, -dy). A box
// whose source or destination leaves the canvas is reported and skipped.
void sw_copy_region(SpiceCanvas* spice_canvas, pixman_region32_t* dest_region, int dx, int dy) {
    SwCanvas* canvas = sw(spice_canvas);
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(dest_region, &count);
    const int width = pixman_image_get_width(canvas->image);
    const int height = pixman_image_get_height(canvas->image);
    auto copy = [&](const pixman_box32_t& box) {
        const int64_t src_x = int64_t(box.x1) - dx;
        const int64_t src_y = int64_t(box.y1) - dy;
        const int w = box.x2 - box.x1;
        const int h = box.y2 - box.y1;
        // Both rectangles must lie on the canvas; the common code keeps only such pixels.
        if (box.x1 < 0 || box.y1 < 0 || box.x2 > width || box.y2 > height || src_x < 0 || src_y < 0 ||
            src_x + w > width || src_y + h > height) {
            peer_warning("copy outside the canvas");
            return;
        }
        spice_pixman_copy_within(canvas->image, int(src_x), int(src_y), w, h, box.x1, box.y1);
    };
    // The order never reads a pixel already overwritten. A band is the boxes sharing y1.
    auto band_end = [&](int first) {
        int end = first;
        while (end < count && boxes[end].y1 == boxes[first].y1) {
            end++;
        }
        return end;
    };
    // For a move down, bands go bottom-up. With dx >= 0 the whole list is simply reversed. With dx
    // < 0 each band still goes left to right, so a box is read before a box to its left overwrites
    // it.
    if (dy > 0) {
        if (dx >= 0) {
            for (int i = count - 1; i >= 0; i--) {
                copy(boxes[i]);
            }
            return;
        }
        int end = count;
        while (end > 0) {
            int first = end - 1;
            // Walks back to the first box of the band that ends at end - 1.
            while (first > 0 && boxes[first - 1].y1 == boxes[end - 1].y1) {
                first--;
            }
            for (int i = first; i < end; i++) {
                copy(boxes[i]);
            }
            end = first;
        }
        return;
    }
    // When dy <= 0 and dx > 0, bands go top-down, each right to left. Without a horizontal move to
    // the right, plain order already reads each pixel before it is written.
    if (dx > 0) {
        for (int first = 0; first < count;) {
            const int end = band_end(first);
            for (int i = end - 1; i >= first; i--) {
                copy(boxes[i]);
            }
            first = end;
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        copy(boxes[i]);
    }
}

// force_opaque on an a8r8g8b8 canvas returns an x8r8g8b8 view, so the fourth byte is ignored; that
// view does not keep the canvas image alive. Otherwise a new reference to the image is returned,
// and either way the caller releases it.
pixman_image_t* sw_get_image(SpiceCanvas* spice_canvas, int force_opaque) {
    SwCanvas* canvas = sw(spice_canvas);
    if (force_opaque && pixman_image_get_format(canvas->image) == PIXMAN_a8r8g8b8) {
        return image_view(canvas->image, PIXMAN_x8r8g8b8);
    }
    return canvas_image_ref(canvas->image);
}

// ---- the back end's own draw operations ----

void region_from_rect(pixman_region32_t* region, const SpiceRect& rect) {
    // An empty or inverted rectangle gives an empty region, so callers can always fini it.
    if (rect.left < rect.right && rect.top < rect.bottom) {
        const pixman_box32_t box = {rect.left, rect.top, rect.right, rect.bottom};
        pixman_region32_init_with_extents(region, &box);
    } else {
        pixman_region32_init(region);
    }
}

// A pixman source for a brush: a solid fill, or the pattern repeating with its pixel (0, 0) at the pattern
// position on the canvas. Null for no brush or a pattern that cannot be had.
ImagePtr canvas_get_pixman_brush(SwCanvas* canvas, SpiceBrush* brush) {
    switch (brush->type) {
        case SPICE_BRUSH_TYPE_NONE:
            return nullptr;
        case SPICE_BRUSH_TYPE_SOLID: {
            // Each channel is color_shift bits wide and is stretched to 16 bits. For example, with
            // mask 0x1F and shift 5, c = 0x7C00 gives red 31 * 65535 / 31 = 65535, and green and
            // blue 0.
            const uint32_t c = brush->u.color;
            const uint32_t mask = canvas->base.color_mask;
            const uint32_t shift = canvas->base.color_shift;
            const pixman_color_t color = {uint16_t(((c >> (2 * shift)) & mask) * 65535 / mask),
                                          uint16_t(((c >> shift) & mask) * 65535 / mask),
                                          uint16_t((c & mask) * 65535 / mask), 65535};
            return ImagePtr(pixman_image_create_solid_fill(&color));
        }
        case SPICE_BRUSH_TYPE_PATTERN: {
            // A pattern that names another surface is read from that canvas; any other pattern is
            // fetched through canvas_get_image.
            SpiceCanvas* surface = canvas_surface_of_image(&canvas->base, brush->u.pattern.pat);
            ImagePtr image(surface ? surface->ops->get_image(surface, 0)
                                   : canvas_get_image(&canvas->base, brush->u.pattern.pat, 0));
            if (!image) {
                return nullptr;
            }
            const int width = pixman_image_get_width(image.get());
            const int height = pixman_image_get_height(image.get());
            // The size limit keeps pixman_int_to_fixed of the wrapped position within 16.16.
            peer_return_val_if_fail(width > 0 && width <= 0x7FFF && height > 0 && height <= 0x7FFF, nullptr);
            // The pattern repeats, so its position counts only modulo its size, which keeps it in 16.16.
            auto wrap = [](int64_t value, int size) { return int((value % size + size) % size); };
            pixman_transform_t transform;
            pixman_transform_init_translate(&transform,
                                            pixman_int_to_fixed(-wrap(brush->u.pattern.pos.x, width)),
                                            pixman_int_to_fixed(-wrap(brush->u.pattern.pos.y, height)));
            // The transform and repeat stay on the returned image; canvas_draw_text clears them
            // with reset_source after use.
            pixman_image_set_transform(image.get(), &transform);
            pixman_image_set_repeat(image.get(), PIXMAN_REPEAT_NORMAL);
            return image;
        }
        default:
            spice_warn_if_reached();
            return nullptr;
    }
}

void visit_pattern(SpiceCanvas* canvas, const SpiceBrush& brush) {
    // Even when nothing is drawn, each pattern image of the text still goes through
    // canvas_visit_image.
    if (brush.type == SPICE_BRUSH_TYPE_PATTERN && brush.u.pattern.pat) {
        canvas_visit_image(&canvas->base, brush.u.pattern.pat);
    }
}

// Draws text in steps. The bounding box is clipped and the back area filled with the back brush.
// The glyph depth is chosen from the string flags. The fore brush is then composited through the
// glyph mask.
void canvas_draw_text(SpiceCanvas* spice_canvas, SpiceRect* bbox, SpiceClip* clip, SpiceText* text) {
    SwCanvas* canvas = sw(spice_canvas);
    pixman_region32_t dest_region;
    region_from_rect(&dest_region, *bbox);
    canvas_clip_pixman(&canvas->base, &dest_region, clip);
    // The guard finis the destination region on every return below, early ones included.
    std::unique_ptr<pixman_region32_t, void (*)(pixman_region32_t*)> region_guard(&dest_region,
                                                                                  pixman_region32_fini);
    // A text clipped away entirely draws nothing but still visits both patterns.
    if (!pixman_region32_not_empty(&dest_region)) {
        visit_pattern(canvas, text->fore_brush);
        visit_pattern(canvas, text->back_brush);
        return;
    }
    const SpiceRect& back = text->back_area;
    // A back area of zero width or height is not drawn. Drawing one requires the fore mode to be
    // PUT, and any other mode is reported and ends the call.
    if (back.left != back.right && back.top != back.bottom) {
        peer_return_if_fail(text->fore_mode == SPICE_ROPD_OP_PUT);
        pixman_region32_t back_region;
        region_from_rect(&back_region, back);
        pixman_region32_intersect(&back_region, &back_region, &dest_region);
        if (pixman_region32_not_empty(&back_region)) {
            draw_brush(canvas, &back_region, &text->back_brush, ROP_COPY);
        }
        pixman_region32_fini(&back_region);
    }
    peer_return_if_fail(text->str != nullptr);
    int depth;
    // A1 wins over A4, which wins over A8, when more than one flag is set. Vector glyphs are
    // reported and not drawn.
    if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A1) {
        depth = 1;
    } else if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A4) {
        depth = 4;
    } else if (text->str->flags & SPICE_STRING_FLAGS_RASTER_A8) {
        peer_warning("untested path A8 glyphs");
        depth = 8;
    } else {
        peer_warning("unsupported path vector glyphs");
        return;
    }
    ImagePtr brush = canvas_get_pixman_brush(canvas, &text->fore_brush);
    SpicePoint pos = {0, 0};
    // canvas_get_str_mask sets pos to the mask's top-left point on the canvas.
    ImagePtr str_mask(canvas_get_str_mask(&canvas->base, text->str, depth, &pos));
    // When either the brush or the mask is missing nothing is drawn, and a pattern brush still
    // gets its transform cleared.
    if (!brush || !str_mask) {
        if (brush) {
            reset_source(brush.get());
        }
        return;
    }
    const int width = pixman_image_get_width(str_mask.get());
    const int height = pixman_image_get_height(str_mask.get());
    pixman_image_set_clip_region32(canvas->image, &dest_region);
    // The brush is read at canvas coordinates, so a pattern keeps its phase on the canvas.
    pixman_image_composite32(PIXMAN_OP_OVER, brush.get(), str_mask.get(), canvas->image, pos.x, pos.y, 0, 0,
                             pos.x, pos.y, width, height);
    // An xRGB canvas has the fourth byte cleared over the mask's rectangle after the OVER.
    if (canvas->base.format == SPICE_SURFACE_FMT_32_xRGB) {
        reset_dest_alpha(canvas->image, pos.x, pos.y, width, height);
    }
    pixman_image_set_clip_region32(canvas->image, nullptr);
    reset_source(brush.get());
}

// The device context argument is unused. The caller's x8r8g8b8 pixels are wrapped without a copy,
// so they must stay valid only until the composite returns.
void sw_put_image(SpiceCanvas* spice_canvas, HDC, const SpiceRect* dest, const uint8_t* src_data,
                  uint32_t src_width, uint32_t src_height, int src_stride, const pixman_region32_t* clip) {
    SwCanvas* canvas = sw(spice_canvas);
    const int64_t dest_width = int64_t(dest->right) - dest->left;
    const int64_t dest_height = int64_t(dest->bottom) - dest->top;
    // The destination size is taken in 64 bits so an inverted or huge rectangle is refused, not
    // wrapped.
    peer_return_if_fail(dest_width > 0 && dest_height > 0 && dest_width <= INT32_MAX &&
                        dest_height <= INT32_MAX);
    peer_return_if_fail(src_data != nullptr && src_width > 0 && src_height > 0 && src_width <= 0x7FFF &&
                        src_height <= 0x7FFF);
    // The stride must be whole pixels of 4 bytes and cover at least one row. Its absolute value is
    // checked, so a negative stride passes.
    peer_return_if_fail(src_stride % 4 == 0 && std::abs(int64_t(src_stride)) >= int64_t(src_width) * 4);
    ImagePtr src(pixman_image_create_bits(PIXMAN_x8r8g8b8, int(src_width), int(src_height),
                                          reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src_data)),
                                          src_stride));
    peer_return_if_fail(src != nullptr);
    if (clip) {
        pixman_image_set_clip_region32(canvas->image, const_cast<pixman_region32_t*>(clip));
    }
    if (dest_width != src_width || dest_height != src_height) {
        // Factors are source pixels per destination pixel in 16.16, in double to avoid overflow.
        // For example, 200 over 100 gives 131072. Below 1.0 the fixed factor would be 0, so such a
        // scale is refused.
        const double fx = double(src_width) / double(dest_width) * 65536.0;
        const double fy = double(src_height) / double(dest_height) * 65536.0;
        if (fx >= 1.0 && fy >= 1.0 && fx <= INT32_MAX && fy <= INT32_MAX) {
            pixman_transform_t transform;
            pixman_transform_init_scale(&transform, pixman_fixed_t(fx), pixman_fixed_t(fy));
            pixman_image_set_transform(src.get(), &transform);
            pixman_image_set_filter(src.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
        } else {
            peer_warning("put scale out of range");
            // Dropping the source skips the composite, but the clip below is still cleared.
            src.reset();
        }
    }
    if (src) {
        pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_NONE);
        pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, canvas->image, 0, 0, 0, 0, dest->left,
                                 dest->top, int(dest_width), int(dest_height));
    }
    // Cleared whether or not a clip was set, so no clip stays on the canvas for the next
    // operation.
    pixman_image_set_clip_region32(canvas->image, nullptr);
}

void sw_clear(SpiceCanvas* spice_canvas) {
    SwCanvas* canvas = sw(spice_canvas);
    const int width = pixman_image_get_width(canvas->image);
    const int height = pixman_image_get_height(canvas->image);
    if (width > 0 && height > 0) {
        // Every byte of every pixel is set to 0; an empty image is left alone.
        spice_pixman_fill_rect(canvas->image, 0, 0, width, height, 0);
    }
}

void canvas_read_bits(SpiceCanvas* canvas, uint8_t* dest, int dest_stride, const SpiceRect* area) {
    peer_return_if_fail(canvas && area);
    pixman_image_t* image = sw(canvas)->image;
    const int bytes_per_pixel = PIXMAN_FORMAT_BPP(pixman_image_get_format(image)) / 8;
    // The area is the caller's; it must lie on the canvas, which is all there is to read.
    peer_return_if_fail(bytes_per_pixel > 0 && area->left >= 0 && area->top >= 0 &&
                        area->left <= area->right && area->top <= area->bottom &&
                        area->right <= pixman_image_get_width(image) &&
                        area->bottom <= pixman_image_get_height(image));
    // Each row copies only the area's bytes, for example 40 for an area 10 pixels wide at 32 bits.
    // The caller's stride may differ from the image's. An empty area copies nothing.
    const size_t row_bytes = size_t(area->right - area->left) * size_t(bytes_per_pixel);
    const int stride = pixman_image_get_stride(image);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(pixman_image_get_data(image)) +
                         ptrdiff_t(area->top) * stride + ptrdiff_t(area->left) * bytes_per_pixel;
    for (int y = area->top; y < area->bottom; y++) {
        memcpy(dest, src, row_bytes);
        dest += dest_stride;
        src += stride;
    }
}

void sw_destroy(SpiceCanvas* spice_canvas) {
    // A null canvas is accepted and ignored.
    if (!spice_canvas) {
        return;
    }
    SwCanvas* canvas = sw(spice_canvas);
    // The image reference is dropped before the common state is freed and the canvas deleted.
    canvas_image_unref(canvas->image);
    canvas_state_free(canvas);
    delete canvas;
}

// ---- the cached surfaces of the server's own messages ----

void sw_draw_cache_build(SpiceCanvas* canvas, SpiceMsgDisplayDrawCacheBuild* build) {
    pixman_format_code_t format;
    int width, height;
    // cache_build_surface supplies the format and size, or refuses the message.
    if (!cache_build_surface(build, &format, &width, &height)) {
        return;
    }
    peer_return_if_fail(canvas->base.bits_cache != nullptr);
    ImagePtr image(surface_create(nullptr, format, width, height, 0));
    if (!image) {
        peer_warning("cache surface create failed");
        return;
    }
    // The image is stored under the message's cache id. The local reference is dropped on return,
    // so the image stays alive only if the cache's put took a reference of its own.
    canvas->base.bits_cache->ops->put(canvas->base.bits_cache, build->cache_id, image.get());
}

void sw_draw_cache_copy(SpiceCanvas* canvas, SpiceRect* bbox, SpiceClip*,
                        SpiceMsgDisplayDrawCacheCopy* copy) {
    // Copying from a cached surface is done entirely by the common code.
    canvas_cache_copy(&canvas->base, bbox, copy);
}

}  // namespace

void sw_canvas_ops_init() {
    if (!need_init) {
        return;
    }
    // The flag is cleared first, so a second call returns at once.
    need_init = false;
    SpiceCanvasOps* ops = &sw_canvas_ops;
    // The defaults come first; every slot assigned below then overrides its default.
    canvas_ops_set_defaults(ops);
    ops->draw_cache_copy = sw_draw_cache_copy;
    ops->draw_cache_build = sw_draw_cache_build;
    ops->draw_text = canvas_draw_text;
    ops->put_image = sw_put_image;
    ops->clear = sw_clear;
    ops->read_bits = canvas_read_bits;
    ops->destroy = sw_destroy;
    ops->fill_solid_spans = sw_fill_solid_spans;
    ops->fill_solid_rects = sw_fill_solid_rects;
    ops->fill_solid_rects_rop = sw_fill_solid_rects_rop;
    ops->fill_tiled_rects = sw_fill_tiled_rects;
    ops->fill_tiled_rects_from_surface = sw_fill_tiled_rects_from_surface;
    ops->fill_tiled_rects_rop = sw_fill_tiled_rects_rop;
    ops->fill_tiled_rects_rop_from_surface = sw_fill_tiled_rects_rop_from_surface;
    ops->blit_image = sw_blit_image;
    ops->blit_image_from_surface = sw_blit_image_from_surface;
    ops->blit_image_rop = sw_blit_image_rop;
    ops->blit_image_rop_from_surface = sw_blit_image_rop_from_surface;
    ops->scale_image = sw_scale_image;
    ops->scale_image_from_surface = sw_scale_image_from_surface;
    ops->scale_image_rop = sw_scale_image_rop;
    ops->scale_image_rop_from_surface = sw_scale_image_rop_from_surface;
    ops->blend_image = sw_blend_image;
    ops->blend_image_from_surface = sw_blend_image_from_surface;
    ops->blend_scale_image = sw_blend_scale_image;
    ops->blend_scale_image_from_surface = sw_blend_scale_image_from_surface;
    ops->colorkey_image = sw_colorkey_image;
    ops->colorkey_image_from_surface = sw_colorkey_image_from_surface;
    ops->colorkey_scale_image = sw_colorkey_scale_image;
    ops->colorkey_scale_image_from_surface = sw_colorkey_scale_image_from_surface;
    ops->copy_region = sw_copy_region;
    ops->get_image = sw_get_image;
    // The rop3 handlers are set up with the table, before any canvas can draw.
    init_rop3_handlers();
}

SpiceCanvas* sw_canvas_new(pixman_image_t* image, uint32_t format, SpiceImageCache* bits_cache,
                           SpicePaletteCache* palette_cache, SpiceSurfaces* surfaces,
                           SpiceGlzDecoder* glz_decoder, SpiceJpegDecoder* jpeg_decoder,
                           SpiceZlibDecoder* zlib_decoder) {
    // Null before sw_canvas_ops_init or without an image.
    if (need_init || !image) {
        return nullptr;
    }
    // Records the pixman format of the surface format in the image's data, so lookups such as
    // spice_pixman_image_get_format find it.
    if (PixmanData* data = pixman_image_add_data(image)) {
        data->format = surface_format_to_pixman_format(format);
    }
    SwCanvas* canvas = new SwCanvas();
    // On failure the canvas is deleted and the image is not released, so the caller keeps its
    // reference.
    if (!canvas_state_init(canvas, &sw_canvas_ops, pixman_image_get_width(image),
                           pixman_image_get_height(image), format, bits_cache, palette_cache, surfaces,
                           glz_decoder, jpeg_decoder, zlib_decoder)) {
        delete canvas;
        return nullptr;
    }
    // The canvas takes over the caller's reference to the image; sw_destroy releases it.
    canvas->image = image;
    return canvas;
}
