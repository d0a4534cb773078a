#pragma once
// JPEG 2000 reader and writer over OpenJPEG: the JP2 file format and the bare
// code stream.
#include <cstdint>
#include <string>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Both read either form, recognised by its signature at the stream's
/// position. Grey files give PixelFormat::rgb24 (PixelFormat::bw1 for one bit per sample), colour
/// files PixelFormat::rgb24; samples of any precision are scaled to 8 bits. A file
/// without a signature, of another colour family, or that the library cannot
/// decode sets `aborting`.
void readJp2Stream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);
void readJ2kStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Write a JP2 file or a bare code stream: one grey component (j2kColorSpace 0,
/// always for PixelFormat::bw1) or red, green, blue plus an opacity component for a
/// not fully opaque alpha channel; bitsPerSample bits per sample; j2kRate and
/// j2kProgression through j2kOptionText.
void writeJp2Stream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);
void writeJ2kStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// The encoder options: "rate=" with the rate written with a decimal point in
/// every locale, then " prg=lrcp" for progression 0 or " prg=rlcp" for 1. The
/// rate is the compressed size as a fraction of the raw samples' size; 1 or
/// more is lossless.
std::string j2kOptionText(double rate, uint8_t progression);

}  // namespace brimvale
