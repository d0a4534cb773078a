// CCITT bilevel coders: exact code words, round trips in every mode and fill
// order, libtiff reading our strips and us reading libtiff's, and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/format_test_support.h"
#include "formats/tiff/tiff_ccitt.h"

namespace brimvale {
namespace {

using ccitt::Mode;
using ccitt::Options;
using namespace formattest;

/// A packed bilevel picture: 1 bit per pixel, most significant first, 1 = black.
struct Bilevel {
    // Pixel columns of the page; bytes past column width-1 in the last used byte of a row are
    // padding bits that every comparison here still reads.
    int width = 0;
    int height = 0;
    // Bytes from one row start to the next. It can exceed rowBytes() by extraStride, so the coders
    // must honour a stride wider than the data. For example, width 13 with extraStride 2 gives
    // stride 4 while rowBytes() is 2.
    size_t stride = 0;
    // Sized to stride * height and value-initialised, so a new page is all white (0 bits).
    std::vector<uint8_t> bits;

    // Members are initialised in declaration order, so stride is computed before bits is sized
    // from it; moving bits above stride would size it from an indeterminate value.
    Bilevel(int w, int h, size_t extraStride = 0)
        : width(w), height(h), stride((size_t(w) + 7) / 8 + extraStride), bits(stride * size_t(h))
    {
    }
    uint8_t* row(int y) { return bits.data() + size_t(y) * stride; }
    const uint8_t* row(int y) const { return bits.data() + size_t(y) * stride; }
    // Bytes that carry pixels in a row, excluding any extra stride; row comparisons look only at
    // these.
    size_t rowBytes() const { return (size_t(width) + 7) / 8; }
    // Out-of-range coordinates are silently ignored, so glyph strokes near the page edge may run
    // off it. Bits are most significant first: x = 10 sets byte 1, mask 0x20.
    void set(int x, int y)
    {
        if (x >= 0 && x < width && y >= 0 && y < height)
            row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    // Compares only the first rowBytes() bytes of row y, so two pages with different strides
    // compare equal when their pixels do; other must be at least as wide.
    bool sameRow(const Bilevel& other, int y) const
    {
        return std::equal(row(y), row(y) + rowBytes(), other.row(y));
    }
    // True when every pixel byte of row y is zero; stride padding is not looked at.
    bool rowWhite(int y) const
    {
        return std::all_of(row(y), row(y) + rowBytes(), [](uint8_t b) { return b == 0; });
    }
};

/// Text-like page: glyphs of strokes and dots in cells, rule lines, black
/// and white rows, a noisy band; the same on every run.
Bilevel textPage(int width, int height, size_t extraStride = 0)
{
    Bilevel page(width, height, extraStride);
    // The seed comes from the size, so each size gives the same page on every run while different
    // sizes differ; 300 x 50 seeds 300 * 7919 + 50 = 2375750.
    std::mt19937 rng(uint32_t(width) * 7919u + uint32_t(height));
    // Cells are 10 pixels wide and 16 tall from (1, 2); the loop bounds keep a whole 8 x 12 glyph
    // inside the page.
    for (int cy = 2; cy + 12 < height; cy += 16) {
        for (int cx = 1; cx + 8 < width; cx += 10) {
            // One random word per cell. A zero in its low three bits (one cell in eight) leaves a
            // space; bits 3 to 7 each add a stroke.
            const uint32_t glyph = rng();
            if ((glyph & 7) == 0)
                continue;   // a space
            // Vertical stroke two pixels wide down all 12 rows of the cell.
            if (glyph & 8)
                for (int y = 0; y < 12; ++y)
                    page.set(cx + 1, cy + y), page.set(cx + 2, cy + y);
            if (glyph & 16)
                for (int x = 0; x < 8; ++x)
                    page.set(cx + x, cy + 6);
            // Diagonal: t * 7 / 11 steps the column from 0 to 6 as t goes from 0 to 10.
            if (glyph & 32)
                for (int t = 0; t < 11; ++t)
                    page.set(cx + t * 7 / 11, cy + t);
            if (glyph & 64)
                for (int x = 1; x < 7; ++x)
                    page.set(cx + x, cy), page.set(cx + x, cy + 11);
            // A three-pixel dot near the bottom right of the cell.
            if (glyph & 128)
                page.set(cx + 5, cy + 9), page.set(cx + 6, cy + 9), page.set(cx + 5, cy + 10);
        }
    }
    // Row patterns are applied after the glyphs and tested in this order, so a row matching
    // several moduli takes only the first.
    for (int y = 0; y < height; ++y) {
        // For width 1728 the rule runs from x = 216 to x = 1554.
        if (y % 23 == 7) {   // a rule line: one long black run
            for (int x = width / 8; x < width - width / 10; ++x)
                page.set(x, y);
        } else if (y % 31 == 13) {
            // Clears the whole row, erasing any glyph pixels on it.
            std::fill(page.row(y), page.row(y) + page.rowBytes(), 0);
        } else if (y % 37 == 20) {
            for (int x = 0; x < width; ++x)
                page.set(x, y);
        } else if (y % 41 == 3) {
            // Roughly one pixel in three is black; this draws from rng after all glyphs, so the
            // glyphs do not depend on it.
            for (int x = 0; x < width; ++x)
                if (rng() % 3 == 0)
                    page.set(x, y);
        }
    }
    return page;
}

// encode appends to out; here out starts empty, so the result is the coded strip alone.
std::vector<uint8_t> encodeOf(const Bilevel& page, const Options& options)
{
    std::vector<uint8_t> out;
    ccitt::encode(page.bits.data(), page.stride, page.width, page.height, options, out);
    return out;
}

// The output has two bytes of extra stride, so writes past a row's data land in bytes that later
// checks can see.
Bilevel decodeOf(const std::vector<uint8_t>& data, const Options& options, int width, int height, int& good)
{
    Bilevel out(width, height, 2);
    // Bytes the decoder never writes stay 0x5A, so rows it skips fail samePage and rowWhite, and
    // the padding check in the random-bytes test depends on this fill.
    std::fill(out.bits.begin(), out.bits.end(), 0x5A);   // rows must be written in full
    // good receives decode's return value, which the tests treat as the count of rows decoded.
    good = ccitt::decode(data.data(), data.size(), options, width, height, out.bits.data(), out.stride);
    return out;
}

::testing::AssertionResult samePage(const Bilevel& got, const Bilevel& want)
{
    // Only want.height rows are compared, so got must be at least that tall.
    for (int y = 0; y < want.height; ++y)
        if (!got.sameRow(want, y))
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

struct ModeCase {
    const char* name;
    Mode mode;
    // The TIFF T4Options bits: 1 selects 2-D coding, and 4 adds fill bits so that each EOL ends on
    // a byte boundary.
    uint32_t t4Options;
};
const ModeCase kModes[] = {
    {"modified Huffman", Mode::modifiedHuffman, 0},
    {"Group 3 1-D", Mode::group3, 0},
    {"Group 3 1-D aligned EOLs", Mode::group3, 4},
    {"Group 3 2-D", Mode::group3, 1},
    {"Group 3 2-D aligned EOLs", Mode::group3, 5},
    {"Group 4", Mode::group4, 0},
};

Options optionsOf(const ModeCase& m, int fillOrder)
{
    Options o;
    o.mode = m.mode;
    o.t4Options = m.t4Options;
    o.fillOrder = fillOrder;
    return o;
}

// Mirrors the bits of each byte (0x35 becomes 0xAC), turning most-significant-first code into fill
// order 2. The vector is taken by value, so the caller's copy is left alone.
std::vector<uint8_t> reversedBits(std::vector<uint8_t> v)
{
    for (uint8_t& b : v) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i))
                r |= uint8_t(0x80 >> i);
        b = r;
    }
    return v;
}

// ---------------------------------------------------------------------------
// Exact code words, worked out by hand from the T.4 tables.

struct PinnedCase {
    const char* name;
    Options options;
    int width;
    // Rows are packed without padding, so the row count is pixels.size() divided by the bytes per
    // row.
    std::vector<uint8_t> pixels;   // packed rows, 1 = black
    // The expected code in fill order 1; fill order 2 expects its byte-reversed form.
    std::vector<uint8_t> coded;
};

std::vector<PinnedCase> pinnedCases()
{
    // The braces give mode, T4 options and fill order, in that order, as optionsOf sets them.
    const Options mh{Mode::modifiedHuffman, 0, 1};
    const Options g3d1{Mode::group3, 0, 1};
    const Options g3d2{Mode::group3, 1, 1};
    const Options g3d2Fill{Mode::group3, 5, 1};
    const Options g4{Mode::group4, 0, 1};
    // 5200 = 2560 + 2560 + 64 + 16, and as a multiple of 8 it leaves no padding bits in the 650
    // bytes.
    std::vector<uint8_t> black5200((5200 + 7) / 8, 0xFF);
    return {
        // white 0 = 00110101, black 1 = 010
        {"row starting black", mh, 1, {0x80}, {0x35, 0x40}},
        // white make-up 64 = 11011, white 6 = 1110
        {"white make-up", mh, 70, std::vector<uint8_t>(9, 0), {0xDF, 0x00}},
        // extended make-up 1984 = 000000010010, white 16 = 101010
        {"extended make-up", mh, 2000, std::vector<uint8_t>(250, 0), {0x01, 0x2A, 0x80}},
        // white 0, 2560 twice (000000011111), black make-up 64 = 0000001111, black 16
        {"run past 2560", mh, 5200, black5200, {0x35, 0x01, 0xF0, 0x1F, 0x03, 0xC1, 0x70}},
        // EOL 000000000001 and white 16 = 101010 for each of three rows
        {"1-D with EOLs", g3d1, 16, std::vector<uint8_t>(6, 0), {0x00, 0x1A, 0x80, 0x06, 0xA0, 0x01, 0xA8}},
        // EOL, tag 1, white 8 = 10011, EOL
        {"2-D with EOLs", g3d2, 8, {0x00}, {0x00, 0x1C, 0xC0, 0x04}},
        // the same with zero fill so that each EOL ends a byte
        {"2-D with aligned EOLs", g3d2Fill, 8, {0x00}, {0x00, 0x01, 0xCC, 0x00, 0x01}},
        // H 001, white 2 = 0111, black 4 = 011, V0 1 | VR1 011, VR1 011, V0 1 | EOFB
        {"Group 4 vertical", g4, 8, {0x3C, 0x1E}, {0x2E, 0xED, 0xC0, 0x04, 0x00, 0x40}},
        // H 001, white 1 = 000111, black 2 = 11, V0 1 | pass 0001, V0 1 | EOFB
        {"Group 4 pass", g4, 8, {0x60, 0x00}, {0x23, 0xF1, 0x80, 0x08, 0x00, 0x80}},
    };
}

TEST(CcittCodes, EncoderWritesTheCodeWordsOfTheTables)
{
    for (const PinnedCase& c : pinnedCases()) {
        SCOPED_TRACE(c.name);
        const size_t rowBytes = (size_t(c.width) + 7) / 8;
        // For example, "1-D with EOLs" has 6 bytes at 2 bytes a row, so 3 rows.
        const int rows = int(c.pixels.size() / rowBytes);
        for (int fillOrder : {1, 2}) {
            Options o = c.options;
            o.fillOrder = fillOrder;
            // The leading 0xEE checks that encode appends after existing bytes rather than
            // replacing them.
            std::vector<uint8_t> out{0xEE};   // appended after what is there
            ccitt::encode(c.pixels.data(), rowBytes, c.width, rows, o, out);
            std::vector<uint8_t> want{0xEE};
            const std::vector<uint8_t> coded = fillOrder == 2 ? reversedBits(c.coded) : c.coded;
            want.insert(want.end(), coded.begin(), coded.end());
            EXPECT_EQ(out, want) << "fill order " << fillOrder;

            // Starting from 0xA5 forces the decoder to write every byte, including the bits past
            // the width: width 1 must come back as exactly 0x80.
            std::vector<uint8_t> back(c.pixels.size(), 0xA5);
            // The decoder is fed the hand-worked code, not the encoder's output, so the two are
            // checked independently.
            EXPECT_EQ(ccitt::decode(coded.data(), coded.size(), o, c.width, rows, back.data(), rowBytes), rows);
            EXPECT_EQ(back, c.pixels);
        }
    }
}

TEST(CcittCodes, DecoderAcceptsZeroBlackRunsEolsAndFill)
{
    // Starts all black, so the decoder must clear the pixels itself.
    uint8_t row = 0xFF;
    // white 3 = 1000, black 0 = 0000110111, white 5 = 1100: eight white pixels
    const uint8_t zeroBlack[] = {0x80, 0xDF, 0x00};
    EXPECT_EQ(ccitt::decode(zeroBlack, sizeof zeroBlack, {Mode::modifiedHuffman, 0, 1}, 8, 1, &row, 1), 1);
    EXPECT_EQ(row, 0x00);

    // Group 3 1-D with fill, EOL, a row "white 2 black 6" (0111 0010), then
    // RTC (six EOLs): one row, and the second one asked for is missing.
    const uint8_t withEol[] = {0x00, 0x01, 0x72, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    uint8_t rows[2] = {0xFF, 0xFF};
    EXPECT_EQ(ccitt::decode(withEol, sizeof withEol, {Mode::group3, 0, 1}, 8, 2, rows, 1), 1);
    EXPECT_EQ(rows[0], 0x3F);
    // The second row asked for has no data, yet it comes back white rather than keeping its 0xFF,
    // while decode reports only one row.
    EXPECT_EQ(rows[1], 0x00);

    // Group 4, width 8. Row 0: H 001, white 0, black 0, V0 1 (all white, but
    // two changes at 0). Row 1: pass 0001 takes b1 = b2 = 0 from those empty
    // runs, so a0 = 0; H, white 3 = 1000, black 2 = 11; V0. Then EOFB.
    // Without the empty runs the pass would end row 1 at 8 and shift the rest.
    const uint8_t emptyRuns[] = {0x26, 0xA1, 0xBC, 0x4C, 0x70, 0x01, 0x00, 0x10};
    uint8_t g4Rows[2] = {0xFF, 0xFF};
    EXPECT_EQ(ccitt::decode(emptyRuns, sizeof emptyRuns, {Mode::group4, 0, 1}, 8, 2, g4Rows, 1), 2);
    EXPECT_EQ(g4Rows[0], 0x00);
    // 0x18 is 00011000: white 3, black 2, then white to the end.
    EXPECT_EQ(g4Rows[1], 0x18);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(CcittRoundTrip, EveryModeFillOrderAndWidth)
{
    // Widths around byte edges (7, 8, 9), the first make-up code (63, 64, 65), the fax width 1728,
    // the largest make-up 2560 and 2560 + 63 / + 64, and one row past two largest make-ups.
    for (int width : {1, 7, 8, 9, 63, 64, 65, 1728, 2560, 2623, 2624, 5000}) {
        const int height = width > 100 ? 90 : 40;
        // Extra stride of width % 3 bytes: 1728 gets none, 2623 gets 1, 5000 gets 2.
        const Bilevel page = textPage(width, height, width % 3);
        for (const ModeCase& m : kModes) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(std::string(m.name) + " width " + std::to_string(width) + " fill order " +
                             std::to_string(fillOrder));
                const Options o = optionsOf(m, fillOrder);
                const std::vector<uint8_t> coded = encodeOf(page, o);
                int good = 0;
                const Bilevel back = decodeOf(coded, o, width, height, good);
                EXPECT_EQ(good, height);
                EXPECT_TRUE(samePage(back, page));
            }
        }
    }
}

TEST(CcittRoundTrip, WidestRowsAndLongRuns)
{
    // Alternating pixels (every run 1), runs around every make-up boundary,
    // and full rows of each colour at 65535 pixels.
    const int width = 65535;
    Bilevel page(width, 6);
    // Black on even columns only, so every run in the row has length 1.
    for (int x = 0; x < width; x += 2)
        page.set(x, 0);
    int x = 0;
    // Black runs of 60, 121, 182, ... each followed by a white run one longer: black 0 to 59,
    // white 60 to 120, then black from 121 for 121 pixels. Growing by 61 carries the lengths
    // across many make-up boundaries.
    for (int run = 60; x < width; run += 61) {
        for (int k = 0; k < run && x + k < width; ++k)
            page.set(x + k, 1);
        x += 2 * run + 1;
    }
    // Rows 2 and 4 are all black and row 3 stays all white, so 2-D rows code against references of
    // the opposite colour.
    for (int xx = 0; xx < width; ++xx)
        page.set(xx, 2), page.set(xx, 4);
    // A white run of 2600 = 2560 + 40 and then a black run of 5121 = 2 * 2560 + 1.
    for (int xx = 2600; xx < 2600 + 5121; ++xx)
        page.set(xx, 5);
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        const Options o = optionsOf(m, 1);
        int good = 0;
        const Bilevel back = decodeOf(encodeOf(page, o), o, width, page.height, good);
        EXPECT_EQ(good, page.height);
        EXPECT_TRUE(samePage(back, page));
    }
}

