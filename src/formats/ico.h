#pragma once
// Windows icon (ICO) reader and writer, cursor (CUR) reader.
#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads the directory entry icoImageIndex (an index outside the directory reads
/// nothing and is no failure). Fills icoSizes/icoBitCounts from the directory.
/// PNG-compressed entries are decoded too; the AND mask becomes the alpha channel.
/// A stream starting with "BM" is read as a BMP.
void readIcoStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// The same for cursors with curImageIndex; the hot spot goes to curXHotSpot/curYHotSpot.
void readCurStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one icon file with one image per leading icoSizes entry of positive
/// width, each of the depth icoBitCounts asks for. A picture neither PixelFormat::rgb24 nor
/// PixelFormat::bw1 is itself converted to PixelFormat::rgb24 first.
void writeIcoStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Content test of an icon (resourceType 1) or cursor (2) directory; the stream
/// position is restored.
bool icoDirectoryTest(InStream& in, int resourceType);

/// The image count of an icon or cursor directory (0 when unreadable); the
/// stream position is restored.
int icoImageCount(InStream& in);

}  // namespace brimvale
