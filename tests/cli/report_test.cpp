// The JSON Lines report of convert --report, checked against the schema in
// docs/, and the merging of reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli/report_writer.h"
#include "peer_support.h"
#include "program_run.h"
#include "tree_fixture.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::TempFolder;

// jsonString must turn any byte string into a JSON string literal, escaping quotes, backslashes
// and control bytes, and giving each byte that is not valid UTF-8 an escape of its own so the name
// reads back to the same bytes.
TEST(ReportStrings, AnyBytesGiveValidJsonThatReadsBack)
{
    struct Case {
        std::string bytes, json;
    };
    // The last case is built with an explicit length of 5 so the embedded NUL is kept; a plain
    // literal would end at it.
    const Case cases[] = {
        {"plain.png", "\"plain.png\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"a\nb\tc\x01\x7f", "\"a\\nb\\tc\\u0001\\u007f\""},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},   // valid UTF-8 stays
        {"latin1 \xe9.png", "\"latin1 \\udce9.png\""},                                                  // a lone byte
        {"\xc3", "\"\\udcc3\""},                                                                        // cut short
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                                                             // overlong
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},                                                  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},                                       // past U+10FFFF
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    // EXPECT keeps going after a mismatch, so every failing case is reported in one run.
    for (const Case& c : cases)
        EXPECT_EQ(jsonString(c.bytes), c.json);
}

// Validates a report with the documented schema and checks what the schema
// cannot say: one summary, last, whose counts match the lines, and sources
// that read back to the very bytes of the files' names.
const char* const kValidator = R"(
import json, os, sys
try:
    import jsonschema
except ImportError:
    sys.exit(77)
report, schema_path, folder = sys.argv[1:4]
schema = json.load(open(schema_path))
validator = jsonschema.Draft202012Validator(schema)
objects = [json.loads(line) for line in open(report, encoding='utf-8', errors='strict')]
for o in objects:
    validator.validate(o)
*files, summary = objects
assert summary['type'] == 'summary' and all(f['type'] == 'file' for f in files)
for key in ('converted', 'skipped', 'failed'):
    assert summary[key] == sum(f['status'] == key for f in files), key
assert summary['files'] == len(files) + summary['not_started']
assert [f['index'] for f in files] == sorted(f['index'] for f in files)
assert summary['input_bytes'] == sum(f['input_bytes'] for f in files if f['status'] == 'converted')
names = set(os.listdir(os.fsencode(folder)))
for f in files:
    assert os.path.basename(os.fsencode(f['source'])) in names, f['source']
    if f['status'] != 'failed':
        assert os.path.getsize(os.fsencode(f['output'])) == f['output_bytes']
print(len(files))
)";