TEST(CcittRoundTrip, AnyOneAndTwoDimensionalRowSequence)
{
    // Strips of one row each, coded 1-D with EOLs, then strips of three rows
    // (1-D, 2-D, 2-D), put one after another: the tag bits choose per row.
    const Bilevel page = textPage(1728, 60);
    const Options g3d2{Mode::group3, 1, 1};
    std::vector<uint8_t> coded;
    // Rows 0 to 19 go as one-row strips; the remaining 40 go in threes, with min leaving a final
    // strip of one row (40 = 13 * 3 + 1).
    for (int y = 0; y < page.height;) {
        const int n = y < 20 ? 1 : std::min(3, page.height - y);
        // Each call appends its strip to coded, so the whole page ends up as one byte sequence.
        ccitt::encode(page.row(y), page.stride, page.width, n, g3d2, coded);
        y += n;
    }
    int good = 0;
    // The concatenation is decoded as a single 60-row strip, which works only if the decoder
    // follows each row's tag bit.
    EXPECT_TRUE(samePage(decodeOf(coded, g3d2, page.width, page.height, good), page));
    EXPECT_EQ(good, page.height);
}

// ---------------------------------------------------------------------------
// Damaged data

TEST(CcittDamage, TruncatedStripsKeepTheRowsBeforeTheCut)
{
    const Bilevel page = textPage(300, 50);
    for (const ModeCase& m : kModes) {
        const Options o = optionsOf(m, 2);
        const std::vector<uint8_t> coded = encodeOf(page, o);
        // The step 1 + cut / 7 is 1 for the first cuts and then grows to about a seventh of cut,
        // so cuts are dense near the start and sparse later.
        for (size_t cut = 0; cut < coded.size(); cut += 1 + cut / 7) {
            SCOPED_TRACE(std::string(m.name) + " cut at " + std::to_string(cut));
            // The strip is copied so that ASan sees any read past the cut.
            const std::vector<uint8_t> part(coded.begin(), coded.begin() + long(cut));
            int good = 0;
            const Bilevel back = decodeOf(part, o, page.width, page.height, good);
            ASSERT_GE(good, 0);
            ASSERT_LT(good, page.height);
            for (int y = 0; y < good; ++y)
                ASSERT_TRUE(back.sameRow(page, y)) << "row " << y;
            // Row good, the one cut off, may be partly written and is not checked; every row after
            // it must be white.
            for (int y = good + 1; y < page.height; ++y)
                ASSERT_TRUE(back.rowWhite(y)) << "row " << y;
        }
    }
}

