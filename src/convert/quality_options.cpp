/*
 * Fills the WebP, AVIF, HEIF and JPEG XL encoder fields in two layers. First the window's quality
 * list sets them, when the settings' chosen format is the target's own. Then each value given
 * outright overrides the field it names, so command-line values always win.
 */
#include "convert/quality_options.h"

#include <algorithm>
#include <optional>

#include "convert/batch_engine.h"
#include "convert/format_options.h"

namespace brimvale {

void applyQualityOptions(const ConvertSettings& s, const ExplicitEncoder* given, CodecParams& out, int targetType)
{
    // The list applies only to its own format's outputs.
    const int listFormat = targetType == FileType::webp   ? kFormatWebp
                           : targetType == FileType::avif ? kFormatAvif
                           : targetType == FileType::heif ? kFormatHeic
                           : targetType == FileType::jpegXl ? kFormatJxl
                                                            : -1;
    if (listFormat < 0)
        return;
    if (s.format == listFormat) {
        // A list with nothing selected gives nullopt and keeps the earlier fields.
        if (const std::optional<QualityChoice> c = qualityChoiceFor(listFormat, s.encoder.selection(listFormat))) {
            switch (targetType) {
            case FileType::webp:
                out.webpLossless = c->lossless;
                // A lossless choice keeps the earlier webpQuality.
                if (!c->lossless)
                    out.webpQuality = c->quality;
                break;
            case FileType::avif: out.avifQuality = c->quality; break;
            case FileType::heif: out.heifQuality = c->quality; break;
            // Only JPEG XL reaches here, since listFormat already ruled out every other target.
            default:
                out.jxlLossless = c->lossless;
                if (!c->lossless) {
                    out.jxlQuality = c->quality;
                    // Setting a quality resets jxlDistance to 0, here and for a given quality
                    // below.
                    out.jxlDistance = 0;
                }
                break;
            }
        }
    }
    if (!given)
        return;
    // Each field is overridden only when `given` holds a value for it.
    switch (targetType) {
    case FileType::webp:
        if (given->webpQuality)
            out.webpQuality = *given->webpQuality;
        if (given->webpLossless)
            out.webpLossless = *given->webpLossless;
        break;
    case FileType::avif:
        if (given->avifQuality)
            out.avifQuality = *given->avifQuality;
        if (given->avifSpeed)
            out.avifSpeed = *given->avifSpeed;
        break;
    case FileType::heif:
        if (given->heifQuality)
            out.heifQuality = *given->heifQuality;
        break;
    default:
        if (given->jxlQuality) {
            out.jxlQuality = *given->jxlQuality;
            out.jxlDistance = 0;
        }
        // A distance given outright wins over a quality.
        if (given->jxlDistance)
            out.jxlDistance = *given->jxlDistance;
        // Lossless is set apart from quality and distance, so both can be given at once.
        if (given->jxlLossless)
            out.jxlLossless = *given->jxlLossless;
        break;
    }
}

}  // namespace brimvale
