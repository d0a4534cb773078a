// PNG adapter: the PngSuite decodes as Pillow decodes it, our files are read
// back by Pillow with the pixels we meant, chunks carry what the parameters
// say, damaged files fail cleanly.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "formats/format_test_support.h"
#include "formats/bmp.h"
#include "formats/png.h"
#include "image/image_ops.h"
#include "image/test_support.h"

namespace brimvale {
namespace {

using namespace formattest;

fs::path suiteDir()
{
    return testdata() / "pngsuite" / "png";
}

// Binds the shared readWith harness to the PNG stream reader. With paramsOnly set, only header
// fields are filled and the image is left empty, which the header test relies on.
bool readPng(const std::vector<uint8_t>& bytes, Image& bmp, CodecParams& params, bool paramsOnly = false)
{
    return readWith(readPngStream, bytes, bmp, params, paramsOnly);
}

// Binds the shared writeWith harness to the PNG stream writer. When ok is given, it receives
// whether the write succeeded. The encoded file comes back as bytes.
std::vector<uint8_t> writePng(Image& bmp, CodecParams& params, bool* ok = nullptr)
{
    return writeWith(writePngStream, bmp, params, ok);
}

/// Pillow's decoding of each file as 8-bit RGBA ("<name>.rgba": width and
/// height as 32-bit little-endian, then the samples). 16-bit samples keep their
/// high byte, as our reader does; 16-bit grey also goes to "<name>.g16".
constexpr const char* kPillowDecode = R"(
import sys, os, numpy as np
from PIL import Image
out = sys.argv[1]
for path in sys.argv[2:]:
    im = Image.open(path)
    im.load()
    name = os.path.join(out, os.path.basename(path))
    if im.mode in ('I', 'I;16', 'I;16B', 'I;16L'):
        v = np.asarray(im).astype(np.uint32)
        open(name + '.g16', 'wb').write(v.astype('<u2').tobytes())
        g = (v >> 8).astype(np.uint8)
        rgba = np.dstack([g, g, g, np.full(g.shape, 255, np.uint8)])
    else:
        rgba = np.asarray(im.convert('RGBA'))
    h, w = rgba.shape[0], rgba.shape[1]
    open(name + '.rgba', 'wb').write(np.array([w, h], '<u4').tobytes() + rgba.astype(np.uint8).tobytes())
)";

// Pillow's view of one file: its size, four 8-bit samples per pixel in row order, and the full
// 16-bit grey values only when Pillow used a 16-bit grey mode. grey16 stays empty for every other
// kind of file.
struct Reference {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    std::vector<uint16_t> grey16;
};

/// Runs Pillow once over the given files into `dir`.
bool pillowDecode(const ScratchDir& dir, const std::vector<fs::path>& files)
{
    // The script is written into the scratch directory and started once with the output directory
    // and every file on one command line. The whole batch costs one interpreter start, and the
    // result is just whether that command ran.
    writeBytes(dir / "decode.py", std::vector<uint8_t>(kPillowDecode, kPillowDecode + std::strlen(kPillowDecode)));
    std::string cmd = std::string(kPython) + " " + quoted(dir / "decode.py") + " " + quoted(dir.path());
    for (const fs::path& f : files)
        cmd.append(" ").append(quoted(f));
    return run(cmd);
}

Reference loadReference(const ScratchDir& dir, const std::string& name)
{
    Reference r;
    // The first eight bytes hold width and height. A result shorter than that leaves a zero-sized
    // Reference, so the caller's size assertions report the problem.
    const std::vector<uint8_t> b = readBytes(dir / (name + ".rgba"));
    if (b.size() < 8)
        return r;
    // The script writes both values as little-endian 32-bit words. They are copied into int in
    // host byte order.
    std::memcpy(&r.width, b.data(), 4);
    std::memcpy(&r.height, b.data() + 4, 4);
    r.rgba.assign(b.begin() + 8, b.end());
    const std::vector<uint8_t> g = readBytes(dir / (name + ".g16"));
    // Each pair of bytes forms one value, low byte first: bytes 0xCD, 0xAB give 0xABCD. When no
    // .g16 data is read, grey16 stays empty.
    for (size_t i = 0; i + 1 < g.size(); i += 2)
        r.grey16.push_back(uint16_t(g[i] | g[i + 1] << 8));
    return r;
}

// A leading 'x' in the file name puts a suite file in the corrupt set; passing false returns all
// the others. A missing directory gives an empty list, which callers check. Sorting makes the
// order, and so failure output, the same on every run.
std::vector<fs::path> suiteFiles(bool corrupt)
{
    std::vector<fs::path> files;
    if (!fs::is_directory(suiteDir()))
        return files;
    for (const auto& e : fs::directory_iterator(suiteDir()))
        if (e.path().extension() == ".png" && (e.path().filename().string()[0] == 'x') == corrupt)
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

/// Compares a decoded picture with Pillow's RGBA: colour everywhere, alpha
/// when ours has an alpha channel (fully transparent pixels match in any colour).
void expectMatches(const Image& bmp, const Reference& ref)
{
    // ASSERT in a void helper returns from the helper only, so a size mismatch stops the pixel
    // walk before it indexes the reference.
    ASSERT_EQ(bmp.width(), ref.width);
    ASSERT_EQ(bmp.height(), ref.height);
    // Without an alpha channel, a becomes -1 below, and alpha is never compared.
    const Image* alpha = bmp.alphaIfAny();
    int bad = 0;
    // Both loops stop after five mismatches, so a wholly wrong picture gives five messages, not
    // one per pixel.
    for (int y = 0; y < ref.height && bad < 5; ++y)
        for (int x = 0; x < ref.width && bad < 5; ++x) {
            const uint8_t* r = &ref.rgba[(size_t(y) * size_t(ref.width) + size_t(x)) * 4];
            const Rgb c = bmp.pixelRGB(x, y);
            const int a = alpha ? alpha->row(y)[x] : -1;
            // Colour is skipped only where both sides say alpha 0. When ours has no alpha (a is
            // -1), colours are compared even where Pillow's alpha is 0.
            const bool bothClear = a == 0 && r[3] == 0;
            if ((!bothClear && (c.r != r[0] || c.g != r[1] || c.b != r[2])) || (a >= 0 && a != r[3])) {
                ++bad;
                ADD_FAILURE() << "pixel " << x << ',' << y << ": ours " << int(c.r) << ',' << int(c.g) << ','
                              << int(c.b) << " alpha " << a << ", Pillow " << int(r[0]) << ',' << int(r[1])
                              << ',' << int(r[2]) << ',' << int(r[3]);
            }
        }
}

/// Chunks of a PNG file: type and data.
std::multimap<std::string, std::vector<uint8_t>> chunks(const std::vector<uint8_t>& f)
{
    // Parsing starts after the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, its
    // data and a 4-byte checksum, hence the 12 bytes of overhead. Checksums are not verified. A
    // chunk that would run past the end stops the walk, so a cut file yields the chunks before the
    // cut. The multimap keeps repeated IDAT or tEXt chunks in file order within each type.
    std::multimap<std::string, std::vector<uint8_t>> out;
    size_t at = 8;
    while (at + 12 <= f.size()) {
        // The length field is big-endian: bytes 00 00 01 0D give 269.
        const size_t n = size_t(f[at]) << 24 | size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
        if (at + 12 + n > f.size())
            break;
        out.emplace(std::string(f.begin() + long(at) + 4, f.begin() + long(at) + 8),
                    std::vector<uint8_t>(f.begin() + long(at) + 8, f.begin() + long(at + 8 + n)));
        at += 12 + n;
    }
    return out;
}

uint32_t be32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// ---- the suite -----------------------------------------------------------------------------

class PngSuite : public testing::TestWithParam<PixelStorage> {
protected:
    static void SetUpTestSuite()
    {
        // Pillow decodes all good files once for the whole suite, and both PixelStorage
        // instantiations share the result.
        s_files = suiteFiles(false);
        if (s_files.empty() || !haveProgram(kPython))
            return;
        s_refs = std::make_unique<ScratchDir>();
        // If the Pillow run fails, s_refs is dropped, so SetUp stops each test instead of
        // comparing against files that were never written.
        if (!pillowDecode(*s_refs, s_files))
            s_refs.reset();
    }
    // Releasing the scratch directory here ties its lifetime to the suite rather than to any one
    // test.
    static void TearDownTestSuite() { s_refs.reset(); }
    void SetUp() override
    {
        BRIMVALE_REQUIRE_PEER(!s_files.empty(), "PngSuite missing");
        BRIMVALE_REQUIRE_PEER(s_refs, "Pillow not usable");
    }
    // Loads Pillow's result for one file. Only for tbbn0g04.png, and only when ImageMagick is
    // present, are the alpha bytes replaced with ImageMagick's.
    static Reference referenceFor(const fs::path& f)
    {
        const std::string name = f.filename().string();
        Reference ref = loadReference(*s_refs, name);
        if (name == "tbbn0g04.png" && peer::peerPresent(haveProgram(kConvert), "ImageMagick")) {
            // Pillow compares the 4-bit transparent grey with 8-bit samples and
            // finds none; ImageMagick, like libpng, clears the white pixels.
            // (Only its alpha: it also applies the file's gamma to the colours.)
            std::vector<uint8_t> magick;
            EXPECT_TRUE(run(std::string(kConvert) + " " + quoted(f) + " -depth 8 rgba:-", &magick));
            // Starting at index 3 with a step of 4 touches only alpha bytes. The shorter buffer
            // bounds the loop, and the size check after it reports any difference in length.
            for (size_t i = 3; i < std::min(magick.size(), ref.rgba.size()); i += 4)
                ref.rgba[i] = magick[i];
            EXPECT_EQ(magick.size(), ref.rgba.size());
        }
        return ref;
    }
    // Static members are shared by every test and both parameter values. s_refs is null when
    // Pillow could not be used.
    static inline std::vector<fs::path> s_files;
    static inline std::unique_ptr<ScratchDir> s_refs;
};

TEST_P(PngSuite, GoodFilesDecodeAsPillowDoes)
{
    test::LocationScope where(GetParam());
    // A nearly empty directory would otherwise pass with only a handful of files checked.
    ASSERT_GT(s_files.size(), 150u);
    for (const fs::path& f : s_files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        Image bmp;
        CodecParams params;
        ASSERT_TRUE(readPng(readBytes(f), bmp, params)) << name;
        // Characters 4 to 7 of a suite name give the colour type and depth. Only "0g01" (1-bit
        // grey, e.g. basn0g01.png) must read as bw1; basn0g02.png and every other file must read
        // as rgb24.
        EXPECT_EQ(bmp.pixelFormat(), name.substr(4, 3) == "0g0" && name[7] == '1' ? PixelFormat::bw1 : PixelFormat::rgb24);
        expectMatches(bmp, referenceFor(f));
    }
}

TEST_P(PngSuite, NativeFormatsKeepTheFileSamples)
{
    test::LocationScope where(GetParam());
    for (const fs::path& f : s_files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        Image bmp;
        CodecParams params;
        // With nativePixelFormat set, the branches below expect palette8, grey8 or grey16 for
        // matching files instead of rgb24.
        params.nativePixelFormat = true;
        ASSERT_TRUE(readPng(readBytes(f), bmp, params));
        const Reference ref = referenceFor(f);
        const std::string type = name.substr(4, 4);   // colour type and depth, e.g. "3p08"
        if (type == "3p08") {
            ASSERT_EQ(bmp.pixelFormat(), PixelFormat::palette8);
            EXPECT_FALSE(bmp.hasAlpha());   // a native palette keeps its indices; transparency is not applied
            // The immediately invoked lambda hands expectMatches a copy of Pillow's result with
            // every alpha byte set to 255. That copy matches an image that carries no
            // transparency.
            expectMatches(bmp, [&] {
                Reference opaque = ref;
                for (size_t i = 3; i < opaque.rgba.size(); i += 4)
                    opaque.rgba[i] = 255;
                return opaque;
            }());
        } else if (type == "0g08") {
            ASSERT_EQ(bmp.pixelFormat(), PixelFormat::grey8);
            expectMatches(bmp, ref);
        } else if (type == "0g16") {
            ASSERT_EQ(bmp.pixelFormat(), PixelFormat::grey16);
            // Pillow wrote one full 16-bit value per pixel only because it decoded the file in a
            // 16-bit grey mode.
            ASSERT_EQ(ref.grey16.size(), size_t(bmp.width()) * size_t(bmp.height()));
            for (int y = 0; y < bmp.height(); ++y)
                for (int x = 0; x < bmp.width(); ++x) {
                    // Our grey16 rows hold two bytes per pixel, low byte first. Comparing with
                    // Pillow's full values checks that all 16 bits survive, not just the high byte
                    // kept in the 8-bit reference.
                    const uint8_t* p = bmp.row(y) + 2 * x;
                    ASSERT_EQ(uint16_t(p[0] | p[1] << 8), ref.grey16[size_t(y) * size_t(bmp.width()) + size_t(x)])
                        << x << ',' << y;
                }
        } else {
            expectMatches(bmp, ref);   // other kinds are read as without the option
        }
    }
}

// Every PngSuite test runs twice, once with PixelStorage::memory and once with
// PixelStorage::tempFile, and locationName names the two runs.
INSTANTIATE_TEST_SUITE_P(Stores, PngSuite, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

TEST(PngReader, CorruptSuiteFilesAbort)
{
    // Only the return value is checked here: each corrupt suite file must make the read report
    // failure.
    const std::vector<fs::path> files = suiteFiles(true);
    BRIMVALE_REQUIRE_PEER(!files.empty(), "PngSuite missing");
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        Image bmp;
        CodecParams params;
        EXPECT_FALSE(readPng(readBytes(f), bmp, params));
    }
}

TEST(PngReader, HeaderFieldsTextBackgroundAndResolution)
{
    BRIMVALE_REQUIRE_PEER(fs::is_directory(suiteDir()), "PngSuite missing");
    // bits, samples and colours are the header values the reader must report, with colours 0 when
    // the file has no palette. firstKey and firstValue are the first text entry, or null for files
    // without text.
    struct Case {
        const char* file;
        int bits, samples, dpiX, dpiY;
        Rgb background;   // pngBackground before the read is 1, 2, 3
        const char* firstKey;
        const char* firstValue;
        int colours;
    };
    // This preset survives only where a file gives no background, so any change from it shows the
    // reader set pngBackground.
    const Rgb untouched{3, 2, 1};
    // Files without a usable physical size report 300 dpi on both axes. Every background case
    // gives Rgb with the same lists as pngBackground, so the expected colour is compared field by
    // field.
    const Case cases[] = {
        {"basn0g01.png", 1, 1, 300, 300, untouched, nullptr, nullptr, 0},
        {"basn2c16.png", 16, 3, 300, 300, untouched, nullptr, nullptr, 0},
        {"basn3p04.png", 4, 1, 300, 300, untouched, nullptr, nullptr, 15},
        {"basn4a08.png", 8, 2, 300, 300, untouched, nullptr, nullptr, 0},
        {"basn6a16.png", 16, 4, 300, 300, untouched, nullptr, nullptr, 0},
        {"cdun2c08.png", 8, 3, 25, 25, untouched, nullptr, nullptr, 0},    // 1000 per metre = 25.4 per inch
        {"cdfn2c08.png", 8, 3, 300, 300, untouched, nullptr, nullptr, 0},  // aspect ratio only
        {"bgwn6a08.png", 8, 4, 300, 300, Rgb{255, 255, 255}, nullptr, nullptr, 0},
        {"bgyn6a16.png", 16, 4, 300, 300, Rgb{0, 255, 255}, nullptr, nullptr, 0},   // yellow, high bytes
        {"bggn4a16.png", 16, 2, 300, 300, Rgb{0xAB, 0xAB, 0xAB}, nullptr, nullptr, 0},
        {"tbbn0g04.png", 4, 1, 300, 300, Rgb{0, 0, 0}, nullptr, nullptr, 0},
        {"ct1n0g04.png", 4, 1, 300, 300, untouched, "Title", "PngSuite", 0},
        {"ctzn0g04.png", 4, 1, 300, 300, untouched, "Title", "PngSuite", 0},
        {"cten0g04.png", 4, 1, 300, 300, untouched, "Title", "PngSuite", 0},
    };
    {
        // cdfn2c08 carries an aspect ratio only, and both the width and the stored width stay 8 ×
        // 32. The ratio must not rescale the reported size.
        Image bmp;
        CodecParams params;
        ASSERT_TRUE(readPng(readBytes(suiteDir() / "cdfn2c08.png"), bmp, params, true));
        EXPECT_EQ(params.width, 8);
        EXPECT_EQ(params.storedWidth, 8);
        EXPECT_EQ(params.height, 32);
        EXPECT_EQ(params.storedHeight, 32);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Image bmp;
        CodecParams params;
        // Stale text and a preset background go in first. A file without text must then end with
        // empty lists, which proves the reader clears them rather than appending.
        params.pngBackground = untouched;
        params.pngTextKeys = {"stale"};
        params.pngTextValues = {"stale"};
        ASSERT_TRUE(readPng(readBytes(suiteDir() / c.file), bmp, params, true));
        EXPECT_TRUE(bmp.empty());
        EXPECT_EQ(params.bitsPerSample, c.bits);
        EXPECT_EQ(params.samplesPerPixel, c.samples);
        EXPECT_EQ(params.dpiX, c.dpiX);
        EXPECT_EQ(params.dpiY, c.dpiY);
        EXPECT_EQ(params.pngBackground, c.background);
        EXPECT_EQ(params.colorMapCount(), c.colours);
        EXPECT_EQ(params.imageCount, 1);
        // Each text file must give exactly six key/value pairs, with the Title entry first.
        if (c.firstKey) {
            ASSERT_EQ(params.pngTextKeys.size(), 6u);
            ASSERT_EQ(params.pngTextValues.size(), 6u);
            EXPECT_EQ(params.pngTextKeys[0], c.firstKey);
            EXPECT_EQ(params.pngTextValues[0], c.firstValue);
        } else {
            EXPECT_TRUE(params.pngTextKeys.empty());
        }
    }
}

// ---- writing -------------------------------------------------------------------------------

/// A picture of `n` distinct colours (n <= 216), in stripes.
void makeColours(Image& bmp, int w, int h, int n)
{
    // Index i runs from 0 to n-1 across the stripes and maps to a 6×6×6 grid of steps of 51. For
    // example, i = 13 gives Rgb{51, 102, 0}. Every colour is distinct while n is at most 216.
    test::make24(bmp, w, h, [&](int x, int y) {
        const int i = (x + 3 * y) % n;
        return Rgb{uint8_t((i % 6) * 51), uint8_t((i / 6 % 6) * 51), uint8_t((i / 36) * 51)};
    });
}

TEST(PngWriter, PeerReadsWhatWeMeant)
{
    REQUIRE_PILLOW();
    // samples and bits are what the writer is asked for. The ihdr fields and plteEntries are what
    // the file must hold; they can differ, e.g. three bits are written as an 8-bit palette of 256
    // entries.
    struct Case {
        const char* name;
        std::function<void(Image&)> make;
        int samples, bits;
        bool interlaced;
        uint8_t filter;
        int level;
        int ihdrDepth, ihdrType, plteEntries;
        bool transparent;   // partly transparent alpha channel
    };
    auto pattern = [](Image& b) { makePattern(b, 37, 23); };
    auto greyPicture = [](Image& b) {
        test::make24(b, 37, 23, [](int x, int y) { const uint8_t g = uint8_t(x * 6 + y); return Rgb{g, g, g}; });
    };
    const Case cases[] = {
        {"rgb", pattern, 3, 8, false, 0, 5, 8, 2, 0, false},
        {"rgb interlaced Paeth level 9", pattern, 3, 8, true, 2, 9, 8, 2, 0, false},
        {"rgb Sub default level", pattern, 3, 8, false, 1, -1, 8, 2, 0, false},
        {"rgb adaptive", pattern, 3, 8, false, 3, 6, 8, 2, 0, false},
        {"rgb adaptive stored", pattern, 3, 8, false, 3, 0, 8, 2, 0, false},
        {"rgb adaptive interlaced", pattern, 3, 8, true, 3, 6, 8, 2, 0, false},
        {"rgb with alpha adaptive", pattern, 3, 8, false, 3, 9, 8, 6, 0, true},
        {"grey picture adaptive", greyPicture, 1, 8, false, 3, 6, 8, 0, 0, false},
        {"palette 4 bits adaptive", [](Image& b) { makeColours(b, 37, 23, 12); }, 1, 4, false, 3, 6, 4, 3, 16, false},
        {"palette with transparency adaptive", [](Image& b) { makeColours(b, 37, 23, 100); }, 1, 8, false, 3, 6, 8, 3, 256, true},
        {"rgb with alpha", pattern, 3, 8, false, 0, 5, 8, 6, 0, true},
        {"rgb with alpha interlaced", pattern, 3, 8, true, 0, 0, 8, 6, 0, true},
        {"palette of 200 colours", [](Image& b) { makeColours(b, 40, 30, 200); }, 1, 8, false, 0, 5, 8, 3, 256, false},
        {"palette 4 bits", [](Image& b) { makeColours(b, 37, 23, 12); }, 1, 4, false, 0, 5, 4, 3, 16, false},
        {"palette 2 bits interlaced", [](Image& b) { makeColours(b, 37, 23, 3); }, 1, 2, true, 0, 5, 2, 3, 4, false},
        {"3 bits become 8", [](Image& b) { makeColours(b, 37, 23, 5); }, 1, 3, false, 0, 5, 8, 3, 256, false},
        {"grey picture", greyPicture, 1, 8, false, 0, 5, 8, 0, 0, false},
        {"grey8", [](Image& b) { test::makeGrey8(b, {{0, 10, 200}, {255, 128, 7}}); }, 1, 8, false, 0, 5, 8, 0, 0, false},
        {"palette with transparency", [](Image& b) { makeColours(b, 37, 23, 100); }, 1, 8, false, 0, 5, 8, 3, 256, true},
        {"palette 4 bits with transparency", [](Image& b) { makeColours(b, 37, 23, 16); }, 1, 4, false, 0, 5, 8, 3, 17, true},
        {"two colours", [](Image& b) {
             test::make24(b, 19, 5, [](int x, int y) { return (x + y) % 3 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; });
         }, 1, 1, false, 0, 5, 1, 3, 2, false},
        {"black and white picture", [](Image& b) {
             test::make24(b, 19, 5, [](int x, int y) { return (x * y) % 3 ? Rgb{255, 255, 255} : Rgb{}; });
         }, 1, 1, false, 0, 5, 1, 0, 0, false},
        {"many colours become black and white", pattern, 1, 1, false, 0, 5, 1, 0, 0, false},
        {"bw1", [](Image& b) {
             ASSERT_TRUE(b.allocate(21, 7, PixelFormat::bw1));
             for (int y = 0; y < 7; ++y)
                 for (size_t i = 0; i < b.rowLength(); ++i)
                     b.row(y)[i] = uint8_t(0x5A ^ (y * 37) ^ i);
         }, 1, 1, true, 0, 5, 1, 0, 0, false},
    };
    ScratchDir dir;
    std::vector<fs::path> files;
    std::vector<std::vector<uint8_t>> expected;   // RGBA we expect Pillow to see
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Image bmp;
        c.make(bmp);
        // The alpha runs across each row: columns 0–2 are clear, 3–5 are half (128) and the rest
        // opaque. That gives every case with transparency all three kinds of value.
        if (c.transparent) {
            Image& a = bmp.alphaChannel();
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x)
                    a.row(y)[x] = uint8_t(x < 3 ? 0 : (x < 6 ? 128 : 255));
        }
        CodecParams params;
        params.samplesPerPixel = c.samples;
        params.bitsPerSample = c.bits;
        params.pngInterlaced = c.interlaced;
        params.pngFilter = c.filter;
        params.pngCompression = c.level;
        // The checks below show how this background is laid out. As the file's own colour order,
        // the palette's entry 0 must read 30, 20, 10 when transparency forces a palette entry for
        // it.
        params.pngBackground = Rgb{10, 20, 30};
        bool ok = false;
        const std::vector<uint8_t> file = writePng(bmp, params, &ok);
        ASSERT_TRUE(ok);
        // A depth of 3 is not written as asked. The writer raises it to 8 and reports the raised
        // value back through params.
        if (c.bits == 3) {
            EXPECT_EQ(params.bitsPerSample, 8);
        }

        const auto ch = chunks(file);
        // Within the IHDR data, byte 8 is the bit depth, byte 9 the colour type and byte 12 the
        // interlace method.
        ASSERT_EQ(ch.count("IHDR"), 1u);
        const std::vector<uint8_t>& ihdr = ch.find("IHDR")->second;
        EXPECT_EQ(ihdr[8], c.ihdrDepth);
        EXPECT_EQ(ihdr[9], c.ihdrType);
        EXPECT_EQ(ihdr[12], c.interlaced ? 1 : 0);
        // Entries are PLTE bytes divided by three, and no PLTE chunk counts as zero entries.
        EXPECT_EQ(ch.count("PLTE") ? ch.find("PLTE")->second.size() / 3 : 0u, size_t(c.plteEntries));
        // For a palette with transparency, the only tRNS byte is 0, so just entry 0 is
        // transparent. bKGD names the same entry, and that entry holds the background.
        if (c.ihdrType == 3 && c.transparent) {
            ASSERT_EQ(ch.count("tRNS"), 1u);
            EXPECT_EQ(ch.find("tRNS")->second, std::vector<uint8_t>{0});
            const std::vector<uint8_t>& plte = ch.find("PLTE")->second;
            EXPECT_EQ(std::vector<uint8_t>(plte.begin(), plte.begin() + 3), (std::vector<uint8_t>{30, 20, 10}));
            EXPECT_EQ(ch.find("bKGD")->second, std::vector<uint8_t>{0});
        }

        // What Pillow should see: the source colours; with a partly
        // transparent alpha, any alpha below 255 is fully clear in a palette.
        std::vector<uint8_t> want;
        Image reference;
        reference.assign(bmp);
        // For this case the writer reduces to black and white itself, so the expected colours come
        // from the same bw1 reduction of a copy.
        if (c.name == std::string("many colours become black and white"))
            reference.setPixelFormat(PixelFormat::bw1);   // the container's own reduction
        for (int y = 0; y < bmp.height(); ++y)
            for (int x = 0; x < bmp.width(); ++x) {
                const Rgb p = reference.pixelRGB(x, y);
                const int a = bmp.hasAlpha() ? bmp.alphaAt(x, y) : 255;
                // In a palette file, any alpha below 255 becomes entry 0. Column 4 (alpha 128) is
                // expected as the background with alpha 0, while an RGBA file (type 6) keeps the
                // 128 and the source colour.
                const bool clear = c.ihdrType == 3 && a != 255;
                const Rgb shown = clear ? params.pngBackground : p;   // entry 0, fully transparent
                want.insert(want.end(), {shown.r, shown.g, shown.b, uint8_t(clear ? 0 : a)});
            }
        const fs::path path = dir / (std::to_string(i) + ".png");
        writeBytes(path, file);
        files.push_back(path);
        expected.push_back(want);
    }
    // One Pillow run decodes every case. Results are then matched to the cases by index through
    // the numbered file names.
    ASSERT_TRUE(pillowDecode(dir, files));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Reference ref = loadReference(dir, files[i].filename().string());
        EXPECT_EQ(ref.rgba, expected[i]);
    }
}

