/*
 * Checks the PCX reader and writer, and the DCX multi-page container, against reference pictures
 * and peer programs. Reader tests pair samples with PPM or BMP twins, or with raw red, green, blue
 * bytes from pcxtoppm piped into kConvert (or kConvert alone), comparing through rgbBytes or
 * coloursOf, which maps 1-bit pictures through their two header colours. Writer tests read header
 * fields and run-length rows back byte by byte, then hand our files to the peers. Damaged and
 * hand-built headers must abort, and FailureReasons pins each abort's exact reason text.
 */
#include "formats/pcx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "formats/detect.h"
#include "formats/bmp.h"
#include "formats/pnm.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Reads through readWith and reports success; this overload also hands back what the reader fills
// in, such as colorMap and bitsPerSample.
bool readPcx(const std::vector<uint8_t>& data, Image& bmp, CodecParams& params)
{
    return readWith(readPcxStream, data, bmp, params);
}

bool readPcx(const std::vector<uint8_t>& data, Image& bmp)
{
    return readWith(readPcxStream, data, bmp);
}

std::vector<uint8_t> writePcx(Image& bmp, CodecParams& params)
{
    return writeChecked(writePcxStream, bmp, params);
}

// Picks the twin's reader by extension: .bmp uses the BMP reader, anything else is taken as
// netpbm.
bool readReference(const fs::path& file, Image& bmp)
{
    if (file.extension() == ".bmp")
        return readWith(readBmpStream, readBytes(file), bmp);
    return readWith(readPnmStream, readBytes(file), bmp);
}

// Decodes one plane row of run-length data starting at `at`.
std::vector<uint8_t> decodePlaneRow(const std::vector<uint8_t>& data, size_t& at, size_t n)
{
    std::vector<uint8_t> row;
    // Whole runs are appended, so a run crossing n would leave the row longer than n; callers
    // assert the exact size, which shows runs stop at row ends.
    while (row.size() < n && at < data.size()) {
        const uint8_t b = data[at++];
        // A byte with both top bits set is a run: its low six bits count copies of the next byte,
        // so 0xC2 200 gives 200 200; any smaller byte is one literal.
        if (b >= 0xC0)
            row.insert(row.end(), b & 0x3F, data[at++]);
        else
            row.push_back(b);
    }
    return row;
}

}  // namespace

TEST(PcxReader, PlaneLayoutsMatchTheirTwins)
{
    const fs::path dir = testdata() / "handmade" / "pcx-netpbm";
    BRIMVALE_REQUIRE_PEER(fs::exists(dir), "no sample folder");
    const std::pair<const char*, const char*> pairs[] = {
        {"c4_1bit_2planes.pcx", "c4.ppm"},  {"c4_2bit_packed.pcx", "c4.ppm"},
        {"c8_1bit_3planes.pcx", "c8.ppm"},  {"c16_1bit_4planes.pcx", "c16.ppm"},
        {"c16_4bit_packed.pcx", "c16.ppm"}, {"c256_8bit.pcx", "c256.ppm"},
        {"c256_8bit_xmin10_ymin20.pcx", "c256.ppm"}, {"rgb_24bit_3planes.pcx", "rgb.ppm"},
    };
    for (const auto& [file, twin] : pairs) {
        SCOPED_TRACE(file);
        Image ours, expected;
        // Several samples share one twin, so different layouts of the same picture must read
        // alike.
        ASSERT_TRUE(readPcx(readBytes(dir / file), ours));
        ASSERT_TRUE(readReference(dir / twin, expected));
        EXPECT_EQ(ours.width(), expected.width());
        EXPECT_EQ(ours.height(), expected.height());
        EXPECT_EQ(rgbBytes(ours), rgbBytes(expected));
    }
    const fs::path sdl = testdata() / "sdl-image";
    // The SDL sample is optional: without it this check is skipped, not failed.
    if (fs::exists(sdl / "sample.pcx")) {
        Image ours, expected;
        ASSERT_TRUE(readPcx(readBytes(sdl / "sample.pcx"), ours));
        ASSERT_TRUE(readReference(sdl / "sample.bmp", expected));
        EXPECT_EQ(rgbBytes(ours), rgbBytes(expected));
    }
}

