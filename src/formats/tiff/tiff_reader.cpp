// TIFF reader: both byte orders, any page or sub-directory, strips or tiles,
// contiguous or separate planes, 1 to 16 bits per sample.
//
// Each strip (or row of tiles) is decompressed into a band of rows per plane;
// every row of a band is then gathered into one sample per byte (or per
// 16-bit word) and converted by the page's photometric layout into the picture.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_jpeg.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/bit_reversal.h"
#include "image/orientation.h"

namespace brimvale {

namespace {

using tiff::Directory;
using tiff::Header;

// TIFF tag numbers read by readPage, fillParams and readTiffStream; tagName gives text for those
// used in failure messages.
enum Tag : uint16_t {
    kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
    kPhotometric = 262, kFillOrder = 266, kDocumentName = 269, kImageDescription = 270,
    kStripOffsets = 273, kOrientation = 274, kSamplesPerPixel = 277, kRowsPerStrip = 278,
    kStripByteCounts = 279, kXResolution = 282, kYResolution = 283, kPlanarConfig = 284,
    kPageName = 285, kXPosition = 286, kYPosition = 287, kT4Options = 292, kT6Options = 293,
    kResolutionUnit = 296, kPageNumber = 297, kSoftware = 305, kPredictor = 317, kColorMap = 320,
    kTileWidth = 322, kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325, kSubIfds = 330,
    kExtraSamples = 338, kSampleFormat = 339, kJpegTables = 347, kJpegProc = 512, kJpegIfOffset = 513, kJpegIfLength = 514,
    kYCbCrSubSampling = 530, kXmp = 700, kIptc = 33723, kExifIfd = 34665, kIccProfile = 34675,
};

// Values of the Compression tag. The two Deflate codes are decoded alike.
enum Compression : uint32_t {
    kNone = 1, kHuffman = 2, kGroup3 = 3, kGroup4 = 4, kLzw = 5, kOldJpeg = 6, kJpeg = 7,
    kAdobeDeflate = 8, kPackBits = 32773, kDeflate = 32946,
};

// Photometric values that plan knows. kMask is treated as grey, and the three Lab values share one
// entry in params.
enum Photometric : int {
    kWhiteIsZero = 0, kBlackIsZero = 1, kRgb = 2, kPalette = 3, kMask = 4, kSeparated = 5,
    kYCbCr = 6, kCieLab = 8, kIccLab = 9, kItuLab = 10,
};

// Largest side accepted. readPage clamps stored values to one more than this, so plan can tell
// "too large" apart from a legal side without int overflow.
constexpr int kMaxSide = 1 << 20;
constexpr int kMaxSamples = 64;
// A picture of this many bytes is allocated whatever the data holds; a larger
// one needs data that can plausibly decompress to it (see maxExpansion).
constexpr uint64_t kAlwaysAllowedBytes = uint64_t(1) << 24;
// Tiles up to this many pixels, or four times the picture, are accepted.
constexpr uint64_t kAlwaysAllowedTilePixels = uint64_t(1) << 20;
// Compared with the first 15 characters of the Software tag; matching 16-bit grey pages are
// shifted by 4 instead of 8 in convertSamples.
constexpr char kLookAtMolli[] = "Look@Molli v1.1";

// Settings of one directory as readPage fills them. The stored* fields keep the raw values for
// messages; the others are clamped so later arithmetic stays in range.
struct Page {
    uint32_t storedWidth = 0, storedHeight = 0, storedSamples = 1, storedBits = 1;   // before clamping
    int width = 0, height = 0;
    int samples = 1, bits = 1;
    int photometric = kRgb;
    int planar = 1;
    int orientation = 1;
    uint32_t compression = kNone;
    int predictor = 1;
    int fillOrder = 1;
    uint32_t t4Options = 0;
    // After readPage, a missing, all-ones or over-tall value becomes the page height, so a page
    // with rows has at least one strip.
    int rowsPerStrip = 0;
    bool tiled = false;
    int tileWidth = 0, tileLength = 0;
    std::vector<uint32_t> offsets, byteCounts;
    std::vector<uint32_t> extraSamples;
    std::vector<uint8_t> jpegTables;
    // Offset and length of an interchange-format JPEG stream; an offset of 0 means none.
    uint32_t jpegIfOffset = 0, jpegIfLength = 0;
    uint32_t jpegProc = 0;
    // Defaults to 2 by 2 when the tag is absent; readPage clamps the values to 8 and plan checks
    // which are allowed.
    int subH = 2, subV = 2;
    bool floating = false;         // floating-point samples: not read
    std::vector<Rgb> colourMap;   // 2^bits entries for palette pages
    bool molli = false;
};

// Only tags named in failure messages have a name; the empty result makes tagText leave out the
// parentheses.
const char* tagName(uint16_t tag)
{
    switch (tag) {
    case kImageWidth: return "ImageWidth";
    case kImageLength: return "ImageLength";
    case kBitsPerSample: return "BitsPerSample";
    case kCompression: return "Compression";
    case kPhotometric: return "PhotometricInterpretation";
    case kStripOffsets: return "StripOffsets";
    case kSamplesPerPixel: return "SamplesPerPixel";
    case kRowsPerStrip: return "RowsPerStrip";
    case kStripByteCounts: return "StripByteCounts";
    case kPlanarConfig: return "PlanarConfiguration";
    case kColorMap: return "ColorMap";
    case kTileWidth: return "TileWidth";
    case kTileLength: return "TileLength";
    case kTileOffsets: return "TileOffsets";
    case kTileByteCounts: return "TileByteCounts";
    case kSampleFormat: return "SampleFormat";
    case kJpegTables: return "JPEGTables";
    case kJpegIfOffset: return "JPEGInterchangeFormat";
    case kYCbCrSubSampling: return "YCbCrSubSampling";
    default: return "";
    }
}

/// "TIFF tag 258 (bitsPerSample)", for failure reasons.
std::string tagText(uint16_t tag)
{
    // Example: 258 gives "TIFF tag 258 (BitsPerSample)", while 700 gives just "TIFF tag 700".
    const std::string name = tagName(tag);
    return "TIFF tag " + std::to_string(tag) + (name.empty() ? "" : " (" + name + ")");
}

// Example: tagValue(277, 0) gives "TIFF tag 277 (SamplesPerPixel) value 0".
std::string tagValue(uint16_t tag, uint64_t value)
{
    return tagText(tag) + " value " + std::to_string(value);
}

std::string compressionName(uint32_t c)
{
    // Both Deflate codes share one name. Unknown codes show their number, for example "compression
    // 99".
    switch (c) {
    case kNone: return "uncompressed";
    case kHuffman: return "CCITT Huffman";
    case kGroup3: return "CCITT Group 3";
    case kGroup4: return "CCITT Group 4";
    case kLzw: return "LZW";
    case kOldJpeg: return "old-style JPEG";
    case kJpeg: return "JPEG";
    case kAdobeDeflate:
    case kDeflate: return "Deflate";
    case kPackBits: return "PackBits";
    default: return "compression " + std::to_string(c);
    }
}

// plan refuses any other code unless the page is routed to the old-style JPEG path.
bool knownCompression(uint32_t c)
{
    switch (c) {
    case kNone: case kHuffman: case kGroup3: case kGroup4: case kLzw: case kOldJpeg: case kJpeg:
    case kAdobeDeflate: case kPackBits: case kDeflate: return true;
    default: return false;
    }
}

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

/// Bytes a compressed byte can plausibly become, for the allocation check.
uint64_t maxExpansion(const Page& p)
{
    // Used by allocate: a picture above kAlwaysAllowedBytes needs at least needed / ratio bytes of
    // data in the file. Example: 64 MiB of uncompressed rows needs 16 MiB present.
    switch (p.compression) {
    case kNone: return 4;   // a file cut to a quarter still shows its rows
    case kPackBits: return 64;
    case kLzw: return 1400;
    case kAdobeDeflate:
    case kDeflate: return 1100;
    case kHuffman:
    case kGroup3:
    case kGroup4: return uint64_t(std::max(p.width, 8));   // one bit can code a white row
    default: return 1024;
    }
}

// Used for FillOrder 2, where the least significant bit of each byte comes first; the table turns
// every byte end for end in place.
void reverseBits(uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = kBitReversal[p[i]];
}

// PackBits: a control byte 0..127 copies the next c + 1 bytes, -1..-127 repeats the next byte 1 -
// c times, and -128 is skipped. Example: FE 41 gives three 0x41 bytes. Returns the bytes written,
// never more than outSize.
size_t unpackBits(const uint8_t* src, size_t n, uint8_t* out, size_t outSize)
{
    size_t i = 0, o = 0;
    while (i < n && o < outSize) {
        const int8_t c = int8_t(src[i++]);
        if (c >= 0) {
            // Clipped to the input left and the room left; i still advances by the full count, so
            // a run cut by the end of the input ends the loop.
            const size_t len = std::min({size_t(c) + 1, n - i, outSize - o});
            std::memcpy(out + o, src + i, len);
            i += size_t(c) + 1;
            o += len;
        } else if (c != -128) {
            // A repeat control byte with no byte after it ends the data.
            if (i >= n)
                break;
            const size_t len = std::min(size_t(1 - c), outSize - o);
            std::memset(out + o, src[i++], len);
            o += len;
        }
    }
    return o;
}

// Expects a zlib-wrapped stream, because inflateInit is used and not raw inflate. Returns the
// bytes produced even when inflate fails midway, so a damaged strip still yields its good leading
// rows.
size_t inflateAll(const uint8_t* src, size_t n, uint8_t* out, size_t outSize)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return 0;
    z.next_in = const_cast<Bytef*>(src);
    // zlib counts in uInt, so sizes are clamped to 32 bits.
    z.avail_in = uInt(std::min<size_t>(n, UINT32_MAX));
    z.next_out = out;
    z.avail_out = uInt(std::min<size_t>(outSize, UINT32_MAX));
    int rc;
    do {
        rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK && z.avail_out > 0 && z.avail_in > 0);
    const size_t produced = outSize - z.avail_out;
    inflateEnd(&z);
    return produced;
}

/// Horizontal differencing undone on one row of `count` pixels.
void undoPredictor(uint8_t* row, int count, int samples, int bits, bool bigEndian)
{
    // Each sample adds the same sample of the pixel to its left, wrapping modulo 256. Example with
    // 3 samples: row 10 20 30 1 1 1 becomes 10 20 30 11 21 31. Other depths are left as they are.
    if (bits == 8) {
        for (int i = samples; i < count * samples; ++i)
            row[i] = uint8_t(row[i] + row[i - samples]);
    } else if (bits == 16) {
        // 16-bit samples are read and written in the file's byte order, and the sum wraps modulo
        // 65536.
        auto get = [&](int i) -> uint16_t {
            const uint8_t* p = row + 2 * i;
            return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
        };
        for (int i = samples; i < count * samples; ++i) {
            const uint16_t v = uint16_t(get(i) + get(i - samples));
            uint8_t* p = row + 2 * i;
            p[bigEndian ? 0 : 1] = uint8_t(v >> 8);
            p[bigEndian ? 1 : 0] = uint8_t(v);
        }
    }
}

/// `count` samples of `bits` (1..8) from a packed row, one per byte.
void unpackNarrow(const uint8_t* src, size_t count, int bits, uint8_t* dst)
{
    // Samples are packed most significant bit first. Example: 4-bit byte 0xA5 gives 0x0A then
    // 0x05. The default case reads 3, 5, 6 or 7 bits one at a time across byte boundaries.
    switch (bits) {
    case 8:
        std::memcpy(dst, src, count);
        return;
    case 4:
        for (size_t i = 0; i < count; ++i)
            dst[i] = uint8_t((src[i >> 1] >> ((i & 1) ? 0 : 4)) & 0x0F);
        return;
    case 2:
        for (size_t i = 0; i < count; ++i)
            dst[i] = uint8_t((src[i >> 2] >> (6 - 2 * (i & 3))) & 0x03);
        return;
    case 1:
        for (size_t i = 0; i < count; ++i)
            dst[i] = uint8_t((src[i >> 3] >> (7 - (i & 7))) & 0x01);
        return;
    default: {
        size_t bit = 0;
        for (size_t i = 0; i < count; ++i) {
            unsigned v = 0;
            for (int b = 0; b < bits; ++b, ++bit)
                v = v << 1 | ((src[bit >> 3] >> (7 - (bit & 7))) & 1u);
            dst[i] = uint8_t(v);
        }
        return;
    }
    }
}

/// `count` samples of `bits` (9..16) as raw values.
void unpackWide(const uint8_t* src, size_t count, int bits, bool bigEndian, uint16_t* dst)
{
    // 16-bit samples follow the file's byte order. Widths 9 to 15 are packed most significant bit
    // first whatever the byte order, for example 12-bit bytes AB CD EF give 0xABC and 0xDEF.
    if (bits == 16) {
        for (size_t i = 0; i < count; ++i)
            dst[i] = bigEndian ? uint16_t(src[2 * i] << 8 | src[2 * i + 1]) : uint16_t(src[2 * i] | src[2 * i + 1] << 8);
        return;
    }
    size_t bit = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned v = 0;
        for (int b = 0; b < bits; ++b, ++bit)
            v = v << 1 | ((src[bit >> 3] >> (7 - (bit & 7))) & 1u);
        dst[i] = uint16_t(v);
    }
}

