/*
 * Tests the Targa reader and writer against sample folders from several sources, against output of
 * outside programs, and against hand-built headers and damaged bytes. Pictures are compared as
 * red, green, blue, alpha bytes through rgbaOf, which zeroes the colour of fully transparent
 * pixels so readers differing only there still match. Tests needing sample folders or outside
 * programs first call BRIMVALE_REQUIRE_PEER with that condition and a reason. Writer tests check
 * header and extension bytes at fixed offsets, then read their own output back.
 */
#include "formats/tga.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "formats/detect.h"
#include "formats/png.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// The overload taking params lets a test see what the reader filled in, e.g. the gamma read back
// from the extension area.
bool readTga(const std::vector<uint8_t>& data, Image& bmp, CodecParams& params)
{
    return readWith(readTgaStream, data, bmp, params);
}

bool readTga(const std::vector<uint8_t>& data, Image& bmp)
{
    return readWith(readTgaStream, data, bmp);
}

std::vector<uint8_t> writeTga(Image& bmp, CodecParams& params)
{
    return writeChecked(writeTgaStream, bmp, params);
}

// Red, green, blue, alpha bytes; pixels with alpha 0 read as all zero, as
// their colour is of no account.
std::vector<uint8_t> rgbaOf(const Image& picture)
{
    // Converting a copy to rgb24 gives one byte layout whatever the source format, 1-bit, palette
    // or grey; alpha is still read from picture itself.
    Image copy;
    copy.assign(picture);
    copy.setPixelFormat(PixelFormat::rgb24);
    std::vector<uint8_t> out;
    for (int y = 0; y < copy.height(); ++y) {
        const uint8_t* p = copy.row(y);
        for (int x = 0; x < copy.width(); ++x) {
            const uint8_t a = picture.hasAlpha() ? picture.alphaAt(x, y) : 255;
            // Each pixel's three bytes are taken in the order 2, 1, 0 to give red, green, blue,
            // then alpha.
            for (uint8_t v : {p[3 * x + 2], p[3 * x + 1], p[3 * x], a})
                out.push_back(a ? v : 0);
        }
    }
    return out;
}

bool readPng(const fs::path& file, Image& bmp)
{
    return readWith(readPngStream, readBytes(file), bmp);
}

fs::path conformance() { return testdata() / "tga-conformance"; }

}  // namespace

TEST(TgaReader, ConformanceSuiteMatchesGoldenPictures)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(conformance()), "no sample folder");
    // Each sample maps to its golden PNG; several encodings, raw or run-length, colour-mapped or
    // true colour, share one golden picture, so all must decode to the same pixels.
    const std::pair<const char*, const char*> pairs[] = {
        {"cbw8.tga", "bw.png"},
        {"ubw8.tga", "bw.png"},
        {"ccm8.tga", "color.png"},
        {"ucm8.tga", "color.png"},
        {"ctc16.tga", "color.png"},
        {"utc16.tga", "color.png"},
        {"ctc24.tga", "color.png"},
        {"utc24.tga", "color.png"},
        {"ctc32.tga", "color.png"},
        {"utc32.tga", "color.png"},
        {"monochrome16_top_left.tga", "monochrome16.png"},
        {"monochrome16_top_left_rle.tga", "monochrome16.png"},
        {"monochrome8_bottom_left.tga", "monochrome8.png"},
        {"monochrome8_bottom_left_rle.tga", "monochrome8.png"},
        {"rgb24_bottom_left_rle.tga", "rgb24.0.png"},
        {"rgb24_top_left.tga", "rgb24.0.png"},
        {"rgb24_top_left_colormap.tga", "rgb24.1.png"},
        {"rgb32_bottom_left.tga", "rgb32.0.png"},
        {"rgb32_top_left_rle.tga", "rgb32.0.png"},
        {"rgb32_top_left_rle_colormap.tga", "rgb32.1.png"},
    };
    for (const auto& [file, golden] : pairs) {
        SCOPED_TRACE(file);
        Image ours, expected;
        ASSERT_TRUE(readTga(readBytes(conformance() / file), ours));
        ASSERT_TRUE(readPng(conformance() / golden, expected));
        EXPECT_EQ(ours.width(), expected.width());
        EXPECT_EQ(ours.height(), expected.height());
        // Zero difference: every byte must match.
        EXPECT_EQ(maxDifference(rgbaOf(ours), rgbaOf(expected)), 0);
    }
}

