// Pixel-format changes of the container and reading any pixel as RGB.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/colour_reduce.h"
#include "image/image.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

// ---- CIE L*a*b* (D65), stored as L * 255 / 100, a + 128, b + 128 ----------------------

double srgbToLinear(int v)
{
    // Standard sRGB decoding of an 8-bit value into linear light 0..1.
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

int linearToSrgb(double c)
{
    // Out-of-gamut values produced by the Lab inverse are clamped before encoding, so the result
    // stays within 0..255.
    c = std::clamp(c, 0.0, 1.0);
    const double v = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return int(std::lrint(v * 255));
}

// CIE Lab companding: cube root above (6/29)^3, the linear segment below it; labFInv is the
// matching inverse.
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }

// D65 reference white, used to normalise XYZ before companding and to restore it afterwards.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

void rgbToLab(const Rgb& c, uint8_t out[3])
{
    const double r = srgbToLinear(c.r), g = srgbToLinear(c.g), b = srgbToLinear(c.b);
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kXn;
    const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kYn;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kZn;
    const double fx = labF(x), fy = labF(y), fz = labF(z);
    // L* 0..100 is stored scaled to 0..255, so white (L* = 100) becomes 255 and L* = 50 becomes
    // 128.
    out[0] = clampByte(int(std::lrint((116 * fy - 16) * 255 / 100)));
    // a* and b* are stored offset by 128 and clamped to a byte, so values outside -128..127
    // saturate.
    out[1] = clampByte(int(std::lrint(500 * (fx - fy))) + 128);
    out[2] = clampByte(int(std::lrint(200 * (fy - fz))) + 128);
}

Rgb labToRgb(const uint8_t in[3])
{
    // Reverses the stored encoding: byte 255 gives L* 100, and bytes of 128 give a* = b* = 0.
    const double l = in[0] * 100.0 / 255, a = in[1] - 128.0, bb = in[2] - 128.0;
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
    const double x = labFInv(fx) * kXn, y = labFInv(fy) * kYn, z = labFInv(fz) * kZn;
    const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    // Rgb is built in blue, green, red order, the same order as the stored 24-bit bytes.
    return Rgb{uint8_t(linearToSrgb(b)), uint8_t(linearToSrgb(g)), uint8_t(linearToSrgb(r))};
}

// ---- one row of any format as blue, green, red ---------------------------------------------

struct SourceInfo {
    PixelFormat format;
    const Rgb* palette;
    int paletteCount;
    double greyMin, greyMax;
};

// Maps a 16-bit grey sample to 8 bits, stretching greyMin..greyMax over 0..255 when a range is
// set. Example: range 1000..3000 and v = 2000 gives 1000 / 2000 * 255 = 127.5, truncated to 127.
uint8_t grey16To8(uint16_t v, const SourceInfo& s)
{
    // With no range set, the high byte is used, so 65535 becomes 255.
    if (s.greyMin == 0 && s.greyMax == 0)
        return uint8_t(v >> 8);
    // A degenerate range acts as a threshold at greyMax.
    if (s.greyMax <= s.greyMin)
        return v >= s.greyMax ? 255 : 0;
    const double c = std::clamp(double(v), s.greyMin, s.greyMax);
    return uint8_t(std::trunc((c - s.greyMin) / (s.greyMax - s.greyMin) * 255));
}

// A float sample of 0..1 is scaled to 0..255, truncated and clamped, so 0.5 becomes 127 and values
// below 0 or above 1 saturate.
uint8_t floatTo8(const uint8_t* p)
{
    float f;
    std::memcpy(&f, p, 4);
    const double v = std::trunc(double(f) * 255);
    return uint8_t(std::clamp(v, 0.0, 255.0));
}

