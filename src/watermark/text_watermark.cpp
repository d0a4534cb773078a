/*
 * Blends a text template's box layer onto a picture and then draws the template's text objects
 * over it. The box is copied into a fresh layer of the work picture, placed against layer 0 and
 * merged. The texts are then shifted by the box's placed position and drawn straight into layer 0.
 */
#include "watermark/text_watermark.h"

#include <mutex>

#include "platform/app_paths.h"
#include "watermark/text_layer.h"

namespace brimvale {

namespace {

// Batches convert on several workers; the text renderer is shared by all of them.
std::mutex& drawingMutex()
{
    // A function-local static is built once, on first use, in a thread-safe way, so every worker
    // locks the same mutex.
    static std::mutex m;
    return m;
}

}  // namespace

std::string textWatermarkTemplatePath()
{
    return platform::findSettingsFile(kTextWatermarkTemplateFile);
}

void composeTextWatermark(LayeredPicture& work, const TextLayer& tmpl, const WatermarkPlacement& placement)
{
    if (work.layer(0).bitmap.empty() || tmpl.layerCount() < 1)
        return;
    const Layer& box = tmpl.layer(0);
    const int index = work.addLayer();
    Layer& layer = work.layer(index);
    layer.bitmap.assign(box.bitmap);
    // A non-empty source copied into an empty bitmap means the copy failed, so the new layer is
    // dropped and layer 0 is made current again.
    if (!box.bitmap.empty() && layer.bitmap.empty()) {
        work.removeLayer(index);   // no memory for the box
        work.setCurrentLayer(0);
        return;
    }
    layer.displayWidth = box.displayWidth;
    layer.displayHeight = box.displayHeight;
    layer.transparency = box.transparency;
    layer.operation = box.operation;
    layer.visible = box.visible;
    layer.name = box.name;
    placeWatermarkLayer(layer, work.layer(0), work.layer(0), placement.position, placement.marginX,
                        placement.marginY);

    // The texts keep their place inside the box.
    std::vector<VectorObject> objects = tmpl.objectsInDrawingOrder();
    // Objects are stored relative to the box, so the shift is taken after placement. For example,
    // a text at (10,5) in a box placed at (300,200) draws at (310,205).
    for (VectorObject& o : objects)
        o.moveBy(layer.posX, layer.posY);

    if (layer.bitmap.empty()) {
        work.removeLayer(index);
        work.setCurrentLayer(0);
    } else {
        mergeWatermarkLayer(work, index);
    }
    if (objects.empty())
        return;
    // Only the drawing holds the lock; the blend above runs without it.
    std::lock_guard lock(drawingMutex());
    drawObjectsIntoPicture(objects, work.layer(0).bitmap, true);
}

}  // namespace brimvale
