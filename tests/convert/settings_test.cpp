/*
 * Tests the converter's stored settings: loadSettings and saveSettings on the [CONVERT] section of
 * Convert.ini, the DPath.his destination history, rememberDestination, and how
 * platform::settingsFolder is chosen from the environment. Files live in a temporary folder,
 * because SettingsFolderTest points BRIMVALE_CONFIG_DIR at it. fromIni passes lines straight to
 * loadSettings without any file. kKeyOrder fixes the exact order in which saveSettings writes a
 * new section.
 */
#include "convert/convert_settings.h"

#include <gtest/gtest.h>

#include "convert/temp_folder.h"
#include "platform/app_paths.h"
#include "platform/ini_file.h"

namespace brimvale {
namespace {

using test::readFile;
using test::SettingsFolderTest;
using test::writeFile;

// These are the keys of a freshly written section in write order. The list also supplies one bad
// value per key in ValuesThatAreNotIntegersGiveTheDefaults.
constexpr const char* kKeyOrder[] = {
    "OrPath", "CurPath", "SYPath", "Prev", "Type", "Color", "DPI", "DPIvalue", "ICOTRAN",
    "ICOTRAND", "Resize", "Scale", "UseScale", "ResizeCut", "Width", "Height", "Filter",
    "JPEG_Com", "PNG_Com", "Tiff_Com", "FileExists", "Rotate90", "RotateIdx", "ShuiYin",
    "ShuiYinType", "ShuiYinFile", "ShuiYinLR", "ShuiYinTB", "ShuiYinTrans", "ShuiYinScale",
    "ShuiYinPos", "Frame", "FrameIdx",
    // Options added later follow the keys older files have.
    "WEBP_Com", "AVIF_Com", "HEIC_Com", "JXL_Com", "Flip", "JpegTrim", "AutoOrient", "Metadata", "ColourSpace"};

// frameCount bounds FrameIdx: with 3 frames, FrameIdx=2 is kept while FrameIdx=3 reads as -1.
ConvertSettings fromIni(const std::string& lines, int frameCount = 0)
{
    platform::IniFile ini;
    ini.parse("[CONVERT]\n" + lines);
    return loadSettings(ini, frameCount);
}

using SettingsTest = SettingsFolderTest;

TEST_F(SettingsTest, FirstStartWithoutFiles)
{
    // The config folder does not exist yet, so every value here is a default.
    const ConvertSettings s = loadSettings(0);
    EXPECT_FALSE(s.useSourceFolder);
    EXPECT_EQ(s.collision, CollisionRule::autoRename);
    EXPECT_EQ(s.format, 0);                     // As Original
    EXPECT_EQ(s.colourMode, 5);                 // True Color
    EXPECT_EQ(s.encoder.selection(3), 16);      // "90"
    EXPECT_EQ(s.encoder.selection(4), 5);       // "5"
    EXPECT_EQ(s.encoder.selection(5), 5);       // "TIFF_LZW"
    EXPECT_FALSE(s.setDpi);
    EXPECT_EQ(s.dpi, 72);
    EXPECT_FALSE(s.iconTransparent);
    EXPECT_EQ(s.transparencyTolerance, 0);
    EXPECT_FALSE(s.resize);
    EXPECT_EQ(s.resizeMode, ResizeMode::scale);
    EXPECT_EQ(s.scalePercent, 100);
    EXPECT_FALSE(s.resizeCut);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.filter, 0);
    EXPECT_FALSE(s.rotate);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.brightness, ToneChange::noChange);
    EXPECT_EQ(s.brightnessAmount, 0);
    EXPECT_EQ(s.contrast, ToneChange::noChange);
    EXPECT_EQ(s.contrastAmount, 0);
    EXPECT_FALSE(s.watermark);
    EXPECT_EQ(s.watermarkKind, 0);
    EXPECT_EQ(s.watermarkFile, "");
    EXPECT_EQ(s.watermarkMarginX, 0);
    EXPECT_EQ(s.watermarkMarginY, 0);
    EXPECT_EQ(s.watermarkTransparency, 255);
    EXPECT_EQ(s.watermarkScale, 100);
    EXPECT_EQ(s.watermarkPosition, 5);
    EXPECT_FALSE(s.frame);
    EXPECT_EQ(s.frameIndex, -1);
    EXPECT_EQ(s.previewMode, 0);                // "Source"
    EXPECT_EQ(s.lastSourceFolder, "");
    EXPECT_EQ(s.lastWatermarkFolder, platform::programFolder());
    EXPECT_TRUE(s.destinationHistory.empty());
    // Loading alone must not create the settings folder.
    EXPECT_FALSE(platform::folderExists(m_config));   // reading creates nothing
}

