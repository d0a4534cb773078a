/*
 * Tests SourceList, an ordered list of picture files that each carry a check mark, along with its
 * free helpers for size texts, entry comparison and folder scans. Each fixture test writes real
 * pictures into its own TempFolder through ImageFile, so adding files, size texts and folder scans
 * all read actual headers from disk. The tests fill a list with addFiles, then run check, remove
 * and sort commands on it. Results are compared through namesOf and checksOf, which flatten the
 * entries in list order. Because addFiles puts its first path last, the expected orders below are
 * written after that reordering.
 */
#include "sourcelist/source_list.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "formats/image_file.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::writeFile;

/// Writes a w x h picture through our own writers, by the name's extension.
void writePicture(const std::string& path, int w, int h, PixelFormat format = PixelFormat::rgb24)
{
    // The bitmap is allocated and zero-filled so the written picture has a known size and content.
    ImageFile io;
    ASSERT_TRUE(io.bitmap()->allocate(w, h, format));
    io.bitmap()->fill(0);
    // A bw1 bitmap alone is not enough: the codec parameters also ask for one 1-bit sample per
    // pixel, which the "9x4  1bit" size text below is checked against.
    if (format == PixelFormat::bw1) {
        io.params().bitsPerSample = 1;
        io.params().samplesPerPixel = 1;
    }
    // Names such as "sub/c.png" or "x/B.png" need their folder to exist before the write.
    fs::create_directories(fs::path(path).parent_path());
    io.saveImage(path);
    // An ASSERT in a void helper returns only from the helper, so the calling test keeps running;
    // the path in the message tells which picture failed.
    ASSERT_FALSE(io.aborting) << path;
}

// Gives names in list order, so comparing vectors checks order as well as membership.
std::vector<std::string> namesOf(const SourceList& list)
{
    std::vector<std::string> names;
    for (const ListedFile& f : list.entries())
        names.push_back(f.fileName);
    return names;
}

std::vector<bool> checksOf(const SourceList& list)
{
    std::vector<bool> checks;
    for (const ListedFile& f : list.entries())
        checks.push_back(f.checked);
    return checks;
}

// Each test gets a fresh m_dir, so files from one test never show up in another.
class SourceListTest : public testing::Test {
protected:
    /// A picture of w x h in the temp folder; its path.
    std::string picture(const std::string& name, int w = 4, int h = 3)
    {
        const std::string path = m_dir / name;
        writePicture(path, w, h);
        return path;
    }

    TempFolder m_dir;
};

// ---- adding ----

TEST_F(SourceListTest, TakesSecondToLastThenFirstWithARepaintBeforeEachButTheLast)
{
    const std::string a = picture("a.png"), b = picture("b.png"), c = picture("c.png");
    SourceList list;
    std::vector<int> sizesAtRepaint;
    // The callback records list.size() at each repaint; addFiles returns how many paths it
    // actually listed.
    EXPECT_EQ(list.addFiles({a, b, c}, [&] { sizesAtRepaint.push_back(list.size()); }), 3);
    // Three paths come in as b, c, a: from the second to the last, then the first.
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"b.png", "c.png", "a.png"}));
    // Before b (nothing yet) and before c (b is in); none after the last.
    EXPECT_EQ(sizesAtRepaint, (std::vector<int>{0, 1}));
    // The entry splits a into folder and file name, and path() joins them back into a.
    EXPECT_EQ(list.at(2).folder, m_dir.path());
    EXPECT_EQ(list.at(2).path(), a);
    EXPECT_TRUE(list.at(0).checked && list.at(1).checked && list.at(2).checked);

    // One path: no repaint; none at all: nothing happens.
    int repaints = 0;
    SourceList single;
    EXPECT_EQ(single.addFiles({a}, [&] { ++repaints; }), 1);
    // An empty vector lists nothing and returns 0.
    EXPECT_EQ(single.addFiles({}, [&] { ++repaints; }), 0);
    EXPECT_EQ(repaints, 0);
}

