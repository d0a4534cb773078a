#pragma once
// Turning a picture upright by the orientation value TIFF and EXIF store: the
// eight values are the four quarter turns, each with or without a mirror.
#include "image/image.h"

namespace brimvale {

/// True for the values 2..8, the ones that change the picture.
bool needsTurn(int orientation);

/// Makes the picture stored in orientation `orientation` upright (its alpha
/// channel with it). 1 and values outside 1..8 leave it as it is.
/// Orientations 5..8 swap width and height.
void turnUpright(Image& picture, int orientation);

/// The inverse: stores an upright picture as `orientation` says.
void turnFromUpright(Image& picture, int orientation);

}  // namespace brimvale
