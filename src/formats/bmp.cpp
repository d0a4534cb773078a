/*
 * Reads and writes Windows and OS/2 bitmaps. The reader parses the 14-byte file header when there
 * is one, then the DIB header, masks and palette, and derives a byte budget from the stream and
 * the declared length. After checking size, layout and plausibility, it allocates and decodes rows
 * through decodeDibRows, or decodeRle for run-length data. The writer fills a BmpPlan in order:
 * chooseBmpLayout for depth and header, chooseBmpSource for the row source and palette, then
 * emitBmp for headers and rows. Run-length rows are encoded fully before anything is written.
 */
#include "formats/bmp.h"
#include "formats/byte_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "formats/bmp_internal.h"
#include "formats/writer_support.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

// Values of the DIB header's compression field that this code handles.
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;

// Pictures up to this much memory are decoded whatever the stream holds; larger
// ones need data in proportion (see dibDataPlausible).
constexpr uint64_t kAlwaysPlausibleBytes = uint64_t(64) << 20;
// Run-length data cannot describe more pixels per byte than this in practice
// (a run of 255 pixels takes two bytes; skips are rare).
constexpr uint64_t kRlePixelsPerByte = 1024;

constexpr Rgb kBlackRGB{0, 0, 0};
constexpr Rgb kWhiteRGB{255, 255, 255};

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// Two upper-case hex digits per byte after "0x", so n bytes give 2n + 2 characters.
std::string hexBytes(const uint8_t* p, size_t n)
{
    std::string out = "0x";
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        out += buf;
    }
    return out;
}

// Why dibLayoutSupported said no: a depth no bitmap has, or a compression
// this decoder does not handle with it.
void failLayout(ProgressRecord& progress, int bits, uint32_t compression)
{
    // A depth outside the seven a bitmap can have is invalid. A known depth that is uncompressed
    // is unsupported, which only 2 bits can reach since dibLayoutSupported takes the rest.
    // Compressions 1 to 3 with the wrong depth are invalid, and any higher compression is
    // unsupported.
    const bool knownDepth = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!knownDepth)
        progress.failInvalid("bit count " + std::to_string(bits));
    else if (compression == kCompressionNone)
        progress.failUnsupported(std::to_string(bits) + " bits per pixel");
    else if (compression <= kCompressionBitFields)
        progress.failInvalid("compression " + std::to_string(compression) + " with " + std::to_string(bits) +
                             " bits per pixel");
    else
        progress.failUnsupported("compression " + std::to_string(compression));
}


// Bytes of pixel data taken from a stream with an upper bound (-1: none).
class BoundedSource {
public:
    // A budget of -1 means no bound; otherwise m_left counts down by the bytes actually read.
    BoundedSource(InStream& in, int64_t budget) : m_in(in), m_left(budget) {}

    /// Exactly n bytes, or false (the stream or the budget ended first).
    bool block(uint8_t* dst, size_t n)
    {
        // A block larger than the remaining budget fails without reading, so the stream does not
        // move.
        if (m_left >= 0 && uint64_t(m_left) < n)
            return false;
        const size_t got = m_in.read(dst, n);
        if (m_left >= 0)
            m_left -= int64_t(got);
        return got == n;
    }
    /// Next byte, or -1 at the end. Reads ahead in chunks.
    int next()
    {
        if (m_pos == m_end && !refill())
            return -1;
        return m_buf[m_pos++];
    }

private:
    bool refill()
    {
        size_t want = sizeof(m_buf);
        // Never asks for more than the budget; at budget 0 no read is made and next() returns -1.
        if (m_left >= 0)
            want = size_t(std::min<int64_t>(m_left, int64_t(want)));
        const size_t got = want ? m_in.read(m_buf, want) : 0;
        if (m_left >= 0)
            m_left -= int64_t(got);
        m_pos = 0;
        m_end = got;
        return got > 0;
    }

    InStream& m_in;
    int64_t m_left;
    uint8_t m_buf[4096];
    size_t m_pos = 0;
    size_t m_end = 0;
};

// Shift of a channel mask value: left first, then right; both below 64 so any
// mask, however odd, shifts without undefined behaviour.
struct Shift {
    int left = 0;
    int right = 0;
};
Shift shiftBy(int rightAmount)
{
    // For example, rightAmount 2 gives right 2, so a 10-bit value keeps its top 8 bits; -3 gives
    // left 3, so a 5-bit value moves up into bits 3 to 7.
    return rightAmount >= 0 ? Shift{0, std::min(rightAmount, 63)} : Shift{std::min(-rightAmount, 63), 0};
}
// Widening to 64 bits first keeps the left shift from dropping high bits; the cast keeps the low 8
// bits of the result.
inline uint8_t shifted(uint32_t v, Shift s) { return uint8_t((uint64_t(v) << s.left) >> s.right); }

// A channel of a bit-field pixel scaled to 8 bits: its top 8 bits, or its bits
// moved up with the low bits left zero.
struct Field {
    uint32_t mask = 0;
    int shift = 0;   // lowest set bit
    Shift toByte;
};
// A zero mask keeps mask 0, so fieldValue gives 0. Mask 0x0000FFC0 gives shift 6 and span 10, so
// toByte shifts right by 2 and each value keeps its top 8 bits.
Field fieldOf(uint32_t mask)
{
    Field f;
    f.mask = mask;
    if (!mask)
        return f;
    f.shift = std::countr_zero(mask);
    // The span runs from the lowest to the highest set bit and counts any clear bits between them.
    const int span = 32 - std::countl_zero(mask) - f.shift;
    f.toByte = shiftBy(span - 8);
    return f;
}
inline uint8_t fieldValue(uint32_t v, const Field& f) { return shifted((v & f.mask) >> f.shift, f.toByte); }

