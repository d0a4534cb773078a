#include "watermark/frame.h"

namespace brimvale {

namespace {

// Alpha of every pixel from its red component (px24RGB rows are blue, green, red).
void alphaFromRed(TPicBitmap& bmp)
{
    TPicBitmap& alpha = bmp.alphaChannel();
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

void ApplyFrame(LayeredPicture& work, TPicBitmap& frame, bool merge)
{
    const TPicBitmap& picture = work.layer(0).bitmap;
    if (picture.empty() || frame.empty())
        return;
    const int w = picture.width(), h = picture.height();

    const int index = work.addLayer();
    TPicBitmap& layer = work.layer(index).bitmap;
    {
        TPicProc proc(&frame);
        proc.UndoLimit = 1;
        proc.SaveUndo("Resample");
        if (proc.UndoCount() == 1) {
            proc.Resample(w, h, rfFastLinear);
            layer.moveFrom(frame);   // the undo brings the frame back
            proc.Undo();
        } else {
            // Too small for an undo state: resample a copy instead.
            proc.ResampleTo(layer, w, h, rfFastLinear);
        }
    }
    if (layer.width() != w || layer.height() != h) {
        work.removeLayer(index);   // no memory for the stretched frame
        work.setCurrentLayer(0);
        return;
    }
    layer.setPixelFormat(px24RGB);
    if (layer.pixelFormat() != px24RGB) {
        work.removeLayer(index);
        work.setCurrentLayer(0);
        return;
    }
    alphaFromRed(layer);
    if (!merge)
        return;
    const int count = work.layerCount();
    work.MergeLayers(0, index, true);
    if (work.layerCount() == count) {
        work.removeLayer(index);   // no memory for the merge: the picture stays as it was
        work.setCurrentLayer(0);
    }
}

}  // namespace brimvale
