// "brimvale preset" and "convert --preset": the program level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/presets.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::CliRun;
using test::readFile;
using test::writePicture;

// True when `part` occurs anywhere in `text`; an empty `part` always matches, since find of an
// empty string returns 0.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test starts from one 40x30 PNG under m_dir, which SettingsFolderTest provides; presets
// saved by a test's earlier cli calls are read back by its later ones.
class PresetCommandLine : public test::SettingsFolderTest {
protected:
    // The picture is written before any test body runs, so every cli call in a test has its
    // source.
    PresetCommandLine() { writePicture(m_dir / "in/a.png", 40, 30); }
    // The single source; with JPEG output its converted file is a.jpg, which convertWith reads
    // back.
    std::string in() const { return m_dir / "in/a.png"; }
    // The output of a run with these flags.
    std::string convertWith(const std::string& folder, std::vector<std::string> flags)
    {
        // The subcommand, the source and -q go first and -o goes last. For example,
        // convertWith("by-flags", {"-f", "jpg"}) runs: convert <in> -q -f jpg -o <m_dir>/by-flags.
        flags.insert(flags.begin(), {"convert", in(), "-q"});
        flags.insert(flags.end(), {"-o", m_dir / folder});
        const CliRun r = cli(flags);
        EXPECT_EQ(r.status, 0) << r.err;
        // It always reads a.jpg, so callers pass flags or a preset that give JPEG output.
        return readFile(m_dir / (folder + "/a.jpg"));
    }
};

