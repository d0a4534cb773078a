// WebP through libwebp, against the library's own tools: our files decode
// with dwebp to what we wrote (lossless: exactly), the files cwebp and
// img2webp write read to dwebp's pixels, animations read frame by frame,
// metadata chunks round-trip, damaged files give a reason.
#include <gtest/gtest.h>

#include "formats/newer_format_support.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_WEBP
#include "formats/webp.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

#ifdef BRIMVALE_HAVE_WEBP

// Skips the test, giving the message, unless all four of the library's command-line tools are
// installed.
#define REQUIRE_WEBP_TOOLS()                                                                                  \
    BRIMVALE_REQUIRE_PEER(haveProgram("cwebp") && haveProgram("dwebp") && haveProgram("img2webp") &&          \
                              haveProgram("webpmux"),                                                         \
                          "cwebp / dwebp / img2webp / webpmux not installed")

// Writes the file into the scratch directory and returns dwebp's decoding of it as RGBA.
Rgba dwebp(const ScratchDir& dir, const std::vector<uint8_t>& file)
{
    return peerDecoded(dir, file, "webp", "dwebp", "-o");
}

TEST(Webp, OurFilesDecodeWithDwebpToWhatWasWritten)
{
    REQUIRE_WEBP_TOOLS();
    ScratchDir dir;
    Image rgb, rgba;
    makePattern(rgb, 37, 21);   // odd sizes: not whole macroblocks
    makeAlphaPattern(rgba, 29, 19);
    struct Case {
        const char* name;
        Image* picture;
        bool lossless;
        int quality;
        double mean;   // lossy: mean colour difference to the picture written (hard edges, 4:2:0 colour)
    } const cases[] = {
        {"lossless colour", &rgb, true, 0, 0},
        {"lossless alpha", &rgba, true, 0, 0},
        {"lossy 90", &rgb, false, 90, 8},
        {"lossy alpha", &rgba, false, 95, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        // The lossless cases leave quality at 0, and the lossy cases set it.
        params.webpLossless = c.lossless;
        params.webpQuality = c.quality;
        const std::vector<uint8_t> file = writeChecked(writeWebpStream, *c.picture, params);
        EXPECT_EQ(detectBytes(file), FileType::webp);
        // Our reader gives what the peer gives.
        Decoded ours;
        // Because the helper's assertions are wrapped, a fatal failure inside it stops this test
        // instead of going on to the next case.
        ASSERT_NO_FATAL_FAILURE(
            expectPeerAndOursAgree(readWebpStream, file, dwebp(dir, file), *c.picture, c.lossless, c.mean, 0, ours));
    }
}

TEST(Webp, PeerEncodedFilesReadToDwebpsPixels)
{
    REQUIRE_WEBP_TOOLS();
    ScratchDir dir;
    Image rgba;
    makeAlphaPattern(rgba, 41, 23);
    writePngFile(dir / "in.png", rgba);
    // These cover cwebp's lossless mode, lossy mode at quality 75, and lossy mode with lossy
    // alpha.
    const char* const options[] = {"-lossless", "-q 75", "-q 30 -alpha_q 50"};
    for (const char* o : options) {
        SCOPED_TRACE(o);
        ASSERT_TRUE(run(std::string("cwebp ") + o + " " + quoted(dir / "in.png") + " -o " + quoted(dir / "p.webp") +
                        " >/dev/null 2>&1"));
        const std::vector<uint8_t> file = readBytes(dir / "p.webp");
        Decoded ours;
        decodeInto(ours, readWebpStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(ours.params.width, 41);
        EXPECT_EQ(ours.params.imageCount, 1);
        // Whatever cwebp chose, our decoding must equal dwebp's pixels exactly.
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), dwebp(dir, file)));
    }
}

TEST(Webp, AnimationFramesReadComposedWithTheirDelays)
{
    REQUIRE_WEBP_TOOLS();
    ScratchDir dir;
    // Three frames of one size; lossless, so each reads back exactly.
    Image frames[3];
    for (int i = 0; i < 3; ++i) {
        makePattern(frames[i], 20, 12);
        // The block moves 5 pixels to the right in each frame, so frames read in the wrong order
        // would not match.
        frames[i].fillRect(i * 5, 2, i * 5 + 4, 6, double(0x0000FF));   // a red block that moves
        writePngFile(dir / ("f" + std::to_string(i) + ".png"), frames[i]);
    }
    // Each -d sets the delay of the frame after it, giving 70, 120 and 30 in order.
    ASSERT_TRUE(run("img2webp -lossless -loop 0 -d 70 " + quoted(dir / "f0.png") + " -d 120 " + quoted(dir / "f1.png") +
                    " -d 30 " + quoted(dir / "f2.png") + " -o " + quoted(dir / "anim.webp") + " >/dev/null 2>&1"));
    const std::vector<uint8_t> file = readBytes(dir / "anim.webp");
    {
        MemoryInStream in(file.data(), file.size());
        // Counts the frames without decoding a picture. The braces end this stream before the
        // decodes below.
        EXPECT_EQ(webpFrameCount(in), 3);
    }
    const int delays[] = {70, 120, 30};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Decoded ours;
        // The frame index is set before decoding. The decoded params then report the total count
        // and that frame's delay.
        ours.params.setImageIndex(i);
        decodeInto(ours, readWebpStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(ours.params.imageCount, 3);
        EXPECT_EQ(ours.params.webpDelay, delays[i]);
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), toRgba(frames[i])));
    }
    Decoded past;
    // Index 3 is one past the last frame and must fail as invalid.
    past.params.setImageIndex(3);
    decodeInto(past, readWebpStream, file);
    EXPECT_TRUE(past.aborting);
    EXPECT_EQ(past.status.error, IoError::invalid);
}

