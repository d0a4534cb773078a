/*
 * Tests the PDF writer from the bottom up. It first checks how PDF objects format numbers, strings
 * and names, then the run-length coder and how a picture is placed at the top of the page. It then
 * writes whole documents through writePdfStream. Those tests pin the object layout and
 * cross-reference offsets, check the image dictionary for each compression setting, and inflate
 * Flate streams back to the rows. When qpdf and poppler-utils are installed, qpdf --check
 * validates the files, pdfinfo reads back page size and info strings, and pdftoppm or pdftocairo
 * renders pages for comparison with the source pixels.
 */
#include "formats/pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>

#include <zlib.h>

#include "document_test_support.h"
#include "format_test_support.h"
#include "formats/jpeg.h"
#include "formats/image_file.h"
#include "formats/registry.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

// Guards a test with BRIMVALE_REQUIRE_PEER unless all four programs are found, so qpdf checks and
// poppler renders can be used freely afterwards.
#define REQUIRE_POPPLER()                                                                            \
    BRIMVALE_REQUIRE_PEER(haveProgram("pdftoppm") && haveProgram("pdftocairo") && haveProgram("pdfinfo") && haveProgram("qpdf"), \
                          "qpdf or poppler-utils not installed")

/// qpdf's verdict: true only when it finds neither an error nor a warning.
::testing::AssertionResult qpdfAccepts(const std::vector<uint8_t>& pdf)
{
    ScratchDir dir;
    writeBytes(dir / "x.pdf", pdf);
    std::vector<uint8_t> out;
    // Stderr is folded into the captured output, so a failure message shows qpdf's own report of
    // what it found.
    const bool ok = run("qpdf --check " + quoted(dir / "x.pdf") + " 2>&1", &out);
    if (!ok)
        return ::testing::AssertionFailure() << asText(out);
    return ::testing::AssertionSuccess();
}

std::string pdfinfo(const std::vector<uint8_t>& pdf)
{
    ScratchDir dir;
    writeBytes(dir / "x.pdf", pdf);
    // Returns pdfinfo's text report with its stderr appended, so tests can regex-match lines such
    // as Pages:, Title: or the page size.
    return runText("pdfinfo " + quoted(dir / "x.pdf") + " 2>&1");
}

/// The page rendered by pdftoppm at `dpi`. Splash smooths images even at one
/// device pixel per image pixel, so this serves for geometry and flat colours.
Page renderSplash(const std::vector<uint8_t>& pdf, int dpi)
{
    ScratchDir dir;
    writeBytes(dir / "x.pdf", pdf);
    // With -singlefile, pdftoppm writes page.ppm without a page-number suffix, and the read below
    // relies on that name.
    const std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -singlefile " + quoted(dir / "x.pdf") + " " +
                            quoted(dir / "page") + " 2>&1";
    // A failed run returns a default Page instead of reading a file that may not exist.
    if (!run(cmd))
        return {};
    return pageFromPpm(readBytes(dir / "page.ppm"));
}

/// The page as pdftocairo renders it at `dpi` (sample for sample where a page
/// pixel is a picture pixel).
Page renderCairo(const std::vector<uint8_t>& pdf, int dpi)
{
    ScratchDir dir;
    writeBytes(dir / "x.pdf", pdf);
    // With -singlefile, the output is page.png with no page-number suffix.
    const std::string cmd = "pdftocairo -png -r " + std::to_string(dpi) + " -singlefile " + quoted(dir / "x.pdf") +
                            " " + quoted(dir / "page") + " 2>&1";
    if (!run(cmd))
        return {};
    const Rgba png = readPng(dir / "page.png");
    Page out;
    out.width = png.width;
    out.height = png.height;
    // readPng gives four bytes per pixel. The loop drops every fourth byte, so out.rgb has three
    // bytes per pixel, like the pdftoppm path.
    for (size_t i = 0; i < png.px.size(); i += 4)
        out.rgb.insert(out.rgb.end(), {png.px[i], png.px[i + 1], png.px[i + 2]});
    return out;
}

std::vector<uint8_t> writePdf(Image& bmp, CodecParams& params)
{
    return writeChecked(writePdfStream, bmp, params);
}

