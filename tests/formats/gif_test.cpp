/*
 * Tests the GIF reader, writer, LZW coder and frame insertion. Suite files are decoded and
 * compared with their expected RGBA dumps. Written files are checked byte by byte at fixed offsets
 * of the GIF layout, then read back by this reader and, where installed, by ImageMagick's convert.
 * The helpers wrap readGifStream and writeGifStream through readWith and writeChecked, flatten
 * pictures into RGBA or RGB runs and make seeded random-colour pictures. Tests that need test data
 * or external programs skip through BRIMVALE_REQUIRE_PEER or peer::peerPresent, and one test swaps
 * the global LZW coder pointers and restores them from a destructor.
 */
#include "formats/gif.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "format_test_support.h"
#include "formats/gif_lzw.h"
#include "formats/image_file.h"
#include "image/test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Root of the pygif suite under the test data; each case there has a .gif and a .conf that names
// its expected-pixel file.
fs::path pygif() { return testdata() / "pygif-test-suite"; }

/// Reads `bytes`; true when the reader did not set `aborting`.
bool decode(const std::vector<uint8_t>& bytes, Image& bmp, CodecParams& params, bool paramsOnly = false)
{
    // paramsOnly passes straight through, so header fields can be checked without decoding pixels;
    // callers get pass or fail here and read everything else from params.
    return readWith(readGifStream, bytes, bmp, params, paramsOnly);
}

std::vector<uint8_t> encode(Image& bmp, CodecParams& params)
{
    // params is taken by reference, so fields the writer sets, such as gifTransparent, can be
    // checked by the caller afterwards.
    return writeChecked(writeGifStream, bmp, params);
}

/// Red, green, blue, alpha of any picture, top row first.
std::vector<uint8_t> rgbaBytes(const Image& bmp)
{
    // Four bytes per pixel in row order; a picture without alpha gets 255, so opaque pictures
    // compare equal to dumps with an opaque alpha byte.
    std::vector<uint8_t> out;
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgb c = bmp.pixelRGB(x, y);
            out.insert(out.end(), {c.r, c.g, c.b, bmp.hasAlpha() ? bmp.alphaAt(x, y) : uint8_t(255)});
        }
    return out;
}

/// Equal RGBA runs, fully transparent pixels equal whatever their colour.
bool sameRgba(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Runs of different length never match; each loop step covers one pixel of four bytes, so both
    // runs must hold whole pixels.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        // Alpha must match exactly, and colour is compared only where alpha is non-zero:
        // (12,0,0,0) equals (0,0,0,0), but (12,0,0,1) does not equal (0,0,0,1).
        if (a[i + 3] != b[i + 3])
            return false;
        if (a[i + 3] != 0 && !std::equal(a.begin() + ptrdiff_t(i), a.begin() + ptrdiff_t(i + 3), b.begin() + ptrdiff_t(i)))
            return false;
    }
    return true;
}

/// A picture of `colours` distinct colours in random places.
void makeRandomColours(Image& bmp, int w, int h, int colours, unsigned seed)
{
    // Always 24-bit colour; the seeded generator gives the same picture for the same seed on every
    // run.
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x) {
            // k lies in [0, colours); the green byte equals k, so up to 256 colours stay distinct,
            // e.g. k = 3 gives (111, 3, 252) and k = 10 gives (114, 10, 245), since 370 wraps to
            // 114.
            const int k = int(rng() % unsigned(colours));
            p[3 * x] = uint8_t(k * 37);
            p[3 * x + 1] = uint8_t(k);
            p[3 * x + 2] = uint8_t(255 - k);
        }
    }
}

/// ImageMagick's decoding of a GIF as red, green, blue bytes.
std::vector<uint8_t> magickRgb(const std::vector<uint8_t>& gif)
{
    // convert reads the scratch copy and writes raw 8-bit RGB to stdout; a failed run is reported
    // through EXPECT_TRUE, and whatever was captured is still returned.
    ScratchDir dir;
    writeBytes(dir / "x.gif", gif);
    std::vector<uint8_t> out;
    EXPECT_TRUE(run(std::string(kConvert) + " " + quoted(dir / "x.gif") + " -depth 8 rgb:-", &out));
    return out;
}

}  // namespace

