// The batch under faults: a full disk, a writer that refuses, two runs into
// one folder, named pipes, a closed standard error, a killed run, and inputs
// named twice. ShellRun through the built program, as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/image_file.h"
#include "peer_support.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::writePicture;
using test::writeSeededPicture;

struct ShellRun {
    int status = -1;   // exit status; 128 + n for a signal
    std::string err;
};

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line with a time bound; stderr and stdout are captured together.
ShellRun shell(const std::string& command, int seconds = 60)
{
    ShellRun r;
    const std::string full = "timeout -s KILL " + std::to_string(seconds) + " sh -c " + quoted(command) + " 2>&1";
    if (FILE* p = popen(full.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
            r.err.append(chunk, n);
        const int raw = pclose(p);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return r;
}

std::string program()
{
    return quoted(BRIMVALE_CLI_PROGRAM);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool anyPartFile(const std::string& folder)
{
    for (const std::string& n : namesIn(folder))
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0)
            return true;
    return false;
}

bool havePeer(const char* tool)
{
    return fs::exists(tool);
}

/// A small file system that fills up: a tmpfs where mounting is allowed,
/// otherwise a file size limit on the program (reported as a failed write too).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, int kilobytes) : m_folder(folder), m_kilobytes(kilobytes)
    {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(kilobytes) + "k";
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    /// Put before the program in a command line.
    std::string limit() const
    {
        return m_mounted ? std::string() : "ulimit -f " + std::to_string(m_kilobytes) + "; ";
    }

private:
    std::string m_folder;
    int m_kilobytes;
    bool m_mounted = false;
};

/// A folder the program cannot write into, even when the tests run as root: a
/// tmpfs remounted read-only where mounting is allowed, else a folder without
/// write permission, with the program run as nobody when we are root.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& folder) : m_folder(folder)
    {
        fs::create_directories(folder);
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~ReadOnlyFolder()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
        else
            fs::permissions(m_folder, fs::perms::owner_all, fs::perm_options::add);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    /// Takes away writing once the folder is prepared; false when no way works.
    /// Run as nobody, the program must reach `source`: the folders from its own
    /// up to `top` are opened for passing through.
    bool seal(const std::string& source, const fs::path& top)
    {
        if (m_mounted && ::mount(nullptr, m_folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0)
            return true;
        using fs::perms;
        fs::permissions(m_folder, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec);
        if (::geteuid() != 0)
            return ::access(m_folder.c_str(), W_OK) != 0;
        for (fs::path p = fs::path(source).parent_path(); p.has_relative_path(); p = p.parent_path()) {
            fs::permissions(p, perms::group_exec | perms::others_exec, fs::perm_options::add);
            if (fs::equivalent(p, top))
                break;
        }
        m_prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        const std::string check =
            "test -r " + quoted(source) + " && ! test -w " + quoted(m_folder) + " && " + program() + " --version";
        return shell(m_prefix + "sh -c " + quoted(check)).status == 0;
    }
    /// Put before the program in a command line.
    const std::string& prefix() const { return m_prefix; }

private:
    const std::string m_folder;
    bool m_mounted = false;
    std::string m_prefix;
};

class Trust : public testing::Test {
protected:
    std::string in(const std::string& name) const { return m_dir / ("in/" + name); }
    std::string out(const std::string& name = "") const { return m_dir / ("out/" + name); }

    test::TempFolder m_dir;
};

// A writer's refusal over an existing output is a failure, and the old file stays.
TEST_F(Trust, RefusedWriteOverAnExistingFileFails)
{
    writePicture(in("wide.png"), 70000, 2);
    fs::create_directories(out());
    test::writeFile(out("wide.jpg"), "old");
    const ShellRun r = shell(program() + " convert " + quoted(in("wide.png")) + " -f jpg --on-exists replace -o " +
                        quoted(out()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "wide.png: cannot write the .jpg file: too large")) << r.err;
    EXPECT_FALSE(contains(r.err, "1 of 1 file converted")) << r.err;
    EXPECT_EQ(test::readFile(out("wide.jpg")), "old");
    EXPECT_FALSE(anyPartFile(out()));
}

// A full disk fails the file with the system's reason; an older output and the
// folder are left as they were, with nothing partial.
TEST_F(Trust, FullDiskFailsTheFileAndKeepsTheOldOne)
{
    const std::string disk = m_dir / "disk";
    SmallDisk small(disk, 64);
    writePicture(disk + "/photo.png", 8, 8);
    test::writeFile(disk + "/photo.bmp", "old");
    // The 8 x 8 source becomes a 480 KB BMP by the resize: more than the disk holds.
    const ShellRun r = shell(small.limit() + program() + " convert " + quoted(disk + "/photo.png") +
                        " -f bmp --resize 400x400 --next-to-source --on-exists replace");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("photo.png: cannot write the .bmp file: "
                                                    "(No space left on device|File too large)")))
        << r.err;
    EXPECT_EQ(test::readFile(disk + "/photo.bmp"), "old");
    EXPECT_FALSE(anyPartFile(disk));
}

// A folder that refuses writes fails the file with the system's reason, in
// either mode; the older file there stays and nothing else appears.
TEST_F(Trust, ReadOnlyFolderFailsTheFileAndKeepsTheOldOne)
{
    writePicture(in("photo.png"), 8, 8);
    for (const char* mode : {"replace", "rename"}) {
        SCOPED_TRACE(mode);
        const std::string folder = m_dir / (std::string("ro-") + mode);
        ReadOnlyFolder readOnly(folder);
        test::writeFile(folder + "/photo.bmp", "old");
        BRIMVALE_REQUIRE_PEER(readOnly.seal(in("photo.png"), m_dir.path()),
                              "no read-only folder: neither a read-only mount nor running as nobody works");
        const ShellRun r = shell(readOnly.prefix() + program() + " convert " + quoted(in("photo.png")) +
                                 " -f bmp --on-exists " + mode + " -o " + quoted(folder));
        EXPECT_EQ(r.status, 1) << r.err;
        const size_t summary = r.err.find("1 file failed:\n");
        ASSERT_NE(summary, std::string::npos) << r.err;
        EXPECT_TRUE(std::regex_search(r.err.substr(summary),
                                      std::regex("\n  [^\n]*/in/photo\\.png: cannot create \"[^\"\n]*\": "
                                                 "(Read-only file system|Permission denied)\n0 of 1 file converted")))
            << r.err;
        EXPECT_FALSE(contains(r.err, "converted " + in("photo.png"))) << r.err;
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"photo.bmp"});
        EXPECT_EQ(test::readFile(folder + "/photo.bmp"), "old");
    }
}

