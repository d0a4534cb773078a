#pragma once
// Pixel formats, colours and the small arithmetic every image operation shares.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace brimvale {

/// One-byte pixel format; pxNone marks an empty container.
enum TPixelFormat : uint8_t {
    pxNone = 0,
    px1g,       // 1 bit, MSB leftmost, 1 = white
    px8p,       // palette index
    px8g,       // grey 0..255
    pxGray16,   // grey 0..65535, little-endian
    px24RGB,    // blue, green, red
    px32f,      // float grey 0.0..1.0
    pxCMYK,     // C, M, Y, K each stored as 255 - ink
    pxRGB48,    // red, green, blue as 16-bit words (note: RGB order)
    pxCIELab,   // L, a, b bytes
    pxRGBA32,   // blue, green, red, alpha
};
constexpr int kPixelFormatCount = 11;

/// Where a container keeps its rows.
enum TLocation : uint8_t { pxInMemory = 0, pxInTempFile = 1, pxTBitmap = 2 };

/// A palette entry or a 24-bit pixel, in file order blue, green, red.
struct TRGB {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const TRGB&, const TRGB&) = default;
};

/// Platform colour value: red in the low byte, then green, then blue.
using TColor = uint32_t;
constexpr TColor kWhite = 0xFFFFFF;
constexpr TColor kBlack = 0x000000;
constexpr TColor rgbColor(uint8_t r, uint8_t g, uint8_t b) { return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16); }
constexpr TRGB toRGB(TColor c) { return TRGB{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }
constexpr TColor toColor(TRGB c) { return rgbColor(c.r, c.g, c.b); }

/// Packed value red * 65536 + green * 256 + blue (transparency keying, quantizer).
constexpr uint32_t packRGB(uint8_t r, uint8_t g, uint8_t b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }
constexpr TRGB unpackRGB(uint32_t v) { return TRGB{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

/// Grey of a colour with the integer weights 21, 71, 8 out of 100, truncated.
constexpr int kGreyWeightR = 21, kGreyWeightG = 71, kGreyWeightB = 8;
constexpr uint8_t greyOf(int r, int g, int b) { return uint8_t((kGreyWeightR * r + kGreyWeightG * g + kGreyWeightB * b) / 100); }

int bitsPerPixel(TPixelFormat f);
int channelsOf(TPixelFormat f);
/// Bytes per pixel for copying (0 for px1g and pxNone).
int bytesPerPixel(TPixelFormat f);
/// Row length in bytes: width * bits rounded up to the alignment (bits, normally 32).
size_t rowLengthFor(int width, TPixelFormat f, int alignBits = 32);

/// Set of pixel formats an operation accepts.
class FormatSet {
public:
    constexpr FormatSet() = default;
    constexpr FormatSet(std::initializer_list<TPixelFormat> formats)
    {
        for (TPixelFormat f : formats)
            m_bits |= uint16_t(1u << f);
    }
    static constexpr FormatSet all() { FormatSet s; s.m_bits = 0x7FF; return s; }
    constexpr bool contains(TPixelFormat f) const { return (m_bits >> f) & 1u; }

private:
    uint16_t m_bits = 0;
};

/// The format a picture in `current` is changed to before an operation that
/// accepts `accepted`: `current` itself when accepted, else the first accepted
/// entry of the preference list, else the highest-numbered accepted format
/// (pxNone when the set is empty).
TPixelFormat adaptedFormat(TPixelFormat current, FormatSet accepted);

/// Clamp to a byte.
constexpr uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }
/// Round to nearest, halves to even (the default floating-point rounding mode).
inline long roundEven(double v) { return std::lrint(v); }

}  // namespace brimvale
