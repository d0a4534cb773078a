// Camera raw adapter: a small DNG of our own developed as LibRaw's sample
// program develops it, the sizes a parameters-only read reports, detection of
// raw files on a TIFF directory, and damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/image_file.h"
#include "formats/pnm.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_LIBRAW
#include "formats/camera_raw.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

/// A little-endian TIFF directory builder, enough for a raw DNG.
class DngBuilder {
public:
    // Queues one directory entry; `count` is the TIFF element count, not the byte count, and
    // `build` decides from the byte length of `value` whether it sits in the entry or out of line.
    void add(uint16_t tag, uint16_t type, std::vector<uint8_t> value, uint32_t count)
    {
        m_entries.push_back({tag, type, count, std::move(value)});
    }
    // TIFF type 3 (SHORT), each value low byte first; {2, 2} gives bytes 02 00 02 00 with count 2,
    // which still fits inside the entry.
    void addShort(uint16_t tag, std::vector<uint16_t> v)
    {
        std::vector<uint8_t> b;
        for (uint16_t x : v)
            b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
        add(tag, 3, b, uint32_t(v.size()));
    }
    void addLong(uint16_t tag, uint32_t v) { add(tag, 4, le(v), 1); }
    // Type 1 (BYTE): the count equals the number of bytes, so the four-byte CFA and version values
    // stay inline.
    void addBytes(uint16_t tag, std::vector<uint8_t> v) { add(tag, 1, v, uint32_t(v.size())); }
    // Type 2 (ASCII) counts the terminating NUL, so "Brimvale" becomes 9 bytes and is stored out
    // of line.
    void addAscii(uint16_t tag, const std::string& s)
    {
        std::vector<uint8_t> b(s.begin(), s.end());
        b.push_back(0);
        add(tag, 2, b, uint32_t(b.size()));
    }
    // Each element is numerator then denominator, 8 bytes, so rationals always go out of line;
    // `type` is passed through (10 signed, 5 unsigned as used below).
    void addRationals(uint16_t tag, uint16_t type, std::vector<std::pair<int32_t, int32_t>> v)
    {
        std::vector<uint8_t> b;
        for (auto [n, d] : v) {
            const auto a = le(uint32_t(n)), c = le(uint32_t(d));
            b.insert(b.end(), a.begin(), a.end());
            b.insert(b.end(), c.begin(), c.end());
        }
        add(tag, type, b, uint32_t(v.size()));
    }

    /// The file: header, directory, out-of-line values, then `data` (whose
    /// offset goes into tag 273).
    std::vector<uint8_t> build(const std::vector<uint8_t>& data)
    {
        // TIFF readers expect ascending tag order, so entries are sorted here rather than left in
        // the order they were added.
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // Count field, 12 bytes per entry, next-directory offset; makeDng's 21 entries give 2 +
        // 252 + 4 = 258.
        const uint32_t dirSize = 2 + 12 * uint32_t(m_entries.size()) + 4;
        // Out-of-line values start right after the 8-byte header and the directory, at 266 for
        // makeDng.
        uint32_t extra = 8 + dirSize;
        std::vector<uint8_t> values;
        std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
        // The entry count's high byte is written as 0, which holds for the 21 entries built here.
        out.push_back(uint8_t(m_entries.size()));
        out.push_back(0);
        // Sizes every out-of-line value rounded up to even, the same padding the loop below adds,
        // so the strip offset is known before any entry is written; "Brimvale\0" counts 10.
        uint32_t outOfLine = 0;
        for (const Entry& e : m_entries)
            outOfLine += e.value.size() > 4 ? uint32_t(e.value.size() + 1) & ~1u : 0;
        const uint32_t dataOffset = extra + outOfLine;
        for (Entry& e : m_entries) {
            // The placeholder from addLong(273, 0) is replaced by the real data offset, still four
            // bytes and so inline.
            if (e.tag == 273)
                e.value = le(dataOffset);
            std::vector<uint8_t> field = {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), 0};
            const auto count = le(e.count);
            field.insert(field.end(), count.begin(), count.end());
            // Values of up to four bytes are left-justified in the value field and zero-padded to
            // four.
            if (e.value.size() <= 4) {
                std::vector<uint8_t> v = e.value;
                v.resize(4);
                field.insert(field.end(), v.begin(), v.end());
            } else {
                // Otherwise the field holds where the value will land: the start of the value area
                // plus what is already queued.
                const auto at = le(extra + uint32_t(values.size()));
                field.insert(field.end(), at.begin(), at.end());
                values.insert(values.end(), e.value.begin(), e.value.end());
                // Keeps each out-of-line value on an even offset, matching the rounding in
                // `outOfLine`.
                if (values.size() % 2)
                    values.push_back(0);
            }
            out.insert(out.end(), field.begin(), field.end());
        }
        // A zero next-directory offset: the file has one directory.
        out.insert(out.end(), {0, 0, 0, 0});
        out.insert(out.end(), values.begin(), values.end());
        // The sample data lands exactly at `dataOffset`, where tag 273 points.
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

private:
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> value;
    };
    // Four bytes, least significant first.
    static std::vector<uint8_t> le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
    std::vector<Entry> m_entries;
};