TEST(CcittDamage, BadGroup3RowIsWhiteAndDecodingResumesAtTheNextEol)
{
    // One-row strips with EOLs; row 5 holds a row of another width, which runs
    // past the end of the row.
    const Bilevel page = textPage(400, 12);
    const Bilevel wide = textPage(900, 12);
    const Options g3d2{Mode::group3, 1, 1};
    std::vector<uint8_t> coded;
    for (int y = 0; y < page.height; ++y) {
        // Row 5 is coded from a 900-pixel row, so decoding it at width 400 runs past the row's
        // end.
        if (y == 5)
            ccitt::encode(wide.row(y), wide.stride, wide.width, 1, g3d2, coded);
        else
            ccitt::encode(page.row(y), page.stride, page.width, 1, g3d2, coded);
    }
    int good = 0;
    const Bilevel back = decodeOf(coded, g3d2, page.width, page.height, good);
    // Only the bad row is lost: decoding picks up again at the next row's EOL.
    EXPECT_EQ(good, page.height - 1);
    for (int y = 0; y < page.height; ++y) {
        if (y != 5) {
            EXPECT_TRUE(back.sameRow(page, y)) << "row " << y;
        }
    }
}

TEST(CcittDamage, BadRowWithoutEolsEndsTheStrip)
{
    const Bilevel page = textPage(200, 20);
    // Neither mode has EOLs to resynchronise on, so the damage ends the strip.
    for (Mode mode : {Mode::modifiedHuffman, Mode::group4}) {
        const Options o{mode, 0, 1};
        std::vector<uint8_t> coded = encodeOf(page, o);
        // An all-zero stretch in the middle is no code at all.
        const size_t at = coded.size() / 2;
        // Three zero bytes make 24 zero bits in the middle of the strip.
        std::fill(coded.begin() + long(at), coded.begin() + long(at) + 3, 0);
        int good = 0;
        const Bilevel back = decodeOf(coded, o, page.width, page.height, good);
        // Rows coded before the midpoint still decode, so some but not all rows come back good.
        EXPECT_GT(good, 0);
        EXPECT_LT(good, page.height);
        for (int y = 0; y < good; ++y)
            EXPECT_TRUE(back.sameRow(page, y));
        for (int y = good + 1; y < page.height; ++y)
            EXPECT_TRUE(back.rowWhite(y));
    }
}

