/*
 * Exercises the ICO and CUR reader and writer. Sample files are decoded and compared exactly with
 * reference PNGs, and damaged or hostile samples must end as a failure, a picture or an empty
 * result. Small helpers build directories and bare DIBs byte by byte, so reader rules such as
 * 1-bit transparency, 32-bit alpha against the AND mask, and bit count fallbacks can be checked
 * pixel by pixel. Writer tests check the file layout field by field from setSizes lists, then read
 * the output back with our reader, ImageMagick and Pillow. Failure tests compare the exact reason
 * text.
 */
#include "formats/ico.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "format_test_support.h"
#include "formats/bmp.h"
#include "formats/image_file.h"
#include "formats/png.h"
#include "image/test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// The entry index goes into the parameters before decoding because the reader picks its entry from
// icoImageIndex; with paramsOnly the listing and sizes are filled and the bitmap stays empty.
void readIco(Decoded& d, const std::vector<uint8_t>& bytes, int index = 0, bool paramsOnly = false)
{
    d.params.icoImageIndex = index;
    decodeInto(d, readIcoStream, bytes, paramsOnly);
}

// The progress record points at a local flag that the writer can raise; a raised flag is recorded
// as a test failure, but the bytes written so far are still returned.
std::vector<uint8_t> writeIco(Image& bmp, CodecParams& params)
{
    MemoryOutStream out;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    writeIcoStream(out, bmp, params, progress);
    EXPECT_FALSE(aborting);
    return out.bytes();
}

// Both arrays are cleared first so every slot after the given triples is zero, and a zero size
// marks the end of the list for the writer. Each triple is width, height and requested bit count;
// a bit count of 0 leaves the depth to bitsPerSample and samplesPerPixel.
void setSizes(CodecParams& p, std::initializer_list<std::array<int, 3>> sizes)
{
    p.icoSizes = {};
    p.icoBitCounts = {};
    size_t i = 0;
    for (const auto& s : sizes) {
        p.icoSizes[i] = {s[0], s[1]};
        p.icoBitCounts[i++] = s[2];
    }
}

// A 20 x 20 picture: a few colours, a transparent top-left corner.
void sample(Image& bmp, bool alpha)
{
    // Pixel bytes are stored blue, green, red, which is why the channels are written in reverse
    // below.
    bmp.allocate(20, 20, PixelFormat::rgb24);
    const Rgb colours[5] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {40, 80, 120}};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            // Stripes are 4 pixels wide and 5 rows high, and their sum picks one of five colours;
            // for x 9 and y 12 that is (2 + 2) % 5 = 4, the grey-blue one. Five colours let a
            // 4-bit icon hold the picture exactly.
            const Rgb& c = colours[(x / 4 + y / 5) % 5];
            uint8_t* p = bmp.row(y) + 3 * x;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    if (alpha) {
        Image& a = bmp.alphaChannel();
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                a.row(y)[x] = x < 6 && y < 6 ? 0 : (x == 10 ? 128 : 255);
        a.setFull(false);
    }
}

// A one-entry icon of a bare DIB given as bytes.
std::vector<uint8_t> iconOf(const std::vector<uint8_t>& dib, uint8_t w, uint8_t h, uint8_t colours, uint16_t planes,
                            uint16_t bits)
{
    // The directory is reserved 0, type 1 (icon), count 1, then one 16-byte entry: width, height,
    // colour count, reserved, planes, bit count, data size and data offset. The offset 22 is 6 +
    // 16, so the DIB starts right after the only entry.
    std::vector<uint8_t> f;
    put16(f, 0);
    put16(f, 1);
    put16(f, 1);
    f.insert(f.end(), {w, h, colours, 0});
    put16(f, planes);
    put16(f, bits);
    put32(f, uint32_t(dib.size()));
    put32(f, 22);
    f.insert(f.end(), dib.begin(), dib.end());
    return f;
}

// 40-byte header, palette, colour rows and AND rows of a w x h DIB.
std::vector<uint8_t> dibOf(int w, int h, uint16_t bits, const std::vector<Rgb>& palette,
                           const std::vector<uint8_t>& colour, const std::vector<uint8_t>& mask)
{
    // The height field is twice the picture height because an icon's info header counts the colour
    // rows and the AND rows together. The six zero words are compression, image size, both
    // resolutions and both colour counts. Palette entries are written blue, green, red, 0, and the
    // caller passes rows already padded to 4 bytes.
    std::vector<uint8_t> d;
    put32(d, 40);
    put32(d, uint32_t(w));
    put32(d, uint32_t(2 * h));
    put16(d, 1);
    put16(d, bits);
    for (int i = 0; i < 6; ++i)
        put32(d, 0);
    for (const Rgb& c : palette)
        d.insert(d.end(), {c.b, c.g, c.r, 0});
    d.insert(d.end(), colour.begin(), colour.end());
    d.insert(d.end(), mask.begin(), mask.end());
    return d;
}

}  // namespace

// ---- samples ------------------------------------------------------------------------

