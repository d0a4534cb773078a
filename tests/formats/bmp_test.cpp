/*
 * Exercises the BMP codec through readBmpStream and writeBmpStream, entirely in memory. Reader
 * tests build files byte by byte with makeBmp from a BmpSpec, decode them through readBmp and
 * inspect the Decoded parameters, pixels and failure status. Writer tests encode pictures made by
 * fewColours, gradient or by hand through writeBmp, then check fields at fixed little-endian
 * offsets or decode the result again. Suite tests walk the folders under kSuite and compare pixels
 * with PNG references through per-channel masks, and peer tests cross-check files with ImageMagick
 * and Pillow. The file header is 14 bytes and the info header starts at byte 14, which fixes the
 * offsets used throughout: 18 for width, 28 for bit count and 30 for compression.
 */
#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "format_test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// A hand-made BMP.
struct BmpSpec {
    // Size written at the start of the info header. 12 selects the core layout, with 16-bit width
    // and height and 3-byte palette entries. Any other value gets the 40-byte field list, cut or
    // zero-padded to this many bytes.
    uint32_t headerSize = 40;
    // Width and height are signed and stored as their two's-complement bits. A negative height, as
    // in MissingFileHeaderAndTopDown, marks rows stored top row first.
    int32_t width = 1;
    int32_t height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    // Pixels per metre, written unchanged at file offsets 38 and 42. ResolutionFromPixelsPerMetre
    // feeds values such as 11811 through them.
    int32_t ppmX = 0, ppmY = 0;
    // Colours-used field. With 0, HeaderVersionsAndDepths still expects a colour map of 1 << bits
    // entries; PaletteAfterLargeHeader sets 3 to match a short palette.
    uint32_t colorsUsed = 0;
    // Written after the info header and any masks, each entry's bytes in b, g, r order.
    std::vector<Rgb> palette;
    std::vector<uint32_t> masks;   // after a 40-byte header, inside a larger one
    // Raw bytes after the palette, taken as they are, so run-length streams go here unchanged.
    // Their count also becomes the image-size field.
    std::vector<uint8_t> pixels;
    // false omits the 14-byte file header entirely. dataOffset false keeps the header but writes 0
    // as the pixel-data offset.
    bool fileHeader = true;
    bool dataOffset = true;
};

// Concatenates the optional file header, the info header, masks, palette and pixel bytes. Nothing
// is checked for consistency, so the failure tests can describe broken files with the same spec.
std::vector<uint8_t> makeBmp(const BmpSpec& s)
{
    std::vector<uint8_t> info;
    if (s.headerSize == 12) {
        put32(info, 12);
        // put16 keeps only the low 16 bits of width and height in a core header.
        put16(info, uint32_t(s.width));
        put16(info, uint32_t(s.height));
        put16(info, 1);
        put16(info, s.bits);
    } else {
        put32(info, s.headerSize);
        put32(info, uint32_t(s.width));
        put32(info, uint32_t(s.height));
        put16(info, 1);
        put16(info, s.bits);
        put32(info, s.compression);
        // The image-size field is the pixel byte count as given, never a computed row size.
        put32(info, uint32_t(s.pixels.size()));
        put32(info, uint32_t(s.ppmX));
        put32(info, uint32_t(s.ppmY));
        put32(info, s.colorsUsed);
        // The last of the 40 bytes of fields, important colours, is always 0 here.
        put32(info, 0);
        if (s.headerSize >= 52)
            for (uint32_t m : s.masks)
                put32(info, m);
        // Pads the 40 bytes of fields, plus any masks already written inside, with zeros up to
        // headerSize. For example, 108 becomes 40 + 12 mask bytes + 56 zeros.
        info.resize(std::max<size_t>(info.size(), s.headerSize), 0);
        // Cuts back when headerSize is below 40. A 16-byte header keeps only size, width, height,
        // planes and bit count.
        info.resize(s.headerSize);
        // Below 52 bytes, for example a 40-byte header with bit fields, the masks land after the
        // header and before the palette. From 52 up they sit at offset 40 inside the header,
        // written above.
        if (s.headerSize < 52)
            for (uint32_t m : s.masks)
                put32(info, m);
    }
    // Each entry gets a zero fourth byte except in a 12-byte core header. A 256-entry core palette
    // therefore takes 768 bytes rather than 1024.
    for (const Rgb& c : s.palette) {
        info.push_back(c.b);
        info.push_back(c.g);
        info.push_back(c.r);
        // The core layout stores 3-byte palette entries, so it gets no fourth byte.
        if (s.headerSize != 12)
            info.push_back(0);
    }
    std::vector<uint8_t> out;
    if (s.fileHeader) {
        out = {'B', 'M'};
        // The file-size field counts everything. A default 1 x 1 24-bit spec with 4 pixel bytes
        // gives 14 + 40 + 4 = 58.
        put32(out, uint32_t(14 + info.size() + s.pixels.size()));
        put32(out, 0);
        // info already includes the masks and palette, so the offset points at the first pixel
        // byte. Writing 0 instead tests a reader that then takes the pixels from right after the
        // headers.
        put32(out, s.dataOffset ? uint32_t(14 + info.size()) : 0);
    }
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), s.pixels.begin(), s.pixels.end());
    return out;
}

// With paramsOnly the header is read but no picture is allocated; HeaderVersionsAndDepths expects
// d.bmp to stay empty in that mode.
void readBmp(Decoded& d, const std::vector<uint8_t>& bytes, bool paramsOnly = false)
{
    decodeInto(d, readBmpStream, bytes, paramsOnly);
}

// Encodes into memory and returns the bytes. Trouble is reported through the flag
// progress.aborting points at. The flag starts false and is copied to abortedOut when one is
// given.
std::vector<uint8_t> writeBmp(Image& bmp, CodecParams& params, bool* abortedOut = nullptr)
{
    MemoryOutStream out;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    writeBmpStream(out, bmp, params, progress);
    if (abortedOut)
        *abortedOut = aborting;
    return out.bytes();
}

