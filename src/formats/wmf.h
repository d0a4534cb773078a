#pragma once
// Windows metafiles rendered through libwmf: drawn at their own size onto a
// white 24-bit picture; the area the drawing leaves untouched becomes
// transparent.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// The largest side a metafile is drawn at; a larger one is scaled down to it.
constexpr int kMetafileSizeLimit = 8000;

/// Fills width, height (at 96 pixels per inch, the larger side at most
/// kMetafileSizeLimit), 8 bits x 3 samples and the default resolution; unless
/// `paramsOnly`, draws the picture as PixelFormat::rgb24 with an alpha channel
/// that is 0 wherever nothing was drawn. Data that is no metafile, or one of
/// zero width or height, sets `aborting`.
void readWmfStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

}  // namespace brimvale
