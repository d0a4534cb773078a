#include "cli/cli_app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/progress_display.h"
#include "convert/temp_folder.h"
#include "formats/pic_io.h"

namespace brimvale::cli {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

void writePicture(const std::string& path, int w, int h, int dpi = 0)
{
    TPicIO io;
    TPicBitmap& bmp = *io.bitmap();
    ASSERT_TRUE(bmp.allocate(w, h, px24RGB));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x, p += 3) {
            p[0] = uint8_t(9 * x);
            p[1] = uint8_t(13 * y);
            p[2] = uint8_t(x * y);
        }
    }
    if (dpi)
        io.SetDpi(dpi);
    fs::create_directories(fs::path(path).parent_path());
    io.SaveImage(path);
    ASSERT_FALSE(io.Aborting) << path;
}

struct CliRun {
    int status = -1;
    std::string out, err;
};

CliRun cli(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    CliEnvironment env{out, err};
    env.defaultJobs = 1;
    CliRun r;
    r.status = runCli(args, env);
    r.out = out.str();
    r.err = err.str();
    return r;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CommandLine : public testing::Test {
protected:
    CommandLine()
    {
        writePicture(m_dir / "in/a.png", 7, 5, 96);
        writePicture(m_dir / "in/b.bmp", 6, 4);
        writePicture(m_dir / "in/sub/c.png", 5, 5);
        test::writeFile(m_dir / "in/notes.txt", "not a picture");
    }
    std::string in() const { return m_dir / "in"; }
    std::string out() const { return m_dir / "out"; }

    TempFolder m_dir;
};

TEST_F(CommandLine, UsageErrorsExitTwoWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string o = out();
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"convert", "-o", o}, "inputs is required"},
        {{"convert", in()}, "no destination: give -o DIR or --next-to-source"},
        {{"convert", in(), "-o", o, "--next-to-source"}, "excludes"},
        {{"convert", in(), "-o", o, "-f", "webp"}, "--format: webp not in"},
        {{"convert", in(), "-o", o, "--quality", "0"}, "--quality: Value 0 not in range 1 to 100"},
        {{"convert", in(), "-o", o, "--quality", "101"}, "not in range 1 to 100"},
        {{"convert", in(), "-o", o, "--quality", "80", "-f", "png"}, "--quality applies to JPEG output"},
        {{"convert", in(), "-o", o, "--png-level", "10"}, "--png-level: Value 10 not in range 0 to 9"},
        {{"convert", in(), "-o", o, "--png-level", "3", "-f", "jpg"}, "--png-level applies to PNG output"},
        {{"convert", in(), "-o", o, "--tiff-compression", "zip"}, "--tiff-compression: zip not in"},
        {{"convert", in(), "-o", o, "--dpi", "9"}, "--dpi: Value 9 not in range 10 to 500"},
        {{"convert", in(), "-o", o, "--dpi", "501"}, "not in range 10 to 500"},
        {{"convert", in(), "-o", o, "--ico-transparent"}, "--ico-transparent needs -f ico"},
        {{"convert", in(), "-o", o, "-f", "ico", "--ico-tolerance", "4"}, "--ico-tolerance needs --ico-transparent"},
        {{"convert", in(), "-o", o, "-f", "ico", "--ico-transparent", "--ico-tolerance", "256"}, "not in range 0 to 255"},
        {{"convert", in(), "-o", o, "--resize", "0%"}, "--resize: expected PCT% (1..10000) or WxH"},
        {{"convert", in(), "-o", o, "--resize", "10001%"}, "--resize: expected"},
        {{"convert", in(), "-o", o, "--resize", "20x0"}, "--resize: expected"},
        {{"convert", in(), "-o", o, "--resize", "1000001x5"}, "--resize: expected"},
        {{"convert", in(), "-o", o, "--resize", "big"}, "--resize: expected"},
        {{"convert", in(), "-o", o, "--cut"}, "--cut needs --resize WxH"},
        {{"convert", in(), "-o", o, "--resize", "50%", "--cut"}, "--cut needs --resize WxH"},
        {{"convert", in(), "-o", o, "--filter", "gauss"}, "--filter: gauss not in"},
        {{"convert", in(), "-o", o, "--rotate", "45"}, "--rotate: 45 not in"},
        {{"convert", in(), "-o", o, "--brightness", "-101"}, "not in range -100 to 100"},
        {{"convert", in(), "-o", o, "--contrast", "101"}, "not in range -100 to 100"},
        {{"convert", in(), "-o", o, "-j", "0"}, "--jobs: Value 0 not in range"},
        {{"convert", in(), "-o", o, "--settings", m_dir / "none.ini"}, "--settings"},
        {{"convert", in(), "-o", o, "--settings", m_dir / "noformat.ini"}, "chooses no output format: give -f"},
        {{"convert", in(), "-o", o, "--frame", "f.png"}, "--frame is not available yet"},
        {{"convert", in(), "-o", o, "--watermark", "w.png"}, "--watermark is not available yet"},
        {{"convert", in(), "-o", o, "--wm-pos", "3"}, "--wm-pos is not available yet"},
        {{"convert", in(), "-o", o, "--wm-opacity", "40"}, "--wm-opacity is not available yet"},
        {{"convert", in(), "-o", o, "--text-watermark"}, "--text-watermark is not available yet"},
        {{"convert", m_dir / "in/sub/empty", "-o", o}, "Please add source files"},
        {{"info"}, "files is required"},
        {{"resize"}, "unknown command \"resize\""},
    };
    fs::create_directories(m_dir / "in/sub/empty");
    test::writeFile(m_dir / "noformat.ini", "[CONVERT]\r\nType=15\r\n");
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + ' ';
        SCOPED_TRACE(joined);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fs::exists(out())) << "a usage error converted something";
    }
}

