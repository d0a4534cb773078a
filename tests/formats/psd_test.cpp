/*
 * Checks the PSD reader and writer. Big-endian helpers (header, resource, rawDocument,
 * layerRecord, withLayerInfo) build documents byte by byte to exercise colour modes, PackBits,
 * resources and hostile section lengths. Sample folders with ImageMagick and Pillow give peer
 * checks for merged images and layers. Reads go through readPsdStream for the merged image only,
 * or through readPsd with a PsdLayerList to get the layers. Writes go through writePsdStream, or
 * through ImageFile with an attached LayeredPicture for layered output. Offset helpers walk a
 * written document's length-prefixed sections so single fields can be checked.
 */
#include "formats/psd/psd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "formats/detect.h"
#include "formats/image_file.h"
#include "image/layers.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// ---- hand-made documents -------------------------------------------------------------

void be16To(std::vector<uint8_t>& v, uint32_t x)
{
    // High byte first: 0x1234 appends 0x12, then 0x34; only the low 16 bits of x are used.
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void be32To(std::vector<uint8_t>& v, uint32_t x)
{
    // The high half goes first, making four big-endian bytes.
    be16To(v, x >> 16);
    be16To(v, x & 0xFFFF);
}
// Reads a big-endian field at a byte offset; callers keep the field inside v.
uint16_t be16At(const std::vector<uint8_t>& v, size_t at) { return be16(&v[at]); }
uint32_t be32At(const std::vector<uint8_t>& v, size_t at) { return be32(&v[at]); }

std::vector<uint8_t> header(int channels, int width, int height, int depth, int mode)
{
    // The 26-byte header: signature, version 1, six zero bytes, then channels at offset 12, height
    // at 14, width at 18, depth at 22 and mode at 24. Height precedes width, which the writer
    // tests check at the same offsets.
    std::vector<uint8_t> v = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    be16To(v, uint32_t(channels));
    be32To(v, uint32_t(height));
    be32To(v, uint32_t(width));
    be16To(v, uint32_t(depth));
    be16To(v, uint32_t(mode));
    return v;
}

void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& more) { v.insert(v.end(), more.begin(), more.end()); }

// A one-resource image resource section.
std::vector<uint8_t> resource(uint16_t id, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> block = {'8', 'B', 'I', 'M'};
    be16To(block, id);
    // A zero-length Pascal name plus its pad byte, keeping the name field even.
    be16To(block, 0);   // empty name
    be32To(block, uint32_t(data.size()));
    append(block, data);
    // Pads the data to even length; three data bytes give 15 block bytes, padded to 16, and a
    // 20-byte section with its length word.
    if (block.size() & 1)
        block.push_back(0);
    std::vector<uint8_t> v;
    be32To(v, uint32_t(block.size()));
    append(v, block);
    return v;
}

// A document without layers whose merged image is `planes` (one per channel,
// rows of ceil(width * depth / 8) bytes), raw. `colourData` and `resources`
// are whole sections (length included); empty means a zero length.
std::vector<uint8_t> rawDocument(int width, int height, int depth, int mode,
                                 const std::vector<std::vector<uint8_t>>& planes,
                                 const std::vector<uint8_t>& colourData = {}, const std::vector<uint8_t>& resources = {})
{
    // The channel count is the number of planes, stored one after another (planar), each plane
    // rows of packed samples.
    std::vector<uint8_t> v = header(int(planes.size()), width, height, depth, mode);
    if (colourData.empty())
        be32To(v, 0);
    else
        append(v, colourData);
    if (resources.empty())
        be32To(v, 0);
    else
        append(v, resources);
    // The sections keep their fixed order: colour mode data, image resources, layer and mask
    // information, then the compression word and the merged image.
    be32To(v, 0);   // no layers
    be16To(v, 0);   // raw
    for (const auto& p : planes)
        append(v, p);
    return v;
}

struct Read {
    Image bmp;
    CodecParams params;
    bool ok = false;
};

void readInto(Read& r, const std::vector<uint8_t>& bytes, bool native = false)
{
    // false asks for the default conversion (24-bit RGB, bitmaps stay bw1); true keeps the file's
    // own sample layout.
    r.params.nativePixelFormat = native;
    r.ok = readWith(readPsdStream, bytes, r.bmp, r.params);
}

// A read through the layer-aware entry point: the merged image (empty where
// the layers stand for it), the header fields and the layers.
struct LayerRead {
    Image merged;
    CodecParams params;
    PsdLayerList layers;
    bool ok = false;
};

void readLayersInto(LayerRead& r, const std::vector<uint8_t>& bytes, bool loadLayers = true)
{
    MemoryInStream in(bytes.data(), bytes.size());
    Progress progress;
    // progress.record collects aborts; loadLayers decides whether layer records are turned into
    // PsdLayerList entries.
    readPsd(in, r.merged, r.params, &r.layers, loadLayers, progress.record);
    r.ok = !progress.aborting;
}

// Red, green, blue of pixel (x, y).
std::array<int, 3> rgbAt(const Image& bmp, int x, int y)
{
    const Rgb c = bmp.pixelRGB(x, y);
    return {c.r, c.g, c.b};
}

// ImageMagick's merged image of a document (its first frame).
Rgba magickComposite(const fs::path& p)
{
    // "[0]" asks ImageMagick for the first frame only, which the tests treat as the merged image.
    // PAM at depth 8 keeps alpha for the comparison.
    return rgbaFromPam(runCommand(std::string(kConvert) + " " + formattest::quoted(p.string() + "[0]") +
                                  " -depth 8 pam:- 2>/dev/null"));
}

// Colours only, every pixel: our alpha comes from the layer, a peer's may not.
Rgba opaque(Rgba r)
{
    // Alpha is every fourth byte, starting at index 3.
    for (size_t i = 3; i < r.px.size(); i += 4)
        r.px[i] = 255;
    return r;
}

// Largest difference of any colour sample where `b` is opaque: a stored
// merged image with transparency is matted with white, which peers differ in
// undoing.
int worstDifference(const Rgba& a, const Rgba& b)
{
    // Sizes that differ return 256, above any 8-bit difference, so every tolerance check fails.
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.px.size(); ++i)
        if (i % 4 != 3 && b.px[i | 3] == 255)
            worst = std::max(worst, std::abs(int(a.px[i]) - int(b.px[i])));
    return worst;
}

// False when the version-info resource says the stored merged image is only
// a stand-in (the layers were not flattened when the file was saved).
bool hasRealMergedImage(const std::vector<uint8_t>& d)
{
    // Offset 26 is the colour data length, right after the header; the walk skips that section and
    // reads the resource section's length.
    size_t pos = 26;
    if (d.size() < pos + 8)
        return true;
    pos += 4 + be32At(d, pos);
    if (d.size() < pos + 4)
        return true;
    const size_t end = pos + 4 + be32At(d, pos);
    pos += 4;
    while (pos + 12 <= std::min(end, d.size()) && std::memcmp(&d[pos], "8BIM", 4) == 0) {
        const uint16_t id = be16At(d, pos + 4);
        const size_t nameLength = d[pos + 6];
        // The Pascal name with its length byte is padded to even: nameLength 0 puts the data
        // length at pos + 8, and 3 puts it at pos + 10.
        const size_t at = pos + 7 + nameLength + ((nameLength + 1) & 1);
        if (at + 4 > d.size())
            break;
        const size_t size = be32At(d, at);
        if (id == 1057 && size >= 5 && at + 9 <= d.size())
            return d[at + 8] != 0;
        // Data is padded to even before the next block.
        pos = at + 4 + size + ((size) & 1);
    }
    return true;
}

fs::path psdTools() { return testdata() / "psd-tools"; }
fs::path pillowDir() { return testdata() / "pillow"; }

}  // namespace

// ---- detection ------------------------------------------------------------------------------

