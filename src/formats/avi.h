#pragma once
// Frames of AVI videos through FFmpeg's libraries.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height, 8 bits x 3 samples, the default resolution and the
/// frame count (imageCount); unless `paramsOnly`, decodes frame
/// params.imageIndex (from 0) as PixelFormat::rgb24. An index outside the
/// video, data that is not an AVI video, or a frame the library cannot decode
/// sets `aborting`.
void readAviStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Frames of the video at the stream's position; 0 when it cannot be read.
int aviFrameCount(InStream& in);

}  // namespace brimvale
