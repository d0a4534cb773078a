/*
 * These tests check the WBMP reader, writer and content test. Decoded samples are compared with
 * PBM twins, and a small PBM reader turns each twin into RGBA. Damaged samples and hand-built
 * headers must abort, giving the expected error and reason. Pictures the writer produces must have
 * the right header bytes and size, and must read back, and through ImageMagick when it is
 * installed, to the thresholded pixels.
 */
#include "formats/wbmp.h"

#include <gtest/gtest.h>

#include <cctype>

#include "format_test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

const fs::path kHandmade = testdata() / "handmade" / "wbmp";

// A PBM (plain P1 or raw P4) as RGBA; in PBM 1 is black.
Rgba readPbm(const fs::path& p)
{
    const std::vector<uint8_t> b = readBytes(p);
    // Starts past the two-byte "P1"/"P4" magic checked below.
    size_t i = 2;
    // Skips whitespace and any '#' comment running to the end of its line, then reads decimal
    // digits. It returns 0 when no digits follow.
    auto number = [&]() {
        for (;;) {
            while (i < b.size() && std::isspace(b[i]))
                ++i;
            if (i < b.size() && b[i] == '#') {
                while (i < b.size() && b[i] != '\n')
                    ++i;
                continue;
            }
            break;
        }
        int v = 0;
        while (i < b.size() && std::isdigit(b[i]))
            v = v * 10 + (b[i++] - '0');
        return v;
    };
    Rgba out;
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '1' && b[1] != '4'))
        return out;
    const bool raw = b[1] == '4';
    out.width = number();
    out.height = number();
    out.px.resize(size_t(out.width) * size_t(out.height) * 4);
    // Raw data begins just after the one whitespace byte that follows the height, so that byte is
    // stepped over here.
    ++i;   // the single blank after the header
    // Each raw row is padded to whole bytes. A width of 10 gives 2 bytes.
    const size_t rowBytes = (size_t(out.width) + 7) / 8;
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            bool black;
            if (raw) {
                const size_t at = i + size_t(y) * rowBytes + size_t(x) / 8;
                // The leftmost pixel is the most significant bit. Bytes past the end of the file
                // count as white.
                black = at < b.size() && (b[at] & (0x80 >> (x % 8)));
            } else {
                // In the plain form, every byte that is not a '0' or '1' digit is skipped, and
                // each digit is one pixel.
                while (i < b.size() && b[i] != '0' && b[i] != '1')
                    ++i;
                black = i < b.size() && b[i++] == '1';
            }
            uint8_t* d = out.px.data() + (size_t(y) * size_t(out.width) + size_t(x)) * 4;
            d[0] = d[1] = d[2] = black ? 0 : 255;
            d[3] = 255;
        }
    return out;
}

// Runs the writer into memory with default params. It reports the writer's abort flag through
// abortedOut when asked, and returns whatever bytes were written, even after an abort.
std::vector<uint8_t> writeWbmp(Image& bmp, bool* abortedOut = nullptr)
{
    MemoryOutStream out;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    CodecParams params;
    writeWbmpStream(out, bmp, params, progress);
    if (abortedOut)
        *abortedOut = aborting;
    return out.bytes();
}

// When paramsOnly is set, the decode is asked for the parameters alone, not the pixels.
void readWbmp(Decoded& d, const std::vector<uint8_t>& bytes, bool paramsOnly = false)
{
    decodeInto(d, readWbmpStream, bytes, paramsOnly);
}

}  // namespace

TEST(WbmpReader, SamplesMatchTheirPbmTwins)
{
    REQUIRE_SAMPLE_DIR(kHandmade);
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto& entry : fs::directory_iterator(kHandmade)) {
        const fs::path p = entry.path();
        // Files starting with "bad_" belong to BadFilesFail. Every other .wbmp is paired with the
        // .pbm of the same name.
        if (p.extension() == ".wbmp" && p.filename().string().rfind("bad_", 0) != 0)
            pairs.emplace_back(p, fs::path(p).replace_extension(".pbm"));
    }
    const fs::path reshane = testdata() / "reshane-wbmp";
    // This external sample is added only when its directory exists.
    if (fs::is_directory(reshane))
        pairs.emplace_back(reshane / "sample_640x426.wbmp", reshane / "sample_640x426.netpbm-decoded.pbm");
    // Requires at least six pairs, so a sample directory that is empty or almost empty cannot
    // pass.
    ASSERT_GE(pairs.size(), 6u);
    for (const auto& [wbmp, pbm] : pairs) {
        SCOPED_TRACE(wbmp.filename().string());
        Decoded d;
        readWbmp(d, readBytes(wbmp));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.pixelFormat(), PixelFormat::bw1);
        EXPECT_EQ(d.params.width, d.bmp.width());
        EXPECT_EQ(d.params.height, d.bmp.height());
        EXPECT_EQ(d.params.bitsPerSample, 1);
        EXPECT_EQ(d.params.samplesPerPixel, 1);
        EXPECT_LT(d.params.dpiX, 2);   // none in the file: the loader's default applies
        EXPECT_LT(d.params.dpiY, 2);
        EXPECT_TRUE(samePixels(toRgba(d.bmp), readPbm(pbm)));
    }
}

