#pragma once
// The resize step run while the source is decoded: rows go from the reader
// straight into the resampler, so the full-size picture is never in memory
// (a 12 MP photo halved holds its 9 MB result and a few rows, not 36 MB more).
#include <memory>

#include "image/row_sink.h"

namespace brimvale {

class Image;
struct ConvertSettings;

/// A sink that makes in `dest` what the resize step would make of the rows a
/// reader hands it, or null when this file's steps need the picture as read:
/// icon keying, a colour mode that changes pixels, a rotation, or a filter
/// that is not a two-pass kernel. The sink itself declines all but 24-bit rows.
std::unique_ptr<RowSink> streamedResizeFor(const ConvertSettings& s, int targetType, Image& dest);

}  // namespace brimvale