// ---- colour arithmetic ----------------------------------------------------------------

/// BT.601 full range, as 16.16 fixed-point tables.
struct YCbCrTables {
    // Indexed by Cb or Cr. Each entry is the colour difference times its coefficient, scaled by
    // 65536. cbG carries the +0.5 rounding for green; red and blue add 32768 where they are used.
    std::array<int, 256> crR{}, cbB{}, crG{}, cbG{};
    YCbCrTables()
    {
        for (int i = 0; i < 256; ++i) {
            const int c = i - 128;
            crR[size_t(i)] = int(std::lrint(1.402 * c * 65536));
            cbB[size_t(i)] = int(std::lrint(1.772 * c * 65536));
            crG[size_t(i)] = int(std::lrint(-0.714136 * c * 65536));
            cbG[size_t(i)] = int(std::lrint(-0.344136 * c * 65536)) + 32768;
        }
    }
};

const YCbCrTables& yccTables()
{
    // Built once on first use; function-local static initialisation is thread-safe in C++11.
    static const YCbCrTables t;
    return t;
}

double labFInv(double t)
{
    // The inverse of the CIE f function, with the linear segment below 6/29.
    return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29);
}

int linearToSrgb8(double c)
{
    c = std::clamp(c, 0.0, 1.0);
    // The sRGB transfer curve, applied after clamping to 0..1 so out-of-gamut Lab colours
    // saturate.
    const double v = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return int(std::lrint(v * 255));
}

/// CIE L*a*b* (D65 white) to sRGB; L 0..100, a and b signed.
void labToBgr(double l, double a, double b, uint8_t* dst)
{
    // Lab goes to XYZ relative to the D65 white, then to linear sRGB. The result is written blue
    // first, the picture's byte order.
    constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = labFInv(fx) * kXn, y = labFInv(fy) * kYn, z = labFInv(fz) * kZn;
    const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    dst[0] = uint8_t(linearToSrgb8(bl));
    dst[1] = uint8_t(linearToSrgb8(g));
    dst[2] = uint8_t(linearToSrgb8(r));
}

// ---- directory to page ------------------------------------------------------------------

bool readPage(InStream& in, const Directory& dir, Page& p)
{
    // Raw values come with their defaults; each value that later code computes with is clamped so
    // int arithmetic cannot overflow, while the stored* copies keep the originals for messages.
    p.storedWidth = dir.value(in, kImageWidth, 0);
    p.storedHeight = dir.value(in, kImageLength, 0);
    p.storedSamples = dir.value(in, kSamplesPerPixel, 1);
    p.storedBits = dir.value(in, kBitsPerSample, 1);
    p.width = int(std::min<uint32_t>(p.storedWidth, kMaxSide + 1u));
    p.height = int(std::min<uint32_t>(p.storedHeight, kMaxSide + 1u));
    p.samples = int(std::min<uint32_t>(p.storedSamples, kMaxSamples + 1u));
    p.bits = int(std::min<uint32_t>(p.storedBits, 255u));
    p.photometric = int(std::min<uint32_t>(dir.value(in, kPhotometric, kRgb), 65535u));
    // Any value other than 2 counts as contiguous samples.
    p.planar = dir.value(in, kPlanarConfig, 1) == 2 ? 2 : 1;
    p.orientation = int(std::min<uint32_t>(dir.value(in, kOrientation, 1), 255u));
    p.compression = dir.value(in, kCompression, kNone);
    p.predictor = int(std::min<uint32_t>(dir.value(in, kPredictor, 1), 255u));
    const uint32_t fill = dir.value(in, kFillOrder, 1);
    p.fillOrder = fill == 2 ? 2 : 1;
    p.t4Options = p.compression == kGroup3 ? dir.value(in, kT4Options, 0) : 0;
    p.molli = dir.text(in, kSoftware).compare(0, 15, kLookAtMolli) == 0;
    p.floating = dir.value(in, kSampleFormat, 1) == 3;
    // A one-sample 1-bit page that reads as RGB, for example because it has no Photometric tag
    // (default kRgb), under compression 1 to 4 is taken as WhiteIsZero.
    if (p.samples == 1 && p.bits == 1 && p.photometric == kRgb && p.compression >= kNone && p.compression <= kGroup4)
        p.photometric = kWhiteIsZero;

    const uint32_t rows = dir.value(in, kRowsPerStrip, 0);
    // Example: a height of 100 with RowsPerStrip 4294967295 or 0 gives one strip of 100 rows.
    p.rowsPerStrip = rows == 0 || rows == UINT32_MAX || rows > uint32_t(p.height) ? p.height : int(rows);

    // A page is tiled only when both tile dimensions are present.
    p.tiled = dir.has(kTileWidth) && dir.has(kTileLength);
    if (p.tiled) {
        p.tileWidth = int(std::min<uint32_t>(dir.value(in, kTileWidth, 0), kMaxSide + 1u));
        p.tileLength = int(std::min<uint32_t>(dir.value(in, kTileLength, 0), kMaxSide + 1u));
    }
    // A tiled page without TileOffsets takes its pieces from the strip tags.
    const bool useTileTags = p.tiled && dir.has(kTileOffsets);
    const uint32_t offsetTag = useTileTags ? kTileOffsets : kStripOffsets;
    const uint32_t countTag = useTileTags ? kTileByteCounts : kStripByteCounts;
    // No more pieces than the stream could hold offsets for.
    const uint32_t maxPieces = uint32_t(std::min<int64_t>(dir.header().size / 4 + 1, UINT32_MAX));
    p.offsets = dir.values(in, uint16_t(offsetTag), maxPieces);
    p.byteCounts = dir.values(in, uint16_t(countTag), maxPieces);
    p.extraSamples = dir.values(in, kExtraSamples, kMaxSamples);
    // At most 1 MiB of shared JPEG tables is read.
    p.jpegTables = dir.bytes(in, kJpegTables, 1 << 20);
    p.jpegIfOffset = dir.value(in, kJpegIfOffset, 0);
    p.jpegIfLength = dir.value(in, kJpegIfLength, 0);
    p.jpegProc = dir.value(in, kJpegProc, 0);
    const std::vector<uint32_t> sub = dir.values(in, kYCbCrSubSampling, 2);
    // Taken only when both values are present; otherwise the 2 by 2 default stays.
    if (sub.size() == 2) {
        p.subH = int(std::min<uint32_t>(sub[0], 8));
        p.subV = int(std::min<uint32_t>(sub[1], 8));
    }

    // The map holds three blocks of 2^bits values each, in the order red, green, blue. Example: 8
    // bits need 768 values; 16 bits need 196608.
    if (p.photometric == kPalette && p.bits >= 1 && p.bits <= 16) {
        const uint32_t entries = 1u << p.bits;
        const std::vector<uint32_t> map = dir.values(in, kColorMap, 3 * entries);
        // A short or missing map leaves colourMap empty, and plan refuses the page.
        if (map.size() == 3 * entries) {
            // 16-bit entries scale down truncated, as the common decoders do; some
            // writers store 8-bit values, taken as they are.
            const bool eightBit = std::all_of(map.begin(), map.end(), [](uint32_t v) { return v < 256; });
            // Example: 65535 becomes 255 and 32768 becomes 127. When every value is below 256,
            // they are taken as 8-bit.
            auto to8 = [eightBit](uint32_t v) {
                return eightBit ? uint8_t(v) : uint8_t(std::min<uint32_t>(v, 65535) * 255 / 65535);
            };
            p.colourMap.resize(entries);
            for (uint32_t i = 0; i < entries; ++i)
                p.colourMap[i] = Rgb{to8(map[2 * entries + i]), to8(map[entries + i]), to8(map[i])};
        }
    }
    // A page is always produced; plan judges whether it can be decoded.
    return true;
}