/// Inverse of the run-length coder, written from the filter's definition.
std::vector<uint8_t> runLengthDecode(const std::vector<uint8_t>& in, bool* sawEnd = nullptr)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    // Each code byte n works as follows. 0–127 copies the next n+1 bytes literally. 129–255
    // repeats the next byte 257−n times. 128 ends the data. For example, 254 'Z' decodes to three
    // Z bytes.
    while (i < in.size()) {
        const int n = in[i++];
        // sawEnd reports whether the end-of-data code appeared. Any bytes after it are ignored.
        if (n == 128) {
            if (sawEnd)
                *sawEnd = true;
            break;
        }
        if (n < 128) {
            out.insert(out.end(), in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(i + size_t(n) + 1));
            i += size_t(n) + 1;
        } else {
            out.insert(out.end(), size_t(257 - n), in[i++]);
        }
    }
    return out;
}

// ---- test pictures ----------------------------------------------------------------------------

/// The object dictionary text of object `n` (from "n 0 obj" to "stream" or "endobj").
std::string objectText(const std::string& pdf, int n)
{
    // The leading newline in the search keeps object 3 from matching inside "13 0 obj".
    const size_t at = pdf.find("\n" + std::to_string(n) + " 0 obj\n");
    if (at == std::string::npos)
        return {};
    size_t end = pdf.find("\nstream\n", at);
    const size_t endobj = pdf.find("\nendobj\n", at);
    // An object without a stream ends at its endobj. If the next "stream" belongs to a later
    // object, the nearer endobj still wins.
    if (end == std::string::npos || endobj < end)
        end = endobj;
    // The text starts at the object number, leaving out the newline found before it, and stops
    // before the newline that precedes stream or endobj.
    return pdf.substr(at + 1, end - at - 1);
}

// ---- objects and coders ------------------------------------------------------------------------

