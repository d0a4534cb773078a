/*
 * Tests presets: named files in the settings folder's Presets/ folder that hold converter
 * settings, a destination and an optional line of command-line arguments. The tests save with
 * savePreset, read back with loadPreset, then list, delete and check names. They also round-trip
 * argument lines through quoteArguments and splitArguments. Each preset call returns an empty
 * string on success and a message on failure. Most tests run in SettingsFolderTest, which points
 * the settings folder into a fresh temporary folder.
 */
#include "convert/presets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "convert/temp_folder.h"
#include "platform/ini_file.h"

namespace brimvale {
namespace {

using Presets = test::SettingsFolderTest;

TEST_F(Presets, RoundTripKeepsOptionsDestinationAndArguments)
{
    ConvertSettings s;
    s.format = kFormatPng;
    s.resize = true;
    s.resizeMode = ResizeMode::fixedSize;
    s.width = 320;
    s.height = 200;
    s.rotate = true;
    s.rotation = 2;
    s.destination = "/pictures/small";
    // These arguments cover a space, a single quote, a flag with no value and a negative number,
    // and all must come back unchanged.
    const std::vector<std::string> args{"--format=png", "--out=/pictures/small", "--text-watermark=/a b/it's.w",
                                        "--text-watermark", "--brightness=-20"};
    ASSERT_EQ(savePreset("web small", s, args), "");

    Preset p;
    ASSERT_EQ(loadPreset("web small", 0, p), "");
    EXPECT_EQ(p.settings.format, kFormatPng);
    EXPECT_TRUE(p.settings.resize);
    EXPECT_EQ(p.settings.resizeMode, ResizeMode::fixedSize);
    EXPECT_EQ(p.settings.width, 320);
    EXPECT_EQ(p.settings.height, 200);
    EXPECT_EQ(p.settings.rotation, 2);
    EXPECT_EQ(p.destination, "/pictures/small");
    // The destination comes back both in the preset itself and in its settings.
    EXPECT_EQ(p.settings.destination, "/pictures/small");
    ASSERT_TRUE(p.arguments.has_value());
    EXPECT_EQ(*p.arguments, args);

    // The window's reader sees the same section as in Convert.ini.
    platform::IniFile ini;
    // A preset is stored as its name plus ".ini", and loadSettings reads it just as it reads
    // Convert.ini.
    ASSERT_TRUE(ini.load(m_config + "Presets/web small.ini"));
    EXPECT_EQ(loadSettings(ini, 0).format, kFormatPng);
}

TEST_F(Presets, SavingAgainReplacesTheWholeFile)
{
    ConvertSettings s;
    ASSERT_EQ(savePreset("p", s, std::vector<std::string>{"--quality=50"}), "");
    s.format = kFormatJpeg;
    // Saving with nullopt writes no arguments, so loading must report none rather than the earlier
    // line.
    ASSERT_EQ(savePreset("p", s, std::nullopt), "");   // as the window saves: no flags
    Preset p;
    ASSERT_EQ(loadPreset("p", 0, p), "");
    EXPECT_EQ(p.settings.format, kFormatJpeg);
    EXPECT_FALSE(p.arguments.has_value()) << "the old flags must not linger";
}

TEST_F(Presets, ListIsSortedAndDeleteRemoves)
{
    // Listing before the Presets folder exists gives an empty list and no error.
    EXPECT_TRUE(listPresets().empty());   // no folder yet
    for (const char* name : {"zeta", "Alpha", "beta"})
        ASSERT_EQ(savePreset(name, ConvertSettings{}, std::nullopt), "");
    // Files that are not presets are left out.
    test::writeFile(m_config + "Presets/notes.txt", "x");
    test::writeFile(m_config + "Presets/.hidden.ini", "x");
    // Only visible .ini files count; notes.txt and .hidden.ini are left out.
    EXPECT_EQ(listPresets(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));

    EXPECT_EQ(deletePreset("beta"), "");
    EXPECT_FALSE(presetExists("beta"));
    // A second delete of the same name fails with a message that quotes the name.
    EXPECT_NE(deletePreset("beta").find("no preset named \"beta\""), std::string::npos);
    Preset p;
    EXPECT_NE(loadPreset("beta", 0, p).find("no preset named"), std::string::npos);
    EXPECT_EQ(listPresets(), (std::vector<std::string>{"Alpha", "zeta"}));
}

TEST(PresetNames, InvalidNamesAreRefusedBeforeAnyFileIsTouched)
{
    // 251 bytes is the longest accepted name; 252 is refused. Non-ASCII names such as the one
    // below are allowed.
    const std::string longest(251, 'n');
    EXPECT_EQ(presetNameProblem("web 1600 (jpg)"), "");
    EXPECT_EQ(presetNameProblem("网页"), "");
    EXPECT_EQ(presetNameProblem(longest), "");
    // The refused names include the empty name, dot names, paths, a leading dot and control
    // characters, including DEL (0x7f).
    const std::vector<std::string> bad = {"", ".", "..", "../x", "a/b", ".hidden", "a\nb", "tab\t", "del\x7f",
                                          longest + "n"};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_NE(presetNameProblem(name), "");
        // Save and delete refuse the same names that presetNameProblem reports.
        EXPECT_NE(savePreset(name, ConvertSettings{}, std::nullopt), "");
        EXPECT_NE(deletePreset(name), "");
    }
}

TEST_F(Presets, DamagedArgumentsAreReportedNotGuessed)
{
    std::filesystem::create_directories(m_config + "Presets");
    // An unclosed quote in the stored line makes loadPreset report the file as damaged.
    test::writeFile(m_config + "Presets/bad.ini", "[PRESET]\r\nArguments=--out='unclosed\r\n");
    Preset p;
    EXPECT_NE(loadPreset("bad", 0, p).find("damaged"), std::string::npos);
    // A value with a line break cannot be kept in a line of the file.
    EXPECT_NE(savePreset("nl", ConvertSettings{}, std::vector<std::string>{"--out=a\nb"}), "");
    // A refused save leaves no file behind.
    EXPECT_FALSE(presetExists("nl"));
}

TEST(PresetArguments, QuotingRoundTrips)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--cut"},
        {"--out=/plain/path", "--rotate=-90"},
        {"--out=with space", "--frame=it's", "--text-watermark=", "--x=\"q\"", "--y=back\\slash", "--z=$HOME*"},
        {"--name=网页 图片"},
    };
    for (const auto& args : cases) {
        const std::string line = quoteArguments(args);
        SCOPED_TRACE(line);
        EXPECT_EQ(splitArguments(line), args);
    }
    // An argument that contains a space is wrapped whole in single quotes.
    EXPECT_EQ(quoteArguments({"--out=a b"}), "'--out=a b'");
    // Hand-written lines in the other usual quotings.
    EXPECT_EQ(splitArguments("  --out=\"a \\\"b\\\"\"   x\\ y "), (std::vector<std::string>{"--out=a \"b\"", "x y"}));
    // An unclosed quote or a trailing backslash gives no result at all, rather than a partial
    // split.
    for (const char* bad : {"'open", "\"open", "trailing\\"})
        EXPECT_FALSE(splitArguments(bad).has_value()) << bad;
}

}  // namespace
}  // namespace brimvale
