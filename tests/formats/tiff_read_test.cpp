// TIFF reader: hand-built files for the directory rules and the edge cases,
// the sample-index oracle set, the LZW decoder, and hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "format_test_support.h"
#include "formats/detect.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_lzw.h"

namespace brimvale {
namespace {

using namespace formattest;

// ---- a small TIFF assembler ------------------------------------------------------------

struct Field {
    // Tag number of the entry; TiffBuilder sorts entries by this field before writing a directory.
    uint16_t tag;
    // encode also accepts type 7 and writes it one byte per value, like BYTE; any type other than
    // 1, 2, 3 and 7 is written as four bytes per value.
    uint16_t type;                 // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
    // Each value is truncated to the field's width when written, so a BYTE value of 300 is stored
    // as 44.
    std::vector<uint32_t> values;  // RATIONAL: numerator, denominator pairs
    // Used only for type 2: encode appends a terminating zero byte, and count reports the text
    // length plus one.
    std::string text;
};

// One page for TiffBuilder: its directory entries plus the raw strip bytes, which the builder
// places in the file ahead of the directory.
struct TestPage {
    std::vector<Field> fields;
    std::vector<std::vector<uint8_t>> strips;   // become tags 273 and 279 unless empty
};

// Assembles a TIFF in memory. Each page is laid out as its strips, then any entry values longer
// than four bytes, then the directory. Each directory's offset is patched into the previous
// four-byte link slot. Every block starts at an even offset.
class TiffBuilder {
public:
    // The flag selects both the "MM" or "II" header mark and the byte order of every 16- and
    // 32-bit number written afterwards.
    explicit TiffBuilder(bool bigEndian = false) : m_big(bigEndian) {}

    // Returns the whole file. When dirOffsets is given, it receives each page's directory offset
    // in page order. Because m_out is cleared first, one builder can be reused, and identical
    // inputs give identical layouts.
    std::vector<uint8_t> build(const std::vector<TestPage>& pages, std::vector<uint32_t>* dirOffsets = nullptr)
    {
        m_out.clear();
        m_out.push_back(m_big ? 'M' : 'I');
        m_out.push_back(m_big ? 'M' : 'I');
        // The TIFF magic number, written in the chosen byte order.
        put16(42);
        // Placeholder for the first directory offset at byte 4; it is patched once the first
        // directory's position is known.
        put32(0);
        // Position of the four-byte slot that the next directory's offset must be written into:
        // first the header slot, then each directory's trailing link.
        size_t link = 4;
        for (const TestPage& page : pages) {
            std::vector<Field> fields = page.fields;
            // Strips are written first so that their offsets are known before the 273 and 279
            // entries are encoded. Both entries are LONG, one value per strip.
            if (!page.strips.empty()) {
                Field offsets{273, 4, {}, {}}, counts{279, 4, {}, {}};
                for (const auto& s : page.strips) {
                    // Keeps each strip on an even offset; the offset is taken after the padding
                    // byte, so it points at the data itself.
                    align();
                    offsets.values.push_back(uint32_t(m_out.size()));
                    counts.values.push_back(uint32_t(s.size()));
                    m_out.insert(m_out.end(), s.begin(), s.end());
                }
                fields.push_back(offsets);
                fields.push_back(counts);
            }
            // Sorting happens after 273 and 279 are appended, so they land in tag order among the
            // page's own fields. TIFF readers expect directory entries in ascending tag order.
            std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
            // Values longer than four bytes go before the directory.
            std::vector<std::vector<uint8_t>> inline4(fields.size());
            // For example, shortField(297, {1, 4}) encodes to exactly four bytes and stays in the
            // entry. A RATIONAL such as {300, 1} encodes to eight bytes and moves out of line.
            for (size_t i = 0; i < fields.size(); ++i) {
                std::vector<uint8_t> bytes = encode(fields[i]);
                if (bytes.size() > 4) {
                    align();
                    const uint32_t at = uint32_t(m_out.size());
                    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
                    // The entry keeps only the offset of the out-of-line bytes, written in the
                    // file's byte order.
                    bytes.assign(4, 0);
                    set32(bytes.data(), at);
                } else {
                    // Short values are left-justified and zero-padded to four bytes, which is what
                    // places a single big-endian SHORT in the first two bytes.
                    bytes.resize(4, 0);
                }
                inline4[i] = bytes;
            }
            // The directory itself must also start on an even offset.
            align();
            const uint32_t dir = uint32_t(m_out.size());
            if (dirOffsets)
                dirOffsets->push_back(dir);
            // Links the previous directory (or the header) to this one, so pages chain in the
            // order given.
            set32(m_out.data() + link, dir);
            // put16 keeps only the low 16 bits of the entry count.
            put16(uint32_t(fields.size()));
            // Each entry is 12 bytes: tag, type, count and the four value bytes. The link slot
            // therefore sits at dir + 2 + 12 * entries, which the tests recompute to cut or
            // redirect the chain.
            for (size_t i = 0; i < fields.size(); ++i) {
                put16(fields[i].tag);
                put16(fields[i].type);
                put32(count(fields[i]));
                m_out.insert(m_out.end(), inline4[i].begin(), inline4[i].end());
            }
            link = m_out.size();
            put32(0);
        }
        return m_out;
    }

private:
    // Gives the TIFF count rather than the vector size. ASCII counts the terminating zero, so
    // "abc" has count 4. RATIONAL counts numerator/denominator pairs, so {10, 4} has count 1.
    static uint32_t count(const Field& f)
    {
        if (f.type == 2)
            return uint32_t(f.text.size() + 1);
        if (f.type == 5)
            return uint32_t(f.values.size() / 2);
        return uint32_t(f.values.size());
    }
    // Produces the value bytes in the file's byte order. RATIONAL falls into the four-byte branch,
    // so each numerator and denominator takes four bytes and a single rational takes eight.
    std::vector<uint8_t> encode(const Field& f) const
    {
        std::vector<uint8_t> b;
        if (f.type == 2) {
            b.assign(f.text.begin(), f.text.end());
            b.push_back(0);
            return b;
        }
        for (uint32_t v : f.values) {
            if (f.type == 1 || f.type == 7) {
                b.push_back(uint8_t(v));
            } else if (f.type == 3) {
                b.push_back(uint8_t(m_big ? v >> 8 : v));
                b.push_back(uint8_t(m_big ? v : v >> 8));
            } else {
                uint8_t t[4];
                set32(t, v);
                b.insert(b.end(), t, t + 4);
            }
        }
        return b;
    }
    // With big-endian output the byte at p[0] gets bits 24..31; with little-endian output it gets
    // bits 0..7.
    void set32(uint8_t* p, uint32_t v) const
    {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (m_big ? 24 - 8 * i : 8 * i));
    }
    // Takes a 32-bit argument but writes only its low 16 bits.
    void put16(uint32_t v)
    {
        m_out.push_back(uint8_t(m_big ? v >> 8 : v));
        m_out.push_back(uint8_t(m_big ? v : v >> 8));
    }
    void put32(uint32_t v)
    {
        uint8_t t[4];
        set32(t, v);
        m_out.insert(m_out.end(), t, t + 4);
    }
    // Pads with a single zero byte so that the next offset recorded is even.
    void align()
    {
        if (m_out.size() & 1)
            m_out.push_back(0);
    }