TEST(PsdDetect, HeaderFieldLimits)
{
    struct Case {
        const char* name;
        int channels, depth, mode;
        bool psd;
    };
    // Accepted ranges per these cases: 1 to 24 channels, depth 1 to 16, mode at most 9.
    const Case cases[] = {
        {"rgb", 3, 8, 3, true},          {"one channel", 1, 1, 0, true},   {"24 channels", 24, 16, 9, true},
        {"no channel", 0, 8, 3, false},  {"25 channels", 25, 8, 3, false}, {"depth 0", 3, 0, 3, false},
        {"depth 17", 3, 17, 3, false},   {"mode 9", 3, 8, 9, true},        {"mode 10", 3, 8, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> v = {0xAA};   // a byte before: the test starts at the position
        append(v, header(c.channels, 4, 4, c.depth, c.mode));
        MemoryInStream in(v.data(), v.size());
        // isPsd starts at the current position and must leave it there, as the check on position()
        // below shows.
        in.seek(1);
        EXPECT_EQ(isPsd(in), c.psd);
        EXPECT_EQ(in.position(), 1);
    }
    std::vector<uint8_t> v = header(3, 4, 4, 8, 3);
    v[5] = 2;   // version 2 is the large-document format
    MemoryInStream in(v.data(), v.size());
    EXPECT_FALSE(isPsd(in));
}

TEST(PsdDetect, ContentDetectionFindsDocuments)
{
    const std::vector<uint8_t> doc = rawDocument(1, 1, 8, 1, {{7}});
    MemoryInStream in(doc.data(), doc.size());
    EXPECT_EQ(detectStreamType(in), FileType::psd);
    // Detection restores the stream to where it started.
    EXPECT_EQ(in.position(), 0);
}

// ---- reading the merged image --------------------------------------------------------------

TEST(PsdReader, ColourModesIntoPixels)
{
    // 2 x 1 documents, raw; expected red, green, blue of both pixels after the
    // default conversion to 24 bits.
    struct Case {
        const char* name;
        int depth, mode;
        std::vector<std::vector<uint8_t>> planes;
        std::array<int, 6> rgb;
        int alpha0, alpha1;   // -1: no alpha channel
    };
    // Multichannel shows its first channel as grey and treats the second as alpha. Extra channels
    // beyond alpha are dropped, as in the five-plane RGB case. In the CMYK case pixel 0 has C = M
    // = K = 255 and Y = 0, so red = 255 * 255 / 255 = 255 and blue = 0 * 255 / 255 = 0. The 16-bit
    // samples keep their high byte: 0x1234 reads as 0x12, and alpha 0x8000 as 128.
    const Case cases[] = {
        {"grey", 8, 1, {{0, 200}}, {0, 0, 0, 200, 200, 200}, -1, -1},
        {"grey + alpha", 8, 1, {{10, 20}, {0, 128}}, {10, 10, 10, 20, 20, 20}, 0, 128},
        {"duotone", 8, 8, {{90, 91}}, {90, 90, 90, 91, 91, 91}, -1, -1},
        {"multichannel", 8, 7, {{5, 6}, {255, 255}, {1, 2}}, {5, 5, 5, 6, 6, 6}, 255, 255},
        {"rgb", 8, 3, {{1, 2}, {3, 4}, {5, 6}}, {1, 3, 5, 2, 4, 6}, -1, -1},
        {"rgb + alpha, extra ignored", 8, 3, {{1, 2}, {3, 4}, {5, 6}, {255, 0}, {9, 9}}, {1, 3, 5, 2, 4, 6}, 255, 0},
        // 255 means no ink: red = C * K / 255 with the stored values
        {"cmyk", 8, 4, {{255, 0}, {255, 255}, {0, 255}, {255, 255}}, {255, 255, 0, 0, 255, 255}, -1, -1},
        {"grey 16", 16, 1, {{0x12, 0x34, 0xAB, 0xCD}}, {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB}, -1, -1},
        {"rgb 16 + alpha",
         16,
         3,
         {{0x10, 0xFF, 0x20, 0x00}, {0x30, 0x01, 0x40, 0x02}, {0x50, 0x03, 0x60, 0x04}, {0xFF, 0xFF, 0x80, 0x00}},
         {0x10, 0x30, 0x50, 0x20, 0x40, 0x60},
         255,
         128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        readInto(r, rawDocument(2, 1, c.depth, c.mode, c.planes));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.bmp.pixelFormat(), PixelFormat::rgb24);
        ASSERT_EQ(r.bmp.width(), 2);
        const auto p0 = rgbAt(r.bmp, 0, 0), p1 = rgbAt(r.bmp, 1, 0);
        EXPECT_EQ((std::array<int, 6>{p0[0], p0[1], p0[2], p1[0], p1[1], p1[2]}), c.rgb);
        // Alpha appears exactly when a channel beyond the mode's colour channels is present.
        ASSERT_EQ(r.bmp.hasAlpha(), c.alpha0 >= 0);
        if (c.alpha0 >= 0) {
            EXPECT_EQ(r.bmp.alphaAt(0, 0), c.alpha0);
            EXPECT_EQ(r.bmp.alphaAt(1, 0), c.alpha1);
        }
        EXPECT_EQ(r.params.width, 2);
        EXPECT_EQ(r.params.bitsPerSample, c.depth);
        // samplesPerPixel reports every channel in the file, alpha and extras included.
        EXPECT_EQ(r.params.samplesPerPixel, int(c.planes.size()));
    }
}

TEST(PsdReader, NativeFormatsKeepSamples)
{
    Read rgb16;
    // Native 16-bit RGB becomes rgb48, whose words are little-endian, so the file's 0x1234 is
    // stored as 0x34, 0x12.
    readInto(rgb16, rawDocument(1, 1, 16, 3, {{0x12, 0x34}, {0x56, 0x78}, {0x9A, 0xBC}}), true);
    ASSERT_TRUE(rgb16.ok);
    ASSERT_EQ(rgb16.bmp.pixelFormat(), PixelFormat::rgb48);
    const uint8_t words[6] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};   // little-endian red, green, blue
    EXPECT_EQ(std::memcmp(rgb16.bmp.row(0), words, 6), 0);

    Read cmyk;
    // Native CMYK keeps the stored ink bytes unchanged, whereas the converted read in
    // ColourModesIntoPixels interprets 255 as no ink.
    readInto(cmyk, rawDocument(1, 1, 8, 4, {{10}, {20}, {30}, {40}}), true);
    ASSERT_EQ(cmyk.bmp.pixelFormat(), PixelFormat::cmyk);
    const uint8_t inks[4] = {10, 20, 30, 40};
    EXPECT_EQ(std::memcmp(cmyk.bmp.row(0), inks, 4), 0);

    // a and b keep their +128 bias: the container stores them the same way.
    Read lab;
    readInto(lab, rawDocument(1, 1, 8, 9, {{255}, {128}, {128}}), true);
    ASSERT_EQ(lab.bmp.pixelFormat(), PixelFormat::lab);
    const uint8_t white[3] = {255, 128, 128};
    EXPECT_EQ(std::memcmp(lab.bmp.row(0), white, 3), 0);
    // L 255 with neutral a and b converts to white.
    lab.bmp.setPixelFormat(PixelFormat::rgb24);
    EXPECT_EQ(rgbAt(lab.bmp, 0, 0), (std::array<int, 3>{255, 255, 255}));

    Read grey16;
    readInto(grey16, rawDocument(1, 1, 16, 1, {{0xAB, 0xCD}}), true);
    ASSERT_EQ(grey16.bmp.pixelFormat(), PixelFormat::grey16);
    EXPECT_EQ(grey16.bmp.row(0)[0], 0xCD);
    EXPECT_EQ(grey16.bmp.row(0)[1], 0xAB);
}

TEST(PsdReader, BitmapOfWidthTenKeepsItsLastPixels)
{
    // 1 = black in the file; pixels 8 and 9 sit in the second byte's top bits.
    Read r;
    // Rows are ceil(10 / 8) = 2 bytes. Row 0 is 0x0F 0x40: pixels 0-3 white and 4-7 black, then
    // bits 0 and 1 of the second byte make pixel 8 white and pixel 9 black. The six low bits are
    // padding.
    readInto(r, rawDocument(10, 2, 1, 0, {{0x0F, 0x40, 0xF0, 0x80}}));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp.pixelFormat(), PixelFormat::bw1);
    const bool white[2][10] = {{1, 1, 1, 1, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            SCOPED_TRACE(testing::Message() << x << ',' << y);
            EXPECT_EQ(rgbAt(r.bmp, x, y)[0] == 255, white[y][x]);
        }
}

