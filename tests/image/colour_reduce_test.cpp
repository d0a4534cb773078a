/*
 * Tests how ImageOps reduces colours: black and white by an 8 x 8 ordered dither or by a
 * threshold, grey by integer weights, and a cap on the number of colours. It also tests the
 * expansion of 1-bit pictures to 24 bits. averageColour, autoThreshold and maxEntropyThreshold are
 * checked on their own, since the automatic threshold rests on them. Most tests run once per pixel
 * storage through the parameterised fixture. Several check that an alpha channel survives a change
 * of format and that operations with nothing to do leave pixels and the undo list untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image/colour_reduce.h"
#include "image/image_ops.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;
using test::pixelBytes;

class ColourReduce : public test::EveryLocation {};

// Reads pixel x of a 1-bit row most significant bit first; a set bit is white.
bool whiteAt(const Image& bmp, int x, int y)
{
    return (bmp.row(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
}

void uniform(Image& bmp, int w, int h, Rgb c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

TEST(OrderedDither, MatrixIsAPermutationOfZeroTo63)
{
    // Each of the 64 entries must be below 64 and appear once, so an 8 x 8 block holds exactly one
    // pixel for each level below the threshold level.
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
        Rgb colour;   // b, g, r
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
        Image bmp;
        uniform(bmp, 19, 17, c.colour);   // partial byte and partial blocks
        ImageOps(&bmp).toBlackWhiteOrdered();
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
        ASSERT_EQ(bmp.width(), 19);
        ASSERT_EQ(bmp.height(), 17);
        const int level = c.whitePerBlock;
        int whiteInFirstBlock = 0;
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 19; ++x) {
                const bool white = whiteAt(bmp, x, y);
                // A pixel is white where its matrix entry, indexed by column then row modulo 8, is
                // below the level; 251 in every channel gives level 64, which every entry is
                // below.
                EXPECT_EQ(white, kOrderedDither[x % 8][y % 8] < level) << x << "," << y;
                if (x < 8 && y < 8)
                    whiteInFirstBlock += white;
            }
        // The first block is a full 8 x 8 and the matrix is a permutation of 0 to 63, so it holds
        // exactly level white pixels.
        EXPECT_EQ(whiteInFirstBlock, level);
    }
}

TEST_P(ColourReduce, OrderedDitherRed250IsBlackOnlyAtTheTopRightOfEachBlock)
{
    Image bmp;
    uniform(bmp, 16, 16, Rgb{255, 255, 250});
    ImageOps(&bmp).toBlackWhiteOrdered();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(whiteAt(bmp, x, y), !(x % 8 == 7 && y % 8 == 0)) << x << "," << y;
}

TEST_P(ColourReduce, BlackAndWhiteKeepsTheAlphaChannel)
{
    Image bmp;
    uniform(bmp, 5, 3, Rgb{128, 128, 128});
    bmp.setAlphaAt(1, 2, 7);
    ImageOps proc(&bmp);
    proc.toBlackWhiteOrdered();
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_EQ(bmp.alphaAt(1, 2), 7);
    // Pixels whose alpha was never set read 255, and the value 7 survives both the change to bw1
    // and the change back to rgb24.
    EXPECT_EQ(bmp.alphaAt(0, 0), 255);

    proc.toTrueColour();
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(bmp.alphaAt(1, 2), 7);
}

TEST(AverageColour, RowAveragesAreTruncatedBeforeAveragingRows)
{
    // Red row sums 9 and 19 over 10 pixels: rows give 0 and 1, so the average
    // is (0 + 1) div 2 = 0, where one average over all pixels would give 1.
    Image bmp;
    make24(bmp, 10, 2, [](int x, int y) {
        const uint8_t r = uint8_t(x == 0 ? y : y + 1);
        return Rgb{200, 100, r};
    });
    const AverageColour a = averageColour(bmp);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.g, 100);
    EXPECT_EQ(a.b, 200);
    // The automatic threshold is the weighted grey of that average: (21 * 0 + 71 * 100 + 8 * 200)
    // div 100 = 87.
    EXPECT_EQ(autoThreshold(bmp), (71 * 100 + 8 * 200) / 100);

    Image grey(2, 2, PixelFormat::grey8);
    // A grey8 picture is not averaged; averageColour returns 128 in each channel.
    const AverageColour none = averageColour(grey);
    EXPECT_EQ(none.r, 128);
    EXPECT_EQ(none.g, 128);
    EXPECT_EQ(none.b, 128);
}

TEST_P(ColourReduce, ThresholdBlackAndWhite)
{
    // Greys 50, 100, 150, 200: average 125.
    auto build = [](Image& bmp) {
        make24(bmp, 4, 1, [](int x, int) {
            const uint8_t v = uint8_t(50 * (x + 1));
            return Rgb{v, v, v};
        });
    };
    struct Case { int threshold; bool white[4]; };
    // A threshold of -1 is taken from the average, 125 here, so 50 and 100 turn black and 150 and
    // 200 white; 201 blackens every pixel and 0 whitens every pixel.
    const Case cases[] = {
        {-1, {false, false, true, true}},
        {100, {false, true, true, true}},   // grey equal to t is white
        {201, {false, false, false, false}},
        {0, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        Image bmp;
        build(bmp);
        ImageOps(&bmp).toBlackWhiteThreshold(c.threshold);
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(whiteAt(bmp, x, 0), c.white[x]) << x;
    }

    // The maximum-entropy threshold separates two well-apart levels.
    Image two;
    make24(two, 8, 2, [](int x, int) { return x < 3 ? Rgb{30, 30, 30} : Rgb{220, 220, 220}; });
    // Only the range is checked: any cut above 30 and at most 220 splits the two levels.
    const int t = maxEntropyThreshold(two);
    EXPECT_GT(t, 30);
    EXPECT_LE(t, 220);

    // An all-black picture averages 0; it must stay black, not turn white.
    Image black;
    make24(black, 5, 3, [](int, int) { return Rgb{0, 0, 0}; });
    ImageOps(&black).toBlackWhiteThreshold();
    for (int x = 0; x < 5; ++x)
        EXPECT_FALSE(whiteAt(black, x, 2)) << x;
}

TEST_P(ColourReduce, ThresholdLeavesAOneBitPictureAsItIs)
{
    Image bmp(9, 2, PixelFormat::bw1);
    bmp.fill(0);
    bmp.row(1)[1] = 0x40;   // one white pixel at (9, 1)
    const std::vector<uint8_t> before = pixelBytes(bmp);
    ImageOps(&bmp).toBlackWhiteThreshold();
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(pixelBytes(bmp), before);
}

TEST_P(ColourReduce, ConvertToBelowThreeColoursIsBlackAndWhite)
{
    auto build = [](Image& bmp) {
        make24(bmp, 13, 9, [](int x, int y) {
            return Rgb{uint8_t(x * 19), uint8_t(y * 28), uint8_t(x * y * 2)};
        });
    };
    Image ordered, viaConvertTo, viaDither, threshold;
    build(ordered);
    build(viaConvertTo);
    build(viaDither);
    build(threshold);
    ImageOps(&ordered).toBlackWhiteOrdered();
    // reduceColours with 2 colours goes to black and white: with the second argument false it
    // matches the ordered dither, and with it true it matches the automatic threshold.
    ImageOps(&viaConvertTo).reduceColours(2, false);
    ImageOps(&threshold).toBlackWhiteThreshold(-1);
    ImageOps(&viaDither).reduceColours(2, true);
    ASSERT_EQ(viaConvertTo.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(pixelBytes(viaConvertTo), pixelBytes(ordered));
    ASSERT_EQ(viaDither.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(pixelBytes(viaDither), pixelBytes(threshold));
    // The two methods must differ on this picture, or the two equalities above could not tell them
    // apart.
    EXPECT_NE(pixelBytes(ordered), pixelBytes(threshold));
}

TEST_P(ColourReduce, OperationsThatChangeNothing)
{
    Image bmp;
    make24(bmp, 7, 5, [](int x, int y) { return Rgb{uint8_t(x * 30), uint8_t(y * 40), uint8_t(x + y)}; });
    const std::vector<uint8_t> before = pixelBytes(bmp);
    ImageOps proc(&bmp);
    // With 2000 colours, more than the 35 pixels of this picture, the pixels stay as they are;
    // toTrueColour then finds an rgb24 picture and does nothing.
    proc.reduceColours(2000, false);
    EXPECT_EQ(pixelBytes(bmp), before);
    proc.toTrueColour();
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixelBytes(bmp), before);

    // toTrueColour only acts on 1-bit pictures; no format adaptation.
    Image grey;
    test::makeGrey8(grey, {{0, 100, 255}});
    const std::vector<uint8_t> greyBefore = pixelBytes(grey);
    ImageOps(&grey).toTrueColour();
    EXPECT_EQ(grey.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(pixelBytes(grey), greyBefore);
}

TEST_P(ColourReduce, ConvertTo24BitExpandsBits)
{
    Image bmp(10, 2, PixelFormat::bw1);
    bmp.fill(0);
    bmp.row(0)[0] = 0x81;   // x = 0 and x = 7
    bmp.row(1)[1] = 0x40;   // x = 9
    // A set bit becomes white 255 in all three channels and a clear bit becomes black 0.
    ImageOps(&bmp).toTrueColour();
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool white = (y == 0 && (x == 0 || x == 7)) || (y == 1 && x == 9);
            const uint8_t v = white ? 255 : 0;
            EXPECT_EQ(pixel24(bmp, x, y), (Rgb{v, v, v})) << x << "," << y;
        }
}

TEST_P(ColourReduce, ConvertToGrayUsesIntegerWeights)
{
    const Rgb input[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {10, 200, 99}};
    // The weights per 100 are 21 for red, 71 for green and 8 for blue, with truncating division;
    // Rgb lists blue first, so {0, 0, 255} is pure red and gives 21 * 255 div 100 = 53.
    const uint8_t grey[] = {53, 181, 20, 255, (21 * 99 + 71 * 200 + 8 * 10) / 100};
    Image bmp;
    make24(bmp, 5, 1, [&](int x, int) { return input[x]; });
    ImageOps(&bmp).toGrey();
    // The picture stays 24-bit, with the grey written into all three channels.
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(pixel24(bmp, x, 0), (Rgb{grey[x], grey[x], grey[x]})) << x;

    // A 1-bit picture is adapted to 24 bits first.
    Image bits(3, 1, PixelFormat::bw1);
    bits.fill(1);
    ImageOps(&bits).toGrey();
    ASSERT_EQ(bits.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(bits, 2, 0), (Rgb{255, 255, 255}));
}

TEST_P(ColourReduce, SixteenAndTwoHundredFiftySixGreyLevels)
{
    // "16 grey" on white: the lightest of the sixteen levels is 240.
    Image white;
    uniform(white, 6, 4, Rgb{255, 255, 255});
    ImageOps proc(&white);
    proc.toGrey();
    // Sixteen levels take grey g to (g div 16) * 16, so white 255 becomes 15 * 16 = 240.
    proc.reduceColours(16, false);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(pixel24(white, x, y), (Rgb{240, 240, 240}));

    // Every grey level g becomes (g div 16) * 16 with 16 levels and stays with 256.
    auto ramp = [](Image& bmp) {
        make24(bmp, 16, 16, [](int x, int y) {
            const uint8_t v = uint8_t(y * 16 + x);
            return Rgb{v, v, v};
        });
    };
    Image sixteen, all;
    ramp(sixteen);
    ramp(all);
    ImageOps(&sixteen).reduceColours(16, false);
    // With 256 levels every value of the ramp from 0 to 255 is kept.
    ImageOps(&all).reduceColours(256, false);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const uint8_t g = uint8_t(y * 16 + x);
            const uint8_t q = uint8_t(g / 16 * 16);
            EXPECT_EQ(pixel24(sixteen, x, y), (Rgb{q, q, q})) << int(g);
            EXPECT_EQ(pixel24(all, x, y), (Rgb{g, g, g})) << int(g);
        }
}

TEST_P(ColourReduce, ExactColoursAreReproduced)
{
    const Rgb colours[] = {{1, 2, 3}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {9, 9, 10}};
    Image bmp;
    // (x * 3 + y) % 5 uses all five colours, so asking for five must keep every pixel exactly and
    // keep the format rgb24.
    make24(bmp, 11, 7, [&](int x, int y) { return colours[(x * 3 + y) % 5]; });
    const std::vector<uint8_t> before = pixelBytes(bmp);
    ImageOps(&bmp).reduceColours(5, false);
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixelBytes(bmp), before);
}

TEST_P(ColourReduce, ConvertToLeavesAtMostNColoursAndKeepsAlpha)
{
    Image bmp;
    make24(bmp, 40, 30, [](int x, int y) {
        return Rgb{uint8_t(x * 6), uint8_t(y * 8), uint8_t((x * y) & 255)};
    });
    bmp.setAlphaAt(3, 4, 9);
    // A gradient with far more than 16 colours must come down to at most 16 but more than 8, and
    // the one alpha value that was set must remain.
    ImageOps(&bmp).reduceColours(16, false);
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    std::vector<Rgb> seen;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const Rgb c = pixel24(bmp, x, y);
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
    Image bmp;
    make24(bmp, 4, 4, [](int x, int y) { return Rgb{uint8_t(x * 60), uint8_t(y * 60), 7}; });
    ImageOps proc(&bmp);
    proc.autoUndoEnabled = true;
    proc.reduceColours(2000, false);   // leaves before saving an undo state
    EXPECT_EQ(proc.undoCount(), 0);
    // The undo caption names the operation and the requested colour count.
    proc.reduceColours(16, false);
    ASSERT_EQ(proc.undoCount(), 1);
    EXPECT_EQ(proc.undoCaption(0), "ConvertTo 16");
}

// The parameterised ColourReduce tests run once per pixel storage; the plain TEST cases above run
// once.
INSTANTIATE_TEST_SUITE_P(Stores, ColourReduce, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