TEST(PcxReader, OneBitKeepsHeaderColoursAsColorMap)
{
    const fs::path dir = testdata() / "handmade" / "pcx-netpbm";
    BRIMVALE_REQUIRE_PEER(fs::exists(dir), "no sample folder");
    Image ours, expected;
    CodecParams params;
    ASSERT_TRUE(readPcx(readBytes(dir / "c2_1bit_1plane.pcx"), ours, params));
    ASSERT_TRUE(readReference(dir / "c2.ppm", expected));
    // A single-plane 1-bit file stays bw1, so its colours live only in the two-entry colorMap.
    ASSERT_EQ(ours.pixelFormat(), PixelFormat::bw1);
    ASSERT_EQ(params.colorMap.size(), 2u);
    EXPECT_EQ(params.bitsPerSample, 1);
    EXPECT_EQ(params.samplesPerPixel, 1);
    ASSERT_EQ(expected.pixelFormat(), PixelFormat::rgb24);
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x) {
            // Pixels sit eight to a byte, leftmost in the top bit: x = 10 reads byte 1 shifted
            // right by 5, and that bit picks the colour.
            const Rgb c = params.colorMap[(ours.row(y)[x / 8] >> (7 - x % 8)) & 1];
            ASSERT_EQ(c, (Rgb{expected.row(y)[3 * x], expected.row(y)[3 * x + 1], expected.row(y)[3 * x + 2]}))
                << x << "," << y;
        }
}

constexpr const char* kPcxToPpm = "/usr/bin/pcxtoppm";

// The peer's red, green, blue bytes: netpbm, or ImageMagick for files netpbm
// refuses (no run-length encoding).
bool peerPixels(const fs::path& file, std::vector<uint8_t>& rgb)
{
    // A pipeline's exit status is the last command's, so a pcxtoppm refusal can still end in
    // success; empty output therefore also counts as a refusal before the fallback.
    if (run(std::string(kPcxToPpm) + " " + quoted(file) + " 2>/dev/null | " + kConvert + " ppm:- -depth 8 rgb:-",
            &rgb) &&
        !rgb.empty())
        return true;
    return run(std::string(kConvert) + " " + quoted(file) + " -depth 8 rgb:-", &rgb);
}

// Red, green, blue of a reading; a 1-bit picture through its header colours.
std::vector<uint8_t> coloursOf(const Image& bmp, const CodecParams& params)
{
    // Only a bw1 reading with exactly two header colours is mapped; anything else goes through
    // rgbBytes.
    if (bmp.pixelFormat() != PixelFormat::bw1 || params.colorMap.size() != 2)
        return rgbBytes(bmp);
    std::vector<uint8_t> out;
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgb c = params.colorMap[(bmp.row(y)[x / 8] >> (7 - x % 8)) & 1];
            out.insert(out.end(), {c.r, c.g, c.b});
        }
    return out;
}

TEST(PcxReader, MatchesPeers)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kPcxToPpm) && haveProgram(kConvert), "no peer programs");
    std::vector<fs::path> files;
    for (const char* f : {"test-bpp1.pcx", "test-bpp4.pcx", "test-bpp8.pcx", "test-bpp24.pcx"})
        files.push_back(testdata() / "zigimg" / "pcx" / f);
    for (const char* f : {"odd_stride.pcx", "p_4_planes.pcx", "pil184.pcx"})
        files.push_back(testdata() / "pillow" / f);
    for (const fs::path& file : files) {
        if (!fs::exists(file))
            continue;
        SCOPED_TRACE(file.filename().string());
        Image ours;
        CodecParams params;
        ASSERT_TRUE(readPcx(readBytes(file), ours, params));
        std::vector<uint8_t> peer;
        ASSERT_TRUE(peerPixels(file, peer));
        EXPECT_EQ(maxDifference(coloursOf(ours, params), peer), 0);
    }
}

