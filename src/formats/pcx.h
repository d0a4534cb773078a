#pragma once
// PaintBrush (PCX) reader and writer.
#include <cstdint>
#include <vector>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Reads one PCX picture: 1, 2, 4 or 8 bits in one plane, 1 bit in two to four
/// planes, 8 bits in three planes; raw or run-length. One bit in one plane
/// gives PixelFormat::bw1 (the header colours go to colorMap), everything else PixelFormat::rgb24.
/// A bad header or short data sets `aborting`.
void readPcxStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes one PCX picture of 1 bit (bitsPerSample 1), or bitsPerSample times
/// samplesPerPixel bits: 4 and 8 quantized, 24 as three planes. pcxRle
/// compresses each plane row.
void writePcxStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Reads page dcxImageIndex (clamped to the pages there are, and stored back
/// with setImageIndex) of a multi-page PCX file. A missing signature, an empty
/// page table or an offset past the end sets `aborting`.
void readDcxStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress);

/// Writes a one-page multi-page PCX file.
void writeDcxStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Inserts the picture as a PCX page before page dcxImageIndex (after the last
/// when it equals the page count) of the multi-page file held in `file`; an
/// empty `file` becomes a one-page file. False (and `aborting` set) when `file`
/// holds data without the signature or the page cannot be written.
bool insertDcxPage(std::vector<uint8_t>& file, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// Number of pages in a multi-page PCX stream (0 without the signature).
int dcxPageCount(InStream& in);

}  // namespace brimvale
