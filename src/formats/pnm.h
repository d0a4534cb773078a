#pragma once
// Portable anymap (PBM, PGM, PPM) reader and writer.
#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads the first picture of a P1 to P6 stream. Bitmaps give px1g; grey and
/// colour give px24RGB (px8g, pxGray16 or pxRGB48 with NativePixelFormat).
/// Comment lines go to PnmComments. A bad header or short data sets Aborting.
void readPnmStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one binary picture: P4 for 1 bit, P5 for 8-bit grey, else P6 with
/// maximum 255 or, for 16 bits per sample, 65535.
void writePnmStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// True when the stream starts with a P1 to P6 magic followed by a positive
/// width and height (comments allowed in between).
bool pnmHeaderTest(InStream& in);

}  // namespace brimvale
