// DICOM adapter: files that DCMTK's own tools write (from a bitmap, from a
// JPEG, from a data set dump with a window) read as dcmj2pnm renders them,
// parameters-only reads, and damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/image_file.h"
#include "formats/jpeg.h"
#include "formats/pnm.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_DCMTK
#include "formats/dicom.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

constexpr const char* kImg2dcm = "/usr/bin/img2dcm";
constexpr const char* kDump2dcm = "/usr/bin/dump2dcm";
constexpr const char* kDcmj2pnm = "/usr/bin/dcmj2pnm";

// Skips the test through BRIMVALE_REQUIRE_PEER unless all three DCMTK programs are present.
#define REQUIRE_DCMTK_TOOLS()                                                                           \
    BRIMVALE_REQUIRE_PEER(haveProgram(kImg2dcm) && haveProgram(kDump2dcm) && haveProgram(kDcmj2pnm), \
                          "DCMTK tools (dcmtk) not installed")

/// A 16-bit grey data set of 4 x 3 samples 0..4095 (12 bits stored), with
/// `window` ("centre\\width" or empty) and `photometric`, written by dump2dcm.
fs::path makeGrey16(const ScratchDir& dir, const std::string& name, const std::string& window,
                    const std::string& photometric)
{
    // Each value becomes two little-endian bytes; for example, 4095 gives 0xFF then 0x0F. The 12
    // values fill the 4 x 3 frame row by row.
    std::vector<uint8_t> px;
    for (int v : {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 4095})
        px.insert(px.end(), {uint8_t(v), uint8_t(v >> 8)});
    writeBytes(dir / (name + ".raw"), px);
    // Per the DICOM tags, this declares 3 rows and 4 columns, 16 bits allocated, 12 stored, high
    // bit 11, unsigned, one sample per pixel.
    std::string dump =
        "(0008,0016) UI =SecondaryCaptureImageStorage\n"
        "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.1.1]\n"
        "(0028,0002) US 1\n"
        "(0028,0004) CS [" + photometric + "]\n"
        "(0028,0010) US 3\n"
        "(0028,0011) US 4\n"
        "(0028,0100) US 16\n"
        "(0028,0101) US 12\n"
        "(0028,0102) US 11\n"
        "(0028,0103) US 0\n";
    if (!window.empty()) {
        // The window splits at the backslash into centre and width; "500\\400" gives centre 500
        // and width 400.
        const size_t sep = window.find('\\');
        dump += "(0028,1050) DS [" + window.substr(0, sep) + "]\n(0028,1051) DS [" + window.substr(sep + 1) + "]\n";
    }
    // The pixel element is taken from the raw file written above, so that file must exist before
    // dump2dcm runs.
    dump += "(7fe0,0010) OW =" + (dir / (name + ".raw")).string() + "\n";
    writeBytes(dir / (name + ".dump"), std::vector<uint8_t>(dump.begin(), dump.end()));
    const fs::path out = dir / (name + ".dcm");
    // A failed dump2dcm run records a test failure, but the path is still returned.
    EXPECT_TRUE(run(std::string(kDump2dcm) + " -q +te " + quoted(dir / (name + ".dump")) + " " + quoted(out)));
    return out;
}

/// A colour file made by img2dcm from our pattern, as a bitmap or a JPEG.
fs::path makeFromPicture(const ScratchDir& dir, const std::string& name, bool jpeg, int w, int h)
{
    Image pattern;
    makePattern(pattern, w, h);
    CodecParams params;
    const fs::path in = dir / (name + (jpeg ? ".jpg" : ".bmp"));
    // The pattern is written by the project's own BMP or JPEG writer, and img2dcm then wraps that
    // file.
    writeBytes(in, jpeg ? writeChecked(writeJpegStream, pattern, params) : writeChecked(writeBmpStream, pattern, params));
    const fs::path out = dir / (name + ".dcm");
    EXPECT_TRUE(run(std::string(kImg2dcm) + " -q -i " + (jpeg ? "JPEG " : "BMP ") + quoted(in) + " " + quoted(out)));
    return out;
}

