#pragma once
// Wireless bitmap (WBMP type 0) reader and writer.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads a type 0 WBMP into a PixelFormat::bw1 picture. A non-zero type or fixed header, a
/// zero size, an over-long size field or missing rows set `aborting`.
void readWbmpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                    ProgressRecord& progress);

/// Content test for a name that says WBMP (the format has no signature): a type
/// 0 header with fixed header 0, a positive width and height, and exactly the
/// rows they need after it. The stream position is restored.
bool wbmpHeaderTest(InStream& in);

/// Writes a type 0 WBMP of a PixelFormat::bw1 copy; a side above 255 pixels makes the copy
/// shrink to 255 on its larger side, keeping the aspect (truncated).
void writeWbmpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