TEST(PsdReader, IndexedWithPaletteAndTransparencyIndex)
{
    std::vector<uint8_t> colours;
    // Colour data for indexed mode is 768 bytes: three 256-byte planes, all reds, then all greens,
    // then all blues.
    be32To(colours, 768);
    std::vector<uint8_t> table(768, 0);
    table[1] = 200;         // entry 1: red 200
    table[256 + 2] = 100;   // entry 2: green 100
    table[512 + 3] = 50;    // entry 3: blue 50
    append(colours, table);
    std::vector<uint8_t> index;
    // Resource 1047 holds the transparent index as a 16-bit value, 3 here, so pixel 2 (index 3)
    // gets alpha 0.
    be16To(index, 3);
    const std::vector<uint8_t> doc = rawDocument(3, 1, 8, 2, {{1, 2, 3}}, colours, resource(1047, index));

    Read native;
    readInto(native, doc, true);
    ASSERT_TRUE(native.ok);
    ASSERT_EQ(native.bmp.pixelFormat(), PixelFormat::palette8);
    EXPECT_EQ(native.params.colorMapCount(), 256);
    EXPECT_EQ(rgbAt(native.bmp, 0, 0), (std::array<int, 3>{200, 0, 0}));
    EXPECT_EQ(rgbAt(native.bmp, 1, 0), (std::array<int, 3>{0, 100, 0}));
    ASSERT_TRUE(native.bmp.hasAlpha());
    EXPECT_EQ(native.bmp.alphaAt(0, 0), 255);
    EXPECT_EQ(native.bmp.alphaAt(2, 0), 0);

    Read rgb;
    readInto(rgb, doc);
    // The converted read keeps the colour of the transparent pixel: entry 3's blue 50.
    ASSERT_EQ(rgb.bmp.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(rgbAt(rgb.bmp, 2, 0), (std::array<int, 3>{0, 0, 50}));
}

TEST(PsdReader, ResourcesGiveResolutionProfileAndMetadata)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> resources;
        int dpiX, dpiY;
    };
    std::vector<uint8_t> res;
    // Resolutions are 16.16 fixed point; each is followed by two 16-bit fields of 1 here. Without
    // resource 1005 the reader reports 96.
    be32To(res, 300u << 16 | 0x8000);   // 300.5: the integer part counts
    be32To(res, 0x00010001);
    be32To(res, 72u << 16);
    be32To(res, 0x00010001);
    const Case cases[] = {
        {"none: 96", {}, 96, 96},
        {"resolution", resource(1005, res), 300, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        readInto(r, rawDocument(1, 1, 8, 1, {{0}}, {}, c.resources));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.params.dpiX, c.dpiX);
        EXPECT_EQ(r.params.dpiY, c.dpiY);
    }

    // Several blocks, a named one among them, then a block without the signature.
    std::vector<uint8_t> blocks;
    // Each block starts at an even offset. The name is a Pascal string padded so that length byte
    // plus name is even. The data itself is left unpadded, so the next call pads.
    auto block = [&](uint16_t id, const std::string& name, const std::vector<uint8_t>& data) {
        if (blocks.size() & 1)
            blocks.push_back(0);
        blocks.insert(blocks.end(), {'8', 'B', 'I', 'M'});
        be16To(blocks, id);
        blocks.push_back(uint8_t(name.size()));
        blocks.insert(blocks.end(), name.begin(), name.end());
        if ((name.size() + 1) & 1)
            blocks.push_back(0);
        be32To(blocks, uint32_t(data.size()));
        append(blocks, data);
    };
    block(1039, "icc", {1, 2, 3});
    block(1060, "", {'<', 'x', '/', '>'});
    block(1028, "ab", {0x1C, 2, 5});
    if (blocks.size() & 1)
        blocks.push_back(0);
    // A block with a foreign signature after valid ones must not fail the read or lose the blocks
    // before it.
    blocks.insert(blocks.end(), {'J', 'U', 'N', 'K', 0x03, 0xED, 0, 0, 0, 0, 0, 2, 9, 9});
    std::vector<uint8_t> section;
    be32To(section, uint32_t(blocks.size()));
    append(section, blocks);
    Read r;
    readInto(r, rawDocument(1, 1, 8, 1, {{0}}, {}, section));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.params.inputIcc, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.params.xmpText, "<x/>");
    EXPECT_EQ(r.params.iptcData, (std::vector<uint8_t>{0x1C, 2, 5}));
}

TEST(PsdReader, PackBitsRowsAndTheSkippedHeader)
{
    // One grey channel 6 x 2, PackBits: row 0 = a -128 header (skipped), a
    // literal of 2 and a run of 4; row 1 = a run longer than the row.
    std::vector<uint8_t> v = header(1, 6, 2, 8, 1);
    be32To(v, 0);
    be32To(v, 0);
    be32To(v, 0);
    be16To(v, 1);
    // 0x80 (-128) is skipped. 0x01 copies the next 2 bytes (7, 8), and 0xFD (-3) repeats 9 four
    // times, 1 - (-3).
    const std::vector<uint8_t> row0 = {0x80, 0x01, 7, 8, 0xFD, 9};
    // 0xF0 (-16) asks for 17 copies of 4, which the row's 6 pixels must cut off.
    const std::vector<uint8_t> row1 = {0xF0, 4};
    // Row byte counts come after the compression word, one 16-bit count per row of each channel,
    // ahead of all row data.
    be16To(v, uint32_t(row0.size()));
    be16To(v, uint32_t(row1.size()));
    append(v, row0);
    append(v, row1);
    Read r;
    readInto(r, v, true);
    ASSERT_TRUE(r.ok);
    const uint8_t want0[6] = {7, 8, 9, 9, 9, 9};
    const uint8_t want1[6] = {4, 4, 4, 4, 4, 4};
    EXPECT_EQ(std::memcmp(r.bmp.row(0), want0, 6), 0);
    EXPECT_EQ(std::memcmp(r.bmp.row(1), want1, 6), 0);
}

TEST(PsdReader, ParamsOnlyLeavesThePicture)
{
    Read r;
    r.params.nativePixelFormat = false;
    // Empty planes: no pixel bytes at all, yet a params-only read succeeds and leaves bmp empty.
    ASSERT_TRUE(readWith(readPsdStream, rawDocument(5, 3, 16, 3, {{}, {}, {}}), r.bmp, r.params, true));
    EXPECT_TRUE(r.bmp.empty());
    EXPECT_EQ(r.params.width, 5);
    EXPECT_EQ(r.params.height, 3);
    EXPECT_EQ(r.params.bitsPerSample, 16);
    EXPECT_EQ(r.params.samplesPerPixel, 3);
    EXPECT_EQ(r.params.imageCount, 1);
    EXPECT_EQ(r.params.dpiX, 96);
}

// ---- sample documents --------------------------------------------------------------------

TEST(PsdReader, SampleMergedImagesMatchImageMagick)
{
    REQUIRE_SAMPLE_DIR(psdTools());
    REQUIRE_MAGICK();
    // 32-bit documents have no reading here; their read must fail cleanly.
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(psdTools())) {
        if (entry.path().extension() != ".psd")
            continue;
        const std::string name = fs::relative(entry.path(), psdTools()).string();
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = readBytes(entry.path());
        Image bmp;
        CodecParams params;
        const bool ok = readWith(readPsdStream, bytes, bmp, params);
        // Offset 22 is the depth field; 32-bit documents must be refused.
        if (be16At(bytes, 22) == 32) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        // Lab is shown through our own conversion, multichannel as its first
        // channel: no peer shows them the same way (see ColourModeSamplesAgree).
        if (name.find("lab") != std::string::npos || name.find("multichannel") != std::string::npos ||
            !hasRealMergedImage(bytes))
            continue;
        // ImageMagick draws the layers itself where the file says its merged
        // image is not real; Pillow always takes the stored one, but cannot
        // open every file. Either one agreeing will do.
        const Rgba magick = magickComposite(entry.path());
        // 16-bit samples: ImageMagick rounds, we take the high byte.
        const int tolerance = params.bitsPerSample == 16 || name.find("cmyk") != std::string::npos ? 1 : 0;
        const Rgba ours = toRgba(bmp);
        int worst = worstDifference(ours, magick);
        // Pillow is consulted only when ImageMagick disagrees, and the smaller difference counts.
        if (worst > tolerance)
            worst = std::min(worst, worstDifference(ours, opaque(pillowDecode(entry.path()))));
        EXPECT_LE(worst, tolerance);
        ++checked;
    }
    // More than 80 compared files show the loop did not skip nearly everything.
    EXPECT_GT(checked, 80);
}

