// TIFF reader against peers: files made at test time by ImageMagick and the
// libtiff tools, and the public sample sets, decode to the pixels ImageMagick
// (through libtiff) decodes them to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "format_test_support.h"
#include "formats/tiff/tiff.h"

namespace brimvale {
namespace {

using namespace formattest;

/// ImageMagick's decoding as 8-bit RGBA (CMYK and L*a*b* brought to sRGB).
Rgba peerDecode(const fs::path& p, int page = 0)
{
    return magickDecode(fs::path(p.string() + "[" + std::to_string(page) + "]"), "-colorspace sRGB");
}

/// Sizes equal and every channel within `tolerance`; pixels transparent in
/// both compare equal whatever their colour.
::testing::AssertionResult closePixels(const Rgba& got, const Rgba& want, int tolerance)
{
    // An empty pixel buffer fails even when both sizes match, so a failed decode of a zero-sized
    // picture cannot pass as a match.
    if (got.width != want.width || got.height != want.height || got.px.empty())
        return ::testing::AssertionFailure() << "size " << got.width << 'x' << got.height << ", want " << want.width
                                             << 'x' << want.height;
    // `bad` counts pixels over the tolerance and `worst` keeps the largest channel difference
    // seen, so the failure message reports how far off the decoding is as well as how often.
    int bad = 0, worst = 0;
    std::ostringstream first;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const uint8_t* a = got.at(x, y);
            const uint8_t* b = want.at(x, y);
            // Both alpha values zero means the colour cannot be seen, so colour left behind under
            // full transparency is ignored.
            if (a[3] == 0 && b[3] == 0)
                continue;
            // The distance is the largest difference over the four channels, alpha included; e.g.
            // got 10,20,30,255 and want 12,20,27,255 give 3, which fails a tolerance of 2.
            int d = 0;
            for (int c = 0; c < 4; ++c)
                d = std::max(d, std::abs(int(a[c]) - int(b[c])));
            worst = std::max(worst, d);
            // The post-increment is zero only for the first failing pixel, so only that pixel's
            // values go into the message.
            if (d > tolerance && bad++ == 0)
                first << " first at (" << x << ',' << y << "): got " << int(a[0]) << ',' << int(a[1]) << ','
                      << int(a[2]) << ',' << int(a[3]) << " want " << int(b[0]) << ',' << int(b[1]) << ','
                      << int(b[2]) << ',' << int(b[3]);
        }
    if (bad)
        return ::testing::AssertionFailure() << bad << " pixels differ by more than " << tolerance << " (worst "
                                             << worst << ");" << first.str();
    return ::testing::AssertionSuccess();
}

// Holds a read's result together with the parameters used for it, because the reader reports
// details such as orientation and page count back through `params`.
struct Ours {
    Image bmp;
    CodecParams params;
    bool ok = false;
};

// Both parameters are set before reading since the reader takes them from `params`; `page` picks
// the image within a multi-page file, starting at 0.
void readOurs(Ours& o, const fs::path& p, bool native = false, int page = 0)
{
    o.params.nativePixelFormat = native;
    o.params.setImageIndex(page);
    o.ok = readWith(readTiffStream, readBytes(p), o.bmp, o.params);
}

// Most peer tests need both ImageMagick and tiffcp; the tests below that use tiff2rgba or fax2tiff
// check for those themselves.
bool haveMagickAndTiffTools()
{
    return haveProgram(kConvert) && haveProgram("tiffcp");
}

/// Source pictures for the peer encoders: colour, colour with alpha, grey, bilevel.
class PeerFixtures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the peer tools the whole fixture is skipped, so no source files are written.
        BRIMVALE_REQUIRE_PEER(haveMagickAndTiffTools(), "ImageMagick or libtiff tools not installed");
        Image pattern;
        makePattern(pattern, kWidth, kHeight);
        writeBytes(m_dir / "rgb.ppm", toPpm(pattern));
        const std::vector<uint8_t> rgb = rgbBytes(pattern);
        // A PAM header for 4 channels at 8 bits; the pixel data follows with alpha after each RGB
        // triple.
        std::string head = "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        std::vector<uint8_t> pam(head.begin(), head.end());
        std::string grey = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        std::vector<uint8_t> pgm(grey.begin(), grey.end());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // `rgb` is tightly packed at 3 bytes per pixel, so pixel (x, y) starts at (y *
                // kWidth + x) * 3.
                const uint8_t* s = rgb.data() + (size_t(y) * kWidth + size_t(x)) * 3;
                pam.insert(pam.end(), s, s + 3);
                // Fully transparent, fully opaque and partial stretches.
                pam.push_back(uint8_t(x < 8 ? 0 : x > kWidth - 8 ? 255 : (x * 255) / kWidth));
                // Integer luma with weights summing to 100; e.g. 100,200,50 gives (2100 + 14200 +
                // 400) / 100 = 167, and white stays 255.
                pgm.push_back(uint8_t((s[0] * 21 + s[1] * 71 + s[2] * 8) / 100));
            }
        writeBytes(m_dir / "rgba.pam", pam);
        writeBytes(m_dir / "grey.pgm", pgm);
        // The bilevel and uncompressed TIFFs are inputs for the libtiff tool cases, which copy or
        // convert an existing TIFF rather than making one from PPM or PGM.
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(m_dir / "grey.pgm") + " -threshold 50% -depth 1 " +
                        "-compress None " + quoted(m_dir / "bilevel.tif")));
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(m_dir / "rgb.ppm") + " -compress None " +
                        quoted(m_dir / "rgb.tif")));
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(m_dir / "grey.pgm") + " -compress None " +
                        quoted(m_dir / "grey.tif")));
    }

    /// Makes `name` with `command` (the scratch folder is the working folder)
    /// and compares our decoding with the peer's.
    void check(const std::string& name, const std::string& command, int tolerance, bool native = false)
    {
        SCOPED_TRACE(name + ": " + command);
        const fs::path out = m_dir / name;
        // Commands name their inputs and outputs relative to the scratch folder, which is why the
        // shell changes into it first; the peer's own output is thrown away.
        ASSERT_TRUE(run("cd " + quoted(m_dir.path()) + " && " + command + " >/dev/null 2>&1")) << "peer failed";
        const Rgba want = peerDecode(out);
        // A file the peer cannot decode gives no reference, so the case fails here rather than
        // comparing against nothing.
        ASSERT_FALSE(want.px.empty()) << "peer cannot decode";
        Ours ours;
        // `native` asks the reader for the file's own pixel format; `toRgba` then brings it to the
        // peer's 8-bit RGBA for comparison.
        readOurs(ours, out, native);
        ASSERT_TRUE(ours.ok);
        EXPECT_TRUE(closePixels(toRgba(ours.bmp), want, tolerance));
    }

    // 67 by 45 is a multiple of none of the tile sizes used below, so tiled and stripped files end
    // in partial tiles and strips; e.g. rows-per-strip 7 leaves a last strip of 3 rows.
    static constexpr int kWidth = 67;
    static constexpr int kHeight = 45;
    ScratchDir m_dir;
};

