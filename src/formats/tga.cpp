/*
 * Reads and writes Targa pictures. The reader parses and checks the 18-byte header, then reads the
 * image id and colour map. It takes the optional extension area through the footer, then seeks
 * back to the pixel data. `PixelSource` undoes run-length packets into one file row at a time, and
 * each row becomes rgb24, grey8 or bw1 pixels plus an optional alpha channel. The writer first
 * fixes a `TgaPlan` (depth, palette, compression), then `emitTga` writes the header, the rows
 * (packed by `encodeRow` when compressed) and an extension area whose offset comes from the byte
 * count kept by `CountingOut`.
 */
#include "formats/tga.h"
#include "formats/byte_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "formats/writer_support.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

constexpr size_t kHeaderSize = 18;
// Footer layout as read and written here: the extension offset (4 bytes), a second 4-byte field
// written as zero, then the 18-byte signature at offset 8, 26 bytes in all.
constexpr size_t kFooterSize = 26;
// The extension area's first 16-bit field holds its own size; the reader rejects areas declaring
// less than this, and the writer emits exactly this many bytes.
constexpr size_t kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";   // with its zero byte: 18 bytes
// A run-length packet of 1 + pixel bytes describes at most 128 pixels.
constexpr uint64_t kMaxPixelsPerPacket = 128;

// The fixed header fields, read from their byte offsets with 16-bit values little-endian.
struct TgaHeader {
    uint8_t idLength = 0;
    uint8_t mapType = 0;
    uint8_t imageType = 0;
    uint16_t mapFirst = 0;
    uint16_t mapLength = 0;
    uint8_t mapEntryBits = 0;
    uint16_t xOrigin = 0, yOrigin = 0;
    uint16_t width = 0, height = 0;
    uint8_t depth = 0;
    uint8_t descriptor = 0;

    void parse(const uint8_t* p)
    {
        idLength = p[0];
        mapType = p[1];
        imageType = p[2];
        mapFirst = le16(p + 3);
        mapLength = le16(p + 5);
        mapEntryBits = p[7];
        xOrigin = le16(p + 8);
        yOrigin = le16(p + 10);
        width = le16(p + 12);
        height = le16(p + 14);
        depth = p[16];
        descriptor = p[17];
    }
    bool plausible() const { return problem().empty(); }
    /// What makes the header implausible; empty when nothing does.
    std::string problem() const
    {
        // Clearing bit 3 folds the run-length types onto their raw ones: 10 gives base 2 and
        // passes, while 0 or 4 fails.
        const int base = imageType & ~8;
        if (base < 1 || base > 3 || imageType > 11)
            return "image type " + std::to_string(imageType);
        if (mapType > 1)
            return "colour map type " + std::to_string(mapType);
        if (width == 0 || height == 0)
            return "size " + std::to_string(width) + " x " + std::to_string(height);
        // Only a coarse filter; readTgaStream then checks which of these depths the image type
        // allows.
        if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
            return "pixel depth " + std::to_string(depth);
        return {};
    }
};

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// Widens 5 bits to 8 by repeating the top bits below: 31 gives 255, 0 gives 0, 16 gives 128 | 4 =
// 132.
inline uint8_t fiveToEight(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }

// Pixels in file order, raw or run-length; runs may cross rows.
class PixelSource {
public:
    // `bytesPerPixel` is the unit of a packet; for 1- and 4-bit rows the caller passes 1 and
    // counts bytes.
    PixelSource(InStream& in, int bytesPerPixel, bool rle) : m_in(in), m_bpp(size_t(bytesPerPixel)), m_rle(rle) {}

    /// Pixels of the current packet not yet handed out.
    unsigned pending() const { return m_left; }