TEST_F(SettingsTest, ClosingRightAfterTheFirstStartWritesTheDefaults)
{
    ConvertSettings s = loadSettings(0);
    loadDestinationHistory(s);
    ASSERT_TRUE(saveSettings(s));
    ASSERT_TRUE(saveDestinationHistory(s));
    // Keys are written in kKeyOrder with CRLF line ends. SYPath holds the program folder that
    // stands in for an empty value. UseScale=1 stands for scale mode and FileExists=1 for
    // auto-rename.
    EXPECT_EQ(readFile(m_config + "Convert.ini"),
              "[CONVERT]\r\nOrPath=0\r\nCurPath=\r\nSYPath=" + platform::programFolder() +
                  "\r\nPrev=0\r\nType=0\r\nColor=5\r\nDPI=0\r\nDPIvalue=72\r\nICOTRAN=0\r\n"
                  "ICOTRAND=0\r\nResize=0\r\nScale=100\r\nUseScale=1\r\nResizeCut=0\r\nWidth=640\r\n"
                  "Height=480\r\nFilter=0\r\nJPEG_Com=16\r\nPNG_Com=5\r\nTiff_Com=5\r\nFileExists=1\r\n"
                  "Rotate90=0\r\nRotateIdx=0\r\nShuiYin=0\r\nShuiYinType=0\r\nShuiYinFile=\r\n"
                  "ShuiYinLR=0\r\nShuiYinTB=0\r\nShuiYinTrans=255\r\nShuiYinScale=100\r\n"
                  "ShuiYinPos=5\r\nFrame=0\r\nFrameIdx=-1\r\nWEBP_Com=3\r\nAVIF_Com=8\r\nHEIC_Com=4\r\n"
                  "JXL_Com=3\r\nFlip=0\r\nJpegTrim=0\r\nAutoOrient=1\r\nMetadata=0\r\nColourSpace=0\r\n");
    // The history file is written even when the list is empty.
    EXPECT_EQ(readFile(m_config + "DPath.his"), "");
}

TEST_F(SettingsTest, EveryKeyRoundTrips)
{
    // The watermark file must exist, because a missing file loads back as an empty path; its name
    // tests non-ASCII bytes and a space.
    const std::string mark = m_dir / "水印 mark.png";
    writeFile(mark, "x");

    ConvertSettings s;
    s.useSourceFolder = true;
    s.collision = CollisionRule::replace;
    // With any other format, loading would switch iconTransparent off again.
    s.format = kFormatIco;   // the only format that keeps icon transparency
    s.encoder = {3, 9, 6};
    s.colourMode = 6;
    s.setDpi = true;
    s.dpi = 500;
    s.iconTransparent = true;
    s.transparencyTolerance = 255;
    s.resize = true;
    s.resizeMode = ResizeMode::fixedSize;
    // Values here sit at the ends of the ranges that OutOfRangeValues shows being clamped, so none
    // of them changes on load.
    s.scalePercent = 10000;
    s.resizeCut = true;
    s.width = 1000000;
    s.height = 1;
    s.filter = 11;
    s.rotate = true;
    s.rotation = 2;
    s.watermark = true;
    s.watermarkKind = 1;
    s.watermarkFile = mark;
    s.watermarkMarginX = 1000;
    s.watermarkMarginY = 17;
    s.watermarkTransparency = 0;
    s.watermarkScale = 10;
    s.watermarkPosition = 9;
    s.frame = true;
    // Frame index 3 is only valid with at least 4 frames, which is why loadSettings(4) is used
    // below.
    s.frameIndex = 3;
    s.previewMode = 2;
    s.lastSourceFolder = "/home/u/照片/";
    s.lastWatermarkFolder = " /odd folder ";
    ASSERT_TRUE(saveSettings(s));

    platform::IniFile ini;
    ASSERT_TRUE(ini.load(m_config + "Convert.ini"));
    EXPECT_EQ(ini.keys("CONVERT"), std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)));
    // Equality covers every field, so any key lost or misread on the way would fail here.
    EXPECT_EQ(loadSettings(4), s);

    // Brightness and contrast are never stored.
    ConvertSettings toned = s;
    toned.brightness = ToneChange::increase;
    toned.brightnessAmount = 30;
    toned.contrast = ToneChange::decrease;
    toned.contrastAmount = 100;
    ASSERT_TRUE(saveSettings(toned));
    // The tone fields are not saved, so reloading gives s with its unchanged defaults again.
    EXPECT_EQ(loadSettings(4), s);
}