// An index of -1 marks a pixel nothing set; it is skipped, so that pixel keeps what the picture
// held. palette8 stores the index, and other formats get the palette colour written as b, g, r.
void writeIndexRow(const std::vector<int16_t>& line, const DibPixels& d, Image& bmp, int y)
{
    uint8_t* dst = bmp.row(y);
    const int w = d.width;
    if (bmp.pixelFormat() == PixelFormat::palette8) {
        for (int x = 0; x < w; ++x)
            if (line[size_t(x)] >= 0)
                dst[x] = uint8_t(line[size_t(x)]);
        return;
    }
    for (int x = 0; x < w; ++x, dst += 3) {
        if (line[size_t(x)] < 0)
            continue;
        const Rgb& c = d.palette[size_t(line[size_t(x)])];
        dst[0] = c.b;
        dst[1] = c.g;
        dst[2] = c.r;
    }
}

// Run-length rows: pixels a skip passes over keep what they held.
DibResult decodeRle(InStream& in, int64_t budget, const DibPixels& d, Image& bmp, ProgressRecord& progress)
{
    BoundedSource src(in, budget);
    const int w = d.width;
    const int h = d.height;
    const bool four = d.bitCount == 4;
    // One row of indices, -1 wherever no pixel has been set yet.
    std::vector<int16_t> line(size_t(w), -1);
    bool dirty = false;
    int x = 0;
    // Kept 64-bit so adding a skip of up to 255 rows cannot overflow near the int limit.
    int64_t fy = 0;   // row in file order
    // Writes the pending row only if some pixel was set and the row lies inside the picture,
    // mapping file order to picture rows (bottom-up unless topDown). Progress is reported even for
    // rows with nothing set.
    auto flush = [&] {
        if (dirty && fy < h) {
            writeIndexRow(line, d, bmp, d.topDown ? int(fy) : h - 1 - int(fy));
            std::fill(line.begin(), line.end(), int16_t(-1));
        }
        dirty = false;
        if (fy < h)
            progress.rowDone(int(fy));
    };
    // Pixels past the row's width are dropped silently.
    auto put = [&](int v) {
        if (x < w) {
            line[size_t(x++)] = int16_t(v);
            dirty = true;
        }
    };
    while (fy < h) {
        if (progress.cancelled())
            return DibResult::cancelled;
        const int a = src.next();
        const int b = src.next();
        if (b < 0) {
            flush();
            return DibResult::truncated;
        }
        // An encoded run of a pixels of value b. At 4 bits the two nibbles alternate, high first,
        // so a=5, b=0x12 gives 1,2,1,2,1.
        if (a > 0) {
            if (four)
                for (int i = 0; i < a; ++i)
                    put((i & 1) ? (b & 15) : (b >> 4));
            else
                for (int i = 0; i < a; ++i)
                    put(b);
            continue;
        }
        switch (b) {
        case 0:   // end of line
            flush();
            ++fy;
            x = 0;
            break;
        case 1:   // end of bitmap
            flush();
            return DibResult::ok;
        // dy > 0 flushes the current row and moves dy file rows on. x is clamped to the width, and
        // skipped pixels keep their values.
        case 2: {   // skip dx right, dy up
            const int dx = src.next();
            const int dy = src.next();
            if (dy < 0) {
                flush();
                return DibResult::truncated;
            }
            if (dy > 0) {
                flush();
                fy += dy;
            }
            x = std::min(x + dx, w);
            break;
        }
        default: {   // b literal indices, padded to an even number of bytes
            // b indices take b bytes at 8 bits or (b+1)/2 at 4 bits. For example, b=5 at 4 bits
            // reads 3 bytes, uses 5 nibbles, then skips one pad byte because 3 is odd.
            const int bytes = four ? (b + 1) / 2 : b;
            for (int j = 0; j < bytes; ++j) {
                const int c = src.next();
                if (c < 0) {
                    flush();
                    return DibResult::truncated;
                }
                if (four) {
                    put(c >> 4);
                    // When b is odd, the low nibble of the last byte is padding.
                    if (2 * j + 1 < b)
                        put(c & 15);
                } else {
                    put(c);
                }
            }
            if (bytes & 1)
                src.next();
            break;
        }
        }
    }
    // Running past the last row without an end-of-bitmap marker still counts as complete.
    return DibResult::ok;
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------

bool dibMoveTo(InStream& in, int64_t pos)
{
    // When seeking fails, it reads and discards bytes instead, which only moves forward. A
    // backward target or an unknown position fails.
    if (in.seek(pos))
        return true;
    const int64_t at = in.position();
    if (at < 0 || pos < at)
        return false;
    uint8_t scratch[4096];
    for (int64_t left = pos - at; left > 0;) {
        const size_t n = size_t(std::min<int64_t>(left, int64_t(sizeof scratch)));
        if (in.read(scratch, n) != n)
            return false;
        left -= int64_t(n);
    }
    return true;
}

bool readDibHeader(InStream& in, DibHeader& h)
{
    // Every field is reset first, so nothing from an earlier header survives into this one.
    h = DibHeader{};
    uint8_t buf[64] = {};
    if (!in.readExact(buf, 4))
        return false;
    h.headerSize = le32(buf);
    if (h.core()) {   // OS/2 1.x: 16-bit width and height, no compression
        if (!in.readExact(buf + 4, 8))
            return false;
        h.width = le16(buf + 4);
        h.rawHeight = le16(buf + 6);
        h.height = h.rawHeight;
        h.planes = le16(buf + 8);
        h.bitCount = le16(buf + 10);
        return true;
    }
    // Only the first 64 bytes are kept, and a shorter header leaves the rest of buf zero. A size
    // of 4 or less reads nothing more, so its fields come out zero.
    const size_t stored = std::min<uint32_t>(h.headerSize, 64);
    if (stored > 4 && !in.readExact(buf + 4, stored - 4))
        return false;
    // Skips the rest of a longer header (for example 108 or 124 bytes), so the stream ends up just
    // after the whole header.
    if (h.headerSize > 64) {
        const int64_t at = in.position();
        if (at < 0 || !dibMoveTo(in, at + int64_t(h.headerSize - 64)))
            return false;
    }
    h.width = int32_t(le32(buf + 4));
    h.rawHeight = int32_t(le32(buf + 8));
    // A negative stored height marks top-down rows; negating in 64 bits keeps INT32_MIN from
    // overflowing.
    h.topDown = h.rawHeight < 0;
    h.height = h.topDown ? -int64_t(h.rawHeight) : int64_t(h.rawHeight);
    h.planes = le16(buf + 12);
    h.bitCount = le16(buf + 14);
    h.compression = le32(buf + 16);
    h.sizeImage = le32(buf + 20);
    h.xPelsPerMeter = int32_t(le32(buf + 24));
    h.yPelsPerMeter = int32_t(le32(buf + 28));
    h.colorsUsed = le32(buf + 32);
    // A header of 52 bytes or more holds the red, green and blue masks; 56 or more adds the fourth
    // mask.
    h.masksInHeader = h.headerSize >= 52;
    if (h.masksInHeader) {
        h.masks[0] = le32(buf + 40);
        h.masks[1] = le32(buf + 44);
        h.masks[2] = le32(buf + 48);
    }
    if (h.headerSize >= 56)
        h.masks[3] = le32(buf + 52);
    return true;
}

// Writes the eleven fields of the 40-byte info header little-endian, then pads with zeros up to
// headerSize, so a 64-byte header ends with 24 zero bytes.
bool writeDibInfoHeader(OutStream& out, uint32_t headerSize, int32_t width, int32_t height, int bitCount,
                        uint32_t compression, uint32_t sizeImage, int32_t xPelsPerMeter,
                        int32_t yPelsPerMeter, uint32_t colorsUsed, uint32_t colorsImportant)
{
    std::vector<uint8_t> b;
    b.reserve(headerSize);
    put32(b, headerSize);
    put32(b, uint32_t(width));
    put32(b, uint32_t(height));
    put16(b, 1);   // planes
    put16(b, uint32_t(bitCount));
    put32(b, compression);
    put32(b, sizeImage);
    put32(b, uint32_t(xPelsPerMeter));
    put32(b, uint32_t(yPelsPerMeter));
    put32(b, colorsUsed);
    put32(b, colorsImportant);
    b.resize(headerSize, 0);
    return out.write(b.data(), b.size());
}

int dpiFromPelsPerMeter(int32_t pelsPerMeter)
{
    // Converts metres to inches: 3780 pixels per metre gives 3780 x 0.0254 = 96.01, rounded to 96.
    return int(std::lrint((long double)pelsPerMeter * 2.54L / 100));
}

int32_t pelsPerMeterFromDpi(int dpi)
{
    // 96 dpi gives 3779.53, rounded to 3780. Values outside the int32 range are clamped before
    // rounding, so huge dpi values cannot overflow.
    const long double v = (long double)dpi / 2.54L * 100;
    if (v >= (long double)std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v <= (long double)std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(std::lrint(v));
}

bool allocateDibPicture(Image& bmp, const DibPixels& d, PixelFormat format)
{
    bmp.clear();   // a fresh store, not the last picture's
    if (!bmp.allocate(d.width, d.height, format))
        return false;
    // A temporary file starts out zero: filling it would write every byte of
    // a huge picture an extra time, with no way to stop.
    if (bmp.location() != PixelStorage::tempFile)
        bmp.fill(0);
    // All 256 entries are copied, and any the file did not supply keep whatever d.palette held.
    if (format == PixelFormat::palette8)
        for (int i = 0; i < 256; ++i)
            bmp.writePalette(i, d.palette[size_t(i)]);
    return true;
}

bool dibLayoutSupported(int bitCount, uint32_t compression)
{
    // 2 bits is never accepted, and neither is any compression above bit fields.
    switch (compression) {
    case kCompressionNone:
        return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
               bitCount == 32;
    case kCompressionRle8:
        return bitCount == 8;
    case kCompressionRle4:
        return bitCount == 4;
    case kCompressionBitFields:
        return bitCount == 16 || bitCount == 32;
    default:
        return false;
    }
}

PixelFormat dibPixelFormat(const DibPixels& d, bool native, bool& invert)
{
    invert = false;
    // A 1-bit palette of black then white maps straight to bw1. White then black also gives bw1,
    // with invert set so the row bits are flipped. Any other pair expands to palette8 when native,
    // or else rgb24.
    if (d.bitCount == 1) {
        if (d.palette[0] == kBlackRGB && d.palette[1] == kWhiteRGB)
            return PixelFormat::bw1;
        if (d.palette[0] == kWhiteRGB && d.palette[1] == kBlackRGB) {
            invert = true;
            return PixelFormat::bw1;
        }
        return native ? PixelFormat::palette8 : PixelFormat::rgb24;
    }
    if (native && (d.bitCount == 4 || d.bitCount == 8))
        return PixelFormat::palette8;
    return PixelFormat::rgb24;
}

bool dibDataPlausible(uint64_t pictureBytes, uint64_t pixels, bool rle, uint64_t needBytes, int64_t available)
{
    // Pictures up to 64 MiB in memory, and streams of unknown length, always pass. Larger ones
    // need one byte per 1024 pixels for RLE, and otherwise at least half their row bytes. For
    // example, a 20000 x 20000 24-bit picture (1.2 GB of rows) needs 600 MB of data.
    if (pictureBytes <= kAlwaysPlausibleBytes || available < 0)
        return true;
    if (rle)
        return uint64_t(available) * kRlePixelsPerByte >= pixels;
    return uint64_t(available) * 2 >= needBytes;
}

// Reads h rows of fileRow bytes each and converts them into bmp's chosen format, placing file row
// i at picture row i, or h-1-i when the file is bottom-up. The first short row returns truncated
// and keeps the rows already read.
DibResult decodeDibRows(InStream& in, int64_t budget, const DibPixels& d, bool invert, Image& bmp,
                        Image* fourth, bool& fourthAllZero, ProgressRecord& progress)
{
    // Reports whether every fourth-channel byte read was zero; readBmp then drops an alpha channel
    // that was left blank.
    fourthAllZero = true;
    const int w = d.width;
    const int h = d.height;
    // An empty picture decodes to nothing and counts as complete.
    if (w <= 0 || h <= 0)
        return DibResult::ok;
    progress.scale = 100.0 / h;
    if (d.compression == kCompressionRle8 || d.compression == kCompressionRle4)
        return decodeRle(in, budget, d, bmp, progress);

    BoundedSource src(in, budget);
    const size_t fileRow = size_t(dibRowBytes(w, d.bitCount));
    std::vector<uint8_t> line(fileRow);
    const PixelFormat format = bmp.pixelFormat();

    // 16 bits: the masks' bit counts decide the shifts, low bits stay zero.
    const bool fields = d.compression == kCompressionBitFields;
    // Without bit fields, 16-bit pixels are 5-5-5 in the low 15 bits. The shifts come from bit
    // counts alone, which places channels right when the masks are contiguous with blue lowest,
    // then green, then red. With 5-5-5, red (bits 10 to 14) shifts right by 7 into bits 3 to 7,
    // green right by 2, and blue left by 3.
    const uint32_t m16r = fields ? d.masks[0] : 0x7C00, m16g = fields ? d.masks[1] : 0x03E0,
                   m16b = fields ? d.masks[2] : 0x001F;
    const int bitsR = std::popcount(m16r), bitsG = std::popcount(m16g), bitsB = std::popcount(m16b);
    const Shift s16r = shiftBy(bitsR + bitsG + bitsB - 8), s16g = shiftBy(bitsB + bitsG - 8),
                s16b = shiftBy(-(8 - bitsB));
    // 32 bits: bytes blue, green, red, fourth unless the bit fields say otherwise.
    const bool plain32 = !fields || (d.masks[0] == 0x00FF0000 && d.masks[1] == 0x0000FF00 && d.masks[2] == 0x000000FF);
    const Field f32r = fieldOf(d.masks[0]), f32g = fieldOf(d.masks[1]), f32b = fieldOf(d.masks[2]),
                f32a = fieldOf(d.masks[3]);
    // OR of every fourth-channel byte read, so a single nonzero byte shows up.
    uint8_t fourthOr = 0;

    for (int i = 0; i < h; ++i) {
        if (progress.cancelled())
            return DibResult::cancelled;
        if (!src.block(line.data(), fileRow)) {
            fourthAllZero = fourthOr == 0;
            return DibResult::truncated;
        }
        const int y = d.topDown ? i : h - 1 - i;
        const uint8_t* s = line.data();
        uint8_t* dst = bmp.row(y);
        switch (d.bitCount) {
        case 1:
            if (format == PixelFormat::bw1) {
                // bw1 rows are copied byte for byte, padding bits included, and inverted when the
                // palette was white then black.
                const size_t n = size_t(w + 7) / 8;
                if (invert)
                    for (size_t k = 0; k < n; ++k)
                        dst[k] = uint8_t(~s[k]);
                else
                    std::memcpy(dst, s, n);
            } else if (format == PixelFormat::palette8) {
                // The most significant bit is the leftmost pixel.
                for (int x = 0; x < w; ++x)
                    dst[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
            } else {
                for (int x = 0; x < w; ++x, dst += 3) {
                    const Rgb& c = d.palette[(s[x >> 3] >> (7 - (x & 7))) & 1];
                    dst[0] = c.b;
                    dst[1] = c.g;
                    dst[2] = c.r;
                }
            }
            break;
        case 4:
            if (format == PixelFormat::palette8) {
                // The high nibble is the left pixel of each byte.
                for (int x = 0; x < w; ++x)
                    dst[x] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
            } else {
                for (int x = 0; x < w; ++x, dst += 3) {
                    const Rgb& c = d.palette[(x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4)];
                    dst[0] = c.b;
                    dst[1] = c.g;
                    dst[2] = c.r;
                }
            }
            break;
        case 8:
            if (format == PixelFormat::palette8) {
                std::memcpy(dst, s, size_t(w));
            } else {
                for (int x = 0; x < w; ++x, dst += 3) {
                    const Rgb& c = d.palette[s[x]];
                    dst[0] = c.b;
                    dst[1] = c.g;
                    dst[2] = c.r;
                }
            }
            break;
        case 16:
            for (int x = 0; x < w; ++x, s += 2, dst += 3) {
                const uint32_t v = le16(s);
                dst[0] = shifted(v & m16b, s16b);
                dst[1] = shifted(v & m16g, s16g);
                dst[2] = shifted(v & m16r, s16r);
            }
            break;
        case 24:
            // 24-bit file rows are already b, g, r, the byte order the rgb24 rows here use.
            std::memcpy(dst, s, size_t(w) * 3);
            break;
        case 32: {
            // Null when alpha is ignored, so only colour is decoded.
            uint8_t* a = fourth ? fourth->row(y) : nullptr;
            if (plain32) {
                for (int x = 0; x < w; ++x, s += 4, dst += 3) {
                    dst[0] = s[0];
                    dst[1] = s[1];
                    dst[2] = s[2];
                }
                if (a) {
                    s = line.data();
                    for (int x = 0; x < w; ++x, s += 4) {
                        a[x] = s[3];
                        fourthOr |= s[3];
                    }
                }
            } else {
                for (int x = 0; x < w; ++x, s += 4, dst += 3) {
                    const uint32_t v = le32(s);
                    dst[0] = fieldValue(v, f32b);
                    dst[1] = fieldValue(v, f32g);
                    dst[2] = fieldValue(v, f32r);
                }
                // With bit fields but no fourth mask, no alpha is read, so fourthOr stays 0 and
                // the channel is later dropped.
                if (a && f32a.mask) {
                    s = line.data();
                    for (int x = 0; x < w; ++x, s += 4) {
                        a[x] = fieldValue(le32(s), f32a);
                        fourthOr |= a[x];
                    }
                }
            }
            break;
        }
        default:
            break;
        }
        progress.rowDone(i);
    }
    fourthAllZero = fourthOr == 0;
    return DibResult::ok;
}

// ---- reader -------------------------------------------------------------------------

namespace {

// `dataLength` 0: to the end of the stream (or as the file header says).
void readBmp(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress,
             bool missingFileHeader, int64_t dataLength, bool ignoreAlpha)
{
    // Offsets in the file header count from where the bitmap starts in the stream; an unknown
    // position counts as 0.
    const int64_t start = std::max<int64_t>(in.position(), 0);
    const int64_t streamSize = in.size();
    uint32_t dataOffset = 0;
    if (!missingFileHeader) {
        uint8_t fh[14];
        if (!in.readExact(fh, sizeof fh)) {
            progress.failTruncated(in.position());
            return;
        }
        if (fh[0] != 'B' || fh[1] != 'M') {
            progress.failInvalid("signature " + hexBytes(fh, 2) + " (not BM)");
            return;
        }
        const uint32_t fileSize = le32(fh + 2);
        dataOffset = le32(fh + 10);
        // The file header's size is used only when the caller gave no length, and a stored size of
        // zero is treated as unknown.
        if (dataLength == 0 && fileSize != 0)
            dataLength = fileSize;
    } else if (dataLength == 0 && streamSize >= 0) {
        // Without a file header or a given length, the rest of the stream is taken as the bitmap
        // when its size is known.
        dataLength = streamSize - start;
    }

    DibHeader h;
    if (!readDibHeader(in, h)) {
        progress.failTruncated(in.position());
        return;
    }
    // A core header records version 2, a 40-byte header 1, a 64-byte header 3, and any other size
    // 0; chooseBmpLayout reads these back.
    params.bmpVersion = h.core() ? 2 : h.headerSize == 40 ? 1 : h.headerSize == 64 ? 3 : 0;
    params.width = h.width;
    // A height beyond int range is clamped here and rejected further down.
    params.height = int(std::min<int64_t>(h.height, std::numeric_limits<int>::max()));
    const int bits = h.bitCount;

    DibPixels d;
    d.bitCount = bits;
    d.compression = h.compression;
    d.topDown = h.topDown;
    if (h.compression == kCompressionBitFields) {
        if (h.masksInHeader) {
            std::copy(h.masks.begin(), h.masks.end(), d.masks.begin());
        } else {   // a 40-byte header is followed by the three masks, then the palette
            d.masks[0] = in.u32le();
            d.masks[1] = in.u32le();
            d.masks[2] = in.u32le();
        }
    }

    int entries = 0;
    int entryBytes = 4;
    if (h.core()) {
        params.setDpiX(0);   // the core header carries no resolution
        params.setDpiY(0);
        entryBytes = 3;
        if (bits >= 1 && bits <= 8)
            entries = 1 << bits;
    } else {
        params.setDpiX(dpiFromPelsPerMeter(h.xPelsPerMeter));
        params.setDpiY(dpiFromPelsPerMeter(h.yPelsPerMeter));
        // A colorsUsed above 256 is ignored like zero, which falls back to the full 1 << bits
        // entries for 1 to 8 bits. Deeper pictures read colorsUsed entries only when it lies
        // between 1 and 256.
        const uint32_t used = h.colorsUsed > 256 ? 0 : h.colorsUsed;
        entries = int(used);
        if (used == 0 && bits >= 1 && bits <= 8)
            entries = 1 << bits;
    }
    params.colorMap.clear();
    if (entries > 0) {
        std::vector<uint8_t> raw(size_t(entries) * size_t(entryBytes));
        const size_t got = in.read(raw.data(), raw.size());
        // A short read keeps only the complete entries: 1021 bytes of 4-byte entries give 255
        // colours.
        const int complete = int(got / size_t(entryBytes));
        params.colorMap.resize(size_t(complete));
        for (int i = 0; i < complete; ++i) {
            const uint8_t* e = raw.data() + size_t(i) * size_t(entryBytes);
            const Rgb c{e[0], e[1], e[2]};
            params.colorMap[size_t(i)] = c;
            d.palette[size_t(i)] = c;
        }
    }

    params.setImageCount(1);
    params.bmpRle = h.compression == kCompressionRle8 || h.compression == kCompressionRle4;

    // An offset of 0 (no file header, or one storing 0) means the pixels follow straight on from
    // the palette.
    const bool placed = dataOffset == 0 || dibMoveTo(in, start + int64_t(dataOffset));
    const int64_t position = in.position();
    // A negative remaining(), for a stream of unknown size, is carried as no bound into
    // BoundedSource unless a length bound replaces it below.
    int64_t budget = placed ? in.remaining() : 0;   // an offset past the end leaves nothing to decode
    // A length that ends before the pixel data cannot be right (some writers put
    // the size of the headers there): it is not used.
    if (dataLength > 0 && position >= 0 && start + dataLength > position) {
        const int64_t byLength = start + dataLength - position;
        budget = budget < 0 ? byLength : std::min(budget, byLength);
    }

    // Set before the checks below, so params keep the depth when they fail; 16-bit pixels count as
    // 5 bits x 3.
    switch (bits) {
    case 1: params.bitsPerSample = 1; params.samplesPerPixel = 1; break;
    case 4: params.bitsPerSample = 4; params.samplesPerPixel = 1; break;
    case 8: params.bitsPerSample = 8; params.samplesPerPixel = 1; break;
    case 16: params.bitsPerSample = 5; params.samplesPerPixel = 3; break;
    case 24: params.bitsPerSample = 8; params.samplesPerPixel = 3; break;
    case 32: params.bitsPerSample = 8; params.samplesPerPixel = 4; break;
    default: break;
    }

    if (h.width <= 0 || h.height <= 0) {
        progress.failInvalid("size " + std::to_string(h.width) + " x " + std::to_string(h.rawHeight));
        return;
    }
    if (h.height > std::numeric_limits<int>::max()) {
        progress.failTooLarge(sizeText(uint64_t(h.width), uint64_t(h.height)) + " pixels");
        return;
    }
    if (!dibLayoutSupported(bits, h.compression)) {
        failLayout(progress, bits, h.compression);
        return;
    }
    d.width = h.width;
    d.height = int(h.height);
    // Two positive int dimensions multiplied in 64 bits cannot overflow.
    const uint64_t pixels = uint64_t(d.width) * uint64_t(d.height);
    if (pixels > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(d.width), uint64_t(d.height)));
        return;
    }
    bool invert = false;
    const PixelFormat format = dibPixelFormat(d, params.nativePixelFormat, invert);
    const bool rle = params.bmpRle;
    // Memory needed in the chosen format, while the plausibility test sets the file's row bytes
    // against the budget.
    const uint64_t pictureBytes = rowLengthFor(d.width, format) * uint64_t(d.height);
    if (!dibDataPlausible(pictureBytes, pixels, rle, dibRowBytes(d.width, bits) * uint64_t(d.height), budget)) {
        progress.failTooLarge(sizeText(uint64_t(d.width), uint64_t(d.height)) + " pixels in " +
                              std::to_string(budget) + " bytes of data");
        return;
    }
    // A params-only read stops after every check, so it rejects the same files a full read would.
    if (paramsOnly)
        return;

    if (!allocateDibPicture(bmp, d, format)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(d.width), uint64_t(d.height)) + " pixels");
        return;
    }

    // Only 32-bit pixels can carry a fourth channel, and it is read only when alpha is not
    // ignored.
    Image* fourth = (bits == 32 && !ignoreAlpha) ? &bmp.alphaChannel() : nullptr;
    bool fourthAllZero = true;
    // A short stream keeps the rows read; a cancel has set `aborting` already.
    decodeDibRows(in, budget, d, invert, bmp, fourth, fourthAllZero, progress);
    if (fourth) {
        fourth->updateFull();
        // An all-zero fourth channel is taken as unused and dropped, as is one that full() reports
        // once updateFull has examined it.
        if (fourthAllZero || fourth->full())
            bmp.removeAlpha();
    }
}

