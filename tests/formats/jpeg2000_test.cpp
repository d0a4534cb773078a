// JPEG 2000 adapter: the option text, our files as Pillow and OpenJPEG's own
// tools read them, files they write as we read them, damaged data.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "formats/format_test_support.h"
#include "formats/jpeg2000.h"
#include "image/test_support.h"

namespace brimvale {
namespace {

using namespace formattest;

// A fixed path to the OpenJPEG command-line decoder; tests that need it are skipped when it is
// absent.
constexpr const char* kOpjDecompress = "/usr/bin/opj_decompress";

// Passes the bytes to the JP2 entry point through readWith and returns its success flag; with
// paramsOnly set, only the header fields are filled.
bool readJ2(const std::vector<uint8_t>& bytes, Image& bmp, CodecParams& params, bool paramsOnly = false)
{
    return readWith(readJp2Stream, bytes, bmp, params, paramsOnly);
}

// fileFormat selects the JP2 container writer, otherwise the bare code-stream writer; ok, when
// given, receives whether the write succeeded.
std::vector<uint8_t> writeJ2(Image& bmp, CodecParams& params, bool fileFormat, bool* ok = nullptr)
{
    return fileFormat ? writeWith(writeJp2Stream, bmp, params, ok) : writeWith(writeJ2kStream, bmp, params, ok);
}

/// Pillow's samples of a file: width, height, channels, mode, then every
/// sample as Pillow holds it.
struct Samples {
    // v holds every sample widened to 16 bits, row by row, with channels interleaved.
    int width = 0, height = 0, channels = 0;
    std::string mode;
    std::vector<uint16_t> v;
};

Samples pillowSamples(const ScratchDir& dir, const fs::path& file)
{
    // The script writes width, height and channel count as little-endian 32-bit values, then the
    // mode padded to 8 bytes, then each sample as little-endian 16 bits. A one-channel 2-D array
    // gets a third axis, so a channel count is always present.
    static constexpr const char* kScript = R"(
import sys, numpy as np
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
a = np.asarray(im)
if a.ndim == 2:
    a = a[:, :, None]
sys.stdout.buffer.write(np.array([a.shape[1], a.shape[0], a.shape[2]], '<u4').tobytes() + im.mode.encode().ljust(8, b'\0') + a.astype('<u2').tobytes())
)";
    writeBytes(dir / "samples.py", std::vector<uint8_t>(kScript, kScript + std::strlen(kScript)));
    std::vector<uint8_t> out;
    Samples s;
    // The fixed part is 12 + 8 = 20 bytes. A failed run or shorter output returns zero sizes,
    // which the callers' size assertions then catch.
    if (!run(std::string(kPython) + " " + quoted(dir / "samples.py") + " " + quoted(file), &out) || out.size() < 20)
        return s;
    std::memcpy(&s.width, out.data(), 4);
    std::memcpy(&s.height, out.data() + 4, 4);
    std::memcpy(&s.channels, out.data() + 8, 4);
    s.mode.assign(reinterpret_cast<const char*>(out.data() + 12), strnlen(reinterpret_cast<const char*>(out.data() + 12), 8));
    // Each sample is rebuilt low byte first; a trailing odd byte is ignored.
    for (size_t i = 20; i + 1 < out.size(); i += 2)
        s.v.push_back(uint16_t(out[i] | out[i + 1] << 8));
    return s;
}

/// Raw samples (maxval and values) of a PGM or PPM that opj_decompress writes.
std::vector<int> opjSamples(const ScratchDir& dir, const fs::path& file, const char* ext, int* maxval)
{
    const fs::path out = dir / (std::string("opj.") + ext);
    fs::remove(out);
    // opj_decompress picks its output format from the extension. The previous output is removed
    // first so a failed run cannot leave stale samples behind.
    if (!run(std::string(kOpjDecompress) + " -quiet -i " + quoted(file) + " -o " + quoted(out) + " >/dev/null 2>&1"))
        return {};
    const std::vector<uint8_t> b = readBytes(out);
    // Header: magic, optional comment line, width height, maxval.
    size_t at = 0;
    std::vector<long> fields;
    // Collects four header tokens (magic, width, height, maxval), skipping white space and '#'
    // comment lines; the magic is stored as 0 because only the numbers are used.
    while (fields.size() < 4 && at < b.size()) {
        if (b[at] == '#') {
            while (at < b.size() && b[at] != '\n')
                ++at;
        } else if (std::isspace(b[at])) {
            ++at;
        } else {
            size_t end = at;
            while (end < b.size() && !std::isspace(b[end]))
                ++end;
            const std::string token(b.begin() + long(at), b.begin() + long(end));
            fields.push_back(token[0] == 'P' ? 0 : std::stol(token));
            at = end;
        }
    }
    // Netpbm puts exactly one white-space byte after maxval; the pixel data starts right after it.
    ++at;   // the single white space after maxval
    *maxval = int(fields[3]);
    std::vector<int> v;
    // A sample is one byte when maxval is at most 255, otherwise two bytes with the most
    // significant first, as Netpbm stores them.
    for (; at < b.size(); at += *maxval > 255 ? 2 : 1)
        v.push_back(*maxval > 255 ? (b[at] << 8 | b[at + 1]) : b[at]);
    return v;
}

/// The progression order byte of the COD marker of a code stream.
int progressionOf(const std::vector<uint8_t>& f)
{
    // At the first FF 52, bytes i+2 and i+3 are Lcod, i+4 is Scod and i+5 is the first SGcod byte,
    // the progression order (0 LRCP, 1 RLCP); -1 means no COD marker was found.
    for (size_t i = 0; i + 6 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0x52)   // COD: length, Scod, then SGcod's progression order
            return f[i + 5];
    return -1;
}

// ---- options -----------------------------------------------------------------------------

struct CommaDecimal : std::numpunct<char> {
    // With this facet in the global locale, stream formatting writes 0.5 as 0,5.
    char do_decimal_point() const override { return ','; }
};

TEST(J2kOptions, TextUsesADecimalPointInEveryLocale)
{
    struct Case {
        double rate;
        uint8_t progression;
        const char* text;
    };
    // Progression 0 maps to lrcp and 1 to rlcp; any other value leaves the prg option out. Rates
    // print in their shortest form, so 1.0 becomes 1.
    const Case cases[] = {
        {0.5, 1, "rate=0.5 prg=rlcp"},
        {1.0, 0, "rate=1 prg=lrcp"},
        {0.125, 0, "rate=0.125 prg=lrcp"},
        {0.1, 1, "rate=0.1 prg=rlcp"},
        {2.75, 2, "rate=2.75"},   // no progression option for other values
        {0.05, 7, "rate=0.05"},
    };
    // Both the C++ global locale and the C LC_NUMERIC setting are switched, so neither stream nor
    // printf-style formatting can pass by accident; the first comma locale the system has is used,
    // falling back to C.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string cBefore = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C"})
        if (std::setlocale(LC_NUMERIC, name))
            break;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(j2kOptionText(c.rate, c.progression), c.text);
    }
    // Both settings are restored, the C one first, so later tests see the original locale.
    std::setlocale(LC_NUMERIC, cBefore.c_str());
    std::locale::global(before);
}

