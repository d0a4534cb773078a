#pragma once
// Windows icon (ICO) reader and writer, cursor (CUR) reader.
#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads the directory entry IcoImageIndex (an index outside the directory reads
/// nothing and is no failure). Fills IcoSizes/IcoBitCounts from the directory.
/// PNG-compressed entries are decoded too; the AND mask becomes the alpha channel.
/// A stream starting with "BM" is read as a BMP.
void readIcoStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// The same for cursors with CurImageIndex; the hot spot goes to CurXHotSpot/CurYHotSpot.
void readCurStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one icon file with one image per leading IcoSizes entry of positive
/// width, each of the depth IcoBitCounts asks for. A picture neither px24RGB nor
/// px1g is itself converted to px24RGB first.
void writeIcoStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// Content test of an icon (resourceType 1) or cursor (2) directory; the stream
/// position is restored.
bool icoDirectoryTest(InStream& in, int resourceType);

/// The image count of an icon or cursor directory (0 when unreadable); the
/// stream position is restored.
int icoImageCount(InStream& in);

}  // namespace brimvale
