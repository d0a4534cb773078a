/*
 * Shared steps of the pixel operations: bitmap() prefers the attached holder's current layer over
 * the plain pointer. startOperation records the undo state before adapting the format, so the
 * saved state holds the unconverted picture.
 */
#include "image/image_ops.h"

#include "image/layers.h"
#include "platform/system_info.h"

namespace brimvale {

ImageOps::ImageOps(Image* bitmap, bool recordUndo) : autoUndoEnabled(recordUndo), m_bitmap(bitmap) {}

ImageOps::~ImageOps() = default;

Image* ImageOps::bitmap() const
{
    // The holder wins even when a plain bitmap is also attached.
    if (m_holder)
        return &m_holder->bitmap();
    return m_bitmap;
}

bool ImageOps::adapt(FormatSet accepted)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return false;
    if (accepted.contains(bmp->pixelFormat()))
        return true;
    if (!autoConvertFormat)
        return false;
    const PixelFormat target = adaptedFormat(bmp->pixelFormat(), accepted);
    if (target == PixelFormat::none)
        return false;
    bmp->setPixelFormat(target);
    // setPixelFormat may not reach the target, so the re-check reports that as false.
    return bmp->pixelFormat() == target;
}

void ImageOps::autoUndo(const std::string& caption)
{
    if (autoUndoEnabled)
        saveUndo(caption, UndoSource::image);
}

bool ImageOps::startOperation(const std::string& caption, FormatSet accepted)
{
    autoUndo(caption);
    return adapt(accepted);
}

void ImageOps::progress(int percent)
{
    // m_lastProgress starts at -1, so a first report of 0 still reaches onProgress.
    if (percent == m_lastProgress)
        return;
    m_lastProgress = percent;
    if (onProgress)
        onProgress(percent);
}

int ImageOps::resampleThreads(const Image& source) const
{
    if (!source.rowsStable())
        return 1;   // temp-file rows are mapped one at a time
    // A zero or negative threadCount falls back to the physical core count.
    return threadCount > 0 ? threadCount : platform::physicalCoreCount();
}

}  // namespace brimvale