    // Raw data is read straight through. For run-length data the head byte's low 7 bits give the
    // count minus one (1..128 pixels), and its top bit picks a run. For example, 0x83 repeats the
    // next pixel 4 times, while 0x02 is followed by 3 literal pixels.
    bool row(uint8_t* dst, size_t pixels)
    {
        if (!m_rle)
            return m_in.readExact(dst, pixels * m_bpp);
        while (pixels > 0) {
            if (m_left == 0) {
                uint8_t head;
                if (!m_in.readExact(&head, 1))
                    return false;
                m_left = (head & 0x7F) + 1u;
                m_run = head & 0x80;
                // A run's pixel is read once and copied for each pixel it covers; its depth is at
                // most 4 bytes, which `m_pixel` holds.
                if (m_run && !m_in.readExact(m_pixel, m_bpp))
                    return false;
            }
            const size_t n = std::min<size_t>(pixels, m_left);
            if (m_run) {
                for (size_t i = 0; i < n; ++i, dst += m_bpp)
                    std::memcpy(dst, m_pixel, m_bpp);
            } else {
                if (!m_in.readExact(dst, n * m_bpp))
                    return false;
                dst += n * m_bpp;
            }
            // Whatever is left of the packet stays in `m_left` for the next call, so one packet
            // can span rows.
            m_left -= unsigned(n);
            pixels -= n;
        }
        return true;
    }

private:
    InStream& m_in;
    size_t m_bpp;
    bool m_rle;
    // Pixels left in the current packet; zero means the next call reads a new head byte.
    unsigned m_left = 0;
    bool m_run = false;
    uint8_t m_pixel[4] = {};
};

// `base` is where the header starts and `size` the byte count from there. Any check that fails
// leaves the fields untouched, since an extension area is optional.
void readExtension(InStream& in, int64_t base, int64_t size, CodecParams& params)
{
    uint8_t foot[kFooterSize];
    if (size < int64_t(kHeaderSize + kFooterSize) || !in.seek(base + size - int64_t(kFooterSize)) ||
        !in.readExact(foot, kFooterSize) || std::memcmp(foot + 8, kSignature, sizeof kSignature) != 0)
        return;
    const uint32_t offset = le32(foot);
    uint8_t ext[kExtensionSize];
    // The area must start after the header and end before the footer. For example, with size 1000
    // the footer is at 974, so the offset can be at most 479.
    if (offset < kHeaderSize || int64_t(offset) + int64_t(kExtensionSize) > size - int64_t(kFooterSize) ||
        !in.seek(base + offset) || !in.readExact(ext, kExtensionSize) || le16(ext) < kExtensionSize)
        return;
    // The date stamp: six 16-bit values at 367 (month, day, year, hour, minute, second), taken as
    // local time.
    const uint8_t* d = ext + 367;
    const int month = le16(d), day = le16(d + 2), year = le16(d + 4);
    const int hour = le16(d + 6), minute = le16(d + 8), second = le16(d + 10);
    // Out-of-range values drop only the date; a zero day, as written for an unknown date, is
    // rejected here.
    if (day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60 && month >= 1 && month <= 12) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // -1 lets mktime decide whether daylight saving applies.
        t.tm_isdst = -1;
        const std::time_t stamp = std::mktime(&t);
        if (stamp != std::time_t(-1))
            params.tgaDate = stamp;
    }
    // A 41-byte text field, cut at its first zero byte or after 41 bytes.
    params.tgaImageName.assign(reinterpret_cast<const char*>(ext + 379), strnlen(reinterpret_cast<const char*>(ext + 379), 41));
    params.tgaBackground = Rgb{ext[473], ext[472], ext[471]};
    // Aspect ratio and gamma are stored as numerator and denominator; a zero in either part means
    // no value, which also avoids a division by zero. For example, 15000 over 10000 gives 1.5.
    if (le16(ext + 474) && le16(ext + 476))
        params.tgaAspectRatio = double(le16(ext + 474)) / le16(ext + 476);
    if (le16(ext + 478) && le16(ext + 480))
        params.tgaGamma = double(le16(ext + 478)) / le16(ext + 480);
}

