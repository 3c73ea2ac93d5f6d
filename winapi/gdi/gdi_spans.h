// Whole-span routines under the drawing calls: one table of span functions per pixel width for the 256
// ternary raster operations, each with its Boolean function compiled in, chosen once per call. A pixel takes
// part whole (the fourth byte of a 32-bit pixel and the top bit of x1r5g5b5 too), as in the per-pixel rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace winapi_internal {

// The two-operand function of half a ternary code: bit 2s + d of half is the result for source bit s and
// destination bit d.
template <unsigned half, typename T>
inline T rop_half(T s, T d) {
    if constexpr (half == 0) {
        return T(0);
    } else if constexpr (half == 1) {
        return T(~(s | d));
    } else if constexpr (half == 2) {
        return T(~s & d);
    } else if constexpr (half == 3) {
        return T(~s);
    } else if constexpr (half == 4) {
        return T(s & ~d);
    } else if constexpr (half == 5) {
        return T(~d);
    } else if constexpr (half == 6) {
        return T(s ^ d);
    } else if constexpr (half == 7) {
        return T(~(s & d));
    } else if constexpr (half == 8) {
        return T(s & d);
    } else if constexpr (half == 9) {
        return T(~(s ^ d));
    } else if constexpr (half == 10) {
        return d;
    } else if constexpr (half == 11) {
        return T(~s | d);
    } else if constexpr (half == 12) {
        return s;
    } else if constexpr (half == 13) {
        return T(s | ~d);
    } else if constexpr (half == 14) {
        return T(s | d);
    } else {
        static_assert(half == 15, "a half has four bits");
        return T(~T(0));
    }
}

// The ternary function of code (bit 4p + 2s + d is the result): the low half where p is 0, the high half
// where p is 1.
template <unsigned code, typename T>
inline T rop3_of(T p, T s, T d) {
    const T without_p = rop_half<code & 15>(s, d);
    const T with_p = rop_half<(code >> 4)>(s, d);
    return T(without_p ^ (p & (without_p ^ with_p)));
}

// d[i] = code(p, s[i], d[i]) over n pixels with a constant pattern; s may be d when the code reads no source.
template <typename T>
using SolidSpan = void (*)(T* d, const T* s, T p, size_t n);
// The same with a pattern pixel per destination pixel.
template <typename T>
using PatternSpan = void (*)(T* d, const T* s, const T* p, size_t n);

template <typename T, unsigned code>
void solid_span(T* d, const T* s, T p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        d[i] = rop3_of<code>(p, s[i], d[i]);
    }
}

template <typename T, unsigned code>
void pattern_span(T* d, const T* s, const T* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        d[i] = rop3_of<code>(p[i], s[i], d[i]);
    }
}

template <typename T, size_t... codes>
constexpr std::array<SolidSpan<T>, 256> solid_span_table(std::index_sequence<codes...>) {
    return {&solid_span<T, unsigned(codes)>...};
}

template <typename T, size_t... codes>
constexpr std::array<PatternSpan<T>, 256> pattern_span_table(std::index_sequence<codes...>) {
    return {&pattern_span<T, unsigned(codes)>...};
}

// The span function of a code for 32- or 16-bit pixels.
template <typename T>
SolidSpan<T> solid_span_of(uint32_t code) {
    static constexpr auto table = solid_span_table<T>(std::make_index_sequence<256>());
    return table[code & 0xFF];
}

template <typename T>
PatternSpan<T> pattern_span_of(uint32_t code) {
    static constexpr auto table = pattern_span_table<T>(std::make_index_sequence<256>());
    return table[code & 0xFF];
}

// Whether the drawing calls take their whole-span paths (true, the default) or the per-pixel rule everywhere;
// the tests compare the two.
void gdi_set_fast_paths(bool enabled);
bool gdi_fast_paths();

}  // namespace winapi_internal
