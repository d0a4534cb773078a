/*
 * Reads and writes PCX pictures, and DCX files that hold several PCX pages behind a table of
 * offsets. readPcxStream checks the 128-byte header and works out the layout and palette, taking
 * the palette from the header or, for 8 bits in one plane, from the file's last 768 bytes.
 * PcxSource then hands it whole decoded plane rows, which become PixelFormat::bw1 or
 * PixelFormat::rgb24 rows. Writing runs choosePcxPlan (depth, source picture, quantizer), then
 * emitPcx, which writes pcxHeader, passes each row through fillPlane and encodePlaneRow, and ends
 * with the 256-colour tail. readDcxStream parses the table with readDcxTable and reads one page
 * through a WindowInStream; insertDcxPage rebuilds a whole DCX file in memory with a new page
 * spliced in.
 */
#include "formats/pcx.h"
#include "formats/byte_order.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/writer_support.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

// Pixel data starts right after this fixed header; the 8-bit reader seeks back to base + 128 after
// fetching the palette.
constexpr size_t kHeaderSize = 128;
// 256 colours of three bytes, stored at the very end of an 8-bit single-plane file.
constexpr size_t kPaletteSize = 768;
// Written by emitPcx before the 256-colour palette; the reader does not test it and only leaves
// its byte out of the pixel data.
constexpr uint8_t kPaletteMarker = 12;
// A run-length pair of bytes stands for at most 63 bytes.
constexpr uint64_t kMaxRun = 63;

// The first little-endian 32-bit word of a DCX file, before its offset table.
constexpr uint32_t kDcxSignature = 987654321;
// readDcxTable reads at most this many offsets, and insertDcxPage refuses to build a file with
// more pages.
constexpr int kDcxMaxPages = 1024;

constexpr Rgb kBlackRGB{0, 0, 0};
constexpr Rgb kWhiteRGB{255, 255, 255};

// Bytes of the encoded scan lines; a run may carry on into the next line.
class PcxSource {
public:
    // The budget caps how many bytes are taken from the stream, so decoding cannot run into the
    // palette tail; with `rle` false every byte is a literal.
    PcxSource(InStream& in, int64_t budget, bool rle) : m_in(in), m_left(budget), m_rle(rle) {}

    // Fills exactly n bytes. A run that does not fit stays in m_count and m_value for the next
    // call: with 3 bytes left, the pair 0xC5 0x07 writes three 7s and carries two. False when the
    // stream or budget ends first.
    bool line(uint8_t* dst, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            if (m_count > 0) {
                const size_t k = std::min<size_t>(m_count, n - i);
                std::memset(dst + i, m_value, k);
                m_count -= unsigned(k);
                i += k;
                continue;
            }
            const int b = next();
            if (b < 0)
                return false;
            // A byte from 0xC0 up is a count in its low six bits (0 to 63) for the byte that
            // follows; 0xC0 gives an empty run, and the loop simply reads on.
            if (m_rle && b >= 0xC0) {
                const int v = next();
                if (v < 0)
                    return false;
                m_count = unsigned(b & 0x3F);
                m_value = uint8_t(v);
            } else {
                // Raw data, or a byte below 0xC0, stands for itself.
                dst[i++] = uint8_t(b);
            }
        }
        return true;
    }

private:
    // Refills the 4096-byte buffer without asking for more than the budget left; -1 once the
    // budget is spent or the stream gives nothing more.
    int next()
    {
        if (m_pos == m_end) {
            const size_t want = size_t(std::min<int64_t>(m_left, int64_t(sizeof m_buf)));
            // A spent budget skips the read altogether, so nothing past the data end is consumed.
            m_end = want ? m_in.read(m_buf, want) : 0;
            m_left -= int64_t(m_end);
            m_pos = 0;
            if (m_end == 0)
                return -1;
        }
        return m_buf[m_pos++];
    }

    InStream& m_in;
    // Bytes the source may still read; INT64_MAX when the stream size is unknown.
    int64_t m_left;
    bool m_rle;
    uint8_t m_buf[4096];
    size_t m_pos = 0, m_end = 0;
    // Bytes of the current run not yet written out, all equal to m_value.
    unsigned m_count = 0;
    uint8_t m_value = 0;
};