// Does nothing for files without a map. Entries take (bits + 7) / 8 bytes: 15 and 16 bits give 2,
// 24 gives 3, 32 gives 4. Only 32-bit entries carry alpha; all others stay opaque.
bool readColorMap(InStream& in, const TgaHeader& h, std::vector<Rgb>& map, std::vector<uint8_t>& mapAlpha)
{
    if (!h.mapType)
        return true;
    const int bits = h.mapEntryBits;
    if (bits != 15 && bits != 16 && bits != 24 && bits != 32)
        return false;
    const size_t entry = size_t(bits + 7) / 8;
    std::vector<uint8_t> raw(size_t(h.mapLength) * entry);
    if (!raw.empty() && !in.readExact(raw.data(), raw.size()))
        return false;
    map.resize(h.mapLength);
    mapAlpha.assign(h.mapLength, 255);
    for (size_t i = 0; i < map.size(); ++i) {
        const uint8_t* p = raw.data() + i * entry;
        if (entry == 2) {
            const unsigned v = le16(p);
            // 16-bit entries unpack as three 5-bit fields from the low bits up; the top bit is
            // ignored.
            map[i] = Rgb{fiveToEight(v & 31), fiveToEight((v >> 5) & 31), fiveToEight((v >> 10) & 31)};
        } else {
            map[i] = Rgb{p[0], p[1], p[2]};
            if (entry == 4)
                mapAlpha[i] = p[3];
        }
    }
    return true;
}

// ---- writer helpers ----

class CountingOut {
public:
    // Counts from the header's first byte, so the count is a file offset relative to where
    // readExtension's `base` will be.
    explicit CountingOut(OutStream& out) : m_out(out) {}
    bool write(const std::vector<uint8_t>& v) { return write(v.data(), v.size()); }
    bool write(const uint8_t* p, size_t n)
    {
        // The count grows before the write is attempted.
        m_count += n;
        return n == 0 || m_out.write(p, n);
    }
    size_t count() const { return m_count; }

private:
    OutStream& m_out;
    size_t m_count = 0;
};

// Always writes exactly `width` bytes and keeps the last one zero. With width 41, a 50-character
// text keeps 40 characters plus the zero; a short text is padded with zeros.
void putText(std::vector<uint8_t>& v, const std::string& s, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        v.push_back(i < s.size() && i + 1 < width ? uint8_t(s[i]) : 0);
}

// Run packets for 2..128 equal pixels, raw packets of up to 128 others.
void encodeRow(const uint8_t* p, size_t pixels, size_t bpp, std::vector<uint8_t>& out)
{
    // Holds one row's packets only; runs never cross rows, although the reader would accept them.
    out.clear();
    auto same = [&](size_t a, size_t b) { return std::memcmp(p + a * bpp, p + b * bpp, bpp) == 0; };
    size_t i = 0;
    while (i < pixels) {
        size_t run = 1;
        while (i + run < pixels && run < 128 && same(i, i + run))
            ++run;
        if (run >= 2) {
            // Run header 0x80 + count - 1, then a single pixel: 5 equal pixels become 0x84 and one
            // pixel.
            out.push_back(uint8_t(0x80 + run - 1));
            out.insert(out.end(), p + i * bpp, p + (i + 1) * bpp);
            i += run;
            continue;
        }
        size_t n = 1;
        // A raw packet stops before any pair of equal pixels so that the pair can open a run. For
        // A B C C this gives raw 0x01 A B, then run 0x81 C.
        while (i + n < pixels && n < 128 && !(i + n + 1 < pixels && same(i + n, i + n + 1)))
            ++n;
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), p + i * bpp, p + (i + n) * bpp);
        i += n;
    }
}

}  // namespace

// Consumes the first 18 bytes and does not seek back.
bool tgaHeaderTest(InStream& in)
{
    uint8_t raw[kHeaderSize];
    if (!in.readExact(raw, kHeaderSize))
        return false;
    TgaHeader h;
    h.parse(raw);
    return h.plausible();
}

void readTgaStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    const int64_t base = in.position();
    // -1 when the length or position is unknown; this skips the extension area and the size checks
    // below.
    const int64_t size = in.size() >= 0 && base >= 0 ? in.size() - base : -1;
    uint8_t raw[kHeaderSize];
    TgaHeader h;
    if (!in.readExact(raw, kHeaderSize)) {
        progress.failTruncated(in.position());
        return;
    }
    h.parse(raw);
    if (const std::string why = h.problem(); !why.empty()) {
        progress.failInvalid(why);
        return;
    }
    const int type = h.imageType & 7;
    const bool rle = h.imageType & 8;
    const int d = h.depth;
    // Depths each image type can hold.
    const bool depthOk = type == 1   ? (d == 8 || d == 4 || d == 16) && h.mapType == 1
                         : type == 2 ? (d == 16 || d == 24 || d == 32)
                                     : (d == 1 || d == 8 || d == 16);
    // Run-length data with 1 or 4 bits is refused because packed rows are read as bytes, not
    // pixels; type 11 at depth 1 fails here, for example.
    if (!depthOk || (rle && d < 8)) {
        if (type == 1 && h.mapType != 1)
            progress.failInvalid("colour map type " + std::to_string(h.mapType) + " for a colour-mapped image");
        else
            progress.failUnsupported(std::to_string(d) + " bits per pixel in image type " + std::to_string(h.imageType));
        return;
    }
    std::vector<uint8_t> id(h.idLength);
    std::vector<Rgb> map;
    std::vector<uint8_t> mapAlpha;
    if (!id.empty() && !in.readExact(id.data(), id.size())) {
        progress.failTruncated(in.position());
        return;
    }
    // Checked here so that a false result from readColorMap afterwards can only mean short data.
    if (h.mapType && h.mapEntryBits != 15 && h.mapEntryBits != 16 && h.mapEntryBits != 24 && h.mapEntryBits != 32) {
        progress.failInvalid("colour map entry size " + std::to_string(h.mapEntryBits));
        return;
    }
    if (!readColorMap(in, h, map, mapAlpha)) {
        progress.failTruncated(in.position());
        return;
    }
    const int64_t dataStart = in.position();
    // The id field is cut at its first zero byte.
    params.tgaImageId.assign(id.begin(), std::find(id.begin(), id.end(), uint8_t(0)));
    params.tgaXPos = h.xOrigin;
    params.tgaYPos = h.yOrigin;
    params.tgaGrayLevel = type == 3;
    params.colorMap = map;
    params.width = h.width;
    params.height = h.height;
    params.setDpi(kDefaultDpi);
    params.setImageCount(1);
    switch (d) {
    case 1: params.bitsPerSample = 1, params.samplesPerPixel = 1; break;
    case 4: params.bitsPerSample = 4, params.samplesPerPixel = 1; break;
    case 8: params.bitsPerSample = 8, params.samplesPerPixel = 1; break;
    // A 16-bit grey pixel is a level and an alpha byte; a 16-bit colour pixel is three 5-bit
    // fields.
    case 16:
        if (type == 3)
            params.bitsPerSample = 8, params.samplesPerPixel = 2;
        else
            params.bitsPerSample = 5, params.samplesPerPixel = 3;
        break;
    case 24: params.bitsPerSample = 8, params.samplesPerPixel = 3; break;
    // The depth checks above leave only 32 bits for this case.
    default: params.bitsPerSample = 8, params.samplesPerPixel = 4; break;
    }
    if (size >= 0 && base >= 0) {
        readExtension(in, base, size, params);
        // readExtension moves the stream, so the pixel data is found again here.
        in.seek(dataStart);
    }
    if (paramsOnly)
        return;

    const int w = h.width, ht = h.height;
    // For a 10-pixel row, this gives 5 bytes at depth 4, 2 at depth 1 and 30 at depth 24.
    const size_t bpp = d >= 8 ? size_t(d) / 8 : 0;
    const size_t packedRow = d < 8 ? (size_t(w) * size_t(d) + 7) / 8 : size_t(w) * bpp;
    const uint64_t pixels = uint64_t(w) * ht;
    if (pixels > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(w), uint64_t(ht)));
        return;
    }
    if (size >= 0) {
        // Counts everything after the colour map to the end, extension and footer included, so it
        // is an upper bound on the pixel data.
        const uint64_t left = uint64_t(std::max<int64_t>(0, size - (dataStart - base)));
        // Each byte of run-length data can describe at most 128 pixels, so 100 bytes cap the
        // picture at 12800 pixels; a 200 x 100 picture fails before any allocation.
        if (rle && pixels > left * kMaxPixelsPerPacket) {
            progress.failTooLarge(sizeText(uint64_t(w), uint64_t(ht)) + " pixels in " + std::to_string(left) +
                                  " bytes of run-length data");
            return;
        }
        // Raw rows need exactly `packedRow` bytes each: 100 pixels at 24 bits and 50 rows need
        // 15000 bytes.
        if (!rle && packedRow * ht > left) {
            progress.failTruncated(base + size);   // the rows cannot all be there
            return;
        }
    }
    const bool grey = type == 3;
    PixelFormat format = PixelFormat::rgb24;
    if (d == 1)
        format = PixelFormat::bw1;
    else if (grey && d == 8 && params.nativePixelFormat)
        format = PixelFormat::grey8;
    if (!bmp.allocate(w, ht, format)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(ht)) + " pixels");
        return;
    }
    // 32-bit and grey+alpha pixels carry alpha, and so do 32-bit map entries.
    const bool withAlpha = d == 32 || (grey && d == 16) || (type == 1 && h.mapEntryBits == 32);
    Image* alpha = withAlpha ? &bmp.alphaChannel() : nullptr;
    int minAlpha = 255, maxAlpha = 0;

    // Map entry of an index; outside the map: the black, opaque entry added last.
    const int mapEntries = int(map.size());
    auto entryAt = [&](int index) {
        // With mapFirst 16, index 20 gives entry 4, and index 3 gives the black entry.
        const int at = index - h.mapFirst;
        return size_t(at >= 0 && at < mapEntries ? at : mapEntries);
    };
    // Added after `mapEntries` was taken, so `entryAt` lands on this entry for every index outside
    // the map.
    map.push_back(Rgb{});
    mapAlpha.push_back(255);
    Rgb lut[256];
    uint8_t lutAlpha[256];
    // All 256 byte values are resolved once; 16-bit indices go through entryAt for each pixel
    // instead.
    if (type == 1)
        for (int i = 0; i < 256; ++i) {
            lut[i] = map[entryAt(i)];
            lutAlpha[i] = mapAlpha[entryAt(i)];
        }
    // Without bit 0x20 rows come bottom-up, so the first file row fills the last image row.
    const bool topDown = h.descriptor & 0x20;
    const bool rightToLeft = h.descriptor & 0x10;
    // Packed rows of 1 and 4 bits come as bytes (never run-length).
    PixelSource src(in, d < 8 ? 1 : int(bpp), rle);
    std::vector<uint8_t> line(packedRow);
    progress.scale = 100.0 / ht;
    for (int fy = 0; fy < ht; ++fy) {
        if (progress.cancelled())
            return;
        // Packed depths are read as `packedRow` bytes, others as `w` pixels.
        if (!src.row(line.data(), d < 8 ? packedRow : size_t(w))) {
            progress.failTruncated(in.position());
            return;
        }
        const int y = topDown ? fy : ht - 1 - fy;
        uint8_t* dst = bmp.row(y);
        if (format == PixelFormat::bw1) {
            // 1-bit rows are copied byte for byte, with their bit order unchanged.
            std::memcpy(dst, line.data(), packedRow);
            progress.rowDone(fy);
            continue;
        }
        uint8_t* a = alpha ? alpha->row(y) : nullptr;
        for (int fx = 0; fx < w; ++fx) {
            const int x = rightToLeft ? w - 1 - fx : fx;
            const uint8_t* p = line.data() + size_t(fx) * bpp;
            Rgb c;
            switch (d) {
            case 4: {
                const uint8_t byte = line[size_t(fx) / 2];
                // The high nibble comes first: byte 0xA3 gives index 10 at an even x and 3 at an
                // odd x.
                const int index = (fx & 1) ? (byte & 15) : (byte >> 4);
                c = lut[index];
                if (a)
                    a[x] = lutAlpha[index];
                break;
            }
            case 8:
                // `a` is set for 8-bit pixels only when the map has 32-bit entries.
                c = type == 1 ? lut[p[0]] : Rgb{p[0], p[0], p[0]};
                if (a)
                    a[x] = lutAlpha[p[0]];
                break;
            case 16:
                if (grey) {
                    c = Rgb{p[0], p[0], p[0]};
                    // `a` is never null here because withAlpha covers 16-bit grey.
                    a[x] = p[1];
                } else if (type == 1) {
                    const size_t at = entryAt(le16(p));
                    c = map[at];
                    if (a)
                        a[x] = mapAlpha[at];
                } else {
                    const unsigned v = le16(p);
                    c = Rgb{fiveToEight(v & 31), fiveToEight((v >> 5) & 31), fiveToEight((v >> 10) & 31)};
                }
                break;
            case 24:
                c = Rgb{p[0], p[1], p[2]};
                break;
            default:
                c = Rgb{p[0], p[1], p[2]};
                // Only 32-bit pixels reach this case, and withAlpha guarantees `a`.
                a[x] = p[3];
                break;
            }
            if (format == PixelFormat::grey8) {
                // The three channels of a grey level are equal, so any one of them serves.
                dst[x] = c.b;
            } else {
                dst[3 * x] = c.b;
                dst[3 * x + 1] = c.g;
                dst[3 * x + 2] = c.r;
            }
            if (a) {
                // Tracked so that the alpha channel can be dropped below when it says nothing.
                minAlpha = std::min<int>(minAlpha, a[x]);
                maxAlpha = std::max<int>(maxAlpha, a[x]);
            }
        }
        progress.rowDone(fy);
    }
    // A packet running past the last pixel marks a malformed file.
    if (src.pending()) {
        progress.failInvalid("run-length packet running " + std::to_string(src.pending()) + " pixels past the last row");
        return;
    }
    // A fully opaque mask says nothing; an all-zero one comes from writers
    // that leave the fourth byte unused.
    if (alpha && (minAlpha == 255 || maxAlpha == 0))
        bmp.removeAlpha();
}