// Neither `source` nor `out` is quoted here; bare names resolve in the scratch folder when run
// through `check`, and callers with full paths quote them first.
std::string magick(const std::string& source, const std::string& args, const std::string& out)
{
    return std::string(kConvert) + " " + source + " " + args + " " + out;
}

TEST_F(PeerFixtures, ImageMagickFiles)
{
    struct Case {
        const char* source;
        const char* args;
        int tolerance;
    };
    // Tolerance 0 marks lossless cases; JPEG gets 2, 16-bit cases get 1 for the rounding down to 8
    // bits, and CMYK cases get 1 for the colour conversion.
    const Case cases[] = {
        {"rgb.ppm", "-compress None", 0},
        {"rgb.ppm", "-compress LZW", 0},
        {"rgb.ppm", "-compress Zip", 0},
        {"rgb.ppm", "-compress RLE", 0},
        {"rgb.ppm", "-compress JPEG -quality 90", 2},
        {"rgb.ppm", "-depth 16", 1},
        {"rgb.ppm", "-depth 16 -compress LZW -define tiff:predictor=2", 1},
        {"rgb.ppm", "-depth 16 -compress Zip -endian MSB", 1},
        {"rgb.ppm", "-type Palette", 0},
        {"rgb.ppm", "-type Palette -compress LZW", 0},
        {"rgb.ppm", "-colors 16 -type Palette", 0},
        {"rgb.ppm", "-type Grayscale", 0},
        {"rgb.ppm", "-type Grayscale -depth 16 -compress Zip", 1},
        {"rgb.ppm", "-type Grayscale -depth 4", 0},
        {"rgb.ppm", "-type Grayscale -depth 2 -compress RLE", 0},
        {"rgba.pam", "-type TrueColorAlpha", 0},
        {"rgba.pam", "-type TrueColorAlpha -compress LZW -define tiff:predictor=2", 0},
        {"rgba.pam", "-type TrueColorAlpha -depth 16", 1},
        {"rgba.pam", "-type GrayscaleAlpha", 0},
        {"rgb.ppm", "-type ColorSeparation", 1},
        {"rgb.ppm", "-type ColorSeparation -compress LZW -depth 16", 1},
        {"rgb.ppm", "-endian MSB -compress LZW", 0},
        {"rgb.ppm", "-endian MSB -interlace plane", 0},
        {"rgb.ppm", "-define tiff:tile-geometry=64x64 -compress LZW", 0},
        {"rgb.ppm", "-define tiff:tile-geometry=32x16 -compress JPEG", 2},
        {"rgb.ppm", "-interlace plane", 0},
        {"rgb.ppm", "-interlace plane -compress LZW -define tiff:predictor=2", 0},
        {"rgb.ppm", "-define tiff:predictor=2 -compress Zip", 0},
        {"rgb.ppm", "-define tiff:rows-per-strip=7 -compress RLE", 0},
        {"grey.pgm", "-threshold 50% -depth 1 -compress Group4", 0},
        {"grey.pgm", "-threshold 50% -depth 1 -compress Fax", 0},
        {"grey.pgm", "-threshold 50% -depth 1 -compress LZW", 0},
        {"grey.pgm", "-compress JPEG", 2},
        {"rgb.ppm", "-colorspace Lab -compress LZW", 10},   // the peer converts with its own white point
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case writes its own file, im0.tif, im1.tif and so on, so a failing case's file
        // stays distinct from the others in the scratch folder.
        const std::string name = "im" + std::to_string(n++) + ".tif";
        check(name, magick(c.source, c.args, name), c.tolerance);
    }
}

