/*
 * Runs a modal editor for a text watermark that the dialog owns as m_canvas, filled on opening
 * from the saved template or as a new canvas. One bar sets the box's size, transparency and
 * colour, the zoom, and a new canvas; a second bar places texts and sets the face, size, colour,
 * style, alignment, angle and shadow of the selected ones. Control handlers write into the layer
 * and call the canvas's refresh. syncToolbar copies the first selected text back into the controls
 * with m_syncing set, so the signals this raises change nothing. OK saves the template and keeps
 * its words, which editTextWatermark returns.
 */
#include "gui/text_watermark_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "convert/batch_texts.h"
#include "gui/apply_texts.h"
#include "gui/text_canvas.h"
#include "gui/user_dialogs.h"
#include "gui/window_texts.h"
#include "platform/app_paths.h"
#include "watermark/text_watermark.h"

namespace brimvale::gui {

namespace {

// What each toolbar control changes on the selected texts.
enum Tag { tagFace = 0, tagSize = 1, tagColour = 2, tagStyle = 3, tagAngle = 4, tagShadow = 5, tagAlignment = 6 };

// The two steps are not inverses. Zooming in and then out from 1 gives 1 × 1.2 × 0.8 = 0.96.
constexpr double kZoomStep = 1.2;
constexpr double kZoomBackStep = 0.8;
constexpr int kAngleLimit = 90;
constexpr int kIconSize = 16;

// The colours the colour list offers first: the sixteen standard ones.
constexpr Color kStandardColours[] = {
    rgbColor(0, 0, 0),       rgbColor(128, 0, 0),   rgbColor(0, 128, 0),   rgbColor(128, 128, 0),
    rgbColor(0, 0, 128),     rgbColor(128, 0, 128), rgbColor(0, 128, 128), rgbColor(128, 128, 128),
    rgbColor(192, 192, 192), rgbColor(255, 0, 0),   rgbColor(0, 255, 0),   rgbColor(255, 255, 0),
    rgbColor(0, 0, 255),     rgbColor(255, 0, 255), rgbColor(0, 255, 255), rgbColor(255, 255, 255),
};

// The editor's messages and their title.
constexpr UiText kInformationTitle{"Information", "提示"};
constexpr UiText kColourClash{"Please do not set text colors same as background color.", "文字颜色请不要与背景颜色相同"};
constexpr UiText kReplaceQuestion{"Replace current image, are you sure?", "新建文本水印将覆盖当前的图片，确定吗？"};
constexpr UiText kWriteFailed{"The text watermark cannot be saved: ", "无法保存文字水印："};
// Texts of the two controls the editor has beyond its designed ones.
constexpr UiText kStrikeOutHint{"Strike out", "删除线"};
constexpr UiText kAlignHint{"Alignment", "对齐"};
// Parallel to kAlignValues: the alignment list's item i stands for kAlignValues[i].
constexpr UiText kAlignItems[] = {{"Left", "左对齐"}, {"Centre", "居中"}, {"Right", "右对齐"}};
constexpr uint8_t kAlignValues[] = {kAlignLeft, kAlignCentre, kAlignRight};

QString qs(UiText text, int language)
{
    // The view is not null-terminated, so its size is passed to fromUtf8.
    const std::string_view t = text.in(language);
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

QColor toQColor(Color c)
{
    // Only the red, green and blue parts are carried across.
    const Rgb rgb = toRGB(c);
    return QColor(rgb.r, rgb.g, rgb.b);
}

Color fromQColor(const QColor& c)
{
    return rgbColor(uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue()));
}

QIcon swatch(Color c)
{
    // A 16-pixel square in the colour with a grey outline; drawing the rectangle at 15 puts its
    // right and bottom lines on the last pixel row and column.
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(toQColor(c));
    QPainter p(&pixmap);
    p.setPen(QColor(96, 96, 96));
    p.drawRect(0, 0, kIconSize - 1, kIconSize - 1);
    return QIcon(pixmap);
}

QString colourName(Color c)
{
    // Gives "#RRGGBB" in capitals, for example "#FF0000" for pure red.
    return toQColor(c).name(QColor::HexRgb).toUpper();
}

// Zoom glyphs: a magnifier with a plus or minus, a frame with corner arrows, "1:1".
enum class Glyph { zoomIn, zoomOut, fit, real };

QIcon glyph(Glyph g)
{
    constexpr int s = 20;
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1.6));
    switch (g) {
    case Glyph::zoomIn:
    case Glyph::zoomOut:
        p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
        p.setPen(QPen(QColor(40, 40, 40), 2.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 12), QPointF(17, 17));
        p.setPen(QPen(QColor(40, 40, 40), 1.6));
        p.drawLine(QPointF(5.5, 8), QPointF(10.5, 8));
        if (g == Glyph::zoomIn)
            p.drawLine(QPointF(8, 5.5), QPointF(8, 10.5));
        break;
    case Glyph::fit:
        p.drawRect(QRectF(5.5, 5.5, 9, 9));
        // Each corner draws two 3-pixel strokes from its point toward the inside. The corner at
        // (2, 2) draws to (5, 2) and to (2, 5), an L-shaped bracket.
        for (const auto& [x, y, dx, dy] : {std::tuple{2.0, 2.0, 1, 1}, {18.0, 2.0, -1, 1}, {2.0, 18.0, 1, -1},
                                           {18.0, 18.0, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + 3.0 * dx, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + 3.0 * dy));
        }
        break;
    case Glyph::real: {
        QFont f = p.font();
        f.setPixelSize(10);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 0, s, s), Qt::AlignCenter, QStringLiteral("1:1"));
        break;
    }
    }
    return QIcon(pixmap);
}

