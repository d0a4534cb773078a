// "brimvale watermark-template" with several texts, their own styles and
// places, the box options and --from, run in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"
#include "watermark/text_layer.h"
#include "watermark/watermark_template.h"

namespace brimvale::cli {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Holds one in-process run: the exit status, which stays -1 until runCli returns, and the full
// text written to the output and error streams.
struct CommandRun {
    int status = -1;
    std::string out, err;
};

// Takes the arguments by value so the caller's vector is left as it was. It puts the subcommand
// name in front, so tests pass only the options. It then runs the CLI against string streams
// rather than the console, so the status and both texts can be checked afterwards.
CommandRun templateCommand(std::vector<std::string> args)
{
    args.insert(args.begin(), "watermark-template");
    std::ostringstream out, err;
    CliEnvironment env{out, err};
    CommandRun r;
    r.status = runCli(args, env);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Appends "Wobj.w" directly to the folder, so the path must end in a separator. A failed load is a
// non-fatal expectation that names the folder, and the layer is returned either way.
std::unique_ptr<TextLayer> readTemplate(const std::string& folder)
{
    auto t = std::make_unique<TextLayer>();
    EXPECT_TRUE(t->loadLayersAndObjects(folder + "Wobj.w")) << folder;
    return t;
}

// Reads the three files a template consists of in a fixed order, so two template folders compare
// with a single vector equality.
std::vector<std::string> templateFiles(const std::string& folder)
{
    return {test::readFile(folder + "Wobj.w"), test::readFile(folder + "Wpng.w"), test::readFile(folder + "Wmsg.w")};
}

TEST(WatermarkTemplateCommand, StyleOptionsApplyToTheTextBeforeThem)
{
    TempFolder dir;
    // Options before the first --text are defaults for every text; options after a --text change
    // only that text. That is why --size 20 on "two" gives -27 while "three" is back at the
    // default -16.
    const CommandRun r = templateCommand({"-o", dir.path(), "--font", "DejaVu Sans", "--size", "12",   // every text's
                                   "--text", "one", "--at", "10,20", "--bold",
                                   "--text", "two", "--size", "20", "--italic", "--color", "FF0000", "--angle", "-45",
                                   "--align", "right", "--shadow",
                                   "--text", "three", "--underline", "--strike", "--align", "CENTER", "--at", "140,30"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    // Wmsg.w is a colour number, CRLF, each text followed by a space, then CRLF. 16777215 is
    // 0xFFFFFF, the same RRGGBB value that the last bad-argument case refuses as a text colour for
    // matching the background.
    EXPECT_EQ(test::readFile(dir / "Wmsg.w"), "16777215\r\none two three \r\n");

    const auto saved = readTemplate(dir.path());
    const TextLayer& t = *saved;
    ASSERT_EQ(t.objectCount(), 3);
    const VectorObject &one = t.object(0), &two = t.object(1), &three = t.object(2);
    EXPECT_EQ(t.layer(0).displayWidth, 260);   // the new canvas: the texts fit
    EXPECT_EQ(t.layer(0).displayHeight, 100);
    EXPECT_EQ(t.layer(0).transparency, 0);

    EXPECT_EQ(one.text, "one");
    EXPECT_EQ(one.font.face(), "DejaVu Sans");
    EXPECT_EQ(one.font.height, -16);   // 12 pt at 96 per inch
    EXPECT_TRUE(one.font.bold());
    EXPECT_EQ(one.font.italic, 0);
    EXPECT_EQ(one.left, 10);
    EXPECT_EQ(one.top, 20);
    EXPECT_EQ(one.width(), kNewTextWidth);
    EXPECT_EQ(one.height(), kNewTextHeight);
    EXPECT_EQ(one.penStyle, kPenNone);
    EXPECT_EQ(one.brushStyle, kBrushNone);
    EXPECT_EQ(one.penColour, kBlack);

    EXPECT_EQ(two.font.face(), "DejaVu Sans");
    // 20 pt at 96 per inch is 26.67 px, rounded to 27 and stored negative like the 12 pt size.
    EXPECT_EQ(two.font.height, -27);
    EXPECT_FALSE(two.font.bold());
    EXPECT_EQ(two.font.italic, 1);
    EXPECT_EQ(two.penColour, 0x0000FFu);   // red in the low byte
    // The angle is stored in tenths of a degree, so --angle -45 becomes -450.
    EXPECT_EQ(two.font.escapement, -450);
    EXPECT_EQ(two.textAlignment, kAlignRight);
    EXPECT_TRUE(two.softShadow.enabled);
    // Without --at: centred on the box.
    EXPECT_EQ(two.left, (260 - two.width()) / 2);
    // Centring uses integer division, so an odd leftover puts the extra pixel on the right or
    // bottom.
    EXPECT_EQ(two.top, (100 - two.height()) / 2);

    EXPECT_EQ(three.font.height, -16);
    EXPECT_FALSE(three.font.bold());
    EXPECT_EQ(three.font.underline, 1);
    EXPECT_EQ(three.font.strikeOut, 1);
    // The option was given as "CENTER" in capitals and is still accepted.
    EXPECT_EQ(three.textAlignment, kAlignCentre);
    EXPECT_FALSE(three.softShadow.enabled);
    EXPECT_EQ(three.left, 140);
}

TEST(WatermarkTemplateCommand, BoxGrowsForLongWordsUnlessItsSizeIsGiven)
{
    TempFolder dir;
    const std::string words = "A rather long line of words for a watermark";
    // No --width is given, so the canvas grows past the 260 it has for short texts until the 28 pt
    // line fits. It is capped at kLargestBox, and the text box must lie inside the canvas.
    CommandRun r = templateCommand({"-o", dir / "grown", "--text", words, "--size", "28", "--font", "DejaVu Sans"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    const auto grownTemplate = readTemplate(dir / "grown/");
    const TextLayer& grown = *grownTemplate;
    const VectorObject& o = grown.object(0);
    const int w = grown.layer(0).displayWidth;
    EXPECT_GT(w, 260);
    EXPECT_LE(w, kLargestBox);
    EXPECT_GT(o.width(), 500);   // the box holds the words
    EXPECT_GE(o.left, 0);
    EXPECT_LT(o.right, w);

    // Here the width is given, so the canvas keeps 200. The command still succeeds but warns on
    // stderr, naming the text by its 1-based number and the box size.
    r = templateCommand({"-o", dir / "cut", "--width", "200", "--text", words, "--size", "28"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("warning: text 1 (\"" + words + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not fit in the 200 x 100 box"), std::string::npos) << r.err;
    EXPECT_EQ(readTemplate(dir / "cut/")->layer(0).displayWidth, 200);
}

TEST(WatermarkTemplateCommand, FromStartsWithATemplatesBoxAndTexts)
{
    TempFolder dir;
    const std::string first = dir / "first/";
    // The source template has a 300-wide green box at opacity 77, with one italic text at 5,5.
    ASSERT_EQ(templateCommand({"-o", first, "--width", "300", "--box-color", "00FF00", "--opacity", "77", "--text",
                               "first", "--at", "5,5", "--italic"})
                  .status,
              kExitOk);

    // Alone it writes the same template again, as the editor does on OK.
    CommandRun r = templateCommand({"-o", dir / "same", "--from", first + "Wobj.w"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // With --from and no other option, all three files match the source template byte for byte.
    EXPECT_EQ(templateFiles(dir / "same/"), templateFiles(first));

    // Texts are added after its own; box options change its box.
    r = templateCommand({"-o", dir / "more", "--from", first + "Wobj.w", "--width", "400", "--opacity", "10",
                         "--text", "second", "--at", "150,30"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // 65280 is 0x00FF00, the --box-color given to the first template. The words list holds the
    // template's own text before the added one.
    EXPECT_EQ(test::readFile(dir / "more/Wmsg.w"), "65280\r\nfirst second \r\n");
    const auto moreTemplate = readTemplate(dir / "more/");
    const TextLayer& more = *moreTemplate;
    ASSERT_EQ(more.objectCount(), 2);
    // The inherited text object must come through whole and unchanged, compared field for field
    // with the object in the source template.
    EXPECT_EQ(more.object(0), readTemplate(first)->object(0));
    EXPECT_EQ(more.object(1).left, 150);
    EXPECT_EQ(more.layer(0).displayWidth, 400);
    // --width resizes the box bitmap as well, not just the display width.
    EXPECT_EQ(more.layer(0).bitmap.width(), 400);
    EXPECT_EQ(more.layer(0).displayHeight, 100);
    EXPECT_EQ(more.layer(0).transparency, 10);
    // Pixel (399, 99) is the bottom-right corner, outside the old 300-wide box, so the widened
    // area carries the template's green.
    EXPECT_TRUE(more.layer(0).bitmap.pixelRGB(399, 99) == toRGB(rgbColor(0, 255, 0)));

    // Without its words file the box gives the colour.
    fs::remove(first + "Wmsg.w");
    r = templateCommand({"-o", dir / "bare", "--from", first + "Wobj.w"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // With Wmsg.w gone, 65280 still appears, so it is read from the box in Wobj.w.
    EXPECT_EQ(test::readFile(dir / "bare/Wmsg.w"), "65280\r\nfirst \r\n");
}

TEST(WatermarkTemplateCommand, BadArgumentsWriteNothing)
{
    TempFolder dir;
    test::writeFile(dir / "notes.txt", "not a template");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case gives only the options; the phrase is searched for anywhere in stderr. "--at
    // 1,99999" is refused with the same message as a malformed pair, so out-of-range coordinates
    // count as bad input.
    const Case cases[] = {
        {{}, "give --text WORDS"},
        {{"--text", ""}, "--text: the words are empty"},
        {{"--text", "x", "--at", "5"}, "--at: expected X,Y"},
        {{"--text", "x", "--at", "1,99999"}, "--at: expected X,Y"},
        {{"--text", "x", "--color", "red"}, "--color: expected RRGGBB, not \"red\""},
        {{"--text", "x", "--box-color", "12345"}, "--box-color: expected RRGGBB"},
        {{"--text", "x", "--angle", "91"}, "--angle"},
        {{"--text", "x", "--angle", "nan"}, "--angle"},
        {{"--text", "x", "--size", "0"}, "--size"},
        {{"--text", "x", "--align", "middle"}, "--align"},
        {{"--text", "x", "--width", "99"}, "--width"},
        {{"--text", "x", "--height", "1001"}, "--height"},
        {{"--text", "x", "--bold=false"}, "bold was given a disallowed flag override"},
        {{"--from", dir / "missing/Wobj.w"}, "--from: no template"},
        {{"--from", dir / "notes.txt"}, "is not a text watermark template"},
        {{"--text", "same", "--color", "FFFFFF"}, "Please do not set text colors same as background color."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case writes to the same out folder. If one case wrote a template, the Wobj.w check
        // would fail for that case and every case after it.
        args.insert(args.begin(), {"-o", dir / "out"});
        std::string shown;
        // The trace is built from the case's own options, without the -o prefix, so a failure
        // shows only what differs.
        for (const std::string& a : c.args)
            shown += a + ' ';
        SCOPED_TRACE(shown);
        const CommandRun r = templateCommand(args);
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A refused command must leave no template behind, not even a partly written one.
        EXPECT_FALSE(fs::exists(dir / "out/Wobj.w"));
    }
}

}  // namespace
}  // namespace brimvale::cli
