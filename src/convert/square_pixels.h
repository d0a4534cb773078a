#pragma once
// Pictures whose horizontal and vertical resolutions differ, resampled to
// square pixels.
namespace brimvale {

class Image;
struct CodecParams;

/// Stretches the axis of the lower resolution up to the higher one (triangle
/// filter when `filtered`, else none) and gives both axes the higher
/// resolution. Leaves square, empty and over-large results as they are.
void adjustToSquarePixels(Image& picture, CodecParams& params, bool filtered);

}  // namespace brimvale