// Single-frame files whose frame covers the screen, against the suite's expected pixels.
class GifStores : public test::EveryLocation {};
// Each parametrised test runs twice, once with pixels held in memory and once with them in a
// temporary file.
INSTANTIATE_TEST_SUITE_P(Stores, GifStores, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

TEST_P(GifStores, SuiteFramesMatchExpectedPixels)
{
    // Skips rather than fails when the suite is absent.
    BRIMVALE_REQUIRE_PEER(fs::exists(pygif()), "no test data");
    const char* names[] = {
        "255-codes", "4095-codes-clear", "4095-codes", "all-blues", "all-greens", "all-reds", "comment",
        "depth1", "depth2", "depth3", "depth4", "depth5", "depth6", "depth7", "depth8",
        "disabled-transparent", "double-clears", "extra-data", "extra-pixels", "four-colors", "gif87a",
        "icc-color-profile-empty", "icc-color-profile", "interlace",
        "invalid-ascii-comment", "invalid-background", "invalid-transparent", "invalid-utf8-comment",
        "large-codes", "large-comment", "local-color-table", "loop-animexts", "loop-buffer",
        "loop-buffer_max", "loop-infinite", "loop-max", "loop-once", "many-clears", "max-codes",
        "no-clear", "no-clear-and-eoi", "no-eoi", "no-global-color-table", "nul-application-extension",
        "nul-comment", "transparent", "unknown-application-extension", "unknown-extension",
        "unset-transparent", "xmp-data-empty", "xmp-data",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto conf = readBytes(pygif() / (std::string(name) + ".conf"));
        const std::string text(conf.begin(), conf.end());
        const size_t at = text.find("pixels = ");
        ASSERT_NE(at, std::string::npos);
        // Takes the text after that prefix up to the line end; on a last line with no newline,
        // find returns npos, the length wraps to a huge value and substr takes the rest of the
        // text.
        const std::string rgbaName = text.substr(at + 9, text.find('\n', at) - at - 9);
        Image bmp;
        CodecParams params;
        ASSERT_TRUE(decode(readBytes(pygif() / (std::string(name) + ".gif")), bmp, params));
        // Every listed case must hold exactly one frame.
        EXPECT_EQ(params.gifImageCount, 1);
        EXPECT_TRUE(sameRgba(rgbaBytes(bmp), readBytes(pygif() / rgbaName)));
    }
}

TEST(GifReader, HeaderAndFrameFields)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(pygif()), "no test data");
    const auto bytes = readBytes(pygif() / "dispose-restore-previous.gif");
    CodecParams params;
    // Indexes count from 0, so 2 picks the third of the five frames; its fields go to params and
    // its pixels to the picture.
    params.setImageIndex(2);
    Image bmp;
    ASSERT_TRUE(decode(bytes, bmp, params));
    EXPECT_EQ(params.gifVersion, "GIF89a");
    EXPECT_EQ(params.gifImageCount, 5);
    EXPECT_EQ(params.gifXPos, 1);
    EXPECT_EQ(params.gifYPos, 0);
    EXPECT_EQ(params.gifDelayTime, 50);
    EXPECT_EQ(params.gifDisposal, 3);
    EXPECT_EQ(bmp.width(), 1);
    EXPECT_EQ(bmp.height(), 1);

    // Parameters only: the same fields, the picture untouched.
    CodecParams only;
    // Frame 3 lies at (1,1) while frame 2 lies at (1,0), so these values show that the requested
    // frame was read.
    only.setImageIndex(3);
    Image untouched;
    ASSERT_TRUE(decode(bytes, untouched, only, true));
    EXPECT_EQ(only.gifXPos, 1);
    EXPECT_EQ(only.gifYPos, 1);
    EXPECT_EQ(only.width, 1);
    EXPECT_EQ(only.gifImageCount, 5);
    EXPECT_TRUE(untouched.empty());

    // An index past the last frame reads nothing but still counts.
    CodecParams past;
    // Seven is past the last index, 4: the read still succeeds and reports the count, but gives no
    // picture.
    past.setImageIndex(7);
    Image none;
    EXPECT_TRUE(decode(bytes, none, past));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(past.gifImageCount, 5);

    ScratchDir dir;
    writeBytes(dir / "a.gif", bytes);
    // imageCountOfFile works from a path; a file that starts with "GIX" is not taken as GIF and
    // counts 0.
    EXPECT_EQ(imageCountOfFile((dir / "a.gif").string()), 5);
    writeBytes(dir / "b.gif", {'G', 'I', 'X'});
    EXPECT_EQ(imageCountOfFile((dir / "b.gif").string()), 0);
}