// Code stored in params.tiffCompression. Group 3 is split by bit 0 of T4Options, and unknown
// compressions share 11.
uint8_t compressionId(const Page& p)
{
    switch (p.compression) {
    case kNone: return 0;
    case kHuffman: return 1;
    case kGroup3: return (p.t4Options & 1) ? 3 : 2;
    case kGroup4: return 4;
    case kLzw: return 5;
    case kOldJpeg: return 6;
    case kJpeg: return 7;
    case kAdobeDeflate: return 10;
    case kPackBits: return 8;
    case kDeflate: return 9;
    default: return 11;
    }
}

// Copies the page's settings and metadata into params. readTiffStream calls it also when only
// parameters are wanted, so it must not touch the picture.
void fillParams(InStream& in, const Directory& dir, const Header& header, const Page& p, CodecParams& params)
{
    params.width = p.width;
    params.height = p.height;
    params.storedWidth = p.width;
    params.storedHeight = p.height;
    params.bitsPerSample = p.bits;
    params.samplesPerPixel = p.samples;
    params.tiffLittleEndian = !header.bigEndian;
    params.tiffOrientation = p.orientation;
    params.tiffPlanarConfig = p.planar;
    params.tiffFillOrder = p.fillOrder;
    params.tiffCompression = compressionId(p);
    // Photometric 0 to 6 is kept as is, the three Lab values become 7, and any other value leaves
    // the field as it was.
    if (p.photometric >= 0 && p.photometric <= 6)
        params.tiffPhotometric = uint8_t(p.photometric);
    else if (p.photometric == kCieLab || p.photometric == kIccLab || p.photometric == kItuLab)
        params.tiffPhotometric = 7;
    params.tiffDocumentName = dir.text(in, kDocumentName);
    params.tiffImageDescription = dir.text(in, kImageDescription);
    params.tiffPageName = dir.text(in, kPageName);
    const std::vector<uint32_t> page = dir.values(in, kPageNumber, 2);
    // -1 marks a missing page number or page count.
    params.tiffPageNumber = page.size() > 0 ? int(page[0]) : -1;
    params.tiffPageCount = page.size() > 1 ? int(page[1]) : -1;

    // A ResolutionUnit of 3 means centimetres, so values are multiplied by 2.54 to get inches; any
    // other unit is taken as inches.
    const double factor = dir.value(in, kResolutionUnit, 2) == 3 ? 2.54 : 1.0;
    // Rounded to whole dots per inch; the floating twins keep the exact values.
    auto resolution = [&](uint16_t tag, int& dpi, double& dpif) {
        const double v = dir.number(in, tag).value_or(0) * factor;
        // Missing, zero, negative, infinite, NaN or absurd values give the default dpi.
        if (!(v > 0) || !std::isfinite(v) || v > 1e9) {
            dpi = kDefaultDpi;
            dpif = kDefaultDpi;
            return;
        }
        // Example: 118.11 per centimetre times 2.54 gives 300.0, so 300; a value that rounds to 0
        // falls back to the default.
        dpi = int(roundEven(v));
        dpif = v;
        if (dpi == 0)
            dpi = kDefaultDpi;
    };
    resolution(kXResolution, params.dpiX, params.dpiXf);
    resolution(kYResolution, params.dpiY, params.dpiYf);
    auto position = [&](uint16_t tag) {
        const double v = dir.number(in, tag).value_or(0) * factor;
        // Positions are also scaled by the unit factor and truncated; non-finite or huge values
        // give 0.
        return std::isfinite(v) && std::abs(v) < 2e9 ? int(std::trunc(v)) : 0;
    };
    params.tiffXPos = position(kXPosition);
    params.tiffYPos = position(kYPosition);
    // params takes at most 256 colours.
    params.colorMap.assign(p.colourMap.begin(), p.colourMap.begin() + std::min<size_t>(p.colourMap.size(), 256));
    if (dir.has(kExifIfd))
        params.hasExif = true;
    // Each metadata block is capped at 16 MiB.
    params.inputIcc = dir.bytes(in, kIccProfile, size_t(16) << 20);
    params.iptcData = dir.bytes(in, kIptc, size_t(16) << 20);
    const std::vector<uint8_t> xmp = dir.bytes(in, kXmp, size_t(16) << 20);
    params.xmpText.assign(xmp.begin(), xmp.end());
}

// ---- decoding ------------------------------------------------------------------------------

enum class Kind {
    // Chosen by plan from the photometric value, the samples and the bits; convertSamples switches
    // on it to build each picture row.
    bilevel, palette, grey, rgb, rgb555, cmyk, lab, ycbcr,
};

// Decodes one page into the caller's picture. run calls plan, then allocate, then the old-JPEG,
// strip or tile path, each turning bands into picture rows through convertRow. It holds
// references, so the stream, header, page, picture, params and progress must outlive it.
class PageDecoder {
public:
    PageDecoder(InStream& in, const Header& header, Page& page, Image& bmp, CodecParams& params,
                ProgressRecord& progress)
        : m_in(in), m_header(header), m_p(page), m_bmp(bmp), m_params(params), m_progress(progress)
    {
    }

    /// False when the page cannot be decoded at all (`aborting` set); `m_truncated`
    /// tells whether rows were missing.
    bool run();

private:
    // Checks the page and chooses the kind, alpha sample, plane layout and band size; records a
    // reason and returns false on refusal.
    bool plan();
    // Checks that the file can fill the picture, then allocates the picture, the bands and the row
    // buffers.
    bool allocate();
    // Strips are indexed plane by plane (all strips of plane 0, then plane 1, and so on), and
    // every plane's strip s fills band rows for the same picture rows.
    bool decodeStrips();
    /// Decodes bilevel strip `s` (rows y0 .. y0 + rows - 1) straight into the
    /// picture's rows, with no band in between. False when those rows are not
    /// one block of memory (the band is used then); `got` gets the rows decoded.
    bool decodeBilevelInPlace(size_t s, int y0, int rows, int& got);
    /// Turns rows decoded in the file's sense into picture rows: 1 = white, padding cleared.
    void finishBilevelRow(uint8_t* row) const;
    bool decodeTiles();
    // Old-style JPEG in any of three layouts: one interchange stream for the whole picture,
    // interchange tables with strips, or strips that are complete streams.
    bool decodeOldJpeg();
    bool decodeOldJpegStrips(tiff::JpegStripDecoder& decoder, std::vector<uint8_t> header);
    /// Reads the compressed bytes of piece `index` into m_data; false when it has none.
    bool pieceData(size_t index);
    // Reads `count` bytes at `offset`, or everything to the end of the file when the count is
    // unknown; sets m_cut or m_empty to explain a shortfall.
    bool pieceData(uint32_t offset, uint32_t count, bool countKnown);
    /// Decompresses m_data into `out` (`rows` rows of `cols` pixels of one
    /// plane); the number of complete rows produced.
    int decompress(uint8_t* out, size_t rowBytes, int cols, int rows, int planeSamples);
    /// Gathers row `r` of the band into samples and converts it into picture row `y`.
    void convertRow(int y, int r);
    // Exactly one of narrow or wide is given: pixel-interleaved samples, one per byte or per
    // 16-bit word. For bilevel pages, narrow is the packed row itself.
    void convertSamples(int y, const uint8_t* narrow, const uint16_t* wide);
    // Reports row y as done; false once the user cancelled.
    bool rowDone(int y);

    // Each records why the page cannot be read and returns false.
    bool invalid(const std::string& what);
    bool unsupported(const std::string& what);
    bool tooLarge(const std::string& what);
    // Records the reason in the progress record and sets m_reported, so readTiffStream does not
    // add its generic message.
    bool fail(IoError error, const std::string& why);
    /// A strip or tile band gave fewer rows than it should: cut by the end of
    /// the file, or data that does not decode.
    bool shortBand(const char* piece, size_t index, int got, int rows, const std::string& detail = {});

    InStream& m_in;
    const Header& m_header;
    Page& m_p;
    Image& m_bmp;
    CodecParams& m_params;
    ProgressRecord& m_progress;

    Kind m_kind = Kind::rgb;
    // plan turns YCbCr into RGB for JPEG pages, because the JPEG library converts them, and turns
    // single-sample RGB into BlackIsZero.
    int m_photometric = kRgb;    // after JPEG colour conversion
    // Samples per pixel that carry colour; the ones after them are extra samples, one of which may
    // be alpha.
    int m_colourSamples = 3;
    // Index of the alpha sample within a pixel, or -1 for none.
    int m_alphaIndex = -1;
    // The colour is premultiplied by alpha, and convertSamples divides it back out.
    bool m_associated = false;
    // Set for two-sample palette pages, whose second sample is read as inverted alpha.
    bool m_invertAlpha = false;
    bool m_subsampled = false;   // YCbCr blocks to expand
    bool m_jpeg = false;
    int m_planes = 1;
    int m_planeSamples = 3;
    // Band height: the strip or tile length, never more than the page.
    int m_bandRows = 0;
    size_t m_planeRowBytes = 0;  // one row of one plane in the band
    // One band per plane; empty when m_direct decodes into the picture.
    std::vector<std::vector<uint8_t>> m_band;
    std::vector<uint8_t> m_data;
    // Scratch: one unpacked plane row in convertRow, the subsampled units in decodeStrips, or the
    // row swap in decodeBilevelInPlace.
    std::vector<uint8_t> m_work;
    std::vector<uint8_t> m_narrow;
    std::vector<uint16_t> m_wide;
    std::vector<uint16_t> m_widePlane;
    // Maps a sample of 1 to 8 bits to 0..255, filled by allocate.
    std::array<uint8_t, 256> m_scale{};
    // Exists only for pages with compression 7, created in run.
    std::unique_ptr<tiff::JpegStripDecoder> m_jpegDecoder;
    Image* m_alpha = nullptr;
    bool m_native = false;
    bool m_direct = false;     // bilevel strips decode into the picture's rows when they can
    bool m_truncated = false;
    bool m_reported = false;   // a reason was given
    bool m_cut = false;        // a piece of the current band runs past the end of the file
    bool m_empty = false;      // a piece of the current band has no bytes

public:
    bool truncated() const { return m_truncated; }
    bool reported() const { return m_reported; }
};