// ---- writer -------------------------------------------------------------------------

// Run-length coding of one row of palette indices (4 or 8 bits per index).
class RleEncoder {
public:
    // Appends to the caller's vector. Runs of 2 to 255 equal indices become count-value pairs and
    // everything else becomes literal stretches; each row ends with 0,0 and end() adds the 0,1
    // end-of-bitmap marker.
    RleEncoder(bool fourBits, std::vector<uint8_t>& out) : m_four(fourBits), m_out(out) {}

    void row(const uint8_t* idx, size_t w)
    {
        size_t literal = 0;   // start of the pending literal stretch
        size_t p = 0;
        while (p < w) {
            if (p - literal > 255) {
                flush(idx + literal, p - literal);
                literal = p;
            }
            // A pixel that differs from the next one joins the literal stretch. For example,
            // indices 3,3,3,5 give bytes 03 03 01 05 00 00: a run of three 3s, then 5 as a
            // one-pixel run, then end of line.
            if (p + 1 >= w || idx[p] != idx[p + 1]) {
                ++p;
                continue;
            }
            flush(idx + literal, p - literal);
            size_t q = p + 2;
            while (q < w && idx[q] == idx[p] && q - p < 255)
                ++q;
            m_out.push_back(uint8_t(q - p));
            // At 4 bits the index fills both nibbles, so the run repeats a single index.
            m_out.push_back(m_four ? uint8_t(idx[p] << 4 | idx[p]) : idx[p]);
            p = q;
            literal = p;
        }
        flush(idx + literal, w - literal);
        m_out.push_back(0);   // end of line
        m_out.push_back(0);
    }
    void end()
    {
        m_out.push_back(0);
        m_out.push_back(1);
    }

private:
    void flush(const uint8_t* idx, size_t n)
    {
        while (n > 0) {
            const size_t k = std::min<size_t>(n, 255);
            piece(idx, k);
            idx += k;
            n -= k;
        }
    }
    // Literal mode needs at least three pixels, so stretches of one or two become short runs: at 4
    // bits a single pair packing both indices, at 8 bits one pair per pixel.
    void piece(const uint8_t* idx, size_t n)
    {
        if (m_four) {
            if (n == 1) {
                m_out.push_back(1);
                m_out.push_back(uint8_t(idx[0] << 4));
            } else if (n == 2) {
                m_out.push_back(2);
                m_out.push_back(uint8_t(idx[0] << 4 | idx[1]));
            } else {
                m_out.push_back(0);
                m_out.push_back(uint8_t(n));
                // Literal bytes are padded to an even count; 5 indices at 4 bits pack into 3 bytes
                // plus one zero.
                const size_t packed = (n + 1) / 2;
                for (size_t i = 0; i < packed; ++i) {
                    const uint8_t hi = idx[2 * i];
                    const uint8_t lo = 2 * i + 1 < n ? idx[2 * i + 1] : 0;
                    m_out.push_back(uint8_t(hi << 4 | lo));
                }
                if (packed & 1)
                    m_out.push_back(0);
            }
            return;
        }
        if (n <= 2) {
            for (size_t i = 0; i < n; ++i) {
                m_out.push_back(1);
                m_out.push_back(idx[i]);
            }
            return;
        }
        m_out.push_back(0);
        m_out.push_back(uint8_t(n));
        m_out.insert(m_out.end(), idx, idx + n);
        if (n & 1)
            m_out.push_back(0);
    }

