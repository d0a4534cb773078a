#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "image/pic_proc.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

class RotateOp : public test::EveryLocation {};

TRGB rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// Every channel carries the pixel's id, so a pixel moved whole is recognised.
TRGB idColour(int id) { return rgb(id, 100 + id, 200 - id); }

TEST_P(RotateOp, QuarterAndHalfTurnsOfAThreeByTwoPicture)
{
    // Source ids:  0 1 2
    //              3 4 5
    struct Case { double angle; int w, h; std::vector<int> ids; };
    const Case cases[] = {
        {90, 2, 3, {2, 5, 1, 4, 0, 3}},    // top-left is the source's top-right
        {-270, 2, 3, {2, 5, 1, 4, 0, 3}},
        {450, 2, 3, {2, 5, 1, 4, 0, 3}},
        {-90, 2, 3, {3, 0, 4, 1, 5, 2}},   // top-left is the source's bottom-left
        {270, 2, 3, {3, 0, 4, 1, 5, 2}},
        {180, 3, 2, {5, 4, 3, 2, 1, 0}},
        {-180, 3, 2, {5, 4, 3, 2, 1, 0}},
        {360, 3, 2, {0, 1, 2, 3, 4, 5}},
        {-720, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle);
        TPicBitmap bmp;
        make24(bmp, 3, 2, [](int x, int y) { return idColour(x + 3 * y); });
        for (int i = 0; i < 6; ++i)
            bmp.setAlphaAt(i % 3, i / 3, uint8_t(10 * i));
        TPicProc(&bmp).Rotate(c.angle);
        ASSERT_EQ(bmp.width(), c.w);
        ASSERT_EQ(bmp.height(), c.h);
        ASSERT_EQ(bmp.pixelFormat(), px24RGB);
        ASSERT_TRUE(bmp.hasAlpha());
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int id = c.ids[size_t(x + c.w * y)];
                EXPECT_EQ(pixel24(bmp, x, y), idColour(id)) << x << ',' << y;
                EXPECT_EQ(bmp.alphaAt(x, y), 10 * id) << "alpha " << x << ',' << y;
            }
    }
}

// Source position of destination (x, y) for the quarter and half turns.
struct Turn {
    double angle;
    bool swap;   // width and height exchanged
    void (*source)(int x, int y, int w0, int h0, int& sx, int& sy);
};
const Turn kTurns[] = {
    {90, true, [](int x, int y, int w0, int, int& sx, int& sy) { sx = w0 - 1 - y; sy = x; }},
    {-90, true, [](int x, int y, int, int h0, int& sx, int& sy) { sx = y; sy = h0 - 1 - x; }},
    {180, false, [](int x, int y, int w0, int h0, int& sx, int& sy) { sx = w0 - 1 - x; sy = h0 - 1 - y; }},
};

bool bitAt(const TPicBitmap& b, int x, int y) { return (b.row(y)[x >> 3] >> (7 - (x & 7))) & 1; }

