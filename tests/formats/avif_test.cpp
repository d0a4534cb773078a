// AVIF through libavif, against avifenc and avifdec: our files decode with
// avifdec to what we wrote within the codec's loss, avifenc's files read to
// avifdec's pixels, metadata round-trips, damaged files give a reason.
#include <gtest/gtest.h>

#include "formats/newer_format_support.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_AVIF
#include "formats/avif.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

#ifdef BRIMVALE_HAVE_AVIF

// Skips the test unless both avifenc and avifdec are found; only the tests that run these peers
// use it, while the metadata, damage and registry tests need our own coder alone.
#define REQUIRE_AVIF_TOOLS() \
    BRIMVALE_REQUIRE_PEER(haveProgram("avifenc") && haveProgram("avifdec"), "avifenc / avifdec not installed")

// Decodes `file` with avifdec and gives its pixels as Rgba, the reference that both our files and
// avifenc's are judged by.
Rgba avifdec(const ScratchDir& dir, const std::vector<uint8_t>& file)
{
    // 8-bit PNGs: the reference reader takes 16-bit ones as linear light.
    return peerDecoded(dir, file, "avif", "avifdec -d 8");
}

TEST(Avif, OurFilesDecodeWithAvifdecToWhatWasWritten)
{
    REQUIRE_AVIF_TOOLS();
    ScratchDir dir;
    Image rgb, rgba, grey;
    makePattern(rgb, 37, 21);
    makeAlphaPattern(rgba, 29, 19);
    // The grey case starts from the colour pattern and converts it to grey8, so the writer
    // receives a one-channel picture of the same size.
    makePattern(grey, 24, 16);
    grey.setPixelFormat(PixelFormat::grey8);
    // Each case pairs a picture with a quality; the lower quality of 60 is allowed a mean
    // difference of 12, four times that of quality 95.
    struct Case {
        const char* name;
        Image* picture;
        int quality;
        double mean;   // mean colour difference to the picture written
    } const cases[] = {
        {"colour 4:4:4", &rgb, 95, 3}, {"colour 4:2:0", &rgb, 60, 12}, {"alpha", &rgba, 90, 4}, {"grey", &grey, 90, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        params.avifQuality = c.quality;
        // A fast encoder speed keeps the test short; the loss allowed is set by each case's
        // `mean`.
        params.avifSpeed = 9;
        const std::vector<uint8_t> file = writeChecked(writeAvifStream, *c.picture, params);
        EXPECT_EQ(detectBytes(file), FileType::avif);
        const Rgba peer = avifdec(dir, file);
        Decoded ours;
        ASSERT_NO_FATAL_FAILURE(
            expectPeerAndOursAgree(readAvifStream, file, peer, *c.picture, false, c.mean, 1, ours));
        // Alpha pictures get a further check: avifdec's RGBA may differ from the source by at most
        // 40 in any byte.
        if (c.picture->hasAlpha()) {
            EXPECT_LE(worstDifference(peer, toRgba(*c.picture)), 40);   // alpha stays close
        }
    }
}

TEST(Avif, PeerEncodedFilesReadToAvifdecsPixels)
{
    REQUIRE_AVIF_TOOLS();
    ScratchDir dir;
    Image rgba;
    makeAlphaPattern(rgba, 41, 23);
    writePngFile(dir / "in.png", rgba);
    // Three encoder settings: lossless, 4:2:0 with a quantizer range of 20 to 30, and 10-bit
    // 4:4:4, all at speed 10.
    const char* const options[] = {"-s 10 --lossless", "-s 10 -y 420 --min 20 --max 30", "-s 10 -d 10 -y 444"};
    for (const char* o : options) {
        SCOPED_TRACE(o);
        // The encoder's messages are discarded; only its exit status decides.
        ASSERT_TRUE(run(std::string("avifenc ") + o + " " + quoted(dir / "in.png") + " " + quoted(dir / "p.avif") +
                        " >/dev/null 2>&1"));
        const std::vector<uint8_t> file = readBytes(dir / "p.avif");
        Decoded ours;
        decodeInto(ours, readAvifStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(ours.params.width, 41);
        EXPECT_EQ(ours.params.height, 23);
        EXPECT_EQ(ours.params.imageCount, 1);
        // 10-bit files are reduced to 8 bits: the peer writes 8-bit PNGs too.
        EXPECT_LE(worstDifference(toRgba(ours.bmp), avifdec(dir, file)), 1);
    }
}

TEST(Avif, MetadataRoundTrips)
{
    Image rgb;
    makePattern(rgb, 16, 16);
    CodecParams params;
    params.avifSpeed = 10;
    // A minimal big-endian TIFF header, as Exif data carry: byte order MM, 42, and the first
    // directory at offset 8.
    const std::vector<uint8_t> exif{'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0};
    params.metadata.exif = exif;
    params.metadata.xmp = {'<', 'x', '/', '>'};
    // The profile is 300 bytes of value 9; only that the same bytes come back is checked.
    params.metadata.icc.assign(300, 9);
    const std::vector<uint8_t> file = writeChecked(writeAvifStream, rgb, params);
    Decoded ours;
    // The final argument reads the parameters only, which is enough since metadata arrive in
    // `params`.
    decodeInto(ours, readAvifStream, file, true);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    EXPECT_EQ(ours.params.metadata.exif, exif);
    EXPECT_EQ(ours.params.metadata.xmp, params.metadata.xmp);
    EXPECT_EQ(ours.params.metadata.icc, params.metadata.icc);
}

TEST(Avif, DamagedFilesGiveAReason)
{
    Image rgb;
    makePattern(rgb, 32, 32);
    CodecParams params;
    params.avifSpeed = 10;
    const std::vector<uint8_t> good = writeChecked(writeAvifStream, rgb, params);
    // Each damaged copy must fail with a reason: cut 20 bytes short of the end, cut at byte 100 or
    // 32, or with the first box's type at offset 4 overwritten by 'free' so no ftyp box opens the
    // file.
    expectDamagedFilesFail(readAvifStream, {
                                               {"cut in the coded data", cut(good, good.size() - 20)},
                                               {"cut in the boxes", cut(good, 100)},
                                               {"no ftyp box", with(good, 4, {'f', 'r', 'e', 'e'})},
                                               {"ftyp only", cut(good, 32)},
                                           });
}

TEST(Avif, RegistryAndDetection)
{
    const FileFormatInfo* e = findFileFormatByExtension(".avif");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fileType, FileType::avif);
    EXPECT_TRUE(e->readHook && e->writeHook);
}

#endif  // BRIMVALE_HAVE_AVIF

}  // namespace
}  // namespace brimvale