TEST(WbmpReader, BadFilesFail)
{
    REQUIRE_SAMPLE_DIR(kHandmade);
    int bad = 0;
    for (const auto& entry : fs::directory_iterator(kHandmade)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bad_", 0) != 0)
            continue;
        SCOPED_TRACE(name);
        ++bad;
        // The file must abort both when only the parameters are read and when the full picture is
        // decoded.
        for (bool paramsOnly : {true, false}) {
            Decoded d;
            readWbmp(d, readBytes(entry.path()), paramsOnly);
            EXPECT_TRUE(d.aborting);
        }
    }
    // Pins the number of bad samples, so a lost or added one is noticed.
    EXPECT_EQ(bad, 7);
}

// Sizes are multi-byte integers of at most four bytes of seven bits.
TEST(WbmpReader, HeaderIntegers)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        bool fails;
        int width, height;
    };
    // Each integer byte adds 7 bits, and a set top bit means more bytes follow. For example, 0x81
    // 0x00 gives 1 * 128 + 0 = 128, and 0x80 0x80 0x80 0x05 gives 5. The "rows missing" case
    // declares 9 x 2, which needs 2 * 2 = 4 row bytes, but only 3 follow.
    const Case cases[] = {
        {"one byte each", {0, 0, 3, 2}, false, 3, 2},
        {"width 128", {0, 0, 0x81, 0x00, 1}, false, 128, 1},
        {"four bytes", {0, 0, 0x80, 0x80, 0x80, 0x05, 1}, false, 5, 1},
        {"five bytes", {0, 0, 0x80, 0x80, 0x80, 0x80, 0x05, 1}, true, 0, 0},
        {"type 2", {2, 0, 1, 1}, true, 0, 0},
        {"fixed header set", {0, 1, 1, 1}, true, 0, 0},
        {"cut in the width", {0, 0, 0x81}, true, 0, 0},
        {"rows missing", {0, 0, 9, 2, 0xFF, 0xFF, 0xFF}, true, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = c.head;
        if (!c.fails)
            file.resize(file.size() + size_t((c.width + 7) / 8) * size_t(c.height), 0xFF);
        Decoded d;
        readWbmp(d, file);
        EXPECT_EQ(d.aborting, c.fails);
        if (!c.fails) {
            EXPECT_EQ(d.bmp.width(), c.width);
            EXPECT_EQ(d.bmp.height(), c.height);
        }
    }
}

TEST(WbmpWriter, LargePicturesShrinkTo255)
{
    struct Case {
        int w, h;
        std::vector<uint8_t> head;   // type, fixed header, width, height
    };
    // The longer side shrinks to 255 and the other side shrinks in proportion, rounded down. 600 x
    // 300 gives 255 x 127, written as 0x81 0x7F then 0x7F. 256 x 256 gives 255 x 255.
    const Case cases[] = {
        {600, 300, {0, 0, 0x81, 0x7F, 0x7F}},         // 300 * 255 / 600 = 127.5 -> 127
        {300, 600, {0, 0, 0x7F, 0x81, 0x7F}},
        {256, 256, {0, 0, 0x81, 0x7F, 0x81, 0x7F}},
        {255, 10, {0, 0, 0x81, 0x7F, 0x0A}},          // not over 255: kept
        {128, 1, {0, 0, 0x81, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << 'x' << c.h);
        Image bmp(c.w, c.h, PixelFormat::bw1);
        bmp.fill(1);
        const std::vector<uint8_t> file = writeWbmp(bmp);
        ASSERT_GE(file.size(), c.head.size());
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + std::ptrdiff_t(c.head.size())), c.head);
        Decoded d;
        readWbmp(d, file);
        ASSERT_FALSE(d.aborting);
        // The size after the header is checked against the picture as read back. Each row is
        // (width + 7) / 8 bytes.
        EXPECT_EQ(file.size(), c.head.size() + size_t((d.bmp.width() + 7) / 8) * size_t(d.bmp.height()));
    }
}

