/*
 * Tests the command-line front end in two ways: through test::cli, which returns the exit status
 * and the captured stdout and stderr, and through the built program for what a shell sees. The
 * CommandLine fixture fills a temporary folder with two pictures, one more in a subfolder, and a
 * text file that is no picture. Watermarks builds on it: it converts the example photo once
 * without marks, and each test compares its marked output pixel by pixel against that plain
 * picture. Cases cover usage errors, failed files, parallel jobs, dry runs, settings files, info,
 * formats, the progress bar, frames, watermarks and the watermark-template command.
 */
#include "cli/cli_app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/progress_display.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/image_file.h"
#include "peer_support.h"
#include "watermark/text_layer.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;
using test::cli;
using test::CliRun;
using test::writePicture;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Every test starts from a.png (7 x 5, 96 dpi as info reports), b.bmp (6 x 4), sub/c.png, which is
// reached only with -r, and notes.txt, which a folder scan must pass over.
class CommandLine : public testing::Test {
protected:
    CommandLine()
    {
        writePicture(m_dir / "in/a.png", 7, 5, test::seeded(0), 96);
        writePicture(m_dir / "in/b.bmp", 6, 4);
        writePicture(m_dir / "in/sub/c.png", 5, 5);
        test::writeFile(m_dir / "in/notes.txt", "not a picture");
    }
    std::string in() const { return m_dir / "in"; }
    std::string out() const { return m_dir / "out"; }

    TempFolder m_dir;
};

// Each case must exit with kExitUsage, print its message and convert nothing. Messages are matched
// as substrings, so a case gives only the part that tells it apart from the others.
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
        {{"convert", in(), "-o", o, "-f", "xyz"}, "--format: xyz not in"},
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
        {{"convert", in(), "-o", o, "--frame", "f.png"}, "--frame: no frame named \"f.png\" and no such file"},
        {{"convert", in(), "-o", o, "--frame", in() + "/notes.txt"}, "--frame: " + in() + "/notes.txt is not a readable"},
        {{"convert", in(), "-o", o, "--watermark", "w.png"}, "--watermark: File does not exist"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/notes.txt"}, "is not a readable picture"},
        {{"convert", in(), "-o", o, "--wm-pos", "3"}, "--wm-pos needs --watermark or --text-watermark"},
        {{"convert", in(), "-o", o, "--wm-opacity", "40"}, "--wm-opacity needs --watermark or --text-watermark"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-pos", "0"}, "not in range 1 to 9"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-pos", "10"}, "not in range 1 to 9"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-margin", "5"}, "--wm-margin: expected H,V"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-margin", "1001,0"}, "--wm-margin: expected"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-margin", "-1,4"}, "--wm-margin: expected"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-scale", "9"}, "not in range 10 to 10000"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--wm-opacity", "256"}, "not in range 0 to 255"},
        {{"convert", in(), "-o", o, "--watermark", in() + "/a.png", "--text-watermark"}, "excludes"},
        {{"convert", in(), "-o", o, "--text-watermark"}, "--text-watermark: no template " + (m_dir / "config/Wobj.w")},
        {{"convert", in(), "-o", o, "--text-watermark", in() + "/notes.txt"}, "is not a text watermark template"},
        {{"convert", in(), "-o", o, "--text-watermark", in() + "/notes.txt", "--wm-scale", "50"},
         "--wm-scale applies to a picture watermark"},
        {{"convert", m_dir / "in/sub/empty", "-o", o}, "Please add source files"},
        {{"info"}, "files is required"},
        {{"resize"}, "unknown command \"resize\""},
    };
    // in/sub/empty is made here, for the case that expects "Please add source files".
    // noformat.ini's Type=99 is a value the settings cannot turn into an output format.
    fs::create_directories(m_dir / "in/sub/empty");
    test::writeFile(m_dir / "noformat.ini", "[CONVERT]\r\nType=99\r\n");
    // The config folder points at m_dir/config/, which holds no template. That is why
    // --text-watermark without a file names config/Wobj.w in its message.
    test::EnvScope config("BRIMVALE_CONFIG_DIR", m_dir / "config/");
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + ' ';
        // The joined arguments are traced so a failure names the case that caused it.
        SCOPED_TRACE(joined);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // The out folder must not appear: a usage error has to stop before any conversion creates
        // it.
        EXPECT_FALSE(fs::exists(out())) << "a usage error converted something";
    }
}