TEST(PsdReader, ColourModeSamplesAgree)
{
    // The same 4 x 4 picture saved in every mode: the 16-bit files read as
    // their 8-bit twins (the high byte), Lab close to RGB.
    const fs::path dir = psdTools() / "colormodes";
    REQUIRE_SAMPLE_DIR(dir);
    auto rgba = [&](const char* file) {
        Image bmp;
        EXPECT_TRUE(readWith(readPsdStream, readBytes(dir / file), bmp)) << file;
        return toRgba(bmp);
    };
    const Rgba rgb = rgba("4x4_8bit_rgb.psd");
    EXPECT_LE(worstDifference(rgba("4x4_16bit_rgb.psd"), rgb), 1);
    // Our Lab conversion assumes a D65 white, the files' author a D50 one.
    EXPECT_LE(worstDifference(rgba("4x4_8bit_lab.psd"), rgb), 40);
    Read lab8, lab16;
    readInto(lab8, readBytes(dir / "4x4_8bit_lab.psd"), true);
    readInto(lab16, readBytes(dir / "4x4_16bit_lab.psd"), true);
    ASSERT_EQ(lab8.bmp.pixelFormat(), PixelFormat::lab);
    ASSERT_EQ(lab16.bmp.pixelFormat(), PixelFormat::lab);
    // Twelve bytes per row: four Lab pixels of three bytes. The 8-bit twin and the 16-bit file's
    // high bytes must be within one.
    for (int y = 0; y < 4; ++y)
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(lab8.bmp.row(y)[i], lab16.bmp.row(y)[i], 1) << i << ',' << y;
    EXPECT_LE(worstDifference(rgba("4x4_16bit_grayscale.psd"), rgba("4x4_8bit_grayscale.psd")), 1);
    EXPECT_LE(worstDifference(rgba("4x4_16bit_cmyk.psd"), rgba("4x4_8bit_cmyk.psd")), 1);
    // Without the native format everything is 24-bit but the bitmap.
    Image bits;
    ASSERT_TRUE(readWith(readPsdStream, readBytes(dir / "4x4_1bit_bitmap.psd"), bits));
    EXPECT_EQ(bits.pixelFormat(), PixelFormat::bw1);
}

TEST(PsdReader, SampleLayersMatchImageMagick)
{
    REQUIRE_SAMPLE_DIR(psdTools());
    REQUIRE_MAGICK();
    // Non-mask layers with pixels, in order: name, position, size.
    const char* files[] = {
        "psd-tools/2layers.psd",   "psd-tools/empty-layer.psd",   "psd-tools/mask.psd",
        "psd-tools/hidden-layer.psd", "psd-tools/semi-transparent-layers.psd", "psd-tools/masks/2.psd",
        "psd-tools/group.psd",     "pillow/negative_top_left_layer.psd", "pillow/hopper.psd",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const fs::path path = testdata() / file;
        LayerRead r;
        readLayersInto(r, readBytes(path));
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.merged.empty());   // the layers stand for the merged image
        std::string ours;
        // Mask layers are left out; the peer lists only pixel layers.
        for (const auto& l : r.layers)
            if (!l->mask)
                ours += l->name + "|" + std::to_string(l->posX) + "|" + std::to_string(l->posY) + "|" +
                        std::to_string(l->bitmap.width()) + "|" + std::to_string(l->bitmap.height()) + "\n";
        std::string magick = runText(std::string(kIdentify) + " -format '%l|%X|%Y|%w|%h\\n' " +
                                     formattest::quoted(path) + " 2>/dev/null");
        // Drops the first line, the merged image's frame, leaving one line per layer.
        magick = magick.substr(magick.find('\n') + 1);   // the first frame is the merged image
        // ImageMagick prints positive offsets as "+4"; removing the '+' matches std::to_string,
        // and negative offsets keep their '-'.
        for (size_t at; (at = magick.find("|+")) != std::string::npos;)
            magick.erase(at + 1, 1);
        EXPECT_EQ(ours, magick);
    }
}

TEST(PsdReader, LayerRecordFields)
{
    REQUIRE_SAMPLE_DIR(psdTools());
    LayerRead hiddenRead;
    readLayersInto(hiddenRead, readBytes(psdTools() / "hidden-layer.psd"));
    ASSERT_TRUE(hiddenRead.ok);
    const PsdLayerList& hidden = hiddenRead.layers;
    ASSERT_EQ(hidden.size(), 3u);
    // Layer 0 is the document's first record; only the third is hidden.
    EXPECT_TRUE(hidden[1]->visible);
    EXPECT_FALSE(hidden[2]->visible);
    EXPECT_EQ(hidden[2]->name, "Shape 2");

    // Opacity 50 % and a user mask, which follows its layer as a hidden grey
    // mask layer at the mask rectangle.
    LayerRead maskedRead;
    readLayersInto(maskedRead, readBytes(psdTools() / "masks" / "2.psd"));
    ASSERT_TRUE(maskedRead.ok);
    const PsdLayerList& masked = maskedRead.layers;
    ASSERT_EQ(masked.size(), 3u);
    EXPECT_EQ(masked[0]->name, "ellipse1");
    // Opacity 50 % comes back as transparency 128 on a 0-255 scale.
    EXPECT_EQ(masked[0]->transparency, 128);
    EXPECT_TRUE(masked[1]->mask);
    EXPECT_FALSE(masked[1]->visible);
    EXPECT_EQ(masked[1]->bitmap.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(masked[1]->posX, 8);
    EXPECT_EQ(masked[1]->posY, 16);
    EXPECT_EQ(masked[0]->bitmap.pixelFormat(), PixelFormat::rgb24);
    EXPECT_TRUE(masked[0]->bitmap.hasAlpha());

    // Without load-layers only a one-layer document reads its layer.
    LayerRead two;
    // With load-layers off, a two-layer document yields no layers, only the stored merged image
    // (101 wide).
    readLayersInto(two, readBytes(psdTools() / "2layers.psd"), false);
    EXPECT_TRUE(two.ok);
    EXPECT_TRUE(two.layers.empty());
    EXPECT_EQ(two.merged.width(), 101);
}

TEST(PsdReader, OneLayerLendsItsTransparency)
{
    REQUIRE_SAMPLE_DIR(pillowDir());
    // Deflate-coded layer channels; Pillow's rendering of the same square.
    Image bmp;
    // A one-layer document lends that layer's alpha to the merged image read through
    // readPsdStream.
    ASSERT_TRUE(readWith(readPsdStream, readBytes(pillowDir() / "rgba.psd"), bmp));
    EXPECT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    ASSERT_TRUE(bmp.hasAlpha());
    const Rgba want = readPng(pillowDir() / "imagedraw_square.png");
    ASSERT_FALSE(want.px.empty());
    EXPECT_TRUE(samePixels(toRgba(bmp), want));

    // A layer at (-50, -50): its alpha lands clipped, the rest is transparent.
    Image shifted;
    ASSERT_TRUE(readWith(readPsdStream, readBytes(pillowDir() / "negative_top_left_layer.psd"), shifted));
    ASSERT_TRUE(shifted.hasAlpha());
    // (99, 99) lies outside the clipped layer, so it is transparent.
    EXPECT_EQ(shifted.alphaAt(99, 99), 0);

    // Several layers: the merged image alone, without alpha.
    Image hopper;
    ASSERT_TRUE(readWith(readPsdStream, readBytes(pillowDir() / "hopper.psd"), hopper));
    EXPECT_FALSE(hopper.hasAlpha());
    EXPECT_EQ(hopper.width(), 128);
}

TEST(PsdReader, ImageMagickLayeredDocument)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    // Builds a document whose first image is base.png itself, followed by a "Back" layer of the
    // same picture and a half-transparent green 12 x 8 "Half" layer at +10+5.
    const std::string q = std::string(kConvert) + " -size 40x30 gradient:red-blue -depth 8 " +
                          formattest::quoted(dir / "base.png") + " && " + kConvert + " -size 12x8 xc:'rgba(0,255,0,0.5)' " +
                          formattest::quoted(dir / "layer.png") + " && " + kConvert + " " +
                          formattest::quoted(dir / "base.png") + " \\( " + formattest::quoted(dir / "base.png") +
                          " -set label Back \\) \\( " + formattest::quoted(dir / "layer.png") +
                          " -set page +10+5 -set label Half \\) -depth 8 -type TrueColorAlpha " +
                          formattest::quoted(dir / "im.psd");
    ASSERT_TRUE(run(q));
    const std::vector<uint8_t> bytes = readBytes(dir / "im.psd");

    LayerRead r;
    readLayersInto(r, bytes);
    ASSERT_TRUE(r.ok);
    const PsdLayerList& layers = r.layers;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->name, "Back");
    EXPECT_EQ(layers[1]->name, "Half");
    EXPECT_EQ(layers[1]->posX, 10);
    EXPECT_EQ(layers[1]->posY, 5);
    ASSERT_TRUE(layers[1]->bitmap.hasAlpha());
    // An alpha of 0.5 may be stored as 127 or 128, hence a tolerance of one.
    EXPECT_NEAR(layers[1]->bitmap.alphaAt(3, 3), 128, 1);
    EXPECT_EQ(rgbAt(layers[1]->bitmap, 3, 3), (std::array<int, 3>{0, 255, 0}));

    Image merged;
    ASSERT_TRUE(readWith(readPsdStream, bytes, merged));
    const Rgba png = readPng(dir / "base.png");
    // The stored merged image is the first image, base.png, not base composited with Half.
    EXPECT_EQ(worstDifference(toRgba(merged), png), 0);
    EXPECT_EQ(worstDifference(toRgba(layers[0]->bitmap), png), 0);
}

