#pragma once
// The editing surface of the text watermark editor: shows the box with its
// texts as the rendered watermark will look (over a chessboard where the box
// lets the picture through), places new texts with a click, selects and moves
// texts with the mouse and the arrow keys, deletes them, and lets the user
// type a text's words in place.
#include <QImage>
#include <QWidget>
#include <functional>

#include "watermark/watermark_template.h"

class QLineEdit;

namespace brimvale::gui {

class TextCanvas : public QWidget {
    Q_OBJECT
public:
    /// `canvas` must outlive the widget; the widget takes over its onSelect
    /// and onChange callbacks.
    explicit TextCanvas(TextLayer& canvas, QWidget* parent = nullptr);
    ~TextCanvas() override;

    /// The box colour, keyed to the box transparency in the display.
    void setBoxColour(Color colour);

    double zoom() const { return m_zoom; }
    /// Display scale, held to 1/20 .. 20.
    void setZoom(double zoom);

    /// Text-placing mode: a click places a text (cross cursor); else the
    /// canvas selects and moves texts (arrow cursor).
    void setPlacing(bool placing);
    bool placing() const { return m_placing; }
    /// The style a placed text takes, asked at each placement.
    std::function<TextStyle()> newTextStyle;

    /// Shows the canvas anew after its box or objects changed from outside.
    void refresh();

    /// The text whose words are being typed, or -1.
    int typingObject() const { return m_typing; }
    /// Commits the typed words (a new text left without words is removed).
    void endTyping();

    /// The canvas pixel under a point of the widget.
    QPoint canvasPoint(const QPointF& widgetPoint) const;

signals:
    /// A text was placed at a click; typing its words has begun.
    void textPlaced(int handle);
    void selectionChanged();
    /// Texts were moved, removed or retyped.
    void objectsChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void placeTyping();
    void startTyping(int handle, bool isNew);
    void typed(const QString& text);
    void cancelTyping();
    int objectAt(QPoint canvasPixel) const;
    bool isSelected(int handle) const;
    void moveSelection(int dx, int dy);
    void deleteSelection();

    TextLayer& m_canvas;
    Color m_boxColour = kWhite;
    double m_zoom = 1.0;
    bool m_placing = false;
    QImage m_rendered;   // the box with its texts, keyed as the written watermark

    QLineEdit* m_typingEdit = nullptr;
    int m_typing = -1;
    bool m_typingNew = false;
    std::string m_typed;   // the words typed so far (UTF-8)
    bool m_ending = false;

    bool m_dragging = false;
    QPointF m_dragFrom;       // canvas coordinates of the press
    QPoint m_dragApplied;     // whole pixels moved so far
};

}  // namespace brimvale::gui