TEST(PcxReader, BadFilesAbort)
{
    const fs::path dir = testdata() / "pillow";
    BRIMVALE_REQUIRE_PEER(fs::exists(dir / "pcx_overrun.bin"), "no sample folder");
    for (const char* f : {"ossfuzz-4836216264589312.pcx", "01r_00.pcx", "pcx_overrun.bin", "pcx_overrun2.bin"}) {
        SCOPED_TRACE(f);
        Image bmp;
        EXPECT_FALSE(readPcx(readBytes(dir / f), bmp));
    }
    // Header faults, and a tiny file claiming a huge picture.
    std::vector<uint8_t> head(128, 0);
    head[0] = 10;
    head[1] = 5;
    head[2] = 1;
    head[3] = 8;
    // xmax and ymax of 0xFFFF with xmin and ymin 0 claim a picture of 65536 by 65536 pixels.
    head[8] = head[9] = head[10] = head[11] = 0xFF;
    head[65] = 3;
    head[66] = head[67] = 0xFF;
    // Three planes of 0xFFFF bytes per line, yet the data is just two runs of 63 zeros, far short
    // of one row.
    head.insert(head.end(), {0xFF, 0x00, 0xFF, 0x00});
    Image bmp;
    EXPECT_FALSE(readPcx(head, bmp));
    // Each copy changes one field alone (manufacturer 11, bits per pixel 9, encoding 2), and each
    // must still be refused.
    for (const auto& [at, value] : {std::pair{0, 11}, {3, 9}, {2, 2}}) {
        std::vector<uint8_t> bad = head;
        bad[size_t(at)] = uint8_t(value);
        EXPECT_FALSE(readPcx(bad, bmp));
    }
}

TEST(PcxWriter, EightBitOddWidthLayout)
{
    Image bmp;
    makePattern(bmp, 5, 3);
    CodecParams params;
    params.bitsPerSample = 8;
    params.samplesPerPixel = 1;
    const std::vector<uint8_t> out = writePcx(bmp, params);
    // Beyond the 128-byte header comes at least the 769-byte tail: a marker byte and 256
    // three-byte colours.
    ASSERT_GT(out.size(), 128u + 769);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 8);
    // The window is inclusive: xmax 4 and ymax 2 mean 5 by 3 pixels.
    EXPECT_EQ(le16At(out, 8), 4);
    EXPECT_EQ(le16At(out, 10), 2);
    EXPECT_EQ(le16At(out, 12), 300);
    EXPECT_EQ(out[65], 1);
    // Bytes per line are rounded up to an even count: 5 pixels take 6, the sixth a zero pad.
    EXPECT_EQ(le16At(out, 66), 6);
    EXPECT_EQ(le16At(out, 68), 1);
    size_t at = 128;
    for (int y = 0; y < 3; ++y) {
        const std::vector<uint8_t> row = decodePlaneRow(out, at, 6);
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[5], 0);
    }
    // Three rows of six bytes use up the run-length data exactly, leaving only the palette tail,
    // which starts with marker 12.
    EXPECT_EQ(at, out.size() - 769);
    EXPECT_EQ(out[at], 12);
}

