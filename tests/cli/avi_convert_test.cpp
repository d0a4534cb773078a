// AVI videos through `brimvale convert` and `brimvale info`: the first frame
// is converted, and a video that cannot be read fails with the reader's reason.
// The videos are made by ffmpeg from our own frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/image_file.h"
#include "formats/registry.h"
#include "peer_support.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::CliRun;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kWidth = 24, kHeight = 16, kFrames = 3;


/// Frame `n`: a gradient whose red channel moves with n, so frames differ everywhere.
void fillFrame(Image& bmp, int n)
{
    test::fillPicture(bmp, kWidth, kHeight,
                      [n](int x, int y) { return Rgb{uint8_t(10 * x), uint8_t(15 * y), uint8_t(70 * n + 3 * x)}; });
}

class AviConvert : public testing::Test {
protected:
    void SetUp() override
    {
        if (!builtinReader(FileType::avi))
            GTEST_SKIP() << "this build has no video reader";
    }
    std::string path(const std::string& name) const { return m_dir / name; }
    std::string out() const { return m_dir / "out"; }

    /// A losslessly coded video of kFrames frames.
    std::string makeVideo()
    {
        for (int n = 0; n < kFrames; ++n) {
            ImageFile io;
            fillFrame(*io.bitmap(), n);
            io.saveImage(path("f") + std::to_string(n) + ".ppm");
            EXPECT_FALSE(io.aborting);
        }
        const std::string video = path("clip.avi");
        const std::string command = std::string(kFfmpeg) + " -v error -y -framerate 5 -i '" + path("f%d.ppm") +
                                    "' -c:v png '" + video + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return video;
    }

    test::TempFolder m_dir;
};

TEST_F(AviConvert, FirstFrameBecomesThePicture)
{
    BRIMVALE_REQUIRE_PEER(fs::exists(kFfmpeg), "ffmpeg not installed");
    const std::string video = makeVideo();

    const CliRun info = cli({"info", video});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("AVI video (id " + std::to_string(FileType::avi) + ")"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("frames      " + std::to_string(kFrames)), std::string::npos) << info.out;

    const CliRun r = cli({"convert", video, "-f", "png", "-o", out(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ImageFile got;
    got.loadImage(out() + "/clip.png");
    ASSERT_FALSE(got.aborting) << got.status().reason;
    const Image& bmp = *got.bitmap();
    ASSERT_EQ(bmp.width(), kWidth);
    ASSERT_EQ(bmp.height(), kHeight);
    ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    Image first;
    fillFrame(first, 0);
    for (int y = 0; y < kHeight; ++y)
        ASSERT_EQ(std::memcmp(bmp.row(y), first.row(y), size_t(kWidth) * 3), 0) << "row " << y;
}

TEST_F(AviConvert, UnreadableVideoFailsWithTheReadersReason)
{
    // Not a video at all, and a video cut short after its headers.
    std::vector<std::string> sources = {path("junk.avi")};
    test::writeFile(sources[0], std::string(200, 'x'));
    if (peer::peerPresent(fs::exists(kFfmpeg), "ffmpeg")) {
        const std::string video = makeVideo();
        fs::resize_file(video, 300);
        sources.push_back(video);
    }
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        const CliRun r = cli({"convert", source, "-f", "png", "-o", out(), "-q"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot read the .avi file: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unknown file type"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out() + "/" + fs::path(source).stem().string() + ".png"));
    }
}

}  // namespace
}  // namespace brimvale::cli
