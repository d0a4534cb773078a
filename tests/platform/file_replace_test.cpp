// Putting a file in place: through links, over read-only files, never over a
// name another writer took, and the cleanup of partial files of killed runs.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "convert/temp_folder.h"
#include "platform/byte_stream.h"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Keeps the permission bits plus setuid, setgid and sticky; a failed stat is recorded as a failure
// and gives 0 from the zeroed struct.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileReplace, WritesThroughALinkAndKeepsTheTargetsPermissions)
{
    test::TempFolder dir;
    fs::create_directories(dir / "real");
    writeFile(dir / "real/a.png", "old");
    ::chmod((dir / "real/a.png").c_str(), 0640);
    fs::create_symlink(dir / "real/a.png", dir / "link.png");

    // The write goes through the link into its target; the link stays a link and the target keeps
    // 0640.
    ASSERT_TRUE(replaceFile(dir / "link.png", std::string_view("new")));
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(readFile(dir / "real/a.png"), "new");
    EXPECT_EQ(modeOf(dir / "real/a.png"), 0640u);
    EXPECT_EQ(fs::directory_iterator(dir / "real")->path().filename(), "a.png");   // nothing else left there
}

TEST(FileReplace, ReplacesAReadOnlyFileKeepingItReadOnly)
{
    test::TempFolder dir;
    writeFile(dir / "a.bmp", "old");
    ::chmod((dir / "a.bmp").c_str(), 0444);
    StagedFile file(dir / "a.bmp");
    ASSERT_TRUE(file.isOpen()) << file.error();
    ASSERT_TRUE(file.stream().write("new", 3));
    // The commit succeeds although the file is read-only, and the new content still comes out
    // 0444.
    ASSERT_TRUE(file.commit(CommitMode::replace)) << file.error();
    EXPECT_EQ(readFile(dir / "a.bmp"), "new");
    EXPECT_EQ(modeOf(dir / "a.bmp"), 0444u);
}

TEST(FileReplace, KeepExistingTakesTheNextFreeName)
{
    test::TempFolder dir;
    StagedFile file(dir / "a.png");
    ASSERT_TRUE(file.stream().write("mine", 4));
    writeFile(dir / "a.png", "theirs");   // another program was quicker
    writeFile(dir / "a_1.png", "theirs too");
    int asked = 0;
    // The name generator is asked until a free name comes up: a_1.png is taken, so the second
    // answer, a_2.png, is used.
    ASSERT_TRUE(file.commit(CommitMode::keepExisting, [&] { return dir / ("a_" + std::to_string(++asked) + ".png"); }));
    EXPECT_EQ(file.committedPath(), dir / "a_2.png");
    EXPECT_EQ(readFile(dir / "a.png"), "theirs");
    EXPECT_EQ(readFile(dir / "a_1.png"), "theirs too");
    EXPECT_EQ(readFile(dir / "a_2.png"), "mine");

    // Without a way to another name the commit fails and leaves nothing.
    StagedFile second(dir / "a.png");
    ASSERT_TRUE(second.stream().write("x", 1));
    EXPECT_FALSE(second.commit(CommitMode::keepExisting));
    EXPECT_EQ(readFile(dir / "a.png"), "theirs");
    // Only a.png, a_1.png and a_2.png remain: the failed commit left no partial file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(FileReplace, UncreatableFileSaysWhy)
{
    test::TempFolder dir;
    StagedFile file(dir / "no/such/folder/a.png");
    EXPECT_FALSE(file.isOpen());
    // error() gives the system's text for a missing path; writing and committing then fail as
    // well.
    EXPECT_EQ(file.error(), "No such file or directory");
    EXPECT_FALSE(file.stream().write("x", 1));
    EXPECT_FALSE(file.commit(CommitMode::replace));
}

TEST(FileReplace, StalePartsAreRemovedUnlessHeld)
{
    test::TempFolder dir;
    // A minute in the past, old enough for the parts to be judged.
    const utimbuf old{::time(nullptr) - 60, ::time(nullptr) - 60};
    for (const char* name : {".a.png.Ab3xYz.part", ".b.png.Zz9Yy8.part", ".c.png.Ab3xYz.part", ".d.part",
                             ".e.png.Ab-xYz.part", "f.png.Ab3xYz.part"}) {
        writeFile(dir / name, "partial");
        ::utime((dir / name).c_str(), &old);
    }
    const int fd = ::open((dir / ".b.png.Zz9Yy8.part").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    writeFile(dir / ".c.png.Ab3xYz.part", "just written");   // too young to judge

    // Only the first file goes. The .b part is locked by the flock above, the .c part was
    // rewritten just now, and the last three differ in form from the first three: no name and tag,
    // a dash in the tag, no leading dot.
    EXPECT_EQ(removeStaleParts(dir.path()), std::vector<std::string>{".a.png.Ab3xYz.part"});
    ::close(fd);
    // Six files less the one removed; the lock was held until after the call.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

TEST(FileInStream, OpensRegularFilesOnly)
{
    test::TempFolder dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    struct Case {
        std::string path;
        std::string error;
    };
    // The fifo has no writer, so an open for reading without O_NONBLOCK would wait; each
    // non-regular path must be refused promptly with its own text.
    for (const Case& c : {Case{dir / "pipe", "not a regular file"}, Case{dir / "folder", "a folder, not a file"},
                          Case{dir / "missing", "file not found"}, Case{"/dev/zero", "not a regular file"}}) {
        FileInStream in(c.path);
        EXPECT_FALSE(in.isOpen()) << c.path;
        EXPECT_EQ(in.errorText(), c.error) << c.path;
    }
}

}  // namespace
}  // namespace brimvale::platform