bool PageDecoder::fail(IoError error, const std::string& why)
{
    m_progress.fail(error, why);
    m_reported = true;
    return false;
}

bool PageDecoder::invalid(const std::string& what)
{
    return fail(IoError::invalid, "invalid " + what);
}

bool PageDecoder::unsupported(const std::string& what)
{
    return fail(IoError::unsupported, "unsupported " + what);
}

bool PageDecoder::tooLarge(const std::string& what)
{
    return fail(IoError::tooLarge, "too large: " + what);
}

// Order of reasons: a cancelled read gives none, a piece past the file end gives "truncated", an
// empty piece gives "no data", and anything else gives the row counts. Example: "invalid LZW data
// in strip 3 (5 of 16 rows)".
bool PageDecoder::shortBand(const char* piece, size_t index, int got, int rows, const std::string& detail)
{
    m_truncated = true;
    if (m_progress.cancelled())
        return false;
    if (m_cut)
        return fail(IoError::truncated, "truncated at byte " + std::to_string(m_header.base + m_header.size));
    const std::string where = std::string(piece) + " " + std::to_string(index);
    if (m_empty)
        return invalid("TIFF " + where + ": no data");
    return invalid(compressionName(m_p.compression) + " data in " + where + " (" + std::to_string(got) + " of "
                   + std::to_string(rows) + " rows" + (detail.empty() ? ")" : "): " + detail));
}

// Checks run from the dimensions to the sample layout, so the first problem found is the one
// reported.
bool PageDecoder::plan()
{
    Page& p = m_p;
    if (p.width <= 0)
        return invalid(tagValue(kImageWidth, p.storedWidth));
    if (p.height <= 0)
        return invalid(tagValue(kImageLength, p.storedHeight));
    if (p.width > kMaxSide || p.height > kMaxSide)
        return tooLarge("TIFF page " + sizeText(p.storedWidth, p.storedHeight) + ", at most "
                        + std::to_string(kMaxSide) + " pixels a side");
    // Also checks the picture's total pixel limit.
    if (Image::overPixelLimit(uint64_t(p.width), uint64_t(p.height)))
        return tooLarge(Image::pixelLimitText(uint64_t(p.width), uint64_t(p.height)));
    if (p.samples < 1)
        return invalid(tagValue(kSamplesPerPixel, p.storedSamples));
    if (p.samples > kMaxSamples)
        return unsupported(tagValue(kSamplesPerPixel, p.storedSamples));
    if (p.bits < 1)
        return invalid(tagValue(kBitsPerSample, p.storedBits));
    if (p.bits > 16)
        return unsupported(tagValue(kBitsPerSample, p.storedBits));
    if (p.floating)
        return unsupported(tagValue(kSampleFormat, 3) + " (floating-point samples)");
    // Old-style JPEG means compression 6, or an interchange offset under any compression except
    // LZW with JPEGProc below 2. run repeats this same test to pick the decoding path.
    const bool oldJpeg = p.compression == kOldJpeg || (p.jpegIfOffset != 0 && p.compression != kLzw && p.jpegProc < 2);
    if (!oldJpeg && !knownCompression(p.compression))
        return unsupported("TIFF compression " + std::to_string(p.compression));
    m_native = m_params.nativePixelFormat;
    m_jpeg = p.compression == kJpeg;
    m_photometric = p.photometric;
    // The JPEG library converts YCbCr to RGB, so the samples it returns are treated as RGB from
    // here on.
    if (m_jpeg) {
        if (p.bits != 8)
            return unsupported(tagValue(kBitsPerSample, p.storedBits) + " with JPEG compression");
        if (p.planar != 1)
            return unsupported("TIFF JPEG compression with separate planes");
        if (p.photometric == kYCbCr)
            m_photometric = kRgb;
    }
    if (oldJpeg) {
        if (p.bits != 8)
            return unsupported(tagValue(kBitsPerSample, p.storedBits) + " with old-style JPEG compression");
        if (p.photometric == kYCbCr)
            m_photometric = kRgb;
    }
    // CCITT codes only single-sample 1-bit pages.
    const bool ccitt = p.compression == kHuffman || p.compression == kGroup3 || p.compression == kGroup4;
    if (ccitt && p.bits != 1)
        return invalid(tagValue(kBitsPerSample, p.storedBits) + " with CCITT compression");
    if (ccitt && p.samples != 1)
        return invalid(tagValue(kSamplesPerPixel, p.storedSamples) + " with CCITT compression");

    switch (m_photometric) {
    case kWhiteIsZero:
    case kBlackIsZero:
    case kMask:
        m_colourSamples = 1;
        // Only one-sample 1-bit pages are bilevel; 1-bit pages with extra samples go through the
        // grey path.
        m_kind = p.bits == 1 && p.samples == 1 ? Kind::bilevel : Kind::grey;
        break;
    case kPalette:
        if (p.colourMap.empty())
            return invalid(tagText(kColorMap) + ": missing or short");
        m_colourSamples = 1;
        m_kind = Kind::palette;
        break;
    case kRgb:
        // RGB with fewer than three samples is read as grey, or as 5-5-5 packed colour when the
        // single sample has 16 bits.
        m_colourSamples = p.samples >= 3 ? 3 : 1;
        m_kind = p.samples >= 3 ? Kind::rgb : (p.bits == 16 ? Kind::rgb555 : Kind::grey);
        if (m_kind == Kind::grey)
            m_photometric = kBlackIsZero;
        break;
    case kSeparated:
        if (p.samples < 3)
            return invalid(tagValue(kSamplesPerPixel, p.storedSamples) + " for CMYK");
        // Three samples are CMY with no black; samples past the fourth are extra.
        m_colourSamples = std::min(p.samples, 4);
        m_kind = Kind::cmyk;
        break;
    case kYCbCr:
        if (p.samples < 3)
            return invalid(tagValue(kSamplesPerPixel, p.storedSamples) + " for YCbCr");
        if (p.bits != 8)
            return unsupported(tagValue(kBitsPerSample, p.storedBits) + " for YCbCr");
        m_colourSamples = 3;
        m_kind = Kind::ycbcr;
        // Subsampling only applies to contiguous samples, and 1 by 1 means none.
        m_subsampled = p.planar == 1 && (p.subH != 1 || p.subV != 1);
        if (m_subsampled && ((p.subH != 1 && p.subH != 2 && p.subH != 4) || (p.subV != 1 && p.subV != 2 && p.subV != 4)))
            return invalid(tagText(kYCbCrSubSampling) + " value " + sizeText(uint64_t(p.subH), uint64_t(p.subV)));
        if (m_subsampled && p.samples != 3)
            return unsupported("TIFF subsampled YCbCr with extra samples");
        if (m_subsampled && p.tiled)
            return unsupported("TIFF subsampled YCbCr in tiles");
        break;
    case kCieLab:
    case kIccLab:
        if (p.samples < 3)
            return invalid(tagValue(kSamplesPerPixel, p.storedSamples) + " for Lab");
        if (p.bits != 8)
            return unsupported(tagValue(kBitsPerSample, p.storedBits) + " for Lab");
        m_colourSamples = 3;
        m_kind = Kind::lab;
        break;
    default:
        return unsupported(tagValue(kPhotometric, uint64_t(p.photometric)));
    }

    // The transparency sample, if any.
    const auto extra = [&](int i) { return size_t(i) < p.extraSamples.size() ? p.extraSamples[size_t(i)] : 0u; };
    if (m_kind == Kind::palette) {
        // A palette index with a second sample takes that sample as alpha, inverted.
        if (p.samples == 2) {
            m_alphaIndex = 1;
            m_invertAlpha = true;
        }
    } else if (m_kind == Kind::grey) {
        if (p.samples >= 2) {
            m_alphaIndex = 1;
            m_associated = extra(0) == 1;
        }
    } else if (m_kind == Kind::rgb || m_kind == Kind::cmyk) {
        // RGB with exactly four samples takes the fourth as alpha even without ExtraSamples; it is
        // premultiplied only when ExtraSamples says 1.
        if (m_kind == Kind::rgb && p.samples == 4) {
            m_alphaIndex = 3;
            m_associated = extra(0) == 1;
        } else {
            // Otherwise the first extra sample marked 1 or 2 is alpha. CMYK alpha is never divided
            // out.
            for (int i = 0; m_colourSamples + i < p.samples; ++i)
                if (extra(i) == 1 || extra(i) == 2) {
                    m_alphaIndex = m_colourSamples + i;
                    m_associated = extra(i) == 1 && m_kind == Kind::rgb;
                    break;
                }
        }
    }

    m_planes = p.planar == 2 ? p.samples : 1;
    m_planeSamples = p.planar == 2 ? 1 : p.samples;
    if (p.tiled) {
        if (p.tileWidth <= 0)
            return invalid(tagValue(kTileWidth, uint64_t(p.tileWidth)));
        if (p.tileLength <= 0)
            return invalid(tagValue(kTileLength, uint64_t(p.tileLength)));
        const uint64_t tilePixels = uint64_t(p.tileWidth) * uint64_t(p.tileLength);
        // Example: for a 100 by 100 page, tiles up to 1048576 pixels pass; a 2000 by 2000 page
        // allows up to 16 million per tile. The picture's pixel limit applies too.
        if (tilePixels > std::max(kAlwaysAllowedTilePixels, 4 * uint64_t(p.width) * uint64_t(p.height)) ||
            tilePixels > Image::pixelLimit())
            return tooLarge("TIFF tile " + sizeText(uint64_t(p.tileWidth), uint64_t(p.tileLength)) + " for a "
                            + sizeText(uint64_t(p.width), uint64_t(p.height)) + " page");
        // decodeTiles places each tile at a whole byte; example: 3-pixel tiles of one 1-bit sample
        // end mid-byte and are refused.
        if ((uint64_t(p.tileWidth) * uint64_t(m_planeSamples) * uint64_t(p.bits)) % 8 != 0)
            return invalid(tagValue(kTileWidth, uint64_t(p.tileWidth)) + ": rows end inside a byte");
        m_bandRows = p.tileLength;
    } else {
        m_bandRows = p.rowsPerStrip;
    }
    // Subsampled strips decode whole blocks, so the band height must be a multiple of the block
    // height.
    if (m_subsampled && m_bandRows % p.subV != 0)
        return invalid(tagValue(p.tiled ? kTileLength : kRowsPerStrip, uint64_t(m_bandRows))
                       + " with vertical subsampling " + std::to_string(p.subV));
    m_bandRows = std::min(m_bandRows, p.height);
    const int bandSamples = m_subsampled ? 3 : m_planeSamples;
    // Example: width 10 with 3 samples of 8 bits gives 30 bytes; width 10 with one 1-bit sample
    // gives 2. A subsampled band holds three expanded samples per pixel.
    m_planeRowBytes = size_t((uint64_t(p.width) * uint64_t(bandSamples) * uint64_t(p.bits) + 7) / 8);
    return true;
}

