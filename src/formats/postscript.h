#pragma once
// PostScript Level 2 writer: one picture as a one-page document, fitted to the
// page like the PDF writer, data ASCII85-encoded inside DSC data comments.
#include <string>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Writes `bmp` (other pixel formats than PixelFormat::rgb24 and PixelFormat::bw1 go to PixelFormat::rgb24 on a
/// copy; alpha is ignored) on a psPaperWidth x psPaperHeight page. Colour:
/// JPEG when psCompression is 3, else run-length. 1-bit: psCompression 1
/// Group 4, 2 Group 3 two-dimensional, else run-length.
void writePsStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// The ASCII85 text of `size` bytes, lines of at most 64 characters, ending
/// with the "~>" marker and a line feed.
std::string ascii85Encode(const uint8_t* data, size_t size);

}  // namespace brimvale