TEST_F(CommandLine, HelpAndVersionExitZero)
{
    CliRun r = cli({"--version"});
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.out.rfind("brimvale ", 0), 0u) << r.out;
    for (const char* command : {"convert", "info", "formats"}) {
        SCOPED_TRACE(command);
        r = cli({command, "--help"});
        EXPECT_EQ(r.status, kExitOk);
        EXPECT_TRUE(contains(r.out, std::string("brimvale ") + command)) << r.out;
    }
    r = cli({"convert", "--help"});
    for (const char* flag : {"--format", "--out", "--next-to-source", "--on-exists", "--color", "--quality",
                             "--png-level", "--tiff-compression", "--dpi", "--ico-transparent", "--ico-tolerance",
                             "--resize", "--cut", "--filter", "--rotate", "--brightness", "--contrast", "--settings",
                             "--recursive", "--dry-run", "--jobs", "--quiet", "--frame", "--text-watermark"})
        EXPECT_TRUE(contains(r.out, flag)) << flag;
}

TEST_F(CommandLine, ConvertsFolderPicturesAndSaysWhatItDid)
{
    CliRun r = cli({"convert", in(), "-f", "jpg", "--quality", "70", "--resize", "200%", "-o", out()});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_TRUE(contains(r.err, "converted " + in() + "/a.png -> " + out() + "/a.jpg")) << r.err;
    EXPECT_TRUE(contains(r.err, "2 of 2 files converted")) << r.err;
    TPicIO io;
    io.ReadImageParams(out() + "/a.jpg");
    EXPECT_EQ(io.params().Width, 14);
    EXPECT_EQ(io.params().Height, 10);
    EXPECT_FALSE(fs::exists(out() + "/c.jpg"));
    EXPECT_FALSE(fs::exists(out() + "/notes.jpg"));

    // -r takes the subfolder too; the names taken before get "_1".
    r = cli({"convert", in(), "-r", "-f", "jpg", "-o", out(), "-q"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(out() + "/a_1.jpg"));
    EXPECT_TRUE(fs::exists(out() + "/c.jpg"));
}

TEST_F(CommandLine, FailedFilesAreListedWithTheirReasonAndExitOne)
{
    const std::string missing = m_dir / "in/gone.png";
    CliRun r = cli({"convert", in() + "/a.png", missing, "-f", "tif", "-o", out()});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_TRUE(contains(r.err, "2 files failed:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  " + in() + "/a.png: no writer for .tif in this build\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  " + missing + ": file not found\n")) << r.err;

    r = cli({"convert", in() + "/a.png", missing, "-o", out(), "-q"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_TRUE(contains(r.err, missing + ": file not found")) << r.err;
    EXPECT_TRUE(fs::exists(out() + "/a.png"));
}

TEST_F(CommandLine, ParallelJobsWriteTheSameNamesAndBytes)
{
    for (int i = 0; i < 5; ++i)
        writePicture(m_dir / ("in/dup" + std::to_string(i % 2) + "/p.png"), 30 + 7 * i, 20 + 3 * i);
    fs::create_directories(m_dir / "j1");
    fs::create_directories(m_dir / "j2");
    test::writeFile(m_dir / "j1/p.png", "already here");
    test::writeFile(m_dir / "j2/p.png", "already here");
    const std::vector<std::string> common{"-r", "-f", "png", "--resize", "60%", "--rotate", "-90", "--contrast", "25"};
    std::vector<std::string> one{"convert", in(), "-o", m_dir / "j1", "-j", "1"};
    std::vector<std::string> two{"convert", in(), "-o", m_dir / "j2", "-j", "2"};
    one.insert(one.end(), common.begin(), common.end());
    two.insert(two.end(), common.begin(), common.end());
    ASSERT_EQ(cli(one).status, kExitOk);
    ASSERT_EQ(cli(two).status, kExitOk);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir / "j1"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected{"a.png", "b.png", "c.png", "p.png", "p_1.png", "p_2.png"};
    EXPECT_EQ(names, expected);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(fs::exists(m_dir / ("j2/" + n)));
        EXPECT_EQ(test::readFile(m_dir / ("j1/" + n)), test::readFile(m_dir / ("j2/" + n)));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "j2"), fs::directory_iterator()), 6);
}

