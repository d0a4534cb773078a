// GIF against its peers: files written by ImageMagick and gifsicle decode to
// the frames ImageMagick decodes, and what we write passes gifsicle's checks
// and reads back in ImageMagick frame by frame.
#include <gtest/gtest.h>

#include <sstream>

#include "format_test_support.h"
#include "formats/gif.h"
#include "formats/image_file.h"
#include "image/test_support.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

const char* const kGifsicle = "/usr/bin/gifsicle";

#define REQUIRE_GIF_PEERS()                                                  \
    do {                                                                     \
        REQUIRE_MAGICK();                                                    \
        BRIMVALE_REQUIRE_PEER(haveProgram(kGifsicle), "gifsicle not installed"); \
    } while (0)

/// Frame `index` of a file as ImageMagick decodes it: the frame's own size,
/// not composed on the logical screen.
Rgba magickFrame(const fs::path& file, int index)
{
    return magickDecode(fs::path(file.string() + "[" + std::to_string(index) + "]"));
}

struct FrameInfo {
    int width = 0, height = 0, x = 0, y = 0, delay = 0;
};

/// Per-frame size, page offset and delay as ImageMagick reports them.
std::vector<FrameInfo> magickFrames(const fs::path& file)
{
    std::istringstream lines(runText(std::string(kIdentify) + " -format '%w %h %X %Y %T\\n' " + quoted(file)));
    std::vector<FrameInfo> frames;
    FrameInfo f;
    while (lines >> f.width >> f.height >> f.x >> f.y >> f.delay)
        frames.push_back(f);
    return frames;
}

bool readFrame(const fs::path& file, int index, Image& bmp, CodecParams& params)
{
    params.setImageIndex(index);
    return readWith(readGifStream, readBytes(file), bmp, params, false);
}

class GifPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_GIF_PEERS();
        // Two different photo-like pictures and a flat drawing with few colours.
        ASSERT_TRUE(run(std::string(kConvert) + " -size 48x32 -seed 3 plasma:fractal -depth 8 " + quoted(dir / "a.png")));
        ASSERT_TRUE(run(std::string(kConvert) + " -size 32x40 -seed 9 plasma:fractal -depth 8 " + quoted(dir / "b.png")));
        ASSERT_TRUE(run(std::string(kConvert) +
                        " -size 40x40 xc:white -fill red -draw 'rectangle 4,4 20,30' -fill blue "
                        "-draw 'circle 28,20 28,34' -depth 8 " +
                        quoted(dir / "c.png")));
    }

    std::string in(const char* name) const { return quoted(dir / name); }

    ScratchDir dir;
};

// Every frame of every peer-written file decodes to ImageMagick's pixels, at
// ImageMagick's position and delay; the frame count agrees.
TEST_F(GifPeers, PeerFilesDecodeToThePeerFrames)
{
    const std::string im = kConvert, gs = kGifsicle;
    const struct {
        const char* name;
        std::string command;   // writes out.gif in the scratch folder
    } cases[] = {
        {"two colours", im + " " + in("a.png") + " -colors 2 out.gif"},
        {"sixteen colours", im + " " + in("a.png") + " -colors 16 out.gif"},
        {"256 colours", im + " " + in("a.png") + " out.gif"},
        {"interlaced", im + " " + in("b.png") + " -colors 64 -interlace GIF out.gif"},
        {"transparent", im + " " + in("c.png") + " -transparent white out.gif"},
        {"grey 4", im + " " + in("a.png") + " -colorspace Gray -colors 4 out.gif"},
        {"animation, delays", im + " -delay 7 " + in("a.png") + " -delay 120 " + in("b.png") + " -delay 0 " +
                                  in("c.png") + " -loop 0 out.gif"},
        {"dispose background", im + " -dispose Background -delay 20 " + in("a.png") + " " + in("c.png") +
                                   " out.gif"},
        {"dispose previous", im + " -dispose Previous " + in("c.png") + " " + in("a.png") + " out.gif"},
        {"gifsicle colours 4 interlaced", im + " " + in("a.png") + " a.gif && " + gs +
                                              " --colors 4 -i a.gif -o out.gif"},
        {"gifsicle local palettes", im + " " + in("a.png") + " -colors 8 a.gif && " + im + " " + in("b.png") +
                                        " -colors 30 b.gif && " + gs + " --delay 15 a.gif b.gif -o out.gif"},
        {"gifsicle optimised frames", im + " -delay 10 " + in("c.png") + " \\( " + in("c.png") +
                                          " -fill green -draw 'rectangle 30,30 38,38' \\) -loop 0 x.gif && " + gs +
                                          " -O3 x.gif -o out.gif"},
        {"gifsicle disposal and transparency", im + " " + in("c.png") + " c.gif && " + gs +
                                                   " --disposal previous --transparent '#FFFFFF' c.gif c.gif "
                                                   "--delay 33 -o out.gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out.gif";
        fs::remove(out);
        ASSERT_TRUE(run("cd " + quoted(dir.path()) + " && " + c.command + " 2>&1"));
        const std::vector<FrameInfo> frames = magickFrames(out);
        ASSERT_FALSE(frames.empty());
        for (int i = 0; i < int(frames.size()); ++i) {
            SCOPED_TRACE(i);
            Image bmp;
            CodecParams params;
            ASSERT_TRUE(readFrame(out, i, bmp, params));
            EXPECT_EQ(params.gifImageCount, int(frames.size()));
            EXPECT_EQ(params.gifXPos, frames[size_t(i)].x);
            EXPECT_EQ(params.gifYPos, frames[size_t(i)].y);
            EXPECT_EQ(params.gifDelayTime, frames[size_t(i)].delay);
            EXPECT_TRUE(samePixels(toRgba(bmp), magickFrame(out, i)));
        }
    }
}

// A three-frame animation converted frame by frame the way the batch does it
// (last frame written, the others inserted at 0) is clean for gifsicle, loops
// for ever, and ImageMagick reads every frame with its pixels and delay.
TEST_F(GifPeers, OurAnimationPassesGifsicleAndReadsBackInImageMagick)
{
    // At most 256 colours each, so nothing is lost to the palette.
    for (const char* name : {"a", "b"})
        ASSERT_TRUE(run(std::string(kConvert) + " " + in((std::string(name) + ".png").c_str()) + " -colors 250 " +
                        quoted(dir / (std::string("q") + name + ".png"))));
    const char* sources[] = {"qa.png", "qb.png", "c.png"};
    const int delays[] = {5, 40, 100};
    const fs::path out = dir / "ours.gif";
    std::vector<Rgba> written;
    for (int i = 2; i >= 0; --i) {
        ImageFile io;
        io.loadImage((dir / sources[i]).string());
        ASSERT_FALSE(io.aborting);
        CodecParams& p = io.params();
        p = CodecParams{};
        p.bitsPerSample = 8;
        p.gifDelayTime = delays[i];
        p.gifWinWidth = io.bitmap()->width();
        p.gifWinHeight = io.bitmap()->height();
        p.gifInterlaced = i == 1;
        if (i == 2) {
            io.saveImage(out.string());
        } else {
            p.setImageIndex(0);
            ProgressRecord progress = io.makeProgress();
            EXPECT_EQ(insertGifFrame(out.string(), *io.bitmap(), p, progress), 3 - i);
        }
        ASSERT_FALSE(io.aborting);
        // The quantizer is exact below 257 colours: what we wrote is what we read.
        Image back;
        CodecParams params;
        ASSERT_TRUE(readFrame(out, 0, back, params));
        written.insert(written.begin(), toRgba(back));
    }

    std::vector<uint8_t> info;
    const bool infoOk = run(std::string(kGifsicle) + " --info " + quoted(out) + " 2>&1", &info);
    const std::string text(info.begin(), info.end());
    EXPECT_TRUE(infoOk) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    EXPECT_NE(text.find("3 images"), std::string::npos) << text;
    EXPECT_NE(text.find("loop forever"), std::string::npos) << text;
    EXPECT_NE(text.find("logical screen 48x40"), std::string::npos) << text;

    const std::vector<FrameInfo> frames = magickFrames(out);
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[size_t(i)].delay, delays[i]);
        const Rgba peer = magickFrame(out, i);
        EXPECT_TRUE(samePixels(written[size_t(i)], peer));
        EXPECT_TRUE(samePixels(readPng(dir / sources[i]), peer)) << "colours lost";
    }
}