TEST_F(PeerFixtures, LibtiffToolFiles)
{
    struct Case {
        const char* command;   // writes out.tif
        int tolerance;
    };
    // Every command overwrites out.tif, and `check` decodes it again after each one, so no case
    // sees an earlier one's file.
    const Case cases[] = {
        {"tiffcp -c lzw rgb.tif out.tif", 0},
        {"tiffcp -c lzw:2 rgb.tif out.tif", 0},
        {"tiffcp -c zip rgb.tif out.tif", 0},
        {"tiffcp -c zip:2 -p separate rgb.tif out.tif", 0},
        {"tiffcp -c packbits rgb.tif out.tif", 0},
        {"tiffcp -c none -r 5 rgb.tif out.tif", 0},
        {"tiffcp -c lzw -t -w 32 -l 16 rgb.tif out.tif", 0},
        {"tiffcp -c none -p separate -t -w 16 -l 16 rgb.tif out.tif", 0},
        {"tiffcp -c jpeg -r 16 rgb.tif out.tif", 2},
        {"tiffcp -c jpeg -t -w 32 -l 32 rgb.tif out.tif", 2},
        {"tiffcp -c jpeg -r 16 grey.tif out.tif", 2},
        {"tiffcp -c lzw:2 grey.tif out.tif", 0},
        {"tiffcp -c g3 bilevel.tif out.tif", 0},
        {"tiffcp -c g3:2d bilevel.tif out.tif", 0},
        {"tiffcp -c g3:2d:fill bilevel.tif out.tif", 0},
        {"tiffcp -c g4 bilevel.tif out.tif", 0},
        {"tiffcp -c g4 -f lsb2msb bilevel.tif out.tif", 0},
        {"tiffcp -c none -f lsb2msb bilevel.tif out.tif", 0},
        {"tiffcp -c packbits -r 3 bilevel.tif out.tif", 0},
        {"tiff2bw rgb.tif out.tif", 0},
        {"tiff2bw -c lzw rgb.tif out.tif", 0},
        {"ppm2tiff rgb.ppm out.tif", 0},
        {"ppm2tiff -c lzw -r 4 rgb.ppm out.tif", 0},
        {"ppm2tiff grey.pgm out.tif", 0},
    };
    for (const Case& c : cases)
        check("out.tif", c.command, c.tolerance);
}

// ---- our deflate strips, read by the peers --------------------------------------------