TEST(CcittDamage, RandomBytesDecodeWithinBounds)
{
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 400; ++trial) {
        // Lengths from 0 to 599, so an empty input is included.
        std::vector<uint8_t> junk(rng() % 600);
        for (uint8_t& b : junk)
            b = uint8_t(rng() % 5 == 0 ? 0 : rng());   // zeros make EOL-like stretches
        const int width = 1 + int(rng() % 3000);
        const int rows = 1 + int(rng() % 40);
        // Cycles through every mode, with trial parity picking fill order 1 or 2.
        const ModeCase& m = kModes[size_t(trial) % std::size(kModes)];
        int good = 0;
        const Bilevel back = decodeOf(junk, optionsOf(m, 1 + trial % 2), width, rows, good);
        ASSERT_GE(good, 0);
        ASSERT_LE(good, rows);
        // Bits past the width stay clear and the stride padding untouched.
        for (int y = 0; y < rows; ++y) {
            if (width & 7) {
                // Bits past the width in the last used byte must be clear: width 13 gives mask
                // 0xFF >> 5 = 0x07.
                ASSERT_EQ(back.row(y)[back.rowBytes() - 1] & (0xFF >> (width & 7)), 0);
            }
            // The first byte of extra stride must keep the 0x5A from decodeOf, so the decoder
            // never writes past rowBytes().
            ASSERT_EQ(back.row(y)[back.rowBytes()], 0x5A);
        }
    }
    uint8_t row = 0;
    // Zero bytes of input yield zero rows.
    EXPECT_EQ(ccitt::decode(nullptr, 0, {}, 8, 1, &row, 1), 0);
    // A width of 0 yields zero rows.
    EXPECT_EQ(ccitt::decode(&row, 1, {}, 0, 1, &row, 1), 0);
    // Width 9 needs 2 bytes a row but the stride is 1, so nothing is decoded.
    EXPECT_EQ(ccitt::decode(&row, 1, {}, 9, 1, &row, 1), 0);   // stride too small
}

