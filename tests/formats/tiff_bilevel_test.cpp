// Bilevel TIFF pages: strips decode straight into the picture's rows when the
// store allows it, and a 1-bit picture written as RGB gives the bytes a 24-bit
// copy of it would.
#include <gtest/gtest.h>

#include <random>

#include "format_test_support.h"
#include "formats/tiff/tiff.h"
#include "image/test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Random bits with a black first column and a white last one, so both ends of
// a row and every byte of it matter.
void makeBits(Image& bmp, int w, int h, unsigned seed)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::bw1));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (size_t i = 0; i < bmp.rowLength(); ++i)
            p[i] = uint8_t(rng());
        // Long runs as well as noise: the CCITT coders take other paths for them.
        if (y % 7 < 3)
            std::memset(p, (y & 1) ? 0xFF : 0x00, (size_t(w) + 7) / 8);
        p[0] &= 0x7F;
        p[(w - 1) >> 3] |= uint8_t(0x80 >> ((w - 1) & 7));
    }
}

bool bit(const Image& bmp, int x, int y) { return bmp.row(y)[x >> 3] & (0x80 >> (x & 7)); }

::testing::AssertionResult sameBits(const Image& got, const Image& want)
{
    if (got.pixelFormat() != PixelFormat::bw1 || got.width() != want.width() || got.height() != want.height())
        return ::testing::AssertionFailure() << "not a " << want.width() << " x " << want.height() << " 1-bit picture";
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x)
            if (bit(got, x, y) != bit(want, x, y))
                return ::testing::AssertionFailure() << "pixel " << x << ", " << y << " differs";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> writeBilevel(Image& bmp, int compression, int photometric)
{
    CodecParams params;
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    params.tiffCompression = uint8_t(compression);
    params.tiffPhotometric = uint8_t(photometric);
    return writeChecked(writeTiffStream, bmp, params);
}

struct Coding {
    const char* name;
    int compression;
    int photometric;   // 0: 1 = black in the file
};
const Coding kCodings[] = {
    {"none, black is zero", 0, 1}, {"none, white is zero", 0, 0}, {"modified Huffman", 1, 0},
    {"group 3", 2, 0},             {"group 3 2-D", 3, 0},         {"group 4", 4, 0},
    {"LZW", 5, 1},                 {"PackBits", 8, 0},            {"Deflate", 9, 1},
};

// Widths around the byte and 4-byte row padding; one page is tall enough for
// several strips.
TEST(TiffBilevelRead, EveryCodingAndWidthDecodesTheSameBits)
{
    const struct {
        int w, h;
    } kSizes[] = {{1, 3}, {13, 40}, {32, 9}, {4100, 1200}};
    for (const auto& size : kSizes) {
        Image original;
        makeBits(original, size.w, size.h, unsigned(size.w));
        for (const Coding& c : kCodings) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size.w) + " wide");
            const std::vector<uint8_t> file = writeBilevel(original, c.compression, c.photometric);
            Image back;
            ASSERT_TRUE(readWith(readTiffStream, file, back));
            EXPECT_TRUE(sameBits(back, original));
            // The row padding is clean, not left over from the coded data.
            const size_t used = (size_t(size.w) + 7) / 8;
            for (int y = 0; y < back.height(); ++y) {
                if (size.w % 8) {
                    ASSERT_EQ(back.row(y)[used - 1] & (0xFF >> (size.w % 8)), 0) << "row " << y;
                }
                for (size_t i = used; i < back.rowLength(); ++i)
                    ASSERT_EQ(back.row(y)[i], 0) << "row " << y;
            }
        }
    }
}

// Strips that fall inside one memory segment decode in place, those across
// two through a band, temp-file rows always through the band: the same bits.
TEST(TiffBilevelRead, SegmentedAndTempFileStoresGetTheSameBits)
{
    Image original;
    makeBits(original, 4100, 8000, 7);
    for (const int compression : {4, 8, 0}) {
        SCOPED_TRACE(compression);
        const std::vector<uint8_t> file = writeBilevel(original, compression, 0);
        {
            Image::setLargestBlockForTesting(size_t(2200) << 10);
            Image back;
            const bool ok = readWith(readTiffStream, file, back);
            Image::setLargestBlockForTesting(0);
            ASSERT_TRUE(ok);
            EXPECT_GT(back.memorySegments(), 1);
            EXPECT_TRUE(sameBits(back, original));
        }
        {
            const test::LocationScope onDisk(PixelStorage::tempFile);
            Image back;
            ASSERT_TRUE(readWith(readTiffStream, file, back));
            EXPECT_EQ(back.location(), PixelStorage::tempFile);
            EXPECT_TRUE(sameBits(back, original));
        }
    }
}

// A strip whose data ends half way still fails the read.
TEST(TiffBilevelRead, StripWithHalfItsDataFails)
{
    Image original;
    makeBits(original, 300, 200, 3);
    for (const int compression : {4, 8, 0}) {
        std::vector<uint8_t> file = writeBilevel(original, compression, 0);
        const uint32_t directory = le32At(file, 4);
        bool patched = false;
        for (uint32_t i = 0; i < le16At(file, directory); ++i) {
            const size_t entry = directory + 2 + 12 * size_t(i);
            if (le16At(file, entry) == 279 && le32At(file, entry + 4) == 1) {   // one strip's byte count
                const uint32_t half = le32At(file, entry + 8) / 2;
                file = with(file, entry + 8, {uint8_t(half), uint8_t(half >> 8), uint8_t(half >> 16), 0});
                patched = true;
            }
        }
        ASSERT_TRUE(patched);
        Image back;
        EXPECT_FALSE(readWith(readTiffStream, file, back)) << compression;
    }
}

// True-colour output from a 1-bit picture: its rows are widened as they are
// written, and the file is byte for byte the one a 24-bit copy gives.
TEST(TiffBilevelWrite, RgbFromOneBitEqualsRgbFromItsWideCopy)
{
    Image bits;
    makeBits(bits, 37, 21, 11);
    Image withAlpha;
    withAlpha.assign(bits);
    Image& alpha = withAlpha.alphaChannel();
    ASSERT_TRUE(alpha.allocate(37, 21, PixelFormat::grey8));
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x)
            alpha.row(y)[x] = uint8_t(x * 7 + y);
    for (Image* source : {&bits, &withAlpha}) {
        for (const int compression : {0, 5, 8, 9}) {
            SCOPED_TRACE(std::to_string(compression) + (source == &withAlpha ? " with alpha" : ""));
            Image wide;
            wide.assign(*source);
            wide.setPixelFormat(PixelFormat::rgb24);
            ASSERT_EQ(wide.pixelFormat(), PixelFormat::rgb24);
            CodecParams params;
            params.bitsPerSample = 8;
            params.samplesPerPixel = 3;
            params.tiffCompression = uint8_t(compression);
            CodecParams sameParams = params;
            const std::vector<uint8_t> fromBits = writeChecked(writeTiffStream, *source, params);
            const std::vector<uint8_t> fromWide = writeChecked(writeTiffStream, wide, sameParams);
            EXPECT_EQ(fromBits, fromWide);
            EXPECT_EQ(source->pixelFormat(), PixelFormat::bw1);
        }
    }
}

}  // namespace
