/*
 * Resamples a picture whose horizontal and vertical dpi differ so its pixels become square. The
 * axis with the lower density is stretched, and both dpi are then set to the larger value.
 */
#include "convert/square_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "formats/codec_params.h"
#include "image/image.h"
#include "image/image_ops.h"

namespace brimvale {

void adjustToSquarePixels(Image& picture, CodecParams& params, bool filtered)
{
    const int dx = params.dpiX, dy = params.dpiY;
    if (dx == dy || picture.empty())
        return;
    int w = picture.width(), h = picture.height();
    // dpiX 300 and dpiY 150 with height 100 give a height of 200.
    if (dx > dy)
        h = int(std::lrint(double(h) * dx / dy));
    else
        w = int(std::lrint(double(w) * dy / dx));
    // A size outside 1..pixelLimit leaves both the picture and its dpi unchanged.
    if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > Image::pixelLimit())
        return;
    ImageOps proc(&picture);
    proc.resample(w, h, filtered ? ResampleFilter::triangle : ResampleFilter::none);
    params.setDpi(std::max(dx, dy));
}

}  // namespace brimvale