// ---- writing -----------------------------------------------------------------------------

namespace {

// Offset of the merged image data (its compression word) in a document.
size_t mergedOffset(const std::vector<uint8_t>& d)
{
    // Skips the three length-prefixed sections (colour data, resources, layer and mask
    // information), landing on the merged image's compression word. The four bytes before it are
    // therefore the layer section's length, which the no-layer checks read.
    size_t pos = 26;
    pos += 4 + be32At(d, pos);
    pos += 4 + be32At(d, pos);
    pos += 4 + be32At(d, pos);
    return pos;
}

// Offset of the resource section's length.
size_t resourcesOffset(const std::vector<uint8_t>& d) { return 26 + 4 + be32At(d, 26); }

std::vector<uint8_t> writePsd(Image& bmp, CodecParams& params, bool* ok = nullptr)
{
    return writeWith(writePsdStream, bmp, params, ok);
}

// Data of resource `id`, empty when absent.
std::vector<uint8_t> resourceData(const std::vector<uint8_t>& d, uint16_t id)
{
    size_t pos = resourcesOffset(d);
    const size_t end = pos + 4 + be32At(d, pos);
    pos += 4;
    // Each block begins at an even offset. The Pascal name is padded the same way as in the
    // reader, and unpadded data makes the next start odd, which the loop head corrects.
    while (pos + 12 <= end) {
        pos += pos & 1;
        const size_t nameLength = d[pos + 6];
        const size_t at = pos + 7 + nameLength + ((nameLength + 1) & 1);
        const size_t size = be32At(d, at);
        if (be16At(d, pos + 4) == id)
            return std::vector<uint8_t>(d.begin() + ptrdiff_t(at + 4), d.begin() + ptrdiff_t(at + 4 + size));
        pos = at + 4 + size;
    }
    return {};
}

}  // namespace

TEST(PsdWriter, PackBitsRowsAreExact)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> row, packed;
    };
    // 129 distinct bytes: at most 128 go in one literal (header 0x7F), and the last one needs its
    // own literal header 0x00.
    std::vector<uint8_t> distinct(129), distinctPacked = {0x7F};
    for (int i = 0; i < 129; ++i)
        distinct[size_t(i)] = uint8_t(i);
    distinctPacked.insert(distinctPacked.end(), distinct.begin(), distinct.begin() + 128);
    distinctPacked.insert(distinctPacked.end(), {0x00, 128});
    // Four equal bytes start a run but three stay in a literal. 0xFC (-4) repeats 5 five times,
    // and the trailing 3, 3, 3 join a five-byte literal (0x04). A run holds at most 128: 0x81
    // (-127) covers 128 sevens, and the last two go in a literal (0x01).
    const Case cases[] = {
        {"run of 5, then literals", {5, 5, 5, 5, 5, 1, 2, 3, 3, 3}, {0xFC, 5, 0x04, 1, 2, 3, 3, 3}},
        {"three equal are literals", {1, 1, 1, 2, 2, 2, 2}, {0x02, 1, 1, 1, 0xFD, 2}},
        {"run of 130: 128 and two literals", std::vector<uint8_t>(130, 7), {0x81, 7, 0x01, 7, 7}},
        {"129 literals", distinct, distinctPacked},
        {"one byte", {9}, {0x00, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp(int(c.row.size()), 1, PixelFormat::grey8);
        std::memcpy(bmp.row(0), c.row.data(), c.row.size());
        CodecParams params;
        const std::vector<uint8_t> file = writePsd(bmp, params);
        const size_t at = mergedOffset(file);
        ASSERT_EQ(be16At(file, at), 1);   // PackBits
        // One grey row: one byte count, equal to the packed length, and the packed row ends the
        // file.
        EXPECT_EQ(be16At(file, at + 2), c.packed.size());
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + ptrdiff_t(at + 4), file.end()), c.packed);
        Image back;
        ASSERT_TRUE(readWith(readPsdStream, file, back));
        // The writer's output must also read back to the same pixels.
        EXPECT_EQ(rgbBytes(back), rgbBytes(bmp));
    }
}

