// Inputs the fuzzers found, kept as files in fuzz_regressions/ (the fuzz
// script seeds its corpora from them too, so they are replayed under the
// memory limits). Each must fail cleanly or read as the right picture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/png.h"
#ifdef BRIMVALE_HAVE_DCMTK
#include "formats/dicom.h"
#endif
#ifdef BRIMVALE_HAVE_HEIF
#include "formats/heif.h"
#endif
#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif
#include "platform/byte_stream.h"
#include "platform/ini_file.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

using Reader = void (*)(InStream&, Image&, CodecParams&, bool, ProgressRecord&);

std::vector<uint8_t> regressionFile(const std::string& name)
{
    const fs::path path = fs::path(BRIMVALE_FUZZ_REGRESSIONS_DIR) / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char* file;
    Reader reader;
    int width;    // 0: the read must fail
    int height;
};

// The fuzzers run with a 1 GiB allocation limit; these inputs once went over it.
const Case kCases[] = {
    // An iTXt chunk declaring 1.3 GB in a 941-byte file: libpng reserved the
    // declared length before reading; now the reservation is refused and the
    // file fails as truncated.
    {"png-lying-text-chunk-length.png", readPngStream, 0, 0},
#ifdef BRIMVALE_HAVE_HEIF
    // An AV1-coded HEIF whose frame the decoder refuses: libheif's dav1d glue
    // kept the coded data (a leak per file); AV1 now goes to its aom decoder.
    {"heif-av1-damaged-frame-leak.heif", readHeifStream, 0, 0},
    // A 593-byte HEIC whose overlay item names a canvas of 8520 x 25708 for a
    // 32 x 32 picture: libheif allocated the canvas (650 MB); now the canvas
    // is bounded by the picture's size and the file refused.
    {"heif-overlay-canvas-over-picture.heif", readHeifStream, 0, 0},
#endif
#ifdef BRIMVALE_HAVE_DCMTK
    // A 108-byte data set with an element declaring 3.1 GB: DCMTK reserved
    // the declared length before reading; now the file fails as truncated.
    {"dicom-lying-element-length.dcm", readDicomStream, 0, 0},
#endif
#ifdef BRIMVALE_HAVE_LIBWMF
    // A 147-byte metafile whose header names a largest record of 3 GB:
    // libwmf reserved that before reading; now the header is refused.
    {"wmf-lying-largest-record.wmf", readWmfStream, 0, 0},
    // A 104-byte metafile of 16 x 16 units with a pen 63742 units wide:
    // libwmf drew its outline for minutes; pens are now narrowed to the
    // drawing's extent (and to a width in page pixels), so it draws at once.
    {"wmf-pen-wider-than-picture.wmf", readWmfStream, 6, 8000},
#endif
};

TEST(FuzzRegression, ReadsCleanlyOrFails)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = regressionFile(c.file);
        ASSERT_FALSE(bytes.empty());
        for (bool native : {false, true}) {
            MemoryInStream in(bytes.data(), bytes.size());
            Image bmp;
            CodecParams params;
            params.nativePixelFormat = native;
            bool aborting = false;
            IoStatus status;
            ProgressRecord progress;
            progress.aborting = &aborting;
            progress.status = &status;
            const auto start = std::chrono::steady_clock::now();
            c.reader(in, bmp, params, false, progress);
            // Some of these once took minutes; none needs more than a moment.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            if (c.width == 0) {
                EXPECT_TRUE(aborting);
                EXPECT_FALSE(status.reason.empty());
            } else {
                ASSERT_FALSE(aborting) << status.reason;
                EXPECT_EQ(bmp.width(), c.width);
                EXPECT_EQ(bmp.height(), c.height);
            }
        }
    }
}

// A byte-order mark after the first one, or after blanks, is content of the
// first line. A rewrite must keep it content: were the next read to take it for
// the mark, "[CONVERT]" would become a header (or a key lose its leading mark)
// and a key would change section or name.
TEST(FuzzRegression, IniRewriteKeepsMeaningAfterSecondByteOrderMark)
{
    const std::vector<uint8_t> bytes = regressionFile("ini-second-byte-order-mark.ini");
    const std::string inputs[] = {
        std::string(bytes.begin(), bytes.end()),
        "  \xEF\xBB\xBFType=3\r\n[CONVERT]\r\nType=4\r\n",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        platform::IniFile first;
        first.parse(input);
        platform::IniFile rewritten;
        rewritten.parse(first.text());
        EXPECT_EQ(rewritten.text(), first.text());
        EXPECT_EQ(rewritten.value("CONVERT", "Type"), first.value("CONVERT", "Type"));
    }
}

}  // namespace
}  // namespace brimvale