TEST_F(SettingsTest, ValuesThatAreNotIntegersGiveTheDefaults)
{
    std::string lines;
    // The three text keys are skipped because any text is a valid value for them.
    for (const char* key : kKeyOrder)
        if (std::string_view(key) != "CurPath" && std::string_view(key) != "SYPath" &&
            std::string_view(key) != "ShuiYinFile")
            lines += std::string(key) + "=x1\n";
    // No Convert.ini exists here, so loadSettings(5) gives the defaults that each rejected value
    // must fall back to.
    EXPECT_EQ(fromIni(lines, 5), loadSettings(5));
    // Decimals, empty values, two numbers and words are all rejected whole rather than partly
    // parsed.
    EXPECT_EQ(fromIni("Width=12.5\nHeight=\nType=3 4\nDPI=on\n"), loadSettings(0));
}

TEST_F(SettingsTest, OutOfRangeValues)
{
    struct Case {
        const char* line;
        // The pointer to an int member lets one table check many different fields.
        int ConvertSettings::*field;
        int expected;
    };
    using S = ConvertSettings;
    // In these cases Type accepts up to 14 and Filter up to 11. FrameIdx is checked against the 3
    // frames passed below, and numeric boxes clamp to their limits, for example DPI to 10..500.
    const Case cases[] = {
        // a drop-down list index outside its items selects nothing
        {"Type=19", &S::format, -1}, {"Type=-2", &S::format, -1}, {"Type=14", &S::format, 14},
        {"Color=7", &S::colourMode, -1}, {"Color=-1", &S::colourMode, -1},
        {"Filter=12", &S::filter, -1}, {"Filter=11", &S::filter, 11},
        {"RotateIdx=3", &S::rotation, -1}, {"Prev=3", &S::previewMode, -1},
        {"ShuiYinType=2", &S::watermarkKind, -1},
        {"FrameIdx=3", &S::frameIndex, -1}, {"FrameIdx=2", &S::frameIndex, 2},
        {"FrameIdx=-7", &S::frameIndex, -1},
        // a number outside its box is clamped
        {"DPIvalue=9", &S::dpi, 10}, {"DPIvalue=501", &S::dpi, 500},
        {"ICOTRAND=-1", &S::transparencyTolerance, 0}, {"ICOTRAND=256", &S::transparencyTolerance, 255},
        {"Scale=0", &S::scalePercent, 1}, {"Scale=10001", &S::scalePercent, 10000},
        {"Width=0", &S::width, 1}, {"Height=1000001", &S::height, 1000000},
        {"ShuiYinLR=-5", &S::watermarkMarginX, 0}, {"ShuiYinTB=1001", &S::watermarkMarginY, 1000},
        {"ShuiYinTrans=300", &S::watermarkTransparency, 255},
        {"ShuiYinScale=5", &S::watermarkScale, 10}, {"ShuiYinScale=20000", &S::watermarkScale, 10000},
        // a position no button has leaves the centre pressed
        {"ShuiYinPos=0", &S::watermarkPosition, 5}, {"ShuiYinPos=10", &S::watermarkPosition, 5},
        {"ShuiYinPos=-1", &S::watermarkPosition, 5}, {"ShuiYinPos=1", &S::watermarkPosition, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(fromIni(std::string(c.line) + "\n", 3).*c.field, c.expected);
    }

    // A collision choice outside the two keeps auto-rename.
    EXPECT_EQ(fromIni("FileExists=0\n").collision, CollisionRule::replace);
    EXPECT_EQ(fromIni("FileExists=2\n").collision, CollisionRule::autoRename);
    EXPECT_EQ(fromIni("FileExists=-1\n").collision, CollisionRule::autoRename);

    // Remembered option indices are kept as stored; the list then shows nothing.
    const ConvertSettings s = fromIni("JPEG_Com=25\nPNG_Com=-1\n");
    EXPECT_EQ(s.encoder.jpeg, 25);
    EXPECT_EQ(s.encoder.selection(kFormatJpeg), -1);
    EXPECT_EQ(s.encoder.selection(kFormatPng), -1);
    EXPECT_EQ(s.encoder.selection(kFormatTif), 5);
}

TEST_F(SettingsTest, OptionsThatDependOnOthers)
{
    // Only 0 selects fixed size; any other number means scale.
    EXPECT_EQ(fromIni("UseScale=0\n").resizeMode, ResizeMode::fixedSize);
    EXPECT_EQ(fromIni("UseScale=7\n").resizeMode, ResizeMode::scale);

    // Icon transparency stays off unless the stored format is ICO.
    EXPECT_FALSE(fromIni("Type=3\nICOTRAN=1\n").iconTransparent);
    EXPECT_FALSE(fromIni("Type=99\nICOTRAN=1\n").iconTransparent);
    // Type=9 is the index that allows icon transparency; 99 is out of range and reads as -1.
    EXPECT_TRUE(fromIni("Type=9\nICOTRAN=1\n").iconTransparent);

    // A watermark file that was deleted leaves the box empty; so does a folder.
    const std::string mark = m_dir / "mark.png";
    writeFile(mark, "x");
    EXPECT_EQ(fromIni("ShuiYinFile=" + mark + "\n").watermarkFile, mark);
    std::filesystem::remove(mark);
    EXPECT_EQ(fromIni("ShuiYinFile=" + mark + "\n").watermarkFile, "");
    // The stored path must name an existing file; a deleted file or a folder loads as empty.
    EXPECT_EQ(fromIni("ShuiYinFile=" + m_dir.path() + "\n").watermarkFile, "");

    // An empty watermark folder is the program folder.
    EXPECT_EQ(fromIni("SYPath=\n").lastWatermarkFolder, platform::programFolder());
    EXPECT_EQ(fromIni("SYPath=/pics/\n").lastWatermarkFolder, "/pics/");
}

TEST_F(SettingsTest, ReadsAHandWrittenFileWithLfLines)
{
    std::filesystem::create_directory(m_config);
    // The section name and key names match regardless of letter case, and spaces around '=' are
    // trimmed; keys in other sections are ignored.
    writeFile(m_config + "Convert.ini", "[Convert]\nwidth = 800\nType=4\n[OTHER]\nHeight=1\n");
    const ConvertSettings s = loadSettings(0);
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.format, kFormatPng);
    EXPECT_EQ(s.height, 480);   // other sections do not count

    // Saving updates the keys in place and keeps the other section.
    ASSERT_TRUE(saveSettings(s));
    const std::string text = readFile(m_config + "Convert.ini");
    // Saving keeps the existing header and key spellings, drops the spaces, switches to CRLF and
    // adds the missing keys after them.
    EXPECT_EQ(text.rfind("[Convert]\r\nwidth=800\r\nType=4\r\nOrPath=0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n[OTHER]\r\nHeight=1\r\n"), std::string::npos) << text;
}

