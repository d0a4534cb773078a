#pragma once
// Helpers shared by the JPEG, PNG and JPEG 2000 tests: the sample folder, peer
// programs run as processes (ImageMagick, Pillow) and a progress record bound
// to an aborting flag.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale::adaptertest {

namespace fs = std::filesystem;

inline fs::path testdata()
{
    if (const char* env = std::getenv("BRIMVALE_TESTDATA"))
        return env;
#ifdef BRIMVALE_TESTDATA_DIR
    return BRIMVALE_TESTDATA_DIR;
#else
    return "/work/shared/testdata";
#endif
}

/// ImageMagick itself, not any wrapper earlier on the PATH.
constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kIdentify = "/usr/bin/identify";
/// The interpreter that has Pillow and numpy.
constexpr const char* kPython = "/usr/bin/python3";

inline bool haveProgram(const char* path)
{
    return fs::exists(path);
}

/// Runs a shell command; its standard output, and whether it exited with 0.
inline bool run(const std::string& command, std::vector<uint8_t>* output = nullptr)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const int status = pclose(p);
    if (output)
        *output = std::move(bytes);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string runText(const std::string& command)
{
    std::vector<uint8_t> out;
    run(command, &out);
    return std::string(out.begin(), out.end());
}

inline std::string quoted(const fs::path& p)
{
    std::string s = "'";
    for (char c : p.string())
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

inline std::vector<uint8_t> readBytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/// A scratch folder removed with the object.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "brimvale-adapter-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(const std::string& name) const { return m_path / name; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

/// A progress record with its own aborting flag.
struct Progress {
    bool aborting = false;
    ProgressRecord record;
    Progress() { record.aborting = &aborting; }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
};

/// Writes a binary PPM of a px24RGB picture (for feeding peer encoders).
inline std::vector<uint8_t> toPpm(const TPicBitmap& bmp)
{
    const std::string head = "P6\n" + std::to_string(bmp.width()) + " " + std::to_string(bmp.height()) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < bmp.height(); ++y) {
        const uint8_t* p = bmp.row(y);
        for (int x = 0; x < bmp.width(); ++x) {
            out.push_back(p[3 * x + 2]);
            out.push_back(p[3 * x + 1]);
            out.push_back(p[3 * x]);
        }
    }
    return out;
}

/// Red, green, blue bytes of a px24RGB picture, top row first.
inline std::vector<uint8_t> rgbBytes(const TPicBitmap& bmp)
{
    std::vector<uint8_t> out;
    out.reserve(size_t(bmp.width()) * size_t(bmp.height()) * 3);
    for (int y = 0; y < bmp.height(); ++y) {
        const uint8_t* p = bmp.row(y);
        for (int x = 0; x < bmp.width(); ++x) {
            out.push_back(p[3 * x + 2]);
            out.push_back(p[3 * x + 1]);
            out.push_back(p[3 * x]);
        }
    }
    return out;
}

/// Largest absolute difference of two equally long byte runs (256 when the
/// lengths differ).
inline int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

/// Mean absolute difference of two equally long byte runs (256 when the
/// lengths differ).
inline double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 256;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

/// A smooth colour picture with some edges, the same on every run.
inline void makePattern(TPicBitmap& bmp, int w, int h)
{
    ASSERT_TRUE(bmp.allocate(w, h, px24RGB));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x) {
            const bool block = ((x / 8) + (y / 8)) % 5 == 0;
            p[3 * x] = uint8_t(block ? 30 : (x * 255) / std::max(w - 1, 1));             // blue
            p[3 * x + 1] = uint8_t((y * 255) / std::max(h - 1, 1));                        // green
            p[3 * x + 2] = uint8_t(block ? 220 : ((x + y) * 127) / std::max(w + h - 2, 1));  // red
        }
    }
}

}  // namespace brimvale::adaptertest
