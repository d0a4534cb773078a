// Slicing a batch between runs (--shard K/N): the slices' outputs and merged
// reports are those of one run, also when the slices run at once under GNU parallel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "cli/shard.h"
#include "peer_support.h"
#include "program_run.h"
#include "tree_fixture.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::TempFolder;

// parseShard accepts only "K/N" with 0 <= K < N: no sign, no spaces, no missing part, no trailing
// text, and N = 1000001 is refused.
TEST(Shards, SpecsAndTheStableHash)
{
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {Case{"0/1", true}, Case{"3/4", true}, Case{"6/7", true}, Case{"4/4", false},
                          Case{"-1/4", false}, Case{"0/0", false}, Case{"1", false}, Case{"1/", false},
                          Case{"/3", false}, Case{"1/3x", false}, Case{" 1/3", false}, Case{"0/1000001", false}})
        EXPECT_EQ(parseShard(c.text).has_value(), c.valid) << c.text;
    // text() gives the spec back in its K/N form.
    EXPECT_EQ(parseShard("2/5")->text(), "2/5");
    // FNV-1a 64 reference values: the slices must not change between builds or machines.
    EXPECT_EQ(stableHash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(stableHash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(stableHash("foobar"), 0x85944171f73967e8ULL);
}

// Single-quotes an argument for sh, so paths with spaces or braces pass as one word; `s` is
// inserted as it is.
std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

// Wraps a path in double quotes, the form test::field gives for a string value.
std::string jsonPath(const std::string& path)
{
    return std::string(1, '"').append(path).append(1, '"');
}

// Sets every conflict flag to false and every conflicts count to 0, so two reports can be compared
// apart from conflicts.
std::string withoutConflicts(const std::string& report)
{
    static const std::regex kFlag("\"conflict\":true"), kCount("\"conflicts\":[0-9]+");
    return std::regex_replace(std::regex_replace(report, kFlag, "\"conflict\":false"), kCount, "\"conflicts\":0");
}

// Runs `command` through the shell and returns its exit code, or -1 when it did not exit normally.
int shell(const std::string& command)
{
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

class ShardRuns : public testing::Test {
protected:
    // The fixture makes 20 pictures: four names in each of five folders, so a flat output maps
    // five sources onto each name.
    ShardRuns()
    {
        // Three levels, names alike in different folders, and two formats.
        int seed = 0;
        for (const char* folder : {"", "a/", "a/b/", "a/b/c/", "d/"})
            for (const char* name : {"one.png", "two.bmp", "three.png", "four.jpg"})
                test::writeSeededPicture(m_dir / ("in/" + std::string(folder) + name), 12 + seed % 5, 9, seed), ++seed;
    }
    // Without --mirror, every output shares one folder, where the same names from different
    // folders clash.
    std::vector<std::string> convertArgs(const std::string& out, bool mirror) const
    {
        std::vector<std::string> a{"convert", m_dir / "in", "-r", "-f", "png", "-o", out, "-q"};
        if (mirror)
            a.push_back("--mirror");
        return a;
    }
    TempFolder m_dir;
};

TEST_F(ShardRuns, TheUnionOfTheSlicesUnderGnuParallelIsOneRun)
{
    BRIMVALE_REQUIRE_PEER(shell("parallel --version >/dev/null 2>&1") == 0, "GNU parallel not installed");
    for (const bool mirror : {true, false}) {
        SCOPED_TRACE(mirror ? "mirror" : "flat, with clashing names");
        // The single run's output tree and report are the reference for every N.
        const std::string single = m_dir / (mirror ? "single-m" : "single-f");
        auto args = convertArgs(single, mirror);
        args.insert(args.end(), {"--report", single + ".jsonl"});
        ASSERT_EQ(cli(args).status, 0);
        const auto expected = test::treeFiles(single);
        // 20 outputs even when flat: clashing names still get distinct output files.
        ASSERT_EQ(expected.size(), 20u);
        const std::string expectedReport = test::withoutTimes(test::readFile(single + ".jsonl"));

        for (const int n : {1, 2, 3, 7}) {
            SCOPED_TRACE("N = " + std::to_string(n));
            const std::string run = m_dir / ("run" + std::to_string(n) + (mirror ? "m" : "f"));
            // -S : runs the jobs on this machine; -j 2 runs at most two at once; --halt now,fail=1
            // stops everything on the first failing job, so the shell's status is not 0.
            std::string command = "parallel -S : -j 2 --halt now,fail=1 " + quoted(BRIMVALE_CLI_PROGRAM);
            for (const std::string& a : convertArgs(run + "/out", mirror))
                command.append(" ").append(quoted(a));
            // parallel replaces {} with each value after :::, so slice k gets --shard k/N and a
            // report file of its own.
            command += " --shard {}/" + std::to_string(n) + " --report " + quoted(run) + "/shard-{}.jsonl ::: ";
            for (int k = 0; k < n; ++k)
                command += std::to_string(k) + " ";
            fs::create_directories(run);
            ASSERT_EQ(shell(command), 0) << command;
            // The union of all slices' outputs must equal the single run's tree, file for file.
            EXPECT_EQ(test::treeFiles(run + "/out"), expected);

            std::vector<std::string> merge{"report", "merge"};
            for (int k = 0; k < n; ++k)
                merge.push_back(run + "/shard-" + std::to_string(k) + ".jsonl");
            const test::CliRun merged = cli(merge);
            ASSERT_EQ(merged.status, 0) << merged.err;
            // The same lines, the output folder aside; only the summary says
            // how many reports it adds up.
            std::string report = std::regex_replace(test::withoutTimes(merged.out), std::regex(run + "/out"), single);
            const std::string tag = "\"reports\":" + std::to_string(n) + "}";
            ASSERT_NE(report.find(tag), std::string::npos) << report;
            // Only the summary's report count depends on N; setting it to 1 matches the single
            // run.
            report.replace(report.find(tag), tag.size(), "\"reports\":1}");
            // Mirrored outputs never clash, and with N = 1 one slice sees every file, so there is
            // no conflict between slices.
            if (mirror || n == 1) {
                EXPECT_EQ(report, expectedReport);
            } else {
                // Flat, "one.png" of five folders asks for one name: the slices
                // report it, and name the files as the single run did.
                EXPECT_GT(std::stoi(test::field(test::lines(report).back(), "conflicts")), 0) << report;
                EXPECT_EQ(withoutConflicts(report), withoutConflicts(expectedReport));
            }
        }
    }
}

TEST_F(ShardRuns, AClashBetweenSlicesIsReportedAndStillNamedAsOneRunNamesIt)
{
    // Two slices whose files ask for one flat output name.
    int n = 2;
    // Finds the smallest N of 2 or more at which the two sources fall in different slices.
    while (sliceOf("a/one.png", n) == sliceOf("d/one.png", n))
        ++n;
    const std::string out = m_dir / "out";
    // This run is d/one.png's slice; a/one.png, which asks for the same flat name, belongs to
    // another slice.
    const int k = sliceOf("d/one.png", n);
    const test::CliRun r = cli({"convert", m_dir / "in", "-r", "-f", "png", "-o", out, "--shard",
                                std::to_string(k) + "/" + std::to_string(n), "--report", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("output name with files of other slices"), std::string::npos) << r.err;
    bool seen = false;
    for (const std::string& line : test::lines(r.out))
        if (test::field(line, "source") == jsonPath(m_dir / "in/d/one.png")) {
            seen = true;
            EXPECT_EQ(test::field(line, "conflict"), "true");
            // a/b/c/, a/b/ and a/ come first in the list, wherever they run.
            EXPECT_EQ(test::field(line, "output"), jsonPath(out + "/one_3.png"));
        }
    EXPECT_TRUE(seen) << r.out;
}

TEST_F(ShardRuns, AnEmptySliceIsAFinishedSliceAndBadSpecsAreUsageErrors)
{
    test::TempFolder other;
    test::writeSeededPicture(other / "only.png", 4, 4, 1);
    // The folder holds one file, and (mine + 1) % 5 is never `mine`, so this slice gets nothing to
    // convert.
    const int mine = sliceOf("only.png", 5);
    const test::CliRun r = cli({"convert", other.path(), "-f", "bmp", "-o", other / "out", "--shard",
                                std::to_string((mine + 1) % 5) + "/5", "--report", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty slice still writes a summary, with a count of 0 and status 0.
    EXPECT_NE(r.out.find("\"files\":0"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(other / "out/only.bmp"));

    std::string err;
    // K equal to N is refused, like "4/4" in the spec test.
    EXPECT_EQ(cli({"convert", other.path(), "-o", other / "out", "--shard", "5/5"}, &err), 2);
    EXPECT_NE(err.find("--shard: expected K/N"), std::string::npos) << err;
}

// The Kubernetes recipe's command: the slice comes from the job's completion index.
TEST_F(ShardRuns, TheIndexedJobCommandTakesItsSliceFromTheEnvironment)
{
    // The container's command of docs/scale-out.md, /data being the test's folder.
    const std::string data = m_dir / "data";
    fs::create_directories(data);
    // The inputs move to data/in so that the script's /data paths map onto them.
    fs::rename(m_dir / "in", data + "/in");
    const std::string script = "mkdir -p /data/out /data/reports && brimvale convert /data/in -r --mirror -f png -o "
                               "/data/out --update -q --shard \"$JOB_COMPLETION_INDEX/3\" --report "
                               "\"/data/reports/shard-$JOB_COMPLETION_INDEX.jsonl\"";
    // Every "/data" becomes the test's folder, and the command word becomes the built program,
    // quoted.
    const std::string here = std::regex_replace(std::regex_replace(script, std::regex("/data"), data),
                                                std::regex("brimvale "), quoted(BRIMVALE_CLI_PROGRAM) + " ");
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(shell("JOB_COMPLETION_INDEX=" + std::to_string(k) + " sh -c " + quoted(here)), 0) << here;
    std::vector<std::string> merge{"report", "merge", "-o", data + "/reports/report.jsonl"};
    for (int k = 0; k < 3; ++k)
        merge.push_back(data + "/reports/shard-" + std::to_string(k) + ".jsonl");
    ASSERT_EQ(cli(merge).status, 0);
    // The merged summary must count all 20 sources as converted; the substring also fixes the
    // order of the two fields.
    EXPECT_NE(test::readFile(data + "/reports/report.jsonl").find("\"files\":20,\"converted\":20"), std::string::npos);
    std::vector<std::string> single{"convert", data + "/in", "-r", "--mirror", "-f", "png", "-o", m_dir / "single"};
    ASSERT_EQ(cli(single).status, 0);
    // The three slices with --update give the same mirrored tree as one unsliced run.
    EXPECT_EQ(test::treeFiles(data + "/out"), test::treeFiles(m_dir / "single"));
}

}  // namespace
}  // namespace brimvale::cli
