#pragma once
// CompuServe GIF (87a/89a) reader and writer.
#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads frame GifImageIndex as it is stored (its own size and position, no
/// composition on the logical screen) and counts every frame into
/// GifImageCount. An index past the last frame reads no picture. A frame with
/// a transparent colour gets an alpha channel unless none of its pixels use it.
void readGifStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes a one-frame GIF of depth BitsPerSample (1 to 8) with a global colour
/// table from the quantizer; a picture with alpha gets a transparent slot.
void writeGifStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// Number of frames of a GIF stream; 0 when it cannot be read.
int gifImageCount(InStream& in);

}  // namespace brimvale