QToolButton* toolButton(QWidget* parent, const char* name, bool checkable = false)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setCheckable(checkable);
    b->setAutoRaise(true);
    // Tab focus only means a mouse click on the button does not take focus from the canvas.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// A one-letter style toggle (drawn in its own style once the language's font is set).
QToolButton* styleButton(QWidget* parent, const char* name, const QString& letter)
{
    QToolButton* b = toolButton(parent, name, true);
    b->setText(letter);
    b->setFixedWidth(26);
    return b;
}

QSpinBox* spinBox(QWidget* parent, const char* name, int low, int high, int value)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setRange(low, high);
    box->setValue(value);
    box->setKeyboardTracking(false);   // a number counts once typed, not per digit
    return box;
}

QPushButton* pushButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    // Without auto-default, Enter in the dialog does not press these buttons.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

TextWatermarkEditor::TextWatermarkEditor(UserDialogs& dialogs, int language, QWidget* parent)
    : QDialog(parent), m_dialogs(dialogs), m_language(language)
{
    setObjectName("TFrmTextWatermark");
    setModal(true);
    // The language's interface font gives the first face and point size that new texts take.
    const InterfaceFont font = interfaceFont(language);
    m_face = std::string(font.family);

    // Opening: the saved template, else a new canvas.
    const OpenedTemplate opened = openTextWatermarkTemplate(
        m_canvas, platform::findSettingsFile(kTextWatermarkTemplateFile), platform::findSettingsFile(kTemplateWordsFile));
    m_boxColour = opened.colour;
    m_words = QString::fromStdString(opened.words);

    buildControls();
    setLanguage(language);
    // This value change runs applyToSelection(tagSize), which changes nothing, because no text is
    // selected until after syncBox.
    SpinEditFontSize->setValue(font.pointSize);

    syncBox();
    showBoxColour();
    m_canvasView->setBoxColour(m_boxColour);
    const std::vector<int>& order = m_canvas.drawingOrder();
    // The topmost object is selected when it is a text, so the arrow keys and Delete act on it at
    // once.
    if (!order.empty() && m_canvas.object(order.back()).kind == kObjectText)
        m_canvas.addSelectedObject(order.back());

    m_canvasView->setFocus(Qt::OtherFocusReason);   // arrow keys and Delete act on the texts at once
    resize(720, 480);
    // The dialog is centred on the parent's screen, or on the primary screen without a parent.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Members such as m_canvas are destroyed before the base QObject deletes the children, so the
// canvas widget is deleted here while its layer still exists.
TextWatermarkEditor::~TextWatermarkEditor()
{
    // The canvas widget holds callbacks into m_canvas, which goes first.
    delete m_canvasView;
}

// ---- building -----------------------------------------------------------------------------------

void TextWatermarkEditor::buildControls()
{
    QWidget* boxBar = buildBoxBar();
    QWidget* textBar = buildTextBar();

    // The canvas widget is created without a parent; setWidget reparents it to the scroll area,
    // which then owns it.
    m_canvasView = new TextCanvas(m_canvas);
    // The toolbar is read at each placement, so a new text takes the controls' current settings.
    m_canvasView->newTextStyle = [this] { return toolbarStyle(); };
    m_view = new QScrollArea(this);
    m_view->setObjectName("ScrollBoxView");
    m_view->setAlignment(Qt::AlignCenter);
    m_view->setBackgroundRole(QPalette::Dark);
    m_view->setWidget(m_canvasView);
    // Unchecking BtnAdd emits toggled, which runs BtnAddClick(false) and leaves placing mode. This
    // happens before the canvas starts typing the new text, so the endTyping call there has
    // nothing to end.
    connect(m_canvasView, &TextCanvas::textPlaced, this, [this] { BtnAdd->setChecked(false); });
    connect(m_canvasView, &TextCanvas::selectionChanged, this, &TextWatermarkEditor::syncToolbar);

    BtnOk = pushButton(this, "BtnOk");
    BtnCancel = pushButton(this, "BtnCancel");
    connect(BtnOk, &QPushButton::clicked, this, &TextWatermarkEditor::BtnOkClick);
    // Cancel closes the dialog without saving; nothing is written to the settings folder.
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtnOk);
    buttons->addWidget(BtnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(boxBar);
    layout->addWidget(textBar);
    layout->addWidget(m_view, 1);
    layout->addLayout(buttons);
}

QWidget* TextWatermarkEditor::buildBoxBar()
{
    auto* bar = new QWidget(this);
    auto label = [bar](const char* name) {
        auto* l = new QLabel(bar);
        l->setObjectName(name);
        return l;
    };
    Label1 = label("Label1");
    Label2 = label("Label2");
    Label3 = label("Label3");
    Label4 = label("Label4");
    SpinEditWidth = spinBox(bar, "SpinEditWidth", kSmallestBox, kLargestBox, kNewBoxWidth);
    SpinEditHeight = spinBox(bar, "SpinEditHeight", kSmallestBox, kLargestBox, kNewBoxHeight);
    // 0 to 255 fits the uint8_t that boxChanged makes of the value.
    SpinEditTran = spinBox(bar, "SpinEditTran", 0, 255, 0);
    PanelColor = pushButton(bar, "PanelColor");
    PanelColor->setFixedSize(44, 22);
    PanelColor->setFocusPolicy(Qt::TabFocus);
    BtnNew = pushButton(bar, "BtnNew");
    BtnFit = toolButton(bar, "BtnFit");
    BtnReal = toolButton(bar, "BtnReal");
    BtnZoomOut = toolButton(bar, "BtnZoomOut");
    BtnZoomIn = toolButton(bar, "BtnZoomIn");
    BtnFit->setIcon(glyph(Glyph::fit));
    BtnReal->setIcon(glyph(Glyph::real));
    BtnZoomOut->setIcon(glyph(Glyph::zoomIn));   // this one enlarges
    BtnZoomIn->setIcon(glyph(Glyph::zoomOut));

    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    for (auto [l, w] : {std::pair<QLabel*, QWidget*>{Label1, SpinEditWidth}, {Label2, SpinEditHeight},
                        {Label3, SpinEditTran}, {Label4, PanelColor}}) {
        row->addWidget(l);
        row->addWidget(w);
        row->addSpacing(8);
    }
    row->addStretch(1);
    for (QToolButton* b : {BtnFit, BtnReal, BtnZoomOut, BtnZoomIn})
        row->addWidget(b);
    row->addSpacing(8);
    row->addWidget(BtnNew);

    // Each of the three boxes writes the whole box from all three values.
    for (QSpinBox* box : {SpinEditWidth, SpinEditHeight, SpinEditTran})
        connect(box, &QSpinBox::valueChanged, this, &TextWatermarkEditor::boxChanged);
    connect(PanelColor, &QPushButton::clicked, this, &TextWatermarkEditor::PanelColorClick);
    connect(BtnNew, &QPushButton::clicked, this, &TextWatermarkEditor::BtnNewClick);
    connect(BtnFit, &QToolButton::clicked, this, &TextWatermarkEditor::BtnFitClick);
    connect(BtnReal, &QToolButton::clicked, this, [this] { m_canvasView->setZoom(1.0); });
    connect(BtnZoomOut, &QToolButton::clicked, this, [this] { m_canvasView->setZoom(m_canvasView->zoom() * kZoomStep); });
    connect(BtnZoomIn, &QToolButton::clicked, this,
            [this] { m_canvasView->setZoom(m_canvasView->zoom() * kZoomBackStep); });
    return bar;
}

QWidget* TextWatermarkEditor::buildTextBar()
{
    auto* bar = new QFrame(this);
    bar->setFrameShape(QFrame::StyledPanel);
    BtnAdd = toolButton(bar, "BtnAdd", true);
    BtnAdd->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Not auto-raised, so its pressed state stays visible while placing mode is on.
    BtnAdd->setAutoRaise(false);

    FontComboBoxName = new QFontComboBox(bar);
    FontComboBoxName->setObjectName("FontComboBoxName");
    FontComboBoxName->setProperty("tag", int(tagFace));
    FontComboBoxName->setMaximumWidth(170);
    // The 8 is replaced in the constructor by the interface font's size.
    SpinEditFontSize = spinBox(bar, "SpinEditFontSize", kSmallestFontSize, kLargestFontSize, 8);
    SpinEditFontSize->setProperty("tag", int(tagSize));
    ColorComboBox = new QComboBox(bar);
    ColorComboBox->setObjectName("ColorComboBox");
    ColorComboBox->setProperty("tag", int(tagColour));
    for (Color c : kStandardColours)
        ColorComboBox->addItem(swatch(c), colourName(c), QVariant::fromValue(uint(c)));
    // The "…" item has no data and is always last, so index count() - 1 identifies it.
    ColorComboBox->addItem(QStringLiteral("…"));   // any other colour, from the colour dialog

    BtnBold = styleButton(bar, "BtnBold", QStringLiteral("B"));
    BtnItalic = styleButton(bar, "BtnItalic", QStringLiteral("I"));
    BtnfsUnderline = styleButton(bar, "BtnfsUnderline", QStringLiteral("U"));
    BtnStrikeOut = styleButton(bar, "BtnStrikeOut", QStringLiteral("S"));
    ComboBoxAlign = new QComboBox(bar);
    ComboBoxAlign->setObjectName("ComboBoxAlign");
    ComboBoxAlign->setProperty("tag", int(tagAlignment));
    // The items are created in English; setLanguage renames them in the chosen language.
    for (const UiText& item : kAlignItems)
        ComboBoxAlign->addItem(qs(item, kLanguageEnglish));
    RzSpinEditAngle = spinBox(bar, "RzSpinEditAngle", -kAngleLimit, kAngleLimit, 0);
    RzSpinEditAngle->setProperty("tag", int(tagAngle));
    RzSpinEditAngle->setSuffix(QStringLiteral("°"));
    CheckBoxShadow = new QCheckBox(bar);
    CheckBoxShadow->setObjectName("CheckBoxShadow");
    CheckBoxShadow->setProperty("tag", int(tagShadow));

    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 2, 4, 2);
    row->addWidget(BtnAdd);
    row->addSpacing(8);
    row->addWidget(FontComboBoxName);
    row->addWidget(SpinEditFontSize);
    row->addWidget(ColorComboBox);
    for (QToolButton* b : {BtnBold, BtnItalic, BtnfsUnderline, BtnStrikeOut})
        row->addWidget(b);
    row->addWidget(ComboBoxAlign);
    row->addWidget(RzSpinEditAngle);
    row->addWidget(CheckBoxShadow);
    row->addStretch(1);

    // toggled, rather than clicked, also fires for the setChecked(false) made after a placement,
    // so placing mode ends then too.
    connect(BtnAdd, &QToolButton::toggled, this, &TextWatermarkEditor::BtnAddClick);
    connect(FontComboBoxName, &QFontComboBox::currentFontChanged, this, [this](const QFont& f) {
        // The check is needed before m_face is written. Otherwise showing a stored face that is
        // not installed would replace m_face with the family the combo box picked.
        if (m_syncing)
            return;
        m_face = f.family().toStdString();
        applyToSelection(tagFace);
    });
    connect(SpinEditFontSize, &QSpinBox::valueChanged, this, [this] { applyToSelection(tagSize); });
    connect(ColorComboBox, &QComboBox::currentIndexChanged, this, &TextWatermarkEditor::ColorComboBoxChange);
    for (QToolButton* b : {BtnBold, BtnItalic, BtnfsUnderline, BtnStrikeOut}) {
        b->setProperty("tag", int(tagStyle));
        // The four buttons share tagStyle; any one toggling rewrites all four flags on the texts
        // from the buttons' states.
        connect(b, &QToolButton::toggled, this, [this] { applyToSelection(tagStyle); });
    }
    connect(ComboBoxAlign, &QComboBox::currentIndexChanged, this, [this] { applyToSelection(tagAlignment); });
    connect(RzSpinEditAngle, &QSpinBox::valueChanged, this, [this] { applyToSelection(tagAngle); });
    connect(CheckBoxShadow, &QCheckBox::toggled, this, [this] { applyToSelection(tagShadow); });
    return bar;
}