// ---------------------------------------------------------------------------
// libtiff as the peer: a minimal TIFF around our strips, and strips out of its files.

struct TiffInfo {
    int width = 0;
    int height = 0;
    // Defaults to 1 (no compression) when the Compression tag is absent.
    int compression = 1;
    int fillOrder = 1;
    // -1 marks an absent PhotometricInterpretation; anything but 1 is read as white-is-zero by the
    // helpers below.
    int photometric = -1;
    uint32_t t4Options = 0;
    // 0 until the tag is read; parseTiff replaces 0 or an out-of-range value with the height.
    int rowsPerStrip = 0;
    // parseTiff appends to these without clearing them, so each call needs a fresh TiffInfo.
    std::vector<uint32_t> offsets, counts;
};

/// The first directory of a TIFF of either byte order (only what these tests need).
bool parseTiff(const std::vector<uint8_t>& f, TiffInfo& info)
{
    // Only the byte-order mark is checked; the 42 after it is not.
    if (f.size() < 8 || (f[0] != 'I' && f[0] != 'M'))
        return false;
    const bool le = f[0] == 'I';
    // A read past the end gives 0 instead of touching memory, so a truncated or broken directory
    // yields zero fields and parseTiff returns false rather than overrunning.
    auto u16 = [&](size_t at) { return at + 2 <= f.size() ? (le ? le16(&f[at]) : be16(&f[at])) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= f.size() ? (le ? le32(&f[at]) : be32(&f[at])) : 0u; };
    // The first directory's offset is at byte 4, after the byte-order mark and the 42.
    const size_t ifd = u32(4);
    const int count = int(u16(ifd));
    info.rowsPerStrip = 0;
    for (int i = 0; i < count; ++i) {
        // Each entry is 12 bytes: tag, type, count, then the value or an offset to it.
        const size_t e = ifd + 2 + size_t(i) * 12;
        const int tag = int(u16(e));
        const int type = int(u16(e + 2));
        const uint32_t n = u32(e + 4);
        // Type 3 (SHORT) is 2 bytes a value; every other type is read as 4-byte values.
        const size_t size = type == 3 ? 2 : 4;
        // Values that fit in 4 bytes sit inside the entry; otherwise the entry holds their offset.
        // Ten LONG strip offsets take 40 bytes and so are read from elsewhere.
        const size_t at = n * size <= 4 ? e + 8 : u32(e + 8);
        auto value = [&](uint32_t k) { return type == 3 ? u16(at + k * 2) : u32(at + k * 4); };
        // Standard TIFF tags: 256 width, 257 length, 259 compression, 262 photometric, 266 fill
        // order, 278 rows per strip, 292 T4Options, 273 strip offsets, 279 strip byte counts.
        switch (tag) {
        case 256: info.width = int(value(0)); break;
        case 257: info.height = int(value(0)); break;
        case 259: info.compression = int(value(0)); break;
        case 262: info.photometric = int(value(0)); break;
        case 266: info.fillOrder = int(value(0)); break;
        case 278: info.rowsPerStrip = int(value(0)); break;
        case 292: info.t4Options = value(0); break;
        case 273:
            for (uint32_t k = 0; k < n; ++k)
                info.offsets.push_back(value(k));
            break;
        case 279:
            for (uint32_t k = 0; k < n; ++k)
                info.counts.push_back(value(k));
            break;
        default: break;
        }
    }
    // Without a usable RowsPerStrip the whole image is treated as one strip.
    if (info.rowsPerStrip <= 0 || info.rowsPerStrip > info.height)
        info.rowsPerStrip = info.height;
    // The strip offsets and byte counts must pair up, one count per offset.
    return info.width > 0 && info.height > 0 && !info.offsets.empty() && info.offsets.size() == info.counts.size();
}

