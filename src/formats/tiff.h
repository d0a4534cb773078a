#pragma once
// TIFF reader (both byte orders, any page, strips or tiles) and writer (one
// little-endian page per call, new file or inserted into an existing one).
#include <string>

#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads page TiffImageIndex (or its sub-directory TiffSubIndex) and counts
/// the pages into TiffImageCount.
void readTiffStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly,
                    ProgressRecord& progress);

/// Writes `bmp` as a new one-page little-endian TIFF.
void writeTiffStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// Inserts `bmp` as page TiffImageIndex of the little-endian TIFF file
/// `fileName` (appended when the index is past the last page). Returns the
/// number of pages afterwards; a big-endian or foreign file is left unchanged,
/// Aborting set, and 0 returned.
int insertTiffPage(const std::string& fileName, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// Number of directories in the page chain; 0 when the stream is no TIFF.
int tiffPageCount(InStream& in);

}  // namespace brimvale
