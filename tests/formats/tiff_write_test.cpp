/*
 * Tests the TIFF writer by writing pictures in many layouts, parsing each result with a small
 * little-endian directory reader of its own, and checking the tags, the byte layout and the
 * pixels. parseTiff fills a Tiff with the raw bytes and one Page per directory in chain order.
 * Each Page maps a tag to a Field whose values are widened to 32 bits, and stripData joins a
 * page's strips using tags 273 and 279. The table-driven suite builds a source Image for each Case
 * and writes it with paramsOf. It compares the result with our own reader, and with libtiff's
 * tools and ImageMagick when those programs are found. The remaining tests pin down the writer's
 * choices, the PackBits and LZW coders, failure handling and page insertion into existing files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "format_test_support.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Path of ImageMagick's convert program, checked with haveProgram before the layouts test uses it
// as a peer.
constexpr const char* kMagick = "/usr/bin/convert-im6.q16";

// ---- a small little-endian TIFF directory reader, independent of the codec -------------

struct Field {
    // TIFF field type code as stored; typeSize gives its byte width. Only types 2 (ASCII), 3
    // (SHORT), 4 (LONG) and 5 (RATIONAL) are decoded below, so other types leave values and text
    // empty.
    uint16_t type = 0;
    uint32_t count = 0;
    // When the data fits in four bytes this is the entry's own value slot at entry + 8; otherwise
    // it is the offset stored in that slot.
    uint32_t position = 0;           // where the value bytes start
    std::vector<uint32_t> values;    // SHORT, LONG; RATIONAL as numerator, denominator pairs
    std::string text;                // ASCII without the terminating zero
};

// One image file directory: its own offset, the tags in the order they appear, and the decoded
// fields keyed by tag. A repeated tag replaces the earlier field in the map but is listed twice in
// order.
struct Page {
    uint32_t offset = 0;
    std::vector<uint16_t> order;     // tags in file order
    std::map<uint16_t, Field> fields;
    bool has(uint16_t tag) const { return fields.count(tag) != 0; }
    // Returns the i-th decoded value, or 0xDEADBEEF when the tag is absent or has too few values,
    // so a missing tag fails the EXPECT_EQ checks without reading past a vector.
    uint32_t value(uint16_t tag, size_t i = 0) const
    {
        const auto it = fields.find(tag);
        return it == fields.end() || i >= it->second.values.size() ? 0xDEADBEEF : it->second.values[i];
    }
    // Unlike value, this goes through map::at and throws when the tag is absent; gtest reports the
    // exception as a failure of the running test.
    const std::vector<uint32_t>& values(uint16_t tag) const { return fields.at(tag).values; }
};

// A parsed file: the whole buffer is kept so strips and out-of-line values can be read by offset,
// and pages follow the directory chain.
struct Tiff {
    std::vector<uint8_t> bytes;
    std::vector<Page> pages;

    /// The strips of page `p` one after another.
    std::vector<uint8_t> stripData(size_t p = 0) const
    {
        std::vector<uint8_t> out;
        const Page& page = pages.at(p);
        // Tags 273 and 279 are StripOffsets and StripByteCounts in the TIFF standard, and values()
        // throws if either one is missing.
        const auto& offsets = page.values(273);
        const auto& counts = page.values(279);
        // Pairs offsets with counts up to the shorter list and skips any strip whose end lies past
        // the buffer; the sum is taken in 64 bits so a large offset plus count cannot wrap. A
        // damaged page therefore gives short data instead of a read out of range.
        for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
            if (uint64_t(offsets[i]) + counts[i] <= bytes.size())
                out.insert(out.end(), bytes.begin() + offsets[i], bytes.begin() + offsets[i] + counts[i]);
        return out;
    }
};

// Byte width of one value of a TIFF field type: 1 for BYTE, ASCII, SBYTE and UNDEFINED, 2 for the
// shorts, 4 for the longs and FLOAT, 8 for the rationals and DOUBLE. Unknown types give 0, so
// their fields count as inline and decode to nothing.
int typeSize(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

::testing::AssertionResult parseTiff(const std::vector<uint8_t>& bytes, Tiff& t)
{
    // Returns an AssertionResult so callers can wrap it in EXPECT_TRUE or ASSERT_TRUE and see the
    // reason. On failure t keeps the pages parsed so far.
    t.bytes = bytes;
    t.pages.clear();
    // Only classic little-endian TIFF (II, then 42) is accepted; big-endian and BigTIFF headers
    // fail here.
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'I' || le16At(bytes, 2) != 42)
        return ::testing::AssertionFailure() << "no little-endian TIFF header";
    // Bytes 4 to 7 hold the first directory offset. Each directory ends with the offset of the
    // next one, and 0 ends the chain.
    uint32_t at = le32At(bytes, 4);
    while (at != 0) {
        // Besides the bounds check, the page cap stops a chain whose next offset loops back, which
        // would otherwise never reach 0.
        if (at + 2 > bytes.size() || t.pages.size() > 100)
            return ::testing::AssertionFailure() << "directory offset " << at << " out of the file";
        Page page;
        page.offset = at;
        const uint16_t n = le16At(bytes, at);
        // A directory is a 2-byte entry count, 12 bytes per entry and a 4-byte next offset. For
        // example, 13 entries need 2 + 156 + 4 = 162 bytes starting at at.
        if (at + 2 + 12u * n + 4 > bytes.size())
            return ::testing::AssertionFailure() << "directory cut short";
        for (uint16_t i = 0; i < n; ++i) {
            const size_t e = at + 2 + 12u * i;
            Field f;
            const uint16_t tag = le16At(bytes, e);
            f.type = le16At(bytes, e + 2);
            f.count = le32At(bytes, e + 4);
            // The size is computed in 64 bits because count comes straight from the file. For
            // example, count 2 of RATIONAL is 16 bytes, too big for the slot, so position becomes
            // the offset stored at e + 8.
            const uint64_t size = uint64_t(typeSize(f.type)) * f.count;
            f.position = size <= 4 ? uint32_t(e + 8) : le32At(bytes, e + 8);
            if (f.position + size > bytes.size())
                return ::testing::AssertionFailure() << "tag " << tag << " value out of the file";
            // Value k is read at position plus k times the type width. A RATIONAL adds its
            // numerator and denominator as two values, so 300/1 becomes {300, 1}. Zero bytes of
            // ASCII are dropped, which keeps the terminator out of text.
            for (uint32_t k = 0; k < f.count; ++k) {
                const size_t v = f.position + size_t(typeSize(f.type)) * k;
                if (f.type == 3)
                    f.values.push_back(le16At(bytes, v));
                else if (f.type == 4)
                    f.values.push_back(le32At(bytes, v));
                else if (f.type == 5)
                    f.values.insert(f.values.end(), {le32At(bytes, v), le32At(bytes, v + 4)});
                else if (f.type == 2 && bytes[v] != 0)
                    f.text += char(bytes[v]);
            }
            page.order.push_back(tag);
            page.fields[tag] = f;
        }
        // The next directory's offset sits right after the last entry.
        at = le32At(bytes, at + 2 + 12u * n);
        t.pages.push_back(std::move(page));
    }
    return ::testing::AssertionSuccess();
}

// Writes through the shared writeChecked helper. params is non-const because the writer reports
// the layout it chose back into it, as several tests check after writing.
std::vector<uint8_t> writeTiff(Image& bmp, CodecParams& params)
{
    return writeChecked(writeTiffStream, bmp, params);
}

// Writes and parses one picture and expects exactly one page. If the parse fails, an empty Page is
// added so callers can still index pages[0]; its value() then returns the missing-tag value.
Tiff writeAndParse(Image& bmp, CodecParams& params)
{
    Tiff t;
    EXPECT_TRUE(parseTiff(writeTiff(bmp, params), t));
    EXPECT_EQ(t.pages.size(), 1u);
    if (t.pages.empty())
        t.pages.emplace_back();
    return t;
}

// ---- pictures ------------------------------------------------------------------------

void makeGrey(Image& bmp, int w, int h, int step = 1)
{
    // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on and
    // fails at its later checks.
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::grey8));
    // A diagonal ramp, (x*7 + y*3) mod 256, rounded down to a multiple of step. Step 17 leaves the
    // 16 levels 0, 17, ..., 255, which fit 4 bits exactly; for example, 100 becomes 85.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.row(y)[x] = uint8_t(((x * 7 + y * 3) % 256) / step * step);
}

/// `colours` distinct colours at random places (an exact palette for the quantizer).
void makeColours(Image& bmp, int w, int h, int colours, unsigned seed)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    // The fixed seed makes the picture the same on every run, so the writer and the peers see the
    // same pixels.
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x) {
            // k moves across the columns and rows with a random jitter of 0 to 2, so neighbouring
            // pixels differ. Because 37 is odd, k*37 mod 256 differs for every k below 256, which
            // makes the colours distinct; for example, k = 3 gives (111, 33, 252).
            const int k = (x / 3 + y / 2 + int(rng() % 3)) % colours;
            p[3 * x] = uint8_t(k * 37);
            p[3 * x + 1] = uint8_t(k * 11);
            p[3 * x + 2] = uint8_t(255 - k);
        }
    }
}

/// Discs, stripes and noise: long and short runs for the fax coders.
void makeBilevel(Image& bmp, int w, int h)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::bw1));
    // Fixed seed, so the noisy rows are the same on every run.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        // Clears the whole row, pad bits past the width included, so the padding checks further
        // down can expect zeros.
        std::memset(p, 0, bmp.rowLength());
        // A pixel is white outside a disc of radius h/3 around the centre. It is inverted in every
        // seventh band of 5 columns and at random on every eleventh row. Bits are MSB first; for
        // example, x = 10 sets 0x20 in byte 1.
        for (int x = 0; x < w; ++x) {
            const int dx = x - w / 2, dy = y - h / 2;
            bool white = dx * dx + dy * dy > (h / 3) * (h / 3);
            if ((x / 5) % 7 == 0)
                white = !white;
            if (y % 11 == 0 && rng() % 3 == 0)
                white = !white;
            if (white)
                p[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
}

/// Pattern plus fixed noise, so LZW passes its 4093-code restart.
void makeNoisyRgb(Image& bmp, int w, int h)
{
    makePattern(bmp, w, h);
    // Adds 0 to 8, wrapping at 256, to about one byte in four. The loop covers 3 * w bytes per
    // row, one per colour sample of each pixel.
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < 3 * w; ++x)
            if (rng() % 4 == 0)
                p[x] = uint8_t(p[x] + rng() % 9);
    }
}

void addAlpha(Image& bmp)
{
    // Each row of the alpha plane ramps from 0 at the left to 255 at the right; for width 10, x =
    // 9 gives 9*255/9 = 255. The max with 1 avoids a division by zero for pictures one pixel wide.
    Image& a = bmp.alphaChannel();
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            a.row(y)[x] = uint8_t((x * 255) / std::max(bmp.width() - 1, 1));
}

// ---- peers -----------------------------------------------------------------------------

bool haveLibtiffTools()
{
    // All four libtiff programs must exist before any test runs them as peers.
    return haveProgram("/usr/bin/tiffinfo") && haveProgram("/usr/bin/tiffdump") && haveProgram("/usr/bin/tiffcp") &&
           haveProgram("/usr/bin/tiff2rgba");
}

/// Runs `command` with its error output in a file; true when it exits 0 and says nothing there.
::testing::AssertionResult quietRun(const std::string& command, const ScratchDir& dir)
{
    // Standard output is thrown away and standard error is captured to a file. Any text there,
    // even when the exit status is 0, counts as failure, so warnings fail the check just as errors
    // do.
    const fs::path err = dir / "stderr.txt";
    const bool ok = run(command + " >/dev/null 2>" + quoted(err));
    const std::vector<uint8_t> text = readBytes(err);
    if (!ok || !text.empty())
        return ::testing::AssertionFailure() << command << (ok ? "" : " failed") << ": "
                                             << std::string(text.begin(), text.end());
    return ::testing::AssertionSuccess();
}

/// libtiff's RGBA rendering (tiff2rgba, uncompressed output) read back.
Rgba libtiffRgba(const fs::path& file, const ScratchDir& dir)
{
    // Every failure returns an empty Rgba, which closePixels then reports as a size mismatch.
    Rgba out;
    const fs::path rgba = dir / "rgba.tif";
    // -c none keeps tiff2rgba's output uncompressed, so stripData can read the samples directly.
    if (!quietRun("/usr/bin/tiff2rgba -c none " + quoted(file) + " " + quoted(rgba), dir))
        return out;
    Tiff t;
    if (!parseTiff(readBytes(rgba), t) || t.pages.empty())
        return out;
    const Page& p = t.pages[0];
    // Width, height and samples per pixel come from tags 256, 257 and 277 of the rendered file.
    out.width = int(p.value(256));
    out.height = int(p.value(257));
    const int spp = int(p.value(277));
    const std::vector<uint8_t> data = t.stripData();
    // Needs four samples and at least width*height*4 bytes; a 67 x 45 picture needs 12060. Any
    // bytes beyond that are cut off.
    if (spp != 4 || data.size() < size_t(out.width) * size_t(out.height) * 4)
        return Rgba{};
    out.px.assign(data.begin(), data.begin() + ptrdiff_t(size_t(out.width) * size_t(out.height) * 4));
    return out;
}

Rgba magickRgba(const fs::path& file, int w, int h, const ScratchDir& dir)
{
    Rgba out;
    std::vector<uint8_t> bytes;
    const fs::path err = dir / "magick.txt";
    // [0] selects the first page, and the output is raw 8-bit RGBA written to standard output,
    // which is captured into bytes.
    if (!run(std::string(kMagick) + " " + quoted(file) + "[0] -depth 8 rgba:- 2>" + quoted(err), &bytes))
        return out;
    const std::vector<uint8_t> text = readBytes(err);
    // Error text from ImageMagick counts as an EXPECT failure but does not stop the comparison.
    EXPECT_TRUE(text.empty()) << std::string(text.begin(), text.end());
    // Raw RGBA carries no dimensions, so the byte count must be exactly w*h*4.
    if (bytes.size() != size_t(w) * size_t(h) * 4)
        return out;
    out.width = w;
    out.height = h;
    out.px = bytes;
    return out;
}

/// Largest and mean colour difference, sizes and alpha compared exactly.
::testing::AssertionResult closePixels(const Rgba& got, const Rgba& want, int maxDiff, double meanDiff = 256)
{
    // An empty pixel buffer also fails, so two empty renderings can never pass as equal.
    if (got.width != want.width || got.height != want.height || got.px.size() != want.px.size() || got.px.empty())
        return ::testing::AssertionFailure() << "size " << got.width << 'x' << got.height << ", want " << want.width
                                             << 'x' << want.height;
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < got.px.size(); ++i) {
        const int d = std::abs(int(got.px[i]) - int(want.px[i]));
        // In RGBA, index i % 4 == 3 is an alpha byte, and any difference there fails at once,
        // whatever maxDiff allows.
        if (i % 4 == 3 && d != 0)
            return ::testing::AssertionFailure() << "alpha differs at pixel " << i / 4;
        worst = std::max(worst, d);
        sum += d;
    }
    // The mean is taken over all bytes, alpha included. The default meanDiff of 256 cannot be
    // exceeded, so unless a case sets it only the largest difference counts.
    const double mean = sum / double(got.px.size());
    if (worst > maxDiff || mean > meanDiff)
        return ::testing::AssertionFailure() << "largest difference " << worst << ", mean " << mean;
    return ::testing::AssertionSuccess();
}

Rgba premultiplied(Rgba r)
{
    // Scales each colour by alpha/255 with rounding: 200 at alpha 128 gives (25600 + 127) / 255 =
    // 100.
    for (size_t i = 0; i < r.px.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            r.px[i + size_t(c)] = uint8_t((r.px[i + size_t(c)] * r.px[i + 3] + 127) / 255);
    return r;
}

// ---- the table of written layouts -----------------------------------------------------------

enum class Source { rgb, smooth, rgbAlpha, grey8, grey4, grey16, pal256, pal16, pal4, bilevel, twoColour, rgb48, cmyk, lab };

// One written layout: what to draw, what to ask the writer for and which tags to expect back.
// kCases uses aggregate initialisation, so values after the ninth fill maxDiff, meanDiff,
// tiffPhotometric, fillOrder, jpegSpace, width and height in that order.
struct Case {
    const char* name;
    Source source;
    // These are the writer's own request codes, not tag values; for example, compression 8 is
    // expected to give tag 32773.
    int bits, samples, compression;
    // Tags expected.
    int photometric, compressionTag, bitsTag, samplesTag;
    int maxDiff = 0;          // colour tolerance against the source
    double meanDiff = 256;
    int tiffPhotometric = 2;  // tiffPhotometric asked for
    // 2 asks for LSB-first bit order, as in the LsbFirst cases.
    int fillOrder = 1;
    // Passed as tiffJpegColorSpace. In the table, 0 goes with an RGB photometric tag, 1 with grey
    // and the default 2 with YCbCr (6).
    int jpegSpace = 2;
    // Some cases give a larger size so the strip is split, as in the Strips cases.
    int width = 67, height = 45;
};

void makeSource(const Case& c, Image& bmp)
{
    switch (c.source) {
    case Source::rgb: makeNoisyRgb(bmp, c.width, c.height); break;
    case Source::smooth: makePattern(bmp, c.width, c.height); break;
    case Source::rgbAlpha: makeNoisyRgb(bmp, c.width, c.height); addAlpha(bmp); break;
    case Source::grey8: makeGrey(bmp, c.width, c.height); break;
    case Source::grey4: makeGrey(bmp, c.width, c.height, 17); break;
    // 16-bit grey is stored low byte first. For example, x = 1 and y = 1 give 1108, stored as 0x54
    // then 0x04.
    case Source::grey16:
        ASSERT_TRUE(bmp.allocate(c.width, c.height, PixelFormat::grey16));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint16_t v = uint16_t(x * 977 + y * 131);
                bmp.row(y)[2 * x] = uint8_t(v);
                bmp.row(y)[2 * x + 1] = uint8_t(v >> 8);
            }
        break;
    case Source::pal256: makeColours(bmp, c.width, c.height, 200, 1); break;
    case Source::pal16: makeColours(bmp, c.width, c.height, 16, 2); break;
    case Source::pal4: makeColours(bmp, c.width, c.height, 4, 3); break;
    case Source::bilevel: makeBilevel(bmp, c.width, c.height); break;
    case Source::twoColour: makeColours(bmp, c.width, c.height, 2, 4); break;
    case Source::rgb48:
        ASSERT_TRUE(bmp.allocate(c.width, c.height, PixelFormat::rgb48));
        for (int y = 0; y < c.height; ++y) {
            // rgb48 rows are reached as 16-bit samples, three per pixel. Values wrap at 65536; for
            // example, x = 80 gives 72000 - 65536 = 6464.
            auto* p = reinterpret_cast<uint16_t*>(bmp.row(y));
            for (int x = 0; x < c.width; ++x) {
                p[3 * x] = uint16_t(x * 900);
                p[3 * x + 1] = uint16_t(y * 1400);
                p[3 * x + 2] = uint16_t((x + y) * 500);
            }
        }
        break;
    case Source::cmyk:
        ASSERT_TRUE(bmp.allocate(c.width, c.height, PixelFormat::cmyk));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                uint8_t* p = bmp.row(y) + 4 * x;
                p[0] = uint8_t(x * 3);
                p[1] = uint8_t(y * 5);
                p[2] = uint8_t(255 - x);
                // K stays between 200 and 255, so the expected colours never fall to black.
                p[3] = uint8_t(200 + (x + y) % 56);
            }
        break;
    // Lab cases draw the same pattern as smooth; only the requested photometric differs.
    case Source::lab: makePattern(bmp, c.width, c.height); break;
    }
}

/// What the picture should look like: the source's colours, with CMYK
/// converted the simple way the peers use (no colour management).
Rgba expectedOf(const Case& c, const Image& bmp)
{
    // Every source except CMYK is expected to come back as it was drawn.
    if (c.source != Source::cmyk)
        return toRgba(bmp);
    Rgba r;
    r.width = bmp.width();
    r.height = bmp.height();
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            const uint8_t* p = bmp.row(y) + 4 * x;
            // Each colour is the stored C, M or Y byte scaled by the stored K byte; for example,
            // 150 with K 204 gives 150*204/255 = 120. Alpha is always 255.
            r.px.insert(r.px.end(), {uint8_t(p[0] * p[3] / 255), uint8_t(p[1] * p[3] / 255),
                                     uint8_t(p[2] * p[3] / 255), 255});
        }
    return r;
}

CodecParams paramsOf(const Case& c)
{
    // Copies the request fields, narrowing compression, photometric and JPEG colour space to
    // uint8_t.
    CodecParams p;
    p.bitsPerSample = c.bits;
    p.samplesPerPixel = c.samples;
    p.tiffCompression = uint8_t(c.compression);
    p.tiffPhotometric = uint8_t(c.tiffPhotometric);
    p.tiffFillOrder = c.fillOrder;
    p.tiffJpegColorSpace = uint8_t(c.jpegSpace);
    return p;
}

// Each row also names its gtest instance. Some rows show fallbacks: Palette8FaxFallsBack asks for
// fax code 4 and expects tag 1, and Palette16BitsBecome8 asks for 16 bits and expects 8.
// RgbLzwTwoStrips draws 1100 x 330 pixels: rows of 3300 bytes, 1089000 bytes in all, about twice
// 524288, hence two strips.
const Case kCases[] = {
    // name, source, bits, samples, tiffCompression, photometric, compression tag, bits tag, samples tag
    {"RgbNone", Source::rgb, 8, 3, 0, 2, 1, 8, 3},
    {"RgbLzw", Source::rgb, 8, 3, 5, 2, 5, 8, 3},
    {"RgbPackBits", Source::rgb, 8, 3, 8, 2, 32773, 8, 3},
    {"RgbDeflate", Source::rgb, 8, 3, 9, 2, 32946, 8, 3},
    {"RgbDeflateFromAdobe", Source::rgb, 8, 3, 10, 2, 32946, 8, 3},
    {"RgbLzwTwoStrips", Source::rgb, 8, 3, 5, 2, 5, 8, 3, 0, 256, 2, 1, 2, 1100, 330},
    // 4:2:0 chroma smears the hard block edges of the pattern.
    {"RgbJpegYCbCr", Source::smooth, 8, 3, 7, 6, 7, 8, 3, 128, 6.0},
    {"RgbJpegRgb", Source::smooth, 8, 3, 7, 2, 7, 8, 3, 60, 4.0, 2, 1, 0},
    {"RgbJpegGrey", Source::grey8, 8, 3, 7, 1, 7, 8, 1, 60, 4.0, 2, 1, 1},
    {"RgbOldJpeg", Source::smooth, 8, 3, 6, 6, 7, 8, 3, 128, 6.0},
    {"AlphaNone", Source::rgbAlpha, 8, 3, 0, 2, 1, 8, 4},
    {"AlphaLzw", Source::rgbAlpha, 8, 3, 5, 2, 5, 8, 4},
    {"AlphaPackBits", Source::rgbAlpha, 8, 3, 8, 2, 32773, 8, 4},
    {"Grey8None", Source::grey8, 8, 1, 0, 1, 1, 8, 1},
    {"Grey8Lzw", Source::grey8, 8, 1, 5, 1, 5, 8, 1},
    {"Grey8Deflate", Source::grey8, 8, 1, 9, 1, 32946, 8, 1},
    {"Grey4PackBits", Source::grey4, 4, 1, 8, 1, 32773, 4, 1},
    {"Grey16Lzw", Source::grey16, 16, 1, 5, 1, 5, 16, 1, 1},
    {"Palette8None", Source::pal256, 8, 1, 0, 3, 1, 8, 1},
    {"Palette8Lzw", Source::pal256, 8, 1, 5, 3, 5, 8, 1},
    {"Palette8FaxFallsBack", Source::pal256, 8, 1, 4, 3, 1, 8, 1},
    {"Palette4Deflate", Source::pal16, 4, 1, 9, 3, 32946, 4, 1},
    {"Palette2PackBits", Source::pal4, 2, 1, 8, 3, 32773, 2, 1},
    {"Palette16BitsBecome8", Source::pal256, 16, 1, 0, 3, 1, 8, 1},
    {"BilevelNone", Source::bilevel, 1, 1, 0, 1, 1, 1, 1},
    {"BilevelWhiteIsZero", Source::bilevel, 1, 1, 0, 0, 1, 1, 1, 0, 256, 0},
    {"BilevelHuffman", Source::bilevel, 1, 1, 1, 0, 2, 1, 1},
    {"BilevelG3", Source::bilevel, 1, 1, 2, 0, 3, 1, 1},
    {"BilevelG3TwoD", Source::bilevel, 1, 1, 3, 0, 3, 1, 1},
    {"BilevelG4", Source::bilevel, 1, 1, 4, 0, 4, 1, 1},
    {"BilevelG4LsbFirst", Source::bilevel, 1, 1, 4, 0, 4, 1, 1, 0, 256, 2, 2},
    {"BilevelG3TwoDLsbFirst", Source::bilevel, 1, 1, 3, 0, 3, 1, 1, 0, 256, 2, 2},
    {"BilevelG3TwoDStrips", Source::bilevel, 1, 1, 3, 0, 3, 1, 1, 0, 256, 2, 1, 2, 2050, 4100},
    {"BilevelLzw", Source::bilevel, 1, 1, 5, 1, 5, 1, 1},
    {"BilevelPackBits", Source::bilevel, 1, 1, 8, 1, 32773, 1, 1},
    {"BilevelDeflate", Source::bilevel, 1, 1, 9, 1, 32946, 1, 1},
    {"TwoColoursPalette", Source::twoColour, 1, 1, 4, 3, 1, 1, 1},
    {"Rgb48Lzw", Source::rgb48, 16, 3, 5, 2, 5, 16, 3, 1},
    {"Rgb48Deflate", Source::rgb48, 16, 3, 9, 2, 32946, 16, 3, 1},
    {"CmykNone", Source::cmyk, 8, 4, 0, 5, 1, 8, 4, 1},
    {"CmykLzw", Source::cmyk, 8, 4, 5, 5, 5, 8, 4, 1},
    // libtiff renders L*a*b* for its own display model, not exactly sRGB.
    {"LabLzw", Source::lab, 8, 3, 5, 8, 5, 8, 3, 32, 4.0, 7},
};

// A fixture with no state; the instantiation below runs TagsAndPeersAgree once for each row of
// kCases.
class TiffWriteLayouts : public ::testing::TestWithParam<Case> {};

TEST_P(TiffWriteLayouts, TagsAndPeersAgree)
{
    const Case& c = GetParam();
    Image bmp;
    makeSource(c, bmp);
    CodecParams params = paramsOf(c);
    // The writer may rewrite params to the layout it actually chose.
    const Tiff t = writeAndParse(bmp, params);
    const Page& p = t.pages[0];
    EXPECT_EQ(p.value(262), uint32_t(c.photometric));
    EXPECT_EQ(p.value(259), uint32_t(c.compressionTag));
    EXPECT_EQ(p.value(277), uint32_t(c.samplesTag));
    // BitsPerSample holds one entry per sample; for example, Rgb48Lzw expects {16, 16, 16}.
    EXPECT_EQ(p.values(258), std::vector<uint32_t>(size_t(c.samplesTag), uint32_t(c.bitsTag)));
    // TIFF requires the entries of a directory in ascending tag order.
    EXPECT_TRUE(std::is_sorted(p.order.begin(), p.order.end()));
    // The directory and every out-of-line value must start at an even offset. Values of four bytes
    // or fewer sit inside the entry and have no offset to check.
    EXPECT_EQ(p.offset % 2, 0u);
    for (const auto& [tag, f] : p.fields)
        if (typeSize(f.type) * uint64_t(f.count) > 4) {
            EXPECT_EQ(f.position % 2, 0u) << "tag " << tag;
        }
    // Predictor tag 317 is expected only for LZW with 8-bit samples on pictures that are neither
    // grey (1) nor palette (3), with no fourth sample and no alpha source. For example, RgbLzw
    // expects it with value 2, horizontal differencing, while Grey8Lzw and AlphaLzw expect none.
    const bool predictor = c.compressionTag == 5 && c.bitsTag == 8 && c.samplesTag != 4 && c.photometric != 1 &&
                           c.photometric != 3 && c.source != Source::rgbAlpha;
    EXPECT_EQ(p.has(317), predictor);
    if (predictor) {
        EXPECT_EQ(p.value(317), 2u);
    }
    if (c.photometric == 3) {
        // The colormap holds three tables of 2^bits entries each: 8 bits gives 3 << 8 = 768
        // values, and 2 bits gives 12.
        EXPECT_EQ(p.values(320).size(), size_t(3) << c.bitsTag);
    }
    if (c.samplesTag == 4 && c.photometric == 2) {
        // Four samples with an RGB photometric means the fourth sample is alpha, and ExtraSamples
        // value 2 marks it as unassociated in the TIFF standard.
        EXPECT_EQ(p.value(338), 2u);
    }

    // Our own reader gives the picture back.
    {
        Image back;
        CodecParams readParams;
        // Our own reader must read back the same picture within the case's tolerance.
        ASSERT_TRUE(readWith(readTiffStream, t.bytes, back, readParams));
        EXPECT_TRUE(closePixels(toRgba(back), toRgba(bmp), c.maxDiff, c.meanDiff)) << "our reader";
    }

    // The checks from here on need libtiff's programs and ImageMagick; the macro is given the
    // reason to report when they are missing.
    BRIMVALE_REQUIRE_PEER(haveLibtiffTools() && haveProgram(kMagick), "libtiff tools or ImageMagick missing");
    ScratchDir dir;
    const fs::path file = dir / "out.tif";
    writeBytes(file, t.bytes);
    // -D makes tiffinfo read the image data as well, so decoding problems also reach its error
    // output.
    EXPECT_TRUE(quietRun("/usr/bin/tiffinfo -D " + quoted(file), dir));
    EXPECT_TRUE(quietRun("/usr/bin/tiffdump " + quoted(file), dir));

    const Rgba want = expectedOf(c, bmp);
    const Rgba libtiff = libtiffRgba(file, dir);
    // libtiff's RGBA interface premultiplies unassociated alpha.
    EXPECT_TRUE(closePixels(libtiff, c.source == Source::rgbAlpha ? premultiplied(want) : want,
                            std::max(c.maxDiff, c.source == Source::rgbAlpha ? 1 : 0), c.meanDiff))
        << "tiff2rgba";
    EXPECT_TRUE(closePixels(magickRgba(file, bmp.width(), bmp.height(), dir), want, c.maxDiff, c.meanDiff))
        << "ImageMagick";

    // The JPEG strip is a whole JPEG stream: on its own it decodes to what libtiff shows.
    if (c.compressionTag == 7) {
        const fs::path jpg = dir / "strip.jpg";
        writeBytes(jpg, t.stripData());
        // The strip is compared with libtiff's rendering rather than with the source, so the strip
        // and the TIFF must decode nearly alike: at most 2 per byte and 0.5 on average.
        EXPECT_TRUE(closePixels(magickRgba(jpg, bmp.width(), bmp.height(), dir), libtiff, 2, 0.5));
    }
    // tiffcp decompresses to exactly the samples we write uncompressed.
    if (c.compressionTag == 1 || c.compressionTag == 7 || c.fillOrder == 2)
        return;
    const fs::path copy = dir / "copy.tif";
    ASSERT_TRUE(quietRun("/usr/bin/tiffcp -c none " + quoted(file) + " " + quoted(copy), dir));
    // The reference is our writer's own uncompressed output of the same picture. Fax cases (tags 2
    // to 4) are written WhiteIsZero, so the reference asks for photometric 0 to get the same
    // inverted samples.
    CodecParams plain = paramsOf(c);
    plain.tiffCompression = 0;
    if (c.compressionTag >= 2 && c.compressionTag <= 4)
        plain.tiffPhotometric = 0;
    Tiff raw, decoded;
    ASSERT_TRUE(parseTiff(writeTiff(bmp, plain), raw));
    ASSERT_TRUE(parseTiff(readBytes(copy), decoded));
    // Strips are compared only when both files have the same number of samples per pixel.
    if (raw.pages[0].value(277) == decoded.pages[0].value(277)) {
        EXPECT_TRUE(decoded.stripData() == raw.stripData()) << "tiffcp -c none gives other samples";
    }
}

// Names each instance after its Case, so a failure reads like
// All/TiffWriteLayouts.TagsAndPeersAgree/RgbLzw.
INSTANTIATE_TEST_SUITE_P(All, TiffWriteLayouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// ---- the writer's choices ------------------------------------------------------------

TEST(TiffWrite, DefaultsGiveRgbAt300DpiWithoutPredictor)
{
    Image bmp;
    makePattern(bmp, 40, 30);
    CodecParams params;
    const Tiff t = writeAndParse(bmp, params);
    const Page& p = t.pages[0];
    // The exact list also proves that no other tag is written by default.
    EXPECT_EQ(p.order, (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296}));
    EXPECT_EQ(p.value(254), 0u);
    EXPECT_EQ(p.value(256), 40u);
    EXPECT_EQ(p.value(257), 30u);
    EXPECT_EQ(p.values(258), (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(p.value(259), 1u);
    EXPECT_EQ(p.value(262), 2u);
    EXPECT_EQ(p.values(282), (std::vector<uint32_t>{300, 1}));
    EXPECT_EQ(p.values(283), (std::vector<uint32_t>{300, 1}));
    // ResolutionUnit 2 means inches, so the 300/1 rationals above mean 300 dpi.
    EXPECT_EQ(p.value(296), 2u);
    EXPECT_EQ(p.value(278), 30u);
    // A 40 x 30 RGB picture is 3600 bytes, in a single strip.
    EXPECT_EQ(p.values(279), (std::vector<uint32_t>{40 * 30 * 3}));
    // Header, then the strip right after it.
    EXPECT_EQ(p.value(273), 8u);
    // The header's first directory offset must be this page's offset.
    EXPECT_EQ(le32At(t.bytes, 4), p.offset);
    EXPECT_EQ(t.stripData(), rgbBytes(bmp));
    // The writer reports the defaults it used back through params.
    EXPECT_EQ(params.tiffPhotometric, 2);
    EXPECT_EQ(params.bitsPerSample, 8);
    EXPECT_EQ(params.samplesPerPixel, 3);
}

TEST(TiffWrite, StripsHoldAboutHalfAMegabyte)
{
    struct Split {
        int width;
        std::vector<uint32_t> rows;   // rows of every strip
    };
    // 1000 rows of 1024 bytes: 1000 * 1024 / 524288 = 1 strip; of 2000 bytes:
    // 3 strips of 333 rows and one more for the last row.
    for (const Split& s : {Split{1024, {1000}}, Split{2000, {333, 333, 333, 1}}, Split{600, {1000}}}) {
        Image bmp;
        makeGrey(bmp, s.width, 1000);
        CodecParams params;
        params.samplesPerPixel = 1;
        params.bitsPerSample = 8;
        const Tiff t = writeAndParse(bmp, params);
        const Page& p = t.pages[0];
        EXPECT_EQ(p.value(278), s.rows[0]) << s.width;
        std::vector<uint32_t> counts;
        for (uint32_t r : s.rows)
            counts.push_back(r * uint32_t(s.width));
        EXPECT_EQ(p.values(279), counts) << s.width;
        EXPECT_EQ(p.values(273).size(), s.rows.size());
    }
    // Rows longer than a strip: one row per strip, never zero.
    Image wide;
    // 400000 RGB pixels make a 1200000-byte row, more than twice 524288, so the strip count would
    // exceed the row count. Rows per strip is held at 1, and the two rows take two strips.
    makePattern(wide, 400000, 2);
    CodecParams params;
    const Tiff t = writeAndParse(wide, params);
    EXPECT_EQ(t.pages[0].value(278), 1u);
    EXPECT_EQ(t.pages[0].values(273).size(), 2u);
}

TEST(TiffWrite, PaletteAndGreyPicturesNeverUseFaxOrJpeg)
{
    // In the writer's numbering, codes 1 to 4 are fax codings and 6 and 7 are JPEG. For an 8-bit
    // palette or grey picture, each of them falls back to no compression, and params reports 0.
    for (int compression : {1, 2, 3, 4, 6, 7}) {
        Image colours, grey;
        makeColours(colours, 30, 20, 256, 5);
        makeGrey(grey, 30, 20);
        CodecParams pc, pg;
        pc.samplesPerPixel = pg.samplesPerPixel = 1;
        pc.bitsPerSample = pg.bitsPerSample = 8;
        pc.tiffCompression = pg.tiffCompression = uint8_t(compression);
        const Tiff tc = writeAndParse(colours, pc);
        const Tiff tg = writeAndParse(grey, pg);
        EXPECT_EQ(tc.pages[0].value(259), 1u);
        EXPECT_EQ(tc.pages[0].value(262), 3u);
        EXPECT_EQ(pc.tiffCompression, 0);
        EXPECT_EQ(pc.tiffPhotometric, 3);
        EXPECT_EQ(tg.pages[0].value(259), 1u);
        EXPECT_EQ(tg.pages[0].value(262), 1u);
        EXPECT_EQ(pg.tiffPhotometric, 1);
        // A grey picture gets no colormap even when one sample at 8 bits is asked for.
        EXPECT_FALSE(tg.pages[0].has(320));
    }
}

TEST(TiffWrite, FaxTagsOfEveryCcittCoding)
{
    struct Fax {
        int compression;
        uint32_t tag;
        bool t4;
        uint32_t t4Options;
        bool t6;
    };
    // Writer codes map to compression tags: 1 to 2 (modified Huffman), 2 and 3 to 3 (Group 3) and
    // 4 to 4 (Group 4). Only code 3 sets bit 0 of T4Options, 2-D coding, and Group 4 writes
    // T6Options 0.
    for (const Fax& f : {Fax{1, 2, false, 0, false}, Fax{2, 3, true, 0, false}, Fax{3, 3, true, 1, false},
                         Fax{4, 4, false, 0, true}}) {
        Image bmp;
        makeBilevel(bmp, 50, 20);
        CodecParams params;
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
        params.tiffCompression = uint8_t(f.compression);
        const Tiff t = writeAndParse(bmp, params);
        const Page& p = t.pages[0];
        EXPECT_EQ(p.value(259), f.tag);
        EXPECT_EQ(p.value(262), 0u);
        // FillOrder 1, PlanarConfiguration 1 and CleanFaxData 0 are expected for every fax coding.
        EXPECT_EQ(p.value(266), 1u);
        EXPECT_EQ(p.value(284), 1u);
        EXPECT_EQ(p.value(327), 0u);
        EXPECT_EQ(p.has(292), f.t4) << f.compression;
        if (f.t4) {
            EXPECT_EQ(p.value(292), f.t4Options);
        }
        EXPECT_EQ(p.has(293), f.t6) << f.compression;
        if (f.t6) {
            EXPECT_EQ(p.value(293), 0u);
        }
    }
    // Fax codings need a bilevel picture: a colour one is written uncompressed.
    Image colour;
    // A pattern picture has many colours and is not bilevel, so fax code 4 falls back to tag 1
    // with no CleanFaxData.
    makePattern(colour, 20, 10);
    CodecParams params;
    params.tiffCompression = 4;
    const Tiff t = writeAndParse(colour, params);
    EXPECT_EQ(t.pages[0].value(259), 1u);
    EXPECT_FALSE(t.pages[0].has(327));
}

/// Bit positions of the end-of-line codes (eleven zeros then a one) in MSB-first data.
std::vector<size_t> endOfLines(const std::vector<uint8_t>& data)
{
    // Looks for a run of at least eleven zeros followed by a one and records where the last eleven
    // zeros began, so fill zeros before an end-of-line do not move its position.
    std::vector<size_t> at;
    int zeros = 0;
    for (size_t i = 0; i < data.size() * 8; ++i) {
        // Bits are read MSB first; for example, bit 9 is (data[1] >> 6) & 1.
        const bool bit = (data[i / 8] >> (7 - i % 8)) & 1;
        if (bit && zeros >= 11)
            at.push_back(i - 11);
        zeros = bit ? 0 : zeros + 1;
    }
    return at;
}

TEST(TiffWrite, GroupThreeTwoDimensionalRowsStartWithEndOfLine)
{
    Image bmp;
    makeBilevel(bmp, 70, 25);
    CodecParams params;
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    // Writer code 3 is Group 3 with 2-D coding, as the fax-tag test shows.
    params.tiffCompression = 3;
    const Tiff t = writeAndParse(bmp, params);
    const std::vector<uint8_t> data = t.stripData();
    const std::vector<size_t> eols = endOfLines(data);
    // One before every row and one closing the strip.
    ASSERT_EQ(eols.size(), 26u);
    // The first end-of-line starts at bit 0, with no fill before it.
    EXPECT_EQ(eols[0], 0u);
    // Tag bits: 1 (one-dimensional) for the first row, 0 for the others.
    auto bitAt = [&](size_t i) { return (data[i / 8] >> (7 - i % 8)) & 1; };
    // An end-of-line occupies 12 bits, so the tag bit of a row sits 12 bits after the start of its
    // end-of-line.
    EXPECT_EQ(bitAt(12), 1);
    for (size_t r = 1; r < 25; ++r) {
        EXPECT_EQ(bitAt(eols[r] + 12), 0) << r;
    }
}

TEST(TiffWrite, BilevelRowsAreWhiteIsOneUnlessPhotometricZero)
{
    Image bmp;
    makeBilevel(bmp, 13, 3);
    // A request of 2 for a bilevel picture is written as 1, like the default.
    for (int photometric : {1, 0, 2}) {
        CodecParams params;
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
        params.tiffPhotometric = uint8_t(photometric);
        const Tiff t = writeAndParse(bmp, params);
        const std::vector<uint8_t> data = t.stripData();
        // 13 pixels need 2 bytes per row, and 3 rows make 6 bytes uncompressed.
        ASSERT_EQ(data.size(), 6u);
        const bool invert = photometric == 0;
        EXPECT_EQ(t.pages[0].value(262), invert ? 0u : 1u);
        for (int y = 0; y < 3; ++y) {
            // The stored bits are white-is-one, so photometric 1 writes them unchanged and
            // photometric 0 inverts every bit.
            EXPECT_EQ(data[size_t(2 * y)], uint8_t(invert ? ~bmp.row(y)[0] : bmp.row(y)[0]));
            // The 3 bits past the width are zero.
            EXPECT_EQ(data[size_t(2 * y + 1)], uint8_t((invert ? ~bmp.row(y)[1] : bmp.row(y)[1]) & 0xF8));
        }
    }
}

TEST(TiffWrite, BlackAndWhiteColourPicturesBecomeBilevel)
{
    // All black would turn white through the automatic threshold.
    for (Rgb only : {Rgb{0, 0, 0}, Rgb{255, 255, 255}}) {
        Image bmp;
        // A 9 x 2 picture of one colour counts as two-coloured, so fax coding is kept.
        test::make24(bmp, 9, 2, [&](int, int) { return only; });
        CodecParams params;
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
        params.tiffCompression = 4;
        const Tiff t = writeAndParse(bmp, params);
        EXPECT_EQ(t.pages[0].value(259), 4u);
        EXPECT_EQ(t.pages[0].value(262), 0u);
        params.tiffCompression = 0;
        params.tiffPhotometric = 1;
        const Tiff plain = writeAndParse(bmp, params);
        // 9 pixels need two bytes per row, and the second byte holds only pixel 8 in its top bit:
        // white gives FF 80 and black gives 00 00.
        const uint8_t v = only.r ? 0xFF : 0x00;
        EXPECT_EQ(plain.stripData(), (std::vector<uint8_t>{v, uint8_t(v & 0x80), v, uint8_t(v & 0x80)}));
    }
    // More than two colours are thresholded into a bilevel copy.
    Image bmp;
    makePattern(bmp, 16, 4);
    CodecParams params;
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    const Tiff t = writeAndParse(bmp, params);
    // A many-coloured pattern asked for at 1 bit becomes one 1-bit sample without a palette.
    EXPECT_EQ(t.pages[0].value(258), 1u);
    EXPECT_FALSE(t.pages[0].has(320));
}

TEST(TiffWrite, BilevelPicturesWrittenDeeperGoThroughColour)
{
    Image bmp;
    makeBilevel(bmp, 20, 6);
    struct Deeper {
        int bits, samples, photometric;
        uint32_t photometricTag, samplesTag;
    };
    // A grey request (photometric 2 with one sample) yields tag 1. Request 5 yields CMYK with four
    // samples, and request 7 yields tag 8 with three samples, as in the LabLzw case.
    for (const Deeper& d : {Deeper{8, 1, 2, 1, 1}, Deeper{4, 1, 2, 1, 1}, Deeper{8, 3, 2, 2, 3}, Deeper{8, 4, 5, 5, 4},
                            Deeper{8, 3, 7, 8, 3}}) {
        CodecParams params;
        params.bitsPerSample = d.bits;
        params.samplesPerPixel = d.samples;
        params.tiffPhotometric = uint8_t(d.photometric);
        const Tiff t = writeAndParse(bmp, params);
        EXPECT_EQ(t.pages[0].value(262), d.photometricTag);
        EXPECT_EQ(t.pages[0].value(277), d.samplesTag);
        Image back;
        ASSERT_TRUE(readWith(readTiffStream, t.bytes, back));
        // The tolerance is 1 except for request 7, which allows 12.
        EXPECT_TRUE(closePixels(toRgba(back), toRgba(bmp), d.photometric == 7 ? 12 : 1)) << d.photometric;
    }
}

TEST(TiffWrite, ResolutionAsContinuedFraction)
{
    struct Dpi {
        double value;
        uint32_t numerator, denominator;
    };
    // Each dpi becomes a rational. 72.5 is 145/2, and 300/2.54 = 30000/254 is exactly 15000/127.
    // 96.12345 gives 1573637/16371, which matches to the five given decimals, and a whole 600
    // stays 600/1.
    for (const Dpi& d : {Dpi{72.5, 145, 2}, Dpi{300 / 2.54, 15000, 127}, Dpi{96.12345, 1573637, 16371},
                         Dpi{600, 600, 1}}) {
        Image bmp;
        makePattern(bmp, 4, 4);
        CodecParams params;
        params.setDpiXf(d.value);
        // A whole-number Y resolution is written over 1.
        params.setDpiY(200);
        const Tiff t = writeAndParse(bmp, params);
        EXPECT_EQ(t.pages[0].values(282), (std::vector<uint32_t>{d.numerator, d.denominator})) << d.value;
        EXPECT_EQ(t.pages[0].values(283), (std::vector<uint32_t>{200, 1}));
    }
}

TEST(TiffWrite, TextPositionAndPageTags)
{
    Image bmp;
    makePattern(bmp, 4, 4);
    CodecParams params;
    params.tiffDocumentName = "doc";   // three characters and the zero fit in the entry
    params.tiffImageDescription = "A longer description";
    params.tiffPageName = "page one";
    params.tiffXPos = 3;
    params.tiffYPos = 0;
    params.tiffPageNumber = 2;
    params.inputIcc = {1, 2, 3, 4, 5, 6, 7};
    const Tiff t = writeAndParse(bmp, params);
    const Page& p = t.pages[0];
    EXPECT_EQ(p.fields.at(269).text, "doc");
    // The count includes the terminating zero, so 3 + 1 = 4 fits in the entry's own slot, while "A
    // longer description" takes 20 + 1 = 21 bytes out of line.
    EXPECT_EQ(p.fields.at(269).count, 4u);
    EXPECT_EQ(p.fields.at(270).text, "A longer description");
    EXPECT_EQ(p.fields.at(270).count, 21u);
    EXPECT_EQ(p.fields.at(285).text, "page one");
    // XPosition is a rational, 3/1. A position of 0 is left out, as YPosition here and the unset
    // parameters below show.
    EXPECT_EQ(p.values(286), (std::vector<uint32_t>{3, 1}));
    EXPECT_FALSE(p.has(287));
    // PageNumber holds the page number, then a total written as 0.
    EXPECT_EQ(p.values(297), (std::vector<uint32_t>{2, 0}));
    ASSERT_TRUE(p.has(34675));
    // The 7 profile bytes are more than four, so they are stored out of line, and the last one
    // must be the 7 given.
    EXPECT_EQ(p.fields.at(34675).count, 7u);
    EXPECT_EQ(t.bytes[p.fields.at(34675).position + 6], 7);

    CodecParams none;
    // Default parameters write none of these optional tags.
    const Tiff plain = writeAndParse(bmp, none);
    for (uint16_t tag : {269, 270, 285, 286, 287, 297, 34675}) {
        EXPECT_FALSE(plain.pages[0].has(tag)) << tag;
    }
}

TEST(TiffWrite, AlphaOnlyWhenTransparentAndCodedByNoneLzwOrPackBits)
{
    Image bmp;
    makePattern(bmp, 10, 6);
    bmp.alphaChannel();   // fully opaque
    CodecParams params;
    params.tiffCompression = 5;
    Tiff t = writeAndParse(bmp, params);
    // A fully opaque alpha plane is not written: 3 samples.
    EXPECT_EQ(t.pages[0].value(277), 3u);
    EXPECT_FALSE(t.pages[0].has(317));   // any alpha channel turns the predictor off

    // From here the alpha ramp makes the picture really transparent.
    addAlpha(bmp);
    params.tiffCompression = 0;
    t = writeAndParse(bmp, params);
    EXPECT_EQ(t.pages[0].value(277), 4u);
    const std::vector<uint8_t> data = t.stripData();
    // 10 x 6 pixels of 4 samples: 240 bytes.
    ASSERT_EQ(data.size(), 10u * 6 * 4);
    // Pixel 9 of row 0 ends the ramp at alpha 255 and pixel 0 starts it at 0. The written first
    // sample equals stored byte 2, so the writer reorders the stored bytes. Colour is not scaled
    // by alpha.
    EXPECT_EQ(data[4 * 9 + 3], 255);
    EXPECT_EQ(data[3], 0);
    EXPECT_EQ(data[0], bmp.row(0)[2]);

    // Deflate (9) does not carry alpha: the same picture gets 3 samples and no ExtraSamples tag.
    params.tiffCompression = 9;
    t = writeAndParse(bmp, params);
    EXPECT_EQ(t.pages[0].value(277), 3u);
    EXPECT_FALSE(t.pages[0].has(338));
}

TEST(TiffWrite, DeepAndCmykPicturesKeepTheirLayoutForOneSample)
{
    Image rgb48, cmyk;
    ASSERT_TRUE(rgb48.allocate(3, 2, PixelFormat::rgb48));
    ASSERT_TRUE(cmyk.allocate(3, 2, PixelFormat::cmyk));
    for (int y = 0; y < 2; ++y) {
        // 3 pixels of 6 bytes (rgb48) and of 4 bytes (CMYK) per row.
        std::memset(rgb48.row(y), 0x40, 18);
        std::memset(cmyk.row(y), 0x40, 12);
    }
    CodecParams p48, pc;
    // Both ask for one 8-bit sample, which the writer overrides with the picture's own layout.
    p48.samplesPerPixel = pc.samplesPerPixel = 1;
    p48.bitsPerSample = pc.bitsPerSample = 8;
    const Tiff t48 = writeAndParse(rgb48, p48);
    EXPECT_EQ(t48.pages[0].values(258), (std::vector<uint32_t>{16, 16, 16}));
    EXPECT_EQ(t48.pages[0].value(262), 2u);
    EXPECT_FALSE(t48.pages[0].has(320));
    // The layout it kept is reported back into params.
    EXPECT_EQ(p48.samplesPerPixel, 3);
    const Tiff tc = writeAndParse(cmyk, pc);
    EXPECT_EQ(tc.pages[0].values(258), (std::vector<uint32_t>{8, 8, 8, 8}));
    EXPECT_EQ(tc.pages[0].value(262), 5u);
    // Stored 0x40 bytes are written as 255 - 0x40 = 0xBF, over 3 x 2 pixels of 4 samples: 24
    // bytes.
    EXPECT_EQ(tc.stripData(), std::vector<uint8_t>(24, 0xBF));
}

TEST(TiffWrite, CmykSamplesAreInk)
{
    Image bmp;
    ASSERT_TRUE(bmp.allocate(2, 1, PixelFormat::cmyk));
    const uint8_t stored[8] = {255, 0, 10, 200, 1, 2, 3, 4};
    std::memcpy(bmp.row(0), stored, 8);
    CodecParams params;
    const Tiff t = writeAndParse(bmp, params);
    // Each byte is written as 255 minus the stored byte: 255 gives 0, 10 gives 245, 200 gives 55
    // and 1 gives 254.
    EXPECT_EQ(t.stripData(), (std::vector<uint8_t>{0, 255, 245, 55, 254, 253, 252, 251}));
    EXPECT_EQ(params.tiffPhotometric, 5);
    EXPECT_EQ(params.samplesPerPixel, 4);
}

TEST(TiffWrite, PackBitsRunsAndLiterals)
{
    // 5 equal bytes are a run; runs of 2 and 3 stay inside the literal stretch;
    // 130 equal bytes are a run of 128 and two more in a literal.
    std::vector<uint8_t> row{9, 9, 9, 9, 9, 1, 2, 2, 3, 3, 3};
    row.insert(row.end(), 130, 7);
    Image bmp;
    test::makeGrey8(bmp, {row});
    CodecParams params;
    params.samplesPerPixel = 1;
    params.bitsPerSample = 8;
    params.tiffCompression = 8;
    const Tiff t = writeAndParse(bmp, params);
    // As a signed header, 0xFC is -4, meaning the next byte repeated 1 - (-4) = 5 times. 5 means 6
    // literal bytes follow, 0x81 (-127) is a run of 128 sevens, and 1 carries the last two sevens
    // as literals: 5 + 6 + 128 + 2 = 141 bytes.
    std::vector<uint8_t> want{0xFC, 9, 5, 1, 2, 2, 3, 3, 3, 0x81, 7, 1, 7, 7};
    EXPECT_EQ(t.stripData(), want);
}

TEST(TiffWrite, LzwCodesOfTinyInputs)
{
    std::vector<uint8_t> out;
    {
        // The first encoder lives in its own block and is gone before out is cleared and reused.
        tifflzw::Encoder e(out);
        e.finish();
    }
    // Clear (256) and end (257) in 9 bits each, padded.
    EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x40, 0x40}));

    out.clear();
    tifflzw::Encoder e(out);
    const uint8_t abab[] = {'A', 'B', 'A', 'B', 'A'};
    // The input is split over two add calls, so the encoder must carry its pending string from one
    // call to the next and emit the same codes as a single call would.
    e.add(abab, 2);
    e.add(abab + 2, 3);
    e.finish();
    // 256, 'A', 'B', 258 ("AB"), 'A', 257.
    uint64_t bits = 0;
    for (int code : {256, int('A'), int('B'), 258, int('A'), 257})
        bits = bits << 9 | uint64_t(code);
    // Six 9-bit codes make 54 bits; they are moved to the top of a 64-bit word and read out as 7
    // bytes.
    bits <<= 64 - 54;
    std::vector<uint8_t> want;
    for (int i = 0; i < 7; ++i)
        want.push_back(uint8_t(bits >> (56 - 8 * i)));
    EXPECT_EQ(out, want);
}

TEST(TiffWrite, LzwRoundTripsThroughTheDecoderAtEveryLength)
{
    // Lengths around the 9/10-bit switch and the table restart.
    std::mt19937 rng(11);
    std::vector<uint8_t> input(20000);
    for (uint8_t& b : input)
        b = uint8_t(rng() % 5 == 0 ? rng() : 'a' + rng() % 4);
    // n = 0 checks a stream with only clear and end codes. The halves are added separately, so n =
    // 1 adds 0 bytes and then 1.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(300), size_t(20000)}) {
        std::vector<uint8_t> coded;
        tifflzw::Encoder e(coded);
        e.add(input.data(), n / 2);
        e.add(input.data() + n / 2, n - n / 2);
        e.finish();
        // 16 spare bytes let the check show that decode stops at n instead of filling the buffer.
        std::vector<uint8_t> back(n + 16);
        EXPECT_EQ(tifflzw::decode(coded.data(), coded.size(), back.data(), back.size()), n);
        back.resize(n);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), input.begin())) << n;
    }
    // Every length of distinct byte pairs across the width switch and the final entry.
    for (size_t n = 240; n < 275; ++n) {
        // Consecutive distinct bytes never repeat a pair, so each byte becomes one code and adds
        // one table entry, and the length decides exactly where the last code falls.
        std::vector<uint8_t> ramp(n);
        for (size_t i = 0; i < n; ++i)
            ramp[i] = uint8_t(i);
        std::vector<uint8_t> coded;
        tifflzw::Encoder e(coded);
        e.add(ramp.data(), n);
        e.finish();
        std::vector<uint8_t> back(n + 16);
        EXPECT_EQ(tifflzw::decode(coded.data(), coded.size(), back.data(), back.size()), n) << n;
    }
}

TEST(TiffWrite, LibtiffDecodesLzwAtTheWidthSwitch)
{
    BRIMVALE_REQUIRE_PEER(haveLibtiffTools(), "libtiff tools missing");
    // One page per row length around the point where the last code meets the
    // 9/10-bit switch: the end code must follow at the width libtiff expects.
    ScratchDir dir;
    const fs::path file = dir / "ramps.tif";
    std::vector<std::vector<uint8_t>> rows;
    // Twenty pages, with rows 245 to 264 bytes long.
    for (int n = 245; n < 265; ++n) {
        std::vector<uint8_t> row(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            row[size_t(i)] = uint8_t(i);
        rows.push_back(row);
        Image bmp;
        test::makeGrey8(bmp, {row});
        CodecParams params;
        params.samplesPerPixel = 1;
        params.bitsPerSample = 8;
        params.tiffCompression = 5;
        // Index 1000 is past any page count, so each insert appends. insertTiffPage returns the
        // new page count, n - 244 for the row of length n.
        params.tiffImageIndex = 1000;
        if (n == 245) {
            // The first page creates the file, and every later page is inserted into it.
            writeBytes(file, writeTiff(bmp, params));
        } else {
            Progress progress;
            EXPECT_EQ(insertTiffPage(file.string(), bmp, params, progress.record), n - 244);
        }
    }
    const fs::path copy = dir / "copy.tif";
    ASSERT_TRUE(quietRun("/usr/bin/tiffcp -c none " + quoted(file) + " " + quoted(copy), dir));
    Tiff t;
    ASSERT_TRUE(parseTiff(readBytes(copy), t));
    ASSERT_EQ(t.pages.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // After tiffcp decodes each page, page i must hold exactly its ramp.
        EXPECT_EQ(t.stripData(i), rows[i]) << rows[i].size();
    }
}

TEST(TiffWrite, PicturesInTempFilesWriteTheSame)
{
    Image inMemory;
    makeNoisyRgb(inMemory, 50, 40);
    addAlpha(inMemory);
    CodecParams params;
    params.tiffCompression = 5;
    const std::vector<uint8_t> want = writeTiff(inMemory, params);
    // While scope lives, the copy made by assign is expected to use temp-file storage, which the
    // next assert confirms.
    test::LocationScope scope(PixelStorage::tempFile);
    Image onDisk;
    onDisk.assign(inMemory);
    ASSERT_EQ(onDisk.location(), PixelStorage::tempFile);
    // The bytes must not depend on where the pixels are stored.
    EXPECT_EQ(writeTiff(onDisk, params), want);
}

// ---- failures ------------------------------------------------------------------------

TEST(TiffWrite, FailuresSetAborting)
{
    Image empty;
    CodecParams params;
    bool ok = true;
    // An image with nothing allocated gives no bytes, and ok is set to false.
    EXPECT_TRUE(writeWith(writeTiffStream, empty, params, &ok).empty());
    EXPECT_FALSE(ok);

    Image bmp;
    makePattern(bmp, 30, 30);
    // This output takes only 100 bytes, while a 30 x 30 RGB strip alone is 2700, so the write must
    // fail and set aborting.
    LimitedOut full(100);
    Progress p;
    writeTiffStream(full, bmp, params, p.record);
    EXPECT_TRUE(p.aborting);

    // Cancelled: nothing written, no directory.
    MemoryOutStream out;
    Progress cancelled;
    // Aborting is already set before the call, so the writer must not start writing at all.
    cancelled.aborting = true;
    writeTiffStream(out, bmp, params, cancelled.record);
    EXPECT_TRUE(out.bytes().empty());
}

// ---- pages inserted into a file ---------------------------------------------------------------

std::vector<uint32_t> pageWidths(const fs::path& file)
{
    Tiff t;
    EXPECT_TRUE(parseTiff(readBytes(file), t));
    std::vector<uint32_t> widths;
    // A page without tag 256 adds the missing-tag value and makes the comparison fail.
    for (const Page& p : t.pages)
        widths.push_back(p.value(256));
    return widths;
}

TEST(TiffInsert, PagesGoWhereTheIndexSays)
{
    ScratchDir dir;
    const fs::path file = dir / "pages.tif";
    // The pages differ only in width, so the order of widths shows the order of pages.
    auto page = [](int width, Image& bmp) { makePattern(bmp, width, 8); };
    Image a, b, c, d;
    page(10, a);
    page(20, b);
    page(30, c);
    page(40, d);
    CodecParams params;
    params.tiffCompression = 5;
    writeBytes(file, writeTiff(a, params));

    struct Step {
        Image* bmp;
        int index;
        std::vector<uint32_t> widths;
    };
    // Index 0 puts b first, index 7 is past the end so c is appended, and index 1 puts d second.
    // Each call returns the resulting page count.
    for (const Step& s : {Step{&b, 0, {20, 10}}, Step{&c, 7, {20, 10, 30}}, Step{&d, 1, {20, 40, 10, 30}}}) {
        params.tiffImageIndex = s.index;
        Progress progress;
        EXPECT_EQ(insertTiffPage(file.string(), *s.bmp, params, progress.record), int(s.widths.size()));
        EXPECT_FALSE(progress.aborting);
        EXPECT_EQ(pageWidths(file), s.widths);
    }
    BRIMVALE_REQUIRE_PEER(haveLibtiffTools(), "libtiff tools missing");
    EXPECT_TRUE(quietRun("/usr/bin/tiffinfo -D " + quoted(file), dir));
    const std::string info = runText("/usr/bin/tiffinfo " + quoted(file) + " 2>&1");
    std::vector<int> widths;
    // Reads every "Image Width: " line of tiffinfo's report; 13 is the length of that label.
    for (size_t at = info.find("Image Width: "); at != std::string::npos; at = info.find("Image Width: ", at + 1))
        widths.push_back(std::stoi(info.substr(at + 13)));
    EXPECT_EQ(widths, (std::vector<int>{20, 40, 10, 30}));
    const fs::path copy = dir / "copy.tif";
    EXPECT_TRUE(quietRun("/usr/bin/tiffcp -c none " + quoted(file) + " " + quoted(copy), dir));
    EXPECT_EQ(pageWidths(copy), (std::vector<uint32_t>{20, 40, 10, 30}));
}

TEST(TiffInsert, ForeignOrBrokenFilesStayUnchanged)
{
    ScratchDir dir;
    Image bmp;
    makePattern(bmp, 5, 5);
    CodecParams params;
    std::vector<uint8_t> littleTiff = writeTiff(bmp, params);
    // A big-endian header, a PNG signature, BigTIFF (version 43), a header cut after 6 bytes and a
    // first-directory offset far past the end. Each one must be refused with 0 and aborting set,
    // and its bytes left unchanged.
    std::vector<uint8_t> bigEndian{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0};
    std::vector<uint8_t> bigTiff{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> cut(littleTiff.begin(), littleTiff.begin() + 6);
    std::vector<uint8_t> dangling = littleTiff;
    dangling[4] = 0xF0;   // first directory far past the end
    dangling[5] = 0xFF;
    for (const auto& bytes : {bigEndian, png, bigTiff, cut, dangling}) {
        const fs::path file = dir / "x.tif";
        writeBytes(file, bytes);
        Progress progress;
        EXPECT_EQ(insertTiffPage(file.string(), bmp, params, progress.record), 0);
        EXPECT_TRUE(progress.aborting);
        EXPECT_EQ(readBytes(file), bytes);
    }
    Progress missing;
    EXPECT_EQ(insertTiffPage((dir / "none.tif").string(), bmp, params, missing.record), 0);
    EXPECT_TRUE(missing.aborting);
    // A missing file is refused without being created.
    EXPECT_FALSE(fs::exists(dir / "none.tif"));
}

TEST(TiffInsert, ChainThatLoopsIsAppendedOnceAndEnded)
{
    ScratchDir dir;
    Image bmp;
    makePattern(bmp, 5, 5);
    CodecParams params;
    std::vector<uint8_t> bytes = writeTiff(bmp, params);
    // The directory's next offset points back at itself.
    const uint32_t at = le32At(bytes, 4);
    // The next-directory offset follows the count and the 12-byte entries.
    const size_t next = at + 2 + 12u * le16At(bytes, at);
    for (int i = 0; i < 4; ++i)
        bytes[next + size_t(i)] = uint8_t(at >> (8 * i));
    const fs::path file = dir / "loop.tif";
    writeBytes(file, bytes);
    Image other;
    makePattern(other, 9, 9);
    // Index 5 is past the single page, so the new page is appended.
    params.tiffImageIndex = 5;
    Progress progress;
    // The looping directory counts once and the new page follows it. pageWidths parsing to the end
    // shows that the chain is now closed with 0 after the new page.
    EXPECT_EQ(insertTiffPage(file.string(), other, params, progress.record), 2);
    EXPECT_EQ(pageWidths(file), (std::vector<uint32_t>{5, 9}));
}

}  // namespace
