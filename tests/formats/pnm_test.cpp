/*
 * Checks the PNM reader and writer against byte strings built in place, hand-made netpbm samples
 * and ImageMagick. The helpers feed bytes through the shared support's readWith and writeChecked
 * into readPnmStream and writePnmStream. A test therefore hands over bytes and gets back an Image
 * plus the CodecParams the codec filled in. Reader tests cover plain/binary twins, header fields,
 * truncating sample scaling, the native 16-bit format and exact abort reasons. Writer tests cover
 * the header text, 16-bit expansion and a round trip through ImageMagick.
 */
#include "formats/pnm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_test_support.h"
#include "formats/detect.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Copies the string's bytes one for one; the result holds exactly s.size() bytes, with no
// terminator added.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Reads a PNM from memory; false when the reader aborted.
bool readPnm(const std::vector<uint8_t>& data, Image& bmp, CodecParams& params, bool paramsOnly = false)
{
    // With paramsOnly set, only the header is needed: HeaderFieldsAndFormats passes "P6 2 1
    // 255\n", which has no pixel bytes at all, and still expects success.
    return readWith(readPnmStream, data, bmp, params, paramsOnly);
}

bool readPnm(const std::vector<uint8_t>& data, Image& bmp)
{
    return readWith(readPnmStream, data, bmp);
}

std::vector<uint8_t> writePnm(Image& bmp, CodecParams& params)
{
    return writeChecked(writePnmStream, bmp, params);
}

fs::path pnmDir() { return testdata() / "handmade" / "pnm-netpbm"; }

}  // namespace

// Each case pairs a file with a reference that must decode to the same size and, as 24-bit RGB,
// differ by at most the tolerance. Plain/binary twins (P1/P4, P3/P6) must match exactly. The
// _to255 twins were rescaled by netpbm, where 50 of maxval 100 becomes 128, but 127 here.
TEST(PnmReader, TwinsGiveEqualPixels)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(pnmDir()), "no sample folder");
    // One RGB reference stands for two files: the header with comment lines, which must be parsed
    // past, and the multi-image stream, whose decoded picture must equal that single image.
    const fs::path rgb = testdata() / "handmade" / "pcx-netpbm" / "rgb.ppm";
    // (file, reference, largest difference): netpbm rounds rescaled samples
    // where the reader truncates, so rescaled twins may differ by one.
    const struct {
        fs::path file, reference;
        int tolerance;
    } cases[] = {
        {pnmDir() / "bw_61x45_P1.pbm", pnmDir() / "bw_61x45_P4.pbm", 0},
        {pnmDir() / "rgb_maxval1023_P3.ppm", pnmDir() / "rgb_maxval1023_P6.ppm", 0},
        {pnmDir() / "rgb_maxval1023_P6.ppm", pnmDir() / "rgb_maxval1023_P6_to255.ppm", 1},
        {pnmDir() / "rgb_maxval15_P6.ppm", pnmDir() / "rgb_maxval15_P6_to255.ppm", 1},
        {pnmDir() / "gray_maxval100_P5.pgm", pnmDir() / "gray_maxval100_P5_to255.pgm", 1},
        {pnmDir() / "gray_maxval1_P5.pgm", pnmDir() / "gray_maxval1_P5_to255.pgm", 0},
        {pnmDir() / "gray_maxval65535_P2.pgm", pnmDir() / "gray_maxval65535_P2_to255.pgm", 1},
        {pnmDir() / "rgb_header_comments_P6.ppm", rgb, 0},
        {pnmDir() / "multi_image_stream_ppm_pgm_pbm.pnm", rgb, 0},
        {testdata() / "pillow" / "hopper_8bit_plain.ppm", testdata() / "pillow" / "hopper_8bit.ppm", 0},
        {testdata() / "pillow" / "hopper_1bit_plain.pbm", testdata() / "pillow" / "hopper_1bit.pbm", 0},
        {testdata() / "pillow" / "hopper_16bit_plain.pgm", testdata() / "pillow" / "hopper_16bit.pgm", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        Image a, b;
        ASSERT_TRUE(readPnm(readBytes(c.file), a));
        ASSERT_TRUE(readPnm(readBytes(c.reference), b));
        EXPECT_EQ(a.width(), b.width());
        EXPECT_EQ(a.height(), b.height());
        // Comparing rgbBytes makes bilevel, grey and 16-bit twins comparable byte for byte,
        // whatever pixel format each read produced.
        EXPECT_LE(maxDifference(rgbBytes(a), rgbBytes(b)), c.tolerance);
    }
}