    bool m_big;
    std::vector<uint8_t> m_out;
};

// Helpers that fix the type to SHORT (3) or LONG (4); the values are copied into the field.
Field shortField(uint16_t tag, std::vector<uint32_t> v) { return {tag, 3, std::move(v), {}}; }
Field longField(uint16_t tag, std::vector<uint32_t> v) { return {tag, 4, std::move(v), {}}; }

/// An 8-bit grey page of w x h whose pixels are `seed` + x + y * w.
TestPage greyPage(int w, int h, int seed, std::vector<Field> extra = {})
{
    // Width (256) and height (257) as LONG, then 8 bits per sample, compression 1, photometric 1
    // and one sample per pixel, all as SHORT. The detection test relies on 256 and 257 being what
    // makes a file count as TIFF.
    TestPage p;
    p.fields = {longField(256, {uint32_t(w)}), longField(257, {uint32_t(h)}), shortField(258, {8}),
                shortField(259, {1}), shortField(262, {1}), shortField(277, {1})};
    // Extra fields are appended without replacing anything, so an extra field carrying a base tag
    // appears twice. Tests that need replacement rewrite p.fields in place instead.
    p.fields.insert(p.fields.end(), extra.begin(), extra.end());
    // The whole picture goes into a single strip. Pixel values wrap modulo 256: greyPage(6, 1,
    // 200) gives 200..205.
    std::vector<uint8_t> data(size_t(w) * size_t(h));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(seed + int(i));
    p.strips.push_back(data);
    return p;
}

struct ReadResult {
    Image bmp;
    CodecParams params;
    // Stays false until readTiff stores the reader's result.
    bool ok = false;
};

// When paramsOnly is true, only the parameters are wanted; the tests then expect bmp to stay
// empty.
void readTiff(ReadResult& r, const std::vector<uint8_t>& bytes, bool paramsOnly = false)
{
    r.ok = readWith(readTiffStream, bytes, r.bmp, r.params, paramsOnly);
}

// ---- directory rules and parameters -------------------------------------------------------

TEST(TiffRead, PageOfMultiPageFileAndCount)
{
    // Three pages of different widths, so the page that gets decoded can be identified from its
    // size and pixels.
    const auto bytes = TiffBuilder().build({greyPage(4, 3, 0), greyPage(5, 2, 100), greyPage(6, 1, 200)});
    ReadResult r;
    // Index 2 selects the third page, 6 x 1 with seed 200, so its last pixel is 200 + 5 = 205.
    r.params.setImageIndex(2);
    r.params.nativePixelFormat = true;
    readTiff(r, bytes);
    ASSERT_TRUE(r.ok);
    // The page counts are filled in from the whole chain, not just the page that was requested.
    EXPECT_EQ(r.params.tiffImageCount, 3);
    EXPECT_EQ(r.params.imageCount, 3);
    ASSERT_EQ(r.bmp.width(), 6);
    ASSERT_EQ(r.bmp.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(r.bmp.row(0)[5], 205);

    // Asking for a page past the end fails, yet the count is still reported as 3.
    ReadResult missing;
    missing.params.setImageIndex(5);
    readTiff(missing, bytes);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.params.tiffImageCount, 3);

    MemoryInStream in(bytes.data(), bytes.size());
    // tiffPageCount walks the chain straight from a stream, without decoding any page.
    EXPECT_EQ(tiffPageCount(in), 3);
}

TEST(TiffRead, BigEndianReadsLikeLittleEndian)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        // Tag 297 carries two SHORTs, page number 1 of 4. At four bytes they stay inline, which
        // checks left-justified inline values in both byte orders.
        const auto bytes = TiffBuilder(big).build({greyPage(7, 5, 9, {shortField(297, {1, 4})})});
        ReadResult r;
        r.params.nativePixelFormat = true;
        readTiff(r, bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.tiffLittleEndian, !big);
        EXPECT_EQ(r.params.tiffPageNumber, 1);
        EXPECT_EQ(r.params.tiffPageCount, 4);
        // Pixel (6, 4) of a 7-wide page with seed 9 is 9 + 4 * 7 + 6 = 43.
        EXPECT_EQ(r.bmp.row(4)[6], uint8_t(9 + 34));
    }
}

