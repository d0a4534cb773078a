// Small files whose headers claim a gigapixel: a G4 TIFF of white rows, a GIF
// frame, an RLE8 BMP and a JPEG with a patched frame header. Each run of the
// built program must end quickly, inside its memory budget, with a clear
// reason or a correct picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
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

// ---- the bombs, built from a few bytes ----

class Bytes {
public:
    Bytes& u8(unsigned v)
    {
        m_data.push_back(char(v));
        return *this;
    }
    Bytes& le16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
    Bytes& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    Bytes& text(const std::string& s)
    {
        m_data += s;
        return *this;
    }
    Bytes& fill(size_t n, unsigned v)
    {
        m_data.append(n, char(v));
        return *this;
    }
    const std::string& data() const { return m_data; }

private:
    std::string m_data;
};

constexpr int kBombWidth = 32768;
constexpr int kBombHeight = 32767;

// Every row white: with a white reference row each codes as one vertical
// mode bit "1"; two EOLs end the data.
std::string g4WhiteRows()
{
    std::vector<bool> bits(size_t(kBombHeight), true);
    for (int eol = 0; eol < 2; ++eol) {
        bits.insert(bits.end(), 11, false);
        bits.push_back(true);
    }
    std::string data((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            data[i / 8] = char(uint8_t(data[i / 8]) | (0x80 >> (i % 8)));
    return data;
}

std::string g4Tiff()
{
    const std::string strip = g4WhiteRows();
    const int entries = 9;
    const uint32_t stripAt = 8 + 2 + entries * 12 + 4;
    Bytes b;
    b.text("II").le16(42).le32(8).le16(entries);
    auto entry = [&](unsigned tag, unsigned type, uint32_t value) {
        b.le16(tag).le16(type).le32(1);
        if (type == 3)
            b.le16(value).le16(0);
        else
            b.le32(value);
    };
    entry(256, 4, kBombWidth);
    entry(257, 4, kBombHeight);
    entry(258, 3, 1);      // bits per sample
    entry(259, 3, 4);      // CCITT group 4
    entry(262, 3, 0);      // white is zero
    entry(273, 4, stripAt);
    entry(277, 3, 1);
    entry(278, 4, kBombHeight);
    entry(279, 4, uint32_t(strip.size()));
    b.le32(0);
    return b.data() + strip;
}

// LZW codes least significant bit first, in counted sub-blocks.
class CodeWriter {
public:
    void put(int code, int width)
    {
        m_accum |= uint32_t(code) << m_bits;
        for (m_bits += width; m_bits >= 8; m_bits -= 8, m_accum >>= 8)
            m_bytes.push_back(char(m_accum & 0xFF));
    }
    std::string blocks()
    {
        if (m_bits > 0)
            m_bytes.push_back(char(m_accum & 0xFF));
        std::string out;
        for (size_t at = 0; at < m_bytes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, m_bytes.size() - at);
            out += char(n);
            out += m_bytes.substr(at, n);
        }
        return out + '\0';
    }
    size_t size() const { return m_bytes.size(); }

private:
    std::string m_bytes;
    uint32_t m_accum = 0;
    int m_bits = 0;
};

// A white frame as a compressor writes it: after each clear the codes of
// runs one pixel longer each time, until the table is full.
std::string gifBomb()
{
    Bytes b;
    b.text("GIF89a").le16(65535).le16(16384).u8(0x80).u8(0).u8(0);
    b.u8(0).u8(0).u8(0).u8(255).u8(255).u8(255);   // black, white
    b.u8(0x2C).le16(0).le16(0).le16(65535).le16(16384).u8(0);
    b.u8(2);   // minimum code size: clear 4, end 5, first free 6
    CodeWriter codes;
    int width = 3;
    while (codes.size() < 66000) {
        codes.put(4, width);   // at the width the table had grown to
        width = 3;
        codes.put(1, width);
        for (int code = 6; code < 4095; ++code) {
            codes.put(code, width);
            if (code + 1 == (1 << width) && width < 12)
                ++width;
        }
    }
    codes.put(5, width);
    return b.data() + codes.blocks() + '\x3B';
}

std::string rleBmp()
{
    Bytes rle;
    for (int y = 0; y < kBombHeight; ++y) {
        for (int run = 0; run < 16; ++run)
            rle.u8(255).u8(0);   // 255 pixels of index 0
        rle.u8(0).u8(0);         // end of row: the rest is skipped
    }
    rle.u8(0).u8(1);
    const uint32_t dataAt = 14 + 40 + 2 * 4;
    Bytes b;
    b.text("BM").le32(dataAt + uint32_t(rle.data().size())).le32(0).le32(dataAt);
    b.le32(40).le32(kBombWidth).le32(kBombHeight).le16(1).le16(8).le32(1);   // 8 bits, RLE8
    b.le32(uint32_t(rle.data().size())).le32(2835).le32(2835).le32(2).le32(2);
    b.u8(255).u8(255).u8(255).u8(0).u8(0).u8(0).u8(0).u8(0);
    return b.data() + rle.data();
}

// A real 64 x 64 JPEG whose frame header then claims 65500 x 16000.
std::string jpegBomb(const std::string& scratch)
{
    ImageFile io;
    Image& bmp = *io.bitmap();
    EXPECT_TRUE(bmp.allocate(64, 64, PixelFormat::rgb24));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64 * 3; ++x)
            bmp.row(y)[x] = uint8_t(x * 3 + y);
    io.saveImage(scratch);
    EXPECT_FALSE(io.aborting);
    std::string data = test::readFile(scratch);
    fs::remove(scratch);
    // Comments bring the file to 260 KB, as much data as such a frame could plausibly come from.
    std::string comments;
    for (int i = 0; i < 4; ++i)
        comments += std::string("\xFF\xFE\xFD\xE8", 4) + std::string(65000 - 2, 'c');
    data.insert(2, comments);
    const size_t sof = data.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    if (sof == std::string::npos)
        return data;
    data[sof + 5] = char(16000 >> 8);
    data[sof + 6] = char(16000 & 0xFF);
    data[sof + 7] = char(65500 >> 8);
    data[sof + 8] = char(65500 & 0xFF);
    return data;
}