// ---- writing -------------------------------------------------------------------------------

TEST(Jpeg2000Writer, LosslessAtRateOneAsPeersRead)
{
    REQUIRE_PILLOW();
    Image colour;
    makePattern(colour, 37, 23);
    struct Case {
        const char* name;
        bool jp2;
        uint8_t colourSpace;
        bool alpha;
        bool mono;
    };
    // Colour space 0 writes one grey component and 1 or 2 write three colour ones; the mono case
    // asks for 1, which the writer turns into grey.
    const Case cases[] = {
        {"JP2 colour", true, 1, false, false},
        {"J2K colour", false, 2, false, false},
        {"JP2 grey", true, 0, false, false},
        {"J2K grey", false, 0, false, false},
        {"JP2 colour with alpha", true, 1, true, false},
        {"J2K bw1", false, 1, false, true},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        if (c.mono) {
            ASSERT_TRUE(bmp.allocate(37, 23, PixelFormat::bw1));
            // bw1 rows are filled byte by byte up to rowLength, so the padding bits past x = 36
            // get pattern data too; only the 37 visible pixels are compared.
            for (int y = 0; y < 23; ++y)
                for (size_t i = 0; i < bmp.rowLength(); ++i)
                    bmp.row(y)[i] = uint8_t(0x3C ^ (y * 29) ^ (i * 7));
        } else {
            bmp.assign(colour);
        }
        if (c.alpha) {
            Image& a = bmp.alphaChannel();
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x)
                    a.row(y)[x] = uint8_t(x * 7 + y);
        }
        CodecParams params;
        params.j2kColorSpace = c.colourSpace;
        bool ok = false;
        const std::vector<uint8_t> file = writeJ2(bmp, params, c.jp2, &ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(file.size(), 12u);
        // A JP2 file starts with the 12-byte JP2 signature box; a bare code stream starts with SOC
        // (FF 4F) followed by SIZ (FF 51).
        if (c.jp2)
            EXPECT_EQ(std::memcmp(file.data(), "\0\0\0\x0CjP  \r\n\x87\n", 12), 0);
        else
            EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{0xFF, 0x4F, 0xFF, 0x51}));
        // A one-bit picture is written as 1-bit grey even though colour space 1 was asked for, and
        // params is updated to match.
        if (c.mono) {
            EXPECT_EQ(params.bitsPerSample, 1);
            EXPECT_EQ(params.j2kColorSpace, 0);
        }

        const fs::path path = dir / (c.jp2 ? "o.jp2" : "o.j2k");
        writeBytes(path, file);
        const Samples s = pillowSamples(dir, path);
        ASSERT_EQ(s.width, 37);
        ASSERT_EQ(s.height, 23);
        std::vector<uint16_t> want;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                const Rgb p = bmp.pixelRGB(x, y);
                if (c.mono)
                    want.push_back(p.r ? 128 : 0);   // Pillow moves one-bit samples to the top bit
                else if (c.colourSpace == 0)
                    want.push_back(greyOf(p.r, p.g, p.b));
                else
                    want.insert(want.end(), {p.r, p.g, p.b});
                if (c.alpha)
                    want.push_back(bmp.alphaAt(x, y));
            }
        // The expected channel count is 4 with alpha, 1 for grey or mono, and 3 otherwise.
        EXPECT_EQ(s.channels, c.alpha ? 4 : (c.colourSpace == 0 || c.mono ? 1 : 3));
        EXPECT_EQ(s.v, want);

        // And our own reader gets the picture back.
        Image back;
        CodecParams read;
        ASSERT_TRUE(readJ2(file, back, read));
        // Mono reads back as bw1 and everything else as rgb24, with grey files expanded to equal
        // r, g and b.
        EXPECT_EQ(back.pixelFormat(), c.mono ? PixelFormat::bw1 : PixelFormat::rgb24);
        EXPECT_EQ(read.samplesPerPixel, c.colourSpace == 0 || c.mono ? 1 : 3);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                const Rgb p = bmp.pixelRGB(x, y);
                const uint8_t g = greyOf(p.r, p.g, p.b);
                const Rgb expected = c.colourSpace == 0 && !c.mono ? Rgb{g, g, g} : p;
                ASSERT_EQ(back.pixelRGB(x, y), expected) << x << ',' << y;
            }
    }
}