// Our files read back by us and by ImageMagick with the pixels written.
TEST(WbmpWriter, RoundTrip)
{
    ScratchDir dir;
    // Width 10 fills the second byte of each row with only two pixels, so six padding bits follow.
    Image bits(10, 3, PixelFormat::bw1);   // a checkerboard with padding bits in every row
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x) {
            uint8_t* r = bits.row(y);
            if ((x + y) % 2)
                r[x / 8] |= uint8_t(0x80 >> (x % 8));
            else
                r[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
        }
    // The grey values 20 and 230 sit far from the threshold of 128, so either rule for rounding
    // the colour picture to one bit gives the same pixels.
    Image colour(9, 4, PixelFormat::rgb24);   // dark left half, light right half
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x) {
            uint8_t* p = colour.row(y) + 3 * x;
            p[0] = p[1] = p[2] = x < 4 ? 20 : 230;
        }
    for (Image* src : {&bits, &colour}) {
        SCOPED_TRACE(src->width());
        const std::vector<uint8_t> file = writeWbmp(*src);
        Decoded d;
        readWbmp(d, file);
        ASSERT_FALSE(d.aborting);
        Rgba want = toRgba(*src);
        // All three channels are equal in both pictures, so thresholding red decides the expected
        // pixel.
        for (size_t i = 0; i < want.px.size(); i += 4)   // dark to black, light to white
            want.px[i] = want.px[i + 1] = want.px[i + 2] = want.px[i] < 128 ? 0 : 255;
        EXPECT_TRUE(samePixels(toRgba(d.bmp), want));
        EXPECT_EQ(src->pixelFormat(), src == &bits ? PixelFormat::bw1 : PixelFormat::rgb24);   // the picture itself is left alone
        // The ImageMagick comparison runs only when the convert program is found.
        if (peer::peerPresent(haveProgram("convert"), "ImageMagick")) {
            const fs::path path = dir / "out.wbmp";
            writeBytes(path, file);
            EXPECT_TRUE(samePixels(magickDecode(path), want));
        }
    }
}

// A damaged file names what is wrong and where.
TEST(WbmpReader, FailureReasons)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IoError error;
        const char* reason;
    };
    // "rows cut" declares 16 x 2, which needs 4 row bytes, but only 3 follow the 4-byte header, so
    // reading stops at byte 7.
    const Case cases[] = {
        {"header cut", {0, 0, 0x81}, IoError::truncated, "truncated at byte 3"},
        {"rows cut", {0, 0, 16, 2, 0xFF, 0xFF, 0xFF}, IoError::truncated, "truncated at byte 7"},
        {"type 2", {2, 0, 8, 1, 0}, IoError::unsupported, "unsupported type 2"},
        {"fixed header 1", {0, 1, 8, 1, 0}, IoError::unsupported, "unsupported fixed header 1"},
        {"zero width", {0, 0, 0, 1}, IoError::invalid, "invalid size 0 x 1"},
        {"five-byte height", {0, 0, 8, 0x81, 0x81, 0x81, 0x81, 1, 0}, IoError::invalid,
         "invalid height (more than four bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same error and reason are expected whether the parameters alone or the whole picture
        // are read.
        for (bool paramsOnly : {false, true}) {
            Decoded d;
            decodeInto(d, readWbmpStream, c.bytes, paramsOnly);
            const bool aborting = d.aborting;
            const IoStatus& status = d.status;
            EXPECT_TRUE(aborting);
            EXPECT_EQ(status.error, c.error);
            EXPECT_EQ(status.reason, c.reason);
        }
    }

    // LimitedOut(0) accepts no bytes, so the writer's first write fails and its reason is "write
    // failed".
    LimitedOut disk(0);   // a full disk
    Image bmp(9, 3, PixelFormat::bw1);
    CodecParams params;
    EXPECT_EQ(writeFailure(writeWbmpStream, disk, bmp, params), "write failed");
}

// WBMP has no signature: the content test needs the exact file size, so that
// only well-formed files pass it.
TEST(WbmpDetection, HeaderTestNeedsTheExactSize)
{
    // Width 130 needs two header bytes, 0x81 0x02. With the type, fixed-header and height bytes
    // that makes 5 header bytes, and each row is 17 bytes.
    Image bmp(130, 3, PixelFormat::bw1);   // a two-byte width
    bmp.fill(0);
    const std::vector<uint8_t> ours = writeWbmp(bmp);
    ASSERT_EQ(ours.size(), 5u + 17 * 3);
    std::vector<uint8_t> longer = ours;
    longer.push_back(0);
    const std::vector<uint8_t> shorter(ours.begin(), ours.end() - 1);
    std::vector<uint8_t> typeOne = ours;
    typeOne[0] = 1;
    // A file one byte longer or shorter, or one with type 1, must fail. Each test must also leave
    // the stream at position 0.
    for (const auto& [bytes, expected] : {std::pair{ours, true}, {longer, false}, {shorter, false}, {typeOne, false}}) {
        MemoryInStream in(bytes.data(), bytes.size());
        EXPECT_EQ(wbmpHeaderTest(in), expected) << bytes.size();
        EXPECT_EQ(in.position(), 0);
    }
}