TEST(TiffRead, ResolutionUnitsAndStrings)
{
    struct Case {
        std::vector<uint32_t> x, y;
        int unit;
        int dpiX, dpiY;
        double dpiXf;
    };
    // Unit 3 is per centimetre: 300 per cm * 2.54 = 762 dpi. Unit 2 takes the value as is. Each
    // case checks the rounded integer dpi as well as the exact dpiXf.
    const Case cases[] = {
        {{300, 1}, {300, 1}, 3, 762, 762, 762.0},
        {{72, 1}, {150, 1}, 2, 72, 150, 72.0},
        {{1001, 10}, {0, 1}, 2, 100, kDefaultDpi, 100.1},   // 100.1 rounds to 100; 0 takes the default
        {{5, 2}, {7, 2}, 2, 2, 4, 2.5},                     // halves to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpiX);
        // Tag 286 holds 10/4 = 2.5. Its expected value in tiffXPos depends only on the unit, while
        // the three ASCII fields check text values longer than four bytes, stored out of line.
        const auto bytes = TiffBuilder().build({greyPage(
            2, 2, 0,
            {Field{282, 5, c.x, {}}, Field{283, 5, c.y, {}}, shortField(296, {uint32_t(c.unit)}),
             Field{269, 2, {}, "doc name"}, Field{270, 2, {}, "abc"}, Field{285, 2, {}, "page one"},
             Field{286, 5, {10, 4}, {}}})});
        ReadResult r;
        readTiff(r, bytes, true);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.dpiX, c.dpiX);
        EXPECT_EQ(r.params.dpiY, c.dpiY);
        EXPECT_DOUBLE_EQ(r.params.dpiXf, c.dpiXf);
        EXPECT_EQ(r.params.tiffDocumentName, "doc name");
        EXPECT_EQ(r.params.tiffImageDescription, "abc");
        EXPECT_EQ(r.params.tiffPageName, "page one");
        EXPECT_EQ(r.params.tiffXPos, c.unit == 3 ? 6 : 2);   // 2.5 x 2.54 = 6.35, truncated
        EXPECT_TRUE(r.bmp.empty());                          // parameters only
    }
    // Profile and XMP packets are kept.
    {
        ReadResult r;
        // The six-byte profile (type 7) goes out of line, while the four-byte XMP packet (type 1)
        // stays inline, so both value paths are checked for byte data.
        readTiff(r, TiffBuilder().build({greyPage(2, 2, 0, {Field{34675, 7, {1, 2, 3, 4, 5, 6}, {}},
                                                           Field{700, 1, {'<', 'x', '/', '>'}, {}}})}), true);
        EXPECT_EQ(r.params.inputIcc, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(r.params.xmpText, "<x/>");
    }
    // No resolution tags: the default.
    ReadResult r;
    // Without tags 282, 283 and 296, both axes get kDefaultDpi.
    readTiff(r, TiffBuilder().build({greyPage(2, 2, 0)}), true);
    EXPECT_EQ(r.params.dpiX, kDefaultDpi);
    EXPECT_EQ(r.params.dpiY, kDefaultDpi);
}