// Pixel data of an 8-bit BMP written from indices `rows` (top row first).
std::vector<uint8_t> rleOf(const std::vector<std::vector<uint8_t>>& rows, int bits)
{
    // Width comes from the first row, so rows must be non-empty and of equal length.
    const int w = int(rows[0].size());
    Image bmp(w, int(rows.size()), PixelFormat::palette8);
    for (int i = 0; i < 256; ++i)   // distinct colours, so indices map to themselves
        bmp.writePalette(i, Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    // Image row 0 is the top row, matching the top-first order of rows, while the writer itself
    // emits the bottom row first.
    for (size_t y = 0; y < rows.size(); ++y)
        std::copy(rows[y].begin(), rows[y].end(), bmp.row(int(y)));
    CodecParams p;
    p.bitsPerSample = bits;
    p.samplesPerPixel = 1;
    // bmpRle asks for run-length coding. The check below expects compression 2 for 4 bits and 1
    // for 8 bits.
    p.bmpRle = true;
    const std::vector<uint8_t> file = writeBmp(bmp, p);
    // The data offset sits at byte 10. Everything from there to the end is the coded stream, which
    // the image-size field at 34 must count exactly.
    const uint32_t offset = le32At(file, 10);
    EXPECT_EQ(le32At(file, 30), bits == 4 ? 2u : 1u);   // compression
    EXPECT_EQ(le32At(file, 34), file.size() - offset);  // image size
    return std::vector<uint8_t>(file.begin() + offset, file.end());
}

// A 37 x 23 picture (odd width: every row needs padding) of at most 12 colours.
void fewColours(Image& bmp)
{
    // A 37-pixel rgb24 row is 111 bytes, padded to 112 in a 24-bit file, so the row padding path
    // runs on each row.
    bmp.allocate(37, 23, PixelFormat::rgb24);
    const Rgb colours[12] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                              {255, 0, 0},   {10, 200, 30},   {77, 77, 77},  {200, 100, 50},
                              {1, 2, 3},     {250, 240, 230}, {128, 0, 128}, {0, 128, 128}};
    for (int y = 0; y < 23; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < 37; ++x, p += 3) {
            // The colour changes every 3 columns and every 2 rows, cycling through the 12 entries;
            // x = 7, y = 5 gives (2 + 2) % 12 = 4. This creates horizontal runs for the run-length
            // coder while staying within a 16-entry palette.
            const Rgb& c = colours[(x / 3 + y / 2) % 12];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
}

// A smooth 37 x 23 picture with many colours and, optionally, a graded alpha.
void gradient(Image& bmp, bool alpha)
{
    bmp.allocate(37, 23, PixelFormat::rgb24);
    for (int y = 0; y < 23; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < 37; ++x, p += 3) {
            // Byte 0 rises by 7 per column, byte 1 by 11 per row, and byte 2 is x * y mod 256.
            // Pixel (36, 22) holds 252, 242 and 792 % 256 = 24. With this many colours, any
            // palette write must quantise.
            p[0] = uint8_t(x * 7);
            p[1] = uint8_t(y * 11);
            p[2] = uint8_t((x * y) % 256);
        }
    }
    if (alpha) {
        Image& a = bmp.alphaChannel();
        // Alpha is x * 7 + y truncated to a byte. (0, 22) gives 22 and (1, 22) gives 29, the
        // values AlphaOnlyWithKeepAlpha looks for; (36, 22) gives 274, which wraps to 18.
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                a.row(y)[x] = uint8_t(x * 7 + y);
        a.setFull(false);
    }
}

// Root of the sample collection. g, q and b hold the good, questionable and bad files tested
// below, x related files, and html the PNG references.
const fs::path kSuite = testdata() / "bmpsuite";

}  // namespace

// ---- BMP Suite ----------------------------------------------------------------------

TEST(BmpSuite, GoodFilesMatchReferences)
{
    REQUIRE_SAMPLE_DIR(kSuite / "g");
    // 16-bit channels keep their stored bits and leave the low bits zero, so only
    // the stored bits are compared with the (full-range) references.
    const std::array<uint8_t, 3> all{255, 255, 255}, bits555{0xF8, 0xF8, 0xF8}, bits565{0xF8, 0xFC, 0xF8};
    // A mask keeps the top bits of each 8-bit channel before comparing. 0xF8 keeps 5 bits for 555
    // files, 0xFC keeps green's 6 bits in 565 files, and all compares full bytes.
    struct Ref {
        const char* png;
        std::array<uint8_t, 3> mask;
    };
    // Maps each file name in g to its reference PNG and mask. Several files share one reference
    // because they store the same picture in another layout.
    const std::map<std::string, Ref> refs = {
        {"pal1.bmp", {"pal1.png", all}},       {"pal1wb.bmp", {"pal1.png", all}},
        {"pal1bg.bmp", {"pal1bg.png", all}},   {"pal4.bmp", {"pal4.png", all}},
        {"pal4gs.bmp", {"pal4gs.png", all}},   {"pal4rle.bmp", {"pal4.png", all}},
        {"pal8.bmp", {"pal8.png", all}},       {"pal8-0.bmp", {"pal8.png", all}},
        {"pal8gs.bmp", {"pal8gs.png", all}},   {"pal8rle.bmp", {"pal8.png", all}},
        {"pal8w126.bmp", {"pal8w126.png", all}}, {"pal8w125.bmp", {"pal8w125.png", all}},
        {"pal8w124.bmp", {"pal8w124.png", all}}, {"pal8topdown.bmp", {"pal8.png", all}},
        {"pal8nonsquare.bmp", {"pal8nonsquare-e.png", all}},   // stored pixels, not stretched
        {"pal8os2.bmp", {"pal8.png", all}},    {"pal8v4.bmp", {"pal8.png", all}},
        {"pal8v5.bmp", {"pal8.png", all}},     {"rgb16.bmp", {"rgb16.png", bits555}},
        {"rgb16bfdef.bmp", {"rgb16.png", bits555}}, {"rgb16-565.bmp", {"rgb16-565.png", bits565}},
        {"rgb16-565pal.bmp", {"rgb16-565.png", bits565}}, {"rgb24.bmp", {"rgb24.png", all}},
        {"rgb24pal.bmp", {"rgb24.png", all}},  {"rgb32.bmp", {"rgb24.png", all}},
        {"rgb32bfdef.bmp", {"rgb24.png", all}}, {"rgb32bf.bmp", {"rgb24.png", all}},
    };
    int checked = 0;
    // Each directory entry must be listed, and the count check after the loop makes each listed
    // file be present too.
    for (const auto& entry : fs::directory_iterator(kSuite / "g")) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const auto ref = refs.find(name);
        if (ref == refs.end()) {
            ADD_FAILURE() << "no reference listed";
            continue;
        }
        Decoded d;
        readBmp(d, readBytes(entry.path()));
        // ASSERT ends the test here, so no pixel comparison runs on a failed read.
        ASSERT_FALSE(d.aborting);
        // The parameters must describe the allocated picture exactly.
        EXPECT_EQ(d.params.width, d.bmp.width());
        EXPECT_EQ(d.params.height, d.bmp.height());
        const Rgba want = readPng(kSuite / "html" / ref->second.png);
        // A zero width means the reference could not be read, which would make the comparison
        // empty.
        ASSERT_GT(want.width, 0);
        EXPECT_TRUE(samePixels(toRgba(d.bmp), want, ref->second.mask));
        ++checked;
    }
    EXPECT_EQ(checked, int(refs.size()));
}

// Questionable files this reader supports, against their references. Pixels
// that run-length skips leave undefined come out black; a file-size field that
// ends before the pixel data is ignored. Not listed: the files rejected (2 and 64
// bits, RLE24, Huffman, embedded JPEG/PNG, alpha bit fields), those only
// approximated (bit fields other than 5 or 8 bits wide keep their stored bits,
// where the references scale) and colour profiles, which are not applied.
TEST(BmpSuite, QuestionableFilesWeSupport)
{
    REQUIRE_SAMPLE_DIR(kSuite / "q");
    const std::array<uint8_t, 3> all{255, 255, 255}, bits555{0xF8, 0xF8, 0xF8};
    struct Ref {
        const char* file;
        const char* png;
        bool keepAlpha;
        std::array<uint8_t, 3> mask;
    };
    // Files are named here rather than walked. Other q files are only checked for clean failure by
    // BadAndQuestionableFilesFailCleanly.
    const Ref refs[] = {
        {"pal1p1.bmp", "pal1p1.png", false, all},
        {"pal4rletrns.bmp", "pal4rletrns-b.png", false, all},
        {"pal4rlecut.bmp", "pal4rlecut-b.png", false, all},
        {"pal8rletrns.bmp", "pal8rletrns-b.png", false, all},
        {"pal8rlecut.bmp", "pal8rlecut-b.png", false, all},
        {"pal8offs.bmp", "pal8.png", false, all},
        {"pal8oversizepal.bmp", "pal8.png", false, all},
        {"pal8os2-hs.bmp", "pal8.png", false, all},
        {"pal8os2sp.bmp", "pal8.png", false, all},
        {"pal8os2v2.bmp", "pal8.png", false, all},
        {"pal8os2v2-16.bmp", "pal8.png", false, all},
        {"pal8os2-sz.bmp", "pal8.png", false, all},
        {"pal8os2v2-sz.bmp", "pal8.png", false, all},
        {"pal8os2v2-40sz.bmp", "pal8.png", false, all},
        {"rgb16faketrns.bmp", "rgb16.png", false, bits555},
        {"rgb24largepal.bmp", "rgb24.png", false, all},
        {"rgb24prof.bmp", "rgb24.png", false, all},
        {"rgb24lprof.bmp", "rgb24.png", false, all},
        {"rgb32h52.bmp", "rgb24.png", false, all},
        {"rgb32-xbgr.bmp", "rgb24.png", false, all},
        {"rgb32fakealpha.bmp", "rgb24.png", false, all},
        {"rgba32-1.bmp", "rgba32.png", true, all},
        {"rgba32-2.bmp", "rgba32.png", true, all},
        {"rgba32h56.bmp", "rgba32.png", true, all},
    };
    for (const Ref& r : refs) {
        SCOPED_TRACE(r.file);
        Decoded d;
        // Only the rgba32 files keep the fourth byte as alpha; without bmpKeepAlpha the reader
        // gives no alpha channel.
        d.params.bmpKeepAlpha = r.keepAlpha;
        readBmp(d, readBytes(kSuite / "q" / r.file));
        ASSERT_FALSE(d.aborting);
        EXPECT_TRUE(samePixels(toRgba(d.bmp), readPng(kSuite / "html" / r.png), r.mask));
    }
}