/// One-strip little-endian TIFF, photometric 0, around coded (or plain) rows.
std::vector<uint8_t> wrapTiff(int width, int height, int compression, uint32_t t4Options, int fillOrder,
                              const std::vector<uint8_t>& strip)
{
    // Every entry holds a single value inline (count 1).
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    // Tags in ascending order as TIFF requires: 1 bit, 1 sample, photometric 0 (white is zero),
    // and rows per strip equal to the height, so one strip. The 0 for tag 273 is replaced with the
    // data offset when written.
    std::vector<Entry> entries = {
        {256, 4, uint32_t(width)}, {257, 4, uint32_t(height)}, {258, 3, 1}, {259, 3, uint32_t(compression)},
        {262, 3, 0},          {266, 3, uint32_t(fillOrder)}, {273, 4, 0}, {277, 3, 1},
        {278, 4, uint32_t(height)}, {279, 4, uint32_t(strip.size())},
    };
    // Compression 3 gets T4Options and 4 gets T6Options 0; compression 1 or 2 gets neither.
    if (compression == 3)
        entries.push_back({292, 4, t4Options});
    if (compression == 4)
        entries.push_back({293, 4, 0});
    // The strip follows the directory: 8-byte header, 2-byte count, 12 bytes an entry and a 4-byte
    // next-directory offset; 10 entries put it at 134, 11 at 146.
    const uint32_t dataAt = uint32_t(8 + 2 + entries.size() * 12 + 4);
    std::vector<uint8_t> f = {'I', 'I', 42, 0};
    put32(f, 8);
    put16(f, uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(f, e.tag);
        put16(f, e.type);
        put32(f, 1);
        // SHORT values are masked to 16 bits; in little-endian order put32 then leaves them in the
        // first two bytes of the value field, where a reader expects them.
        put32(f, e.tag == 273 ? dataAt : (e.type == 3 ? e.value & 0xFFFF : e.value));
    }
    // A zero next-directory offset: the file has one directory.
    put32(f, 0);
    f.insert(f.end(), strip.begin(), strip.end());
    return f;
}

/// Rows of an uncompressed bilevel TIFF, 1 = black whatever its photometric.
bool plainRows(const std::vector<uint8_t>& f, Bilevel& out)
{
    TiffInfo info;
    // Only uncompressed files whose size matches out are accepted.
    if (!parseTiff(f, info) || info.compression != 1 || info.width != out.width || info.height != out.height)
        return false;
    std::vector<uint8_t> data;
    for (size_t s = 0; s < info.offsets.size(); ++s) {
        if (size_t(info.offsets[s]) + info.counts[s] > f.size())
            return false;
        // Strips are joined in directory order, which gives the rows top to bottom.
        data.insert(data.end(), f.begin() + info.offsets[s], f.begin() + info.offsets[s] + info.counts[s]);
    }
    if (info.fillOrder == 2)
        data = reversedBits(data);
    // Rows are taken as packed, rowBytes() each with no padding, so the data must hold height such
    // rows.
    if (data.size() < out.rowBytes() * size_t(out.height))
        return false;
    for (int y = 0; y < out.height; ++y)
        for (size_t i = 0; i < out.rowBytes(); ++i)
            out.row(y)[i] = info.photometric == 1 ? uint8_t(~data[size_t(y) * out.rowBytes() + i])
                                                  : data[size_t(y) * out.rowBytes() + i];
    if (out.width & 7)
        for (int y = 0; y < out.height; ++y)
            out.row(y)[out.rowBytes() - 1] &= uint8_t(0xFF00 >> (out.width & 7));
    return true;
}