// A window [base, base + length) of another stream, seen as a stream of its own.
class WindowInStream final : public InStream {
public:
    // Positions are relative to `base`. read() does not seek, so the underlying stream must
    // already stand at base + position; readDcxStream ensures this with seek(0).
    WindowInStream(InStream& in, int64_t base, int64_t length) : m_in(in), m_base(base), m_length(length) {}

    size_t read(void* dst, size_t n) override
    {
        // Asks for at most what is left in the window, never a negative amount.
        const size_t take = size_t(std::min<int64_t>(int64_t(n), std::max<int64_t>(0, m_length - m_pos)));
        const size_t got = take ? m_in.read(dst, take) : 0;
        m_pos += int64_t(got);
        return got;
    }
    int64_t remaining() const override { return m_length - m_pos; }
    int64_t position() const override { return m_pos; }
    int64_t size() const override { return m_length; }
    // Only positions inside [0, length] are accepted, and the window's position moves only when
    // the underlying seek succeeds.
    bool seek(int64_t pos) override
    {
        if (pos < 0 || pos > m_length || !m_in.seek(m_base + pos))
            return false;
        m_pos = pos;
        return true;
    }

private:
    InStream& m_in;
    int64_t m_base;
    int64_t m_length;
    int64_t m_pos = 0;
};

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// Page offsets of a multi-page file, up to the first 0; false without the
// signature or with an offset past the end, with the reason in `why`.
bool readDcxTable(InStream& in, int64_t size, std::vector<uint32_t>& offsets, std::string* why = nullptr)
{
    // The stream marks a short read as exhausted, so this is checked after reading.
    const uint32_t signature = in.u32le();
    if (in.exhausted()) {
        if (why)
            *why = "truncated at byte " + std::to_string(std::max<int64_t>(in.position(), 0));
        return false;
    }
    if (signature != kDcxSignature) {
        if (why)
            *why = "invalid signature " + std::to_string(signature) + " (not a DCX file)";
        return false;
    }
    // A table without a 0 terminator stops after kDcxMaxPages entries.
    for (int i = 0; i < kDcxMaxPages; ++i) {
        const uint32_t offset = in.u32le();
        // A 0 entry or a table cut short ends the list without an error; an empty list still
        // returns true, and callers decide what that means.
        if (offset == 0 || in.exhausted())
            break;
        // A negative size (unknown length) skips the bound check. Offsets count from the
        // signature's first byte, as `size` does.
        if (size >= 0 && int64_t(offset) >= size) {
            if (why)
                *why = "invalid offset " + std::to_string(offset) + " of page " + std::to_string(i + 1) + " (the file has " +
                       std::to_string(size) + " bytes)";
            return false;
        }
        offsets.push_back(offset);
    }
    return true;
}

// Codes one plane row on its own, so runs never cross rows or planes. A run of 2 to 63 bytes, or a
// single byte of 0xC0 or more (which alone would read as a count), becomes the pair 0xC0 + length,
// value. For example 05 05 05 C8 gives C3 05 C1 C8.
void encodePlaneRow(const uint8_t* p, size_t n, bool rle, std::vector<uint8_t>& out)
{
    if (!rle) {
        out.insert(out.end(), p, p + n);
        return;
    }
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < kMaxRun && p[i + run] == p[i])
            ++run;
        if (run >= 2 || p[i] >= 0xC0) {
            out.push_back(uint8_t(0xC0 + run));
            out.push_back(p[i]);
        } else {
            out.push_back(p[i]);
        }
        i += run;
    }
}

}  // namespace

void readPcxStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // Sizes count from where the picture starts, so a PCX embedded in a larger stream (a DCX page
    // window) works; -1 when the stream cannot tell.
    const int64_t base = in.position();
    const int64_t size = base >= 0 && in.size() >= 0 ? in.size() - base : -1;
    uint8_t h[kHeaderSize];
    if (!in.readExact(h, kHeaderSize)) {
        progress.failTruncated(in.position());
        return;
    }
    if (h[0] != 10) {
        progress.failInvalid("manufacturer " + std::to_string(h[0]) + " (not 10)");
        return;
    }
    // Encoding 0 is raw, 1 run-length.
    if (h[2] > 1) {
        progress.failUnsupported("encoding " + std::to_string(h[2]));
        return;
    }
    if (h[3] > 8) {
        progress.failInvalid("bits per pixel " + std::to_string(h[3]));
        return;
    }
    const bool rle = h[2] == 1;
    const int bits = h[3];
    const int planes = h[65];
    // The window is inclusive: xmin 0 and xmax 639 give 640 pixels.
    const int xmin = le16(h + 4), ymin = le16(h + 6), xmax = le16(h + 8), ymax = le16(h + 10);
    // Bytes per row of each plane, padding included.
    const size_t bytesPerLine = le16(h + 66);
    const int w = xmax - xmin + 1, ht = ymax - ymin + 1;
    // Layouts: packed 1, 2, 4, 8 bits; 1-bit planes forming an index; 8-bit colour planes.
    const bool packed = planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8);
    // Bit k of a pixel's palette index comes from plane k.
    const bool bitPlanes = bits == 1 && planes >= 2 && planes <= 4;
    // Pixels are taken from the first three planes (red, green, blue); a fourth plane is read with
    // the row but does not reach the picture.
    const bool colourPlanes = bits == 8 && (planes == 3 || planes == 4);
    if (w <= 0 || ht <= 0) {
        progress.failInvalid("window " + std::to_string(xmin) + "," + std::to_string(ymin) + " to " +
                             std::to_string(xmax) + "," + std::to_string(ymax));
        return;
    }
    if (!(packed || bitPlanes || colourPlanes)) {
        progress.failUnsupported(std::to_string(bits) + " bits per pixel in " + std::to_string(planes) +
                                 (planes == 1 ? " plane" : " planes"));
        return;
    }
    // Each plane row must hold w * bits bits in whole bytes: 10 pixels of 1 bit need at least 2
    // bytes.
    if (bytesPerLine < (size_t(w) * size_t(bits) + 7) / 8) {
        progress.failInvalid("bytes per line " + std::to_string(bytesPerLine) + " for " + std::to_string(w) +
                             " pixels of " + std::to_string(bits) + (bits == 1 ? " bit" : " bits"));
        return;
    }
    params.width = w;
    params.height = ht;
    params.setImageCount(1);
    const int dpiX = le16(h + 12), dpiY = le16(h + 14);
    // A zero in either field sends both to kDefaultDpi, so the aspect of a half-filled pair is not
    // kept.
    params.setDpiX(dpiX && dpiY ? dpiX : kDefaultDpi);
    params.setDpiY(dpiX && dpiY ? dpiY : kDefaultDpi);
    params.bitsPerSample = bits;
    params.samplesPerPixel = planes;
    params.pcxVersion = h[1];

    // Colours: the 256 at the end for 8 bits in one plane, else the header's 16.
    std::vector<Rgb> palette(16);
    // Header bytes 16 to 63 hold 16 colours as red, green, blue; the initializer lists each
    // triple's bytes in reverse.
    for (int i = 0; i < 16; ++i)
        palette[size_t(i)] = Rgb{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
    int64_t dataEnd = size;
    // The palette sits at the end, so it is read first by seeking, then the stream is put back at
    // the pixel data; this needs a stream of known size.
    if (packed && bits == 8) {
        uint8_t raw[kPaletteSize];
        if (size < 0) {
            progress.failUnsupported("8-bit picture in a stream that cannot seek to its palette");
            return;
        }
        if (size < int64_t(kHeaderSize + kPaletteSize) || !in.seek(base + size - int64_t(kPaletteSize)) ||
            !in.readExact(raw, kPaletteSize) || !in.seek(base + int64_t(kHeaderSize))) {
            progress.failTruncated(base + size);   // no room for the palette at the end
            return;
        }
        palette.resize(256);
        for (int i = 0; i < 256; ++i)
            palette[size_t(i)] = Rgb{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
        // Pixel data ends before the marker and palette, so runs cannot eat into them.
        dataEnd = size - int64_t(kPaletteSize) - 1;   // the marker byte
        params.colorMap = palette;
    } else if (bitPlanes || (packed && bits < 8)) {
        // The palette is cut to the indices the layout can form: 2 for one bit, 4 for 2 bits, 16
        // for 4 bits or for 1 bit in 4 planes.
        const int indexBits = bits * planes;
        palette.resize(size_t(1) << indexBits);
        // Four 1-bit planes are reported as one 4-bit index sample.
        if (bitPlanes && planes == 4) {
            params.bitsPerSample = 4;
            params.samplesPerPixel = 1;
        }
        params.colorMap = palette;
    } else {
        // Three or four 8-bit planes carry colour directly, with no palette.
        params.colorMap.clear();
    }
    if (paramsOnly)
        return;

    const uint64_t pixels = uint64_t(w) * uint64_t(ht);
    // Bytes the rows decode to, all planes together.
    const uint64_t decoded = uint64_t(bytesPerLine) * uint64_t(planes) * uint64_t(ht);
    // Bytes available between the header and the data end; unlimited when the size is unknown.
    const int64_t budget = dataEnd >= 0 ? dataEnd - int64_t(kHeaderSize) : INT64_MAX;
    if (pixels > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(w), uint64_t(ht)));
        return;
    }
    // A budget of -1 comes from a file exactly one byte too short for header, marker and palette.
    // Raw data must hold every row outright.
    if (budget < 0 || (dataEnd >= 0 && !rle && decoded > uint64_t(budget))) {
        progress.failTruncated(base + dataEnd);   // the rows cannot all be there
        return;
    }
    // Each input byte accounts for at most 63 output bytes, so a header claiming more is rejected
    // before allocating: 1000 bytes allow at most 63000.
    if (dataEnd >= 0 && decoded > uint64_t(budget) * kMaxRun) {
        progress.failTooLarge(sizeText(uint64_t(w), uint64_t(ht)) + " pixels in " + std::to_string(budget) +
                              " bytes of run-length data");
        return;
    }
    const bool oneBit = packed && bits == 1;
    // Only one bit in one plane stays 1-bit; every other layout is expanded to three bytes per
    // pixel, blue first.
    if (!bmp.allocate(w, ht, oneBit ? PixelFormat::bw1 : PixelFormat::rgb24)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(ht)) + " pixels");
        return;
    }
    PcxSource src(in, budget, rle);
    // One row of every plane, one after another, each bytesPerLine long.
    std::vector<uint8_t> line(bytesPerLine * size_t(planes));
    progress.scale = 100.0 / ht;
    for (int y = 0; y < ht; ++y) {
        if (progress.cancelled())
            return;
        if (!src.line(line.data(), line.size())) {
            progress.failTruncated(in.position());
            return;
        }
        uint8_t* dst = bmp.row(y);
        if (oneBit) {
            // 1-bit rows are copied as they are; the padding bytes past (w + 7) / 8 are dropped.
            std::memcpy(dst, line.data(), (size_t(w) + 7) / 8);
            progress.rowDone(y);
            continue;
        }
        for (int x = 0; x < w; ++x) {
            Rgb c;
            if (colourPlanes) {
                // Plane 0 is red, 1 green, 2 blue; the picture stores blue first.
                c = Rgb{line[2 * bytesPerLine + size_t(x)], line[bytesPerLine + size_t(x)], line[size_t(x)]};
            } else if (bitPlanes) {
                int index = 0;
                for (int k = 0; k < planes; ++k)
                    index |= ((line[size_t(k) * bytesPerLine + size_t(x) / 8] >> (7 - (x & 7))) & 1) << k;
                c = palette[size_t(index)];
            } else {
                // Pixels run from the high bits: with 2 bits, x = 5 starts at bit 10, so byte 1,
                // shift 8 - 2 - 2 = 4, mask 3.
                const size_t bit = size_t(x) * size_t(bits);
                const int shift = 8 - bits - int(bit & 7);
                c = palette[size_t((line[bit / 8] >> shift) & ((1 << bits) - 1))];
            }
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
        }
        progress.rowDone(y);
    }
}