bool PageDecoder::allocate()
{
    const Page& p = m_p;
    // The data present must be able to fill the picture (a lying header cannot
    // make us reserve gigabytes for a few bytes).
    uint64_t available = 0;
    // The interchange stream counts towards the data present.
    if (p.jpegIfOffset != 0 && uint64_t(p.jpegIfOffset) < uint64_t(m_header.size))
        available += uint64_t(m_header.size) - p.jpegIfOffset;
    // Each piece counts the bytes it could supply before the file ends. Pieces starting past the
    // end count nothing, and a missing byte count counts to the end.
    for (size_t i = 0; i < p.offsets.size(); ++i) {
        if (p.offsets[i] >= uint64_t(m_header.size))
            continue;
        const uint64_t left = uint64_t(m_header.size) - p.offsets[i];
        available += i < p.byteCounts.size() ? std::min<uint64_t>(p.byteCounts[i], left) : left;
    }
    // Example: 20000 by 20000 8-bit RGB needs 1.2e9 bytes; under LZW at least about 857000 bytes
    // of data must be present.
    const uint64_t needed = uint64_t(m_planeRowBytes) * uint64_t(m_planes) * uint64_t(p.height);
    if (needed > kAlwaysAllowedBytes && needed / maxExpansion(p) > available)
        return tooLarge("TIFF page " + sizeText(uint64_t(p.width), uint64_t(p.height)) + " from "
                        + std::to_string(available) + " bytes of " + compressionName(p.compression) + " data");

    // rgb24 unless the page is bilevel or the caller asked for native formats and one of the
    // narrower or deeper formats fits.
    PixelFormat format = PixelFormat::rgb24;
    if (m_kind == Kind::bilevel)
        format = PixelFormat::bw1;
    else if (m_native) {
        const bool single = p.samples == 1;
        if (m_kind == Kind::palette && single && p.bits <= 8)
            format = PixelFormat::palette8;
        else if (m_kind == Kind::grey && single && p.bits <= 8)
            format = PixelFormat::grey8;
        else if (m_kind == Kind::grey && single && p.bits > 8)
            format = PixelFormat::grey16;
        else if (m_kind == Kind::cmyk && m_colourSamples == 4 && (p.bits == 8 || p.bits == 16))
            format = PixelFormat::cmyk;
        else if (m_kind == Kind::rgb && p.bits == 16 && p.samples <= 4)
            format = PixelFormat::rgb48;
    }
    if (!m_bmp.allocate(p.width, p.height, format))
        return tooLarge("no memory for " + sizeText(uint64_t(p.width), uint64_t(p.height)) + " pixels");
    if (format == PixelFormat::palette8) {
        for (size_t i = 0; i < p.colourMap.size() && i < 256; ++i)
            m_bmp.writePalette(int(i), p.colourMap[i]);
    }
    if (m_alphaIndex >= 0)
        m_alpha = &m_bmp.alphaChannel();

    // Narrow samples of other depths scale to 0..255 (2 bits by 85, 4 by 17).
    if (p.bits <= 8) {
        const int top = (1 << p.bits) - 1;
        for (int v = 0; v < 256; ++v)
            m_scale[size_t(v)] = uint8_t(std::min(255, (std::min(v, top) * 255 * 2 + top) / (2 * top)));
    }
    // A one-strip bilevel page would need a band as large as the picture.
    m_direct = m_kind == Kind::bilevel && m_planes == 1 && !p.tiled && !m_jpeg && !m_subsampled &&
               p.compression != kOldJpeg && p.jpegIfOffset == 0 && m_bmp.rowsStable();
    // Each band built in place: copying one prototype would hold a page-size band twice.
    m_band.clear();
    // With m_direct the band stays empty; decodeStrips sizes band 0 only if a strip cannot go in
    // place.
    m_band.resize(size_t(m_planes));
    if (!m_direct)
        for (std::vector<uint8_t>& band : m_band)
            band.resize(m_planeRowBytes * size_t(m_bandRows));
    // Holds one picture row of interleaved samples.
    m_narrow.resize(size_t(p.width) * size_t(p.samples));
    if (p.bits > 8)
        m_wide.resize(size_t(p.width) * size_t(p.samples));
    return true;
}

bool PageDecoder::pieceData(uint32_t offset, uint32_t count, bool countKnown)
{
    // Cleared first, so a failed read never leaves the previous piece's bytes.
    m_data.clear();
    // Example: in a 1000-byte file, an offset of 900 with a count of 200 reads 100 bytes and sets
    // m_cut; an offset of 1000 reads nothing.
    if (uint64_t(offset) >= uint64_t(m_header.size)) {
        m_cut = true;
        return false;
    }
    const uint64_t left = uint64_t(m_header.size) - offset;
    if (countKnown && count > left)
        m_cut = true;
    const uint64_t n = countKnown ? std::min<uint64_t>(count, left) : left;
    if (n == 0) {
        m_empty = true;
        return false;
    }
    m_data.resize(size_t(n));
    if (!m_in.seek(m_header.base + offset)) {
        m_cut = true;
        return false;
    }
    m_data.resize(m_in.read(m_data.data(), m_data.size()));
    if (m_data.size() < n)
        m_cut = true;
    // True only when at least one byte was read, even if the piece was cut.
    return !m_data.empty();
}

bool PageDecoder::pieceData(size_t index)
{
    // An index past the offsets list gives no data without setting m_cut or m_empty, so shortBand
    // reports invalid data with 0 rows.
    if (index >= m_p.offsets.size())
        return false;
    const bool known = index < m_p.byteCounts.size();
    return pieceData(m_p.offsets[index], known ? m_p.byteCounts[index] : 0, known);
}

int PageDecoder::decompress(uint8_t* out, size_t rowBytes, int cols, int rows, int planeSamples)
{
    const Page& p = m_p;
    const size_t want = rowBytes * size_t(rows);
    uint8_t* src = m_data.data();
    size_t n = m_data.size();
    const bool ccitt = p.compression == kHuffman || p.compression == kGroup3 || p.compression == kGroup4;
    // FillOrder 2 is undone in place in m_data before decoding. The CCITT decoder takes the fill
    // order as an option, and JPEG and samples wider than 8 bits are left as they are.
    if (p.fillOrder == 2 && !ccitt && !m_jpeg && p.bits <= 8)
        reverseBits(src, n);

    size_t produced = 0;
    switch (p.compression) {
    case kNone:
        produced = std::min(n, want);
        std::memcpy(out, src, produced);
        break;
    case kPackBits:
        produced = unpackBits(src, n, out, want);
        break;
    case kLzw:
        produced = tifflzw::decode(src, n, out, want);
        break;
    case kAdobeDeflate:
    case kDeflate:
        produced = inflateAll(src, n, out, want);
        break;
    case kHuffman:
    case kGroup3:
    case kGroup4: {
        ccitt::Options options;
        options.mode = p.compression == kHuffman ? ccitt::Mode::modifiedHuffman
                       : p.compression == kGroup3 ? ccitt::Mode::group3 : ccitt::Mode::group4;
        options.t4Options = p.t4Options;
        options.fillOrder = p.fillOrder;
        const int got = ccitt::decode(src, n, options, cols, rows, out, rowBytes);
        // CCITT and JPEG return whole rows themselves; a negative result counts as none.
        return std::clamp(got, 0, rows);
    }
    case kJpeg: {
        const int got = m_jpegDecoder->decode(src, n, cols, rows, planeSamples, out, rowBytes);
        return std::max(got, 0);
    }
    default:
        // Old-style JPEG never reaches this switch; run sends it to decodeOldJpeg.
        return 0;
    }
    // A partial last row is dropped. Example: 95 bytes at 30 a row give 3 rows.
    const int complete = int(produced / rowBytes);
    // The predictor applies only after LZW or Deflate and only to complete rows. With planeSamples
    // 0, as for subsampled units, undoPredictor does nothing.
    if ((p.compression == kLzw || p.compression == kAdobeDeflate || p.compression == kDeflate) && p.predictor == 2)
        for (int r = 0; r < complete; ++r)
            undoPredictor(out + size_t(r) * rowBytes, cols, planeSamples, p.bits, m_header.bigEndian);
    return complete;
}

bool PageDecoder::rowDone(int y)
{
    m_progress.rowDone(y);
    return !m_progress.cancelled();
}