TEST(DicomRegistry, ReadableOnlyWhenTheReaderIsBuilt)
{
    const FileFormatInfo* e = findFileFormat(FileType::dicom);
    ASSERT_NE(e, nullptr);
#ifdef BRIMVALE_HAVE_DCMTK
    // The upper-case extension checks that recognition of the name ignores case.
    EXPECT_TRUE(isReadableFile("scan.DCM"));
#else
    EXPECT_FALSE(e->readHook);
#endif
    // No DICOM writer exists, whether or not the reader is built.
    EXPECT_FALSE(isWritableFile("scan.dcm"));
}

#ifdef BRIMVALE_HAVE_DCMTK

/// dcmj2pnm's rendering (PGM or PPM) of `file` with `options`.
bool peerRender(const ScratchDir& dir, const fs::path& file, const std::string& options, Decoded& out)
{
    const fs::path pnm = dir / "peer.pnm";
    // Removing the earlier output first ensures that a stale peer.pnm is never read as this file's
    // rendering.
    fs::remove(pnm);
    if (!run(std::string(kDcmj2pnm) + " -q " + options + " " + quoted(file) + " " + quoted(pnm)))
        return false;
    // dcmj2pnm writes PGM for grey and PPM for colour, and the PNM reader accepts either.
    decodeInto(out, readPnmStream, readBytes(pnm));
    return !out.aborting;
}