namespace {

/// How the picture becomes PCX planes: depth, the picture the rows come
/// from and its palette.
struct PcxPlan {
    int width = 0, height = 0;
    // 1, 4, 8 or 24; 24 is written as three 8-bit planes.
    int depth = 1;
    int planes = 1;
    size_t bpl = 0;                        // bytes per plane row, even
    Image copy;                            // the picture converted, when the rows need another format
    // The rows' source: the caller's picture or `copy`; it must outlive emitPcx.
    const Image* src = nullptr;
    Rgb two[2] = {kBlackRGB, kWhiteRGB};   // 1-bit header palette
    bool twoColour = false;                // 1-bit rows come from a picture of at most two colours
    // Filled by the Quantizer built on `src`; its first 16 go to the header at depth 4, all 256 to
    // the tail at depth 8.
    std::vector<Rgb> palette;
    // Maps source rows to palette indices for depths 4 and 8 only.
    std::unique_ptr<Quantizer> quantizer;
};

/// 1-bit rows: a picture of at most two colours keeps them in the header
/// palette, others become black and white. False when a copy could not be made.
bool chooseBilevelSource(const Image& bmp, PcxPlan& plan)
{
    plan.src = &bmp;
    // A 1-bit picture is written from its own rows.
    if (bmp.pixelFormat() == PixelFormat::bw1)
        return true;
    const Image* look = &bmp;
    if (bmp.pixelFormat() != PixelFormat::rgb24) {
        copyAs(bmp, PixelFormat::rgb24, plan.copy);
        look = &plan.copy;
    }
    std::vector<Rgb> seen;
    // More than two colours: the picture is converted to black and white and the header keeps
    // black and white.
    if (!atMostTwoColours(*look, seen)) {
        plan.src = &plan.copy;
        return copyAs(bmp, PixelFormat::bw1, plan.copy);
    }
    // No colours seen keeps the default black and white; one colour fills both entries, and
    // fillPlane then writes only 0 bits.
    if (!seen.empty())
        plan.two[0] = seen[0];
    if (seen.size() == 2)
        plan.two[1] = seen[1];
    else if (seen.size() == 1)
        plan.two[1] = plan.two[0];
    // Tells fillPlane to compare three-byte pixels with two[1] instead of copying 1-bit rows.
    plan.twoColour = true;
    plan.src = look;
    return true;
}

/// Depth, planes, source and palette; false (with the reason given) when a
/// copy could not be made.
bool choosePcxPlan(const Image& bmp, const CodecParams& params, PcxPlan& plan, ProgressRecord& progress)
{
    const int w = bmp.width(), ht = bmp.height();
    plan.width = w;
    plan.height = ht;
    // Samples past three (alpha) are left out of the depth.
    const int samples = std::min(params.samplesPerPixel, 3);
    // The depth is the next size up from bitsPerSample * samples: 8 x 1 gives 8, 2 x 1 gives 4, 8
    // x 3 gives 24; bitsPerSample 1 keeps depth 1 whatever the samples.
    if (params.bitsPerSample != 1) {
        const int total = params.bitsPerSample * samples;
        plan.depth = total <= 4 ? 4 : total <= 8 ? 8 : 24;
    }
    plan.src = &bmp;
    bool ok = true;
    if (plan.depth == 1)
        ok = chooseBilevelSource(bmp, plan);
    else if (bmp.pixelFormat() != PixelFormat::rgb24) {
        plan.src = &plan.copy;
        ok = copyAs(bmp, PixelFormat::rgb24, plan.copy);
    }
    if (!ok) {
        progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(w), uint64_t(ht)) + " picture");
        return false;
    }
    // The Quantizer fills `palette` with 16 or 256 colours chosen from `src`.
    if (plan.depth == 4 || plan.depth == 8) {
        plan.palette.resize(size_t(1) << plan.depth);
        plan.quantizer = std::make_unique<Quantizer>(*plan.src, int(plan.palette.size()), plan.palette.data());
    }
    plan.planes = plan.depth == 24 ? 3 : 1;
    // Bytes per plane row, rounded up to even: 13 pixels at depth 4 give 7, then 8.
    plan.bpl = plan.depth == 1 ? (size_t(w) + 7) / 8 : plan.depth == 4 ? (size_t(w) + 1) / 2 : size_t(w);
    plan.bpl += plan.bpl & 1;
    return true;
}

