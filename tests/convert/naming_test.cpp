/*
 * Checks the helpers that turn a source name and the convert settings into an output path. These
 * take the extension from a format-list item, split a name into base and extension, choose the
 * destination folder, number a name until it is free, and apply the replace or auto-rename rule. A
 * multi-frame GIF source is never named as its own output. `ReservedPaths` lets a whole batch be
 * named in advance with the same result as naming and writing each file in turn. Most tests use
 * real files in a temporary folder, because the results depend on what already exists on disk.
 */
#include "convert/output_naming.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "convert/temp_folder.h"

namespace brimvale {
namespace {

using test::TempFolder;
using test::writeFile;

TEST(OutputNaming, formatItemExtension)
{
    struct Case {
        const char* item;
        const char* extension;
    };
    // The extension is the text from the first star up to the closing parenthesis. An item with no
    // star, or with nothing after it, gives "".
    const Case cases[] = {
        {"JPEG (*.jpg)", ".jpg"}, {"PNG (*.png)", ".png"}, {"WBMP (*.bmp)", ".bmp"},
        {"X (*.a*b)", ".a*b"},    // from the first star
        {"As Original", ""},      {"(*)", ""}, {"*", ""}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatItemExtension(c.item), c.extension) << c.item;
}

TEST(OutputNaming, StripExtensionAndFileExtension)
{
    struct Case {
        const char* name;
        const char* base;
        const char* extension;
    };
    // The extension keeps its dot and its case. A name that starts with a dot is all extension. A
    // dot before the last slash belongs to a folder and is ignored.
    const Case cases[] = {
        {"a.png", "a", ".png"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"Photo.JPG", "Photo", ".JPG"},
        {"noext", "noext", ""},
        {"a.", "a", "."},
        {".hidden", "", ".hidden"},
        {"dir.v2/readme", "dir.v2/readme", ""},   // the dot is in a folder name
        {"dir.v2/a.b", "dir.v2/a", ".b"},
        {"图片.名.png", "图片.名", ".png"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripExtension(c.name), c.base);
        EXPECT_EQ(dottedExtension(c.name), c.extension);
    }
}

TEST(OutputNaming, destinationFolder)
{
    // A trailing slash is added when missing, an empty destination stays empty, and `true` picks
    // the source folder instead.
    EXPECT_EQ(destinationFolder(false, "/src/", "/out"), "/out/");
    EXPECT_EQ(destinationFolder(false, "/src/", "/out/"), "/out/");
    EXPECT_EQ(destinationFolder(false, "/src/", ""), "");
    EXPECT_EQ(destinationFolder(true, "/src/", "/out"), "/src/");
}

TEST(OutputNaming, UniqueOutputPathTakesTheFirstFreeNumber)
{
    TempFolder d;
    const std::string f = d.path();
    EXPECT_EQ(uniqueOutputPath(f, "a", ".jpg"), f + "a.jpg");

    writeFile(d / "a_1.jpg", "x");
    // The plain name is used while it is free, even if numbered names already exist.
    EXPECT_EQ(uniqueOutputPath(f, "a", ".jpg"), f + "a.jpg");   // the gap is used

    writeFile(d / "a.jpg", "x");
    // Once the plain name is taken, numbering starts at 1 and takes the first free number. Here
    // a_1 exists, so a_2 is returned.
    EXPECT_EQ(uniqueOutputPath(f, "a", ".jpg"), f + "a_2.jpg");

    for (int i = 2; i <= 9; ++i)
        writeFile(d / ("a_" + std::to_string(i) + ".jpg"), "x");
    // a_1 through a_9 are all taken, so the count goes on to two digits.
    EXPECT_EQ(uniqueOutputPath(f, "a", ".jpg"), f + "a_10.jpg");

    // A folder of that name is not a file; a dangling link is a taken name.
    std::filesystem::create_directory(d / "b.png");
    EXPECT_EQ(uniqueOutputPath(f, "b", ".png"), f + "b.png");
    std::filesystem::create_symlink(d / "nowhere", d / "c.png");
    EXPECT_EQ(uniqueOutputPath(f, "c", ".png"), f + "c_1.png");

    // Letter case counts.
    writeFile(d / "photo.jpg", "x");
    // Only an exact-case match counts as taken, so an existing photo.jpg leaves Photo.JPG free.
    EXPECT_EQ(uniqueOutputPath(f, "Photo", ".JPG"), f + "Photo.JPG");
}

class OutputPathTest : public testing::Test {
protected:
    // The destination is given without a trailing slash, so each expected path also checks that
    // one is added. The source path is the source folder plus the file name.
    OutputPathRequest request(const std::string& fileName, const std::string& ext, CollisionRule rule,
                              bool besideSource = false)
    {
        OutputPathRequest r;
        r.useSourceFolder = besideSource;
        r.destinationText = m_dir / "out";   // no trailing slash
        r.rule = rule;
        r.sourceFolder = m_src;
        r.fileName = fileName;
        r.targetExtension = ext;
        r.sourcePath = m_src + fileName;
        return r;
    }
    void SetUp() override
    {
        std::filesystem::create_directory(m_dir / "out");
        std::filesystem::create_directory(m_src);
    }

