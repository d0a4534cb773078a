// Folder trees (--mirror), and re-runs that convert only what is missing
// (--skip-existing, --update), also after the program was killed mid-batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "program_run.h"
#include "tree_fixture.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::TempFolder;
using test::treeFiles;

// Six seeded pictures in four folders, two of them named dup.png under a and d, so a flat output
// has to rename one of them.
class Trees : public testing::Test {
protected:
    Trees()
    {
        test::writeSeededPicture(m_dir / "in/top.bmp", 9, 7, 1);
        test::writeSeededPicture(m_dir / "in/a/y.png", 8, 6, 2);
        test::writeSeededPicture(m_dir / "in/a/b/z.png", 7, 5, 3);
        test::writeSeededPicture(m_dir / "in/a/b/c/x.jpg", 16, 16, 4);
        test::writeSeededPicture(m_dir / "in/a/dup.png", 6, 6, 5);
        test::writeSeededPicture(m_dir / "in/d/dup.png", 6, 6, 6);
    }
    std::string in() const { return m_dir / "in"; }
    std::string out() const { return m_dir / "out"; }

    TempFolder m_dir;
};

TEST_F(Trees, MirrorKeepsEachSubfolderAndFlatRenamesDeterministically)
{
    // A dry run prints each planned source -> destination pair on stdout; with --mirror, x.jpg
    // keeps its a/b/c path below the output folder.
    const test::CliRun dry = cli({"convert", in(), "-r", "--mirror", "-f", "png", "-o", out(), "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("in/a/b/c/x.jpg -> " + out() + "/a/b/c/x.png"), std::string::npos) << dry.out;
    EXPECT_FALSE(fs::exists(out())) << "a dry run creates nothing";

    const test::CliRun mirrored = cli({"convert", in(), "-r", "--mirror", "-f", "png", "-o", out(), "-j", "2"});
    ASSERT_EQ(mirrored.status, 0) << mirrored.err;
    const auto tree = treeFiles(out());
    std::vector<std::string> names;
    for (const auto& [name, bytes] : tree)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/c/x.png", "a/b/z.png", "a/dup.png", "a/y.png", "d/dup.png",
                                               "top.png"}));

    // Flat: the same outputs, the second "dup" renamed by list order, whatever the job count.
    for (const char* jobs : {"1", "2"}) {
        const std::string flat = m_dir / ("flat" + std::string(jobs));
        ASSERT_EQ(cli({"convert", in(), "-r", "-f", "png", "-o", flat, "-j", jobs}).status, 0);
        const auto flatTree = treeFiles(flat);
        ASSERT_EQ(flatTree.size(), 6u);
        // a/dup.png comes before d/dup.png in list order, so it keeps the plain name and d's copy
        // gets the _1 suffix, for one job or two.
        EXPECT_EQ(flatTree.at("dup.png"), tree.at("a/dup.png"));
        EXPECT_EQ(flatTree.at("dup_1.png"), tree.at("d/dup.png"));
        EXPECT_EQ(flatTree.at("x.png"), tree.at("a/b/c/x.png"));
    }
}

TEST_F(Trees, MirrorNeedsAnOutputFolder)
{
    std::string err;
    // With --next-to-source there is no output folder to mirror under, so the run is refused with
    // status 2 and a message naming --mirror.
    EXPECT_EQ(cli({"convert", in(), "-r", "--mirror", "--next-to-source"}, &err), 2);
    EXPECT_NE(err.find("--mirror"), std::string::npos) << err;
    // --skip-existing and --update together are refused with the same status.
    EXPECT_EQ(cli({"convert", in(), "-o", out(), "--skip-existing", "--update"}, &err), 2);
}

TEST_F(Trees, ReRunsLeaveOutputsThatAreThereAndMakeNoRenamedCopies)
{
    // The flat layout runs first and the mirrored one second, with the output cleared between
    // them.
    for (const bool mirror : {false, true}) {
        SCOPED_TRACE(mirror ? "mirror" : "flat");
        std::vector<std::string> base{"convert", in(), "-r", "-f", "png", "-o", out(), "-j", "2"};
        if (mirror)
            base.push_back("--mirror");
        ASSERT_EQ(cli(base).status, 0);
        const auto first = treeFiles(out());

        // Lost outputs come back under the names they had; nothing else is touched.
        const std::string lost = mirror ? out() + "/d/dup.png" : out() + "/dup_1.png";
        ASSERT_TRUE(fs::remove(lost));
        // --skip-existing runs first, converts only the removed file (1 converted, 5 skipped) and
        // so restores it; --update then finds all six present and none older than its source,
        // giving 6 skipped and 0 converted.
        for (const char* rule : {"--skip-existing", "--update"}) {
            auto args = base;
            args.insert(args.end(), {rule, "--report", "-"});
            const test::CliRun again = cli(args);
            ASSERT_EQ(again.status, 0) << again.err;
            // Equality with the first tree proves that the restored file has its old name and
            // bytes and that no renamed copy appeared.
            EXPECT_EQ(treeFiles(out()), first) << rule;
            EXPECT_EQ(test::countStatus(again.out, "skipped"), std::string(rule) == "--update" ? 6 : 5) << again.out;
            EXPECT_EQ(test::countStatus(again.out, "converted"), std::string(rule) == "--update" ? 0 : 1);
        }
        // Clearing the output lets the mirrored pass start from an empty folder.
        fs::remove_all(out());
    }
}