TEST(Jpeg2000Writer, PrecisionScalesToTheLargestSample)
{
    BRIMVALE_REQUIRE_PEER(haveProgram(kOpjDecompress), "opj_decompress not installed");
    Image bmp;
    // Each channel varies across the 16 x 16 picture; x * 16 + y takes each value from 0 to 255
    // exactly once.
    test::make24(bmp, 16, 16, [](int x, int y) { return Rgb{uint8_t(x * 16 + y), uint8_t(255 - x * 16 - y), uint8_t(x * y)}; });
    ScratchDir dir;
    for (int bits : {4, 12, 16, 1}) {
        for (uint8_t space : {uint8_t(0), uint8_t(1)}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, colour space " << int(space));
            CodecParams params;
            params.bitsPerSample = bits;
            params.j2kColorSpace = space;
            const std::vector<uint8_t> file = writeJ2(bmp, params, false);
            writeBytes(dir / "p.j2k", file);
            int maxval = 0;
            const std::vector<int> v = opjSamples(dir, dir / "p.j2k", space == 0 ? "pgm" : "ppm", &maxval);
            // maxval is 2^bits - 1: 15, 4095, 65535 or 1.
            EXPECT_EQ(maxval, (1 << bits) - 1);
            const int largest = (1 << bits) - 1;
            std::vector<int> want;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const Rgb p = bmp.pixelRGB(x, y);
                    if (space == 0)
                        want.push_back(greyOf(p.r, p.g, p.b) * largest / 255);
                    else
                        want.insert(want.end(), {p.r * largest / 255, p.g * largest / 255, p.b * largest / 255});
                }
            EXPECT_EQ(v, want);

            // Reading scales back to 8 bits, to the nearest level.
            Image back;
            CodecParams read;
            ASSERT_TRUE(readJ2(file, back, read));
            EXPECT_EQ(read.bitsPerSample, bits);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const Rgb p = bmp.pixelRGB(x, y);
                    // Scaling back to 8 bits rounds: 11 at 4 bits gives (11 * 255 + 7) / 15 = 187,
                    // so 200 comes back as 187, while at 16 bits every byte returns unchanged.
                    auto level = [&](int byte) { return uint8_t((byte * largest / 255 * 255 + largest / 2) / largest); };
                    const Rgb got = back.pixelRGB(x, y);
                    if (space == 0) {
                        const uint8_t g = level(greyOf(p.r, p.g, p.b));
                        ASSERT_EQ(got, (Rgb{g, g, g})) << x << ',' << y;
                    } else {
                        ASSERT_EQ(got, (Rgb{level(p.b), level(p.g), level(p.r)})) << x << ',' << y;
                    }
                }
        }
    }
}