    bool m_four;
    std::vector<uint8_t>& m_out;
};

// Palette indices of one row, one byte each.
class IndexMapper {
public:
    // The quantizer fills the caller's palette, which chooseBmpSource sizes to colours entries
    // beforehand.
    IndexMapper(const Image& picture, int colours, std::vector<Rgb>& palette)
        : m_picture(picture), m_quantizer(picture, colours, palette.data())
    {
        const PixelFormat f = picture.pixelFormat();
        if (f == PixelFormat::palette8 || f == PixelFormat::grey8) {
            // one quantizer look-up per source value, not per pixel
            for (int i = 0; i < 256; ++i) {
                Rgb c{uint8_t(i), uint8_t(i), uint8_t(i)};
                if (f == PixelFormat::palette8)
                    picture.readPalette(i, c);
                m_table[size_t(i)] = uint8_t(m_quantizer.colorIndex(c));
            }
            if (f == PixelFormat::palette8 && colours == 256)
                for (int i = 0; i < 256; ++i)
                    m_table[size_t(i)] = uint8_t(i);   // an 8-bit palette row is taken as it is
        }
    }
    void row(int y, uint8_t* idx) const
    {
        const uint8_t* s = m_picture.row(y);
        const int w = m_picture.width();
        // chooseBmpSource converts every format other than rgb24, palette8 and grey8 to rgb24, so
        // the table covers what remains.
        if (m_picture.pixelFormat() == PixelFormat::rgb24) {
            m_quantizer.mapRow(s, idx, w);
        } else {
            for (int x = 0; x < w; ++x)
                idx[x] = m_table[s[x]];
        }
    }

private:
    const Image& m_picture;
    Quantizer m_quantizer;
    std::array<uint8_t, 256> m_table{};
};