TEST_F(CommandLine, DryRunPrintsTheNamesAndWritesNothing)
{
    fs::create_directories(m_dir / "taken");
    test::writeFile(m_dir / "taken/a.bmp", "x");
    const CliRun r = cli({"convert", in(), "-f", "bmp", "-o", m_dir / "taken", "--dry-run"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, in() + "/a.png -> " + (m_dir / "taken/a_1.bmp") + "\n" + in() + "/b.bmp -> " +
                         (m_dir / "taken/b.bmp") + "\n");
    EXPECT_FALSE(fs::exists(m_dir / "taken/b.bmp"));

    const CliRun next = cli({"convert", in() + "/b.bmp", "--next-to-source", "--dry-run"});
    EXPECT_EQ(next.out, in() + "/b.bmp -> " + in() + "/b_1.bmp\n");
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(CommandLine, SettingsFileGivesTheOptionsAndFlagsOverrideThem)
{
    const std::string ini = m_dir / "Convert.ini";
    test::writeFile(ini, "[CONVERT]\r\nType=3\r\nResize=1\r\nUseScale=1\r\nScale=50\r\nFilter=7\r\nDPI=1\r\nDPIvalue=120\r\n");
    CliRun r = cli({"convert", in() + "/b.bmp", "--settings", ini, "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    TPicIO io;
    io.ReadImageParams(out() + "/b.jpg");
    EXPECT_EQ(io.params().FileType, 3);
    EXPECT_EQ(io.params().Width, 3);
    EXPECT_EQ(io.params().DpiX, 120);

    r = cli({"convert", in() + "/b.bmp", "--settings", ini, "-o", out(), "-f", "png", "--resize", "2x2", "--dpi", "200"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    io.ReadImageParams(out() + "/b.png");
    EXPECT_EQ(io.params().FileType, 8);
    EXPECT_EQ(io.params().Width, 2);
    EXPECT_EQ(io.params().DpiX, 200);
}

TEST_F(CommandLine, InfoShowsTypeAndParameters)
{
    test::writeFile(m_dir / "in/fake.png", test::readFile(m_dir / "in/b.bmp"));
    const CliRun r = cli({"info", in() + "/a.png", in() + "/notes.txt", in() + "/fake.png", m_dir / "gone.png"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(r.out, in() + "/a.png\n"
                     "  type        Portable Network Graphics (id 8)\n"
                     "  size        7 x 5\n"
                     "  bits        8 per sample, 3 samples per pixel\n"
                     "  resolution  96 x 96 dpi\n"
                     "  frames      1\n");
    EXPECT_TRUE(contains(r.err, in() + "/notes.txt: not a readable picture\n")) << r.err;
    EXPECT_TRUE(contains(r.err, in() + "/fake.png: not a readable picture (the content looks like Windows Bitmap, "
                                       "the name says .png)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, m_dir / "gone.png: file not found\n")) << r.err;

    EXPECT_EQ(cli({"info", in() + "/b.bmp"}).status, kExitOk);
}

TEST(CommandLineFormats, TableSaysWhatReadsAndWhatWrites)
{
    const CliRun r = cli({"formats"});
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n +3  JPEG Bitmap +jpg jpeg jpe jif +yes +yes\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n +7  Windows Cursor +cur +yes +no\n)"))) << r.out;
    EXPECT_TRUE(contains(r.out, "convert -f: original, bmp, wbmp, jpg, png, tif (no writer), gif, pcx")) << r.out;
}

TEST(ProgressBar, ShowsCountsTimesAndTheCurrentName)
{
    // 5 s for 3 of 10 files: 7 more at 5/3 s each is 11.7 s, shown as 0:12.
    EXPECT_EQ(ProgressDisplay::barLine(3, 10, "name.png", 5.0, 80),
              "[######--------------] 3/10  0:05, about 0:12 left  name.png");
    EXPECT_EQ(ProgressDisplay::barLine(10, 10, "z.png", 65.0, 80), "[####################] 10/10  1:05  z.png");
    // A long name keeps its end; the line fits the terminal.
    const std::string line = ProgressDisplay::barLine(1, 2, std::string(100, 'n') + "-end.png", 1.0, 60);
    EXPECT_EQ(line, "[#######--------] 1/2  0:01, about 0:01 left  ...nn-end.png");
    EXPECT_EQ(ProgressDisplay::clock(3725), "1:02:05");
}

// The built program, for the exit statuses a shell sees.
TEST(CommandLineProgram, ExitStatuses)
{
    TempFolder dir;
    writePicture(dir / "a.bmp", 4, 4);
    auto status = [](const std::string& args) {
        const int raw = std::system((std::string(BRIMVALE_CLI_PROGRAM) + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " -f png -o " + (dir / "out")), 0);
    EXPECT_TRUE(fs::exists(dir / "out/a.png"));
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " " + (dir / "b.bmp") + " -o " + (dir / "out")), 1);
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " --quality 0 -f jpg -o " + (dir / "out")), 2);
    EXPECT_EQ(status("--version"), 0);
}

}  // namespace
}  // namespace brimvale::cli
