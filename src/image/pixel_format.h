#pragma once
// Pixel formats, colours and the small arithmetic every image operation shares.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace brimvale {

/// One-byte pixel format; PixelFormat::none marks an empty container.
enum class PixelFormat : uint8_t {
    none = 0,
    bw1,       // 1 bit, MSB leftmost, 1 = white
    palette8,       // palette index
    grey8,       // grey 0..255
    grey16,   // grey 0..65535, little-endian
    rgb24,    // blue, green, red
    float32,      // float grey 0.0..1.0
    cmyk,     // C, M, Y, K each stored as 255 - ink
    rgb48,    // red, green, blue as 16-bit words (note: RGB order)
    lab,   // L, a, b bytes
    rgba32,   // blue, green, red, alpha
};
constexpr int kPixelFormatCount = 11;

/// Where a container keeps its rows.
enum class PixelStorage : uint8_t { memory = 0, tempFile = 1, platformBitmap = 2 };

/// A palette entry or a 24-bit pixel, in file order blue, green, red.
struct Rgb {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// Platform colour value: red in the low byte, then green, then blue.
using Color = uint32_t;
constexpr Color kWhite = 0xFFFFFF;
constexpr Color kBlack = 0x000000;
constexpr Color rgbColor(uint8_t r, uint8_t g, uint8_t b) { return Color(r) | (Color(g) << 8) | (Color(b) << 16); }
constexpr Rgb toRGB(Color c) { return Rgb{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }
constexpr Color toColor(Rgb c) { return rgbColor(c.r, c.g, c.b); }

/// Packed value red * 65536 + green * 256 + blue (transparency keying, quantizer).
constexpr uint32_t packRGB(uint8_t r, uint8_t g, uint8_t b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }
constexpr Rgb unpackRGB(uint32_t v) { return Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

/// Grey of a colour with the integer weights 21, 71, 8 out of 100, truncated.
constexpr int kGreyWeightR = 21, kGreyWeightG = 71, kGreyWeightB = 8;
constexpr uint8_t greyOf(int r, int g, int b) { return uint8_t((kGreyWeightR * r + kGreyWeightG * g + kGreyWeightB * b) / 100); }

int bitsPerPixel(PixelFormat f);
int channelsOf(PixelFormat f);
/// Bytes per pixel for copying (0 for PixelFormat::bw1 and PixelFormat::none).
int bytesPerPixel(PixelFormat f);
/// Row length in bytes: width * bits rounded up to the alignment (bits, normally 32).
size_t rowLengthFor(int width, PixelFormat f, int alignBits = 32);

/// Set of pixel formats an operation accepts.
class FormatSet {
public:
    constexpr FormatSet() = default;
    constexpr FormatSet(std::initializer_list<PixelFormat> formats)
    {
        for (PixelFormat f : formats)
            m_bits |= uint16_t(1u << unsigned(f));
    }
    static constexpr FormatSet all() { FormatSet s; s.m_bits = 0x7FF; return s; }
    constexpr bool contains(PixelFormat f) const { return (m_bits >> unsigned(f)) & 1u; }

private:
    uint16_t m_bits = 0;
};

/// The format a picture in `current` is changed to before an operation that
/// accepts `accepted`: `current` itself when accepted, else the first accepted
/// entry of the preference list, else the highest-numbered accepted format
/// (PixelFormat::none when the set is empty).
PixelFormat adaptedFormat(PixelFormat current, FormatSet accepted);

/// Clamp to a byte.
constexpr uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }
/// Round to nearest, halves to even (the default floating-point rounding mode).
inline long roundEven(double v) { return std::lrint(v); }

}  // namespace brimvale
