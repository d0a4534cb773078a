/*
 * Provides the shared plumbing of the processing component: choosing the picture to act on,
 * preparing each operation, filtering progress reports and sizing the resampling thread pool.
 * bitmap() prefers the attached holder's current layer over the plain attached bitmap.
 * startOperation first records undo and only then adapts the pixel format, so the saved state
 * holds the picture before any conversion.
 */
#include "image/pic_proc.h"

#include "image/layers.h"
#include "platform/system_info.h"

namespace brimvale {

TPicProc::TPicProc(TPicBitmap* bitmap, bool ownedByWindow) : AutoUndo(ownedByWindow), m_bitmap(bitmap) {}

TPicProc::~TPicProc() = default;

TPicBitmap* TPicProc::bitmap() const
{
    // The holder wins over m_bitmap, so after attachHolder the plain attachment is ignored.
    if (m_holder)
        return &m_holder->bitmap();
    return m_bitmap;
}

bool TPicProc::adapt(FormatSet accepted)
{
    TPicBitmap* bmp = bitmap();
    if (!bmp || bmp->empty())
        return false;
    if (accepted.contains(bmp->pixelFormat()))
        return true;
    if (!AutoConvertFormat)
        return false;
    const TPixelFormat target = adaptedFormat(bmp->pixelFormat(), accepted);
    if (target == pxNone)
        return false;
    bmp->setPixelFormat(target);
    // Compares again because setPixelFormat may leave the format unchanged when the conversion
    // could not be allocated.
    return bmp->pixelFormat() == target;
}

void TPicProc::autoUndo(const std::string& caption)
{
    if (AutoUndo)
        SaveUndo(caption, puImage);
}

bool TPicProc::startOperation(const std::string& caption, FormatSet accepted)
{
    autoUndo(caption);
    return adapt(accepted);
}

void TPicProc::progress(int percent)
{
    // m_lastProgress starts at -1, so the first report, even 0, reaches OnProgress.
    if (percent == m_lastProgress)
        return;
    m_lastProgress = percent;
    if (OnProgress)
        OnProgress(percent);
}

int TPicProc::resampleThreads(const TPicBitmap& source) const
{
    if (!source.rowsStable())
        return 1;   // temp-file rows are mapped one at a time
    // A ThreadCount of 0 or below means one worker per physical core.
    return ThreadCount > 0 ? ThreadCount : platform::physicalCoreCount();
}

}  // namespace brimvale