void TextWatermarkEditor::setLanguage(int language)
{
    applyTexts(this, textEditorTexts(), language);
    BtnStrikeOut->setToolTip(qs(kStrikeOutHint, language));
    ComboBoxAlign->setToolTip(qs(kAlignHint, language));
    // kAlignItems has one entry for each of the three items added in buildTextBar.
    for (int i = 0; i < ComboBoxAlign->count(); ++i)
        ComboBoxAlign->setItemText(i, qs(kAlignItems[i], language));
    // The style letters keep their own looks in the language's font.
    for (auto [b, set] : {std::pair{BtnBold, &QFont::setBold}, {BtnItalic, &QFont::setItalic},
                          {BtnfsUnderline, &QFont::setUnderline}, {BtnStrikeOut, &QFont::setStrikeOut}}) {
        QFont f = font();
        (f.*set)(true);
        b->setFont(f);
    }
    // m_face is shown again in the face box after the texts have been applied.
    setFaceShown(m_face);
}

// ---- showing --------------------------------------------------------------------------------------

void TextWatermarkEditor::setFaceShown(const std::string& face)
{
    // The previous flag is saved and put back at the end, so nested calls, such as syncToolbar
    // calling setFaceShown and selectColourItem, do not clear it early.
    const bool syncing = std::exchange(m_syncing, true);
    const QString family = QString::fromStdString(face);
    FontComboBoxName->setCurrentFont(QFont(family));
    // A face that is not installed is shown by its name, as it is stored.
    FontComboBoxName->setEditText(family);
    m_syncing = syncing;
}