TEST(GifReader, PaletteFormats)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(pygif()), "no test data");
    CodecParams params;
    Image bmp;
    // nativePixelFormat keeps the decoded indices as palette8 instead of converting them to
    // colour.
    params.nativePixelFormat = true;
    ASSERT_TRUE(decode(readBytes(pygif() / "four-colors.gif"), bmp, params));
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::palette8);
    // The file's colour table is reported as 8 entries at 3 bits, though only four colours are
    // used.
    EXPECT_EQ(params.colorMapCount(), 8);
    EXPECT_EQ(params.bitsPerSample, 3);
    EXPECT_TRUE(sameRgba(rgbaBytes(bmp), readBytes(pygif() / "four-colors.rgba")));
}

// Bad files end with `aborting` set or a picture, never a crash; the listed ones must fail.
TEST(GifReader, BadFilesFailCleanly)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(testdata()), "no test data");
    const fs::path base = testdata();
    // true marks the files that must fail; the others only have to decode or fail without
    // crashing, since nothing else is checked for them.
    const std::map<std::string, bool> mustFail = {
        {"pygif-test-suite/zero-width.gif", true},
        {"pygif-test-suite/zero-height.gif", true},
        {"pygif-test-suite/zero-size.gif", true},
        {"pygif-test-suite/max-size.gif", true},
        {"pygif-test-suite/plain-text.gif", false},        // the image after the text is read
        {"pygif-test-suite/invalid-code.gif", false},      // decoding stops at the bad code
        {"pygif-test-suite/invalid-colors.gif", false},    // indices past the palette are black
        {"pygif-test-suite/overflow-codes.gif", false},
        {"pygif-test-suite/overflow-codes-max.gif", false},
        {"libgd/gif/gif-conformance/invalid/bad_lzw_code.gif", false},
        {"libgd/gif/gif-conformance/invalid/bad_magic.gif", false},   // "GIF90a": only "GIF" is checked
        {"libgd/gif/gif-conformance/invalid/empty.gif", true},
        {"libgd/gif/gif-conformance/invalid/no_trailer.gif", false},
        {"libgd/gif/gif-conformance/invalid/truncated_header.gif", true},
        {"libgd/gif/gif-conformance/invalid/truncated_lzw.gif", false},
        {"libgd/gif/gif-conformance/invalid/zero_dimensions.gif", true},
        {"libgd/gif/bug00005_0.gif", false},
        {"libgd/gif/bug00005_1.gif", false},
        {"libgd/gif/bug00005_3.gif", false},
        {"libgd/gif/ossfuzz5700.gif", false},
        {"libgd/gif/php_bug_75571.gif", false},
        {"pillow/decompression_bomb.gif", true},
        {"pillow/decompression_bomb_extents.gif", false},
        {"pillow/zero_width.gif", true},
        {"image-rs/regression/gif/zero-loop-count.gif", false},
    };
    for (const auto& [name, fails] : mustFail) {
        SCOPED_TRACE(name);
        Image bmp;
        CodecParams params;
        // Names are relative to testdata() and span several suites' directories.
        const bool ok = decode(readBytes(base / name), bmp, params);
        if (fails) {
            EXPECT_FALSE(ok);
        }
    }
}

