/*
 * Picks the single step that can take a file's rows as the reader hands them over, and builds a
 * sink that writes its result into dest. Icon transparency keying and pixel-changing colour modes
 * rule out both steps. Otherwise a valid rotation wins and gets a turning sink. Failing that, a
 * resize with a two-pass filter and no flip gets a resampling sink. Every sink is wrapped to take
 * only rgb24 rows, and the returned step tells the caller which one, if any, was chosen.
 */
#include "convert/streamed_steps.h"

#include <utility>

#include "convert/batch_engine.h"
#include "convert/convert_settings.h"
#include "convert/format_options.h"
#include "formats/registry.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

/// Only 24-bit rows: those the colour modes allowed here leave as they are.
class TrueColourRows final : public RowSink {
public:
    explicit TrueColourRows(std::unique_ptr<RowSink> step) : m_step(std::move(step)) {}
    bool begin(int width, int height, PixelFormat format) override
    {
        // Refusing non-rgb24 formats here keeps the inner step from ever starting on them.
        return format == PixelFormat::rgb24 && m_step->begin(width, height, format);
    }
    void row(int y, const uint8_t* pixels) override { m_step->row(y, pixels); }

private:
    std::unique_ptr<RowSink> m_step;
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
    // Relies on the enum's order: every filter from triangle through linear counts as two-pass.
    const auto f = ResampleFilter(filter);
    return f >= ResampleFilter::triangle && f <= ResampleFilter::linear;
}

}  // namespace

StreamedRead streamedStepFor(const ConvertSettings& s, int targetType, Image& dest)
{
    // A default StreamedRead has a null sink and step none, which each early return hands back to
    // mean the file is read whole.
    StreamedRead read;
    if (targetType == FileType::ico && showsIconTransparency(s.format) && s.iconTransparent)
        return read;
    if (!leavesTrueColourAlone(s.colourMode, targetType))
        return read;
    // The rotation is checked before any resize setting, so a file with both streams only the
    // rotation and leaves the resize for later.
    if (s.rotate && s.rotation >= 0 && s.rotation < kRotationCount) {
        // Indexed by s.rotation, already checked to lie in range: rotation 0 turns by 90, 1 by
        // -90, 2 by 180.
        static constexpr int kAngles[kRotationCount] = {90, -90, 180};
        read.sink = std::make_unique<TrueColourRows>(makeTurningSink(dest, kAngles[s.rotation]));
        read.step = StreamedStep::rotation;
        return read;
    }
    if (!s.resize || s.filter < 0 || s.filter >= kFilterCount || !isTwoPassKernel(s.filter))
        return read;
    // The flip comes before the resize, and the two do not commute exactly
    // (rounded sizes shift the filter's phases), so the rows are read whole.
    if (s.flip != FlipDirection::none)
        return read;
    // The lambda captures s by reference, so the settings must outlive the sink it feeds.
    ResampleRequest request = [&s](int w, int h) {
        const ResizeRequest r = resizeRequestFor(s, w, h);
        return std::pair{r.width, r.height};
    };
    read.sink = std::make_unique<TrueColourRows>(makeResamplingSink(dest, std::move(request), ResampleFilter(s.filter)));
    read.step = StreamedStep::resize;
    return read;
}

}  // namespace brimvale
