#pragma once
// A GIF animation written as one animated WebP: each GIF frame, as read, is
// laid on the logical screen the way a viewer shows it (its position, its
// transparent pixels, the previous frame's disposal); the whole screen then
// goes through the pipeline like a still picture and becomes one WebP frame
// with the GIF frame's delay.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/codec_params.h"
#include "image/image.h"

namespace brimvale {

class ImageFile;
struct FilePlan;

/// True when the plan converts a GIF of several frames to WebP.
bool animatesToWebp(const FilePlan& plan);
/// The source frame the animation reads on the pass with `remaining` frames
/// still to come after it: frames go first to last.
int webpAnimationFrameIndex(const FilePlan& plan, int remaining);

class GifToWebpAnimation {
public:
    /// Lays the frame just read by `source` on the screen and puts a copy of
    /// the whole screen in its place (24-bit colour with an alpha channel).
    /// False, with the reason in source.status(), when memory runs out.
    bool composeFrame(ImageFile& source);
    /// Keeps the processed screen as the next frame, shown for `delayCs`
    /// hundredths of a second.
    bool addFrame(const Image& processed, int delayCs);
    int frameCount() const { return int(m_frames.size()); }

    struct Written {
        bool ok = false;
        std::string path;   // where it went, after a good commit
        IoStatus status;    // why not
    };
    /// Encodes every frame as one animated WebP with the WebP options of
    /// `params` and puts it in place under the plan's commit rule.
    Written write(const FilePlan& plan, CodecParams& params, const std::function<std::string()>& nextName);

private:
    struct Frame {
        std::unique_ptr<Image> picture;
        int delayMs = 0;
    };
    Image m_screen;           // rgb24 with an alpha channel
    Image m_saved;            // the screen before a frame that restores it afterwards
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    } m_lastArea;
    int m_lastDisposal = 0;   // of the frame laid last
    std::vector<Frame> m_frames;
};

}  // namespace brimvale