TEST(GifWriter, EightBitLayout)
{
    Image bmp;
    // Default params write 8 bits: after the 13-byte header and screen descriptor come a 768-byte,
    // 256-entry global table, an 8-byte graphic control extension, a 10-byte image descriptor and
    // the LZW data, hence the minimum size.
    makePattern(bmp, 40, 30);
    CodecParams params;
    const auto gif = encode(bmp, params);
    ASSERT_GT(gif.size(), 13u + 768 + 8 + 10);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    // Width and height are little-endian 16-bit values at offsets 6 and 8; 40 and 30 fit in the
    // low bytes.
    EXPECT_EQ(gif[6], 40);
    EXPECT_EQ(gif[8], 30);
    // 0xF7 is the screen descriptor's packed byte: 0x80 marks a global table, 0x70 gives 8-bit
    // colour resolution, and 7 gives a table of 2^(7+1) = 256 entries.
    EXPECT_EQ(gif[10], 0xF7);
    const size_t gce = 13 + 768;
    const std::vector<uint8_t> control(gif.begin() + gce, gif.begin() + gce + 8);
    // Introducer, control label, block size 4, packed 0x08 (disposal 2, no transparency flag),
    // zero delay, the transparent index left unchecked through control[6], then the terminator.
    EXPECT_EQ(control, (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x08, 0x00, 0x00, control[6], 0x00}));
    // 0x2C starts the image descriptor; its packed byte sits 9 bytes in, at gce + 17.
    EXPECT_EQ(gif[gce + 8], 0x2C);
    EXPECT_EQ(gif[gce + 17], 0x00);   // no local table, not interlaced
    EXPECT_EQ(gif[gce + 18], 8);      // minimum code size
    // An empty comment extension, then the trailer.
    EXPECT_EQ(std::vector<uint8_t>(gif.end() - 4, gif.end()), (std::vector<uint8_t>{0x21, 0xFE, 0x00, 0x3B}));
    // An opaque picture leaves the writer's transparency field false.
    EXPECT_FALSE(params.gifTransparent);
}

TEST_P(GifStores, AlphaGetsTheLastSlot)
{
    Image bmp;
    // Only row 3 gets non-opaque alpha.
    makePattern(bmp, 20, 10);
    Image& alpha = bmp.alphaChannel();
    for (int x = 0; x < 20; ++x)
        alpha.row(3)[x] = x < 5 ? 0 : 254;   // anything below 255 is transparent
    CodecParams params;
    const auto gif = encode(bmp, params);
    EXPECT_TRUE(params.gifTransparent);
    const size_t gce = 13 + 768;
    // Packed byte 0x09 is disposal 2 plus the transparency flag; the transparent index is 255, the
    // last of the 256 slots.
    EXPECT_EQ(gif[gce + 3], 0x09);
    EXPECT_EQ(gif[gce + 6], 255);

    Image back;
    CodecParams read;
    ASSERT_TRUE(decode(gif, back, read));
    ASSERT_TRUE(back.hasAlpha());
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(back.alphaAt(x, y), y == 3 ? 0 : 255) << x << "," << y;
}

