#pragma once
// JPEG to JPEG XL without decoding: when no step would change the pixels,
// the JPEG's own coded data is recompressed losslessly, so the JPEG XL file
// gives the very same JPEG back (byte for byte) and is about a fifth smaller.
#include <functional>
#include <string>

#include "convert/convert_settings.h"
#include "convert/lossless_turn.h"

namespace brimvale {

struct FilePlan;
struct BatchContext;

/// True when the settings change nothing a recompression would lose: JPEG to
/// JPEG XL, no rotation, flip, resize, tone change, frame, watermark or
/// colour reduction, and the metadata kept as it is. A resolution is fine
/// (JPEG XL stores none).
bool jpegXlRecompressionAsked(const ConvertSettings& settings, const LosslessRequest& request);

/// The batch's entry: recompresses a JPEG the settings leave alone and puts
/// the result in place under the plan's commit rule. `attempted` false (the
/// file takes the decoding path) when not asked, when the source's EXIF says
/// it is turned and the settings would turn it upright, or when the library
/// cannot take that JPEG.
LosslessTurnResult recompressToJpegXlIfAsked(const FilePlan& plan, const BatchContext& ctx,
                                             const std::function<std::string()>& nextName);

}  // namespace brimvale
