#pragma once
// Mirror images of a picture, in its own rows: left-right and top-bottom.
#include "image/image.h"

namespace brimvale {

/// Left-right mirror: pixel (x, y) goes to (W - 1 - x, y). Every pixel format,
/// the alpha channel with it; the palette is untouched. 1-bit rows keep their
/// padding bits cleared.
void flipHorizontal(Image& bmp);

/// Top-bottom mirror: pixel (x, y) goes to (x, H - 1 - y), alpha included.
void flipVertical(Image& bmp);

}  // namespace brimvale