TEST(PnmReader, HeaderFieldsAndFormats)
{
    Image bmp;
    CodecParams params;
    // Both comment lines, with and without a space after '#', come back without the marker and
    // leading space. The second raster row "010" has no separators, since each plain-bitmap sample
    // is one digit.
    ASSERT_TRUE(readPnm(bytesOf("P1\n# made by hand\n#second\n3 2\n1 0 1\n010"), bmp, params));
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(params.bitsPerSample, 1);
    EXPECT_EQ(params.samplesPerPixel, 1);
    EXPECT_EQ(params.pnmComments, (std::vector<std::string>{"made by hand", "second"}));
    // 1 = black in the file, 1 = white in PixelFormat::bw1; padding bits stay clear.
    EXPECT_EQ(bmp.row(0)[0], 0x40);
    // Row 1 "010" inverts to white, black, white: bits 101 at the top of the byte, 0xA0. Row 0 "1
    // 0 1" gives 010, 0x40.
    EXPECT_EQ(bmp.row(1)[0], 0xA0);

    // Fresh params, so nothing left from the P1 read can satisfy the checks below.
    params = CodecParams();
    ASSERT_TRUE(readPnm(bytesOf("P6 2 1 255\n"), bmp, params, true));
    EXPECT_EQ(params.width, 2);
    EXPECT_EQ(params.height, 1);
    EXPECT_EQ(params.samplesPerPixel, 3);
    EXPECT_EQ(params.bitsPerSample, 8);
}

TEST(PnmReader, ScalesSamplesByTruncation)
{
    Image bmp;
    // 50 * 255 / 100 = 127.5 -> 127
    ASSERT_TRUE(readPnm(bytesOf("P2 3 1 100\n0 50 100\n"), bmp));
    // Grey samples come back as three equal RGB bytes; 100 of maxval 100 maps to 255 exactly.
    EXPECT_EQ(rgbBytes(bmp), (std::vector<uint8_t>{0, 0, 0, 127, 127, 127, 255, 255, 255}));

    // 0x80FF = 33023 -> 33023 * 255 / 65535 = 128.49 -> 128; 0x00FF -> 0.99 -> 0
    std::vector<uint8_t> wide = bytesOf("P5 2 1 65535\n");
    // Above maxval 255 each binary sample is two bytes, most significant first, so these form
    // 0x80FF and 0x00FF.
    wide.insert(wide.end(), {0x80, 0xFF, 0x00, 0xFF});
    ASSERT_TRUE(readPnm(wide, bmp));
    EXPECT_EQ(rgbBytes(bmp), (std::vector<uint8_t>{128, 128, 128, 0, 0, 0}));

    CodecParams native;
    native.nativePixelFormat = true;
    ASSERT_TRUE(readPnm(wide, bmp, native));
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::grey16);
    // grey16 rows hold each sample low byte first, so the reader swaps the file's byte order;
    // reassembling gives 0x80FF back.
    EXPECT_EQ(bmp.row(0)[0] | bmp.row(0)[1] << 8, 0x80FF);
    EXPECT_EQ(native.bitsPerSample, 16);
}

