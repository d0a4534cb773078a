#pragma once
// JPEG reader and writer over libjpeg's 6b interface.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads one JPEG whose start-of-image lies within the first 150 bytes from the
/// stream's position. Grey, RGB and YCbCr files give PixelFormat::rgb24 (PixelFormat::grey8 for grey with
/// nativePixelFormat); CMYK and YCCK files give PixelFormat::rgb24 or, with
/// nativePixelFormat, PixelFormat::cmyk holding the file's bytes. Decodes at the scale
/// jpegScale asks for. APPn and COM markers go to jpegMarkers (the JFIF header
/// excepted), the ICC profile to inputIcc, EXIF resolution to the DPI when the
/// file has no real density. A bad file sets `aborting`; a file cut short keeps
/// the rows decoded so far and sets `aborting`.
void readJpegStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                    ProgressRecord& progress);

/// Writes one JPEG in jpegColorSpace with the quality, DCT, Huffman, smoothing,
/// chroma sampling and progressive options, the DPI as JFIF density and the
/// markers of jpegMarkers (APP14 excepted). An empty picture sets `aborting` and
/// writes nothing; a cancelled write ends without its end-of-image marker.
void writeJpegStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