TEST(IcoSamples, MatchReferences)
{
    const fs::path data = testdata();
    // Runs only when the sample directory is present.
    REQUIRE_SAMPLE_DIR(data / "rust-ico");
    struct Case {
        const char* file;
        int index;
        const char* reference;
        bool cursor = false;
    };
    const Case cases[] = {
        // PNG-compressed entries (0 and 1: 512 px although the directory says 256)
        {"rust-ico/litexl.ico", 0, "rust-ico/litexl512x512.png"},
        {"rust-ico/litexl.ico", 1, "rust-ico/litexl256x256.png"},
        {"rust-ico/litexl.ico", 2, "rust-ico/litexl128x128.png"},
        {"rust-ico/litexl.ico", 3, "rust-ico/litexl64x64.png"},
        {"rust-ico/litexl.ico", 4, "rust-ico/litexl48x48.png"},
        {"rust-ico/litexl.ico", 5, "rust-ico/litexl32x32.png"},
        {"rust-ico/litexl.ico", 6, "rust-ico/litexl16x16.png"},
        {"rust-ico/ship.ico", 4, "rust-ico/ship128x128.png"},
        {"image-rs/images/ico/images/bmp-24bpp-mask.ico", 0, "image-rs/reference/ico/images/bmp-24bpp-mask.ico.png"},
        {"image-rs/images/ico/images/bmp-32bpp-alpha.ico", 0, "image-rs/reference/ico/images/bmp-32bpp-alpha.ico.png"},
        {"image-rs/images/ico/images/lenient-bpp.ico", 0, "image-rs/reference/ico/images/lenient-bpp.ico.png"},
        {"image-rs/images/ico/images/multiple_entries_with_different_bit_depth.ico", 5,
         "image-rs/reference/ico/images/multiple_entries_with_different_bit_depth.ico.png"},
        {"image-rs/images/ico/images/png-32bpp-alpha.ico", 0, "image-rs/reference/ico/images/png-32bpp-alpha.ico.png"},
        {"image-rs/images/ico/images/png_l8.ico", 0, "image-rs/reference/ico/images/png_l8.ico.png"},
        {"image-rs/images/ico/images/png_rgb8.ico", 0, "image-rs/reference/ico/images/png_rgb8.ico.png"},
        {"image-rs/images/ico/images/smile.ico", 0, "image-rs/reference/ico/images/smile.ico.png"},
        {"image-rs/images/ico/images/two-entry-order-test.ico", 0,
         "image-rs/reference/ico/images/two-entry-order-test.ico.png"},
        {"pillow/hopper_mask.ico", 0, "pillow/hopper_mask.png"},
        {"sdl-image/sample.ico", 0, "sdl-image/sample.png"},
        {"sdl-image/sample.cur", 0, "sdl-image/sample.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " #" << c.index);
        Decoded d;
        // Both indices are set because the same case list feeds the icon reader and the cursor
        // reader, and each reads its own field.
        d.params.icoImageIndex = c.index;
        d.params.curImageIndex = c.index;
        decodeInto(d, c.cursor ? readCurStream : readIcoStream, readBytes(data / c.file));
        ASSERT_FALSE(d.aborting);
        // The reported size must match the decoded bitmap, including the litexl entries whose real
        // 512 pixels differ from the directory's 256.
        EXPECT_EQ(d.params.width, d.bmp.width());
        EXPECT_EQ(d.params.height, d.bmp.height());
        const Rgba want = readPng(data / c.reference);
        ASSERT_GT(want.width, 0);
        // The comparison is exact, with no tolerance for the reference decoders.
        EXPECT_TRUE(samePixels(toRgba(d.bmp), want));
    }
}

// Damaged and hostile files: no crash, no huge allocation; an outcome per file.
TEST(IcoSamples, BadFilesFailCleanly)
{
    const fs::path data = testdata();
    REQUIRE_SAMPLE_DIR(data / "image-rs");
    // fails means the reader aborted, decodes means a picture came out, and empty means neither an
    // abort nor a picture.
    enum Outcome { fails, decodes, empty };
    struct Case {
        const char* file;
        Outcome outcome;
        bool cursor = false;
    };
    const Case cases[] = {
        // the directory's byte count is not consulted; the data is all there
        {"image-rs/bad/ico/Bad_smile-incorrect-image-length.ico", decodes},
        {"image-rs/regression/ico/crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico", fails},   // RLE4 in an icon
        {"image-rs/regression/ico/oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico", fails},    // PNG claims 469762080 x 32
        {"image-rs/regression/ico/oom-ff076e7064c13ec1f8e2c5bbbfb7a77a08db2361.ico", fails},
        // the header's 65535 x 65535 is not trusted over the directory's 16 x 16
        {"pillow/decompression_bomb.ico", decodes},
        // directory 16 x 32, header 16 x 16: the header wins
        {"pillow/hopper_unexpected.ico", decodes},
        {"image-rs/images/ico/images/truncated_mask_32bpp.ico", decodes},
        {"image-rs/images/ico/images/bmp-32bpp-conflicting-and-mask.ico", decodes},
        {"image-rs/images/ico/images/bmp_v5_with_icc.ico", decodes},
        {"pillow/no_cursors.cur", empty, true},   // no entry: nothing read, no failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = readBytes(data / c.file);
        ASSERT_FALSE(bytes.empty());
        Decoded d;
        decodeInto(d, c.cursor ? readCurStream : readIcoStream, bytes);
        EXPECT_EQ(d.aborting, c.outcome == fails);
        // Only a decoding case may leave a bitmap behind; a failing read must not leave a
        // half-filled one.
        EXPECT_EQ(d.bmp.empty(), c.outcome != decodes);
        if (c.outcome == decodes) {
            EXPECT_EQ(d.bmp.width(), d.params.width);
            EXPECT_EQ(d.bmp.height(), d.params.height);
        }
        // cut copies: never a crash
        for (size_t cut : {size_t(5), size_t(21), size_t(30), size_t(62), bytes.size() / 2, bytes.size() - 1}) {
            if (cut >= bytes.size())
                continue;
            Decoded part;
            decodeInto(part, c.cursor ? readCurStream : readIcoStream,
                       std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)));
            // A cut copy may fail or decode; when it decodes, its reported width must still match
            // the bitmap.
            if (!part.aborting && !part.bmp.empty()) {
                EXPECT_EQ(part.bmp.width(), part.params.width);
            }
        }
    }
    // The two pillow files are read again to pin the exact 16 x 16 outcome, which the loop above
    // only checks for consistency.
    Decoded hopper;
    decodeInto(hopper, readIcoStream, readBytes(data / "pillow/hopper_unexpected.ico"));
    EXPECT_EQ(hopper.bmp.width(), 16);
    EXPECT_EQ(hopper.bmp.height(), 16);
    Decoded bomb;
    decodeInto(bomb, readIcoStream, readBytes(data / "pillow/decompression_bomb.ico"));
    EXPECT_EQ(bomb.bmp.width(), 16);
    EXPECT_EQ(bomb.bmp.height(), 16);
}

