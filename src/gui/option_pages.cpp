/*
 * Builds the six option tabs from widgets whose object names pick their items from the window text
 * table, shows a ConvertSettings in them and reads one back. The constructor builds every page,
 * fills the frame names, then shows default settings. showSettings sets the controls with most
 * signals blocked and m_loading raised, then runs the visibility handlers in a fixed order.
 * Because m_loading is raised, notifyPreview emits no preview signal during that run. Outside of
 * loading, the handlers keep the shown and enabled controls in step and send preview signals
 * through notifyPreview. settings(base) copies base and overwrites each field a control holds.
 * m_encoder keeps the encoder choice of each format, and m_frames supplies the frame names and
 * paths.
 */
#include "gui/option_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/picture_conversion.h"
#include "gui/window_texts.h"
#include "platform/app_paths.h"

namespace brimvale::gui {

namespace {

// Converts by pointer and length, so the view need not end in a null character.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Linear search by object name, returning the first matching row. With no row, listBox and
// radioGroup build their control without items.
const ControlItems* itemsOf(std::string_view objectName)
{
    for (const ControlItems& items : mainWindowTexts().items)
        if (items.objectName == objectName)
            return &items;
    return nullptr;
}

// The object name set here is the key that itemsOf looks rows up by. The same pointer is returned,
// so a widget can be created and named in one expression.
template <class W>
W* named(W* widget, const char* objectName)
{
    widget->setObjectName(QString::fromLatin1(objectName));
    return widget;
}

QLabel* label(const char* objectName)
{
    return named(new QLabel, objectName);
}

// Range limits come from the given constant. Acceleration speeds up a held arrow. The step is 1
// except where a caller passes another, as the watermark scale does with 10.
QSpinBox* spin(const char* objectName, const SpinRange& range, int step = 1)
{
    auto* box = named(new QSpinBox, objectName);
    box->setRange(range.min, range.max);
    box->setSingleStep(step);
    box->setAccelerated(true);
    return box;
}

// A combo box with the items of its table row (the designed Chinese ones;
// the language is applied afterwards).
QComboBox* listBox(const char* objectName)
{
    auto* box = named(new QComboBox, objectName);
    // With no table row the box stays empty, and setIndex later leaves it with no current item.
    if (const ControlItems* items = itemsOf(objectName))
        for (std::string_view item : items->chinese)
            box->addItem(qs(item));
    return box;
}

// A titled group of radio buttons named "<group>_<i>".
QGroupBox* radioGroup(const char* objectName, QButtonGroup*& group, QBoxLayout* layout)
{
    auto* box = named(new QGroupBox, objectName);
    // The button group is parented to the group box, so it is deleted with it. It is handed back
    // through the caller's pointer reference.
    group = new QButtonGroup(box);
    box->setLayout(layout);
    if (const ControlItems* items = itemsOf(objectName)) {
        int i = 0;
        for (std::string_view item : items->chinese) {
            auto* button = new QRadioButton(qs(item));
            button->setObjectName(QString::fromLatin1(objectName) + QLatin1Char('_') + QString::number(i));
            // Button ids are the item positions 0, 1, 2…, which showSettings and settings() treat
            // directly as enum values through checkButton and checkedId.
            group->addButton(button, i);
            layout->addWidget(button);
            ++i;
        }
    }
    // The stretch keeps the buttons packed at the start. Anything a caller adds to the layout
    // afterwards, such as the tone amount row, comes after it.
    layout->addStretch(1);
    return box;
}

QToolButton* folderButton(const char* objectName)
{
    auto* button = named(new QToolButton, objectName);
    // The desktop style's open-folder icon; the button has no text.
    button->setIcon(button->style()->standardIcon(QStyle::SP_DirOpenIcon));
    return button;
}

// Lines of a small text file, CR LF or LF ended; none when it cannot be read.
std::vector<std::string> readTextLines(const std::string& path)
{
    std::vector<std::string> lines;
    QFile file(QString::fromStdString(path));
    // A file over 1 MiB (1 << 20 = 1,048,576 bytes) is treated like one that cannot be opened: no
    // lines are returned.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return lines;
    // Splitting on LF gives an empty last line when the file ends with a newline. For example,
    // "a\r\nb\r\n" gives "a", "b" and "".
    for (QByteArray line : file.readAll().split('\n')) {
        // Strips the CR of CR LF endings, so both line styles give the same text.
        if (line.endsWith('\r'))
            line.chop(1);
        lines.push_back(line.toStdString());
    }
    return lines;
}

// An out-of-range index, such as 5 in a three-item box or -1, gives no current item instead of
// being clamped.
void setIndex(QComboBox* box, int index)
{
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

// An id with no button leaves the group's checked button as it was. A found button unchecks the
// others only in an exclusive group.
void checkButton(QButtonGroup* group, int id)
{
    if (QAbstractButton* button = group->button(id))
        button->setChecked(true);
}

// Zero margins let a nested row line up with the grid around it. The trailing stretch pushes the
// widgets left. Pass false when the first widget should take the spare width, as the destination
// and file boxes do.
QWidget* row(std::initializer_list<QWidget*> widgets, bool stretch = true)
{
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* child : widgets)
        layout->addWidget(child);
    if (stretch)
        layout->addStretch(1);
    return w;
}

}  // namespace

OptionPages::OptionPages(FrameList& frames, QWidget* parent) : QTabWidget(parent), m_frames(frames)
{
    setObjectName(QStringLiteral("RzPageControl1"));
    // Tab order fixes the names given below, so this first page becomes TabSheet1.
    addTab(buildGeneralPage(), QStringLiteral("常规"));
    addTab(buildResizePage(), QStringLiteral("尺寸"));
    addTab(buildEffectsPage(), QStringLiteral("效果"));
    addTab(buildWatermarkPage(), QStringLiteral("水印"));
    addTab(buildFramePage(), QStringLiteral("边框"));
    addTab(buildPhotoPage(), QStringLiteral("照片"));
    // The pages share a 225-pixel panel with the tabs: keep them compact.
    for (int i = 0; i < count(); ++i)
        if (QLayout* layout = widget(i)->layout()) {
            layout->setContentsMargins(6, 4, 6, 4);
            layout->setSpacing(4);
        }
    // Names follow tab order, so the photo page, added last, becomes TabSheet6.
    for (int i = 0; i < count(); ++i)
        widget(i)->setObjectName(QStringLiteral("TabSheet%1").arg(i + 1));
    // Fills the frame combo before showSettings sets frameIndex. On an empty box, setIndex would
    // find nothing to select.
    reloadFrameNames();
    // Default settings put every control into its starting state. m_loading is raised throughout,
    // so construction emits no preview signal.
    showSettings(ConvertSettings{});
}

QWidget* OptionPages::buildGeneralPage()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);

    m_destination = named(new QComboBox, "ComboBoxPath");
    // With NoInsert, a typed path is not added to the item list. The history changes only through
    // setDestinationHistory, and maxCount caps it at kDestinationHistoryMax items.
    m_destination->setEditable(true);
    m_destination->setInsertPolicy(QComboBox::NoInsert);
    m_destination->setMaxCount(kDestinationHistoryMax);
    // Sized for about 12 characters, so a long path does not widen the option panel. The tooltip
    // set below shows the whole text.
    m_destination->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_destination->setMinimumContentsLength(12);
    connect(m_destination, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { m_destination->setToolTip(text); });
    m_selectDestination = folderButton("BtnSelPath");
    connect(m_selectDestination, &QToolButton::clicked, this, &OptionPages::chooseDestinationFolder);
    m_useSourceFolder = named(new QCheckBox, "CheckBoxPathOr");
    connect(m_useSourceFolder, &QCheckBox::toggled, this, &OptionPages::useSourceFolderToggled);

    grid->addWidget(label("Label1"), 0, 0);
    grid->addWidget(row({m_destination, m_selectDestination}, false), 0, 1, 1, 3);
    grid->addWidget(m_useSourceFolder, 1, 1, 1, 3);

    m_format = named(new QComboBox, "ComboBoxType");
    // Formats are added in outputFormats order, so the combo index is the format number stored in
    // settings and passed to encoderOptions.
    for (const OutputFormatItem& item : outputFormats())
        m_format->addItem(qs(item.text.chinese));
    connect(m_format, &QComboBox::currentIndexChanged, this, &OptionPages::formatChanged);
    m_colour = named(new QComboBox, "ComboBoxColor");
    for (const ColourModeItem& mode : colourModes())
        m_colour->addItem(qs(mode.text.chinese));
    connect(m_colour, &QComboBox::currentIndexChanged, this,
            [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    m_encoderLabel = label("Label7");
    m_encoderOption = named(new QComboBox, "ComboBoxCom");
    connect(m_encoderOption, &QComboBox::currentIndexChanged, this, &OptionPages::encoderOptionChanged);

    grid->addWidget(label("Label2"), 2, 0);
    grid->addWidget(m_format, 2, 1);
    grid->addWidget(m_encoderLabel, 2, 2);
    grid->addWidget(m_encoderOption, 2, 3);
    grid->addWidget(label("Label3"), 3, 0);
    grid->addWidget(m_colour, 3, 1);

    m_setDpi = named(new QCheckBox, "CheckBoxDPI");
    m_setDpi->setText(QStringLiteral("DPI:"));
    connect(m_setDpi, &QCheckBox::toggled, this, &OptionPages::dpiToggled);
    m_dpi = spin("SpinEditDPI", kDpiRange);
    m_iconTransparent = named(new QCheckBox, "CheckBoxTran");
    // Tolerance visibility is updated before the preview is told that the transparency key
    // changed.
    connect(m_iconTransparent, &QCheckBox::toggled, this, [this] {
        iconTransparencyToggled();
        notifyPreview(&OptionPages::iconKeyChanged);
    });
    m_toleranceLabel = label("Label21");
    m_tolerance = spin("SpinEditTranD", kToleranceRange);
    connect(m_tolerance, &QSpinBox::valueChanged, this, [this] { notifyPreview(&OptionPages::iconKeyChanged); });
    grid->addWidget(m_setDpi, 4, 0);
    grid->addWidget(row({m_dpi, m_iconTransparent, m_toleranceLabel, m_tolerance}), 4, 1);

    // Reset here and then set by radioGroup through its pointer-reference parameter.
    m_collision = nullptr;
    QGroupBox* rename = radioGroup("RadioGroupRename", m_collision, new QVBoxLayout);
    rename->layout()->setContentsMargins(6, 2, 6, 2);
    rename->layout()->setSpacing(2);
    // Spans rows 3–4 of columns 2–3, beside the colour and DPI rows.
    grid->addWidget(rename, 3, 2, 2, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    // The stretch in the empty row 5 keeps the rows above at the top of the page.
    grid->setRowStretch(5, 1);
    return page;
}

QWidget* OptionPages::buildResizePage()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    m_resize = named(new QCheckBox, "CheckBoxResize");
    connect(m_resize, &QCheckBox::toggled, this, &OptionPages::resizeToggled);
    grid->addWidget(m_resize, 0, 0, 1, 2);

    // Everything in this container is hidden when resizing is unchecked (resizeToggled).
    m_resizeControls = new QWidget;
    auto* controls = new QGridLayout(m_resizeControls);
    controls->setContentsMargins(0, 0, 0, 0);
    m_resizeModeGroup = radioGroup("RadioGroupResize", m_resizeMode, new QVBoxLayout);
    // idClicked comes only from user clicks, not from setChecked, so showSettings calls
    // resizeModeChanged itself. Button id 1 is the fixed size, and any other state means scale
    // (settings()).
    connect(m_resizeMode, &QButtonGroup::idClicked, this, &OptionPages::resizeModeChanged);
    controls->addWidget(m_resizeModeGroup, 0, 0, 2, 1);

    // Page 0 holds the percentage and page 1 the width, height and cut box; resizeModeChanged
    // picks the page.
    m_resizeStack = new QStackedWidget;
    m_scale = spin("EditScale", kScaleRange);
    m_scale->setSuffix(QStringLiteral(" %"));
    // A change of scale emits watermarkPlacementChanged, not previewRecomputeRequested.
    connect(m_scale, &QSpinBox::valueChanged, this,
            [this] { notifyPreview(&OptionPages::watermarkPlacementChanged); });
    m_resizeStack->addWidget(row({label("Label10"), m_scale}));
    auto* fixed = new QWidget;
    auto* fixedGrid = new QGridLayout(fixed);
    fixedGrid->setContentsMargins(0, 0, 0, 0);
    m_width = spin("SpinEditWidth", kSizeRange);
    m_height = spin("SpinEditHeight", kSizeRange);
    for (QSpinBox* box : {m_width, m_height})
        connect(box, &QSpinBox::valueChanged, this, [this] { notifyPreview(&OptionPages::outputBoxChanged); });
    m_cut = named(new QCheckBox, "CheckBoxCut");
    connect(m_cut, &QCheckBox::toggled, this, [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    fixedGrid->addWidget(label("Label4"), 0, 0);
    fixedGrid->addWidget(m_width, 0, 1);
    fixedGrid->addWidget(label("Label5"), 0, 2);
    fixedGrid->addWidget(m_height, 0, 3);
    fixedGrid->addWidget(m_cut, 1, 1, 1, 3);
    fixedGrid->setColumnStretch(4, 1);
    m_resizeStack->addWidget(fixed);
    controls->addWidget(m_resizeStack, 0, 1);

    // No signal is connected to the filter, so changing it tells the preview nothing; settings()
    // reads its index.
    m_filter = listBox("ComboBoxFilter");
    controls->addWidget(row({label("Label6"), m_filter}), 1, 1);
    controls->setColumnStretch(1, 1);
    grid->addWidget(m_resizeControls, 1, 0, 1, 2);

    m_rotate = named(new QCheckBox, "CheckBoxRotate");
    m_rotation = listBox("ComboBoxRote");
    connect(m_rotate, &QCheckBox::toggled, this, [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    connect(m_rotation, &QComboBox::currentIndexChanged, this,
            [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    m_flip = listBox("ComboBoxFlip");
    connect(m_flip, &QComboBox::currentIndexChanged, this,
            [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    // No signal is connected to this box; only settings() reads it.
    m_jpegTrim = named(new QCheckBox, "CheckBoxJpegTrim");
    grid->addWidget(row({m_rotate, m_rotation}), 2, 0, 1, 2);
    grid->addWidget(row({label("LabelFlip"), m_flip, m_jpegTrim}), 3, 0, 1, 2);
    grid->setRowStretch(4, 1);
    return page;
}

// Pictures from cameras and phones: their orientation tag, metadata and colour profile.
QWidget* OptionPages::buildPhotoPage()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    m_autoOrient = named(new QCheckBox, "CheckBoxAutoOrient");
    connect(m_autoOrient, &QCheckBox::toggled, this, [this] { notifyPreview(&OptionPages::previewRecomputeRequested); });
    // Item order must follow the mapping in settings(): index 0 keep, 1 strip, 2 keepIcc. For
    // colour space, 0 keep and 1 srgb.
    m_metadata = listBox("ComboBoxMetadata");
    m_colourSpace = listBox("ComboBoxColourSpace");
    grid->addWidget(m_autoOrient, 0, 0, 1, 2);
    grid->addWidget(label("LabelMetadata"), 1, 0);
    grid->addWidget(m_metadata, 1, 1);
    grid->addWidget(label("LabelColourSpace"), 2, 0);
    grid->addWidget(m_colourSpace, 2, 1);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(3, 1);
    return page;
}

QWidget* OptionPages::buildEffectsPage()
{
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    // Builds one tone group and hands its button group and amount box back through the two
    // reference parameters.
    auto tone = [&](const char* group, const char* valueLabel, const char* valueBox, QButtonGroup*& buttons,
                    QSpinBox*& amount) {
        QGroupBox* box = radioGroup(group, buttons, new QVBoxLayout);
        amount = spin(valueBox, kToneAmountRange);
        QWidget* valueRow = row({label(valueLabel), amount});
        // Shown only while the group changes something; its place is kept.
        QSizePolicy keep = valueRow->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        valueRow->setSizePolicy(keep);
        box->layout()->addWidget(valueRow);
        // Both tone groups run the same handler, which updates both amount rows at once.
        connect(buttons, &QButtonGroup::idClicked, this, &OptionPages::toneModeChanged);
        connect(amount, &QSpinBox::valueChanged, this, [this] { notifyPreview(&OptionPages::toneChanged); });
        layout->addWidget(box);
    };
    tone("RadioGroupBright", "Label8", "SpinEditBrightValue", m_brightness, m_brightnessAmount);
    tone("RadioGroupContrast", "Label9", "SpinEditContrastValue", m_contrast, m_contrastAmount);
    return page;
}

QWidget* OptionPages::buildWatermarkPage()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    m_watermark = named(new QCheckBox, "CheckBoxShuiYin");
    // Both the box and the kind rerun watermarkControlsChanged, which also rereads the text words.
    connect(m_watermark, &QCheckBox::toggled, this, &OptionPages::watermarkControlsChanged);
    m_watermarkKind = listBox("RzComboBoxWMType");
    connect(m_watermarkKind, &QComboBox::currentIndexChanged, this, &OptionPages::watermarkControlsChanged);
    grid->addWidget(row({m_watermark, label("Label22"), m_watermarkKind}), 0, 0, 1, 2);

    m_watermarkControls = new QWidget;
    auto* controls = new QGridLayout(m_watermarkControls);
    controls->setContentsMargins(0, 0, 0, 0);
    m_watermarkFile = named(new QLineEdit, "EditShuiYin");
    // Each keystroke in the path asks the preview to reload the watermark.
    connect(m_watermarkFile, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_watermarkFile->setToolTip(text);
        notifyPreview(&OptionPages::watermarkReloadRequested);
    });
    auto* selectFile = folderButton("BtnSelFile");
    connect(selectFile, &QToolButton::clicked, this, &OptionPages::chooseWatermarkFile);
    m_imageKindRow = row({m_watermarkFile, selectFile}, false);
    m_watermarkWords = named(new QLineEdit, "EditShuiYinText");
    // The words are read-only here. They change through editTextWatermark, setTextWatermarkWords,
    // or the template file read in watermarkControlsChanged.
    m_watermarkWords->setReadOnly(true);
    auto* writeText = named(new QToolButton, "BtnWriteText");
    writeText->setIcon(writeText->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    connect(writeText, &QToolButton::clicked, this, &OptionPages::editTextWatermark);
    m_textKindRow = row({m_watermarkWords, writeText}, false);
    controls->addWidget(m_imageKindRow, 0, 0, 1, 3);
    controls->addWidget(m_textKindRow, 1, 0, 1, 3);

    auto* positions = named(new QGroupBox, "RzGroupBoxPos");
    auto* posGrid = new QGridLayout(positions);
    posGrid->setSpacing(2);
    m_position = new QButtonGroup(positions);
    m_position->setExclusive(true);
    // Ids run 1 to 9 in row order over a 3×3 grid. Tag 5 goes to row (5-1)/3 = 1, column (5-1)%3 =
    // 1, the centre; tag 7 goes to row 2, column 0.
    for (int tag = 1; tag <= 9; ++tag) {
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("BtnPos%1").arg(tag));
        button->setCheckable(true);
        button->setFixedSize(22, 18);
        m_position->addButton(button, tag);
        posGrid->addWidget(button, (tag - 1) / 3, (tag - 1) % 3);
    }
    // idClicked comes only from user clicks; showSettings sets the marker itself when it checks a
    // button.
    connect(m_position, &QButtonGroup::idClicked, this, [this](int id) {
        // The pressed button carries the marker, the other eight none.
        for (QAbstractButton* b : m_position->buttons())
            b->setText(m_position->id(b) == id ? QStringLiteral("●") : QString());
        notifyPreview(&OptionPages::watermarkPlacementChanged);
    });
    controls->addWidget(positions, 2, 0, 2, 1);

    auto* spacing = named(new QGroupBox, "RzGroupBoxSpace");
    auto* spaceGrid = new QGridLayout(spacing);
    m_marginX = spin("RzSpinEditLR", kMarginRange);
    m_marginY = spin("RzSpinEditTB", kMarginRange);
    spaceGrid->addWidget(label("Label15"), 0, 0);
    spaceGrid->addWidget(m_marginX, 0, 1);
    spaceGrid->addWidget(label("Label16"), 1, 0);
    spaceGrid->addWidget(m_marginY, 1, 1);
    controls->addWidget(spacing, 2, 1, 2, 1);

    m_imageKindOptions = new QWidget;
    auto* imageGrid = new QGridLayout(m_imageKindOptions);
    imageGrid->setContentsMargins(0, 0, 0, 0);
    m_transparency = spin("RzSpinEditTrans", kWatermarkTransRange);
    m_watermarkScale = spin("RzSpinEditScale", kWatermarkScaleRange, 10);
    m_watermarkScale->setSuffix(QStringLiteral(" %"));
    imageGrid->addWidget(label("Label17"), 0, 0);
    imageGrid->addWidget(m_transparency, 0, 1);
    imageGrid->addWidget(label("Label19"), 1, 0);
    imageGrid->addWidget(m_watermarkScale, 1, 1);
    imageGrid->setRowStretch(2, 1);
    controls->addWidget(m_imageKindOptions, 2, 2, 2, 1);
    controls->setColumnStretch(2, 1);
    // Margins, transparency and scale all emit watermarkPlacementChanged.
    for (QSpinBox* box : {m_marginX, m_marginY, m_transparency, m_watermarkScale})
        connect(box, &QSpinBox::valueChanged, this, [this] { notifyPreview(&OptionPages::watermarkPlacementChanged); });

    grid->addWidget(m_watermarkControls, 1, 0, 1, 2);
    grid->setRowStretch(2, 1);
    return page;
}

QWidget* OptionPages::buildFramePage()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    m_frame = named(new QCheckBox, "CheckBoxFram");
    // Turning frames on or choosing another entry both rerun frameControlsChanged, which refreshes
    // the thumbnail.
    connect(m_frame, &QCheckBox::toggled, this, &OptionPages::frameControlsChanged);
    m_frameEntry = named(new QComboBox, "ComboBoxFram");
    connect(m_frameEntry, &QComboBox::currentIndexChanged, this, &OptionPages::frameControlsChanged);
    m_selectFrameFile = folderButton("BtnSelFrameFile");
    connect(m_selectFrameFile, &QToolButton::clicked, this, &OptionPages::chooseFrameFile);
    grid->addWidget(row({m_frame, m_frameEntry, m_selectFrameFile}), 0, 0, 1, 2);
    m_frameThumbnail = label("PicViewFrame");
    // A fixed 120×90 size; showFrameEntry scales the picture to 4 pixels less in each direction.
    m_frameThumbnail->setFixedSize(120, 90);
    m_frameThumbnail->setAlignment(Qt::AlignCenter);
    m_frameThumbnail->setFrameShape(QFrame::StyledPanel);
    m_frameLabel = label("Label18");
    m_frameLabel->setWordWrap(true);
    grid->addWidget(m_frameThumbnail, 1, 0);
    grid->addWidget(m_frameLabel, 1, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(2, 1);
    return page;
}

// ---- settings ----

void OptionPages::showSettings(const ConvertSettings& s)
{
    // Controls change silently; the handlers then run once, in the order the
    // settings file is read, as they would for a user's clicks.
    const QList<QObject*> blocked{m_useSourceFolder, m_format, m_encoderOption, m_colour, m_setDpi,
                                   m_iconTransparent, m_resize, m_resizeMode, m_watermark, m_watermarkKind,
                                   m_frame, m_frameEntry, m_scale, m_cut, m_rotation, m_position,
                                   m_flip, m_autoOrient};
    // Controls outside this list, such as the spin boxes and the watermark path, still emit. Their
    // preview signals pass through notifyPreview, which m_loading silences.
    for (QObject* o : blocked)
        o->blockSignals(true);
    m_loading = true;

    m_useSourceFolder->setChecked(s.useSourceFolder);
    // Set before the format so that formatChanged, run below, selects the stored encoder choice.
    m_encoder = s.encoder;
    setIndex(m_format, s.format);
    setIndex(m_colour, s.colourMode);
    m_setDpi->setChecked(s.setDpi);
    m_dpi->setValue(s.dpi);
    m_iconTransparent->setChecked(s.iconTransparent);
    m_tolerance->setValue(s.transparencyTolerance);
    m_resize->setChecked(s.resize);
    // Enum values are used as button ids, as radioGroup numbers them.
    checkButton(m_resizeMode, int(s.resizeMode));
    m_scale->setValue(s.scalePercent);
    m_cut->setChecked(s.resizeCut);
    m_width->setValue(s.width);
    m_height->setValue(s.height);
    setIndex(m_filter, s.filter);
    checkButton(m_collision, int(s.collision));
    m_rotate->setChecked(s.rotate);
    setIndex(m_rotation, s.rotation);
    setIndex(m_flip, int(s.flip));
    m_jpegTrim->setChecked(s.jpegTrim);
    m_autoOrient->setChecked(s.autoOrient);
    setIndex(m_metadata, int(s.metadataPolicy));
    setIndex(m_colourSpace, int(s.colourSpace));
    checkButton(m_brightness, int(s.brightness));
    m_brightnessAmount->setValue(s.brightnessAmount);
    checkButton(m_contrast, int(s.contrast));
    m_contrastAmount->setValue(s.contrastAmount);
    setIndex(m_watermarkKind, s.watermarkKind);
    m_watermark->setChecked(s.watermark);
    // The path box is not blocked, so its tooltip follows the text; its reload request is
    // suppressed by m_loading.
    m_watermarkFile->setText(QString::fromStdString(s.watermarkFile));
    m_marginX->setValue(s.watermarkMarginX);
    m_marginY->setValue(s.watermarkMarginY);
    m_transparency->setValue(s.watermarkTransparency);
    m_watermarkScale->setValue(s.watermarkScale);
    // A position with no button, such as -1, leaves the previously checked button and its marker
    // as they were.
    if (QAbstractButton* b = m_position->button(s.watermarkPosition)) {
        b->setChecked(true);
        for (QAbstractButton* other : m_position->buttons())
            other->setText(other == b ? QStringLiteral("●") : QString());
    }
    m_frame->setChecked(s.frame);
    // Relies on reloadFrameNames having filled the combo. An index past the list gives no entry.
    setIndex(m_frameEntry, s.frameIndex);

    for (QObject* o : blocked)
        o->blockSignals(false);

    // Handler order: formatChanged first fills the encoder list and shows or hides the
    // transparency box. The others then set visibility and enabled state from the values just set.
    formatChanged();
    dpiToggled();
    resizeToggled();
    resizeModeChanged();
    useSourceFolderToggled();
    toneModeChanged();
    watermarkControlsChanged();
    frameControlsChanged();
    // Cleared only after the handlers have run, so showSettings itself emits no preview signal.
    m_loading = false;
}

ConvertSettings OptionPages::settings(const ConvertSettings& base) const
{
    // Fields no control holds keep their values from base.
    ConvertSettings s = base;
    s.useSourceFolder = m_useSourceFolder->isChecked();
    // The destination is the edit text, which need not be among the history items.
    s.destination = m_destination->currentText().toStdString();
    s.destinationHistory = destinationHistory();
    // With no button checked, the rule is autoRename. Otherwise the checked id is cast directly.
    s.collision = CollisionRule(m_collision->checkedId() < 0 ? int(CollisionRule::autoRename) : m_collision->checkedId());
    s.format = m_format->currentIndex();
    s.encoder = m_encoder;
    s.colourMode = m_colour->currentIndex();
    s.setDpi = m_setDpi->isChecked();
    s.dpi = m_dpi->value();
    s.iconTransparent = m_iconTransparent->isChecked();
    s.transparencyTolerance = m_tolerance->value();
    s.resize = m_resize->isChecked();
    // Only id 1 means fixed size. Id 0 or no checked button means scale.
    s.resizeMode = m_resizeMode->checkedId() == 1 ? ResizeMode::fixedSize : ResizeMode::scale;
    s.scalePercent = m_scale->value();
    s.resizeCut = m_cut->isChecked();
    s.width = m_width->value();
    s.height = m_height->value();
    s.filter = m_filter->currentIndex();
    s.rotate = m_rotate->isChecked();
    s.rotation = m_rotation->currentIndex();
    // Flip index 1 is horizontal and 2 vertical. Any other index, including -1 for none, gives
    // none.
    s.flip = m_flip->currentIndex() == 1   ? FlipDirection::horizontal
             : m_flip->currentIndex() == 2 ? FlipDirection::vertical
                                            : FlipDirection::none;
    s.jpegTrim = m_jpegTrim->isChecked();
    s.autoOrient = m_autoOrient->isChecked();
    s.metadataPolicy = m_metadata->currentIndex() == 1   ? MetadataPolicy::strip
                       : m_metadata->currentIndex() == 2 ? MetadataPolicy::keepIcc
                                                          : MetadataPolicy::keep;
    s.colourSpace = m_colourSpace->currentIndex() == 1 ? ColourSpace::srgb : ColourSpace::keep;
    // With no button checked the change is noChange. Otherwise the id is cast directly, as for
    // contrast below.
    s.brightness = m_brightness->checkedId() < 0 ? ToneChange::noChange : ToneChange(m_brightness->checkedId());
    s.brightnessAmount = m_brightnessAmount->value();
    s.contrast = m_contrast->checkedId() < 0 ? ToneChange::noChange : ToneChange(m_contrast->checkedId());
    s.contrastAmount = m_contrastAmount->value();
    s.watermark = m_watermark->isChecked();
    s.watermarkKind = m_watermarkKind->currentIndex();
    s.watermarkFile = m_watermarkFile->text().toStdString();
    s.watermarkMarginX = m_marginX->value();
    s.watermarkMarginY = m_marginY->value();
    s.watermarkTransparency = m_transparency->value();
    s.watermarkScale = m_watermarkScale->value();
    s.watermarkPosition = m_position->checkedId() < 0 ? -1 : m_position->checkedId();
    s.frame = m_frame->isChecked();
    s.frameIndex = m_frameEntry->currentIndex();
    return s;
}

void OptionPages::setDestinationHistory(const std::vector<std::string>& history, const std::string& text)
{
    // The blocker stops the tooltip lambda from running while the box is cleared and refilled; the
    // tooltip is set once at the end.
    const QSignalBlocker block(m_destination);
    m_destination->clear();
    for (const std::string& item : history)
        m_destination->addItem(QString::fromStdString(item));
    // Set after the items, so the box shows the given text rather than the first history item.
    m_destination->setEditText(QString::fromStdString(text));
    m_destination->setToolTip(m_destination->currentText());
}

std::vector<std::string> OptionPages::destinationHistory() const
{
    std::vector<std::string> history;
    // Items in combo order; the edit text is included only if it is also an item.
    for (int i = 0; i < m_destination->count(); ++i)
        history.push_back(m_destination->itemText(i).toStdString());
    return history;
}

QString OptionPages::destinationText() const
{
    return m_destination->currentText();
}

void OptionPages::setDestinationText(const QString& text)
{
    // Not blocked, so the tooltip lambda also runs. The item list is not changed.
    m_destination->setEditText(text);
    m_destination->setToolTip(text);
}

void OptionPages::setTextWatermarkWords(const QString& words)
{
    m_watermarkWords->setText(words);
}

QString OptionPages::textWatermarkWords() const
{
    return m_watermarkWords->text();
}

void OptionPages::setLanguage(int language)
{
    m_language = language;
    // Reruns formatChanged so the encoder label is rewritten in the new language.
    formatChanged();
}

// ---- handlers ----

void OptionPages::formatChanged()
{
    const int format = m_format->currentIndex();
    // nullptr means the format offers no encoder choice, and both the label and the combo are
    // hidden.
    const EncoderOptionList* options = encoderOptions(format);
    m_encoderOption->setVisible(options != nullptr);
    m_encoderLabel->setVisible(options != nullptr);
    // isHidden checks only the widget's own hide flag, so the state is judged the same way before
    // the window is shown.
    const bool keyingBefore = m_iconTransparent->isChecked() && !m_iconTransparent->isHidden();
    m_iconTransparent->setVisible(showsIconTransparency(format));
    iconTransparencyToggled();
    // A checked box that appears or disappears with its format keys or unkeys the preview.
    if (keyingBefore != (m_iconTransparent->isChecked() && !m_iconTransparent->isHidden()))
        notifyPreview(&OptionPages::iconKeyChanged);
    if (!options)
        return;
    // Without the blocker, clear() and the first addItem would call encoderOptionChanged and
    // overwrite this format's remembered choice with -1 or 0.
    const QSignalBlocker block(m_encoderOption);
    m_encoderOption->clear();
    m_encoderLabel->setText(qs(options->label.in(m_language)));
    for (std::string_view item : options->items)
        m_encoderOption->addItem(qs(item));
    // Restores the choice remembered for this format; an out-of-range one gives no current item.
    setIndex(m_encoderOption, m_encoder.selection(format));
}

void OptionPages::encoderOptionChanged()
{
    // Stored per format, so switching back to a format brings back its last choice.
    m_encoder.remember(m_format->currentIndex(), m_encoderOption->currentIndex());
}

void OptionPages::dpiToggled()
{
    m_dpi->setEnabled(m_setDpi->isChecked());
}

void OptionPages::iconTransparencyToggled()
{
    // A checked box hidden with its format keeps its state.
    const bool shown = showsTransparencyTolerance(m_format->currentIndex(), m_iconTransparent->isChecked());
    m_tolerance->setVisible(shown);
    m_toleranceLabel->setVisible(shown);
}

void OptionPages::notifyPreview(void (OptionPages::*signal)())
{
    // Emits through a pointer to the signal member. While showSettings runs, nothing is emitted.
    if (!m_loading)
        emit(this->*signal)();
}

void OptionPages::resizeToggled()
{
    m_resizeControls->setVisible(m_resize->isChecked());
    notifyPreview(&OptionPages::previewRecomputeRequested);
}

void OptionPages::resizeModeChanged()
{
    // Button id 1 shows the fixed-size page. Id 0 or no checked button shows the scale page.
    m_resizeStack->setCurrentIndex(m_resizeMode->checkedId() == 1 ? 1 : 0);
    notifyPreview(&OptionPages::previewRecomputeRequested);
}

void OptionPages::useSourceFolderToggled()
{
    // The destination can be edited only while the source folder is not used.
    const bool own = !m_useSourceFolder->isChecked();
    m_destination->setEnabled(own);
    m_selectDestination->setEnabled(own);
}

void OptionPages::toneModeChanged()
{
    // The parent is the value row that row() built in the tone lambda. Its size is kept when
    // hidden.
    m_brightnessAmount->parentWidget()->setVisible(m_brightness->checkedId() != int(ToneChange::noChange));
    m_contrastAmount->parentWidget()->setVisible(m_contrast->checkedId() != int(ToneChange::noChange));
    notifyPreview(&OptionPages::toneChanged);
}

void OptionPages::watermarkControlsChanged()
{
    const bool on = m_watermark->isChecked();
    // Kind index 1 is the text watermark, and any other index, including -1, shows the picture
    // controls.
    const bool text = m_watermarkKind->currentIndex() == 1;
    m_watermarkControls->setVisible(on);
    m_imageKindRow->setVisible(!text);
    m_imageKindOptions->setVisible(!text);
    m_textKindRow->setVisible(text);
    if (text) {
        // The words of the last template, from the second line of "Wmsg.w".
        const std::vector<std::string> lines = readTextLines(platform::findSettingsFile("Wmsg.w"));
        // With fewer than two lines (missing, unreadable or over 1 MiB), the words already shown
        // stay.
        if (lines.size() >= 2)
            m_watermarkWords->setText(QString::fromStdString(lines[1]));
    }
    // Sent even while the watermark is off.
    notifyPreview(&OptionPages::watermarkReloadRequested);
}

void OptionPages::reloadFrameNames()
{
    // The blocker keeps clear() and addItem from running frameControlsChanged. This method
    // therefore does not refresh the thumbnail or the file button.
    const QSignalBlocker block(m_frameEntry);
    // The selection is kept by position, not by name. If the list is now shorter, setIndex leaves
    // no entry.
    const int index = m_frameEntry->currentIndex();
    m_frameEntry->clear();
    for (const FrameEntry& entry : m_frames.entries)
        m_frameEntry->addItem(QString::fromStdString(entry.name));
    setIndex(m_frameEntry, index);
}

void OptionPages::frameControlsChanged()
{
    const bool on = m_frame->isChecked();
    m_frameEntry->setVisible(on);
    m_frameThumbnail->setVisible(on);
    m_frameLabel->setVisible(on);
    const int index = m_frameEntry->currentIndex();
    // The bounds check runs before indexing, since the combo can have no entry (-1).
    const bool custom = index >= 0 && index < m_frames.size() && m_frames.entries[std::size_t(index)].isCustom();
    // The file button is shown only while frames are on and the entry is custom.
    m_selectFrameFile->setVisible(on && custom);
    showFrameEntry();
    notifyPreview(&OptionPages::previewRecomputeRequested);
}

void OptionPages::showFrameEntry()
{
    const int index = m_frameEntry->currentIndex();
    const std::string path = m_frames.pathOf(index);
    QImage picture;
    // An empty path or a missing file leaves the picture null, and the thumbnail and label are
    // cleared.
    if (!path.empty() && platform::fileExists(path))
        picture = loadPicture(path);
    // This also covers a file that exists but loadPicture could not read.
    if (picture.isNull()) {
        m_frameThumbnail->clear();
        m_frameLabel->clear();
        return;
    }
    m_frameThumbnail->setPixmap(QPixmap::fromImage(
        picture.scaled(m_frameThumbnail->size() - QSize(4, 4), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    const FrameEntry& entry = m_frames.entries[std::size_t(index)];
    // A custom entry shows its full path, and any other shows its file name under "../Frame/".
    m_frameLabel->setText(entry.isCustom() ? QString::fromStdString(entry.path)
                                           : QStringLiteral("../Frame/") + QString::fromStdString(entry.file));
}

}  // namespace brimvale::gui
