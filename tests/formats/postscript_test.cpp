#include "formats/postscript.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

#include "document_test_support.h"
#include "format_test_support.h"
#include "formats/jpeg.h"
#include "formats/pic_io.h"
#include "formats/registry.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

#define REQUIRE_GHOSTSCRIPT()                               \
    do {                                                    \
        if (!haveTool("gs"))                                \
            GTEST_SKIP() << "Ghostscript not installed";    \
    } while (0)

std::vector<uint8_t> writePs(Image& bmp, CodecParams& params)
{
    return writeChecked(writePsStream, bmp, params);
}

/// Ghostscript's rendering at `dpi` on a page of the given size in points, as
/// red, green, blue bytes; `ok` false when gs reported an error.
std::vector<uint8_t> ghostscript(const std::vector<uint8_t>& ps, int widthPt, int heightPt, int dpi, int* w, int* h,
                                 bool* ok)
{
    ScratchDir dir;
    writeBytes(dir / "x.ps", ps);
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r" + std::to_string(dpi) +
                            " -dDEVICEWIDTHPOINTS=" + std::to_string(widthPt) + " -dDEVICEHEIGHTPOINTS=" +
                            std::to_string(heightPt) + " -dFIXEDMEDIA -o " + quoted(dir / "out.ppm") + " " +
                            quoted(dir / "x.ps") + " 2>&1";
    std::vector<uint8_t> log;
    *ok = run(cmd, &log) && asText(log).find("Error") == std::string::npos;
    EXPECT_TRUE(*ok) << asText(log);
    const std::vector<uint8_t> ppm = readBytes(dir / "out.ppm");
    // "P6\n# comment\n<w> <h>\n255\n"
    std::string head(ppm.begin(), ppm.begin() + ptrdiff_t(std::min<size_t>(ppm.size(), 120)));
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("^P6\\s+(?:#[^\\n]*\\n\\s*)*(\\d+)\\s+(\\d+)\\s+255\\s")))
        return {};
    *w = std::stoi(m[1]);
    *h = std::stoi(m[2]);
    return std::vector<uint8_t>(ppm.begin() + m.length(0), ppm.end());
}

TEST(Ascii85, MatchesPython)
{
    if (!haveProgram(kPython))
        GTEST_SKIP() << "python3 not installed";
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> inputs;
    // short tails, and lines ending exactly at, or one short of, 64 characters
    for (const size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 48, 50, 51, 52, 101, 102}) {
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v)
            b = uint8_t(1 + rng() % 255);
        inputs.push_back(v);
    }
    inputs.push_back({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});   // z groups, and a short zero tail which is no z
    inputs.push_back({255, 255, 255, 255, 0, 0});
    std::vector<uint8_t> big(1000);
    for (uint8_t& b : big)
        b = uint8_t(rng() % 3 == 0 ? 0 : rng());
    inputs.push_back(big);

    ScratchDir dir;
    for (const std::vector<uint8_t>& in : inputs) {
        writeBytes(dir / "in.bin", in);
        const std::string want = runText(std::string(kPython) +
                                         " -c 'import base64,sys;sys.stdout.write(base64.a85encode("
                                         "open(sys.argv[1],\"rb\").read()).decode())' " +
                                         quoted(dir / "in.bin"));
        const std::string got = ascii85Encode(in.data(), in.size());
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got.substr(got.size() - 3), "~>\n");
        std::string joined;
        size_t longest = 0, column = 0;
        for (const char c : got.substr(0, got.size() - 3)) {
            if (c == '\n') {
                longest = std::max(longest, column);
                column = 0;
            } else {
                joined += c;
                ++column;
            }
        }
        EXPECT_EQ(joined, want) << in.size();
        EXPECT_LE(std::max(longest, column), 64u);
    }
}

