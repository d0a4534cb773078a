#pragma once
// The processing component: every pixel operation of the pipeline on one
// container, each adapting the pixel format first, with an undo list.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/pic_bitmap.h"

namespace brimvale {

class LayeredPicture;

enum TResampleFilter : uint8_t {
    rfNone = 0, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell,
    rfNearest, rfLinear, rfFastLinear, rfBilinear, rfBicubic, rfProjectBW, rfProjectWB,
};

enum TPicUndoSource { puUnknown, puImage, puSelection, puObject, puLayer, puFullLayer, puObjectsAndLayers };

/// Percentage callback (0..100), called only when the value changes.
using ProgressFn = std::function<void(int percent)>;

class TPicProc {
public:
    /// A component on its own: AutoUndo off.
    TPicProc() = default;
    /// Attached to `bitmap` (not owned). Components of a picture holder pass
    /// `ownedByWindow`, which turns AutoUndo on.
    explicit TPicProc(TPicBitmap* bitmap, bool ownedByWindow = false);
    ~TPicProc();
    TPicProc(const TPicProc&) = delete;
    TPicProc& operator=(const TPicProc&) = delete;

    void attach(TPicBitmap* bitmap) { m_bitmap = bitmap; }
    /// Works on the holder's current layer; undo states record the layer index.
    void attachHolder(LayeredPicture* holder) { m_holder = holder; }
    /// The picture operations act on (the holder's current layer when attached).
    TPicBitmap* bitmap() const;

    bool AutoConvertFormat = true;
    bool AutoUndo = false;
    int UndoLimit = 1;
    TColor Background = kWhite;   // platform colour of new areas
    ProgressFn OnProgress;
    /// Worker threads of the horizontal resampling pass; 0 = physical cores.
    int ThreadCount = 0;

    // ---- resampling and canvas ----
    /// -1 on a side keeps the aspect, 0 keeps that side; other negatives are
    /// taken as their absolute value. Any pixel format.
    void Resample(int newWidth, int newHeight, TResampleFilter filter);
    /// The same into `dest` (the picture is left as it was).
    void ResampleTo(TPicBitmap& dest, int newWidth, int newHeight, TResampleFilter filter);
    /// Alignments: 0 left/top, 1 centre, 2 right/bottom; `alphaFill` for new alpha area.
    void ImageResize(int newWidth, int newHeight, int hAlign, int vAlign, int alphaFill);

    // ---- colour depth ----
    void ConvertToBWOrdered();
    /// Threshold black and white: t = -1 automatic (average grey), -2 maximum entropy.
    void ConvertToBWThreshold(int threshold = -1);
    void ConvertToGray();
    void ConvertTo(int colours, bool dither);
    void ConvertTo24Bit();

    // ---- tone, rotation, keying ----
    void IntensityRGBall(int dr, int dg, int db);
    void Contrast(double amount);
    /// Counter-clockwise degrees; background -1 = Background.
    void Rotate(double angle, bool antialias = false, int antialiasMode = 0, int64_t background = -1);
    /// Colours packed red * 65536 + green * 256 + blue; bounds inclusive.
    void SetTransparentColors(uint32_t lower, uint32_t upper, int alpha);
    /// Fills the picture with Background.
    void Clear();

    // ---- undo ----
    /// Saves a copy of the picture (temp-file store) unless it is smaller than 2 x 2
    /// or UndoLimit is 0; drops the oldest states beyond UndoLimit.
    void SaveUndo(const std::string& caption, TPicUndoSource source = puImage);
    /// Restores state `index` (0 = newest); the state stays in the list. With
    /// `redo` the current picture is first saved in the redo list.
    void Undo(int index = 0, bool redo = false);
    int UndoCount() const { return int(m_undo.size()); }
    int RedoCount() const { return int(m_redo.size()); }
    std::string UndoCaption(int index) const;
    TPicUndoSource UndoSourceAt(int index) const;
    void UndoDrop();
    void ClearUndo();

    /// Worker threads the horizontal pass uses for `source`.
    int resampleThreads(const TPicBitmap& source) const;

private:
    /// Format adaptation: true when the picture may be processed (already in
    /// `accepted`, or converted to the preferred accepted format).
    bool adapt(FormatSet accepted);
    void autoUndo(const std::string& caption);
    /// Saves the undo state (with AutoUndo on), then adapts the format: false
    /// when the operation cannot run on this picture.
    bool startOperation(const std::string& caption, FormatSet accepted);
    void progress(int percent);

    struct UndoState {
        TPicBitmap picture;   // held in a temp-file store, with its alpha
        TPicUndoSource source = puImage;
        int layer = -1;       // layer of the holder, -1 when not attached to one
        std::string caption;
    };
    TPicBitmap* m_bitmap = nullptr;
    LayeredPicture* m_holder = nullptr;
    std::vector<std::unique_ptr<UndoState>> m_undo;   // oldest first
    std::vector<std::unique_ptr<UndoState>> m_redo;
    int m_lastProgress = -1;

    friend class ProgressReporter;
};

/// Resamples `source` into `dest` (allocated here); the picture-level entry
/// behind Resample/ResampleTo. `threads` for the px24RGB horizontal pass.
void resampleInto(const TPicBitmap& source, TPicBitmap& dest, int newWidth, int newHeight,
                  TResampleFilter filter, int threads, const ProgressFn& progress = {});

/// Canvas resize of `bmp` (and its alpha channel) with background `bg`.
void imageResize(TPicBitmap& bmp, int newWidth, int newHeight, int hAlign, int vAlign,
                 int alphaFill, TColor bg);

/// Rotation of `bmp` (and its alpha channel) with background `bg`.
void rotatePicture(TPicBitmap& bmp, double angle, TColor bg);

}  // namespace brimvale
