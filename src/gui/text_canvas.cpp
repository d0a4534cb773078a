/*
 * TextCanvas shows a TextLayer, held by reference, scaled by m_zoom, and edits its objects in
 * place. refresh() renders the box into m_rendered, sizes the widget to the box times the zoom and
 * places the typing field. The layer's onSelect callback repaints and emits selectionChanged; the
 * destructor clears it. Typing runs from startTyping to endTyping: the words live in m_typed, are
 * pushed to the layer with setEditingText, and stand in for the object's text in render, paint and
 * placeTyping. A press selects a text or places one; drags and arrow keys move the selection in
 * whole canvas pixels, and objectsChanged tells the owner.
 */
#include "gui/text_canvas.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

namespace brimvale::gui {

namespace {

// setZoom clamps into this range, so 0.01 becomes 0.05 and 50 becomes 20.
constexpr double kSmallestZoom = 0.05;
constexpr double kLargestZoom = 20.0;
// The chessboard cell is measured in widget pixels, so it does not scale with the zoom.
constexpr int kChessCell = 8;
// The typing field is at least this wide, so a few words show in a narrow box.
constexpr int kTypingFieldWidth = 160;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

TextCanvas::TextCanvas(TextLayer& canvas, QWidget* parent) : QWidget(parent), m_canvas(canvas)
{
    setObjectName("TextCanvas");
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive only while a button is held, which is the only time a
    // drag runs.
    setMouseTracking(false);
    setCursor(Qt::ArrowCursor);
    // The callback captures this, which is why the destructor sets it back to null.
    m_canvas.onSelect = [this] {
        update();
        emit selectionChanged();
    };
    m_canvas.onChange = nullptr;   // changes from outside come with refresh()

    m_typingEdit = new QLineEdit(this);
    m_typingEdit->setObjectName("InPlaceEdit");
    m_typingEdit->hide();
    m_typingEdit->installEventFilter(this);
    connect(m_typingEdit, &QLineEdit::textEdited, this, &TextCanvas::typed);
    // The first refresh gives the widget the box's size and image before it is ever shown.
    refresh();
}

TextCanvas::~TextCanvas()
{
    m_canvas.onSelect = nullptr;
    m_canvas.onChange = nullptr;
}

void TextCanvas::setBoxColour(Color colour)
{
    m_boxColour = colour;
    refresh();
}

void TextCanvas::setZoom(double zoom)
{
    m_zoom = std::clamp(zoom, kSmallestZoom, kLargestZoom);
    refresh();
}

void TextCanvas::setPlacing(bool placing)
{
    m_placing = placing;
    setCursor(placing ? Qt::CrossCursor : Qt::ArrowCursor);
}

void TextCanvas::refresh()
{
    // Rendering comes before the resize, and the typing field is placed after it, because
    // placeTyping clamps to width() and height(). The size never drops below 1×1; a 300×100 box at
    // zoom 1.2 gives 360×120.
    render();
    const Layer& box = m_canvas.layer(0);
    setFixedSize(std::max(1, int(std::lround(box.effectiveWidth() * m_zoom))),
                 std::max(1, int(std::lround(box.effectiveHeight() * m_zoom))));
    placeTyping();
    update();
}

// The box as the written watermark will look, the words being typed included.
void TextCanvas::render()
{
    std::vector<VectorObject> objects;
    for (int h : m_canvas.drawingOrder()) {
        VectorObject o = m_canvas.object(h);
        // The object being typed is drawn with the words typed so far and a box refitted to them,
        // so the preview follows each keystroke before anything is committed.
        if (h == m_typing) {
            o.text = m_typed;
            fitTextBox(o);
        }
        objects.push_back(std::move(o));
    }
    Image picture;
    // When rendering fails the image is null, and paintEvent shows only the chessboard.
    if (!renderTemplateBox(m_canvas, objects, m_boxColour, picture)) {
        m_rendered = QImage();
        return;
    }
    QImage image(picture.width(), picture.height(), QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y) {
        const uint8_t* p = picture.row(y);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The source rows hold 3 bytes per pixel in blue, green, red order, with alpha kept apart.
        // The bytes 10, 20, 30 with alpha 128 become qRgba(30, 20, 10, 128).
        for (int x = 0; x < picture.width(); ++x, p += 3)
            out[x] = qRgba(p[2], p[1], p[0], picture.alphaAt(x, y));
    }
    m_rendered = std::move(image);
}

void TextCanvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // What the box lets through of the picture below.
    for (int y = 0; y < height(); y += kChessCell)
        for (int x = 0; x < width(); x += kChessCell)
            painter.fillRect(x, y, kChessCell, kChessCell,
                             ((x + y) / kChessCell) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
    if (!m_rendered.isNull()) {
        // Smoothing is used only when shrinking; an enlarged box keeps hard pixel edges.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_zoom < 1);
        painter.drawImage(QRectF(0, 0, m_rendered.width() * m_zoom, m_rendered.height() * m_zoom), m_rendered);
    }
    // Selected texts, and the one being typed, in dashed frames.
    for (int h = 0; h < m_canvas.objectCount(); ++h) {
        if (!isSelected(h) && h != m_typing)
            continue;
        VectorObject o = m_canvas.object(h);
        if (h == m_typing) {
            o.text = m_typed;
            fitTextBox(o);
        }
        // Taking 1 off the width and height keeps the frame's right and bottom lines on the text's
        // last pixels. A solid white line under the dashed blue one keeps the frame visible on any
        // background.
        const QRectF r(o.left * m_zoom, o.top * m_zoom, o.width() * m_zoom - 1, o.height() * m_zoom - 1);
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(r);
        painter.setPen(QPen(QColor(0, 90, 200), 1, Qt::DashLine));
        painter.drawRect(r);
    }
}

QPoint TextCanvas::canvasPoint(const QPointF& widgetPoint) const
{
    // floor rather than truncation maps points left of or above the origin to negative pixels. At
    // zoom 2, x = 5 gives 2, and x = -0.5 gives -1 rather than 0.
    return QPoint(int(std::floor(widgetPoint.x() / m_zoom)), int(std::floor(widgetPoint.y() / m_zoom)));
}

int TextCanvas::objectAt(QPoint p) const
{
    const std::vector<int>& order = m_canvas.drawingOrder();
    // The search walks from the topmost object down, so the text drawn on top wins. The bounds
    // include the right and bottom edges.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const VectorObject& o = m_canvas.object(*it);
        if (p.x() >= o.left && p.x() <= o.right && p.y() >= o.top && p.y() <= o.bottom)
            return *it;
    }
    return -1;
}

bool TextCanvas::isSelected(int handle) const
{
    for (int i = 0; i < m_canvas.selectedObjectsCount(); ++i)
        if (m_canvas.selectedObject(i) == handle)
            return true;
    return false;
}

void TextCanvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // Any typing is committed before the click changes the selection or places a new text.
    endTyping();
    const QPoint p = canvasPoint(event->position());
    if (m_placing) {
        // Without a newTextStyle callback, a placed text takes a default-constructed style.
        const TextStyle style = newTextStyle ? newTextStyle() : TextStyle{};
        const int h = m_canvas.addObject(makeTextObject(style, {}, p.x(), p.y()));
        m_canvas.clearSelection();
        m_canvas.addSelectedObject(h);
        refresh();
        emit textPlaced(h);   // before typing starts: leaving the placing mode ends any typing
        startTyping(h, true);
        return;
    }
    const int h = objectAt(p);
    if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (h < 0)
            return;
        // Toggles the text in the selection, keeping the others in their order.
        std::vector<int> keep;
        for (int i = 0; i < m_canvas.selectedObjectsCount(); ++i)
            if (m_canvas.selectedObject(i) != h)
                keep.push_back(m_canvas.selectedObject(i));
        // Nothing was removed when h was not selected, so in that case it is added; otherwise it
        // stays removed.
        const bool add = int(keep.size()) == m_canvas.selectedObjectsCount();
        m_canvas.clearSelection();
        for (int k : keep)
            m_canvas.addSelectedObject(k);
        if (add)
            m_canvas.addSelectedObject(h);
    } else if (h < 0) {
        m_canvas.clearSelection();
    } else if (!isSelected(h)) {
        m_canvas.clearSelection();
        m_canvas.addSelectedObject(h);
    }
    // A drag starts only on a text that is selected after the click. A Ctrl or Shift click that
    // just deselected h does not drag it.
    if (h >= 0 && isSelected(h)) {
        m_dragging = true;
        // The press point is kept unrounded in canvas coordinates, and the applied offset starts
        // at zero.
        m_dragFrom = event->position() / m_zoom;
        m_dragApplied = QPoint();
    }
    update();
}

void TextCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging)
        return;
    const QPointF now = event->position() / m_zoom;
    // The total offset since the press is rounded, and only its difference from the offset already
    // applied is moved, so rounding errors never add up. At zoom 2, 3 widget pixels give 1.5,
    // which rounds to 2; 4 pixels give 2 again and move nothing.
    const QPoint wanted(int(std::lround(now.x() - m_dragFrom.x())), int(std::lround(now.y() - m_dragFrom.y())));
    if (wanted == m_dragApplied)
        return;
    const QPoint step = wanted - m_dragApplied;
    m_dragApplied = wanted;
    moveSelection(step.x(), step.y());
}

void TextCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        // Only a net movement is reported. A drag that comes back to its starting offset emits
        // nothing.
        if (!m_dragApplied.isNull())
            emit objectsChanged();
    }
}

void TextCanvas::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_placing)
        return;
    const int h = objectAt(canvasPoint(event->position()));
    // Only editable text objects open the typing field.
    if (h >= 0 && m_canvas.object(h).kind == kObjectText && m_canvas.object(h).editable)
        startTyping(h, false);
}

void TextCanvas::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Delete: deleteSelection(); break;
    case Qt::Key_Up: moveSelection(0, -1); break;
    case Qt::Key_Down: moveSelection(0, 1); break;
    case Qt::Key_Left: moveSelection(-1, 0); break;
    case Qt::Key_Right: moveSelection(1, 0); break;
    // Other keys go to the base class unaccepted, so a parent can still act on them.
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void TextCanvas::moveSelection(int dx, int dy)
{
    if (m_canvas.selectedObjectsCount() == 0 || (!dx && !dy))
        return;
    for (int i = 0; i < m_canvas.selectedObjectsCount(); ++i)
        m_canvas.object(m_canvas.selectedObject(i)).moveBy(dx, dy);
    refresh();
    // Arrow-key moves report at once; a drag reports once, on release.
    if (!m_dragging)
        emit objectsChanged();
}

