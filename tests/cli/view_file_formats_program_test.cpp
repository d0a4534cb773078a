// The built program installs the layer and object file formats at start-up:
// "formats" lists them, "info" and "convert" read a template file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "convert/temp_folder.h"

namespace brimvale {
namespace {

// Runs the built program with the offscreen Qt platform, capturing standard error and standard
// output together as one text; the exit status is dropped, so the tests judge only by that text
// and the files it leaves, and a failed popen gives an empty string.
std::string output(const std::string& args)
{
    const std::string cmd = "QT_QPA_PLATFORM=offscreen " + std::string(BRIMVALE_CLI_PROGRAM) + " " + args + " 2>&1";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

TEST(ViewFileFormatsInProgram, FormatsTableListsThem)
{
    const std::string table = output("formats");
    // Each row is anchored between newlines, and ` +` lets the column padding vary; the third
    // column is the extension that later selects the format.
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(\n 21  Raw Bitmap +yes +yes\n)"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(\n 25  Vectorial objects +pcv +yes +no\n)"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(\n 26  Layers +lyr +yes +yes\n)"))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex(R"(\n 27  Layers and objects +all +yes +yes\n)"))) << table;
}

TEST(ViewFileFormatsInProgram, TemplateFileIsInfoAndConvertInput)
{
    test::TempFolder dir;
    const std::string made = output("watermark-template -o " + dir.path() + " --text Hello --size 20");
    ASSERT_TRUE(std::filesystem::exists(dir / "Wobj.w")) << made;
    // The copy takes the `.all` extension listed for id 27, so info and convert should read it as
    // "Layers and objects".
    std::filesystem::copy_file(dir / "Wobj.w", dir / "t.all");

    const std::string info = output("info " + (dir / "t.all"));
    EXPECT_NE(info.find("type        Layers and objects (id 27)\n"), std::string::npos) << info;
    EXPECT_NE(info.find("size        260 x 100\n"), std::string::npos) << info;

    const std::string converted = output("convert " + (dir / "t.all") + " -f png -q -o " + (dir / "out"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/t.png")) << converted;
}

}  // namespace
}  // namespace brimvale