/// A 16-bit RGGB mosaic DNG of a colour gradient with a bright block.
std::vector<uint8_t> makeDng(int w, int h)
{
    // Row-major samples, two bytes each, low byte first, matching the 16 bits of tag 258.
    std::vector<uint8_t> data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Position inside the 2 x 2 cell picks the colour: x = 3, y = 2 gives 0 * 2 + 1 = 1, a
            // green site.
            const int colour = (y % 2) * 2 + (x % 2);   // 0 R, 1 G, 2 G, 3 B
            // The block covers the second quarter of each side; for 32 x 24 that is x 8..15 and y
            // 6..11.
            const bool block = x >= w / 4 && x < w / 2 && y >= h / 4 && y < h / 2;
            int v = 0;
            switch (colour) {
            // Red ramps along x: for w = 64, x = 32 gives 2000 + 25000 = 27000; blue ramps along y
            // the same way.
            case 0: v = 2000 + 50000 * x / w; break;
            case 3: v = 2000 + 50000 * y / h; break;
            default: v = block ? 60000 : 12000 + 9000 * (x + y) / (w + h); break;
            }
            data.push_back(uint8_t(v));
            data.push_back(uint8_t(v >> 8));
        }
    DngBuilder b;
    b.addLong(254, 0);
    b.addLong(256, uint32_t(w));
    b.addLong(257, uint32_t(h));
    b.addShort(258, {16});
    b.addShort(259, {1});
    // Photometric 32803 (CFA) is what detection counts as raw rather than a plain TIFF.
    b.addShort(262, {32803});
    b.addAscii(271, "Brimvale");
    b.addAscii(272, "Mosaic");
    b.addLong(273, 0);
    b.addShort(274, {1});
    b.addShort(277, {1});
    // Rows per strip equal to the height: the whole mosaic is one strip of 2 * w * h bytes.
    b.addLong(278, uint32_t(h));
    b.addLong(279, uint32_t(data.size()));
    b.addShort(284, {1});
    b.addShort(33421, {2, 2});
    // Colour codes 0, 1, 1, 2 over the 2 x 2 repeat give the RGGB order the loop above writes.
    b.addBytes(33422, {0, 1, 1, 2});
    b.addBytes(50706, {1, 4, 0, 0});
    b.addAscii(50708, "Brimvale Mosaic");
    // A 3 x 3 identity colour matrix as signed rationals, 10/10 being 1.
    b.addRationals(50721, 10, {{10, 10}, {0, 10}, {0, 10}, {0, 10}, {10, 10}, {0, 10}, {0, 10}, {0, 10}, {10, 10}});
    // Per-channel neutral values 0.5, 1 and 0.7; the camera white balance that `-w` asks for is
    // taken from these.
    b.addRationals(50728, 5, {{5, 10}, {10, 10}, {7, 10}});
    b.addShort(50778, {21});
    return b.build(data);
}

constexpr const char* kDcrawEmu = "/usr/bin/dcraw_emu";