TEST(PnmReader, BadFilesAbort)
{
    // Each entry must make the reader abort: magic P7, maxval 0 and 70000, zero and negative
    // widths, binary data cut short, a 60000 x 60000 claim backed by one byte, a letter among
    // plain samples, the digit 2 in a plain bitmap, and no input.
    const std::vector<std::vector<uint8_t>> bad = {
        bytesOf("P7 1 1 255\n\0"),
        bytesOf("P6 1 1 0\n\0\0\0"),
        bytesOf("P6 1 1 70000\n\0\0\0\0\0\0"),
        bytesOf("P5 0 1 255\n"),
        bytesOf("P5 -1 1 255\n"),
        bytesOf("P6 3 3 255\nabc"),                        // cut short
        bytesOf("P5 60000 60000 255\n\1"),                 // huge claim, one byte
        bytesOf("P3 1 1 255\n1 2 x"),
        bytesOf("P1 2 1\n0 2"),
        bytesOf(""),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        Image bmp;
        EXPECT_FALSE(readPnm(bad[i], bmp));
    }
    // Runs only when the optional sample is present.
    if (fs::exists(testdata() / "pillow" / "negative_size.ppm")) {
        Image bmp;
        EXPECT_FALSE(readPnm(readBytes(testdata() / "pillow" / "negative_size.ppm"), bmp));
    }
}

// pnmHeaderTest answers from the header alone. A comment may precede the magic and bitmaps (P1,
// P4) need no maxval, while a missing or non-numeric height, a zero width, P7 or a foreign
// signature is refused.
TEST(PnmReader, HeaderTest)
{
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"P6 3 2 255\n", true},
        {"P1\n# c\n4 4", true},
        {"#lead\nP4 8 1\n", true},
        {"P7 3 2 255", false},
        {"P6 0 2 255", false},
        {"P6 3", false},
        {"P6 3 x", false},
        {"BM6", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string s = c.text;
        MemoryInStream in(s.data(), s.size());
        EXPECT_EQ(pnmHeaderTest(in), c.ok);
    }
}

TEST(PnmWriter, GreyHeaderWithComment)
{
    Image bmp;
    ASSERT_TRUE(bmp.allocate(3, 2, PixelFormat::grey8));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            bmp.row(y)[x] = uint8_t(10 * x + y);
    CodecParams params;
    params.bitsPerSample = 8;
    params.samplesPerPixel = 1;
    params.pnmComments = {"hello"};
    const std::vector<uint8_t> out = writePnm(bmp, params);
    // After the magic comes a space and a line break, then one comment line per entry, then width,
    // height and maxval on one line and a single newline before the raster.
    const std::string head = "P5 \n# hello\n3 2 255\n";
    ASSERT_EQ(out.size(), head.size() + 6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + long(head.size())), head);
    // Samples were 10 * x + y, written row by row without padding: 0, 10, 20, then 1, 11, 21.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(head.size()), out.end()),
              (std::vector<uint8_t>{0, 10, 20, 1, 11, 21}));
}

TEST(PnmWriter, SixteenBitSamplesRepeatTheByte)
{
    Image bmp;
    ASSERT_TRUE(bmp.allocate(1, 1, PixelFormat::rgb24));
    bmp.row(0)[0] = 0x03;   // blue
    bmp.row(0)[1] = 0x02;
    bmp.row(0)[2] = 0x81;   // red
    CodecParams params;
    params.bitsPerSample = 16;
    params.samplesPerPixel = 3;
    // Asking for 16 bits from 8-bit data makes each sample a big-endian word with its byte
    // repeated: 0x81 becomes 0x8181 = 0x81 * 257, and 0xFF becomes 0xFFFF.
    const std::vector<uint8_t> out = writePnm(bmp, params);
    const std::string head = "P6 1 1 65535\n";
    // Three 16-bit samples in red, green, blue order, whereas the rgb24 row stores blue first.
    ASSERT_EQ(out.size(), head.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(head.size()), out.end()),
              (std::vector<uint8_t>{0x81, 0x81, 0x02, 0x02, 0x03, 0x03}));
}

