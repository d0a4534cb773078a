#pragma once
// CompuServe GIF (87a/89a) reader and writer.
#include <string>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads frame gifImageIndex as it is stored (its own size and position, no
/// composition on the logical screen) and counts every frame into
/// gifImageCount. An index past the last frame reads no picture; a file
/// without any frame sets `aborting`. A frame with a transparent colour gets an
/// alpha channel unless none of its pixels use it.
void readGifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes a one-frame GIF of depth bitsPerSample (1 to 8) with a global colour
/// table from the quantizer; a picture with alpha gets a transparent slot.
void writeGifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Inserts `bmp` as frame gifImageIndex of the GIF file `fileName` (last when
/// the index is past the end), grows the logical screen to gifWinWidth and
/// gifWinHeight and makes the animation loop for ever. Returns the number of
/// frames afterwards; 0 (file unchanged) when the file is not a GIF.
int insertGifFrame(const std::string& fileName, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// The same on a whole GIF file held in memory; `gif` is changed only on success.
int insertGifFrame(std::vector<uint8_t>& gif, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Number of frames of a GIF stream; 0 when it cannot be read.
int gifImageCount(InStream& in);

}  // namespace brimvale