TEST(Webp, AnimationWrittenWholeKeepsFramesAndDelays)
{
    REQUIRE_WEBP_TOOLS();
    ScratchDir dir;
    Image frames[3];
    std::vector<AnimationFrame> list;
    for (int i = 0; i < 3; ++i) {
        makeAlphaPattern(frames[i], 16, 10);
        frames[i].fillRect(0, i * 3, 15, i * 3 + 1, double(0x00FF00));
        // The delays are 40, 80 and 120.
        list.push_back({&frames[i], 40 * (i + 1)});
    }
    CodecParams params;
    params.webpLossless = true;
    MemoryOutStream out;
    Progress p;
    writeAnimatedWebp(out, list, params, p.record);
    ASSERT_FALSE(p.aborting);
    writeBytes(dir / "a.webp", out.bytes());
    // Checks the frame count with the library's own tool, so the file is valid outside this code
    // too.
    const std::string info = runText("webpmux -info " + quoted(dir / "a.webp"));
    EXPECT_NE(info.find("Number of frames: 3"), std::string::npos) << info;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Decoded ours;
        ours.params.setImageIndex(i);
        decodeInto(ours, readWebpStream, out.bytes());
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(ours.params.webpDelay, 40 * (i + 1));
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), toRgba(frames[i])));
    }
}

TEST(Webp, MetadataChunksRoundTrip)
{
    REQUIRE_WEBP_TOOLS();
    ScratchDir dir;
    Image rgb;
    makePattern(rgb, 8, 8);
    CodecParams params;
    const std::vector<uint8_t> exif{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};   // a TIFF header, no entries
    params.metadata.exif = exif;
    params.metadata.xmp = {'<', 'x', '/', '>'};
    // 200 bytes of 7 stand in the ICC profile; only a byte-for-byte round trip is checked.
    params.metadata.icc.assign(200, 7);
    const std::vector<uint8_t> file = writeChecked(writeWebpStream, rgb, params);
    writeBytes(dir / "m.webp", file);
    const std::string info = runText("webpmux -info " + quoted(dir / "m.webp"));
    // webpmux must report all three metadata chunks in the file.
    EXPECT_NE(info.find("Features present: ICC profile EXIF metadata XMP metadata"), std::string::npos) << info;
    Decoded ours;
    // The last argument asks for the parameters alone; metadata must come back without the pixels
    // being decoded.
    decodeInto(ours, readWebpStream, file, true);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    EXPECT_EQ(ours.params.metadata.exif, exif);
    EXPECT_EQ(ours.params.metadata.xmp, params.metadata.xmp);
    EXPECT_EQ(ours.params.metadata.icc, params.metadata.icc);
}

TEST(Webp, DamagedFilesGiveAReason)
{
    Image rgb;
    makePattern(rgb, 32, 32);
    CodecParams params;
    // No external tools are needed here: the damaged variants are made from this file with cut and
    // with.
    const std::vector<uint8_t> good = writeChecked(writeWebpStream, rgb, params);
    // Cutting the file at half or at 12 bytes must report truncation. Writing "WAVE" at byte 8, or
    // six 0xFF bytes at byte 30, must report invalid data.
    expectDamagedFilesFail(readWebpStream,
                           {
                               {"cut in the data", cut(good, good.size() / 2), IoError::truncated},
                               {"header only", cut(good, 12), IoError::truncated},
                               {"not WebP", with(good, 8, {'W', 'A', 'V', 'E'}), IoError::invalid},
                               {"bitstream garbage", with(good, 30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                                IoError::invalid},
                           });
}

TEST(Webp, RegistryAndDetection)
{
    const FileFormatInfo* e = findFileFormatByExtension("webp");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fileType, FileType::webp);
    EXPECT_TRUE(e->readHook && e->writeHook);
    // Writing lookup also accepts an upper-case extension with a leading dot.
    EXPECT_EQ(fileTypeForWriting(".WEBP"), FileType::webp);
}

#endif  // BRIMVALE_HAVE_WEBP

}  // namespace
}  // namespace brimvale