// Pictures with no more colours than the depth holds come back exactly, in ImageMagick and here.
// One bit leaves no slot for transparency beside black and white: such a frame gets two bits.
TEST(GifWriter, OneBitWithAlphaUsesTwoBits)
{
    Image bmp;
    // The checks below show that x = 0 is the high bit and that a set bit reads back white, so
    // rows 0xF0 and 0x0F make (6,0) black and (6,1) white.
    ASSERT_TRUE(bmp.allocate(8, 2, PixelFormat::bw1));
    bmp.row(0)[0] = 0xF0;
    bmp.row(1)[0] = 0x0F;
    // Makes pixel (7,1) transparent.
    bmp.alphaChannel().row(1)[7] = 0;
    CodecParams params;
    params.bitsPerSample = 1;
    const auto gif = encode(bmp, params);
    // 0x91 means a global table with the colour resolution and size fields at 1: four entries at
    // two bits, rather than the two entries bitsPerSample = 1 asks for.
    EXPECT_EQ(gif[10], 0x91);
    // Black and white take slots 0 and 1.
    EXPECT_EQ(std::vector<uint8_t>(gif.begin() + 13, gif.begin() + 19), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(gif[13 + 12 + 3], 0x09);
    // The 12-byte table moves the control extension to offset 13 + 12; its transparent index is 3,
    // the last of the four slots.
    EXPECT_EQ(gif[13 + 12 + 6], 3);
    Image back;
    CodecParams read;
    ASSERT_TRUE(decode(gif, back, read));
    ASSERT_TRUE(back.hasAlpha());
    EXPECT_EQ(back.alphaAt(7, 1), 0);
    EXPECT_EQ(back.alphaAt(6, 1), 255);
    EXPECT_EQ(back.pixelRGB(6, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(back.pixelRGB(6, 0), (Rgb{0, 0, 0}));
}

TEST_P(GifStores, ExactColoursReadBackByImageMagick)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kConvert), "no ImageMagick");
    struct Case {
        int depth, colours, w, h;
        bool interlaced;
    };
    const Case cases[] = {
        {8, 256, 300, 200, false},   // long enough to fill the code table and restart it
        {8, 256, 301, 77, true},
        {4, 16, 33, 19, false},
        {3, 5, 7, 9, true},
        {1, 2, 17, 13, false},
    };
    // Each case draws no more colours than its depth holds, so both decoders must return exactly
    // the source.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " bits, interlaced " << c.interlaced);
        Image bmp;
        // The seed depends on depth and width, so each case draws a different picture.
        makeRandomColours(bmp, c.w, c.h, c.colours, unsigned(c.depth * 7 + c.w));
        CodecParams params;
        params.bitsPerSample = c.depth;
        params.gifInterlaced = c.interlaced;
        const auto gif = encode(bmp, params);
        // 17 is 0x11, so depth - 1 fills both the colour resolution and the table size fields:
        // depth 4 gives 0x80 + 51 = 0xB3.
        EXPECT_EQ(gif[10], 0x80 + (c.depth - 1) * 17);
        // The LZW minimum code size comes after the table, the 8-byte control extension and the
        // 10-byte descriptor; it is never below 2, so depth 1 gives 2.
        EXPECT_EQ(gif[13 + 3 * (1 << c.depth) + 18], std::max(c.depth, 2));
        EXPECT_EQ(magickRgb(gif), rgbBytes(bmp));
        Image back;
        CodecParams read;
        ASSERT_TRUE(decode(gif, back, read));
        EXPECT_EQ(read.gifInterlaced, c.interlaced);
        Image back24;
        // The read-back may come in a narrower format; converting it to rgb24 lets its bytes be
        // compared with the source's.
        back24.assign(back);
        back24.setPixelFormat(PixelFormat::rgb24);
        EXPECT_EQ(rgbBytes(back24), rgbBytes(bmp));
    }
}