/// Soft colour gradients with a little noise, as a camera picture has.
void makePhoto(Image& bmp, int w, int h)
{
    // A fixed seed makes the picture the same on each run, which the size comparison between
    // levels depends on.
    uint32_t seed = 99;
    auto noise = [&seed] {
        // A linear congruential step; the bits from 16 up, taken modulo 7 and less 3, give noise
        // from -3 to 3.
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % 7) - 3;
    };
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x, p += 3) {
            // Clamping keeps the sum inside a byte; e.g. 40 + 169 + 3 is 212, and 220 - 0 + 3 =
            // 223 also fits, but the noise can push any channel past the range at the edges.
            p[0] = uint8_t(std::clamp(40 + (x + 2 * y) % 170 + noise(), 0, 255));
            p[1] = uint8_t(std::clamp(90 + (x * 3 / 4 + y / 3) % 150 + noise(), 0, 255));
            p[2] = uint8_t(std::clamp(220 - (y * 200 / h) + noise(), 0, 255));
        }
    }
}

// The compression code and level go straight into the writer's parameters; a failed write is
// recorded with a non-fatal check, so the caller still gets whatever bytes came back.
std::vector<uint8_t> writeOurTiff(Image& bmp, uint8_t compression, uint8_t zipLevel)
{
    CodecParams params;
    params.tiffCompression = compression;
    params.tiffZipLevel = zipLevel;
    bool ok = false;
    std::vector<uint8_t> file = writeWith(writeTiffStream, bmp, params, &ok);
    EXPECT_TRUE(ok);
    return file;
}

TEST(TiffPeerDeflate, EveryLevelDecodesAsWritten)
{
    BRIMVALE_REQUIRE_PEER(haveMagickAndTiffTools(), "ImageMagick or libtiff tools missing");
    ScratchDir dir;
    Image bmp;
    makePhoto(bmp, 300, 200);
    const Rgba want = toRgba(bmp);
    // For each level the peer must decode the file exactly to the source pixels, and `tiffinfo -D`
    // must read all its data without error.
    for (const uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(int(level));
        const fs::path file = dir / ("zip" + std::to_string(level) + ".tif");
        writeBytes(file, writeOurTiff(bmp, 9, level));
        EXPECT_TRUE(closePixels(peerDecode(file), want, 0));
        EXPECT_TRUE(run("tiffinfo -D " + quoted(file) + " >/dev/null 2>&1"));
    }
    // A higher level never gives a larger strip.
    EXPECT_LE(fs::file_size(dir / "zip1.tif"), fs::file_size(dir / "zip0.tif"));
    EXPECT_LE(fs::file_size(dir / "zip2.tif"), fs::file_size(dir / "zip1.tif"));
}

TEST(TiffPeerDeflate, PictureTooLargeToGatherStreamsTheSameWay)
{
    BRIMVALE_REQUIRE_PEER(haveMagickAndTiffTools(), "ImageMagick or libtiff tools missing");
    // Past 64 MiB of rows the strip streams through zlib instead of being gathered.
    ScratchDir dir;
    Image bmp;
    // 4800 * 4700 * 3 = 67,680,000 bytes of rows, just past 64 MiB (67,108,864 bytes).
    ASSERT_TRUE(bmp.allocate(4800, 4700, PixelFormat::rgb24));
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < bmp.width(); ++x, p += 3) {
            // Red follows the column and green the row, both wrapping at 256, so a row or column
            // placed wrongly shows up in the byte comparison.
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t((x ^ y) & 0xF0);
        }
    }
    const fs::path file = dir / "big.tif";
    writeBytes(file, writeOurTiff(bmp, 9, 1));
    // libtiff decompresses our file and writes it uncompressed, so reading the copy checks that
    // libtiff took our compressed strip exactly as written.
    ASSERT_TRUE(run("tiffcp -c none " + quoted(file) + " " + quoted(dir / "copy.tif")));
    Ours copy;
    readOurs(copy, dir / "copy.tif");
    ASSERT_TRUE(copy.ok);
    ASSERT_EQ(copy.bmp.width(), bmp.width());
    ASSERT_EQ(copy.bmp.height(), bmp.height());
    // The assertion stops at the first differing row and names it, rather than reporting up to
    // 4700 failures.
    for (int y = 0; y < bmp.height(); ++y)
        ASSERT_EQ(std::memcmp(copy.bmp.row(y), bmp.row(y), size_t(bmp.width()) * 3), 0) << "row " << y;
}

