/*
 * Checks how a file's type is worked out, from its bytes alone and from its bytes together with
 * its name. Small builders assemble TIFF headers, icon directories and other signatures byte by
 * byte, and `detect` runs `detectStreamType` on each and checks the stream is left where detection
 * started. Further tests add formats with their own detection hooks, run through external sample
 * folders when the test data is present, and call `detectFileType` on files in a temporary
 * directory. These compare the result when the name must agree with the content (second argument
 * true) against content alone (false).
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/codec_params.h"
#include "formats/image_file.h"
#include "formats/registry.h"
#include "formats/wbmp.h"
#include "peer_support.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

using Bytes = std::vector<uint8_t>;

/// Little fixture writer; every call appends.
struct Data {
    // Bytes accumulate in `b`; each writer returns the object, so fixtures are built as one chain.
    Bytes b;
    // Copies exactly n bytes, so text("JFIF", 5) includes the terminating NUL.
    Data& text(const char* s, size_t n) { b.insert(b.end(), s, s + n); return *this; }
    Data& text(const char* s) { return text(s, std::strlen(s)); }
    Data& u8(int v) { b.push_back(uint8_t(v)); return *this; }
    Data& fill(size_t n, int v = 0) { b.insert(b.end(), n, uint8_t(v)); return *this; }
    // Low byte first; le32 writes its low half first, while be16 and be32 write high bytes first.
    Data& le16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
    Data& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    Data& be16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Data& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
    Data& bytes(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
};

// One entry; `value` fills the four-byte value field, of which type 3 uses only the low 16 bits.
struct Tag {
    uint16_t tag, type;
    uint32_t count, value;
};

/// A TIFF header with its first directory right behind it (offset 8).
Bytes tiff(std::vector<Tag> tags, bool bigEndian = false)
{
    Data d;
    auto w16 = [&](unsigned v) -> Data& { return bigEndian ? d.be16(v) : d.le16(v); };
    auto w32 = [&](uint32_t v) -> Data& { return bigEndian ? d.be32(v) : d.le32(v); };
    d.text(bigEndian ? "MM" : "II");
    w16(42);
    w32(8);
    w16(unsigned(tags.size()));
    for (const Tag& t : tags) {
        w16(t.tag);
        w16(t.type);
        w32(t.count);
        // A SHORT value is left-justified in its four-byte field, so for "MM" files it must come
        // first; writing it as a 32-bit number would put it in the wrong half.
        if (t.type == 3) {
            w16(t.value);
            w16(0);
        } else {
            w32(t.value);
        }
    }
    w32(0);   // no next directory
    return d.b;
}

// Width and height come first as LONGs; `more` is appended unsorted, so callers pass tags above
// 257 in ascending order.
Bytes sizedTiff(uint32_t width, uint32_t height, std::vector<Tag> more = {})
{
    std::vector<Tag> tags = {{256, 4, 1, width}, {257, 4, 1, height}};
    tags.insert(tags.end(), more.begin(), more.end());
    return tiff(tags);
}

// Reserved 0, resource type and image count, then one 16-byte entry: 16 x 16, no palette, one
// plane, 32 bits, 40 bytes of data at offset 6 + 16 = 22; a count other than 1 still writes one
// entry.
Bytes iconDirectory(int resourceType, int count = 1)
{
    Data d;
    d.le16(0).le16(unsigned(resourceType)).le16(unsigned(count));
    // 16 x 16, 32 bits, 40 bytes of data right behind the directory.
    d.u8(16).u8(16).u8(0).u8(0).le16(1).le16(32).le32(40).le32(22);
    return d.fill(40).b;
}

const Bytes kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
    0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
    0x00, 0x03, 0x01, 0x01, 0x00, 0xC9, 0xFE, 0x92, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
    0x44, 0xAE, 0x42, 0x60, 0x82,
};

// Every case also checks that detection puts the stream back at its entry position.
int detect(const Bytes& data)
{
    MemoryInStream in(data.data(), data.size());
    const int type = detectStreamType(in);
    EXPECT_EQ(in.position(), 0) << "position not restored";
    return type;
}

TEST(detectStreamType, EveryStep)
{
    struct Case {
        const char* name;
        Bytes data;
        int expected;
    };
    const Bytes jpegStart = {0xFF, 0xD8, 0xFF, 0xE0};
    // Several rows sit on both sides of a minimum length: JFIF passes at 13 bytes, not 12; GIF at
    // 14, not 13; BMP at 15, not 14; PCX at 129, not 128. A JPEG start is found after 149 leading
    // bytes but not after 150, and a tiny preview beside sub-directories reads as raw while a
    // 640-wide picture stays a TIFF.
    const Case cases[] = {
        {"jfif block", Data().text("JFIF", 5).fill(8).b, FileType::jpeg},
        {"jfif block, 12 bytes", Data().text("JFIF", 5).fill(7).b, FileType::unknown},
        {"gif", Data().text("GIF89a").fill(8).b, FileType::gif},
        {"gif, 13 bytes", Data().text("GIF89a").fill(7).b, FileType::unknown},
        {"pcx2 block", Data().text("PCX2", 5).fill(8).b, FileType::pcx},
        {"pcx block", Data().text("PCX", 4).fill(1).b, FileType::pcx},
        {"bmp", Data().text("BM").fill(13).b, FileType::bmp},
        {"bmp, 14 bytes", Data().text("BM").fill(12).b, FileType::unknown},
        {"pcx manufacturer", Data().u8(0x0A).u8(5).fill(127).b, FileType::pcx},
        {"pcx version 6", Data().u8(0x0A).u8(6).fill(127).b, FileType::unknown},
        {"pcx, 128 bytes", Data().u8(0x0A).u8(5).fill(126).b, FileType::unknown},
        {"tiff block", Data().text("TIFF", 5).fill(8).b, FileType::tiff},
        {"hd photo",
         Data().text("II").u8(0xBC).u8(1).le32(8).le16(5)
             .le16(48129).le16(4).le32(1).le32(0).le16(48256).le16(4).le32(1).le32(0)
             .le16(48257).le16(4).le32(1).le32(0).le16(48320).le16(4).le32(1).le32(0)
             .le16(48321).le16(4).le32(1).le32(0).le32(0).b,
         FileType::hdPhoto},
        {"tiff little-endian", sizedTiff(640, 480), FileType::tiff},
        {"tiff big-endian", tiff({{256, 3, 1, 640}, {257, 3, 1, 480}}, true), FileType::tiff},
        {"tiff big-endian, 0xBA at 8",
         Data().text("MM").be16(42).be32(10).u8(0xBA).u8(0).be16(2)
             .be16(256).be16(3).be32(1).be32(0).be16(257).be16(3).be32(1).be32(0).be32(0).b,
         FileType::unknown},
        {"tiff without height", tiff({{256, 4, 1, 640}}), FileType::unknown},
        {"tiff directory past the end", Data().text("II").le16(42).le32(4000).fill(20).b, FileType::unknown},
        {"tiff directory cut short", Data().text("II").le16(42).le32(8).le16(10)
                                         .le16(256).le16(4).le32(1).le32(1).b,
         FileType::unknown},
        {"dng version", sizedTiff(640, 480, {{50706, 1, 4, 0x0401}}), FileType::cameraRaw},
        {"dng version, count 3", sizedTiff(640, 480, {{50706, 1, 3, 0x0401}}), FileType::tiff},
        {"cfa photometric", sizedTiff(640, 480, {{262, 3, 1, 32803}}), FileType::cameraRaw},
        {"linear raw photometric", sizedTiff(640, 480, {{262, 3, 1, 34892}}), FileType::cameraRaw},
        {"rgb photometric", sizedTiff(640, 480, {{262, 3, 1, 2}}), FileType::tiff},
        {"small preview with sub-directories",
         sizedTiff(160, 120, {{330, 4, 1, 0}, {37398, 1, 4, 0}}), FileType::cameraRaw},
        {"large picture with sub-directories",
         sizedTiff(640, 120, {{330, 4, 1, 0}, {37398, 1, 4, 0}}), FileType::tiff},
        {"png", kPng, FileType::png},
        {"png signature only", Data().bytes(Bytes(kPng.begin(), kPng.begin() + 8)).b, FileType::unknown},
        {"dicom", Data().fill(128).text("DICM").fill(4).b, FileType::dicom},
        {"icon", iconDirectory(1), FileType::ico},
        {"cursor", iconDirectory(2), FileType::cur},
        {"icon without images", iconDirectory(1, 0), FileType::unknown},
        {"jp2", Data().be32(12).be32(0x6A502020).be32(0x0D0A870A).fill(4).b, FileType::jp2},
        {"j2k", Data().be16(0xFF4F).be16(0xFF51).fill(4).b, FileType::j2k},
        {"avi", Data().text("RIFF").le32(100).text("AVI LIST").b, FileType::avi},
        {"wave", Data().text("RIFF").le32(100).text("WAVEfmt ").b, FileType::unknown},
        {"dcx", Data().le32(987654321).le32(12).le32(0).fill(8).b, FileType::dcx},
        {"dcx page past the end", Data().le32(987654321).le32(12).le32(20).le32(0).fill(4).b,
         FileType::unknown},
        {"wmf", Data().le16(1).le16(9).le16(0x300).le32(100).le16(0).le32(20).le16(0).b, FileType::wmf},
        {"placeable wmf", Data().le32(0x9AC6CDD7).fill(18).le16(1).le16(9).fill(12).le16(0).b, FileType::wmf},
        {"wmf with parameters", Data().le16(1).le16(9).fill(12).le16(1).b, FileType::unknown},
        {"wmf cut short", Data().le16(1).le16(9).fill(11).b, FileType::unknown},
        {"emf", Data().le32(1).le32(88).fill(32).text(" EMF").fill(8).b, FileType::emf},
        {"jpeg", Data().bytes(jpegStart).fill(16).b, FileType::jpeg},
        {"jpeg after 149 bytes", Data().fill(149, ' ').bytes(jpegStart).fill(16).b, FileType::jpeg},
        {"jpeg after 150 bytes", Data().fill(150, ' ').bytes(jpegStart).fill(16).b, FileType::unknown},
        {"empty", Bytes{}, FileType::unknown},
        {"text", Data().text("hello, world, nothing to see here").b, FileType::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(c.data), c.expected);
    }
}

// Offsets inside the formats are counted from where the stream stood on entry, and the stream
// returns to 5, not 0.
TEST(detectStreamType, OffsetsCountFromTheEntryPosition)
{
    // The same PNG and TIFF behind a few other bytes, read from there.
    for (const Bytes& payload : {kPng, sizedTiff(64, 64)}) {
        const Bytes data = Data().text("junk!").bytes(payload).b;
        MemoryInStream in(data.data(), data.size());
        ASSERT_TRUE(in.seek(5));
        EXPECT_NE(detectStreamType(in), FileType::unknown);
        EXPECT_EQ(in.position(), 5);
    }
}

TEST(detectStreamType, AddedFormatTestRunsAfterTheBuiltInOnes)
{
    constexpr int kId = 242;
    int calls = 0;
    FileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZD";
    // Counts its calls and accepts only its own id followed by the four signature bytes.
    info.detectHook = [&calls](InStream& in, int fileType) {
        ++calls;
        char sig[4] = {};
        return fileType == kId && in.readExact(sig, 4) && std::memcmp(sig, "ZZD!", 4) == 0;
    };
    addFileFormat(info);
    // `calls` ends at 1: the ZZD data reaches the hook once, while the PNG is recognised by a
    // built-in test before any added hook runs.
    EXPECT_EQ(detect(Data().text("ZZD!").fill(10).b), kId);
    EXPECT_EQ(detect(kPng), FileType::png);
    EXPECT_EQ(calls, 1);
    // Removed before the next part so that only one hook for this id is registered at a time.
    removeFileFormat(kId);

    // A test that throws ends detection with 0.
    info.detectHook = [](InStream&, int) -> bool { throw std::runtime_error("broken test"); };
    addFileFormat(info);
    EXPECT_EQ(detect(Data().text("ZZD!").fill(10).b), FileType::unknown);
    removeFileFormat(kId);
}

std::filesystem::path testData()
{
    // The environment variable, when set, overrides the directory fixed at build time.
    const char* env = std::getenv("BRIMVALE_TESTDATA");
    return env ? env : BRIMVALE_TESTDATA_DIR;
}

TEST(detectStreamType, SampleSuites)
{
    namespace fs = std::filesystem;
    const fs::path root = testData();
    // Without the data folder the test is skipped rather than failed.
    BRIMVALE_REQUIRE_PEER(fs::is_directory(root), "no test data at " << root);

    // Folders of good files of formats whose every test lives here.
    struct Suite {
        const char* folder;
        const char* extension;
        int fileType;
    };
    const Suite suites[] = {
        {"bmpsuite/g", ".bmp", FileType::bmp},
        {"pngsuite/png", ".png", FileType::png},   // x*.png are corrupt
        {"image-tiff/images/seq", ".tiff", FileType::tiff},   // except BigTIFF
        {"pygif-test-suite", ".gif", FileType::gif},
        {"rust-ico", ".ico", FileType::ico},
        {"handmade/dcx", ".dcx", FileType::dcx},   // except bad_*
    };
    int checked = 0;
    for (const Suite& suite : suites) {
        for (const auto& entry : fs::directory_iterator(root / suite.folder)) {
            const std::string name = entry.path().filename().string();
            // Skips names starting with "x" or "bad_" and any containing "bigtiff"; these filters
            // apply to every suite.
            if (entry.path().extension() != suite.extension || name.rfind("x", 0) == 0 ||
                name.rfind("bad_", 0) == 0 || name.find("bigtiff") != std::string::npos)
                continue;
            SCOPED_TRACE(entry.path().string());
            FileInStream in(entry.path().string());
            EXPECT_EQ(detectStreamType(in), suite.fileType);
            ++checked;
        }
    }
    // A floor on the count keeps a missing or emptied folder from passing silently.
    EXPECT_GT(checked, 200);

    // Whatever the file, detection ends where it started.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        FileInStream in(entry.path().string());
        detectStreamType(in);
        EXPECT_EQ(in.position(), 0) << entry.path();
    }
}

class DetectFileTypeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the writable buffer of the string then
        // holds the created path.
        std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-detect-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // Removes the directory and everything the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Names repeat across cases, so a later case overwrites the file of an earlier one.
    std::string file(const std::string& name, const Bytes& data)
    {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    std::streamsize(data.size()));
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(DetectFileTypeTest, ContentAgainstExtension)
{
    struct Case {
        const char* name;
        Bytes data;
        int verified, unverified;
    };
    // With verification the name and content must agree, or an unknown name must carry a certain
    // signature; without it the content decides. Between icon and cursor, a verified check takes
    // the extension's type.
    const Case cases[] = {
        {"a.png", kPng, FileType::png, FileType::png},
        {"a.jpg", kPng, FileType::unknown, FileType::png},
        // a name the registry does not know takes a certain signature
        {"a.xyz", kPng, FileType::png, FileType::png},
        {"noextension", kPng, FileType::png, FileType::png},
        {"a.xyz", Data().text("P6\n2 1\n255\n").fill(6).b, FileType::pnm, FileType::pnm},
        {"a.pnm", Data().text("P6\n2 1\n255\n").fill(6).b, FileType::pnm, FileType::pnm},
        {"a.pnm", Data().text("P4 9 1\n").fill(2).b, FileType::pnm, FileType::pnm},
        // but not a weak content test: a Targa header is only likely
        {"a.xyz", Data().u8(0).u8(0).u8(2).fill(9).le16(4).le16(4).u8(24).u8(0).fill(48).b, FileType::unknown,
         FileType::tga},
        {"a.xyz", iconDirectory(1), FileType::unknown, FileType::ico},
        {"a.cur", iconDirectory(1), FileType::cur, FileType::ico},   // icons take the extension's word
        {"a.ico", iconDirectory(2), FileType::ico, FileType::cur},
        {"a.nef", sizedTiff(64, 64), FileType::cameraRaw, FileType::cameraRaw},
        {"a.tif", sizedTiff(64, 64), FileType::tiff, FileType::tiff},
        {"a.tif", sizedTiff(64, 64, {{50706, 1, 4, 0x0401}}), FileType::unknown, FileType::cameraRaw},
        {"a.bmp", Data().text("plain text, no picture").b, FileType::unknown, FileType::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name, c.data);
        EXPECT_EQ(detectFileType(path, true), c.verified);
        EXPECT_EQ(detectFileType(path, false), c.unverified);
    }
}

// WBMP has no signature: a file written by our writer is one under its own
// name only, and only when its size matches the header exactly.
TEST_F(DetectFileTypeTest, WbmpByNameAndExactSize)
{
    // 130 is not a multiple of 8, so each row ends in a partial byte.
    Image bmp(130, 20, PixelFormat::bw1);
    bmp.fill(0x5A);
    MemoryOutStream out;
    bool aborting = false;
    ProgressRecord progress;
    // The writer reports failure through this flag.
    progress.aborting = &aborting;
    CodecParams params;
    writeWbmpStream(out, bmp, params, progress);
    ASSERT_FALSE(aborting);
    const Bytes wbmp = out.bytes();
    // One extra byte breaks the exact match between file size and header.
    Bytes longer = wbmp;
    longer.push_back(0);

    EXPECT_EQ(detectFileType(file("a.wbmp", wbmp), true), FileType::wbmp);
    // An upper-case extension still counts, but "c.bin" is not taken as WBMP even with matching
    // bytes.
    EXPECT_EQ(detectFileType(file("b.WBMP", wbmp), false), FileType::wbmp);
    EXPECT_EQ(detectFileType(file("c.bin", wbmp), true), FileType::unknown);
    EXPECT_EQ(detectFileType(file("d.wbmp", longer), true), FileType::unknown);

    // What the info command does with it: the parameters of the picture.
    ImageFile io;
    // With no signature, the type comes from the name and the size from the WBMP header.
    io.readImageParams((m_dir / "a.wbmp").string());
    EXPECT_EQ(io.params().fileType, FileType::wbmp);
    EXPECT_EQ(io.params().width, 130);
    EXPECT_EQ(io.params().height, 20);
}

TEST_F(DetectFileTypeTest, NoFile)
{
    // An empty path, a missing file and a directory named like a PNG all give unknown.
    EXPECT_EQ(detectFileType("", true), FileType::unknown);
    EXPECT_EQ(detectFileType((m_dir / "missing.png").string(), false), FileType::unknown);
    std::filesystem::create_directory(m_dir / "folder.png");
    EXPECT_EQ(detectFileType((m_dir / "folder.png").string(), false), FileType::unknown);
}

TEST_F(DetectFileTypeTest, AddedFormatTakesItsExtensionsWord)
{
    constexpr int kId = 243;
    FileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZE";
    addFileFormat(info);
    // The added format has no detection hook, yet a verified check under its extension returns its
    // id despite PNG content.
    EXPECT_EQ(detectFileType(file("a.zze", kPng), true), kId);
    removeFileFormat(kId);
}

}  // namespace
}  // namespace brimvale
