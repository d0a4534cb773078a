/*
 * Decides whether a file's resize can run on rows as the reader hands them over and, if so, builds
 * a resampling sink that writes its result into dest. The sink is wrapped so that it takes only
 * rgb24 rows. Each setting that needs the picture as read returns null, so the caller reads the
 * file whole: no resize, a filter outside the two-pass range, icon transparency keying, a
 * pixel-changing colour mode, or a valid rotation. The request lambda maps the source width and
 * height to the target size through resizeRequestFor.
 */
#include "convert/streamed_resize.h"

#include <utility>

#include "convert/batch_engine.h"
#include "convert/convert_settings.h"
#include "convert/format_options.h"
#include "formats/registry.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

/// Only 24-bit rows: those the colour modes kept here leave as they are.
class TrueColourRows final : public RowSink {
public:
    explicit TrueColourRows(std::unique_ptr<RowSink> resize) : m_resize(std::move(resize)) {}
    bool begin(int width, int height, PixelFormat format) override
    {
        // Other formats are refused before the inner begin runs, so the resampler never starts on
        // them.
        return format == PixelFormat::rgb24 && m_resize->begin(width, height, format);
    }
    void row(int y, const uint8_t* pixels) override { m_resize->row(y, pixels); }

private:
    std::unique_ptr<RowSink> m_resize;
};

// An unknown mode counts as leaving 24-bit pixels alone. The 32-bit mode does too, except when the
// target is BMP.
bool leavesTrueColourAlone(int mode, int targetType)
{
    const ColourModeItem* item = colourMode(mode);
    if (!item)
        return true;
    return item->processing == ColourProcessing::trueColour ||
           (item->processing == ColourProcessing::bits32 && targetType != FileType::bmp);
}

bool isTwoPassKernel(int filter)
{
    const auto f = ResampleFilter(filter);
    // Relies on the enum's order: every filter from triangle through linear counts as two-pass.
    return f >= ResampleFilter::triangle && f <= ResampleFilter::linear;
}

}  // namespace

std::unique_ptr<RowSink> streamedResizeFor(const ConvertSettings& s, int targetType, Image& dest)
{
    if (!s.resize || s.filter < 0 || s.filter >= kFilterCount || !isTwoPassKernel(s.filter))
        return nullptr;
    if (targetType == FileType::ico && showsIconTransparency(s.format) && s.iconTransparent)
        return nullptr;
    if (!leavesTrueColourAlone(s.colourMode, targetType))
        return nullptr;
    if (s.rotate && s.rotation >= 0 && s.rotation < kRotationCount)
        return nullptr;
    // The lambda captures s by reference, so the settings must outlive the returned sink.
    ResampleRequest request = [&s](int w, int h) {
        const ResizeRequest r = resizeRequestFor(s, w, h);
        return std::pair{r.width, r.height};
    };
    return std::make_unique<TrueColourRows>(makeResamplingSink(dest, std::move(request), ResampleFilter(s.filter)));
}

}  // namespace brimvale
