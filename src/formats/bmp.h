#pragma once
// Windows bitmap (BMP, DIB, RLE) reader and writer.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads one BMP: every header version (OS/2 core, OS/2 2.x, 40-byte, V2 to V5),
/// 1/4/8/16/24/32 bits, RLE4, RLE8 and bit fields. A 32-bit file's fourth bytes
/// become the alpha channel only with bmpKeepAlpha. A bad or unsupported file
/// sets `aborting`; a file cut short in its pixel data keeps the rows it holds.
void readBmpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one BMP. Depth: bitsPerSample 1 or 4; else 8 with samplesPerPixel 1;
/// else 32 for a picture with alpha, 24 otherwise. bmpVersion picks the header
/// (2 core, 3 64-byte, else 40-byte), bmpRle compresses 4 and 8 bits.
void writeBmpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
