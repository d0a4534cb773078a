#pragma once
// Watermark placement (nine anchors with margins), clipping to the picture and
// the image watermark; the preview's placement of its watermark layer.
#include <string>

#include "convert/convert_settings.h"
#include "formats/codec_params.h"
#include "image/layers.h"

namespace brimvale {

/// The rendered text watermark box, written by the text watermark editor
/// (a PNG file whatever its extension says).
constexpr std::string_view kRenderedWatermarkFile = "Wpng.w";

/// How a watermark is laid on.
struct WatermarkPlacement {
    int position = 5;        // 1 top left .. 9 bottom right; others leave the layer where it is
    int marginX = 0;         // output pixels, from the left or right edge
    int marginY = 0;         // output pixels, from the top or bottom edge
    int scale = 100;         // per cent of the image watermark's own size
    int transparency = 255;  // cap on the image watermark's alpha; 255 opaque
};

/// The pressed position (1..9), -1 when none is.
int selectedWatermarkPosition(const ConvertSettings& settings);
WatermarkPlacement watermarkPlacementOf(const ConvertSettings& settings);

/// Sets the position of `layer`: the centre column and middle row centre it on
/// `pictureLayer` (margins ignored), the other columns and rows measure `marginH`
/// and `marginV` from the edges of `baseLayer`. Sizes are effective sizes.
void placeWatermarkLayer(Layer& layer, const Layer& pictureLayer, const Layer& baseLayer, int position,
                         int marginH, int marginV);

/// Cuts `layer` to the part that lies on a `width` x `height` picture at the
/// origin, at its composited size (point sampled, as the merge would draw it):
/// its bitmap becomes that part, with display size 0 and the part's position.
/// A layer wholly inside is left alone. False when nothing of it lies on the
/// picture (the layer is then left alone too).
bool clipLayerToPicture(Layer& layer, int width, int height);

/// Clips layer `index` of `work` to layer 0 and merges it down, removing it;
/// a layer wholly outside the picture is just removed. Layer 0 becomes current.
void mergeWatermarkLayer(LayeredPicture& work, int index);

/// The settings folder's or the program folder's "Wpng.w".
bool isRenderedWatermarkFile(const std::string& fileName);

/// Reads a watermark picture with the reader of its extension ("Wpng.w" with
/// the PNG reader). False, with `picture` emptied, when nothing usable was read.
/// `params` receives the reader's parameters when given.
bool readWatermarkPicture(const std::string& fileName, Image& picture, CodecParams* params = nullptr);

/// Puts a copy of `watermark` into a new layer of `work`, scaled, placed and
/// capped by `placement`, and with `merge` clips it and blends it into layer
/// 0. Without `merge` (PSD output) the layer stays above the picture.
void composeImageWatermark(LayeredPicture& work, const Image& watermark, bool merge,
                         const WatermarkPlacement& placement);
/// The same with the picture read from `fileName`; a file that cannot be read
/// leaves `work` as it was.
void composeImageWatermark(LayeredPicture& work, const std::string& fileName, bool merge,
                         const WatermarkPlacement& placement);

// ---- preview ----

/// Output pixels to preview pixels: the preview's scale ratio, divided by the
/// resize percentage when resizing by scale, or, resizing to a size, the
/// output box over the requested size (by the side that limits the fit when
/// nothing is cut).
double previewOutputRatio(const ConvertSettings& settings, double previewRatio, int outputBoxWidth,
                          int outputBoxHeight);

/// Reads the preview's watermark into `layer`: the image watermark file, or for
/// the text kind the rendered box "Wpng.w". `readWidth` and `readHeight` get
/// the size the reader reports. False, with the layer cleared to a blank 1 x 1
/// picture, when there is nothing to show.
bool loadPreviewWatermark(Layer& layer, const ConvertSettings& settings, int& readWidth, int& readHeight);
/// The blank 1 x 1 layer shown when there is no watermark.
void clearPreviewWatermark(Layer& layer);

/// Sizes, places and caps layer 1 of `preview` (already holding the watermark
/// as read; `readWidth` x `readHeight` from the reader's parameters) against
/// layer 0 as picture and layer 2, the output box, as base. Does nothing unless
/// the preview has two layers or more, `previewRatio` > 0 and a position is
/// chosen. Layer 2 becomes current again.
void placePreviewWatermark(LayeredPicture& preview, const ConvertSettings& settings, double previewRatio,
                           int readWidth, int readHeight);

}  // namespace brimvale