TEST_F(SourceListTest, SameFileIsListedOnceHoweverItIsNamed)
{
    const std::string a = picture("a.png");
    // The sub folder must exist for "sub/../a.png" to resolve to a.
    fs::create_directories(m_dir / "sub");
    fs::create_symlink(a, m_dir / "link.png");

    SourceList list;
    // Twice in one call: the second would otherwise be listed too.
    EXPECT_EQ(list.addFiles({a, a}), 1);
    EXPECT_EQ(list.addFiles({a}), 0);
    // The symbolic link resolves to a, so it counts as the same file.
    EXPECT_EQ(list.addFiles({m_dir / "link.png"}), 0);
    EXPECT_EQ(list.addFiles({m_dir / "sub/../a.png", m_dir / "./a.png"}), 0);
    EXPECT_EQ(list.size(), 1);

    // Letter case names another file here.
    const std::string upper = picture("A.png");
    EXPECT_EQ(list.addFiles({upper}), 1);

    // Once removed, the file can come back.
    list.removeAll();
    // After removeAll the link is accepted again and keeps its own name, link.png, not the name of
    // the file it points to.
    EXPECT_EQ(list.addFiles({m_dir / "link.png"}), 1);
    EXPECT_EQ(list.at(0).fileName, "link.png");
}

