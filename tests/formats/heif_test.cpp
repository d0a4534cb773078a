// HEIF through libheif, against heif-enc and heif-convert: our HEIC files
// decode with heif-convert to what we wrote within the codec's loss, the
// files heif-enc writes read to heif-convert's pixels, metadata and several
// pictures in one file, damaged files give a reason.
#include <gtest/gtest.h>

#include "formats/newer_format_support.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_HEIF
#include "formats/heif.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

#ifdef BRIMVALE_HAVE_HEIF

// Both programs must be on the path, because the peer test makes its file with heif-enc and both
// round-trip tests decode with heif-convert; the condition and the message are handed to
// BRIMVALE_REQUIRE_PEER.
#define REQUIRE_HEIF_TOOLS() \
    BRIMVALE_REQUIRE_PEER(haveProgram("heif-enc") && haveProgram("heif-convert"), "heif-enc / heif-convert not installed")

// The reference pixels come from peerDecoded, which gets the bytes, the "heic" extension and the
// heif-convert command line; the result is what the peer made of the file.
Rgba heifConvert(const ScratchDir& dir, const std::vector<uint8_t>& file)
{
    return peerDecoded(dir, file, "heic", "heif-convert --quiet");
}

TEST(Heif, OurFilesDecodeWithHeifConvertToWhatWasWritten)
{
    REQUIRE_HEIF_TOOLS();
    ScratchDir dir;
    Image rgb, rgba;
    makePattern(rgb, 37, 21);   // odd sizes
    makeAlphaPattern(rgba, 30, 20);
    // Each case names a source picture, the heifQuality it is written with, and the mean colour
    // difference allowed against the source for a lossy codec.
    struct Case {
        const char* name;
        Image* picture;
        int quality;
        double mean;
    } const cases[] = {{"colour", &rgb, 90, 12}, {"alpha", &rgba, 90, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        params.heifQuality = c.quality;
        // Our writer's output is checked by content detection first, so the bytes are recognised
        // as HEIF before any decoder sees them.
        const std::vector<uint8_t> file = writeChecked(writeHeifStream, *c.picture, params);
        EXPECT_EQ(detectBytes(file), FileType::heif);
        Decoded ours;
        // Our decode lands in ours so its metadata can be checked after the comparison with
        // heif-convert's pixels and with the source.
        ASSERT_NO_FATAL_FAILURE(
            expectPeerAndOursAgree(readHeifStream, file, heifConvert(dir, file), *c.picture, false, c.mean, 1, ours));
        // A freshly written file carries no rotation, so the reader reports orientation 1.
        EXPECT_EQ(ours.params.metadata.orientation, 1);
    }
}

TEST(Heif, PeerEncodedFilesReadToHeifConvertsPixels)
{
    REQUIRE_HEIF_TOOLS();
    ScratchDir dir;
    Image rgba, rgb;
    makeAlphaPattern(rgba, 40, 24);
    makePattern(rgb, 32, 20);
    writePngFile(dir / "a.png", rgba);
    // heif-enc reads both pictures from PNG, so the alpha picture is the 40 x 24 primary and the
    // colour one is the 32 x 20 second.
    writePngFile(dir / "b.png", rgb);
    // Two pictures in one file: the first given is the primary one.
    ASSERT_TRUE(run("heif-enc -q 80 -o " + quoted(dir / "p.heic") + " " + quoted(dir / "a.png") + " " +
                    quoted(dir / "b.png") + " >/dev/null 2>&1"));
    const std::vector<uint8_t> file = readBytes(dir / "p.heic");
    EXPECT_EQ(detectBytes(file), FileType::heif);
    Decoded ours;
    decodeInto(ours, readHeifStream, file);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    // The reader counts both pictures, and the width is the primary's 40, not the second picture's
    // 32.
    EXPECT_EQ(ours.params.imageCount, 2);
    EXPECT_EQ(ours.params.width, 40);
    // With several pictures the peer numbers its outputs from 1.
    const Rgba peer = peerPng("heif-convert --quiet " + quoted(dir / "p.heic") + " " + quoted(dir / "peer.png"),
                              dir / "peer-1.png");
    // At quality 80 both decoders undo the same coding, so our primary picture and heif-convert's
    // first output may differ by at most 1 per channel.
    EXPECT_LE(worstDifference(toRgba(ours.bmp), peer), 1);

    Decoded second;
    // The index is set before decoding, so the reader returns the second picture, b.png at 32
    // pixels wide.
    second.params.setImageIndex(1);
    decodeInto(second, readHeifStream, file);
    ASSERT_FALSE(second.aborting) << second.status.reason;
    EXPECT_EQ(second.bmp.width(), 32);
    // The second picture is compared with its source instead of a peer output, so the bound is the
    // lossy 12 used elsewhere.
    EXPECT_LT(meanColourDifference(toRgba(second.bmp), toRgba(rgb)), 12);
}

TEST(Heif, MetadataRoundTrips)
{
    Image rgb;
    makePattern(rgb, 16, 16);
    CodecParams params;
    // The Exif block is a little-endian TIFF header whose first directory, at offset 8, has no
    // entries; it only has to come back byte for byte.
    const std::vector<uint8_t> exif{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
    params.metadata.exif = exif;
    params.metadata.xmp = {'<', 'x', '/', '>'};
    // 300 bytes of 9 are no real profile; the test checks only that the ICC bytes come back
    // unchanged.
    params.metadata.icc.assign(300, 9);
    const std::vector<uint8_t> file = writeChecked(writeHeifStream, rgb, params);
    Decoded ours;
    // The last argument asks for a parameters-only read, so the metadata must be filled without a
    // pixel decode.
    decodeInto(ours, readHeifStream, file, true);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    EXPECT_EQ(ours.params.metadata.exif, exif);
    EXPECT_EQ(ours.params.metadata.xmp, params.metadata.xmp);
    EXPECT_EQ(ours.params.metadata.icc, params.metadata.icc);
}

TEST(Heif, DamagedFilesGiveAReason)
{
    Image rgb;
    makePattern(rgb, 32, 32);
    CodecParams params;
    const std::vector<uint8_t> good = writeChecked(writeHeifStream, rgb, params);
    // Cutting 20 bytes from the end breaks the coded data, cutting at 100 leaves the box structure
    // incomplete, and overwriting bytes 4 to 7 renames the file's first box so it is no longer
    // ftyp.
    expectDamagedFilesFail(readHeifStream, {
                                               {"cut in the coded data", cut(good, good.size() - 20)},
                                               {"cut in the boxes", cut(good, 100)},
                                               {"no ftyp box", with(good, 4, {'f', 'r', 'e', 'e'})},
                                           });
}

TEST(Heif, RegistryAndDetection)
{
    // Lookup by extension has to ignore case ("HEIF") and accept the short "hif" form as well.
    for (const char* ext : {"heic", "HEIF", "hif"}) {
        SCOPED_TRACE(ext);
        const FileFormatInfo* e = findFileFormatByExtension(ext);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fileType, FileType::heif);
        // Both hooks are required, since the registry entry is used for reading and for writing.
        EXPECT_TRUE(e->readHook && e->writeHook);
    }
}

#endif  // BRIMVALE_HAVE_HEIF

}  // namespace
}  // namespace brimvale
