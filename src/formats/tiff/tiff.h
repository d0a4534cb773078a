#pragma once
// TIFF reader (both byte orders, any page, strips or tiles) and writer (one
// little-endian page per call, new file or inserted into an existing one).
#include <string>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads page tiffImageIndex (or its sub-directory tiffSubIndex) and counts
/// the pages into tiffImageCount.
void readTiffStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                    ProgressRecord& progress);

/// Writes `bmp` as a new one-page little-endian TIFF.
void writeTiffStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Inserts `bmp` as page tiffImageIndex of the little-endian TIFF file
/// `fileName` (appended when the index is past the last page). Returns the
/// number of pages afterwards; a big-endian or foreign file is left unchanged,
/// `aborting` set and 0 returned.
int insertTiffPage(const std::string& fileName, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Number of directories in the page chain; 0 when the stream is no TIFF.
int tiffPageCount(InStream& in);

}  // namespace brimvale
