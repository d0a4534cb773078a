/*
 * Per-format sizes and the choice of a conversion target, all looked up by the enum's numeric
 * value. Bit and channel counts come from two tables indexed by format, and any value outside the
 * tables gives 0. rowLengthFor builds on bitsPerPixel, and adaptedFormat walks one format's
 * preference row before falling back to the highest-numbered accepted format.
 */
#include "image/pixel_format.h"

namespace brimvale {

namespace {

constexpr int kBits[kPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int kChannels[kPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

// Order in which a picture is changed to a format an operation accepts.
constexpr PixelFormat kPreference[kPixelFormatCount][6] = {
    {},
    {PixelFormat::grey8, PixelFormat::grey16, PixelFormat::float32, PixelFormat::rgb24},                       // PixelFormat::bw1
    {PixelFormat::rgb24, PixelFormat::cmyk, PixelFormat::rgb48, PixelFormat::lab},                   // PixelFormat::palette8
    {PixelFormat::grey16, PixelFormat::float32, PixelFormat::rgb24, PixelFormat::cmyk, PixelFormat::rgb48},            // PixelFormat::grey8
    {PixelFormat::float32, PixelFormat::grey8, PixelFormat::rgb48, PixelFormat::rgb24, PixelFormat::cmyk},                // PixelFormat::grey16
    {PixelFormat::cmyk, PixelFormat::lab, PixelFormat::rgb48, PixelFormat::palette8, PixelFormat::grey16, PixelFormat::grey8},      // PixelFormat::rgb24
    {PixelFormat::grey16, PixelFormat::grey8, PixelFormat::rgb24, PixelFormat::rgb48, PixelFormat::lab},           // PixelFormat::float32
    {PixelFormat::rgb24, PixelFormat::rgb48, PixelFormat::lab, PixelFormat::grey8},                     // PixelFormat::cmyk
    {PixelFormat::rgb24, PixelFormat::cmyk, PixelFormat::lab, PixelFormat::grey16},                  // PixelFormat::rgb48
    {PixelFormat::rgb24, PixelFormat::cmyk, PixelFormat::rgb48, PixelFormat::grey8},                       // PixelFormat::lab
    {PixelFormat::rgb24, PixelFormat::cmyk, PixelFormat::rgb48, PixelFormat::grey8},                       // PixelFormat::rgba32
};

// The unsigned cast makes every value at or past kPixelFormatCount invalid.
bool valid(PixelFormat f) { return unsigned(f) < unsigned(kPixelFormatCount); }

}  // namespace

int bitsPerPixel(PixelFormat f) { return valid(f) ? kBits[size_t(f)] : 0; }

int channelsOf(PixelFormat f) { return valid(f) ? kChannels[size_t(f)] : 0; }

// bw1 and none give 0, float32 gives 4 and rgb48 gives 6.
int bytesPerPixel(PixelFormat f) { return f == PixelFormat::bw1 ? 0 : bitsPerPixel(f) / 8; }

size_t rowLengthFor(int width, PixelFormat f, int alignBits)
{
    if (width <= 0)
        return 0;
    if (alignBits < 8)
        alignBits = 8;
    // Example: width 3 in rgb24 is 72 bits, rounded up to 96 at 32-bit alignment, so 12 bytes.
    // Width 10 in bw1 is 10 bits, so 4 bytes. Alignment below 8 is raised to 8 so that the result
    // is whole bytes, and the 64-bit product keeps wide rows from overflowing.
    const uint64_t bits = uint64_t(width) * uint64_t(bitsPerPixel(f));
    return size_t((bits + uint64_t(alignBits) - 1) / uint64_t(alignBits) * uint64_t(alignBits) / 8);
}

PixelFormat adaptedFormat(PixelFormat current, FormatSet accepted)
{
    if (accepted.contains(current))
        return current;
    if (valid(current)) {
        // Rows shorter than six entries are padded with none, which is skipped. Example: grey8
        // with {rgb24, cmyk} accepted tries grey16 and float32 first, then returns rgb24.
        for (PixelFormat f : kPreference[size_t(current)])
            if (f != PixelFormat::none && accepted.contains(f))
                return f;
    }
    // Reached for an invalid current format or when no preferred entry is accepted. The scan runs
    // down from rgba32 and includes none itself.
    for (int f = kPixelFormatCount - 1; f >= 0; --f)
        if (accepted.contains(PixelFormat(f)))
            return PixelFormat(f);
    return PixelFormat::none;
}

}  // namespace brimvale
