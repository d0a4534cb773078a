/*
 * Checks ImageOps::rotate by pixel-by-pixel comparison with hand-built expectations. Quarter and
 * half turns must move every sample, palette entry and alpha value whole. Other angles must pick
 * the nearest source pixel or blend edges, and fill the new area. Most tests run through RotateOp
 * for both in-memory and temp-file storage. The last test checks that large temp-file pictures,
 * turned in bands, match the in-memory result byte for byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "image/image_ops.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

// Each TEST_P runs once per PixelStorage value from the instantiation at the end of the file.
class RotateOp : public test::EveryLocation {};

// Arguments are given as red, green, blue, but the Rgb initializer takes them as blue, green, red.
Rgb rgb(int r, int g, int b) { return Rgb{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// Every channel carries the pixel's id, so a pixel moved whole is recognised.
Rgb idColour(int id) { return rgb(id, 100 + id, 200 - id); }

TEST_P(RotateOp, QuarterAndHalfTurnsOfAThreeByTwoPicture)
{
    // Source ids:  0 1 2
    //              3 4 5
    struct Case { double angle; int w, h; std::vector<int> ids; };
    // Angles are taken modulo a full turn: -270 and 450 match 90, 270 matches -90, -180 matches
    // 180, and 360 and -720 leave the picture unchanged.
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
        Image bmp;
        make24(bmp, 3, 2, [](int x, int y) { return idColour(x + 3 * y); });
        // i % 3 and i / 3 walk the same ids as the colours, so each alpha value is 10 * id and
        // must travel with its pixel.
        for (int i = 0; i < 6; ++i)
            bmp.setAlphaAt(i % 3, i / 3, uint8_t(10 * i));
        ImageOps(&bmp).rotate(c.angle);
        ASSERT_EQ(bmp.width(), c.w);
        ASSERT_EQ(bmp.height(), c.h);
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
        ASSERT_TRUE(bmp.hasAlpha());
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // ids lists the destination row by row, so x + w * y indexes it; for 90 degrees,
                // (1, 0) gives id 5.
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
    // Maps a destination pixel back to its source, given the source width w0 and height h0.
    void (*source)(int x, int y, int w0, int h0, int& sx, int& sy);
};
// For 90 degrees on a 3 x 2 source, destination (0, 0) gives sx = 3 - 1 - 0 = 2, sy = 0, the
// source's top-right, as in the table above.
const Turn kTurns[] = {
    {90, true, [](int x, int y, int w0, int, int& sx, int& sy) { sx = w0 - 1 - y; sy = x; }},
    {-90, true, [](int x, int y, int, int h0, int& sx, int& sy) { sx = y; sy = h0 - 1 - x; }},
    {180, false, [](int x, int y, int w0, int h0, int& sx, int& sy) { sx = w0 - 1 - x; sy = h0 - 1 - y; }},
};

// Bits are read most significant first, so x = 0 is bit 7 of byte 0 and x = 9 is bit 6 of byte 1.
bool bitAt(const Image& b, int x, int y) { return (b.row(y)[x >> 3] >> (7 - (x & 7))) & 1; }

// Checks each quarter and half turn of a one-bit picture against a map built bit by bit through
// kTurns.
TEST_P(RotateOp, OneBitTurnsAreBitExactWithClearedPadding)
{
    // 70 x 67 crosses the 64-pixel tiles of the in-memory path.
    const int w0 = 70, h0 = 67;
    for (const Turn& t : kTurns) {
        SCOPED_TRACE(testing::Message() << "angle " << t.angle);
        Image bmp(w0, h0, PixelFormat::bw1);
        for (int y = 0; y < h0; ++y)
            std::memset(bmp.row(y), 0xFF, bmp.rowLength());   // padding bits set too
        // Clears roughly one pixel in five, where (x * 7 + y * 3) % 5 == 0, so a misplaced pixel
        // changes the pattern.
        for (int y = 0; y < h0; ++y)
            for (int x = 0; x < w0; ++x)
                if ((x * 7 + y * 3) % 5 == 0)
                    bmp.row(y)[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        Image source;
        source.assign(bmp);
        ImageOps(&bmp).rotate(t.angle);
        const int w = t.swap ? h0 : w0, h = t.swap ? w0 : h0;
        ASSERT_EQ(bmp.width(), w);
        ASSERT_EQ(bmp.height(), h);
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
        // expected starts from fill(0), so its padding bits are clear and only bits that map to a
        // set source bit are set.
        Image expected(w, h, PixelFormat::bw1);
        expected.fill(0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sx, sy;
                t.source(x, y, w0, h0, sx, sy);
                if (bitAt(source, sx, sy))
                    expected.row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        // Whole bytes are compared, so the padding set in the source must not appear in the
        // result.
        EXPECT_EQ(test::pixelBytes(bmp), test::pixelBytes(expected));
    }
}

TEST_P(RotateOp, PaletteAndWideSamplesTurnWhole)
{
    struct Format { PixelFormat format; int bytes; };
    // The second member is the bytes per pixel, used below to compare each sample as one block.
    const Format formats[] = {{PixelFormat::palette8, 1}, {PixelFormat::grey8, 1}, {PixelFormat::grey16, 2}, {PixelFormat::float32, 4}, {PixelFormat::cmyk, 4}, {PixelFormat::rgb48, 6}};
    const int w0 = 67, h0 = 5;
    for (const Format& f : formats) {
        for (const Turn& t : kTurns) {
            SCOPED_TRACE(testing::Message() << "format " << int(f.format) << ", angle " << t.angle);
            Image bmp(w0, h0, f.format);
            // Only w0 * f.bytes bytes are written per row; the value depends on byte index and
            // row, so each byte of a wide sample differs.
            for (int y = 0; y < h0; ++y)
                for (int i = 0; i < w0 * f.bytes; ++i)
                    bmp.row(y)[i] = uint8_t(i * 13 + y * 31);
            // The palette is set before the turn and read back afterwards, so a turn must carry
            // the palette over with the indices.
            if (f.format == PixelFormat::palette8)
                for (int i = 0; i < 256; ++i)
                    bmp.writePalette(i, rgb(i, 255 - i, i / 2));
            Image source;
            source.assign(bmp);
            ImageOps(&bmp).rotate(t.angle);
            ASSERT_EQ(bmp.pixelFormat(), f.format);
            const int w = t.swap ? h0 : w0, h = t.swap ? w0 : h0;
            ASSERT_EQ(bmp.width(), w);
            ASSERT_EQ(bmp.height(), h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int sx, sy;
                    t.source(x, y, w0, h0, sx, sy);
                    // The whole sample of destination (x, y) must equal the source sample at the
                    // mapped (sx, sy).
                    ASSERT_EQ(std::memcmp(bmp.row(y) + x * f.bytes, source.row(sy) + sx * f.bytes, size_t(f.bytes)), 0)
                        << x << ',' << y;
                }
            if (f.format == PixelFormat::palette8)
                for (int i = 0; i < 256; ++i) {
                    Rgb c;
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

// A 10 x 10 picture at 45 degrees gives round(10 cos 45 + 10 sin 45) = round(14.14) = 14 on each
// side.
TEST_P(RotateOp, FortyFiveDegreesPicksNearestPixelsOverBackground)
{
    Image bmp;
    make24(bmp, 10, 10, [](int x, int y) { return idColour(x + 10 * y); });
    bmp.alphaChannel();   // opaque; the new area must become transparent
    ImageOps proc(&bmp);
    // The new corners take this colour, and their alpha must be 0 while the turned pixels keep
    // 255.
    proc.fillColor = rgbColor(250, 251, 252);
    proc.rotate(45);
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

// Checks one row and one column of the centre against ids worked out by hand, where halfway terms
// decide which source pixel is taken.
TEST(rotate, TermsExactlyHalfwayRoundToEven)
{
    // 10 x 9 by 45 degrees gives 13 x 13 with its centre on a whole pixel, so the
    // column term of the centre is exactly 4.5 and rounds to 4.
    Image bmp;
    make24(bmp, 10, 9, [](int x, int y) { return idColour(x + 10 * y); });
    // The fourth argument sets the background for this call, so the corner checked at the end is
    // black.
    ImageOps(&bmp).rotate(45, false, 0, kBlack);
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

// The background can be given to rotate directly; for a one-bit picture the fill colour has no
// effect on the new area.
TEST_P(RotateOp, ExplicitBackgroundAndOneBitFill)
{
    Image colour;
    make24(colour, 10, 10, [](int, int) { return rgb(9, 9, 9); });
    ImageOps(&colour).rotate(45, false, 0, rgbColor(1, 2, 3));
    EXPECT_EQ(pixel24(colour, 0, 0), rgb(1, 2, 3));
    // (6, 6) lies inside the turned picture and keeps the source grey; (0, 0) is a new corner.
    EXPECT_EQ(pixel24(colour, 6, 6), rgb(9, 9, 9));

    // A one-bit picture's new area is black whatever the background.
    Image bw(10, 10, PixelFormat::bw1);
    bw.fill(1);
    ImageOps bwProc(&bw);
    bwProc.fillColor = kWhite;
    bwProc.rotate(45);
    ASSERT_EQ(bw.pixelFormat(), PixelFormat::bw1);
    ASSERT_EQ(bw.width(), 14);
    // Bits are set exactly where kTurned45 names a source pixel, so the new area's bits are clear
    // despite kWhite.
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x)
            EXPECT_EQ(bitAt(bw, x, y), kTurned45[y][x] >= 0) << x << ',' << y;
}

// Zero, negative zero, NaN and infinity must keep the 3 x 2 size and must not record any undo
// step.
TEST(rotate, ZeroAndNonFiniteAnglesChangeNothing)
{
    for (const double angle : {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        Image bmp;
        make24(bmp, 3, 2, [](int x, int y) { return idColour(x + 3 * y); });
        // undoCount is read after the call; it must stay 0 for every angle in the list.
        ImageOps proc(&bmp, true);
        proc.rotate(angle);
        EXPECT_EQ(bmp.width(), 3);
        EXPECT_EQ(proc.undoCount(), 0);
    }
}

// A uniform picture shows blending only at its edges: the interior must keep its exact colour and
// full alpha.
TEST(rotate, AntialiasBlendsEdgesAndKeepsUniformInterior)
{
    Image bmp;
    make24(bmp, 20, 20, [](int, int) { return rgb(200, 100, 0); });
    bmp.alphaChannel();
    ImageOps(&bmp).rotate(30, true, 0, kBlack);
    ASSERT_EQ(bmp.width(), 27);   // round(cos 30 * 20 + sin 30 * 20) = round(27.32)
    EXPECT_EQ(pixel24(bmp, 13, 13), rgb(200, 100, 0));
    // Corner (0, 0) is pure new area, black and fully transparent.
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));
    EXPECT_EQ(bmp.alphaAt(13, 13), 255);
    EXPECT_EQ(bmp.alphaAt(0, 0), 0);
    // Along the edge some pixels lie strictly between picture and background.
    bool between = false;
    // Looks for any pixel whose red and alpha are both strictly between the picture's and the
    // background's values.
    for (int x = 0; x < bmp.width() && !between; ++x)
        for (int y = 0; y < bmp.height() && !between; ++y) {
            const Rgb p = pixel24(bmp, x, y);
            between = p.r > 0 && p.r < 200 && bmp.alphaAt(x, y) > 0 && bmp.alphaAt(x, y) < 255;
        }
    EXPECT_TRUE(between);

    // One-bit pictures keep the nearest-pixel turn.
    Image a(10, 10, PixelFormat::bw1), b(10, 10, PixelFormat::bw1);
    a.fill(1);
    b.fill(1);
    // Antialiasing is ignored for one-bit pictures, so both calls must give the same bytes.
    ImageOps(&a).rotate(45, true);
    ImageOps(&b).rotate(45, false);
    EXPECT_EQ(test::pixelBytes(a), test::pixelBytes(b));
}

// Temp-file sources are turned in bands of rows held in scratch; the result must
// be the one of the in-memory path. The pictures exceed one band (16 MiB).
TEST(RotateLarge, TempFileBandsGiveTheInMemoryResult)
{
    struct Case { const char* name; PixelFormat format; int width, height; double angle; bool antialias; };
    const Case cases[] = {
        {"quarter turn left", PixelFormat::rgb48, 1800, 1600, 90, false},
        {"quarter turn right", PixelFormat::rgb48, 1800, 1600, -90, false},
        {"ten degrees", PixelFormat::rgb48, 1800, 1600, 10, false},
        {"ten degrees, bilinear", PixelFormat::rgb24, 2500, 2300, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image mem, file;
        // A threshold of 2^62 keeps mem in memory, and 0 sends file's pixels to a temp file, as
        // the check after assign confirms.
        mem.memoryThreshold = int64_t(1) << 62;
        file.memoryThreshold = 0;
        ASSERT_TRUE(mem.allocate(c.width, c.height, c.format));
        // A fixed seed gives the same pseudo-random bytes on every run; each byte is the top 8
        // bits of the state.
        uint32_t seed = 12345;
        for (int y = 0; y < mem.height(); ++y) {
            uint8_t* p = mem.row(y);
            for (size_t i = 0; i < mem.rowLength(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                p[i] = uint8_t(seed >> 24);
            }
        }
        Image& alpha = mem.alphaChannel();
        for (int y = 0; y < alpha.height(); ++y)
            std::memset(alpha.row(y), y & 0xFF, size_t(alpha.width()));
        file.assign(mem);
        ASSERT_EQ(file.location(), PixelStorage::tempFile);
        // mem is turned first; both calls use the same angle, antialias flag and white background,
        // so only the storage path differs.
        ImageOps(&mem).rotate(c.angle, c.antialias, 0, kWhite);
        ImageOps(&file).rotate(c.angle, c.antialias, 0, kWhite);
        // The turn must not change where either picture keeps its pixels.
        EXPECT_EQ(mem.location(), PixelStorage::memory);
        EXPECT_EQ(file.location(), PixelStorage::tempFile);
        ASSERT_EQ(file.width(), mem.width());
        ASSERT_EQ(file.height(), mem.height());
        EXPECT_TRUE(test::pixelBytes(file) == test::pixelBytes(mem));
        ASSERT_TRUE(file.hasAlpha() && mem.hasAlpha());
        EXPECT_TRUE(test::pixelBytes(file.alphaChannel()) == test::pixelBytes(mem.alphaChannel()));
    }
}

// Runs the RotateOp tests once on memory and once on temp-file pictures, named through
// test::locationName.
INSTANTIATE_TEST_SUITE_P(Stores, RotateOp, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
