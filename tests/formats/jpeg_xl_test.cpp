// JPEG XL through libjxl, against cjxl and djxl: our files decode with djxl
// to what we wrote (lossless: exactly), cjxl's files read to djxl's pixels, a
// JPEG recompressed without loss gives its very bytes back, metadata boxes
// round-trip, damaged files give a reason.
#include <gtest/gtest.h>

#include "formats/jpeg.h"
#include "formats/newer_format_support.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

#ifdef BRIMVALE_HAVE_JXL

// Guards a test on both cjxl and djxl being present, passing BRIMVALE_REQUIRE_PEER the note to
// report when either is missing.
#define REQUIRE_JXL_TOOLS() BRIMVALE_REQUIRE_PEER(haveProgram("cjxl") && haveProgram("djxl"), "cjxl / djxl not installed")

// Runs djxl through the fixed names peer-in.jxl and peer-out.png in the scratch folder, so each
// call overwrites the last; an empty Rgba means djxl failed, and expectPeerAndOursAgree stops on
// that.
Rgba djxl(const ScratchDir& dir, const std::vector<uint8_t>& file)
{
    return peerDecoded(dir, file, "jxl", "djxl");
}

TEST(JpegXl, OurFilesDecodeWithDjxlToWhatWasWritten)
{
    REQUIRE_JXL_TOOLS();
    ScratchDir dir;
    Image rgb, rgba, grey;
    makePattern(rgb, 37, 21);
    makeAlphaPattern(rgba, 29, 19);
    makePattern(grey, 24, 16);
    grey.setPixelFormat(PixelFormat::grey8);
    // One write setting and its check: mean is read only when lossless is false, where it bounds
    // djxl's mean colour error over pixels opaque in both.
    struct Case {
        const char* name;
        Image* picture;
        bool lossless;
        double distance;
        double mean;   // lossy: mean colour difference to the picture written
    } const cases[] = {
        {"lossless colour", &rgb, true, 0, 0},   {"lossless alpha", &rgba, true, 0, 0},
        {"lossless grey", &grey, true, 0, 0},    {"distance 1", &rgb, false, 1.0, 6},
        {"lossy alpha", &rgba, false, 0.5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        params.jxlLossless = c.lossless;
        params.jxlDistance = c.distance;
        const std::vector<uint8_t> file = writeChecked(writeJpegXlStream, *c.picture, params);
        EXPECT_EQ(detectBytes(file), FileType::jpegXl);
        Decoded ours;
        // Asks our reader for the file's own pixel layout, which the grey case below relies on to
        // see grey8 come back.
        ours.params.nativePixelFormat = true;
        // Lossless files must decode identically in djxl and ours (tolerance 0); lossy ones may
        // differ from djxl by at most 1 in any channel of a pixel not fully transparent in both.
        ASSERT_NO_FATAL_FAILURE(expectPeerAndOursAgree(readJpegXlStream, file, djxl(dir, file), *c.picture, c.lossless,
                                                       c.mean, c.lossless ? 0 : 1, ours));
        if (c.picture == &grey)
            EXPECT_EQ(ours.bmp.pixelFormat(), PixelFormat::grey8);
    }
}

TEST(JpegXl, PeerEncodedFilesReadToDjxlsPixels)
{
    REQUIRE_JXL_TOOLS();
    ScratchDir dir;
    Image rgba;
    makeAlphaPattern(rgba, 41, 23);
    writePngFile(dir / "in.png", rgba);
    // Lossless, distance 1, and a quality setting at lower effort, so three encoder settings are
    // read back.
    const char* const options[] = {"-d 0", "-d 1", "-q 50 -e 3"};
    for (const char* o : options) {
        SCOPED_TRACE(o);
        ASSERT_TRUE(run(std::string("cjxl ") + o + " " + quoted(dir / "in.png") + " " + quoted(dir / "p.jxl") +
                        " >/dev/null 2>&1"));
        const std::vector<uint8_t> file = readBytes(dir / "p.jxl");
        EXPECT_EQ(detectBytes(file), FileType::jpegXl);
        Decoded ours;
        decodeInto(ours, readJpegXlStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(ours.params.width, 41);
        EXPECT_EQ(ours.params.imageCount, 1);
        // Every setting must read to within 1 of djxl's pixels; only the -d 0 file is also held
        // exactly to the source picture.
        EXPECT_LE(worstDifference(toRgba(ours.bmp), djxl(dir, file)), 1);
        if (std::string(o) == "-d 0")
            EXPECT_TRUE(samePixels(toRgba(ours.bmp), toRgba(rgba)));
    }
}

TEST(JpegXl, RecompressedJpegGivesItsBytesBack)
{
    REQUIRE_JXL_TOOLS();
    ScratchDir dir;
    Image rgb;
    makePattern(rgb, 200, 150);
    CodecParams jpegParams;
    jpegParams.jpegQuality = 85;
    const std::vector<uint8_t> jpeg = writeChecked(writeJpegStream, rgb, jpegParams);
    MemoryOutStream out;
    Progress p;
    CodecParams params;
    ASSERT_TRUE(recompressJpegAsJpegXl(out, jpeg.data(), jpeg.size(), params, p.record));
    ASSERT_FALSE(p.aborting);
    EXPECT_EQ(detectBytes(out.bytes()), FileType::jpegXl);
    // Recompression must pay off: the JPEG XL file is smaller than the JPEG it holds.
    EXPECT_LT(out.bytes().size(), jpeg.size());
    writeBytes(dir / "r.jxl", out.bytes());
    // Given a .jpg output, djxl rebuilds the stored JPEG rather than decoding pixels, so the
    // byte-for-byte match below shows the reconstruction data was kept.
    ASSERT_TRUE(run("djxl " + quoted(dir / "r.jxl") + " " + quoted(dir / "back.jpg") + " >/dev/null 2>&1"));
    EXPECT_EQ(readBytes(dir / "back.jpg"), jpeg);

    // What is not a JPEG is refused without a word: the caller encodes pixels.
    const std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0, 0, 0, 0};
    MemoryOutStream none;
    Progress q;
    EXPECT_FALSE(recompressJpegAsJpegXl(none, png.data(), png.size(), params, q.record));
    // No abort flag and no output: the false return alone carries the refusal.
    EXPECT_FALSE(q.aborting);
    EXPECT_TRUE(none.bytes().empty());
}

TEST(JpegXl, MetadataBoxesRoundTrip)
{
    Image rgb;
    makePattern(rgb, 16, 16);
    CodecParams params;
    params.jxlLossless = true;
    // A little-endian TIFF header whose first directory, at offset 8, has no entries.
    const std::vector<uint8_t> exif{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
    params.metadata.exif = exif;
    params.metadata.xmp = {'<', 'x', '/', '>'};
    const std::vector<uint8_t> file = writeChecked(writeJpegXlStream, rgb, params);
    Decoded ours;
    decodeInto(ours, readJpegXlStream, file, true);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    EXPECT_EQ(ours.params.metadata.exif, exif);
    EXPECT_EQ(ours.params.metadata.xmp, params.metadata.xmp);
    EXPECT_TRUE(ours.params.metadata.icc.empty());   // sRGB needs no profile
    // With no orientation entry in that Exif block, the reader reports 1, the upright orientation.
    EXPECT_EQ(ours.params.metadata.orientation, 1);
}

TEST(JpegXl, DamagedFilesGiveAReason)
{
    Image rgb;
    makePattern(rgb, 64, 64);
    CodecParams params;
    const std::vector<uint8_t> good = writeChecked(writeJpegXlStream, rgb, params);
    // Half the file and the first two bytes alone must report truncation; the file with its first
    // two bytes replaced must report an invalid file, each with a non-empty reason.
    expectDamagedFilesFail(readJpegXlStream, {
                                                 {"cut in the data", cut(good, good.size() / 2), IoError::truncated},
                                                 {"signature only", cut(good, 2), IoError::truncated},
                                                 {"not JPEG XL", with(good, 0, {0x00, 0x01}), IoError::invalid},
                                             });
}

TEST(JpegXl, RegistryAndDetection)
{
    const FileFormatInfo* e = findFileFormatByExtension("jxl");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fileType, FileType::jpegXl);
    EXPECT_TRUE(e->readHook && e->writeHook);
    // The container's signature box.
    const std::vector<uint8_t> box{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0};
    // The 12-byte container signature box alone, plus four zero bytes, is enough for content
    // detection.
    EXPECT_EQ(detectBytes(box), FileType::jpegXl);
}

#endif  // BRIMVALE_HAVE_JXL

}  // namespace
}  // namespace brimvale