TEST_F(SettingsTest, SettingsFolderIsCreatedOnFirstWrite)
{
    // The folder is two levels that do not exist yet; settingsFolder adds the trailing slash.
    test::EnvScope deep("BRIMVALE_CONFIG_DIR", m_dir / "a/b");
    EXPECT_EQ(platform::settingsFolder(), m_dir / "a/b/");
    ASSERT_TRUE(saveSettings(ConvertSettings()));
    EXPECT_TRUE(platform::fileExists(m_dir / "a/b/Convert.ini"));
}

TEST(SettingsFolder, FromTheEnvironment)
{
    // Precedence: a non-empty BRIMVALE_CONFIG_DIR, then an absolute XDG_CONFIG_HOME plus
    // "brimvale/", then $HOME/.config/brimvale/. An empty BRIMVALE_CONFIG_DIR counts as unset.
    test::EnvScope home("HOME", "/home/tester");
    {
        test::EnvScope own("BRIMVALE_CONFIG_DIR", std::nullopt);
        test::EnvScope xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(platform::settingsFolder(), "/xdg/brimvale/");
    }
    {
        test::EnvScope own("BRIMVALE_CONFIG_DIR", std::nullopt);
        test::EnvScope xdg("XDG_CONFIG_HOME", "relative/path");   // not absolute: ignored
        EXPECT_EQ(platform::settingsFolder(), "/home/tester/.config/brimvale/");
    }
    {
        test::EnvScope own("BRIMVALE_CONFIG_DIR", "");
        test::EnvScope xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(platform::settingsFolder(), "/home/tester/.config/brimvale/");
    }
    {
        test::EnvScope own("BRIMVALE_CONFIG_DIR", "/cfg/");
        test::EnvScope xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(platform::settingsFolder(), "/cfg/");
    }
    const std::string program = platform::programFolder();
    EXPECT_EQ(program.back(), '/');
    // The program folder is the test executable's own folder.
    EXPECT_TRUE(platform::fileExists(program + "convert_settings_test"));
}