TEST(PngWriter, SixteenBitGreyKeepsTheHighByte)
{
    REQUIRE_PILLOW();
    Image bmp;
    ASSERT_TRUE(bmp.allocate(5, 2, PixelFormat::grey16));
    const uint16_t values[10] = {0, 0x00FF, 0x0100, 0x7FFF, 0x8001, 0xABCD, 0xFF00, 0xFFFF, 0x1234, 0x0001};
    for (int i = 0; i < 10; ++i) {
        // Each grey16 sample is stored low byte first: 0xABCD becomes the bytes 0xCD, 0xAB.
        uint8_t* p = bmp.row(i / 5) + 2 * (i % 5);
        p[0] = uint8_t(values[i]);
        p[1] = uint8_t(values[i] >> 8);
    }
    CodecParams params;
    params.samplesPerPixel = 1;
    params.bitsPerSample = 16;
    const std::vector<uint8_t> file = writePng(bmp, params);
    const auto ch = chunks(file);
    EXPECT_EQ(ch.find("IHDR")->second[8], 16);
    EXPECT_EQ(ch.find("IHDR")->second[9], 0);
    ScratchDir dir;
    writeBytes(dir / "g.png", file);
    ASSERT_TRUE(pillowDecode(dir, {dir / "g.png"}));
    const Reference ref = loadReference(dir, "g.png");
    ASSERT_EQ(ref.grey16.size(), 10u);
    // The file is 16-bit, but Pillow must see a zero low byte: 0xABCD reads back as 0xAB00, 0x00FF
    // as 0, and 0x0001 as 0.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ref.grey16[size_t(i)], values[i] & 0xFF00) << i;
}