// The directory fills icoSizes and icoBitCounts; a size byte 0 stands for 256,
// and PNG entries are measured from their own header.
TEST(IcoReader, DirectoryListing)
{
    const fs::path data = testdata();
    REQUIRE_SAMPLE_DIR(data / "rust-ico");
    struct Case {
        const char* file;
        std::vector<std::array<int, 3>> listed;   // width, height, bit count per slot
    };
    const Case cases[] = {
        {"rust-ico/litexl.ico",   // two PNG entries, 512 and 256 pixels, before the DIB ones
         {{512, 512, 32}, {256, 256, 32}, {128, 128, 32}, {64, 64, 32}, {48, 48, 32}, {32, 32, 32}, {16, 16, 32}}},
        {"image-rs/images/ico/images/smile.ico", {{32, 32, 4}, {16, 16, 4}}},   // bit count from 16 colours
        {"pillow/black_and_white.ico", {{16, 16, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Decoded d;
        // A parameters-only read of entry 0 fills the listing of every entry without decoding
        // pixels.
        readIco(d, readBytes(data / c.file), 0, true);
        ASSERT_FALSE(d.aborting);
        EXPECT_TRUE(d.bmp.empty());
        // Slots past the listed entries must stay zero, so the listing's end can be found by its
        // first empty size.
        for (size_t i = 0; i < CodecParams::kIcoSlots; ++i) {
            const std::array<int, 3> want = i < c.listed.size() ? c.listed[i] : std::array<int, 3>{0, 0, 0};
            EXPECT_EQ(d.params.icoSizes[i][0], want[0]) << i;
            EXPECT_EQ(d.params.icoSizes[i][1], want[1]) << i;
            EXPECT_EQ(d.params.icoBitCounts[i], want[2]) << i;
        }
    }
}

TEST(IcoReader, EntrySelectionAndParameters)
{
    const fs::path data = testdata();
    REQUIRE_SAMPLE_DIR(data / "rust-ico");
    const std::vector<uint8_t> litexl = readBytes(data / "rust-ico/litexl.ico");
    {
        Decoded d;   // an index outside the directory reads nothing and is no failure
        // litexl has seven entries, so 7 is one past the last; it and -1 leave the bitmap empty
        // without aborting.
        readIco(d, litexl, 7);
        EXPECT_FALSE(d.aborting);
        EXPECT_TRUE(d.bmp.empty());
        Decoded n;
        readIco(n, litexl, -1);
        EXPECT_FALSE(n.aborting);
        EXPECT_TRUE(n.bmp.empty());
    }
    {
        Decoded d;   // parameters of a 32-bit DIB entry
        // Entry 3 is the 64 x 64 32-bit DIB, reported as 4 samples of 8 bits.
        readIco(d, litexl, 3, true);
        EXPECT_EQ(d.params.width, 64);
        EXPECT_EQ(d.params.height, 64);
        EXPECT_EQ(d.params.bitsPerSample, 8);
        EXPECT_EQ(d.params.samplesPerPixel, 4);
        EXPECT_TRUE(d.bmp.empty());
    }
    {
        Decoded d;   // a PNG entry: its own header gives the size
        readIco(d, litexl, 0, true);
        EXPECT_EQ(d.params.width, 512);
        EXPECT_EQ(d.params.height, 512);
    }
    {
        MemoryInStream in(litexl.data(), litexl.size());
        // Counting the entries must leave the stream where it was, so a later read can start at
        // byte 0.
        EXPECT_EQ(icoImageCount(in), 7);
        EXPECT_EQ(in.position(), 0);
    }
    // Cursors: the hot spot comes from the directory entry.
    Decoded cur;
    decodeInto(cur, readCurStream, readBytes(data / "pillow/deerstalker.cur"));
    ASSERT_FALSE(cur.aborting);
    EXPECT_EQ(cur.bmp.width(), 32);
    Decoded sdl;
    decodeInto(sdl, readCurStream, readBytes(data / "sdl-image/sample.cur"));
    const std::vector<uint8_t> raw = readBytes(data / "sdl-image/sample.cur");
    // In a cursor the first directory entry starts at byte 6, and its two 16-bit fields at 10 and
    // 12, which hold planes and bit count in an icon, are the hot spot.
    EXPECT_EQ(sdl.params.curXHotSpot, le16At(raw, 10));
    EXPECT_EQ(sdl.params.curYHotSpot, le16At(raw, 12));
}

// 1-bit entries: a transparent pixel takes the background tone where its colour
// bit is 0 and the opposite where it is 1 (white background unless icoBackground
// says otherwise); the AND mask gives alpha 0.
TEST(IcoReader, OneBitTransparency)
{
    // 8 x 1: colour bits 0000 1111, mask bits 0011 0011
    const std::vector<uint8_t> dib =
        dibOf(8, 1, 1, {{0, 0, 0}, {255, 255, 255}}, {0x0F, 0, 0, 0}, {0x33, 0, 0, 0});
    // The entry says 8 x 1, 2 colours, 1 plane, 1 bit.
    const std::vector<uint8_t> file = iconOf(dib, 8, 1, 2, 1, 1);
    struct Case {
        Rgb background;
        std::vector<uint8_t> grey;   // per pixel
    };
    // Tracing the bits: pixel 0 has colour 0 and mask 0, so it is black; pixel 2 has colour 0 and
    // mask 1, so it takes the background tone (255 on white, 0 on black); pixel 6 has colour 1 and
    // mask 1, so it takes the opposite tone (0 on white, 255 on black).
    const Case cases[] = {
        {{255, 255, 255}, {0, 0, 255, 255, 255, 255, 0, 0}},
        {{0, 0, 0}, {0, 0, 0, 0, 255, 255, 255, 255}},
        {{1, 255, 255}, {0, 0, 0, 0, 255, 255, 255, 255}},   // not exactly white: black tone
    };
    for (const Case& c : cases) {
        Decoded d;
        d.params.icoBackground = c.background;
        readIco(d, file);
        ASSERT_FALSE(d.aborting);
        ASSERT_EQ(d.bmp.pixelFormat(), PixelFormat::bw1);
        ASSERT_TRUE(d.bmp.hasAlpha());
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(d.bmp.pixelRGB(x, 0).r, c.grey[size_t(x)]) << x;
            // A mask bit of 1 makes the pixel fully transparent; pixels 2, 3, 6 and 7 have one.
            EXPECT_EQ(d.bmp.alphaAt(x, 0), (0x33 >> (7 - x)) & 1 ? 0 : 255) << x;
        }
    }
}

// 32-bit entries: the fourth bytes are the alpha; only when all are 0 does the
// AND mask decide, and without mask rows the picture is opaque.
TEST(IcoReader, ThirtyTwoBitAlphaAndMask)
{
    struct Case {
        const char* name;
        uint8_t fourth0, fourth1;
        bool maskRows;
        bool alpha;
        uint8_t alpha0, alpha1;
    };
    // The two fourth bytes are the alpha of pixels 0 and 1. The mask bit 0x80 covers only pixel 0,
    // so when the mask decides, pixel 0 gets 0 and pixel 1 gets 255.
    const Case cases[] = {
        {"alpha bytes win over the mask", 10, 255, true, true, 10, 255},
        {"all zero: the mask decides", 0, 0, true, true, 0, 255},
        {"all zero, no mask rows: opaque", 0, 0, false, false, 255, 255},
        {"opaque bytes: no alpha", 255, 255, true, false, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> colour{1, 2, 3, c.fourth0, 4, 5, 6, c.fourth1};
        // One mask row of a 2-pixel line is a single byte padded to 4; the empty vector leaves the
        // AND rows out entirely.
        const std::vector<uint8_t> mask = c.maskRows ? std::vector<uint8_t>{0x80, 0, 0, 0} : std::vector<uint8_t>{};
        Decoded d;
        // The entry claims 2 x 1, no colour count, 1 plane, 32 bits.
        readIco(d, iconOf(dibOf(2, 1, 32, {}, colour, mask), 2, 1, 0, 1, 32));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.pixelRGB(1, 0), (Rgb{4, 5, 6}));
        ASSERT_EQ(d.bmp.hasAlpha(), c.alpha);
        if (c.alpha) {
            EXPECT_EQ(d.bmp.alphaAt(0, 0), c.alpha0);
            EXPECT_EQ(d.bmp.alphaAt(1, 0), c.alpha1);
        }
    }
}

TEST(IcoReader, BitCountAndFormats)
{
    // The byte 0x12 holds two 4-bit indices, 1 for pixel 0 and 2 for pixel 1, so the two pixels
    // must take palette entries 1 and 2.
    const std::vector<uint8_t> colour4{0x12, 0, 0, 0};
    const std::vector<uint8_t> mask{0, 0, 0, 0};
    std::vector<Rgb> pal16(16, Rgb{9, 9, 9});
    pal16[1] = {10, 20, 30};
    pal16[2] = {40, 50, 60};
    // header bit count 0: the entry's bit count, else its colour count
    std::vector<uint8_t> noBits = dibOf(2, 1, 0, pal16, colour4, mask);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool native;
        bool fails;
        PixelFormat format;
    };
    // The same DIB is tried with a bit count only in the entry, with only a colour count of 16
    // (which gives 4 bits), and with neither, which fails. nativePixelFormat keeps the indices as
    // palette8 instead of expanding to rgb24.
    const Case cases[] = {
        {"entry bit count", iconOf(noBits, 2, 1, 0, 1, 4), false, false, PixelFormat::rgb24},
        {"colour count", iconOf(noBits, 2, 1, 16, 0, 0), false, false, PixelFormat::rgb24},
        {"native keeps indices", iconOf(noBits, 2, 1, 16, 0, 0), true, false, PixelFormat::palette8},
        {"no bit count anywhere", iconOf(noBits, 2, 1, 0, 0, 0), false, true, PixelFormat::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        d.params.nativePixelFormat = c.native;
        readIco(d, c.file);
        EXPECT_EQ(d.aborting, c.fails);
        EXPECT_EQ(d.bmp.pixelFormat(), c.format);
        if (!c.fails) {
            EXPECT_EQ(d.params.bitsPerSample, 4);
            EXPECT_EQ(d.params.samplesPerPixel, 1);
            EXPECT_EQ(d.bmp.pixelRGB(0, 0), (Rgb{10, 20, 30}));
            EXPECT_EQ(d.bmp.pixelRGB(1, 0), (Rgb{40, 50, 60}));
        }
    }
    // A depth without a native form is an error with nativePixelFormat.
    Decoded d;
    d.params.nativePixelFormat = true;
    // With nativePixelFormat a 16-bit entry is reported by a thrown std::runtime_error, not by the
    // aborting flag.
    EXPECT_THROW(readIco(d, iconOf(dibOf(1, 1, 16, {}, {0, 0, 0, 0}, mask), 1, 1, 0, 1, 16)), std::runtime_error);
}

// A bare device-independent bitmap (no directory); a stream starting with "BM"
// is read as a BMP.
TEST(IcoReader, BareDibAndBmpStream)
{
    // One 24-bit row of 2 pixels is 6 bytes padded to 8, and the mask byte 0x40 makes pixel 1
    // transparent.
    std::vector<uint8_t> dib = dibOf(2, 1, 24, {}, {1, 2, 3, 4, 5, 6, 0, 0}, {0x40, 0, 0, 0});
    Decoded bare;
    // Without bmpMissingFileHeader the reader would not take the stream as a bare DIB.
    bare.params.bmpMissingFileHeader = true;
    // Index 3 is reset to 0 because a bare DIB holds only one picture.
    bare.params.icoImageIndex = 3;
    decodeInto(bare, readIcoStream, dib);
    ASSERT_FALSE(bare.aborting);
    // The bare DIB also fills slot 0 of the listing with its 2 x 1 size.
    EXPECT_EQ(bare.params.icoImageIndex, 0);
    EXPECT_EQ(bare.params.icoSizes[0][0], 2);
    EXPECT_EQ(bare.params.icoSizes[0][1], 1);
    EXPECT_EQ(bare.bmp.pixelRGB(1, 0), (Rgb{4, 5, 6}));
    EXPECT_EQ(bare.bmp.alphaAt(1, 0), 0);

    std::vector<uint8_t> cursor{7, 0, 9, 0};   // hot spot before the header
    cursor.insert(cursor.end(), dib.begin(), dib.end());
    Decoded cur;
    cur.params.bmpMissingFileHeader = true;
    decodeInto(cur, readCurStream, cursor);
    ASSERT_FALSE(cur.aborting);
    EXPECT_EQ(cur.params.curXHotSpot, 7);
    EXPECT_EQ(cur.params.curYHotSpot, 9);

    Image src(3, 2, PixelFormat::rgb24);
    // 0x00FF00 is expected back as pure green.
    src.fill(0x00FF00);
    CodecParams wp;
    MemoryOutStream out;
    ProgressRecord pr;
    // The BMP writer's output begins with "BM", so the icon reader has to hand it to the BMP path
    // instead of reading a directory.
    writeBmpStream(out, src, wp, pr);
    Decoded bmp;
    readIco(bmp, out.bytes());
    ASSERT_FALSE(bmp.aborting);
    EXPECT_EQ(bmp.bmp.width(), 3);
    EXPECT_EQ(bmp.bmp.pixelRGB(2, 1), (Rgb{0, 255, 0}));
}

TEST(IcoDirectory, ContentTest)
{
    // The lambda builds a directory of count identical 16 x 16 32-bit entries and pads it to 40
    // bytes, so only the directory fields decide the outcome, not the file length.
    auto directory = [](uint16_t reserved, uint16_t type, uint16_t count, uint8_t entryReserved, uint32_t bytes,
                        uint32_t offset) {
        std::vector<uint8_t> f;
        put16(f, reserved);
        put16(f, type);
        put16(f, count);
        for (int i = 0; i < count; ++i) {
            f.insert(f.end(), {16, 16, 0, entryReserved});
            put16(f, 1);
            put16(f, 32);
            put32(f, bytes);
            put32(f, offset);
        }
        f.resize(std::max<size_t>(f.size(), 40), 0);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool icon, cursor;
    };
    // One entry puts data at 22 (6 + 16) and two at 38 (6 + 32); offset 21 lies inside the entry
    // itself, and offset 22 with two entries lies inside the second entry. The 22-byte case points
    // its one byte of data at offset 22, where the file already ends.
    const Case cases[] = {
        {"icon", directory(0, 1, 1, 0, 100, 22), true, false},
        {"cursor", directory(0, 2, 1, 0, 100, 22), false, true},
        {"two entries", directory(0, 1, 2, 0, 100, 38), true, false},
        {"offset inside its own entry", directory(0, 1, 1, 0, 100, 21), false, false},
        {"second offset inside the directory", directory(0, 1, 2, 0, 100, 22), false, false},
        {"reserved set", directory(1, 1, 1, 0, 100, 22), false, false},
        {"entry reserved set", directory(0, 1, 1, 1, 100, 22), false, false},
        {"no data", directory(0, 1, 1, 0, 0, 22), false, false},
        {"no entries", directory(0, 1, 0, 0, 100, 22), false, false},
        {"type 3", directory(0, 3, 1, 0, 100, 22), false, false},
        {"22 bytes", std::vector<uint8_t>{0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 1, 0, 0, 0, 22, 0, 0, 0},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryInStream in(c.bytes.data(), c.bytes.size());
        // The second argument is the resource type tested for, 1 for icons and 2 for cursors, and
        // each test must put the stream back at 0.
        EXPECT_EQ(icoDirectoryTest(in, 1), c.icon);
        EXPECT_EQ(in.position(), 0);
        EXPECT_EQ(icoDirectoryTest(in, 2), c.cursor);
        EXPECT_EQ(in.position(), 0);
    }
    const fs::path data = testdata();
    // The real files are checked only when the samples are installed.
    if (fs::is_directory(data / "rust-ico")) {
        for (const char* f : {"rust-ico/litexl.ico", "rust-ico/ship.ico", "pillow/python.ico"}) {
            const std::vector<uint8_t> b = readBytes(data / f);
            MemoryInStream in(b.data(), b.size());
            EXPECT_TRUE(icoDirectoryTest(in, 1)) << f;
        }
    }
}

// ---- writer ---------------------------------------------------------------------------

// Directory and info header of each image, computed from the file layout.
TEST(IcoWriter, OneImagePerListedSize)
{
    Image src;
    sample(src, false);
    CodecParams p;
    // The (0, 0) triple ends the list, so the 48 x 48 request after it is never written and the
    // count is 2.
    setSizes(p, {{16, 16, 8}, {32, 32, 8}, {0, 0, 0}, {48, 48, 8}});   // the list ends at (0, 0)
    const std::vector<uint8_t> f = writeIco(src, p);
    ASSERT_GE(f.size(), 6u + 32);
    EXPECT_EQ(le16At(f, 0), 0);
    EXPECT_EQ(le16At(f, 2), 1);
    EXPECT_EQ(le16At(f, 4), 2);
    // Data starts after the 6-byte header and two 16-byte entries, at 38.
    uint32_t expectedOffset = 6 + 2 * 16;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const size_t e = 6 + 16 * size_t(i);
        const uint32_t side = i == 0 ? 16 : 32;
        EXPECT_EQ(f[e], side);
        EXPECT_EQ(f[e + 1], side);
        // 256 colours do not fit the byte, so the writer stores 255.
        EXPECT_EQ(f[e + 2], 255);   // colour count of an 8-bit image
        EXPECT_EQ(f[e + 3], 0);
        // A paletted entry leaves planes and bit count 0 in the directory; the depth is in the
        // info header.
        EXPECT_EQ(le16At(f, e + 4), 0);   // planes
        EXPECT_EQ(le16At(f, e + 6), 0);   // bit count
        // An 8-bit row of 16 or 32 pixels is already a multiple of 4 bytes; a 1-bit mask row of 16
        // or 32 pixels is 2 or 4 bytes, padded to 4.
        const uint32_t colourRow = side, maskRow = 4;
        // For side 16: 40 + 1024 + 256 + 64 = 1384 bytes; for side 32: 40 + 1024 + 1024 + 128 =
        // 2216 bytes.
        const uint32_t bytes = 40 + 256 * 4 + side * colourRow + side * maskRow;
        EXPECT_EQ(le32At(f, e + 8), bytes);
        EXPECT_EQ(le32At(f, e + 12), expectedOffset);
        const size_t h = expectedOffset;
        EXPECT_EQ(le32At(f, h), 40u);
        EXPECT_EQ(le32At(f, h + 4), side);
        EXPECT_EQ(le32At(f, h + 8), 2 * side);
        EXPECT_EQ(le16At(f, h + 12), 1);
        EXPECT_EQ(le16At(f, h + 14), 8);
        EXPECT_EQ(le32At(f, h + 16), 0u);
        // For side 16 the image size field must be 16 * 16 / 8 + 256 = 288.
        EXPECT_EQ(le32At(f, h + 20), side * side / 8 + side * colourRow);
        // 300 dpi is 300 / 0.0254 = 11811 pixels per metre.
        EXPECT_EQ(le32At(f, h + 24), 11811u);   // 300 dpi
        EXPECT_EQ(le32At(f, h + 32), 0u);
        EXPECT_EQ(le32At(f, h + 36), 0u);
        EXPECT_EQ(f[h + 40], 0);   // palette entry 0: black, kept for transparent pixels
        EXPECT_EQ(f[h + 41], 0);
        EXPECT_EQ(f[h + 42], 0);
        expectedOffset += bytes;
    }
    // Nothing may follow the last entry's data.
    EXPECT_EQ(f.size(), expectedOffset);
}

TEST(IcoWriter, DepthFromBitCounts)
{
    struct Case {
        int requested;
        int bitsPerSample, samplesPerPixel;
        int bits;
    };
    // Requests of 1, 4, 8, 24 and 32 bits are kept and 2, 3 or 16 become 24; a request of 0 is
    // decided by bitsPerSample and samplesPerPixel, giving 1, 4, 8, 32 for 8 x 4, and 24
    // otherwise.
    const Case cases[] = {
        {1, 8, 3, 1},  {4, 8, 3, 4},  {8, 8, 3, 8},   {32, 8, 3, 32}, {24, 8, 3, 24}, {2, 8, 3, 24},
        {3, 8, 3, 24}, {16, 8, 3, 24}, {0, 1, 1, 1},  {0, 4, 1, 4},   {0, 8, 1, 8},   {0, 8, 4, 32},
        {0, 8, 3, 24}, {0, 5, 3, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " with " << c.bitsPerSample << '/' << c.samplesPerPixel);
        Image src;
        sample(src, false);
        CodecParams p;
        p.bitsPerSample = c.bitsPerSample;
        p.samplesPerPixel = c.samplesPerPixel;
        setSizes(p, {{16, 16, c.requested}});
        const std::vector<uint8_t> f = writeIco(src, p);
        ASSERT_GT(f.size(), 22u + 40);
        const bool paletted = c.bits <= 8;
        // Offset 8 is the first entry's colour count: 2 for 1 bit, 16 for 4 bits, 255 for 8 bits,
        // and 0 for direct colour, where planes is 1 and the bit count is kept in the directory.
        EXPECT_EQ(f[8], paletted ? std::min(1 << c.bits, 255) : 0);
        EXPECT_EQ(le16At(f, 10), paletted ? 0 : 1);
        EXPECT_EQ(le16At(f, 12), paletted ? 0 : c.bits);
        EXPECT_EQ(le16At(f, 22 + 14), c.bits);
    }
    // A PixelFormat::bw1 picture sets bitsPerSample and samplesPerPixel to 1.
    Image bw(8, 8, PixelFormat::bw1);
    bw.fill(1);
    CodecParams p;
    setSizes(p, {{16, 16, 0}});
    const std::vector<uint8_t> f = writeIco(bw, p);
    // The writer updates the caller's parameters for a bw1 source, so p is read back after the
    // call.
    EXPECT_EQ(p.bitsPerSample, 1);
    EXPECT_EQ(p.samplesPerPixel, 1);
    EXPECT_EQ(le16At(f, 22 + 14), 1);
}

// The bits past a 1-bit row's last pixel are not the picture's: whatever they
// hold, the icon comes out the same.
TEST(IcoWriter, OneBitRowPaddingDoesNotReachTheFile)
{
    std::vector<uint8_t> files[2];
    for (int fillByte : {0x00, 0xFF}) {
        Image bw(5, 3, PixelFormat::bw1);
        for (int y = 0; y < 3; ++y) {
            uint8_t* r = bw.row(y);
            std::fill(r, r + bw.rowLength(), uint8_t(fillByte));
            // The low three bits of the first byte and every byte after it are row padding and
            // keep the fill; the top five bits hold pixels 0 to 4, 10101 on row 1 and 01010
            // elsewhere.
            r[0] = uint8_t((r[0] & 0x07) | (y == 1 ? 0xA8 : 0x50));   // pixels 0..4
        }
        CodecParams p;
        setSizes(p, {{5, 3, 1}});
        // fillByte & 1 puts the 0x00 result in slot 0 and the 0xFF result in slot 1.
        files[fillByte & 1] = writeIco(bw, p);
    }
    EXPECT_EQ(files[0], files[1]);
}

// Icons written at the picture's own size read back by us, ImageMagick and
// Pillow with the same pixels; transparency goes through the AND mask (and the
// alpha bytes of 32-bit images).
TEST(IcoWriter, ReadBackByPeers)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        int bits;
        bool alpha;
        bool exact;   // the source comes back unchanged
    };
    // The 4-bit case is exact because the five sample colours fit the palette. At 24 and 8 bits
    // only the mask carries transparency, so column 10's half alpha cannot survive; at 32 bits the
    // alpha bytes keep it.
    const Case cases[] = {
        {"32-bit", 32, true, true},
        {"24-bit", 24, true, false},   // partial alpha becomes all or nothing
        {"8-bit", 8, true, false},
        {"4-bit", 4, false, true},     // five colours fit
        {"1-bit", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image src;
        sample(src, c.alpha);
        CodecParams p;
        setSizes(p, {{20, 20, c.bits}});
        const std::vector<uint8_t> f = writeIco(src, p);
        Decoded back;
        readIco(back, f);
        ASSERT_FALSE(back.aborting);
        ASSERT_EQ(back.bmp.width(), 20);
        const Rgba ours = toRgba(back.bmp);
        if (c.exact) {
            EXPECT_TRUE(samePixels(ours, toRgba(src)));
        }
        if (c.alpha) {   // the transparent corner stays transparent
            // The transparent corner must stay at alpha 0 and the opaque far corner at 255, at
            // every depth that has alpha.
            EXPECT_EQ(ours.at(0, 0)[3], 0);
            EXPECT_EQ(ours.at(19, 19)[3], 255);
        }
        const fs::path file = dir / (std::string(c.name) + ".ico");
        writeBytes(file, f);
        // ImageMagick is optional and skipped when convert is missing; a Pillow that cannot read
        // the file counts as a failure.
        if (peer::peerPresent(haveProgram("convert"), "ImageMagick")) {
            EXPECT_TRUE(samePixels(magickDecode(file), ours));
        }
        const Rgba pil = pillowDecode(file);
        if (pil.width) {
            EXPECT_TRUE(samePixels(pil, ours));
        } else {
            ADD_FAILURE() << "Pillow could not read it";
        }
    }
}

// Every listed size is written, resampled from the picture, and reads back.
TEST(IcoWriter, SizesListRoundTrip)
{
    Image src;
    sample(src, true);
    CodecParams p;
    setSizes(p, {{16, 16, 32}, {32, 32, 8}, {48, 48, 4}, {64, 64, 1}, {256, 256, 24}});
    const std::vector<uint8_t> f = writeIco(src, p);
    MemoryInStream in(f.data(), f.size());
    EXPECT_EQ(icoImageCount(in), 5);
    EXPECT_TRUE(icoDirectoryTest(in, 1));
    const int sides[5] = {16, 32, 48, 64, 256};
    const int bits[5] = {32, 8, 4, 1, 24};
    Decoded listing;
    readIco(listing, f, 0, true);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // A side of 256 does not fit the size byte and is stored as 0, which the reader lists as
        // 256 again.
        EXPECT_EQ(f[6 + 16 * size_t(i)], sides[i] == 256 ? 0 : sides[i]);   // 256 is stored as 0
        EXPECT_EQ(listing.params.icoSizes[size_t(i)][0], sides[i]);
        EXPECT_EQ(listing.params.icoSizes[size_t(i)][1], sides[i]);
        EXPECT_EQ(listing.params.icoBitCounts[size_t(i)], bits[i]);
        Decoded d;
        readIco(d, f, i);
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.width(), sides[i]);
        EXPECT_EQ(d.bmp.height(), sides[i]);
        // The 24- and 32-bit entries report 8 bits per sample.
        EXPECT_EQ(d.params.bitsPerSample, std::min(bits[i], 8));
    }
}