// Hand-made hostile streams: each either reads or fails cleanly, and never
// makes the reader allocate more than the data can fill.
TEST(GifHostile, MalformedStreamsFailCleanly)
{
    auto header = [](int w, int h) {
        std::vector<uint8_t> g{'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                               0x80, 0, 0, 0, 0, 0, 255, 255, 255};
        return g;
    };
    auto frame = [](std::vector<uint8_t>& g, int w, int h) {
        g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0});
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable;
    };
    std::vector<Case> cases;
    {   // a frame larger than the screen: read as stored
        auto g = header(2, 2);
        frame(g, 3, 1);
        g.insert(g.end(), {2, 2, 0x4C, 0x01, 0, 0x3B});   // clear, 1, 1, 1 (3 pixels), end
        cases.push_back({"frame larger than the screen", g, true});
    }
    {   // zero-sized frame
        auto g = header(2, 2);
        frame(g, 0, 0);
        g.insert(g.end(), {2, 1, 0x44, 0, 0x3B});
        cases.push_back({"zero-sized frame", g, false});
    }
    {   // extension blocks until the data ends
        auto g = header(2, 2);
        for (int i = 0; i < 5000; ++i)
            g.insert(g.end(), {0x21, 0xFE, 3, 'a', 'b', 'c', 0});
        cases.push_back({"endless comments, no frame", g, false});
    }
    {   // an extension whose sub-blocks never end
        auto g = header(2, 2);
        g.insert(g.end(), {0x21, 0xFF});
        for (int i = 0; i < 4000; ++i)
            g.insert(g.end(), {255});
        cases.push_back({"unterminated extension", g, false});
    }
    {   // a huge frame with a few bytes of data
        auto g = header(65535, 65535);
        frame(g, 65535, 65535);
        g.insert(g.end(), {8, 2, 0x00, 0x01, 0, 0x3B});
        cases.push_back({"65535 x 65535 frame", g, false});
    }
    {   // codes past the table: 3-bit codes after the clear code pointing at free slots
        auto g = header(4, 1);
        frame(g, 4, 1);
        g.insert(g.end(), {2, 2, 0xF4, 0xFF, 0, 0x3B});
        cases.push_back({"codes out of range", g, true});
    }
    {   // a minimum code size past 11
        auto g = header(2, 2);
        frame(g, 2, 2);
        g.insert(g.end(), {12, 2, 0xFF, 0xFF, 0, 0x3B});
        cases.push_back({"code size 12", g, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        CodecParams params;
        const bool ok = readWith(readGifStream, c.bytes, bmp, params, false);
        if (c.readable) {
            EXPECT_TRUE(ok);
        }
        if (!ok)
            continue;
        EXPECT_LE(int64_t(bmp.width()) * bmp.height(), 4 * int64_t(c.bytes.size()) * 8);
    }
}

}  // namespace