class TrustAnimation : public Trust {
protected:
    void SetUp() override
    {
        BRIMVALE_REQUIRE_PEER(havePeer("/usr/bin/convert"), "ImageMagick not installed");
        // Eight frames of noise, about 40 KB each: they do not compress.
        std::string command = "/usr/bin/convert -size 200x200";
        for (int i = 0; i < 8; ++i)
            command += " xc: +noise Random -delay " + std::to_string(10 + i);
        command += " -loop 0 " + quoted(in("anim.gif"));
        fs::create_directories(m_dir / "in");
        ASSERT_EQ(shell(command).status, 0);
    }
};

TEST_F(TrustAnimation, FullDiskLeavesNoShortAnimation)
{
    const std::string disk = m_dir / "disk";
    SmallDisk small(disk, 128);
    test::writeFile(disk + "/anim.gif", "old");
    const ShellRun r = shell(small.limit() + program() + " convert " + quoted(in("anim.gif")) + " -f gif -o " +
                        quoted(disk) + " --on-exists replace");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "anim.gif: cannot write the .gif file: ")) << r.err;
    EXPECT_EQ(test::readFile(disk + "/anim.gif"), "old");
    EXPECT_FALSE(anyPartFile(disk));
}

// A frame that cannot be read fails the whole animation and leaves no output.
TEST_F(TrustAnimation, DamagedFrameLeavesNothingBehind)
{
    // Frames are read last first: damage the first frame's LZW code size, so
    // the later frames convert before the damage is met.
    std::string gif = test::readFile(in("anim.gif"));
    size_t pos = 13 + ((gif[10] & 0x80) ? size_t(3) << ((gif[10] & 7) + 1) : 0);
    pos = gif.find('\x2c', pos);
    ASSERT_NE(pos, std::string::npos);
    const bool localTable = gif[pos + 9] & 0x80;
    const size_t codeSize = pos + 10 + (localTable ? size_t(3) << ((gif[pos + 9] & 7) + 1) : 0);
    gif[codeSize] = 13;
    test::writeFile(in("anim.gif"), gif);

    const ShellRun r = shell(program() + " convert " + quoted(in("anim.gif")) + " -f gif -o " + quoted(out()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "anim.gif: cannot read the .gif file: ")) << r.err;
    EXPECT_TRUE(namesIn(out()).empty());
}

