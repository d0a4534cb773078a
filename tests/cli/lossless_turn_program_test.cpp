// JPEG to JPEG turns through the whole program move the compressed blocks:
// turned there and back the file's scan data comes back byte for byte, and
// mirrors decode to exactly the mirrored source. Pictures whose edge blocks
// cannot move whole take the decoding path, or are trimmed on request.
// --flip works for every format, after the rotation, streamed or not.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "convert/turbojpeg_samples.h"
#include "formats/image_file.h"
#include "peer_support.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::Bytes;
using test::makeJpeg;
using test::scanData;

Bytes bytesOf(const std::string& path)
{
    const std::string s = test::readFile(path);
    return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& b)
{
    test::writeFile(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct Decoded {
    int w = 0, h = 0;
    Bytes rgb;
    uint8_t at(int x, int y, int c) const { return rgb[(size_t(y) * w + x) * 3 + c]; }
};

// Decoded by libjpeg's accurate integer transform.
Decoded decode(const Bytes& jpeg)
{
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, space = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &subsamp, &space) == 0) {
        d.rgb.resize(size_t(d.w) * size_t(d.h) * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
            d = {};
    }
    tjDestroy(tj);
    return d;
}

// Source pixel of output (x, y), both pictures W x H.
using Mapping = void (*)(int x, int y, int w, int h, int& sx, int& sy);

class LosslessTurnProgram : public testing::Test {
protected:
    std::string run(const std::string& source, std::vector<std::string> options, const std::string& folder)
    {
        std::vector<std::string> args{"convert", source, "-o", m_dir / folder, "-q", "--on-exists", "replace"};
        args.insert(args.end(), options.begin(), options.end());
        const test::CliRun r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return m_dir / folder + "/" + fs::path(source).filename().string();
    }

    test::TempFolder m_dir;
    test::EnvScope m_config{"BRIMVALE_CONFIG_DIR", m_dir / "config/"};
};

TEST_F(LosslessTurnProgram, QuarterTurnsThereAndBackGiveTheSourceScanData)
{
    for (int subsamp : {TJSAMP_420, TJSAMP_444}) {
        SCOPED_TRACE(subsamp == TJSAMP_420 ? "4:2:0" : "4:4:4");
        const Bytes source = makeJpeg(96, 64, subsamp);
        writeBytes(m_dir / "x.jpg", source);
        const std::string turned = run(m_dir / "x.jpg", {"--rotate", "-90", "-f", "jpg"}, "cw");
        const Decoded src = decode(source), cw = decode(bytesOf(turned));
        ASSERT_EQ(cw.w, 64);
        ASSERT_EQ(cw.h, 96);
        // Clockwise: output (x, y) shows source (y, H - 1 - x). The inverse
        // transform runs its two passes in the other order and the chroma is
        // upsampled the other way round, so levels differ by a few; the wrong
        // turn would be far off.
        int worst = 0;
        for (int y = 0; y < cw.h; ++y)
            for (int x = 0; x < cw.w; ++x)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(cw.at(x, y, c) - src.at(y, src.h - 1 - x, c)));
        EXPECT_LE(worst, 4);

        // Back again: a decode and encode would have lost detail twice by now.
        const std::string back = run(turned, {"--rotate", "90", "-f", "jpg"}, "back");
        const Bytes again = bytesOf(back);
        ASSERT_FALSE(scanData(source).empty());
        EXPECT_TRUE(scanData(again) == scanData(source));
        EXPECT_TRUE(decode(again).rgb == src.rgb);
    }
}

