// Resampling: the size rules and the dispatch of resampleInto to the paths:
// point sampling (resample_point.cpp), the two-pass filters
// (resample_two_pass.cpp), fast linear (resample_fast_linear.cpp), area
// sampling (area_sample.cpp) and the one-bit paths (resample_one_bit.cpp).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>

#include "image/area_sample.h"
#include "image/image_ops.h"
#include "image/resample_internal.h"

namespace brimvale {

namespace {

using resampling::fastLinear;
using resampling::oneBitCount;
using resampling::oneBitLinear;
using resampling::OutKind;
using resampling::pointSample;
using resampling::Progress;
using resampling::project;
using resampling::RowKind;
using resampling::twoPass;

// Upper bound applied to the requested thread count.
constexpr int kMaxThreads = 64;

// ---------------------------------------------------------------- sizes

struct TargetSize {
    int width;
    int height;
};

int sideOf(int64_t v)
{
    // Clamping makes a derived side of 0 become 1, and one past int range become INT_MAX.
    return int(std::clamp<int64_t>(v, 1, INT_MAX));
}

/// Nothing when both sides are negative. -1 derives a side from the other
/// (from the request as given for the width, from the new width for the
/// height), 0 keeps it, other negatives count as their absolute value.
std::optional<TargetSize> targetSize(int w0, int h0, int w, int h)
{
    if (w < 0 && h < 0)
        return std::nullopt;
    // For an 800x600 source, w = -1 with h = 300 gives 300 * 800 / 600 = 400; h = -1 with that
    // width gives 400 * 600 / 800 = 300; w = -200 gives 200.
    const int64_t nw = sideOf(w == -1 ? int64_t(h) * w0 / h0 : (w == 0 ? w0 : std::abs(int64_t(w))));
    const int64_t nh = sideOf(h == -1 ? nw * h0 / w0 : (h == 0 ? h0 : std::abs(int64_t(h))));
    return TargetSize{int(nw), int(nh)};
}

// ---------------------------------------------------------------- dispatch

bool isKernelFilter(ResampleFilter f)
{
    // Relies on the kernel filters lying together from triangle to linear in the enum.
    return f >= ResampleFilter::triangle && f <= ResampleFilter::linear;
}

bool isAreaFilter(ResampleFilter f)
{
    return f == ResampleFilter::bilinear || f == ResampleFilter::bicubic;
}

bool isProjection(ResampleFilter f)
{
    return f == ResampleFilter::projectBlackOnWhite || f == ResampleFilter::projectWhiteOnBlack;
}

// Gives the format dest is allocated with before resampleMain runs, so its cases must match the
// branches there. A bw1 source stays bw1 only when projected; area filters keep a format that area
// sampling handles; grey8 stays grey8 for kernel filters and fast linear; all else becomes rgb24.
PixelFormat resultFormat(PixelFormat source, ResampleFilter f)
{
    if (f == ResampleFilter::none)
        return source;
    if (source == PixelFormat::bw1)
        return isProjection(f) ? PixelFormat::bw1 : PixelFormat::rgb24;
    if (isAreaFilter(f) && areaSampleSupports(source))
        return source;
    if (source == PixelFormat::grey8 && (isKernelFilter(f) || f == ResampleFilter::fastLinear))
        return PixelFormat::grey8;
    return PixelFormat::rgb24;
}

// Chooses one path, checked in order: no filter, one-bit source, area sampling, grey to grey, and
// then the 24-bit paths.
void resampleMain(const Image& source, Image& dest, ResampleFilter filter, int threads, Progress& progress)
{
    const PixelFormat format = source.pixelFormat();
    if (filter == ResampleFilter::none) {
        pointSample(source, dest, progress);
        return;
    }
    if (format == PixelFormat::bw1) {
        // One-bit paths run on one thread.
        if (isProjection(filter)) {
            project(source, dest, filter == ResampleFilter::projectWhiteOnBlack, progress);
        } else if (isKernelFilter(filter)) {
            twoPass(source, RowKind::bits, 1, dest, OutKind::grey24, filter, false, 1, progress);
        } else if (dest.width() < source.width() && dest.height() < source.height()) {
            oneBitCount(source, dest, progress);
        } else {
            oneBitLinear(source, dest, progress);
        }
        return;
    }
    if (isAreaFilter(filter) && areaSampleSupports(format)) {
        areaSample(source, dest, filter == ResampleFilter::bicubic,
                   [&](int rows) { progress.rows(int64_t(rows) * progress.total() / dest.height()); });
        return;
    }
    if (format == PixelFormat::grey8 && dest.pixelFormat() == PixelFormat::grey8) {
        if (filter == ResampleFilter::fastLinear)
            fastLinear(source, 1, dest, progress);
        else
            twoPass(source, RowKind::samples, 1, dest, OutKind::samples, filter, false, 1, progress);
        return;
    }
    // Everything else runs on 24-bit samples.
    const Image* rgb = &source;
    Image copy;
    if (format != PixelFormat::rgb24) {
        // A non-rgb24 source is converted on a copy without alpha; if the conversion fails,
        // nothing is drawn into dest.
        copy.assign(source);
        copy.removeAlpha();
        copy.setPixelFormat(PixelFormat::rgb24);
        if (copy.pixelFormat() != PixelFormat::rgb24)
            return;
        rgb = &copy;
        // Rows of a copy that are not stable restrict the work to one thread.
        if (!copy.rowsStable())
            threads = 1;
    }
    if (isAreaFilter(filter))
        filter = ResampleFilter::triangle;   // no area sampling for this format
    if (filter == ResampleFilter::fastLinear)
        fastLinear(*rgb, 3, dest, progress);
    else if (isProjection(filter))
        project(*rgb, dest, filter == ResampleFilter::projectWhiteOnBlack, progress);
    else
        twoPass(*rgb, RowKind::samples, 3, dest, OutKind::samples, filter, true, threads, progress);
}

// Resamples an alpha plane without progress. Filters that are neither none nor a kernel, such as
// area, fast linear and projection, fall back to fast linear.
void resampleAlpha(const Image& alpha, Image& dest, ResampleFilter filter)
{
    const ProgressFn none;
    Progress quiet(none, 1);
    if (filter == ResampleFilter::none)
        pointSample(alpha, dest, quiet);
    else if (isKernelFilter(filter))
        twoPass(alpha, RowKind::samples, 1, dest, OutKind::samples, filter, false, 1, quiet);
    else
        fastLinear(alpha, 1, dest, quiet);
}

std::string resampleCaption(int w, int h)
{
    char text[64];
    std::snprintf(text, sizeof text, "Resample %d, %d", w, h);
    return text;
}

}  // namespace

void resampleInto(const Image& source, Image& dest, int newWidth, int newHeight,
                  ResampleFilter filter, int threads, const ProgressFn& progress)
{
    // Resampling a picture into itself goes through a temporary, and dest is replaced only by a
    // non-empty result.
    if (&source == &dest) {
        Image result;
        resampleInto(source, result, newWidth, newHeight, filter, threads, progress);
        if (!result.empty())
            dest.assign(result);
        return;
    }
    if (source.empty()) {
        dest.clear();
        return;
    }
    const int w0 = source.width(), h0 = source.height();
    const std::optional<TargetSize> size = targetSize(w0, h0, newWidth, newHeight);
    // Both a size with both sides negative and an unchanged size turn into a plain copy.
    if (!size || (size->width == w0 && size->height == h0)) {
        dest.assign(source);
        return;
    }
    if (filter > ResampleFilter::projectWhiteOnBlack)
        filter = ResampleFilter::none;   // unknown index: the one filter every format has
    // Pictures whose rows are not stable are resampled on one thread; others use 1 to 64 threads.
    threads = source.rowsStable() ? std::clamp(threads, 1, kMaxThreads) : 1;

    dest.memoryThreshold = source.memoryThreshold;
    dest.rowAlignment = source.rowAlignment;
    if (!dest.allocate(size->width, size->height, resultFormat(source.pixelFormat(), filter)))
        return;
    dest.greyRangeMin = source.greyRangeMin;
    dest.greyRangeMax = source.greyRangeMax;
    dest.bwMode = source.bwMode;
    dest.paletteSize = source.paletteSize;
    // The palette is copied only for a palette8 result.
    if (dest.pixelFormat() == PixelFormat::palette8)
        for (int i = 0; i < source.paletteCount(); ++i)
            dest.writePalette(i, source.palette()[i]);

    // Progress covers the source rows plus the destination rows, one per pass.
    Progress rows(progress, int64_t(h0) + size->height);
    resampleMain(source, dest, filter, threads, rows);

    // Alpha is resampled to the same size with the same filter, and keeps its full flag.
    if (const Image* alpha = source.alphaIfAny()) {
        Image& destAlpha = dest.alphaChannel();
        resampleAlpha(*alpha, destAlpha, filter);
        destAlpha.setFull(alpha->full());
    }
}

namespace {

/// Resampling of rows handed in: the two-pass path of resampleInto for
/// rgb24 and grey8 pictures on one thread, made as the rows arrive.
class ResamplingSink final : public RowSink {
public:
    ResamplingSink(Image& dest, ResampleRequest request, ResampleFilter filter)
        : m_dest(dest), m_request(std::move(request)), m_filter(filter)
    {
    }

