#pragma once
// WebP through libwebp, kept in a decoder module of its own: still pictures
// lossy or lossless, animations read frame by frame and written whole.
#include <cstddef>
#include <span>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Fills width, height, samples per pixel, imageCount (the frames of an
/// animation, 1 for a still picture) and params.metadata (ICC, EXIF, XMP
/// chunks); unless `paramsOnly`, decodes frame params.imageIndex (an animation
/// frame as shown, composed over the frames before it) as PixelFormat::rgb24
/// with the file's alpha as the picture's alpha channel when some pixel is not
/// opaque. webpDelay gets the frame's display time. A damaged or cut-short
/// file sets `aborting` with the reason.
void readWebpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Writes a still WebP: lossless with webpLossless, else lossy at
/// webpQuality; alpha when the picture has some that is not fully opaque;
/// the ICC, EXIF and XMP blocks of params.metadata as chunks.
void writeWebpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Frames of a WebP stream (1 for a still picture); 0 when it cannot be read.
int webpFrameCount(InStream& in);

/// One frame of an animation: a whole canvas (every frame the same size) and
/// how long it shows.
struct AnimationFrame {
    const Image* picture = nullptr;   // not owned
    int delayMs = 0;
};

/// Writes the frames as one animated WebP that loops for ever, each with its
/// display time, encoded as writeWebpStream would a still picture.
void writeAnimatedWebp(OutStream& out, std::span<const AnimationFrame> frames, CodecParams& params,
                       ProgressRecord& progress);

}  // namespace brimvale