TEST(TgaReader, SecondSuiteMatchesItsReferences)
{
    const fs::path refs = testdata() / "image-rs" / "reference" / "tga" / "testsuite";
    const fs::path images = testdata() / "image-rs" / "images" / "tga" / "testsuite";
    BRIMVALE_REQUIRE_PEER(fs::exists(refs), "no sample folder");
    int compared = 0;
    // This suite widens 5-bit channels by rounding v * 255 / 31 where the reader
    // repeats the top bits, so they may differ by one; and it keeps the all-zero
    // alpha of utc32.tga that the first suite's golden picture shows opaque.
    for (const auto& e : fs::directory_iterator(refs)) {
        const fs::path source = images / e.path().stem();   // "x.tga.png" -> "x.tga"
        if (source.filename() == "utc32.tga")
            continue;
        SCOPED_TRACE(source.filename().string());
        Image ours, expected;
        ASSERT_TRUE(readTga(readBytes(source), ours));
        ASSERT_TRUE(readPng(e.path(), expected));
        EXPECT_LE(maxDifference(rgbaOf(ours), rgbaOf(expected)), 1);
        ++compared;
    }
    // At least 13 references must have been compared, so an empty or thinned folder cannot pass
    // without checking anything.
    EXPECT_GE(compared, 13);
}

TEST(TgaReader, OriginsAndRunsMatchPillow)
{
    const fs::path dir = testdata() / "pillow";
    BRIMVALE_REQUIRE_PEER(fs::exists(dir / "rgb32rle.tga") && haveProgram(kPython), "no sample folder or no Pillow");
    for (const char* file : {"rgb32rle.tga", "rgb32rle_top_right.tga", "rgb32rle_bottom_right.tga",
                             "cross_scan_line.tga", "200x32_p_bl_raw_origin.tga", "tga_id_field.tga", "la.tga"}) {
        SCOPED_TRACE(file);
        Image ours;
        ASSERT_TRUE(readTga(readBytes(dir / file), ours));
        std::vector<uint8_t> peer;
        // The peer writes the file's pixels as raw RGBA bytes to standard output, collected into
        // peer.
        ASSERT_TRUE(run(std::string(kPython) +
                            " -c \"import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                            quoted(dir / file),
                        &peer));
        // The peer's transparent pixels get their colour cleared, as rgbaOf does to ours; the
        // bound i + 3 < size never reads past a partial last pixel.
        for (size_t i = 0; i + 3 < peer.size(); i += 4)
            if (peer[i + 3] == 0)
                peer[i] = peer[i + 1] = peer[i + 2] = 0;
        EXPECT_EQ(maxDifference(rgbaOf(ours), peer), 0);
    }
    const fs::path gd = testdata() / "libgd" / "tga";
    // Optional: when this folder has its reference, both the raw and the run-length files must
    // equal it exactly.
    if (fs::exists(gd / "tga_read_rgb.png")) {
        Image expected;
        ASSERT_TRUE(readPng(gd / "tga_read_rgb.png", expected));
        for (const char* file : {"tga_read_rgb.tga", "tga_read_rgb_rle.tga"}) {
            SCOPED_TRACE(file);
            Image ours;
            ASSERT_TRUE(readTga(readBytes(gd / file), ours));
            EXPECT_EQ(rgbaOf(ours), rgbaOf(expected));
        }
    }
}