TEST(PcxWriter, TwentyFourBitPlanesAndRuns)
{
    Image bmp;
    ASSERT_TRUE(bmp.allocate(3, 1, PixelFormat::rgb24));
    const uint8_t bgr[] = {1, 2, 200, 1, 2, 200, 7, 2, 9};   // red 200 200 9, green 2 2 2, blue 1 1 7
    std::memcpy(bmp.row(0), bgr, sizeof bgr);
    CodecParams params;
    const std::vector<uint8_t> out = writePcx(bmp, params);
    ASSERT_EQ(out[65], 3);
    EXPECT_EQ(le16At(out, 66), 4);
    EXPECT_EQ(le16At(out, 68), 0);
    // Each plane row: 3 bytes and a zero pad; runs stop at the plane's end.
    const std::vector<uint8_t> data(out.begin() + 128, out.end());
    // Red 200 200 9 becomes run C2 200, literal 9, pad 0; green 2 2 2 is one run C3 2 plus pad;
    // blue 1 1 7 gives C2 1, 7, 0.
    EXPECT_EQ(data, (std::vector<uint8_t>{0xC2, 200, 9, 0, 0xC3, 2, 0, 0xC2, 1, 7, 0}));

    ASSERT_TRUE(bmp.allocate(1, 1, PixelFormat::rgb24));
    // A lone 200 is at least 0xC0, so written bare it would read as a run count; it must go out as
    // a run of one, C1 C8, before the pad.
    bmp.row(0)[0] = bmp.row(0)[1] = bmp.row(0)[2] = 200;
    const std::vector<uint8_t> lone = writePcx(bmp, params);
    EXPECT_EQ(std::vector<uint8_t>(lone.begin() + 128, lone.begin() + 131), (std::vector<uint8_t>{0xC1, 0xC8, 0}));
}

TEST(PcxWriter, TwoColoursGoToTheHeaderPalette)
{
    Image bmp;
    ASSERT_TRUE(bmp.allocate(10, 2, PixelFormat::rgb24));
    for (int x = 0; x < 10; ++x) {
        const Rgb c = x % 3 ? Rgb{10, 20, 30} : Rgb{200, 100, 50};
        std::memcpy(bmp.row(0) + 3 * x, &c, 3);
        std::memcpy(bmp.row(1) + 3 * x, &c, 3);
    }
    CodecParams params;
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    const std::vector<uint8_t> out = writePcx(bmp, params);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(le16At(out, 66), 2);
    Image back;
    CodecParams read;
    ASSERT_TRUE(readPcx(out, back, read));
    ASSERT_EQ(back.pixelFormat(), PixelFormat::bw1);
    for (int x = 0; x < 10; ++x) {
        // Colours are looked up in the read-back colorMap, so both must survive in the header
        // palette.
        const Rgb c = read.colorMap[(back.row(1)[x / 8] >> (7 - x % 8)) & 1];
        EXPECT_EQ(c, (x % 3 ? Rgb{10, 20, 30} : Rgb{200, 100, 50})) << x;
    }
}

TEST(PcxWriter, PeerReadsOurFiles)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kConvert) && haveProgram(kPcxToPpm), "no netpbm");
    ScratchDir dir;
    Image picture;
    makePattern(picture, 37, 21);
    const struct {
        int bits, samples;
        bool rle;
    } cases[] = {{8, 3, true}, {8, 3, false}, {8, 1, true}, {8, 1, false}, {4, 1, true}, {1, 1, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        CodecParams params;
        params.bitsPerSample = c.bits;
        params.samplesPerPixel = c.samples;
        // pcxRle false writes unencoded rows, the kind peerPixels' note says netpbm refuses, so
        // these cases exercise its fallback.
        params.pcxRle = c.rle;
        const std::vector<uint8_t> data = writePcx(picture, params);
        std::string name = "p";
        name += std::to_string(n++);
        const fs::path file = dir / (name + ".pcx");
        writeBytes(file, data);
        Image ours;
        CodecParams read;
        ASSERT_TRUE(readPcx(data, ours, read));
        std::vector<uint8_t> peer;
        ASSERT_TRUE(peerPixels(file, peer));
        EXPECT_EQ(maxDifference(peer, coloursOf(ours, read)), 0);
        // Only the 24-bit cases are held to the source pixels; lower depths are checked only
        // against the peer's reading of the same file.
        if (c.bits == 8 && c.samples == 3) {
            EXPECT_EQ(rgbBytes(ours), rgbBytes(picture));
        }
    }
}

namespace {

// Reads the DCX page chosen by params.dcxImageIndex into bmp; success means no abort was raised.
bool readDcx(const std::vector<uint8_t>& data, Image& bmp, CodecParams& params)
{
    MemoryInStream in(data.data(), data.size());
    Progress p;
    readDcxStream(in, bmp, params, false, p.record);
    return !p.aborting;
}

fs::path dcxDir() { return testdata() / "handmade" / "dcx"; }

}  // namespace