TEST_F(PeerFixtures, FaxFiles)
{
    // The raw fax sample is a public sample and may be absent, in which case the test is skipped.
    const fs::path g3 = testdata() / "libtiff" / "images" / "miniswhite-1c-1b.g3";
    BRIMVALE_REQUIRE_PEER(fs::exists(g3) && haveProgram("fax2tiff"), "raw fax sample or fax2tiff missing");
    const std::string in = quoted(g3);
    // The empty option string runs fax2tiff with its defaults; each run overwrites fax.tif, and
    // every case must match the peer exactly.
    for (const char* options : {"", "-1", "-2", "-4", "-p", "-4 -M"})
        check("fax.tif", std::string("fax2tiff ") + options + " -o fax.tif " + in, 0);
}

TEST_F(PeerFixtures, OrientationMatchesAutoOrient)
{
    // The seven orientations other than TopLeft, each written into the tag of an otherwise
    // identical file.
    for (const char* orient : {"TopRight", "BottomRight", "BottomLeft", "LeftTop", "RightTop", "RightBottom",
                               "LeftBottom"}) {
        SCOPED_TRACE(orient);
        const fs::path file = m_dir / "orient.tif";
        ASSERT_TRUE(run(magick(quoted(m_dir / "rgba.pam"), std::string("-orient ") + orient, quoted(file))));
        // ImageMagick's own turning of the file to upright, saved as PNG, is the reference.
        ASSERT_TRUE(run(magick(quoted(file), "-auto-orient", quoted(m_dir / "upright.png"))));
        Ours ours;
        ours.params.tiffAdjustOrientation = true;
        readOurs(ours, file);
        ASSERT_TRUE(ours.ok);
        // After adjusting, the reader must report orientation 1, meaning the pixels are already
        // upright.
        EXPECT_EQ(ours.params.tiffOrientation, 1);
        EXPECT_TRUE(closePixels(toRgba(ours.bmp), readPng(m_dir / "upright.png"), 0));
    }
}

TEST_F(PeerFixtures, NativeFormats)
{
    struct Case {
        const char* source;
        const char* args;
        PixelFormat format;
    };
    const Case cases[] = {
        {"rgb.ppm", "-type Palette", PixelFormat::palette8},
        {"rgb.ppm", "-type Grayscale", PixelFormat::grey8},
        {"rgb.ppm", "-type Grayscale -depth 16", PixelFormat::grey16},
        {"rgb.ppm", "-depth 16", PixelFormat::rgb48},
        {"rgb.ppm", "-type ColorSeparation", PixelFormat::cmyk},
        {"grey.pgm", "-threshold 50% -depth 1", PixelFormat::bw1},
        {"rgb.ppm", "-compress LZW", PixelFormat::rgb24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // `check` compares the native decoding with the peer's; the file is read again after it
        // because `check` does not hand back its decoded image.
        check("native.tif", magick(c.source, c.args, "native.tif"), 1, true);
        Ours ours;
        readOurs(ours, m_dir / "native.tif", true);
        EXPECT_EQ(ours.bmp.pixelFormat(), c.format);
    }
}

TEST_F(PeerFixtures, EveryPageOfMultiPageFile)
{
    const fs::path file = m_dir / "pages.tif";
    ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(m_dir / "rgb.ppm") + " " + quoted(m_dir / "grey.pgm") + " " +
                    quoted(m_dir / "bilevel.tif") + " -compress LZW " + quoted(file)));
    // The three sources become pages 0 to 2 in the order given: colour, grey and bilevel.
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        Ours ours;
        readOurs(ours, file, false, page);
        ASSERT_TRUE(ours.ok);
        // Each page's read must report all three images, whichever page was asked for.
        EXPECT_EQ(ours.params.tiffImageCount, 3);
        EXPECT_TRUE(closePixels(toRgba(ours.bmp), peerDecode(file, page), 0));
    }
}

// ---- the public sample sets -----------------------------------------------------------------

struct Sample {
    const char* path;   // below the sample folder
    int tolerance;
    // When set, tiff2rgba turns the sample into RGBA first and ImageMagick decodes that copy
    // instead of the original.
    bool viaRgba = false;   // ImageMagick leaves YCbCr unconverted: take libtiff's tiff2rgba
};