// ---- destination history ----

TEST_F(SettingsTest, HistoryFileIsReadUpToTenLines)
{
    ConvertSettings s;
    s.destination = "/typed";
    // With no history file, both the list and the typed destination stay as they were.
    loadDestinationHistory(s);   // no file: nothing changes
    EXPECT_EQ(s.destination, "/typed");
    EXPECT_TRUE(s.destinationHistory.empty());

    std::filesystem::create_directory(m_config);
    std::string text;
    // Twelve lines with alternating CRLF and LF endings: only the first 10 are read, the line ends
    // are stripped, and the first entry becomes the destination.
    for (int i = 1; i <= 12; ++i)
        text += "/d" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    writeFile(m_config + "DPath.his", text);
    loadDestinationHistory(s);
    ASSERT_EQ(s.destinationHistory.size(), 10u);
    EXPECT_EQ(s.destinationHistory.front(), "/d1");
    EXPECT_EQ(s.destinationHistory[1], "/d2");
    EXPECT_EQ(s.destinationHistory.back(), "/d10");
    EXPECT_EQ(s.destination, "/d1");

    // An empty file is an empty list and keeps the typed text.
    writeFile(m_config + "DPath.his", "");
    ConvertSettings e;
    e.destination = "/typed";
    loadDestinationHistory(e);
    EXPECT_TRUE(e.destinationHistory.empty());
    EXPECT_EQ(e.destination, "/typed");
}

TEST_F(SettingsTest, HistoryFileIsWrittenWithCrLf)
{
    ConvertSettings s;
    // An empty entry is kept as an empty line, and every entry, including the last, ends in CRLF.
    s.destinationHistory = {"/out/a", "/home/u/图片", ""};
    ASSERT_TRUE(saveDestinationHistory(s));
    EXPECT_EQ(readFile(m_config + "DPath.his"), "/out/a\r\n/home/u/图片\r\n\r\n");
    ConvertSettings back;
    loadDestinationHistory(back);
    EXPECT_EQ(back.destinationHistory, s.destinationHistory);
}

TEST(rememberDestination, MovesToTheTopAndKeepsTen)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        List before;
        std::string text;
        List after;
    };
    // tenAfter is /new followed by /d0 to /d8; moved is /d9 followed by /d0 to /d8.
    List ten, tenAfter;
    for (int i = 0; i < 10; ++i)
        ten.push_back("/d" + std::to_string(i));
    tenAfter = ten;
    tenAfter.insert(tenAfter.begin(), "/new");
    tenAfter.pop_back();
    List moved = ten;
    moved.erase(moved.begin() + 9);
    moved.insert(moved.begin(), "/d9");

    const Case cases[] = {
        {"empty list", {}, "/a", {"/a"}},
        {"already first", {"/a", "/b"}, "/a", {"/a", "/b"}},
        {"moves up", {"/a", "/b", "/c"}, "/c", {"/c", "/a", "/b"}},
        {"new first", {"/a", "/b"}, "/c", {"/c", "/a", "/b"}},
        {"letter case counts", {"/a", "/Out"}, "/out", {"/out", "/a", "/Out"}},
        {"eleventh pushes the oldest out", ten, "/new", tenAfter},
        {"last of ten moves up", ten, "/d9", moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List h = c.before;
        rememberDestination(h, c.text);
        EXPECT_EQ(h, c.after);
    }

    // The same destination twice does not grow the list.
    ConvertSettings s;
    s.destination = "/x";
    rememberDestination(s);
    rememberDestination(s);
    EXPECT_EQ(s.destinationHistory, List{"/x"});
    EXPECT_EQ(s.destination, "/x");
}

}  // namespace
}  // namespace brimvale
