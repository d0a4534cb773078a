#pragma once
// DICOM pictures through DCMTK: the first frame, rendered to 8 bits with the
// window the file carries.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height, 8 bits per sample, 1 (grey) or 3 (colour) samples and
/// the default resolution; unless `paramsOnly`, renders the first frame as
/// PixelFormat::rgb24 (grey8 with params.nativePixelFormat for grey files).
/// Grey frames use the file's first window, or its value range when it has
/// none. Data the library cannot read or decode sets `aborting`.
void readDicomStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                     ProgressRecord& progress);

}  // namespace brimvale