std::vector<uint8_t> pcxHeader(const PcxPlan& plan, const CodecParams& params)
{
    const int depth = plan.depth;
    std::vector<uint8_t> head(kHeaderSize, 0);
    head[0] = 10;
    // xmin and ymin stay 0, so xmax and ymax are width - 1 and height - 1.
    head[1] = params.pcxVersion;
    head[2] = params.pcxRle ? 1 : 0;
    // 24-bit is 8 bits per sample in three planes.
    head[3] = uint8_t(depth == 24 ? 8 : depth);
    auto set16 = [&](size_t at, uint32_t v) {
        head[at] = uint8_t(v);
        head[at + 1] = uint8_t(v >> 8);
    };
    set16(8, uint32_t(plan.width - 1));
    set16(10, uint32_t(plan.height - 1));
    // Resolutions are clamped to what 16 bits hold.
    set16(12, uint32_t(std::clamp(params.dpiX, 0, 0xFFFF)));
    set16(14, uint32_t(std::clamp(params.dpiY, 0, 0xFFFF)));
    // Depth 1 puts its two colours in the header, depth 4 its 16 palette entries; depths 8 and 24
    // leave the header palette zero.
    const Rgb* headColours = depth == 1 ? plan.two : depth == 4 ? plan.palette.data() : nullptr;
    for (int i = 0; headColours && i < (depth == 1 ? 2 : 16); ++i) {
        head[16 + 3 * size_t(i)] = headColours[i].r;
        head[17 + 3 * size_t(i)] = headColours[i].g;
        head[18 + 3 * size_t(i)] = headColours[i].b;
    }
    head[65] = uint8_t(plan.planes);
    set16(66, uint32_t(plan.bpl));
    // 1 for indexed depths, 0 for 24-bit.
    set16(68, depth == 24 ? 0 : 1);
    return head;
}