// Bad files either fail (`aborting` set) or give a picture of the size the header
// states; never a crash, a sanitizer report or an absurd allocation.
TEST(BmpSuite, BadAndQuestionableFilesFailCleanly)
{
    REQUIRE_SAMPLE_DIR(kSuite / "b");
    enum Outcome { fails, decodes };
    // Each file in b needs an outcome. fails means the decode must abort; decodes means it must
    // finish with a picture of the stated size.
    const std::map<std::string, Outcome> bad = {
        {"badbitcount.bmp", fails},      // 32769 bits per pixel
        {"badbitssize.bmp", decodes},    // the image-size field is not used
        {"baddens1.bmp", decodes},       // odd resolution only
        {"baddens2.bmp", decodes},
        {"badfilesize.bmp", decodes},    // data limited to what the stream holds
        {"badheadersize.bmp", decodes},  // 66 bytes: the first 64 are read, the rest skipped
        {"badpalettesize.bmp", decodes}, // colours used above 256 count as 0
        {"badplanes.bmp", decodes},      // planes are not checked
        {"badrle.bmp", decodes},         // runs past the row or picture are clipped
        {"badrle4.bmp", decodes},
        {"badrle4bis.bmp", decodes},
        {"badrle4ter.bmp", decodes},
        {"badrlebis.bmp", decodes},
        {"badrleter.bmp", decodes},
        {"badwidth.bmp", fails},         // negative width
        {"pal8badindex.bmp", decodes},   // missing palette entries are black
        {"reallybig.bmp", fails},        // beyond the pixel limit
        {"rgb16-880.bmp", decodes},
        {"rletopdown.bmp", decodes},     // decoded top-down
        {"shortfile.bmp", decodes},      // rows past the end stay black
    };
    for (const auto& entry : fs::directory_iterator(kSuite / "b")) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const auto expected = bad.find(name);
        // ASSERT rather than EXPECT, so an unlisted file ends the test.
        ASSERT_NE(expected, bad.end()) << "no outcome listed";
        Decoded d;
        readBmp(d, readBytes(entry.path()));
        // Aborting on a file marked decodes, or finishing one marked fails, is an error either
        // way.
        EXPECT_EQ(d.aborting, expected->second == fails);
        if (!d.aborting) {
            EXPECT_EQ(d.bmp.width(), d.params.width);
            EXPECT_EQ(d.bmp.height(), d.params.height);
        }
    }
    // Undefined channels read as zero: the reference has no blue at all.
    Decoded d880;
    // Besides the size check, rgb16-880 is compared pixel by pixel with the default mask. Its two
    // 8-bit fields need no scaling.
    readBmp(d880, readBytes(kSuite / "b" / "rgb16-880.bmp"));
    EXPECT_TRUE(samePixels(toRgba(d880.bmp), readPng(kSuite / "html" / "rgb16-880.png")));

    // Questionable and related files: support or reject, never crash. Unsupported
    // here: 2 bits per pixel, 64 bits, RLE24, Huffman, embedded JPEG/PNG, OS/2
    // bitmap arrays, alpha bit fields (compression 6).
    for (const char* folder : {"q", "x"})
        for (const auto& entry : fs::directory_iterator(kSuite / folder)) {
            // No expected outcomes for q and x. Any result passes, provided a finished decode is
            // consistent in size.
            SCOPED_TRACE(entry.path().filename().string());
            Decoded d;
            readBmp(d, readBytes(entry.path()));
            if (!d.aborting) {
                EXPECT_EQ(d.bmp.width(), d.params.width);
                EXPECT_EQ(d.bmp.height(), d.params.height);
            }
        }
}

// Cut and bit-flipped copies of every good file: a cut inside the headers fails,
// a cut inside the pixels keeps the rows read; nothing crashes or over-reads.
TEST(BmpSuite, DamagedCopiesFailCleanly)
{
    REQUIRE_SAMPLE_DIR(kSuite / "g");
    // A fixed seed makes the flipped bits the same on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    for (const auto& entry : fs::directory_iterator(kSuite / "g")) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::vector<uint8_t> good = readBytes(entry.path());
        // Byte 14 holds the info header size, so a 40-byte header gives headersEnd 54. Palette and
        // masks lie beyond it, and cuts there are not required to fail.
        const size_t headersEnd = 14 + le32At(good, 14);
        // Cuts cover an empty file, points inside and just after the 14-byte file header, the size
        // and width fields, either side of the header end, and inside the pixels.
        for (size_t cut : {size_t(0), size_t(1), size_t(13), size_t(14), size_t(17), size_t(20), headersEnd - 1,
                           headersEnd, headersEnd + 5, good.size() / 2, good.size() - 1}) {
            SCOPED_TRACE(cut);
            const std::vector<uint8_t> part(good.begin(), good.begin() + std::ptrdiff_t(cut));
            // Both the header-only and the full path must reject a truncated header.
            for (bool paramsOnly : {true, false}) {
                Decoded d;
                readBmp(d, part, paramsOnly);
                if (cut < headersEnd) {
                    EXPECT_TRUE(d.aborting);
                }
                // In header-only mode no picture is allocated, so the size check applies to full
                // decodes only.
                if (!d.aborting && !paramsOnly) {
                    EXPECT_EQ(d.bmp.width(), d.params.width);
                    EXPECT_EQ(d.bmp.height(), d.params.height);
                }
            }
        }
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<uint8_t> bent = good;
            // mostly the headers and the palette, where a flip changes the meaning
            const size_t span = std::min<size_t>(bent.size(), trial < 30 ? 80 : bent.size());
            // Each trial flips 1 + trial % 3 single bits, so 1, 2 or 3. The same bit may be hit
            // twice and restored.
            for (int k = 0; k < 1 + trial % 3; ++k)
                bent[rng() % span] ^= uint8_t(1u << (rng() % 8));
            Decoded d;
            readBmp(d, bent);
            if (!d.aborting) {
                EXPECT_EQ(d.bmp.width(), d.params.width);
                EXPECT_EQ(d.bmp.height(), d.params.height);
            }
        }
    }
}

// ---- peers --------------------------------------------------------------------------