TEST(TiffRead, CompressionAndPhotometricIds)
{
    struct Case {
        uint32_t compression, t4, photometric;
        int compressionId, photometricId;
    };
    // Each case gives raw compression, the tag 292 value and raw photometric, then the expected
    // enum ordinals. Compression 3 maps to 2 or 3 depending on bit 0 of tag 292, and raw values
    // such as 8 and 32946 map to ordinals that differ from them.
    const Case cases[] = {{1, 0, 1, 0, 1},     {2, 0, 0, 1, 0},     {3, 0, 0, 2, 0},  {3, 1, 0, 3, 0},
                          {4, 0, 0, 4, 0},     {5, 0, 2, 5, 2},     {6, 0, 6, 6, 6},  {7, 0, 6, 7, 6},
                          {8, 0, 5, 10, 5},    {32773, 0, 3, 8, 3}, {32946, 0, 8, 9, 7}, {34712, 0, 4, 11, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        TestPage p = greyPage(2, 2, 0);
        // The base fields are rewritten in place, because appending would leave two entries with
        // tags 259 and 262.
        for (Field& f : p.fields) {
            if (f.tag == 259)
                f.values = {c.compression};
            if (f.tag == 262)
                f.values = {c.photometric};
        }
        // Tag 292 is present in every case, with 0 wherever the case does not set it.
        p.fields.push_back(longField(292, {c.t4}));
        ReadResult r;
        // Parameters only: most of these compressions could not decode the raw 2 x 2 strip.
        readTiff(r, TiffBuilder().build({p}), true);
        EXPECT_EQ(int(r.params.tiffCompression), c.compressionId);
        EXPECT_EQ(int(r.params.tiffPhotometric), c.photometricId);
    }
}

TEST(TiffRead, SubDirectoryReplacesPage)
{
    // Page 0 carries a sub-directory list (tag 330) naming a 3 x 1 page.
    TiffBuilder builder;
    std::vector<uint32_t> dirs;
    // First pass, with a placeholder 0 in tag 330, only to learn where page 1's directory will
    // land.
    builder.build({greyPage(4, 4, 0, {longField(330, {0})}), greyPage(3, 1, 50)}, &dirs);
    std::vector<uint32_t> dirs2;
    // The real offset is the same size as the placeholder and still fits inline, so the second
    // build places every byte where the first did.
    auto bytes = builder.build({greyPage(4, 4, 0, {longField(330, {dirs[1]})}), greyPage(3, 1, 50)}, &dirs2);
    ASSERT_EQ(dirs2[1], dirs[1]) << "layout must not move";
    // Cut the chain after page 0.
    const uint32_t link = dirs2[0] + 2 + 12 * 9;   // 9 entries in page 0
    std::memset(&bytes[link], 0, 4);

    ReadResult page;
    page.params.nativePixelFormat = true;
    readTiff(page, bytes);
    ASSERT_TRUE(page.ok);
    // With the chain cut, only page 0 counts as a page.
    EXPECT_EQ(page.params.tiffImageCount, 1);
    EXPECT_EQ(page.bmp.width(), 4);

    ReadResult sub;
    sub.params.nativePixelFormat = true;
    // Sub-index 0 reads the page named by tag 330: 3 x 1 with seed 50, so its pixel 2 is 52.
    sub.params.tiffSubIndex = 0;
    readTiff(sub, bytes);
    ASSERT_TRUE(sub.ok);
    EXPECT_EQ(sub.bmp.width(), 3);
    EXPECT_EQ(sub.bmp.row(0)[2], 52);

    ReadResult none;
    // The list holds one offset, so sub-index 1 has nothing to read.
    none.params.tiffSubIndex = 1;
    readTiff(none, bytes);
    EXPECT_FALSE(none.ok);
}

TEST(TiffRead, MaskSampleAndAssociatedAlpha)
{
    // RGBA, 2 x 1: associated alpha divides the colour out, unassociated does not.
    for (uint32_t kind : {1u, 2u}) {
        SCOPED_TRACE(kind);
        TestPage p;
        // Tag 338 is set to kind: 1 is associated alpha, 2 is unassociated, as the test's comment
        // states.
        p.fields = {longField(256, {2}), longField(257, {1}), shortField(258, {8, 8, 8, 8}), shortField(259, {1}),
                    shortField(262, {2}), shortField(277, {4}), shortField(338, {kind})};
        p.strips.push_back({100, 50, 0, 128, 10, 20, 30, 255});
        ReadResult r;
        readTiff(r, TiffBuilder().build({p}));
        ASSERT_TRUE(r.ok);
        ASSERT_TRUE(r.bmp.hasAlpha());
        const Rgba got = toRgba(r.bmp);
        EXPECT_EQ(got.at(0, 0)[3], 128);
        // The division truncates: 50 * 255 / 128 = 99.6 yields 99 for green, just as red yields
        // 199.
        EXPECT_EQ(got.at(0, 0)[0], kind == 1 ? 199 : 100);   // 100 * 255 / 128 = 199.2
        EXPECT_EQ(got.at(0, 0)[1], kind == 1 ? 99 : 50);
        // The second pixel has alpha 255, so its colour is unchanged either way.
        EXPECT_EQ(got.at(1, 0)[2], 30);
    }
}

TEST(TiffRead, YCbCrSubsampledStrips)
{
    // 4 x 2 pixels, subsampling 2 x 2: two blocks of Y00 Y01 Y10 Y11 Cb Cr.
    TestPage p;
    // Tag 530 {2, 2} sets the subsampling. Twelve bytes hold two 2 x 2 blocks, covering columns
    // 0-1 and 2-3 of both rows.
    p.fields = {longField(256, {4}), longField(257, {2}), shortField(258, {8, 8, 8}), shortField(259, {1}),
                shortField(262, {6}), shortField(277, {3}), shortField(530, {2, 2})};
    p.strips.push_back({10, 20, 30, 40, 128, 128, 200, 210, 220, 230, 90, 240});
    ReadResult r;
    readTiff(r, TiffBuilder().build({p}));
    ASSERT_TRUE(r.ok);
    const Rgba got = toRgba(r.bmp);
    // Neutral chroma keeps the luma.
    EXPECT_EQ(got.at(0, 0)[0], 10);
    EXPECT_EQ(got.at(1, 0)[1], 20);
    EXPECT_EQ(got.at(0, 1)[2], 30);
    EXPECT_EQ(got.at(1, 1)[0], 40);
    // Y 200, Cb 90, Cr 240: BT.601 full range.
    const double y = 200, cb = 90 - 128, cr = 240 - 128;
    // Rounds to nearest and clamps to 0..255. Here R = 200 + 1.402 * 112 = 357 clamps to 255, G =
    // 200 + 13.08 - 79.98 gives 133, and B = 200 - 67.34 gives 133. The tolerance of 1 allows
    // other rounding.
    auto clamp = [](double v) { return int(std::clamp(std::lround(v), 0L, 255L)); };
    EXPECT_NEAR(got.at(2, 0)[0], clamp(y + 1.402 * cr), 1);
    EXPECT_NEAR(got.at(2, 0)[1], clamp(y - 0.344136 * cb - 0.714136 * cr), 1);
    EXPECT_NEAR(got.at(2, 0)[2], clamp(y + 1.772 * cb), 1);
}

TEST(TiffRead, PaletteSixteenBitMapAndNative)
{
    TestPage p;
    // Tag 320 needs three tables of 2^bits entries; with 2 bits that is 12 values, all reds, then
    // all greens, then all blues.
    std::vector<uint32_t> map(3 * 4, 0);
    map[1] = 0xFFFF;          // red of index 1
    map[4 + 2] = 0x8000;      // green of index 2
    map[8 + 3] = 0x1234;      // blue of index 3
    p.fields = {longField(256, {4}), longField(257, {1}), shortField(258, {2}), shortField(259, {1}),
                shortField(262, {3}), shortField(277, {1}), shortField(320, map)};
    // 0x1B is 00 01 10 11, read from the high bits first.
    p.strips.push_back({0x1B});   // indices 0, 1, 2, 3
    const auto bytes = TiffBuilder().build({p});
    ReadResult rgb;
    readTiff(rgb, bytes);
    ASSERT_TRUE(rgb.ok);
    const Rgba got = toRgba(rgb.bmp);
    EXPECT_EQ(got.at(1, 0)[0], 255);
    EXPECT_EQ(got.at(2, 0)[1], 127);   // 32768 * 255 / 65535 = 127.5, truncated
    // 0x1234 = 4660 scales to 4660 * 255 / 65535 = 18.1, which truncates to 18 = 0x12.
    EXPECT_EQ(got.at(3, 0)[2], 0x12);
    ReadResult native;
    native.params.nativePixelFormat = true;
    readTiff(native, bytes);
    // In native mode the indices are kept unchanged and the four map entries go to colorMap
    // instead of being applied.
    ASSERT_EQ(native.bmp.pixelFormat(), PixelFormat::palette8);
    EXPECT_EQ(native.bmp.row(0)[3], 3);
    EXPECT_EQ(native.params.colorMap.size(), 4u);
}

TEST(TiffRead, OrientationAdjusted)
{
    // 3 x 2 grey values 0..5; each orientation against the upright picture.
    struct Case {
        int orientation;
        int w, h;
        std::vector<int> upright;   // row by row
    };
    // Each case gives the picture after adjustment. Orientations 5 to 8 swap the axes, so the
    // result is 2 x 3 instead of 3 x 2.
    const Case cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        ReadResult r;
        r.params.nativePixelFormat = true;
        r.params.tiffAdjustOrientation = true;
        readTiff(r, TiffBuilder().build({greyPage(3, 2, 0, {shortField(274, {uint32_t(c.orientation)})})}));
        ASSERT_TRUE(r.ok);
        // After adjustment the reported orientation is 1, since the pixels are now upright.
        EXPECT_EQ(r.params.tiffOrientation, 1);
        ASSERT_EQ(r.bmp.width(), c.w);
        ASSERT_EQ(r.bmp.height(), c.h);
        std::vector<int> got;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                got.push_back(r.bmp.pixelRGB(x, y).g);
        EXPECT_EQ(got, c.upright);
    }
    // A bilevel page turns the same way: 3 x 2, row 0 = white, black, black.
    for (uint32_t orientation : {2u, 6u, 7u}) {
        SCOPED_TRACE(orientation);
        TestPage p;
        // Photometric 1 with one bit per sample, so a set bit is white.
        p.fields = {longField(256, {3}), longField(257, {2}), shortField(258, {1}), shortField(259, {1}),
                    shortField(262, {1}), shortField(277, {1}), shortField(274, {orientation})};
        // 0x80 sets only the first of three bits, giving white, black, black. 0x20 sets the third,
        // giving black, black, white. Each row is padded to a whole byte.
        p.strips.push_back({0x80, 0x20});   // row 1 = black, black, white
        ReadResult r;
        r.params.tiffAdjustOrientation = true;
        readTiff(r, TiffBuilder().build({p}));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.bmp.pixelFormat(), PixelFormat::bw1);
        std::string got;
        for (int y = 0; y < r.bmp.height(); ++y)
            for (int x = 0; x < r.bmp.width(); ++x)
                got += r.bmp.pixelRGB(x, y).g ? 'w' : 'b';
        // Orientation 2 mirrors each row: "wbb" becomes "bbw" and "bbw" becomes "wbb", giving
        // "bbwwbb".
        EXPECT_EQ(got, orientation == 2 ? "bbwwbb" : orientation == 6 ? "bwbbwb" : "wbbbbw");
    }
    // Without tiffAdjustOrientation, the tag value is reported as read and the 3 x 2 stored size
    // is kept.
    ReadResult kept;
    readTiff(kept, TiffBuilder().build({greyPage(3, 2, 0, {shortField(274, {6})})}));
    EXPECT_EQ(kept.params.tiffOrientation, 6);
    EXPECT_EQ(kept.bmp.width(), 3);
}