// Expands one row of any format into blue, green, red triples, three bytes per pixel.
void rowTo24(const uint8_t* src, uint8_t* dst, int width, const SourceInfo& s)
{
    switch (s.format) {
    // 1-bit rows pack the leftmost pixel in the most significant bit; a set bit is white.
    case PixelFormat::bw1:
        for (int x = 0; x < width; ++x)
            std::memset(dst + 3 * x, (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0, 3);
        break;
    case PixelFormat::palette8:
        for (int x = 0; x < width; ++x) {
            // Indices past the palette's end read as black.
            const Rgb c = src[x] < s.paletteCount ? s.palette[src[x]] : Rgb{};
            dst[3 * x] = c.b; dst[3 * x + 1] = c.g; dst[3 * x + 2] = c.r;
        }
        break;
    case PixelFormat::grey8:
        for (int x = 0; x < width; ++x)
            std::memset(dst + 3 * x, src[x], 3);
        break;
    case PixelFormat::grey16:
        for (int x = 0; x < width; ++x)
            std::memset(dst + 3 * x, grey16To8(uint16_t(src[2 * x] | (src[2 * x + 1] << 8)), s), 3);
        break;
    case PixelFormat::rgb24:
        std::memcpy(dst, src, size_t(width) * 3);
        break;
    case PixelFormat::float32:
        for (int x = 0; x < width; ++x)
            std::memset(dst + 3 * x, floatTo8(src + 4 * x), 3);
        break;
    case PixelFormat::cmyk:
        // Reverses rowFrom24's encoding, where p[3] is the largest channel and the others are
        // scaled up to it. Example: bytes 255, 127, 0, 100 give red 100, green 49 and blue 0.
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = src + 4 * x;
            dst[3 * x + 2] = uint8_t(p[0] * p[3] / 255);
            dst[3 * x + 1] = uint8_t(p[1] * p[3] / 255);
            dst[3 * x] = uint8_t(p[2] * p[3] / 255);
        }
        break;
    case PixelFormat::rgb48:   // little-endian words red, green, blue: the high byte of each
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = src + 6 * x;
            dst[3 * x + 2] = p[1]; dst[3 * x + 1] = p[3]; dst[3 * x] = p[5];
        }
        break;
    case PixelFormat::lab:
        for (int x = 0; x < width; ++x) {
            const Rgb c = labToRgb(src + 3 * x);
            dst[3 * x] = c.b; dst[3 * x + 1] = c.g; dst[3 * x + 2] = c.r;
        }
        break;
    case PixelFormat::rgba32:
        for (int x = 0; x < width; ++x)
            std::memcpy(dst + 3 * x, src + 4 * x, 3);
        break;
    // Formats without a case here give a black row.
    default:
        std::memset(dst, 0, size_t(width) * 3);
        break;
    }
}

// From a 24-bit row into the target format (not PixelFormat::palette8 or PixelFormat::bw1, which need the whole picture).
void rowFrom24(const uint8_t* src, uint8_t* dst, int width, PixelFormat target)
{
    for (int x = 0; x < width; ++x) {
        const int b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
        switch (target) {
        case PixelFormat::grey8:
            dst[x] = greyOf(r, g, b);
            break;
        case PixelFormat::grey16: {
            // The weights add up to 257000, so white (255, 255, 255) maps to 255 * 257 = 65535,
            // the full 16-bit range. The largest product fits easily in an int.
            const uint32_t v = uint32_t(r * 54484 + g * 183241 + b * 19275) / 1000;
            dst[2 * x] = uint8_t(v);
            dst[2 * x + 1] = uint8_t(v >> 8);
            break;
        }
        case PixelFormat::float32: {
            // Rec. 709 luminance weights, so white becomes 1.0f.
            const float f = float((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255);
            std::memcpy(dst + 4 * x, &f, 4);
            break;
        }
        case PixelFormat::cmyk: {
            // k is the brightest channel, so at least one of the first three bytes is 255. Black
            // would divide by zero, so k becomes 1 and the stored bytes are 0, 0, 0, 1.
            int k = std::max({r, g, b});
            if (k == 0)
                k = 1;
            uint8_t* p = dst + 4 * x;
            p[0] = uint8_t(r * 255 / k);
            p[1] = uint8_t(g * 255 / k);
            p[2] = uint8_t(b * 255 / k);
            p[3] = uint8_t(k);
            break;
        }
        case PixelFormat::rgb48: {
            uint8_t* p = dst + 6 * x;
            // Repeating the byte gives v * 257, so 255 widens to 65535.
            p[0] = p[1] = uint8_t(r);
            p[2] = p[3] = uint8_t(g);
            p[4] = p[5] = uint8_t(b);
            break;
        }
        case PixelFormat::lab:
            rgbToLab(Rgb{uint8_t(b), uint8_t(g), uint8_t(r)}, dst + 3 * x);
            break;
        case PixelFormat::rgba32:
            // Pixels converted to 32 bits become fully opaque.
            dst[4 * x] = uint8_t(b); dst[4 * x + 1] = uint8_t(g); dst[4 * x + 2] = uint8_t(r); dst[4 * x + 3] = 255;
            break;
        case PixelFormat::rgb24:
            std::memcpy(dst + 3 * x, src + 3 * x, 3);
            break;
        // Targets without a case leave dst as it was.
        default:
            break;
        }
    }
}

}  // namespace