// Files written by ImageMagick in several BMP variants decode to the pixels
// ImageMagick itself decodes.
TEST(BmpPeers, ImageMagickVariantsDecodeAlike)
{
    BRIMVALE_REQUIRE_PEER(haveProgram("convert"), "ImageMagick missing");
    REQUIRE_SAMPLE_DIR(kSuite / "html");
    const fs::path source = kSuite / "html" / "rgb24.png";
    ScratchDir dir;
    struct Variant {
        const char* name;
        const char* options;
        int bits;
        uint32_t compression;
        // By default full bytes and alpha are compared. Variants narrow the mask for 16-bit colour
        // and switch alpha off where the reader drops it.
        std::array<uint8_t, 3> mask = {255, 255, 255};
        bool alpha = true;
    };
    // Each variant records the bit count and compression the command must produce: 3 for bit
    // fields, 1 for RLE8, 0 for none.
    const Variant variants[] = {
        {"truecolor", "-type TrueColor", 24, 0},
        {"truecolor-alpha", "-alpha set -channel A -fx 'i/w' +channel -type TrueColorAlpha", 32, 3},
        {"palette-rle8", "-type Palette", 8, 1},
        {"palette", "-type Palette -compress None", 8, 0},
        {"palette16", "-colors 16 -type Palette", 4, 0},
        {"bilevel", "-type Bilevel", 1, 0},
        {"grayscale", "-type GrayScale", 24, 0},
        {"grayscale-palette", "-type GrayScale -compress None -colors 256", 8, 0},
        {"bmp3", "-define bmp:format=bmp3", 24, 0},
        {"bmp3-rle8", "-define bmp:format=bmp3 -type Palette", 8, 1},
        {"bmp2", "-define bmp:format=bmp2 -type Palette", 8, 0},
        {"rgb565", "-define bmp:subtype=RGB565", 16, 3, {0xF8, 0xFC, 0xF8}},
        {"rgb555", "-define bmp:subtype=RGB555", 16, 3, {0xF8, 0xF8, 0xF8}},
        // 16-bit alpha is not read: colours only
        {"argb4444", "-alpha set -define bmp:subtype=ARGB4444", 16, 3, {0xF0, 0xF0, 0xF0}, false},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path file = dir / (std::string(v.name) + ".bmp");
        // Paths are quoted for the shell, and the BMP: prefix makes ImageMagick write BMP whatever
        // the extension.
        runCommand("convert '" + source.string() + "' " + v.options + " 'BMP:" + file.string() + "'");
        const std::vector<uint8_t> bytes = readBytes(file);
        // More than 54 bytes keeps the fixed offsets read below inside the file.
        ASSERT_GT(bytes.size(), 54u);
        // A core header (size 12) holds the bit count at byte 24 rather than 28. It has no
        // compression field, which the next check counts as 0.
        EXPECT_EQ(le16At(bytes, le32At(bytes, 14) == 12 ? 24 : 28), v.bits);
        EXPECT_EQ(le32At(bytes, 14) == 12 ? 0u : le32At(bytes, 30), v.compression);
        Decoded d;
        // keepAlpha is set for all variants so written alpha is read. samePixels receives v.alpha
        // to decide whether that channel counts.
        d.params.bmpKeepAlpha = true;
        readBmp(d, bytes);
        ASSERT_FALSE(d.aborting);
        EXPECT_TRUE(samePixels(toRgba(d.bmp), magickDecode(file), v.mask, v.alpha));
    }
}

// Our files read back by ImageMagick and Pillow give the pixels we wrote.
TEST(BmpPeers, OurFilesReadBackAlike)
{
    BRIMVALE_REQUIRE_PEER(haveProgram("convert"), "ImageMagick missing");
    ScratchDir dir;
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle;
        uint8_t version;
        bool manyColours, alpha, keepAlpha;
        int headerBits;
    };
    // bmpVersion 2 asks for the 12-byte core header and 3 for the 64-byte one, as
    // CoreAnd64ByteHeaders checks. headerBits is the bit count the file must carry.
    const Case cases[] = {
        {"1bit-two-colours", 1, 1, false, 1, false, false, false, 1},
        {"1bit-threshold", 1, 1, false, 1, true, false, false, 1},
        {"4bit", 4, 1, false, 1, false, false, false, 4},
        {"4bit-rle", 4, 1, true, 1, false, false, false, 4},
        {"8bit", 8, 1, false, 1, false, false, false, 8},
        {"8bit-rle", 8, 1, true, 1, false, false, false, 8},
        {"8bit-quantised", 8, 1, false, 1, true, false, false, 8},
        {"8bit-core", 8, 1, true, 2, false, false, false, 8},   // a core header is never run-length coded
        {"24bit", 8, 3, false, 1, true, false, false, 24},
        {"24bit-64", 8, 3, false, 3, true, false, false, 24},
        {"32bit-opaque", 8, 3, false, 1, true, true, false, 32},
        {"32bit-alpha", 8, 3, false, 1, true, true, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image src;
        if (c.manyColours)
            gradient(src, c.alpha);
        else
            fewColours(src);
        // Replaces the picture with two colours so 1 bit per pixel is lossless. Where (x + y) % 3
        // is nonzero, byte 0 is 255; otherwise byte 2 is. Two pixels in three take the first
        // colour.
        if (std::string(c.name) == "1bit-two-colours")
            for (int y = 0; y < src.height(); ++y)   // red and blue only
                for (int x = 0; x < src.width(); ++x) {
                    uint8_t* p = src.row(y) + 3 * x;
                    p[0] = (x + y) % 3 ? 255 : 0;
                    p[1] = 0;
                    p[2] = (x + y) % 3 ? 0 : 255;
                }
        CodecParams p;
        p.bitsPerSample = c.bitsPerSample;
        p.samplesPerPixel = c.samplesPerPixel;
        p.bmpRle = c.rle;
        p.bmpVersion = c.version;
        p.bmpKeepAlpha = c.keepAlpha;
        // Starts true so the assertion proves writeBmp set it.
        bool aborted = true;
        const std::vector<uint8_t> bytes = writeBmp(src, p, &aborted);
        ASSERT_FALSE(aborted);
        // Core files carry the bit count at byte 24, as in the ImageMagick check above.
        const bool core = c.version == 2;
        EXPECT_EQ(le16At(bytes, core ? 24 : 28), c.headerBits);
        const fs::path file = dir / (std::string(c.name) + ".bmp");
        writeBytes(file, bytes);

        Decoded back;
        back.params.bmpKeepAlpha = true;
        readBmp(back, bytes);
        ASSERT_FALSE(back.aborting);
        // The exact check below runs only when nothing is quantised. Few-colour pictures fit their
        // palettes, the 1-bit one having been reduced to two colours, and 24- and 32-bit files
        // store full bytes. 1bit-threshold and 8bit-quantised skip it.
        const Rgba ours = toRgba(back.bmp);
        // Lossless cases give the source back exactly.
        if (!c.manyColours || c.headerBits >= 24) {
            Rgba want = toRgba(src);
            // Without keepAlpha a 32-bit file carries 255 in each fourth byte (see
            // AlphaOnlyWithKeepAlpha), so the expected alpha becomes opaque.
            if (c.headerBits == 32 && !c.keepAlpha)
                for (size_t i = 3; i < want.px.size(); i += 4)
                    want.px[i] = 255;
            EXPECT_TRUE(samePixels(ours, want));
        }
        // ImageMagick must agree with our own reading of the file in every case, lossy ones
        // included.
        EXPECT_TRUE(samePixels(magickDecode(file), ours));
        if (!core) {   // Pillow reads no OS/2 core files, and takes a 32-bit file's fourth byte as padding
            const Rgba pil = pillowDecode(file);
            if (pil.width) {
                // Colour bytes are compared in full and alpha is left out.
                EXPECT_TRUE(samePixels(pil, ours, {255, 255, 255}, false));
            } else {
                ADD_FAILURE() << "Pillow could not read it";
            }
        }
    }
}

