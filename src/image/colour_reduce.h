#pragma once
// Black and white, grey and palette reduction helpers shared by the pixel
// operations (ImageOps) and the picture's own format changes.
#include <cstdint>

#include "image/image.h"

namespace brimvale {

/// Ordered 8x8 dither matrix, indexed [x mod 8][y mod 8].
extern const uint8_t kOrderedDither[8][8];

struct AverageColour { int r = 128, g = 128, b = 128; };
/// Per row: channel sums div width; the row averages summed div height.
/// 128 for each channel when the picture is not PixelFormat::rgb24 or is empty.
AverageColour averageColour(const Image& bmp24);

/// Automatic threshold: grey of the average colour.
int autoThreshold(const Image& bmp24);
/// Maximum-entropy threshold over the 256-bin grey histogram.
int maxEntropyThreshold(const Image& bmp24);

/// PixelFormat::rgb24 `source` into a fresh PixelFormat::bw1 `dest` of the same size: white where
/// grey >= t. t = -1 automatic, -2 maximum entropy.
void thresholdToBW(const Image& source, Image& dest, int threshold);
/// PixelFormat::rgb24 `source` into a fresh PixelFormat::bw1 `dest`: ordered 8x8 dither; all channels
/// >= 251 is level 64 (always white), else grey div 4.
void orderedToBW(const Image& source, Image& dest);

}  // namespace brimvale
