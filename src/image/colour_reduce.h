#pragma once
// Black and white, grey and palette reduction helpers shared by the processing
// component and the container's own format changes.
#include <cstdint>

#include "image/pic_bitmap.h"

namespace brimvale {

/// Ordered 8x8 dither matrix, indexed [x mod 8][y mod 8].
extern const uint8_t kOrderedDither[8][8];

struct AverageColour { int r = 128, g = 128, b = 128; };
/// Per row: channel sums div width; the row averages summed div height.
/// 128 for each channel when the picture is not px24RGB or is empty.
AverageColour averageColour(const TPicBitmap& bmp24);

/// Automatic threshold: grey of the average colour.
int autoThreshold(const TPicBitmap& bmp24);
/// Maximum-entropy threshold over the 256-bin grey histogram.
int maxEntropyThreshold(const TPicBitmap& bmp24);

/// px24RGB `source` into a fresh px1g `dest` of the same size: white where
/// grey >= t. t = -1 automatic, -2 maximum entropy.
void thresholdToBW(const TPicBitmap& source, TPicBitmap& dest, int threshold);
/// px24RGB `source` into a fresh px1g `dest`: ordered 8x8 dither; all channels
/// >= 251 is level 64 (always white), else grey div 4.
void orderedToBW(const TPicBitmap& source, TPicBitmap& dest);

}  // namespace brimvale