/// Decodes every strip of a CCITT TIFF with our decoder; false when a strip
/// gives fewer good rows than it holds.
bool ourRows(const std::vector<uint8_t>& f, Bilevel& out, TiffInfo& info)
{
    if (!parseTiff(f, info) || info.width != out.width || info.height != out.height)
        return false;
    Options o;
    // Compression 2 is modified Huffman and 3 is Group 3; any other value is decoded as Group 4.
    o.mode = info.compression == 2 ? Mode::modifiedHuffman : info.compression == 3 ? Mode::group3 : Mode::group4;
    o.t4Options = info.t4Options;
    o.fillOrder = info.fillOrder;
    bool allGood = true;   // the other strips are decoded all the same
    for (size_t s = 0; s < info.offsets.size(); ++s) {
        // Strip s starts at row s * rowsPerStrip, and the last strip may be short: height 150 at
        // 40 rows a strip gives 40, 40, 40, 30.
        const int y0 = int(s) * info.rowsPerStrip;
        const int rows = std::min(info.rowsPerStrip, out.height - y0);
        // More strips than the height needs, or a strip past the end of the file, rejects the file
        // outright.
        if (size_t(info.offsets[s]) + info.counts[s] > f.size() || rows <= 0)
            return false;
        const std::vector<uint8_t> strip(f.begin() + info.offsets[s], f.begin() + info.offsets[s] + info.counts[s]);
        // Decodes straight into out at row y0 with out's stride; a short strip only clears
        // allGood, so the remaining strips are still decoded and compared.
        if (ccitt::decode(strip.data(), strip.size(), o, out.width, rows, out.row(y0), out.stride) != rows)
            allGood = false;
    }
    // Photometric 0 or absent already means 1 = black, as Bilevel does.
    if (info.photometric != 1)
        return allGood;
    for (int y = 0; y < out.height; ++y) {
        for (size_t i = 0; i < out.rowBytes(); ++i)
            out.row(y)[i] = uint8_t(~out.row(y)[i]);
        if (out.width & 7)
            out.row(y)[out.rowBytes() - 1] &= uint8_t(0xFF00 >> (out.width & 7));
    }
    return allGood;
}

class CcittPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test of this fixture needs the tiffcp program; the check runs before each one.
        BRIMVALE_REQUIRE_PEER(haveProgram("tiffcp"), "tiffcp not installed");
    }
    // Scratch directory holding the files each test writes and converts.
    ScratchDir m_dir;
};

TEST_F(CcittPeer, LibtiffDecodesOurStrips)
{
    for (int width : {7, 1728, 5000}) {
        const Bilevel page = textPage(width, width > 100 ? 120 : 30);
        for (const ModeCase& m : kModes) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(std::string(m.name) + " width " + std::to_string(width) + " fill order " +
                             std::to_string(fillOrder));
                const Options o = optionsOf(m, fillOrder);
                // TIFF compression codes: 2 modified Huffman, 3 Group 3, 4 Group 4.
                const int compression = m.mode == Mode::modifiedHuffman ? 2 : m.mode == Mode::group3 ? 3 : 4;
                const fs::path in = m_dir / "ours.tif";
                const fs::path plain = m_dir / "plain.tif";
                writeBytes(in, wrapTiff(page.width, page.height, compression, m.t4Options, fillOrder,
                                        encodeOf(page, o)));
                std::vector<uint8_t> messages;
                // tiffcp -c none decompresses our strip; stderr goes into messages, and any
                // message at all fails the test on the next line.
                ASSERT_TRUE(run("tiffcp -c none " + quoted(in) + " " + quoted(plain) + " 2>&1", &messages))
                    << std::string(messages.begin(), messages.end());
                EXPECT_TRUE(messages.empty()) << std::string(messages.begin(), messages.end());
                Bilevel back(page.width, page.height);
                ASSERT_TRUE(plainRows(readBytes(plain), back));
                EXPECT_TRUE(samePage(back, page));
            }
        }
    }
}

TEST_F(CcittPeer, WeDecodeLibtiffStrips)
{
    const Bilevel page = textPage(1728, 150);
    const fs::path plain = m_dir / "plain.tif";
    // Rows packed without the stride so they can serve as an uncompressed strip.
    std::vector<uint8_t> rows;
    for (int y = 0; y < page.height; ++y)
        rows.insert(rows.end(), page.row(y), page.row(y) + page.rowBytes());
    writeBytes(plain, wrapTiff(page.width, page.height, 1, 0, 1, rows));
    // tiffcp's codings: 2-D, fill bits, several strips (-r) and least-significant-first fill
    // order, so ourRows also exercises strips that start mid-page.
    const char* variants[] = {"-c g3",        "-c g3:2d",        "-c g3:fill",     "-c g3:2d:fill",
                              "-c g4",        "-c g3:2d -r 40",  "-c g4 -r 64",    "-c g3 -f lsb2msb",
                              "-c g3:2d:fill -f lsb2msb", "-c g4 -f lsb2msb"};
    for (const char* args : variants) {
        SCOPED_TRACE(args);
        const fs::path coded = m_dir / "theirs.tif";
        ASSERT_TRUE(run(std::string("tiffcp ") + args + " " + quoted(plain) + " " + quoted(coded) + " 2>&1"));
        Bilevel back(page.width, page.height);
        TiffInfo info;
        ASSERT_TRUE(ourRows(readBytes(coded), back, info));
        EXPECT_TRUE(samePage(back, page));
    }
}

