// Windows metafile adapter: a metafile built here record by record, read as
// libwmf's own converter renders it, with the untouched area transparent;
// detection, the parameters-only read, the size limit and damaged data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/image_file.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

// Fixed location of libwmf's converter program; the rendering test checks that it is there and
// compares against the PNG it writes.
constexpr const char* kWmf2gd = "/usr/bin/wmf2gd";

/// Records of 16-bit words after a placeable header and the metafile header.
class WmfBuilder {
public:
    /// A picture of `w` x `h` logical units, `unitsPerInch` of them to the inch.
    WmfBuilder(int w, int h, int unitsPerInch) : m_w(w), m_h(h), m_inch(unitsPerInch) {}

    // Appends one drawing record. Its size is counted in 16-bit words, including the two size
    // words and the function word, so it is 3 plus the parameters; a rectangle with four
    // parameters is 7 words. The size goes in low half first, then the function, then the
    // parameters. The largest size seen is kept for the metafile header.
    void record(uint16_t function, std::vector<uint16_t> params)
    {
        const uint32_t size = 3 + uint32_t(params.size());
        m_records.insert(m_records.end(), {uint16_t(size), uint16_t(size >> 16), function});
        m_records.insert(m_records.end(), params.begin(), params.end());
        m_maxRecord = std::max(m_maxRecord, size);
    }
    // The colour is packed into parameter words: red in the low byte and green in the high byte of
    // the second, blue in the third. Each created object raises the object count written to the
    // header, and twoBlocks selects objects by creation index: pen 0, red brush 1, blue brush 2.
    void solidBrush(uint8_t r, uint8_t g, uint8_t b) { record(0x02FC, {0, uint16_t(r | g << 8), b, 0}), ++m_objects; }
    void nullPen() { record(0x02FA, {5, 0, 0, 0, 0}), ++m_objects; }
    void select(uint16_t object) { record(0x012D, {object}); }
    void rectangle(int left, int top, int right, int bottom)
    {
        // The parameters go in reverse order of the corners: bottom, right, top, left.
        record(0x041B, {uint16_t(bottom), uint16_t(right), uint16_t(top), uint16_t(left)});
    }

    // Lays out the bytes: the optional placeable header, the 9-word metafile header, the window
    // origin and extent, the records added so far, and the end record, each word written as two
    // bytes.
    std::vector<uint8_t> build(bool placeable = true) const
    {
        std::vector<uint16_t> words;
        if (placeable) {
            std::vector<uint16_t> head = {0xCDD7, 0x9AC6, 0, 0, 0, uint16_t(m_w), uint16_t(m_h), uint16_t(m_inch), 0, 0};
            uint16_t sum = 0;
            for (uint16_t v : head)
                sum ^= v;
            // The eleventh word is the XOR of the first ten. Changing any of them, such as the
            // width word at byte 10, leaves this checksum unmatched.
            head.push_back(sum);
            words = head;
        }
        std::vector<uint16_t> body = {0x0000, 0x0000, 0x0000};
        // Window origin and extent first, then the drawing, then the end record.
        auto add = [&body](uint16_t f, std::vector<uint16_t> p) {
            const uint16_t size = uint16_t(3 + p.size());
            body.insert(body.end(), {size, 0, f});
            body.insert(body.end(), p.begin(), p.end());
        };
        add(0x020B, {0, 0});
        // The extent is given height first, then width, in the same reversed order as the
        // rectangle's parameters.
        add(0x020C, {uint16_t(m_h), uint16_t(m_w)});
        body.insert(body.end(), m_records.begin(), m_records.end());
        add(0x0000, {});
        // The three placeholder words at the front are dropped here, so the size below counts only
        // records.
        body.erase(body.begin(), body.begin() + 3);
        // The size includes the 9 header words. For twoBlocks the records are
        // 5+5+8+4+7+4+7+7+4+7+3 = 61 words, so the total is 70.
        const uint32_t total = 9 + uint32_t(body.size());
        // The largest-record field never falls below 5, the size of the window records that bypass
        // record(). In twoBlocks the 8-word pen record is the largest.
        const std::vector<uint16_t> header = {1, 9, 0x0300, uint16_t(total), uint16_t(total >> 16), m_objects,
                                              uint16_t(std::max(m_maxRecord, 5u)), 0, 0};
        words.insert(words.end(), header.begin(), header.end());
        words.insert(words.end(), body.begin(), body.end());
        std::vector<uint8_t> out;
        // Each word is stored low byte first.
        for (uint16_t v : words)
            out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
        return out;
    }

private:
    int m_w, m_h, m_inch;
    uint16_t m_objects = 0;
    uint32_t m_maxRecord = 0;
    std::vector<uint16_t> m_records;
};