TEST(DicomRead, RendersAsDcmj2pnm)
{
    REQUIRE_DCMTK_TOOLS();
    ScratchDir dir;
    struct Case {
        const char* what;
        fs::path file;
        const char* peerOptions;   // the window our reader picks
        int samples;
    };
    // The peer options select the window the reader uses: +Wi 1 is the first stored window, and
    // +Wm is min-max windowing when none is stored. Colour files need no option.
    const Case cases[] = {
        {"grey with a window", makeGrey16(dir, "win", "500\\400", "MONOCHROME2"), "+Wi 1", 1},
        {"grey without a window", makeGrey16(dir, "range", "", "MONOCHROME2"), "+Wm", 1},
        {"inverted grey with a window", makeGrey16(dir, "inv", "500\\400", "MONOCHROME1"), "+Wi 1", 1},
        {"colour bitmap", makeFromPicture(dir, "rgb", false, 37, 21), "", 3},
        {"JPEG compressed", makeFromPicture(dir, "jpeg", true, 40, 24), "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded peer;
        ASSERT_TRUE(peerRender(dir, c.file, c.peerOptions, peer));
        const std::vector<uint8_t> bytes = readBytes(c.file);

        Decoded info;
        // A parameters-only read must report size and samples per pixel while leaving the bitmap
        // empty.
        decodeInto(info, readDicomStream, bytes, true);
        ASSERT_FALSE(info.aborting) << info.status.reason;
        EXPECT_EQ(info.params.width, peer.bmp.width());
        EXPECT_EQ(info.params.height, peer.bmp.height());
        EXPECT_EQ(info.params.samplesPerPixel, c.samples);
        EXPECT_TRUE(info.bmp.empty());

        Decoded got;
        decodeInto(got, readDicomStream, bytes);
        ASSERT_FALSE(got.aborting) << got.status.reason;
        // Grey data also comes out as 24-bit RGB at 8 bits per sample, which lets PGM and PPM peer
        // output be compared as RGB bytes.
        EXPECT_EQ(got.bmp.pixelFormat(), PixelFormat::rgb24);
        EXPECT_EQ(got.params.bitsPerSample, 8);
        // A maximum difference of 0 means an exact match, including windowing and the MONOCHROME1
        // inversion.
        EXPECT_EQ(maxDifference(rgbBytes(got.bmp), rgbBytes(peer.bmp)), 0);
    }
}

TEST(DicomRead, WindowMapsTheStoredValues)
{
    REQUIRE_DCMTK_TOOLS();
    ScratchDir dir;
    // Centre 500, width 400: 300 and below black, 700 and above white.
    Decoded got;
    decodeInto(got, readDicomStream, readBytes(makeGrey16(dir, "w", "500\\400", "MONOCHROME2")));
    ASSERT_FALSE(got.aborting) << got.status.reason;
    const std::vector<uint8_t> px = rgbBytes(got.bmp);
    // rgbBytes holds three bytes per pixel, so pixel i starts at byte 3*i. Pixel 3 holds 300, the
    // lower edge of the window.
    EXPECT_EQ(px[3 * 3], 0);      // 300
    EXPECT_EQ(px[3 * 5], 127);    // 500
    EXPECT_EQ(px[3 * 7], 255);    // 700
    // 4095 lies far above the window's upper edge and clamps to white.
    EXPECT_EQ(px[3 * 11], 255);   // 4095
}

TEST(DicomRead, ThroughTheFileLoader)
{
    REQUIRE_DCMTK_TOOLS();
    ScratchDir dir;
    const fs::path file = makeFromPicture(dir, "scan", false, 30, 20);
    EXPECT_EQ(detectFileType(file.string(), true), FileType::dicom);
    // The .bin copy checks that detection works from the content, not the extension.
    fs::copy_file(file, dir / "scan.bin");
    EXPECT_EQ(detectFileType((dir / "scan.bin").string(), true), FileType::dicom);   // the prefix is certain
    ImageFile io;
    // The parameters are read first and then the full image, both through the loader's own type
    // detection.
    io.readImageParams(file.string());
    EXPECT_EQ(io.params().fileType, FileType::dicom) << io.status().reason;
    io.loadImage(file.string());
    ASSERT_FALSE(io.aborting) << io.status().reason;
    EXPECT_EQ(io.bitmap()->width(), 30);
    EXPECT_EQ(io.bitmap()->height(), 20);
}

TEST(DicomRead, DamagedDataFailsCleanly)
{
    REQUIRE_DCMTK_TOOLS();
    ScratchDir dir;
    const std::vector<uint8_t> grey = readBytes(makeGrey16(dir, "g", "500\\400", "MONOCHROME2"));
    const std::vector<uint8_t> jpeg = readBytes(makeFromPicture(dir, "j", true, 40, 24));
    std::vector<uint8_t> noise(600);
    // Multiplying by a large odd constant and shifting gives varied bytes that are the same on
    // every run.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 11);
    // The DICOM prefix sits after a 128-byte preamble, so the noise starts like a DICOM file but
    // carries no valid data set.
    std::memcpy(noise.data() + 128, "DICM", 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // 132 is the 128-byte preamble plus the 4-byte prefix, so "preamble only" stops just before
    // the first element.
    const Case cases[] = {
        {"empty", {}},
        {"preamble only", cut(grey, 132)},
        {"pixel data cut", cut(grey, grey.size() - 5)},
        {"JPEG frame cut", cut(jpeg, jpeg.size() - 200)},
        {"noise after the prefix", noise},
    };
    for (const Case& c : cases) {
        Decoded d;
        decodeInto(d, readDicomStream, c.bytes);
        // Every damaged input must set the abort flag and give a reason, not succeed or crash.
        EXPECT_TRUE(d.aborting) << c.what;
        EXPECT_FALSE(d.status.reason.empty()) << c.what;
    }
}

TEST(DicomRead, RespectsThePixelLimit)
{
    REQUIRE_DCMTK_TOOLS();
    ScratchDir dir;
    const std::vector<uint8_t> file = readBytes(makeFromPicture(dir, "big", false, 20, 20));
    const uint64_t old = Image::pixelLimit();
    // A 20 x 20 picture has 400 pixels, over the limit of 100, so even a parameters-only read must
    // fail with tooLarge.
    Image::setPixelLimit(100);
    Decoded d;
    decodeInto(d, readDicomStream, file, true);
    // The limit is restored right after the read, before the expectations run, so later tests see
    // the original value.
    Image::setPixelLimit(old);
    EXPECT_TRUE(d.aborting);
    EXPECT_EQ(d.status.error, IoError::tooLarge);
}

#endif  // BRIMVALE_HAVE_DCMTK

}  // namespace
}  // namespace brimvale