/// Plane `k` of source row `s`, unpacked, into `plane` (cleared first).
void fillPlane(const PcxPlan& plan, const uint8_t* s, int k, std::vector<uint8_t>& plane, std::vector<uint8_t>& indices)
{
    const int w = plan.width;
    // Cleared so the bit and nibble ORs below start from zero and the padding bytes stay 0.
    std::fill(plane.begin(), plane.end(), uint8_t(0));
    switch (plan.depth) {
    case 1:
        if (plan.twoColour) {
            for (int x = 0; x < w; ++x)
                if (Rgb{s[3 * x], s[3 * x + 1], s[3 * x + 2]} == plan.two[1] && !(plan.two[0] == plan.two[1]))
                    plane[size_t(x) / 8] |= uint8_t(0x80 >> (x & 7));
        } else {
            std::memcpy(plane.data(), s, (size_t(w) + 7) / 8);
            if (const int tail = w & 7)
                plane[size_t(w) / 8] &= uint8_t(0xFF00 >> tail);
        }
        break;
    case 4:
        plan.quantizer->mapRow(s, indices.data(), w);
        for (int x = 0; x < w; ++x)
            plane[size_t(x) / 2] |= uint8_t((x & 1) ? indices[size_t(x)] : indices[size_t(x)] << 4);
        break;
    case 8:
        plan.quantizer->mapRow(s, plane.data(), w);
        break;
    default:   // red, green, blue planes
        // Plane 0 takes red from s[2], plane 1 green, plane 2 blue from s[0].
        for (int x = 0; x < w; ++x)
            plane[size_t(x)] = s[3 * x + 2 - k];
        break;
    }
}

