#include "gui/preview_model.h"

#include <algorithm>

#include "convert/batch_engine.h"
#include "convert/format_options.h"
#include "convert/metadata_step.h"
#include "convert/pipeline_steps.h"
#include "formats/registry.h"
#include "platform/app_paths.h"
#include "watermark/frame.h"
#include "watermark/image_watermark.h"

namespace brimvale::gui {

namespace {

// n / d rounded to the nearest integer, halves to even (n >= 0, d > 0).
int64_t roundedQuotient(int64_t n, int64_t d)
{
    int64_t q = n / d;
    const int64_t twice = 2 * (n % d);
    if (twice > d || (twice == d && (q & 1)))
        ++q;
    return q;
}

// The empty preview: one pixel of the background colour.
void emptyLayer(Layer& layer, Color background)
{
    if (layer.bitmap.allocate(1, 1, PixelFormat::rgb24))
        layer.bitmap.fill(double(background));
    layer.bitmap.removeAlpha(false);
    layer.displayWidth = layer.displayHeight = 0;
    layer.posX = layer.posY = 0;
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// A fully transparent layer covering a w x h picture; one pixel shown at that size.
void transparentCover(Layer& layer, int w, int h, Color background)
{
    emptyLayer(layer, background);
    layer.bitmap.alphaChannel().fill(0);
    layer.bitmap.alphaChannel().setFull(false);
    layer.displayWidth = std::max(w, 1);
    layer.displayHeight = std::max(h, 1);
}

// The watermark is shown when it is switched on and there is something to show.
bool watermarkAvailable(const ConvertSettings& s, const PreviewSources& sources)
{
    if (!s.watermark)
        return false;
    if (s.watermarkKind == 0)
        return !s.watermarkFile.empty() && platform::fileExists(s.watermarkFile);
    return s.watermarkKind == 1 && sources.textWatermarkHasWords;
}

}  // namespace

PreviewRect outputBoxFor(const ConvertSettings& s, int pw, int ph)
{
    if (!s.resize || s.resizeMode == ResizeMode::scale || !s.resizeCut)
        return {0, 0, pw, ph};
    const int64_t w = s.width, h = s.height;
    if (pw <= 0 || ph <= 0 || w <= 0 || h <= 0)
        return {};
    // ph / H > pw / W, compared exactly.
    if (int64_t(ph) * w > int64_t(pw) * h) {
        const int boxHeight = int(roundedQuotient(h * pw, w));
        return {0, (ph - boxHeight) / 2, pw, boxHeight};
    }
    const int boxWidth = int(roundedQuotient(w * ph, h));
    return {(pw - boxWidth) / 2, 0, boxWidth, ph};
}

PreviewModel::PreviewModel()
{
    m_picture.proc().undoLimit = kUndoLimit;
    emptyLayer(m_picture.layer(0), m_picture.background);
}

bool PreviewModel::holdsPicture() const
{
    const Image& bmp = m_picture.layer(0).bitmap;
    return bmp.width() >= 2 || bmp.height() >= 2;
}

bool PreviewModel::shadesOutside() const
{
    if (m_picture.layerCount() < 3 || m_picture.currentLayer() != 2 || !holdsPicture())
        return false;
    const Image& bmp = m_picture.layer(0).bitmap;
    return !(m_box == PreviewRect{0, 0, bmp.width(), bmp.height()});
}

void PreviewModel::clearPreview()
{
    if (!holdsPicture())
        return;
    m_picture.setCurrentLayer(0);
    emptyLayer(m_picture.layer(0), m_picture.background);
}

void PreviewModel::clearWatermark()
{
    m_watermarkShown = false;
    m_watermarkCopy.reset();
    if (m_picture.layerCount() >= 3)
        clearPreviewWatermark(m_picture.layer(1));
}

bool PreviewModel::previewFile(const std::string& path, PreviewMode mode, const ConvertSettings& s,
                               const PreviewSources& sources, int areaWidth, int areaHeight,
                               const std::atomic<bool>* cancel)
{
    m_error.clear();
    m_thinOriginal.clear();
    clearPreview();
    clearWatermark();
    m_picture.setCurrentLayer(0);
    m_picture.proc().clearUndo();
    m_mode = mode;
    if (mode == PreviewMode::none || !platform::fileExists(path))
        return false;
    if (!readFile(path, areaWidth, areaHeight, cancel)) {
        emptyLayer(m_picture.layer(0), m_picture.background);
        return false;
    }
    // Upright as the conversion makes it; the reduction above scaled both sides alike.
    if (s.autoOrient)
        turnUprightAsRead(m_picture.layer(0).bitmap, path, m_file.params());
    if (mode == PreviewMode::source) {
        prepareOverlayLayers();
        return true;
    }

    {
        Image& bmp = m_picture.layer(0).bitmap;
        ImageOps& proc = m_picture.proc();
        // Keying first, as the batch keys the picture as read, and the key
        // colour turned grey as there: the colour reduction that follows sees
        // the same pixels.
        if (showsIconTransparency(s.format) && s.iconTransparent)
            greyKeyPixels(bmp, keyTransparentColour(proc, bmp, s.transparencyTolerance));
        // True colour and 32-bit change nothing that shows.
        if (s.colourMode >= 0 && s.colourMode < kColourTrue) {
            bool flattenAllowed = true;
            convertColourMode(proc, bmp, s.colourMode, FileType::unknown, flattenAllowed);
        }
        rotateAsSet(proc, s);
        proc.clearUndo();
    }
    if (cancelled(cancel)) {
        clearPreview();
        return false;
    }
    // Sized after the rotation, which may have turned the picture.
    prepareOverlayLayers();
    if (watermarkAvailable(s, sources))
        reloadWatermark(s, sources);
    placeOutputBox(s);
    if (s.frame)
        mergeFrame(sources.framePath);
    refreshTone(s);
    return true;
}

bool PreviewModel::readFile(const std::string& path, int areaWidth, int areaHeight, const std::atomic<bool>* cancel)
{
    m_ratio = -1;
    m_file.attachBitmap(&m_picture.layer(0).bitmap);
    m_file.setImageIndex(0);
    CodecParams& p = m_file.params();
    p.jpegScale = 1;
    p.rawHalfSize = false;
    m_file.readImageParams(path);
    int recordedWidth = p.fileType != FileType::unknown ? p.width : 0;
    const int type = fileTypeFromExtension(bareExtension(path));
    if (type == FileType::ico) {
        const int best = bestIconIndex(path, p);
        m_file.setImageIndex(best);
        recordedWidth = p.icoSizes[size_t(best)][0];
    } else if (type == FileType::jpeg || type == FileType::cameraRaw) {
        // Asked for the area's size, the JPEG reader picks its reduction.
        p.width = areaWidth;
        p.height = areaHeight;
        p.jpegScale = 0;
        p.rawHalfSize = true;
    }
    if (cancel)
        m_file.onProgress = [this, cancel](int) {
            if (cancelled(cancel))
                m_file.aborting = true;
        };
    try {
        m_file.loadImage(path);
    } catch (const std::exception& e) {
        m_error = e.what();
        m_file.aborting = true;
    }
    m_file.onProgress = nullptr;
    p.jpegScale = 1;
    p.rawHalfSize = false;
    if (cancelled(cancel))
        return false;
    const Image& bmp = m_picture.layer(0).bitmap;
    if (m_file.aborting || bmp.empty()) {
        if (m_error.empty())
            m_error = !m_file.status().reason.empty() ? m_file.status().reason : "the file holds no picture";
        return false;
    }
    reduceToward(areaWidth, areaHeight);
    // A picture halved here counts like a reduced JPEG read.
    m_ratio = recordedWidth >= 1 ? double(bmp.width()) / recordedWidth : -1;
    return true;
}

void PreviewModel::reduceToward(int areaWidth, int areaHeight)
{
    Image& bmp = m_picture.layer(0).bitmap;
    if (areaWidth < 1 || areaHeight < 1)
        return;
    int n = 0;
    while (n < 16 && (bmp.width() >> (n + 1)) >= areaWidth && (bmp.height() >> (n + 1)) >= areaHeight)
        ++n;
    if (n == 0)
        return;
    Image reduced;
    resampleInto(bmp, reduced, bmp.width() >> n, bmp.height() >> n, ResampleFilter::fastLinear,
                 m_picture.proc().resampleThreads(bmp));
    if (!reduced.empty())
        bmp.moveFrom(reduced);   // no memory for the copy: the picture stays as read
}

void PreviewModel::prepareOverlayLayers()
{
    const Image& bmp = m_picture.layer(0).bitmap;
    while (m_picture.layerCount() < 3)
        m_picture.addLayer();
    if (!m_watermarkShown)
        clearPreviewWatermark(m_picture.layer(1));
    Layer& box = m_picture.layer(2);
    transparentCover(box, bmp.width(), bmp.height(), m_picture.background);
    m_box = {0, 0, bmp.width(), bmp.height()};
    m_picture.setCurrentLayer(0);
}

void PreviewModel::placeOutputBox(const ConvertSettings& s)
{
    if (m_mode != PreviewMode::effect || !holdsPicture() || m_picture.layerCount() < 3)
        return;
    const Image& bmp = m_picture.layer(0).bitmap;
    m_box = outputBoxFor(s, bmp.width(), bmp.height());
    Layer& box = m_picture.layer(2);
    box.posX = m_box.x;
    box.posY = m_box.y;
    // A display size of 0 would mean the bitmap's own; an empty box keeps 1.
    box.displayWidth = std::max(m_box.width, 1);
    box.displayHeight = std::max(m_box.height, 1);
    if (s.watermark)
        placeWatermark(s);
}

void PreviewModel::refreshTone(const ConvertSettings& s)
{
    if (m_mode != PreviewMode::effect || !holdsPicture())
        return;
    m_picture.setCurrentLayer(0);
    ImageOps& proc = m_picture.proc();
    Image& bmp = m_picture.layer(0).bitmap;
    if (bmp.width() < 2 || bmp.height() < 2) {
        // The undo list keeps nothing of a picture one pixel wide or high: its
        // untouched copy is kept here, so the tone never piles up.
        if (m_thinOriginal.empty())
            m_thinOriginal.assign(bmp);
        else
            bmp.assign(m_thinOriginal);
    } else if (proc.undoCount() > 0) {
        // The oldest state is the picture before the previous refresh's first change.
        proc.undo(proc.undoCount() - 1);
    }
    proc.clearUndo();
    adjustToneAsSet(proc, s);
    if (m_picture.layerCount() > 2)
        m_picture.setCurrentLayer(2);
}

void PreviewModel::reloadWatermark(const ConvertSettings& s, const PreviewSources& sources)
{
    if (m_mode != PreviewMode::effect || !holdsPicture() || m_picture.layerCount() < 3)
        return;
    clearWatermark();
    Layer& layer = m_picture.layer(1);
    if (!watermarkAvailable(s, sources) ||
        !loadPreviewWatermark(layer, s, m_watermarkWidth, m_watermarkHeight))
        return;
    m_watermarkShown = true;
    auto copy = std::make_shared<Image>();
    copy->assign(layer.bitmap);
    m_watermarkCopy = std::move(copy);
    placeWatermark(s);
}

void PreviewModel::placeWatermark(const ConvertSettings& s)
{
    if (m_mode != PreviewMode::effect || !holdsPicture() || !m_watermarkShown || !s.watermark)
        return;
    placePreviewWatermark(m_picture, s, m_ratio, m_watermarkWidth, m_watermarkHeight);
}

void PreviewModel::mergeFrame(const std::string& framePath)
{
    if (framePath.empty() || !platform::fileExists(framePath) || m_box.width < 1 || m_box.height < 1)
        return;
    Image frame;
    if (!readWatermarkPicture(framePath, frame))
        return;
    // The frame code stretches a frame over layer 0 of a picture: a stand-in
    // of the box's size gives the stretched frame with its alpha from red.
    LayeredPicture standIn;
    if (!standIn.layer(0).bitmap.allocate(m_box.width, m_box.height, PixelFormat::bw1))
        return;
    composeFrame(standIn, frame, false);
    if (standIn.layerCount() < 2)
        return;
    const Image& bmp = m_picture.layer(0).bitmap;
    const int index = m_picture.addLayer();
    Layer& layer = m_picture.layer(index);
    layer.takeFrom(standIn.layer(1));
    layer.posX = (bmp.width() - m_box.width) / 2;
    layer.posY = (bmp.height() - m_box.height) / 2;
    const int count = m_picture.layerCount();
    m_picture.mergeLayers(0, index, true);
    if (m_picture.layerCount() == count)
        m_picture.removeLayer(index);   // no memory for the merge: the picture stays as it was
    m_picture.setCurrentLayer(0);
}

PreviewSnapshot PreviewModel::snapshot() const
{
    PreviewSnapshot snap;
    snap.scaleRatio = m_ratio;
    snap.layerCount = m_picture.layerCount();
    snap.error = m_error;
    if (!holdsPicture())
        return snap;
    auto picture = std::make_shared<Image>();
    picture->assign(m_picture.layer(0).bitmap);
    snap.picture = std::move(picture);
    if (m_watermarkShown && m_picture.layerCount() >= 2) {
        const Layer& layer = m_picture.layer(1);
        snap.watermark = m_watermarkCopy;
        snap.watermarkRect = {layer.posX, layer.posY, layer.effectiveWidth(), layer.effectiveHeight()};
        snap.watermarkTransparency = layer.transparency;
    }
    snap.outputBox = m_box;
    snap.shadeOutside = shadesOutside();
    return snap;
}

}  // namespace brimvale::gui
