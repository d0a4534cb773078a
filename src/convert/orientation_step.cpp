#include "convert/orientation_step.h"

#include <cstring>
#include <vector>

#include "image/image_ops.h"

namespace brimvale {

namespace {

void mirrorRows(Image& bmp)
{
    const int w = bmp.width();
    const PixelFormat f = bmp.pixelFormat();
    std::vector<uint8_t> copy(bmp.rowLength());
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* row = bmp.row(y);
        std::memcpy(copy.data(), row, copy.size());
        if (bitsPerPixel(f) < 8) {
            // Packed pixels: bit or nibble positions, most significant first.
            const int bits = bitsPerPixel(f);
            const int perByte = 8 / bits;
            const int mask = (1 << bits) - 1;
            std::memset(row, 0, (size_t(w) * size_t(bits) + 7) / 8);
            for (int x = 0; x < w; ++x) {
                const int s = w - 1 - x;
                const int v = (copy[size_t(s / perByte)] >> ((perByte - 1 - s % perByte) * bits)) & mask;
                row[x / perByte] = uint8_t(row[x / perByte] | (v << ((perByte - 1 - x % perByte) * bits)));
            }
        } else {
            const size_t bpp = size_t(bitsPerPixel(f) / 8);
            for (int x = 0; x < w; ++x)
                std::memcpy(row + size_t(x) * bpp, copy.data() + size_t(w - 1 - x) * bpp, bpp);
        }
    }
}

void flipRows(Image& bmp)
{
    std::vector<uint8_t> copy(bmp.rowLength());
    for (int top = 0, bottom = bmp.height() - 1; top < bottom; ++top, --bottom) {
        // Both rows held at once: a temp-file picture's row() pointer lasts one call.
        uint8_t* a = bmp.holdRow(top);
        uint8_t* b = bmp.holdRow(bottom);
        std::memcpy(copy.data(), a, copy.size());
        std::memcpy(a, b, copy.size());
        std::memcpy(b, copy.data(), copy.size());
        bmp.releaseRow(bottom);
        bmp.releaseRow(top);
    }
}

void mirror(Image& bmp)
{
    mirrorRows(bmp);
    if (Image* a = bmp.alphaIfAny())
        mirrorRows(*a);
}

void flip(Image& bmp)
{
    flipRows(bmp);
    if (Image* a = bmp.alphaIfAny())
        flipRows(*a);
}

// rotatePicture turns counter-clockwise by positive degrees; quarter turns
// move pixels without resampling.
void turnClockwise(Image& bmp) { rotatePicture(bmp, -90, kBlack); }
void turnAnticlockwise(Image& bmp) { rotatePicture(bmp, 90, kBlack); }

}  // namespace

bool needsTurn(int orientation)
{
    return orientation >= 2 && orientation <= 8;
}

// Orientation names where row 0 and column 0 of the stored picture lie:
// 2 top-right (mirrored), 3 bottom-right (half turn), 4 bottom-left (flipped),
// 5 left-top (transposed), 6 right-top (a clockwise turn makes it upright),
// 7 right-bottom (transversed), 8 left-bottom (an anticlockwise turn).
void turnUpright(Image& bmp, int orientation)
{
    if (bmp.empty())
        return;
    switch (orientation) {
    case 2: mirror(bmp); break;
    case 3: rotatePicture(bmp, 180, kBlack); break;
    case 4: flip(bmp); break;
    case 5: turnClockwise(bmp); mirror(bmp); break;
    case 6: turnClockwise(bmp); break;
    case 7: turnAnticlockwise(bmp); mirror(bmp); break;
    case 8: turnAnticlockwise(bmp); break;
    default: break;
    }
}

void turnFromUpright(Image& bmp, int orientation)
{
    if (bmp.empty())
        return;
    switch (orientation) {
    case 5: mirror(bmp); turnAnticlockwise(bmp); break;
    case 6: turnAnticlockwise(bmp); break;
    case 7: mirror(bmp); turnClockwise(bmp); break;
    case 8: turnClockwise(bmp); break;
    default: turnUpright(bmp, orientation); break;   // 2, 3 and 4 are their own inverses
    }
}

}  // namespace brimvale