// ---- what a parameters-only read reports (the info command) ----------------------------

namespace {

// An icon file of entries given as their data, each with the directory size
// bytes it claims.
std::vector<uint8_t> iconFile(const std::vector<std::pair<std::array<uint8_t, 2>, std::vector<uint8_t>>>& entries,
                              uint16_t resourceType = 1)
{
    // Every entry claims 1 plane and 32 bits whatever its data holds. Offsets accumulate in entry
    // order after the directory, and the data blocks are appended in that same order.
    std::vector<uint8_t> f;
    put16(f, 0);
    put16(f, resourceType);
    put16(f, uint32_t(entries.size()));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const auto& [size, data] : entries) {
        f.insert(f.end(), {size[0], size[1], 0, 0});
        put16(f, 1);
        put16(f, 32);
        put32(f, uint32_t(data.size()));
        put32(f, offset);
        offset += uint32_t(data.size());
    }
    for (const auto& e : entries)
        f.insert(f.end(), e.second.begin(), e.second.end());
    return f;
}

}  // namespace

// A PNG-compressed entry is listed with the size and depth of its own header,
// whatever the directory bytes say.
TEST(IcoReader, PngEntriesAreMeasured)
{
    Image small;
    sample(small, false);
    CodecParams dibParams;
    setSizes(dibParams, {{16, 16, 24}});
    const std::vector<uint8_t> dibIcon = writeIco(small, dibParams);
    // Dropping the 22-byte header and single entry of a one-entry icon leaves the bare DIB data of
    // that entry.
    const std::vector<uint8_t> dib(dibIcon.begin() + 22, dibIcon.end());

    Image big;
    makePattern(big, 300, 20);
    // The partly transparent alpha makes the PNG 8-bit RGBA, which is listed as 32 bits.
    big.alphaChannel().fill(200);
    big.alphaChannel().setFull(false);
    CodecParams pngParams;
    bool ok = false;
    const std::vector<uint8_t> png = writeWith(writePngStream, big, pngParams, &ok);
    ASSERT_TRUE(ok);

    // The PNG entry's directory bytes claim 0 x 0, while its header says 300 x 20, which a size
    // byte cannot hold.
    const std::vector<uint8_t> f = iconFile({{{16, 16}, dib}, {{0, 0}, png}});
    Decoded listing;
    readIco(listing, f, 0, true);
    ASSERT_FALSE(listing.aborting);
    EXPECT_EQ(listing.params.icoSizes[0], (std::array<int, 2>{16, 16}));
    EXPECT_EQ(listing.params.icoSizes[1], (std::array<int, 2>{300, 20}));
    EXPECT_EQ(listing.params.icoBitCounts[1], 32);   // 8-bit RGBA
    // Slot 2 stays empty because the file has two entries.
    EXPECT_EQ(listing.params.icoSizes[2][0], 0);

    Decoded entry;
    readIco(entry, f, 1);
    ASSERT_FALSE(entry.aborting);
    EXPECT_EQ(entry.bmp.width(), 300);
    EXPECT_EQ(entry.bmp.height(), 20);
    EXPECT_EQ(entry.params.dpiX, kDefaultDpi);   // our PNG carries 300 dpi
}