// Two runs into one folder never overwrite each other's outputs.
TEST_F(Trust, ConcurrentRenamingRunsKeepEveryOutput)
{
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        writeSeededPicture(in("p" + std::to_string(i) + ".bmp"), 16, 16, i);
    fs::create_directories(out());
    const std::string one = program() + " convert -q -j 2 " + quoted(m_dir / "in") + " -f png --on-exists rename -o " +
                            quoted(out());
    const ShellRun r = shell("(" + one + ") & (" + one + ") & wait %1; a=$?; wait %2; b=$?; exit $((a + b))", 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(namesIn(out()).size(), size_t(2 * kFiles));
}

// A named pipe never blocks: not as an input, not in info, not in a dry run.
TEST_F(Trust, NamedPipeIsRefusedWithoutBlocking)
{
    writePicture(in("a.png"), 4, 4);
    ASSERT_EQ(::mkfifo(in("pipe.png").c_str(), 0600), 0);
    const std::string pipe = quoted(in("pipe.png"));
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"convert " + pipe + " " + quoted(in("a.png")) + " -f bmp -o " + quoted(out()), 1},
        {"convert " + pipe + " -f bmp --dry-run -o " + quoted(out()), 1},
        {"info " + pipe, 1},
    };
    for (const Case& c : cases) {
        const ShellRun r = shell(program() + " " + c.args, 20);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        if (c.args.rfind("info", 0) != 0) {
            EXPECT_TRUE(contains(r.err, "pipe.png: not a regular file")) << c.args << "\n" << r.err;
        }
    }
    EXPECT_TRUE(fs::exists(out("a.bmp")));
}

// SIGTERM stops a batch after the files in work, with status 130.
TEST_F(Trust, TerminationStopsTheBatch)
{
    for (int i = 0; i < 60; ++i)
        writeSeededPicture(in("p" + std::to_string(i) + ".bmp"), 300, 300, i);
    // The signal comes once the first output is there, however fast the machine.
    const std::string firstOutput = quoted(out("p0.png"));
    const ShellRun r = shell(program() + " convert -j 1 " + quoted(m_dir / "in") + " -f png --resize 500% -o " +
                                 quoted(out()) + " & p=$!; n=0; while [ ! -e " + firstOutput +
                                 " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; kill -TERM $p; wait $p",
                             120);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(contains(r.err, "cancelled: ")) << r.err;
    EXPECT_LT(namesIn(out()).size(), 60u);
    EXPECT_FALSE(anyPartFile(out()));
}

// A reader of standard error that goes away does not end the batch.
TEST_F(Trust, ClosedStandardErrorDoesNotKillTheBatch)
{
    for (int i = 0; i < 20; ++i)
        writeSeededPicture(in("p" + std::to_string(i) + ".bmp"), 32, 32, i);
    const std::string status = m_dir / "status";
    const ShellRun r = shell("(" + program() + " convert -j 1 " + quoted(m_dir / "in") + " -f png -o " + quoted(out()) +
                        "; echo $? > " + quoted(status) + ") 2>&1 | head -c 1 >/dev/null");
    EXPECT_EQ(test::readFile(status), "0\n");
    EXPECT_EQ(namesIn(out()).size(), 20u);
    EXPECT_FALSE(anyPartFile(out()));
}

// Partial files of a killed run are removed by the next run into the folder;
// one whose writer still holds it stays.
TEST_F(Trust, StalePartialFilesAreRemovedAndReported)
{
    writePicture(in("a.png"), 4, 4);
    fs::create_directories(out());
    const std::string stale = out(".a.bmp.Ab3xYz.part");
    const std::string held = out(".b.bmp.Qq9Rr0.part");
    const std::string other = out(".hidden.part");   // not of our pattern
    for (const std::string& f : {stale, held, other}) {
        test::writeFile(f, "partial");
        const utimbuf old{::time(nullptr) - 3600, ::time(nullptr) - 3600};
        ::utime(f.c_str(), &old);
    }
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ShellRun r = shell(program() + " convert " + quoted(in("a.png")) + " -f bmp -o " + quoted(out()));
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "removed 1 partial file left by an interrupted run")) << r.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(out("a.bmp")));
}

// Writing a multi-page TIFF over itself would keep its first page only.
TEST_F(Trust, MultiPageSourceIsNotReplacedByItsFirstPage)
{
    BRIMVALE_REQUIRE_PEER(havePeer("/usr/bin/convert"), "ImageMagick not installed");
    fs::create_directories(m_dir / "in");
    ASSERT_EQ(shell("/usr/bin/convert -size 8x8 xc:red xc:blue xc:lime " + quoted(in("pages.tif"))).status, 0);
    const std::string before = test::readFile(in("pages.tif"));

    ShellRun r = shell(program() + " convert " + quoted(in("pages.tif")) + " --next-to-source --on-exists replace");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "pages.tif: it has 3 pages")) << r.err;
    EXPECT_EQ(test::readFile(in("pages.tif")), before);

    r = shell(program() + " convert " + quoted(in("pages.tif")) + " -o " + quoted(out()) + " --on-exists replace");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out("pages.tif")));
}

