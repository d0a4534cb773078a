/*
 * Lays image watermarks onto a layered picture: the picture is read and converted to a layer
 * format, scaled by a percentage, anchored at one of nine positions and capped in opacity. With
 * merging, the layer is cut to the part on the picture by point sampling and blended into layer 0;
 * otherwise it stays as its own layer. The preview path reads the watermark into layer 1 with
 * loadPreviewWatermark and then sizes and places it with placePreviewWatermark, turning output
 * pixels into preview pixels through previewOutputRatio.
 */
#include "watermark/image_watermark.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "formats/image_file.h"
#include "platform/app_paths.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

// Saturates rather than wraps, so far-off positions end at the int limits.
int clampToInt(int64_t v)
{
    return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// s * size / 100, halves to even; at least 1, since a display size of 0 would
// mean the bitmap's own size.
int scaledSide(int scale, int size)
{
    // A negative scale counts as 0, which the final clamp turns into 1. Example: scale 50, size
    // 101 gives 5050, so q 50 with remainder 50 and q even stays 50; size 103 gives 5150, q 51
    // odd, rounds up to 52.
    const int64_t n = int64_t(std::max(scale, 0)) * size;
    int64_t q = n / 100;
    const int64_t rem = n % 100;
    if (rem > 50 || (rem == 50 && (q & 1)))
        ++q;
    return int(std::clamp<int64_t>(q, 1, INT32_MAX));
}

// The part (sx, sy, w, h) of `src` drawn at effW x effH, point sampled with
// the mapping the merge uses for a layer shown at another size.
bool sampledPart(const Image& src, int effW, int effH, int sx, int sy, int w, int h, Image& out)
{
    const Image* rgb = &src;
    Image copy;
    // Works on an rgb24 copy when the layer is another format; a failed conversion gives false.
    if (src.pixelFormat() != PixelFormat::rgb24) {
        copy.assign(src);
        copy.setPixelFormat(PixelFormat::rgb24);
        if (copy.pixelFormat() != PixelFormat::rgb24)
            return false;
        rgb = &copy;
    }
    const int w0 = rgb->width(), h0 = rgb->height();
    // Double ratios, extended products: the same picks as the point sampling
    // of the merge.
    const long double rx = double(static_cast<long double>(w0) / effW);
    // Source pixels per drawn pixel: a 200-wide bitmap drawn at 100 gives rx 2, so drawn column sx
    // + i reads source column 2 * (sx + i), clamped to the bitmap.
    const long double ry = double(static_cast<long double>(h0) / effH);
    std::vector<int> xs(static_cast<size_t>(w));
    for (int i = 0; i < w; ++i)
        xs[size_t(i)] = std::clamp(int(rx * (sx + i)), 0, w0 - 1);
    auto sourceRow = [&](int j) { return std::clamp(int(ry * (sy + j)), 0, h0 - 1); };

    // The part is always rgb24, whatever format the layer bitmap had.
    if (!out.allocate(w, h, PixelFormat::rgb24))
        return false;
    for (int j = 0; j < h; ++j) {
        const uint8_t* s = rgb->row(sourceRow(j));
        uint8_t* d = out.row(j);
        for (int i = 0; i < w; ++i)
            std::memcpy(d + 3 * size_t(i), s + 3 * size_t(xs[size_t(i)]), 3);
    }
    // The alpha plane uses the same row and column picks as the colours, and the part keeps the
    // source's full-alpha flag.
    if (const Image* a = rgb->alphaIfAny(); a && !a->empty()) {
        Image& outAlpha = out.alphaChannel();
        if (outAlpha.empty())
            return false;
        for (int j = 0; j < h; ++j) {
            const uint8_t* s = a->row(sourceRow(j));
            uint8_t* d = outAlpha.row(j);
            for (int i = 0; i < w; ++i)
                d[i] = s[xs[size_t(i)]];
        }
        outAlpha.setFull(a->full());
    }
    return true;
}

// The merge takes PixelFormat::rgb24 and PixelFormat::bw1 layers; readers may give any format.
bool toLayerFormat(Image& bmp)
{
    // rgb24 and bw1 are kept as they are; any other format is converted to rgb24, and false means
    // the conversion did not take.
    if (bmp.pixelFormat() != PixelFormat::rgb24 && bmp.pixelFormat() != PixelFormat::bw1)
        bmp.setPixelFormat(PixelFormat::rgb24);
    return bmp.pixelFormat() == PixelFormat::rgb24 || bmp.pixelFormat() == PixelFormat::bw1;
}

}  // namespace

int selectedWatermarkPosition(const ConvertSettings& s)
{
    // Any value outside 1..9 counts as no position.
    return s.watermarkPosition >= 1 && s.watermarkPosition <= 9 ? s.watermarkPosition : -1;
}

WatermarkPlacement watermarkPlacementOf(const ConvertSettings& s)
{
    WatermarkPlacement p;
    p.position = selectedWatermarkPosition(s);
    p.marginX = s.watermarkMarginX;
    p.marginY = s.watermarkMarginY;
    p.scale = s.watermarkScale;
    // Transparency is clamped into a byte; margins and scale are copied unchecked.
    p.transparency = std::clamp(s.watermarkTransparency, 0, 255);
    return p;
}