TEST(PsdWriter, PixelFormatsAndModes)
{
    struct Case {
        PixelFormat format;
        int channels, depth, mode;
    };
    // RGBA is written as RGB mode with a fourth channel; Lab is mode 9, with 3 channels at 8 bits.
    const Case cases[] = {
        {PixelFormat::bw1, 1, 1, 0},    {PixelFormat::palette8, 1, 8, 2},    {PixelFormat::grey8, 1, 8, 1},    {PixelFormat::grey16, 1, 16, 1},
        {PixelFormat::rgb24, 3, 8, 3}, {PixelFormat::cmyk, 4, 8, 4}, {PixelFormat::rgb48, 3, 16, 3}, {PixelFormat::lab, 3, 8, 9},
        {PixelFormat::rgba32, 4, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        Image bmp(7, 3, c.format);
        for (int y = 0; y < 3; ++y)
            for (size_t i = 0; i < bmp.rowLength(); ++i)
                bmp.row(y)[i] = uint8_t(i * 37 + y * 11);
        CodecParams params;
        bool ok = false;
        const std::vector<uint8_t> file = writePsd(bmp, params, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(be16At(file, 12), c.channels);
        EXPECT_EQ(be32At(file, 14), 3u);
        EXPECT_EQ(be32At(file, 18), 7u);
        EXPECT_EQ(be16At(file, 22), c.depth);
        EXPECT_EQ(be16At(file, 24), c.mode);
        // No layers for a plain picture.
        EXPECT_EQ(be32At(file, mergedOffset(file) - 4), 0u);
        // Read back natively: the same samples (RGBA keeps its fourth channel as alpha).
        Read back;
        readInto(back, file, true);
        ASSERT_TRUE(back.ok);
        if (c.format == PixelFormat::rgba32) {
            EXPECT_EQ(rgbBytes(back.bmp), rgbBytes(bmp));
            ASSERT_TRUE(back.bmp.hasAlpha());
            // rgba32 pixels are four bytes with alpha last, so pixel 2 of row 1 has its alpha at
            // byte 11.
            EXPECT_EQ(back.bmp.alphaAt(2, 1), bmp.row(1)[4 * 2 + 3]);
            continue;
        }
        ASSERT_EQ(back.bmp.pixelFormat(), c.format);
        for (int y = 0; y < 3; ++y) {
            // A 7-pixel bitmap uses only the top seven bits of its one byte; bit 0 is padding and
            // is masked off.
            const size_t used = c.format == PixelFormat::bw1 ? 1 : size_t(7) * size_t(bytesPerPixel(c.format));
            if (c.format == PixelFormat::bw1)
                EXPECT_EQ(back.bmp.row(y)[0] & 0xFE, bmp.row(y)[0] & 0xFE);
            else
                EXPECT_EQ(std::memcmp(back.bmp.row(y), bmp.row(y), used), 0) << y;
        }
    }
}

TEST(PsdWriter, PalettedPictureGetsPaletteAndTransparencyIndex)
{
    Image bmp(4, 2, PixelFormat::palette8);
    for (int i = 0; i < 256; ++i)
        bmp.writePalette(i, Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    const uint8_t indices[2][4] = {{0, 1, 2, 3}, {10, 20, 30, 254}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(bmp.row(y), indices[y], 4);
    CodecParams params;
    const std::vector<uint8_t> file = writePsd(bmp, params);
    EXPECT_EQ(be16At(file, 24), 2);
    ASSERT_EQ(be32At(file, 26), 768u);
    // Colour data begins at 30, after the 26-byte header and its length word; green and blue
    // planes follow at +256 and +512.
    EXPECT_EQ(file[30 + 5], 5 / 2);            // red of entry 5
    EXPECT_EQ(file[30 + 256 + 5], 255 - 5);    // green
    EXPECT_EQ(file[30 + 512 + 5], 5);          // blue
    // Index 255 is unused (the largest drawn index is 254), so the writer names it transparent.
    EXPECT_EQ(resourceData(file, 1047), (std::vector<uint8_t>{0, 255}));

    // A picture that draws with entry 255 would lose those pixels to
    // transparency: no transparency index then.
    bmp.row(1)[3] = 255;
    const std::vector<uint8_t> drawn = writePsd(bmp, params);
    EXPECT_TRUE(resourceData(drawn, 1047).empty());
    Read back;
    readInto(back, drawn, true);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.bmp.pixelFormat(), PixelFormat::palette8);
    EXPECT_FALSE(back.bmp.hasAlpha());
    EXPECT_EQ(rgbBytes(back.bmp), rgbBytes(bmp));
}

TEST(PsdWriter, ResourcesRoundTrip)
{
    Image bmp(2, 2, PixelFormat::rgb24);
    bmp.fill(0);
    CodecParams params;
    params.setDpiX(150);
    params.setDpiY(600);
    params.inputIcc = {1, 2, 3, 4, 5};
    params.iptcData = {0x1C, 0x02, 0x05, 0, 1, 'x'};
    params.xmpText = "<x:xmpmeta/>";
    const std::vector<uint8_t> file = writePsd(bmp, params);
    const std::vector<uint8_t> res = resourceData(file, 1005);
    // Resource 1005 is 16 bytes: the horizontal 16.16 value, a 16-bit field of 1, and the vertical
    // value at offset 8.
    ASSERT_EQ(res.size(), 16u);
    EXPECT_EQ(be32At(res, 0), 150u << 16);
    EXPECT_EQ(be16At(res, 4), 1);
    EXPECT_EQ(be32At(res, 8), 600u << 16);
    EXPECT_TRUE(resourceData(file, 1047).empty());   // not paletted
    Read back;
    readInto(back, file);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.params.dpiX, 150);
    EXPECT_EQ(back.params.dpiY, 600);
    EXPECT_EQ(back.params.inputIcc, params.inputIcc);
    EXPECT_EQ(back.params.iptcData, params.iptcData);
    EXPECT_EQ(back.params.xmpText, params.xmpText);
}

TEST(PsdWriter, FailuresWriteNothing)
{
    CodecParams params;
    // A picture without a format and a float32 picture must both be refused with nothing written.
    for (PixelFormat f : {PixelFormat::none, PixelFormat::float32}) {
        SCOPED_TRACE(int(f));
        Image bmp;
        if (f != PixelFormat::none) {
            ASSERT_TRUE(bmp.allocate(3, 3, f));
        }
        bool ok = true;
        EXPECT_TRUE(writePsd(bmp, params, &ok).empty());
        EXPECT_FALSE(ok);
    }
    // 30001 pixels wide must be refused, again with no output.
    Image wide(30001, 1, PixelFormat::grey8);
    bool ok = true;
    EXPECT_TRUE(writePsd(wide, params, &ok).empty());
    EXPECT_FALSE(ok);

    Image bmp;
    makePattern(bmp, 20, 20);
    // Sinks fail after 0, 20 and 400 bytes; each failure must set the abort flag.
    for (size_t budget : {size_t(0), size_t(20), size_t(400)}) {
        LimitedOut out(budget);
        Progress progress;
        writePsdStream(out, bmp, params, progress.record);
        EXPECT_TRUE(progress.aborting) << budget;
    }
}

TEST(PsdWriter, PeersReadOurMergedImage)
{
    REQUIRE_MAGICK();
    REQUIRE_PILLOW();
    ScratchDir dir;
    // This ImageMagick rejects indexed documents; this Pillow reads no 16-bit
    // RGB and takes a bitmap document's 1 for white.
    struct Case {
        const char* name;
        PixelFormat format;
        bool magick, pillow;
    };
    // Each peer is checked only for the formats it reads as the writer means them.
    const Case cases[] = {{"rgb", PixelFormat::rgb24, true, true},     {"grey", PixelFormat::grey8, true, true},
                          {"bitmap", PixelFormat::bw1, true, false},    {"rgb48", PixelFormat::rgb48, true, false},
                          {"paletted", PixelFormat::palette8, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        makePattern(bmp, 37, 21);
        // The same pattern converted to each format; the expectation comes from the converted
        // picture.
        bmp.setPixelFormat(c.format);
        CodecParams params;
        const fs::path file = dir / (std::string(c.name) + ".psd");
        writeBytes(file, writePsd(bmp, params));
        const Rgba ours = toRgba(bmp);
        if (c.magick) {
            EXPECT_EQ(worstDifference(ours, magickComposite(file)), 0);
        }
        if (c.pillow) {
            EXPECT_EQ(worstDifference(ours, pillowDecode(file)), 0);
        }
    }
}

// ---- layered documents -------------------------------------------------------------------

namespace {

// Three layers: a 40 x 30 picture, a half-transparent 12 x 8 layer at (10, 5)
// and a 16 x 6 layer whose alpha falls from left to right at (-4, 26), which
// pushes the canvas 4 pixels left.
void makeThreeLayers(LayeredPicture& pic)
{
    // A fresh LayeredPicture already has layer 0; addLayer returns the index of the new one.
    makePattern(pic.layer(0).bitmap, 40, 30);
    pic.layer(0).name = "Picture";
    Layer& half = pic.layer(pic.addLayer());
    ASSERT_TRUE(half.bitmap.allocate(12, 8, PixelFormat::rgb24));
    half.bitmap.fill(double(rgbColor(0, 0, 255)));
    half.posX = 10;
    half.posY = 5;
    half.transparency = 128;
    half.name = "Half";
    Layer& fade = pic.layer(pic.addLayer());
    ASSERT_TRUE(fade.bitmap.allocate(16, 6, PixelFormat::rgb24));
    fade.bitmap.fill(double(rgbColor(255, 255, 0)));
    Image& alpha = fade.bitmap.alphaChannel();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 16; ++x)
            alpha.row(y)[x] = uint8_t(255 - 17 * x);
    alpha.setFull(false);
    // A negative x widens the saved canvas leftward, and every layer's position shifts by 4 on
    // reading.
    fade.posX = -4;
    fade.posY = 26;
    fade.name = "Fade";
}

std::vector<uint8_t> saveLayered(LayeredPicture& pic, const fs::path& file)
{
    ImageFile io;
    // The picture's first layer is the bitmap, the layers ride along, and the .psd extension
    // selects the PSD writer.
    io.attachBitmap(&pic.layer(0).bitmap);
    io.attachLayers(&pic);
    io.saveImage(file.string());
    EXPECT_FALSE(io.aborting);
    return readBytes(file);
}

}  // namespace

TEST(PsdLayered, ThreeLayersKeptWithTheirFields)
{
    ScratchDir dir;
    LayeredPicture pic;
    makeThreeLayers(pic);
    const fs::path file = dir / "three.psd";
    const std::vector<uint8_t> bytes = saveLayered(pic, file);
    ASSERT_FALSE(bytes.empty());

    // The caller's layers are not flattened.
    ASSERT_EQ(pic.layerCount(), 3);
    EXPECT_EQ(pic.layer(1).bitmap.width(), 12);

    // Canvas from x = -4 to 40, y = 0 to 32.
    EXPECT_EQ(be32At(bytes, 18), 44u);
    EXPECT_EQ(be32At(bytes, 14), 32u);

    ImageFile io;
    LayeredPicture back;
    io.attachBitmap(&back.layer(0).bitmap);
    io.attachLayers(&back);
    io.params().psdLoadLayers = true;
    io.loadImage(file.string());
    ASSERT_FALSE(io.aborting);
    ASSERT_EQ(back.layerCount(), 3);
    struct Want {
        const char* name;
        int x, y, w, h, transparency;
        bool alpha;
    };
    // Positions are relative to the widened canvas: Picture at 0 + 4, Half at 10 + 4, Fade at -4 +
    // 4.
    const Want want[] = {{"Picture", 4, 0, 40, 30, 255, false}, {"Half", 14, 5, 12, 8, 128, false},
                         {"Fade", 0, 26, 16, 6, 255, true}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].name);
        const Layer& l = back.layer(i);
        EXPECT_EQ(l.name, want[i].name);
        EXPECT_EQ(l.posX, want[i].x);
        EXPECT_EQ(l.posY, want[i].y);
        EXPECT_EQ(l.bitmap.width(), want[i].w);
        EXPECT_EQ(l.bitmap.height(), want[i].h);
        EXPECT_EQ(l.transparency, want[i].transparency);
        EXPECT_TRUE(l.visible);
        EXPECT_EQ(l.bitmap.hasAlpha(), want[i].alpha);
    }
    EXPECT_EQ(rgbBytes(back.layer(0).bitmap), rgbBytes(pic.layer(0).bitmap));
    EXPECT_EQ(back.layer(2).bitmap.alphaAt(5, 2), 255 - 17 * 5);
    // After the load, the io object's bitmap is still the first layer of back.
    EXPECT_EQ(io.bitmap(), &back.layer(0).bitmap);

    // Without replace-layers the document's layers are added after the others.
    io.params().psdReplaceLayers = false;
    io.loadImage(file.string());
    ASSERT_FALSE(io.aborting);
    ASSERT_EQ(back.layerCount(), 6);
    EXPECT_EQ(rgbBytes(back.layer(0).bitmap), rgbBytes(pic.layer(0).bitmap));
    EXPECT_EQ(back.layer(3).name, "Picture");
    EXPECT_EQ(back.layer(5).name, "Fade");

    // Without load-layers: the merged image, drawn over white.
    Image merged;
    ASSERT_TRUE(readWith(readPsdStream, bytes, merged));
    EXPECT_FALSE(merged.hasAlpha());
    const Rgb base = pic.layer(0).bitmap.pixelRGB(12, 7);
    // Transparency 128 over an opaque picture: round(c2 * 128/255 + c1 * 127/255).
    const auto blend = [](int c2, int c1) { return int(std::lrint(c2 * 128.0 / 255 + c1 * 127.0 / 255)); };
    // Canvas x 16 is layer 0's x 12, after the 4-pixel shift.
    EXPECT_EQ(rgbAt(merged, 12 + 4, 7), (std::array<int, 3>{blend(0, base.r), blend(0, base.g), blend(255, base.b)}));
    // Outside every layer: the white background.
    EXPECT_EQ(rgbAt(merged, 0, 0), (std::array<int, 3>{255, 255, 255}));
    // Fade at its left edge is opaque yellow, at its right edge nearly clear.
    EXPECT_EQ(rgbAt(merged, 0, 27), (std::array<int, 3>{255, 255, 0}));
}

