#pragma once
// Photoshop document (PSD) reader and writer: the merged image, the layers and
// the resources the conversion keeps (resolution, ICC, IPTC, XMP).
#include <memory>
#include <vector>

#include "formats/codec_params.h"
#include "image/layers.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

using PsdLayerList = std::vector<std::unique_ptr<Layer>>;

/// Header test at the current position (restored afterwards): "8BPS",
/// version 1, 1 to 24 channels, depth 1 to 16, colour mode below 10.
bool isPsd(InStream& in);

/// Reads one document. `bmp` receives the merged image, converted to PixelFormat::rgb24
/// (1-bit pictures excepted) unless nativePixelFormat. The layer records are
/// read into `layers` (when given) if the document has one layer or
/// `loadLayers` is set; a user mask becomes a mask layer right after its
/// layer. With `loadLayers` and at least one layer the merged image is not
/// read. A one-layer document lends its layer's alpha to the picture.
/// Bad or truncated data, 32-bit documents and unknown modes set `aborting`.
void readPsd(InStream& in, Image& bmp, CodecParams& params, PsdLayerList* layers, bool loadLayers,
             ProgressRecord& progress, bool paramsOnly = false);

/// Writes one document: `composite` as the merged image and every non-mask
/// layer of `layers` (a mask layer following one becomes its user mask).
/// Layer positions are in the coordinates where the composite's top-left
/// corner is (originX, originY). A composite without a document mode (PixelFormat::none,
/// PixelFormat::float32), wider or taller than 30000, or a failed write sets `aborting`.
void writePsd(OutStream& out, CodecParams& params, ProgressRecord& progress,
              const std::vector<const Layer*>& layers, const Image& composite, int originX = 0,
              int originY = 0);

/// Writes every layer of `picture` and, as the merged image, a flattened copy
/// of its visible layers (the picture itself is left as it is).
void writeLayeredPsd(OutStream& out, const LayeredPicture& picture, CodecParams& params, ProgressRecord& progress);

/// Registry reader: the merged image (and one layer's transparency);
/// psdLoadLayers is not consulted here, see ImageFile for the layered path.
void readPsdStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress);

/// Registry writer: the picture as the merged image and no layers.
void writePsdStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