TEST_F(CommandLine, HelpAndVersionExitZero)
{
    CliRun r = cli({"--version"});
    EXPECT_EQ(r.status, kExitOk);
    // rfind with position 0 checks that stdout starts with "brimvale ".
    EXPECT_EQ(r.out.rfind("brimvale ", 0), 0u) << r.out;
    for (const char* command : {"convert", "info", "formats"}) {
        SCOPED_TRACE(command);
        r = cli({command, "--help"});
        EXPECT_EQ(r.status, kExitOk);
        EXPECT_TRUE(contains(r.out, std::string("brimvale ") + command)) << r.out;
    }
    r = cli({"convert", "--help"});
    // Every listed flag must appear in the convert help text.
    for (const char* flag : {"--format", "--out", "--next-to-source", "--on-exists", "--color", "--quality",
                             "--png-level", "--tiff-compression", "--dpi", "--ico-transparent", "--ico-tolerance",
                             "--resize", "--cut", "--filter", "--rotate", "--brightness", "--contrast", "--settings",
                             "--recursive", "--dry-run", "--jobs", "--quiet", "--frame", "--watermark", "--wm-pos",
                             "--wm-margin", "--wm-scale", "--wm-opacity", "--text-watermark"})
        EXPECT_TRUE(contains(r.out, flag)) << flag;
}

