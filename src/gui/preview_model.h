#pragma once
// The live preview's picture and its steps, without widgets or threads: the
// selected file read (reduced toward the preview area's size), the
// conversion's keying, colour, rotation and tone steps applied by the code the
// batch runs, the frame merged, the watermark in a layer of its own and the
// part of the picture the output keeps as a box. Three layers: 0 the picture,
// 1 the watermark, 2 the output box.
#include <atomic>
#include <memory>
#include <string>

#include "convert/convert_settings.h"
#include "formats/image_file.h"
#include "image/layers.h"

namespace brimvale::gui {

enum class PreviewMode : int { source = 0, effect = 1, none = 2 };

/// What the preview reads besides the options.
struct PreviewSources {
    std::string framePath;               // the selected frame's picture; empty: no frame
    bool textWatermarkHasWords = false;  // the text kind shows only when it has words
};

struct PreviewRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PreviewRect&) const = default;
};

/// What the preview shows, copied out of the model so another thread can draw it.
struct PreviewSnapshot {
    uint64_t generation = 0;                  // the request it answers
    std::shared_ptr<const Image> picture;     // layer 0; null: the preview is empty
    std::shared_ptr<const Image> watermark;   // layer 1; null: no watermark
    PreviewRect watermarkRect;                // layer 1 on the picture, at its display size
    int watermarkTransparency = 255;          // cap on the watermark's alpha
    PreviewRect outputBox;                    // layer 2
    bool shadeOutside = false;                // the outside of the box is shown dimmed
    double scaleRatio = -1;
    int layerCount = 1;
    std::string error;                        // why the selected file shows nothing
};

/// The part of a pw x ph picture that a fixed-size resize with the cut keeps:
/// the largest centred rectangle of the output's aspect ratio; the whole
/// picture for every other resize setting. 0 x 0 when a side is 0.
PreviewRect outputBoxFor(const ConvertSettings& settings, int pw, int ph);

class PreviewModel {
public:
    /// Undo states the preview keeps: enough for keying, brightness and contrast.
    static constexpr int kUndoLimit = 4;

    PreviewModel();
    PreviewModel(const PreviewModel&) = delete;
    PreviewModel& operator=(const PreviewModel&) = delete;

    /// Shows the file at `path` as `mode` asks: nothing for `none` or a
    /// missing file; the picture as read for `source`; for `effect` the
    /// keying, colour mode and rotation, the watermark, the output box, the
    /// frame and the tone. A JPEG is read reduced to the largest 1/2, 1/4 or
    /// 1/8 that keeps both sides at least `areaWidth` x `areaHeight`; any
    /// other picture that large is halved as often. False when nothing is
    /// shown; error() says why when the file could not be read. Setting
    /// `cancel` stops the work (the preview is then empty).
    bool previewFile(const std::string& path, PreviewMode mode, const ConvertSettings& settings,
                     const PreviewSources& sources, int areaWidth, int areaHeight,
                     const std::atomic<bool>* cancel = nullptr);
    /// Reduces a shown picture to one background pixel: the empty preview.
    void clearPreview();
    /// The blank watermark layer.
    void clearWatermark();
    /// Effect mode: sets the output box from the resize settings and places
    /// the watermark again.
    void placeOutputBox(const ConvertSettings& settings);
    /// Effect mode: brightness and contrast again, starting from the picture
    /// as it was before the last refresh changed it.
    void refreshTone(const ConvertSettings& settings);
    /// Effect mode: reads the watermark into layer 1 and places it; a watermark
    /// switched off or missing clears the layer.
    void reloadWatermark(const ConvertSettings& settings, const PreviewSources& sources);
    /// Effect mode: sizes and places the watermark already read, without reading it again.
    void placeWatermark(const ConvertSettings& settings);

    const LayeredPicture& picture() const { return m_picture; }
    /// Width of the shown picture over the width the file records; -1 before a
    /// picture was read or when the file records none.
    double scaleRatio() const { return m_ratio; }
    /// A picture at least 2 pixels wide or high is shown.
    bool holdsPicture() const;
    PreviewMode mode() const { return m_mode; }
    PreviewRect outputBox() const { return m_box; }
    /// The box is the current layer and leaves part of the picture out.
    bool shadesOutside() const;
    bool showsWatermark() const { return m_watermarkShown; }
    const std::string& error() const { return m_error; }
    /// A copy of what is shown; the watermark's picture is copied once per read.
    PreviewSnapshot snapshot() const;

private:
    bool readFile(const std::string& path, int areaWidth, int areaHeight, const std::atomic<bool>* cancel);
    void reduceToward(int areaWidth, int areaHeight);
    void prepareOverlayLayers();
    void mergeFrame(const std::string& framePath);

    LayeredPicture m_picture;
    ImageFile m_file;
    double m_ratio = -1;
    PreviewMode m_mode = PreviewMode::source;
    PreviewRect m_box;
    bool m_watermarkShown = false;
    int m_watermarkWidth = 0;    // as the reader reported it
    int m_watermarkHeight = 0;
    std::shared_ptr<const Image> m_watermarkCopy;
    Image m_thinOriginal;   // the tone's starting point when the undo list keeps none
    std::string m_error;
};

}  // namespace brimvale::gui