TEST_F(Trees, UpdateReplacesOnlyOutputsOlderThanTheirSource)
{
    ASSERT_EQ(cli({"convert", in(), "-r", "-f", "png", "-o", out()}).status, 0);
    const auto first = treeFiles(out());
    // y.png changes and is newer than its output now.
    test::writeSeededPicture(m_dir / "in/a/y.png", 8, 6, 9);
    // The source's time is set 5 s after the output's, so it counts as newer even if both writes
    // fall on the same timestamp.
    const auto later = fs::last_write_time(out() + "/y.png") + std::chrono::seconds(5);
    fs::last_write_time(m_dir / "in/a/y.png", later);

    const test::CliRun r = cli({"convert", in(), "-r", "-f", "png", "-o", out(), "--update", "--report", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto second = treeFiles(out());
    EXPECT_EQ(second.size(), first.size()) << "replaced in place, no y_1.png";
    EXPECT_NE(second.at("y.png"), first.at("y.png"));
    EXPECT_EQ(test::countStatus(r.out, "converted"), 1);
    EXPECT_EQ(test::countStatus(r.out, "skipped"), 5);
    EXPECT_NE(r.err.find("1 of 6 files converted, 5 skipped"), std::string::npos) << r.err;
}

// ---- a killed batch ----

int visibleFiles(const std::string& root)
{
    int n = 0;
    for (const auto& [name, bytes] : treeFiles(root))
        n += fs::path(name).filename().string()[0] != '.';
    return n;
}

TEST(KilledBatch, UpdateAfterAKillGivesExactlyTheOutputsOfAnUninterruptedRun)
{
    TempFolder dir;
    constexpr int kFiles = 36;
    // i % 3 is zero for 0, 3, ..., 33, so 12 pictures go under q/r and 24 under p.
    for (int i = 0; i < kFiles; ++i)
        test::writeSeededPicture(dir / ("in/" + std::string(i % 3 ? "p" : "q/r") + "/f" + std::to_string(i) + ".png"),
                                 900, 700, i);
    auto args = [&](const std::string& out) {
        return std::vector<std::string>{"convert", dir / "in", "-r", "--mirror", "-f", "jpg", "--quality", "88",
                                        "--resize", "1400x1100", "-o", out, "-j", "2", "-q"};
    };
    // The uninterrupted run gives the reference bytes for every output.
    ASSERT_EQ(cli(args(dir / "whole")).status, 0);
    const auto whole = treeFiles(dir / "whole");
    ASSERT_EQ(int(whole.size()), kFiles);

    const std::string out = dir / "killed";
    const pid_t pid = test::spawnProgram(args(out));
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool exited = false;
    // Polls every 5 ms until a quarter of the outputs (9 of 36) are finished, for at most 60 s; if
    // the child exits first, nothing is left to kill and the test fails.
    while (visibleFiles(out) < kFiles / 4 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(exited) << "the batch ended before it could be killed";
    // SIGKILL gives the program no chance to clean up, so staged files stay behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // Confirms that the signal ended the child, not a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    // What is there is complete: each visible output equals the uninterrupted run's.
    const auto partial = treeFiles(out);
    int present = 0;
    for (const auto& [name, bytes] : partial) {
        if (fs::path(name).filename().string()[0] == '.')
            continue;   // a staged file of the killed writer, never under an output's name
        ++present;
        EXPECT_EQ(bytes, whole.at(name)) << name;
    }
    // At least one output is missing, so the re-run has work to do.
    ASSERT_LT(present, kFiles);

    // Staged files younger than two seconds may belong to a live writer and are left.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto again = args(out);
    again.insert(again.end(), {"--update", "--report", "-"});
    const test::CliRun r = cli(again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeFiles(out), whole) << "byte for byte, no partial or renamed file left";
    // Each missing output is converted and each present one skipped; for example 10 present give
    // 26 converted and 10 skipped.
    EXPECT_EQ(test::countStatus(r.out, "converted"), kFiles - present);
    EXPECT_EQ(test::countStatus(r.out, "skipped"), present);
}

}  // namespace
}  // namespace brimvale::cli