// The registry entry exists in every build; only the read hook depends on LibRaw, and no build can
// write the format under any spelling of the extension.
TEST(CameraRawRegistry, ReadableOnlyWhenTheDecoderIsBuilt)
{
    const FileFormatInfo* e = findFileFormat(FileType::cameraRaw);
    ASSERT_NE(e, nullptr);
#ifdef BRIMVALE_HAVE_LIBRAW
    EXPECT_TRUE(e->readHook);
    EXPECT_TRUE(isReadableFile("shot.NEF"));
#else
    EXPECT_FALSE(e->readHook);
#endif
    EXPECT_FALSE(e->writeHook);
    EXPECT_FALSE(isWritableFile("shot.nef"));
}

TEST(CameraRawDetect, MosaicDngIsRawNotTiff)
{
    // Despite its TIFF structure the mosaic DNG must classify as raw, with the stream left at its
    // start.
    const std::vector<uint8_t> dng = makeDng(32, 24);
    MemoryInStream in(dng.data(), dng.size());
    EXPECT_EQ(detectStreamType(in), FileType::cameraRaw);
    EXPECT_EQ(in.position(), 0);

    ScratchDir dir;
    struct Case {
        const char* name;
        int verified;
    };
    // Raw extensions and a name the registry does not know take the content;
    // a TIFF name disagrees with it.
    for (const Case& c : {Case{"a.nef", FileType::cameraRaw}, Case{"a.dng", FileType::cameraRaw},
                          Case{"a.tif", FileType::unknown}}) {
        writeBytes(dir / c.name, dng);
        EXPECT_EQ(detectFileType((dir / c.name).string(), true), c.verified) << c.name;
    }
}

#ifdef BRIMVALE_HAVE_LIBRAW

/// dcraw_emu's development of `file` (camera white balance, sRGB, 8 bits).
bool peerDevelop(const ScratchDir& dir, const fs::path& file, bool half, Decoded& out)
{
    // The sample program writes its result next to the input with ".ppm" appended; removing any
    // earlier one keeps a run that writes nothing from passing on a stale file.
    const fs::path ppm = file.string() + ".ppm";
    fs::remove(ppm);
    // -w uses the camera white balance, -o 1 sRGB output, -h half size; all output is discarded
    // and only the exit status is checked.
    if (!run(std::string(kDcrawEmu) + " -w -o 1" + (half ? " -h " : " ") + quoted(file) + " >/dev/null 2>&1"))
        return false;
    (void)dir;
    decodeInto(out, readPnmStream, readBytes(ppm));
    // Success means the program ran and its PPM decoded without aborting.
    return !out.aborting;
}

TEST(CameraRawRead, DevelopsAsLibrawsSampleProgram)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kDcrawEmu), "dcraw_emu (libraw-bin) not installed");
    ScratchDir dir;
    struct Case {
        int w, h;
        bool half;
        int wantW, wantH;
    };
    // Half size rounds odd sides up.
    for (const Case& c : {Case{64, 48, false, 64, 48}, Case{63, 47, true, 32, 24}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.half ? " half" : ""));
        const std::vector<uint8_t> dng = makeDng(c.w, c.h);
        writeBytes(dir / "m.dng", dng);

        Decoded peer;
        ASSERT_TRUE(peerDevelop(dir, dir / "m.dng", c.half, peer));
        // The sample program writes only the whole 2 x 2 cells of a half-size
        // development; the rounded-up edge row and column are ours alone.
        const int peerW = c.half ? c.w / 2 : c.w, peerH = c.half ? c.h / 2 : c.h;
        ASSERT_EQ(peer.bmp.width(), peerW);
        ASSERT_EQ(peer.bmp.height(), peerH);

        // The trailing true asks for parameters only: the developed size must be reported without
        // any pixels.
        Decoded info;
        info.params.rawHalfSize = c.half;
        decodeInto(info, readCameraRawStream, dng, true);
        ASSERT_FALSE(info.aborting) << info.status.reason;
        EXPECT_EQ(info.params.width, c.wantW);
        EXPECT_EQ(info.params.height, c.wantH);
        EXPECT_TRUE(info.bmp.empty());

        Decoded got;
        got.params.rawHalfSize = c.half;
        // 72 DPI is set before the read, yet the read is expected to report kDefaultDpi.
        got.params.setDpi(72);
        decodeInto(got, readCameraRawStream, dng);
        ASSERT_FALSE(got.aborting) << got.status.reason;
        EXPECT_EQ(got.bmp.pixelFormat(), PixelFormat::rgb24);
        EXPECT_EQ(got.bmp.width(), c.wantW);
        EXPECT_EQ(got.bmp.height(), c.wantH);
        EXPECT_EQ(got.params.bitsPerSample, 8);
        EXPECT_EQ(got.params.samplesPerPixel, 3);
        EXPECT_EQ(got.params.dpiX, kDefaultDpi);
        // A copy narrowed to the peer's size so that only the area both programs produce is
        // compared, and it must match byte for byte.
        Image shared;
        shared.assign(got.bmp);
        shared.setWidth(peerW);
        shared.setHeight(peerH);
        EXPECT_EQ(maxDifference(rgbBytes(shared), rgbBytes(peer.bmp)), 0);
        if (c.half) {
            // The rounded-up edge has no complete cells: it repeats its neighbour
            // rather than showing a colour the sensor never saw.
            for (int y = 0; y < c.wantH; ++y)
                EXPECT_EQ(std::memcmp(got.bmp.row(y) + 3 * (c.wantW - 1), got.bmp.row(y) + 3 * (c.wantW - 2), 3), 0) << y;
            // Last row equals the one above it.
            EXPECT_EQ(std::memcmp(got.bmp.row(c.wantH - 1), got.bmp.row(c.wantH - 2), size_t(c.wantW) * 3), 0);
        }
        // Not a flat picture: the white balance and the colour gradient came through.
        const std::vector<uint8_t> px = rgbBytes(got.bmp);
        // A flat result would have a spread near zero; over 100 across all channel bytes shows the
        // gradient survived development.
        EXPECT_GT(*std::max_element(px.begin(), px.end()) - *std::min_element(px.begin(), px.end()), 100);
    }
}

