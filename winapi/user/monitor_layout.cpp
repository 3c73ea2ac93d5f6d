/*
 * Chooses which monitor rectangle a given rectangle belongs to. The largest shared area wins. When
 * nothing overlaps, the flags pick a fallback, and for the nearest monitor the squared
 * edge-to-edge distance decides.
 */
#include "user/monitor_layout.h"

#include <algorithm>
#include <cstdint>

#include "winapi/winuser_display.h"

namespace winapi_internal {

namespace {

// Length of the intersection of two half-open ranges, clamped at 0; [0,10) and [5,20) give 5.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// Gap between [a0, a1) and [b0, b1) along one axis, 0 when they overlap.
int64_t gap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    if (a1 <= b0) {
        // The +1 makes touching ranges count as apart: [0,10) and [10,20) give 1, not 0.
        return b0 - a1 + 1;
    }
    if (b1 <= a0) {
        return a0 - b1 + 1;
    }
    return 0;
}

}  // namespace

int monitor_index_for_rect(const std::vector<RECT>& monitors, int primary, const RECT& rect, DWORD flags) {
    if (monitors.empty()) {
        return -1;
    }
    RECT r = rect;
    // An empty or inverted rect becomes its 1x1 top-left pixel, so it can still share area with a
    // monitor.
    if (r.right <= r.left || r.bottom <= r.top) {
        r.right = static_cast<LONG>(std::min<int64_t>(int64_t{r.left} + 1, INT32_MAX));
        r.bottom = static_cast<LONG>(std::min<int64_t>(int64_t{r.top} + 1, INT32_MAX));
    }
    int best = -1;
    int64_t best_area = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i];
        int64_t area = overlap(r.left, r.right, m.left, m.right) * overlap(r.top, r.bottom, m.top, m.bottom);
        // Strict > keeps the first monitor on a tie and ignores zero areas, so best stays -1 when
        // nothing overlaps.
        if (area > best_area) {
            best_area = area;
            best = static_cast<int>(i);
        }
    }
    if (best >= 0) {
        return best;
    }
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        return primary >= 0 && static_cast<size_t>(primary) < monitors.size() ? primary : 0;
    }
    if (flags != MONITOR_DEFAULTTONEAREST) {
        return -1;
    }
    int64_t best_distance = INT64_MAX;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i];
        int64_t dx = gap(r.left, r.right, m.left, m.right);
        int64_t dy = gap(r.top, r.bottom, m.top, m.bottom);
        // Squared distance compares the same as the true distance without a square root.
        int64_t distance = dx * dx + dy * dy;
        if (distance < best_distance) {
            best_distance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

}  // namespace winapi_internal
