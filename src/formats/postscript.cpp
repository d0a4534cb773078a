/*
 * Writes one picture as a single-page DSC PostScript Level 2 document. writePsStream brings the
 * picture to PixelFormat::rgb24 or PixelFormat::bw1. It then has colourData or bilevelData fill a
 * PageData with the binary data and the matching filter and operator text. ascii85Encode turns
 * that data into lines of text, and the page header places the picture at the top-left of the
 * paper, scaled by fitPictureToPage. The data size counted in %%BeginData includes the image
 * operator line, because the operator directly precedes its data.
 */
#include "formats/postscript.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "formats/jpeg.h"
#include "formats/pdf.h"
#include "formats/tiff/tiff_ccitt.h"
#include "formats/writer_support.h"

namespace brimvale {

namespace {

constexpr const char* kCreator = "Brimvale";
// Width of the ASCII85 lines, not counting the line feed.
constexpr size_t kLineLength = 64;

// Values of params.psCompression; any other value gives run-length data.
enum PsCompression {
    kRunLength1 = 0,   // 1-bit
    kGroup4 = 1,
    kGroup3TwoD = 2,
    kJpeg = 3,         // colour
};

/// DSC date: "Sat Dec 12 16:19:34 2026", English names whatever the locale.
std::string creationDate()
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[64];
    // The modulo keeps the table index in range even if the struct holds an unexpected value. The
    // day of month is zero-padded.
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

/// A comment line may not break: control characters become blanks.
std::string commentText(const std::string& s)
{
    std::string out = s;
    // Bytes 0x80 and above are kept; only the C0 controls and DEL are replaced.
    for (char& c : out)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

// No inversion: in PixelFormat::bw1 a 1 bit is white, as it is for a 1-bit image with the default
// decode. For width 10, 0xFF << 6 truncated to a byte is 0xC0, which clears the six padding bits.
void bilevelRow(const Image& bmp, int y, uint8_t* dst, size_t rowBytes)
{
    std::memcpy(dst, bmp.row(y), rowBytes);
    if (const int used = bmp.width() % 8)
        dst[rowBytes - 1] &= uint8_t(0xFF << (8 - used));
}

struct PageData {
    std::string source;     // data source lines before the image operator
    std::string prologue;   // definitions the sources use
    std::string operands;   // the last operands of colorimage
    std::string op;         // "image" or "colorimage"
    // The binary data before ASCII85 encoding, filled by colourData or bilevelData.
    std::vector<uint8_t> bytes;
};

// Fills `page` for a PixelFormat::rgb24 picture. It returns false only when progress reports
// cancellation.
bool colourData(Image& bmp, CodecParams& params, ProgressRecord& progress, PageData& page)
{
    const int w = bmp.width(), h = bmp.height();
    const std::string ws = std::to_string(w);
    if (params.psCompression == kJpeg) {
        // colorimage takes one or three components: no CMYK JPEG here.
        const uint8_t space = params.jpegColorSpace;
        // The colour space is changed only for this encode and restored right after, so the
        // caller's params come back unchanged.
        if (space == 3 || space == 4)
            params.jpegColorSpace = 2;
        const bool grey = params.jpegColorSpace == 1;
        MemoryOutStream jpeg;
        writeJpegStream(jpeg, bmp, params, progress);
        params.jpegColorSpace = space;
        if (progress.cancelled())
            return false;
        page.bytes = std::move(jpeg.bytes());
        page.source = "currentfile /ASCII85Decode filter << >> /DCTDecode filter\n";
        // Single data source, with one or three components.
        page.operands = grey ? "false 1\n" : "false 3\n";
        page.op = "colorimage\n";
        return true;
    }
    // Per row the red, then green, then blue samples: the three procedures
    // are called in that order and each takes one row of its channel.
    page.prologue = "/rstr " + ws + " string def\n/gstr " + ws + " string def\n/bstr " + ws +
                    " string def\n/src currentfile /ASCII85Decode filter /RunLengthDecode filter def\n";
    page.source = "{ src rstr readstring pop } { src gstr readstring pop } { src bstr readstring pop }\n";
    page.operands = "true 3\n";
    page.op = "colorimage\n";
    // One row as three planes of w bytes each, in the order the three procedures read them.
    std::vector<uint8_t> planes(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return false;
        const uint8_t* p = bmp.row(y);
        uint8_t* r = planes.data();
        uint8_t* g = r + w;
        uint8_t* b = g + w;
        for (int x = 0; x < w; ++x, p += 3) {
            r[x] = p[2];
            g[x] = p[1];
            b[x] = p[0];
        }
        // Rows are appended one after another to a single run-length stream, which the filter in
        // `src` decodes continuously.
        runLengthEncode(planes.data(), planes.size(), page.bytes, false);
        progress.rowDone(y + 1);
    }
    // 128 is the run-length end-of-data code.
    page.bytes.push_back(128);
    return true;
}

bool bilevelData(const Image& bmp, const CodecParams& params, ProgressRecord& progress, PageData& page)
{
    const int w = bmp.width(), h = bmp.height();
    const size_t rowBytes = (size_t(w) + 7) / 8;
    const int compression = params.psCompression;
    const bool fax = compression == kGroup4 || compression == kGroup3TwoD;
    // The fax coders take the whole picture at once, so all rows are collected. Run-length encodes
    // row by row and reuses one row buffer.
    std::vector<uint8_t> rows(fax ? rowBytes * size_t(h) : rowBytes);
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return false;
        if (fax) {
            bilevelRow(bmp, y, rows.data() + rowBytes * size_t(y), rowBytes);
        } else {
            bilevelRow(bmp, y, rows.data(), rowBytes);
            runLengthEncode(rows.data(), rowBytes, page.bytes, false);
        }
        progress.rowDone(y + 1);
    }
    page.op = "image\n";
    if (!fax) {
        page.bytes.push_back(128);
        page.source = "currentfile /ASCII85Decode filter /RunLengthDecode filter\n";
        return true;
    }
    // The coders take 1 bits as black; /BlackIs1 makes those bits white again.
    ccitt::Options options;
    options.mode = compression == kGroup4 ? ccitt::Mode::group4 : ccitt::Mode::group3;
    // K -1 selects pure two-dimensional Group 4 and K 1 mixed Group 3 coding; the coder options
    // are set to match.
    options.t4Options = compression == kGroup4 ? 0 : 1;
    ccitt::encode(rows.data(), rowBytes, w, h, options, page.bytes);
    page.source = std::string("currentfile /ASCII85Decode filter << /K ") + (compression == kGroup4 ? "-1" : "1") +
                  " /BlackIs1 true /Columns " + std::to_string(w) + " /Rows " + std::to_string(h) +
                  " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >>"
                  " /CCITTFaxDecode filter\n";
    return true;
}

}  // namespace

// Encodes four bytes into five characters from '!' to 'u', the most significant digit first.
std::string ascii85Encode(const uint8_t* data, size_t size)
{
    // Groups first, then the lines: no test per character.
    std::string flat(size / 4 * 5 + 5, '\0');
    char* p = flat.data();
    size_t i = 0;
    // Only full groups are handled here. `flat` is sized for five characters per group plus up to
    // five for the tail, which is never shorter than needed because 'z' takes one.
    for (; i + 4 <= size; i += 4) {
        uint32_t v = uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 | uint32_t(data[i + 2]) << 8 |
                     uint32_t(data[i + 3]);
        // An all-zero full group becomes a single 'z'; a zero tail is still written as digits.
        if (v == 0) {
            *p++ = 'z';
            continue;
        }
        for (int k = 4; k >= 0; --k) {
            p[k] = char('!' + v % 85);
            v /= 85;
        }
        p += 5;
    }
    // The tail is padded with zero bytes and only tail + 1 characters are kept: 2 leftover bytes
    // give 3 characters.
    if (const size_t tail = size - i) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 8 | (k < tail ? data[i + k] : 0);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = char('!' + v % 85);
            v /= 85;
        }
        std::memcpy(p, group, tail + 1);
        p += tail + 1;
    }
    const size_t n = size_t(p - flat.data());

    std::string out;
    out.reserve(n + n / kLineLength + 4);
    // A line feed follows each full 64-character line only, so a short last line stays open for
    // the marker.
    for (size_t at = 0; at < n; at += kLineLength) {
        out.append(flat, at, std::min(kLineLength, n - at));
        if (at + kLineLength <= n)
            out += '\n';
    }
    // "~>" stays on one line: a break inside the marker is not allowed.
    if (n % kLineLength == 0 || n % kLineLength + 2 > kLineLength) {
        // For n = 127 the last line has 63 characters, 63 + 2 > 64, so a line feed comes before
        // "~>". For n = 64 the text already ends in one. For n = 0 nothing comes before "~>\n".
        if (!out.empty() && out.back() != '\n')
            out += '\n';
    }
    out += "~>\n";
    return out;
}

