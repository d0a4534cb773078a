// Rows turned as they are handed in give the whole-picture turn's pixels,
// across band boundaries, for both formats the sink takes.
#include <gtest/gtest.h>

#include <vector>

#include "image/image_ops.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::makeGrey8;
using test::pixelBytes;

// Turns 24-bit colour and 8-bit grey pictures by 90, -90 and 180 degrees in two ways and checks
// that both give the same size and bytes: a copy turned whole by ImageOps, and a sink from
// makeTurningSink that is fed one row at a time.
TEST(TurningSink, GivesTheWholePictureTurn)
{
    Image rgb, grey;
    make24(rgb, 45, 70, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), uint8_t(x * y)}; });
    // A 97 x 33 grey picture whose values x * 3 + y * 11 make neighbouring pixels differ, so a
    // misplaced pixel changes the bytes.
    std::vector<std::vector<uint8_t>> rows(33, std::vector<uint8_t>(97));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            rows[y][x] = uint8_t(x * 3 + y * 11);
    makeGrey8(grey, rows);
    for (const Image* source : {&rgb, &grey}) {
        for (int angle : {90, -90, 180}) {
            SCOPED_TRACE(testing::Message() << int(source->pixelFormat()) << " by " << angle);
            Image whole, turned;
            whole.assign(*source);
            ImageOps(&whole).rotate(angle);
            const auto sink = makeTurningSink(turned, angle);
            // begin must succeed before any row is passed; rows then go in from top to bottom with
            // their index.
            ASSERT_TRUE(sink->begin(source->width(), source->height(), source->pixelFormat()));
            for (int y = 0; y < source->height(); ++y)
                sink->row(y, source->row(y));
            ASSERT_EQ(turned.width(), whole.width());
            ASSERT_EQ(turned.height(), whole.height());
            EXPECT_EQ(pixelBytes(turned), pixelBytes(whole));
        }
    }
    // begin returns false for an angle other than a quarter or half turn, and for palette8 pixels.
    Image unused;
    EXPECT_FALSE(makeTurningSink(unused, 45)->begin(10, 10, PixelFormat::rgb24));
    EXPECT_FALSE(makeTurningSink(unused, 90)->begin(10, 10, PixelFormat::palette8));
}

}  // namespace
}  // namespace brimvale