bool PageDecoder::decodeStrips()
{
    const Page& p = m_p;
    // Example: 100 rows at 16 rows a strip give 7 strips per plane; strip 2 of plane 1 is piece 9.
    const int stripsPerPlane = (p.height + p.rowsPerStrip - 1) / p.rowsPerStrip;
    for (int s = 0; s < stripsPerPlane; ++s) {
        const int y0 = s * p.rowsPerStrip;
        const int rows = std::min(p.rowsPerStrip, p.height - y0);
        // The fewest rows any plane gave, because a row is converted only when every plane has it.
        int ready = rows;
        m_cut = m_empty = false;
        size_t worst = size_t(s);   // the strip that gave the fewest rows
        if (m_direct) {
            int got = 0;
            if (decodeBilevelInPlace(size_t(s), y0, rows, got)) {
                for (int r = 0; r < got; ++r)
                    if (!rowDone(y0 + r))
                        return false;
                if (got < rows)
                    return shortBand("strip", worst, got, rows);
                continue;
            }
            // In-place decoding was refused for this strip, so the band is created now.
            if (m_band[0].empty())
                m_band[0].resize(m_planeRowBytes * size_t(m_bandRows));
        }
        for (int plane = 0; plane < m_planes; ++plane) {
            const size_t index = size_t(plane) * size_t(stripsPerPlane) + size_t(s);
            int got = 0;
            if (pieceData(index)) {
                uint8_t* band = m_band[size_t(plane)].data();
                if (m_subsampled) {
                    // Blocks of subH x subV luma samples, then Cb and Cr.
                    const int across = (p.width + p.subH - 1) / p.subH;
                    const int down = (rows + p.subV - 1) / p.subV;
                    const size_t blockBytes = size_t(p.subH * p.subV + 2);
                    const size_t unitRow = size_t(across) * blockBytes;
                    m_work.resize(unitRow * size_t(down));
                    uint8_t* keep = m_work.data();
                    // Each unit row is one decompressed row of blocks; planeSamples 0 keeps the
                    // predictor from touching them.
                    const int units = decompress(keep, unitRow, across, down, 0);
                    got = std::min(rows, units * p.subV);
                    for (int r = 0; r < got; ++r) {
                        const uint8_t* unit = keep + size_t(r / p.subV) * unitRow;
                        uint8_t* dst = band + size_t(r) * m_planeRowBytes;
                        const int dy = r % p.subV;
                        for (int x = 0; x < p.width; ++x) {
                            const uint8_t* b = unit + size_t(x / p.subH) * blockBytes;
                            dst[3 * x] = b[dy * p.subH + x % p.subH];
                            dst[3 * x + 1] = b[p.subH * p.subV];
                            dst[3 * x + 2] = b[p.subH * p.subV + 1];
                        }
                    }
                } else {
                    got = decompress(band, m_planeRowBytes, p.width, rows, m_planeSamples);
                }
            }
            if (got < ready)
                worst = index;
            ready = std::min(ready, got);
        }
        // The rows that did decode are converted before a shortage is reported, so they stay in
        // the picture.
        for (int r = 0; r < ready; ++r) {
            convertRow(y0 + r, r);
            if (!rowDone(y0 + r))
                return false;
        }
        // A short strip ends the page; later strips are not read.
        if (ready < rows)
            return shortBand("strip", worst, ready, rows, m_jpeg ? m_jpegDecoder->error() : std::string());
    }
    return true;
}

bool PageDecoder::decodeBilevelInPlace(size_t s, int y0, int rows, int& got)
{
    // The rows must lie at one fixed distance, a whole row apart, in either
    // direction (bottom-up stores run backwards).
    const size_t rowLength = m_bmp.rowLength();
    const auto at = [&](int y) { return reinterpret_cast<uintptr_t>(m_bmp.row(y)); };
    const uintptr_t first = at(y0);
    // Two rows decide the direction; the loop then checks that every row of the strip keeps that
    // spacing.
    const bool up = rows > 1 && at(y0 + 1) < first;
    for (int r = 1; r < rows; ++r) {
        const uintptr_t expected = up ? first - uintptr_t(r) * rowLength : first + uintptr_t(r) * rowLength;
        if (at(y0 + r) != expected)
            return false;
    }
    // The decoder writes top row first from the lowest address, so a bottom-up strip starts at its
    // last row.
    uint8_t* base = m_bmp.row(up ? y0 + rows - 1 : y0);   // the lowest address
    got = 0;
    if (pieceData(s)) {
        const Page& p = m_p;
        const bool ccitt = p.compression == kHuffman || p.compression == kGroup3 || p.compression == kGroup4;
        if (ccitt) {
            // CCITT writes each row at a stride of rowLength directly.
            got = decompress(base, rowLength, p.width, rows, 1);
        } else {
            // Packed rows first, then each moved to its padded place, last first
            // so that none is overwritten before it has moved.
            got = decompress(base, m_planeRowBytes, p.width, rows, 1);
            // Row 0 is already in place. Going from the last row backwards, each row moves to a
            // higher address before the rows below it overwrite its source.
            for (int r = got - 1; r > 0; --r)
                std::memmove(base + size_t(r) * rowLength, base + size_t(r) * m_planeRowBytes, m_planeRowBytes);
        }
    }
    // The block now holds the top row at the lowest address, while a bottom-up store keeps it at
    // the highest, so rows are swapped end for end.
    if (up) {
        // Top row first in the block: reverse to the store's order.
        std::vector<uint8_t>& swap = m_work;
        swap.resize(std::max(swap.size(), rowLength));
        for (int a = 0, b = rows - 1; a < b; ++a, --b) {
            uint8_t* ra = base + size_t(a) * rowLength;
            uint8_t* rb = base + size_t(b) * rowLength;
            std::memcpy(swap.data(), ra, rowLength);
            std::memcpy(ra, rb, rowLength);
            std::memcpy(rb, swap.data(), rowLength);
        }
    }
    // The padding held coded or packed bytes: cleared, as in a fresh store.
    const size_t bytes = (size_t(m_p.width) + 7) / 8;
    // Only decoded rows are finished; a short strip is reported by decodeStrips.
    for (int r = 0; r < got; ++r) {
        uint8_t* row = m_bmp.row(y0 + r);
        finishBilevelRow(row);
        std::memset(row + bytes, 0, rowLength - bytes);
    }
    return true;
}

void PageDecoder::finishBilevelRow(uint8_t* row) const
{
    const int w = m_p.width;
    const size_t bytes = (size_t(w) + 7) / 8;
    // PixelFormat::bw1 holds 1 = white: invert when 1 means black.
    if (m_photometric == kWhiteIsZero)
        for (size_t i = 0; i < bytes; ++i)
            row[i] = uint8_t(~row[i]);
    // Example: width 10 uses 2 bytes, and the last byte keeps its top 2 bits (mask 0xC0).
    if (w % 8)
        row[bytes - 1] &= uint8_t(0xFF << (8 - w % 8));
}

bool PageDecoder::decodeTiles()
{
    const Page& p = m_p;
    // Tiles are ordered by plane, then by tile row, then across; example: 3 tiles across and 2
    // down put plane 1, tile row 0, column 2 at piece 8.
    const int across = int((int64_t(p.width) + p.tileWidth - 1) / p.tileWidth);
    const int down = int((int64_t(p.height) + p.tileLength - 1) / p.tileLength);
    const size_t tileRowBytes = size_t((uint64_t(p.tileWidth) * uint64_t(m_planeSamples) * uint64_t(p.bits) + 7) / 8);
    // A tile may be larger than the picture, but not absurdly so.
    const uint64_t tileBytes = uint64_t(tileRowBytes) * uint64_t(p.tileLength);
    // Example: for a 100 by 100 RGB page of 30000 row bytes, tiles up to 16 MiB pass regardless.
    if (tileBytes > std::max<uint64_t>(kAlwaysAllowedBytes, 4 * uint64_t(m_planeRowBytes) * uint64_t(p.height)))
        return tooLarge("TIFF tile " + sizeText(uint64_t(p.tileWidth), uint64_t(p.tileLength)) + " for a "
                        + sizeText(uint64_t(p.width), uint64_t(p.height)) + " page");
    // One tile buffer serves every tile.
    std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
    for (int ty = 0; ty < down; ++ty) {
        const int y0 = ty * p.tileLength;
        const int rows = std::min(p.tileLength, p.height - y0);
        int ready = rows;
        m_cut = m_empty = false;
        size_t worst = 0;
        std::string detail;
        for (int plane = 0; plane < m_planes; ++plane) {
            for (int tx = 0; tx < across; ++tx) {
                const size_t index = (size_t(plane) * size_t(down) + size_t(ty)) * size_t(across) + size_t(tx);
                int got = 0;
                if (pieceData(index))
                    got = std::min(rows, decompress(tile.data(), tileRowBytes, p.tileWidth, p.tileLength,
                                                    m_planeSamples));
                if (got < ready) {
                    worst = index;
                    if (m_jpeg)
                        detail = m_jpegDecoder->error();
                }
                ready = std::min(ready, got);
                // The visible part of the tile into the band.
                const uint64_t x0Bits = uint64_t(tx) * uint64_t(p.tileWidth) * uint64_t(m_planeSamples) * uint64_t(p.bits);
                const size_t x0 = size_t(x0Bits / 8);
                const size_t copy = std::min(tileRowBytes, m_planeRowBytes - x0);
                uint8_t* band = m_band[size_t(plane)].data();
                for (int r = 0; r < got; ++r)
                    std::memcpy(band + size_t(r) * m_planeRowBytes + x0, tile.data() + size_t(r) * tileRowBytes, copy);
            }
        }
        for (int r = 0; r < ready; ++r) {
            convertRow(y0 + r, r);
            if (!rowDone(y0 + r))
                return false;
        }
        if (ready < rows)
            return shortBand("tile", worst, ready, rows, detail);
    }
    return true;
}

/// Offset of the first frame header (SOF0 to SOF3) of a JPEG stream, or 0.
size_t frameHeaderAt(const std::vector<uint8_t>& data)
{
    // Starts after the start-of-image marker and follows each segment's length. Nine bytes are
    // required so the caller may rewrite the height at +5 and +6 (marker, length, precision, then
    // height).
    size_t i = 2;
    while (i + 9 <= data.size() && data[i] == 0xFF) {
        const uint8_t marker = data[i + 1];
        if (marker >= 0xC0 && marker <= 0xC3)
            return i;
        i += 2 + size_t(data[i + 2] << 8 | data[i + 3]);
    }
    return 0;
}

/// Whether a JPEG stream holds a start-of-scan marker; `end` receives where
/// its marker segments end (at an end-of-image marker or the first byte that
/// is not a marker).
bool hasScan(const std::vector<uint8_t>& data, size_t& end)
{
    // The start-of-image marker is skipped when present.
    size_t i = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8 ? 2 : 0;
    while (i + 4 <= data.size() && data[i] == 0xFF) {
        const uint8_t marker = data[i + 1];
        if (marker == 0xDA) {
            end = i;
            return true;
        }
        if (marker == 0xD9)
            break;
        i += 2 + size_t(data[i + 2] << 8 | data[i + 3]);
    }
    end = std::min(i, data.size());
    return false;
}