// The common formats are read directly from the row; all others go through a one-pixel rowTo24.
Rgb Image::pixelRGB(int x, int y) const
{
    if (empty())
        return Rgb{};
    const uint8_t* p = row(y);
    switch (m_format) {
    case PixelFormat::bw1: return (p[x >> 3] & (0x80 >> (x & 7))) ? Rgb{255, 255, 255} : Rgb{};
    case PixelFormat::palette8: {
        Rgb c{};
        // c starts black because readPalette leaves it untouched for an index past the palette.
        readPalette(p[x], c);
        return c;
    }
    case PixelFormat::grey8: return Rgb{p[x], p[x], p[x]};
    case PixelFormat::grey16: return Rgb{p[2 * x + 1], p[2 * x + 1], p[2 * x + 1]};
    case PixelFormat::rgb24: return Rgb{p[3 * x], p[3 * x + 1], p[3 * x + 2]};
    case PixelFormat::rgba32: return Rgb{p[4 * x], p[4 * x + 1], p[4 * x + 2]};
    default: {
        const SourceInfo s{m_format, palette(), paletteCount(), greyRangeMin, greyRangeMax};
        uint8_t out[3];
        rowTo24(p + size_t(x) * size_t(bytesPerPixel(m_format)), out, 1, s);
        return Rgb{out[0], out[1], out[2]};
    }
    }
}

void Image::setPixelFormat(PixelFormat format)
{
    // PixelFormat::none is never a target; such a request does nothing.
    if (format == m_format || format == PixelFormat::none)
        return;
    if (empty()) {
        m_format = format;   // nothing to convert: only recorded
        return;
    }
    convertFormat(format);
}

