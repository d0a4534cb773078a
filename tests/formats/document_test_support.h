#pragma once
// Small pictures of each kind the document writers (PDF, PostScript) take,
// and the checks both writers share: a renderer's page against the source,
// failing sinks and cancels, and saving by extension.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#include "format_test_support.h"
#include "formats/jpeg.h"
#include "formats/image_file.h"
#include "formats/registry.h"

namespace brimvale::formattest {

enum class Kind { rgb24, bilevel, grey8, palette8 };

inline const char* kindName(Kind k)
{
    switch (k) {
    case Kind::rgb24: return "rgb24";
    case Kind::bilevel: return "bw1";
    case Kind::grey8: return "grey8";
    case Kind::palette8: return "palette8";
    }
    return "?";
}

inline void makePicture(Image& bmp, Kind kind, int w, int h)
{
    switch (kind) {
    case Kind::rgb24:
        makePattern(bmp, w, h);
        break;
    case Kind::bilevel: {
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::bw1));
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y) {
            uint8_t* p = bmp.row(y);
            std::memset(p, 0, bmp.rowLength());
            for (int x = 0; x < w; ++x) {
                // blocks and noise: long runs for the fax coders and short ones
                const bool white = ((x / 5 + y / 3) % 2 == 0) != (rng() % 11 == 0);
                if (white)
                    p[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
            // set padding bits: the writer must not let them through to the coders
            if (w % 8)
                p[(w - 1) >> 3] |= uint8_t(0xFF >> (w % 8));
        }
        break;
    }
    case Kind::grey8:
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::grey8));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bmp.row(y)[x] = uint8_t((x * 7 + y * 13) & 0xFF);
        break;
    case Kind::palette8:
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::palette8));
        for (int i = 0; i < 256; ++i)
            bmp.writePalette(i, Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bmp.row(y)[x] = uint8_t((x * 5 + y * 11) % 256);
        break;
    }
}

inline std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

/// One rendering case: a 45 x 31 picture of `kind` on a page of its own size,
/// so that 72 dpi gives one device pixel per picture pixel.
struct RenderCase {
    Kind kind;
    int compression;
    int tolerance = 0;    // JPEG: mean sample difference to the source
    int jpegSpace = 2;    // the JPEG colour space asked for
};
constexpr int kRenderWidth = 45;
constexpr int kRenderHeight = 31;

/// A rendered page as red, green, blue bytes, top row first.
struct Page {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
};

/// A binary PPM with maxval 255 as written by the renderers; empty when it is none.
inline Page pageFromPpm(const std::vector<uint8_t>& bytes)
{
    size_t pos = 0;
    auto token = [&]() {
        std::string t;
        while (pos < bytes.size()) {
            const char c = char(bytes[pos]);
            if (c == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n')
                    ++pos;
            } else if (std::isspace(uint8_t(c))) {
                if (!t.empty())
                    break;
                ++pos;
            } else {
                t += c;
                ++pos;
            }
        }
        return t;
    };
    if (token() != "P6")
        return {};
    const std::string w = token(), h = token(), maxval = token();
    ++pos;   // the single white space before the samples
    Page out;
    out.width = std::atoi(w.c_str());
    out.height = std::atoi(h.c_str());
    const size_t n = size_t(std::max(out.width, 0)) * size_t(std::max(out.height, 0)) * 3;
    if (maxval != "255" || n == 0 || bytes.size() < pos + n)
        return {};
    out.rgb.assign(bytes.begin() + ptrdiff_t(pos), bytes.begin() + ptrdiff_t(pos + n));
    return out;
}

/// The page shows `want` sample for sample; or, where the writer embedded
/// `jpeg`, that JPEG as libjpeg decodes it, and close to `want`.
inline void expectPageShows(const Page& page, const std::vector<uint8_t>& want, const std::vector<uint8_t>& jpeg = {},
                            int tolerance = 0)
{
    ASSERT_EQ(page.width, kRenderWidth);
    ASSERT_EQ(page.height, kRenderHeight);
    if (jpeg.empty()) {
        EXPECT_EQ(page.rgb, want);
        return;
    }
    Image decoded;
    ASSERT_TRUE(readWith(readJpegStream, jpeg, decoded));
    EXPECT_LE(maxDifference(page.rgb, rgbBytes(decoded)), 2);
    EXPECT_LE(meanDifference(page.rgb, want), tolerance);
}

/// A black 100 x 50 picture: on A4 it fits the width, 595 x 297 points.
inline void makeDarkPicture(Image& bmp)
{
    ASSERT_TRUE(bmp.allocate(100, 50, PixelFormat::rgb24));
    bmp.fill(0);
}

/// The dark picture rendered on A4 at 72 dpi fills rows 0..296 from the top.
inline void expectDarkPictureAtTheTopOfA4(const Page& page)
{
    ASSERT_EQ(page.width, 595);
    ASSERT_EQ(page.height, 842);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(page.at(0, 0)[c], 0) << c;
        EXPECT_EQ(page.at(594, 295)[c], 0) << c;
        EXPECT_EQ(page.at(300, 299)[c], 255) << c;
        EXPECT_EQ(page.at(300, 841)[c], 255) << c;
    }
}

/// An empty picture is refused without a byte written.
template <typename Writer>
void expectEmptyPictureRefused(Writer writer)
{
    Image empty;
    CodecParams params;
    bool ok = true;
    EXPECT_TRUE(writeWith(writer, empty, params, &ok).empty());
    EXPECT_FALSE(ok);
}

/// A sink that fails after each of `budgets` bytes is reported.
template <typename Writer>
void expectFailingSinksReported(Writer writer, Image& bmp, CodecParams& params, std::initializer_list<size_t> budgets)
{
    for (const size_t budget : budgets) {
        LimitedOut out(budget);
        Progress p;
        writer(out, bmp, params, p.record);
        EXPECT_TRUE(p.aborting) << budget;
    }
}

/// Writes with a progress hook that cancels at 50 %; what reached the sink.
template <typename Writer>
std::vector<uint8_t> writeCancelledHalfway(Writer writer, Image& bmp, CodecParams& params)
{
    Progress p;
    p.record.hook = [&p](int percent) {
        if (percent >= 50)
            p.aborting = true;
    };
    MemoryOutStream out;
    writer(out, bmp, params, p.record);
    EXPECT_TRUE(p.aborting);
    return out.bytes();
}

/// The format has a writer and no reader.
inline void expectWriteOnly(FileType type)
{
    const FileFormatInfo* info = findFileFormat(type);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->readHook);
    EXPECT_TRUE(info->writeHook);
}

/// Saves `bmp` through ImageFile, which picks the writer by extension; the file's bytes.
inline std::vector<uint8_t> saveByExtension(Image& bmp, const fs::path& file)
{
    ImageFile io;
    io.attachBitmap(&bmp);
    io.saveImage(file.string());
    EXPECT_FALSE(io.aborting);
    return readBytes(file);
}

}  // namespace brimvale::formattest
