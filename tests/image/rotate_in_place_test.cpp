// A half turn of a picture held in memory works in its own rows: no second
// picture of the same size is made, and every format and the alpha channel
// turn as they do through a copy.
#include <gtest/gtest.h>

#include "image/image_ops.h"

namespace brimvale {
namespace {

// Distinct bytes everywhere, so any pixel landing in the wrong place shows.
void fillPattern(Image& bmp)
{
    for (int y = 0; y < bmp.height(); ++y)
        for (size_t i = 0; i < bmp.rowLength(); ++i)
            bmp.row(y)[i] = uint8_t(i * 31 + size_t(y) * 7 + (i >> 3));
}

TEST(HalfTurnInPlace, NoSecondPictureAndTheSamePixelsAsAQuarterTurnTwice)
{
    struct Case {
        PixelFormat format;
        int w, h;
    };
    // Odd sizes: a middle row turns on itself, a 1-bit row ends inside a byte.
    for (const Case c : {Case{PixelFormat::bw1, 301, 77}, Case{PixelFormat::bw1, 64, 2},
                          Case{PixelFormat::grey8, 13, 5}, Case{PixelFormat::rgb24, 257, 129},
                          Case{PixelFormat::rgba32, 3, 1}}) {
        SCOPED_TRACE(int(c.format));
        Image bmp;
        ASSERT_TRUE(bmp.allocate(c.w, c.h, c.format));
        fillPattern(bmp);
        Image& alpha = bmp.alphaChannel();
        ASSERT_TRUE(alpha.allocate(c.w, c.h, PixelFormat::grey8));
        fillPattern(alpha);
        Image expected;
        expected.assign(bmp);
        ImageOps(&expected).rotate(90);
        ImageOps(&expected).rotate(90);

        const size_t bytes = bmp.rowLength() * size_t(c.h);
        // A second block as large as the picture could not be had now.
        Image::setLargestBlockForTesting(bytes / 2);
        ImageOps(&bmp).rotate(180);
        Image::setLargestBlockForTesting(0);
        EXPECT_EQ(bmp.memorySegments(), 1);

        ASSERT_EQ(bmp.width(), c.w);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                ASSERT_EQ(bmp.pixelRGB(x, y), expected.pixelRGB(x, y)) << x << ", " << y;
                ASSERT_EQ(bmp.alphaIfAny()->row(y)[x], expected.alphaIfAny()->row(y)[x]) << x << ", " << y;
            }
        if (c.format == PixelFormat::bw1 && c.w % 8) {
            for (int y = 0; y < c.h; ++y) {
                ASSERT_EQ(bmp.row(y)[c.w / 8] & (0xFF >> (c.w % 8)), 0) << "padding bits of row " << y;
            }
        }
    }
}

}  // namespace
}  // namespace brimvale