// One file named in several ways is converted once.
TEST_F(Trust, AFileNamedTwiceIsConvertedOnce)
{
    writePicture(in("src.png"), 4, 4);
    fs::create_symlink(in("src.png"), in("link.png"));
    const ShellRun r = shell("cd " + quoted(m_dir / "in") + " && " + program() +
                        " convert src.png ./src.png ../in/src.png link.png -f bmp -o " + quoted(out()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"src.bmp"});
}

// Reasons the user can act on, for inputs that are not pictures at all.
TEST_F(Trust, ReasonsForBadSources)
{
    fs::create_directories(m_dir / "in");
    fs::create_symlink(in("loop1.png"), in("loop2.png"));
    fs::create_symlink(in("loop2.png"), in("loop1.png"));
    test::writeFile(in("empty.png"), "");
    test::writeFile(in("short.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    test::writeFile(in("bad\nname.png"), "");

    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"loop1.png", "Too many levels of symbolic links"},
        {"missing.png", "file not found"},
        {"empty.png", "cannot read the .png file: "},
        {"short.png", "cannot read the .png file: "},
        {"bad\\nname.png", "cannot read the .png file: "},
    };
    std::string args;
    for (const Case& c : cases)
        args += " " + quoted(in(c.name == std::string("bad\\nname.png") ? "bad\nname.png" : c.name));
    const ShellRun r = shell(program() + " convert" + args + " -f bmp -o " + quoted(out()));
    EXPECT_EQ(r.status, 1) << r.err;
    for (const Case& c : cases)
        EXPECT_TRUE(contains(r.err, std::string(c.name) + ": " + c.reason)) << c.name << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "damaged or unsupported")) << r.err;
}

// -f original encodes as the help and the README say: JPEG quality 90, PNG
// level 5, TIFF LZW, the same as choosing the format.
TEST_F(Trust, OriginalModeDefaultsAreTheDocumentedOnes)
{
    const ShellRun help = shell(program() + " convert --help");
    EXPECT_TRUE(contains(help.err, "JPEG, WebP, AVIF, HEIC and JPEG XL quality (defaults 90, 90, 60, 80, 90; "
                                            "also for such files with -f original)")) << help.err;
    EXPECT_TRUE(contains(help.err, "TIFF compression (default lzw, also for TIFF files with -f original)"));
    const std::string readme = test::readFile(std::string(BRIMVALE_SOURCE_DIR) + "/README.md");
    EXPECT_TRUE(std::regex_search(readme, std::regex("\\| `--quality` \\| 1\\.\\.100 \\| 90 \\|[^\\n]*original")));
    EXPECT_TRUE(std::regex_search(readme, std::regex("\\| `--tiff-compression` \\|[^\\n]*\\| `lzw` \\|[^\\n]*original")));

    writePicture(in("a.bmp"), 40, 30);
    for (const char* ext : {"jpg", "png", "tif"}) {
        const ShellRun r = shell(program() + " convert " + quoted(in("a.bmp")) + " -f " + ext + " -o " + quoted(out("chosen")));
        ASSERT_EQ(r.status, 0) << r.err;
        fs::copy_file(out(std::string("chosen/a.") + ext), in(std::string("b.") + ext));
    }
    const ShellRun r = shell(program() + " convert " + quoted(in("b.jpg")) + " " + quoted(in("b.png")) + " " +
                        quoted(in("b.tif")) + " -f original -o " + quoted(out("orig")));
    ASSERT_EQ(r.status, 0) << r.err;
    // Converting the decoded picture again with the same settings gives the same bytes.
    for (const char* ext : {"jpg", "png", "tif"}) {
        const ShellRun again = shell(program() + " convert " + quoted(in(std::string("b.") + ext)) + " -f " + ext +
                                " -o " + quoted(out("again")));
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(test::readFile(out(std::string("orig/b.") + ext)), test::readFile(out(std::string("again/b.") + ext)))
            << ext;
    }
    ImageFile io;
    io.readImageParams(out("orig/b.tif"));
    EXPECT_EQ(io.params().tiffCompression, 5);
}

}  // namespace
}  // namespace brimvale
