// Colour keying: the alpha channel gets a given value wherever the colour lies
// inside a box of colours.
#include <array>

#include "image/image_ops.h"

namespace brimvale {

void ImageOps::setTransparentColors(uint32_t lower, uint32_t upper, int alpha)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    autoUndo("SetTransparentColors");
    if (!adapt({PixelFormat::bw1, PixelFormat::rgb24}))
        return;
    Image& mask = bmp->alphaChannel();
    if (mask.empty())
        return;
    const uint8_t value = clampByte(alpha);
    const Rgb lo = unpackRGB(lower);
    const Rgb hi = unpackRGB(upper);
    // Membership of each channel value in its bounds (inclusive).
    std::array<uint8_t, 256> inB{}, inG{}, inR{};
    for (int v = 0; v < 256; ++v) {
        inB[size_t(v)] = v >= lo.b && v <= hi.b;
        inG[size_t(v)] = v >= lo.g && v <= hi.g;
        inR[size_t(v)] = v >= lo.r && v <= hi.r;
    }
    const int w = bmp->width();
    const int h = bmp->height();
    // A black-and-white picture keys white when the lower colour's red part is
    // set, black otherwise.
    const bool keyWhite = lo.r != 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = bmp->row(y);   // image and alpha are two stores: both rows stay mapped
        uint8_t* a = mask.row(y);
        if (!p || !a)
            return;
        if (bmp->pixelFormat() == PixelFormat::rgb24) {
            for (int x = 0; x < w; ++x, p += 3)
                if (inB[p[0]] & inG[p[1]] & inR[p[2]])
                    a[x] = value;
        } else {
            for (int x = 0; x < w; ++x)
                if (((p[x >> 3] & (0x80 >> (x & 7))) != 0) == keyWhite)
                    a[x] = value;
        }
        progress(int(int64_t(y + 1) * 100 / h));
    }
    mask.updateFull();
}

}  // namespace brimvale
