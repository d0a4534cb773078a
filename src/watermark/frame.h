#pragma once
// A decorative frame laid over the work picture: the frame picture stretched
// to the picture's size, its red component giving the opacity.
#include "image/layers.h"

namespace brimvale {

/// Resamples `frame` (fast linear, aspect not kept) to the size of layer 0 of
/// `work`, puts it into a new layer whose alpha is each pixel's red component
/// (black transparent, red or white opaque) and, with `merge`, blends it down
/// into layer 0. Without `merge` the layer stays above the picture (PSD
/// output). The resample is undone afterwards, so `frame` keeps the size it
/// was read at. Nothing happens when either picture is empty.
void composeFrame(LayeredPicture& work, Image& frame, bool merge);

}  // namespace brimvale