// ---- running the program ----

using test::ChildRun;
using test::runProgram;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct Bomb {
    const char* name;
    std::string claimed;   // "W x H"
};

const std::vector<Bomb> kBombs{
    {"white.tif", "32768 x 32767"},
    {"screen.gif", "65535 x 16384"},
    {"runs.bmp", "32768 x 32767"},
    {"frame.jpg", "65500 x 16000"},
};

class Bombs : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "in");
        fs::create_directories(m_dir / "tmp");
        test::writeFile(in("white.tif"), g4Tiff());
        test::writeFile(in("screen.gif"), gifBomb());
        test::writeFile(in("runs.bmp"), rleBmp());
        test::writeFile(in("frame.jpg"), jpegBomb(m_dir / "scratch.jpg"));
    }
    std::string in(const std::string& name) const { return m_dir / ("in/" + name); }
    std::string out() const { return m_dir / "out"; }
    std::string tmp() const { return m_dir / "tmp"; }
    std::string errFile() const { return m_dir / "stderr.txt"; }

    test::TempFolder m_dir;
    test::EnvScope m_config{"BRIMVALE_CONFIG_DIR", m_dir / "config/"};
};

constexpr long kBudgetKilobytes = 300 * 1024;

TEST_F(Bombs, FilesAreSmall)
{
    for (const Bomb& b : kBombs)
        EXPECT_LT(fs::file_size(in(b.name)), 1200000u) << b.name;
}

// The default pixel limit refuses each at its header: nothing is decoded.
TEST_F(Bombs, DefaultLimitRefusesEachAtOnceNamingBothSizes)
{
    for (const Bomb& b : kBombs) {
        SCOPED_TRACE(b.name);
        const ChildRun r = runProgram({"convert", in(b.name), "-f", "png", "-o", out(), "-j", "1"}, errFile(), tmp(), 90);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "too large: " + b.claimed +
                                        " pixels, the limit is 1000000000 pixels; --max-pixels raises it"))
            << r.err;
        EXPECT_LT(r.peakKilobytes, kBudgetKilobytes);
        EXPECT_LT(r.seconds, 20.0);
        EXPECT_FALSE(fs::exists(out()) && !fs::is_empty(out()));
    }
}

