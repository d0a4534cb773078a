#include "image/orientation.h"

#include "image/flip.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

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
    case 2: flipHorizontal(bmp); break;
    case 3: rotatePicture(bmp, 180, kBlack); break;
    case 4: flipVertical(bmp); break;
    case 5: turnClockwise(bmp); flipHorizontal(bmp); break;
    case 6: turnClockwise(bmp); break;
    case 7: turnClockwise(bmp); flipVertical(bmp); break;
    case 8: turnAnticlockwise(bmp); break;
    default: break;
    }
}

void turnFromUpright(Image& bmp, int orientation)
{
    if (bmp.empty())
        return;
    switch (orientation) {
    case 5: flipHorizontal(bmp); turnAnticlockwise(bmp); break;
    case 6: turnAnticlockwise(bmp); break;
    case 7: flipVertical(bmp); turnAnticlockwise(bmp); break;
    case 8: turnClockwise(bmp); break;
    default: turnUpright(bmp, orientation); break;   // 2, 3 and 4 are their own inverses
    }
}

}  // namespace brimvale