TEST_F(LosslessTurnProgram, MirrorsAndTheHalfTurnDecodeToTheSourceMirroredExactly)
{
    struct Case { const char* name; std::vector<std::string> options; Mapping map; };
    const Case cases[] = {
        {"180", {"--rotate", "180"}, [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - x; sy = h - 1 - y; }},
        {"flip h", {"--flip", "h"}, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - x; sy = y; }},
        {"flip v", {"--flip", "v"}, [](int x, int y, int, int h, int& sx, int& sy) { sx = x; sy = h - 1 - y; }},
    };
    // In 4:4:4 a mirrored block's inverse transform is the mirrored block, to the bit.
    const Bytes source = makeJpeg(48, 40, TJSAMP_444);
    writeBytes(m_dir / "m.jpg", source);
    const Decoded src = decode(source);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-f", "jpg"});
        const Decoded out = decode(bytesOf(run(m_dir / "m.jpg", options, "m" + std::to_string(n++))));
        ASSERT_EQ(out.w, src.w);
        ASSERT_EQ(out.h, src.h);
        int differing = 0;
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                int sx = 0, sy = 0;
                c.map(x, y, out.w, out.h, sx, sy);
                for (int ch = 0; ch < 3; ++ch)
                    differing += out.at(x, y, ch) != src.at(sx, sy, ch);
            }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(LosslessTurnProgram, PartialEdgeBlocksDecodeOrTrim)
{
    // 61 x 45 in 16 x 16 blocks: a clockwise turn would move the partial bottom row of blocks.
    const Bytes source = makeJpeg(61, 45, TJSAMP_420);
    fs::create_directories(m_dir / "in");
    writeBytes(m_dir / "in/p.jpg", source);
    // The decoding path, as a lossless copy of the decoded pixels shows it.
    ASSERT_EQ(cli({"convert", m_dir / "in/p.jpg", "-f", "bmp", "-o", m_dir / "bmp", "-q"}).status, 0);
    const std::string decoded = run(m_dir / "bmp/p.bmp", {"--rotate", "-90", "-f", "jpg"}, "via-bmp");
    const std::string fallback = run(m_dir / "in/p.jpg", {"--rotate", "-90", "-f", "jpg"}, "fallback");
    const Bytes fromBmp = bytesOf(fs::path(decoded).replace_extension(".jpg"));
    ASSERT_FALSE(fromBmp.empty());
    EXPECT_TRUE(scanData(bytesOf(fallback)) == scanData(fromBmp));
    EXPECT_EQ(decode(bytesOf(fallback)).w, 45);

    const Bytes trimmed = bytesOf(run(m_dir / "in/p.jpg", {"--rotate", "-90", "--jpeg-trim", "-f", "jpg"}, "trim"));
    const Decoded t = decode(trimmed);
    EXPECT_EQ(t.w, 32);   // the partial bottom row of blocks is gone
    EXPECT_EQ(t.h, 61);
    const bool jpegtran = std::system("jpegtran -version >/dev/null 2>&1") == 0;
    if (peer::peerPresent(jpegtran, "jpegtran")) {
        const std::string peer = m_dir / "peer.jpg";
        ASSERT_EQ(std::system(("jpegtran -rotate 90 -trim -outfile '" + peer + "' '" + (m_dir / "in/p.jpg") + "'").c_str()), 0);
        EXPECT_TRUE(scanData(trimmed) == scanData(bytesOf(peer)));
    }
}

// The mirror follows the rotation in every path: a PNG read whole, a JPEG
// turned while decoded, and the same decoded pixels read whole from a BMP.
TEST_F(LosslessTurnProgram, FlipFollowsTheRotationInEveryFormat)
{
    ImageFile io;
    Image& bmp = *io.bitmap();
    ASSERT_NO_FATAL_FAILURE(test::fillPicture(bmp, 37, 23, test::seeded(0)));
    fs::create_directories(m_dir / "in");
    io.saveImage(m_dir / "in/f.png");
    ASSERT_FALSE(io.aborting);
    io.saveImage(m_dir / "in/f.jpg");
    ASSERT_FALSE(io.aborting);
    ASSERT_EQ(cli({"convert", m_dir / "in/f.jpg", "-f", "bmp", "-o", m_dir / "jpg-pixels", "-q"}).status, 0);

    // Clockwise, then left-right: output (x, y) shows source (y, x).
    const std::string png = run(m_dir / "in/f.png", {"--rotate", "-90", "--flip", "h", "-f", "png"}, "png");
    ImageFile out;
    out.loadImage(png);
    ASSERT_FALSE(out.aborting);
    const Image& o = *out.bitmap();
    ASSERT_EQ(o.width(), 23);
    ASSERT_EQ(o.height(), 37);
    for (int y = 0; y < o.height(); ++y)
        for (int x = 0; x < o.width(); ++x)
            ASSERT_EQ(o.pixelRGB(x, y), bmp.pixelRGB(y, x)) << x << ',' << y;

    const std::string streamed = run(m_dir / "in/f.jpg", {"--rotate", "90", "--flip", "v", "-f", "png"}, "streamed");
    const std::string whole = run(m_dir / "jpg-pixels/f.bmp", {"--rotate", "90", "--flip", "v", "-f", "png"}, "whole");
    const std::string a = test::readFile(fs::path(streamed).replace_extension(".png"));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == test::readFile(fs::path(whole).replace_extension(".png")));
}

}  // namespace
}  // namespace brimvale::cli