TEST(TgaReader, BadFilesAbort)
{
    std::vector<fs::path> bad;
    // Files come from three folders; the regression folder's files are added only when it exists.
    for (const char* f : {"bug00247.tga", "bug00247a.tga", "colormap_bits_stack_oob.tga", "heap_overflow_1.tga", "heap_overflow_2.tga"})
        bad.push_back(testdata() / "libgd" / "tga" / f);
    for (const char* f : {"cross_scan_line_truncated.tga", "p_8.tga"})
        bad.push_back(testdata() / "pillow" / f);
    const fs::path regression = testdata() / "image-rs" / "regression" / "tga";
    if (fs::exists(regression))
        for (const auto& e : fs::directory_iterator(regression))
            bad.push_back(e.path());
    // Presence is checked only for the first path.
    BRIMVALE_REQUIRE_PEER(fs::exists(bad.front()), "no sample folder");
    for (const fs::path& file : bad) {
        SCOPED_TRACE(file.string());
        Image bmp;
        EXPECT_FALSE(readTga(readBytes(file), bmp));
    }
    // These hurt another decoder but are well-formed (bug00248: 199 pixels in
    // exactly the packets the data holds); they must only not crash.
    Image bmp;
    for (const char* f : {"heap_overflow.tga", "bug00248.tga", "bug00248a.tga"})
        readTga(readBytes(testdata() / "libgd" / "tga" / f), bmp);

    // A tiny file claiming 65535 x 65535 raw pixels.
    std::vector<uint8_t> huge = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 24, 0x20, 1, 2, 3};
    // Only three bytes follow the 18-byte header, far short of such a picture, so the read must
    // fail.
    EXPECT_FALSE(readTga(huge, bmp));
    // Byte 2 is the image type; 10, as the writer test shows, is run-length true colour, so the
    // same claimed size is tried in packet form.
    huge[2] = 10;
    EXPECT_FALSE(readTga(huge, bmp));
}

TEST(TgaReader, HeaderTest)
{
    // Each case fills only colour map type, image type, pixel depth and size of an 18-byte header
    // with no data after it; the rejected ones are types 4 and 0, map type 2, depth 12, and zero
    // width or height.
    const struct {
        uint8_t mapType, type, depth;
        uint16_t width, height;
        bool ok;
    } cases[] = {
        {0, 2, 24, 4, 4, true},   {1, 1, 8, 4, 4, true},    {0, 11, 8, 4, 4, true},
        {0, 3, 1, 4, 4, true},    {0, 4, 24, 4, 4, false},  {0, 0, 24, 4, 4, false},
        {2, 2, 24, 4, 4, false},  {0, 2, 12, 4, 4, false},  {0, 2, 24, 0, 4, false},
        {0, 2, 24, 4, 0, false},
    };
    for (const auto& c : cases) {
        // The trace label packs type and depth, e.g. 2024 for type 2 at 24 bits.
        SCOPED_TRACE(int(c.type) * 1000 + c.depth);
        // Width and height are split low byte first, at offsets 12 and 14.
        const uint8_t h[18] = {0, c.mapType, c.type, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               uint8_t(c.width), uint8_t(c.width >> 8), uint8_t(c.height), uint8_t(c.height >> 8),
                               c.depth, 0};
        MemoryInStream in(h, sizeof h);
        EXPECT_EQ(tgaHeaderTest(in), c.ok);
    }
}

TEST(TgaWriter, DefaultTwentyFourBitLayout)
{
    Image bmp;
    makePattern(bmp, 9, 4);
    CodecParams params;
    // A fixed time lets the date fields below be checked against the same moment the writer used.
    params.tgaDate = std::time(nullptr);
    const std::vector<uint8_t> out = writeTga(bmp, params);
    // 18 bytes of header, 495 of extension area and 26 of footer, so a file no larger than their
    // sum would hold no pixels.
    ASSERT_GT(out.size(), 18u + 495 + 26);
    EXPECT_EQ(out[0], 1);      // ID length: the zero byte alone
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 10);     // run-length true colour
    EXPECT_EQ(out[16], 24);
    // Bit 5 of the descriptor set: rows are stored top first.
    EXPECT_EQ(out[17], 0x20);
    EXPECT_EQ(out[18], 0);
    // The last 26 bytes are the footer: the extension area offset in its first four bytes, the
    // signature from byte 8 on.
    const size_t footer = out.size() - 26;
    EXPECT_EQ(std::string(out.begin() + long(footer) + 8, out.end()), std::string("TRUEVISION-XFILE.\0", 18));
    // The 32-bit offset is read as two little-endian 16-bit halves, low half first.
    const size_t ext = le16At(out, footer) | size_t(le16At(out, footer + 2)) << 16;
    // The extension area ends where the footer starts, and its first field repeats its size, 495.
    ASSERT_EQ(ext + 495, footer);
    EXPECT_EQ(le16At(out, ext), 495);
    std::tm today{};
    const std::time_t now = params.tgaDate;
    localtime_r(&now, &today);
    // Month, day and year are 16-bit fields at 367, 369 and 371 of the extension area.
    EXPECT_EQ(le16At(out, ext + 367), today.tm_mon + 1);
    EXPECT_EQ(le16At(out, ext + 369), today.tm_mday);
    EXPECT_EQ(le16At(out, ext + 371), today.tm_year + 1900);
    // 474 and 476 give a 10000:10000 pixel ratio; 478 and 480 give gamma as 22000 / 10000 = 2.2,
    // which the reader returns as tgaGamma.
    EXPECT_EQ(le16At(out, ext + 474), 10000);
    EXPECT_EQ(le16At(out, ext + 476), 10000);
    EXPECT_EQ(le16At(out, ext + 478), 22000);
    EXPECT_EQ(le16At(out, ext + 480), 10000);

    Image back;
    CodecParams read;
    ASSERT_TRUE(readTga(out, back, read));
    EXPECT_EQ(rgbaOf(back), rgbaOf(bmp));
    EXPECT_DOUBLE_EQ(read.tgaGamma, 2.2);
}

