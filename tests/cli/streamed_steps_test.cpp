// A JPEG or PNG turned or resized while it is decoded gives the bytes of the
// same pixels turned or resized whole (a lossless copy of them as BMP goes the
// whole way), and a damaged one still fails with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/image_file.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;


// Each case converts a picture twice, once from the JPEG or PNG (decoded as it streams) and once
// from its BMP copy, and the outputs must match byte for byte.
class StreamedSteps : public testing::Test {
protected:
    // The picture is 613x401, with each channel a different function of x and y; the uint8_t casts
    // wrap the values.
    void SetUp() override
    {
        ImageFile io;
        Image& bmp = *io.bitmap();
        ASSERT_NO_FATAL_FAILURE(test::fillPicture(bmp, 613, 401, [](int x, int y) {
            return Rgb{uint8_t(x * 5 + y), uint8_t((x ^ y) * 3), uint8_t(y * 7 - x)};
        }));
        fs::create_directories(m_dir / "in");
        // The same pixels are saved as JPEG and as PNG, and aborting is checked after each save.
        io.saveImage(m_dir / "in/photo.jpg");
        ASSERT_FALSE(io.aborting);
        io.saveImage(m_dir / "in/photo.png");
        ASSERT_FALSE(io.aborting);
        // The decoded pixels, kept losslessly: these copies go the whole way.
        for (const std::string kind : {"jpg", "png"})
            ASSERT_EQ(
                cli({"convert", m_dir / ("in/photo." + kind), "-f", "bmp", "-o", m_dir / ("whole-" + kind), "-q"}).status,
                0);
    }

    test::TempFolder m_dir;
    test::EnvScope m_config{"BRIMVALE_CONFIG_DIR", m_dir / "config/"};
};

TEST_F(StreamedSteps, SameBytesAsTheWholePicture)
{
    const std::vector<std::vector<std::string>> cases{
        {"-f", "png", "--resize", "50%"},
        {"-f", "png", "--resize", "300x300", "--filter", "mitchell"},
        {"-f", "png", "--resize", "1000x1000", "--filter", "triangle"},
        {"-f", "png", "--resize", "200x100", "--cut", "--filter", "bell"},
        {"-f", "jpg", "--resize", "33%", "--brightness", "20", "--dpi", "200"},
        {"-f", "bmp", "--resize", "40%", "--color", "32bit"},
        {"-f", "png", "--rotate", "90"},
        {"-f", "png", "--rotate", "-90", "--contrast", "30"},
        {"-f", "jpg", "--rotate", "180"},
        {"-f", "png", "--rotate", "90", "--resize", "50%", "--filter", "mitchell"},
    };
    // n gives each pair of runs its own folders: a0/b0, a1/b1 and so on.
    int n = 0;
    for (const std::string kind : {"jpg", "png"}) {
        for (const auto& options : cases) {
            // Every case has --resize or --rotate and its value at indices 2 and 3.
            SCOPED_TRACE(kind + ": " + options[2] + " " + options[3]);
            const std::string a = m_dir / ("a" + std::to_string(n)), b = m_dir / ("b" + std::to_string(n));
            ++n;
            std::vector<std::string> streamed{"convert", m_dir / ("in/photo." + kind), "-o", a, "-q"};
            std::vector<std::string> whole{"convert", m_dir / ("whole-" + kind + "/photo.bmp"), "-o", b, "-q"};
            streamed.insert(streamed.end(), options.begin(), options.end());
            whole.insert(whole.end(), options.begin(), options.end());
            ASSERT_EQ(cli(streamed).status, 0);
            ASSERT_EQ(cli(whole).status, 0);
            // The format differs from case to case, so the extension is taken from the only file
            // written in `a`.
            const std::string ext = fs::path(fs::directory_iterator(a)->path()).extension();
            EXPECT_EQ(test::readFile(a + "/photo" + ext), test::readFile(b + "/photo" + ext));
        }
    }
}

TEST_F(StreamedSteps, CutShortFailsAndWritesNothing)
{
    const std::string data = test::readFile(m_dir / "in/photo.jpg");
    // Only the first half of the JPEG's bytes is kept.
    test::writeFile(m_dir / "in/cut.jpg", data.substr(0, data.size() / 2));
    std::string err;
    // A damaged file is a failure (1), not a usage error (2).
    EXPECT_EQ(cli({"convert", m_dir / "in/cut.jpg", "-f", "png", "--resize", "50%", "-o", m_dir / "out"}, &err), 1);
    EXPECT_NE(err.find("truncated"), std::string::npos) << err;
    // Either the out folder was never made or it is empty.
    EXPECT_TRUE(!fs::exists(m_dir / "out") || fs::is_empty(m_dir / "out"));
}

}  // namespace
}  // namespace brimvale::cli