TEST(PngWriter, ChunksCarryResolutionTextAndBackground)
{
    Image bmp;
    makePattern(bmp, 8, 8);
    struct Case {
        int dpiX, dpiY;
        uint32_t ppmX, ppmY;
    };
    const Case cases[] = {
        {300, 300, 11811, 11811},   // 300 / 0.0254 = 11811.02
        {72, 96, 2835, 3780},       // 2834.6, 3779.5
        {1, 0, 39, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpiX);
        CodecParams params;
        params.setDpiX(c.dpiX);
        params.setDpiY(c.dpiY);
        // Keys and values pair by position. The empty keyword is dropped together with its value,
        // and "unpaired" has no value, so only Title and Author reach the file.
        params.pngTextKeys = {"Title", "", "Author", "unpaired"};
        params.pngTextValues = {"Brimvale", "dropped: no keyword", "Somebody"};
        params.pngBackground = Rgb{30, 20, 10};
        const std::vector<uint8_t> file = writePng(bmp, params);
        const auto ch = chunks(file);
        ASSERT_EQ(ch.count("pHYs"), 1u);
        const std::vector<uint8_t>& phys = ch.find("pHYs")->second;
        EXPECT_EQ(be32(phys, 0), c.ppmX);
        EXPECT_EQ(be32(phys, 4), c.ppmY);
        EXPECT_EQ(phys[8], 1);   // metre
        // RGB bKGD stores each component as two big-endian bytes, so 10, 20, 30 become 0,10, 0,20,
        // 0,30.
        EXPECT_EQ(ch.find("bKGD")->second, (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
        std::vector<std::string> texts;
        for (auto [it, end] = ch.equal_range("tEXt"); it != end; ++it)
            texts.emplace_back(it->second.begin(), it->second.end());
        // A tEXt chunk is keyword, one zero byte, then text. The explicit lengths keep the zero
        // inside each std::string.
        EXPECT_EQ(texts, (std::vector<std::string>{std::string("Title\0Brimvale", 14), std::string("Author\0Somebody", 15)}));

        Image back;
        CodecParams read;
        ASSERT_TRUE(readPng(file, back, read));
        EXPECT_EQ(read.pngTextKeys, (std::vector<std::string>{"Title", "Author"}));
        EXPECT_EQ(read.pngTextValues, (std::vector<std::string>{"Brimvale", "Somebody"}));
        EXPECT_EQ(read.pngBackground, params.pngBackground);
        EXPECT_EQ(read.dpiX, c.dpiX);
        // A vertical resolution written as 0 reads back as 300.
        EXPECT_EQ(read.dpiY, c.dpiY > 0 ? c.dpiY : 300);
        EXPECT_EQ(rgbBytes(back), rgbBytes(bmp));
    }
}

TEST(PngWriter, EmptyFailedAndCancelledWrites)
{
    // An empty picture must yield no bytes and ok false, whichever filter path is chosen.
    for (const uint8_t filter : {0, 3}) {   // rows through the library, or the whole picture at once
        SCOPED_TRACE(int(filter));
        Image empty;
        CodecParams params;
        params.pngFilter = filter;
        bool ok = true;
        EXPECT_TRUE(writePng(empty, params, &ok).empty());
        EXPECT_FALSE(ok);

        Image bmp;
        makePattern(bmp, 200, 200);
        // Each output limit must end in an io error with the progress record aborting. A full
        // write must therefore not fit in any of these sizes.
        for (const size_t limit : {size_t(10), size_t(100), size_t(2000)}) {
            LimitedOut out(limit);
            Progress p;
            IoStatus status;
            p.record.status = &status;
            writePngStream(out, bmp, params, p.record);
            EXPECT_TRUE(p.aborting) << limit;
            EXPECT_EQ(status.error, IoError::io) << limit;
        }

        MemoryOutStream partial;
        Progress cancel;
        // The hook cancels once progress reaches 30 percent. Whatever reached the stream by then
        // must not read back as a valid PNG.
        cancel.record.hook = [&](int percent) {
            if (percent >= 30)
                cancel.aborting = true;
        };
        writePngStream(partial, bmp, params, cancel.record);
        Image back;
        CodecParams read;
        EXPECT_FALSE(readPng(partial.bytes(), back, read));
    }
}

/// A camera-like picture: soft colour gradients with a little noise.
void makePhoto(Image& bmp, int w, int h)
{
    // The noise comes from a fixed-seed congruential step, so the picture is the same on every
    // run. Each value is (seed >> 16) % 9 − 4, in −4..4, added to the channel and clamped to
    // 0..255.
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % 9) - 4;
    };
    test::make24(bmp, w, h, [&](int x, int y) {
        auto channel = [&](double v) { return uint8_t(std::clamp(int(v) + noise(), 0, 255)); };
        return Rgb{channel(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0)), channel(60 + x * 150.0 / w),
                   channel(200 - y * 120.0 / h + 30 * std::sin((x + y) / 11.0))};
    });
}