void TextWatermarkEditor::syncBox()
{
    const bool syncing = std::exchange(m_syncing, true);
    const BoxSettings box = canvasBox(m_canvas, m_boxColour);
    SpinEditWidth->setValue(box.width);
    SpinEditHeight->setValue(box.height);
    SpinEditTran->setValue(box.transparency);
    m_syncing = syncing;
    // The refresh runs after the flag is restored and draws the box at its current size.
    m_canvasView->refresh();
}

void TextWatermarkEditor::showBoxColour()
{
    PanelColor->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid #606060; }")
                                  .arg(toQColor(m_boxColour).name()));
    PanelColor->setToolTip(colourName(m_boxColour));
}

void TextWatermarkEditor::syncToolbar()
{
    // With nothing selected the controls keep their values, and the next placed text takes them.
    if (m_canvas.selectedObjectsCount() == 0)
        return;
    // Only the first selected object fills the toolbar, and only when it is a text.
    const VectorObject& o = m_canvas.object(m_canvas.selectedObject(0));
    if (o.kind != kObjectText)
        return;
    const TextStyle s = styleOf(o);
    const bool syncing = std::exchange(m_syncing, true);
    m_face = s.face;
    setFaceShown(s.face);
    SpinEditFontSize->setValue(s.points);
    selectColourItem(s.colour);
    BtnBold->setChecked(s.bold);
    BtnItalic->setChecked(s.italic);
    BtnfsUnderline->setChecked(s.underline);
    BtnStrikeOut->setChecked(s.strikeOut);
    const auto align = std::find(std::begin(kAlignValues), std::end(kAlignValues),
                                 s.alignment == kAlignJustified ? kAlignCentre : s.alignment);
    ComboBoxAlign->setCurrentIndex(align != std::end(kAlignValues) ? int(align - std::begin(kAlignValues)) : 0);
    // The angle is rounded for the spin box, so 12.6 degrees shows as 13.
    RzSpinEditAngle->setValue(int(std::lround(s.angle)));
    CheckBoxShadow->setChecked(s.shadow);
    m_syncing = syncing;
}

