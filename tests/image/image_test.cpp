/*
 * Tests Image: padded row lengths, row addressing in memory, allocation failures and the pixel
 * limit, segmented and temp-file storage, platform-bitmap limits, pixel reading and format
 * conversion with worked byte values, palettes, dithering, alpha, fill and copy, assignment and
 * moves, the raw stream and adaptedFormat. EveryLocation tests run once per storage given in their
 * instantiation; the plain TEST cases use the storage in effect or pick one with
 * test::LocationScope. Tests that change the static pixel limit or the largest-block cap reset
 * them before returning.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "image/image.h"
#include "platform/byte_stream.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::EveryLocation;
using test::make24;
using test::pixel24;

// Row length is the pixel bytes rounded up to a multiple of 4: 10 px at 1 bit is 2 bytes, giving
// 4; 5 px rgb24 is 15, giving 16; 2 px rgb48 is already 12.
TEST(ImageRows, LengthIsPaddedToFourBytes)
{
    struct Case { int width; PixelFormat format; size_t length; };
    const Case cases[] = {
        {10, PixelFormat::bw1, 4}, {33, PixelFormat::bw1, 8}, {1, PixelFormat::rgb24, 4}, {5, PixelFormat::rgb24, 16},
        {3, PixelFormat::grey16, 8}, {2, PixelFormat::rgb48, 12}, {7, PixelFormat::grey8, 8}, {1, PixelFormat::rgba32, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " px, format " << int(c.format));
        Image b(c.width, 1, c.format);
        EXPECT_EQ(b.rowLength(), c.length);
    }
}

TEST(ImageRows, InMemoryRowZeroIsTheLastRowOfTheBlock)
{
    test::LocationScope memory(PixelStorage::memory);
    Image b(4, 3, PixelFormat::rgb24);
    ASSERT_EQ(b.location(), PixelStorage::memory);
    // The block holds rows bottom-up: row 2 of three comes first, so row 0 lies two row lengths (2
    // * 12 bytes here) above it.
    EXPECT_EQ(b.row(0), b.row(2) + 2 * ptrdiff_t(b.rowLength()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.row(2)) % 64, 0u);   // block start aligned to 64 bytes
}

TEST(ImageAllocate, FailuresLeaveAnEmptyPicture)
{
    Image b(2, 2, PixelFormat::grey8);
    // The earlier 2 x 2 allocation is dropped even though this one fails, so width and height read
    // 0.
    EXPECT_FALSE(b.allocate(0, 5, PixelFormat::grey8));
    EXPECT_EQ(b.width(), 0);
    EXPECT_EQ(b.height(), 0);
    // A format of none and a negative height are refused the same way as a zero width.
    EXPECT_FALSE(b.allocate(5, 5, PixelFormat::none));
    EXPECT_FALSE(b.allocate(5, -1, PixelFormat::grey8));
}

TEST(ImageAllocate, PixelLimitRefusesLyingSizes)
{
    const uint64_t old = Image::pixelLimit();
    Image b;
    EXPECT_FALSE(b.allocate(100000, 100000, PixelFormat::rgb24));   // 10^10 pixels > 2^30
    EXPECT_TRUE(b.empty());
    // The limit is inclusive: 10 x 10 = 100 pixels passes and 11 x 10 = 110 fails. EXPECT rather
    // than ASSERT lets the restore on the last line run.
    Image::setPixelLimit(100);
    EXPECT_TRUE(b.allocate(10, 10, PixelFormat::grey8));
    EXPECT_FALSE(b.allocate(11, 10, PixelFormat::grey8));
    Image::setPixelLimit(old);
}

TEST(ImageAllocate, SplitsIntoSegmentsAndFallsBackToTempFile)
{
    test::LocationScope memory(PixelStorage::memory);
    Image::setLargestBlockForTesting(20'000'000);   // the single block of 30 MB fails
    Image b;
    // A row is 5000 * 3 = 15000 bytes, already a multiple of 4, so the picture needs 30,000,000
    // bytes and is split into 4 memory segments.
    ASSERT_TRUE(b.allocate(5000, 2000, PixelFormat::rgb24));
    EXPECT_EQ(b.location(), PixelStorage::memory);
    EXPECT_EQ(b.memorySegments(), 4);
    // Stepping by 499 touches rows 0, 499, 998, 1497 and 1996, and byte 14999 is the last of each
    // row, so a wrong segment boundary shows up as a mismatch.
    for (int y = 0; y < 2000; y += 499)
        std::memset(b.row(y), y & 0xFF, b.rowLength());
    for (int y = 0; y < 2000; y += 499)
        EXPECT_EQ(b.row(y)[14999], uint8_t(y & 0xFF));
    // Within a segment rows ascend downward, the reverse of the single-block layout checked above.
    EXPECT_EQ(b.row(499), b.row(0) + 499 * b.rowLength());   // segments are top-down

    Image::setLargestBlockForTesting(1000);   // not even one segment fits
    Image c;
    // Even when no segment fits, allocation succeeds by moving the pixels to a temp file.
    ASSERT_TRUE(c.allocate(5000, 2000, PixelFormat::rgb24));
    EXPECT_EQ(c.location(), PixelStorage::tempFile);
    Image::setLargestBlockForTesting(0);
}

TEST(ImagePlatform, RefusesFormatsAPlatformBitmapCannotHold)
{
    Image b;
    // A platform bitmap refuses 48-bit RGB and CMYK with a runtime_error. It takes 16-bit grey by
    // storing it as 8-bit grey, and it keeps its storage across an in-place format change.
    b.setPlatformBitmap(true);
    try {
        b.allocate(2, 2, PixelFormat::rgb48);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a platform bitmap cannot hold 48-bit RGB pixels; keep the picture in memory instead");
    }
    EXPECT_THROW(b.allocate(2, 2, PixelFormat::cmyk), std::runtime_error);
    ASSERT_TRUE(b.allocate(2, 2, PixelFormat::grey16));
    EXPECT_EQ(b.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(b.location(), PixelStorage::platformBitmap);
    ASSERT_TRUE(b.allocate(3, 2, PixelFormat::rgb24));
    b.fill(rgbColor(10, 20, 30));
    b.setPixelFormat(PixelFormat::grey8);   // one of the in-place changes
    EXPECT_EQ(b.location(), PixelStorage::platformBitmap);
    // At one byte per grey pixel, byte 2 of row 1 is pixel (2, 1); it must equal greyOf of the
    // filled colour.
    EXPECT_EQ(b.row(1)[2], greyOf(10, 20, 30));
}

TEST_P(EveryLocation, ReadPixelAsRgbForEveryFormat)
{
    Image b;
    ASSERT_TRUE(b.allocate(2, 2, PixelFormat::bw1));
    b.fill(0);
    // 0x80 sets the first bit of row 0, pixel (0, 0), which reads as white.
    b.row(0)[0] = 0x80;
    EXPECT_EQ(b.pixelRGB(0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(b.pixelRGB(0, 1), (Rgb{0, 0, 0}));   // bottom-left bit 0 is black

    struct Case { PixelFormat format; std::vector<uint8_t> bytes; Rgb rgb; };
    // The four raw bytes of 0.5f become the float32 case's pixel.
    float half = 0.5f;
    std::vector<uint8_t> f(4);
    std::memcpy(f.data(), &half, 4);
    // grey16 bytes are little-endian 0x1234 and read as the high byte 0x12. rgb48 keeps each
    // sample's high byte, listed in reverse order. For cmyk, 127 * 100 div 255 = 49 and 255 * 100
    // div 255 = 100, also read back reversed.
    const Case cases[] = {
        {PixelFormat::grey8, {77}, {77, 77, 77}},
        {PixelFormat::grey16, {0x34, 0x12}, {0x12, 0x12, 0x12}},
        {PixelFormat::rgb24, {1, 2, 3}, {1, 2, 3}},
        {PixelFormat::float32, f, {127, 127, 127}},                       // trunc(0.5 * 255)
        {PixelFormat::cmyk, {255, 127, 0, 100}, {0, 49, 100}},        // R = C' * K' div 255 ...
        {PixelFormat::rgb48, {0x11, 0xAA, 0x22, 0xBB, 0x33, 0xCC}, {0xCC, 0xBB, 0xAA}},
        {PixelFormat::rgba32, {4, 5, 6, 7}, {4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        ASSERT_TRUE(b.allocate(3, 1, c.format));
        // Each pattern is one pixel long, so writing it at offset bytes.size() fills pixel 1,
        // which pixelRGB(1, 0) then reads.
        std::memcpy(b.row(0) + c.bytes.size(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(b.pixelRGB(1, 0), c.rgb);
    }
}

TEST_P(EveryLocation, ChangeFormatConversions)
{
    Image b;
    // red 200, green 100, blue 50 and white
    make24(b, 2, 1, [](int x, int) { return x ? Rgb{255, 255, 255} : Rgb{50, 100, 200}; });
    struct Case { PixelFormat to; std::vector<uint8_t> first; };
    // For red 200, green 100, blue 50: (10,896,800 + 18,324,100 + 963,750) / 1000 = 30184, stored
    // low byte first.
    const uint32_t g16 = (200 * 54484 + 100 * 183241 + 50 * 19275) / 1000;
    // rgb48 repeats each 8-bit value in both bytes, red first; rgba32 adds an opaque alpha of 255.
    // For cmyk K' = 200, and C' = 200 * 255 div 200 = 255, 100 * 255 div 200 = 127, 50 * 255 div
    // 200 = 63.
    const Case cases[] = {
        {PixelFormat::grey8, {greyOf(200, 100, 50)}},
        {PixelFormat::grey16, {uint8_t(g16), uint8_t(g16 >> 8)}},
        {PixelFormat::rgb48, {200, 200, 100, 100, 50, 50}},
        {PixelFormat::rgba32, {50, 100, 200, 255}},
        {PixelFormat::cmyk, {255, 127, 63, 200}},   // K' = max, C' = R * 255 div K'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.to));
        Image t;
        // Each case converts a fresh copy, so conversions do not build on one another.
        t.assign(b);
        t.setPixelFormat(c.to);
        ASSERT_EQ(t.pixelFormat(), c.to);
        EXPECT_EQ(std::vector<uint8_t>(t.row(0), t.row(0) + c.first.size()), c.first);
    }
    Image f;
    f.assign(b);
    f.setPixelFormat(PixelFormat::float32);
    float v;
    std::memcpy(&v, f.row(0), 4);
    EXPECT_FLOAT_EQ(v, float((0.2126 * 200 + 0.7152 * 100 + 0.0722 * 50) / 255));
    // Converting back from float must turn pixel 1 into white again.
    f.setPixelFormat(PixelFormat::rgb24);
    EXPECT_EQ(pixel24(f, 1, 0), (Rgb{255, 255, 255}));

    // 16-bit grey with a grey range scales into 8 bits
    Image g(3, 1, PixelFormat::grey16);
    const uint16_t vals[3] = {100, 300, 1000};
    for (int x = 0; x < 3; ++x) {
        g.row(0)[2 * x] = uint8_t(vals[x]);
        g.row(0)[2 * x + 1] = uint8_t(vals[x] >> 8);
    }
    // Values are mapped from 200..600 onto 0..255 and clamped: 100, below the range, gives 0, and
    // 1000, above it, gives 255.
    g.greyRangeMin = 200;
    g.greyRangeMax = 600;
    g.setPixelFormat(PixelFormat::rgb24);
    EXPECT_EQ(pixel24(g, 0, 0).r, 0);
    EXPECT_EQ(pixel24(g, 1, 0).r, 63);   // trunc(100 / 400 * 255)
    EXPECT_EQ(pixel24(g, 2, 0).r, 255);
}

TEST_P(EveryLocation, PaletteRoundTripKeepsColoursInOrderOfFirstAppearance)
{
    Image b(4, 2, PixelFormat::palette8);
    const Rgb pal[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    for (int i = 0; i < 3; ++i)
        b.writePalette(i, pal[i]);
    const uint8_t idx[2][4] = {{2, 2, 0, 1}, {1, 0, 2, 2}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(b.row(y), idx[y], 4);
    // Going to 24-bit and back rebuilds the palette in order of first appearance, row 0 before row
    // 1. pal[2], pal[0] and pal[1] become entries 0, 1 and 2, so row 1's indices {1, 0, 2, 2} turn
    // into {2, 1, 0, 0}.
    b.setPixelFormat(PixelFormat::rgb24);
    EXPECT_EQ(pixel24(b, 0, 0), pal[2]);
    b.setPixelFormat(PixelFormat::palette8);
    // The count stays 256 although only three colours are used.
    ASSERT_EQ(b.paletteCount(), 256);
    Rgb e{};
    b.readPalette(0, e);
    EXPECT_EQ(e, pal[2]);
    b.readPalette(1, e);
    EXPECT_EQ(e, pal[0]);
    b.readPalette(2, e);
    EXPECT_EQ(e, pal[1]);
    EXPECT_EQ(b.row(1)[0], 2);
    EXPECT_EQ(b.row(1)[2], 0);
    Rgb untouched{9, 9, 9};
    // Index 300 lies beyond the 256 entries, and readPalette leaves the output as it was.
    b.readPalette(300, untouched);
    EXPECT_EQ(untouched, (Rgb{9, 9, 9}));
}

TEST_P(EveryLocation, OrderedDitherFromGreyUsesGreyDivFour)
{
    Image b(8, 8, PixelFormat::grey8);
    b.fill(252);   // level 63: black only where the matrix holds 63
    b.bwMode = 0;
    b.setPixelFormat(PixelFormat::bw1);
    ASSERT_EQ(b.pixelFormat(), PixelFormat::bw1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(b.pixelRGB(x, y).r, (x == 7 && y == 0) ? 0 : 255) << x << "," << y;
}

TEST_P(EveryLocation, AlphaChannelIsCreatedOpaqueAndFollowsSizeChanges)
{
    Image b;
    make24(b, 3, 3, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 0}; });
    EXPECT_FALSE(b.hasAlpha());
    // Asking for the alpha channel creates it as a fully opaque 8-bit grey image; a single value
    // of 254 clears full.
    Image& a = b.alphaChannel();
    EXPECT_TRUE(b.hasAlpha());
    EXPECT_TRUE(a.full());
    EXPECT_EQ(a.pixelFormat(), PixelFormat::grey8);
    b.setAlphaAt(1, 1, 254);
    EXPECT_FALSE(a.full());
    // Resizing the colour image resizes its alpha too. Pixels and alpha values inside both the old
    // and new sizes are kept, as (1, 1) and (2, 1) show.
    b.setWidth(5);
    b.setHeight(2);
    EXPECT_EQ(b.width(), 5);
    EXPECT_EQ(b.alphaChannel().width(), 5);
    EXPECT_EQ(b.alphaChannel().height(), 2);
    EXPECT_EQ(b.alphaAt(1, 1), 254);
    EXPECT_EQ(pixel24(b, 2, 1), (Rgb{2, 1, 0}));
    // A format change keeps the alpha channel.
    b.setPixelFormat(PixelFormat::grey8);
    EXPECT_TRUE(b.hasAlpha());
}

TEST_P(EveryLocation, RemoveAlphaBlendsTowardTheBackground)
{
    Image b;
    make24(b, 2, 1, [](int, int) { return Rgb{200, 200, 200}; });
    b.setAlphaAt(0, 0, 128);
    b.setAlphaAt(1, 0, 0);
    // Pixel 1, with alpha 0, takes the background entirely and becomes 255.
    b.removeAlpha(true, kWhite);
    EXPECT_FALSE(b.hasAlpha());
    EXPECT_EQ(pixel24(b, 0, 0).r, 227);   // 255 + floor(-55 * 128 / 256) = 255 - 28
    EXPECT_EQ(pixel24(b, 1, 0).r, 255);
}

TEST_P(EveryLocation, FillFillRectAndTheFullFlag)
{
    Image b(5, 4, PixelFormat::rgb24);
    // full holds after filling with white and turns false once any pixel is set lower.
    b.fill(rgbColor(255, 255, 255));
    EXPECT_TRUE(b.full());
    // fillRect takes inclusive corners and clips them: x -3..1 and y 1..100 become columns 0..1
    // and rows 1..3. rgbColor lists red first and pixel24 the reverse, so (1, 2, 3) reads back as
    // {3, 2, 1}.
    b.fillRect(-3, 1, 1, 100, rgbColor(1, 2, 3));
    EXPECT_FALSE(b.full());
    EXPECT_EQ(pixel24(b, 0, 3), (Rgb{3, 2, 1}));
    EXPECT_EQ(pixel24(b, 1, 1), (Rgb{3, 2, 1}));
    EXPECT_EQ(pixel24(b, 2, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel24(b, 0, 0), (Rgb{255, 255, 255}));
    b.fillRect(3, 3, 2, 3, 0);   // empty after clipping
    EXPECT_EQ(pixel24(b, 3, 3), (Rgb{255, 255, 255}));

    Image bits(10, 2, PixelFormat::bw1);
    bits.fill(1);
    EXPECT_TRUE(bits.full());
    // Clearing columns 2..3 of row 0 clears bits 0x30 of byte 0: 0xFF & ~0x30 = 0xCF.
    bits.fillRect(2, 0, 3, 0, 0);
    EXPECT_EQ(bits.row(0)[0], 0xCF);
}

TEST_P(EveryLocation, CopyRectClipsAndExpandsBits)
{
    Image src;
    make24(src, 4, 4, [](int x, int y) { return Rgb{uint8_t(10 * x + y), 0, 0}; });
    Image dst(3, 3, PixelFormat::rgb24);
    dst.fill(0);
    // copyRect takes source x, y, width and height, then destination x and y. Destination x -1
    // moves the source start from column 1 to 2, so dst (x, y) shows src (x + 2, y): dst (0, 1)
    // holds 10 * 2 + 1 = 21.
    src.copyRect(dst, 1, 1, 10, 10, -1, 1);   // negative destination moves the source origin
    EXPECT_EQ(pixel24(dst, 0, 1).b, 21);
    EXPECT_EQ(pixel24(dst, 1, 2).b, 32);
    EXPECT_EQ(pixel24(dst, 2, 2).b, 0);   // the source ends at column 3
    EXPECT_EQ(pixel24(dst, 0, 0).b, 0);

    Image bits(9, 1, PixelFormat::bw1);
    bits.fill(0);
    bits.row(0)[1] = 0x80;   // pixel 8 white
    Image rgb(3, 1, PixelFormat::rgb24);
    rgb.fill(rgbColor(1, 1, 1));
    // Copying 1-bit pixels 7 and 8 into 24-bit pixels 0 and 1 expands them to black and white,
    // while pixel 2 keeps its fill.
    bits.copyRect(rgb, 7, 0, 2, 1, 0, 0);
    EXPECT_EQ(pixel24(rgb, 0, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(pixel24(rgb, 1, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel24(rgb, 2, 0), (Rgb{1, 1, 1}));

    Image grey(2, 1, PixelFormat::grey8), other(2, 1, PixelFormat::grey8);
    grey.row(0)[0] = 10; grey.row(0)[1] = 200;
    other.row(0)[0] = 50; other.row(0)[1] = 100;
    // Each destination byte keeps the larger value: max(10, 50) = 50 and max(200, 100) = 200.
    grey.copyRect(other, 0, 0, 2, 1, 0, 0, true);   // maximum copy
    EXPECT_EQ(other.row(0)[0], 50);
    EXPECT_EQ(other.row(0)[1], 200);
}

TEST_P(EveryLocation, AssignCopiesAlphaOrRemovesIt)
{
    Image a;
    make24(a, 3, 2, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 7}; });
    a.setAlphaAt(2, 1, 9);
    Image b;
    // assign copies the pixel bytes and the alpha channel.
    b.assign(a);
    EXPECT_EQ(test::pixelBytes(b), test::pixelBytes(a));
    ASSERT_TRUE(b.hasAlpha());
    EXPECT_EQ(b.alphaAt(2, 1), 9);
    Image plain(1, 1, PixelFormat::grey8);
    // Assigning an image without alpha removes b's alpha.
    b.assign(plain);
    EXPECT_FALSE(b.hasAlpha());
    Image empty;
    b.assign(empty);
    EXPECT_TRUE(b.empty());

    Image giver;
    giver.assign(a);
    Image taker;
    // moveFrom leaves the giver empty and without alpha, and the taker holds both pixels and
    // alpha.
    taker.moveFrom(giver);
    EXPECT_TRUE(giver.empty());
    EXPECT_FALSE(giver.hasAlpha());
    EXPECT_EQ(taker.alphaAt(2, 1), 9);
    EXPECT_EQ(taker.pixelRGB(1, 1), (Rgb{1, 1, 7}));
}

TEST_P(EveryLocation, RawStreamRoundTrip)
{
    Image a(5, 3, PixelFormat::palette8);
    for (int i = 0; i < 256; ++i)
        a.writePalette(i, Rgb{uint8_t(i), uint8_t(255 - i), 3});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            a.row(y)[x] = uint8_t(x * 40 + y);
    a.setAlphaAt(4, 2, 17);
    // paletteSize is stored apart from the 256 entries and must survive the round trip.
    a.paletteSize = 16;
    MemoryOutStream out;
    ASSERT_TRUE(a.writeRaw(out));
    const auto& bytes = out.bytes();
    // magic, version, palette count, 256 entries, size, format, full, ... rows, alpha
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "PICBITMAPRAW");
    // 768 is 256 palette entries of 3 bytes. Each 5-pixel row is padded to 8 bytes, with three
    // rows for the picture and three for the alpha, 893 bytes in all.
    EXPECT_EQ(bytes.size(), size_t(12 + 4 + 4 + 768 + 4 + 4 + 1 + 1 + 4 + 8 + 8 + 16 + 1 + 4 + 4 + 3 * 8 + 1 + 3 * 8 + 1));

    Image b;
    MemoryInStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(b.readRaw(in));
    EXPECT_EQ(b.pixelFormat(), PixelFormat::palette8);
    EXPECT_EQ(test::pixelBytes(b), test::pixelBytes(a));
    EXPECT_EQ(b.pixelRGB(3, 2), a.pixelRGB(3, 2));
    EXPECT_EQ(b.alphaAt(4, 2), 17);
    EXPECT_EQ(b.paletteSize, 16);

    // A bad magic leaves the container untouched; truncation fails.
    std::vector<uint8_t> bad = bytes;
    // A wrong first magic byte makes readRaw fail while b keeps its earlier content, width 5.
    bad[0] = 'X';
    MemoryInStream badIn(bad.data(), bad.size());
    EXPECT_FALSE(b.readRaw(badIn));
    EXPECT_EQ(b.width(), 5);
    // Every cut, from deep in the header to one missing final byte, must fail.
    for (size_t cut : {size_t(20), size_t(800), bytes.size() - 1}) {
        MemoryInStream shortIn(bytes.data(), cut);
        Image c;
        EXPECT_FALSE(c.readRaw(shortIn)) << cut;
    }
    std::vector<uint8_t> huge = bytes;
    const int32_t big = 60000;
    // Offset 788 follows the magic, version, palette count and entries. Both size fields become
    // 60000, giving 3.6 * 10^9 pixels, which readRaw refuses.
    std::memcpy(&huge[12 + 4 + 4 + 768], &big, 4);
    std::memcpy(&huge[12 + 4 + 4 + 768 + 4], &big, 4);
    MemoryInStream hugeIn(huge.data(), huge.size());
    Image d;
    EXPECT_FALSE(d.readRaw(hugeIn));
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryLocation, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

TEST(FormatAdaptation, PreferenceTable)
{
    struct Case { PixelFormat from; FormatSet accepted; PixelFormat to; };
    const Case cases[] = {
        {PixelFormat::bw1, {PixelFormat::rgb24}, PixelFormat::rgb24},
        {PixelFormat::palette8, {PixelFormat::rgb24}, PixelFormat::rgb24},
        {PixelFormat::bw1, {PixelFormat::rgb24, PixelFormat::grey16}, PixelFormat::grey16},
        {PixelFormat::rgb24, {PixelFormat::grey8, PixelFormat::palette8}, PixelFormat::palette8},
        {PixelFormat::rgba32, {PixelFormat::grey8, PixelFormat::rgb48}, PixelFormat::rgb48},
        {PixelFormat::float32, {PixelFormat::bw1, PixelFormat::cmyk}, PixelFormat::cmyk},          // none preferred: highest-numbered
        {PixelFormat::rgb24, {PixelFormat::rgb24, PixelFormat::grey8}, PixelFormat::rgb24},      // already accepted
        {PixelFormat::grey8, {}, PixelFormat::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.from));
        // adaptedFormat returns the input when it is already accepted and none for an empty set;
        // otherwise it returns the accepted format each case names.
        EXPECT_EQ(adaptedFormat(c.from, c.accepted), c.to);
    }
}

}  // namespace
}  // namespace brimvale