/// Writes the header, rows and 256-colour palette the plan describes.
void emitPcx(OutStream& out, const PcxPlan& plan, const CodecParams& params, ProgressRecord& progress)
{
    const std::vector<uint8_t> head = pcxHeader(plan, params);
    if (!out.write(head.data(), head.size())) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    // `encoded` gathers every plane of one row so a row is one write; `indices` is scratch for
    // depth 4.
    std::vector<uint8_t> plane(plan.bpl), encoded, indices(static_cast<size_t>(plan.width));
    progress.scale = 100.0 / plan.height;
    for (int y = 0; y < plan.height; ++y) {
        if (progress.cancelled())
            return;
        const uint8_t* s = plan.src->row(y);
        encoded.clear();
        for (int k = 0; k < plan.planes; ++k) {
            fillPlane(plan, s, k, plane, indices);
            // Each plane row is run-length coded on its own, so no run crosses into the next
            // plane.
            encodePlaneRow(plane.data(), plan.bpl, params.pcxRle, encoded);
        }
        if (!out.write(encoded.data(), encoded.size())) {
            progress.fail(IoError::io, "write failed");
            return;
        }
        progress.rowDone(y);
    }
    // Only depth 8 has the tail: marker, then 256 colours as red, green, blue; a cancelled write
    // leaves it out.
    if (plan.depth == 8 && !progress.cancelled()) {
        std::vector<uint8_t> tail;
        tail.push_back(kPaletteMarker);
        for (const Rgb& c : plan.palette) {
            tail.push_back(c.r);
            tail.push_back(c.g);
            tail.push_back(c.b);
        }
        if (!out.write(tail.data(), tail.size()))
            progress.fail(IoError::io, "write failed");
    }
}

}  // namespace

void writePcxStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    // 16-bit header fields: xmax, ymax and the even bytes per line.
    if (bmp.width() > 0xFFFE || bmp.height() > 0x10000) {
        progress.failTooLarge(sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) +
                              ", PCX allows at most 65534 x 65536");
        return;
    }
    // The plan owns any converted copy and the quantizer, so it lives across emitPcx.
    PcxPlan plan;
    if (choosePcxPlan(bmp, params, plan, progress))
        emitPcx(out, plan, params, progress);
}

void readDcxStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    const int64_t base = in.position();
    const int64_t size = base >= 0 && in.size() >= 0 ? in.size() - base : -1;
    std::vector<uint32_t> offsets;
    // A page is located by seeking, so the stream must report its size.
    if (size < 0) {
        progress.failUnsupported("DCX file in a stream that cannot seek");
        return;
    }
    std::string why;
    if (!readDcxTable(in, size, offsets, &why)) {
        // A reason text beginning with "truncated" maps to the truncated error; this depends on
        // readDcxTable's wording.
        progress.fail(why.rfind("truncated", 0) == 0 ? IoError::truncated : IoError::invalid, why);
        return;
    }
    if (offsets.empty()) {
        progress.failInvalid("page table (no pages)");
        return;
    }
    const int count = int(offsets.size());
    // The index is clamped to the pages there are and stored back.
    const int index = std::clamp(params.dcxImageIndex, 0, count - 1);
    params.setImageIndex(index);
    const uint32_t start = offsets[size_t(index)];
    // A page runs to the smallest offset above its start, else the file end, so the table need not
    // be sorted: with offsets 4108, 900, 2000, the page at 900 ends at 2000.
    int64_t end = size;
    for (uint32_t o : offsets)
        if (o > start)
            end = std::min<int64_t>(end, o);
    WindowInStream page(in, base + start, end - start);
    // Puts the underlying stream at the page's first byte, which WindowInStream::read relies on.
    if (!page.seek(0)) {
        progress.failInvalid("offset " + std::to_string(start) + " of page " + std::to_string(index + 1));
        return;
    }
    readPcxStream(page, bmp, params, paramsOnly, progress);
    // Set after the read, which sets the count to 1 for the single PCX.
    params.setImageCount(count);
}

bool insertDcxPage(std::vector<uint8_t>& file, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    std::vector<uint32_t> offsets;
    if (!file.empty()) {
        // The existing file is parsed from memory; any fault, truncation included, is reported as
        // invalid.
        MemoryInStream in(file.data(), file.size());
        std::string why;
        if (!readDcxTable(in, int64_t(file.size()), offsets, &why)) {
            progress.fail(IoError::invalid, "the existing DCX file: " + why);
            return false;
        }
    }
    MemoryOutStream page;
    // The new page is encoded to memory first; the function stops when progress reports cancelled
    // afterwards.
    writePcxStream(page, bmp, params, progress);
    if (progress.cancelled())
        return false;

    // Each existing page runs to the nearest larger offset or the end.
    std::vector<std::vector<uint8_t>> pages;
    // Existing pages are cut out with the same end rule as readDcxStream, then re-laid end to end.
    for (uint32_t start : offsets) {
        size_t end = file.size();
        for (uint32_t o : offsets)
            if (o > start)
                end = std::min<size_t>(end, o);
        pages.emplace_back(file.begin() + long(start), file.begin() + long(end));
    }
    // Clamped to 0..page count, so an index equal to the count appends.
    const size_t at = size_t(std::clamp(params.dcxImageIndex, 0, int(pages.size())));
    pages.insert(pages.begin() + long(at), std::move(page.bytes()));
    if (pages.size() > size_t(kDcxMaxPages)) {
        progress.failTooLarge("more than " + std::to_string(kDcxMaxPages) + " DCX pages");
        return false;
    }

    std::vector<uint8_t> out;
    put32(out, kDcxSignature);
    // Old pages, the new page and the terminating 0: an empty file gives two entries and its page
    // at byte 12.
    const size_t tableEntries = offsets.size() + 2;
    size_t next = 4 + 4 * tableEntries;
    for (const auto& p : pages) {
        put32(out, uint32_t(next));
        next += p.size();
    }
    // Every offset must fit 32 bits.
    if (next > 0xFFFFFFFFu) {
        progress.failTooLarge(std::to_string(next) + " bytes, more than a DCX file holds (4 GiB)");
        return false;
    }
    put32(out, 0);
    for (const auto& p : pages)
        out.insert(out.end(), p.begin(), p.end());
    // `file` is replaced only once everything succeeded.
    file = std::move(out);
    return true;
}

void writeDcxStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    // Starting from an empty file gives a one-page DCX.
    std::vector<uint8_t> file;
    if (insertDcxPage(file, bmp, params, progress) && !out.write(file.data(), file.size()))
        progress.fail(IoError::io, "write failed");
}

int dcxPageCount(InStream& in)
{
    // Counts from the current position; the stream is left after the table.
    const int64_t size = in.position() >= 0 && in.size() >= 0 ? in.size() - in.position() : -1;
    std::vector<uint32_t> offsets;
    return readDcxTable(in, size, offsets) ? int(offsets.size()) : 0;
}

}  // namespace brimvale