void Image::convertFormat(PixelFormat target)
{
    const SourceInfo info{m_format, palette(), paletteCount(), greyRangeMin, greyRangeMax};
    const int w = m_width, h = m_height;

    // Whole-picture targets: palette and black and white need the full 24-bit picture.
    if (target == PixelFormat::palette8 && m_format != PixelFormat::grey8 && m_format != PixelFormat::rgb24) {
        // Other sources reach the palette through a 24-bit picture. The second step runs only if
        // the first step really produced rgb24.
        convertFormat(PixelFormat::rgb24);
        if (m_format == PixelFormat::rgb24)
            convertFormat(PixelFormat::palette8);
        return;
    }
    // Ordered dither can work directly on grey levels. Every other route to 1 bit needs the 24-bit
    // picture.
    const bool orderedFromGrey = target == PixelFormat::bw1 && bwMode == 0 && (m_format == PixelFormat::grey8 || m_format == PixelFormat::grey16);
    if (target == PixelFormat::bw1 && !orderedFromGrey && m_format != PixelFormat::rgb24) {
        convertFormat(PixelFormat::rgb24);
        if (m_format == PixelFormat::rgb24)
            convertFormat(PixelFormat::bw1);
        return;
    }

    // The result picture inherits the grey range, memory threshold, row alignment and storage
    // mode, so the swap below keeps these settings.
    Image fresh;
    fresh.greyRangeMin = greyRangeMin;
    fresh.greyRangeMax = greyRangeMax;
    fresh.memoryThreshold = memoryThreshold;
    fresh.rowAlignment = rowAlignment;
    fresh.setPlatformBitmap(m_location == PixelStorage::platformBitmap);

    // bwMode 0 selects ordered dither; any other value selects the threshold routine with -1.
    if (target == PixelFormat::bw1 && !orderedFromGrey) {
        if (bwMode == 0)
            orderedToBW(*this, fresh);
        else
            thresholdToBW(*this, fresh, -1);
    } else if (target == PixelFormat::palette8) {
        // On allocation failure the picture keeps its old format and pixels.
        if (!fresh.allocate(w, h, PixelFormat::palette8))
            return;
        if (m_format == PixelFormat::grey8) {
            // Grey becomes an identity palette, so each grey byte can be copied unchanged as its
            // index.
            for (int i = 0; i < 256; ++i)
                fresh.m_palette[size_t(i)] = Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
            for (int y = 0; y < h; ++y)
                std::memcpy(fresh.row(y), row(y), size_t(w));
        } else {
            // Quantizes to paletteSize colours, clamped to 1..256, and maps each pixel to its
            // nearest palette entry.
            const int n = std::clamp(paletteSize, 1, 256);
            std::vector<Rgb> pal(static_cast<size_t>(n));
            Quantizer q(*this, n, pal.data());
            std::copy(pal.begin(), pal.end(), fresh.m_palette.begin());
            // Rows are read from a copy, because a temp-file row pointer only lives until the next
            // row() call.
            std::vector<uint8_t> src(m_rowLength);
            for (int y = 0; y < h; ++y) {
                std::memcpy(src.data(), row(y), m_rowLength);
                uint8_t* d = fresh.row(y);
                for (int x = 0; x < w; ++x)
                    d[x] = uint8_t(q.colorIndex(Rgb{src[3 * size_t(x)], src[3 * size_t(x) + 1], src[3 * size_t(x) + 2]}));
            }
        }
    } else {
        if (!fresh.allocate(w, h, target))
            return;
        const PixelFormat dstFormat = fresh.pixelFormat();   // a platform bitmap stores 16-bit grey as 8-bit
        std::vector<uint8_t> src(m_rowLength), rgb(size_t(w) * 3);
        for (int y = 0; y < h; ++y) {
            // Each source row is copied first, for the same reason of row-pointer lifetime.
            std::memcpy(src.data(), row(y), m_rowLength);
            uint8_t* d = fresh.row(y);
            const uint8_t* s = src.data();
            if (orderedFromGrey) {
                std::memset(d, 0, fresh.m_rowLength);
                for (int x = 0; x < w; ++x) {
                    // Both grey widths are reduced to 64 levels. Example: grey8 value 128 gives
                    // level 32, and the output bit is set wherever the dither table entry at (x &
                    // 7, y & 7) is below 32.
                    const int level = m_format == PixelFormat::grey8 ? s[x] / 4 : (s[2 * x] | (s[2 * x + 1] << 8)) / 1024;
                    if (kOrderedDither[x & 7][y & 7] < level)
                        d[x >> 3] |= uint8_t(0x80 >> (x & 7));
                }
                continue;
            }
            // Direct paths for grey8 or 1-bit sources skip the 24-bit detour.
            if (dstFormat == PixelFormat::grey16 && (m_format == PixelFormat::grey8 || m_format == PixelFormat::bw1)) {
                for (int x = 0; x < w; ++x) {
                    const int v = m_format == PixelFormat::grey8 ? s[x] : ((s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0);
                    d[2 * x] = d[2 * x + 1] = uint8_t(v);   // v * 257
                }
                continue;
            }
            if (dstFormat == PixelFormat::float32 && (m_format == PixelFormat::grey8 || m_format == PixelFormat::bw1)) {
                for (int x = 0; x < w; ++x) {
                    const float f = m_format == PixelFormat::grey8 ? float(s[x] / 255.0) : ((s[x >> 3] & (0x80 >> (x & 7))) ? 1.0f : 0.0f);
                    std::memcpy(d + 4 * x, &f, 4);
                }
                continue;
            }
            // Without a grey range, 16-bit grey narrows to its high byte, matching grey16To8.
            if (dstFormat == PixelFormat::grey8 && m_format == PixelFormat::grey16 && greyRangeMin == 0 && greyRangeMax == 0) {
                for (int x = 0; x < w; ++x)
                    d[x] = s[2 * x + 1];
                continue;
            }
            // General route: any source to 24-bit, then 24-bit to the target.
            rowTo24(s, rgb.data(), w, info);
            rowFrom24(rgb.data(), d, w, dstFormat);
        }
    }
    // fresh is empty when an allocation or the black-and-white routine failed.
    if (fresh.empty())
        return;   // allocation failed: the picture stays as it was
    // The alpha channel and paletteSize are set aside, because moveFrom takes everything from
    // fresh, which has neither, and would replace them.
    auto alpha = std::move(m_alpha);
    const int keepPaletteSize = paletteSize;
    moveFrom(fresh);
    paletteSize = keepPaletteSize;
    m_alpha = std::move(alpha);
    // The kept channel is marked as an alpha channel again after the swap.
    if (m_alpha)
        m_alpha->m_isAlpha = true;
}

}  // namespace brimvale
