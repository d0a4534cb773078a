// An animated GIF through `brimvale convert`: to GIF every frame is kept, in
// source order with its own delay, looping for ever; to anything else the
// first frame is converted. Checked with gifsicle and ImageMagick.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "peer_support.h"
#include "program_run.h"
#include "shell_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::shellText;

class GifAnimation : public testing::Test {
protected:
    void SetUp() override
    {
        BRIMVALE_REQUIRE_PEER(fs::exists("/usr/bin/convert") && fs::exists("/usr/bin/gifsicle"),
                              "ImageMagick or gifsicle not installed");
        fs::create_directories(m_dir / "in");
        // Three frames of different colours, sizes and delays.
        const std::string command = "/usr/bin/convert -delay 10 -size 40x30 xc:red -delay 25 -size 30x40 xc:lime "
                                    "-delay 70 -size 20x20 xc:blue -loop 0 '" +
                                    source() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string source() const { return m_dir / "in/anim.gif"; }
    std::string out() const { return m_dir / "out"; }

    test::TempFolder m_dir;
};

TEST_F(GifAnimation, ToGifKeepsEveryFrameInOrderWithItsDelay)
{
    std::string err;
    ASSERT_EQ(cli({"convert", source(), "-f", "gif", "--resize", "50%", "-o", out()}, &err), kExitOk) << err;
    const std::string result = out() + "/anim.gif";

    const std::string info = shellText("/usr/bin/gifsicle --info '" + result + "' 2>&1");
    EXPECT_NE(info.find("3 images"), std::string::npos) << info;
    EXPECT_NE(info.find("loop forever"), std::string::npos) << info;
    EXPECT_NE(info.find("logical screen 20x20"), std::string::npos) << info;
    EXPECT_EQ(info.find("warning"), std::string::npos) << info;

    // Size, delay and the centre colour of each frame, in order.
    const std::string frames =
        shellText("/usr/bin/convert '" + result + "' -format '%wx%h %T %[pixel:p{5,5}]\\n' info:");
    EXPECT_EQ(frames, "20x15 10 srgb(255,0,0)\n15x20 25 srgb(0,255,0)\n10x10 70 srgb(0,0,255)\n");

    ImageFile io;
    io.readImageParams(result);
    EXPECT_EQ(io.params().imageCount, 3);
    EXPECT_EQ(std::string(io.params().gifVersion), "GIF89a");
}

TEST_F(GifAnimation, ToPngTakesTheFirstFrameAndInfoCountsFrames)
{
    std::string err;
    ASSERT_EQ(cli({"convert", source(), "-f", "png", "-o", out()}, &err), kExitOk) << err;
    EXPECT_EQ(shellText("/usr/bin/convert '" + out() + "/anim.png' -format '%wx%h %[pixel:p{5,5}]' info:"),
              "40x30 srgb(255,0,0)");

    std::ostringstream text, errors;
    CliEnvironment env{text, errors};
    EXPECT_EQ(runCli({"info", source()}, env), kExitOk);
    EXPECT_NE(text.str().find("  frames      3\n"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace brimvale::cli
