/*
 * Checks that flipHorizontal and flipVertical mirror every pixel and the alpha channel in place,
 * for ten pixel formats and several sizes, under each storage the suite is instantiated with.
 * fillPattern seeds the picture and its alpha with pseudo-random bytes. allPixels then snapshots
 * them row-major through pixelAt. After the flip, each pixel is compared with its mirrored source
 * in the snapshot. Size, format, alpha presence, clear 1-bit padding and a palette entry must all
 * survive the flip.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/flip.h"
#include "test_support.h"

namespace brimvale {
namespace {

// Parameterised by PixelStorage; the instantiation at the end runs each test once for memory and
// once for a temp file.
class Flip : public test::EveryLocation {};

// The bytes of pixel (x, y); a 1-bit pixel as 0 or 1.
std::vector<uint8_t> pixelAt(const Image& bmp, int x, int y)
{
    const uint8_t* p = bmp.row(y);
    // Bits run most significant first: x = 9 reads byte 1, bit 6.
    if (bmp.pixelFormat() == PixelFormat::bw1)
        return {uint8_t((p[x >> 3] >> (7 - (x & 7))) & 1)};
    const int n = bytesPerPixel(bmp.pixelFormat());
    // Other formats return bytesPerPixel bytes starting at n * x, so multi-byte pixels compare as
    // whole byte runs.
    return std::vector<uint8_t>(p + size_t(n) * x, p + size_t(n) * (x + 1));
}

// Every used byte pseudo-random, 1-bit padding bits left clear.
void fillPattern(Image& bmp, uint32_t seed)
{
    // used counts the bytes holding pixel bits and spare the unused low bits of the last one:
    // width 13 at 1 bit gives used 2 and spare 3.
    const size_t used = (size_t(bmp.width()) * size_t(bmp.bitCount()) + 7) / 8;
    const int spare = int(used * 8 - size_t(bmp.width()) * size_t(bmp.bitCount()));
    for (int y = 0; y < bmp.height(); ++y) {
        // Bytes past used, up to the padded row length, stay zero.
        std::vector<uint8_t> row(bmp.rowLength(), 0);
        for (size_t i = 0; i < used; ++i) {
            // Only the top byte of each step is stored, and the seed carries on from row to row,
            // so rows differ.
            seed = seed * 1664525u + 1013904223u;
            row[i] = uint8_t(seed >> 24);
        }
        // With spare 3 the mask is 0xFF << 3, kept to 0xF8, which clears the three padding bits.
        if (spare)
            row[used - 1] &= uint8_t(0xFF << spare);
        std::memcpy(bmp.row(y), row.data(), row.size());
    }
}

// The copy is compared pixel by pixel: a temp-file picture's rows are read one at a time.
std::vector<std::vector<uint8_t>> allPixels(const Image& bmp)
{
    std::vector<std::vector<uint8_t>> out;
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            out.push_back(pixelAt(bmp, x, y));
    return out;
}

TEST_P(Flip, MirrorsEveryPixelFormatAndItsAlpha)
{
    const PixelFormat formats[] = {PixelFormat::bw1,   PixelFormat::palette8, PixelFormat::grey8,
                                   PixelFormat::grey16, PixelFormat::rgb24,   PixelFormat::float32,
                                   PixelFormat::cmyk,  PixelFormat::rgb48,    PixelFormat::lab,
                                   PixelFormat::rgba32};
    struct Size { int w, h; };
    // Odd and byte-crossing widths catch 1-bit shifts; a height of 1 and odd heights the middle row.
    const Size sizes[] = {{1, 1}, {7, 3}, {8, 2}, {13, 5}, {33, 4}, {64, 1}};
    for (PixelFormat f : formats)
        for (Size s : sizes)
            for (bool vertical : {false, true}) {
                SCOPED_TRACE(testing::Message() << "format " << int(f) << ", " << s.w << " x " << s.h
                                                << (vertical ? ", vertical" : ", horizontal"));
                Image bmp;
                ASSERT_TRUE(bmp.allocate(s.w, s.h, f));
                // The seed depends on the size, so each size gets its own pattern; the alpha gets
                // a fixed seed.
                fillPattern(bmp, uint32_t(s.w * 31 + s.h));
                // A palette entry written before the flip must read back unchanged afterwards.
                if (f == PixelFormat::palette8)
                    bmp.writePalette(3, Rgb{1, 2, 3});
                Image& alpha = bmp.alphaChannel();
                fillPattern(alpha, 77);
                // Snapshots are taken first because the flip overwrites bmp itself.
                const auto before = allPixels(bmp);
                const auto alphaBefore = allPixels(alpha);
                if (vertical)
                    flipVertical(bmp);
                else
                    flipHorizontal(bmp);
                ASSERT_EQ(bmp.width(), s.w);
                ASSERT_EQ(bmp.height(), s.h);
                ASSERT_EQ(bmp.pixelFormat(), f);
                ASSERT_TRUE(bmp.hasAlpha());
                for (int y = 0; y < s.h; ++y)
                    for (int x = 0; x < s.w; ++x) {
                        // Horizontal: same row, source column w - 1 - x; vertical: same column,
                        // source row h - 1 - y. With width 7, x = 0 reads column 6, and from
                        // indexes the row-major snapshot.
                        const int sx = vertical ? x : s.w - 1 - x;
                        const int sy = vertical ? s.h - 1 - y : y;
                        const size_t from = size_t(sy) * s.w + sx;
                        ASSERT_EQ(pixelAt(bmp, x, y), before[from]) << x << ',' << y;
                        ASSERT_EQ(pixelAt(bmp.alphaChannel(), x, y), alphaBefore[from]) << "alpha " << x << ',' << y;
                    }
                if (f == PixelFormat::bw1) {
                    // Padding bits stay clear, so writers and comparisons see no stray pixels.
                    const size_t used = (size_t(s.w) + 7) / 8;
                    const int spare = int(used * 8 - size_t(s.w));
                    for (int y = 0; y < s.h; ++y)
                        EXPECT_EQ(bmp.row(y)[used - 1] & ((1 << spare) - 1), 0) << "row " << y;
                }
                if (f == PixelFormat::palette8) {
                    Rgb c;
                    bmp.readPalette(3, c);
                    EXPECT_EQ(c, (Rgb{1, 2, 3}));
                }
            }
}

TEST_P(Flip, EmptyPictureIsLeftAlone)
{
    // A default Image holds no pixels; both flips must leave it empty.
    Image bmp;
    flipHorizontal(bmp);
    flipVertical(bmp);
    EXPECT_TRUE(bmp.empty());
}

// Each instance is named through test::locationName.
INSTANTIATE_TEST_SUITE_P(Stores, Flip, testing::Values(PixelStorage::memory, PixelStorage::tempFile),
                         test::locationName);

}  // namespace
}  // namespace brimvale
