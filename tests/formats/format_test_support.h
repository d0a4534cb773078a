#pragma once
// Helpers shared by the format tests: the sample folder, peer programs
// (ImageMagick, Pillow) run as processes, reference renderings read through
// libpng, RGBA comparison that treats fully transparent pixels as equal, and
// codec reads and writes from and to memory.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "formats/byte_order.h"
#include "formats/codec_params.h"
#include "image/image.h"
#include "peer_support.h"
#include "platform/byte_stream.h"

namespace brimvale::formattest {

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

/// A program given by path, or by name on PATH.
inline bool haveProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return fs::exists(program);
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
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

#define REQUIRE_MAGICK()                                                                       \
    BRIMVALE_REQUIRE_PEER(::brimvale::formattest::haveProgram(::brimvale::formattest::kConvert) && \
                              ::brimvale::formattest::haveProgram(::brimvale::formattest::kIdentify), \
                          "ImageMagick not installed")

#define REQUIRE_PILLOW()                                                                      \
    BRIMVALE_REQUIRE_PEER(::brimvale::formattest::haveProgram(::brimvale::formattest::kPython) && \
                              ::brimvale::formattest::run(std::string(::brimvale::formattest::kPython) + \
                                                          " -c 'import PIL, numpy'"),         \
                          "Pillow not installed")

/// Runs a shell command and returns its standard output, whatever its exit status.
inline std::vector<uint8_t> runCommand(const std::string& cmd)
{
    std::vector<uint8_t> out;
    run(cmd, &out);
    return out;
}

#define REQUIRE_SAMPLE_DIR(dir) \
    BRIMVALE_REQUIRE_PEER(std::filesystem::is_directory(dir), "sample folder missing: " << (dir).string())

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

/// A picture as 8-bit red, green, blue, alpha.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> px;
    const uint8_t* at(int x, int y) const { return px.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

inline Rgba readPng(const fs::path& p)
{
    Rgba out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, p.string().c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.px.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
        png_image_free(&image);
        return Rgba{};
    }
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

inline Rgba toRgba(const Image& bmp)
{
    Rgba out;
    out.width = bmp.width();
    out.height = bmp.height();
    out.px.resize(size_t(out.width) * size_t(out.height) * 4);
    const Image* alpha = bmp.alphaIfAny();
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const Rgb c = bmp.pixelRGB(x, y);
            uint8_t* d = out.px.data() + (size_t(y) * size_t(out.width) + size_t(x)) * 4;
            d[0] = c.r;
            d[1] = c.g;
            d[2] = c.b;
            d[3] = alpha ? alpha->row(y)[x] : 255;
        }
    return out;
}

/// An 8-bit PAM (grey, grey-alpha, RGB or RGBA) as RGBA; empty when it is none.
inline Rgba rgbaFromPam(const std::vector<uint8_t>& pam)
{
    Rgba out;
    std::string head(pam.begin(), pam.begin() + std::min<size_t>(pam.size(), 200));
    const size_t end = head.find("ENDHDR\n");
    if (head.rfind("P7\n", 0) != 0 || end == std::string::npos)
        return out;
    std::istringstream hs(head.substr(0, end));
    std::string key;
    int depth = 0, maxval = 0;
    while (hs >> key) {
        if (key == "WIDTH") hs >> out.width;
        else if (key == "HEIGHT") hs >> out.height;
        else if (key == "DEPTH") hs >> depth;
        else if (key == "MAXVAL") hs >> maxval;
    }
    const size_t start = end + 7;
    const size_t n = size_t(out.width) * size_t(out.height);
    if (maxval != 255 || depth < 1 || depth > 4 || pam.size() < start + n * size_t(depth))
        return Rgba{};
    out.px.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = pam.data() + start + i * size_t(depth);
        uint8_t* d = out.px.data() + i * 4;
        const bool grey = depth <= 2;
        d[0] = s[0];
        d[1] = grey ? s[0] : s[1];
        d[2] = grey ? s[0] : s[2];
        d[3] = depth == 2 ? s[1] : depth == 4 ? s[3] : 255;
    }
    return out;
}

/// Decodes a file with ImageMagick into RGBA (empty on failure); `options`
/// go between the input and the output (e.g. "-colorspace sRGB").
inline Rgba magickDecode(const fs::path& p, const std::string& options = "")
{
    return rgbaFromPam(runCommand(std::string(kConvert) + " " + quoted(p) + " " + options +
                                  " -depth 8 pam:- 2>/dev/null"));
}

/// Decodes a file with Pillow into RGBA (empty on failure).
inline Rgba pillowDecode(const fs::path& p)
{
    Rgba out;
    const std::string script =
        "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1]).convert('RGBA')\n"
        "sys.stdout.buffer.write(b'%d %d\\n'%im.size+im.tobytes())\n";
    // one script per process: tests may run in parallel processes
    const fs::path py = fs::temp_directory_path() / ("brimvale_dib_pillow_" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream f(py);
        f << script;
    }
    const std::vector<uint8_t> raw = runCommand("/usr/bin/python3 '" + py.string() + "' '" + p.string() + "' 2>/dev/null");
    std::error_code ec;
    fs::remove(py, ec);
    const auto nl = std::find(raw.begin(), raw.end(), uint8_t('\n'));
    if (nl == raw.end())
        return out;
    std::istringstream hs(std::string(raw.begin(), nl));
    hs >> out.width >> out.height;
    out.px.assign(nl + 1, raw.end());
    if (out.px.size() != size_t(out.width) * size_t(out.height) * 4)
        return Rgba{};
    return out;
}

