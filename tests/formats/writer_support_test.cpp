/*
 * Exercises the helpers that picture writers share: pixel-format conversion into a copy, colour
 * and alpha checks, row packing, one-bit conversion, and a guard around code that may long-jump.
 * Test pictures are built with fillRgb, which stores each rgb24 pixel blue first, so the expected
 * byte values follow that order. The guard test relies on g_jump pointing at the same buffer that
 * is handed to guarded before raise is called.
 */
#include "formats/writer_support.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <vector>

using namespace brimvale;

namespace {

// Pixels are given row-major, so the vector must hold w·h entries. A failed ASSERT returns from
// this helper only, not from the test.
void fillRgb(Image& img, int w, int h, const std::vector<Rgb>& pixels)
{
    ASSERT_TRUE(img.allocate(w, h, PixelFormat::rgb24));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = img.row(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const Rgb& c = pixels[size_t(y * w + x)];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
}

TEST(CopyAs, ConvertsIntoTheCopyAndLeavesTheSource)
{
    Image grey;
    ASSERT_TRUE(grey.allocate(3, 2, PixelFormat::grey8));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            grey.row(y)[x] = uint8_t(40 * (y * 3 + x));
    Image copy;
    ASSERT_TRUE(copyAs(grey, PixelFormat::rgb24, copy));
    EXPECT_EQ(grey.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(copy.width(), 3);
    EXPECT_EQ(copy.height(), 2);
    const uint8_t* p = copy.row(1);
    // Pixel (2,1) held 40·5 = 200, and all three bytes of the third rgb pixel, offsets 6 to 8,
    // take that grey.
    EXPECT_EQ(p[6], 200);
    EXPECT_EQ(p[7], 200);
    EXPECT_EQ(p[8], 200);

    // The copy may be its own source: converted in place.
    ASSERT_TRUE(copyAs(copy, PixelFormat::grey8, copy));
    EXPECT_EQ(copy.row(1)[2], 200);
}

TEST(CopyAs, FailsForAnEmptyPicture)
{
    Image empty, copy;
    EXPECT_FALSE(copyAs(empty, PixelFormat::rgb24, copy));
}

TEST(AtMostTwoColours, ListsColoursInTheOrderMet)
{
    const Rgb a{1, 2, 3}, b{200, 100, 0}, c{9, 9, 9};
    struct Case {
        std::vector<Rgb> pixels;
        bool atMostTwo;
        std::vector<Rgb> colours;
    };
    const Case cases[] = {
        {{a, a, a, a}, true, {a}},
        {{b, a, a, b}, true, {b, a}},
        {{a, b, a, c}, false, {a, b}},   // the third colour in the last pixel counts
    };
    for (const Case& t : cases) {
        Image img;
        fillRgb(img, 2, 2, t.pixels);
        std::vector<Rgb> colours{c, c, c};   // stale entries are dropped
        EXPECT_EQ(atMostTwoColours(img, colours), t.atMostTwo);
        EXPECT_EQ(colours, t.colours);
    }
}

TEST(AnyTransparent, FindsOneTranslucentPixelAnywhere)
{
    EXPECT_FALSE(anyTransparent(nullptr));
    Image img;
    ASSERT_TRUE(img.allocate(4, 3, PixelFormat::rgb24));
    Image& alpha = img.alphaChannel();
    EXPECT_FALSE(anyTransparent(&alpha));
    // A value of 254, one below fully opaque, is enough. The fresh alpha channel had no pixel that
    // counted.
    alpha.row(2)[3] = 254;
    EXPECT_TRUE(anyTransparent(&alpha));
}

TEST(PackBgra, AddsAlphaOrOpaque)
{
    const uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t alpha[2] = {7, 0};
    uint8_t out[8] = {};
    packBgra(bgr, alpha, out, 2);
    // Each pixel's three bytes are followed by its alpha byte. Without an alpha row, 255 is
    // written instead.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 7, 4, 5, 6, 0}));
    packBgra(bgr, nullptr, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(BilevelFromBlackWhite, WhiteIsOneAndPaddingStaysClear)
{
    const Rgb k{}, w{255, 255, 255};
    // Nine pixels a row: the second byte holds one pixel and seven padding bits.
    std::vector<Rgb> pixels{w, k, k, k, k, k, k, w, w, k, k, k, k, k, k, k, k, k};
    Image img;
    fillRgb(img, 9, 2, pixels);
    Image bw;
    ASSERT_TRUE(bilevelFromBlackWhite(img, bw));
    EXPECT_EQ(bw.pixelFormat(), PixelFormat::bw1);
    // Row 0 is white, six black, white, white. With the first pixel in the top bit that gives 1000
    // 0001 = 0x81, and the ninth pixel, white, gives 0x80.
    EXPECT_EQ(bw.row(0)[0], 0x81);
    EXPECT_EQ(bw.row(0)[1], 0x80);
    // The whole row length, padding bytes included, must be zero for the all-black row.
    for (size_t i = 0; i < bw.rowLength(); ++i)
        EXPECT_EQ(bw.row(1)[i], 0) << i;
}

// This is the buffer raise jumps to. Each test sets it before raise can run.
std::jmp_buf* g_jump = nullptr;
[[noreturn]] void raise() { std::longjmp(*g_jump, 1); }

TEST(Guarded, ReportsALongJumpAsFailure)
{
    std::jmp_buf jump;
    g_jump = &jump;
    // reached is volatile so the value stored inside the lambda that jumped out is still read
    // reliably after the long jump.
    volatile int reached = 0;
    EXPECT_TRUE(guarded(jump, [&] { reached = 1; }));
    EXPECT_EQ(reached, 1);
    EXPECT_FALSE(guarded(jump, [&] {
        reached = 2;
        raise();
    }));
    EXPECT_EQ(reached, 2);
    // The guard can be used again after a jump.
    EXPECT_TRUE(guarded(jump, [&] { reached = 3; }));
    EXPECT_EQ(reached, 3);
}

}  // namespace