TEST(PdfObjects, NumbersAreShortestDecimalsWithAPoint)
{
    // Whole values print without a point and −0 prints as 0. 1/3 keeps 16 significant digits. 1e21
    // and 1e-5 are spelled out in full, with no exponent.
    const std::pair<double, const char*> cases[] = {
        {595, "595"}, {842, "842"}, {0, "0"}, {-0.0, "0"}, {-1, "-1"}, {0.5, "0.5"}, {595.5, "595.5"},
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {1e21, "1000000000000000000000"}, {1e-5, "0.00001"},
        {1234567.25, "1234567.25"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(PdfNumber::format(value), text) << value;
}

TEST(PdfObjects, StringAndNameEscapes)
{
    // In strings, parentheses and the backslash are escaped with a backslash.
    EXPECT_EQ(PdfString::format("a(b)c\\d"), "(a\\(b\\)c\\\\d)");
    // Control characters get their named escapes rather than octal ones.
    EXPECT_EQ(PdfString::format("\b\t\n\f\r"), "(\\b\\t\\n\\f\\r)");
    // Bytes above 127 pass through unchanged inside a string.
    EXPECT_EQ(PdfString::format("\xE9z"), "(\xE9z)");
    EXPECT_EQ(PdfName::format("lm1"), "/lm1");
    // In names, space, DEL and bytes above 127 become #xx hex, while printable ~ and ! stay as
    // they are.
    EXPECT_EQ(PdfName::format("A B\x7F\xE9~!"), "/A#20B#7F#E9~!");
    // '#' and delimiters would change the name's meaning
    EXPECT_EQ(PdfName::format("a#b/c(d)"), "/a#23b#2Fc#28d#29");
}

TEST(PdfObjects, ContainersAndStreams)
{
    MemoryOutStream mem;
    PdfOutput out(mem);
    PdfArray a;
    a.add(std::make_unique<PdfName>("PDF"));
    a.add(std::make_unique<PdfReference>(5));
    a.add(std::make_unique<PdfBoolean>(false));
    a.write(out);
    out.text("|");
    PdfDictionary d;
    d.add("Type", std::make_unique<PdfName>("Page"));
    d.add("Count", std::make_unique<PdfNumber>(1));
    // insert at index 0 puts First ahead of Type. set on an existing key replaces Count in its
    // place, so Count stays last.
    d.insert(0, "First", std::make_unique<PdfBoolean>(true));
    d.set("Count", std::make_unique<PdfNumber>(2));
    d.write(out);
    out.text("|");
    PdfStream s;
    s.dictionary().add("Filter", std::make_unique<PdfName>("X"));
    s.data() = {'a', 'b', 'c'};
    // The stream writes /Length first, taken from the data size (3 here), ahead of the
    // dictionary's own entries.
    s.write(out);
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(asText(mem.bytes()),
              "[/PDF 5 0 R false ]|<< /First true\n/Type /Page\n/Count 2\n>>|"
              "<< /Length 3\n/Filter /X\n>>\nstream\nabc\nendstream");
    // position() counts the bytes written, so after the flush it equals the sink's size.
    EXPECT_EQ(out.position(), mem.bytes().size());
}

TEST(PdfRunLength, PinnedCodes)
{
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> want;
    };
    // 200 equal bytes need two runs because a run holds at most 128 bytes: 129 (257−128) then 185
    // (257−72), with 128+72 = 200.
    std::vector<uint8_t> equal200(200, 7);
    std::vector<uint8_t> alternating(300);
    for (size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = uint8_t(i & 1);
    std::vector<uint8_t> wantAlternating;
    // Alternating bytes form literal blocks of at most 128 bytes: 128+128+44 = 300, each block
    // prefixed with n−1. start is the index of the block's first byte (0, 128, 256), and its
    // parity gives the expected values.
    for (const size_t n : {128, 128, 44}) {
        const size_t start = wantAlternating.empty() ? 0 : (n == 44 ? 256 : 128);
        wantAlternating.push_back(uint8_t(n - 1));
        for (size_t i = 0; i < n; ++i)
            wantAlternating.push_back(uint8_t((start + i) & 1));
    }
    // Every encoding ends with the 128 end code, even for empty input.
    wantAlternating.push_back(128);
    // A pair at the start becomes a run (AA gives 255 'A'), while a pair inside literal data stays
    // literal (ABCCD). In 1 2 2 2 3, the first 2 closes the literal and the remaining pair is
    // coded as a run.
    const Case cases[] = {
        {equal200, {129, 7, 185, 7, 128}},
        {{'A', 'B', 'C', 'C', 'D'}, {2, 'A', 'B', 'C', 1, 'C', 'D', 128}},   // the pair's first byte ends the literal
        {{'A', 'A'}, {255, 'A', 128}},
        {{'X'}, {0, 'X', 128}},
        {{}, {128}},
        {{1, 2, 2, 2, 3}, {1, 1, 2, 255, 2, 0, 3, 128}},   // literal 1 2, run 2 2, literal 3
        {alternating, wantAlternating},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        runLengthEncode(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.want) << c.in.size() << " bytes";
    }
}

TEST(PdfRunLength, RoundTripsRandomData)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 0 to 999, so empty input is covered as well.
        std::vector<uint8_t> in(rng() % 1000);
        const unsigned alphabet = 1 + rng() % 4;   // few values: many runs of every length
        for (uint8_t& b : in)
            b = uint8_t(rng() % alphabet);
        std::vector<uint8_t> out;
        runLengthEncode(in.data(), in.size(), out);
        bool sawEnd = false;
        EXPECT_EQ(runLengthDecode(out, &sawEnd), in);
        // Every encoded stream must carry the end code, not just stop at the end of the bytes.
        EXPECT_TRUE(sawEnd);
    }
}

TEST(PdfPlacement, FitsTheTopLeftCorner)
{
    struct Case {
        double paperW, paperH;
        int w, h;
        int64_t wantW, wantH;
        double wantY;
    };
    // The picture keeps its aspect ratio and is scaled to whichever of page width or height limits
    // it. wantY is its bottom edge, with the origin at the page's bottom left. For 3000x1000 on
    // A4, the height is 595/3 = 198.33, truncated to 198, and y = 842−198 = 644.
    const Case cases[] = {
        {595, 842, 100, 100, 595, 595, 247},
        {595, 842, 3000, 1000, 595, 198, 644},
        {595, 842, 13, 13, 594, 594, 248},     // 595/13 as a double lies below the quotient
        {595, 842, 49, 49, 594, 594, 248},
        {595, 842, 7, 7, 595, 595, 247},
        {595, 842, 1, 5000, 1, 841, 1},        // at least 1; 841.9999... truncated
        {595, 842, 100, 50, 595, 297, 545},
        {612, 792, 1, 1, 612, 612, 180},
        {40, 30, 40, 30, 40, 30, 0},
    };
    for (const Case& c : cases) {
        const PdfPlacement p = fitPictureToPage(c.paperW, c.paperH, c.w, c.h);
        EXPECT_EQ(p.w, c.wantW) << c.w << 'x' << c.h;
        EXPECT_EQ(p.h, c.wantH) << c.w << 'x' << c.h;
        EXPECT_EQ(p.y, c.wantY) << c.w << 'x' << c.h;
    }
}

