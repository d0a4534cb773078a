/*
 * Checks CustomSelection, which matches a listed file by its extension against star patterns and
 * by width and height read from size text such as "800x600  24bit"; every test that is on must
 * pass. applyCustomSelection sets the check of every entry in a SourceList from the match, and
 * returns false with the checks untouched when no test is on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "sourcelist/source_list.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// The size text follows the "WxH  Nbit" form that the size tests read.
ListedFile entry(const std::string& name, const std::string& size)
{
    ListedFile f;
    f.fileName = name;
    f.sizeText = size;
    f.folder = "/pictures/";
    return f;
}

// Switches the criterion on; second is used only as the upper end of between.
SizeCriterion criterion(SizeTest test, long long first, long long second = 0)
{
    SizeCriterion c;
    c.on = true;
    c.test = test;
    c.first = first;
    c.second = second;
    return c;
}

TEST(CustomSelection, FormatTestComparesStarAndExtensionWithoutLetterCase)
{
    CustomSelection s;
    s.byFormat = true;
    // On with nothing selected: nothing matches.
    EXPECT_FALSE(s.matches(entry("a.jpg", "8x8  24bit")));

    // Patterns are compared with the last extension, ignoring case, so "*.PNG" also takes c.png.
    s.patterns = {"*.jpg", "*.PNG"};
    struct Case { const char* name; bool match; };
    const Case cases[] = {
        {"a.jpg", true}, {"B.JPG", true}, {"c.png", true},
        {"d.jpeg", false},      // no pattern names that extension
        {"e.jpg.bmp", false},   // the last extension counts
        {"jpg", false},         // no extension at all
        {"f.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.matches(entry(c.name, "8x8  24bit")), c.match);
    }
}

TEST(CustomSelection, SizeTestsAreInclusive)
{
    struct Case { const char* what; SizeCriterion width, height; const char* size; bool match; };
    // A default SizeCriterion is off, so it puts no limit on its dimension.
    const SizeCriterion off;
    // Bounds are inclusive, a between whose first end exceeds the second matches nothing, and
    // SizeTest::none fails every picture.
    const Case cases[] = {
        {"at lowest 800, at the limit", criterion(SizeTest::atLeast, 800), off, "800x600  24bit", true},
        {"at lowest 800, one below", criterion(SizeTest::atLeast, 800), off, "799x600  24bit", false},
        {"at most 800, at the limit", criterion(SizeTest::atMost, 800), off, "800x600  24bit", true},
        {"at most 800, one above", criterion(SizeTest::atMost, 800), off, "801x600  24bit", false},
        {"height between, inside", off, criterion(SizeTest::between, 100, 200), "9x150  8bit", true},
        {"height between, lower end", off, criterion(SizeTest::between, 100, 200), "9x100  8bit", true},
        {"height between, upper end", off, criterion(SizeTest::between, 100, 200), "9x200  8bit", true},
        {"height between, one above", off, criterion(SizeTest::between, 100, 200), "9x201  8bit", false},
        {"between with the ends swapped", criterion(SizeTest::between, 200, 100), off, "150x9  8bit", false},
        {"no comparison selected", criterion(SizeTest::none, 0), off, "150x9  8bit", false},
        {"both on, both pass", criterion(SizeTest::atLeast, 10), criterion(SizeTest::atMost, 10), "20x10  8bit", true},
        {"both on, height fails", criterion(SizeTest::atLeast, 10), criterion(SizeTest::atMost, 10), "20x11  8bit", false},
        // Width and height must be at least 1, whatever the tests say.
        {"empty size text", criterion(SizeTest::atLeast, 0), off, "", false},
        {"zero height", criterion(SizeTest::atLeast, 0), off, "5x0  8bit", false},
        {"no height", criterion(SizeTest::atLeast, 0), off, "5x5", false},
        {"all off but format, no size", off, off, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CustomSelection s;
        s.width = c.width;
        s.height = c.height;
        // With both size tests off, the format test is switched on so the case still has a
        // criterion; even so an empty size text fails, because width and height must still be at
        // least 1.
        if (!c.width.on && !c.height.on) {
            s.byFormat = true;
            s.patterns = {"*.png"};
        }
        EXPECT_EQ(s.matches(entry("p.png", c.size)), c.match);
    }
}

TEST(CustomSelection, OfferedPatternsAreTheEighteenSorted)
{
    const std::vector<std::string> p = customSelectionPatterns();
    EXPECT_EQ(p.size(), 18u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.front(), "*.bmp");
    EXPECT_EQ(p.back(), "*.wmf");
}

TEST(CustomSelection, ApplyReplacesEveryCheckAndNeedsACriterion)
{
    test::TempFolder dir;
    auto write = [&](const std::string& name, int w, int h) {
        ImageFile io;
        EXPECT_TRUE(io.bitmap()->allocate(w, h, PixelFormat::rgb24));
        io.bitmap()->fill(0);
        io.saveImage(dir / name);
        EXPECT_FALSE(io.aborting);
        return dir / name;
    };
    // Text under a picture name: it is listed, but has no size to read.
    test::writeFile(dir / "unknown.png", "no picture");
    SourceList list;
    // Listed as: narrow.png, wide.bmp, unknown.png, wide.png.
    list.addFiles({write("wide.png", 900, 10), write("narrow.png", 100, 10), write("wide.bmp", 900, 10),
                   dir / "unknown.png"});
    ASSERT_EQ(list.size(), 4);
    // Checks set beforehand: narrow.png on, wide.bmp off.
    list.setChecked(0, true);
    list.setChecked(1, false);

    // Nothing on: false, and the checks stay.
    CustomSelection none;
    EXPECT_FALSE(applyCustomSelection(list, none));
    EXPECT_TRUE(list.at(0).checked);
    EXPECT_FALSE(list.at(1).checked);

    CustomSelection wide;
    wide.width = criterion(SizeTest::atLeast, 800);
    // Every entry gets a new check: narrow.png loses its check, both 900-wide pictures gain one,
    // and unknown.png stays off because it has no size.
    EXPECT_TRUE(applyCustomSelection(list, wide));
    const std::vector<bool> expected{false, true, false, true};
    for (int i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list.at(i).fileName);
        EXPECT_EQ(list.at(i).checked, expected[size_t(i)]);
    }

    wide.byFormat = true;
    wide.patterns = {"*.png"};
    // Width and format must both pass, which leaves only wide.png; wide.bmp loses its check.
    EXPECT_TRUE(applyCustomSelection(list, wide));
    EXPECT_EQ(list.checkedCount(), 1);
    EXPECT_EQ(list.at(3).fileName, "wide.png");
    EXPECT_TRUE(list.at(3).checked);
}

}  // namespace
}  // namespace brimvale
