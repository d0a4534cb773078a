#pragma once
// Targa (TGA) reader and writer.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads one Targa picture: colour-mapped, true colour (15, 16, 24, 32 bits)
/// and grey, raw or run-length, any origin. 32-bit and grey+alpha files give
/// an alpha channel unless it is fully opaque. The extension area fills the
/// tga* fields. A bad header, unknown type or short data sets `aborting`.
void readTgaStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one Targa picture with extension area and footer. Depth from
/// samplesPerPixel 1 (bitsPerSample 1, 4 or 8, grey with tgaGrayLevel), else
/// 32 bits for a picture with alpha, 24 otherwise.
void writeTgaStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// True when the first 18 bytes look like a Targa header.
bool tgaHeaderTest(InStream& in);

}  // namespace brimvale
