// A large black-and-white scan stays one bit per pixel through the program:
// read, rotated and written in 1 bit (or widened row by row for a true-colour
// TIFF), it needs far less memory than the 24-bit picture would, and every
// output pixel is the source's, turned as asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "convert/temp_folder.h"
#include "program_run.h"
#include "formats/image_file.h"

extern char** environ;

namespace brimvale {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 10000;
constexpr int kHeight = 8000;
// The 24-bit picture alone is 240 MB; half of it is far more than the 10 MB
// picture and the program need.
constexpr long kBudgetKilobytes = long(kWidth) * kHeight * 3 / 1024 / 2;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Bars, a steep line and a band of noise: no turn or mirror of it matches it.
bool whiteAt(int x, int y)
{
    if ((x / 40 + y / 25) % 4 == 0)
        return false;
    if (std::abs(x - 2 * y) < 3)
        return false;
    const uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    return !(y > 1000 && y < 1400 && (h >> 13) % 3 == 0);
}

using test::ChildRun;
using test::runProgram;

class OneBit : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempFolder;
        ImageFile io;
        Image& bmp = *io.bitmap();
        ASSERT_TRUE(bmp.allocate(kWidth, kHeight, PixelFormat::bw1));
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* p = bmp.row(y);
            std::fill(p, p + bmp.rowLength(), uint8_t(0));
            for (int x = 0; x < kWidth; ++x)
                if (whiteAt(x, y))
                    p[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        io.params().bitsPerSample = 1;
        io.params().samplesPerPixel = 1;
        io.params().tiffCompression = 4;   // Group 4
        io.saveImage(source());
        ASSERT_FALSE(io.aborting);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string source() { return *s_dir / "scan.tif"; }
    std::string out() const { return m_dir / "out"; }
    std::string errFile() const { return m_dir / "stderr.txt"; }

    static test::TempFolder* s_dir;
    test::TempFolder m_dir;
    test::EnvScope m_config{"BRIMVALE_CONFIG_DIR", m_dir / "config/"};
};

test::TempFolder* OneBit::s_dir = nullptr;

struct Case {
    std::vector<std::string> args;
    int rotation;        // 0, 90 (counter-clockwise), -90, 180
    bool exact = true;   // false: the writer shrinks it (WBMP keeps at most 255 a side)
};

TEST_F(OneBit, ConvertsInLittleMemoryWithEveryPixelKept)
{
    const std::vector<Case> cases{
        {{"-f", "tif", "--color", "bw", "--tiff-compression", "g4"}, 0},
        {{"-f", "tif", "--color", "bw", "--tiff-compression", "g4"}, 90},
        {{"-f", "png", "--color", "bw"}, 180},
        {{"-f", "bmp", "--color", "bw"}, -90},
        {{"-f", "pcx", "--color", "bw"}, 90},
        {{"-f", "wbmp", "--color", "bw"}, 0, false},
        // True colour: 24 bits in the file, one in memory.
        {{"-f", "tif", "--tiff-compression", "lzw"}, 180},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name + "rotated " + std::to_string(c.rotation));
        fs::remove_all(out());
        std::vector<std::string> args{"convert", source(), "-o", out(), "-j", "1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.rotation)
            args.push_back("--rotate=" + std::to_string(c.rotation));
        const ChildRun r = runProgram(args, errFile());
        ASSERT_EQ(r.status, 0) << r.err;
        if (!kUnderAddressSanitizer)   // its shadow memory and quarantine count as resident
            EXPECT_LT(r.peakKilobytes, kBudgetKilobytes);

        ASSERT_TRUE(fs::exists(out()));
        std::string written;
        for (const fs::directory_entry& e : fs::directory_iterator(out()))
            written = e.path();
        ImageFile io;
        io.loadImage(written);
        ASSERT_FALSE(io.aborting) << written;
        const Image& got = *io.bitmap();
        if (!c.exact)
            continue;
        const bool quarter = c.rotation == 90 || c.rotation == -90;
        ASSERT_EQ(got.width(), quarter ? kHeight : kWidth);
        ASSERT_EQ(got.height(), quarter ? kWidth : kHeight);
        long wrong = 0;
        std::string first;
        for (int y = 0; y < got.height(); ++y) {
            for (int x = 0; x < got.width(); ++x) {
                // The source pixel that lands at (x, y).
                int sx = x, sy = y;
                if (c.rotation == 90) {
                    sx = kWidth - 1 - y;
                    sy = x;
                } else if (c.rotation == -90) {
                    sx = y;
                    sy = kHeight - 1 - x;
                } else if (c.rotation == 180) {
                    sx = kWidth - 1 - x;
                    sy = kHeight - 1 - y;
                }
                const uint8_t want = whiteAt(sx, sy) ? 255 : 0;
                const Rgb p = got.pixelRGB(x, y);
                if (p.r != want || p.g != want || p.b != want) {
                    if (wrong++ == 0)
                        first = std::to_string(x) + ", " + std::to_string(y);
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "first at " << first;
    }
}

}  // namespace
}  // namespace brimvale
