/*
 * Reads single pixels from cairo image surfaces so that tests can compare them channel by channel.
 * A value read from the surface is matched exactly or within a tolerance against an expected one,
 * and prints as (r,g,b,a) when a check fails. Colours stay premultiplied: red at alpha 128 reads
 * as (128,0,0,128).
 */
#pragma once
// Reading pixels of premultiplied ARGB32 image surfaces in tests.

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>

struct Pixel {
    int r, g, b, a;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

inline std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

inline Pixel PixelAt(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    // The stride is in bytes and may exceed four times the width, so it is applied before the cast
    // to 32-bit pixels.
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF),
            static_cast<int>(v >> 24)};
}

// Equal within a small tolerance per channel (antialiasing and rounding).
inline bool Near(const Pixel& a, const Pixel& b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
           std::abs(a.a - b.a) <= tolerance;
}

constexpr Pixel kWhite = {255, 255, 255, 255};
constexpr Pixel kRed = {255, 0, 0, 255};
constexpr Pixel kGreen = {0, 255, 0, 255};
constexpr Pixel kBlue = {0, 0, 255, 255};
constexpr Pixel kBlack = {0, 0, 0, 255};