/// How the picture becomes BMP rows: depth, header, compression, the picture
/// the rows come from and its palette.
struct BmpPlan {
    int width = 0, height = 0;
    int bits = 24;
    bool core = false;                  // 12-byte header with 3-byte palette entries
    uint32_t headerSize = 40;
    bool rle = false;
    // Bytes per file row, padded as dibRowBytes gives.
    size_t fileRow = 0;
    Image copy;                         // the picture converted, when the rows need another format
    // May point at copy, so moving a plan after chooseBmpSource would leave it dangling.
    const Image* src = nullptr;
    std::vector<Rgb> palette;
    std::unique_ptr<IndexMapper> mapper;
    Rgb two[2] = {kBlackRGB, kWhiteRGB};   // 1-bit palette of a picture of at most two colours
    bool twoColourMap = false;
    const Image* alpha = nullptr;       // 32-bit rows: the alpha kept, if any
};

/// Depth, header and compression; false (with the reason given) when the
/// header cannot hold the size.
bool chooseBmpLayout(const Image& bmp, const CodecParams& params, BmpPlan& plan, ProgressRecord& progress)
{
    const int w = bmp.width(), h = bmp.height();
    plan.width = w;
    plan.height = h;
    // 1 or 4 bits per sample keep that depth. Other single-sample pictures become 8 bits, and the
    // rest 24 bits, or 32 when the picture has alpha.
    if (params.bitsPerSample == 1 || params.bitsPerSample == 4)
        plan.bits = params.bitsPerSample;
    else if (params.samplesPerPixel == 1)
        plan.bits = 8;
    else
        plan.bits = bmp.hasAlpha() ? 32 : 24;
    plan.core = params.bmpVersion == 2;
    // bmpVersion 2 writes the 12-byte core header and 3 writes the 64-byte one; any other value
    // gives 40 bytes.
    plan.headerSize = plan.core ? 12 : params.bmpVersion == 3 ? 64 : 40;
    // The core header's width and height fields are 16 bits wide.
    if (plan.core && (w > 0xFFFF || h > 0xFFFF)) {
        progress.failTooLarge(sizeText(uint64_t(w), uint64_t(h)) + " for a 12-byte header (65535 at most)");
        return false;
    }
    // Run-length coding needs an info header and 4 or 8 bits; otherwise bmpRle is ignored.
    plan.rle = params.bmpRle && !plan.core && (plan.bits == 4 || plan.bits == 8);
    plan.fileRow = size_t(dibRowBytes(w, plan.bits));
    if (params.bmpKeepAlpha && bmp.hasAlpha())
        plan.alpha = bmp.alphaIfAny();
    return true;
}

