#pragma once
// The text watermark: the template's box and text objects laid on the picture
// at the chosen anchor, the box blended, the text drawn opaque.
#include <string>
#include <string_view>

#include "image/layers.h"
#include "watermark/image_watermark.h"

namespace brimvale {

class TextLayer;

/// The text watermark template the editor saves (layers and objects).
constexpr std::string_view kTextWatermarkTemplateFile = "Wobj.w";

/// The template file of the settings folder, or the one shipped with the program.
std::string textWatermarkTemplatePath();

/// Copies the template's box (its layer 0, with display size, transparency and
/// flags) into a new layer of `work`, places it by `placement` (position and
/// margins; no scaling) against layer 0, clips and blends it into layer 0, then
/// draws the template's objects, moved with the box, into layer 0 antialiased.
/// Always merges. A box that falls wholly outside the picture blends nothing;
/// text outside the picture draws nothing.
void composeTextWatermark(LayeredPicture& work, const TextLayer& tmpl, const WatermarkPlacement& placement);

}  // namespace brimvale