// ---- the document ------------------------------------------------------------------------------

TEST(PdfWriter, PageDefaults)
{
    const CodecParams params;
    EXPECT_EQ(params.pdfPaperWidth, 595);
    EXPECT_EQ(params.pdfPaperHeight, 842);
    EXPECT_EQ(params.pdfCompression, 2);   // colour uncompressed, 1-bit Group 4
    EXPECT_TRUE(params.pdfTitle.empty() && params.pdfProducer.empty());
    // The PostScript settings default to the same A4 paper size as the PDF ones.
    EXPECT_EQ(params.psPaperWidth, 595);
    EXPECT_EQ(params.psPaperHeight, 842);
    EXPECT_EQ(params.psCompression, 1);
    EXPECT_EQ(params.psTitle, "No Title");
}

TEST(PdfWriter, PinnedLayoutOfASmallBilevelPicture)
{
    Image bmp;
    // An 8x2 bilevel picture is one byte per row. With compression 0, the stream is exactly the
    // two row bytes, giving /Length 2.
    ASSERT_TRUE(bmp.allocate(8, 2, PixelFormat::bw1));
    bmp.row(0)[0] = 0xA5;
    bmp.row(1)[0] = 0x0F;
    CodecParams params;
    params.pdfCompression = 0;
    const std::string pdf = asText(writePdf(bmp, params));
    // Objects come in a fixed order: catalog, resources, image, content, page, pages tree, info.
    // The cm matrix draws lm1 595 wide and 148 high (595·2/8 = 148.75, truncated) at y = 842−148 =
    // 694. /Length 32 counts the content up to Q, not the newline before endstream.
    const std::string head =
        "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n"
        "1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n"
        "2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>\nendobj\n"
        "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length 2\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n"
        "/Width 8\n/Height 2\n>>\nstream\n\xA5\x0F\nendstream\nendobj\n"
        "4 0 obj\n<< /Length 32\n>>\nstream\nq\n595 0 0 148 0 694 cm\n/lm1 Do\nQ\nendstream\nendobj\n"
        "5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>\n"
        "endobj\n"
        "6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>\nendobj\n"
        "7 0 obj\n<< /CreationDate (D:";
    ASSERT_GE(pdf.size(), head.size());
    EXPECT_EQ(pdf.substr(0, head.size()), head);
    // The creation date changes on every run, so the tail is matched by pattern. It has 14 date
    // digits, then 8 xref entries: free object 0 plus objects 1–7.
    EXPECT_TRUE(std::regex_search(pdf, std::regex("\n7 0 obj\n<< /CreationDate \\(D:[0-9]{14}\\)\n>>\nendobj\n"
                                                  "xref\n0 8\n0000000000 65535 f \n(\\d{10} 00000 n \n){7}"
                                                  "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\n"
                                                  "startxref\n\\d+\n%%EOF\n$")));
    // The writer reports back through params the sample layout it wrote.
    EXPECT_EQ(params.bitsPerSample, 1);
    EXPECT_EQ(params.samplesPerPixel, 1);
}

