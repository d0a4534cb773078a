#pragma once
// Pixel operations on one picture: each adapts the pixel format first and can
// record an undo state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "image/row_sink.h"

namespace brimvale {

class LayeredPicture;

enum class ResampleFilter : uint8_t {
    none = 0, triangle, hermite, bell, bspline, lanczos3, mitchell,
    nearest, linear, fastLinear, bilinear, bicubic, projectBlackOnWhite, projectWhiteOnBlack,
};

enum class UndoSource { unknown, image, selection, object, layer, fullLayer, objectsAndLayers };

/// Percentage callback (0..100), called only when the value changes.
using ProgressFn = std::function<void(int percent)>;

class ImageOps {
public:
    /// Not attached to a picture holder: autoUndoEnabled off.
    ImageOps() = default;
    /// Attached to `bitmap` (not owned); `recordUndo` turns autoUndoEnabled on
    /// (a layered picture's operations record undo states).
    explicit ImageOps(Image* bitmap, bool recordUndo = false);
    ~ImageOps();
    ImageOps(const ImageOps&) = delete;
    ImageOps& operator=(const ImageOps&) = delete;

    void attach(Image* bitmap) { m_bitmap = bitmap; }
    /// Works on the holder's current layer; undo states record the layer index.
    void attachHolder(LayeredPicture* holder) { m_holder = holder; }
    /// The picture operations act on (the holder's current layer when attached).
    Image* bitmap() const;

    bool autoConvertFormat = true;
    bool autoUndoEnabled = false;
    int undoLimit = 1;
    Color fillColor = kWhite;   // platform colour of new areas
    ProgressFn onProgress;
    /// Worker threads of the horizontal resampling pass; 0 = physical cores.
    int threadCount = 0;

    // ---- resampling and canvas ----
    /// -1 on a side keeps the aspect, 0 keeps that side; other negatives are
    /// taken as their absolute value. Any pixel format.
    void resample(int newWidth, int newHeight, ResampleFilter filter);
    /// The same into `dest` (the picture is left as it was).
    void resampleTo(Image& dest, int newWidth, int newHeight, ResampleFilter filter);
    /// Alignments: 0 left/top, 1 centre, 2 right/bottom; `alphaFill` for new alpha area.
    void resizeCanvas(int newWidth, int newHeight, int hAlign, int vAlign, int alphaFill);

    // ---- colour depth ----
    void toBlackWhiteOrdered();
    /// Threshold black and white: t = -1 automatic (average grey), -2 maximum entropy.
    void toBlackWhiteThreshold(int threshold = -1);
    void toGrey();
    /// At most `colours` colours from the quantizer's palette; for two
    /// colours, black and white by threshold when `thresholdForTwo`, else by ordered dither.
    void reduceColours(int colours, bool thresholdForTwo);
    void toTrueColour();

    // ---- tone, rotation, keying ----
    void adjustBrightness(int dr, int dg, int db);
    void adjustContrast(double amount);
    /// Counter-clockwise degrees; background -1 = Background.
    void rotate(double angle, bool antialias = false, int antialiasMode = 0, int64_t background = -1);
    /// Colours packed red * 65536 + green * 256 + blue; bounds inclusive.
    void setTransparentColors(uint32_t lower, uint32_t upper, int alpha);
    /// Fills the picture with Background.
    void clear();

    // ---- undo ----
    /// Saves a copy of the picture (temp-file store) unless it is smaller than 2 x 2
    /// or undoLimit is 0; drops the oldest states beyond undoLimit.
    void saveUndo(const std::string& caption, UndoSource source = UndoSource::image);
    /// Restores state `index` (0 = newest); the state stays in the list. With
    /// `redo` the current picture is first saved in the redo list.
    void undo(int index = 0, bool redo = false);
    int undoCount() const { return int(m_undo.size()); }
    int redoCount() const { return int(m_redo.size()); }
    std::string undoCaption(int index) const;
    UndoSource undoSourceAt(int index) const;
    void undoDrop();
    void clearUndo();

    /// Worker threads the horizontal pass uses for `source`.
    int resampleThreads(const Image& source) const;

private:
    /// Format adaptation: true when the picture may be processed (already in
    /// `accepted`, or converted to the preferred accepted format).
    bool adapt(FormatSet accepted);
    void autoUndo(const std::string& caption);
    /// Saves the undo state (with autoUndoEnabled on), then adapts the format: false
    /// when the operation cannot run on this picture.
    bool startOperation(const std::string& caption, FormatSet accepted);
    void progress(int percent);

    struct UndoState {
        Image picture;   // held in a temp-file store, with its alpha
        UndoSource source = UndoSource::image;
        int layer = -1;       // layer of the holder, -1 when not attached to one
        std::string caption;
    };
    Image* m_bitmap = nullptr;
    LayeredPicture* m_holder = nullptr;
    std::vector<std::unique_ptr<UndoState>> m_undo;   // oldest first
    std::vector<std::unique_ptr<UndoState>> m_redo;
    int m_lastProgress = -1;

    friend class ProgressReporter;
};

/// Resamples `source` into `dest` (allocated here); the picture-level entry
/// behind resample/resampleTo. `threads` for the PixelFormat::rgb24 horizontal pass.
void resampleInto(const Image& source, Image& dest, int newWidth, int newHeight,
                  ResampleFilter filter, int threads, const ProgressFn& progress = {});

/// The requested size (resampleInto's newWidth and newHeight) for a source of
/// the given size.
using ResampleRequest = std::function<std::pair<int, int>(int width, int height)>;

/// A row sink that resamples the rows it is given into `dest`, byte for byte as
/// resampleInto(source, dest, ..., filter, 1) would, while only a few source
/// rows are ever held. It declines (begin() is false) what that path would
/// not run as two filter passes: formats other than PixelFormat::rgb24 and
/// grey8, filters other than the kernel ones, an unchanged size, and
/// shrinks past the filters' reach.
std::unique_ptr<RowSink> makeResamplingSink(Image& dest, ResampleRequest request, ResampleFilter filter);

/// A row sink that turns the rows it is given by `angle` (90 counter-clockwise,
/// -90 or 180) into `dest`, as ImageOps::rotate would, writing the turned
/// picture as the rows arrive. Declines formats other than PixelFormat::rgb24
/// and grey8, and other angles.
std::unique_ptr<RowSink> makeTurningSink(Image& dest, int angle);

/// Canvas resize of `bmp` (and its alpha channel) with background `bg`.
void imageResize(Image& bmp, int newWidth, int newHeight, int hAlign, int vAlign,
                 int alphaFill, Color bg);

/// Rotation of `bmp` (and its alpha channel) with background `bg`.
void rotatePicture(Image& bmp, double angle, Color bg);

}  // namespace brimvale
