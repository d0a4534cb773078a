#pragma once
// The preview area: a chessboard, the picture fitted into the area without
// enlarging it, the watermark over it, and the part of the picture the output
// loses dimmed by a grey checker pattern.
#include <QFrame>
#include <QImage>
#include <QRect>

#include "gui/preview_model.h"

namespace brimvale::gui {

/// Where a picture of `picture`'s size shows in `area`: shrunk to fit, never
/// enlarged, centred.
QRect fitRect(QSize picture, QSize area);

/// The area as the preview paints it. The picture is zoomed with the fast
/// linear filter; the watermark's alpha is capped by its transparency; while
/// the output box leaves part of the picture out, every pixel of that part
/// whose row and column are both even or both odd is painted grey (97, 97, 97).
QImage renderPreview(const PreviewSnapshot& snapshot, QSize area);

class PreviewView : public QFrame {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);

    void setSnapshot(const PreviewSnapshot& snapshot);
    const PreviewSnapshot& snapshot() const { return m_snapshot; }
    /// The drawing area's size, toward which a large picture is read reduced.
    QSize areaSize() const { return contentsRect().size(); }
    /// The area as last painted.
    QImage rendered();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PreviewSnapshot m_snapshot;
    QImage m_rendered;   // for the area's size; null when it must be painted again
};

}  // namespace brimvale::gui