TEST(GifWriter, OneBitPhotoIsBlackAndWhite)
{
    Image bmp;
    // A many-coloured pattern forced down to one bit is reduced to black and white.
    makePattern(bmp, 64, 48);
    CodecParams params;
    params.bitsPerSample = 1;
    const auto gif = encode(bmp, params);
    // 0x80: a two-entry global table at one-bit resolution; with no transparency, no extra slot is
    // needed.
    EXPECT_EQ(gif[10], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(gif.begin() + 13, gif.begin() + 19), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
    // A 6-byte table, then the control extension and the descriptor, before the code size of 2.
    EXPECT_EQ(gif[13 + 6 + 18], 2);
    Image back;
    CodecParams read;
    ASSERT_TRUE(decode(gif, back, read));
    EXPECT_EQ(back.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(back.width(), 64);
    // Runs only when peerPresent reports convert as available.
    if (peer::peerPresent(haveProgram(kConvert), "ImageMagick")) {
        Image back24;
        back24.assign(back);
        back24.setPixelFormat(PixelFormat::rgb24);
        EXPECT_EQ(magickRgb(gif), rgbBytes(back24));
    }
}

TEST(GifWriter, FieldsAndCommentsRoundTrip)
{
    Image bmp;
    // Four random colours fit in two bits.
    makeRandomColours(bmp, 9, 5, 4, 3);
    CodecParams params;
    params.bitsPerSample = 2;
    params.gifXPos = 3;
    params.gifYPos = 4;
    params.gifDelayTime = 1234;
    params.gifDisposal = 1;
    // Two comments, the second 255 bytes long, the most one GIF data sub-block holds; both must
    // come back equal and in order.
    params.gifComments = {"first line", std::string(255, 'x')};
    params.gifTransparent = true;
    // Marking the colour of pixel (0,0) as transparent makes that pixel read back with alpha 0.
    params.gifTransparentColor = bmp.pixelRGB(0, 0);
    const auto gif = encode(bmp, params);
    Image back;
    CodecParams read;
    ASSERT_TRUE(decode(gif, back, read));
    EXPECT_EQ(read.gifXPos, 3);
    EXPECT_EQ(read.gifYPos, 4);
    EXPECT_EQ(read.gifDelayTime, 1234);
    EXPECT_EQ(read.gifDisposal, 1);
    EXPECT_TRUE(read.gifTransparent);
    EXPECT_EQ(read.gifTransparentColor, bmp.pixelRGB(0, 0));
    EXPECT_EQ(read.gifComments, params.gifComments);
    ASSERT_TRUE(back.hasAlpha());
    EXPECT_EQ(back.alphaAt(0, 0), 0);
}

TEST(GifLzw, DecoderHandlesTruncatedAndEmptyData)
{
    // Sixteen slots for a 4 x 4 frame, prefilled with 7 so that untouched slots show after a
    // partial decode.
    std::vector<uint8_t> indices(16, 7);
    // A minimum code size of 12 followed by a single data byte: no pixels come out.
    const std::vector<uint8_t> badSize{12, 1, 0, 0};
    MemoryInStream a(badSize.data(), badSize.size());
    EXPECT_EQ(gifLzwDecode(a, 4, 4, indices.data(), false), 0u);
    // Code size 2, then at once an empty block terminator: nothing to decode.
    const std::vector<uint8_t> noData{2, 0};
    MemoryInStream b(noData.data(), noData.size());
    EXPECT_EQ(gifLzwDecode(b, 4, 4, indices.data(), false), 0u);
    // Clear, 1, 1, end (3-bit codes 4, 1, 1, 5, least significant bit first):
    // two pixels, the rest untouched.
    const std::vector<uint8_t> cut{2, 2, 0x4C, 0x0A, 0};
    MemoryInStream c(cut.data(), cut.size());
    // The return value counts decoded pixels: 2 of the 16.
    EXPECT_EQ(gifLzwDecode(c, 4, 4, indices.data(), false), 2u);
    EXPECT_EQ(indices[0], 1);
    EXPECT_EQ(indices[1], 1);
    EXPECT_EQ(indices[2], 7);
}

// The animated conversion: the last source frame written first, every earlier
// one inserted at position 0, gives the source order, looping for ever.
TEST(GifInsertFrame, BuildsAnAnimationInSourceOrder)
{
    ScratchDir dir;
    // Every insertGifFrame call below works on the file at this one path.
    const std::string file = (dir / "anim.gif").string();
    Image frames[3];
    // The largest sizes, 31 wide from frame 1 and 25 tall from frame 2, become the screen size
    // checked below.
    const int sizes[3][2] = {{20, 10}, {31, 17}, {12, 25}};
    for (int i = 0; i < 3; ++i)
        makeRandomColours(frames[i], sizes[i][0], sizes[i][1], 10 + 50 * i, unsigned(i));

    CodecParams params;
    params.bitsPerSample = 8;
    // The last frame, written first, has delay 30.
    params.gifDelayTime = 30;
    {
        MemoryOutStream out;
        Progress p;
        writeGifStream(out, frames[2], params, p.record);
        writeBytes(file, out.bytes());
    }
    // Inserting frame 1 and then frame 0 at position 0 gives the order 0, 1, 2; each call returns
    // the new frame count, 2 and then 3.
    for (int i = 1; i >= 0; --i) {
        params.setImageIndex(0);
        params.gifDelayTime = 10 * i;
        // The window fields are set to each frame's size before it is inserted.
        params.gifWinWidth = frames[i].width();
        params.gifWinHeight = frames[i].height();
        Progress p;
        EXPECT_EQ(insertGifFrame(file, frames[i], params, p.record), 3 - i);
        EXPECT_FALSE(p.aborting);
    }

    const auto gif = readBytes(file);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    EXPECT_EQ(gif[6] | gif[7] << 8, 31);
    EXPECT_EQ(gif[8] | gif[9] << 8, 25);
    // With 8 bits the 768-byte global table ends at offset 781, where the application extension
    // follows: block size 11, NETSCAPE2.0, a 3-byte sub-block holding id 1 and loop count 0 (loop
    // for ever), then the terminator.
    const size_t loop = 13 + 768;
    const std::vector<uint8_t> expectedLoop{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                            0x03, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(gif.begin() + loop, gif.begin() + loop + 19), expectedLoop);
    // The application identifier must not appear again, so inserting frames adds no second loop
    // block.
    EXPECT_EQ(std::search(gif.begin() + loop + 19, gif.end(), expectedLoop.begin() + 3, expectedLoop.begin() + 14),
              gif.end());
    EXPECT_EQ(imageCountOfFile(file), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Image back;
        CodecParams read;
        read.setImageIndex(i);
        ASSERT_TRUE(decode(gif, back, read));
        Image back24;
        back24.assign(back);
        back24.setPixelFormat(PixelFormat::rgb24);
        EXPECT_EQ(rgbBytes(back24), rgbBytes(frames[i]));
        // The inserted frames carry 10 * i: 0 for frame 0 and 10 for frame 1.
        EXPECT_EQ(read.gifDelayTime, i == 2 ? 30 : 10 * i);
        if (peer::peerPresent(haveProgram(kConvert), "ImageMagick")) {
            std::vector<uint8_t> magick;
            // convert's file[i] suffix selects a single frame.
            EXPECT_TRUE(run(std::string(kConvert) + " " + quoted(fs::path(file + "[" + std::to_string(i) + "]")) +
                                " -depth 8 rgb:-",
                            &magick));
            EXPECT_EQ(magick, rgbBytes(frames[i]));
        }
    }
}

TEST(GifInsertFrame, PositionsAndNonGifFiles)
{
    ScratchDir dir;
    const std::string file = (dir / "a.gif").string();
    Image a, b, c;
    makeRandomColours(a, 4, 4, 2, 1);
    makeRandomColours(b, 5, 4, 3, 2);
    makeRandomColours(c, 6, 4, 5, 3);
    CodecParams params;
    {
        MemoryOutStream out;
        Progress p;
        writeGifStream(out, a, params, p.record);
        writeBytes(file, out.bytes());
    }
    Progress p;
    // Index 9 is past the single frame, so c is appended; index 1 then puts b between a and c.
    params.setImageIndex(9);   // past the end: appended
    EXPECT_EQ(insertGifFrame(file, c, params, p.record), 2);
    params.setImageIndex(1);
    EXPECT_EQ(insertGifFrame(file, b, params, p.record), 3);
    const auto gif = readBytes(file);
    for (int i = 0; i < 3; ++i) {
        CodecParams read;
        read.setImageIndex(i);
        Image back;
        ASSERT_TRUE(decode(gif, back, read));
        // Widths 4, 5 and 6 show the order a, b, c.
        EXPECT_EQ(back.width(), 4 + i);
    }

    const std::string text = (dir / "t.gif").string();
    writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
    Progress q;
    // A file that does not start as GIF gets 0 back, no abort, and stays byte for byte the same.
    EXPECT_EQ(insertGifFrame(text, a, params, q.record), 0);
    EXPECT_FALSE(q.aborting);
    EXPECT_EQ(readBytes(text), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

// Every GIF of the samples, every frame: no crash, and the frame count agrees
// with ImageMagick's wherever that reads the file.
TEST(GifReader, EverySampleFrameReadsCleanly)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(testdata()), "no test data");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(testdata())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".gif")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        const auto bytes = readBytes(entry.path());
        MemoryInStream in(bytes.data(), bytes.size());
        // Frames are counted from the stream, apart from the reader's own count.
        const int count = gifImageCount(in);
        // At most 64 frames per file are decoded; a failed decode is allowed, but a successful one
        // must report the same count.
        for (int i = 0; i < std::min(count, 64); ++i) {
            Image bmp;
            CodecParams params;
            params.setImageIndex(i);
            if (decode(bytes, bmp, params)) {
                EXPECT_EQ(params.gifImageCount, count);
            }
        }
        if (peer::peerPresent(haveProgram(kIdentify), "ImageMagick identify")) {
            std::vector<uint8_t> out;
            // -format '.' prints one dot per frame, so the output length is identify's frame
            // count; errors are discarded, and a failed run skips the comparison.
            if (run(std::string(kIdentify) + " -format '.' " + quoted(entry.path()) + " 2>/dev/null", &out)) {
                EXPECT_EQ(count, int(out.size()));
            }
        }
    }
    // More than 100 GIFs must be found, so an absent or thin sample tree fails.
    EXPECT_GT(files, 100);
}

