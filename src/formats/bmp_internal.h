#pragma once
// Device-independent bitmap pieces shared by the BMP and icon codecs: the info
// header of every version, resolution units, and the colour rows of every depth
// and compression. The icon reader decodes its colour rows through the same code
// as the BMP reader.
#include <array>
#include <cstdint>
#include <vector>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

class Image;

/// An info header of any size, normalised. Fields beyond the stored size are 0.
struct DibHeader {
    uint32_t headerSize = 0;      // 12 = OS/2 core header
    int32_t width = 0;
    int32_t rawHeight = 0;        // as stored (negative: rows top-down)
    int64_t height = 0;           // |rawHeight|
    bool topDown = false;
    uint16_t planes = 0;
    uint16_t bitCount = 0;
    uint32_t compression = 0;     // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    uint32_t sizeImage = 0;       // bytes of pixel data, may be 0
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t colorsUsed = 0;
    std::array<uint32_t, 4> masks{};   // red, green, blue, alpha
    bool masksInHeader = false;        // 52 bytes or more: the masks are part of the header

    bool core() const { return headerSize == 12; }
};

/// Reads an info header (its size field first). Headers over 64 bytes are read in
/// their first 64 bytes and the rest is skipped. False when the stream ends first.
bool readDibHeader(InStream& in, DibHeader& h);

/// Writes a 40-byte info header, or a 64-byte one (the 24 extra bytes zero).
bool writeDibInfoHeader(OutStream& out, uint32_t headerSize, int32_t width, int32_t height, int bitCount,
                        uint32_t compression, uint32_t sizeImage, int32_t xPelsPerMeter,
                        int32_t yPelsPerMeter, uint32_t colorsUsed, uint32_t colorsImportant);

/// pixels per metre * 2.54 / 100, halves to even (0 when the file has no resolution).
int dpiFromPelsPerMeter(int32_t pelsPerMeter);
/// dpi / 2.54 * 100, halves to even.
int32_t pelsPerMeterFromDpi(int dpi);

/// Bytes of one stored row: ((width * bits + 31) div 32) * 4.
inline uint64_t dibRowBytes(int64_t width, int bitCount)
{
    return ((uint64_t(width) * uint64_t(bitCount) + 31) / 32) * 4;
}

/// What the colour rows decoder needs to know.
struct DibPixels {
    int width = 0;
    int height = 0;
    int bitCount = 0;                   // 1, 4, 8, 16, 24 or 32
    uint32_t compression = 0;           // 0, 1 (8 bits), 2 (4 bits), 3 (16 and 32 bits)
    bool topDown = false;
    std::array<Rgb, 256> palette{};    // entries the file lacks are black
    std::array<uint32_t, 4> masks{};    // red, green, blue, alpha (compression 3)
};

/// Allocates `bmp` for the DIB (cleared to 0, palette copied for PixelFormat::palette8); false
/// when the picture cannot be allocated.
bool allocateDibPicture(Image& bmp, const DibPixels& d, PixelFormat format);

/// The depths and compressions the decoder handles.
bool dibLayoutSupported(int bitCount, uint32_t compression);

/// Pixel format a picture of these rows is decoded into: 1 bit with a black and
/// white palette (either order) keeps one bit per pixel; `native` keeps 1, 4 and
/// 8 bits as palette indices; everything else becomes PixelFormat::rgb24. `invert` is set
/// when a 1-bit picture's palette is white, black.
PixelFormat dibPixelFormat(const DibPixels& d, bool native, bool& invert);

/// False when a picture needing `pictureBytes` of memory is claimed by far less
/// data than it needs: `needBytes` stored bytes (uncompressed) or `pixels` run-
/// length coded pixels, with `available` bytes in the stream (-1 unknown).
bool dibDataPlausible(uint64_t pictureBytes, uint64_t pixels, bool rle, uint64_t needBytes, int64_t available);

enum class DibResult { ok, truncated, cancelled };

/// Decodes the colour rows from `in`, reading at most `budget` bytes (-1: to the
/// end), into `bmp`, which the caller allocated in the format dibPixelFormat()
/// gave (`invert` as it returned). For 32 bits the fourth byte of each pixel (or
/// the alpha field of bit fields) goes to `fourth`, a PixelFormat::grey8 picture of the same
/// size, when one is given; `fourthAllZero` then tells whether all were 0. Rows
/// the data does not reach keep what they held.
DibResult decodeDibRows(InStream& in, int64_t budget, const DibPixels& d, bool invert, Image& bmp,
                        Image* fourth, bool& fourthAllZero, ProgressRecord& progress);

/// Moves forward or back to absolute position `pos` (reading forward when the
/// stream cannot seek). False when the stream cannot get there.
bool dibMoveTo(InStream& in, int64_t pos);

}  // namespace brimvale