/// 1-bit rows: at most two distinct colours keep them as the palette, more
/// become black and white.
void chooseBilevelSource(const Image& bmp, BmpPlan& plan)
{
    // The default palette is black, white; bw1 input keeps it and is written as it stands.
    plan.palette = {kBlackRGB, kWhiteRGB};
    if (bmp.pixelFormat() == PixelFormat::bw1)
        return;
    const Image* rgb = &bmp;
    if (bmp.pixelFormat() != PixelFormat::rgb24) {
        copyAs(bmp, PixelFormat::rgb24, plan.copy);
        rgb = &plan.copy;
    }
    std::vector<Rgb> seen;
    // With more than two colours, the picture is reduced to bw1 in copy and written with the black
    // and white palette.
    if (!atMostTwoColours(*rgb, seen)) {
        copyAs(*rgb, PixelFormat::bw1, plan.copy);
        plan.src = &plan.copy;
        return;
    }
    // One colour gives a palette of that colour twice. No colours keeps black first and puts white
    // second.
    if (!seen.empty())
        plan.two[0] = seen[0];
    plan.two[1] = seen.size() == 2 ? seen[1] : seen.size() == 1 ? seen[0] : kWhiteRGB;
    plan.palette = {plan.two[0], plan.two[1]};
    plan.twoColourMap = true;
    plan.src = rgb;
}