// The header is taken by value because each strip's stream is a fresh copy of it with that strip's
// height.
bool PageDecoder::decodeOldJpegStrips(tiff::JpegStripDecoder& decoder, std::vector<uint8_t> header)
{
    // The interchange stream holds tables and the frame header only; every
    // strip is a scan of its own rows, the first with its scan header, the
    // others without. Each strip becomes one stream: the header with the
    // strip's height, the scan header, the strip's data.
    const Page& p = m_p;
    const size_t frame = frameHeaderAt(header);
    if (frame == 0)
        return invalid("old-style JPEG tables: no frame header");
    // The first strip's scan header is reused by later strips that carry none.
    std::vector<uint8_t> scanHeader;
    for (int y0 = 0, s = 0; y0 < p.height; y0 += p.rowsPerStrip, ++s) {
        const int rows = std::min(p.rowsPerStrip, p.height - y0);
        m_cut = m_empty = false;
        if (!pieceData(size_t(s)))
            return shortBand("strip", size_t(s), 0, rows);
        size_t skip = 0;
        // A strip that starts with a start-of-scan marker gives its segment (2 + length bytes) as
        // the new scan header; the bytes after it are entropy-coded data.
        if (m_data.size() >= 4 && m_data[0] == 0xFF && m_data[1] == 0xDA) {
            skip = std::min(m_data.size(), 2 + size_t(m_data[2] << 8 | m_data[3]));
            scanHeader.assign(m_data.begin(), m_data.begin() + long(skip));
        }
        if (scanHeader.empty())
            return invalid("old-style JPEG strip " + std::to_string(s) + ": no scan header");
        std::vector<uint8_t> stream = header;
        // Example: 300 rows write 0x01 then 0x2C as the frame height.
        stream[frame + 5] = uint8_t(rows >> 8);
        stream[frame + 6] = uint8_t(rows);
        stream.insert(stream.end(), scanHeader.begin(), scanHeader.end());
        stream.insert(stream.end(), m_data.begin() + long(skip), m_data.end());
        // An end-of-image marker ends each assembled stream.
        stream.push_back(0xFF);
        stream.push_back(0xD9);
        // The decoder built with photometric -1 lets each stream choose its colour space.
        const int got = decoder.decode(stream.data(), stream.size(), p.width, rows, m_planeSamples,
                                       m_band[0].data(), m_planeRowBytes);
        for (int r = 0; r < std::max(got, 0); ++r) {
            convertRow(y0 + r, r);
            if (!rowDone(y0 + r))
                return false;
        }
        if (got < rows)
            return shortBand("strip", size_t(s), std::max(got, 0), rows, decoder.error());
        // The loop ends here once the last strip's rows are converted.
        if (y0 + rows >= p.height)
            return true;
    }
    m_truncated = true;
    return invalid("old-style JPEG strips: fewer than the page needs");
}

bool PageDecoder::decodeOldJpeg()
{
    const Page& p = m_p;
    // No shared tables; every stream carries its own.
    tiff::JpegStripDecoder decoder({}, -1);
    uint8_t* band = m_band[0].data();
    auto convertBand = [&](int y0, int rows) {
        for (int r = 0; r < rows; ++r) {
            convertRow(y0 + r, r);
            if (!rowDone(y0 + r))
                return false;
        }
        return true;
    };
    if (p.jpegIfOffset != 0) {
        // One interchange-format stream holds the whole picture.
        if (m_bandRows != p.height) {
            m_band[0].resize(m_planeRowBytes * size_t(p.height));
            band = m_band[0].data();
        }
        // A zero length reads to the end of the file.
        const bool known = p.jpegIfLength != 0;
        m_cut = m_empty = false;
        if (!pieceData(p.jpegIfOffset, p.jpegIfLength, known)) {
            if (m_cut)
                return fail(IoError::truncated, "truncated at byte " + std::to_string(m_header.base + m_header.size));
            return invalid(tagValue(kJpegIfOffset, p.jpegIfOffset));
        }
        size_t headerEnd = 0;
        // A stream without a scan, on a page with strip offsets, is the tables for those strips;
        // otherwise the stream is decoded as the whole picture.
        if (!hasScan(m_data, headerEnd) && !p.offsets.empty())
            return decodeOldJpegStrips(decoder, std::vector<uint8_t>(m_data.begin(), m_data.begin() + long(headerEnd)));
        const int got = decoder.decode(m_data.data(), m_data.size(), p.width, p.height, m_planeSamples, band,
                                       m_planeRowBytes);
        if (got > 0 && !convertBand(0, got))
            return false;
        if (got < p.height)
            return shortBand("interchange stream at", p.jpegIfOffset, std::max(got, 0), p.height, decoder.error());
        return true;
    }
    // Strips that are each a complete stream.
    for (int y0 = 0, s = 0; y0 < p.height; y0 += p.rowsPerStrip, ++s) {
        const int rows = std::min(p.rowsPerStrip, p.height - y0);
        m_cut = m_empty = false;
        if (!pieceData(size_t(s)))
            return shortBand("strip", size_t(s), 0, rows);
        // Each strip must be a complete stream starting with FF D8.
        if (m_data.size() < 2 || m_data[0] != 0xFF || m_data[1] != 0xD8)
            return invalid("old-style JPEG strip " + std::to_string(s) + ": no start-of-image marker");
        const int got = decoder.decode(m_data.data(), m_data.size(), p.width, rows, m_planeSamples, band,
                                       m_planeRowBytes);
        if (got > 0 && !convertBand(y0, got))
            return false;
        if (got < rows)
            return shortBand("strip", size_t(s), std::max(got, 0), rows, decoder.error());
    }
    return true;
}

void PageDecoder::convertRow(int y, int r)
{
    const Page& p = m_p;
    const size_t count = size_t(p.width) * size_t(p.samples);
    const uint8_t* row = m_band[0].data() + size_t(r) * m_planeRowBytes;
    // Bilevel pages have one plane, so the packed row goes straight through.
    if (m_kind == Kind::bilevel) {
        convertSamples(y, row, nullptr);
        return;
    }
    // Separate planes: each plane's row is unpacked into m_work, then spread into every samples-th
    // slot of the interleaved row.
    if (m_planes > 1) {
        // Interleave the planes into one contiguous row.
        if (p.bits <= 8) {
            for (int s = 0; s < m_planes; ++s) {
                unpackNarrow(m_band[size_t(s)].data() + size_t(r) * m_planeRowBytes, size_t(p.width), p.bits,
                             m_work.data());
                for (int x = 0; x < p.width; ++x)
                    m_narrow[size_t(x) * size_t(p.samples) + size_t(s)] = m_work[size_t(x)];
            }
            convertSamples(y, m_narrow.data(), nullptr);
        } else {
            m_widePlane.resize(size_t(p.width));
            for (int s = 0; s < m_planes; ++s) {
                unpackWide(m_band[size_t(s)].data() + size_t(r) * m_planeRowBytes, size_t(p.width), p.bits,
                           m_header.bigEndian, m_widePlane.data());
                for (int x = 0; x < p.width; ++x)
                    m_wide[size_t(x) * size_t(p.samples) + size_t(s)] = m_widePlane[size_t(x)];
            }
            convertSamples(y, nullptr, m_wide.data());
        }
        return;
    }
    // Contiguous 8-bit rows are passed as they are; narrower ones are unpacked to one byte a
    // sample, wider ones to 16-bit words.
    if (p.bits == 8) {
        convertSamples(y, row, nullptr);
    } else if (p.bits < 8) {
        unpackNarrow(row, count, p.bits, m_narrow.data());
        convertSamples(y, m_narrow.data(), nullptr);
    } else {
        unpackWide(row, count, p.bits, m_header.bigEndian, m_wide.data());
        convertSamples(y, nullptr, m_wide.data());
    }
}

