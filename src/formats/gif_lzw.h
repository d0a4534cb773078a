#pragma once
// The LZW coder pair of the GIF format: variable code width (up to 12 bits),
// least significant bit first, clear and end codes, data in sub-blocks.
#include <cstdint>
#include <vector>

#include "platform/byte_stream.h"

namespace brimvale {

/// Row order of a frame: top to bottom, or the four interlace passes
/// (rows 0, 8, 16, ...; 4, 12, ...; 2, 6, ...; 1, 3, ...).
std::vector<int> gifRowOrder(int height, bool interlaced);

/// Reads the minimum code size and every data sub-block of one frame, then
/// decodes into `indices` (width * height bytes, row by row). Pixels the data
/// does not reach keep their value. Returns the number of data bytes consumed:
/// 0 for a bad code size or a frame without data. Data that ends before the
/// closing empty sub-block leaves `in` exhausted(). `written`, when given,
/// receives the pixels decoded (in row order: the rest were not touched).
size_t gifLzwDecode(InStream& in, int height, int width, uint8_t* indices, bool interlaced,
                    uint64_t* written = nullptr);

/// Writes the minimum code size max(depth, 2), the codes of `indices`
/// (width * height bytes, row by row, each below 2^depth) in sub-blocks of
/// 254 bytes and the closing empty block. False when a write failed.
bool gifLzwEncode(OutStream& out, int height, int width, int depth, const uint8_t* indices,
                  bool interlaced);

using GifLzwDecoder = size_t (*)(InStream& in, int height, int width, uint8_t* indices, bool interlaced,
                                 uint64_t* written);
using GifLzwEncoder = bool (*)(OutStream& out, int height, int width, int depth, const uint8_t* indices,
                               bool interlaced);

/// The process-wide coders the GIF reader and writer use (the ones above by
/// default); null makes GIF unreadable or unwritable.
extern GifLzwDecoder gifLzwDecompress;
extern GifLzwEncoder gifLzwCompress;

}  // namespace brimvale