TEST_P(RotateOp, OneBitTurnsAreBitExactWithClearedPadding)
{
    // 70 x 67 crosses the 64-pixel tiles of the in-memory path.
    const int w0 = 70, h0 = 67;
    for (const Turn& t : kTurns) {
        SCOPED_TRACE(testing::Message() << "angle " << t.angle);
        TPicBitmap bmp(w0, h0, px1g);
        for (int y = 0; y < h0; ++y)
            std::memset(bmp.row(y), 0xFF, bmp.rowLength());   // padding bits set too
        for (int y = 0; y < h0; ++y)
            for (int x = 0; x < w0; ++x)
                if ((x * 7 + y * 3) % 5 == 0)
                    bmp.row(y)[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        TPicBitmap source;
        source.assign(bmp);
        TPicProc(&bmp).Rotate(t.angle);
        const int w = t.swap ? h0 : w0, h = t.swap ? w0 : h0;
        ASSERT_EQ(bmp.width(), w);
        ASSERT_EQ(bmp.height(), h);
        ASSERT_EQ(bmp.pixelFormat(), px1g);
        TPicBitmap expected(w, h, px1g);
        expected.fill(0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sx, sy;
                t.source(x, y, w0, h0, sx, sy);
                if (bitAt(source, sx, sy))
                    expected.row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        EXPECT_EQ(test::pixelBytes(bmp), test::pixelBytes(expected));
    }
}

TEST_P(RotateOp, PaletteAndWideSamplesTurnWhole)
{
    struct Format { TPixelFormat format; int bytes; };
    const Format formats[] = {{px8p, 1}, {px8g, 1}, {pxGray16, 2}, {px32f, 4}, {pxCMYK, 4}, {pxRGB48, 6}};
    const int w0 = 67, h0 = 5;
    for (const Format& f : formats) {
        for (const Turn& t : kTurns) {
            SCOPED_TRACE(testing::Message() << "format " << int(f.format) << ", angle " << t.angle);
            TPicBitmap bmp(w0, h0, f.format);
            for (int y = 0; y < h0; ++y)
                for (int i = 0; i < w0 * f.bytes; ++i)
                    bmp.row(y)[i] = uint8_t(i * 13 + y * 31);
            if (f.format == px8p)
                for (int i = 0; i < 256; ++i)
                    bmp.writePalette(i, rgb(i, 255 - i, i / 2));
            TPicBitmap source;
            source.assign(bmp);
            TPicProc(&bmp).Rotate(t.angle);
            ASSERT_EQ(bmp.pixelFormat(), f.format);
            const int w = t.swap ? h0 : w0, h = t.swap ? w0 : h0;
            ASSERT_EQ(bmp.width(), w);
            ASSERT_EQ(bmp.height(), h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int sx, sy;
                    t.source(x, y, w0, h0, sx, sy);
                    ASSERT_EQ(std::memcmp(bmp.row(y) + x * f.bytes, source.row(sy) + sx * f.bytes, size_t(f.bytes)), 0)
                        << x << ',' << y;
                }
            if (f.format == px8p)
                for (int i = 0; i < 256; ++i) {
                    TRGB c;
                    bmp.readPalette(i, c);
                    ASSERT_EQ(c, rgb(i, 255 - i, i / 2)) << "palette entry " << i;
                }
        }
    }
}

// Ids of the source (x + 10 y) that each pixel of a 10 x 10 picture turned by 45
// degrees takes: four separately rounded terms; -1 is background.
const int kTurned45[14][14] = {
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1,  8, 19, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1,  6,  6, 17, 28, 39, 39, -1, -1, -1, -1},
    {-1, -1, -1,  4, 15, 15, 26, 37, 48, 48, 59, -1, -1, -1},
    {-1, -1, -1,  4, 15, 15, 26, 37, 48, 48, 59, -1, -1, -1},
    {-1,  2,  2, 13, 24, 24, 35, 46, 57, 57, 68, 79, 79, -1},
    { 0, 11, 11, 22, 33, 33, 44, 55, 66, 66, 77, 88, 88, 99},
    { 0, 11, 11, 22, 33, 33, 44, 55, 66, 66, 77, 88, 88, 99},
    {-1, 20, 20, 31, 42, 42, 53, 64, 75, 75, 86, 97, 97, -1},
    {-1, -1, -1, 40, 51, 51, 62, 73, 84, 84, 95, -1, -1, -1},
    {-1, -1, -1, 40, 51, 51, 62, 73, 84, 84, 95, -1, -1, -1},
    {-1, -1, -1, -1, 60, 60, 71, 82, 93, 93, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, 80, 91, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
};

TEST_P(RotateOp, FortyFiveDegreesPicksNearestPixelsOverBackground)
{
    TPicBitmap bmp;
    make24(bmp, 10, 10, [](int x, int y) { return idColour(x + 10 * y); });
    bmp.alphaChannel();   // opaque; the new area must become transparent
    TPicProc proc(&bmp);
    proc.Background = rgbColor(250, 251, 252);
    proc.Rotate(45);
    ASSERT_EQ(bmp.width(), 14);
    ASSERT_EQ(bmp.height(), 14);
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_FALSE(bmp.alphaChannel().full());
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x) {
            const int id = kTurned45[y][x];
            EXPECT_EQ(pixel24(bmp, x, y), id < 0 ? rgb(250, 251, 252) : idColour(id)) << x << ',' << y;
            EXPECT_EQ(bmp.alphaAt(x, y), id < 0 ? 0 : 255) << "alpha " << x << ',' << y;
        }
}

TEST(Rotate, TermsExactlyHalfwayRoundToEven)
{
    // 10 x 9 by 45 degrees gives 13 x 13 with its centre on a whole pixel, so the
    // column term of the centre is exactly 4.5 and rounds to 4.
    TPicBitmap bmp;
    make24(bmp, 10, 9, [](int x, int y) { return idColour(x + 10 * y); });
    TPicProc(&bmp).Rotate(45, false, 0, kBlack);
    ASSERT_EQ(bmp.width(), 13);
    ASSERT_EQ(bmp.height(), 13);
    const int row6[13] = {0, 1, 12, 22, 33, 34, 44, 55, 56, 67, 77, 88, 89};
    const int column6[13] = {8, 8, 17, 26, 35, 35, 44, 53, 53, 62, 71, 80, 80};
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(pixel24(bmp, i, 6), idColour(row6[i])) << "row 6, x " << i;
        EXPECT_EQ(pixel24(bmp, 6, i), idColour(column6[i])) << "column 6, y " << i;
    }
    EXPECT_EQ(pixel24(bmp, 0, 7), rgb(0, 0, 0));
}