// Checks the picture and the paper size first, then builds the page data and writes head, data and
// tail in three writes.
void writePsStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    const int paperWidth = params.psPaperWidth, paperHeight = params.psPaperHeight;
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    if (paperWidth < 1 || paperHeight < 1) {
        progress.failInvalid("paper size " + std::to_string(paperWidth) + " x " + std::to_string(paperHeight)
                             + " points");
        return;
    }
    Image copy;
    Image* src = &bmp;
    // Alpha and other formats are dropped by converting to PixelFormat::rgb24 on a copy; `bmp`
    // itself is not changed.
    if (bmp.pixelFormat() != PixelFormat::rgb24 && bmp.pixelFormat() != PixelFormat::bw1) {
        if (!copyAs(bmp, PixelFormat::rgb24, copy)) {
            progress.failTooLarge("no memory for " + std::to_string(bmp.width()) + " x "
                                  + std::to_string(bmp.height()) + " pixels");
            return;
        }
        src = &copy;
    }
    const bool bilevel = src->pixelFormat() == PixelFormat::bw1;
    const int w = src->width(), h = src->height();
    // Overwrites the caller's params with the written depth, which the JPEG encode in colourData
    // also sees.
    params.bitsPerSample = bilevel ? 1 : 8;
    params.samplesPerPixel = bilevel ? 1 : 3;
    progress.scale = 100.0 / h;

    PageData page;
    const bool ok = bilevel ? bilevelData(*src, params, progress, page) : colourData(*src, params, progress, page);
    if (!ok)
        return;   // cancelled, or the JPEG coder said why
    const std::string data = ascii85Encode(page.bytes.data(), page.bytes.size());
    // Releases the binary data once its text form exists.
    page.bytes = {};

    char pages[16];
    // The page count is padded to six characters, for example "     1".
    std::snprintf(pages, sizeof pages, "%6d", 1);
    const PdfPlacement place = fitPictureToPage(paperWidth, paperHeight, w, h);
    const std::string ws = std::to_string(w), hs = std::to_string(h);
    std::string head;
    head += "%!PS-Adobe-3.0\n";
    head += std::string("%%Creator: ") + kCreator + "\n";
    head += "%%Title: " + commentText(params.psTitle) + "\n";
    head += "%%CreationDate: " + creationDate() + "\n";
    head += "%%DocumentData: Clean7Bit\n";
    head += "%%LanguageLevel: 2\n";
    head += std::string("%%Pages: ") + pages + "\n";
    // The bounding box covers the whole paper.
    head += "%%BoundingBox: 0 0 " + std::to_string(paperWidth - 1) + " " + std::to_string(paperHeight - 1) + "\n";
    head += "%%EndComments\n";
    head += "%%Page: 1 1\n";
    // Moves the origin to the top edge and scales y negatively, so the unit square, and with it
    // the picture, hangs from the top-left corner with row 0 at the top.
    head += "0 " + std::to_string(paperHeight) + " translate\n";
    head += std::to_string(place.w) + " -" + std::to_string(place.h) + " scale\n";
    head += page.prologue;
    head += ws + " " + hs + " " + (bilevel ? "1" : "8") + "\n";
    // Maps the unit square onto w x h samples; together with the flip above, the first row is
    // drawn at the top.
    head += "[ " + ws + " 0 0 " + hs + " 0 0 ]\n";
    head += page.source;
    head += page.operands;
    // The operator reads the data that follows it, so it opens the counted section.
    head += "%%BeginData:      " + std::to_string(page.op.size() + data.size()) + " ASCII Bytes\n";
    head += page.op;
    const std::string tail = "%%EndData\nshowpage\n%%Trailer\n%%EOF\n";
    // Any failed write gives one io error; what was written before it stays in the stream.
    if (!out.write(head.data(), head.size()) || !out.write(data.data(), data.size()) ||
        !out.write(tail.data(), tail.size()))
        progress.fail(IoError::io, "write failed");
}

}  // namespace brimvale
