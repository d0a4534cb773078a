#pragma once
// JPEG XL through libjxl, kept in a decoder module of its own.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height (upright: the decoder applies the file's
/// orientation), bits per sample, samples per pixel, imageCount (frames of an
/// animation, else 1) and params.metadata (the "Exif" box from its TIFF
/// header on, the "xml " box, the ICC profile of the decoded pixels unless
/// they are plain sRGB; orientation 1); unless `paramsOnly`, decodes frame
/// params.imageIndex reduced to 8 bits: PixelFormat::rgb24 with the alpha
/// channel as the picture's when some pixel is not opaque, or
/// PixelFormat::grey8 for a grey file read with nativePixelFormat. A damaged
/// or cut-short file sets `aborting` with the reason.
void readJpegXlStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Writes one 8-bit JPEG XL: lossless with jxlLossless, else at jxlDistance
/// (or the distance jxlQuality stands for when that is 0); grey pictures as
/// grey; alpha when the picture has some that is not fully opaque; the ICC
/// profile of params.metadata (else sRGB) and its EXIF and XMP as boxes.
void writeJpegXlStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Recompresses a whole JPEG file without loss, keeping what is needed to
/// give back the same bytes. False when the library cannot take that JPEG:
/// nothing is written or reported, and the caller encodes the pixels
/// instead. A write failure afterwards sets `aborting` (and returns true).
bool recompressJpegAsJpegXl(OutStream& out, const uint8_t* jpeg, size_t size, CodecParams& params,
                            ProgressRecord& progress);

/// The distance the reference encoder gives a quality 1..100: 0.1 + (100 -
/// q) * 0.09 from 30 up (90 gives 1.0, visually lossless), growing faster below.
inline double jpegXlDistanceFor(int quality)
{
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    if (quality >= 30)
        return 0.1 + (100 - quality) * 0.09;
    return 6.4 + std::pow(2.5, (30 - quality) / 5.0) / 6.25;
}

}  // namespace brimvale