TEST(DcxReader, PagesMatchTheirPcxFiles)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(dcxDir()), "no sample folder");
    const fs::path zig = testdata() / "zigimg" / "pcx";
    const std::vector<uint8_t> four = readBytes(dcxDir() / "four_pages_1_4_8_24bpp.dcx");
    const char* pages[] = {"test-bpp1.pcx", "test-bpp4.pcx", "test-bpp8.pcx", "test-bpp24.pcx"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Image page, single;
        CodecParams params, singleParams;
        // dcxImageIndex picks the page, and the reader reports the file's page count in
        // imageCount.
        params.dcxImageIndex = i;
        ASSERT_TRUE(readDcx(four, page, params));
        EXPECT_EQ(params.imageCount, 4);
        ASSERT_TRUE(readPcx(readBytes(zig / pages[i]), single, singleParams));
        EXPECT_EQ(rgbBytes(page), rgbBytes(single));
        EXPECT_EQ(params.colorMap, singleParams.colorMap);
    }
    // Page 7 of a 4-page file is the last page.
    Image page;
    CodecParams params;
    params.dcxImageIndex = 7;
    ASSERT_TRUE(readDcx(four, page, params));
    // An index past the end is clamped to the last page and written back to both dcxImageIndex and
    // gifImageIndex; that page reads as three 8-bit samples.
    EXPECT_EQ(params.dcxImageIndex, 3);
    EXPECT_EQ(params.gifImageIndex, 3);
    EXPECT_EQ(params.bitsPerSample, 8);
    EXPECT_EQ(params.samplesPerPixel, 3);

    // Fresh settings, so nothing from the previous read carries into the next.
    params = CodecParams();
    params.dcxImageIndex = 1;
    ASSERT_TRUE(readDcx(readBytes(dcxDir() / "two_pages_compact_table.dcx"), page, params));
    Image single;
    ASSERT_TRUE(readPcx(readBytes(zig / "test-bpp4.pcx"), single));
    EXPECT_EQ(rgbBytes(page), rgbBytes(single));

    for (const char* bad : {"bad_magic.dcx", "bad_no_pages.dcx", "bad_second_offset_past_eof.dcx",
                            "bad_truncated_page.dcx"}) {
        SCOPED_TRACE(bad);
        CodecParams p;
        EXPECT_FALSE(readDcx(readBytes(dcxDir() / bad), page, p));
    }
}

TEST(DcxWriter, InsertsPagesInOrder)
{
    Image a, b, c;
    makePattern(a, 5, 4);
    makePattern(b, 7, 3);
    makePattern(c, 3, 6);
    Progress p;
    CodecParams params;
    std::vector<uint8_t> file;
    ASSERT_TRUE(insertDcxPage(file, a, params, p.record));
    // A new file: the signature and the table (12, 0).
    ASSERT_GE(file.size(), 12u + 128);
    // Offset 12 lands right after these 12 bytes: signature, the one entry, and the zero entry
    // ending the table.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 12),
              (std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0, 0, 0, 0, 0, 0}));
    params.dcxImageIndex = 0;
    ASSERT_TRUE(insertDcxPage(file, b, params, p.record));   // before a
    params.dcxImageIndex = 2;
    ASSERT_TRUE(insertDcxPage(file, c, params, p.record));   // after the last
    MemoryInStream counter(file.data(), file.size());
    EXPECT_EQ(dcxPageCount(counter), 3);
    const Image* expected[] = {&b, &a, &c};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Image page;
        CodecParams read;
        read.dcxImageIndex = i;
        ASSERT_TRUE(readDcx(file, page, read));
        EXPECT_EQ(rgbBytes(page), rgbBytes(*expected[i]));
    }
    std::vector<uint8_t> notDcx = {1, 2, 3, 4, 5};
    // Bytes that are not a DCX file are refused, and the refusal raises the abort flag.
    EXPECT_FALSE(insertDcxPage(notDcx, a, params, p.record));
    EXPECT_TRUE(p.aborting);
}