namespace {

/// How the picture becomes Targa rows: depth, colour map or grey levels,
/// compression and the picture the rows come from.
struct TgaPlan {
    int width = 0, height = 0;
    // 24 unless chooseTgaPlan picks a single-sample depth or 32 bits for alpha.
    int depth = 24;
    bool greyOut = false;                  // 8-bit grey levels instead of a colour map
    bool mapped = false;
    bool rle = false;
    Image copy;                            // the picture converted, when the rows need another format
    const Image* src = nullptr;
    const Image* alpha = nullptr;          // 32-bit rows: the picture's alpha, if any
    std::vector<Rgb> palette;
    std::unique_ptr<Quantizer> quantizer;
    std::array<uint8_t, 256> greyLut{};    // palette index -> grey level

    // 0 for packed depths; rows at those depths are never run-length coded.
    size_t bytesPerPixel() const { return depth >= 8 ? size_t(depth) / 8 : 0; }
    size_t rowBytes() const
    {
        // For a width of 10, this gives 2 bytes at 1 bit, 5 at 4 bits and 30 at 24 bits.
        return depth == 1 ? (size_t(width) + 7) / 8 : depth == 4 ? (size_t(width) + 1) / 2 : size_t(width) * bytesPerPixel();
    }
};

/// Fills the plan (and turns compression off where Targa has none); false,
/// with the reason given, when a copy could not be made.
bool chooseTgaPlan(const Image& bmp, CodecParams& params, TgaPlan& plan, ProgressRecord& progress)
{
    plan.width = bmp.width();
    plan.height = bmp.height();
    // One sample of another size, such as 16 bits, falls through to 24.
    if (params.samplesPerPixel == 1 && (params.bitsPerSample == 1 || params.bitsPerSample == 4 || params.bitsPerSample == 8))
        plan.depth = params.bitsPerSample;
    else if (params.samplesPerPixel != 1 && bmp.hasAlpha())
        plan.depth = 32;
    const int depth = plan.depth;
    plan.greyOut = depth == 8 && params.tgaGrayLevel;
    plan.mapped = depth == 4 || (depth == 8 && !plan.greyOut);
    // Written back into params, so the caller sees that these depths were stored uncompressed;
    // run-length rows therefore use 8 or 24 bits only.
    if (depth == 1 || depth == 4 || depth == 32)
        params.tgaCompressed = false;
    plan.rle = params.tgaCompressed;

    plan.src = &bmp;
    // 1-bit rows come from bw1 and every other depth from rgb24, through a converted copy when the
    // picture differs.
    const PixelFormat wanted = depth == 1 ? PixelFormat::bw1 : PixelFormat::rgb24;
    if (bmp.pixelFormat() != wanted) {
        if (!copyAs(bmp, wanted, plan.copy)) {
            progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(plan.width), uint64_t(plan.height)) +
                                  " picture");
            return false;
        }
        plan.src = &plan.copy;
    }
    if (depth == 4 || depth == 8) {
        // 16 entries for 4 bits, 256 for 8.
        plan.palette.resize(size_t(1) << depth);
        plan.quantizer = std::make_unique<Quantizer>(*plan.src, int(plan.palette.size()), plan.palette.data());
        // Only the 4-bit palette is reported back through params.colorMap.
        if (depth == 4)
            params.colorMap = plan.palette;
    }
    // Grey output quantizes to 256 colours, then replaces each index with the grey of its palette
    // colour.
    if (plan.greyOut)
        for (size_t i = 0; i < plan.palette.size(); ++i)
            plan.greyLut[i] = greyOf(plan.palette[i].r, plan.palette[i].g, plan.palette[i].b);
    if (depth == 32)
        plan.alpha = bmp.alphaIfAny();
    return true;
}

