/*
 * Turns a GIF's frames into one animated WebP. Each composeFrame call first undoes the previous
 * frame's area as its disposal asks, then lays the newly read frame on a persistent rgb24 screen
 * with alpha and replaces the frame with a copy of that screen. addFrame keeps the processed
 * screen with its delay, and write encodes every kept frame in memory and commits the result once.
 * The screen, the saved copy, the last area and the last disposal carry over between calls, so
 * frames must be composed first to last.
 */
#include "convert/animation_steps.h"

#include <algorithm>
#include <span>

#include "convert/batch_engine.h"
#include "convert/staged_output.h"
#include "formats/image_file.h"
#include "formats/webp.h"
#include "formats/writer_support.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

// GIF disposal methods: what becomes of a frame's area before the next one.
constexpr int kRestoreBackground = 2;
constexpr int kRestorePrevious = 3;

// Records `why` on a progress record made from `source`, always as tooLarge, and returns false so
// callers can return it directly.
bool fail(ImageFile& source, const std::string& why)
{
    ProgressRecord progress = source.makeProgress();
    progress.fail(IoError::tooLarge, why);
    return false;
}

}  // namespace

bool animatesToWebp(const FilePlan& plan)
{
#ifdef BRIMVALE_HAVE_WEBP
    return plan.sourceType == FileType::gif && plan.targetType == FileType::webp && plan.remainingFrames > 0;
#else
    return false;   // no WebP writer: the file fails like any unwritable target
#endif
}

int webpAnimationFrameIndex(const FilePlan& plan, int remaining)
{
    // With remainingFrames 4, the first pass (remaining 4) reads frame 0 and the last pass
    // (remaining 0) reads frame 4.
    return plan.remainingFrames - remaining;
}

bool GifToWebpAnimation::composeFrame(ImageFile& source)
{
    Image& frame = *source.bitmap();
    const CodecParams& p = source.params();
    if (m_screen.empty()) {
        // The logical screen; a frame reaching past it widens it.
        const int w = std::max(p.gifWinWidth, p.gifXPos + frame.width());
        const int h = std::max(p.gifWinHeight, p.gifYPos + frame.height());
        if (!m_screen.allocate(w, h, PixelFormat::rgb24))
            return fail(source, "no memory for the " + std::to_string(w) + " x " + std::to_string(h) + " animation");
        m_screen.fill(0);
        Image& alpha = m_screen.alphaChannel();
        alpha.fill(0);   // a WebP animation starts on a transparent canvas
    } else if (m_lastDisposal == kRestoreBackground) {
        m_screen.fillRect(m_lastArea.x, m_lastArea.y, m_lastArea.x + m_lastArea.width - 1,
                          m_lastArea.y + m_lastArea.height - 1, 0);
        m_screen.alphaChannel().fillRect(m_lastArea.x, m_lastArea.y, m_lastArea.x + m_lastArea.width - 1,
                                         m_lastArea.y + m_lastArea.height - 1, 0);
    } else if (m_lastDisposal == kRestorePrevious && !m_saved.empty()) {
        m_screen.assign(m_saved);
    }
    // The screen is saved before this frame is laid, so the next call can put it back.
    if (p.gifDisposal == kRestorePrevious)
        m_saved.assign(m_screen);

    Image colour;
    const Image* rgb = &frame;
    if (frame.pixelFormat() != PixelFormat::rgb24) {
        if (!copyAs(frame, PixelFormat::rgb24, colour))
            return fail(source, "no memory for a frame copy");
        rgb = &colour;
    }
    const Image* frameAlpha = frame.alphaIfAny();
    Image& screenAlpha = m_screen.alphaChannel();
    // The frame is clipped to the screen, and a negative position starts at column or row 0; fx
    // and the row index map screen coordinates back into the frame.
    const int x0 = std::max(p.gifXPos, 0), y0 = std::max(p.gifYPos, 0);
    const int x1 = std::min(p.gifXPos + frame.width(), m_screen.width());
    const int y1 = std::min(p.gifYPos + frame.height(), m_screen.height());
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = rgb->row(y - p.gifYPos);
        const uint8_t* a = frameAlpha ? frameAlpha->row(y - p.gifYPos) : nullptr;
        uint8_t* d = m_screen.row(y);
        uint8_t* da = screenAlpha.row(y);
        for (int x = x0; x < x1; ++x) {
            const int fx = x - p.gifXPos;
            // GIF transparency is all or nothing.
            if (a && a[fx] == 0)
                continue;
            std::copy(s + 3 * fx, s + 3 * fx + 3, d + 3 * x);
            da[x] = 255;
        }
    }
    // An empty clip keeps a width and height of 0 instead of negative values.
    m_lastArea = {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
    m_lastDisposal = p.gifDisposal;
    // The frame now holds the whole screen, and that is what the pipeline processes.
    frame.assign(m_screen);
    return true;
}

bool GifToWebpAnimation::addFrame(const Image& processed, int delayCs)
{
    Frame f;
    f.picture = std::make_unique<Image>();
    f.picture->assign(processed);
    // An empty copy returns false.
    if (f.picture->empty())
        return false;
    // Delays come in hundredths of a second; a negative delay counts as 0, so 7 becomes 70 ms.
    f.delayMs = std::max(delayCs, 0) * 10;
    m_frames.push_back(std::move(f));
    return true;
}

GifToWebpAnimation::Written GifToWebpAnimation::write(const FilePlan& plan, CodecParams& params,
                                                      const std::function<std::string()>& nextName)
{
    Written w;
    std::vector<AnimationFrame> frames;
    for (const Frame& f : m_frames)
        frames.push_back({f.picture.get(), f.delayMs});
    MemoryOutStream encoded;
    // The encoder reports failure by setting `aborting`, and its reason lands in w.status.
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    progress.status = &w.status;
#ifdef BRIMVALE_HAVE_WEBP
    writeAnimatedWebp(encoded, frames, params, progress);
#else
    progress.fail(IoError::noCodec, "this build writes no WebP");
#endif
    if (aborting) {
        // If the encoder stopped without giving a reason, a generic one is supplied.
        if (w.status.ok())
            w.status.fail(IoError::unsupported, "the animation could not be encoded");
        return w;
    }
    // Nothing reaches the disk until the whole animation is encoded, so a failed frame leaves no
    // partial file.
    w.ok = writeStagedOutput(plan, encoded.bytes(), nextName, w.path, w.status);
    return w;
}

}  // namespace brimvale