/// Compares sizes and pixels; fully transparent pixels are equal whatever their
/// colour. `mask` per channel (red, green, blue) compares only those bits.
inline ::testing::AssertionResult samePixels(const Rgba& got, const Rgba& want,
                                             std::array<uint8_t, 3> mask = {255, 255, 255},
                                             bool compareAlpha = true)
{
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << 'x' << got.height << ", want "
                                             << want.width << 'x' << want.height;
    if (got.px.size() != want.px.size() || got.px.empty())
        return ::testing::AssertionFailure() << "no pixels";
    int bad = 0;
    std::ostringstream first;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const uint8_t* a = got.at(x, y);
            const uint8_t* b = want.at(x, y);
            if (a[3] == 0 && b[3] == 0)
                continue;
            bool same = (!compareAlpha || a[3] == b[3]);
            for (int c = 0; c < 3 && same; ++c)
                same = (a[c] & mask[size_t(c)]) == (b[c] & mask[size_t(c)]);
            if (!same && bad++ == 0)
                first << " first at (" << x << ',' << y << "): got " << int(a[0]) << ',' << int(a[1]) << ','
                      << int(a[2]) << ',' << int(a[3]) << " want " << int(b[0]) << ',' << int(b[1]) << ','
                      << int(b[2]) << ',' << int(b[3]);
        }
    if (bad)
        return ::testing::AssertionFailure() << bad << " pixels differ;" << first.str();
    return ::testing::AssertionSuccess();
}

/// One read through a codec's reader from memory.
struct Decoded {
    Image bmp;
    CodecParams params;
    bool aborting = false;
    IoStatus status;   // why it stopped
};

template <typename Reader>
void decodeInto(Decoded& d, Reader reader, const std::vector<uint8_t>& bytes, bool paramsOnly = false)
{
    MemoryInStream in(bytes.data(), bytes.size());
    ProgressRecord progress;
    progress.aborting = &d.aborting;
    progress.status = &d.status;
    reader(in, d.bmp, d.params, paramsOnly, progress);
}

/// Why a writer stopped ("" when it did not).
template <typename Writer>
std::string writeFailure(Writer writer, OutStream& out, Image& bmp, CodecParams& params)
{
    bool aborting = false;
    IoStatus status;
    ProgressRecord progress;
    progress.aborting = &aborting;
    progress.status = &status;
    writer(out, bmp, params, progress);
    return status.reason;
}

/// The first `size` bytes of a file: a file cut short.
inline std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
}

/// A file with `patch` written over it at `at`: one field made wrong.
inline std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, std::initializer_list<uint8_t> patch)
{
    std::copy(patch.begin(), patch.end(), bytes.begin() + std::ptrdiff_t(at));
    return bytes;
}

/// Little-endian values inside a written file.
inline uint32_t le32At(const std::vector<uint8_t>& v, size_t at) { return le32(&v[at]); }
inline uint16_t le16At(const std::vector<uint8_t>& v, size_t at) { return le16(&v[at]); }

/// A scratch folder of its own, removed with the object.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "brimvale-test-XXXXXX").string();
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

/// Red, green, blue bytes of any picture, top row first.
inline std::vector<uint8_t> rgbBytes(const Image& bmp)
{
    if (bmp.pixelFormat() != PixelFormat::rgb24) {
        Image copy;
        copy.assign(bmp);
        copy.setPixelFormat(PixelFormat::rgb24);
        return rgbBytes(copy);
    }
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

/// Writes a binary PPM of a PixelFormat::rgb24 picture (for feeding peer encoders).
inline std::vector<uint8_t> toPpm(const Image& bmp)
{
    const std::string head = "P6\n" + std::to_string(bmp.width()) + " " + std::to_string(bmp.height()) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    const std::vector<uint8_t> samples = rgbBytes(bmp);
    out.insert(out.end(), samples.begin(), samples.end());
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
inline void makePattern(Image& bmp, int w, int h)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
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

/// Reads `bytes` with a codec's stream reader; true when it did not set `aborting`.
template <typename Reader>
bool readWith(Reader reader, const std::vector<uint8_t>& bytes, Image& bmp, CodecParams& params,
              bool paramsOnly = false)
{
    MemoryInStream in(bytes.data(), bytes.size());
    Progress p;
    reader(in, bmp, params, paramsOnly, p.record);
    return !p.aborting;
}

template <typename Reader>
bool readWith(Reader reader, const std::vector<uint8_t>& bytes, Image& bmp)
{
    CodecParams params;
    return readWith(reader, bytes, bmp, params);
}

/// Writes `bmp` with a codec's stream writer; `ok` tells whether it did not set `aborting`.
template <typename Writer>
std::vector<uint8_t> writeWith(Writer writer, Image& bmp, CodecParams& params, bool* ok = nullptr)
{
    MemoryOutStream out;
    Progress p;
    writer(out, bmp, params, p.record);
    if (ok)
        *ok = !p.aborting;
    return out.bytes();
}

/// Writes `bmp` and expects the writer not to set `aborting`.
template <typename Writer>
std::vector<uint8_t> writeChecked(Writer writer, Image& bmp, CodecParams& params)
{
    bool ok = false;
    std::vector<uint8_t> out = writeWith(writer, bmp, params, &ok);
    EXPECT_TRUE(ok);
    return out;
}

/// A sink that takes `budget` bytes and then fails every write.
class LimitedOut final : public OutStream {
public:
    explicit LimitedOut(size_t budget) : m_budget(budget) {}
    bool write(const void*, size_t n) override
    {
        if (n > m_budget)
            return false;
        m_budget -= n;
        return true;
    }

private:
    size_t m_budget;
};

}  // namespace brimvale::formattest
