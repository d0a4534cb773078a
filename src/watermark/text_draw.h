#pragma once
// How text objects become pixels: placement in their box, the direct and the
// off-screen path, the soft shadow and its Gaussian blur.
#include <cstdint>
#include <vector>

#include "platform/text_render.h"
#include "watermark/text_layer.h"

namespace brimvale {

/// The font a text object is drawn with at scale `z`: the object's record with
/// height trunc(z * stored height), or `boxHeight` when the stored height is 0;
/// smoothing from the text-quality table when `antialias` is set.
platform::FontSpec textFontFor(const VectorObject& o, int z, int64_t boxHeight, bool antialias);

/// Where the text's unrotated top-left corner goes relative to the box corner
/// (L, T), for a box of W = R - L by H = B - T and a text of tw x th.
struct TextOffset {
    int64_t dx = 0;
    int64_t dy = 0;
};
TextOffset textOffset(const VectorObject& o, int64_t boxW, int64_t boxH, int tw, int th, int z);

/// Gaussian weights for taps -h..h (2h + 1 values, summing to about 65536).
std::vector<int32_t> gaussianKernel(double radius);

/// An 8-bit plane of `width` x `height` samples, row after row.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> samples;
    uint8_t& at(int x, int y) { return samples[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int x, int y) const { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

/// Blurs the rectangle [x0, x1) x [y0, y1) of `plane` with a Gaussian of
/// `radius`: rows first, then columns; taps past the rectangle's ends use its
/// end samples. A radius that is not positive leaves the plane as it was.
void gaussianBlur(Plane& plane, int x0, int y0, int x1, int y1, double radius);

/// Colour (blue, green, red) and coverage planes of one object's off-screen
/// drawing; (left, top) is the planes' origin in picture pixels.
struct ObjectPlanes {
    int left = 0;
    int top = 0;
    std::vector<Rgb> colour;
    Plane coverage;
};

/// The soft shadow applied to `planes` for an object box [bx0, bx1] x [by0, by1]
/// (inclusive, in plane coordinates).
void applySoftShadow(ObjectPlanes& planes, int bx0, int by0, int bx1, int by1, const SoftShadow& shadow);

}  // namespace brimvale