TEST(PostScriptWriter, CommentsAndPageSetup)
{
    Image bmp;
    makePattern(bmp, 100, 50);
    CodecParams params;
    const std::string ps = asText(writePs(bmp, params));
    const size_t beginData = ps.find("%%BeginData:");
    ASSERT_NE(beginData, std::string::npos);
    const std::regex head(
        "%!PS-Adobe-3\\.0\n%%Creator: Brimvale\n%%Title: No Title\n"
        "%%CreationDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d\\d "
        "\\d\\d:\\d\\d:\\d\\d \\d{4}\n%%DocumentData: Clean7Bit\n%%LanguageLevel: 2\n%%Pages:      1\n"
        "%%BoundingBox: 0 0 594 841\n%%EndComments\n%%Page: 1 1\n0 842 translate\n595 -297 scale\n"
        "/rstr 100 string def\n/gstr 100 string def\n/bstr 100 string def\n"
        "/src currentfile /ASCII85Decode filter /RunLengthDecode filter def\n100 50 8\n\\[ 100 0 0 50 0 0 \\]\n"
        "\\{ src rstr readstring pop \\} \\{ src gstr readstring pop \\} \\{ src bstr readstring pop \\}\n"
        "true 3\n");
    EXPECT_TRUE(std::regex_match(ps.substr(0, beginData), head)) << ps.substr(0, beginData);
    // The count covers the bytes between the two data comments, from the operator on.
    const size_t lineEnd = ps.find('\n', beginData);
    std::smatch m;
    const std::string line = ps.substr(beginData, lineEnd - beginData);
    ASSERT_TRUE(std::regex_match(line, m, std::regex("%%BeginData:      (\\d+) ASCII Bytes"))) << line;
    const std::string tail = "%%EndData\nshowpage\n%%Trailer\n%%EOF\n";
    ASSERT_GT(ps.size(), lineEnd + 1 + tail.size());
    EXPECT_EQ(ps.substr(ps.size() - tail.size()), tail);
    EXPECT_EQ(std::stoul(m[1]), ps.size() - tail.size() - (lineEnd + 1));
    EXPECT_EQ(ps.compare(lineEnd + 1, 11, "colorimage\n"), 0);
    EXPECT_EQ(params.bitsPerSample, 8);
    EXPECT_EQ(params.samplesPerPixel, 3);
    // Clean 7-bit text throughout
    EXPECT_TRUE(std::all_of(ps.begin(), ps.end(), [](char c) { return uint8_t(c) < 0x80; }));

    // A title may not break its comment line; another paper size moves everything.
    params.psTitle = "two\nlines";
    params.psPaperWidth = 612;
    params.psPaperHeight = 792;
    const std::string letter = asText(writePs(bmp, params));
    EXPECT_NE(letter.find("\n%%Title: two lines\n"), std::string::npos);
    EXPECT_NE(letter.find("\n%%BoundingBox: 0 0 611 791\n"), std::string::npos);
    EXPECT_NE(letter.find("\n0 792 translate\n612 -306 scale\n"), std::string::npos);
}