/// The picture the rows come from, and the palette with its index mapping.
void chooseBmpSource(const Image& bmp, BmpPlan& plan)
{
    const PixelFormat f = bmp.pixelFormat();
    plan.src = &bmp;
    // IndexMapper needs rgb24, palette8 or grey8 rows, so any other format is converted to rgb24
    // first.
    if (plan.bits == 4 || plan.bits == 8) {
        if (f != PixelFormat::rgb24 && f != PixelFormat::palette8 && f != PixelFormat::grey8) {
            copyAs(bmp, PixelFormat::rgb24, plan.copy);
            plan.src = &plan.copy;
        }
        // Exactly 16 or 256 entries, filled by the quantizer.
        plan.palette.assign(size_t(1) << plan.bits, Rgb{});
        plan.mapper = std::make_unique<IndexMapper>(*plan.src, 1 << plan.bits, plan.palette);
    } else if (plan.bits == 1) {
        chooseBilevelSource(bmp, plan);
    } else if (f != PixelFormat::rgb24) {
        copyAs(bmp, PixelFormat::rgb24, plan.copy);
        plan.src = &plan.copy;
    }
}

/// Run-length coded rows, bottom row first; false when cancelled.
bool encodeBmpRle(const BmpPlan& plan, ProgressRecord& progress, std::vector<uint8_t>& encoded)
{
    // Encodes every row before any header is written, bottom row first to match the positive
    // height in the header.
    const int w = plan.width, h = plan.height;
    std::vector<uint8_t> indices(static_cast<size_t>(w));
    RleEncoder enc(plan.bits == 4, encoded);
    progress.scale = 100.0 / h;
    for (int i = 0; i < h; ++i) {
        if (progress.cancelled())
            return false;
        // Percent done; row 50 of 200 reports 25.
        progress.report(int(int64_t(i) * 100 / h));
        plan.mapper->row(h - 1 - i, indices.data());
        enc.row(indices.data(), size_t(w));
    }
    enc.end();
    return true;
}