// ---- writer ---------------------------------------------------------------------------

TEST(BmpWriter, DepthFromSamplesAndAlpha)
{
    struct Case {
        int bitsPerSample, samplesPerPixel;
        bool alpha;
        int bits;
    };
    // Depth follows samples and alpha. One sample, or fewer than 5 bits, keeps a palette even with
    // alpha, so {4, 3, true} stays 4 bits. Three or more samples of 5 or more bits give 24, or 32
    // only with an alpha channel, so {8, 4, false} is 24.
    const Case cases[] = {
        {1, 1, false, 1}, {1, 3, false, 1}, {4, 1, false, 4}, {4, 3, true, 4}, {8, 1, false, 8},
        {8, 1, true, 8},  {8, 3, false, 24}, {8, 3, true, 32}, {8, 4, false, 24}, {5, 3, false, 24},
        {16, 3, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerSample << '/' << c.samplesPerPixel << " alpha " << c.alpha);
        Image src;
        gradient(src, c.alpha);
        CodecParams p;
        p.bitsPerSample = c.bitsPerSample;
        p.samplesPerPixel = c.samplesPerPixel;
        const std::vector<uint8_t> bytes = writeBmp(src, p);
        // 54 bytes is the file header plus a 40-byte info header, enough to read offset 28.
        ASSERT_GE(bytes.size(), 54u);
        EXPECT_EQ(le16At(bytes, 28), c.bits);
    }
}