TEST(PsdLayered, PeersSeeLayersAndComposite)
{
    REQUIRE_MAGICK();
    REQUIRE_PILLOW();
    ScratchDir dir;
    LayeredPicture pic;
    makeThreeLayers(pic);
    pic.layer(1).visible = false;
    const fs::path file = dir / "three.psd";
    const std::vector<uint8_t> bytes = saveLayered(pic, file);
    Image merged;
    ASSERT_TRUE(readWith(readPsdStream, bytes, merged));
    const Rgba ours = toRgba(merged);

    const std::string frames = runText(std::string(kIdentify) + " -format '%l|%X|%Y|%w|%h\\n' " +
                                       formattest::quoted(file) + " 2>/dev/null");
    // ImageMagick lists the merged 44 x 32 frame first, then each layer with its canvas offset;
    // Half is listed although hidden.
    EXPECT_EQ(frames, "|+0|+0|44|32\nPicture|+4|+0|40|30\nHalf|+14|+5|12|8\nFade|+0|+26|16|6\n");
    EXPECT_EQ(worstDifference(ours, magickComposite(file)), 0);
    EXPECT_EQ(worstDifference(ours, pillowDecode(file)), 0);

    const std::string script =
        "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\nprint(im.n_frames)\n"
        "for l in im.layers: print(l[0], l[2])\n";
    const fs::path py = dir / "layers.py";
    {
        std::ofstream f(py);
        f << script;
    }
    // Pillow gives boxes as (left, top, right, bottom): Half spans 14 to 14 + 12 = 26 and 5 to 5 +
    // 8 = 13.
    EXPECT_EQ(runText(std::string(kPython) + " " + formattest::quoted(py) + " " + formattest::quoted(file)),
              "3\nPicture (4, 0, 44, 30)\nHalf (14, 5, 26, 13)\nFade (0, 26, 16, 32)\n");
    LayerRead r;
    readLayersInto(r, bytes);
    const PsdLayerList& layers = r.layers;
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_FALSE(layers[1]->visible);
    EXPECT_TRUE(layers[2]->visible);
    // The hidden layer stays out of the merged image.
    EXPECT_EQ(rgbAt(merged, 12 + 4, 7), rgbAt(pic.layer(0).bitmap, 12, 7));
    EXPECT_EQ(be32At(bytes, 18), 44u);
}

TEST(PsdLayered, MaskLayerBecomesUserMask)
{
    ScratchDir dir;
    LayeredPicture pic;
    makePattern(pic.layer(0).bitmap, 20, 20);
    Layer& top = pic.layer(pic.addLayer());
    ASSERT_TRUE(top.bitmap.allocate(10, 10, PixelFormat::rgb24));
    top.bitmap.fill(0);
    top.posX = 5;
    top.posY = 5;
    Layer& mask = pic.layer(pic.addLayer());
    ASSERT_TRUE(mask.bitmap.allocate(4, 10, PixelFormat::grey8));
    mask.bitmap.fill(255);
    mask.mask = true;
    mask.visible = false;
    mask.posX = 7;
    mask.posY = 5;
    // The hidden grey mask layer after top is saved as top's user mask and returns as a mask layer
    // at its rectangle, with no alpha.
    const std::vector<uint8_t> bytes = saveLayered(pic, dir / "mask.psd");

    LayerRead r;
    readLayersInto(r, bytes);
    ASSERT_TRUE(r.ok);
    const PsdLayerList& layers = r.layers;
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_TRUE(layers[2]->mask);
    EXPECT_EQ(layers[2]->posX, 7);
    EXPECT_EQ(layers[2]->bitmap.width(), 4);
    EXPECT_EQ(layers[2]->bitmap.alphaIfAny(), nullptr);
    // Black shows only inside the mask's columns.
    Image merged;
    ASSERT_TRUE(readWith(readPsdStream, bytes, merged));
    EXPECT_EQ(rgbAt(merged, 8, 8), (std::array<int, 3>{0, 0, 0}));
    // (5, 8) is inside top but left of the mask's columns 7 to 10, so the bottom picture shows
    // there.
    EXPECT_EQ(rgbAt(merged, 5, 8), rgbAt(pic.layer(0).bitmap, 5, 8));
}