/// The row filter type bytes of a non-interlaced 8-bit file, from its inflated IDAT data.
std::vector<uint8_t> filterTypes(const std::vector<uint8_t>& file, size_t rowBytes, int rows)
{
    // The IDAT payloads are joined and inflated into a buffer sized exactly for rows of one filter
    // byte plus rowBytes. For 320 × 240 RGB that is 961 × 240 = 230640 bytes. Any inflate error,
    // or a different size, returns an empty list, which the caller's size assertion catches.
    std::vector<uint8_t> idat;
    const auto ch = chunks(file);
    for (auto [it, end] = ch.equal_range("IDAT"); it != end; ++it)
        idat.insert(idat.end(), it->second.begin(), it->second.end());
    std::vector<uint8_t> raw((rowBytes + 1) * size_t(rows));
    uLongf size = uLongf(raw.size());
    if (uncompress(raw.data(), &size, idat.data(), uLong(idat.size())) != Z_OK || size != raw.size())
        return {};
    std::vector<uint8_t> types;
    for (int y = 0; y < rows; ++y)
        types.push_back(raw[(rowBytes + 1) * size_t(y)]);
    return types;
}

size_t idatBytes(const std::vector<uint8_t>& file)
{
    // Only IDAT payload bytes are counted, leaving out chunk headers, checksums and any other
    // chunks.
    size_t n = 0;
    const auto ch = chunks(file);
    for (auto [it, end] = ch.equal_range("IDAT"); it != end; ++it)
        n += it->second.size();
    return n;
}