// Let past the pixel limit, each still ends inside the memory budget (large
// pictures go to temporary files) and soon after the time budget: with a
// picture of the right size, or a clear reason. No temporary file is left.
TEST_F(Bombs, PastThePixelLimitMemoryAndTimeStayBounded)
{
    for (const Bomb& b : kBombs) {
        SCOPED_TRACE(b.name);
        fs::remove_all(out());
        const ChildRun r = runProgram({"convert", in(b.name), "-f", "png", "--resize", "64x64", "-o", out(), "-j", "1",
                                       "--max-pixels", "2000000000", "--memory-limit", "256M", "--timeout", "5"},
                                      errFile(), tmp(), 90);
        EXPECT_LT(r.peakKilobytes, kBudgetKilobytes) << r.err;
        EXPECT_LT(r.seconds, 60.0);
        if (r.status == 0) {
            ImageFile io;
            io.loadImage(out() + "/" + fs::path(b.name).stem().string() + ".png");
            ASSERT_FALSE(io.aborting);
            EXPECT_EQ(io.bitmap()->width(), 64);
            if (std::string(b.name) == "runs.bmp") {
                // The runs paint the left eighth white; skipped pixels stay 0 (black).
                const Rgb left = io.bitmap()->pixelRGB(2, 32), middle = io.bitmap()->pixelRGB(32, 32);
                EXPECT_EQ(left, (Rgb{255, 255, 255}));
                EXPECT_EQ(middle, (Rgb{0, 0, 0}));
            }
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(contains(r.err, "took longer than 5 s (--timeout)") || contains(r.err, "too large: ") ||
                        contains(r.err, "truncated"))
                << r.err;
            EXPECT_TRUE(!fs::exists(out()) || fs::is_empty(out())) << "a failed file left an output";
        }
        EXPECT_TRUE(fs::is_empty(tmp())) << "temporary files left behind";
        std::cerr << b.name << ": status " << r.status << ", " << r.peakKilobytes / 1024 << " MB, " << r.seconds
                  << " s: " << r.err;
    }
}

// The file out of time fails with that reason; the others are converted.
TEST_F(Bombs, TimeoutFailsTheFileAndTheBatchGoesOn)
{
    ImageFile io;
    ASSERT_TRUE(io.bitmap()->allocate(40, 30, PixelFormat::rgb24));
    io.bitmap()->fill(0x336699);
    io.saveImage(in("small.bmp"));
    ASSERT_FALSE(io.aborting);
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(out());
        const ChildRun r = runProgram({"convert", in("white.tif"), in("small.bmp"), "-f", "png", "-o", out(), "-j",
                                       jobs, "--max-pixels", "2000000000", "--memory-limit", "256M", "--timeout", "2"},
                                      errFile(), tmp(), 90);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "white.tif: took longer than 2 s (--timeout)")) << r.err;
        EXPECT_TRUE(contains(r.err, "1 of 2 files converted")) << r.err;
        EXPECT_TRUE(fs::exists(out() + "/small.png"));
        EXPECT_FALSE(fs::exists(out() + "/white.png"));
        EXPECT_LT(r.seconds, 60.0);
    }
}

TEST_F(Bombs, LimitOptionsRejectNonsense)
{
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--memory-limit", "lots"}, {"--memory-limit", "12X"}, {"--memory-limit", "0"},
             {"--memory-limit", "100K"}, {"--max-pixels", "0"}, {"--timeout", "0"}, {"--timeout", "-3"}}) {
        std::vector<std::string> args{"convert", in("runs.bmp"), "-f", "png", "-o", out()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildRun r = runProgram(args, errFile(), tmp(), 90);
        EXPECT_EQ(r.status, 2) << extra[0] << " " << extra[1] << ": " << r.err;
    }
    const ChildRun ok = runProgram({"convert", in("runs.bmp"), "-f", "png", "-o", out(), "--memory-limit", "1g",
                                    "--max-pixels", "100"},
                                   errFile(), tmp(), 90);
    EXPECT_EQ(ok.status, 1);
    EXPECT_TRUE(contains(ok.err, "the limit is 100 pixels")) << ok.err;
}

}  // namespace
}  // namespace brimvale
