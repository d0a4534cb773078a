#pragma once
// Layered picture: an ordered list of layers (layer 0 is the picture) with a
// current layer, flattened by mergeLayers.
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_ops.h"

namespace brimvale {

struct Layer {
    Image bitmap;           // PixelFormat::rgb24 or PixelFormat::bw1, with or without alpha
    int posX = 0, posY = 0;      // top-left corner in picture coordinates
    int displayWidth = 0;        // 0 = the bitmap's own width
    int displayHeight = 0;       // 0 = the bitmap's own height
    uint8_t transparency = 255;  // cap on the layer's alpha; 255 opaque
    uint8_t operation = 0;       // 0 normal, 1 add, 2 difference, 3 divide
    bool mask = false;           // grey mask limiting the alpha of the layer below
    bool visible = true;
    std::string name;

    /// Takes `from`'s pixels (moved) and every other field, keeping this record:
    /// pointers to this layer and its bitmap stay valid.
    void takeFrom(Layer& from);

    int effectiveWidth() const { return displayWidth ? displayWidth : bitmap.width(); }
    int effectiveHeight() const { return displayHeight ? displayHeight : bitmap.height(); }
};

class LayeredPicture {
public:
    LayeredPicture();   // one empty layer 0; its operations record undo states
    LayeredPicture(const LayeredPicture&) = delete;
    LayeredPicture& operator=(const LayeredPicture&) = delete;

    int layerCount() const { return int(m_layers.size()); }
    Layer& layer(int index) { return *m_layers[size_t(index)]; }
    const Layer& layer(int index) const { return *m_layers[size_t(index)]; }
    int currentLayer() const { return m_current; }
    void setCurrentLayer(int index);
    /// The current layer's bitmap.
    Image& bitmap() { return layer(m_current).bitmap; }

    /// Appends an empty layer and makes it current; returns its index.
    int addLayer();
    /// Inserts `l` at `index` (clamped) and makes it current.
    int insertLayer(int index, std::unique_ptr<Layer> l);
    void removeLayer(int index);
    /// Keeps only layer 0, emptied.
    void clearLayers();

    Color background = kWhite;        // platform colour for areas no layer covers
    ResampleFilter zoomFilter = ResampleFilter::none;
    ImageOps& proc() { return m_proc; }

    /// Blends the upper of the two layers over the lower one (with the mask layer
    /// right after the upper one, when flagged) into a new layer at the lower
    /// index, which becomes current. `remove` also drops the upper and mask layers.
    void mergeLayers(int first, int second, bool remove = true);

private:
    std::vector<std::unique_ptr<Layer>> m_layers;
    int m_current = 0;
    ImageOps m_proc;
};

}  // namespace brimvale