TEST(Jpeg2000Writer, RateAndProgressionReachTheEncoder)
{
    REQUIRE_PILLOW();
    Image bmp;
    makePattern(bmp, 128, 96);
    // The uncompressed size, 36864 bytes, sets each rate's byte limit.
    const size_t raw = 128 * 96 * 3;
    const std::vector<uint8_t> source = rgbBytes(bmp);
    struct Case {
        double rate;
        uint8_t progression;
        int order;    // 0 LRCP, 1 RLCP
        size_t most;  // bytes
        double meanError;
    };
    // A rate is the fraction of raw kept, so 0.5 allows raw / 2 plus 200 bytes for headers; rates
    // of 1 and above must decode exactly, and the mean-error bound loosens as the rate falls.
    const Case cases[] = {
        {1.0, 0, 0, raw, 0.0},
        {4.0, 1, 1, raw, 0.0},                 // above 1: still lossless
        {0.5, 1, 1, raw / 2 + 200, 1.0},
        {0.1, 0, 0, raw / 10 + 200, 4.0},
        {0.02, 1, 1, raw / 50 + 200, 20.0},
        {0.1, 5, 0, raw / 10 + 200, 4.0},      // no option: the library's default order
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(j2kOptionText(c.rate, c.progression));
        CodecParams params;
        params.j2kRate = c.rate;
        params.j2kProgression = c.progression;
        const std::vector<uint8_t> file = writeJ2(bmp, params, false);
        EXPECT_LE(file.size(), c.most);
        // progressionOf reads the order the encoder actually wrote; progression 5 passes no
        // option, and the library default shows up as LRCP.
        EXPECT_EQ(progressionOf(file), c.order);
        writeBytes(dir / "r.j2k", file);
        const Samples s = pillowSamples(dir, dir / "r.j2k");
        // Pillow's 16-bit samples are narrowed to bytes, which 8-bit RGB samples already fit.
        const std::vector<uint8_t> decoded(s.v.begin(), s.v.end());
        EXPECT_LE(meanDifference(decoded, source), c.meanError);
        if (c.meanError == 0.0) {
            EXPECT_EQ(decoded, source);
        }
    }
}