TEST_F(CommandLine, ConvertsFolderPicturesAndSaysWhatItDid)
{
    CliRun r = cli({"convert", in(), "-f", "jpg", "--quality", "70", "--resize", "200%", "-o", out()});
    // a.png at 200 % becomes 14 x 10. c.png sits in a subfolder and notes.txt is no picture, so 2
    // of the 2 top-level pictures are converted.
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_TRUE(contains(r.err, "converted " + in() + "/a.png -> " + out() + "/a.jpg")) << r.err;
    EXPECT_TRUE(contains(r.err, "2 of 2 files converted")) << r.err;
    ImageFile io;
    io.readImageParams(out() + "/a.jpg");
    EXPECT_EQ(io.params().width, 14);
    EXPECT_EQ(io.params().height, 10);
    EXPECT_FALSE(fs::exists(out() + "/c.jpg"));
    EXPECT_FALSE(fs::exists(out() + "/notes.jpg"));

    // -r takes the subfolder too; the names taken before get "_1".
    r = cli({"convert", in(), "-r", "-f", "jpg", "-o", out(), "-q"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    // With -q, a run in which every file succeeds writes nothing to stderr.
    EXPECT_EQ(r.err, "");
    // a.jpg from the first run stays, so the new one takes a_1.jpg.
    EXPECT_TRUE(fs::exists(out() + "/a_1.jpg"));
    EXPECT_TRUE(fs::exists(out() + "/c.jpg"));
}

TEST_F(CommandLine, FailedFilesAreListedWithTheirReasonAndExitOne)
{
    // Cursors are read only: kept in their own format they cannot be written.
    writePicture(m_dir / "in/i.ico", 4, 4);
    // Byte 2 of an ICO header is the type word: 1 for an icon, 2 for a cursor. Setting it turns
    // the icon into a cursor.
    std::string cursor = test::readFile(m_dir / "in/i.ico");
    cursor[2] = 2;
    test::writeFile(m_dir / "in/i.cur", cursor);
    const std::string missing = m_dir / "in/gone.png";
    // Without -f each file keeps its own format. .cur has no writer and gone.png does not exist,
    // so both files fail and the status is kExitFailed.
    CliRun r = cli({"convert", in() + "/i.cur", missing, "-o", out()});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_TRUE(contains(r.err, "2 files failed:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  " + in() + "/i.cur: no writer for .cur in this build\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  " + missing + ": file not found\n")) << r.err;

    // Failures are still reported under -q, and the file that can be converted is still written.
    r = cli({"convert", in() + "/a.png", missing, "-o", out(), "-q"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_TRUE(contains(r.err, missing + ": file not found")) << r.err;
    EXPECT_TRUE(fs::exists(out() + "/a.png"));
}

TEST_F(CommandLine, ParallelJobsWriteTheSameNamesAndBytes)
{
    // i % 2 sends i = 0, 2 and 4 to dup0 and i = 1 and 3 to dup1, so each folder keeps only its
    // last p.png (58 x 32 and 51 x 29). That gives two sources with the same name.
    for (int i = 0; i < 5; ++i)
        writePicture(m_dir / ("in/dup" + std::to_string(i % 2) + "/p.png"), 30 + 7 * i, 20 + 3 * i);
    fs::create_directories(m_dir / "j1");
    fs::create_directories(m_dir / "j2");
    // Both destinations already hold a p.png. The two converted ones must become p_1 and p_2 in
    // the same order whatever the job count.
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
    // p.png is the file that was there before; the fixture's a, b and c come in through -r.
    const std::vector<std::string> expected{"a.png", "b.png", "c.png", "p.png", "p_1.png", "p_2.png"};
    EXPECT_EQ(names, expected);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(fs::exists(m_dir / ("j2/" + n)));
        // Equal bytes show that both job counts chose the same name for each source and encoded it
        // identically.
        EXPECT_EQ(test::readFile(m_dir / ("j1/" + n)), test::readFile(m_dir / ("j2/" + n)));
    }
    // j2 holds exactly these six entries and nothing more.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "j2"), fs::directory_iterator()), 6);
}

TEST_F(CommandLine, DryRunPrintsTheNamesAndWritesNothing)
{
    fs::create_directories(m_dir / "taken");
    test::writeFile(m_dir / "taken/a.bmp", "x");
    // taken/a.bmp already exists, so a real run would name a.png's output a_1.bmp. The dry run
    // prints that name on stdout.
    const CliRun r = cli({"convert", in(), "-f", "bmp", "-o", m_dir / "taken", "--dry-run"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, in() + "/a.png -> " + (m_dir / "taken/a_1.bmp") + "\n" + in() + "/b.bmp -> " +
                         (m_dir / "taken/b.bmp") + "\n");
    // Nothing is written, not even for the name that is free.
    EXPECT_FALSE(fs::exists(m_dir / "taken/b.bmp"));

    const CliRun next = cli({"convert", in() + "/b.bmp", "--next-to-source", "--dry-run"});
    // The output would sit next to b.bmp, which itself holds the name b.bmp, hence b_1.bmp.
    EXPECT_EQ(next.out, in() + "/b.bmp -> " + in() + "/b_1.bmp\n");
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(CommandLine, SettingsFileGivesTheOptionsAndFlagsOverrideThem)
{
    const std::string ini = m_dir / "Convert.ini";
    // Scale=50 halves b.bmp's width from 6 to 3, and DPIvalue=120 gives the resolution. The result
    // is read back with type id 3, which the formats table lists as JPEG.
    test::writeFile(ini, "[CONVERT]\r\nType=3\r\nResize=1\r\nUseScale=1\r\nScale=50\r\nFilter=7\r\nDPI=1\r\nDPIvalue=120\r\n");
    CliRun r = cli({"convert", in() + "/b.bmp", "--settings", ini, "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    ImageFile io;
    io.readImageParams(out() + "/b.jpg");
    EXPECT_EQ(io.params().fileType, 3);
    EXPECT_EQ(io.params().width, 3);
    EXPECT_EQ(io.params().dpiX, 120);

    // The flags replace the settings file's format, size and resolution: type id 8 (PNG), width 2
    // and 200 dpi.
    r = cli({"convert", in() + "/b.bmp", "--settings", ini, "-o", out(), "-f", "png", "--resize", "2x2", "--dpi", "200"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    io.readImageParams(out() + "/b.png");
    EXPECT_EQ(io.params().fileType, 8);
    EXPECT_EQ(io.params().width, 2);
    EXPECT_EQ(io.params().dpiX, 200);
}

// What the window saved is repeated by --settings without a file: its options
// and its last destination.
TEST_F(CommandLine, SettingsWithoutAFileAreTheWindows)
{
    test::EnvScope config("BRIMVALE_CONFIG_DIR", m_dir / "config/");
    CliRun r = cli({"convert", in() + "/b.bmp", "--settings"});
    // The config folder is still empty at this point, so --settings without a file is a usage
    // error.
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_NE(r.err.find("the window has saved no settings yet"), std::string::npos) << r.err;

    fs::create_directories(m_dir / "config");
    fs::create_directories(m_dir / "last");
    test::writeFile(m_dir / "config/Convert.ini", "[CONVERT]\r\nType=4\r\nColor=2\r\n");
    // DPath.his lists m_dir/last first. Without -o the output goes there, in the format and colour
    // mode that Convert.ini gives.
    test::writeFile(m_dir / "config/DPath.his", (m_dir / "last") + "\r\n" + out() + "\r\n");
    r = cli({"convert", in() + "/b.bmp", "--settings"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    ImageFile io;
    io.readImageParams(m_dir / "last/b.png");
    EXPECT_EQ(io.params().fileType, 8);
    EXPECT_EQ(io.params().samplesPerPixel, 1);
    // Flags still override, and the window's files are left as they were.
    r = cli({"convert", in() + "/b.bmp", "--settings", "-o", out(), "-f", "bmp"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_TRUE(fs::exists(out() + "/b.bmp"));
    // Byte equality shows the run neither rewrote nor reformatted the window's settings file.
    EXPECT_EQ(test::readFile(m_dir / "config/Convert.ini"), "[CONVERT]\r\nType=4\r\nColor=2\r\n");
}

TEST_F(CommandLine, HelpNamesTheWindow)
{
    const CliRun r = cli({"--help"});
    EXPECT_NE(r.out.find("gui"), std::string::npos) << r.out;
    const CliRun unknown = cli({"window"});
    EXPECT_EQ(unknown.status, kExitUsage);
    // The error for an unknown command lists the known commands, ending with these two.
    EXPECT_NE(unknown.err.find("watermark-template, gui)"), std::string::npos) << unknown.err;
}

TEST_F(CommandLine, InfoShowsTypeAndParameters)
{
    // fake.png holds b.bmp's bytes, so the content and the extension disagree.
    test::writeFile(m_dir / "in/fake.png", test::readFile(m_dir / "in/b.bmp"));
    const CliRun r = cli({"info", in() + "/a.png", in() + "/notes.txt", in() + "/fake.png", m_dir / "gone.png"});
    // One failed file is enough for kExitFailed. Only the readable a.png is described on stdout,
    // and the reasons go to stderr.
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
    // The regexes allow any column padding between the fields of a row.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n +3  JPEG Bitmap +jpg jpeg jpe jif +yes +yes\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n +7  Windows Cursor +cur +yes +no\n)"))) << r.out;
    EXPECT_TRUE(contains(r.out, "convert -f: original, bmp, wbmp, jpg, png, tif, gif, pcx")) << r.out;
}

TEST(ProgressBar, ShowsCountsTimesAndTheCurrentName)
{
    // 5 s for 3 of 10 files: 7 more at 5/3 s each is 11.7 s, shown as 0:12.
    EXPECT_EQ(ProgressDisplay::barLine(3, 10, "name.png", 5.0, 80),
              "[######--------------] 3/10  0:05, about 0:12 left  name.png");
    // At 10 of 10 no time left is shown, and 65 s is printed as 1:05.
    EXPECT_EQ(ProgressDisplay::barLine(10, 10, "z.png", 65.0, 80), "[####################] 10/10  1:05  z.png");
    // A long name keeps its end; the line fits the terminal.
    const std::string line = ProgressDisplay::barLine(1, 2, std::string(100, 'n') + "-end.png", 1.0, 60);
    // At width 60 the bar shrinks to 15 cells, and 1 of 2 fills 7 of them. The name is cut at the
    // front, behind "...", so the line fits.
    EXPECT_EQ(line, "[#######--------] 1/2  0:01, about 0:01 left  ...nn-end.png");
    // 3725 s is 1 h, 2 min and 5 s.
    EXPECT_EQ(ProgressDisplay::clock(3725), "1:02:05");
}

// The built program, for the exit statuses a shell sees.
TEST(CommandLineProgram, ExitStatuses)
{
    TempFolder dir;
    writePicture(dir / "a.bmp", 4, 4);
    // The lambda discards all output and returns the exit code, or -1 when the shell did not exit
    // normally.
    auto status = [](const std::string& args) {
        const int raw = std::system((std::string(BRIMVALE_CLI_PROGRAM) + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " -f png -o " + (dir / "out")), 0);
    EXPECT_TRUE(fs::exists(dir / "out/a.png"));
    // b.bmp was never written, so one file fails and the status is 1.
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " " + (dir / "b.bmp") + " -o " + (dir / "out")), 1);
    EXPECT_EQ(status("convert " + (dir / "a.bmp") + " --quality 0 -f jpg -o " + (dir / "out")), 2);
    EXPECT_EQ(status("--version"), 0);
    // The window needs a desktop; without one it says so instead of aborting.
    EXPECT_EQ(status("gui --lang fr"), 2);
    EXPECT_EQ(status("gui --help"), 0);
    // env -u removes the display variables, so the window has no desktop. grep -q makes the
    // pipeline succeed only when the message appears.
    EXPECT_EQ(std::system(("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + std::string(BRIMVALE_CLI_PROGRAM) +
                           " gui 2>&1 | grep -q 'no desktop to open the window on'").c_str()),
              0);
}

// ---- frame and watermarks ----

const std::string kPhoto = (fs::path(__FILE__).parent_path() / "../../examples/photo.jpg").lexically_normal().string();

// A w x h picture of one colour, with an alpha channel when `alpha` >= 0.
void writeSolid(const std::string& path, int w, int h, Rgb c, int alpha = -1)
{
    ImageFile io;
    Image& bmp = *io.bitmap();
    ASSERT_NO_FATAL_FAILURE(test::fillPicture(bmp, w, h, [c](int, int) { return c; }));
    // With alpha >= 0, every pixel gets that alpha and the alpha channel is marked as not full
    // before saving.
    if (alpha >= 0) {
        bmp.alphaChannel().fill(alpha);
        bmp.alphaChannel().setFull(false);
    }
    io.saveImage(path);
    ASSERT_FALSE(io.aborting) << path;
}

void readPicture(const std::string& path, Image& bmp)
{
    ImageFile io;
    // The caller's bitmap is attached, so the loaded pixels land in `bmp`. An ASSERT failure
    // returns only from this helper.
    io.attachBitmap(&bmp);
    io.loadImage(path);
    ASSERT_FALSE(io.aborting) << path;
}

// Rgb holds blue first, as the blends below build it, so {0, 0, 255} is red.
constexpr Rgb kRed{0, 0, 255};
constexpr Rgb kWhiteRgb{255, 255, 255};

bool inside(int x, int y, int left, int top, int w, int h)
{
    // The rectangle is half-open. A width or height of 0 contains no pixel, which is how a test
    // states that nothing is marked.
    return x >= left && x < left + w && y >= top && y < top + h;
}

class Watermarks : public CommandLine {
protected:
    // m_config is set before the body runs, so the plain conversion already uses the test config
    // folder.
    Watermarks() : m_config("BRIMVALE_CONFIG_DIR", m_dir / "config/")
    {
        // Without the photo, m_plain stays empty. SetUp then stops the test before any comparison
        // is made.
        if (!fs::exists(kPhoto))
            return;
        const CliRun r = cli({"convert", kPhoto, "-f", "png", "-o", m_dir / "plain"});
        EXPECT_EQ(r.status, kExitOk) << r.err;
        readPicture(m_dir / "plain/photo.png", m_plain);
    }
    void SetUp() override
    {
        BRIMVALE_REQUIRE_PEER(fs::exists(kPhoto), "no " << kPhoto);
    }

    // Every pixel of `path` is the plain conversion's, except inside the
    // rectangle, where `mark` gives it from the plain pixel.
    void expectMarked(const std::string& path, int left, int top, int w, int h,
                      const std::function<Rgb(Rgb)>& mark)
    {
        Image out;
        readPicture(path, out);
        ASSERT_EQ(out.width(), m_plain.width());
        ASSERT_EQ(out.height(), m_plain.height());
        // Counting the marked pixels catches a rectangle that reaches past the picture's edge,
        // since fewer than w * h pixels would fall inside.
        int marked = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                const Rgb plain = m_plain.pixelRGB(x, y);
                const Rgb want = inside(x, y, left, top, w, h) ? mark(plain) : plain;
                const Rgb got = out.pixelRGB(x, y);
                ASSERT_TRUE(got == want) << "pixel " << x << ", " << y << ": " << int(got.r) << " " << int(got.g)
                                         << " " << int(got.b) << " for " << int(want.r) << " " << int(want.g)
                                         << " " << int(want.b);
                marked += inside(x, y, left, top, w, h);
            }
        EXPECT_EQ(marked, w * h);
    }

    test::EnvScope m_config;
    Image m_plain;
};

TEST_F(Watermarks, PictureWatermarkAtTheBottomRightCorner)
{
    // 120 x 80 photo, 16 x 8 watermark, position 9, margins 10: corner at (94, 62).
    writeSolid(m_dir / "wm.png", 16, 8, kRed);
    const CliRun r = cli({"convert", kPhoto, "--watermark", m_dir / "wm.png", "--wm-pos", "9", "--wm-margin", "10,10",
                          "-f", "png", "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Inside the rectangle every pixel must be pure red, whatever the photo had there.
    expectMarked(out() + "/photo.png", 94, 62, 16, 8, [](Rgb) { return kRed; });
}

TEST_F(Watermarks, ScaledHalfOpaqueWatermarkBlends)
{
    // 200 %: 32 x 16 at (3, 2); opacity 128: c = c2 * 128/255 + c1 * 127/255, never a tie.
    writeSolid(m_dir / "wm.png", 16, 8, kRed);
    const CliRun r = cli({"convert", kPhoto, "--watermark", m_dir / "wm.png", "--wm-pos", "1", "--wm-margin", "3,2",
                          "--wm-scale", "200", "--wm-opacity", "128", "-f", "png", "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    expectMarked(out() + "/photo.png", 3, 2, 32, 16, [](Rgb c) {
        // Adding 127 before dividing by 255 rounds to nearest. For a photo channel of 100: blue
        // and green become (100 * 127 + 127) / 255 = 50, and red becomes (255 * 128 + 100 * 127 +
        // 127) / 255 = 178.
        auto mix = [](int upper, int lower) { return uint8_t((upper * 128 + lower * 127 + 127) / 255); };
        return Rgb{mix(0, c.b), mix(0, c.g), mix(255, c.r)};
    });
}

TEST_F(Watermarks, WatermarkAlphaBlendsWithFullOpacity)
{
    // Alpha 64 of the file: a = 64/255, whatever --wm-opacity above it.
    writeSolid(m_dir / "wm.png", 10, 10, kWhiteRgb, 64);
    const CliRun r = cli({"convert", kPhoto, "--watermark", m_dir / "wm.png", "--wm-pos", "5", "--wm-opacity", "200",
                          "-f", "png", "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Position 5 centres the 10 x 10 mark: (120 - 10) / 2 = 55 and (80 - 10) / 2 = 35.
    expectMarked(out() + "/photo.png", 55, 35, 10, 10, [](Rgb c) {
        // The lower weight is 191 = 255 - 64. On a black pixel, (255 * 64 + 127) / 255 gives 64.
        auto mix = [](int lower) { return uint8_t((255 * 64 + lower * 191 + 127) / 255); };
        return Rgb{mix(c.b), mix(c.g), mix(c.r)};
    });
}

TEST_F(Watermarks, FrameFileThenWatermarkFromTheSettingsFile)
{
    // A white frame covers the picture; the watermark lies on top of it.
    writeSolid(m_dir / "white.png", 2, 2, kWhiteRgb);
    writeSolid(m_dir / "wm.png", 16, 8, kRed);
    fs::create_directories(m_dir / "config");
    // Frames.lis lists frames as "name|file". FrameIdx=0 picks this one, and the ShuiYin keys
    // place the watermark at position 3 with margins 4 and 0.
    test::writeFile(m_dir / "config/Frames.lis", "Custom|" + (m_dir / "white.png") + "\r\n");
    test::writeFile(m_dir / "Convert.ini", "[CONVERT]\r\nType=4\r\nFrame=1\r\nFrameIdx=0\r\nShuiYin=1\r\n"
                                           "ShuiYinType=0\r\nShuiYinFile=" + (m_dir / "wm.png") +
                                               "\r\nShuiYinPos=3\r\nShuiYinLR=4\r\nShuiYinTB=0\r\n");
    CliRun r = cli({"convert", kPhoto, "--settings", m_dir / "Convert.ini", "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_FALSE(contains(r.err, "not available"));
    Image out1;
    readPicture(out() + "/photo.png", out1);
    EXPECT_TRUE(out1.pixelRGB(0, 0) == kWhiteRgb);
    EXPECT_TRUE(out1.pixelRGB(60, 40) == kWhiteRgb);
    // Position 3 with margin 4 puts the 16 x 8 mark at x 100..115, y 0..7. Pixel 116 lies in the
    // margin and keeps the frame's white.
    EXPECT_TRUE(out1.pixelRGB(120 - 4 - 16, 0) == kRed);
    EXPECT_TRUE(out1.pixelRGB(120 - 4 - 1, 7) == kRed);
    EXPECT_TRUE(out1.pixelRGB(120 - 4, 0) == kWhiteRgb);

    // The same frame named outright; the flags override the settings' watermark place.
    r = cli({"convert", kPhoto, "--settings", m_dir / "Convert.ini", "--frame", m_dir / "white.png", "--wm-pos", "7",
             "-o", m_dir / "out2"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    Image out2;
    readPicture(m_dir / "out2/photo.png", out2);
    // Position 7 with margins 4 and 0 puts the mark's bottom-left pixel at (4, 79).
    EXPECT_TRUE(out2.pixelRGB(4, 79) == kRed);
    EXPECT_TRUE(out2.pixelRGB(100, 0) == kWhiteRgb);
}

TEST_F(Watermarks, MissingFilesOfTheSettingsFileAreSkippedSilently)
{
    // The settings ask for a frame whose file does not exist, and for a watermark the config
    // folder has no file for.
    test::writeFile(m_dir / "Convert.ini", "[CONVERT]\r\nType=4\r\nFrame=1\r\nFrameIdx=0\r\nShuiYin=1\r\n"
                                           "ShuiYinType=1\r\n");
    fs::create_directories(m_dir / "config");
    test::writeFile(m_dir / "config/Frames.lis", "Custom|" + (m_dir / "gone.png") + "\r\n");
    const CliRun r = cli({"convert", kPhoto, "--settings", m_dir / "Convert.ini", "-o", out(), "-q"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    // An empty rectangle means every pixel must equal the plain conversion.
    expectMarked(out() + "/photo.png", 0, 0, 0, 0, [](Rgb c) { return c; });
}

TEST_F(Watermarks, TextWatermarkFromATemplate)
{
    TextLayer tmpl;
    Image& box = tmpl.layer(0).bitmap;
    ASSERT_TRUE(box.allocate(40, 16, PixelFormat::rgb24));
    // The box is white at transparency 0. The 0x0000FF pen is red in the platform colour value,
    // where red sits in the low byte.
    box.fill(double(kWhite));
    tmpl.layer(0).transparency = 0;
    VectorObject o;
    o.left = 1;
    o.top = 1;
    o.right = 38;
    o.bottom = 14;
    o.text = "Hi!";
    o.font = makeLogicalFont("DejaVu Sans", 9, true);
    o.penColour = 0x0000FF;
    tmpl.addObject(o);
    ASSERT_TRUE(tmpl.saveLayersAndObjects(m_dir / "t.w"));

    const CliRun r = cli({"convert", kPhoto, "--text-watermark", m_dir / "t.w", "--wm-pos", "9", "--wm-margin", "5,5",
                          "-f", "png", "-o", out()});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    Image marked;
    readPicture(out() + "/photo.png", marked);
    int changed = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x)
            if (!(marked.pixelRGB(x, y) == m_plain.pixelRGB(x, y))) {
                ++changed;
                // Position 9 with margins 5 and 5 puts the 40 x 16 box at (75, 59). Every changed
                // pixel must lie inside it, and more than 10 must change.
                EXPECT_TRUE(inside(x, y, 120 - 5 - 40, 80 - 5 - 16, 40, 16)) << x << ", " << y;
            }
    EXPECT_GT(changed, 10);
}

// The built program finds the frames shipped next to it.
TEST_F(Watermarks, ShippedFrameByName)
{
    const std::string cmd = std::string(BRIMVALE_CLI_PROGRAM) + " convert " + kPhoto +
                            " --frame Plain -f png -q -o " + out() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Image framed;
    readPicture(out() + "/photo.png", framed);
    // The frame named Plain is looked up next to the built program. Its edges are white and the
    // centre keeps the photo.
    EXPECT_TRUE(framed.pixelRGB(0, 0) == kWhiteRgb);
    EXPECT_TRUE(framed.pixelRGB(119, 40) == kWhiteRgb);
    EXPECT_TRUE(framed.pixelRGB(60, 40) == m_plain.pixelRGB(60, 40));
}

TEST_F(Watermarks, PsdKeepsFrameAndWatermarkAsLayers)
{
    BRIMVALE_REQUIRE_PEER(fs::exists("/usr/bin/identify") && fs::exists("/usr/bin/convert"), "no ImageMagick");
    writeSolid(m_dir / "white.png", 2, 2, kWhiteRgb);
    writeSolid(m_dir / "wm.png", 16, 8, kRed);
    const std::vector<std::string> common = {kPhoto, "--frame", m_dir / "white.png", "--watermark", m_dir / "wm.png",
                                             "--wm-pos", "3", "--wm-margin", "2,3", "--wm-scale", "50"};
    auto run = [&](const std::string& format, const std::string& folder) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), {"-f", format, "-o", folder});
        return cli(args);
    };
    CliRun r = run("psd", out());
    // Reads /proc/<pid>/status line by line and returns the number after "VmRSS:", the resident
    // memory the kernel reports in kB. std::stol skips the blanks before the number and stops at "
    // kB". Returns -1 when the file cannot be opened, for example once the child has gone, or when
    // it has no such line.
    ASSERT_EQ(r.status, kExitOk) << r.err;
    r = run("png", m_dir / "flat");
    ASSERT_EQ(r.status, kExitOk) << r.err;

    // The merged image, the picture, the frame and the 8 x 4 watermark at (120 - 2 - 8, 3).
    FILE* p = popen(("/usr/bin/identify -format '%wx%h%X%Y\\n' '" + out() + "/photo.psd' 2>/dev/null").c_str(), "r");
    ASSERT_TRUE(p);
    std::string listing;
    char buf[256];
    // fread is repeated until it returns 0, so a listing longer than the buffer is read whole.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        listing.append(buf, n);
    pclose(p);
    // The four images are the merged image, the photo, the frame and the watermark. At 50 % the
    // watermark is 8 x 4, and x = 120 - 2 - 8 = 110.
    EXPECT_EQ(listing, "120x80+0+0\n120x80+0+0\n120x80+0+0\n8x4+110+3\n");

    // Its merged image is the flat output.
    ASSERT_EQ(std::system(("/usr/bin/convert '" + out() + "/photo.psd[0]' '" + out() + "/merged.png'").c_str()), 0);
    Image merged, flat;
    readPicture(out() + "/merged.png", merged);
    readPicture(m_dir / "flat/photo.png", flat);
    ASSERT_EQ(merged.width(), 120);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x)
            ASSERT_TRUE(merged.pixelRGB(x, y) == flat.pixelRGB(x, y)) << x << ", " << y;
    EXPECT_TRUE(flat.pixelRGB(110, 3) == kRed);
    EXPECT_TRUE(flat.pixelRGB(0, 0) == kWhiteRgb);
}

TEST_F(CommandLine, WatermarkTemplateWritesTheEditorsFilesAndConvertDrawsIt)
{
    const std::string dir = m_dir / "wm";
    CliRun r = cli({"watermark-template", "-o", dir, "--text", "Hi 水印", "--font", "DejaVu Sans", "--size", "14",
                    "--color", "0000FF", "--box-color", "FF0000", "--opacity", "128"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Box colour as the platform value (red in the low byte), then the words and a blank.
    EXPECT_EQ(test::readFile(dir + "/Wmsg.w"), "255\r\nHi 水印 \r\n");

    TextLayer tmpl;
    ASSERT_TRUE(tmpl.loadLayersAndObjects(dir + "/Wobj.w"));
    ASSERT_EQ(tmpl.objectCount(), 1);
    const VectorObject& o = tmpl.object(0);
    EXPECT_EQ(o.text, "Hi 水印");
    EXPECT_EQ(o.font.face(), "DejaVu Sans");
    // 14 pt at 96 per inch is 14 * 96 / 72 = 18.67 pixels, rounded to 19 and stored as a negative
    // height.
    EXPECT_EQ(o.font.height, -19);   // 14 pt at 96 per inch
    // --color 0000FF is stored as 0xFF0000: the platform value holds red in the low byte, so blue
    // is the high byte.
    EXPECT_EQ(o.penColour, 0xFF0000u);
    EXPECT_EQ(o.penStyle, kPenNone);
    const Layer& box = tmpl.layer(0);
    EXPECT_EQ(box.transparency, 128);
    EXPECT_EQ(box.displayWidth, box.bitmap.width());
    EXPECT_TRUE(box.bitmap.pixelRGB(o.left + o.width() / 2, o.top + o.height() / 2) == kRed);   // text not drawn in

    // The rendered box: box colour at the box's opacity, the text opaque.
    fs::copy_file(dir + "/Wpng.w", dir + "/rendered.png");
    Image rendered;
    readPicture(dir + "/rendered.png", rendered);
    ASSERT_TRUE(rendered.hasAlpha());
    // The box's transparency of 128 becomes the alpha of its pixels. Text pixels, counted by being
    // strongly blue, must stay fully opaque.
    EXPECT_EQ(rendered.alphaAt(0, 0), 128);
    int textPixels = 0;
    for (int y = 0; y < rendered.height(); ++y)
        for (int x = 0; x < rendered.width(); ++x)
            if (rendered.pixelRGB(x, y).b > 200 && rendered.pixelRGB(x, y).r < 60) {
                ++textPixels;
                EXPECT_EQ(rendered.alphaAt(x, y), 255);
            }
    EXPECT_GT(textPixels, 30);

    r = cli({"watermark-template", "-o", dir, "--text", "same", "--color", "FFFFFF"});
    // The text colour FFFFFF equals the default white box colour, so the command refuses to run.
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_TRUE(contains(r.err, "Please do not set text colors same as background color.")) << r.err;
    // Refusing writes nothing: the earlier template's words file is unchanged.
    EXPECT_EQ(test::readFile(dir + "/Wmsg.w"), "255\r\nHi 水印 \r\n");   // nothing written

    // Without -o the files go to the settings folder, where the editor keeps them.
    {
        test::EnvScope config("BRIMVALE_CONFIG_DIR", m_dir / "config/");
        r = cli({"watermark-template", "--text", "defaults"});
        ASSERT_EQ(r.status, kExitOk) << r.err;
        // 16777215 is 0xFFFFFF, the default white box. 8 pt gives 8 * 96 / 72 = 10.67 pixels,
        // rounded to 11.
        EXPECT_EQ(test::readFile(m_dir / "config/Wmsg.w"), "16777215\r\ndefaults \r\n");
        TextLayer defaults;
        ASSERT_TRUE(defaults.loadLayersAndObjects(m_dir / "config/Wobj.w"));
        EXPECT_EQ(defaults.object(0).font.face(), "Tahoma");
        EXPECT_EQ(defaults.object(0).font.height, -11);   // 8 pt
        EXPECT_EQ(defaults.layer(0).transparency, 0);
        EXPECT_TRUE(fs::exists(m_dir / "config/Wpng.w"));
    }

    // The batch draws the template's text on the picture.
    writePicture(m_dir / "big/p.png", 320, 160);
    r = cli({"convert", m_dir / "big/p.png", "-f", "png", "-o", m_dir / "plain"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    r = cli({"convert", m_dir / "big/p.png", "-f", "png", "-o", m_dir / "marked", "--text-watermark", dir + "/Wobj.w"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    Image plain, marked;
    readPicture(m_dir / "plain/p.png", plain);
    readPicture(m_dir / "marked/p.png", marked);
    int blue = 0;
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 320; ++x) {
            const Rgb c = marked.pixelRGB(x, y);
            // A pixel counts only when it differs from the plain output and is strongly blue, the
            // template's text colour.
            blue += !(c == plain.pixelRGB(x, y)) && c.b > 200 && c.r < 60 && c.g < 60;
        }
    EXPECT_GT(blue, 30);
}

}  // namespace
}  // namespace brimvale::cli