/// File header, info header and palette.
bool writeBmpHeaders(OutStream& out, const BmpPlan& plan, const CodecParams& params, uint64_t dataOffset,
                     uint64_t dataSize)
{
    const int w = plan.width, h = plan.height, bits = plan.bits;
    std::vector<uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    // File size, then the two reserved 16-bit fields as one zero, then the pixel data offset.
    put32(head, uint32_t(dataOffset + dataSize));
    put32(head, 0);
    put32(head, uint32_t(dataOffset));
    bool ok = out.write(head.data(), head.size());
    if (plan.core) {
        head.clear();
        put32(head, 12);
        put16(head, uint32_t(w));
        put16(head, uint32_t(h));
        put16(head, 1);
        put16(head, uint32_t(bits));
        ok = ok && out.write(head.data(), head.size());
    } else {
        const uint32_t compression = plan.rle ? (bits == 4 ? kCompressionRle4 : kCompressionRle8) : kCompressionNone;
        const uint32_t used = bits <= 8 ? (1u << bits) : 0;
        const uint32_t important = bits <= 8 ? (1u << bits) : bits == 24 ? (1u << 24) : 1;
        // sizeImage gets the data size for uncompressed rows too.
        ok = ok && writeDibInfoHeader(out, plan.headerSize, w, h, bits, compression, uint32_t(dataSize),
                                      pelsPerMeterFromDpi(params.dpiX), pelsPerMeterFromDpi(params.dpiY),
                                      used, important);
    }
    head.clear();
    for (const Rgb& c : plan.palette) {
        head.push_back(c.b);
        head.push_back(c.g);
        head.push_back(c.r);
        if (!plan.core)
            head.push_back(0);
    }
    // An empty palette (16, 24 and 32 bits) writes nothing.
    return ok && (head.empty() || out.write(head.data(), head.size()));
}

/// Uncompressed row `y` in file layout.
void fillBmpRow(const BmpPlan& plan, int y, std::vector<uint8_t>& line, std::vector<uint8_t>& indices)
{
    const int w = plan.width;
    uint8_t* d = line.data();
    switch (plan.bits) {
    case 1:
        // Bits start at zero (palette index 0), and a pixel matching the second colour sets its
        // bit, most significant first. When both colours are equal the loop never runs, so every
        // pixel is index 0.
        if (plan.twoColourMap) {
            std::fill(line.begin(), line.end(), uint8_t(0));
            const uint8_t* s = plan.src->row(y);
            for (int x = 0; x < w && !(plan.two[0] == plan.two[1]); ++x, s += 3)
                if (Rgb{s[0], s[1], s[2]} == plan.two[1])
                    d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
            // The copy is capped at the shorter of the file row and the picture row; any file-row
            // bytes past it stay zero.
            std::memcpy(d, plan.src->row(y), std::min(plan.fileRow, plan.src->rowLength()));
        }
        break;
    case 4:
        plan.mapper->row(y, indices.data());
        // Two indices per byte with the left pixel in the high nibble; the line is cleared first
        // because bits are ORed in.
        std::fill(line.begin(), line.end(), uint8_t(0));
        for (int x = 0; x < w; ++x)
            d[x >> 1] |= (x & 1) ? indices[size_t(x)] : uint8_t(indices[size_t(x)] << 4);
        break;
    case 8:
        // Writes w index bytes straight into line, whose padding bytes stay zero from its
        // creation.
        plan.mapper->row(y, d);
        break;
    case 24:
        std::memcpy(d, plan.src->row(y), size_t(w) * 3);
        break;
    case 32:
        packBgra(plan.src->row(y), plan.alpha ? plan.alpha->row(y) : nullptr, d, w);
        break;
    default:
        break;
    }
}

/// Writes the headers and rows the plan describes. Run-length coded rows are
/// built first, so the sizes are known before the headers are written (the
/// output need not be seekable).
void emitBmp(OutStream& out, const BmpPlan& plan, const CodecParams& params, ProgressRecord& progress)
{
    std::vector<uint8_t> encoded;
    // A cancel during encoding returns before any byte reaches the output.
    if (plan.rle && !encodeBmpRle(plan, progress, encoded))
        return;
    const int w = plan.width, h = plan.height;
    const uint64_t dataSize = plan.rle ? encoded.size() : uint64_t(plan.fileRow) * uint64_t(h);
    const uint32_t entryBytes = plan.core ? 3 : 4;
    // For example, a 40-byte header with 256 entries gives 14 + 40 + 1024 = 1078.
    const uint64_t dataOffset = 14 + plan.headerSize + plan.palette.size() * entryBytes;
    if (dataOffset + dataSize > 0xFFFFFFFFull) {   // the size fields are 32-bit
        progress.failTooLarge(std::to_string(dataOffset + dataSize) + " bytes, more than a BMP file holds (4 GiB)");
        return;
    }
    if (!writeBmpHeaders(out, plan, params, dataOffset, dataSize)) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    if (plan.rle) {
        if (!out.write(encoded.data(), encoded.size()))
            progress.fail(IoError::io, "write failed");
        return;
    }

    out.reserveMore(size_t(dataSize));
    std::vector<uint8_t> line(plan.fileRow, 0), indices(plan.bits == 4 ? size_t(w) : 0);
    // Rows go bottom first, matching the positive height. A cancel stops without an error and
    // leaves the bytes already written.
    for (int i = 0; i < h; ++i) {
        if (progress.cancelled())
            return;
        progress.report(int(int64_t(i) * 100 / h));
        fillBmpRow(plan, h - 1 - i, line, indices);
        if (!out.write(line.data(), plan.fileRow)) {
            progress.fail(IoError::io, "write failed");
            return;
        }
    }
}

}  // namespace

void readBmpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress)
{
    // Always passes dataLength 0, so the length comes from the file header or the stream; alpha is
    // ignored unless bmpKeepAlpha is set.
    readBmp(in, bmp, params, paramsOnly, progress, params.bmpMissingFileHeader, 0, !params.bmpKeepAlpha);
}

void writeBmpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    BmpPlan plan;
    if (!chooseBmpLayout(bmp, params, plan, progress))
        return;
    chooseBmpSource(bmp, plan);
    // params.colorMap takes the palette actually written, so the caller sees the colours used.
    if (!plan.palette.empty())
        params.colorMap = plan.palette;
    emitBmp(out, plan, params, progress);
}

}  // namespace brimvale