TEST(Jpeg2000Writer, EmptyAndCancelledWrites)
{
    Image empty;
    CodecParams params;
    bool ok = true;
    // An empty picture produces no bytes and sets ok to false, even though it started as true.
    EXPECT_TRUE(writeJ2(empty, params, true, &ok).empty());
    EXPECT_FALSE(ok);

    Image bmp;
    makePattern(bmp, 64, 64);
    MemoryOutStream out;
    Progress p;
    // Once progress reaches 40% aborting is set, and the writer must then emit nothing rather than
    // a stream holding part of the picture.
    p.record.hook = [&](int percent) {
        if (percent >= 40)
            p.aborting = true;
    };
    writeJ2kStream(out, bmp, params, p.record);
    EXPECT_TRUE(out.bytes().empty());   // nothing is encoded from half a picture
}

// ---- reading --------------------------------------------------------------------------------

TEST(Jpeg2000Reader, ReadsFilesPillowWrites)
{
    REQUIRE_PILLOW();
    ScratchDir dir;
    Image source;
    makePattern(source, 29, 17);
    writeBytes(dir / "src.ppm", toPpm(source));
    // Pillow writes RGB as both JP2 and J2K, grey as J2K, RGBA as JP2 with a fixed alpha pattern,
    // and 16-bit grey. It also prints its own grey conversion of the source, so the grey case is
    // checked against Pillow's values rather than greyOf.
    static constexpr const char* kScript = R"(
import sys, numpy as np
from PIL import Image
d = sys.argv[1]
rgb = Image.open(d + '/src.ppm')
rgb.save(d + '/rgb.jp2')
rgb.save(d + '/rgb.j2k')
rgb.convert('L').save(d + '/grey.j2k')
a = np.fromfunction(lambda y, x: (x * 9 + y * 5) % 256, (17, 29)).astype(np.uint8)
rgba = rgb.copy(); rgba.putalpha(Image.fromarray(a, 'L')); rgba.save(d + '/rgba.jp2')
v = np.fromfunction(lambda y, x: (x * 2311 + y * 977) % 65536, (17, 29)).astype(np.uint16)
Image.fromarray(v, 'I;16').save(d + '/deep.j2k')
print(' '.join(str(x) for x in np.asarray(rgb.convert('L')).flatten()))
)";
    writeBytes(dir / "make.py", std::vector<uint8_t>(kScript, kScript + std::strlen(kScript)));
    std::vector<uint8_t> greyText;
    ASSERT_TRUE(run(std::string(kPython) + " " + quoted(dir / "make.py") + " " + quoted(dir.path()), &greyText));
    std::vector<int> pillowGrey;
    {
        std::string s(greyText.begin(), greyText.end());
        size_t at = 0;
        // Splits the printed numbers on spaces and newlines, skipping empty pieces between
        // separators.
        while (at < s.size()) {
            size_t end = s.find_first_of(" \n", at);
            if (end == std::string::npos)
                end = s.size();
            if (end > at)
                pillowGrey.push_back(std::stoi(s.substr(at, end - at)));
            at = end + 1;
        }
    }
    ASSERT_EQ(pillowGrey.size(), size_t(29 * 17));

    struct Case {
        const char* file;
        int bits, samples;
    };
    const Case cases[] = {{"rgb.jp2", 8, 3}, {"rgb.j2k", 8, 3}, {"grey.j2k", 8, 1}, {"rgba.jp2", 8, 3}, {"deep.j2k", 16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = readBytes(dir / c.file);
        Image bmp;
        CodecParams params;
        // The 1 dpi preset must not survive: files without a resolution come back at 300.
        params.setDpi(1);
        // A parameters-only read fills the header fields and leaves the bitmap empty.
        ASSERT_TRUE(readJ2(bytes, bmp, params, true));
        EXPECT_TRUE(bmp.empty());
        EXPECT_EQ(params.width, 29);
        EXPECT_EQ(params.height, 17);
        EXPECT_EQ(params.storedWidth, 29);
        EXPECT_EQ(params.bitsPerSample, c.bits);
        EXPECT_EQ(params.samplesPerPixel, c.samples);
        EXPECT_EQ(params.dpiX, 300);
        EXPECT_EQ(params.dpiY, 300);

        // Either entry point reads either form.
        MemoryInStream in(bytes.data(), bytes.size());
        Progress p;
        // readJ2kStream is given JP2 files too and still decodes them.
        readJ2kStream(in, bmp, params, false, p.record);
        ASSERT_FALSE(p.aborting);
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
        // The RGBA file reads as three samples per pixel, and the bitmap gets no alpha.
        EXPECT_FALSE(bmp.hasAlpha());
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 29; ++x) {
                Rgb want = source.pixelRGB(x, y);
                if (c.samples == 1 && c.bits == 8) {
                    const uint8_t g = uint8_t(pillowGrey[size_t(y * 29 + x)]);
                    want = Rgb{g, g, g};
                } else if (c.bits == 16) {
                    const int v = (x * 2311 + y * 977) % 65536;
                    // 16-bit samples round to the nearest 8-bit level: v = 2311 at (1, 0) gives
                    // (2311 * 255 + 32767) / 65535 = 9.
                    const uint8_t g = uint8_t((v * 255 + 32767) / 65535);
                    want = Rgb{g, g, g};
                }
                ASSERT_EQ(bmp.pixelRGB(x, y), want) << x << ',' << y;
            }
    }
}