TEST(GifLzw, WithoutCodersNothingIsCoded)
{
    // Saves the global coder pointers and restores them in its destructor, even when an assertion
    // ends the test early, so later tests keep working coders.
    struct Restore {
        GifLzwDecoder d = gifLzwDecompress;
        GifLzwEncoder e = gifLzwCompress;
        ~Restore()
        {
            gifLzwDecompress = d;
            gifLzwCompress = e;
        }
    } restore;
    gifLzwDecompress = nullptr;
    gifLzwCompress = nullptr;
    Image bmp;
    makeRandomColours(bmp, 5, 3, 4, 1);
    CodecParams params;
    params.bitsPerSample = 2;
    MemoryOutStream out;
    Progress p;
    // With no compressor, the writer sets aborting after writing the headers.
    writeGifStream(out, bmp, params, p.record);
    EXPECT_TRUE(p.aborting);
    // 13 bytes of header and screen, a 12-byte four-entry table, an 8-byte control extension and a
    // 10-byte image descriptor.
    EXPECT_EQ(out.bytes().size(), 13u + 12 + 8 + 10);   // the file ends after the image descriptor

    // Only the compressor is restored, so the file is complete but the null decompressor makes the
    // read fail and leaves the picture empty; restore brings the decoder back when the test ends.
    gifLzwCompress = restore.e;
    const auto gif = encode(bmp, params);
    Image back;
    CodecParams read;
    EXPECT_FALSE(decode(gif, back, read));
    EXPECT_TRUE(back.empty());
}

TEST(GifPicIO, SaveAndLoadByExtension)
{
    ScratchDir dir;
    const std::string file = (dir / "x.gif").string();
    ImageFile io;
    // io holds the picture and its params; saveImage and loadImage pick GIF from the .gif
    // extension.
    makeRandomColours(*io.bitmap(), 23, 11, 40, 9);
    // Taken before saveImage, for comparison with the loaded picture.
    std::vector<uint8_t> source = rgbBytes(*io.bitmap());
    io.params().bitsPerSample = 8;
    io.saveImage(file);
    ASSERT_FALSE(io.aborting);

    ImageFile in;
    in.loadImage(file);
    ASSERT_FALSE(in.aborting);
    EXPECT_EQ(in.params().fileType, FileType::gif);
    EXPECT_EQ(in.params().gifImageCount, 1);
    // Forty colours fit in 8 bits, so the loaded picture equals the source exactly.
    EXPECT_EQ(rgbBytes(*in.bitmap()), source);
    EXPECT_EQ(imageCountOfFile(file), 1);
}
