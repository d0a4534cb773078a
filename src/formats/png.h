#pragma once
// PNG reader and writer over libpng.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads one PNG. 1-bit grey gives PixelFormat::bw1; with nativePixelFormat 8-bit palette
/// and 8- or 16-bit grey files keep PixelFormat::palette8, PixelFormat::grey8 or PixelFormat::grey16; every other file
/// gives PixelFormat::rgb24, with the file's alpha (or a palette's transparency) as the
/// picture's alpha channel. Text chunks, background, resolution and palette go
/// to the parameters. A bad or cut-short file sets `aborting` (rows decoded so
/// far stay).
void readPngStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one PNG. samplesPerPixel 1 gives grey or palette at bitsPerSample
/// (1, 2, 4, 8, 16; others become 8), colour images RGB, or RGB with alpha when
/// the picture's alpha channel is not fully opaque; a grey or palette picture
/// with such an alpha channel gets palette entry 0 = pngBackground, fully
/// transparent. Throws std::runtime_error("Error on creating PNG") when the
/// library cannot start; a failed write sets `aborting`.
void writePngStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
