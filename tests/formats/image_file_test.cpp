/*
 * Tests ImageFile end to end through real files in a temporary folder made for each test. The
 * fixture counts finish callbacks and keeps the last progress value, and helpers build BMP and
 * icon bytes in memory, write them to disk and read the results back. The reading tests cover
 * header-only reads, loading by extension, resolution defaulting, the afterLoad hook and formats
 * added through addFileFormat. The writing tests check that failed, thrown or cancelled saves
 * leave an existing file untouched with nothing beside it, and that replacing a file keeps its
 * mode and symlinks. Failures show through the aborting flag, or as std::runtime_error when the
 * file itself cannot be opened or created.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/image_file.h"
#include "formats/registry.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Stores v as two little-endian bytes; bits above 0xFFFF are dropped.
void put16(Bytes& b, unsigned v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
void put32(Bytes& b, uint32_t v) { put16(b, v & 0xFFFF); put16(b, v >> 16); }

/// A 24-bit BMP; pixel (x, y) is blue x * 40, green y * 40, red 200.
Bytes bmp24(int w, int h, uint32_t ppmX, uint32_t ppmY)
{
    // BMP rows are padded to a multiple of 4 bytes: for w = 2 the 6 bytes round up to 8, and for w
    // = 3 the 9 bytes round up to 12.
    const uint32_t rowBytes = (uint32_t(w) * 3 + 3) & ~3u;
    const uint32_t dataSize = rowBytes * uint32_t(h);
    Bytes b = {'B', 'M'};
    // The file size is the 14-byte file header plus the 40-byte info header (54 in all) plus the
    // pixel data.
    put32(b, 54 + dataSize);
    put32(b, 0);
    put32(b, 54);          // data offset
    put32(b, 40);          // info header size
    put32(b, uint32_t(w));
    put32(b, uint32_t(h)); // bottom-up rows
    put16(b, 1);           // planes
    put16(b, 24);
    put32(b, 0);           // no compression
    put32(b, dataSize);
    put32(b, ppmX);        // pixels per metre
    put32(b, ppmY);
    put32(b, 0);
    put32(b, 0);
    // Rows are written bottom-up, so the first row written is y = h - 1, yet each colour still
    // follows the top-down y of the doc comment.
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            // Pixel bytes go blue, green, red, and each wraps at 256, so x = 7 gives 280, stored
            // as 24.
            b.push_back(uint8_t(x * 40));
            b.push_back(uint8_t(y * 40));
            b.push_back(200);
        }
        // Zero padding fills each row up to rowBytes; none is added when w * 3 is already a
        // multiple of 4.
        b.resize(b.size() + rowBytes - uint32_t(w) * 3, 0);
    }
    return b;
}

// Fixed file bytes that the extension test stores under a .jpg name.
const Bytes kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
    0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
    0x00, 0x03, 0x01, 0x01, 0x00, 0xC9, 0xFE, 0x92, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
    0x44, 0xAE, 0x42, 0x60, 0x82,
};

// Gives each pixel a value known from its position: byte 0 is 10x, byte 1 is 50 + 10y and byte 2
// is 99, so (2, 1) holds 20, 60, 99. An ASSERT in a void helper returns only from the helper.
void fillPicture(Image& bmp, int w, int h)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bmp.row(y) + 3 * x;
            p[0] = uint8_t(10 * x);
            p[1] = uint8_t(50 + 10 * y);
            p[2] = 99;
        }
}

class ImageFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable (data()
        // is, since C++17) and must end in exactly those six characters.
        std::string pattern = (fs::temp_directory_path() / "brimvale-picio-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Counting finishes and keeping the last percentage lets tests check that every load or
        // save reports, including the failed ones.
        m_io.onFinishWork = [this] { ++m_finished; };
        m_io.onProgress = [this](int p) { m_lastProgress = p; };
    }
    // Removes the folder with everything left in it, including any stray temporary file from a
    // save.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    // The ofstream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before its path is returned.
    std::string file(const std::string& name, const Bytes& data) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path(name);
    }
    static std::string contents(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// Every name in the test folder (temporary files included).
    std::vector<std::string> folder() const
    {
        // Names are sorted so a test can compare them with an exact list; a save that leaves a
        // temporary file behind shows up as an extra name.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
    ImageFile m_io;
    int m_finished = 0;
    int m_lastProgress = -1;
};

// ---- parameters record ---------------------------------------------------------------

TEST(CodecParams, ResetAndClear)
{
    // A fresh record holds one 64 x 64 icon size at 8 bits with the second slot zeroed, and a
    // Targa date taken from the clock, allowed 5 seconds of drift.
    CodecParams p;
    EXPECT_EQ(p.icoSizes[0], (std::array<int, 2>{64, 64}));
    EXPECT_EQ(p.icoSizes[1], (std::array<int, 2>{0, 0}));
    EXPECT_EQ(p.icoBitCounts[0], 8);
    EXPECT_EQ(p.icoBitCounts[1], 0);
    EXPECT_LE(std::abs(double(std::time(nullptr) - p.tgaDate)), 5.0);

    p.jpegQuality = 20;
    p.gifVersion = "GIF87a";
    p.icoSizes[0] = {16, 16};
    p.icoSizes[1] = {32, 32};
    p.comments = {"hello"};
    p.jpegMarkers.push_back({0xE1, {1, 2, 3}});
    p.hasExif = true;
    p.setDpi(72);

    p.clearMetadata();   // options stay, metadata goes
    EXPECT_EQ(p.jpegQuality, 20);
    EXPECT_EQ(p.icoSizes[1], (std::array<int, 2>{32, 32}));
    EXPECT_TRUE(p.comments.empty());
    EXPECT_TRUE(p.jpegMarkers.empty());
    EXPECT_FALSE(p.hasExif);

    p.comments = {"again"};
    // resetToDefaults restores the options, drops metadata, takes the new picture size and puts
    // both the integer and the floating resolution back to kDefaultDpi.
    p.resetToDefaults(320, 200);
    EXPECT_EQ(p.jpegQuality, 80);
    EXPECT_EQ(p.gifVersion, "GIF89a");
    EXPECT_EQ(p.icoSizes[0], (std::array<int, 2>{64, 64}));
    EXPECT_EQ(p.icoSizes[1], (std::array<int, 2>{0, 0}));
    EXPECT_TRUE(p.comments.empty());
    EXPECT_EQ(p.dpiX, kDefaultDpi);
    EXPECT_EQ(p.dpiYf, double(kDefaultDpi));
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 200);
}

TEST(CodecParams, IndexAndCountReachEveryFormat)
{
    ImageFile io;
    // One call sets the general index and every per-format index, so the caller need not know
    // which reader will run; setImageCount fills the general, TIFF and GIF counts the same way.
    io.setImageIndex(3);
    const CodecParams& p = io.params();
    EXPECT_EQ(p.imageIndex, 3);
    EXPECT_EQ(p.tiffImageIndex, 3);
    EXPECT_EQ(p.gifImageIndex, 3);
    EXPECT_EQ(p.dcxImageIndex, 3);
    EXPECT_EQ(p.icoImageIndex, 3);
    EXPECT_EQ(p.curImageIndex, 3);
    io.setImageCount(7);
    EXPECT_EQ(p.imageCount, 7);
    EXPECT_EQ(p.tiffImageCount, 7);
    EXPECT_EQ(p.gifImageCount, 7);
    // The DPI setters keep the integer and floating fields in step: an X of 150 reads back as
    // dpiXf 150.0.
    io.setDpiX(150);
    io.setDpiY(75);
    EXPECT_EQ(p.dpiXf, 150.0);
    EXPECT_EQ(p.dpiY, 75);
}

// ---- reading -------------------------------------------------------------------------

TEST_F(ImageFileTest, LoadedResolutionDefaults)
{
    struct Case {
        const char* name;
        uint32_t ppmX, ppmY;
        int dpiX, dpiY;
    };
    // BMP stores pixels per metre: 3937 is 100 dpi and 7874 is 200. A value of 0 means none, and
    // anything below 2 dpi is also replaced with 300.
    const Case cases[] = {
        {"no resolution", 0, 0, 300, 300},
        {"1 dpi is replaced too", 50, 50, 300, 300},   // 50 px/m = 1.27 dpi, below 2
        {"kept", 3937, 7874, 100, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = file("a.bmp", bmp24(2, 3, c.ppmX, c.ppmY));
        m_io.loadImage(name);
        EXPECT_FALSE(m_io.aborting);
        EXPECT_EQ(m_io.params().dpiX, c.dpiX);
        EXPECT_EQ(m_io.params().dpiY, c.dpiY);
        EXPECT_EQ(m_io.params().fileType, FileType::bmp);
        EXPECT_EQ(m_io.params().fileName, name);
        ASSERT_EQ(m_io.bitmap()->width(), 2);
        ASSERT_EQ(m_io.bitmap()->height(), 3);
        // By the bmp24 formula pixel (1, 2) holds 40, 80, 200, which also checks that the
        // bottom-up row order was undone.
        EXPECT_EQ(m_io.bitmap()->pixelRGB(1, 2), (Rgb{40, 80, 200}));
    }
    // Each of the three loads finished once, and each success reported 100 last.
    EXPECT_EQ(m_finished, 3);
    EXPECT_EQ(m_lastProgress, 100);
}

TEST_F(ImageFileTest, ReadParamsLeavesThePictureAlone)
{
    fillPicture(*m_io.bitmap(), 5, 4);
    // Only the header fields are filled: the 5 x 4 picture already held survives, and the finish
    // callback still fires once.
    m_io.readImageParams(file("a.bmp", bmp24(7, 6, 3937, 3937)));
    EXPECT_EQ(m_io.params().fileType, FileType::bmp);
    EXPECT_EQ(m_io.params().width, 7);
    EXPECT_EQ(m_io.params().height, 6);
    EXPECT_EQ(m_io.params().dpiX, 100);
    EXPECT_EQ(m_io.bitmap()->width(), 5);
    EXPECT_EQ(m_finished, 1);
}

TEST_F(ImageFileTest, ExtensionThatLiesAboutTheContent)
{
    const std::string name = file("a.jpg", kPng);
    m_io.params().width = 77;
    m_io.params().height = 55;
    // When the file is not recognised, the caller's 77 x 55 stays in place rather than being
    // zeroed.
    m_io.readImageParams(name);
    EXPECT_EQ(m_io.params().fileType, FileType::unknown);
    EXPECT_EQ(m_io.params().width, 77);
    EXPECT_EQ(m_io.params().height, 55);

    // Loading goes by the extension alone: the JPEG reader gets a PNG and fails.
    EXPECT_NO_THROW(m_io.loadImage(name));
    // loadImage reports a reader failure through aborting rather than by throwing.
    EXPECT_TRUE(m_io.aborting);
}

TEST_F(ImageFileTest, UnopenableFile)
{
    const std::string name = path("missing/a.bmp");
    EXPECT_NO_THROW(m_io.readImageParams(name));
    EXPECT_EQ(m_io.params().fileType, FileType::unknown);
    // Naming the type does not help: with no file the type stays unknown and nothing is thrown.
    EXPECT_NO_THROW(m_io.readImageParamsAs(name, FileType::bmp));
    EXPECT_EQ(m_io.params().fileType, FileType::unknown);
    // Unlike reading parameters, loading an unopenable file throws and also sets aborting.
    EXPECT_THROW(m_io.loadImage(name), std::runtime_error);
    EXPECT_TRUE(m_io.aborting);
}

TEST_F(ImageFileTest, LoadWithoutReader)
{
    const std::string existing = file("a.ps", Bytes(20, 'x'));
    // None of these names has a reader: an empty name, a .ps file with content, an unknown
    // extension, and URLs, where an upper-case scheme is refused like a lower-case one.
    std::vector<std::string> names = {std::string(), existing, path("a.xyz"),
                                      std::string("http://example.com/a.bmp"),
                                      std::string("FTP://example.com/a.bmp")};
    // Videos are refused by name only when this build has no video reader; with
    // one, content that is no video fails in the reader.
    names.push_back(builtinReader(FileType::avi) ? file("a.avi", Bytes(64, 'x')) : path("a.avi"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // aborting carries over between calls, so it is cleared first to see that this load set
        // it.
        m_io.aborting = false;
        EXPECT_NO_THROW(m_io.loadImage(name));
        EXPECT_TRUE(m_io.aborting);
    }
    EXPECT_EQ(m_finished, int(names.size()));

    ImageFile detached;
    // With no bitmap attached there is nothing to decode into, so even a valid BMP aborts.
    detached.attachBitmap(nullptr);
    detached.loadImage(file("b.bmp", bmp24(2, 2, 0, 0)));
    EXPECT_TRUE(detached.aborting);
}

TEST_F(ImageFileTest, AfterLoadSeesTheReadPictureBeforeTheFinish)
{
    int finishedBefore = -1;
    // afterLoad runs after the reader and the resolution default but before onFinishWork; the 1 x
    // 1 picture it allocates replaces the one that was read.
    m_io.afterLoad = [&](Image& bmp, CodecParams& params) {
        finishedBefore = m_finished;
        EXPECT_EQ(bmp.width(), 3);
        EXPECT_EQ(params.dpiX, kDefaultDpi);   // a missing resolution is already defaulted
        bmp.allocate(1, 1, PixelFormat::rgb24);
    };
    m_io.loadImage(file("a.bmp", bmp24(3, 2, 0, 0)));
    ASSERT_FALSE(m_io.aborting);
    EXPECT_EQ(finishedBefore, 0);
    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(m_io.bitmap()->width(), 1);   // its change is what the caller gets
    EXPECT_EQ(m_io.params().fileType, FileType::bmp);
}

TEST_F(ImageFileTest, AddedFormatReader)
{
    constexpr int kId = 244;
    FileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZR";
    // The hook throws on a first byte of 'X'; otherwise it makes a 1 x 1 picture and sets the
    // resolution to 0 so the defaulting afterwards can be seen.
    info.readHook = [](InStream& in, Image& bmp, CodecParams& params, bool, ProgressRecord&) {
        if (in.u8() == 'X')
            throw std::runtime_error("bad data");
        bmp.allocate(1, 1, PixelFormat::rgb24);
        params.setDpi(0);
    };
    // The fixture's existing m_io picks up the new format, so formats are looked up at load time;
    // removeFileFormat at the end takes it away again.
    addFileFormat(info);
    const std::string good = file("a.zzr", Bytes{'G'});
    m_io.loadImage(good);
    EXPECT_FALSE(m_io.aborting);
    EXPECT_EQ(m_io.params().fileType, kId);
    EXPECT_EQ(m_io.params().fileName, good);
    // The 0 dpi from the hook is replaced by kDefaultDpi, as it is for built-in readers.
    EXPECT_EQ(m_io.params().dpiX, kDefaultDpi);
    // loadImage catches the hook's exception and turns it into aborting.
    EXPECT_NO_THROW(m_io.loadImage(file("b.zzr", Bytes{'X'})));
    EXPECT_TRUE(m_io.aborting);
    removeFileFormat(kId);
}

// ---- writing -------------------------------------------------------------------------

TEST_F(ImageFileTest, SaveAndLoadBack)
{
    fillPicture(*m_io.bitmap(), 3, 2);
    m_io.params().setDpi(150);
    // The upper-case extension still selects the BMP writer, and the name is stored exactly as
    // given.
    const std::string name = path("out.BMP");
    m_io.saveImage(name);
    ASSERT_FALSE(m_io.aborting);
    EXPECT_EQ(m_io.params().fileName, name);
    EXPECT_EQ(m_io.params().fileType, FileType::bmp);
    EXPECT_EQ(folder(), std::vector<std::string>{"out.BMP"});

    ImageFile reader;
    reader.loadImage(name);
    ASSERT_FALSE(reader.aborting);
    ASSERT_EQ(reader.bitmap()->width(), 3);
    // Pixel (2, 1) of fillPicture is 20, 60, 99, and 150 dpi survives the round trip through the
    // pixels-per-metre field.
    EXPECT_EQ(reader.bitmap()->pixelRGB(2, 1), (Rgb{20, 60, 99}));
    EXPECT_EQ(reader.params().dpiX, 150);
}

TEST_F(ImageFileTest, SaveWithoutWriterWritesNothing)
{
    fillPicture(*m_io.bitmap(), 2, 2);
    // ".pix" and ".xif" are registry extensions (Targa, TIFF) but not writer ones.
    for (const char* name : {"a.pix", "a.xif", "a.xyz", "a.cur", "noextension", "a.avi"}) {
        SCOPED_TRACE(name);
        m_io.aborting = false;
        // Each name lacks a writer, so aborting is set and nothing is created, as the empty-folder
        // check below confirms.
        m_io.saveImage(path(name));
        EXPECT_TRUE(m_io.aborting);
    }
    m_io.aborting = false;
    m_io.saveImage("");
    EXPECT_TRUE(m_io.aborting);
    EXPECT_TRUE(folder().empty());
}

TEST_F(ImageFileTest, FailedSaveKeepsTheOldFile)
{
    constexpr int kId = 245;
    FileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZW";
    // Writes part of its data, then gives up, or throws.
    info.writeHook = [](OutStream& out, Image&, CodecParams& params, ProgressRecord& progress) {
        // 1000 bytes reach the stream before the failure, so any save that wrote straight into the
        // target would leave them there.
        const std::string half(1000, 'n');
        out.write(half.data(), half.size());
        // jpegQuality only selects the failure mode: 13 throws, and any other value aborts through
        // the progress record.
        if (params.jpegQuality == 13)
            throw std::runtime_error("writer broke");
        progress.abort();
    };
    addFileFormat(info);
    fillPicture(*m_io.bitmap(), 2, 2);
    const std::string target = file("old.zzw", Bytes{'o', 'l', 'd'});

    // The failed replace leaves the old contents and no partial or temporary file beside them.
    m_io.saveImage(target);
    EXPECT_TRUE(m_io.aborting);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(folder(), std::vector<std::string>{"old.zzw"});

    m_io.params().jpegQuality = 13;
    // A throwing writer's exception passes out of saveImage after the same clean-up, with aborting
    // set.
    EXPECT_THROW(m_io.saveImage(target), std::runtime_error);
    EXPECT_TRUE(m_io.aborting);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(folder(), std::vector<std::string>{"old.zzw"});

    // A failed save of a new name leaves no file at all.
    m_io.params().jpegQuality = 80;
    m_io.saveImage(path("new.zzw"));
    EXPECT_TRUE(m_io.aborting);
    EXPECT_EQ(folder(), std::vector<std::string>{"old.zzw"});
    removeFileFormat(kId);
}

TEST_F(ImageFileTest, CancelledSaveKeepsTheOldFile)
{
    // 64 rows give the BMP writer enough progress steps for the hook to see a value between 50 and
    // 99.
    fillPicture(*m_io.bitmap(), 4, 64);
    const std::string target = file("old.bmp", Bytes{'o', 'l', 'd'});
    m_io.onProgress = [this](int percent) {
        if (percent >= 50 && percent < 100)
            m_io.aborting = true;
    };
    m_io.saveImage(target);
    EXPECT_TRUE(m_io.aborting);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(folder(), std::vector<std::string>{"old.bmp"});
}

TEST_F(ImageFileTest, UncreatableFileRaises)
{
    fillPicture(*m_io.bitmap(), 2, 2);
    // A missing parent folder means the output cannot be created, which is reported as an
    // exception plus aborting.
    EXPECT_THROW(m_io.saveImage(path("no/such/folder/a.bmp")), std::runtime_error);
    EXPECT_TRUE(m_io.aborting);
    // A directory named like the target cannot be replaced; it stays as it was and nothing is
    // added next to it.
    fs::create_directory(m_dir / "folder.bmp");
    EXPECT_THROW(m_io.saveImage(path("folder.bmp")), std::runtime_error);
    EXPECT_TRUE(m_io.aborting);
    EXPECT_EQ(folder(), std::vector<std::string>{"folder.bmp"});
}

TEST_F(ImageFileTest, ReplacingKeepsModeAndFollowsLinks)
{
    fillPicture(*m_io.bitmap(), 2, 2);
    const std::string target = file("real.bmp", Bytes{'o', 'l', 'd'});
    // Mode 0640 differs from default permissions, so the check below shows the replacement kept
    // it.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    fs::create_symlink("real.bmp", m_dir / "link.bmp");

    // Saving through the link writes the real file: the link stays a link, real.bmp starts with
    // the BMP signature and keeps its mode.
    m_io.saveImage(path("link.bmp"));
    ASSERT_FALSE(m_io.aborting);
    EXPECT_TRUE(fs::is_symlink(m_dir / "link.bmp"));
    EXPECT_EQ(contents(target).substr(0, 2), "BM");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder(), (std::vector<std::string>{"link.bmp", "real.bmp"}));
}

// ---- frame counter -------------------------------------------------------------------

TEST_F(ImageFileTest, IconFrameCount)
{
    Bytes ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 2);
    for (int i = 0; i < 2; ++i) {   // two 16 x 16 entries sharing one data block
        // Each entry is width 16, height 16, colour count 0, reserved 0, 1 plane, 32 bits, 40 data
        // bytes at offset 38. The 6-byte header plus two 16-byte entries end at 38, so both
        // entries point at the block appended below.
        ico.insert(ico.end(), {16, 16, 0, 0});
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, 40);
        put32(ico, 38);
    }
    ico.resize(ico.size() + 40, 0);
    EXPECT_EQ(imageCountOfFile(file("a.ico", ico)), 2);
    // A missing file and a file that is not an icon both count as 0 frames.
    EXPECT_EQ(imageCountOfFile(path("missing.ico")), 0);
    EXPECT_EQ(imageCountOfFile(file("a.bmp", bmp24(1, 1, 0, 0))), 0);
}

}  // namespace
}  // namespace brimvale