TEST(PngWriter, AdaptiveFilterIsNoLargerThanImageMagicksAndDecodesTheSame)
{
    REQUIRE_MAGICK();
    REQUIRE_PILLOW();
    Image bmp;
    makePhoto(bmp, 320, 240);
    ScratchDir dir;
    std::vector<uint8_t> ppm;
    // A binary PPM header is followed by three bytes per pixel, giving ImageMagick the same pixels
    // as an input it can read.
    const std::string head = "P6\n320 240\n255\n";
    ppm.assign(head.begin(), head.end());
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgb c = bmp.pixelRGB(x, y);
            ppm.insert(ppm.end(), {c.r, c.g, c.b});
        }
    writeBytes(dir / "in.ppm", ppm);
    ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(dir / "in.ppm") + " -define png:compression-level=6 " +
                    quoted(dir / "magick.png")));
    const std::vector<uint8_t> theirs = readBytes(dir / "magick.png");
    // The size comparison is like for like only because ImageMagick also wrote colour type 2.
    ASSERT_EQ(chunks(theirs).find("IHDR")->second[9], 2);   // RGB, as ours

    CodecParams params;
    params.pngCompression = 6;
    params.pngFilter = 3;
    bool ok = false;
    const std::vector<uint8_t> ours = writePng(bmp, params, &ok);
    ASSERT_TRUE(ok);
    params.pngFilter = 0;
    const std::vector<uint8_t> unfiltered = writePng(bmp, params, &ok);
    ASSERT_TRUE(ok);
    // The pixel data alone: ImageMagick adds chunks of its own.
    EXPECT_LE(idatBytes(ours), idatBytes(theirs));
    // The adaptive result must be more than 10 percent smaller than unfiltered: an unfiltered
    // 100000 bytes allows at most 89999.
    EXPECT_LT(idatBytes(ours), idatBytes(unfiltered) * 9 / 10);

    // Each row took its own filter, not one for all.
    const std::vector<uint8_t> types = filterTypes(ours, 320 * 3, 240);
    ASSERT_EQ(types.size(), 240u);
    EXPECT_GE(std::set<uint8_t>(types.begin(), types.end()).size(), 2u);
    // Filter 0 must mark every one of the 240 rows with filter type 0.
    EXPECT_EQ(filterTypes(unfiltered, 320 * 3, 240), std::vector<uint8_t>(240, 0));

    writeBytes(dir / "ours.png", ours);
    // All four decoders must return exactly the source pixels, including ImageMagick reading its
    // own file.
    const Rgba want = toRgba(bmp);
    EXPECT_EQ(formattest::pillowDecode(dir / "ours.png").px, want.px);
    EXPECT_EQ(magickDecode(dir / "ours.png").px, want.px);
    EXPECT_EQ(magickDecode(dir / "magick.png").px, want.px);
    EXPECT_EQ(formattest::readPng(dir / "ours.png").px, want.px);
}

