#pragma once
// HD Photo (JPEG XR) through jxrlib, kept in a decoder module of its own.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height, bits per sample, samples per pixel and the file's
/// resolution; unless `paramsOnly`, decodes the picture: 8- and 16-bit grey as
/// PixelFormat::grey8 / grey16, 16-bit colour as rgb48, CMYK as cmyk, every
/// other layout as rgb24 (with an alpha channel when the file has one). Data
/// the library refuses sets `aborting` with the reason.
void readHdPhotoStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Writes the picture losslessly: grey8, grey16, rgb48 and cmyk as they are,
/// everything else as 24-bit colour, plus the alpha channel when the picture
/// has one that is not fully opaque; the resolution comes from `params`.
void writeHdPhotoStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
