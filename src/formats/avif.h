#pragma once
// AVIF (AV1 pictures in an ISOBMFF file) through libavif, kept in a decoder
// module of its own.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height, bits per sample (the file's: 8, 10 or 12), samples
/// per pixel, imageCount (frames of a sequence, else 1) and params.metadata
/// (EXIF from its TIFF header on, XMP, ICC); unless `paramsOnly`, decodes
/// frame params.imageIndex reduced to 8 bits: PixelFormat::rgb24 with the
/// alpha plane as the picture's alpha channel when some pixel is not opaque,
/// or PixelFormat::grey8 for a monochrome file read with nativePixelFormat.
/// A damaged or cut-short file sets `aborting` with the reason.
void readAvifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Writes one 8-bit AVIF at avifQuality and avifSpeed: 4:4:4 from quality 90
/// up, 4:2:0 below, monochrome for grey pictures; alpha when the picture has
/// some that is not fully opaque; the ICC, EXIF and XMP of params.metadata.
void writeAvifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Frames of an AVIF stream (1 for a still picture); 0 when it cannot be read.
int avifFrameCount(InStream& in);

}  // namespace brimvale