void placeWatermarkLayer(Layer& layer, const Layer& pictureLayer, const Layer& baseLayer, int position,
                         int marginH, int marginV)
{
    if (position < 1 || position > 9)
        return;
    const int64_t w = layer.effectiveWidth(), h = layer.effectiveHeight();
    const int64_t pw = pictureLayer.effectiveWidth(), ph = pictureLayer.effectiveHeight();
    const int64_t bw = baseLayer.effectiveWidth(), bh = baseLayer.effectiveHeight();
    const int64_t bx = baseLayer.posX, by = baseLayer.posY;
    // Position 6, for example, gives column 2 and row 1: measured from the right edge of the base
    // and centred vertically on the picture.
    const int column = (position - 1) % 3, row = (position - 1) / 3;
    // Division truncates toward zero, also for a watermark larger than the picture.
    const int64_t x = column == 0 ? bx + marginH : column == 1 ? (pw - w) / 2 : bx + bw - marginH - w;
    const int64_t y = row == 0 ? by + marginV : row == 1 ? (ph - h) / 2 : by + bh - marginV - h;
    layer.posX = clampToInt(x);
    layer.posY = clampToInt(y);
}

bool clipLayerToPicture(Layer& layer, int width, int height)
{
    const int64_t x = layer.posX, y = layer.posY;
    const int64_t w = layer.effectiveWidth(), h = layer.effectiveHeight();
    // A layer wholly inside keeps its bitmap, display size and position.
    if (x >= 0 && y >= 0 && x + w <= width && y + h <= height)
        return true;
    // The intersection of the layer's composited rectangle with the picture: a layer at x -50, 200
    // wide, on a 100-wide picture keeps x 0..100, taken from 50 pixels into the layer.
    const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(x + w, width), bottom = std::min<int64_t>(y + h, height);
    if (right <= left || bottom <= top || layer.bitmap.empty())
        return false;
    // The kept part lies where the layer meets the picture: the left part for a
    // layer sticking out on the right, the middle for one wider on both sides.
    Image part;
    if (!sampledPart(layer.bitmap, int(w), int(h), int(left - x), int(top - y), int(right - left),
                     int(bottom - top), part))
        return false;
    layer.bitmap.moveFrom(part);
    // Display size 0 means the bitmap's own size, which now equals the clipped part.
    layer.displayWidth = 0;
    layer.displayHeight = 0;
    layer.posX = int(left);
    layer.posY = int(top);
    return true;
}

void mergeWatermarkLayer(LayeredPicture& work, int index)
{
    // Layer 0 is the picture itself, so index 0 and indices out of range are ignored.
    if (index <= 0 || index >= work.layerCount())
        return;
    const Layer& base = work.layer(0);
    // The merge is judged by the layer count: if it did not drop, the layer was not merged and is
    // removed instead.
    const int count = work.layerCount();
    if (clipLayerToPicture(work.layer(index), base.effectiveWidth(), base.effectiveHeight()))
        work.mergeLayers(0, index, true);
    // Wholly outside, or no memory for the merge: the picture stays as it was.
    if (work.layerCount() == count)
        work.removeLayer(index);
    work.setCurrentLayer(0);
}

bool isRenderedWatermarkFile(const std::string& fileName)
{
    // Compared as plain strings, so only these exact path spellings count as the rendered box.
    if (fileName == platform::settingsFilePath(kRenderedWatermarkFile))
        return true;
    for (const std::string& folder : platform::assetFolders())
        if (fileName == folder + std::string(kRenderedWatermarkFile))
            return true;
    return false;
}

bool readWatermarkPicture(const std::string& fileName, Image& picture, CodecParams* params)
{
    ImageFile io;
    io.attachBitmap(&picture);
    try {
        // The rendered box is read as PNG from a stream, whatever its extension says.
        if (isRenderedWatermarkFile(fileName)) {
            FileInStream in(fileName);
            if (!in.isOpen())
                throw std::runtime_error("cannot open " + fileName);
            io.loadFromStream(in, FileType::png);
        } else {
            io.loadImage(fileName);
        }
    } catch (const std::exception&) {
        // Every exception is turned into the reader's abort flag, so failures share the one path
        // below.
        io.aborting = true;
    }
    // Parameters are handed back even when the read failed.
    if (params)
        *params = io.params();
    if (io.aborting || picture.empty()) {
        picture.clear();
        return false;
    }
    return true;
}