// Files this reader decodes; the peer's decoding is the reference.
const Sample kSamples[] = {
    {"libtiff/images/minisblack-1c-8b.tiff", 0},
    {"libtiff/images/minisblack-1c-16b.tiff", 1},
    {"libtiff/images/miniswhite-1c-1b.tiff", 0},
    {"libtiff/images/palette-1c-1b.tiff", 0},
    {"libtiff/images/palette-1c-4b.tiff", 0},
    {"libtiff/images/palette-1c-8b.tiff", 0},
    {"libtiff/images/rgb-3c-8b.tiff", 0},
    {"libtiff/images/rgb-3c-16b.tiff", 1},
    {"libtiff/images/lzw-single-strip.tiff", 0},
    {"libtiff/images/quad-lzw-compat.tiff", 0},
    {"libtiff/images/deflate-last-strip-extra-data.tiff", 0},
    {"libtiff/images/testfax4.tiff", 0},
    // testfax3_bug54_1dnoEOL.tif: this libtiff cannot decode it; its reference
    // rendering is checked below instead.
    {"libtiff/images/quad-tile.jpg.tiff", 2},
    {"libtiff/images/32bpp-None.tiff", 0},
    {"libtiff/images/ojpeg_chewey_subsamp21_multi_strip.tiff", 40, true},
    {"libtiff/images/test_two_ifds.tif", 0},
    {"libtiff/images/tiff_with_subifd_chain.tif", 0},
    {"libtiff/images/custom_dir_EXIF_GPS.tiff", 0},
    {"image-tiff/libtiffpic/cramps.tif", 0},
    {"image-tiff/libtiffpic/cramps-tile.tif", 0},
    {"image-tiff/libtiffpic/fax2d.tif", 0},
    {"image-tiff/libtiffpic/g3test.tif", 0},
    {"image-tiff/libtiffpic/jello.tif", 0},
    {"image-tiff/libtiffpic/jim___ah.tif", 0},
    {"image-tiff/libtiffpic/jim___cg.tif", 0},
    {"image-tiff/libtiffpic/jim___dg.tif", 0},
    {"image-tiff/libtiffpic/jim___gg.tif", 0},
    {"image-tiff/libtiffpic/quad-lzw.tif", 0},
    {"image-tiff/libtiffpic/quad-tile.tif", 0},
    {"image-tiff/libtiffpic/quad-jpeg.tif", 2},
    {"image-tiff/libtiffpic/strike.tif", 1},
    {"image-tiff/libtiffpic/oxford.tif", 0},
    {"image-tiff/libtiffpic/ycbcr-cat.tif", 2, true},
    {"image-tiff/libtiffpic/smallliz.tif", 40, true},   // libtiff upsamples its chroma without smoothing
    {"image-tiff/libtiffpic/ladoga.tif", 1},
    {"image-tiff/libtiffpic/dscf0013.tif", 2, true},
    {"image-tiff/libtiffpic/pc260001.tif", 2, true},
    {"image-tiff/images/tiled-oversize-gray-i8.tif", 0},
    {"image-tiff/images/tiled-rgb-u8.tif", 0},
    {"image-tiff/images/tiled-rect-rgb-u8.tif", 0},
    {"image-tiff/images/tiled-cmyk-i8.tif", 1},
    {"image-tiff/images/tiled-gray-i1.tif", 0},
    {"image-tiff/images/tiled-jpeg-rgb-u8.tif", 2},
    {"image-tiff/images/tiled-jpeg-ycbcr.tif", 2},
    {"image-tiff/images/planar-rgb-u8.tif", 0},
    {"image-tiff/images/cmyk-4c-8b.tiff", 1},
    {"image-tiff/images/issue_69_lzw.tiff", 1},
    {"image-tiff/images/issue_69_packbits.tiff", 1},
    {"image-tiff/images/no_rows_per_strip.tiff", 0},
    {"image-tiff/images/big_g4.tif", 0},
    {"image-tiff/images/fax4.tiff", 0},
    {"image-tiff/images/imagemagick_group4.tiff", 0},
    {"image-tiff/images/minisblack-1c-3b.tiff", 1},
    {"image-tiff/images/minisblack-1c-5b.tiff", 1},
    {"image-tiff/images/hpredict-1c-12b.tiff", 1},
    {"image-tiff/benches/kodim02-lzw.tif", 0},
    {"image-tiff/benches/Transparency-lzw.tif", 1},
};

