/*
 * Gives the format tests a sample folder, byte file reads and writes, and one common RGBA form
 * that every source is turned into. Reference PNGs come in through libpng's simplified API, the
 * project's own bitmaps through toRgba, and peer decoders (ImageMagick, Pillow) run as shell
 * processes whose output is parsed back into Rgba. samePixels then compares any two Rgba values,
 * counting the differing pixels and describing the first one. Decoded and decodeInto run a codec
 * reader over an in-memory stream, with the progress record's abort flag tied to Decoded::aborting
 * so the test can read the outcome afterwards. ScratchDir gives a test a temporary folder named
 * after the test and the process id.
 */
#pragma once
// Helpers shared by the BMP, ICO and WBMP tests: the sample folder, reference
// renderings read through libpng, peer decoders run as processes, and RGBA
// comparison that treats fully transparent pixels as equal.
#include <gtest/gtest.h>
#include <png.h>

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

#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale::dibtest {

namespace fs = std::filesystem;

inline fs::path testdata()
{
    // The environment variable takes precedence over the build-time folder, so a run can point at
    // another sample set without rebuilding.
    if (const char* env = std::getenv("BRIMVALE_TESTDATA"))
        return env;
#ifdef BRIMVALE_TESTDATA_DIR
    return BRIMVALE_TESTDATA_DIR;
#else
    return "/work/shared/testdata";
#endif
}

// Skips rather than fails, so runs without the samples still pass. GTEST_SKIP returns from the
// enclosing function, so the macro belongs in a test body. The do/while(0) lets it take a trailing
// semicolon like a statement.
#define DIBTEST_REQUIRE_DIR(dir)                                          \
    do {                                                                  \
        if (!std::filesystem::is_directory(dir))                          \
            GTEST_SKIP() << "sample folder missing: " << (dir).string();  \
    } while (0)

inline std::vector<uint8_t> readBytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    // A missing or unreadable file yields an empty vector rather than an error, so callers see
    // failure as zero bytes.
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
    // Gives the first of four bytes for (x, y), rows top first. For example, width 10 and (3, 2)
    // give byte (2*10+3)*4 = 92. There is no bounds check.
    const uint8_t* at(int x, int y) const { return px.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

inline Rgba readPng(const fs::path& p)
{
    Rgba out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // If the header cannot be read, the empty Rgba is returned with width and height 0.
    if (!png_image_begin_read_from_file(&image, p.string().c_str()))
        return out;
    // Setting RGBA after the header is read makes libpng convert grey, palette or 16-bit sources
    // to 8-bit RGBA. PNG_IMAGE_SIZE then gives width*height*4 bytes.
    image.format = PNG_FORMAT_RGBA;
    out.px.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means packed rows, which matches Rgba::at. On failure the image is freed and an
    // empty Rgba replaces the half-filled buffer.
    if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
        png_image_free(&image);
        return Rgba{};
    }
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

inline Rgba toRgba(const TPicBitmap& bmp)
{
    Rgba out;
    out.width = bmp.width();
    out.height = bmp.height();
    out.px.resize(size_t(out.width) * size_t(out.height) * 4);
    // Without an alpha companion every pixel gets alpha 255. With one, that bitmap's byte at (x,
    // y) becomes the alpha.
    const TPicBitmap* alpha = bmp.alphaIfAny();
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const TRGB c = bmp.pixelRGB(x, y);
            uint8_t* d = out.px.data() + (size_t(y) * size_t(out.width) + size_t(x)) * 4;
            d[0] = c.r;
            d[1] = c.g;
            d[2] = c.b;
            d[3] = alpha ? alpha->row(y)[x] : 255;
        }
    return out;
}

/// Runs a shell command and returns its standard output.
inline std::vector<uint8_t> runCommand(const std::string& cmd)
{
    std::vector<uint8_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    uint8_t buf[65536];
    size_t n;
    // Reads to end of output in 64 KiB pieces. The command's exit status is not checked, so a
    // failure shows up only as short or empty output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

inline bool haveTool(const std::string& name)
{
    // Exit status 0 from `command -v` means the shell found the name.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// Decodes a file with ImageMagick into RGBA (empty on failure).
inline Rgba magickDecode(const fs::path& p)
{
    Rgba out;
    // PAM keeps the header simple to parse and the samples raw. Standard error is discarded, so a
    // failed convert gives empty output.
    const std::vector<uint8_t> pam = runCommand("convert '" + p.string() + "' -depth 8 pam:- 2>/dev/null");
    // The header must end within the first 200 bytes; otherwise the decode counts as failed.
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
    // 7 is the length of "ENDHDR\n", so start is the first sample byte.
    const size_t start = end + 7;
    const size_t n = size_t(out.width) * size_t(out.height);
    // There must be depth bytes per pixel after the header. For example, 4x3 at depth 3 needs
    // start+36 bytes; anything less gives an empty Rgba.
    if (maxval != 255 || depth < 1 || depth > 4 || pam.size() < start + n * size_t(depth))
        return Rgba{};
    out.px.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = pam.data() + start + i * size_t(depth);
        uint8_t* d = out.px.data() + i * 4;
        // Depths 1 and 2 are grey (2 adds alpha), so the one sample goes to all three channels.
        // Depth 3 is RGB and depth 4 is RGBA. Alpha is 255 when none is stored.
        const bool grey = depth <= 2;
        d[0] = s[0];
        d[1] = grey ? s[0] : s[1];
        d[2] = grey ? s[0] : s[2];
        d[3] = depth == 2 ? s[1] : depth == 4 ? s[3] : 255;
    }
    return out;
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
    // The script prints a "width height" line and then the raw RGBA bytes. The temporary script is
    // removed right after the run.
    const std::vector<uint8_t> raw = runCommand("/usr/bin/python3 '" + py.string() + "' '" + p.string() + "' 2>/dev/null");
    std::error_code ec;
    fs::remove(py, ec);
    const auto nl = std::find(raw.begin(), raw.end(), uint8_t('\n'));
    if (nl == raw.end())
        return out;
    std::istringstream hs(std::string(raw.begin(), nl));
    hs >> out.width >> out.height;
    out.px.assign(nl + 1, raw.end());
    // Any byte count other than width*height*4 after the newline gives an empty Rgba.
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
            // When compareAlpha is false, pixels that differ only in alpha still match if the
            // masked colours agree.
            bool same = (!compareAlpha || a[3] == b[3]);
            for (int c = 0; c < 3 && same; ++c)
                same = (a[c] & mask[size_t(c)]) == (b[c] & mask[size_t(c)]);
            // bad++ == 0 holds only for the first mismatch, so only that pixel is described while
            // every mismatch is counted.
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
    TPicBitmap bmp;
    TPicIOParams params;
    bool aborting = false;
};

template <typename Reader>
void decodeInto(Decoded& d, Reader reader, const std::vector<uint8_t>& bytes, bool paramsOnly = false)
{
    MemoryInStream in(bytes.data(), bytes.size());
    ProgressRecord progress;
    // The reader signals failure through this pointer, so after the call d.aborting shows whether
    // it gave up.
    progress.aborting = &d.aborting;
    reader(in, d.bmp, d.params, paramsOnly, progress);
}

/// A scratch folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus the process id keeps tests and parallel processes apart. Outside a
        // running test the name falls back to "t".
        m_path = fs::temp_directory_path() /
                 ("brimvale_" + std::string(info ? info->name() : "t") + "_" + std::to_string(::getpid()));
        fs::create_directories(m_path);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(m_path, ec);
    }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

}  // namespace brimvale::dibtest