// DNG content under a .nef name goes through the file loader, first as a parameters-only read,
// then as a full load.
TEST(CameraRawRead, ThroughTheFileLoaderUnderARawName)
{
    ScratchDir dir;
    const fs::path path = dir / "shot.nef";
    writeBytes(path, makeDng(40, 30));
    ImageFile file;
    file.readImageParams(path.string());
    EXPECT_EQ(file.params().fileType, FileType::cameraRaw) << file.status().reason;
    EXPECT_EQ(file.params().width, 40);
    file.loadImage(path.string());
    ASSERT_FALSE(file.aborting) << file.status().reason;
    EXPECT_EQ(file.params().fileType, FileType::cameraRaw);
    EXPECT_EQ(file.bitmap()->width(), 40);
    EXPECT_EQ(file.bitmap()->height(), 30);
}

TEST(CameraRawRead, DamagedDataFailsCleanly)
{
    const std::vector<uint8_t> dng = makeDng(32, 24);
    std::vector<uint8_t> noise(4096);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header only", cut(dng, 8)},
        {"directory cut", cut(dng, 100)},
        {"noise", noise},
        {"width 0", with(dng, 8 + 2 + 12 + 8, {0, 0, 0, 0})},   // second entry: 256
    };
    for (const Case& c : cases) {
        Decoded d;
        decodeInto(d, readCameraRawStream, c.bytes);
        EXPECT_TRUE(d.aborting) << c.what;
        EXPECT_FALSE(d.status.reason.empty()) << c.what;
    }
    // Sensor data cut short: whatever the library makes of it, no crash, and a
    // picture only of the full size.
    for (size_t keep : {dng.size() - 1, dng.size() / 2}) {
        Decoded d;
        decodeInto(d, readCameraRawStream, cut(dng, keep));
        if (!d.aborting) {
            EXPECT_EQ(d.bmp.width(), 32);
            EXPECT_EQ(d.bmp.height(), 24);
        }
    }
}

TEST(CameraRawRead, RespectsThePixelLimit)
{
    // The limit is global, so it is put back before any expectation is checked; 32 x 24 = 768
    // pixels is over 100 and already fails the parameters-only read.
    const uint64_t old = Image::pixelLimit();
    Image::setPixelLimit(100);
    Decoded d;
    decodeInto(d, readCameraRawStream, makeDng(32, 24), true);
    Image::setPixelLimit(old);
    EXPECT_TRUE(d.aborting);
    EXPECT_EQ(d.status.error, IoError::tooLarge);
}

#endif  // BRIMVALE_HAVE_LIBRAW

}  // namespace
}  // namespace brimvale