TEST(PostScriptWriter, FilterLinesPerCompression)
{
    struct Case {
        Kind kind;
        int compression;
        const char* lines;
    };
    const Case cases[] = {
        {Kind::bilevel, 0, "12 7 1\n[ 12 0 0 7 0 0 ]\ncurrentfile /ASCII85Decode filter /RunLengthDecode filter\n"
                           "%%BeginData:"},
        {Kind::bilevel, 1, "currentfile /ASCII85Decode filter << /K -1 /BlackIs1 true /Columns 12 /Rows 7 "
                           "/EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                           "/CCITTFaxDecode filter\n%%BeginData:"},
        {Kind::bilevel, 2, "<< /K 1 /BlackIs1 true /Columns 12 /Rows 7"},
        {Kind::rgb24, 3, "12 7 8\n[ 12 0 0 7 0 0 ]\ncurrentfile /ASCII85Decode filter << >> /DCTDecode filter\n"
                         "false 3\n%%BeginData:"},
        {Kind::rgb24, 0, "true 3\n%%BeginData:"},
    };
    for (const Case& c : cases) {
        Image bmp;
        makePicture(bmp, c.kind, 12, 7);
        CodecParams params;
        params.PsCompression = c.compression;
        const std::string ps = asText(writePs(bmp, params));
        EXPECT_NE(ps.find(c.lines), std::string::npos) << c.compression << '\n' << ps.substr(0, 700);
        EXPECT_NE(ps.find(c.kind == Kind::bilevel ? " ASCII Bytes\nimage\n" : " ASCII Bytes\ncolorimage\n"),
                  std::string::npos);
    }
}

struct RenderCase {
    Kind kind;
    int compression;
    int jpegSpace;
    int tolerance;   // JPEG: mean sample difference to the source
};

class PostScriptRendering : public ::testing::TestWithParam<RenderCase> {};

// On a page of the picture's size, 72 dpi gives one device pixel per picture pixel.
TEST_P(PostScriptRendering, GhostscriptShowsThePicture)
{
    REQUIRE_GHOSTSCRIPT();
    const RenderCase c = GetParam();
    Image bmp;
    makePicture(bmp, c.kind, 45, 31);
    CodecParams params;
    params.PsCompression = c.compression;
    params.psPaperWidth = 45;
    params.psPaperHeight = 31;
    params.jpegColorSpace = uint8_t(c.jpegSpace);
    params.jpegQuality = 95;
    const std::vector<uint8_t> ps = writePs(bmp, params);
    int w = 0, h = 0;
    bool ok = false;
    const std::vector<uint8_t> got = ghostscript(ps, 45, 31, 72, &w, &h, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(w, 45);
    ASSERT_EQ(h, 31);
    std::vector<uint8_t> want = rgbOf(bmp);
    if (c.jpegSpace == 1)
        for (size_t i = 0; i < want.size(); i += 3) {
            const uint8_t grey = uint8_t((want[i] * 299 + want[i + 1] * 587 + want[i + 2] * 114 + 500) / 1000);
            want[i] = want[i + 1] = want[i + 2] = grey;
        }
    if (c.compression != 3) {
        EXPECT_EQ(got, want);
        return;
    }
    // The page shows the JPEG as libjpeg decodes it (CMYK asked: YCbCr written), close to the source.
    CodecParams jpegParams;
    jpegParams.jpegQuality = 95;
    jpegParams.jpegColorSpace = uint8_t(c.jpegSpace == 4 ? 2 : c.jpegSpace);
    Image decoded;
    ASSERT_TRUE(readWith(readJpegStream, writeChecked(writeJpegStream, bmp, jpegParams), decoded));
    EXPECT_LE(maxDifference(got, rgbOf(decoded)), 2);
    EXPECT_LE(meanDifference(got, want), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(KindsAndFilters, PostScriptRendering,
                         ::testing::Values(RenderCase{Kind::rgb24, 1, 2, 0}, RenderCase{Kind::rgb24, 3, 2, 6},
                                           RenderCase{Kind::rgb24, 3, 1, 6}, RenderCase{Kind::rgb24, 3, 4, 6},
                                           RenderCase{Kind::bilevel, 0, 2, 0}, RenderCase{Kind::bilevel, 1, 2, 0},
                                           RenderCase{Kind::bilevel, 2, 2, 0}, RenderCase{Kind::grey8, 1, 2, 0},
                                           RenderCase{Kind::palette8, 0, 2, 0}));

TEST(PostScriptWriter, PictureSitsAtTheTopLeftOfTheFittedArea)
{
    REQUIRE_GHOSTSCRIPT();
    Image dark;
    ASSERT_TRUE(dark.allocate(100, 50, PixelFormat::rgb24));
    dark.fill(0);
    CodecParams params;
    int w = 0, h = 0;
    bool ok = false;
    const std::vector<uint8_t> page = ghostscript(writePs(dark, params), 595, 842, 72, &w, &h, &ok);
    ASSERT_EQ(w, 595);
    ASSERT_EQ(h, 842);
    auto at = [&](int x, int y) { return page[(size_t(y) * 595 + size_t(x)) * 3]; };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(594, 295), 0);
    EXPECT_EQ(at(300, 299), 255);
    EXPECT_EQ(at(300, 841), 255);
}

TEST(PostScriptWriter, Failures)
{
    Image empty;
    CodecParams params;
    bool ok = true;
    EXPECT_TRUE(writeWith(writePsStream, empty, params, &ok).empty());
    EXPECT_FALSE(ok);

    Image bmp;
    makePattern(bmp, 30, 20);
    params.psPaperHeight = 0;
    writeWith(writePsStream, bmp, params, &ok);
    EXPECT_FALSE(ok);
    params.psPaperHeight = 842;

    const size_t full = writePs(bmp, params).size();
    for (const size_t budget : {size_t(0), size_t(100), full - 5}) {
        LimitedOut out(budget);
        Progress p;
        writePsStream(out, bmp, params, p.record);
        EXPECT_TRUE(p.aborting) << budget;
    }

    Progress p;
    p.record.hook = [&p](int percent) {
        if (percent >= 50)
            p.aborting = true;
    };
    MemoryOutStream out;
    writePsStream(out, bmp, params, p.record);
    EXPECT_TRUE(p.aborting);
    EXPECT_TRUE(out.bytes().empty());
}

TEST(PostScriptWriter, RegisteredForPsAndEps)
{
    const FileFormatInfo* info = findFileFormat(FileType::ps);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->readHook);
    EXPECT_TRUE(info->writeHook);

    ScratchDir dir;
    ImageFile io;
    Image bmp;
    makePicture(bmp, Kind::bilevel, 20, 10);
    io.attachBitmap(&bmp);
    for (const char* name : {"x.ps", "x.eps"}) {
        io.saveImage((dir / name).string());
        EXPECT_FALSE(io.aborting);
        EXPECT_EQ(asText(readBytes(dir / name)).substr(0, 15), "%!PS-Adobe-3.0\n");
    }
}

}  // namespace