TEST(TgaWriter, AlphaGivesThirtyTwoBits)
{
    Image bmp;
    makePattern(bmp, 5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            bmp.setAlphaAt(x, y, uint8_t(40 * x + y));
    CodecParams params;
    // Four samples ask for the alpha channel to be written.
    params.samplesPerPixel = 4;
    const std::vector<uint8_t> out = writeTga(bmp, params);
    // With alpha the writer uses type 2 at 32 bits, descriptor 0x28 being top-first rows plus 8
    // alpha bits, and reports in params that it did not compress.
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(out[16], 32);
    EXPECT_EQ(out[17], 0x28);
    EXPECT_FALSE(params.tgaCompressed);
    Image back;
    ASSERT_TRUE(readTga(out, back));
    ASSERT_TRUE(back.hasAlpha());
    EXPECT_EQ(rgbaOf(back), rgbaOf(bmp));
}

TEST(TgaWriter, OneAndFourBitsReadBack)
{
    Image bits;
    ASSERT_TRUE(bits.allocate(11, 3, PixelFormat::bw1));
    bits.fill(0);
    // With 11 pixels a row spans two bytes, the second only partly used: 0xA5 patterns the first
    // eight pixels of row 1, and 0xE0 sets the last three pixels, 8 to 10, of row 2.
    bits.row(1)[0] = 0xA5;
    bits.row(2)[1] = 0xE0;
    CodecParams params;
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    std::vector<uint8_t> out = writeTga(bits, params);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[16], 1);
    Image back;
    ASSERT_TRUE(readTga(out, back));
    ASSERT_EQ(back.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(rgbaOf(back), rgbaOf(bits));

    // Four colours survive 16-colour quantization unchanged.
    Image four;
    ASSERT_TRUE(four.allocate(7, 2, PixelFormat::rgb24));
    // The colours cycle by (x + y) % 4, so each row and each column holds several of them.
    const Rgb colours[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 80, 120}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 7; ++x)
            std::memcpy(four.row(y) + 3 * x, &colours[(x + y) % 4], 3);
    params = CodecParams();
    params.bitsPerSample = 4;
    params.samplesPerPixel = 1;
    out = writeTga(four, params);
    // Colour-mapped output: map type 1, image type 1, a 16-entry map (16-bit count at byte 5), and
    // 4 bits per index.
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(le16At(out, 5), 16);
    EXPECT_EQ(out[16], 4);
    ASSERT_TRUE(readTga(out, back));
    EXPECT_EQ(rgbaOf(back), rgbaOf(four));
}

