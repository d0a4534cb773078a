#pragma once
// Photoshop document (PSD) reader and writer: the merged image, the layers and
// the resources the conversion keeps (resolution, ICC, IPTC, XMP).
#include <memory>
#include <vector>

#include "formats/pic_io_params.h"
#include "image/layers.h"
#include "image/pic_bitmap.h"
#include "platform/byte_stream.h"

namespace brimvale {

using PsdLayerList = std::vector<std::unique_ptr<TPicLayer>>;

/// Header test at the current position (restored afterwards): "8BPS",
/// version 1, 1 to 24 channels, depth 1 to 16, colour mode below 10.
bool IsPsd(InStream& in);

/// Reads one document. `bmp` receives the merged image, converted to px24RGB
/// (1-bit pictures excepted) unless NativePixelFormat. The layer records are
/// read into `layers` (when given) if the document has one layer or
/// `loadLayers` is set; a user mask becomes a mask layer right after its
/// layer. With `loadLayers` and at least one layer the merged image is not
/// read. A one-layer document lends its layer's alpha to the picture.
/// Bad or truncated data, 32-bit documents and unknown modes set Aborting.
void ReadPsd(InStream& in, TPicBitmap& bmp, TPicIOParams& params, PsdLayerList* layers, bool loadLayers,
             ProgressRecord& progress, bool paramsOnly = false);

/// Writes one document: `composite` as the merged image and every non-mask
/// layer of `layers` (a mask layer following one becomes its user mask).
/// Layer positions are in the coordinates where the composite's top-left
/// corner is (originX, originY). A composite without a document mode (pxNone,
/// px32f), wider or taller than 30000, or a failed write sets Aborting.
void WritePsd(OutStream& out, TPicIOParams& params, ProgressRecord& progress,
              const std::vector<const TPicLayer*>& layers, const TPicBitmap& composite, int originX = 0,
              int originY = 0);

/// Writes every layer of `picture` and, as the merged image, a flattened copy
/// of its visible layers (the picture itself is left as it is).
void WriteLayeredPsd(OutStream& out, const LayeredPicture& picture, TPicIOParams& params, ProgressRecord& progress);

/// Registry reader: the merged image (and one layer's transparency);
/// PsdLoadLayers is not consulted here, see TPicIO for the layered path.
void readPsdStream(InStream& in, TPicBitmap& bmp, TPicIOParams& params, bool paramsOnly, ProgressRecord& progress);

/// Registry writer: the picture as the merged image and no layers.
void writePsdStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

}  // namespace brimvale