    TempFolder m_dir;
    // Members are set up in the order they are declared, so `m_dir` must stay declared before
    // these two paths that are built from it.
    std::string m_out = m_dir / "out/";
    std::string m_src = m_dir / "src/";
};

TEST_F(OutputPathTest, DestinationWithoutTrailingSlash)
{
    EXPECT_EQ(outputPath(request("a.png", ".jpg", CollisionRule::replace)), m_out + "a.jpg");
    EXPECT_EQ(outputPath(request("a.png", ".jpg", CollisionRule::autoRename)), m_out + "a.jpg");
}

TEST_F(OutputPathTest, TwoSourcesWithOneBaseName)
{
    // Replace: the second replaces the first.
    EXPECT_EQ(outputPath(request("a.png", ".jpg", CollisionRule::replace)), m_out + "a.jpg");
    writeFile(m_out + "a.jpg", "x");
    // Under replace, an existing output is named again rather than avoided.
    EXPECT_EQ(outputPath(request("a.bmp", ".jpg", CollisionRule::replace)), m_out + "a.jpg");
    // Auto-rename: the second gets "_1".
    EXPECT_EQ(outputPath(request("a.bmp", ".jpg", CollisionRule::autoRename)), m_out + "a_1.jpg");
}

TEST_F(OutputPathTest, AsOriginalKeepsTheExtensionAsWritten)
{
    const std::string ext = dottedExtension("Photo.JPG");
    writeFile(m_src + "Photo.JPG", "x");
    // Replace, next to the source: the source itself is the output.
    EXPECT_EQ(outputPath(request("Photo.JPG", ext, CollisionRule::replace, true)), m_src + "Photo.JPG");
    // Auto-rename, next to the source: the source is kept.
    EXPECT_EQ(outputPath(request("Photo.JPG", ext, CollisionRule::autoRename, true)), m_src + "Photo_1.JPG");
    // Another spelling of the name is another file.
    writeFile(m_out + "photo.jpg", "x");
    EXPECT_EQ(outputPath(request("Photo.JPG", ext, CollisionRule::autoRename)), m_out + "Photo.JPG");
}

TEST_F(OutputPathTest, MultiFrameGifIsNeverWrittenOverItself)
{
    writeFile(m_src + "name.gif", "x");
    OutputPathRequest r = request("name.gif", ".gif", CollisionRule::replace, true);
    // Only this source type, together with a ".gif" target in the source's own folder and frames
    // left to write, forces a numbered name even under replace.
    r.sourceType = 2;   // GIF

    // Per the comments here, `remainingFrames` counts the frames after the first, so 0 is one
    // frame and 2 is three.
    r.remainingFrames = 0;   // one frame: replaced in place
    EXPECT_EQ(outputPath(r), m_src + "name.gif");

    r.remainingFrames = 2;   // three frames
    EXPECT_EQ(outputPath(r), m_src + "name_1.gif");
    writeFile(m_src + "name_1.gif", "x");
    EXPECT_EQ(outputPath(r), m_src + "name_2.gif");

    // Another spelling of the same folder still names the source.
    r.useSourceFolder = false;
    // "src/." is found to be the source folder, yet the returned path keeps the text as written.
    r.destinationText = m_src + ".";
    EXPECT_EQ(outputPath(r), m_src + "./name_2.gif");

    // Into another folder, or to another format, nothing collides.
    r.destinationText = m_out;
    EXPECT_EQ(outputPath(r), m_out + "name.gif");
    r.useSourceFolder = true;
    r.targetExtension = ".png";
    EXPECT_EQ(outputPath(r), m_src + "name.png");

    // Only a GIF source has frames to keep.
    r.targetExtension = ".gif";
    r.sourceType = 3;
    EXPECT_EQ(outputPath(r), m_src + "name.gif");
}

TEST_F(OutputPathTest, DeletedSourceIsNamedByItsText)
{
    // The source is gone: its own name is free again, whichever rule applies.
    OutputPathRequest r = request("gone.gif", ".gif", CollisionRule::replace, true);
    r.sourceType = 2;
    // The source file was never written, so nothing on disk collides and the plain name is
    // returned under either rule.
    r.remainingFrames = 1;
    EXPECT_EQ(outputPath(r), m_src + "gone.gif");
    r.rule = CollisionRule::autoRename;
    EXPECT_EQ(outputPath(r), m_src + "gone.gif");
}

TEST_F(OutputPathTest, ReservationsGiveTheNamesOfAOneByOneBatch)
{
    writeFile(m_out + "b.jpg", "x");
    writeFile(m_src + "anim.gif", "x");
    std::vector<OutputPathRequest> list = {
        request("a.png", ".jpg", CollisionRule::autoRename),
        request("a.bmp", ".jpg", CollisionRule::autoRename),
        request("a.tif", ".jpg", CollisionRule::replace),
        request("b.png", ".jpg", CollisionRule::autoRename),
        request("a.gif", ".jpg", CollisionRule::autoRename),
        request("anim.gif", ".gif", CollisionRule::replace, true),
        request("anim.gif", ".gif", CollisionRule::autoRename, true),
    };
    list[5].sourceType = list[6].sourceType = 2;
    list[5].remainingFrames = list[6].remainingFrames = 2;

    // Each name reserved while planning counts as taken for the requests after it, as if that
    // output already existed.
    ReservedPaths reserved;
    std::vector<std::string> planned;
    for (const OutputPathRequest& r : list)
        planned.push_back(outputPath(r, reserved));

    // One by one, each output written before the next is named.
    std::vector<std::string> sequential;
    for (const OutputPathRequest& r : list) {
        sequential.push_back(outputPath(r));
        writeFile(sequential.back(), "x");
    }
    EXPECT_EQ(planned, sequential);
    // Trace: a.jpg, then a_1 (a.jpg reserved), then a.jpg again under replace, then b_1 (b.jpg
    // exists), then a_2. The GIF pair gets anim_1, then anim_2, because anim_1 is now reserved.
    EXPECT_EQ(planned, (std::vector<std::string>{m_out + "a.jpg", m_out + "a_1.jpg", m_out + "a.jpg",
                                                 m_out + "b_1.jpg", m_out + "a_2.jpg",
                                                 m_src + "anim_1.gif", m_src + "anim_2.gif"}));
}

}  // namespace
}  // namespace brimvale