// Two presets are saved, then list, show, replace and delete are checked against each other; -o
// given when saving becomes the preset's destination.
TEST_F(PresetCommandLine, SaveListShowDeleteRoundTrip)
{
    // Both "--rotate=-90" and "--brightness" "-20" must be taken as values and not as flags,
    // because show prints them back.
    CliRun r = cli({"preset", "save", "web", "-f", "jpg", "--quality", "60", "--resize", "50%", "--rotate=-90",
                    "-o", m_dir / "small", "--brightness", "-20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "preset \"web\" saved")) << r.out;
    ASSERT_EQ(cli({"preset", "save", "archive", "-f", "png"}).status, 0);

    r = cli({"preset", "list"});
    EXPECT_EQ(r.status, 0);
    // Names are printed one per line in sorted order: "archive" comes before "web" although "web"
    // was saved first.
    EXPECT_EQ(r.out, "archive\nweb\n");

    r = cli({"preset", "show", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "--format=jpg --out=" + m_dir / "small" + " --quality=60 --resize=50% --rotate=-90 "
                                "--brightness=-20"))
        << r.out;

    // Saving under an existing name succeeds instead of being refused.
    r = cli({"preset", "save", "web", "-f", "bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "preset \"web\" replaced")) << r.out;

    // Deleting "archive" leaves only "web", which still exists after being replaced.
    r = cli({"preset", "delete", "archive"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli({"preset", "list"}).out, "web\n");
}

// The preset stands for its flags: a run with it gives the same bytes as the
// flags themselves, and a flag given with it wins over the preset's.
TEST_F(PresetCommandLine, ConvertWithPresetEqualsItsFlagsAndGivenFlagsOverride)
{
    const std::vector<std::string> flags{"-f", "jpg", "--quality", "40", "--resize", "50%", "--brightness", "-20",
                                         "--rotate=-90"};
    std::vector<std::string> save{"preset", "save", "web", "-o", m_dir / "by-preset"};
    save.insert(save.end(), flags.begin(), flags.end());
    ASSERT_EQ(cli(save).status, 0);

    // No -o is given: the preset supplies the by-preset destination.
    CliRun r = cli({"convert", in(), "--preset", "web", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string byPreset = readFile(m_dir / "by-preset/a.jpg");
    ASSERT_FALSE(byPreset.empty());
    // Byte equality: the preset must give the same JPEG as its flags spelled out.
    EXPECT_EQ(byPreset, convertWith("by-flags", flags));

    // A given quality and destination override the preset's; the rest stays.
    std::vector<std::string> better = flags;
    // Index 3 is the value after "--quality", so `better` is the same flag list with quality 95.
    better[3] = "95";
    // The -o that convertWith appends replaces the preset's by-preset destination, and --quality
    // 95 replaces 40.
    const std::string override = convertWith("override", {"--preset", "web", "--quality", "95"});
    EXPECT_EQ(override, convertWith("by-flags-95", better));
    EXPECT_NE(override, byPreset);

    // Another format drops the preset's JPEG quality instead of refusing it.
    r = cli({"convert", in(), "--preset", "web", "-f", "png", "-o", m_dir / "png", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(m_dir / "png/a.png"));

    // --next-to-source and the preset's -o exclude each other: the given one wins.
    r = cli({"convert", in(), "--preset", "web", "--next-to-source", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The file lands beside the source as in/a.jpg, not in the preset's by-preset folder.
    EXPECT_TRUE(fs::exists(m_dir / "in/a.jpg"));

    // A preset made from a preset keeps the first one's flags under its own.
    ASSERT_EQ(cli({"preset", "save", "web95", "--preset", "web", "--quality", "95", "-o", m_dir / "web95"}).status, 0);
    r = cli({"convert", in(), "--preset", "web95", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(m_dir / "web95/a.jpg"), override);
}

// What the window saves has no flags: its options are the base, as a settings file's.
TEST_F(PresetCommandLine, WindowPresetGivesItsOptionsAndDestination)
{
    // The settings are built in code rather than from flags; the third argument of savePreset is
    // left empty, and an empty string back means success.
    ConvertSettings s;
    s.format = kFormatBmp;
    s.destination = m_dir / "from-window";
    ASSERT_EQ(savePreset("window", s, std::nullopt), "");
    CliRun r = cli({"convert", in(), "--preset", "window", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The .bmp extension follows from kFormatBmp, and the folder follows from the saved
    // destination.
    EXPECT_TRUE(fs::exists(m_dir / "from-window/a.bmp"));

    r = cli({"preset", "show", "window"});
    EXPECT_EQ(r.status, 0);
    // With no flags to print, show gives the preset's origin and its destination instead.
    EXPECT_TRUE(contains(r.out, "saved by the window")) << r.out;
    EXPECT_TRUE(contains(r.out, "destination " + m_dir / "from-window")) << r.out;
}

// Each refused command is checked for its exit status and for a message on standard error: 1 when
// preset delete or show finds no such name, 2 for usage errors.
TEST_F(PresetCommandLine, ErrorsSayWhatIsWrong)
{
    // "web" exists, so the convert cases that name it pass the lookup and fail on later checks.
    ASSERT_EQ(cli({"preset", "save", "web", "-f", "jpg"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A missing preset is a usage error (2) for convert, but a plain failure (1) for preset delete
    // and show.
    const Case cases[] = {
        {{"preset", "delete", "missing"}, 1, "no preset named \"missing\""},
        {{"preset", "show", "missing"}, 1, "no preset named \"missing\""},
        {{"preset", "save", "a/b", "-f", "jpg"}, 2, "may not contain \"/\""},
        {{"preset", "save", "..", "-f", "jpg"}, 2, "may not start with a dot"},
        {{"preset", "save", "q", "-f", "png", "--quality", "50"}, 2, "--quality applies to JPEG output"},
        {{"convert", in(), "--preset", "missing", "-o", m_dir / "o"}, 2, "no preset named \"missing\""},
        {{"convert", in(), "--preset", "web"}, 2, "no destination"},
        {{"convert", in(), "--preset", "web", "--settings", "-o", m_dir / "o"}, 2, "excludes"},
        {{"preset"}, 2, "subcommand"},
    };
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& a : c.args)
            command += a + " ";
        // The trace labels any failing case with its arguments joined by spaces.
        SCOPED_TRACE(command);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Only "web" is listed, so none of the refused saves of "a/b", ".." or "q" was stored.
    EXPECT_EQ(cli({"preset", "list"}).out, "web\n") << "nothing was saved by a refused command";
    // No case wrote output, even those that named m_dir/o as the destination.
    EXPECT_FALSE(fs::exists(m_dir / "o"));
}

}  // namespace
}  // namespace brimvale::cli