TEST_F(SourceListTest, SkipsNamesWithoutReaderFoldersFifosAndMissingFiles)
{
    writeFile(m_dir / "notes.txt", "words");
    fs::create_directories(m_dir / "folder.png");
    ASSERT_EQ(mkfifo((m_dir / "pipe.png").c_str(), 0600), 0);   // a read would block forever
    SourceList list;
    // All four are refused: no reader for .txt, a folder despite its .png name, a FIFO, and a path
    // that does not exist.
    EXPECT_EQ(list.addFiles({m_dir / "notes.txt", m_dir / "folder.png", m_dir / "pipe.png", m_dir / "gone.png"}), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(SourceListTest, RelativeNameGetsItsAbsoluteFolder)
{
    picture("rel.png");
    const fs::path before = fs::current_path();
    // The working folder changes so that the bare "rel.png" resolves inside m_dir.
    fs::current_path(m_dir.path());
    SourceList list;
    const int added = list.addFiles({"rel.png"});
    // Restored before the ASSERT below, so a failure that returns early does not leave the process
    // in the temp folder.
    fs::current_path(before);
    ASSERT_EQ(added, 1);
    // The stored path is expected in canonical form, with its folder part ending in '/'.
    EXPECT_EQ(list.at(0).path(), fs::canonical(m_dir / "rel.png").string());
    EXPECT_EQ(list.at(0).folder.back(), '/');
}

// ---- size texts ----

TEST_F(SourceListTest, SizeTextFromTheHeaders)
{
    writePicture(m_dir / "colour.png", 7, 5);
    writePicture(m_dir / "mono.bmp", 9, 4, PixelFormat::bw1);
    writeFile(m_dir / "garbage.png", "this is no picture at all");
    writePicture(m_dir / "real.png", 3, 2);
    // The content is a valid PNG, but under a BMP name no size is recognised, so its text is empty
    // like the garbage file's.
    fs::rename(m_dir / "real.png", m_dir / "liar.bmp");   // PNG content behind a BMP name

    struct Case { const char* name; const char* text; };
    // A size text is width, a lower-case x, height, two blanks, then the bit depth; unrecognised
    // content gives "".
    const Case cases[] = {
        {"colour.png", "7x5  24bit"},
        {"mono.bmp", "9x4  1bit"},
        {"garbage.png", ""},
        {"liar.bmp", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizeTextOf(m_dir / c.name), c.text);
    }

    // Unrecognised content is listed all the same, with an empty size.
    SourceList list;
    // addFiles still counts the file as added even though no size could be read.
    EXPECT_EQ(list.addFiles({m_dir / "garbage.png"}), 1);
    EXPECT_EQ(list.at(0).sizeText, "");
}

TEST_F(SourceListTest, IconSizeTextIsTheImageAConversionTakes)
{
    const std::string ico = m_dir / "multi.ico";
    ImageFile io;
    ASSERT_TRUE(io.bitmap()->allocate(48, 48, PixelFormat::rgb24));
    io.bitmap()->fill(0);
    // The size text reports one of the icon images described here, not the 48 x 48 bitmap.
    CodecParams& p = io.params();
    // The widest, then the deepest: index 2 (32 x 32, 24 bit), not the first.
    const int sizes[] = {16, 32, 32, 24};
    const int bits[] = {32, 8, 24, 32};
    for (size_t i = 0; i < 4; ++i) {
        p.icoSizes[i] = {sizes[i], sizes[i]};
        p.icoBitCounts[i] = bits[i];
    }
    p.icoSizes[4] = {0, 0};
    io.saveImage(ico);
    ASSERT_FALSE(io.aborting);
    EXPECT_EQ(sizeTextOf(ico), "32x32  24bit");
}

TEST(SizeFromText, ReadsWidthBeforeTheXAndHeightUpToTheFirstBlank)
{
    // -1 marks a side that is missing or cannot be read as a number.
    struct Case { const char* text; long long width, height; };
    const Case cases[] = {
        {"640x480  24bit", 640, 480},
        {"1x1  1bit", 1, 1},
        {"", -1, -1},
        {"640480  24bit", -1, -1},           // no "x"
        {"640x480", 640, -1},                // no blank
        {"x480  8bit", -1, 480},
        {"640x  8bit", 640, -1},
        {"6a0x480  8bit", -1, 480},
        {"640x4 80  8bit", 640, 4},
        {"6 40x480  8bit", -1, -1},          // the first blank comes before the "x"
        {"+640x-480  8bit", 640, -480},
        {"99999999999999999999x5 ", -1, 5},  // out of range
        {"640X480  8bit", -1, -1},           // only a small x separates
    };
    // Each side is parsed on its own, so one bad side leaves the other: "6a0x480" still yields
    // height 480, "640x480" with no blank has no height, and signs as in "+640x-480" are accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ListedSize s = sizeFromText(c.text);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
    }
}

// ---- check commands ----

TEST_F(SourceListTest, WiderAndHigherCheckBySizeAndBothTakeSquares)
{
    writeFile(m_dir / "unknown.png", "no picture");
    SourceList list;
    // Added order: wide, tall, square, unknown.
    list.addFiles({m_dir / "unknown.png", picture("wide.png", 64, 48), picture("tall.png", 48, 64),
                   picture("square.png", 500, 500)});
    ASSERT_EQ(namesOf(list), (std::vector<std::string>{"wide.png", "tall.png", "square.png", "unknown.png"}));

    // checkWider sets every entry's mark. The square counts as wider. The tall one loses the check
    // addFiles gave it. The unreadable one, with no size, stays unchecked.
    list.checkWider();
    EXPECT_EQ(checksOf(list), (std::vector<bool>{true, false, true, false}));
    // checkHigher also rewrites every mark, so wide loses the check checkWider gave it.
    list.checkHigher();
    EXPECT_EQ(checksOf(list), (std::vector<bool>{false, true, true, false}));
}

TEST_F(SourceListTest, CheckCommandsAndTheSummary)
{
    SourceList list;
    // An empty list reports none.
    EXPECT_EQ(list.checkSummary(), CheckSummary::none);
    list.addFiles({picture("a.png"), picture("b.png"), picture("c.png")});
    // Newly added files start checked, so three of them give all.
    EXPECT_EQ(list.checkSummary(), CheckSummary::all);

    list.setChecked(1, false);
    EXPECT_EQ(list.checkSummary(), CheckSummary::mixed);
    EXPECT_EQ(list.checkedCount(), 2);
    // {true, false, true} inverted is {false, true, false}, still mixed.
    list.invertChecks();
    EXPECT_EQ(checksOf(list), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(list.checkSummary(), CheckSummary::mixed);
    list.checkNone();
    EXPECT_EQ(list.checkSummary(), CheckSummary::none);
    list.checkAll();
    EXPECT_EQ(list.checkSummary(), CheckSummary::all);

    list.setChecked(0, false);
    // batchEntries hands over every entry, unchecked ones too, each with its checked flag and
    // path.
    const std::vector<SourceEntry> batch = list.batchEntries();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_FALSE(batch[0].checked);
    EXPECT_TRUE(batch[1].checked);
    EXPECT_EQ(batch[2].path(), list.at(2).path());
}

// ---- removing ----

TEST_F(SourceListTest, RemoveCheckedHandsOverExactlyTheCheckedFilesLastToFirst)
{
    SourceList list;
    list.addFiles({picture("a.png"), picture("b.png"), picture("c.png"), picture("d.png")});
    // b, c, d, a: keep c and a.
    list.setChecked(1, false);
    list.setChecked(3, false);
    std::vector<std::string> removed;
    // The callback receives each removed path and here really deletes the file.
    list.removeChecked([&](const std::string& path) {
        removed.push_back(path);
        fs::remove(path);
    });
    // Last to first: d at index 2 is handed over before b at index 0.
    EXPECT_EQ(removed, (std::vector<std::string>{m_dir / "d.png", m_dir / "b.png"}));
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"c.png", "a.png"}));
    EXPECT_FALSE(fs::exists(m_dir / "b.png"));
    EXPECT_TRUE(fs::exists(m_dir / "c.png"));

    // A file that cannot be removed goes from the list all the same.
    list.removeAll([&](const std::string& path) { removed.push_back(path); });
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed[2], m_dir / "a.png");

    // Without a callback no file is touched.
    list.addFiles({m_dir / "c.png"});
    // With no callback the checked entry leaves the list while the file stays.
    list.removeChecked();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(fs::exists(m_dir / "c.png"));
}