/// 40 x 30 pixels at 96 per inch: a red block and a blue one on nothing.
std::vector<uint8_t> twoBlocks(int w = 40, int h = 30, int inch = 96)
{
    WmfBuilder b(w, h, inch);
    b.nullPen();
    b.select(0);
    b.solidBrush(255, 0, 0);
    b.select(1);
    // At the default 40 x 30 the red block spans (10,5) to (20,15) and the blue one (20,15) to
    // (35,27). That is about 10·10 + 15·12 = 280 drawn pixels, inside the rendering test's bounds
    // of 200 and 1000. With a null pen there are no outlines.
    b.rectangle(w / 4, h / 6, w / 2, h / 2);
    b.solidBrush(0, 0, 255);
    b.select(2);
    b.rectangle(w / 2, h / 2, w - w / 8, h - h / 10);
    return b.build();
}

TEST(WmfTest, DetectsPlaceableAndPlainMetafiles)
{
    // build(false) leaves out the placeable header, so the stream starts with the metafile header.
    const std::vector<uint8_t> placeable = twoBlocks(), plain = WmfBuilder(10, 10, 96).build(false);
    for (const auto* bytes : {&placeable, &plain}) {
        MemoryInStream in(bytes->data(), bytes->size());
        EXPECT_EQ(detectStreamType(in), FileType::wmf);
    }
    // A parameter count other than 0 at byte 16 of the header is not one.
    const std::vector<uint8_t> odd = with(placeable, 22 + 16, {1});
    MemoryInStream in(odd.data(), odd.size());
    EXPECT_NE(detectStreamType(in), FileType::wmf);
}

#ifdef BRIMVALE_HAVE_LIBWMF

TEST(WmfTest, RendersAsLibwmfConverterWithUntouchedAreaTransparent)
{
    // Without the converter program installed, the test goes no further.
    BRIMVALE_REQUIRE_PEER(haveProgram(kWmf2gd), "libwmf tools (libwmf-bin) not installed");
    ScratchDir dir;
    const std::vector<uint8_t> bytes = twoBlocks();
    writeBytes(dir / "blocks.wmf", bytes);
    // The converter is bounded to 40 x 30 so that its picture has the metafile's own pixel size.
    ASSERT_TRUE(run(std::string(kWmf2gd) + " --maxwidth=40 --maxheight=30 --maxsize -o " + quoted(dir / "peer.png") + " " +
                    quoted(dir / "blocks.wmf")));
    const Rgba peer = readPng(dir / "peer.png");
    ASSERT_EQ(peer.width, 40);
    ASSERT_EQ(peer.height, 30);

    Decoded got;
    decodeInto(got, readWmfStream, bytes);
    ASSERT_FALSE(got.aborting) << got.status.reason;
    EXPECT_EQ(got.params.width, 40);
    EXPECT_EQ(got.params.height, 30);
    EXPECT_EQ(got.params.dpiX, kDefaultDpi);
    ASSERT_EQ(got.bmp.pixelFormat(), PixelFormat::rgb24);
    ASSERT_TRUE(got.bmp.hasAlpha());
    int drawn = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const uint8_t* want = peer.at(x, y);
            const Rgb c = got.bmp.pixelRGB(x, y);
            // Colours must match the converter's exactly, pixel by pixel, stopping at the first
            // difference.
            ASSERT_EQ((std::vector<int>{c.r, c.g, c.b}), (std::vector<int>{want[0], want[1], want[2]}))
                << "at " << x << "," << y;
            // The peer leaves white where nothing was drawn; both blocks are not white.
            const bool white = want[0] == 255 && want[1] == 255 && want[2] == 255;
            // Untouched pixels must be fully transparent and drawn ones fully opaque; there is no
            // partial alpha.
            EXPECT_EQ(got.bmp.alphaAt(x, y), white ? 0 : 255) << "at " << x << "," << y;
            drawn += !white;
        }
    // Both bounds keep the count near the 280 pixels the two blocks cover.
    EXPECT_GT(drawn, 200);
    EXPECT_LT(drawn, 40 * 30 - 200);
}

