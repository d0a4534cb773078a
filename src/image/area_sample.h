#pragma once
// Area sampling for the Bilinear and Bicubic filters (private to resampling).
#include <functional>

#include "image/image.h"

namespace brimvale {

/// Formats area sampling handles: PixelFormat::rgb24 and PixelFormat::grey8, and the same algorithm on
/// 16-bit samples for PixelFormat::rgb48 and PixelFormat::grey16.
bool areaSampleSupports(PixelFormat format);

/// Resamples `source` into `dest`, which the caller has allocated with the new
/// size and the source's format. `cubic` picks the a = -1 cubic convolution
/// (Bicubic) over linear interpolation (Bilinear). `rowDone(n)` is called after
/// each finished destination row with the count of rows written so far.
void areaSample(const Image& source, Image& dest, bool cubic,
                const std::function<void(int rows)>& rowDone = {});

/// Sums in double, with the samples that land near a half worked out again
/// extended (the default), or every step extended. Both give the same
/// pictures; a test hook.
void setAreaSampleExtendedEverywhere(bool on);

}  // namespace brimvale
