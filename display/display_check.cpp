// Check drawing, a debugging aid on when "CHECKDIFF" is set as the display channel is made: every surface
// gets a software check canvas beside its own canvas, each draw that supports it runs on both, and the box it
// drew is compared byte for byte. The first differing pixel of a box is printed to standard error; with
// "DIFFBP" set as well, a debugger attached to the process is stopped there. The check draw takes the images
// the real draw fetched (ImageReplay), so it decodes nothing and stores nothing in the session's caches.
#include "display/display_channel.h"

#include "canvas/image_replay.h"
#include "canvas/red_drawable.h"
#include "canvas/sw_canvas.h"
#include "runtime/exception.h"
#include "runtime/log.h"

#include "winapi/windows.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// Tests only: the first comparison of a run is made to fail, by one colour byte of the check canvas's copy,
// so that the report of a difference can be seen in the running program.
bool take_planted_difference() {
    static std::atomic<bool> planted{false};
    return getenv("KTW_TEST_CHECKDIFF_PLANT") && !planted.exchange(true);
}

}  // namespace

void DisplayChannel::create_check_canvas(uint32_t surface_id, int width, int height, uint32_t format) {
    destroy_check_canvas(surface_id);
    try {
        Canvas* check = new SCanvas(surface_id == 0, width, height, format, &_images.pixmap_cache,
                                    &_palette_cache, _images.glz_window, &_check_surfaces);
        _check_surfaces.canvases()[surface_id] = check;
        if (surface_id == 0) {
            LOG_INFO("display %d: check sw", get_id());
        }
    } catch (...) {
        spice_warn_if_reached();
    }
}

void DisplayChannel::destroy_check_canvas(uint32_t surface_id) {
    std::map<uint32_t, Canvas*>& checks = _check_surfaces.canvases();
    auto it = checks.find(surface_id);
    if (it != checks.end()) {
        delete it->second;
        checks.erase(it);
    }
}

void DisplayChannel::destroy_check_canvases(bool all) {
    std::map<uint32_t, Canvas*>& checks = _check_surfaces.canvases();
    for (auto it = checks.begin(); it != checks.end();) {
        if (!all && it->first == 0) {
            ++it;
            continue;
        }
        delete it->second;
        it = checks.erase(it);
    }
}

void DisplayChannel::draw_checked(uint32_t surface_id, const SpiceRect& box, SpiceCanvas* canvas,
                                  const std::function<void(SpiceCanvas*)>& draw) {
    ImageReplay replay;
    {
        ImageReplay::Scope recording(replay, false);
        draw(canvas);
    }
    auto it = _check_surfaces.canvases().find(surface_id);
    if (it == _check_surfaces.canvases().end()) {
        return;
    }
    {
        ImageReplay::Scope replaying(replay, true);
        draw(it->second->get_internal_canvas());
    }
    compare_check(surface_id, box);
}

void DisplayChannel::compare_check(uint32_t surface_id, const SpiceRect& box) {
    Canvas* real = canvas_of(surface_id);
    auto check = _check_surfaces.canvases().find(surface_id);
    if (!real || check == _check_surfaces.canvases().end()) {
        return;
    }
    // The box as far as it lies on the surface: a box beyond it draws nothing there, and sizes no pixmap.
    const SpiceRect area = box_in_surface(surface_id, box);
    if (area.left >= area.right) {
        return;
    }
    try {
        RedPixmapSw checked(area.right, area.bottom, RedDrawable::RGB32, true);
        RedPixmapSw drawn(area.right, area.bottom, RedDrawable::RGB32, true);
        pixman_region32_t region;
        pixman_region32_init_rect(&region, area.left, area.top, uint32_t(area.right - area.left),
                                  uint32_t(area.bottom - area.top));
        check->second->copy_pixels(region, checked);
        real->copy_pixels(region, drawn);
        pixman_region32_fini(&region);
        if (take_planted_difference()) {
            checked.get_data()[int64_t(area.top) * checked.get_stride() + int64_t(area.left) * 4] ^= 0xff;
        }
        if (!checked.equal(drawn, area) && getenv("DIFFBP") && IsDebuggerPresent()) {
            DebugBreak();
        }
    } catch (Exception& e) {
        LOG_WARN("check of surface %u not made: %s", surface_id, e.what());
    }
}