/// Header, image id and colour map.
std::vector<uint8_t> tgaHeader(const TgaPlan& plan, const CodecParams& params)
{
    // Cut to 254 bytes so that the id plus its zero still fits the 8-bit length written next; an
    // empty id still writes one zero byte.
    const std::string id = params.tgaImageId.substr(0, 254);
    std::vector<uint8_t> head;
    head.push_back(uint8_t(id.size() + 1));
    head.push_back(plan.mapped ? 1 : 0);
    // Type 1 is mapped, 3 is 1-bit or grey, 2 is true colour; run-length adds 8, so compressed
    // 24-bit becomes 10.
    const int baseType = plan.mapped ? 1 : (plan.depth == 1 || plan.greyOut) ? 3 : 2;
    head.push_back(uint8_t(baseType + (plan.rle ? 8 : 0)));
    put16(head, 0);
    // Maps always start at entry 0 with 24-bit entries, 16 or 256 of them.
    put16(head, plan.mapped ? uint32_t(plan.palette.size()) : 0);
    head.push_back(plan.mapped ? 24 : 0);
    put16(head, uint32_t(params.tgaXPos));
    put16(head, uint32_t(params.tgaYPos));
    put16(head, uint32_t(plan.width));
    put16(head, uint32_t(plan.height));
    head.push_back(uint8_t(plan.depth));
    // 0x20 marks rows as top-down, matching emitTga, which writes row 0 first; the 8 in 0x28
    // counts the alpha bits of 32-bit pixels.
    head.push_back(plan.depth == 32 ? 0x28 : 0x20);
    head.insert(head.end(), id.begin(), id.end());
    head.push_back(0);
    if (plan.mapped)
        for (const Rgb& c : plan.palette) {
            head.push_back(c.b);
            head.push_back(c.g);
            head.push_back(c.r);
        }
    return head;
}