// The input folder holds five files: four pictures, some with names a JSON writer must escape (a
// quote, a newline, non-ASCII bytes), and one file that is not a picture, so each batch over the
// folder has exactly one failure.
class Reports : public testing::Test {
protected:
    Reports()
    {
        // The last argument is a seed, so the pictures differ. a.png is 20x10, which halves to
        // 10x5 under --resize 50%.
        test::writeSeededPicture(m_dir / "in/a.png", 20, 10, 1);
        test::writeSeededPicture(m_dir / "in/with \"quote\" and\nnewline.png", 8, 8, 2);
        test::writeSeededPicture(m_dir / "in/caf\xc3\xa9.bmp", 5, 9, 3);
        test::writeSeededPicture(m_dir / "in/latin1 \xe9.png", 6, 6, 4);
        // broken.png has a .png name but text content, so decoding it fails.
        test::writeFile(m_dir / "in/broken.png", "not a png at all");
    }
    // Exit status of the validator; 77 when jsonschema is missing.
    int validate(const std::string& report)
    {
        test::writeFile(m_dir / "validate.py", kValidator);
        // The script gets the report, the schema from the source tree and the input folder as
        // argv[1:4]; its standard output, the file count, is thrown away.
        const std::string command = "/usr/bin/python3 '" + m_dir / "validate.py" + "' '" + report + "' '" +
                                    BRIMVALE_SOURCE_DIR "/docs/report.schema.json' '" + m_dir / "in" + "' >/dev/null";
        // std::system returns a wait status: the exit code is taken from it, and -1 is returned
        // when the script did not exit normally, for example when a signal ended it.
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    TempFolder m_dir;
};

TEST_F(Reports, ReportValidatesAgainstItsSchemaAndItsCountsMatchTheSummary)
{
    const std::string report = m_dir / "r1.jsonl";
    // With -j 2 two files convert at once; the validator still requires the file lines in index
    // order.
    const test::CliRun first = cli({"convert", m_dir / "in", "-f", "png", "-o", m_dir / "out", "--resize", "50%",
                                    "--report", report, "-j", "2"});
    // Four files convert, but broken.png fails, and that makes the status 1.
    EXPECT_EQ(first.status, 1) << "a failed file still fails the batch";
    const std::string text = test::readFile(report);
    const auto all = test::lines(text);
    // Five file lines and one summary line.
    ASSERT_EQ(all.size(), 6u) << text;
    // test::field gives the raw JSON text, so a string value keeps its quotes.
    EXPECT_EQ(test::field(all[0], "source"), "\"" + m_dir / "in/a.png\"");
    EXPECT_EQ(test::field(all[0], "width_in") + "x" + test::field(all[0], "height_in"), "20x10");
    EXPECT_EQ(test::field(all[0], "width_out") + "x" + test::field(all[0], "height_out"), "10x5");
    EXPECT_EQ(test::field(all[1], "status"), "\"failed\"");   // broken.png sorts second
    EXPECT_NE(test::field(all[1], "reason"), "\"\"");
    EXPECT_EQ(test::field(all[5], "type"), "\"summary\"");
    // converted is 4 and failed is 1, so the two joined read "41".
    EXPECT_EQ(test::field(all[5], "converted") + test::field(all[5], "failed"), "41");

    // The re-run skips what is there; its report is valid too.
    const std::string report2 = m_dir / "r2.jsonl";
    // The four outputs from the first run exist and are skipped; broken.png fails again, so the
    // status is still 1.
    EXPECT_EQ(cli({"convert", m_dir / "in", "-f", "png", "-o", m_dir / "out", "--resize", "50%", "--skip-existing",
                   "--report", report2})
                  .status,
              1);
    // A skipped file still gets its own report line.
    EXPECT_EQ(test::countStatus(test::readFile(report2), "skipped"), 4);

    const int checked = validate(report);
    // The validator exits with 77 when it cannot import jsonschema; the schema checks below run
    // only once this requirement holds.
    BRIMVALE_REQUIRE_PEER(checked != 77, "python3 jsonschema module not installed");
    EXPECT_EQ(checked, 0) << text;
    EXPECT_EQ(validate(report2), 0) << test::readFile(report2);
}

TEST_F(Reports, DashWritesTheReportToStandardOutputAndProgressStaysOnStandardError)
{
    // "-" sends the report to standard output.
    const test::CliRun r = cli({"convert", m_dir / "in/a.png", "-f", "bmp", "-o", m_dir / "out", "--report", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = test::lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    // rfind at position 0 tests for a prefix: each line must start with its type.
    EXPECT_EQ(out[0].rfind("{\"type\":\"file\"", 0), 0u);
    EXPECT_EQ(out[1].rfind("{\"type\":\"summary\"", 0), 0u);
    EXPECT_NE(r.err.find("1 of 1 file converted"), std::string::npos) << r.err;
    // No JSON reaches standard error; only the progress text does.
    EXPECT_EQ(r.err.find("{"), std::string::npos);
}

TEST_F(Reports, AReportThatCannotBeWrittenStopsBeforeAnyConversion)
{
    std::string err;
    // The report path is checked before any conversion: the status is 2 and out/a.png is never
    // made.
    EXPECT_EQ(cli({"convert", m_dir / "in", "-f", "png", "-o", m_dir / "out", "--report", m_dir / "no/such/r.jsonl"},
                  &err),
              2);
    EXPECT_NE(err.find("--report: cannot write"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(m_dir / "out/a.png"));
    // "--report -" together with --dry-run is refused as a usage error too.
    EXPECT_EQ(cli({"convert", m_dir / "in", "-o", m_dir / "out", "--report", "-", "--dry-run"}, &err), 2);
}

TEST_F(Reports, MergeRefusesBrokenOrDoubledInputs)
{
    const std::string r = m_dir / "r.jsonl";
    // Its status is not checked; only the report it writes matters, as the input for every case
    // below.
    cli({"convert", m_dir / "in/a.png", "-f", "bmp", "-o", m_dir / "out", "--report", r});
    const std::string text = test::readFile(r);
    // Keeping only the first line drops the summary.
    test::writeFile(m_dir / "cut.jsonl", test::lines(text)[0] + "\n");
    test::writeFile(m_dir / "junk.jsonl", "{\"type\":\"file\",\"index\":0\n");
    struct Case {
        std::vector<std::string> files;
        std::string message;
    };
    const Case cases[] = {
        {{r, r}, "is in two reports"},
        {{m_dir / "cut.jsonl"}, "no summary line"},
        {{m_dir / "junk.jsonl"}, "line 1: not a report line"},
        {{m_dir / "none.jsonl"}, "cannot open"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"report", "merge"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const test::CliRun m = cli(args);
        // Every refused merge exits with 1, not with the 2 of usage errors.
        EXPECT_EQ(m.status, 1) << c.message;
        EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
    }
    // One report merged is itself, timings aside.
    const test::CliRun same = cli({"report", "merge", r});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(test::withoutTimes(same.out), test::withoutTimes(text));
}

}  // namespace
}  // namespace brimvale::cli