// ---- the LZW decoder ---------------------------------------------------------------------------

std::vector<uint8_t> lzwEncode(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    // The encoder appends its output to out; finish must follow the last add to flush any pending
    // code.
    tifflzw::Encoder enc(out);
    enc.add(data.data(), data.size());
    enc.finish();
    return out;
}

TEST(TiffLzw, RoundTripsThroughTableResets)
{
    // Fixed seed, so every run encodes the same data.
    std::mt19937 rng(7);
    std::vector<uint8_t> noisy(200000);
    for (auto& b : noisy)
        b = uint8_t(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);   // many codes, several clears
    // A single repeated byte builds ever longer strings, exercising long codes rather than table
    // resets.
    std::vector<uint8_t> runs(50000, 'x');
    for (const auto* data : {&noisy, &runs}) {
        const auto coded = lzwEncode(*data);
        std::vector<uint8_t> back(data->size());
        // decode returns the number of bytes it wrote.
        EXPECT_EQ(tifflzw::decode(coded.data(), coded.size(), back.data(), back.size()), data->size());
        EXPECT_EQ(back, *data);
        // A smaller output buffer is filled exactly, never overrun.
        std::vector<uint8_t> part(1000 + 1);
        EXPECT_EQ(tifflzw::decode(coded.data(), coded.size(), part.data(), 1000), 1000u);
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + 1000, data->begin()));
        EXPECT_EQ(part[1000], 0);
    }
}

TEST(TiffLzw, HandCodedStreamAndBadCodes)
{
    // 9-bit codes MSB first: clear, 'A', 'B', 258 ("AB"), 260 (KwKwK: "ABA"), end.
    auto pack = [](const std::vector<int>& codes) {
        std::vector<uint8_t> out;
        uint32_t buffer = 0;
        int bits = 0;
        for (int c : codes) {
            buffer = buffer << 9 | uint32_t(c);
            bits += 9;
            while (bits >= 8) {
                out.push_back(uint8_t(buffer >> (bits - 8)));
                bits -= 8;
            }
        }
        if (bits)
            out.push_back(uint8_t(buffer << (8 - bits)));
        return out;
    };
    // Decoding yields A, B (entry 258 = "AB"), then "AB" (259 = "BA"). 260 is not yet defined, so
    // it is the previous string plus its first byte, "ABA". In total "ABABABA", 7 bytes.
    const auto good = pack({256, 'A', 'B', 258, 260, 257});
    uint8_t out[16] = {};
    ASSERT_EQ(tifflzw::decode(good.data(), good.size(), out, sizeof out), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "ABABABA");
    // A code beyond the next free one ends the strip after what came before.
    const auto bad = pack({256, 'A', 'B', 300, 'C', 257});
    EXPECT_EQ(tifflzw::decode(bad.data(), bad.size(), out, sizeof out), 2u);
    // A string code straight after a clear code.
    const auto early = pack({256, 258, 257});
    // After a clear there is no previous string, so entry 258 is undefined and nothing is written.
    EXPECT_EQ(tifflzw::decode(early.data(), early.size(), out, sizeof out), 0u);
    EXPECT_EQ(tifflzw::decode(nullptr, 0, out, sizeof out), 0u);
}

// ---- the sample-index oracle set -------------------------------------------------------------

fs::path seqDir() { return testdata() / "image-tiff" / "images" / "seq"; }