TEST_F(CcittPeer, WeDecodeFax2tiffOutput)
{
    BRIMVALE_REQUIRE_PEER(haveProgram("fax2tiff"), "fax2tiff not installed");
    // Our Group 3 2-D strip as raw fax input, recoded by fax2tiff with its
    // default least-significant-first output.
    const Bilevel page = textPage(1728, 100);
    const fs::path raw = m_dir / "page.g3";
    // The raw input is our own Group 3 2-D strip in fill order 1.
    writeBytes(raw, encodeOf(page, {Mode::group3, 1, 1}));
    const char* outputs[] = {"-5", "-6", "-6 -p", "-8", "-8 -m"};
    for (const char* args : outputs) {
        SCOPED_TRACE(args);
        const fs::path coded = m_dir / "fax.tif";
        ASSERT_TRUE(run(std::string("fax2tiff -M -2 -X 1728 ") + args + " -o " + quoted(coded) + " " +
                        quoted(raw) + " 2>&1"));
        Bilevel back(page.width, page.height);
        TiffInfo info;
        // ourRows reads fill order and options from the file fax2tiff wrote, not from the raw
        // input.
        ASSERT_TRUE(ourRows(readBytes(coded), back, info));
        EXPECT_TRUE(samePage(back, page));
    }
}

// Public fax samples: every row as libtiff decodes it, rows after a bad one
// included (we fill it white and, in Group 3, go on at the next EOL). Where
// the installed libtiff cannot read a sample, upstream's decoded twin is
// the oracle.
TEST_F(CcittPeer, PublicFaxSamplesMatchLibtiff)
{
    // Skips the test when the sample directory is absent.
    REQUIRE_SAMPLE_DIR(testdata() / "libtiff");
    const std::pair<const char*, const char*> samples[] = {
        // Group 4, 2453 x 3369; opens rows with zero-length runs
        {"libtiff/images/testfax4.tiff", nullptr},
        // Group 3 1-D without EOLs, 37 rows a strip
        {"libtiff/images/testfax3_bug54_1dnoEOL.tif", "libtiff/refs/o-testfax3_bug54_1dnoEOL.tiff"},
        {"libtiff/images/testfax3_bug_513.tiff", "libtiff/refs/o-testfax3_bug_513.tiff"},
        {"pillow/g4-fillorder-test.tif", nullptr},
        {"pillow/pport_g4.tif", nullptr},
        {"pillow/hopper_g4_500.tif", nullptr},
        {"pillow/hopper_g4.tif", nullptr},
        {"pillow/g4-multi.tiff", nullptr},
        {"pillow/g4_orientation_1.tif", nullptr},
        {"pillow/g4_orientation_6.tif", nullptr},
        {"pillow/compression.tif", nullptr},
        {"pillow/total-pages-zero.tif", nullptr},
        {"zigimg/tiff/ccitt_rle.tiff", nullptr},
        {"image-rs/images/tiff/testsuite/fax4.tiff", nullptr},
        {"image-tiff/images/imagemagick_group4.tiff", nullptr},
        {"image-tiff/images/seq/seq-1c-1b-fax3-fillbits-71f6a21a.tiff", nullptr},
        {"image-tiff/images/seq/seq-1c-1b-fax3-71f6a21a.tiff", nullptr},
        {"image-tiff/images/seq/seq-1c-1b-fax3-lsb-71f6a21a.tiff", nullptr},
        {"image-tiff/images/big_g4.tif", nullptr},
        {"image-tiff/images/fax4.tiff", nullptr},
        {"image-tiff/libtiffpic/g3test.tif", nullptr},
        {"image-tiff/libtiffpic/fax2d.tif", nullptr},
    };
    for (const auto& [name, reference] : samples) {
        SCOPED_TRACE(name);
        const fs::path file = testdata() / name;
        // A sample that is not present is passed over without failing.
        if (!fs::exists(file))
            continue;
        const fs::path plain = m_dir / "plain.tif";
        // With a reference, libtiff decodes that twin; otherwise it decodes the sample itself.
        const fs::path oracle = reference ? testdata() / reference : file;
        // stderr is discarded, so libtiff warnings about a sample do not fail the test.
        ASSERT_TRUE(run("tiffcp -c none " + quoted(oracle) + " " + quoted(plain) + " 2>/dev/null"));
        const std::vector<uint8_t> f = readBytes(file);
        TiffInfo info;
        // Only the first directory is read, so a multi-page sample is compared on its first page.
        ASSERT_TRUE(parseTiff(f, info));
        Bilevel want(info.width, info.height);
        ASSERT_TRUE(plainRows(readBytes(plain), want));
        Bilevel got(info.width, info.height);
        TiffInfo ours;
        // EXPECT rather than ASSERT, so the pixel comparison still runs and reports the first
        // differing row when a strip falls short.
        EXPECT_TRUE(ourRows(f, got, ours));
        EXPECT_TRUE(samePage(got, want));
    }
}

}  // namespace
}  // namespace brimvale