// ---- damaged and hostile input ---------------------------------------------------------

uint32_t crc32Of(const uint8_t* p, size_t n)
{
    // This is the bitwise CRC-32 used for PNG chunk checksums, applied to whatever bytes the
    // caller passes.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

TEST(PngReader, CutAndFlippedFilesFailCleanly)
{
    BRIMVALE_REQUIRE_PEER(fs::is_directory(suiteDir()), "PngSuite missing");
    for (const char* name : {"basn2c08.png", "basi6a08.png", "basn3p04.png", "basi0g16.png"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = readBytes(suiteDir() / name);
        // Cuts are taken every 5 bytes from 0 up to the last 12 bytes, so the end chunk is always
        // missing and every cut must fail, including an empty input.
        for (size_t n = 0; n + 12 < file.size(); n += 5) {   // short of the end chunk
            const std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
            Image b;
            CodecParams p;
            EXPECT_FALSE(readPng(cut, b, p)) << "cut at " << n;
        }
        uint32_t seed = 99;
        // There are 300 single-bit flips from a fixed seed: the byte is (seed >> 8) modulo the
        // size, the bit (seed >> 4) % 8. Odd rounds also ask for native formats. Only that each
        // read returns is tested.
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> bad = file;
            seed = seed * 1103515245 + 12345;
            bad[(seed >> 8) % bad.size()] ^= uint8_t(1 << ((seed >> 4) % 8));
            Image b;
            CodecParams p;
            p.nativePixelFormat = round % 2 == 1;
            readPng(bad, b, p);   // any outcome but a crash
        }
    }
}

TEST(PngReader, HugeClaimIsRefusedBeforeAllocating)
{
    Image bmp;
    makePattern(bmp, 4, 4);
    CodecParams params;
    std::vector<uint8_t> file = writePng(bmp, params);
    // IHDR data starts at 16: width, height (big-endian), then its checksum at 29.
    for (size_t at : {size_t(16), size_t(20)}) {
        file[at] = 0x00;
        file[at + 1] = 0x01;
        file[at + 2] = 0x86;
        file[at + 3] = 0xA0;   // 100000
    }
    // The checksum covers the chunk type and its 13 data bytes, the 17 bytes from offset 12. It is
    // stored big-endian at 29 so the changed header still passes the check.
    const uint32_t crc = crc32Of(&file[12], 17);
    for (int i = 0; i < 4; ++i)
        file[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    Image b;
    CodecParams p;
    // The header alone must read and report the 100000 × 100000 size. The full read must fail and
    // leave the image empty.
    EXPECT_TRUE(readPng(file, b, p, true));
    EXPECT_EQ(p.width, 100000);
    EXPECT_FALSE(readPng(file, b, p));
    EXPECT_TRUE(b.empty());
}

// A damaged file names what is wrong: where the data ended, or the library's
// own message.
TEST(PngReader, FailureReasons)
{
    Image pic;
    makePattern(pic, 30, 20);
    CodecParams params;
    const std::vector<uint8_t> good = writePng(pic, params);
    std::vector<uint8_t> badCrc = good;
    // Flipping every bit of the first IHDR checksum byte keeps the file otherwise intact, so only
    // the checksum error is reported.
    badCrc[29] ^= 0xFF;   // the header chunk's checksum
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    // A GIF signature padded with zeros to 40 bytes is long enough for a header read and rejected
    // for its signature.
    gif.resize(40, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IoError error;
        std::string reason;
    };
    const Case cases[] = {
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8), IoError::truncated,
         "truncated at byte 8"},
        {"not a PNG", gif, IoError::invalid, "Not a PNG file"},
        {"header checksum", badCrc, IoError::invalid, "IHDR: CRC error"},
        {"rows cut", std::vector<uint8_t>(good.begin(), good.end() - 40), IoError::truncated,
         "truncated at byte " + std::to_string(good.size() - 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        // decodeInto gathers the aborting flag and the IoStatus of one read, so both the error
        // kind and the exact message can be compared.
        decodeInto(d, readPngStream, c.bytes, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_TRUE(aborting);
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.reason, c.reason);
    }

    // A 100-byte limit must surface as the plain message "write failed".
    LimitedOut disk(100);   // the disk fills after 100 bytes
    EXPECT_EQ(writeFailure(writePngStream, disk, pic, params), "write failed");
}

// "16 shades of grey" gives levels 0, 16 .. 240; PNG and BMP must both keep
// exactly those, in a 16-entry palette of 4-bit indices.
TEST(PngWriter, SixteenGreysReadBackAsInBmp)
{
    Image bmp;
    // Row 0 is a grey ramp and rows 1 and 2 are colours. After toGrey and a reduction to 16
    // colours, the picture is still rgb24, as asserted, and holds only the grey levels.
    test::make24(bmp, 256, 3, [](int x, int y) {
        const uint8_t v = uint8_t(x);
        if (y == 0)
            return Rgb{v, v, v};   // a grey ramp up to white
        return Rgb{v, uint8_t(v / 2 + y), uint8_t(255 - v)};   // colour: the grey mode makes it grey
    });
    ImageOps proc(&bmp);
    proc.toGrey();
    proc.reduceColours(16, false);
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    const std::vector<uint8_t> levels = rgbBytes(bmp);

    CodecParams params;
    params.samplesPerPixel = 1;
    params.bitsPerSample = 4;
    // Asking for one sample of 4 bits must give a palette file of depth 4 with exactly 16 entries.
    // The same params also go to the BMP writer.
    const std::vector<uint8_t> png = writePng(bmp, params);
    const std::vector<uint8_t> bmpFile = writeWith(writeBmpStream, bmp, params);
    const auto ch = chunks(png);
    ASSERT_EQ(ch.count("IHDR"), 1u);
    EXPECT_EQ(ch.find("IHDR")->second[8], 4);   // depth
    EXPECT_EQ(ch.find("IHDR")->second[9], 3);   // palette
    ASSERT_EQ(ch.count("PLTE"), 1u);
    EXPECT_EQ(ch.find("PLTE")->second.size(), 16u * 3);

    Image fromPng, fromBmp;
    CodecParams p1, p2;
    ASSERT_TRUE(readPng(png, fromPng, p1));
    ASSERT_TRUE(readWith(readBmpStream, bmpFile, fromBmp, p2));
    EXPECT_EQ(rgbBytes(fromPng), levels);
    EXPECT_EQ(rgbBytes(fromBmp), levels);
    EXPECT_EQ(fromPng.pixelRGB(255, 0), (Rgb{240, 240, 240}));   // white is the top level, 240

    // A peer sees the same values in both files.
    if (!peer::peerPresent(haveProgram(kPython) && run(std::string(kPython) + " -c 'import PIL, numpy'"), "Pillow"))
        return;
    ScratchDir dir;
    writeBytes(dir / "g.png", png);
    writeBytes(dir / "g.bmp", bmpFile);
    ASSERT_TRUE(pillowDecode(dir, {dir / "g.png", dir / "g.bmp"}));
    const Reference a = loadReference(dir, "g.png"), b = loadReference(dir, "g.bmp");
    EXPECT_EQ(a.rgba, b.rgba);
    // Pillow gives four bytes per pixel and the levels three, so the red byte of each pixel is
    // compared with the level's first byte.
    ASSERT_EQ(a.rgba.size(), levels.size() / 3 * 4);
    for (size_t i = 0; i < levels.size() / 3; ++i)
        ASSERT_EQ(a.rgba[4 * i], levels[3 * i]) << i;
}

}  // namespace
}  // namespace brimvale