/// Sample k of a stored sequence, as the native picture holds it.
TEST(TiffRead, SequenceOracleFiles)
{
    // Expected value at index k = y * 16 + x, per storage kind: grey8 is k mod 256, palette is k
    // masked to the bit depth, and narrower or wider samples are scaled as the cases below
    // compute.
    REQUIRE_SAMPLE_DIR(seqDir());
    enum Expect { grey8, grey16, rgb8, palette, bilevel, greyScaled, greyWhite, rgba8, cmyk8, rgb48 };
    struct Case {
        const char* name;
        Expect expect;
        int bits;
    };
    const Case cases[] = {
        {"seq-1c-8b-bigendian-20f3db0c", grey8, 8},
        {"seq-1c-8b-deflate-20f3db0c", grey8, 8},
        {"seq-1c-8b-lzw-20f3db0c", grey8, 8},
        {"seq-1c-8b-lzw-hpredict-20f3db0c", grey8, 8},
        {"seq-1c-8b-multistrip-20f3db0c", grey8, 8},
        {"seq-1c-8b-packbits-20f3db0c", grey8, 8},
        {"seq-1c-8b-tiled-20f3db0c", grey8, 8},
        {"seq-1c-8b-tiled-deflate-20f3db0c", grey8, 8},
        {"seq-1c-8b-tiled-lzw-20f3db0c", grey8, 8},
        {"seq-1c-8b-palette-89b39bc3", palette, 8},
        {"seq-1c-4b-palette-85108c5a", palette, 4},
        {"seq-1c-16b-bigendian-68f373a0", grey16, 16},
        {"seq-1c-16b-deflate-68f373a0", grey16, 16},
        {"seq-1c-16b-lzw-68f373a0", grey16, 16},
        {"seq-1c-16b-multistrip-68f373a0", grey16, 16},
        {"seq-1c-16b-tiled-68f373a0", grey16, 16},
        {"seq-1c-12b-47c39b31", grey16, 12},
        {"seq-1c-1b-71f6a21a", bilevel, 1},
        {"seq-1c-1b-miniswhite-71f6a21a", bilevel, 1},
        {"seq-1c-1b-fax3-71f6a21a", bilevel, 1},
        {"seq-1c-1b-fax3-fillbits-71f6a21a", bilevel, 1},
        {"seq-1c-1b-fax3-lsb-71f6a21a", bilevel, 1},
        {"seq-1c-2b-58b25f76", greyScaled, 2},
        {"seq-1c-3b-ef237c07", greyScaled, 3},
        {"seq-1c-4b-fb92dcae", greyScaled, 4},
        {"seq-1c-5b-73098d17", greyScaled, 5},
        {"seq-1c-7b-9c61ba70", greyScaled, 7},
        {"seq-1c-4b-miniswhite-fb92dcae", greyWhite, 4},
        {"seq-1c-3b-miniswhite-ef237c07", greyWhite, 3},
        {"seq-3c-8b-bigendian-8743c999", rgb8, 8},
        {"seq-3c-8b-lzw-8743c999", rgb8, 8},
        {"seq-3c-8b-multistrip-8743c999", rgb8, 8},
        {"seq-3c-8b-tiled-8743c999", rgb8, 8},
        {"seq-3c-5b-contig-09f197f4", rgb8, 5},
        {"seq-3c-7b-contig-2e4f43c5", rgb8, 7},
        {"seq-3c-10b-contig-d08d5dc0", rgb48, 10},
        {"seq-3c-12b-planar-e29e8e25", rgb48, 12},
        {"seq-4c-8b-rgba-unassoc-50969cda", rgba8, 8},
        {"seq-4c-8b-cmyk-352ac1da", cmyk8, 8},
        {"seq-4c-16b-cmyk-c6e52592", cmyk8, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = seqDir() / (std::string(c.name) + ".tiff");
        // Files that are absent are skipped one by one.
        if (!fs::exists(file))
            continue;
        ReadResult r;
        r.params.nativePixelFormat = true;
        readTiff(r, readBytes(file));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.bmp.width(), 16);
        ASSERT_EQ(r.bmp.height(), 16);
        // Largest sample value at this depth, e.g. 3 for 2 bits.
        const uint32_t top = (1u << c.bits) - 1;
        // Value of a narrow sample as the reader scales it to 8 bits.
        auto scaled = [&](uint32_t k) { return int((std::min(k & top, top) * 255 * 2 + top) / (2 * top)); };
        int bad = 0;
        for (int y = 0; y < 16; ++y) {
            const uint8_t* row = r.bmp.row(y);
            for (int x = 0; x < 16; ++x) {
                const uint32_t k = uint32_t(y * 16 + x);
                bool same = true;
                switch (c.expect) {
                case grey8:
                    same = r.bmp.pixelFormat() == PixelFormat::grey8 && row[x] == uint8_t(k);
                    break;
                case palette:
                    same = r.bmp.pixelFormat() == PixelFormat::palette8 && row[x] == (k & top);
                    break;
                case grey16: {
                    const uint32_t v = k & top;
                    // Fills 16 bits by repeating the top bits. For 12 bits: v << 4 | v >> 8, so
                    // 0xABC becomes 0xABCA.
                    const uint32_t v16 = c.bits == 16 ? v : (v << (16 - c.bits)) | (v >> (2 * c.bits - 16));
                    // A 16-bit sample is read with its low byte first in the row.
                    same = r.bmp.pixelFormat() == PixelFormat::grey16 && (row[2 * x] | row[2 * x + 1] << 8) == int(v16);
                    break;
                }
                case bilevel:
                    // Every variant stores the same picture: 0, 1, 0, 1 ... with 1 = white.
                    same = r.bmp.pixelFormat() == PixelFormat::bw1 && ((row[x >> 3] >> (7 - (x & 7))) & 1) == (k & 1);
                    break;
                case greyScaled:
                    same = r.bmp.pixelFormat() == PixelFormat::grey8 && row[x] == scaled(k);
                    break;
                case greyWhite:   // stored inverted, so it shows the same sequence
                    same = r.bmp.pixelFormat() == PixelFormat::grey8 && row[x] == scaled(k);
                    break;
                case rgb8:
                    // The row holds blue, green, red, so sample 0 of pixel k, at index 3k, is
                    // expected in row[3x + 2].
                    same = r.bmp.pixelFormat() == PixelFormat::rgb24 && row[3 * x + 2] == scaled(3 * k) &&
                           row[3 * x + 1] == scaled(3 * k + 1) && row[3 * x] == scaled(3 * k + 2);
                    break;
                case rgb48: {
                    // Not 16 bits: PixelFormat::rgb24 with the top 8 of each sample. Planar files
                    // start each plane at 100 times its number.
                    const bool planar = std::strstr(c.name, "planar") != nullptr;
                    auto sample = [&](uint32_t i) {
                        // Keeps the top 8 of c.bits bits. For 10 bits, sample value 1023 gives
                        // 1023 >> 2 = 255.
                        return int(((planar ? 100 * i + k : 3 * k + i) & top) >> (c.bits - 8));
                    };
                    same = r.bmp.pixelFormat() == PixelFormat::rgb24 && row[3 * x + 2] == sample(0) &&
                           row[3 * x + 1] == sample(1) && row[3 * x] == sample(2);
                    break;
                }
                case rgba8:
                    // Only red, blue and the separate alpha plane are compared; green is not
                    // checked.
                    same = row[3 * x + 2] == uint8_t(4 * k) && row[3 * x] == uint8_t(4 * k + 2) &&
                           r.bmp.alphaIfAny() && r.bmp.alphaIfAny()->row(y)[x] == uint8_t(4 * k + 3);
                    break;
                case cmyk8: {
                    const uint32_t s = c.bits == 16 ? 8 : 0;
                    // Stored ink is inverted, and 16-bit samples keep their high byte. Only the
                    // first and last of the four channels are compared.
                    auto ink = [&](uint32_t i) { return uint8_t(255 - (((4 * k + i) & top) >> s)); };
                    same = r.bmp.pixelFormat() == PixelFormat::cmyk && row[4 * x] == ink(0) && row[4 * x + 3] == ink(3);
                    break;
                }
                }
                // Reports only the first mismatch; the total count is checked after the loop.
                if (!same && bad++ == 0)
                    ADD_FAILURE() << "first difference at " << x << ',' << y;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST(TiffRead, MultiPageSequenceAndPageCount)
{
    const fs::path file = seqDir() / "seq-1c-8b-multipage-adeefdcc.tiff";
    BRIMVALE_REQUIRE_PEER(fs::exists(file), "sample missing");
    const auto bytes = readBytes(file);
    MemoryInStream in(bytes.data(), bytes.size());
    // The page count comes from tiffPageCount, independently of the per-page reads that follow.
    const int pages = tiffPageCount(in);
    EXPECT_GT(pages, 1);
    for (int i = 0; i < pages; ++i) {
        ReadResult r;
        r.params.setImageIndex(i);
        readTiff(r, bytes);
        EXPECT_TRUE(r.ok) << i;
        EXPECT_EQ(r.params.tiffImageCount, pages);
        // Each page read through setImageIndex(i) is expected to report page number i.
        EXPECT_EQ(r.params.tiffPageNumber, i);
    }
}

// ---- hostile input -----------------------------------------------------------------------------

TEST(TiffRead, CyclicChainsEndAndCount)
{
    // Page 1 links back to page 0: two pages, then the chain stops.
    TiffBuilder builder;
    std::vector<uint32_t> dirs;
    auto bytes = builder.build({greyPage(2, 2, 0), greyPage(2, 2, 0)}, &dirs);
    // Page 1 has eight entries, the six base ones plus 273 and 279, so its link slot follows them.
    const uint32_t link1 = dirs[1] + 2 + 12 * 8;
    // Only the two low bytes are written, little-endian; the high bytes stay zero from the
    // original end-of-chain link, and directory 0 lies below 65536.
    bytes[link1] = uint8_t(dirs[0]);
    bytes[link1 + 1] = uint8_t(dirs[0] >> 8);
    MemoryInStream in(bytes.data(), bytes.size());
    EXPECT_EQ(tiffPageCount(in), 2);
    ReadResult r;
    r.params.setImageIndex(2);
    readTiff(r, bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.params.tiffImageCount, 2);

    // The libtiff loop samples: the chain ends before the first repeated directory.
    const std::pair<const char*, int> loops[] = {
        {"test_ifd_loop_to_self.tif", 1}, {"test_ifd_loop_to_first.tif", 2}, {"test_ifd_loop_subifd.tif", 5}};
    for (const auto& [name, count] : loops) {
        const fs::path file = testdata() / "libtiff" / "images" / name;
        if (!fs::exists(file))
            continue;
        const auto data = readBytes(file);
        MemoryInStream s(data.data(), data.size());
        EXPECT_EQ(tiffPageCount(s), count) << name;
        // The results are not checked; the loop only requires that each sub-index read returns for
        // these looping files.
        for (int sub : {-1, 0, 1, 2}) {
            ReadResult page;
            page.params.setImageIndex(1);
            page.params.tiffSubIndex = sub;
            readTiff(page, data);
        }
    }
}

TEST(TiffRead, LyingHeadersAbortCleanly)
{
    // Starts from a valid 8 x 8 page with 64 bytes of data and replaces any field whose tag
    // matches, appending the rest, so no tag is written twice.
    auto withFields = [](std::vector<Field> replace, std::vector<uint8_t> data = std::vector<uint8_t>(64, 7)) {
        TestPage p = greyPage(8, 8, 0);
        p.strips = {data};
        for (const Field& f : replace) {
            auto it = std::find_if(p.fields.begin(), p.fields.end(), [&](const Field& g) { return g.tag == f.tag; });
            if (it != p.fields.end())
                *it = f;
            else
                p.fields.push_back(f);
        }
        return TiffBuilder().build({p});
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"huge size, tiny data", withFields({longField(256, {60000}), longField(257, {60000})})},
        {"huge size, lzw", withFields({longField(256, {60000}), longField(257, {60000}), shortField(259, {5})})},
        {"zero width", withFields({longField(256, {0})})},
        {"no strip offsets", TiffBuilder().build({TestPage{greyPage(8, 8, 0).fields, {}}})},
        {"tiles of absurd size",
         withFields({longField(322, {1u << 20}), longField(323, {1u << 20}), longField(324, {8}), longField(325, {64})})},
        {"bits 32", withFields({shortField(258, {32})})},
        {"palette without map", withFields({shortField(262, {3})})},
        {"unknown compression", withFields({shortField(259, {34676})})},
        {"65 samples", withFields({shortField(277, {65})})},
        {"fewer strips than rows need", withFields({longField(278, {4})}, std::vector<uint8_t>(32, 7))},
        {"floating-point samples", withFields({shortField(339, {3})})},
    };
    // Strip offset past the end of the stream.
    {
        auto bytes = TiffBuilder().build({greyPage(8, 8, 0)});
        Case c{"offset past the end", bytes};
        // The strip offset is the value of the entry with tag 273.
        MemoryInStream in(bytes.data(), bytes.size());
        tiff::Header h;
        ASSERT_TRUE(tiff::readHeader(in, h));
        tiff::Directory dir;
        ASSERT_TRUE(dir.read(in, h, h.firstOffset));
        const size_t at = h.firstOffset + 2;
        for (size_t i = 0; i < dir.entries().size(); ++i)
            if (dir.entries()[i].tag == 273)
                c.bytes[at + 12 * i + 8] = 0xF0, c.bytes[at + 12 * i + 11] = 0x7F;
        cases.push_back(c);
    }
    // Cut short everywhere: header, directory, data.
    const auto good = TiffBuilder().build({greyPage(8, 8, 0)});
    // 0 is empty, 4 stops inside the header, 9 just past it, 40 inside the strip data, and five
    // short cuts the final link and the last byte of the last entry.
    for (size_t n : {size_t(0), size_t(4), size_t(9), size_t(40), good.size() - 5})
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(n))});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult r;
        readTiff(r, c.bytes);
        EXPECT_FALSE(r.ok);
    }
}

