// AVI frames: videos that ffmpeg makes from our own frames read back frame by
// frame, as ffmpeg decodes them; the frame count; damaged and foreign data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/image_file.h"
#include "formats/pnm.h"
#include "formats/registry.h"

#ifdef BRIMVALE_HAVE_FFMPEG
#include "formats/avi.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFrames = 4;

#define REQUIRE_FFMPEG() BRIMVALE_REQUIRE_PEER(haveProgram(kFfmpeg), "ffmpeg not installed")

/// Frame `n` of our test video: the pattern with a bar that moves.
void makeFrame(Image& bmp, int w, int h, int n)
{
    makePattern(bmp, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = n * 6; x < n * 6 + 4 && x < w; ++x)
            std::memset(bmp.row(y) + 3 * x, 255, 3);
}

/// An AVI of kFrames frames of `w` x `h`, coded with `codec` ("rawvideo" as
/// bottom-up blue, green, red rows).
fs::path makeVideo(const ScratchDir& dir, const std::string& codec, int w, int h)
{
    for (int n = 0; n < kFrames; ++n) {
        Image frame;
        makeFrame(frame, w, h, n);
        writeBytes(dir / ("f" + std::to_string(n) + ".ppm"), toPpm(frame));
    }
    const fs::path out = dir / (codec + ".avi");
    EXPECT_TRUE(run(std::string(kFfmpeg) + " -v error -y -framerate 5 -i " + quoted(dir / "f%d.ppm") + " -c:v " +
                    codec + (codec == "rawvideo" ? " -pix_fmt bgr24 " : " ") + quoted(out)));
    return out;
}

#ifdef BRIMVALE_HAVE_FFMPEG

/// ffmpeg's decoding of frame `n` as 8-bit RGB.
bool peerFrame(const ScratchDir& dir, const fs::path& video, int n, Decoded& out)
{
    const fs::path ppm = dir / "peer.ppm";
    fs::remove(ppm);
    if (!run(std::string(kFfmpeg) + " -v error -y -i " + quoted(video) + " -vf 'select=eq(n\\," + std::to_string(n) +
             ")' -fps_mode passthrough -frames:v 1 -pix_fmt rgb24 -f image2 " + quoted(ppm)))
        return false;
    decodeInto(out, readPnmStream, readBytes(ppm));
    return !out.aborting;
}

void readFrame(Decoded& d, const std::vector<uint8_t>& bytes, int index, bool paramsOnly = false)
{
    d.params.setImageIndex(index);
    decodeInto(d, readAviStream, bytes, paramsOnly);
}

TEST(AviRead, FramesMatchTheSourceAndTheDecoderTool)
{
    REQUIRE_FFMPEG();
    ScratchDir dir;
    struct Case {
        const char* codec;
        int tolerance;   // against our own frames; lossless codecs give them back exactly
    };
    for (const Case& c : {Case{"png", 0}, Case{"rawvideo", 0}, Case{"mjpeg", 40}}) {
        SCOPED_TRACE(c.codec);
        const fs::path video = makeVideo(dir, c.codec, 48, 32);
        const std::vector<uint8_t> bytes = readBytes(video);

        Decoded info;
        readFrame(info, bytes, 0, true);
        ASSERT_FALSE(info.aborting) << info.status.reason;
        EXPECT_EQ(info.params.width, 48);
        EXPECT_EQ(info.params.height, 32);
        EXPECT_EQ(info.params.imageCount, kFrames);
        EXPECT_TRUE(info.bmp.empty());

        for (int n : {0, kFrames - 1}) {
            Decoded got;
        readFrame(got, bytes, n);
            ASSERT_FALSE(got.aborting) << n << ": " << got.status.reason;
            EXPECT_EQ(got.bmp.pixelFormat(), PixelFormat::rgb24);
            Image source;
            makeFrame(source, 48, 32, n);
            EXPECT_LE(maxDifference(rgbBytes(got.bmp), rgbBytes(source)), c.tolerance) << n;
            Decoded peer;
            ASSERT_TRUE(peerFrame(dir, video, n, peer));
            // Colour conversion from luma and chroma rounds a little differently.
            EXPECT_LE(maxDifference(rgbBytes(got.bmp), rgbBytes(peer.bmp)), c.tolerance ? 3 : 0) << n;
        }
    }
}

