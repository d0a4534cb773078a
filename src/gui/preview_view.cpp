/*
 * Paints the preview from a snapshot. renderPreview fills the area with a chessboard and draws the
 * picture in the rectangle fitRect gives, resampling only when that differs from the picture's
 * size. Then, clipped to that rectangle, it draws the watermark with its alpha capped and the grey
 * checker over the part outside the output box. PreviewView keeps the last snapshot and caches the
 * rendered image for the current area size: setSnapshot drops the cache, and a paint renders again
 * only when the cache is null or the size changed.
 */
#include "gui/preview_view.h"

#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>

#include "gui/picture_conversion.h"
#include "image/image_ops.h"

namespace brimvale::gui {

namespace {

constexpr int kSquare = 8;                          // chessboard square, pixels
constexpr QRgb kLightSquare = qRgb(255, 255, 255);
constexpr QRgb kDarkSquare = qRgb(204, 204, 204);
constexpr QRgb kShade = qRgb(97, 97, 97);           // the dimmed outside of the output box

QBrush chessboardBrush()
{
    // Two squares each way make one period of the board, which the brush repeats over the whole
    // area.
    QImage tile(2 * kSquare, 2 * kSquare, QImage::Format_RGB32);
    for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x)
            tile.setPixel(x, y, ((x / kSquare) + (y / kSquare)) % 2 ? kDarkSquare : kLightSquare);
    return QBrush(tile);
}

// Grey where row and column are both even or both odd, clear elsewhere.
QBrush shadeBrush()
{
    // The brush repeats this 2 x 2 tile; renderPreview moves the brush origin to the fitted
    // picture's corner so the pattern starts there.
    QImage tile(2, 2, QImage::Format_ARGB32);
    tile.fill(Qt::transparent);
    tile.setPixel(0, 0, kShade);
    tile.setPixel(1, 1, kShade);
    return QBrush(tile);
}

// A rectangle on the picture, in the area's pixels.
QRect onScreen(const PreviewRect& r, const QRect& fit, QSize picture)
{
    // Both edges are rounded separately rather than the width, so neighbouring rectangles meet
    // without a gap. For example, a 40-pixel picture in a 20-pixel fit maps x 5, width 10 to left
    // 3 (2.5 rounds away from zero) and right 8.
    const double sx = double(fit.width()) / picture.width();
    const double sy = double(fit.height()) / picture.height();
    const int left = fit.x() + int(std::lround(r.x * sx));
    const int top = fit.y() + int(std::lround(r.y * sy));
    const int right = fit.x() + int(std::lround((double(r.x) + r.width) * sx));
    const int bottom = fit.y() + int(std::lround((double(r.y) + r.height) * sy));
    // A QRect built from two corners includes both, hence the -1.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The watermark as Qt draws it: its alpha never above the layer's transparency.
QImage watermarkImage(const Image& watermark, int transparency)
{
    // Non-premultiplied ARGB32 gives every pixel an alpha that can be lowered on its own, without
    // touching the colour.
    QImage image = toQImage(watermark).convertToFormat(QImage::Format_ARGB32);
    if (transparency >= 255)
        return image;
    // A negative transparency hides the watermark entirely.
    const int cap = std::max(transparency, 0);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), std::min(qAlpha(line[x]), cap));
    }
    return image;
}

}  // namespace

QRect fitRect(QSize picture, QSize area)
{
    // An empty picture or area gives a null rectangle.
    if (picture.isEmpty() || area.isEmpty())
        return {};
    int64_t w = picture.width(), h = picture.height();
    const int64_t aw = area.width(), ah = area.height();
    // Only a picture larger than the area on some side is scaled; a smaller one keeps its size.
    if (w > aw || h > ah) {
        // Compares w/h with aw/ah exactly by cross-multiplying in 64 bits; the relatively wider
        // picture is limited by the area's width.
        if (w * ah > h * aw) {
            // h * aw / w rounded, halves up, and at least 1. For example, 1000 x 500 in 300 x 300:
            // (300000 + 1000) / 2000 = 150, giving the rectangle (0, 75, 300, 150).
            h = std::max<int64_t>(1, (h * aw * 2 + w) / (2 * w));
            w = aw;
        } else {
            w = std::max<int64_t>(1, (w * ah * 2 + h) / (2 * h));
            h = ah;
        }
    }
    return QRect(int((aw - w) / 2), int((ah - h) / 2), int(w), int(h));
}

QImage renderPreview(const PreviewSnapshot& snap, QSize area)
{
    if (area.isEmpty())
        return {};
    QImage out(area, QImage::Format_RGB32);
    QPainter painter(&out);
    painter.fillRect(out.rect(), chessboardBrush());
    // Without a picture only the chessboard shows.
    if (!snap.picture || snap.picture->empty())
        return out;

    const QSize size(snap.picture->width(), snap.picture->height());
    const QRect fit = fitRect(size, area);
    // At its own size the picture is drawn pixel for pixel, with no resampling.
    if (fit.size() == size) {
        painter.drawImage(fit.topLeft(), toQImage(*snap.picture));
    } else {
        Image zoomed;
        resampleInto(*snap.picture, zoomed, fit.width(), fit.height(), ResampleFilter::fastLinear, 1);
        painter.drawImage(fit.topLeft(), toQImage(zoomed));
    }

    // The watermark and the shade never reach past the picture.
    painter.setClipRect(fit);
    if (snap.watermark && !snap.watermark->empty() && snap.watermarkRect.width > 0 && snap.watermarkRect.height > 0) {
        // Smoothing is on only while the watermark is scaled into its display rectangle.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(onScreen(snap.watermarkRect, fit, size),
                          watermarkImage(*snap.watermark, snap.watermarkTransparency));
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    }
    if (snap.shadeOutside) {
        const QRegion outside = QRegion(fit).subtracted(QRegion(onScreen(snap.outputBox, fit, size)));
        painter.setBrushOrigin(fit.topLeft());
        for (const QRect& r : outside)
            painter.fillRect(r, shadeBrush());
    }
    return out;
}

PreviewView::PreviewView(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PicViewPrev"));
    setFrameShape(QFrame::StyledPanel);
    setMinimumHeight(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PreviewView::setSnapshot(const PreviewSnapshot& snapshot)
{
    m_snapshot = snapshot;
    // Dropping the cache makes the next paint render the new snapshot.
    m_rendered = QImage();
    update();
}

QImage PreviewView::rendered()
{
    // A resized area renders again, as the fit depends on the area's size.
    if (m_rendered.isNull() || m_rendered.size() != areaSize())
        m_rendered = renderPreview(m_snapshot, areaSize());
    return m_rendered;
}

void PreviewView::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.drawImage(area.topLeft(), rendered());
    if (!m_snapshot.picture && !m_snapshot.error.empty()) {
        // Why the selected file shows nothing.
        painter.setPen(QColor(64, 64, 64));
        painter.drawText(area.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap,
                         QString::fromStdString(m_snapshot.error));
    }
}

}  // namespace brimvale::gui