    // Declines the stream, returning false with no passes, unless the filter is a kernel, the
    // format is rgb24 or grey8, the size is non-empty and a request is set. The requested size
    // must also differ from the source and need no block averaging on either axis. The request
    // receives the source size and follows the same -1, 0 and negative rules as resampleInto.
    bool begin(int width, int height, PixelFormat format) override
    {
        m_passes.reset();
        if (!isKernelFilter(m_filter) || (format != PixelFormat::rgb24 && format != PixelFormat::grey8) || width < 1 ||
            height < 1 || !m_request)
            return false;
        const auto [w, h] = m_request(width, height);
        const std::optional<TargetSize> size = targetSize(width, height, w, h);
        if (!size || (size->width == width && size->height == height) ||
            resampling::blockFactor(width, size->width) > 1 || resampling::blockFactor(height, size->height) > 1)
            return false;
        m_dest.clear();
        if (!m_dest.allocate(size->width, size->height, format))
            return false;
        const bool rgb = format == PixelFormat::rgb24;
        m_passes = resampling::streamedTwoPass(width, height, rgb ? 3 : 1, m_dest, m_filter, rgb);
        return true;
    }

    void row(int y, const uint8_t* pixels) override
    {
        // Rows are dropped when begin declined.
        if (m_passes)
            m_passes->row(y, pixels);
    }

private:
    Image& m_dest;
    ResampleRequest m_request;
    ResampleFilter m_filter;
    std::unique_ptr<RowSink> m_passes;
};

}  // namespace

std::unique_ptr<RowSink> makeResamplingSink(Image& dest, ResampleRequest request, ResampleFilter filter)
{
    return std::make_unique<ResamplingSink>(dest, std::move(request), filter);
}

void ImageOps::resample(int newWidth, int newHeight, ResampleFilter filter)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    const std::optional<TargetSize> size = targetSize(bmp->width(), bmp->height(), newWidth, newHeight);
    if (!size || (size->width == bmp->width() && size->height == bmp->height()))
        return;
    // The undo step is recorded only after the size is known to change.
    autoUndo(resampleCaption(newWidth, newHeight));
    Image result;
    resampleInto(*bmp, result, newWidth, newHeight, filter, resampleThreads(*bmp), [this](int p) { progress(p); });
    if (result.empty())
        return;
    // The picture keeps its own store: the result moves in when it was made in
    // the same kind of store, and is copied otherwise.
    if (result.location() == bmp->location())
        bmp->moveFrom(result);
    else
        bmp->assign(result);
}

void ImageOps::resampleTo(Image& dest, int newWidth, int newHeight, ResampleFilter filter)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    // Unlike resample, this has no size check or undo step; an unchanged size copies the bitmap
    // into dest.
    resampleInto(*bmp, dest, newWidth, newHeight, filter, resampleThreads(*bmp), [this](int p) { progress(p); });
}

}  // namespace brimvale