void PageDecoder::convertSamples(int y, const uint8_t* narrow, const uint16_t* wide)
{
    const Page& p = m_p;
    const int w = p.width;
    const int n = p.samples;
    uint8_t* dst = m_bmp.row(y);
    uint8_t* alpha = m_alpha ? m_alpha->row(y) : nullptr;
    const PixelFormat format = m_bmp.pixelFormat();
    // Wide samples to 8 bits: the top byte (the top 12 bits of 16 for one writer).
    const int wideShift = p.bits - 8;
    auto w8 = [&](uint16_t v) { return uint8_t(std::min<unsigned>(255u, unsigned(v) >> wideShift)); };

    // Alpha is written first, because premultiplied grey and RGB divide by it below.
    if (alpha && m_alphaIndex < n) {
        if (narrow)
            for (int x = 0; x < w; ++x)
                alpha[x] = m_scale[narrow[size_t(x) * size_t(n) + size_t(m_alphaIndex)]];
        else
            for (int x = 0; x < w; ++x)
                alpha[x] = w8(wide[size_t(x) * size_t(n) + size_t(m_alphaIndex)]);
        if (m_invertAlpha)
            for (int x = 0; x < w; ++x)
                alpha[x] = uint8_t(255 - alpha[x]);
    }

    switch (m_kind) {
    case Kind::bilevel:
        std::memcpy(dst, narrow, (size_t(w) + 7) / 8);
        finishBilevelRow(dst);
        return;
    case Kind::palette: {
        const std::vector<Rgb>& map = p.colourMap;
        // Palette pictures keep the index; other pictures look up the colour, with indices past
        // the map giving a zero colour. Picture rows store blue, green, red.
        if (format == PixelFormat::palette8) {
            for (int x = 0; x < w; ++x)
                dst[x] = narrow[size_t(x) * size_t(n)];
            return;
        }
        for (int x = 0; x < w; ++x) {
            const unsigned i = narrow ? narrow[size_t(x) * size_t(n)] : wide[size_t(x) * size_t(n)];
            const Rgb c = i < map.size() ? map[i] : Rgb{};
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
        }
        return;
    }
    case Kind::grey: {
        const bool invert = m_photometric == kWhiteIsZero;
        // Widened by repeating the top bits below. Example: 12-bit 0xABC gives 0xABCA. Written low
        // byte first.
        if (format == PixelFormat::grey16) {
            const int up = 16 - p.bits;
            for (int x = 0; x < w; ++x) {
                unsigned v = wide[size_t(x) * size_t(n)];
                v = up ? (v << up) | (v >> (p.bits - up)) : v;
                if (invert)
                    v = 65535 - v;
                dst[2 * x] = uint8_t(v);
                dst[2 * x + 1] = uint8_t(v >> 8);
            }
            return;
        }
        // Pages whose Software tag matches kLookAtMolli take the top 12 of 16 bits.
        const int shift = p.molli && p.bits == 16 ? 4 : wideShift;
        for (int x = 0; x < w; ++x) {
            int v;
            if (narrow) {
                v = m_scale[narrow[size_t(x) * size_t(n)]];
            } else {
                unsigned raw = wide[size_t(x) * size_t(n)];
                // Wide samples are inverted before shifting, narrow ones after scaling.
                if (invert)
                    raw = ((1u << p.bits) - 1) - raw;
                v = int(std::min<unsigned>(255u, raw >> shift));
            }
            if (invert && narrow)
                v = 255 - v;
            // Example: grey 100 with alpha 200 gives 127; alpha 0 counts as 1.
            if (m_associated && alpha)
                v = std::min(255, v * 255 / std::max<int>(alpha[x], 1));
            // Grey fills three equal bytes of an rgb24 row.
            if (format == PixelFormat::grey8)
                dst[x] = uint8_t(v);
            else
                std::memset(dst + 3 * x, v, 3);
        }
        return;
    }
    case Kind::rgb: {
        // Keeps the full 16-bit values, each written low byte first.
        if (format == PixelFormat::rgb48) {
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const uint16_t v = wide[size_t(x) * size_t(n) + size_t(c)];
                    dst[6 * x + 2 * c] = uint8_t(v);
                    dst[6 * x + 2 * c + 1] = uint8_t(v >> 8);
                }
            return;
        }
        for (int x = 0; x < w; ++x) {
            int r, g, b;
            if (narrow) {
                const uint8_t* s = narrow + size_t(x) * size_t(n);
                r = m_scale[s[0]];
                g = m_scale[s[1]];
                b = m_scale[s[2]];
            } else {
                const uint16_t* s = wide + size_t(x) * size_t(n);
                r = w8(s[0]);
                g = w8(s[1]);
                b = w8(s[2]);
            }
            if (m_associated && alpha) {
                const int a = std::max<int>(alpha[x], 1);
                r = std::min(255, r * 255 / a);
                g = std::min(255, g * 255 / a);
                b = std::min(255, b * 255 / a);
            }
            dst[3 * x] = uint8_t(b);
            dst[3 * x + 1] = uint8_t(g);
            dst[3 * x + 2] = uint8_t(r);
        }
        return;
    }
    case Kind::rgb555:
        for (int x = 0; x < w; ++x) {
            const unsigned v = wide[size_t(x) * size_t(n)];
            // 5 bits for each colour, from bit 10, bit 5 and bit 0 upwards, times 8; example 31
            // becomes 248.
            dst[3 * x + 2] = uint8_t((v >> 10) * 8);
            dst[3 * x + 1] = uint8_t(((v >> 5) & 31) * 8);
            dst[3 * x] = uint8_t((v & 31) * 8);
        }
        return;
    case Kind::cmyk: {
        // Stored as 255 - ink, as the picture keeps CMYK.
        const bool four = m_colourSamples == 4;
        for (int x = 0; x < w; ++x) {
            uint8_t k[4];
            for (int c = 0; c < 4; ++c) {
                if (c >= m_colourSamples)
                    k[c] = 0;
                else if (narrow)
                    k[c] = m_scale[narrow[size_t(x) * size_t(n) + size_t(c)]];
                else
                    k[c] = uint8_t(wide[size_t(x) * size_t(n) + size_t(c)] >> wideShift);
                k[c] = uint8_t(255 - k[c]);
            }
            if (format == PixelFormat::cmyk && four) {
                std::memcpy(dst + 4 * x, k, 4);
            } else {
                dst[3 * x + 2] = uint8_t(k[0] * k[3] / 255);
                dst[3 * x + 1] = uint8_t(k[1] * k[3] / 255);
                dst[3 * x] = uint8_t(k[2] * k[3] / 255);
            }
        }
        return;
    }
    case Kind::lab: {
        // CIELab a and b are signed bytes; ICCLab stores them offset by 128. L maps 0..255 to
        // 0..100.
        const bool signedAb = p.photometric == kCieLab;
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = narrow + size_t(x) * size_t(n);
            const double l = s[0] * 100.0 / 255;
            const double a = signedAb ? double(int8_t(s[1])) : s[1] - 128.0;
            const double b = signedAb ? double(int8_t(s[2])) : s[2] - 128.0;
            labToBgr(l, a, b, dst + 3 * x);
        }
        return;
    }
    case Kind::ycbcr: {
        const YCbCrTables& t = yccTables();
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = narrow + size_t(x) * size_t(n);
            // Example: Y 128 with Cb and Cr at 128 gives 128 for all three.
            const int yy = s[0] << 16;
            dst[3 * x + 2] = clampByte((yy + t.crR[s[2]] + 32768) >> 16);
            dst[3 * x + 1] = clampByte((yy + t.cbG[s[1]] + t.crG[s[2]]) >> 16);
            dst[3 * x] = clampByte((yy + t.cbB[s[1]] + 32768) >> 16);
        }
        return;
    }
    }
}

bool PageDecoder::run()
{
    if (!plan() || !allocate())
        return false;
    // Percent advanced per row.
    m_progress.scale = 100.0 / m_p.height;
    // At least one width, for the plane rows in convertRow.
    m_work.resize(std::max<size_t>(size_t(m_p.width), 16));
    const Page& p = m_p;
    if (p.compression == kOldJpeg || (p.jpegIfOffset != 0 && p.compression != kLzw && p.jpegProc < 2))
        return decodeOldJpeg();
    if (m_jpeg) {
        // Created after plan and allocate, so its shared tables are read only for a page that can
        // be decoded.
        m_jpegDecoder = std::make_unique<tiff::JpegStripDecoder>(p.jpegTables, p.photometric);
        if (!m_jpegDecoder->ready())
            return invalid(tagText(kJpegTables) + ": " + m_jpegDecoder->error());
    }
    // Checked after the old-style path, which can work from the interchange stream alone.
    if (p.offsets.empty())
        return invalid(tagText(p.tiled ? kTileOffsets : kStripOffsets) + ": missing");
    return p.tiled ? decodeTiles() : decodeStrips();
}

/// Why the 8-byte header at `start` was refused.
void failHeader(InStream& in, int64_t start, ProgressRecord& progress)
{
    // The header is read again to explain the refusal: no random access, no byte order mark, cut
    // short, BigTIFF (version 43), or some other version.
    uint8_t head[8];
    if (start < 0 || in.size() < 0 || !in.seek(start)) {
        progress.failUnsupported("TIFF from a stream without random access");
        return;
    }
    const size_t got = in.read(head, sizeof head);
    const bool intel = got >= 2 && head[0] == 'I' && head[1] == 'I';
    if (got >= 2 && !intel && !(head[0] == 'M' && head[1] == 'M')) {
        progress.fail(IoError::invalid, "no TIFF byte order mark");
        return;
    }
    if (got < sizeof head) {
        progress.failTruncated(start + int64_t(got));
        return;
    }
    const unsigned version = intel ? unsigned(head[2] | head[3] << 8) : unsigned(head[2] << 8 | head[3]);
    if (version == 43)
        progress.failUnsupported("BigTIFF");
    else
        progress.failInvalid("TIFF version " + std::to_string(version));
}

/// Why directory `offset` could not be read: cut by the end of the file, or nonsense.
void failDirectory(InStream& in, const Header& header, uint32_t offset, ProgressRecord& progress)
{
    uint8_t count[2];
    // A directory that reads as zero entries is named as such; an offset inside the header is
    // invalid; any other failure counts as cut by the end of the file.
    if (int64_t(offset) >= 8 && int64_t(offset) + 2 <= header.size && in.seek(header.base + offset)
        && in.readExact(count, 2) && header.u16(count) == 0) {
        progress.fail(IoError::invalid, "TIFF directory at byte " + std::to_string(offset) + " has no entries");
        return;
    }
    if (int64_t(offset) < 8) {
        progress.failInvalid("TIFF directory offset " + std::to_string(offset));
        return;
    }
    progress.failTruncated(header.base + header.size);
}

}  // namespace

void readTiffStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    Header header;
    const int64_t start = in.position();
    if (!tiff::readHeader(in, header)) {
        failHeader(in, start, progress);
        return;
    }
    params.tiffLittleEndian = !header.bigEndian;
    const std::vector<uint32_t> chain = tiff::directoryChain(in, header);
    // The page count is set before a page is chosen, so callers learn it even when the chosen page
    // fails.
    params.setImageCount(int(chain.size()));
    const int index = params.tiffImageIndex;
    Directory dir;
    if (chain.empty()) {
        failDirectory(in, header, header.firstOffset, progress);
        return;
    }
    if (index < 0 || size_t(index) >= chain.size()) {
        progress.fail(IoError::invalid, "no page " + std::to_string(index + 1) + " in a TIFF file of "
                                            + std::to_string(chain.size()) + (chain.size() == 1 ? " page" : " pages"));
        return;
    }
    if (!dir.read(in, header, chain[size_t(index)])) {
        failDirectory(in, header, chain[size_t(index)], progress);
        return;
    }
    if (params.tiffSubIndex >= 0) {
        // Reads only as many SubIFD offsets as the chosen index needs.
        const std::vector<uint32_t> subs = dir.values(in, kSubIfds, uint32_t(params.tiffSubIndex) + 1);
        Directory sub;
        if (size_t(params.tiffSubIndex) >= subs.size()) {
            progress.fail(IoError::invalid, "no sub-directory " + std::to_string(params.tiffSubIndex) + " in TIFF page "
                                                + std::to_string(index + 1));
            return;
        }
        // A sub-directory with no entries is refused like an unreadable one.
        if (!sub.read(in, header, subs[size_t(params.tiffSubIndex)]) || sub.entries().empty()) {
            failDirectory(in, header, subs[size_t(params.tiffSubIndex)], progress);
            return;
        }
        dir = std::move(sub);
    }

    Page page;
    readPage(in, dir, page);
    fillParams(in, dir, header, page, params);
    // Only the parameters were wanted; the picture stays untouched.
    if (paramsOnly)
        return;

    PageDecoder decoder(in, header, page, bmp, params, progress);
    const bool ok = decoder.run();
    // A page that ended early fails even though its leading rows were decoded.
    if (!ok || decoder.truncated()) {
        if (!decoder.reported() && !progress.cancelled())
            progress.fail(IoError::invalid, "damaged TIFF data");
        return;
    }
    if (Image* alpha = bmp.alphaIfAny())
        alpha->updateFull();
    if (params.tiffAdjustOrientation && params.tiffOrientation != 1) {
        turnUpright(bmp, params.tiffOrientation);
        // Reset to 1, so callers do not turn the picture a second time.
        params.tiffOrientation = 1;
    }
}

int tiffPageCount(InStream& in)
{
    Header header;
    // 0 when the header cannot be read.
    if (!tiff::readHeader(in, header))
        return 0;
    return int(tiff::directoryChain(in, header).size());
}

}  // namespace brimvale