TEST(WmfTest, ParamsOnlyAndFileLoadGiveTheDrawingSize)
{
    ScratchDir dir;
    // 2 x 1 inches at 1440 units to the inch: 192 x 96 pixels.
    writeBytes(dir / "inch.wmf", twoBlocks(2880, 1440, 1440));
    ImageFile file;
    // The size is known from the parameters-only read, before any pixels are loaded, and the full
    // load below must agree.
    file.readImageParams((dir / "inch.wmf").string());
    EXPECT_EQ(file.params().fileType, FileType::wmf);
    EXPECT_EQ(file.params().width, 192);
    EXPECT_EQ(file.params().height, 96);
    file.loadImage((dir / "inch.wmf").string());
    ASSERT_FALSE(file.aborting) << file.status().reason;
    EXPECT_EQ(file.bitmap()->width(), 192);
    EXPECT_EQ(file.bitmap()->height(), 96);
}

TEST(WmfTest, LargerSideIsScaledToTheLimit)
{
    // 100 x 50 inches would be 9600 x 4800 pixels.
    Decoded d;
    // 10000 units at 100 to the inch is 100 inches; at 96 pixels to the inch that is 9600. The
    // larger side is cut to the limit, and the other keeps the 2:1 ratio.
    decodeInto(d, readWmfStream, twoBlocks(10000, 5000, 100), true);
    ASSERT_FALSE(d.aborting) << d.status.reason;
    EXPECT_EQ(d.params.width, kMetafileSizeLimit);
    EXPECT_EQ(d.params.height, kMetafileSizeLimit / 2);
}

TEST(WmfTest, DamagedMetafilesFailCleanly)
{
    const std::vector<uint8_t> good = twoBlocks();
    // 22+18 is the first record, after both headers. The first record, the 5-word window origin,
    // is 10 bytes, so 22+18+10 is the size field of the second record. Cutting 9 bytes removes the
    // 6-byte end record and 3 bytes of the last rectangle.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"header only", cut(good, 22 + 18)},
        {"cut in a record", cut(good, good.size() - 9)},
        {"zero width", with(good, 10, {0, 0})},
        {"not a metafile", std::vector<uint8_t>(200, 0x41)},
        {"record of size 0", with(good, 22 + 18, {0, 0, 0, 0})},
        {"huge record size", with(good, 22 + 18 + 10, {0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto& [what, bytes] : cases) {
        Decoded d;
        decodeInto(d, readWmfStream, bytes);
        // Either outcome is allowed here. A read that goes on must still give a picture of the
        // width it reports.
        if (!d.aborting) {
            // Damage past the header may still draw: then it is a whole picture.
            EXPECT_EQ(d.bmp.width(), d.params.width) << what;
            EXPECT_GT(d.bmp.width(), 0) << what;
        }
    }
    // These three must be refused outright, with a reason.
    for (const char* what : {"empty", "not a metafile", "zero width"}) {
        const auto it = std::find_if(cases.begin(), cases.end(), [&](const auto& c) { return std::string(c.first) == what; });
        Decoded d;
        decodeInto(d, readWmfStream, it->second);
        EXPECT_TRUE(d.aborting) << what;
        EXPECT_FALSE(d.status.reason.empty()) << what;
    }
}

#endif

}  // namespace
}  // namespace brimvale
