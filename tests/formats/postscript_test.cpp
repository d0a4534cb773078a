/*
 * Checks the PostScript writer: its Ascii85 encoder against Python's base64.a85encode, the exact
 * DSC comments and page setup, and the filter lines chosen per compression setting. It also covers
 * refusal of bad input, reporting of failing sinks, cancels and registration for .ps and .eps.
 * Rendering tests write a picture and run it through Ghostscript at 72 dpi on a page sized to the
 * picture. They compare the page with the expected pixels, using the project's own JPEG writer to
 * predict DCT-coded data. Tests that need gs or python3 guard on the program first.
 */
#include "formats/postscript.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

#include "document_test_support.h"
#include "format_test_support.h"
#include "formats/jpeg.h"
#include "formats/image_file.h"
#include "formats/registry.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

#define REQUIRE_GHOSTSCRIPT() BRIMVALE_REQUIRE_PEER(haveProgram("gs"), "Ghostscript not installed")

std::vector<uint8_t> writePs(Image& bmp, CodecParams& params)
{
    return writeChecked(writePsStream, bmp, params);
}

/// Ghostscript's rendering at `dpi` on a page of the given size in points;
/// `ok` false when gs reported an error.
Page ghostscript(const std::vector<uint8_t>& ps, int widthPt, int heightPt, int dpi, bool* ok)
{
    ScratchDir dir;
    writeBytes(dir / "x.ps", ps);
    // At 72 dpi one point is one pixel. -dFIXEDMEDIA with the device size in points takes the page
    // size from these arguments rather than from the document. 2>&1 puts gs's messages into the
    // captured log.
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r" + std::to_string(dpi) +
                            " -dDEVICEWIDTHPOINTS=" + std::to_string(widthPt) + " -dDEVICEHEIGHTPOINTS=" +
                            std::to_string(heightPt) + " -dFIXEDMEDIA -o " + quoted(dir / "out.ppm") + " " +
                            quoted(dir / "x.ps") + " 2>&1";
    std::vector<uint8_t> log;
    *ok = run(cmd, &log) && asText(log).find("Error") == std::string::npos;
    EXPECT_TRUE(*ok) << asText(log);
    // The page is read even after a failure, leaving the decision to the caller's check of ok.
    return pageFromPpm(readBytes(dir / "out.ppm"));
}

TEST(Ascii85, MatchesPython)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kPython), "python3 not installed");
    // Fixed seed: every run encodes the same inputs.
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
        // With its defaults, a85encode adds neither delimiters nor line breaks, so it is compared
        // with our output once the trailing "~>\n" and the newlines are stripped.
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
        // Taking the max with column counts the last line, which ends at "~>" instead of a
        // newline.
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
    // The default paper is 595 x 842 points. The 100 x 50 picture is scaled to the paper width:
    // 595 wide and 595 * 50 / 100 = 297.5, so 297 high. The height is negated after translating to
    // the top edge, so rows run downward, and the bounding box is one less than the paper. Each
    // channel gets a row-sized string and its own read procedure, hence "true 3".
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
    // The count equals the total size minus the tail minus the offset just past the BeginData
    // line.
    EXPECT_EQ(std::stoul(m[1]), ps.size() - tail.size() - (lineEnd + 1));
    EXPECT_EQ(ps.compare(lineEnd + 1, 11, "colorimage\n"), 0);
    EXPECT_EQ(params.bitsPerSample, 8);
    EXPECT_EQ(params.samplesPerPixel, 3);
    // Clean 7-bit text throughout
    EXPECT_TRUE(std::all_of(ps.begin(), ps.end(), [](char c) { return uint8_t(c) < 0x80; }));

    // A title may not break its comment line; another paper size moves everything.
    params.psTitle = "two\nlines";
    // On 612 x 792 the picture is 612 * 50 / 100 = 306 high, the bounding box becomes 611 x 791
    // and the origin moves to 792.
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
    // Compression 0 is run-length coding. 1 and 2 are CCITT fax coding with K -1 (pure
    // two-dimensional) and K 1 (mixed), as CCITTFaxDecode defines them. 3 is DCT for colour. DCT
    // data is one interleaved source, hence "false 3", while uncompressed colour keeps a source
    // per channel. Bilevel pictures use image; colour ones use colorimage.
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
        params.psCompression = c.compression;
        const std::string ps = asText(writePs(bmp, params));
        EXPECT_NE(ps.find(c.lines), std::string::npos) << c.compression << '\n' << ps.substr(0, 700);
        EXPECT_NE(ps.find(c.kind == Kind::bilevel ? " ASCII Bytes\nimage\n" : " ASCII Bytes\ncolorimage\n"),
                  std::string::npos);
    }
}

class PostScriptRendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(PostScriptRendering, GhostscriptShowsThePicture)
{
    REQUIRE_GHOSTSCRIPT();
    const RenderCase c = GetParam();
    Image bmp;
    makePicture(bmp, c.kind, kRenderWidth, kRenderHeight);
    CodecParams params;
    params.psCompression = c.compression;
    // Paper equal to the picture in points, rendered at 72 dpi, so each picture pixel should be
    // one page pixel.
    params.psPaperWidth = kRenderWidth;
    params.psPaperHeight = kRenderHeight;
    params.jpegColorSpace = uint8_t(c.jpegSpace);
    params.jpegQuality = 95;
    const std::vector<uint8_t> ps = writePs(bmp, params);
    bool ok = false;
    const Page page = ghostscript(ps, kRenderWidth, kRenderHeight, 72, &ok);
    ASSERT_TRUE(ok);
    std::vector<uint8_t> want = rgbBytes(bmp);
    if (c.jpegSpace == 1)
        for (size_t i = 0; i < want.size(); i += 3) {
            // Grey from rounded 299/587/114 weights: pure red (255, 0, 0) gives (76245 + 500) /
            // 1000 = 76.
            const uint8_t grey = uint8_t((want[i] * 299 + want[i + 1] * 587 + want[i + 2] * 114 + 500) / 1000);
            want[i] = want[i + 1] = want[i + 2] = grey;
        }
    // JPEG data: the JPEG our own writer makes (CMYK asked: YCbCr written).
    std::vector<uint8_t> jpeg;
    // For DCT cases the expectation also gets the JPEG our writer makes with the same quality and
    // colour space; otherwise jpeg stays empty.
    if (c.compression == 3) {
        CodecParams jpegParams;
        jpegParams.jpegQuality = 95;
        jpegParams.jpegColorSpace = uint8_t(c.jpegSpace == 4 ? 2 : c.jpegSpace);
        jpeg = writeChecked(writeJpegStream, bmp, jpegParams);
    }
    expectPageShows(page, want, jpeg, c.tolerance);
}

// DCT in three colour-space settings, all three bilevel codings, and grey and paletted pictures.
INSTANTIATE_TEST_SUITE_P(KindsAndFilters, PostScriptRendering,
                         ::testing::Values(RenderCase{Kind::rgb24, 1}, RenderCase{Kind::rgb24, 3, 6},
                                           RenderCase{Kind::rgb24, 3, 6, 1}, RenderCase{Kind::rgb24, 3, 6, 4},
                                           RenderCase{Kind::bilevel, 0}, RenderCase{Kind::bilevel, 1},
                                           RenderCase{Kind::bilevel, 2}, RenderCase{Kind::grey8, 1},
                                           RenderCase{Kind::palette8, 0}));

TEST(PostScriptWriter, PictureSitsAtTheTopLeftOfTheFittedArea)
{
    REQUIRE_GHOSTSCRIPT();
    Image dark;
    makeDarkPicture(dark);
    CodecParams params;
    bool ok = false;
    // Default A4 paper, one pixel per point.
    expectDarkPictureAtTheTopOfA4(ghostscript(writePs(dark, params), 595, 842, 72, &ok));
}

TEST(PostScriptWriter, Failures)
{
    expectEmptyPictureRefused(writePsStream);

    Image bmp;
    makePattern(bmp, 30, 20);
    CodecParams params;
    bool ok = true;
    // A zero paper height must make the write fail.
    params.psPaperHeight = 0;
    writeWith(writePsStream, bmp, params, &ok);
    EXPECT_FALSE(ok);
    params.psPaperHeight = 842;

    // The full size lets a sink fail five bytes before the end, so a failure as late as the
    // trailer must still be reported, as must failures at 0 and 100 bytes.
    const size_t full = writePs(bmp, params).size();
    expectFailingSinksReported(writePsStream, bmp, params, {0, 100, full - 5});

    // A cancel leaves the sink untouched.
    EXPECT_TRUE(writeCancelledHalfway(writePsStream, bmp, params).empty());
}

TEST(PostScriptWriter, RegisteredForPsAndEps)
{
    // Registered write-only; saving under either extension must start with the PostScript 3.0
    // signature line.
    expectWriteOnly(FileType::ps);

    ScratchDir dir;
    Image bmp;
    makePicture(bmp, Kind::bilevel, 20, 10);
    for (const char* name : {"x.ps", "x.eps"})
        EXPECT_EQ(asText(saveByExtension(bmp, dir / name)).substr(0, 15), "%!PS-Adobe-3.0\n");
}

}  // namespace