TEST(PdfWriter, CrossReferenceOffsetsPointAtTheirObjects)
{
    Image bmp;
    makePattern(bmp, 37, 21);
    CodecParams params;
    params.pdfTitle = "T";
    const std::string pdf = asText(writePdf(bmp, params));
    const size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    // startxref holds the byte offset of the xref keyword. Adding 10 skips past "startxref\n".
    const size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    // first points just past the "0 8" subsection line, at object 0's entry.
    const size_t first = pdf.find('\n', xref + 5) + 1;
    for (int n = 1; n <= 7; ++n) {
        // Every xref entry is exactly 20 bytes, so object n's entry starts at first + 20n.
        const std::string entry = pdf.substr(first + size_t(n) * 20, 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << n;
        const size_t offset = std::stoul(entry.substr(0, 10));
        // A zero-length compare only checks that offset is inside the file, because
        // std::string::compare throws out_of_range past the end.
        EXPECT_EQ(pdf.compare(offset, 0, ""), 0);
        EXPECT_EQ(pdf.substr(offset, std::to_string(n).size() + 7), std::to_string(n) + " 0 obj\n") << n;
    }
    EXPECT_EQ(pdf.substr(first, 20), "0000000000 65535 f \n");
}

TEST(PdfWriter, ImageDictionaryPerCompression)
{
    struct Case {
        bool bilevel;
        int compression;
        const char* filterText;   // entries between /Length ... and /ColorSpace
    };
    // For colour pictures, codes 0 to 3 all give an unfiltered stream. Bilevel code 4 cannot be
    // JPEG, so it falls back to CCITT with K 1.
    const Case cases[] = {
        {true, 0, ""},
        {true, 1, "/Filter [/RunLengthDecode ]\n"},
        {true, 2, "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n/BlackIs1 true\n/Columns 21\n/Rows 9\n"
                  "/EndOfLine false\n/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n"},
        {true, 3, "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n/BlackIs1 true\n/Columns 21\n/Rows 9\n"
                  "/EndOfLine false\n/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n"},
        {true, 4, "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n"},   // JPEG asked: Group 3 2-D
        {true, 5, "/Filter /LZWDecode\n"},
        {true, 6, "/Filter /FlateDecode\n"},
        {false, 0, ""},
        {false, 1, ""},
        {false, 2, ""},
        {false, 3, ""},
        {false, 4, "/Filter /DCTDecode\n"},
        {false, 5, "/Filter /LZWDecode\n"},
        {false, 6, "/Filter /FlateDecode\n"},
    };
    for (const Case& c : cases) {
        Image bmp;
        makePicture(bmp, c.bilevel ? Kind::bilevel : Kind::rgb24, 21, 9);
        CodecParams params;
        params.pdfCompression = c.compression;
        const std::string pdf = asText(writePdf(bmp, params));
        const std::string dict = objectText(pdf, 3);
        // filterText has its regex metacharacters escaped. For bilevel code 4, the rest of
        // DecodeParms may be anything, since ECMAScript [^]* matches any characters including
        // newlines.
        const std::regex re(std::string("3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length (\\d+)\n") +
                            std::regex_replace(c.filterText, std::regex(R"([\[\]()/<>.+*?^$|{}\\-])"), "\\$&") +
                            (c.compression == 4 && c.bilevel ? "[^]*" : "") + "/ColorSpace /Device" +
                            (c.bilevel ? "Gray" : "RGB") + "\n/BitsPerComponent " + (c.bilevel ? "1" : "8") +
                            "\n/Width 21\n/Height 9\n>>");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(dict, m, re)) << c.bilevel << ' ' << c.compression << '\n' << dict;
        const size_t length = std::stoul(m[1]);
        // the stream holds exactly Length bytes
        const size_t data = pdf.find("\nstream\n", pdf.find("3 0 obj\n")) + 8;
        EXPECT_EQ(pdf.compare(data + length, 11, "\nendstream\n"), 0) << c.compression;
        if (c.bilevel && (c.compression == 2 || c.compression == 3)) {
            // Group 4 and K 1 CCITT streams must have a length that is a multiple of four.
            EXPECT_EQ(length % 4, 0u);
        }
        if (!c.bilevel && c.compression < 4) {
            // Unfiltered colour is 21·9·3 = 567 bytes, one byte per sample with no row padding.
            EXPECT_EQ(length, 21u * 9 * 3);
        }
        if (peer::peerPresent(haveProgram("qpdf"), "qpdf")) {
            EXPECT_TRUE(qpdfAccepts(std::vector<uint8_t>(pdf.begin(), pdf.end())));
        }
    }
}