// The list item of `colour`; a colour not listed gets an item before "…".
void TextWatermarkEditor::selectColourItem(Color colour)
{
    const bool syncing = std::exchange(m_syncing, true);
    // A colour missing from the list gets a new swatch item just before "…", which keeps "…" last.
    // A later look-up of the same colour finds that item.
    int index = ColorComboBox->findData(QVariant::fromValue(uint(colour & kWhite)));
    if (index < 0) {
        index = ColorComboBox->count() - 1;
        ColorComboBox->insertItem(index, swatch(colour), colourName(colour), QVariant::fromValue(uint(colour & kWhite)));
    }
    ColorComboBox->setCurrentIndex(index);
    // m_colourIndex holds the last real colour item. When "…" is chosen the current index moves to
    // it before the colour dialog opens, and this field still gives the colour in use.
    m_colourIndex = index;
    m_syncing = syncing;
}

TextStyle TextWatermarkEditor::toolbarStyle() const
{
    TextStyle s;
    s.face = m_face;
    s.points = SpinEditFontSize->value();
    // m_colourIndex is read rather than the current index, so the "…" item, which has no colour
    // data, is never read as a colour.
    s.colour = Color(ColorComboBox->itemData(m_colourIndex).toUInt());
    s.bold = BtnBold->isChecked();
    s.italic = BtnItalic->isChecked();
    s.underline = BtnfsUnderline->isChecked();
    s.strikeOut = BtnStrikeOut->isChecked();
    s.angle = RzSpinEditAngle->value();
    // The clamp keeps a current index of -1 or one past the end inside the three alignment values.
    s.alignment = kAlignValues[std::clamp(ComboBoxAlign->currentIndex(), 0, 2)];
    s.shadow = CheckBoxShadow->isChecked();
    return s;
}

