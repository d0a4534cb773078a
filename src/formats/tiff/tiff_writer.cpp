/*
 * Encodes one picture as a little-endian TIFF page, either as a new single-page stream or spliced
 * into the directory chain of an existing TIFF file. buildPage first calls choose, which
 * reconciles the requested CodecParams with the picture's pixel format and records the outcome in
 * a Plan. It then writes the strips through writeJpegStrip, writeDeflateStrip or writeStrips,
 * which all turn rows into file bytes with assembleRow. Finally it adds the tag values to a
 * PageBuilder and appends the sorted directory. A PageBuilder is created with the absolute file
 * offset at which its bytes will land, so every strip and value offset it records is final; the
 * caller must put exactly that many bytes in front of it. Offsets are 32-bit, so each stage checks
 * the 4 GiB limit and reports failure through the ProgressRecord.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/byte_order.h"
#include "formats/jpeg.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_lzw.h"
#include "formats/writer_support.h"
#include "image/quantizer.h"
#include "platform/file_replace.h"

namespace brimvale {

namespace {

// Type codes stored in each directory entry; the payload sizes are 1 byte for ASCII and UNDEFINED,
// 2 for SHORT, 4 for LONG and 8 for RATIONAL.
enum FieldType : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// Tag numbers may be added in any order, because finish sorts the entries by tag before writing
// them.
enum Tag : uint16_t {
    kNewSubfileType = 254,
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kDocumentName = 269,
    kImageDescription = 270,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kXResolution = 282,
    kYResolution = 283,
    kPlanarConfig = 284,
    kPageName = 285,
    kXPosition = 286,
    kYPosition = 287,
    kT4Options = 292,
    kT6Options = 293,
    kResolutionUnit = 296,
    kPageNumber = 297,
    kWhitePoint = 318,
    kPredictor = 317,
    kColorMap = 320,
    kCleanFaxData = 327,
    kExtraSamples = 338,
    kYCbCrSubsampling = 530,
    kIccProfile = 34675,
};

// Values written in the Compression tag; params.tiffCompression uses its own numbering, which
// choose maps onto these.
enum Compression : uint16_t {
    kNone = 1,
    kHuffman = 2,
    kGroup3 = 3,
    kGroup4 = 4,
    kLzw = 5,
    kJpeg = 7,
    kPackBits = 32773,
    kDeflate = 32946,
};

// writeStrips divides the page's bytes by this to get the strip count; for example, 3,000,000
// bytes give 5 strips.
constexpr uint64_t kStripTarget = 524288;   // uncompressed bytes per strip
// Largest offset or byte count a 32-bit TIFF field can hold.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;
constexpr char kOver4GiB[] = "TIFF data past 4 GiB, which 32-bit offsets cannot reach";

/// The tag values of one page and the bytes that go after the header: strips,
/// values too long for an entry (each at an even offset), then the directory.
class PageBuilder {
public:
    // base is the absolute file offset of the first byte of m_data, for example 8 when the 8-byte
    // header comes first.
    explicit PageBuilder(uint64_t base) : m_base(base) {}

    std::vector<uint8_t>& data() { return m_data; }
    // Absolute file offset that the next appended byte will get.
    uint64_t here() const { return m_base + m_data.size(); }
    // Parity is tested on the absolute offset rather than on the buffer size, so an odd base still
    // yields even file offsets.
    void alignEven()
    {
        if (here() & 1)
            m_data.push_back(0);
    }

    // Two or fewer shorts fit in the entry itself; longer lists go out of line through add.
    void shorts(uint16_t tag, const std::vector<uint16_t>& v)
    {
        std::vector<uint8_t> bytes;
        for (uint16_t x : v)
            put16(bytes, x);
        // The count is the number of shorts, not bytes.
        add(tag, kShort, uint32_t(v.size()), bytes);
    }
    // Single-value helpers wrap the value in a one-element list, so they always stay inline.
    void shortValue(uint16_t tag, uint16_t v) { shorts(tag, {v}); }
    void longs(uint16_t tag, const std::vector<uint32_t>& v)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t x : v)
            put32(bytes, x);
        add(tag, kLong, uint32_t(v.size()), bytes);
    }
    void longValue(uint16_t tag, uint32_t v) { longs(tag, {v}); }
    // The terminating NUL is stored and counted, so "abc" has count 4 and stays inline, while
    // longer strings move out of line.
    void ascii(uint16_t tag, const std::string& s)
    {
        std::vector<uint8_t> bytes(s.begin(), s.end());
        bytes.push_back(0);
        add(tag, kAscii, uint32_t(bytes.size()), bytes);
    }
    // A rational is always 8 bytes, so it is always placed out of line.
    void rational(uint16_t tag, uint32_t numerator, uint32_t denominator)
    {
        std::vector<uint8_t> bytes;
        put32(bytes, numerator);
        put32(bytes, denominator);
        add(tag, kRational, 1, bytes);
    }
    /// Numerator, denominator pairs already in file order.
    void rationals(uint16_t tag, const std::vector<uint8_t>& bytes)
    {
        // The count is the number of pairs: the 16 bytes of four longs give a count of 2.
        add(tag, kRational, uint32_t(bytes.size() / 8), bytes);
    }
    void undefined(uint16_t tag, const std::vector<uint8_t>& bytes)
    {
        // For UNDEFINED data the count is the byte count, such as the full length of an ICC
        // profile.
        add(tag, kUndefined, uint32_t(bytes.size()), bytes);
    }

    /// Appends the sorted directory; false when an offset would pass 4 GiB.
    bool finish(uint32_t nextOffset, uint32_t& directoryOffset)
    {
        // The directory itself must start at an even offset, like out-of-line values.
        alignEven();
        // The directory takes a 2-byte entry count, 12 bytes per entry and a 4-byte next link,
        // hence 6 + 12n; m_tooLarge carries an earlier value that was placed past the limit.
        if (m_tooLarge || here() + 6 + 12 * m_entries.size() > kMaxOffset)
            return false;
        directoryOffset = uint32_t(here());
        // Directory entries must ascend by tag; the stable sort keeps same-tag entries in the
        // order they were added.
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        put16(m_data, uint32_t(m_entries.size()));
        for (const Entry& e : m_entries) {
            put16(m_data, e.tag);
            put16(m_data, e.type);
            put32(m_data, e.count);
            // These four bytes are either the inline value or the absolute offset written by add.
            m_data.insert(m_data.end(), e.value, e.value + 4);
        }
        // Zero ends the chain; insertTiffPage passes the old link here so the chain continues
        // after the new page.
        put32(m_data, nextOffset);
        return true;
    }

private:
    // value holds up to four inline bytes, left-justified and zero-padded, or the offset of the
    // out-of-line data, least significant byte first.
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint8_t value[4];
    };

    // Payloads of four bytes or less are copied into the entry. Longer ones are appended to m_data
    // at an even offset, and the entry gets that offset.
    void add(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes)
    {
        Entry e{tag, type, count, {0, 0, 0, 0}};
        if (bytes.size() <= 4) {
            std::copy(bytes.begin(), bytes.end(), e.value);
        } else {
            alignEven();
            // The failure is only flagged here, so tags can still be added; finish is where the
            // page is rejected.
            if (here() > kMaxOffset)
                m_tooLarge = true;
            // When m_tooLarge was just set, this truncated offset is never written, because finish
            // refuses the page.
            const uint32_t at = uint32_t(here());
            e.value[0] = uint8_t(at);
            e.value[1] = uint8_t(at >> 8);
            e.value[2] = uint8_t(at >> 16);
            e.value[3] = uint8_t(at >> 24);
            m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        }
        m_entries.push_back(e);
    }

    // Set once by the constructor; here() adds it to every buffer position.
    uint64_t m_base;
    std::vector<uint8_t> m_data;
    std::vector<Entry> m_entries;
    // Set by add, read by finish.
    bool m_tooLarge = false;
};

/// Continued-fraction approximation of `x` to within 5e-9.
void toRational(double x, uint32_t& numerator, uint32_t& denominator)
{
    // NaN and non-positive values give 0/1, and values at or above the 32-bit limit clamp to
    // 4294967295/1.
    if (!(x > 0) || x >= double(kMaxOffset)) {
        numerator = x > 0 ? uint32_t(kMaxOffset) : 0;
        denominator = 1;
        return;
    }
    // Convergents h/k: h(n) = a(n) h(n-1) + h(n-2).
    uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double rest = x;
    // Worked example for 2.5: the first convergent is 2/1 and the remainder 0.5 gives rest 2; the
    // next is (2·2+1)/(2·1+0) = 5/2, which is exact, so the loop stops.
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(rest);
        const uint64_t h2 = uint64_t(a) * h1 + h0;
        const uint64_t k2 = uint64_t(a) * k1 + k0;
        // A convergent that does not fit 32 bits is dropped and the previous one is kept; because
        // x is below the limit, the first convergent floor(x)/1 always fits.
        if (h2 > kMaxOffset || k2 > kMaxOffset)
            break;
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        // The second test stops when the fractional part is nearly zero, before 1/(rest − a) blows
        // up.
        if (std::fabs(x - double(h1) / double(k1)) < 5e-9 || rest - a < 1e-12)
            break;
        rest = 1 / (rest - a);
    }
    numerator = uint32_t(h1);
    denominator = uint32_t(std::max<uint64_t>(k1, 1));
}

/// The resolution to write: the floating twin when it belongs to the integer.
double dpiOf(int dpi, double twin)
{
    // A non-positive dpi means none is set, and kDefaultDpi is written.
    if (dpi <= 0)
        return kDefaultDpi;
    // The fractional value is used only when it truncates to the integer: dpi 300 with twin 300.5
    // writes 300.5, while twin 299.7 writes 300.0.
    return int(twin) == dpi ? twin : double(dpi);
}

// Selects the assembleRow branch and which layout-specific tags buildPage adds.
enum class Layout { bilevel, palette, grey, rgb, rgb16, cmyk, lab, jpeg };

/// Everything the row loop needs: the picture the rows come from and how
/// they become samples.
struct Plan {
    Layout layout = Layout::rgb;
    // Holds a converted picture whenever the source cannot be used directly; pic then points here.
    Image copy;
    // Either the caller's picture or copy; every row is read through this pointer.
    const Image* pic = nullptr;
    // Bits per sample in the file; rowBytes and BitsPerSample are derived from bits and samples.
    int bits = 8;
    int samples = 3;
    // Photometric value written; 2 is RGB.
    uint16_t photometric = 2;
    uint16_t compression = kNone;
    // Set to 1 for params compression 3, which is Group 3 with the 2-D option.
    uint32_t t4Options = 0;
    bool alpha = false;
    // Decided in buildPage after choose returns.
    bool predictor = false;
    bool invert = false;                     // bilevel: 1 = black in the file
    std::vector<Rgb> colorMap;              // palette layout: 2^bits entries
    // Built only for the quantized single-sample layouts; colorIndex and mapRow use it.
    std::unique_ptr<Quantizer> quantizer;
    std::array<uint16_t, 256> table{};       // byte value -> sample (PixelFormat::palette8, PixelFormat::grey8 sources)
    // When set, assembleRow maps each source byte through table instead of quantizing.
    bool byTable = false;
    int greyLevels = 256;                    // grey from PixelFormat::rgb24: trunc(R * n / 256)
    std::vector<Rgb> two;                   // two-colour 1-bit palette
    // Colour-space code passed to the JPEG writer.
    uint8_t jpegSpace = 2;

    // Converts into copy and redirects pic to it.
    void useCopyOf(const Image& source, PixelFormat format)
    {
        copyAs(source, format, copy);
        pic = &copy;
    }
};

// True when every palette entry has equal red, green and blue, and also when the palette is empty.
bool paletteIsGrey(const Image& pic)
{
    for (int i = 0; i < pic.paletteCount(); ++i) {
        Rgb c;
        pic.readPalette(i, c);
        if (c.r != c.g || c.g != c.b)
            return false;
    }
    return true;
}

/// Adjusts the depth, samples, photometric and compression parameters to what
/// can be written and fills the plan. False when the picture cannot be converted.
bool choose(Image& bmp, CodecParams& params, Plan& plan)
{
    // pic starts as the caller's picture; later steps may redirect it to a converted copy.
    plan.pic = &bmp;
    const PixelFormat format = bmp.pixelFormat();

    // 1. Bilevel output, or no bilevel picture for deeper output. A bilevel
    // picture for RGB output is widened row by row as it is written, not
    // copied whole; the layouts that read 24-bit pixels get the copy.
    bool bilevel = false;
    // A bw1 source written deeper stays 1-bit and is expanded in assembleRow's RGB branch, unless
    // a later step calls widenWhole.
    bool widenRows = false;
    auto widenWhole = [&] {
        // exchange clears the flag, so the rgb24 copy is made at most once, and only when the
        // row-wise widening was pending.
        if (std::exchange(widenRows, false))
            plan.useCopyOf(bmp, PixelFormat::rgb24);
    };
    // Step 1: bilevel output was requested.
    if (params.bitsPerSample == 1 && params.samplesPerPixel == 1) {
        bilevel = true;
        if (format != PixelFormat::bw1) {
            if (format != PixelFormat::rgb24)
                plan.useCopyOf(bmp, PixelFormat::rgb24);
            std::vector<Rgb> colours;
            // Pure black and white becomes a true bw1 picture. Any other pair of colours is kept
            // in plan.two and written as a 1-bit palette.
            if (plan.pic->pixelFormat() == PixelFormat::rgb24 && atMostTwoColours(*plan.pic, colours)) {
                const Rgb black{0, 0, 0}, white{255, 255, 255};
                const bool blackWhite = std::all_of(colours.begin(), colours.end(),
                                                    [&](Rgb c) { return c == black || c == white; });
                if (blackWhite) {
                    Image bw;
                    if (!bilevelFromBlackWhite(*plan.pic, bw))
                        return false;
                    plan.copy.moveFrom(bw);
                    plan.pic = &plan.copy;
                } else {
                    plan.two = colours;
                    // Pads to exactly two entries with the first colour: a picture that is all red
                    // gives {red, red}, and one with no colours gives two default colours.
                    plan.two.resize(2, colours.empty() ? Rgb{} : colours.front());
                }
            } else {
                // More than two colours, or no rgb24 picture: the whole picture is converted to
                // bw1.
                plan.useCopyOf(bmp, PixelFormat::bw1);
            }
        }
    } else if (format == PixelFormat::bw1) {
        widenRows = true;
    }

    // 2. One sample of 2 to 8 or 16 bits: palette or grey from the quantizer.
    bool quantized = false;
    // Step 2: single-sample output of 2 to 8 bits, or 16 bits, goes through the quantizer.
    if (!bilevel && params.samplesPerPixel == 1 &&
        ((params.bitsPerSample >= 2 && params.bitsPerSample <= 8) || params.bitsPerSample == 16)) {
        quantized = true;
        widenWhole();
        // 4 bits give 16 colours; 8 and 16 bits both give 256.
        const int colours = params.bitsPerSample >= 8 ? 256 : 1 << params.bitsPerSample;
        const PixelFormat f = plan.pic->pixelFormat();
        // Float and 16-bit grey pictures become 8-bit grey, except that grey16 is kept for 16-bit
        // output. Other formats the quantizer path does not take become rgb24.
        if (f == PixelFormat::float32 || (f == PixelFormat::grey16 && params.bitsPerSample != 16))
            plan.useCopyOf(*plan.pic, PixelFormat::grey8);
        else if (f != PixelFormat::rgb24 && f != PixelFormat::palette8 && f != PixelFormat::grey8 && f != PixelFormat::grey16)
            plan.useCopyOf(*plan.pic, PixelFormat::rgb24);
        // Only params codes 5 (LZW), 8 (PackBits) and 9 or 10 (Deflate) are kept; CCITT, JPEG and
        // other codes become uncompressed.
        if (params.tiffCompression != 5 && params.tiffCompression != 8 && params.tiffCompression != 9 &&
            params.tiffCompression != 10)
            params.tiffCompression = 0;
        std::vector<Rgb> palette(static_cast<size_t>(colours));
        plan.quantizer = std::make_unique<Quantizer>(*plan.pic, colours, palette.data());
        // The output is grey when the quantizer found only greys, or when the source palette holds
        // only greys.
        const bool grey = plan.quantizer->kind() == Quantizer::Kind::grey ||
                          (plan.pic->pixelFormat() == PixelFormat::palette8 && paletteIsGrey(*plan.pic));
        plan.greyLevels = colours;
        if (grey) {
            // Photometric 1 (BlackIsZero grey).
            params.tiffPhotometric = 1;
        } else {
            params.tiffPhotometric = 3;
            // A 16-bit palette is written at 8 bits.
            if (params.bitsPerSample == 16)
                params.bitsPerSample = 8;
            plan.colorMap = palette;
        }
    }

    // 3. to 6.
    if (params.tiffPhotometric == 3 && params.samplesPerPixel > 1)
        params.tiffPhotometric = 2;
    // A 48-bit RGB source is always written as 16-bit RGB.
    if (format == PixelFormat::rgb48) {
        params.samplesPerPixel = 3;
        params.bitsPerSample = 16;
        params.tiffPhotometric = 2;
    } else if (params.bitsPerSample > 8 && params.samplesPerPixel != 1) {
        params.samplesPerPixel = 3;
        params.bitsPerSample = 8;
        params.tiffPhotometric = 2;
    }
    // 8-bit three-sample output with a grey photometric becomes RGB.
    if ((params.tiffPhotometric == 0 || params.tiffPhotometric == 1) && params.bitsPerSample == 8 &&
        params.samplesPerPixel == 3)
        params.tiffPhotometric = 2;
    if (params.tiffPhotometric == 2 && params.bitsPerSample == 1 && params.samplesPerPixel == 1)
        params.tiffPhotometric = 1;
    // YCbCr is kept only with params compression 7.
    if (params.tiffPhotometric == 6 && params.tiffCompression != 7)
        params.tiffPhotometric = 2;
    if (params.tiffPhotometric == 2 && params.samplesPerPixel > 3)
        params.samplesPerPixel = 3;
    // A CMYK source is always written as 8-bit CMYK.
    if (format == PixelFormat::cmyk) {
        params.samplesPerPixel = 4;
        params.bitsPerSample = 8;
        params.tiffPhotometric = 5;
    }
    // Only the rgb48 and CMYK overrides give more than one sample here; they undo step 2 and point
    // pic back at the caller's picture.
    if (quantized && params.samplesPerPixel != 1) {
        // 16-bit RGB and CMYK pictures keep their own layout after all.
        quantized = false;
        plan.quantizer.reset();
        plan.colorMap.clear();
        plan.pic = &bmp;
    }

    // Compression written.
    switch (params.tiffCompression) {
    // Codes 2 and 3 are both Group 3, with 3 adding 2-D coding; 6 and 7 are both JPEG; 9 and 10
    // are both Deflate; unknown codes write no compression.
    case 0: plan.compression = kNone; break;
    case 1: plan.compression = kHuffman; break;
    case 2: plan.compression = kGroup3; break;
    case 3: plan.compression = kGroup3; plan.t4Options = 1; break;
    case 4: plan.compression = kGroup4; break;
    case 5: plan.compression = kLzw; break;
    case 6:   // old-style JPEG is written as JPEG
    case 7: plan.compression = kJpeg; break;
    case 8: plan.compression = kPackBits; break;
    case 9:
    case 10: plan.compression = kDeflate; break;
    default: plan.compression = kNone; break;
    }

    const bool ccitt = plan.compression == kHuffman || plan.compression == kGroup3 || plan.compression == kGroup4;
    // The bilevel layout needs a bw1 picture that is neither a two-colour palette nor pending
    // row-wise widening.
    if (plan.pic->pixelFormat() == PixelFormat::bw1 && plan.two.empty() && !widenRows) {
        plan.layout = Layout::bilevel;
        plan.bits = 1;
        plan.samples = 1;
        // Compression code 7 cannot carry 1-bit data, so it falls back to none.
        if (plan.compression == kJpeg)
            plan.compression = kNone;   // no 1-bit JPEG
        // CCITT output always uses photometric 0 (WhiteIsZero); otherwise 0 is used only when
        // requested, and 1 in every other case.
        plan.photometric = ccitt || params.tiffPhotometric == 0 ? 0 : 1;
        // With WhiteIsZero, assembleRow flips every stored bit.
        plan.invert = plan.photometric == 0;
        return true;
    }
    // CCITT coding applies only to the bilevel layout; every other layout drops it.
    if (ccitt)
        plan.compression = kNone;
    if (!plan.two.empty()) {
        plan.layout = Layout::palette;
        plan.bits = 1;
        plan.samples = 1;
        plan.photometric = 3;
        plan.colorMap = plan.two;
        return true;
    }
    if (quantized) {
        plan.samples = 1;
        plan.photometric = params.tiffPhotometric;
        plan.layout = plan.photometric == 3 ? Layout::palette : Layout::grey;
        // Readers know 1, 2, 4 and 8 bit palettes and grey, and 16-bit grey.
        const int b = params.bitsPerSample;
        // Rounds up to a depth readers accept: 3 becomes 4, 5 to 8 become 8, and 16 stays 16.
        plan.bits = b <= 2 ? 2 : b <= 4 ? 4 : b <= 8 ? 8 : 16;
        if (plan.layout == Layout::palette)
            plan.colorMap.resize(size_t(1) << plan.bits, Rgb{});
        const PixelFormat f = plan.pic->pixelFormat();
        // For byte-valued sources, each of the 256 possible bytes is mapped once into table, so
        // rows need no quantizer call.
        if (f == PixelFormat::palette8 || f == PixelFormat::grey8) {
            plan.byTable = true;
            for (int v = 0; v < 256; ++v) {
                Rgb c{uint8_t(v), uint8_t(v), uint8_t(v)};
                if (f == PixelFormat::palette8)
                    plan.pic->readPalette(v, c);
                // Palette output takes the quantizer's index, 16-bit grey scales by 257 (255 →
                // 65535), and other grey uses r·levels/256 (200 with 16 levels → 12).
                if (plan.layout == Layout::palette)
                    plan.table[size_t(v)] = uint16_t(plan.quantizer->colorIndex(c));
                else if (plan.bits == 16)
                    plan.table[size_t(v)] = uint16_t(c.r * 257);
                else
                    plan.table[size_t(v)] = uint16_t(c.r * plan.greyLevels / 256);
            }
        }
        return true;
    }
    // JPEG always writes 8-bit samples, as a single strip.
    if (plan.compression == kJpeg) {
        plan.layout = Layout::jpeg;
        plan.bits = 8;
        plan.jpegSpace = params.tiffJpegColorSpace;
        switch (params.tiffJpegColorSpace) {
        // tiffJpegColorSpace 1 gives grey; 0 and 4 give RGB through the JPEG colour space 0.
        case 1: plan.photometric = 1; plan.samples = 1; break;
        case 0:
        case 4: plan.photometric = 2; plan.samples = 3; plan.jpegSpace = 0; break;
        default:
            // CMYK JPEG data would be stored inverted (Adobe style) by the
            // JPEG writer, which TIFF readers take as ink: YCbCr instead.
            plan.photometric = 6;
            plan.samples = 3;
            plan.jpegSpace = 2;
            break;
        }
        return true;
    }
    // CMYK and Lab conversions read full pictures, so a pending bw1 widening becomes a whole rgb24
    // copy first.
    if (params.tiffPhotometric == 5 || params.tiffPhotometric == 7)
        widenWhole();
    if (params.tiffPhotometric == 5) {
        plan.layout = Layout::cmyk;
        plan.samples = 4;
        plan.photometric = 5;
        if (plan.pic->pixelFormat() != PixelFormat::cmyk)
            plan.useCopyOf(*plan.pic, PixelFormat::cmyk);
    } else if (params.tiffPhotometric == 7) {
        plan.layout = Layout::lab;
        // Photometric 8 (CIELab).
        plan.photometric = 8;
        if (plan.pic->pixelFormat() != PixelFormat::lab)
            plan.useCopyOf(*plan.pic, PixelFormat::lab);
    } else if (plan.pic->pixelFormat() == PixelFormat::rgb48 && params.bitsPerSample == 16) {
        plan.layout = Layout::rgb16;
        plan.bits = 16;
    } else {
        plan.layout = Layout::rgb;
        // A bw1 picture awaiting row-wise widening stays as it is; assembleRow expands it.
        if (plan.pic->pixelFormat() != PixelFormat::rgb24 && !widenRows)
            plan.useCopyOf(*plan.pic, PixelFormat::rgb24);
        // Alpha is added only for none, LZW and PackBits, and only when the caller's picture has a
        // transparent pixel; it becomes a fourth sample.
        plan.alpha = (plan.compression == kNone || plan.compression == kLzw || plan.compression == kPackBits) &&
                     anyTransparent(bmp.alphaIfAny());
        if (plan.alpha)
            plan.samples = 4;
    }
    return true;
}

/// Packs one row of samples of `bits` (1, 2, 4 or 8) bits, most significant first.
void packSamples(const uint16_t* samples, int count, int bits, uint8_t* dst)
{
    // Eight-bit samples are copied byte for byte; 16-bit output is packed by the caller.
    if (bits == 8) {
        for (int x = 0; x < count; ++x)
            dst[x] = uint8_t(samples[x]);
        return;
    }
    // With 2 bits, 4 samples share a byte: sample 5 goes to byte 1, shifted left by 8 − 2·(1+1) =
    // 4. Each sample is assumed to be below 2^bits.
    const int perByte = 8 / bits;
    const int bytes = (count * bits + 7) / 8;
    // Bytes are cleared first because samples are OR-ed in.
    std::memset(dst, 0, size_t(bytes));
    for (int x = 0; x < count; ++x)
        dst[x / perByte] |= uint8_t(samples[x] << (8 - bits * (x % perByte + 1)));
}

/// Assembles row `y` in file layout into `dst`; `scratch` holds one sample per pixel.
void assembleRow(const Plan& plan, const Image& source, int y, uint8_t* dst, std::vector<uint16_t>& scratch)
{
    // Rows come from plan.pic; source is read only for its alpha mask, which lines up with the
    // caller's picture.
    const Image& pic = *plan.pic;
    const int w = pic.width();
    const uint8_t* p = pic.row(y);
    switch (plan.layout) {
    case Layout::bilevel: {
        // Bytes per 1-bit row, rounded up.
        const size_t n = (size_t(w) + 7) / 8;
        if (plan.invert)
            for (size_t i = 0; i < n; ++i)
                dst[i] = uint8_t(~p[i]);
        else
            std::memcpy(dst, p, n);
        // Clears the padding bits past the width: w = 10 keeps the top 2 bits of the last byte
        // (0xFF00 >> 2 gives 0xC0).
        if (w & 7)
            dst[n - 1] &= uint8_t(0xFF00 >> (w & 7));
        break;
    }
    case Layout::palette:
    case Layout::grey: {
        uint16_t* s = scratch.data();
        // Two-colour palette: a pixel equal to the first colour is index 0, and any other is index
        // 1; the pixels are read as 3-byte rgb24.
        if (!plan.two.empty()) {
            for (int x = 0; x < w; ++x)
                s[x] = Rgb{p[3 * x], p[3 * x + 1], p[3 * x + 2]} == plan.two[0] ? 0 : 1;
        } else if (plan.byTable) {
            for (int x = 0; x < w; ++x)
                s[x] = plan.table[p[x]];
        } else if (pic.pixelFormat() == PixelFormat::grey16) {
            // grey16 rows are copied straight in; no conversion is done.
            std::memcpy(dst, p, size_t(w) * 2);   // little-endian words, as in the file
            break;
        } else if (plan.layout == Layout::palette) {
            plan.quantizer->mapRow(p, s, w);
        } else if (plan.bits == 16) {
            for (int x = 0; x < w; ++x)
                s[x] = uint16_t(p[3 * x + 2] * 257);
        } else {
            for (int x = 0; x < w; ++x)
                s[x] = uint16_t(p[3 * x + 2] * plan.greyLevels / 256);
        }
        // Sixteen-bit samples are stored low byte first, matching the 'II' header.
        if (plan.bits == 16) {
            for (int x = 0; x < w; ++x) {
                dst[2 * x] = uint8_t(s[x]);
                dst[2 * x + 1] = uint8_t(s[x] >> 8);
            }
        } else {
            packSamples(s, w, plan.bits, dst);
        }
        break;
    }
    case Layout::rgb:
        // Row-wise widening of bw1: each set bit becomes 255 in all three channels, and a clear
        // bit becomes 0.
        if (pic.pixelFormat() == PixelFormat::bw1) {
            const uint8_t* a = plan.alpha ? source.alphaIfAny()->row(y) : nullptr;
            const size_t step = plan.alpha ? 4 : 3;
            for (int x = 0; x < w; ++x, dst += step) {
                dst[0] = dst[1] = dst[2] = (p[x >> 3] & (0x80u >> (x & 7))) ? 255 : 0;
                if (a)
                    dst[3] = a[x];
            }
        } else if (plan.alpha) {
            const uint8_t* a = source.alphaIfAny()->row(y);
            // Source pixels are stored blue, green, red and are reversed into the file's red,
            // green, blue order.
            for (int x = 0; x < w; ++x, p += 3, dst += 4) {
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
                dst[3] = a[x];
            }
        } else {
            for (int x = 0; x < w; ++x, p += 3, dst += 3) {
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
            }
        }
        break;
    case Layout::rgb16:
        // 48-bit rows are copied unchanged, 6 bytes per pixel.
        std::memcpy(dst, p, size_t(w) * 6);
        break;
    case Layout::cmyk:
        for (int x = 0; x < 4 * w; ++x)
            dst[x] = uint8_t(255 - p[x]);   // the container keeps 255 - ink
        break;
    case Layout::lab:
        for (int x = 0; x < w; ++x, p += 3, dst += 3) {
            dst[0] = p[0];
            // XOR with 0x80 moves the neutral 128 to 0 and 0 to 0x80, which is −128 as a signed
            // byte.
            dst[1] = uint8_t(p[1] ^ 0x80);   // a and b offset by 128 -> signed bytes
            dst[2] = uint8_t(p[2] ^ 0x80);
        }
        break;
    case Layout::jpeg:
        // The JPEG layout never reaches the row loop; writeJpegStrip encodes the picture whole.
        break;
    }
}

/// Horizontal differencing of 8-bit samples, right to left.
void applyPredictor(uint8_t* row, size_t bytes, int samples)
{
    // Works right to left so that each subtraction still sees the original left neighbour; the
    // first samples bytes stay unchanged. With 3 samples, 10 20 30 12 25 31 becomes 10 20 30 2 5
    // 1.
    for (size_t i = bytes; i-- > size_t(samples);)
        row[i] = uint8_t(row[i] - row[i - size_t(samples)]);
}

// PackBits coding: a run of 4 or more equal bytes becomes a header byte of 1 − run plus that byte,
// and everything else is written as literals of up to 128 bytes with the header k − 1. For
// example, 5 5 5 5 5 7 becomes FC 05 00 07.
void packBits(const uint8_t* row, size_t n, std::vector<uint8_t>& out)
{
    size_t i = 0;
    size_t literal = 0;   // start of the pending literal stretch
    auto flushLiteral = [&](size_t end) {
        while (literal < end) {
            const size_t k = std::min<size_t>(end - literal, 128);
            out.push_back(uint8_t(k - 1));
            out.insert(out.end(), row + literal, row + literal + k);
            literal += k;
        }
    };
    while (i < n) {
        size_t run = 1;
        // Runs are capped at 128, so the run header never goes below −127.
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 4) {
            flushLiteral(i);
            out.push_back(uint8_t(1 - int(run)));
            out.push_back(row[i]);
            i += run;
            literal = i;
        } else {
            // Runs of 1 to 3 bytes stay in the pending literal stretch.
            i += run;
        }
    }
    flushLiteral(n);
}

/// Strip bookkeeping shared by the coders.
struct Strips {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    uint64_t start = 0;
    bool overflow = false;

    void begin(PageBuilder& b) { start = b.here(); }
    void end(PageBuilder& b)
    {
        const uint64_t stop = b.here();
        if (stop > kMaxOffset)
            overflow = true;
        offsets.push_back(uint32_t(start));
        counts.push_back(uint32_t(stop - start));
    }
};

// Encodes the whole picture as one JPEG stream, stored as a single strip, so rowsPerStrip stays
// the image height.
bool writeJpegStrip(Image& bmp, const CodecParams& params, const Plan& plan, PageBuilder& b, Strips& strips,
                    ProgressRecord& progress)
{
    CodecParams jpeg = params;
    jpeg.jpegQuality = params.tiffJpegQuality;
    jpeg.jpegColorSpace = plan.jpegSpace;
    jpeg.jpegChromaSampling = 1;   // 2 x 2, as the YCbCrSubsampling tag says
    jpeg.jpegProgressive = false;
    jpeg.jpegMarkers.clear();
    MemoryOutStream stream;
    // The JPEG coder reads the caller's picture directly, not plan.pic.
    writeJpegStream(stream, bmp, jpeg, progress);
    // Only cancellation is checked here; buildPage tests cancellation first, so a cancelled or
    // failed JPEG write produces no further message.
    if (progress.cancelled())
        return false;
    strips.begin(b);
    b.data().insert(b.data().end(), stream.bytes().begin(), stream.bytes().end());
    strips.end(b);
    return true;
}

// Up to this many uncompressed bytes a strip is gathered and deflated at once
// by libdeflate, faster than zlib at the same level; larger ones stream
// through zlib, so memory never holds a second copy of a huge picture.
constexpr uint64_t kWholeStripLimit = uint64_t(64) << 20;


/// The whole strip gathered, then deflated in one call.
bool writeWholeDeflateStrip(const Plan& plan, const Image& bmp, int level, size_t rowBytes, PageBuilder& b,
                            Strips& strips, ProgressRecord& progress)
{
    // The whole strip is held in one buffer of rowBytes × height bytes.
    const int h = plan.pic->height();
    std::vector<uint8_t> rows;
    try {
        rows.resize(rowBytes * size_t(h));
    } catch (const std::bad_alloc&) {
        // A failed allocation returns false, which buildPage reports as lack of memory.
        return false;
    }
    std::vector<uint16_t> scratch(size_t(plan.pic->width()));
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return false;
        assembleRow(plan, bmp, y, rows.data() + rowBytes * size_t(y), scratch);
        progress.rowDone(y);
    }
    strips.begin(b);
    // When appendDeflated fails, the strip is not recorded.
    if (!appendDeflated(rows.data(), rows.size(), level, b.data()))
        return false;
    strips.end(b);
    return true;
}

bool writeDeflateStrip(const Plan& plan, const Image& bmp, const CodecParams& params, size_t rowBytes,
                       PageBuilder& b, Strips& strips, ProgressRecord& progress)
{
    // The params level picks an index into these tables; the same index selects the zlib level and
    // the matching libdeflate level.
    static constexpr int kLevels[3] = {Z_BEST_SPEED, Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION};
    static constexpr int kWholeLevels[3] = {1, 6, 9};   // the same levels on libdeflate's scale
    // Values above 2 are clamped to the best compression.
    const int choice = std::min<int>(params.tiffZipLevel, 2);
    // Small enough to hold whole: one libdeflate call; larger pages stream row by row through zlib
    // as one strip.
    if (uint64_t(rowBytes) * uint64_t(plan.pic->height()) <= kWholeStripLimit)
        return writeWholeDeflateStrip(plan, bmp, kWholeLevels[choice], rowBytes, b, strips, progress);
    z_stream z{};
    if (deflateInit(&z, kLevels[choice]) != Z_OK)
        return false;
    std::vector<uint8_t> row(rowBytes);
    std::vector<uint16_t> scratch(size_t(plan.pic->width()));
    // Output is collected in 256 KiB chunks before being appended to the page.
    std::vector<uint8_t> chunk(size_t(1) << 18);
    std::vector<uint8_t>& data = b.data();
    strips.begin(b);
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    // Moves what the chunk holds into the page.
    auto drain = [&] {
        // Copies only the bytes deflate has produced so far, between the chunk start and next_out.
        data.insert(data.end(), chunk.data(), z.next_out);
        z.next_out = chunk.data();
        z.avail_out = uInt(chunk.size());
    };
    const int h = plan.pic->height();
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) {
        if (progress.cancelled()) {
            ok = false;
            break;
        }
        assembleRow(plan, bmp, y, row.data(), scratch);
        z.next_in = row.data();
        z.avail_in = uInt(rowBytes);
        // Deflate is called until the row is consumed, and the chunk is drained whenever it fills.
        while (ok && z.avail_in > 0) {
            if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR)
                ok = false;
            if (z.avail_out == 0)
                drain();
        }
        progress.rowDone(y);
    }
    // Z_FINISH may need several calls when the chunk fills, so the loop drains and repeats until
    // Z_STREAM_END.
    while (ok) {
        const int rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_ERROR)
            ok = false;
        drain();
        if (rc == Z_STREAM_END)
            break;
    }
    // Called on every path after a successful init, so zlib's state is released even when
    // cancelled.
    deflateEnd(&z);
    if (!ok)
        return false;
    strips.end(b);
    return true;
}

/// Rows in strips of about 512 KB, each through its coder.
bool writeStrips(const Plan& plan, const Image& bmp, const CodecParams& params, size_t rowBytes,
                 uint32_t rowsPerStrip, PageBuilder& b, Strips& strips, ProgressRecord& progress)
{
    const int w = plan.pic->width(), h = plan.pic->height();
    std::vector<uint8_t>& data = b.data();
    std::vector<uint16_t> scratch(static_cast<size_t>(w));
    std::vector<uint8_t> row(rowBytes);
    const bool ccitt =
        plan.compression == kHuffman || plan.compression == kGroup3 || plan.compression == kGroup4;
    // The CCITT coder takes a whole strip at once, so its rows are gathered here; the other coders
    // consume row by row.
    std::vector<uint8_t> block(ccitt ? rowBytes * rowsPerStrip : 0);
    ccitt::Options options;
    options.mode = plan.compression == kHuffman  ? ccitt::Mode::modifiedHuffman
                   : plan.compression == kGroup3 ? ccitt::Mode::group3
                                                 : ccitt::Mode::group4;
    options.t4Options = plan.t4Options;
    // Every fill order value other than 2 is written as 1.
    options.fillOrder = params.tiffFillOrder == 2 ? 2 : 1;
    if (plan.compression == kNone) {
        // Room for the directory's values too: growing a page of gigabytes
        // past its reserve would hold it twice while it moves.
        const size_t stripCount = (size_t(h) + rowsPerStrip - 1) / rowsPerStrip;
        // The reserve also covers the strip tables (8 bytes per strip), the ICC profile, the
        // strings and 8 KiB for the other tags.
        const size_t tagBytes = 8 * stripCount + params.inputIcc.size() + params.tiffDocumentName.size() +
                                params.tiffImageDescription.size() + params.tiffPageName.size() + 8192;
        data.reserve(data.size() + rowBytes * size_t(h) + tagBytes);
    }

    // The last strip may be shorter: 1000 rows at 333 per strip give strips of 333, 333, 333 and
    // 1.
    for (int first = 0; first < h; first += int(rowsPerStrip)) {
        const int last = std::min(h, first + int(rowsPerStrip));
        strips.begin(b);
        // A new LZW encoder for each strip lets each strip decode on its own; finish flushes its
        // final code.
        std::unique_ptr<tifflzw::Encoder> lzw;
        if (plan.compression == kLzw)
            lzw = std::make_unique<tifflzw::Encoder>(data);
        for (int y = first; y < last; ++y) {
            if (progress.cancelled())
                return false;
            if (ccitt) {
                // The coder takes 1 = black: the rows of a white-is-zero layout.
                assembleRow(plan, bmp, y, block.data() + size_t(y - first) * rowBytes, scratch);
            } else {
                assembleRow(plan, bmp, y, row.data(), scratch);
                if (plan.predictor)
                    applyPredictor(row.data(), rowBytes, plan.samples);
                switch (plan.compression) {
                case kLzw: lzw->add(row.data(), rowBytes); break;
                case kPackBits: packBits(row.data(), rowBytes, data); break;
                default: data.insert(data.end(), row.begin(), row.end()); break;
                }
            }
            progress.rowDone(y);
        }
        if (lzw)
            lzw->finish();
        if (ccitt)
            ccitt::encode(block.data(), rowBytes, w, last - first, options, data);
        strips.end(b);
        // Stops at the first strip that ends past 4 GiB; buildPage reports it.
        if (strips.overflow)
            return false;
    }
    return true;
}

/// Writes the page's strips and tags into `b` and appends its directory.
/// False (`aborting` set) when the picture cannot be written.
bool buildPage(Image& bmp, CodecParams& params, ProgressRecord& progress, PageBuilder& b,
               uint32_t nextOffset, uint32_t& directoryOffset)
{
    // The progress reporting starts here, before any checks.
    progress.report(0);
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return false;
    }
    Plan plan;
    // An empty picture after choose means a conversion copy could not be made, which is reported
    // as lack of memory.
    if (!choose(bmp, params, plan) || plan.pic->empty()) {
        progress.failTooLarge("no memory for " + std::to_string(bmp.width()) + " x " + std::to_string(bmp.height())
                              + " pixels");
        return false;
    }
    const int w = plan.pic->width(), h = plan.pic->height();
    // The horizontal predictor is used only for 8-bit LZW with 1 or 3 samples, not for palette or
    // BlackIsZero output, and not when the picture has alpha.
    plan.predictor = plan.compression == kLzw && plan.bits == 8 && (plan.samples == 1 || plan.samples == 3) &&
                     plan.photometric != 3 && plan.photometric != 1 && !bmp.hasAlpha();

    // Bytes per row, rounded up: 1000 pixels × 3 samples × 8 bits give 3000 bytes; 10 pixels at 1
    // bit give 2 bytes.
    const size_t rowBytes = (size_t(w) * size_t(plan.samples) * size_t(plan.bits) + 7) / 8;
    // Uncompressed size is known in advance, so an oversized page fails before any row is written.
    if (plan.compression == kNone && b.here() + uint64_t(rowBytes) * uint64_t(h) > kMaxOffset) {
        progress.failTooLarge(kOver4GiB);
        return false;
    }
    Strips strips;
    uint32_t rowsPerStrip = uint32_t(h);
    // Progress per row, so that rowDone(y) can scale to a percentage.
    progress.scale = 100.0 / h;
    bool ok = true;
    if (plan.layout == Layout::jpeg) {
        ok = writeJpegStrip(bmp, params, plan, b, strips, progress);
    } else if (plan.compression == kDeflate) {
        ok = writeDeflateStrip(plan, bmp, params, rowBytes, b, strips, progress);
    } else {
        // A row longer than the strip target still makes one row per strip.
        const uint64_t count = std::clamp<uint64_t>(uint64_t(h) * rowBytes / kStripTarget, 1, uint64_t(h));
        rowsPerStrip = uint32_t(uint64_t(h) / count);
        ok = writeStrips(plan, bmp, params, rowBytes, rowsPerStrip, b, strips, progress);
    }
    // The checks run in this order so that cancellation and overflow messages take precedence over
    // the generic memory message.
    if (progress.cancelled())
        return false;   // cancelled, or the JPEG coder said why
    if (strips.overflow) {
        progress.failTooLarge(kOver4GiB);
        return false;
    }
    if (!ok) {
        progress.failTooLarge("no memory for Deflate compression");   // the only way the coder fails
        return false;
    }

    const bool ccitt =
        plan.compression == kHuffman || plan.compression == kGroup3 || plan.compression == kGroup4;
    b.longValue(kNewSubfileType, 0);
    b.longValue(kImageWidth, uint32_t(w));
    b.longValue(kImageLength, uint32_t(h));
    // One BitsPerSample value for each sample, for example 8,8,8,8 with alpha.
    b.shorts(kBitsPerSample, std::vector<uint16_t>(size_t(plan.samples), uint16_t(plan.bits)));
    b.shortValue(kCompression, plan.compression);
    b.shortValue(kPhotometric, plan.photometric);
    if (ccitt)
        b.shortValue(kFillOrder, uint16_t(params.tiffFillOrder == 2 ? 2 : 1));
    if (!params.tiffDocumentName.empty())
        b.ascii(kDocumentName, params.tiffDocumentName);
    if (!params.tiffImageDescription.empty())
        b.ascii(kImageDescription, params.tiffImageDescription);
    b.longs(kStripOffsets, strips.offsets);
    b.shortValue(kSamplesPerPixel, uint16_t(plan.samples));
    b.longValue(kRowsPerStrip, rowsPerStrip);
    b.longs(kStripByteCounts, strips.counts);
    // Resolutions are written as rationals, with the unit set to inches below.
    uint32_t num = 0, den = 1;
    toRational(dpiOf(params.dpiX, params.dpiXf), num, den);
    b.rational(kXResolution, num, den);
    toRational(dpiOf(params.dpiY, params.dpiYf), num, den);
    b.rational(kYResolution, num, den);
    if (ccitt)
        b.shortValue(kPlanarConfig, 1);
    if (!params.tiffPageName.empty())
        b.ascii(kPageName, params.tiffPageName);
    // Positions are written only when nonzero; negative values become 0.
    if (params.tiffXPos != 0)
        b.rational(kXPosition, uint32_t(std::max(params.tiffXPos, 0)), 1);
    if (params.tiffYPos != 0)
        b.rational(kYPosition, uint32_t(std::max(params.tiffYPos, 0)), 1);
    // Each option tag only with its own coding: readers warn about the other.
    if (plan.compression == kGroup3)
        b.longValue(kT4Options, plan.t4Options);
    if (plan.compression == kGroup4)
        b.longValue(kT6Options, 0);
    b.shortValue(kResolutionUnit, 2);
    // Written when either number is set; negative values clamp to 0 and large ones to 65535.
    if (params.tiffPageNumber >= 0 || params.tiffPageCount >= 0)
        b.shorts(kPageNumber, {uint16_t(std::clamp(params.tiffPageNumber, 0, 0xFFFF)),
                               uint16_t(std::clamp(params.tiffPageCount, 0, 0xFFFF))});
    if (plan.predictor)
        b.shortValue(kPredictor, 2);
    if (plan.layout == Layout::lab) {
        // Our L*a*b* is relative to D65; readers assume D50 without this.
        std::vector<uint8_t> d65;
        // Chromaticity 3127/10000, 3290/10000, stored as two rationals.
        for (uint32_t v : {3127u, 10000u, 3290u, 10000u})
            put32(d65, v);
        b.rationals(kWhitePoint, d65);
    }
    // The map lists all reds, then all greens, then all blues, each with 2^bits entries scaled
    // from 8 to 16 bits by 257.
    if (plan.layout == Layout::palette) {
        std::vector<uint16_t> map;
        const size_t n = size_t(1) << plan.bits;
        std::vector<Rgb> colours = plan.colorMap;
        colours.resize(n, Rgb{});
        for (const Rgb& c : colours)
            map.push_back(uint16_t(c.r * 257));
        for (const Rgb& c : colours)
            map.push_back(uint16_t(c.g * 257));
        for (const Rgb& c : colours)
            map.push_back(uint16_t(c.b * 257));
        b.shorts(kColorMap, map);
    }
    if (ccitt)
        b.shortValue(kCleanFaxData, 0);
    if (plan.alpha)
        b.shortValue(kExtraSamples, 2);   // the colours are not premultiplied
    // Matches the 2 × 2 chroma sampling that writeJpegStrip requests.
    if (plan.layout == Layout::jpeg && plan.photometric == 6)
        b.shorts(kYCbCrSubsampling, {2, 2});
    if (!params.inputIcc.empty())
        b.undefined(kIccProfile, params.inputIcc);
    // The directory goes last, after all out-of-line values, and finish may still reject the page
    // for crossing 4 GiB.
    if (!b.finish(nextOffset, directoryOffset)) {
        progress.failTooLarge(kOver4GiB);
        return false;
    }
    progress.report(100);
    return true;
}

}  // namespace

// Builds the whole page in memory first, so nothing reaches out when buildPage fails. The base of
// 8 leaves room for the header.
void writeTiffStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    PageBuilder b(8);
    uint32_t directory = 0;
    if (!buildPage(bmp, params, progress, b, 0, directory))
        return;
    // Header: byte order "II", magic 42, then the offset of the only directory; nextOffset 0 ends
    // the chain.
    std::vector<uint8_t> head{'I', 'I', 42, 0};
    put32(head, directory);
    if (!out.write(head.data(), head.size()) || !out.write(b.data().data(), b.data().size()))
        progress.fail(IoError::io, "write failed");
}

// Reads the whole file, inserts the new page at position tiffImageIndex in the directory chain
// (appending when that is past the end) and replaces the file. Returns the number of directories
// now in the chain, or 0 on failure.
int insertTiffPage(const std::string& fileName, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    std::vector<uint8_t> file;
    {
        std::ifstream in(fileName, std::ios::binary);
        if (!in) {
            progress.fail(IoError::io, "cannot open \"" + fileName + "\"");
            return 0;
        }
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Only little-endian files are accepted, since the new page is written little-endian.
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'M') {
        progress.failUnsupported("page insertion into a big-endian TIFF file");
        return 0;
    }
    if (file.size() < 8 || file[0] != 'I' || file[1] != 'I' || le16(&file[2]) != 42) {
        progress.fail(IoError::invalid, "not a TIFF file: \"" + fileName + "\"");
        return 0;
    }
    // New data is appended after the old bytes, so a file already past the 32-bit limit cannot
    // take it.
    if (file.size() > kMaxOffset) {
        progress.failTooLarge(kOver4GiB);
        return 0;
    }

    // Walk the chain: `link` is where the offset of directory `count` is kept.
    const int wanted = std::max(params.tiffImageIndex, 0);
    // Offset 4 is the header's link to the first directory.
    size_t link = 4;
    size_t chosenLink = 0;
    int count = 0;
    std::vector<uint32_t> seen;
    for (;;) {
        // le32 reads four bytes at link; offset 4 is covered by the 8-byte check, and later links
        // by the next + 4 test.
        const uint32_t at = le32(&file[link]);
        // Records where directory wanted's offset is kept; with wanted 0 this is the header, so
        // the new page becomes the first.
        if (count == wanted)
            chosenLink = link;
        // An offset below 8 (including a 0 end link), one without room for an entry count, or one
        // already visited ends the walk; seen stops cycles.
        if (at < 8 || uint64_t(at) + 2 > file.size() ||
            std::find(seen.begin(), seen.end(), at) != seen.end())
            break;
        const uint32_t entries = le16(&file[at]);
        const uint64_t next = uint64_t(at) + 2 + 12 * uint64_t(entries);
        // A directory with no entries, or one whose next link lies past the file's end, also ends
        // the walk.
        if (entries == 0 || next + 4 > file.size())
            break;
        seen.push_back(at);
        ++count;
        link = size_t(next);
    }
    if (count == 0) {
        progress.fail(IoError::invalid, "no readable directory in the TIFF file \"" + fileName + "\"");
        return 0;
    }
    // With wanted at or past the end, the new page is linked from the last readable directory, or
    // from wherever the walk stopped.
    if (wanted >= count)
        chosenLink = link;   // the last directory's next offset: append
    const uint32_t oldLink = le32(&file[chosenLink]);
    // Past the chain's end the old link may point at garbage: end the chain there.
    const uint32_t nextOffset = wanted < count ? oldLink : 0;

    // Pads to an even size so that the PageBuilder's base offset is even.
    if (file.size() & 1)
        file.push_back(0);
    PageBuilder b(file.size());
    uint32_t directory = 0;
    if (!buildPage(bmp, params, progress, b, nextOffset, directory))
        return 0;
    file.insert(file.end(), b.data().begin(), b.data().end());
    // Redirects the chosen link to the new directory, least significant byte first, which matches
    // the 'II' order.
    file[chosenLink] = uint8_t(directory);
    file[chosenLink + 1] = uint8_t(directory >> 8);
    file[chosenLink + 2] = uint8_t(directory >> 16);
    file[chosenLink + 3] = uint8_t(directory >> 24);
    if (!platform::replaceFile(fileName, file)) {
        progress.fail(IoError::io, "cannot replace \"" + fileName + "\"");
        return 0;
    }
    // count readable directories plus the new one.
    return count + 1;
}

}  // namespace brimvale