TEST(PcxReader, DetectedByContent)
{
    const fs::path dir = testdata() / "handmade" / "pcx-netpbm";
    BRIMVALE_REQUIRE_PEER(fs::exists(dir), "no sample folder");
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".pcx")
            continue;
        SCOPED_TRACE(e.path().filename().string());
        const std::vector<uint8_t> data = readBytes(e.path());
        MemoryInStream in(data.data(), data.size());
        EXPECT_EQ(detectStreamType(in), FileType::pcx);
    }
    const std::vector<uint8_t> dcx = readBytes(testdata() / "handmade" / "dcx" / "four_pages_1_4_8_24bpp.dcx");
    MemoryInStream in(dcx.data(), dcx.size());
    EXPECT_EQ(detectStreamType(in), FileType::dcx);
    // A fresh stream for the count, so it starts at the file's beginning wherever detection left
    // the first.
    MemoryInStream pages(dcx.data(), dcx.size());
    EXPECT_EQ(dcxPageCount(pages), 4);
}

// A damaged file names what is wrong and where.
TEST(PcxReader, FailureReasons)
{
    Image pic;
    makePattern(pic, 5, 3);
    CodecParams raw;
    raw.pcxRle = false;
    const std::vector<uint8_t> rgb = writePcx(pic, raw);   // 24 bits: 3 rows of 3 planes of 6 bytes
    ASSERT_EQ(rgb.size(), 128u + 54);
    CodecParams packed;
    packed.pcxRle = true;
    const std::vector<uint8_t> rle = writePcx(pic, packed);
    CodecParams eight;
    eight.samplesPerPixel = 1;
    eight.bitsPerSample = 8;
    // An 8-bit palette file, whose palette tail the last case cuts into.
    const std::vector<uint8_t> mapped = writePcx(pic, eight);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Each reason names the offending values: xmin 5 against xmax 4 gives window 5,0 to 4,2, and 1
    // byte per line cannot hold 5 pixels of 8 bits. Cutting the mapped file at 300 lands inside
    // its palette, since three 6-byte rows encode to at most 36 bytes after the 128-byte header.
    const Case cases[] = {
        {"header cut", cut(rgb, 100), "truncated at byte 100"},
        {"manufacturer 11", with(rgb, 0, {11}), "invalid manufacturer 11 (not 10)"},
        {"encoding 2", with(rgb, 2, {2}), "unsupported encoding 2"},
        {"9 bits per pixel", with(rgb, 3, {9}), "invalid bits per pixel 9"},
        {"window backwards", with(rgb, 4, {5, 0}), "invalid window 5,0 to 4,2"},
        {"2 bits in 3 planes", with(rgb, 3, {2}), "unsupported 2 bits per pixel in 3 planes"},
        {"bytes per line too few", with(rgb, 66, {1, 0}), "invalid bytes per line 1 for 5 pixels of 8 bits"},
        {"raw rows cut", cut(rgb, 150), "truncated at byte 150"},
        {"run-length rows cut", cut(rle, rle.size() - 5), nullptr},
        {"palette missing", cut(mapped, 300), "truncated at byte 300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        decodeInto(d, readPcxStream, c.bytes, false);
        const bool aborting = d.aborting;
        const IoStatus& status = d.status;
        EXPECT_TRUE(aborting);
        // A null reason stands for truncation reported at the very end of the cut bytes.
        EXPECT_EQ(status.reason, c.reason ? std::string(c.reason) : "truncated at byte " + std::to_string(c.bytes.size()));
    }

    // A sink that accepts no bytes makes the first write fail, and the writer must say so in its
    // reason.
    LimitedOut disk(0);   // a full disk
    EXPECT_EQ(writeFailure(writePcxStream, disk, pic, raw), "write failed");
}