void TextCanvas::deleteSelection()
{
    if (m_canvas.selectedObjectsCount() == 0)
        return;
    std::vector<int> handles;
    for (int i = 0; i < m_canvas.selectedObjectsCount(); ++i)
        handles.push_back(m_canvas.selectedObject(i));
    // Highest first: removing an object renumbers those above it.
    std::sort(handles.rbegin(), handles.rend());
    for (int h : handles)
        m_canvas.removeObject(h);
    refresh();
    emit objectsChanged();
}

// ---- typing in place -----------------------------------------------------------------------

void TextCanvas::startTyping(int handle, bool isNew)
{
    m_canvas.beginEditing(handle);
    // The layer may refuse to edit the object. Reading editingObject back detects that, and typing
    // does not start.
    if (m_canvas.editingObject() != handle)
        return;
    m_typing = handle;
    m_typingNew = isNew;
    m_typed = m_canvas.object(handle).text;
    m_typingEdit->setText(qs(m_typed));
    // All the words are selected, so the first keystroke replaces them.
    m_typingEdit->selectAll();
    placeTyping();
    m_typingEdit->show();
    m_typingEdit->setFocus(Qt::OtherFocusReason);
    update();
}

// The typing field sits just below the text's box, or above it near the bottom.
void TextCanvas::placeTyping()
{
    if (m_typing < 0 || !m_typingEdit)
        return;
    VectorObject o = m_canvas.object(m_typing);
    o.text = m_typed;
    fitTextBox(o);
    // The field is at least kTypingFieldWidth wide. A text 50 wide at zoom 2 gives 100, so the
    // field is 160.
    const int w = std::max(kTypingFieldWidth, int(o.width() * m_zoom));
    const int h = m_typingEdit->sizeHint().height();
    // The left edge is kept so the field ends inside the widget when the widget is wide enough.
    int x = std::clamp(int(o.left * m_zoom), 0, std::max(0, width() - w));
    int y = int((o.bottom + 1) * m_zoom) + 2;
    // When there is no room below the text, the field moves above it, but never past the top edge.
    if (y + h > height())
        y = std::max(0, int(o.top * m_zoom) - h - 2);
    // The width is capped at the widget's width but never below kTypingFieldWidth, so on a narrow
    // canvas the field can reach past the right edge.
    m_typingEdit->setGeometry(x, y, std::min(w, std::max(width(), kTypingFieldWidth)), h);
}

void TextCanvas::typed(const QString& text)
{
    if (m_typing < 0)
        return;
    m_typed = text.toStdString();
    m_canvas.setEditingText(m_typed);
    render();
    placeTyping();
    update();
}

void TextCanvas::endTyping()
{
    // m_ending stops re-entry: hiding the field moves the focus, and the FocusOut that follows
    // reaches eventFilter, which would call this method again.
    if (m_typing < 0 || m_ending)
        return;
    m_ending = true;
    const int h = m_typing;
    // m_typing is cleared before the refresh, so render and paint stop putting m_typed in place of
    // the stored words.
    m_typing = -1;
    m_canvas.setEditingText(m_typed);
    m_canvas.endEditing();
    // Only a new text left empty is removed. An existing text that was emptied stays, with no
    // words.
    if (m_typingNew && m_canvas.object(h).text.empty()) {
        m_canvas.removeObject(h);
    } else {
        fitTextBox(m_canvas.object(h));
    }
    m_typingEdit->hide();
    m_ending = false;
    // Focus comes back to the canvas so the arrow keys and Delete work, but only while the window
    // is active, so no other window loses focus.
    if (!hasFocus() && window()->isActiveWindow())
        setFocus(Qt::OtherFocusReason);
    refresh();
    // The signal is sent even when the words did not change.
    emit objectsChanged();
}

// Leaves the words as they were; a new text goes again.
void TextCanvas::cancelTyping()
{
    if (m_typing < 0)
        return;
    // For a new text the stored words are still empty, so endTyping removes it.
    m_typed = m_canvas.object(m_typing).text;
    endTyping();
}

bool TextCanvas::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_typingEdit) {
        if (event->type() == QEvent::KeyPress) {
            // Enter and Escape end the typing; the dialog must not take them for OK and Cancel.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                endTyping();
                return true;
            }
            if (key == Qt::Key_Escape) {
                cancelTyping();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut && m_typing >= 0 && !m_ending) {
            endTyping();
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace brimvale::gui