void composeImageWatermark(LayeredPicture& work, const Image& watermark, bool merge,
                         const WatermarkPlacement& placement)
{
    if (watermark.empty() || work.layer(0).bitmap.empty())
        return;
    const int index = work.addLayer();
    Layer& layer = work.layer(index);
    layer.bitmap.assign(watermark);
    if (layer.bitmap.empty() || !toLayerFormat(layer.bitmap)) {
        work.removeLayer(index);
        work.setCurrentLayer(0);
        return;
    }
    layer.displayWidth = scaledSide(placement.scale, layer.bitmap.width());
    layer.displayHeight = scaledSide(placement.scale, layer.bitmap.height());
    // Layer 0 serves as both picture and base, so margins are measured from the picture's own
    // edges.
    placeWatermarkLayer(layer, work.layer(0), work.layer(0), placement.position, placement.marginX,
                        placement.marginY);
    layer.transparency = uint8_t(std::clamp(placement.transparency, 0, 255));
    if (merge)
        mergeWatermarkLayer(work, index);
}

void composeImageWatermark(LayeredPicture& work, const std::string& fileName, bool merge,
                         const WatermarkPlacement& placement)
{
    Image watermark;
    if (readWatermarkPicture(fileName, watermark))
        composeImageWatermark(work, watermark, merge, placement);
}

// ---- preview ----

double previewOutputRatio(const ConvertSettings& s, double previewRatio, int outputBoxWidth, int outputBoxHeight)
{
    // Without resizing, output and picture pixels coincide.
    if (!s.resize)
        return previewRatio;
    if (s.resizeMode == ResizeMode::scale)
        return s.scalePercent > 0 ? double(previewRatio * 100.0L / s.scalePercent) : previewRatio;
    if (s.width <= 0)
        return previewRatio;
    // Example: an output box 320 wide for a requested width of 800 gives 0.4.
    const long double byWidth = static_cast<long double>(outputBoxWidth) / s.width;
    // Without the cut the output fits inside the size, and the side that
    // limits it may be the height.
    if (!s.resizeCut && s.height > 0)
        return double(std::max(byWidth, static_cast<long double>(outputBoxHeight) / s.height));
    return double(byWidth);
}

void clearPreviewWatermark(Layer& layer)
{
    // A 1 x 1 white pixel whose alpha is 0, so it shows nothing; position and display size go back
    // to the origin and the bitmap size.
    if (layer.bitmap.allocate(1, 1, PixelFormat::rgb24))
        layer.bitmap.fill(double(kWhite));
    layer.bitmap.alphaChannel().fill(0);
    layer.bitmap.alphaChannel().setFull(false);
    layer.displayWidth = 0;
    layer.displayHeight = 0;
    layer.posX = 0;
    layer.posY = 0;
}

bool loadPreviewWatermark(Layer& layer, const ConvertSettings& s, int& readWidth, int& readHeight)
{
    readWidth = readHeight = 0;
    std::string file;
    // Kind 0 is the image watermark file and kind 1 the rendered text box; any other kind leaves
    // `file` empty and clears the layer.
    if (s.watermarkKind == 0)
        file = s.watermarkFile;
    else if (s.watermarkKind == 1)
        file = platform::findSettingsFile(kRenderedWatermarkFile);
    CodecParams params;
    if (file.empty() || !platform::fileExists(file) || !readWatermarkPicture(file, layer.bitmap, &params) ||
        !toLayerFormat(layer.bitmap)) {
        clearPreviewWatermark(layer);
        return false;
    }
    // The size comes from the reader's parameters, not from the bitmap.
    readWidth = params.width;
    readHeight = params.height;
    return true;
}

void placePreviewWatermark(LayeredPicture& preview, const ConvertSettings& s, double previewRatio, int readWidth,
                           int readHeight)
{
    const int position = selectedWatermarkPosition(s);
    if (preview.layerCount() < 2 || !(previewRatio > 0) || position < 0)
        return;
    const bool image = s.watermarkKind == 0;
    // The text box is always shown at 100% and, below, fully opaque.
    const long double scale = image ? s.watermarkScale : 100;
    const Layer& picture = preview.layer(0);
    // Without an output box layer, the picture is the base as well.
    const Layer& box = preview.layerCount() > 2 ? preview.layer(2) : picture;
    const double p = previewOutputRatio(s, previewRatio, box.effectiveWidth(), box.effectiveHeight());
    // Extended precision, rounded halves to even, as the output sizes are.
    auto round = [](long double v) { return int(std::clamp<long double>(std::nearbyint(v), 1, INT32_MAX)); };
    Layer& layer = preview.layer(1);
    // Example: read width 200, ratio 0.4 and scale 50 give a display width of 40; results are at
    // least 1.
    layer.displayWidth = round(static_cast<long double>(readWidth) * p * scale / 100);
    layer.displayHeight = round(scale * (static_cast<long double>(readHeight) * p) / 100);
    // Margins are output pixels too, so they scale by the same ratio.
    const int mh = int(std::nearbyint(static_cast<long double>(s.watermarkMarginX) * p));
    const int mv = int(std::nearbyint(static_cast<long double>(s.watermarkMarginY) * p));
    placeWatermarkLayer(layer, picture, box, position, mh, mv);
    layer.transparency = uint8_t(image ? std::clamp(s.watermarkTransparency, 0, 255) : 255);
    preview.setCurrentLayer(2);
}

}  // namespace brimvale