// ---- handlers -------------------------------------------------------------------------------------

void TextWatermarkEditor::applyToSelection(int tag)
{
    // While controls are being filled from a text, their signals must not write back into the
    // layer.
    if (m_syncing || m_canvas.selectedObjectsCount() == 0)
        return;
    const TextStyle s = toolbarStyle();
    for (int i = 0; i < m_canvas.selectedObjectsCount(); ++i) {
        VectorObject& o = m_canvas.object(m_canvas.selectedObject(i));
        if (o.kind != kObjectText)
            continue;
        // Each control changes its own property; the rest of the font (its
        // rotation included) stays as it was.
        switch (tag) {
        case tagFace: o.font.setFace(s.face); break;
        // Only the height is taken from a font made for the face and points; the rest of the
        // text's font stays.
        case tagSize: o.font.height = makeLogicalFont(s.face, s.points).height; break;
        case tagColour: o.penColour = s.colour; break;
        case tagStyle:
            // 700 is the bold weight and 400 the normal weight.
            o.font.weight = s.bold ? 700 : 400;
            o.font.italic = s.italic;
            o.font.underline = s.underline;
            o.font.strikeOut = s.strikeOut;
            break;
        // The escapement is in tenths of a degree, truncated: 45 gives 450 and -30 gives -300.
        case tagAngle: o.font.escapement = int32_t(std::trunc(s.angle * 10)); break;
        case tagShadow: o.softShadow.enabled = s.shadow; break;
        case tagAlignment: o.textAlignment = s.alignment; break;
        default: break;
        }
        // Each text's box is refitted, since face, size, style and angle all change the area the
        // words cover.
        fitTextBox(o);
    }
    m_canvasView->refresh();
}

