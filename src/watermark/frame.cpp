#include "watermark/frame.h"

namespace brimvale {

namespace {

// Alpha of every pixel from its red component (PixelFormat::rgb24 rows are blue, green, red).
void alphaFromRed(Image& bmp)
{
    Image& alpha = bmp.alphaChannel();
    if (alpha.empty())
        return;
    const int w = bmp.width();
    for (int y = 0; y < bmp.height(); ++y) {
        // Two stores: both rows stay mapped.
        const uint8_t* p = bmp.row(y);
        uint8_t* a = alpha.row(y);
        for (int x = 0; x < w; ++x)
            a[x] = p[3 * x + 2];
    }
    alpha.updateFull();
}

}  // namespace

void composeFrame(LayeredPicture& work, Image& frame, bool merge)
{
    const Image& picture = work.layer(0).bitmap;
    if (picture.empty() || frame.empty())
        return;
    const int w = picture.width(), h = picture.height();

    const int index = work.addLayer();
    Image& layer = work.layer(index).bitmap;
    {
        ImageOps proc(&frame);
        proc.undoLimit = 1;
        proc.saveUndo("Resample");
        if (proc.undoCount() == 1) {
            proc.resample(w, h, ResampleFilter::fastLinear);
            layer.moveFrom(frame);   // the undo brings the frame back
            proc.undo();
        } else {
            // Too small for an undo state: resample a copy instead.
            proc.resampleTo(layer, w, h, ResampleFilter::fastLinear);
        }
    }
    if (layer.width() != w || layer.height() != h) {
        work.removeLayer(index);   // no memory for the stretched frame
        work.setCurrentLayer(0);
        return;
    }
    layer.setPixelFormat(PixelFormat::rgb24);
    if (layer.pixelFormat() != PixelFormat::rgb24) {
        work.removeLayer(index);
        work.setCurrentLayer(0);
        return;
    }
    alphaFromRed(layer);
    if (!merge)
        return;
    const int count = work.layerCount();
    work.mergeLayers(0, index, true);
    if (work.layerCount() == count) {
        work.removeLayer(index);   // no memory for the merge: the picture stays as it was
        work.setCurrentLayer(0);
    }
}

}  // namespace brimvale