/// Row `y` in file layout, before run-length coding.
void fillTgaRow(const TgaPlan& plan, int y, std::vector<uint8_t>& line, std::vector<uint8_t>& indices)
{
    const int w = plan.width;
    const uint8_t* s = plan.src->row(y);
    switch (plan.depth) {
    case 1:
    case 24:
        // bw1 and rgb24 source rows already have the file layout.
        std::memcpy(line.data(), s, plan.rowBytes());
        break;
    case 4:
        // Zeroed first because the nibbles are ORed in.
        std::fill(line.begin(), line.end(), uint8_t(0));
        plan.quantizer->mapRow(s, indices.data(), w);
        for (int x = 0; x < w; ++x)
            line[size_t(x) / 2] |= uint8_t((x & 1) ? indices[size_t(x)] : indices[size_t(x)] << 4);
        break;
    case 8:
        plan.quantizer->mapRow(s, line.data(), w);
        if (plan.greyOut)
            for (int x = 0; x < w; ++x)
                line[size_t(x)] = plan.greyLut[line[size_t(x)]];
        break;
    default:
        // With no alpha row, packBgra receives null.
        packBgra(s, plan.alpha ? plan.alpha->row(y) : nullptr, line.data(), w);
        break;
    }
}

/// The extension area, which ends the file with the footer pointing at it.
std::vector<uint8_t> tgaExtension(const CodecParams& params, size_t extensionOffset)
{
    std::vector<uint8_t> ext;
    put16(ext, kExtensionSize);
    putText(ext, params.tgaAuthor, 41);
    // Padding up to offset 367, where readExtension looks for the date.
    ext.resize(ext.size() + 324, 0);
    std::time_t stamp = params.tgaDate;
    std::tm t{};
    if (!localtime_r(&stamp, &t))
        t = std::tm{};
    for (int v : {t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec})
        put16(ext, uint32_t(v));
    putText(ext, params.tgaImageName, 41);
    // Padding up to offset 470; byte 470 stays zero and the colour fills 471 to 473, where
    // readExtension reads it back.
    ext.resize(ext.size() + 6 + 41 + 3, 0);
    ext.push_back(0);
    ext.push_back(params.tgaBackground.r);
    ext.push_back(params.tgaBackground.g);
    ext.push_back(params.tgaBackground.b);
    // Scaled to ten-thousandths and truncated: 1.5 becomes 15000 over 10000. A zero value stays
    // zero, which the reader treats as absent.
    put16(ext, uint32_t(std::trunc(params.tgaAspectRatio * 10000)));
    put16(ext, 10000);
    put16(ext, uint32_t(std::trunc(params.tgaGamma * 10000)));
    put16(ext, 10000);
    // Brings the area to exactly 495 bytes; the footer follows.
    ext.resize(ext.size() + 12, 0);
    ext.push_back(0);
    put32(ext, uint32_t(extensionOffset));
    put32(ext, 0);
    ext.insert(ext.end(), kSignature, kSignature + sizeof kSignature);
    return ext;
}