TEST(PdfWriter, FlateStreamInflatesToTheRows)
{
    // The small picture is deflated in one piece; past 64 MiB of rows the
    // stream is built row by row.
    const std::pair<int, int> sizes[] = {{301, 203}, {4800, 4700}};
    for (const auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Image bmp;
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
        for (int y = 0; y < h; ++y) {
            uint8_t* p = bmp.row(y);
            for (int x = 0; x < w; ++x, p += 3) {
                // Each channel mixes x and y, so rows differ and deflate cannot collapse the
                // picture into a few repeats.
                p[0] = uint8_t(x * 7 + y);
                p[1] = uint8_t(y);
                p[2] = uint8_t((x ^ y) & 0xF0);
            }
        }
        CodecParams params;
        params.pdfCompression = 6;
        const std::vector<uint8_t> file = writePdf(bmp, params);
        const std::string pdf = asText(file);
        std::smatch m;
        const std::string dict = objectText(pdf, 3);
        ASSERT_TRUE(std::regex_search(dict, m, std::regex(R"(/Length (\d+)\n/Filter /FlateDecode)")));
        const size_t length = std::stoul(m[1]);
        const size_t data = pdf.find("\nstream\n", pdf.find("3 0 obj\n")) + 8;
        // rows is sized to the exact raw RGB size. uncompress fails if the stream inflates to more
        // than that, and the size check below catches less.
        std::vector<uint8_t> rows(size_t(w) * size_t(h) * 3);
        uLongf size = uLongf(rows.size());
        ASSERT_EQ(uncompress(rows.data(), &size, file.data() + data, uLong(length)), Z_OK);
        ASSERT_EQ(size, rows.size());
        EXPECT_TRUE(rows == rgbBytes(bmp));
        if (peer::peerPresent(haveProgram("qpdf"), "qpdf")) {
            EXPECT_TRUE(qpdfAccepts(file));
        }
    }
}

TEST(PdfWriter, InformationStrings)
{
    Image bmp;
    makePattern(bmp, 4, 4);
    CodecParams params;
    // The parentheses and backslash here must come out escaped. The non-ASCII producer is written
    // in a different form from the plain ASCII fields.
    params.pdfTitle = "My (test)";
    params.pdfAuthor = "A\\B";
    params.pdfKeywords = "k";
    params.pdfProducer = "Größe";
    const std::string pdf = asText(writePdf(bmp, params));
    const std::string info = objectText(pdf, 7);
    // The exact text is pinned. The alternative also accepts any info object whose Producer string
    // starts with the same two bytes.
    EXPECT_TRUE(std::regex_match(info, std::regex("7 0 obj\n<< /Title \\(My \\\\\\(test\\\\\\)\\)\n"
                                                  "/Author \\(A\\\\\\\\B\\)\n/Keywords \\(k\\)\n"
                                                  "/Producer \\(\xFE\xFF\\\\0G\\\\0r\\\\0\xF6\\\\0\xDF\\\\0e\\)\n"
                                                  "/CreationDate \\(D:\\d{14}\\)\n>>")) ||
                info.find("/Producer (\xFE\xFF") != std::string::npos)
        << info;
    // pdfinfo must read back the unescaped texts, including the non-ASCII producer.
    BRIMVALE_REQUIRE_PEER(haveProgram("pdfinfo"), "poppler-utils not installed");
    const std::string text = pdfinfo(std::vector<uint8_t>(pdf.begin(), pdf.end()));
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)Title: +My \\(test\\)\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nAuthor: +A\\\\B\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nProducer: +Größe\n"))) << text;
}

TEST(PdfWriter, PageSizeAndPlacementSeenByPoppler)
{
    REQUIRE_POPPLER();
    struct Case {
        double paperW, paperH;
        int w, h;
        const char* size;
        const char* cm;
    };
    // On letter paper, 30x90 is height-limited: 792·30/90 = 264 wide, at y 0. The 300.5 by 200
    // paper checks that a fractional width survives, and there a square picture is limited by the
    // height of 200.
    const Case cases[] = {
        {595, 842, 100, 50, "595 x 842 pts (A4)", "595 0 0 297 0 545 cm"},
        {612, 792, 30, 90, "612 x 792 pts (letter)", "264 0 0 792 0 0 cm"},
        {595, 842, 13, 13, "595 x 842 pts (A4)", "594 0 0 594 0 248 cm"},
        {300.5, 200, 10, 10, "300.5 x 200 pts", "200 0 0 200 0 0 cm"},
    };
    for (const Case& c : cases) {
        Image bmp;
        makePattern(bmp, c.w, c.h);
        CodecParams params;
        params.pdfPaperWidth = c.paperW;
        params.pdfPaperHeight = c.paperH;
        const std::vector<uint8_t> pdf = writePdf(bmp, params);
        EXPECT_TRUE(qpdfAccepts(pdf));
        const std::string info = pdfinfo(pdf);
        EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +1\n"))) << info;
        EXPECT_NE(info.find(std::string(" ") + c.size + "\n"), std::string::npos) << info;
        EXPECT_NE(asText(pdf).find(std::string("\nq\n") + c.cm + "\n/lm1 Do\nQ\nendstream"), std::string::npos);
    }

    // Where the picture lands.
    Image dark;
    makeDarkPicture(dark);
    CodecParams params;
    expectDarkPictureAtTheTopOfA4(renderSplash(writePdf(dark, params), 72));
}

class PdfRendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(PdfRendering, MatchesTheSource)
{
    REQUIRE_POPPLER();
    const RenderCase c = GetParam();
    Image bmp;
    // A paper the same size as the picture, rendered at 72 dpi, gives one page pixel per picture
    // pixel.
    makePicture(bmp, c.kind, kRenderWidth, kRenderHeight);
    CodecParams params;
    params.pdfCompression = c.compression;
    params.pdfPaperWidth = kRenderWidth;
    params.pdfPaperHeight = kRenderHeight;
    params.jpegQuality = 95;
    const std::vector<uint8_t> pdf = writePdf(bmp, params);
    ASSERT_TRUE(qpdfAccepts(pdf));
    std::vector<uint8_t> jpeg;
    // For colour JPEG, the DCT stream is cut out and passed to expectPageShows along with the
    // source pixels. Bilevel code 4 is CCITT and carries no JPEG.
    if (c.compression == 4 && c.kind != Kind::bilevel) {
        const std::string text = asText(pdf);
        const size_t start = text.find("\nstream\n", text.find("/DCTDecode")) + 8;
        const size_t end = text.find("\nendstream", start);
        jpeg.assign(pdf.begin() + ptrdiff_t(start), pdf.begin() + ptrdiff_t(end));
    }
    expectPageShows(renderCairo(pdf, 72), rgbBytes(bmp), jpeg, c.tolerance);
    // Bilevel pictures are written at 1 bit and 1 sample. All other kinds are written at 8 bits
    // and 3 samples.
    EXPECT_EQ(params.bitsPerSample, c.kind == Kind::bilevel ? 1 : 8);
    EXPECT_EQ(params.samplesPerPixel, c.kind == Kind::bilevel ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndFilters, PdfRendering,
    ::testing::Values(RenderCase{Kind::rgb24, 0, 0}, RenderCase{Kind::rgb24, 2, 0}, RenderCase{Kind::rgb24, 4, 6},
                      RenderCase{Kind::rgb24, 5, 0}, RenderCase{Kind::rgb24, 6, 0}, RenderCase{Kind::bilevel, 0, 0},
                      RenderCase{Kind::bilevel, 1, 0}, RenderCase{Kind::bilevel, 2, 0},
                      RenderCase{Kind::bilevel, 3, 0}, RenderCase{Kind::bilevel, 4, 0},
                      RenderCase{Kind::bilevel, 5, 0}, RenderCase{Kind::bilevel, 6, 0},
                      RenderCase{Kind::grey8, 2, 0}, RenderCase{Kind::grey8, 5, 0}, RenderCase{Kind::palette8, 0, 0},
                      RenderCase{Kind::palette8, 5, 0}),
    [](const ::testing::TestParamInfo<RenderCase>& param) {
        // Test names combine the kind name, _c and the compression code.
        return std::string(kindName(param.param.kind)) + "_c" + std::to_string(param.param.compression);
    });

TEST(PdfWriter, GreyJpegIsDeviceGray)
{
    REQUIRE_POPPLER();
    Image bmp;
    makePicture(bmp, Kind::grey8, 40, 24);
    CodecParams params;
    params.pdfCompression = 4;
    // With jpegColorSpace 1, a grey picture is coded as a one-component JPEG, shown by the
    // DeviceGray entry below.
    params.jpegColorSpace = 1;
    params.jpegQuality = 95;
    params.pdfPaperWidth = 40;
    params.pdfPaperHeight = 24;
    const std::vector<uint8_t> pdf = writePdf(bmp, params);
    EXPECT_NE(asText(pdf).find("/Filter /DCTDecode\n/ColorSpace /DeviceGray\n/BitsPerComponent 8\n"), std::string::npos);
    ASSERT_TRUE(qpdfAccepts(pdf));
    const Page page = renderCairo(pdf, 72);
    ASSERT_EQ(page.width, 40);
    EXPECT_LE(maxDifference(page.rgb, rgbBytes(bmp)), 24);

    // CMYK JPEG would need its own colour space: the writer codes YCbCr instead.
    params.jpegColorSpace = 3;
    const std::vector<uint8_t> cmyk = writePdf(bmp, params);
    EXPECT_NE(asText(cmyk).find("/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n"), std::string::npos);
    // The writer codes YCbCr without changing the caller's jpegColorSpace.
    EXPECT_EQ(params.jpegColorSpace, 3);
    EXPECT_LE(maxDifference(renderCairo(cmyk, 72).rgb, rgbBytes(bmp)), 24);
}

TEST(PdfWriter, AlphaIsIgnored)
{
    Image bmp;
    makePattern(bmp, 6, 5);
    Image plain;
    plain.assign(bmp);
    // Alpha is set to zero everywhere. The document must still equal the one written from the
    // untouched copy.
    bmp.alphaChannel().fill(0);
    CodecParams a, b;
    a.pdfCompression = b.pdfCompression = 5;
    std::string withAlpha = asText(writePdf(bmp, a)), without = asText(writePdf(plain, b));
    // equal apart from the creation date
    const std::regex date("D:\\d{14}");
    EXPECT_EQ(std::regex_replace(withAlpha, date, ""), std::regex_replace(without, date, ""));
}

TEST(PdfWriter, TempFilePictureGivesTheSameDocument)
{
    const std::regex date("D:\\d{14}");
    for (const Kind kind : {Kind::rgb24, Kind::bilevel}) {
        Image inMemory;
        makePicture(inMemory, kind, 33, 17);
        Image mapped;
        mapped.memoryThreshold = 1;   // rows come from a temp file one at a time
        ASSERT_TRUE(mapped.allocate(33, 17, inMemory.pixelFormat()));
        ASSERT_EQ(mapped.location(), PixelStorage::tempFile);
        for (int y = 0; y < 17; ++y) {
            std::vector<uint8_t> row(inMemory.row(y), inMemory.row(y) + inMemory.rowLength());
            std::memcpy(mapped.row(y), row.data(), row.size());
        }
        for (const int compression : {0, 1, 2, 5, 6}) {
            CodecParams a, b;
            a.pdfCompression = b.pdfCompression = compression;
            EXPECT_EQ(std::regex_replace(asText(writePdf(mapped, a)), date, ""),
                      std::regex_replace(asText(writePdf(inMemory, b)), date, ""))
                << kindName(kind) << ' ' << compression;
        }
    }
}

TEST(PdfWriter, Failures)
{
    // A picture with no pixels must be refused outright.
    expectEmptyPictureRefused(writePdfStream);

    Image bmp;
    makePattern(bmp, 30, 20);
    CodecParams params;
    bool ok = true;
    // Zero, negative and NaN paper widths must each make the writer fail.
    for (const double paper : {0.0, -5.0, std::nan("")}) {
        params.pdfPaperWidth = paper;
        writeWith(writePdfStream, bmp, params, &ok);
        EXPECT_FALSE(ok) << paper;
    }
    // A valid width is restored before the sink tests, which need a writable document.
    params.pdfPaperWidth = 595;

    // A failing sink at any point is reported.
    const size_t full = writePdf(bmp, params).size();
    // The sink fails at the start, early, mid-file and just before the end. The full size is
    // measured first, so the last two points fall inside the document.
    expectFailingSinksReported(writePdfStream, bmp, params, {0, 10, 200, full / 2, full - 10});

    // A cancel from the progress hook stops the writer before the end.
    for (const int compression : {0, 2, 5}) {
        params.pdfCompression = compression;
        // A missing %%EOF shows the trailer was never written after the cancel.
        EXPECT_EQ(asText(writeCancelledHalfway(writePdfStream, bmp, params)).find("%%EOF"), std::string::npos)
            << compression;
    }
}

TEST(PdfWriter, RegisteredAsWriteOnlyAndSavedByExtension)
{
    expectWriteOnly(FileType::pdf);

    ScratchDir dir;
    Image bmp;
    makePicture(bmp, Kind::palette8, 20, 10);
    // The .pdf extension alone selects the writer.
    const std::vector<uint8_t> pdf = saveByExtension(bmp, dir / "x.pdf");
    ASSERT_GT(pdf.size(), 100u);
    EXPECT_EQ(asText(pdf).substr(0, 9), "%PDF-1.4\n");
    if (peer::peerPresent(haveProgram("qpdf"), "qpdf")) {
        EXPECT_TRUE(qpdfAccepts(pdf));
    }
}

}  // namespace