// ---- sorting ----

TEST_F(SourceListTest, SizeColumnSortsAsTextAndFlipsOnTheSecondClick)
{
    SourceList list;
    // Added as small, large, first.
    list.addFiles({picture("first.png", 8, 6), picture("small.png", 640, 480), picture("large.png", 1024, 768)});
    ASSERT_EQ(list.at(2).sizeText, "8x6  24bit");

    // As text the comparison is character by character: "1024x768" < "640x480" < "8x6", since '1'
    // < '6' < '8', whatever the pixel counts.
    list.sortByColumn(1);
    EXPECT_EQ(list.sortColumn(), 1);
    EXPECT_TRUE(list.sortAscending());
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"large.png", "small.png", "first.png"}));
    // A second click on the same column flips to descending.
    list.sortByColumn(1);
    EXPECT_FALSE(list.sortAscending());
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"first.png", "small.png", "large.png"}));

    // Another column starts ascending again.
    list.sortByColumn(0);
    EXPECT_TRUE(list.sortAscending());
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"first.png", "large.png", "small.png"}));
}

TEST_F(SourceListTest, NamesSortWithoutLetterCaseAndKeepTheOrderOfEqualNames)
{
    SourceList list;
    // Listed as x/a, y/b, x/C, with x/B last.
    list.addFiles({picture("x/B.png"), picture("x/a.png"), picture("y/b.png"), picture("x/C.png")});
    ASSERT_EQ(namesOf(list), (std::vector<std::string>{"a.png", "b.png", "C.png", "B.png"}));
    list.sortByColumn(0);
    // b.png (y/) stays before B.png (x/): equal without letter case.
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"a.png", "b.png", "B.png", "C.png"}));
    // Descending puts unequal names in reverse, but equal ones keep their order: b.png stays
    // before B.png.
    list.sortByColumn(0);
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"C.png", "b.png", "B.png", "a.png"}));
}

TEST(CompareEntries, FolderAndSizeFoldSmallLettersToCapitalsOnly)
{
    // The file name is fixed, so only the folder or the size text differs between the two entries.
    auto entry = [](std::string folder, std::string size) {
        ListedFile f;
        f.fileName = "n.png";
        f.folder = std::move(folder);
        f.sizeText = std::move(size);
        return f;
    };
    struct Case { const char* a; const char* b; int order; };
    const Case cases[] = {
        {"/t/abc/", "/t/ABC/", 0},
        {"/t/a/", "/t/B/", -1},
        {"/t/a/", "/t/_/", -1},     // 'A' (0x41) before '_' (0x5F), though 'a' is after it
        {"/t/a/", "/t/ab/", -1},    // a prefix comes first
        {"/t/\xc3\xa9/", "/t/z/", 1},   // bytes above 127 compare as unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Column 2 compares folders and column 1 size texts; swapping the arguments must negate
        // the result.
        EXPECT_EQ(compareEntries(entry(c.a, ""), entry(c.b, ""), 2), c.order);
        EXPECT_EQ(compareEntries(entry(c.b, ""), entry(c.a, ""), 2), -c.order);
        EXPECT_EQ(compareEntries(entry("", c.a), entry("", c.b), 1), c.order);
    }
}

// ---- folders ----

TEST_F(SourceListTest, PicturesInFolderAreTheReadableRegularFilesByName)
{
    picture("b.png");
    picture("a.bmp");
    picture("sub/c.png");
    writeFile(m_dir / "notes.txt", "words");
    fs::create_directories(m_dir / "dir.png");

    // Without recursion only top-level pictures come back, as full paths sorted by name. notes.txt
    // (no reader) and dir.png (a folder) are left out.
    EXPECT_EQ(picturesInFolder(m_dir.path(), false), (std::vector<std::string>{m_dir / "a.bmp", m_dir / "b.png"}));
    // With recursion sub/c.png joins after the top-level names.
    EXPECT_EQ(picturesInFolder(m_dir.path(), true),
              (std::vector<std::string>{m_dir / "a.bmp", m_dir / "b.png", m_dir / "sub/c.png"}));
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(picturesInFolder(m_dir / "missing", true).empty());
}

}  // namespace
}  // namespace brimvale