/// Writes the header, rows and extension area the plan describes.
void emitTga(OutStream& out, const TgaPlan& plan, const CodecParams& params, ProgressRecord& progress)
{
    // Rows go out top-down, y from 0, as the descriptor in tgaHeader promises.
    CountingOut sink(out);
    if (!sink.write(tgaHeader(plan, params))) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    // `indices` is only used for 4-bit rows.
    std::vector<uint8_t> line(plan.rowBytes()), packed, indices(static_cast<size_t>(plan.width));
    progress.scale = 100.0 / plan.height;
    for (int y = 0; y < plan.height; ++y) {
        // Cancelling stops before the extension area and footer are written.
        if (progress.cancelled())
            return;
        fillTgaRow(plan, y, line, indices);
        bool ok;
        if (plan.rle) {
            // Compression survives chooseTgaPlan only for 8 and 24 bits, so bytesPerPixel is never
            // 0 here.
            encodeRow(line.data(), size_t(plan.width), plan.bytesPerPixel(), packed);
            ok = sink.write(packed);
        } else {
            ok = sink.write(line);
        }
        if (!ok) {
            progress.fail(IoError::io, "write failed");
            return;
        }
        progress.rowDone(y);
    }
    // The count at this point, header plus all rows, is where the extension area begins.
    if (!sink.write(tgaExtension(params, sink.count())))
        progress.fail(IoError::io, "write failed");
}

}  // namespace

void writeTgaStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    // Targa stores width and height in 16 bits.
    if (bmp.width() > 0xFFFF || bmp.height() > 0xFFFF) {
        progress.failTooLarge(sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) +
                              ", Targa allows at most 65535 x 65535");
        return;
    }
    TgaPlan plan;
    // A failed plan has already reported its reason.
    if (chooseTgaPlan(bmp, params, plan, progress))
        emitTga(out, plan, params, progress);
}

}  // namespace brimvale