TEST(TiffRead, KnownBadSamplesFailFast)
{
    const fs::path root = testdata();
    std::vector<fs::path> files;
    // Each corpus directory is optional; a missing one is skipped.
    for (const char* dir : {"image-tiff/fuzz_images", "image-rs/bad/tiff", "image-rs/regression/tiff"}) {
        if (!fs::is_directory(root / dir))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(root / dir))
            if (e.is_regular_file())
                files.push_back(e.path());
    }
    if (fs::is_directory(root / "pillow"))
        for (const auto& e : fs::directory_iterator(root / "pillow")) {
            const std::string n = e.path().filename().string();
            // Only files whose names mark them as crash, out-of-memory or timeout cases, plus
            // three named ones, are taken from that directory.
            if (n.rfind("crash", 0) == 0 || n.rfind("oom-", 0) == 0 || n.rfind("timeout", 0) == 0 ||
                n == "seek_too_large.tif" || n == "tiff_overflow_rows_per_strip.tif" || n == "libtiff_segfault.tif")
                files.push_back(e.path());
        }
    for (const char* n : {"libgd/tiff/tiff_invalid_read_1.tiff", "libgd/tiff/tiff_invalid_read_2.tiff",
                          "libgd/tiff/tiff_invalid_read_3.tiff"})
        if (fs::exists(root / n))
            files.push_back(root / n);
    BRIMVALE_REQUIRE_PEER(!files.empty(), "no known-bad samples");
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const auto bytes = readBytes(f);
        // The time covers both read modes and the page count together, so the 5-second limit
        // applies per file.
        const auto start = std::chrono::steady_clock::now();
        for (bool native : {false, true}) {
            ReadResult r;
            r.params.nativePixelFormat = native;
            readTiff(r, bytes);
        }
        MemoryInStream in(bytes.data(), bytes.size());
        (void)tiffPageCount(in);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 5.0);
    }
}

