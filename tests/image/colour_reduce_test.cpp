#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image/colour_reduce.h"
#include "image/pic_proc.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;
using test::pixelBytes;

class ColourReduce : public test::EveryLocation {};

bool whiteAt(const TPicBitmap& bmp, int x, int y)
{
    return (bmp.row(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
}

void uniform(TPicBitmap& bmp, int w, int h, TRGB c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

TEST(OrderedDither, MatrixIsAPermutationOfZeroTo63)
{
    bool seen[64] = {};
    for (const auto& column : kOrderedDither)
        for (uint8_t v : column) {
            ASSERT_LT(v, 64);
            EXPECT_FALSE(seen[v]) << int(v);
            seen[v] = true;
        }
    EXPECT_EQ(kOrderedDither[7][0], 63);   // first index is the column
    EXPECT_EQ(kOrderedDither[0][1], 32);
}

TEST_P(ColourReduce, OrderedDitherLevels)
{
    struct Case {
        const char* name;
        TRGB colour;   // b, g, r
        int whitePerBlock;
    };
    const Case cases[] = {
        {"grey 128 is level 32", {128, 128, 128}, 32},
        {"all channels 251 is always white", {251, 251, 251}, 64},
        {"red 250 is level 63", {255, 255, 250}, 63},
        {"blue 240 is level 63", {240, 255, 255}, 63},
        {"grey 250 is level 62", {250, 250, 250}, 62},
        {"black", {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPicBitmap bmp;
        uniform(bmp, 19, 17, c.colour);   // partial byte and partial blocks
        TPicProc(&bmp).ConvertToBWOrdered();
        ASSERT_EQ(bmp.pixelFormat(), px1g);
        ASSERT_EQ(bmp.width(), 19);
        ASSERT_EQ(bmp.height(), 17);
        const int level = c.whitePerBlock;
        int whiteInFirstBlock = 0;
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 19; ++x) {
                const bool white = whiteAt(bmp, x, y);
                EXPECT_EQ(white, kOrderedDither[x % 8][y % 8] < level) << x << "," << y;
                if (x < 8 && y < 8)
                    whiteInFirstBlock += white;
            }
        EXPECT_EQ(whiteInFirstBlock, level);
    }
}

TEST_P(ColourReduce, OrderedDitherRed250IsBlackOnlyAtTheTopRightOfEachBlock)
{
    TPicBitmap bmp;
    uniform(bmp, 16, 16, TRGB{255, 255, 250});
    TPicProc(&bmp).ConvertToBWOrdered();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(whiteAt(bmp, x, y), !(x % 8 == 7 && y % 8 == 0)) << x << "," << y;
}

TEST_P(ColourReduce, BlackAndWhiteKeepsTheAlphaChannel)
{
    TPicBitmap bmp;
    uniform(bmp, 5, 3, TRGB{128, 128, 128});
    bmp.setAlphaAt(1, 2, 7);
    TPicProc proc(&bmp);
    proc.ConvertToBWOrdered();
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_EQ(bmp.alphaAt(1, 2), 7);
    EXPECT_EQ(bmp.alphaAt(0, 0), 255);

    proc.ConvertTo24Bit();
    ASSERT_EQ(bmp.pixelFormat(), px24RGB);
    EXPECT_EQ(bmp.alphaAt(1, 2), 7);
}

TEST(AverageColour, RowAveragesAreTruncatedBeforeAveragingRows)
{
    // Red row sums 9 and 19 over 10 pixels: rows give 0 and 1, so the average
    // is (0 + 1) div 2 = 0, where one average over all pixels would give 1.
    TPicBitmap bmp;
    make24(bmp, 10, 2, [](int x, int y) {
        const uint8_t r = uint8_t(x == 0 ? y : y + 1);
        return TRGB{200, 100, r};
    });
    const AverageColour a = averageColour(bmp);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.g, 100);
    EXPECT_EQ(a.b, 200);
    EXPECT_EQ(autoThreshold(bmp), (71 * 100 + 8 * 200) / 100);

    TPicBitmap grey(2, 2, px8g);
    const AverageColour none = averageColour(grey);
    EXPECT_EQ(none.r, 128);
    EXPECT_EQ(none.g, 128);
    EXPECT_EQ(none.b, 128);
}

TEST_P(ColourReduce, ThresholdBlackAndWhite)
{
    // Greys 50, 100, 150, 200: average 125.
    auto build = [](TPicBitmap& bmp) {
        make24(bmp, 4, 1, [](int x, int) {
            const uint8_t v = uint8_t(50 * (x + 1));
            return TRGB{v, v, v};
        });
    };
    struct Case { int threshold; bool white[4]; };
    const Case cases[] = {
        {-1, {false, false, true, true}},
        {100, {false, true, true, true}},   // grey equal to t is white
        {201, {false, false, false, false}},
        {0, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        TPicBitmap bmp;
        build(bmp);
        TPicProc(&bmp).ConvertToBWThreshold(c.threshold);
        ASSERT_EQ(bmp.pixelFormat(), px1g);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(whiteAt(bmp, x, 0), c.white[x]) << x;
    }

    // The maximum-entropy threshold separates two well-apart levels.
    TPicBitmap two;
    make24(two, 8, 2, [](int x, int) { return x < 3 ? TRGB{30, 30, 30} : TRGB{220, 220, 220}; });
    const int t = maxEntropyThreshold(two);
    EXPECT_GT(t, 30);
    EXPECT_LE(t, 220);

    // An all-black picture averages 0; it must stay black, not turn white.
    TPicBitmap black;
    make24(black, 5, 3, [](int, int) { return TRGB{0, 0, 0}; });
    TPicProc(&black).ConvertToBWThreshold();
    for (int x = 0; x < 5; ++x)
        EXPECT_FALSE(whiteAt(black, x, 2)) << x;
}

TEST_P(ColourReduce, ThresholdLeavesAOneBitPictureAsItIs)
{
    TPicBitmap bmp(9, 2, px1g);
    bmp.fill(0);
    bmp.row(1)[1] = 0x40;   // one white pixel at (9, 1)
    const std::vector<uint8_t> before = pixelBytes(bmp);
    TPicProc(&bmp).ConvertToBWThreshold();
    EXPECT_EQ(bmp.pixelFormat(), px1g);
    EXPECT_EQ(pixelBytes(bmp), before);
}

TEST_P(ColourReduce, ConvertToBelowThreeColoursIsBlackAndWhite)
{
    auto build = [](TPicBitmap& bmp) {
        make24(bmp, 13, 9, [](int x, int y) {
            return TRGB{uint8_t(x * 19), uint8_t(y * 28), uint8_t(x * y * 2)};
        });
    };
    TPicBitmap ordered, viaConvertTo, viaDither, threshold;
    build(ordered);
    build(viaConvertTo);
    build(viaDither);
    build(threshold);
    TPicProc(&ordered).ConvertToBWOrdered();
    TPicProc(&viaConvertTo).ConvertTo(2, false);
    TPicProc(&threshold).ConvertToBWThreshold(-1);
    TPicProc(&viaDither).ConvertTo(2, true);
    ASSERT_EQ(viaConvertTo.pixelFormat(), px1g);
    EXPECT_EQ(pixelBytes(viaConvertTo), pixelBytes(ordered));
    ASSERT_EQ(viaDither.pixelFormat(), px1g);
    EXPECT_EQ(pixelBytes(viaDither), pixelBytes(threshold));
    EXPECT_NE(pixelBytes(ordered), pixelBytes(threshold));
}

TEST_P(ColourReduce, OperationsThatChangeNothing)
{
    TPicBitmap bmp;
    make24(bmp, 7, 5, [](int x, int y) { return TRGB{uint8_t(x * 30), uint8_t(y * 40), uint8_t(x + y)}; });
    const std::vector<uint8_t> before = pixelBytes(bmp);
    TPicProc proc(&bmp);
    proc.ConvertTo(2000, false);
    EXPECT_EQ(pixelBytes(bmp), before);
    proc.ConvertTo24Bit();
    EXPECT_EQ(bmp.pixelFormat(), px24RGB);
    EXPECT_EQ(pixelBytes(bmp), before);

    // ConvertTo24Bit only acts on 1-bit pictures; no format adaptation.
    TPicBitmap grey;
    test::make8g(grey, {{0, 100, 255}});
    const std::vector<uint8_t> greyBefore = pixelBytes(grey);
    TPicProc(&grey).ConvertTo24Bit();
    EXPECT_EQ(grey.pixelFormat(), px8g);
    EXPECT_EQ(pixelBytes(grey), greyBefore);
}

TEST_P(ColourReduce, ConvertTo24BitExpandsBits)
{
    TPicBitmap bmp(10, 2, px1g);
    bmp.fill(0);
    bmp.row(0)[0] = 0x81;   // x = 0 and x = 7
    bmp.row(1)[1] = 0x40;   // x = 9
    TPicProc(&bmp).ConvertTo24Bit();
    ASSERT_EQ(bmp.pixelFormat(), px24RGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool white = (y == 0 && (x == 0 || x == 7)) || (y == 1 && x == 9);
            const uint8_t v = white ? 255 : 0;
            EXPECT_EQ(pixel24(bmp, x, y), (TRGB{v, v, v})) << x << "," << y;
        }
}

TEST_P(ColourReduce, ConvertToGrayUsesIntegerWeights)
{
    const TRGB input[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {10, 200, 99}};
    const uint8_t grey[] = {53, 181, 20, 255, (21 * 99 + 71 * 200 + 8 * 10) / 100};
    TPicBitmap bmp;
    make24(bmp, 5, 1, [&](int x, int) { return input[x]; });
    TPicProc(&bmp).ConvertToGray();
    ASSERT_EQ(bmp.pixelFormat(), px24RGB);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(pixel24(bmp, x, 0), (TRGB{grey[x], grey[x], grey[x]})) << x;

    // A 1-bit picture is adapted to 24 bits first.
    TPicBitmap bits(3, 1, px1g);
    bits.fill(1);
    TPicProc(&bits).ConvertToGray();
    ASSERT_EQ(bits.pixelFormat(), px24RGB);
    EXPECT_EQ(pixel24(bits, 2, 0), (TRGB{255, 255, 255}));
}

TEST_P(ColourReduce, SixteenAndTwoHundredFiftySixGreyLevels)
{
    // "16 grey" on white: the lightest of the sixteen levels is 240.
    TPicBitmap white;
    uniform(white, 6, 4, TRGB{255, 255, 255});
    TPicProc proc(&white);
    proc.ConvertToGray();
    proc.ConvertTo(16, false);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(pixel24(white, x, y), (TRGB{240, 240, 240}));

    // Every grey level g becomes (g div 16) * 16 with 16 levels and stays with 256.
    auto ramp = [](TPicBitmap& bmp) {
        make24(bmp, 16, 16, [](int x, int y) {
            const uint8_t v = uint8_t(y * 16 + x);
            return TRGB{v, v, v};
        });
    };
    TPicBitmap sixteen, all;
    ramp(sixteen);
    ramp(all);
    TPicProc(&sixteen).ConvertTo(16, false);
    TPicProc(&all).ConvertTo(256, false);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t g = uint8_t(y * 16 + x);
            const uint8_t q = uint8_t(g / 16 * 16);
            EXPECT_EQ(pixel24(sixteen, x, y), (TRGB{q, q, q})) << int(g);
            EXPECT_EQ(pixel24(all, x, y), (TRGB{g, g, g})) << int(g);
        }
}

TEST_P(ColourReduce, ExactColoursAreReproduced)
{
    const TRGB colours[] = {{1, 2, 3}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {9, 9, 10}};
    TPicBitmap bmp;
    make24(bmp, 11, 7, [&](int x, int y) { return colours[(x * 3 + y) % 5]; });
    const std::vector<uint8_t> before = pixelBytes(bmp);
    TPicProc(&bmp).ConvertTo(5, false);
    EXPECT_EQ(bmp.pixelFormat(), px24RGB);
    EXPECT_EQ(pixelBytes(bmp), before);
}

TEST_P(ColourReduce, ConvertToLeavesAtMostNColoursAndKeepsAlpha)
{
    TPicBitmap bmp;
    make24(bmp, 40, 30, [](int x, int y) {
        return TRGB{uint8_t(x * 6), uint8_t(y * 8), uint8_t((x * y) & 255)};
    });
    bmp.setAlphaAt(3, 4, 9);
    TPicProc(&bmp).ConvertTo(16, false);
    ASSERT_EQ(bmp.pixelFormat(), px24RGB);
    std::vector<TRGB> seen;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const TRGB c = pixel24(bmp, x, y);
            // Box colours are 5-bit levels times 8.
            EXPECT_EQ(c.r % 8, 0);
            EXPECT_EQ(c.g % 8, 0);
            EXPECT_EQ(c.b % 8, 0);
            if (std::find(seen.begin(), seen.end(), c) == seen.end())
                seen.push_back(c);
        }
    EXPECT_LE(seen.size(), 16u);
    EXPECT_GT(seen.size(), 8u);
    EXPECT_EQ(bmp.alphaAt(3, 4), 9);
}

TEST(ColourReduceUndo, CaptionsAndEarlyExit)
{
    TPicBitmap bmp;
    make24(bmp, 4, 4, [](int x, int y) { return TRGB{uint8_t(x * 60), uint8_t(y * 60), 7}; });
    TPicProc proc(&bmp);
    proc.AutoUndo = true;
    proc.ConvertTo(2000, false);   // leaves before saving an undo state
    EXPECT_EQ(proc.UndoCount(), 0);
    proc.ConvertTo(16, false);
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), "ConvertTo 16");
}

INSTANTIATE_TEST_SUITE_P(Stores, ColourReduce, testing::Values(pxInMemory, pxInTempFile), test::locationName);

}  // namespace
}  // namespace brimvale
