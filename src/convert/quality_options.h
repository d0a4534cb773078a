#pragma once
// The encoder options of WebP, AVIF, HEIC and JPEG XL outputs: the window's
// quality list, then the values the command line gives outright.
#include "convert/convert_settings.h"
#include "formats/codec_params.h"

namespace brimvale {

struct ExplicitEncoder;

/// Sets the WebP, AVIF, HEIF or JPEG XL fields of `out` for a `targetType`
/// output: from the list of the chosen format (nothing selected keeps the
/// fields), then from `given` (may be null). Other targets are left alone.
void applyQualityOptions(const ConvertSettings& settings, const ExplicitEncoder* given, CodecParams& out,
                         int targetType);

}  // namespace brimvale