TEST(AviRead, IndexOutsideTheVideoFails)
{
    REQUIRE_FFMPEG();
    ScratchDir dir;
    const std::vector<uint8_t> bytes = readBytes(makeVideo(dir, "png", 16, 16));
    for (int index : {-1, kFrames, 1000}) {
        Decoded d;
        readFrame(d, bytes, index);
        EXPECT_TRUE(d.aborting) << index;
        EXPECT_NE(d.status.reason.find("frame number"), std::string::npos) << d.status.reason;
    }
}

TEST(AviRead, DamagedOrForeignDataFailsCleanly)
{
    REQUIRE_FFMPEG();
    ScratchDir dir;
    const std::vector<uint8_t> avi = readBytes(makeVideo(dir, "png", 16, 16));
    ASSERT_TRUE(run(std::string(kFfmpeg) + " -v error -y -f lavfi -i sine=duration=0.1 " + quoted(dir / "s.wav")));
    // A stream of another container, handed to us under a video name, must not
    // be read by whatever demuxer would recognise it.
    ASSERT_TRUE(run(std::string(kFfmpeg) + " -v error -y -i " + quoted(dir / "png.avi") + " -c copy -f matroska " +
                    quoted(dir / "m.mkv")));
    std::vector<uint8_t> noise(2048);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 9);
    std::memcpy(noise.data(), "RIFF\xff\x07\0\0AVI LIST", 16);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header cut", cut(avi, 12)},
        {"before the first frame", cut(avi, 300)},
        {"audio only", readBytes(dir / "s.wav")},
        {"another container", readBytes(dir / "m.mkv")},
        {"noise after the header", noise},
    };
    for (const Case& c : cases) {
        Decoded d;
        readFrame(d, c.bytes, 0);
        EXPECT_TRUE(d.aborting) << c.what;
        EXPECT_FALSE(d.status.reason.empty()) << c.what;
    }
    // Cut inside the frames: the frames before the cut still read, the rest fail.
    const std::vector<uint8_t> part = cut(avi, avi.size() * 2 / 3);
    Decoded info;
        readFrame(info, part, 0, true);
    if (!info.aborting)
        for (int n = 0; n < kFrames; ++n) {
            Decoded d;
        readFrame(d, part, n);
            EXPECT_EQ(d.aborting, n >= info.params.imageCount) << n;
        }
}

TEST(AviRead, PixelLimitAndFileLevelReads)
{
    REQUIRE_FFMPEG();
    ScratchDir dir;
    const fs::path video = makeVideo(dir, "png", 24, 16);
    const uint64_t old = Image::pixelLimit();
    Image::setPixelLimit(100);
    Decoded big;
        readFrame(big, readBytes(video), 0, true);
    Image::setPixelLimit(old);
    EXPECT_TRUE(big.aborting);
    EXPECT_EQ(big.status.error, IoError::tooLarge);

    EXPECT_EQ(detectFileType(video.string(), true), FileType::avi);
    EXPECT_EQ(imageCountOfFile(video.string()), kFrames);
    ImageFile io;
    io.readImageParams(video.string());
    EXPECT_EQ(io.params().fileType, FileType::avi) << io.status().reason;
    EXPECT_EQ(io.params().imageCount, kFrames);

    // The stream loader picks the frame by the index and marks the type.
    const std::vector<uint8_t> bytes = readBytes(video);
    MemoryInStream in(bytes.data(), bytes.size());
    io.setImageIndex(2);
    io.loadFromStream(in, FileType::avi);
    ASSERT_FALSE(io.aborting) << io.status().reason;
    EXPECT_EQ(io.params().fileType, FileType::avi);
    Image frame;
    makeFrame(frame, 24, 16, 2);
    EXPECT_EQ(maxDifference(rgbBytes(*io.bitmap()), rgbBytes(frame)), 0);
}

#endif  // BRIMVALE_HAVE_FFMPEG

}  // namespace
}  // namespace brimvale