TEST(TiffRead, BitFlippedFilesFailOrDecodeCleanly)
{
    // Two built files, one big-endian, plus whichever named sample files exist.
    std::vector<std::vector<uint8_t>> files = {TiffBuilder().build({greyPage(16, 8, 3), greyPage(5, 5, 1)}),
                                               TiffBuilder(true).build({greyPage(9, 4, 0)})};
    for (const char* name : {"seq-3c-8b-lzw-8743c999.tiff", "seq-1c-1b-fax3-71f6a21a.tiff",
                             "seq-1c-8b-tiled-deflate-20f3db0c.tiff", "seq-1c-16b-multistrip-68f373a0.tiff"})
        if (fs::exists(seqDir() / name))
            files.push_back(readBytes(seqDir() / name));
    // Fixed seed, so the same flips happen on every run.
    std::mt19937 rng(1234);
    for (const auto& original : files) {
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> bytes = original;
            // Flips one to four random bits, each in a random byte.
            for (int flips = 1 + int(rng() % 4); flips > 0; --flips)
                bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
            ReadResult r;
            r.params.nativePixelFormat = round % 2 == 1;
            r.params.tiffAdjustOrientation = true;
            readTiff(r, bytes);
            // A corrupted file may still read; in that case the only requirement is a non-empty
            // image.
            if (r.ok) {
                EXPECT_FALSE(r.bmp.empty());
            }
        }
    }
}

// ---- detection through the directory reader -----------------------------------------------------

TEST(TiffDetect, TiffCameraRawAndHdPhoto)
{
    // Runs detection on a stream over the bytes, without decoding anything.
    auto detect = [](const std::vector<uint8_t>& bytes) {
        MemoryInStream in(bytes.data(), bytes.size());
        return detectStreamType(in);
    };
    EXPECT_EQ(detect(TiffBuilder().build({greyPage(4, 4, 0)})), FileType::tiff);
    EXPECT_EQ(detect(TiffBuilder(true).build({greyPage(4, 4, 0)})), FileType::tiff);
    // DNG version tag: camera raw, not TIFF.
    EXPECT_EQ(detect(TiffBuilder().build({greyPage(4, 4, 0, {Field{50706, 1, {1, 4, 0, 0}, {}}})})),
              FileType::cameraRaw);
    // Without width and height it is no TIFF.
    TestPage bare;
    // Two valid entries, but no 256 or 257 and no strips.
    bare.fields = {shortField(262, {1}), shortField(277, {1})};
    EXPECT_NE(detect(TiffBuilder().build({bare})), FileType::tiff);
    // HD Photo: its five tags in the first directory of an "II" file.
    TestPage hd;
    // No width, height or strip tags at all: detection of this type rests on these five tags
    // alone.
    hd.fields = {longField(48256, {4}), longField(48257, {4}), longField(48129, {1}), longField(48320, {8}),
                 longField(48321, {8})};
    EXPECT_EQ(detect(TiffBuilder().build({hd})), FileType::hdPhoto);
}

}  // namespace
}  // namespace brimvale