void TextWatermarkEditor::boxChanged()
{
    if (m_syncing)
        return;
    setCanvasBox(m_canvas, {SpinEditWidth->value(), SpinEditHeight->value(), uint8_t(SpinEditTran->value()),
                            m_boxColour});
    m_canvasView->refresh();
}

void TextWatermarkEditor::PanelColorClick()
{
    const std::optional<QColor> chosen = m_dialogs.chooseColour(this, toQColor(m_boxColour));
    // A cancelled or invalid choice leaves the colour as it was.
    if (!chosen || !chosen->isValid())
        return;
    m_boxColour = fromQColor(*chosen);
    showBoxColour();
    // The current size and transparency are written back together with the new colour.
    setCanvasBox(m_canvas, canvasBox(m_canvas, m_boxColour));
    m_canvasView->setBoxColour(m_boxColour);
}

void TextWatermarkEditor::BtnAddClick(bool down)
{
    // Typing is committed before placing mode is switched either way.
    m_canvasView->endTyping();
    m_canvasView->setPlacing(down);
}

void TextWatermarkEditor::BtnNewClick()
{
    if (!m_dialogs.question(this, qs(kInformationTitle, m_language), qs(kReplaceQuestion, m_language)))
        return;
    // Typing ends before the layer is replaced, so it is committed to the old objects and not to
    // the new canvas.
    m_canvasView->endTyping();
    newCanvas(m_canvas);
    m_boxColour = kWhite;
    showBoxColour();
    m_canvasView->setBoxColour(m_boxColour);
    syncBox();
}

void TextWatermarkEditor::ColorComboBoxChange(int index)
{
    if (m_syncing)
        return;
    // The last item is "…", which asks for any colour.
    if (index == ColorComboBox->count() - 1) {
        // "…": any colour, from the colour dialog.
        const Color current = Color(ColorComboBox->itemData(m_colourIndex).toUInt());
        const std::optional<QColor> chosen = m_dialogs.chooseColour(this, toQColor(current));
        if (!chosen || !chosen->isValid()) {
            // Selecting the current colour again moves the list off "…"; returning here changes no
            // text.
            selectColourItem(current);
            return;
        }
        selectColourItem(fromQColor(*chosen));
    } else {
        m_colourIndex = index;
    }
    // Both successful paths apply the colour to the selected texts.
    applyToSelection(tagColour);
}

void TextWatermarkEditor::BtnFitClick()
{
    const QSize view = m_view->viewport()->size();
    const Layer& box = m_canvas.layer(0);
    const int w = box.effectiveWidth(), h = box.effectiveHeight();
    // The fit only shrinks: an 800×300 box in a 600×400 viewport gives min(0.75, 1.33) = 0.75, and
    // a box that already fits is shown at 1.0.
    if (w > view.width() || h > view.height())
        m_canvasView->setZoom(std::min(double(view.width()) / w, double(view.height()) / h));
    else
        m_canvasView->setZoom(1.0);
}

void TextWatermarkEditor::BtnOkClick()
{
    m_canvasView->endTyping();
    // Text in the box colour is refused; a message is shown and the dialog stays open.
    if (textHasBoxColour(m_canvas, m_boxColour)) {
        m_dialogs.message(this, qs(kInformationTitle, m_language), qs(kColourClash, m_language),
                          MessageKind::information);
        return;
    }
    platform::ensureSettingsFolder();
    // An empty problem string means the template was saved. Otherwise the message is shown and the
    // dialog stays open.
    const std::string problem = saveTextWatermarkTemplate(m_canvas, m_boxColour, platform::settingsFolder());
    if (!problem.empty()) {
        m_dialogs.message(this, qs(runtimeText(RuntimeText::errorTitle), m_language),
                          qs(kWriteFailed, m_language) + QString::fromStdString(problem), MessageKind::error);
        return;
    }
    // The words are read after a successful save, and words() returns them to the caller.
    m_words = QString::fromStdString(templateWords(m_canvas));
    accept();
}

std::optional<QString> editTextWatermark(UserDialogs& dialogs, int language, QWidget* parent)
{
    TextWatermarkEditor editor(dialogs, language, parent);
    // A cancelled dialog returns no words, and the layer's edits go with the editor.
    if (editor.exec() != QDialog::Accepted)
        return std::nullopt;
    return editor.words();
}

}  // namespace brimvale::gui
