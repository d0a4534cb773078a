#pragma once
// Camera raw files developed through LibRaw: the camera is recognised by the
// file's content, the sensor data developed to 24-bit sRGB with the camera's
// own white balance.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height (after the camera's rotation), 8 bits x 3 samples and
/// the default resolution; unless `paramsOnly`, develops the picture as
/// PixelFormat::rgb24. params.rawHalfSize develops a colour-mosaic sensor at
/// half width and height (rounded up). Data the library does not recognise or
/// cannot decode sets `aborting`.
void readCameraRawStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                         ProgressRecord& progress);

/// True when the library recognises a camera's raw file at the stream's
/// position; the position is restored.
bool isCameraRawStream(InStream& in);

}  // namespace brimvale