TEST_P(RotateOp, ExplicitBackgroundAndOneBitFill)
{
    TPicBitmap colour;
    make24(colour, 10, 10, [](int, int) { return rgb(9, 9, 9); });
    TPicProc(&colour).Rotate(45, false, 0, rgbColor(1, 2, 3));
    EXPECT_EQ(pixel24(colour, 0, 0), rgb(1, 2, 3));
    EXPECT_EQ(pixel24(colour, 6, 6), rgb(9, 9, 9));

    // A one-bit picture's new area is black whatever the background.
    TPicBitmap bw(10, 10, px1g);
    bw.fill(1);
    TPicProc bwProc(&bw);
    bwProc.Background = kWhite;
    bwProc.Rotate(45);
    ASSERT_EQ(bw.pixelFormat(), px1g);
    ASSERT_EQ(bw.width(), 14);
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x)
            EXPECT_EQ(bitAt(bw, x, y), kTurned45[y][x] >= 0) << x << ',' << y;
}

TEST(Rotate, ZeroAndNonFiniteAnglesChangeNothing)
{
    for (const double angle : {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        TPicBitmap bmp;
        make24(bmp, 3, 2, [](int x, int y) { return idColour(x + 3 * y); });
        TPicProc proc(&bmp, true);
        proc.Rotate(angle);
        EXPECT_EQ(bmp.width(), 3);
        EXPECT_EQ(proc.UndoCount(), 0);
    }
}

TEST(Rotate, AntialiasBlendsEdgesAndKeepsUniformInterior)
{
    TPicBitmap bmp;
    make24(bmp, 20, 20, [](int, int) { return rgb(200, 100, 0); });
    bmp.alphaChannel();
    TPicProc(&bmp).Rotate(30, true, 0, kBlack);
    ASSERT_EQ(bmp.width(), 27);   // round(cos 30 * 20 + sin 30 * 20) = round(27.32)
    EXPECT_EQ(pixel24(bmp, 13, 13), rgb(200, 100, 0));
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));
    EXPECT_EQ(bmp.alphaAt(13, 13), 255);
    EXPECT_EQ(bmp.alphaAt(0, 0), 0);
    // Along the edge some pixels lie strictly between picture and background.
    bool between = false;
    for (int x = 0; x < bmp.width() && !between; ++x)
        for (int y = 0; y < bmp.height() && !between; ++y) {
            const TRGB p = pixel24(bmp, x, y);
            between = p.r > 0 && p.r < 200 && bmp.alphaAt(x, y) > 0 && bmp.alphaAt(x, y) < 255;
        }
    EXPECT_TRUE(between);

    // One-bit pictures keep the nearest-pixel turn.
    TPicBitmap a(10, 10, px1g), b(10, 10, px1g);
    a.fill(1);
    b.fill(1);
    TPicProc(&a).Rotate(45, true);
    TPicProc(&b).Rotate(45, false);
    EXPECT_EQ(test::pixelBytes(a), test::pixelBytes(b));
}

// Temp-file sources are turned in bands of rows held in scratch; the result must
// be the one of the in-memory path. The pictures exceed one band (16 MiB).
TEST(RotateLarge, TempFileBandsGiveTheInMemoryResult)
{
    struct Case { const char* name; TPixelFormat format; int width, height; double angle; bool antialias; };
    const Case cases[] = {
        {"quarter turn left", pxRGB48, 1800, 1600, 90, false},
        {"quarter turn right", pxRGB48, 1800, 1600, -90, false},
        {"ten degrees", pxRGB48, 1800, 1600, 10, false},
        {"ten degrees, bilinear", px24RGB, 2500, 2300, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPicBitmap mem, file;
        mem.memoryThreshold = int64_t(1) << 62;
        file.memoryThreshold = 0;
        ASSERT_TRUE(mem.allocate(c.width, c.height, c.format));
        uint32_t seed = 12345;
        for (int y = 0; y < mem.height(); ++y) {
            uint8_t* p = mem.row(y);
            for (size_t i = 0; i < mem.rowLength(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                p[i] = uint8_t(seed >> 24);
            }
        }
        TPicBitmap& alpha = mem.alphaChannel();
        for (int y = 0; y < alpha.height(); ++y)
            std::memset(alpha.row(y), y & 0xFF, size_t(alpha.width()));
        file.assign(mem);
        ASSERT_EQ(file.location(), pxInTempFile);
        TPicProc(&mem).Rotate(c.angle, c.antialias, 0, kWhite);
        TPicProc(&file).Rotate(c.angle, c.antialias, 0, kWhite);
        EXPECT_EQ(mem.location(), pxInMemory);
        EXPECT_EQ(file.location(), pxInTempFile);
        ASSERT_EQ(file.width(), mem.width());
        ASSERT_EQ(file.height(), mem.height());
        EXPECT_TRUE(test::pixelBytes(file) == test::pixelBytes(mem));
        ASSERT_TRUE(file.hasAlpha() && mem.hasAlpha());
        EXPECT_TRUE(test::pixelBytes(file.alphaChannel()) == test::pixelBytes(mem.alphaChannel()));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RotateOp, testing::Values(pxInMemory, pxInTempFile), test::locationName);

}  // namespace
}  // namespace brimvale