TEST(Jpeg2000Reader, BadAndDamagedDataFailCleanly)
{
    Image bmp;
    makePattern(bmp, 40, 30);
    CodecParams params;
    params.j2kRate = 0.3;
    for (bool jp2 : {true, false}) {
        SCOPED_TRACE(jp2 ? "JP2" : "J2K");
        const std::vector<uint8_t> file = writeJ2(bmp, params, jp2);
        ASSERT_FALSE(file.empty());
        {
            // The undamaged file must read, so any failure below comes from the damage alone.
            Image b;
            CodecParams p;
            ASSERT_TRUE(readJ2(file, b, p));
        }
        // Anything but the signature first is refused.
        std::vector<uint8_t> shifted(1, 0);
        shifted.insert(shifted.end(), file.begin(), file.end());
        Image b;
        CodecParams p;
        EXPECT_FALSE(readJ2(shifted, b, p));
        EXPECT_FALSE(readJ2({}, b, p));

        // The file is cut at every 11th length from 0 up to two bytes short of its end, and each
        // cut must fail rather than return a partial picture.
        for (size_t n = 0; n + 2 < file.size(); n += 11) {
            const std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
            Image c;
            CodecParams q;
            EXPECT_FALSE(readJ2(cut, c, q)) << "cut at " << n;
        }
        // A fixed-seed linear congruential sequence makes the damage the same on every run.
        uint32_t seed = 7;
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> bad = file;
            // Each round flips one to three single bits at positions taken from the sequence.
            for (int k = 0; k < 1 + round % 3; ++k) {
                seed = seed * 1103515245 + 12345;
                bad[(seed >> 8) % bad.size()] ^= uint8_t(1 << ((seed >> 4) % 8));
            }
            Image c;
            CodecParams q;
            readJ2(bad, c, q);   // any outcome but a crash
        }
    }
}

TEST(Jpeg2000Reader, HugeClaimIsRefusedBeforeDecoding)
{
    Image bmp;
    makePattern(bmp, 16, 16);
    CodecParams params;
    std::vector<uint8_t> file = writeJ2(bmp, params, false);
    // SIZ after SOC: marker, Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz (32-bit big-endian).
    ASSERT_EQ(file[2], 0xFF);
    ASSERT_EQ(file[3], 0x51);
    // Xsiz, Ysiz, XTsiz and YTsiz at offsets 8, 12, 24 and 28 become 60000, describing a single
    // 60000 x 60000 tile; the offsets stay 0, so the reported width is 60000.
    for (size_t field : {size_t(8), size_t(12), size_t(24), size_t(28)}) {
        const uint32_t v = 60000;
        for (int i = 0; i < 4; ++i)
            file[field + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    }
    Image b;
    CodecParams p;
    // The header alone still reads and reports the claimed size.
    EXPECT_TRUE(readJ2(file, b, p, true));
    EXPECT_EQ(p.width, 60000);
    // The full read is refused, and the bitmap stays empty.
    EXPECT_FALSE(readJ2(file, b, p));
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace brimvale
