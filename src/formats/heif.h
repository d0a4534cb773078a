#pragma once
// HEIF pictures (HEIC: HEVC coded) through libheif, kept in a decoder module
// of its own. Written as HEIC with the library's HEVC encoder (x265 in the
// packaged library).
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height (after the file's rotation and mirroring, which the
/// library applies), bits per sample, samples per pixel, imageCount (the
/// top-level pictures) and params.metadata (EXIF from its TIFF header on,
/// XMP, ICC; orientation 1, the picture being upright); unless `paramsOnly`,
/// decodes picture params.imageIndex (0: the primary one, then the others in
/// file order) reduced to 8 bits as PixelFormat::rgb24 (monochrome files
/// too: the library does not tell them apart before decoding), with the
/// alpha plane as the picture's alpha channel when some pixel is not opaque.
/// A damaged or cut-short file sets `aborting` with the reason.
void readHeifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Writes one 8-bit HEIC at heifQuality, with alpha when the picture has some
/// that is not fully opaque and the ICC, EXIF and XMP of params.metadata. No
/// HEVC encoder in the library: IoError::noCodec.
void writeHeifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Top-level pictures of a HEIF stream; 0 when it cannot be read.
int heifImageCount(InStream& in);

}  // namespace brimvale
