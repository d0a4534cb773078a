/*
 * Checks ImageOps tone operations against pixels worked out by hand: brightness offsets, contrast
 * about row averages, clearing to the fill colour and keying colours to alpha. rgb() takes red,
 * green and blue in that order, make24 and makeRows build the pictures, and pixel24 reads them
 * back. ToneOp tests run once with pixels in memory and once in a temp file; plain TEST cases use
 * whatever threshold is already set.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "image/image_ops.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

// A PixelFormat::rgb24 picture from rows of pixels.
void makeRows(Image& bmp, const std::vector<std::vector<Rgb>>& rows)
{
    // Width comes from the first row, so rows must not be empty and no row may be shorter than the
    // first.
    make24(bmp, int(rows[0].size()), int(rows.size()),
           [&](int x, int y) { return rows[size_t(y)][size_t(x)]; });
}

// Rgb's fields run blue, green, red, the byte order make24 writes; arguments are cut to eight
// bits, so keep them within 0..255.
Rgb rgb(int r, int g, int b) { return Rgb{uint8_t(b), uint8_t(g), uint8_t(r)}; }

class ToneOp : public test::EveryLocation {};

// ---- adjustBrightness ----------------------------------------------------------------

TEST_P(ToneOp, IntensityOffsetsClampPerChannel)
{
    Image bmp;
    makeRows(bmp, {{rgb(0, 0, 0), rgb(100, 10, 5)}, {rgb(255, 255, 255), rgb(128, 64, 32)}});
    ImageOps proc(&bmp);

    Image white;
    white.assign(bmp);
    ImageOps(&white).adjustBrightness(300, 300, 300);
    Image black;
    black.assign(bmp);
    ImageOps(&black).adjustBrightness(-300, -300, -300);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(pixel24(white, x, y), rgb(255, 255, 255));
            EXPECT_EQ(pixel24(black, x, y), rgb(0, 0, 0));
        }

    // Each channel clamps on its own: at (1, 0) red 100 + 10 = 110 survives, while green 10 - 20 =
    // -10 becomes 0 and blue 5 + 300 becomes 255.
    proc.adjustBrightness(10, -20, 300);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 255));
    EXPECT_EQ(pixel24(bmp, 1, 0), rgb(110, 0, 255));
    EXPECT_EQ(pixel24(bmp, 0, 1), rgb(255, 235, 255));
    EXPECT_EQ(pixel24(bmp, 1, 1), rgb(138, 44, 255));
}

TEST(Intensity, ExtremeOffsetsDoNotOverflow)
{
    Image bmp;
    makeRows(bmp, {{rgb(1, 2, 3)}});
    // Adding INT32_MAX to red 1 would overflow an int, so red 255 and green 0 mean the sums
    // saturate instead of wrapping.
    ImageOps(&bmp).adjustBrightness(INT32_MAX, INT32_MIN, 0);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(255, 0, 3));
}

TEST(Intensity, BlackAndWhitePictureBecomesColour)
{
    Image bmp(9, 1, PixelFormat::bw1);
    bmp.fill(0);
    bmp.row(0)[0] = 0x80;   // only the leftmost pixel white
    // A bw1 picture cannot hold colour, so the result is rgb24: white loses 5 in red to 250, blue
    // clamps at 255, and black gets blue 5.
    ImageOps(&bmp).adjustBrightness(-5, 0, 5);
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(250, 255, 255));
    EXPECT_EQ(pixel24(bmp, 8, 0), rgb(0, 0, 5));
}

// ---- Contrast ----------------------------------------------------------------------

TEST_P(ToneOp, ContrastZeroLeavesThePicture)
{
    Image bmp;
    make24(bmp, 5, 4, [](int x, int y) { return rgb(x * 50, y * 60, 255 - x * 7); });
    const std::vector<uint8_t> before = test::pixelBytes(bmp);
    ImageOps(&bmp).adjustContrast(0);
    EXPECT_EQ(test::pixelBytes(bmp), before);
}

TEST_P(ToneOp, ContrastMinusHundredGivesTheRowAveragedColour)
{
    // Red row sums 14 and 17 over 3 pixels: row averages 4 and 5 (truncated),
    // so the average is (4 + 5) div 2 = 4, where the plain mean 31 / 6 would be 5.
    Image bmp;
    makeRows(bmp, {{rgb(5, 0, 90), rgb(5, 30, 90), rgb(4, 60, 90)},
                   {rgb(6, 90, 90), rgb(6, 120, 90), rgb(5, 150, 90)}});
    // At -100 every pixel becomes the per-channel average: green rows average 30 and 120, giving
    // 75, and blue stays 90.
    ImageOps(&bmp).adjustContrast(-100);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixel24(bmp, x, y), rgb(4, 75, 90)) << x << ',' << y;
}

TEST(adjustContrast, FactorAndHalvesToEven)
{
    // For +10, 40 maps to (40 - 100) * 2 + 100 = -20, stored as 0; in the +5 row, 101 maps to
    // 101.5 and rounds to the even 102.
    struct Case { const char* name; double amount; std::vector<int> in, out; };
    // Every row averages 100, so each value maps to round((v - 100) * k + 100).
    const Case cases[] = {
        {"+10 doubles the distance, clamped", 10, {40, 160, 90, 110}, {0, 220, 80, 120}},
        {"+10 clamps at the top", 10, {0, 200, 95, 105}, {0, 255, 90, 110}},
        {"+5: k = 1.5, halves to even", 5, {101, 103, 99, 97}, {102, 104, 98, 96}},
        {"-4: k = 0.8", -4, {150, 50, 125, 75}, {140, 60, 120, 80}},
        {"-400: k = -1 inverts", -400, {150, 50, 125, 75}, {50, 150, 75, 125}},
        // k = 1.3 is held 4.4e-17 above 1.3; the products stay extended, so
        // +-6.5 and +-32.5 lean away from the average: 106.5000000000000002 -> 107.
        {"+3: halves off by the double factor", 3, {105, 95, 125, 75}, {107, 93, 133, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        // Blue is 7 in every pixel, so its row average is 7 and (7 - 7) * k + 7 stays 7 for any
        // factor, even the inverting -1.
        make24(bmp, 4, 1, [&](int x, int) { return rgb(c.in[size_t(x)], c.in[size_t(x)], 7); });
        ImageOps(&bmp).adjustContrast(c.amount);
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(pixel24(bmp, x, 0).r, c.out[size_t(x)]) << "pixel " << x;
            EXPECT_EQ(pixel24(bmp, x, 0).g, c.out[size_t(x)]) << "pixel " << x;
            EXPECT_EQ(pixel24(bmp, x, 0).b, 7) << "pixel " << x;   // a constant channel never moves
        }
    }
}

TEST(adjustContrast, InfiniteAmountKeepsTheAverageAndSaturates)
{
    Image bmp;
    makeRows(bmp, {{rgb(99, 0, 0), rgb(100, 0, 0), rgb(101, 0, 0)}});
    // Values below and above the average 100 run to minus and plus infinity and saturate to 0 and
    // 255; for the middle pixel, (100 - 100) times infinity is NaN, so the expected 100 needs the
    // average pixel kept.
    ImageOps(&bmp).adjustContrast(std::numeric_limits<double>::infinity());
    EXPECT_EQ(pixel24(bmp, 0, 0).r, 0);
    EXPECT_EQ(pixel24(bmp, 1, 0).r, 100);
    EXPECT_EQ(pixel24(bmp, 2, 0).r, 255);
}

// ---- Clear -----------------------------------------------------------------------------

TEST_P(ToneOp, ClearFillsWithTheBackgroundColour)
{
    Image bmp;
    test::makeGrey8(bmp, {{10, 20, 30}, {40, 50, 60}});
    ImageOps proc(&bmp);
    proc.fillColor = rgbColor(1, 2, 3);
    proc.clear();
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(1, 2, 3));
    EXPECT_EQ(pixel24(bmp, 2, 1), rgb(1, 2, 3));
}

// ---- setTransparentColors ----------------------------------------------------------------

TEST_P(ToneOp, TransparentKeyMatchesOnlyTheExactColour)
{
    Image bmp;
    makeRows(bmp, {{rgb(10, 20, 30), rgb(11, 20, 30), rgb(10, 19, 30)},
                   {rgb(10, 20, 31), rgb(30, 20, 10), rgb(10, 20, 30)}});
    // Equal bounds make a box of one colour. Each near miss differs by one in a single channel,
    // and (30, 20, 10) swaps red and blue, so only the exact colour gets alpha 0.
    ImageOps(&bmp).setTransparentColors(packRGB(10, 20, 30), packRGB(10, 20, 30), 0);
    ASSERT_TRUE(bmp.hasAlpha());
    const uint8_t expected[2][3] = {{0, 255, 255}, {255, 255, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(bmp.alphaAt(x, y), expected[y][x]) << x << ',' << y;
    EXPECT_FALSE(bmp.alphaChannel().full());
}

TEST(TransparentColors, BoxBoundsAreInclusiveAndOtherAlphaIsKept)
{
    Image bmp;
    makeRows(bmp, {{rgb(5, 15, 25), rgb(15, 25, 35), rgb(16, 25, 35), rgb(10, 14, 30)}});
    // The keying writes only matched pixels, so this 77 must survive, as must 255 at (2, 0), whose
    // red 16 is one above the upper bound.
    bmp.setAlphaAt(3, 0, 77);
    ImageOps(&bmp).setTransparentColors(packRGB(5, 15, 25), packRGB(15, 25, 35), 40);
    EXPECT_EQ(bmp.alphaAt(0, 0), 40);
    EXPECT_EQ(bmp.alphaAt(1, 0), 40);
    EXPECT_EQ(bmp.alphaAt(2, 0), 255);
    EXPECT_EQ(bmp.alphaAt(3, 0), 77);
}

TEST(TransparentColors, BlackAndWhiteKeysByTheLowerColoursRedPart)
{
    for (const bool keyWhite : {true, false}) {
        SCOPED_TRACE(keyWhite ? "white" : "black");
        Image bmp(10, 2, PixelFormat::bw1);
        bmp.fill(0);
        bmp.row(0)[0] = 0xA0;   // pixels 0 and 2 of row 0 white
        bmp.row(1)[1] = 0x40;   // pixel 9 of row 1 white
        // Only the red part decides: green and blue of the lower colour are ignored.
        ImageOps(&bmp).setTransparentColors(keyWhite ? packRGB(1, 0, 0) : packRGB(0, 255, 255), 0, 0);
        // Keying keeps bw1. A lower colour with nonzero red keys white pixels and red 0 keys black
        // ones; keyed pixels get alpha 0, the rest 255.
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool white = (y == 0 && (x == 0 || x == 2)) || (y == 1 && x == 9);
                EXPECT_EQ(bmp.alphaAt(x, y), white == keyWhite ? 0 : 255) << x << ',' << y;
            }
    }
}

TEST_P(ToneOp, NothingMatchedLeavesAnOpaqueFullAlphaChannel)
{
    Image bmp;
    make24(bmp, 4, 3, [](int x, int y) { return rgb(x, y, 200); });
    bmp.alphaChannel().setFull(false);   // a stale flag is recomputed
    // Red and green all fall inside the box, but every blue of 200 exceeds the upper blue of 199,
    // so no pixel matches; an alpha channel is still created with every value 255.
    ImageOps(&bmp).setTransparentColors(packRGB(0, 0, 0), packRGB(255, 255, 199), 0);
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_TRUE(bmp.alphaChannel().full());
    EXPECT_EQ(bmp.alphaAt(3, 2), 255);
}

INSTANTIATE_TEST_SUITE_P(Stores, ToneOp, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