// Header fields of a 3 x 2 picture, computed by hand from the file layout.
TEST(BmpWriter, HeaderFields)
{
    struct Case {
        int bitsPerSample, samplesPerPixel;
        bool alpha;
        uint32_t bits, rowBytes, paletteEntries, used, important;
    };
    // Per case: bit count, padded row bytes for 3 pixels, palette entries, and the colours-used
    // and important fields. 1 bit needs 1 byte and 24 bits 9, padded to 4 and 12.
    const Case cases[] = {
        {1, 1, false, 1, 4, 2, 2, 2},     {4, 1, false, 4, 4, 16, 16, 16},
        {8, 1, false, 8, 4, 256, 256, 256}, {8, 3, false, 24, 12, 0, 0, 16777216},
        {8, 3, true, 32, 12, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Image src(3, 2, PixelFormat::rgb24);
        src.fill(0);
        // Calling alphaChannel() gives the all-zero picture an alpha channel, which moves the 8/3
        // case from 24 to 32 bits.
        if (c.alpha)
            src.alphaChannel();
        CodecParams p;
        p.bitsPerSample = c.bitsPerSample;
        p.samplesPerPixel = c.samplesPerPixel;
        // Different x and y resolutions show the two fields are not swapped.
        p.setDpiX(300);
        p.setDpiY(72);
        const std::vector<uint8_t> b = writeBmp(src, p);
        // Pixels start after 14 + 40 header bytes and 4 bytes per palette entry. 8 bits gives 54 +
        // 1024 = 1078, and the file is 1078 + 2 * 4 = 1086 bytes.
        const uint32_t offset = 54 + 4 * c.paletteEntries;
        ASSERT_EQ(b.size(), offset + 2 * c.rowBytes);
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(le32At(b, 2), b.size());
        // Reserved bytes 6 to 9 are zero.
        EXPECT_EQ(le32At(b, 6), 0u);
        EXPECT_EQ(le32At(b, 10), offset);
        EXPECT_EQ(le32At(b, 14), 40u);
        EXPECT_EQ(le32At(b, 18), 3u);
        EXPECT_EQ(le32At(b, 22), 2u);
        EXPECT_EQ(le16At(b, 26), 1);
        EXPECT_EQ(le16At(b, 28), c.bits);
        // Without bmpRle the compression field is 0.
        EXPECT_EQ(le32At(b, 30), 0u);
        EXPECT_EQ(le32At(b, 34), 2 * c.rowBytes);
        EXPECT_EQ(le32At(b, 38), 11811u);   // 300 / 2.54 * 100 = 11811.02
        EXPECT_EQ(le32At(b, 42), 2835u);    // 72 / 2.54 * 100 = 2834.65
        EXPECT_EQ(le32At(b, 46), c.used);
        EXPECT_EQ(le32At(b, 50), c.important);
    }
}

TEST(BmpWriter, CoreAnd64ByteHeaders)
{
    Image src;
    fewColours(src);
    CodecParams p;
    p.bitsPerSample = 8;
    p.samplesPerPixel = 1;
    p.bmpVersion = 2;
    std::vector<uint8_t> b = writeBmp(src, p);
    EXPECT_EQ(le32At(b, 14), 12u);
    EXPECT_EQ(le16At(b, 18), 37);
    EXPECT_EQ(le16At(b, 20), 23);
    EXPECT_EQ(le16At(b, 22), 1);
    EXPECT_EQ(le16At(b, 24), 8);
    EXPECT_EQ(le32At(b, 10), 14u + 12 + 3 * 256);   // 3-byte palette entries
    // Rows of 37 one-byte indices pad to 40, so 23 rows add 920 bytes after the 794 header and
    // palette bytes: 1714 in all.
    EXPECT_EQ(b.size(), 14u + 12 + 3 * 256 + 40 * 23);

    // Version 3 with three samples gives a 64-byte header and no palette. Pixels start at 14 + 64
    // = 78, and the 24 bytes after the 40-byte field list must be zero.
    p.bmpVersion = 3;
    p.bitsPerSample = 8;
    p.samplesPerPixel = 3;
    b = writeBmp(src, p);
    EXPECT_EQ(le32At(b, 14), 64u);
    EXPECT_EQ(le32At(b, 10), 78u);
    for (size_t i = 54; i < 78; ++i)
        EXPECT_EQ(b[i], 0) << i;
    Decoded d;
    readBmp(d, b);
    // The reader reports the header version it found, and the 24-bit round trip is exact.
    EXPECT_EQ(d.params.bmpVersion, 3);
    EXPECT_TRUE(samePixels(toRgba(d.bmp), toRgba(src)));
}

// Run-length coded rows, byte for byte from the coding rules: runs from two
// equal neighbours on, literals of one or two as runs of one (8-bit) or one
// packed run (4-bit), longer literals padded to even, a literal stretch flushed
// once it is more than 255 pixels long.
TEST(BmpWriter, RunLengthCoding)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        int bits;
        std::vector<uint8_t> row;
        Bytes coded;   // without the final end-of-bitmap code
    };
    // Values 0 to 299 truncated to bytes, so positions 256 to 299 hold 0 to 43. No two neighbours
    // are equal, so the coder makes only literals.
    std::vector<uint8_t> ramp(300);
    for (int i = 0; i < 300; ++i)
        ramp[size_t(i)] = uint8_t(i);
    // A literal escape 0 n covering the first 255 pixels.
    Bytes rampCoded{0, 255};
    rampCoded.insert(rampCoded.end(), ramp.begin(), ramp.begin() + 255);
    rampCoded.push_back(0);                                   // 255 is odd: pad
    rampCoded.insert(rampCoded.end(), {1, 255});              // the 256th pixel of the stretch
    // The last 44 pixels form an even literal with no pad, then 0 0 ends the row: 255 + 1 + 44 =
    // 300.
    rampCoded.insert(rampCoded.end(), {0, 44});
    rampCoded.insert(rampCoded.end(), ramp.begin() + 256, ramp.end());
    rampCoded.insert(rampCoded.end(), {0, 0});
    // 300 equal pixels split into runs of 255 and 45, as the case below expects.
    std::vector<uint8_t> long8(300, 9);
    // Traces: "three odd" codes 0 3, three indices and a pad byte. "4-bit two" packs both indices
    // into the run byte 0x12, whose nibbles alternate. "literal run literal" puts runs of one
    // around the run of three 2s.
    const Case cases[] = {
        {"eight equal", 8, {7, 7, 7, 7, 7, 7, 7, 7}, {8, 7, 0, 0}},
        {"one", 8, {5}, {1, 5, 0, 0}},
        {"two", 8, {1, 2}, {1, 1, 1, 2, 0, 0}},
        {"three odd", 8, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
        {"four", 8, {1, 2, 3, 4}, {0, 4, 1, 2, 3, 4, 0, 0}},
        {"literal run literal", 8, {1, 2, 2, 2, 3}, {1, 1, 3, 2, 1, 3, 0, 0}},
        {"run over 255", 8, long8, {255, 9, 45, 9, 0, 0}},
        {"long literal", 8, ramp, rampCoded},
        {"4-bit one", 4, {5}, {1, 0x50, 0, 0}},
        {"4-bit two", 4, {1, 2}, {2, 0x12, 0, 0}},
        {"4-bit three", 4, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
        {"4-bit five", 4, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
        {"4-bit run", 4, {7, 7, 7}, {3, 0x77, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes want = c.coded;
        // Each expected stream ends with the end-of-bitmap code 0 1.
        want.insert(want.end(), {0, 1});
        EXPECT_EQ(rleOf({c.row}, c.bits), want);
    }
    // Rows are written bottom first, each ended by 0 0.
    EXPECT_EQ(rleOf({{1, 1}, {2, 2}}, 8), (Bytes{2, 2, 0, 0, 2, 1, 0, 0, 0, 1}));
}

TEST(BmpWriter, AlphaOnlyWithKeepAlpha)
{
    Image src;
    gradient(src, true);
    // The same gradient with alpha is written twice; only bmpKeepAlpha changes.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        CodecParams p;
        p.bitsPerSample = 8;
        p.samplesPerPixel = 3;
        p.bmpKeepAlpha = keep;
        const std::vector<uint8_t> b = writeBmp(src, p);
        // An alpha channel makes the file 32 bits whether or not alpha is kept.
        ASSERT_EQ(le16At(b, 28), 32);
        const size_t offset = le32At(b, 10);
        // bottom row first: the first pixel is (0, 22)
        EXPECT_EQ(b[offset + 3], keep ? 22 : 255);
        EXPECT_EQ(b[offset + 4 + 3], keep ? 7 + 22 : 255);
        bool all255 = true;
        // Rows are 37 * 4 = 148 bytes, already a multiple of 4, so stepping by 4 from offset + 3
        // lands on each pixel's fourth byte.
        for (size_t i = offset + 3; i < b.size(); i += 4)
            all255 = all255 && b[i] == 255;
        // With keep, values such as 22 appear, so all255 must be false. Without keep, every fourth
        // byte is 255.
        EXPECT_EQ(all255, !keep);
    }
}

TEST(BmpWriter, ResolutionRoundTrips)
{
    // 1 and 2 dpi are where rounding pixels per metre matters most. y gets dpi + 1, so swapped
    // fields would fail.
    for (int dpi : {300, 72, 96, 1, 2, 600}) {
        SCOPED_TRACE(dpi);
        Image src;
        gradient(src, false);
        CodecParams p;
        p.setDpiX(dpi);
        p.setDpiY(dpi + 1);
        Decoded d;
        readBmp(d, writeBmp(src, p));
        EXPECT_EQ(d.params.dpiX, dpi);
        EXPECT_EQ(d.params.dpiY, dpi + 1);
    }
}

// ---- reader edge cases ------------------------------------------------------------------

TEST(BmpReader, ResolutionFromPixelsPerMetre)
{
    struct Case {
        int32_t ppm;
        int dpi;
    };
    // dpi is ppm * 0.0254 rounded to nearest: 59 gives 1.4986, so 1, and 19 gives 0.4826, so 0.
    const Case cases[] = {
        {0, 0},          // none: the loader's default applies (below 2)
        {11811, 300},    // 299.9994
        {2835, 72},      // 72.009
        {3937, 100},     // 99.9998
        {59, 1},         // 1.4986
        {20, 1},         // 0.508
        {19, 0},         // 0.4826
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        BmpSpec s;
        s.ppmX = c.ppm;
        s.ppmY = c.ppm;
        // One 24-bit pixel is 3 bytes, padded to a 4-byte row.
        s.pixels = {1, 2, 3, 0};
        Decoded d;
        readBmp(d, makeBmp(s));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.params.dpiX, c.dpi);
        EXPECT_EQ(d.params.dpiY, c.dpi);
    }
    // A 12-byte core header has no resolution fields, so only the default can apply.
    BmpSpec core;
    core.headerSize = 12;
    core.pixels = {1, 2, 3, 0};
    Decoded d;
    readBmp(d, makeBmp(core));
    EXPECT_LT(d.params.dpiX, 2);
    EXPECT_LT(d.params.dpiY, 2);
}

TEST(BmpReader, HeaderVersionsAndDepths)
{
    struct Case {
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        uint8_t version;
        int bitsPerSample, samplesPerPixel;
        bool rle;
    };
    // Expected versions: 12-byte headers give 2, 40 bytes 1, 64 bytes 3, and 16, 52, 56, 108 and
    // 124 bytes 0. 16-bit files report 5 bits per sample even with 565 masks, and 32-bit files
    // report 4 samples.
    const Case cases[] = {
        {12, 8, 0, 2, 8, 1, false},  {16, 24, 0, 0, 8, 3, false}, {40, 1, 0, 1, 1, 1, false},
        {40, 4, 2, 1, 4, 1, true},   {40, 8, 1, 1, 8, 1, true},   {52, 16, 3, 0, 5, 3, false},
        {56, 32, 3, 0, 8, 4, false}, {64, 24, 0, 3, 8, 3, false}, {108, 16, 0, 0, 5, 3, false},
        {124, 32, 0, 0, 8, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.headerSize << " bytes, " << c.bits << " bits");
        BmpSpec s;
        s.headerSize = c.headerSize;
        s.width = 3;
        s.height = 2;
        s.bits = c.bits;
        s.compression = c.compression;
        // Palettes get the full 1 << bits entries, matching the colour map count checked below.
        if (c.bits <= 8)
            s.palette.assign(size_t(1) << c.bits, Rgb{1, 2, 3});
        // 565 masks for 16 bits, whole-byte masks for 32.
        if (c.compression == 3)
            s.masks = c.bits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                   : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
        // The coded data is a run of 3 of index 0, end of line, another run of 3, then end of
        // bitmap: one pair per row of the 3 x 2 picture. Uncoded rows round up to 4 bytes, so 24
        // bits gives (72 + 31) / 32 * 4 = 12 bytes per row.
        if (c.compression == 1 || c.compression == 2)
            s.pixels = {3, 0, 0, 0, 3, 0, 0, 1};
        else
            s.pixels.assign(2 * ((3 * c.bits + 31) / 32 * 4), 0);
        for (bool paramsOnly : {true, false}) {
            Decoded d;
            readBmp(d, makeBmp(s), paramsOnly);
            ASSERT_FALSE(d.aborting);
            EXPECT_EQ(d.params.bmpVersion, c.version);
            EXPECT_EQ(d.params.width, 3);
            EXPECT_EQ(d.params.height, 2);
            EXPECT_EQ(d.params.bitsPerSample, c.bitsPerSample);
            EXPECT_EQ(d.params.samplesPerPixel, c.samplesPerPixel);
            EXPECT_EQ(d.params.bmpRle, c.rle);
            EXPECT_EQ(d.params.imageCount, 1);
            EXPECT_EQ(d.params.colorMapCount(), c.bits <= 8 ? 1 << c.bits : 0);
            // Header-only decodes leave the picture empty; full decodes allocate it.
            EXPECT_EQ(d.bmp.empty(), paramsOnly);
        }
    }
}

// The palette sits right after a header of any size: 14 + 108 for a V4 header.
TEST(BmpReader, PaletteAfterLargeHeader)
{
    BmpSpec s;
    s.headerSize = 108;
    s.width = 2;
    s.bits = 8;
    // With colorsUsed 3, only three entries are stored, so the pixels start 12 bytes after the
    // palette offset.
    s.palette = {{0, 0, 0}, {10, 20, 30}, {40, 50, 60}};
    s.colorsUsed = 3;
    // Two 8-bit indices padded to a 4-byte row: pixel 0 uses entry 2 and pixel 1 entry 1.
    s.pixels = {2, 1, 0, 0};
    const std::vector<uint8_t> file = makeBmp(s);
    ASSERT_EQ(file[14 + 108 + 4], 10);   // blue of entry 1
    Decoded d;
    readBmp(d, file);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(d.bmp.pixelRGB(0, 0), (Rgb{40, 50, 60}));
    EXPECT_EQ(d.bmp.pixelRGB(1, 0), (Rgb{10, 20, 30}));
    EXPECT_EQ(d.params.colorMapCount(), 3);
}

TEST(BmpReader, SixteenBitChannels)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> masks;
        uint16_t pixel;
        Rgb want;
    };
    // 5-bit fields shift left by 3 with zero low bits, so 31 gives 248 and a lone low green bit
    // (0x0020) gives 8. 565 green has 6 bits, so 63 gives 252. In 880, masks 0xFF00 and 0x00FF
    // read 0x80 and 0x40 directly, and the zero mask gives 0.
    const Case cases[] = {
        {"555 white", {}, 0x7FFF, {248, 248, 248}},
        {"555 red", {}, 0x7C00, {0, 0, 248}},
        {"555 green low bit", {}, 0x0020, {0, 8, 0}},
        {"565 white", {0xF800, 0x07E0, 0x001F}, 0xFFFF, {248, 252, 248}},
        {"565 green", {0xF800, 0x07E0, 0x001F}, 0x07E0, {0, 252, 0}},
        {"880", {0xFF00, 0x00FF, 0}, 0x8040, {0, 0x40, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.bits = 16;
        // No masks means compression 0 and the default 555 layout. Masks switch to bit fields (3),
        // written after the 40-byte header.
        s.compression = c.masks.empty() ? 0 : 3;
        s.masks = c.masks;
        // The pixel little-endian, plus two padding bytes to fill the 4-byte row.
        s.pixels = {uint8_t(c.pixel), uint8_t(c.pixel >> 8), 0, 0};
        Decoded d;
        readBmp(d, makeBmp(s));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.pixelRGB(0, 0), c.want);
    }
}

TEST(BmpReader, ThirtyTwoBitFourthByte)
{
    struct Case {
        const char* name;
        uint8_t fourth0, fourth1;
        bool keepAlpha;
        bool alpha;
    };
    // A fourth byte equal in both pixels, 0 or 255, counts as no alpha. Mixed values become alpha
    // only with keepAlpha.
    const Case cases[] = {
        {"all zero reads opaque", 0, 0, true, false},
        {"all 255 reads opaque", 255, 255, true, false},
        {"kept", 128, 0, true, true},
        {"ignored without keep-alpha", 128, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.bits = 32;
        s.width = 2;
        // Two 32-bit pixels. Pixel 1's three colour bytes must come back unchanged in each case.
        s.pixels = {1, 2, 3, c.fourth0, 4, 5, 6, c.fourth1};
        Decoded d;
        d.params.bmpKeepAlpha = c.keepAlpha;
        readBmp(d, makeBmp(s));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.pixelRGB(1, 0), (Rgb{4, 5, 6}));
        ASSERT_EQ(d.bmp.hasAlpha(), c.alpha);
        if (c.alpha) {
            EXPECT_EQ(d.bmp.alphaAt(0, 0), c.fourth0);
            EXPECT_EQ(d.bmp.alphaAt(1, 0), c.fourth1);
        }
    }
    // Bit fields in another order are followed.
    BmpSpec s;
    s.bits = 32;
    s.compression = 3;
    // Reversed masks: the mask 0xFF selects byte 0, so the bytes 10, 20, 30 come back as Rgb{30,
    // 20, 10}.
    s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
    s.pixels = {10, 20, 30, 0};
    Decoded d;
    readBmp(d, makeBmp(s));
    EXPECT_EQ(d.bmp.pixelRGB(0, 0), (Rgb{30, 20, 10}));
}

// Escapes of the run-length codes: end of line, skip, literals padded to even,
// 4-bit runs alternating their two nibbles, end of bitmap; skipped pixels stay 0.
TEST(BmpReader, RunLengthDecoding)
{
    struct Case {
        const char* name;
        int bits;
        int width, height;
        std::vector<uint8_t> data;
        std::vector<std::vector<uint8_t>> rows;   // top row first
    };
    // First case: 2 7 is two 7s on the bottom row, 0 3 a three-pixel literal padded to even, 0 0
    // ends the row, 5 9 fills the top row, and 0 1 ends the bitmap. In the skip case, 0 2 2 1
    // moves 2 right and 1 up from x = 1, so the 6 lands at x = 3 of the middle row.
    const Case cases[] = {
        {"8-bit runs and literal", 8, 5, 2,
         {2, 7, 0, 3, 1, 2, 3, 0, 0, 0, 5, 9, 0, 1},
         {{9, 9, 9, 9, 9}, {7, 7, 1, 2, 3}}},
        {"8-bit skip", 8, 4, 3,
         {1, 5, 0, 2, 2, 1, 1, 6, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 6}, {5, 0, 0, 0}}},
        {"8-bit clipped at the row end", 8, 2, 1, {5, 4, 0, 1}, {{4, 4}}},
        {"4-bit", 4, 5, 1,
         {3, 0x12, 0, 3, 0x34, 0x50, 0, 1},
         {{1, 2, 1, 3, 4}}},
        {"4-bit early end", 4, 3, 2, {3, 0x44, 0, 1}, {{0, 0, 0}, {4, 4, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.width = c.width;
        s.height = c.height;
        s.bits = uint16_t(c.bits);
        // RLE8 is compression 1 and RLE4 compression 2.
        s.compression = c.bits == 8 ? 1 : 2;
        // A full-size palette whose entry i is i in each channel.
        for (int i = 0; i < (1 << c.bits); ++i)
            s.palette.push_back(Rgb{uint8_t(i), uint8_t(i), uint8_t(i)});
        s.pixels = c.data;
        Decoded d;
        // Asking for the native format keeps palette8, so the rows hold indices compared directly
        // with c.rows.
        d.params.nativePixelFormat = true;
        readBmp(d, makeBmp(s));
        ASSERT_FALSE(d.aborting);
        ASSERT_EQ(d.bmp.pixelFormat(), PixelFormat::palette8);
        for (int y = 0; y < c.height; ++y)
            EXPECT_EQ(std::vector<uint8_t>(d.bmp.row(y), d.bmp.row(y) + c.width), c.rows[size_t(y)]) << y;
    }
}

TEST(BmpReader, PixelFormats)
{
    struct Case {
        const char* name;
        uint16_t bits;
        std::vector<Rgb> palette;
        bool native;
        PixelFormat format;
        Rgb first;   // pixel (0, 0), index 0
    };
    const Rgb black{0, 0, 0}, white{255, 255, 255}, blue{255, 0, 0};
    // A black-and-white 1-bit palette in either order gives bw1. Any other 1- or 4-bit palette
    // expands to rgb24 unless the native format is asked for, which keeps palette8.
    const Case cases[] = {
        {"1-bit black white", 1, {black, white}, false, PixelFormat::bw1, black},
        {"1-bit white black", 1, {white, black}, false, PixelFormat::bw1, white},
        {"1-bit coloured", 1, {blue, white}, false, PixelFormat::rgb24, blue},
        {"1-bit coloured native", 1, {blue, white}, true, PixelFormat::palette8, blue},
        {"4-bit", 4, {blue}, false, PixelFormat::rgb24, blue},
        {"4-bit native", 4, {blue}, true, PixelFormat::palette8, blue},
        {"8-bit native", 8, {blue}, true, PixelFormat::palette8, blue},
        {"24-bit native", 24, {}, true, PixelFormat::rgb24, black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.width = 2;
        s.bits = c.bits;
        s.palette = c.palette;
        s.colorsUsed = uint32_t(c.palette.size());
        // 0x40 sets the second bit of the first byte, so pixel 0 uses index 0 and pixel 1 index 1.
        // Other depths use 8 zero bytes, enough for two pixels in a padded row.
        s.pixels = c.bits == 1 ? std::vector<uint8_t>{0x40, 0, 0, 0} : std::vector<uint8_t>(8, 0);
        Decoded d;
        d.params.nativePixelFormat = c.native;
        readBmp(d, makeBmp(s));
        ASSERT_FALSE(d.aborting);
        EXPECT_EQ(d.bmp.pixelFormat(), c.format);
        EXPECT_EQ(d.bmp.pixelRGB(0, 0), c.first);
        // Two-entry palettes also check that pixel 1 takes entry 1.
        if (c.bits == 1 && c.palette.size() == 2) {
            EXPECT_EQ(d.bmp.pixelRGB(1, 0), c.palette[1]);
        }
    }
}

TEST(BmpReader, MissingFileHeaderAndTopDown)
{
    BmpSpec s;
    s.width = 1;
    s.height = -2;   // top-down
    s.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
    s.fileHeader = false;
    Decoded d;
    // Told the file header is missing, the reader starts at the info header.
    d.params.bmpMissingFileHeader = true;
    readBmp(d, makeBmp(s));
    ASSERT_FALSE(d.aborting);
    // The reported height is positive even though the stored one is -2.
    EXPECT_EQ(d.params.height, 2);
    // Top-down storage puts the first stored pixel at y = 0.
    EXPECT_EQ(d.bmp.pixelRGB(0, 0), (Rgb{1, 2, 3}));
    EXPECT_EQ(d.bmp.pixelRGB(0, 1), (Rgb{4, 5, 6}));

    // The same bytes with a file header whose data offset is 0: pixels follow the header.
    s.fileHeader = true;
    s.dataOffset = false;
    Decoded e;
    readBmp(e, makeBmp(s));
    ASSERT_FALSE(e.aborting);
    EXPECT_EQ(e.bmp.pixelRGB(0, 1), (Rgb{4, 5, 6}));
}

TEST(BmpReader, FailuresLeaveParametersFilled)
{
    struct Case {
        const char* name;
        BmpSpec spec;
        std::vector<uint8_t> bytes;
    };
    // Width 0, with no pixel bytes at all.
    BmpSpec zeroWidth;
    zeroWidth.width = 0;
    zeroWidth.height = 7;
    BmpSpec huge;   // beyond the pixel limit
    huge.width = 60000;
    huge.height = 60000;
    huge.pixels = {1, 2, 3, 4};
    BmpSpec hollow;   // within the limit, but 1.2 GB claimed by four bytes
    hollow.width = 20000;
    hollow.height = 20000;
    hollow.pixels = {1, 2, 3, 4};
    // Two bits per pixel is rejected even with a matching 4-entry palette.
    BmpSpec twoBits;
    twoBits.bits = 2;
    twoBits.palette.assign(4, Rgb{});
    twoBits.pixels = {0, 0, 0, 0};
    // RLE8 compression declared on a 24-bit file.
    BmpSpec rleMismatch;
    rleMismatch.bits = 24;
    rleMismatch.compression = 1;
    rleMismatch.pixels = {0, 1};
    // An empty bytes field means the file is built from spec. The last two cases supply raw bytes
    // instead: a signature of B A, and a single zero byte.
    const Case cases[] = {
        {"zero width", zeroWidth, {}},
        {"huge", huge, {}},
        {"hollow", hollow, {}},
        {"2 bits", twoBits, {}},
        {"RLE8 with 24 bits", rleMismatch, {}},
        {"wrong signature", {}, {'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}},
        {"empty", {}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = c.bytes.empty() ? makeBmp(c.spec) : c.bytes;
        Decoded d;
        readBmp(d, bytes);
        EXPECT_TRUE(d.aborting);
        // No picture is left after any of these failures.
        EXPECT_TRUE(d.bmp.empty());
        // For spec-built files, the header's width and height stay in the parameters despite the
        // failure.
        if (c.bytes.empty()) {
            EXPECT_EQ(d.params.width, c.spec.width);
            EXPECT_EQ(d.params.height, c.spec.height);
        }
    }
}

// A damaged file names what is wrong and where; rows cut short are no failure
// (the rows read stay, the rest keeps the allocated black).
TEST(BmpReader, FailureReasons)
{
    Image pic;
    // good below is 78 bytes: 14 + 40 header bytes and 2 rows of 12.
    makePattern(pic, 4, 2);
    CodecParams params;
    const std::vector<uint8_t> good = writeBmp(pic, params);   // 14 + 40 + 2 rows of 12 bytes
    ASSERT_EQ(good.size(), 78u);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;   // nullptr: read without failure
    };
    // Cases cut good or patch it at byte 0 (signature), 18 (width), 28 (bit count) or 30
    // (compression). Cutting at 60 leaves 6 of 24 pixel bytes; the reader keeps them and gives no
    // reason.
    const Case cases[] = {
        {"file header cut", cut(good, 10), "truncated at byte 10"},
        {"signature MB", with(good, 0, {'M', 'B'}), "invalid signature 0x4D42 (not BM)"},
        {"info header cut", cut(good, 30), "truncated at byte 30"},
        {"bit count 7", with(good, 28, {7}), "invalid bit count 7"},
        {"compression 9", with(good, 30, {9}), "unsupported compression 9"},
        {"run-length coding of 24 bits", with(good, 30, {1}), "invalid compression 1 with 24 bits per pixel"},
        {"2 bits per pixel", with(good, 28, {2}), "unsupported 2 bits per pixel"},
        {"zero width", with(good, 18, {0, 0, 0, 0}), "invalid size 0 x 2"},
        {"rows cut", cut(good, 60), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        decodeInto(d, readBmpStream, c.bytes, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_EQ(aborting, c.reason != nullptr);
        // The reason stays empty when the read succeeds.
        EXPECT_EQ(status.reason, c.reason ? c.reason : "");
    }

    LimitedOut disk(0);   // a full disk
    // An output that accepts no bytes must make the writer report "write failed".
    EXPECT_EQ(writeFailure(writeBmpStream, disk, pic, params), "write failed");
}
