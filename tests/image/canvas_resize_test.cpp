/*
 * Checks that imageResize and ImageOps::resizeCanvas change the canvas without scaling. The old
 * block is cropped or padded according to a horizontal and a vertical alignment: 0 for start, 1
 * for centre and 2 for end. New area takes the background colour mapped into the picture's format.
 * An alpha value below 255 adds an alpha channel or extends an existing one. Each test resizes a
 * small picture and compares whole pixel grids.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/image_ops.h"
#include "image/test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::makeGrey8;
using test::pixel24;

using Grid = std::vector<std::vector<uint8_t>>;

class CanvasResize : public test::EveryLocation {};
// Every TEST_P here runs twice, once with pixels in memory and once in a temporary file.
INSTANTIATE_TEST_SUITE_P(Stores, CanvasResize, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

// Copies width bytes from each row, which gives one value per pixel only for 8-bit formats such as
// grey8, palette8 and the alpha channel.
Grid gridOf(const Image& bmp)
{
    Grid out(size_t(bmp.height()));
    for (int y = 0; y < bmp.height(); ++y)
        out[size_t(y)].assign(bmp.row(y), bmp.row(y) + bmp.width());
    return out;
}

// Unpacks a 1-bit row most significant bit first: pixel x sits in byte x >> 3 at shift 7 - (x &
// 7), so with byte 0x40 pixel 1 reads 1 and pixel 0 reads 0.
Grid bitsOf(const Image& bmp)
{
    Grid out(size_t(bmp.height()));
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            out[size_t(y)].push_back((bmp.row(y)[x >> 3] >> (7 - (x & 7))) & 1);
    return out;
}

// 4 x 3 grey picture, value 10 * row + column counting from 1.
void makeNumbered(Image& bmp)
{
    makeGrey8(bmp, {{11, 12, 13, 14}, {21, 22, 23, 24}, {31, 32, 33, 34}});
}

TEST_P(CanvasResize, CentreAlignedWiderAndLower)
{
    Image bmp;
    make24(bmp, 4, 4, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 77}; });
    const Color bg = rgbColor(1, 2, 3);
    // Width 4 to 6 at centre adds one column on each side, and height 4 to 2 at centre drops old
    // rows 0 and 3, so new (x, y) holds old (x - 1, y + 1).
    imageResize(bmp, 6, 2, 1, 1, 255, bg);
    ASSERT_EQ(bmp.width(), 6);
    ASSERT_EQ(bmp.height(), 2);
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(pixel24(bmp, 0, y), toRGB(bg));
        EXPECT_EQ(pixel24(bmp, 5, y), toRGB(bg));
        for (int x = 1; x <= 4; ++x)   // old rows 1..2, old columns moved right by 1
            EXPECT_EQ(pixel24(bmp, x, y), (Rgb{uint8_t(x - 1), uint8_t(y + 1), 77})) << x << ',' << y;
    }
    EXPECT_FALSE(bmp.hasAlpha());
}

TEST_P(CanvasResize, AlignmentsPlaceTheOldBlock)
{
    struct Case {
        const char* name;
        int w, h, ha, va;
        Grid want;
    };
    // When centre alignment crops an odd number of spare rows or columns, the extra one is taken
    // from the far side: 3 rows cropped to 2 keeps rows 0 and 1, and 4 columns cropped to 3 keeps
    // columns 0 to 2.
    const Case cases[] = {
        {"crop to bottom right", 2, 2, 2, 2, {{23, 24}, {33, 34}}},
        {"crop to centre", 2, 2, 1, 1, {{12, 13}, {22, 23}}},
        {"crop to top left", 3, 1, 0, 0, {{11, 12, 13}}},
        {"grow from top left", 6, 4, 0, 0,
         {{11, 12, 13, 14, 255, 255}, {21, 22, 23, 24, 255, 255}, {31, 32, 33, 34, 255, 255},
          {255, 255, 255, 255, 255, 255}}},
        {"grow to right, centre", 7, 5, 2, 1,
         {{255, 255, 255, 255, 255, 255, 255}, {255, 255, 255, 11, 12, 13, 14}, {255, 255, 255, 21, 22, 23, 24},
          {255, 255, 255, 31, 32, 33, 34}, {255, 255, 255, 255, 255, 255, 255}}},
        // Centre crop of one spare column keeps the left ones; grow to the bottom.
        {"crop centre, grow bottom", 3, 5, 1, 2,
         {{255, 255, 255}, {255, 255, 255}, {11, 12, 13}, {21, 22, 23}, {31, 32, 33}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        makeNumbered(bmp);
        imageResize(bmp, c.w, c.h, c.ha, c.va, 255, kWhite);
        EXPECT_EQ(bmp.pixelFormat(), PixelFormat::grey8);
        EXPECT_EQ(gridOf(bmp), c.want);
    }
}

TEST_P(CanvasResize, AlphaFillAndFollow)
{
    Image bmp;
    makeNumbered(bmp);
    imageResize(bmp, 5, 3, 1, 1, 255, kBlack);
    EXPECT_FALSE(bmp.hasAlpha());   // fill 255 creates none

    makeNumbered(bmp);
    // Alpha 100 creates an alpha channel in which new columns get 100 and old pixels 255; bottom
    // alignment keeps old rows 1 and 2 of 3.
    imageResize(bmp, 6, 2, 1, 2, 100, kBlack);
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_EQ(gridOf(bmp), (Grid{{0, 21, 22, 23, 24, 0}, {0, 31, 32, 33, 34, 0}}));
    EXPECT_EQ(gridOf(*bmp.alphaIfAny()), (Grid{{100, 255, 255, 255, 255, 100}, {100, 255, 255, 255, 255, 100}}));

    // An existing alpha channel moves with the picture; new area takes the fill.
    makeNumbered(bmp);
    makeGrey8(bmp.alphaChannel(), {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    // Right alignment keeps old columns 2 and 3 together with their alpha; the row added at the
    // bottom gets black 0 and alpha 255 from the fill.
    imageResize(bmp, 2, 4, 2, 0, 255, kBlack);
    EXPECT_EQ(gridOf(bmp), (Grid{{13, 14}, {23, 24}, {33, 34}, {0, 0}}));
    EXPECT_EQ(gridOf(*bmp.alphaIfAny()), (Grid{{3, 4}, {7, 8}, {11, 12}, {255, 255}}));
}

TEST_P(CanvasResize, BackgroundInEachFormat)
{
    Image bits;
    ASSERT_TRUE(bits.allocate(2, 1, PixelFormat::bw1));
    bits.row(0)[0] = 0x40;   // pixels 0, 1 = black, white
    // Centre alignment adds one white column on each side, and top alignment adds one row below,
    // so the black pixel ends at column 1.
    imageResize(bits, 4, 2, 1, 0, 255, kWhite);
    ASSERT_EQ(bits.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(bitsOf(bits), (Grid{{1, 0, 1, 1}, {1, 1, 1, 1}}));
    // kBlack maps to bit 0, and left alignment adds the new fifth column on the right.
    imageResize(bits, 5, 2, 0, 0, 255, kBlack);
    EXPECT_EQ(bitsOf(bits), (Grid{{1, 0, 1, 1, 0}, {1, 1, 1, 1, 0}}));

    // Paletted: the nearest palette entry; the palette is not touched.
    Image pal;
    ASSERT_TRUE(pal.allocate(1, 2, PixelFormat::palette8));
    pal.writePalette(0, Rgb{0, 0, 0});
    pal.writePalette(1, Rgb{0, 0, 250});   // nearly pure red
    pal.writePalette(2, Rgb{255, 255, 255});
    for (int i = 3; i < 256; ++i)
        pal.writePalette(i, Rgb{0, 0, 0});
    pal.row(0)[0] = 2;
    pal.row(1)[0] = 2;
    // Entry 1, stored blue, green, red, is the closest to pure red, so the new column takes index
    // 1 while the old pixels keep index 2.
    imageResize(pal, 2, 2, 0, 0, 255, rgbColor(255, 0, 0));
    EXPECT_EQ(gridOf(pal), (Grid{{2, 1}, {2, 1}}));
    Rgb entry;
    pal.readPalette(1, entry);
    EXPECT_EQ(entry, (Rgb{0, 0, 250}));

    // Grey takes the grey of the colour: (21 * 200 + 71 * 100 + 8 * 50) div 100 = 117.
    Image grey;
    makeGrey8(grey, {{7}, {7}});
    imageResize(grey, 2, 2, 2, 0, 255, rgbColor(200, 100, 50));
    EXPECT_EQ(gridOf(grey), (Grid{{117, 7}, {117, 7}}));
}

TEST_P(CanvasResize, NothingForZeroOrSameSize)
{
    Image bmp;
    makeNumbered(bmp);
    ImageOps proc(&bmp, true);
    // A zero width or height, or an unchanged size, returns before saving an undo state or adding
    // alpha, even with alpha 100.
    proc.resizeCanvas(0, 5, 0, 0, 100);
    proc.resizeCanvas(7, 0, 0, 0, 100);
    proc.resizeCanvas(4, 3, 1, 1, 100);
    EXPECT_EQ(proc.undoCount(), 0);
    EXPECT_FALSE(bmp.hasAlpha());
    EXPECT_EQ(gridOf(bmp), (Grid{{11, 12, 13, 14}, {21, 22, 23, 24}, {31, 32, 33, 34}}));

    proc.fillColor = kBlack;
    // resizeCanvas takes its background from fillColor and records one undo state whose caption
    // gives the new size.
    proc.resizeCanvas(6, 2, 1, 1, 255);
    ASSERT_EQ(proc.undoCount(), 1);
    EXPECT_EQ(proc.undoCaption(0), "ImageResize 6,2");
    EXPECT_EQ(gridOf(bmp), (Grid{{0, 11, 12, 13, 14, 0}, {0, 21, 22, 23, 24, 0}}));
}

TEST_P(CanvasResize, SinglePixelIsClearedFirst)
{
    Image bmp;
    makeGrey8(bmp, {{42}});
    // The 1 x 1 picture does not keep its pixel, so the whole new canvas is background, while the
    // 2-pixel picture below keeps both of its pixels.
    imageResize(bmp, 3, 1, 1, 0, 255, kWhite);
    EXPECT_EQ(gridOf(bmp), (Grid{{255, 255, 255}}));
    makeGrey8(bmp, {{42, 43}});
    imageResize(bmp, 3, 1, 0, 0, 255, kBlack);
    EXPECT_EQ(gridOf(bmp), (Grid{{42, 43, 0}}));
}

}  // namespace
}  // namespace brimvale