// Icons and cursors without a resolution read as the default, as the full load
// ends with: a parameters-only read says the same.
TEST(IcoReader, NoResolutionReadsAsDefault)
{
    Image src;
    sample(src, false);
    CodecParams p;
    setSizes(p, {{16, 16, 24}, {32, 32, 8}});
    p.setDpi(0);   // pixels per metre 0 in every info header
    std::vector<uint8_t> ico = writeIco(src, p);
    // Byte 18 holds the first entry's data offset (6 + 12), and 24 bytes into that info header is
    // the horizontal pixels per metre.
    ASSERT_EQ(le32At(ico, le32At(ico, 18) + 24), 0u);   // the first image's horizontal resolution
    std::vector<uint8_t> cur = ico;
    // Byte 2 is the resource type, so setting it to 2 turns the icon into a cursor with the same
    // entries.
    cur[2] = 2;   // the same directory as a cursor

    ScratchDir dir;
    for (const char* name : {"a.ico", "a.cur"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        // The third character, 'i' or 'c', picks the icon or cursor bytes.
        writeBytes(path, name[2] == 'i' ? ico : cur);
        ImageFile info;
        info.readImageParams(path.string());
        ASSERT_EQ(info.params().fileType, name[2] == 'i' ? FileType::ico : FileType::cur);
        EXPECT_EQ(info.params().dpiX, kDefaultDpi);
        EXPECT_EQ(info.params().dpiY, kDefaultDpi);
        ImageFile load;
        load.loadImage(path.string());
        ASSERT_FALSE(load.aborting);
        // The parameters-only read and the full load must agree on the default resolution.
        EXPECT_EQ(load.params().dpiX, info.params().dpiX);
        EXPECT_EQ(load.params().dpiY, info.params().dpiY);
    }
}

// Malformed icons fail with a reason that names the problem.
TEST(IcoReader, FailureReasons)
{
    Image src;
    sample(src, false);
    CodecParams p;
    setSizes(p, {{16, 16, 24}});
    const std::vector<uint8_t> good = writeIco(src, p);
    Image pic;
    makePattern(pic, 20, 10);
    CodecParams pngParams;
    const std::vector<uint8_t> png = writeWith(writePngStream, pic, pngParams);
    const std::vector<uint8_t> pngIcon = iconFile({{{20, 10}, png}});

    // The lambda overwrites bytes of a copy starting at the given offset, so each case changes one
    // field of the valid icon.
    auto patched = [](std::vector<uint8_t> b, size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    std::vector<uint8_t> badCrc = pngIcon;
    // The PNG data starts at 22; after the 8-byte signature and the IHDR chunk's 4-byte length,
    // 4-byte type and 13 data bytes, its checksum starts at 22 + 29.
    badCrc[22 + 29] ^= 0xFF;   // the header chunk's checksum
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Cut 4 stops inside the 6-byte header, 12 inside the entry, and 30 inside the info header at
    // 22. Bytes 18 to 21 are the entry's offset, set to 65535, and the other patches land 4, 14,
    // 16 and 0 bytes into the info header (width, bit count, compression, header size).
    const Case cases[] = {
        {"directory header cut", cut(good, 4), "truncated at byte 4"},
        {"directory entry cut", cut(good, 12), "truncated at byte 12"},
        {"info header cut", cut(good, 30), "truncated at byte 30"},
        {"offset past the end", patched(good, 18, {0xFF, 0xFF, 0, 0}), "invalid offset 65535 of image 0 (the data ends first)"},
        {"bit count 7", patched(good, 22 + 14, {7, 0}), "invalid bit count 7"},
        {"run-length coded", patched(good, 22 + 16, {2}), "unsupported compression 2 with 24 bits per pixel in an icon"},
        {"zero width", patched(good, 22 + 4, {0, 0, 0, 0}), "invalid size 0 x 16"},
        {"core header", patched(good, 22, {12, 0, 0, 0}), "unsupported 12-byte bitmap header in an icon"},
        {"png entry cut", cut(pngIcon, pngIcon.size() - 30), nullptr},   // truncated at the end: see below
        {"png header checksum", badCrc, "IHDR: CRC error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        decodeInto(d, readIcoStream, c.bytes, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_TRUE(aborting);
        if (c.reason)
            EXPECT_EQ(status.reason, c.reason);
        else
            EXPECT_EQ(status.reason, "truncated at byte " + std::to_string(c.bytes.size()));
    }

    // A failing stream under the writer.
    LimitedOut disk(0);   // a full disk
    EXPECT_EQ(writeFailure(writeIcoStream, disk, src, p), "write failed");
}

// A grey picture keeps every grey level at 4 and 8 bits, as BMP and PNG do
// (16 greys are 0, 16 .. 240); transparent pixels share the black entry.
TEST(IcoWriter, GreyPicturesKeepEveryLevel)
{
    for (int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        const int levels = 1 << bits;
        Image src;
        test::make24(src, 16, 16, [&](int x, int y) {
            // The value cycles through every level in steps of 256 / levels; for 4 bits pixel 17
            // is 17 % 16 * 16 = 16, and at 8 bits the 256 pixels cover all 256 levels once.
            const uint8_t v = uint8_t((y * 16 + x) % levels * (256 / levels));
            return Rgb{v, v, v};
        });
        Image& alpha = src.alphaChannel();
        alpha.fill(255);
        // Pixel (1, 0) is transparent and is left out of the colour check, since its colour need
        // not survive.
        alpha.row(0)[1] = 0;
        alpha.setFull(false);
        CodecParams p;
        setSizes(p, {{16, 16, bits}});
        const std::vector<uint8_t> f = writeIco(src, p);
        Decoded back;
        readIco(back, f);
        ASSERT_FALSE(back.aborting);
        EXPECT_EQ(back.bmp.alphaAt(1, 0), 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (x != 1 || y != 0) {
                    ASSERT_EQ(back.bmp.pixelRGB(x, y), src.pixelRGB(x, y)) << x << ',' << y;
                }
    }
}