TEST(PsdLayered, PlainPictureWritesNoLayers)
{
    ScratchDir dir;
    ImageFile io;
    makePattern(*io.bitmap(), 8, 8);
    io.saveImage((dir / "plain.psd").string());
    ASSERT_FALSE(io.aborting);
    const std::vector<uint8_t> bytes = readBytes(dir / "plain.psd");
    // Saving through ImageFile without layers leaves the layer section length at zero.
    EXPECT_EQ(be32At(bytes, mergedOffset(bytes) - 4), 0u);

    // A one-layer picture keeps its own pixel format and its alpha as a layer.
    LayeredPicture pic;
    Image& grey = pic.layer(0).bitmap;
    ASSERT_TRUE(grey.allocate(6, 4, PixelFormat::grey8));
    grey.fill(100);
    grey.alphaChannel().fill(0);
    grey.alphaChannel().row(1)[2] = 200;
    grey.alphaChannel().setFull(false);
    // A one-layer picture keeps grey mode; its alpha travels in the layer and returns on the
    // merged read.
    const std::vector<uint8_t> one = saveLayered(pic, dir / "one.psd");
    EXPECT_EQ(be16At(one, 24), 1);   // greyscale
    Read back;
    readInto(back, one, true);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.bmp.pixelFormat(), PixelFormat::grey8);
    ASSERT_TRUE(back.bmp.hasAlpha());   // the one layer's transparency
    EXPECT_EQ(back.bmp.alphaAt(2, 1), 200);
    EXPECT_EQ(back.bmp.alphaAt(3, 1), 0);
}

// ---- bad input ---------------------------------------------------------------------------

namespace {

// Reads with and without load-layers; whether the plain read succeeded.
bool readBothWays(const std::vector<uint8_t>& bytes)
{
    Image bmp;
    const bool ok = readWith(readPsdStream, bytes, bmp);
    LayerRead r;
    // The layer-aware read runs only to exercise that path; its outcome is not part of the result.
    readLayersInto(r, bytes);
    return ok;
}

// A document with one layer record given as bytes, `count` in the count field,
// and a 1 x 1 grey merged image.
std::vector<uint8_t> withLayerInfo(int16_t count, const std::vector<uint8_t>& records, int width = 1, int height = 1)
{
    std::vector<uint8_t> v = header(1, width, height, 8, 1);
    be32To(v, 0);
    be32To(v, 0);
    std::vector<uint8_t> info;
    be16To(info, uint16_t(count));
    append(info, records);
    // Outer length = inner length word (4) + records + global mask length word (4).
    be32To(v, uint32_t(info.size() + 8));
    be32To(v, uint32_t(info.size()));
    append(v, info);
    // After the sections come a raw compression word and one merged byte, enough for the default 1
    // x 1 size.
    be32To(v, 0);   // global mask
    be16To(v, 0);
    v.push_back(0);
    return v;
}

// One layer record: rectangle, channels (id, length), name.
std::vector<uint8_t> layerRecord(int top, int left, int bottom, int right,
                                 const std::vector<std::pair<int16_t, uint32_t>>& channels)
{
    std::vector<uint8_t> r;
    // The rectangle order is top, left, bottom, right; no channel data follows, so each claimed
    // channel length points past what is there.
    for (int v : {top, left, bottom, right})
        be32To(r, uint32_t(v));
    be16To(r, uint32_t(channels.size()));
    for (const auto& c : channels) {
        be16To(r, uint16_t(c.first));
        be32To(r, c.second);
    }
    // Blend signature, "norm" mode, opacity 255 and the remaining fixed bytes of a record.
    r.insert(r.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    be32To(r, 12);
    be32To(r, 0);   // mask data
    be32To(r, 0);   // blending ranges
    // A one-character Pascal name padded to four bytes.
    r.insert(r.end(), {1, 'L', 1, 1});
    return r;
}

}  // namespace

TEST(PsdReader, HostileHeadersAndSectionsAbort)
{
    std::vector<uint8_t> giant = header(3, 30000, 30000, 8, 3);
    append(giant, std::vector<uint8_t>(12, 0));
    std::vector<uint8_t> giantPacked = giant;
    // The raw merged image claims 30000 * 30000 * 3 bytes with none present.
    be16To(giant, 0);   // raw, and no data
    be16To(giantPacked, 1);
    for (int i = 0; i < 3 * 30000; ++i)
        be16To(giantPacked, 2);   // two bytes cannot give a 30000-byte row
    std::vector<uint8_t> wide = header(1, 0x7FFFFFFF, 1, 8, 1);
    append(wide, std::vector<uint8_t>(12, 0));
    be16To(wide, 1);
    // Width 0x7FFFFFFF with one huge packed row count.
    be16To(wide, 0xFFFF);
    std::vector<uint8_t> lyingColours = header(1, 1, 1, 8, 1);
    be32To(lyingColours, 0xFFFFFFF0);
    std::vector<uint8_t> fewChannels = rawDocument(1, 1, 8, 3, {{1}, {2}});   // RGB needs three
    std::vector<uint8_t> zip = rawDocument(1, 1, 8, 1, {{1}});
    // Overwrites the compression word (the last byte is the pixel) with 2.
    zip[zip.size() - 2] = 2;   // deflate is not for the merged image
    std::vector<uint8_t> mode5 = rawDocument(1, 1, 8, 5, {{1}});

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool mergedReads = false;   // a plain read skips the layers of a multi-layer document
    };
    const Case cases[] = {
        {"30000 x 30000 without data", giant},
        {"row counts too small", giantPacked},
        {"width past the pixel limit", wide},
        {"colour data past the end", lyingColours},
        {"two channels for RGB", fewChannels},
        {"deflated merged image", zip},
        {"unknown mode", mode5},
        {"layer channel past the end", withLayerInfo(1, layerRecord(0, 0, 1, 1, {{0, 0xFFFFFF00u}}))},
        {"layer 100000 x 100000 with 10 bytes", withLayerInfo(1, layerRecord(0, 0, 100000, 100000, {{0, 10}}))},
        {"layer count 65535 without records", withLayerInfo(-1, {})},
        {"layer count 32767 without records", withLayerInfo(32767, {}), true},
        {"layer count -32768", withLayerInfo(-32768, layerRecord(0, 0, 1, 1, {{0, 3}})), true},
        {"too many layer channels", withLayerInfo(1, layerRecord(0, 0, 1, 1, std::vector<std::pair<int16_t, uint32_t>>(57, {0, 2})))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        Image bmp;
        EXPECT_EQ(readWith(readPsdStream, c.bytes, bmp), c.mergedReads);
        LayerRead r;
        readLayersInto(r, c.bytes);
        EXPECT_FALSE(r.ok);
        // Each case must finish within two seconds, so huge claims cannot lead to long loops or
        // allocations.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(PsdReader, SampleBadFilesFailFast)
{
    REQUIRE_SAMPLE_DIR(pillowDir());
    // Pillow's malformed documents: ours may read their merged image (their
    // faults are in layer records we do not need) but must not crash or spin.
    for (const auto& entry : fs::directory_iterator(pillowDir())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".psd")
            continue;
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = readBothWays(readBytes(entry.path()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // These prefixes name samples whose merged image cannot be read; the ones below must read.
        if (name.rfind("combined_larger", 0) == 0 || name.rfind("timeout-1ee", 0) == 0 ||
            name.rfind("timeout-598", 0) == 0) {
            EXPECT_FALSE(ok);
        }
        if (name == "hopper.psd" || name == "rgba.psd" || name.rfind("negative", 0) == 0) {
            EXPECT_TRUE(ok);
        }
    }
}

TEST(PsdReader, TruncatedAndFlippedDocumentsFailCleanly)
{
    ScratchDir dir;
    LayeredPicture pic;
    makeThreeLayers(pic);
    Layer& mask = pic.layer(pic.addLayer());
    ASSERT_TRUE(mask.bitmap.allocate(5, 5, PixelFormat::grey8));
    mask.bitmap.fill(90);
    mask.mask = true;
    const std::vector<uint8_t> good = saveLayered(pic, dir / "good.psd");
    // A four-layer document including a mask layer, read both ways successfully before being
    // damaged.
    ASSERT_TRUE(readBothWays(good));
    // Every prefix loses merged-image data.
    for (size_t n = 0; n < good.size(); n += 1 + n / 64)
        EXPECT_FALSE(readBothWays(std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(n)))) << n;
    // Flipped bytes anywhere: any answer, no fault (the sanitizers watch).
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        // A fixed linear congruential sequence, so every run flips the same bits.
        seed = seed * 1103515245u + 12345u;
        std::vector<uint8_t> bad = good;
        const size_t at = (seed >> 8) % bad.size();
        // Flips one bit of one byte; every third case also sets a second byte to 0xFF.
        bad[at] ^= uint8_t(1u << ((seed >> 4) & 7));
        if (i % 3 == 0)
            bad[(seed >> 3) % bad.size()] = 0xFF;
        readBothWays(bad);
    }
}