TEST(TgaWriter, PeerReadsOurFiles)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kConvert), "no ImageMagick");
    ScratchDir dir;
    Image picture;
    makePattern(picture, 37, 21);
    const struct {
        int bits, samples;
        bool compressed, grey;
    } cases[] = {
        {8, 3, true, false}, {8, 3, false, false}, {8, 1, true, false},
        {8, 1, false, true}, {8, 1, true, true},
    };
    // n numbers both the files and the trace, one per case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        CodecParams params;
        params.bitsPerSample = c.bits;
        params.samplesPerPixel = c.samples;
        params.tgaCompressed = c.compressed;
        params.tgaGrayLevel = c.grey;
        params.tgaImageId = "test";
        const std::vector<uint8_t> data = writeTga(picture, params);
        const fs::path file = dir / ("t" + std::to_string(n++) + ".tga");
        writeBytes(file, data);
        Image ours;
        ASSERT_TRUE(readTga(data, ours));
        std::vector<uint8_t> peer;
        // The peer decodes each file to raw 8-bit RGB, which must equal our own reading byte for
        // byte.
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(file) + " -depth 8 rgb:-", &peer));
        Image rgb;
        rgb.assign(ours);
        rgb.setPixelFormat(PixelFormat::rgb24);
        EXPECT_EQ(maxDifference(peer, rgbBytes(rgb)), 0);
        // Only the 24-bit cases are compared with the source; the one-sample cases go through a
        // palette or grey and are checked against the peer only.
        if (c.bits == 8 && c.samples == 3) {
            EXPECT_EQ(maxDifference(rgbBytes(rgb), rgbBytes(picture)), 0);
        }
    }
}

TEST(TgaReader, DetectedByContent)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(conformance()), "no sample folder");
    for (const auto& e : fs::directory_iterator(conformance())) {
        if (e.path().extension() != ".tga")
            continue;
        SCOPED_TRACE(e.path().filename().string());
        const std::vector<uint8_t> data = readBytes(e.path());
        MemoryInStream in(data.data(), data.size());
        EXPECT_EQ(detectStreamType(in), FileType::tga);
    }
}

// A damaged file names what is wrong and where.
TEST(TgaReader, FailureReasons)
{
    Image pic;
    makePattern(pic, 6, 4);
    CodecParams raw;
    raw.tgaCompressed = false;
    // With 6 pixels of 3 bytes, each raw row is 18 bytes.
    const std::vector<uint8_t> rgb = writeWith(writeTgaStream, pic, raw);   // id "\0", then 4 rows of 18 bytes
    CodecParams packed;
    packed.tgaCompressed = true;
    const std::vector<uint8_t> rle = writeWith(writeTgaStream, pic, packed);
    CodecParams eight;
    eight.samplesPerPixel = 1;
    eight.bitsPerSample = 8;
    eight.tgaCompressed = false;
    const std::vector<uint8_t> mapped = writeWith(writeTgaStream, pic, eight);
    ASSERT_EQ(mapped[1], 1);
    // Pixel data begins at 19: the 18-byte header, then the one-byte id.
    const size_t data = 18 + 1;   // header and the one-byte image id

    // A run packet of 3 pixels where one is left: it runs past the last row.
    std::vector<uint8_t> overrun = cut(rle, data);
    overrun[12] = 1;   // 1 x 1
    overrun[14] = 1;
    overrun[15] = 0;
    overrun.insert(overrun.end(), {0x82, 1, 2, 3});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"header cut", cut(rgb, 10), "truncated at byte 10"},
        {"image type 4", with(rgb, 2, {4}), "invalid image type 4"},
        {"colour map type 2", with(rgb, 1, {2}), "invalid colour map type 2"},
        {"zero height", with(rgb, 14, {0, 0}), "invalid size 6 x 0"},
        {"depth 12", with(rgb, 16, {12}), "invalid pixel depth 12"},
        {"colour-mapped without a map", with(rgb, 2, {1}), "invalid colour map type 0 for a colour-mapped image"},
        {"8-bit true colour", with(rgb, 16, {8}), "unsupported 8 bits per pixel in image type 2"},
        {"map entries of 12 bits", with(mapped, 7, {12}), "invalid colour map entry size 12"},
        {"image id cut", cut(with(rgb, 0, {200}), 60), "truncated at byte 60"},
        {"raw rows cut", cut(rgb, data + 40), nullptr},
        {"run-length rows cut", cut(rle, data + 10), nullptr},
        {"packet past the last row", overrun, "invalid run-length packet running 2 pixels past the last row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        decodeInto(d, readTgaStream, c.bytes, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_TRUE(aborting);
        // A null reason means a plain cut at the end of the data, named by the full length, e.g.
        // "truncated at byte 59" for raw rows cut at 19 + 40.
        EXPECT_EQ(status.reason, c.reason ? std::string(c.reason) : "truncated at byte " + std::to_string(c.bytes.size()));
    }

    // A limit of zero bytes makes the very first write fail.
    LimitedOut disk(0);   // a full disk
    EXPECT_EQ(writeFailure(writeTgaStream, disk, pic, raw), "write failed");
}
