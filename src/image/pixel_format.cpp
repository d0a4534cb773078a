#include "image/pixel_format.h"

namespace brimvale {

namespace {

constexpr int kBits[kPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int kChannels[kPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

// Order in which a picture is changed to a format an operation accepts.
constexpr TPixelFormat kPreference[kPixelFormatCount][6] = {
    {},
    {px8g, pxGray16, px32f, px24RGB},                       // px1g
    {px24RGB, pxCMYK, pxRGB48, pxCIELab},                   // px8p
    {pxGray16, px32f, px24RGB, pxCMYK, pxRGB48},            // px8g
    {px32f, px8g, pxRGB48, px24RGB, pxCMYK},                // pxGray16
    {pxCMYK, pxCIELab, pxRGB48, px8p, pxGray16, px8g},      // px24RGB
    {pxGray16, px8g, px24RGB, pxRGB48, pxCIELab},           // px32f
    {px24RGB, pxRGB48, pxCIELab, px8g},                     // pxCMYK
    {px24RGB, pxCMYK, pxCIELab, pxGray16},                  // pxRGB48
    {px24RGB, pxCMYK, pxRGB48, px8g},                       // pxCIELab
    {px24RGB, pxCMYK, pxRGB48, px8g},                       // pxRGBA32
};

bool valid(TPixelFormat f) { return unsigned(f) < unsigned(kPixelFormatCount); }

}  // namespace

int bitsPerPixel(TPixelFormat f) { return valid(f) ? kBits[f] : 0; }

int channelsOf(TPixelFormat f) { return valid(f) ? kChannels[f] : 0; }

int bytesPerPixel(TPixelFormat f) { return f == px1g ? 0 : bitsPerPixel(f) / 8; }

size_t rowLengthFor(int width, TPixelFormat f, int alignBits)
{
    if (width <= 0)
        return 0;
    if (alignBits < 8)
        alignBits = 8;
    const uint64_t bits = uint64_t(width) * uint64_t(bitsPerPixel(f));
    return size_t((bits + uint64_t(alignBits) - 1) / uint64_t(alignBits) * uint64_t(alignBits) / 8);
}

TPixelFormat adaptedFormat(TPixelFormat current, FormatSet accepted)
{
    if (accepted.contains(current))
        return current;
    if (valid(current)) {
        for (TPixelFormat f : kPreference[current])
            if (f != pxNone && accepted.contains(f))
                return f;
    }
    for (int f = kPixelFormatCount - 1; f >= 0; --f)
        if (accepted.contains(TPixelFormat(f)))
            return TPixelFormat(f);
    return pxNone;
}

}  // namespace brimvale
