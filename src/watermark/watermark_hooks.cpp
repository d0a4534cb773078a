/*
 * Carries out the batch's frame and watermark steps. prepareFrame and prepareWatermark run once
 * per batch and read the frame picture, the watermark picture or the text template. The apply
 * methods then lay these on each picture from worker threads, so both prepare calls must finish
 * before any apply call. The frame is shared through a pool of copies guarded by m_frameMutex. The
 * watermark picture and the template are only read after preparation and take m_sharedMutex only
 * when their rows are not stable.
 */
#include "watermark/watermark_hooks.h"

#include "platform/app_paths.h"
#include "platform/text_render.h"
#include "watermark/frame.h"
#include "watermark/text_layer.h"
#include "watermark/text_watermark.h"

namespace brimvale {

WatermarkHooks::WatermarkHooks() : WatermarkHooks(loadFrameList()) {}

WatermarkHooks::WatermarkHooks(FrameList frames) : m_frames(std::move(frames)) {}

WatermarkHooks::~WatermarkHooks() = default;

bool WatermarkHooks::prepareFrame(const ConvertSettings& s)
{
    std::lock_guard lock(m_frameMutex);
    m_frame.clear();
    // Copies left from the previous batch are dropped, so the workers copy the newly read frame.
    m_spareFrames.clear();
    const std::string path = m_frames.pathOf(s.frameIndex);
    if (!s.frame || path.empty() || !platform::fileExists(path))
        return false;
    return readWatermarkPicture(path, m_frame);
}

WatermarkKind WatermarkHooks::prepareWatermark(const ConvertSettings& s)
{
    m_watermark.clear();
    m_watermarkFile.clear();
    // Everything is reset first, so a watermark that fails to prepare leaves nothing from the
    // previous batch behind.
    m_template.reset();
    m_placement = watermarkPlacementOf(s);
    if (!s.watermark)
        return WatermarkKind::none;
    // Kind 0 is an image file and kind 1 a text template; any other value gives none.
    if (s.watermarkKind == 0) {
        if (s.watermarkFile.empty() || !platform::fileExists(s.watermarkFile) ||
            !readWatermarkPicture(s.watermarkFile, m_watermark))
            return WatermarkKind::none;
        m_watermarkFile = s.watermarkFile;
        return WatermarkKind::image;
    }
    if (s.watermarkKind == 1) {
        auto tmpl = std::make_unique<TextLayer>();
        const std::string file = m_templateFile.empty() ? textWatermarkTemplatePath() : m_templateFile;
        if (!platform::fileExists(file) || !tmpl->loadLayersAndObjects(file))
            return WatermarkKind::none;
        m_template = std::move(tmpl);
        // Text is drawn on the workers; the toolkit must be started on this thread first.
        if (!platform::ensureTextRendering())
            return WatermarkKind::none;
        return WatermarkKind::text;
    }
    return WatermarkKind::none;
}

void WatermarkHooks::applyFrame(LayeredPicture& work, bool merge)
{
    // Each worker stretches a frame of its own, so none waits for another.
    std::unique_ptr<Image> frame;
    {
        std::lock_guard lock(m_frameMutex);
        if (!m_spareFrames.empty()) {
            frame = std::move(m_spareFrames.back());
            m_spareFrames.pop_back();
        } else {
            // When the pool is empty, a new copy of m_frame is made under the lock. Each copy
            // returns to the pool afterwards, so the pool grows to the largest number of workers
            // that ran at once.
            frame = std::make_unique<Image>();
            frame->assign(m_frame);
        }
    }
    composeFrame(work, *frame, merge);
    std::lock_guard lock(m_frameMutex);
    m_spareFrames.push_back(std::move(frame));
}

void WatermarkHooks::applyImageWatermark(LayeredPicture& work, const std::string& file, bool merge)
{
    // The picture read at the start of the batch, unless another file is asked for.
    if (file != m_watermarkFile) {
        composeImageWatermark(work, file, merge, m_placement);
        return;
    }
    // A temp-file picture maps one row at a time: its readers take turns.
    std::unique_lock lock(m_sharedMutex, std::defer_lock);
    // A picture with stable rows is read by all workers at once without the lock.
    if (!m_watermark.rowsStable())
        lock.lock();
    composeImageWatermark(work, m_watermark, merge, m_placement);
}

void WatermarkHooks::applyTextWatermark(LayeredPicture& work)
{
    if (!m_template)
        return;
    std::unique_lock lock(m_sharedMutex, std::defer_lock);
    if (!m_template->layer(0).bitmap.rowsStable())
        lock.lock();
    composeTextWatermark(work, *m_template, m_placement);
}

}  // namespace brimvale