TEST(PnmWriter, PeerReadsOurFiles)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kConvert), "no ImageMagick");
    ScratchDir dir;
    Image colour;
    makePattern(colour, 37, 23);
    Image bits;
    ASSERT_TRUE(bits.allocate(13, 5, PixelFormat::bw1));
    // Zeroed first, so unset pixels and the padding bits of each 13-pixel (two-byte) row are
    // clear.
    bits.fill(0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x)
            if ((x + y) % 3 == 0)
                bits.row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));

    const struct {
        Image* picture;
        int bits, samples;
        const char* name;
    } cases[] = {
        {&colour, 8, 3, "c.ppm"},
        {&colour, 16, 3, "w.ppm"},
        {&colour, 8, 1, "g.pgm"},
        {&bits, 1, 1, "b.pbm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        params.bitsPerSample = c.bits;
        params.samplesPerPixel = c.samples;
        params.pnmComments = {"written by a test"};
        const fs::path file = dir / c.name;
        writeBytes(file, writePnm(*c.picture, params));
        std::vector<uint8_t> peer;
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(file) + " -depth 8 rgb:-", &peer));
        Image expected;
        expected.assign(*c.picture);
        // For the grey case the writer reduced colour to grey, so the expectation gets the same
        // conversion. The 16-bit file must come back exact, since each word repeats its byte.
        if (c.bits == 8 && c.samples == 1)
            expected.setPixelFormat(PixelFormat::grey8);
        EXPECT_EQ(maxDifference(peer, rgbBytes(expected)), 0);
    }
}

TEST(PnmReader, DetectedByContent)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(pnmDir()), "no sample folder");
    for (const auto& e : fs::directory_iterator(pnmDir())) {
        SCOPED_TRACE(e.path().filename().string());
        const std::vector<uint8_t> data = readBytes(e.path());
        MemoryInStream in(data.data(), data.size());
        EXPECT_EQ(detectStreamType(in), FileType::pnm);
    }
}

// A damaged file names what is wrong and where.
TEST(PnmReader, FailureReasons)
{
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    // A truncation is reported at the offset where input ran out. "P6\n4 " is 5 bytes; "P5 2 2
    // 255\nabc" is an 11-byte header plus 3 bytes, hence byte 14. Rows in messages count from 1.
    const Case cases[] = {
        {"empty", "", "truncated at byte 0"},
        {"height missing", "P6\n4 ", "truncated at byte 5"},
        {"arbitrary map", "P7\nWIDTH 1\n", "unsupported magic P7 (arbitrary map)"},
        {"no magic", "Q6 1 1 255\n", "invalid magic number (not P1 to P6)"},
        {"height is a word", "P6 4 x 255\n", "invalid height (not a number)"},
        {"zero width", "P5 0 2 255\n", "invalid width 0"},
        {"maximum too large", "P5 2 2 70000\n", "invalid maximum value 70000"},
        {"binary rows cut", "P5 2 2 255\nabc", "truncated at byte 14"},
        {"text rows cut", "P2 2 2 255\n1 2 3", "truncated at byte 16"},
        {"text sample is a word", "P2 2 1 255\n1 x", "invalid sample in row 1 (not a number)"},
        {"bitmap digit 2", "P1 2 1\n0 2", "invalid sample in row 1 (not 0 or 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = bytesOf(c.text);
        Decoded d;
        decodeInto(d, readPnmStream, data, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_TRUE(aborting);
        EXPECT_EQ(status.reason, c.reason);
    }
    // An output that accepts no byte makes the first write fail, which the writer must report as
    // "write failed".
    LimitedOut disk(0);   // a full disk
    Image bmp(3, 2, PixelFormat::rgb24);
    CodecParams params;
    EXPECT_EQ(writeFailure(writePnmStream, disk, bmp, params), "write failed");
}
