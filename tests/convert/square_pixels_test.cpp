/*
 * Tests adjustToSquarePixels, which evens out unequal horizontal and vertical resolutions. It
 * stretches the picture along the lower-resolution axis and then sets both resolutions to the
 * higher one.
 */
#include "convert/square_pixels.h"

#include <gtest/gtest.h>

#include "formats/image_file.h"
#include "image/image.h"

namespace brimvale {
namespace {

TEST(SquarePixels, StretchesTheAxisOfTheLowerResolution)
{
    struct Case {
        int dpiX, dpiY;
        int width, height, dpi;   // expected
    };
    // 200 x 100 doubles the height of a 4 x 3 picture, 3 to 6; 100 x 200 doubles the width, 4 to
    // 8.
    const Case cases[] = {
        {200, 100, 4, 6, 200},
        {100, 200, 8, 3, 200},
        {96, 96, 4, 3, 96},
        {300, 200, 4, 4, 300},   // 3 * 1.5 = 4.5 rounds to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpiX << " x " << c.dpiY);
        Image bmp;
        ASSERT_TRUE(bmp.allocate(4, 3, PixelFormat::rgb24));
        CodecParams params;
        params.setDpiX(c.dpiX);
        params.setDpiY(c.dpiY);
        adjustToSquarePixels(bmp, params, false);
        EXPECT_EQ(bmp.width(), c.width);
        EXPECT_EQ(bmp.height(), c.height);
        EXPECT_EQ(params.dpiX, c.dpi);
        EXPECT_EQ(params.dpiY, c.dpi);
    }
}

TEST(SquarePixels, UnfilteredRepeatsPixelsFilteredBlends)
{
    for (bool filtered : {false, true}) {
        Image bmp;
        ASSERT_TRUE(bmp.allocate(1, 2, PixelFormat::rgb24));
        bmp.row(0)[0] = 0;
        bmp.row(1)[0] = 200;
        CodecParams params;
        params.setDpiX(200);
        params.setDpiY(100);
        adjustToSquarePixels(bmp, params, filtered);
        ASSERT_EQ(bmp.height(), 4);
        // Unfiltered, rows 0 to 3 read 0, 0, 200, 200; any other value in row 1 or row 2 means the
        // rows were blended.
        const bool blended = bmp.row(1)[0] != 0 || bmp.row(2)[0] != 200;
        EXPECT_EQ(blended, filtered);
    }
}

TEST(SquarePixels, EmptyPictureKeepsItsResolutions)
{
    Image bmp;
    CodecParams params;
    params.setDpiX(200);
    params.setDpiY(100);
    // An empty picture is left alone, and so are its resolutions.
    adjustToSquarePixels(bmp, params, true);
    EXPECT_TRUE(bmp.empty());
    EXPECT_EQ(params.dpiX, 200);
    EXPECT_EQ(params.dpiY, 100);
}

}  // namespace
}  // namespace brimvale