TEST(TiffPeerSamples, PublicSamplesMatchPeer)
{
    REQUIRE_MAGICK();
    REQUIRE_SAMPLE_DIR(testdata() / "libtiff");
    ScratchDir scratch;
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.path);
        const fs::path file = testdata() / s.path;
        // A sample set may be present only in part, so a missing file is passed over rather than
        // failed.
        if (!fs::exists(file))
            continue;
        Rgba want;
        if (s.viaRgba) {
            if (!peer::peerPresent(haveProgram("tiff2rgba"), "tiff2rgba"))
                continue;
            const fs::path rgba = scratch / "rgba.tif";
            // The exit status of tiff2rgba is not checked; the empty-decode test below skips a
            // sample whose copy the peer cannot read.
            run("tiff2rgba " + quoted(file) + " " + quoted(rgba) + " 2>/dev/null");
            want = peerDecode(rgba);
        } else {
            want = peerDecode(file);
        }
        if (want.px.empty())
            continue;   // the peer itself refuses it
        Ours ours;
        readOurs(ours, file);
        // A failed read is reported without stopping the loop, so the remaining samples are still
        // checked.
        EXPECT_TRUE(ours.ok);
        if (ours.ok) {
            EXPECT_TRUE(closePixels(toRgba(ours.bmp), want, s.tolerance));
        }
    }
}

TEST(TiffPeerSamples, DepthSetLooksTheSame)
{
    // One picture at many depths and layouts: each against the peer.
    const fs::path dir = testdata() / "image-tiff" / "libtiffpic" / "depth";
    REQUIRE_MAGICK();
    REQUIRE_SAMPLE_DIR(dir);
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".tif")
            continue;
        // The two characters before ".tif" give the bit depth; e.g. a name ending "-16.tif" gives
        // 16.
        const int bits = std::atoi(name.substr(name.size() - 6, 2).c_str());
        if (bits > 16)
            continue;   // 24- and 32-bit integer samples are not read
        SCOPED_TRACE(name);
        Ours ours;
        readOurs(ours, e.path());
        ASSERT_TRUE(ours.ok);
        // More than 8 bits per sample allows 2 for rounding down to 8 bits; 8 bits or fewer allow
        // 1.
        EXPECT_TRUE(closePixels(toRgba(ours.bmp), peerDecode(e.path()), bits > 8 ? 2 : 1));
    }
}

TEST(TiffPeerSamples, ImageRsReferenceRenderings)
{
    const fs::path dir = testdata() / "image-rs";
    // The reference PNGs are the expected pixels here; no peer program runs, so only the sample
    // folder is required.
    REQUIRE_SAMPLE_DIR(dir / "reference" / "tiff" / "testsuite");
    // Not hpredict.tiff (its rendering keeps associated alpha premultiplied) nor
    // rgb-3c-16b.tiff (a 16-bit PNG, which the PNG helper takes as linear light).
    for (const char* name : {"fax4.tiff", "l1.tiff", "planar.tiff"}) {
        SCOPED_TRACE(name);
        Ours ours;
        readOurs(ours, dir / "images" / "tiff" / "testsuite" / name);
        ASSERT_TRUE(ours.ok);
        const Rgba want = readPng(dir / "reference" / "tiff" / "testsuite" / (std::string(name) + ".png"));
        EXPECT_TRUE(closePixels(toRgba(ours.bmp), want, 1));
    }
}

TEST(TiffPeerSamples, ReferenceRenderingsOfFaxFiles)
{
    // Upstream's references hold the same pixels re-encoded.
    const fs::path root = testdata() / "libtiff";
    REQUIRE_SAMPLE_DIR(root / "refs");
    const std::pair<const char*, const char*> pairs[] = {
        {"images/testfax4.tiff", "refs/o-testfax4.tiff"},
        {"images/testfax3_bug54_1dnoEOL.tif", "refs/o-testfax3_bug54_1dnoEOL.tiff"},
        {"images/deflate-last-strip-extra-data.tiff", "refs/o-deflate-last-strip-extra-data.tiff"},
    };
    // Both files are read by our reader and must decode to identical pixels, so a reading that
    // differs on either one of a pair fails.
    for (const auto& [image, ref] : pairs) {
        SCOPED_TRACE(image);
        Ours a, b;
        readOurs(a, root / image);
        readOurs(b, root / ref);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok);
        EXPECT_TRUE(samePixels(toRgba(a.bmp), toRgba(b.bmp)));
    }
}

}  // namespace
}  // namespace brimvale
