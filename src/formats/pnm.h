#pragma once
// Portable anymap (PBM, PGM, PPM) reader and writer.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads the first picture of a P1 to P6 stream. Bitmaps give PixelFormat::bw1; grey and
/// colour give PixelFormat::rgb24 (PixelFormat::grey8, PixelFormat::grey16 or PixelFormat::rgb48 with nativePixelFormat).
/// Comment lines go to pnmComments. A bad header or short data sets `aborting`.
void readPnmStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one binary picture: P4 for 1 bit, P5 for 8-bit grey, else P6 with
/// maximum 255 or, for 16 bits per sample, 65535.
void writePnmStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// True when the stream starts with a P1 to P6 magic followed by a positive
/// width and height (comments allowed in between).
bool pnmHeaderTest(InStream& in);

}  // namespace brimvale
