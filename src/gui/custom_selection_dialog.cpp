/*
 * A non-modal tool window that builds a CustomSelection for the source list. One group holds the
 * chosen name patterns, moved between a "selected" list and an "all" list. Two more groups hold a
 * width test and a height test, each with a comparison and up to two numbers. Each group's check
 * box shows or hides its body, and the comparison shows the second number only for "between".
 * Apply reads all the widgets into a CustomSelection and passes it to applyCustomSelection on the
 * list. Close only hides the window, so the choices stay for the next opening.
 */
#include "gui/custom_selection_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "gui/apply_texts.h"
#include "gui/window_texts.h"

namespace brimvale::gui {

namespace {

// The numbers take whole pixels up to this, shown with thousands separators.
constexpr int kLargestNumber = 1'000'000'000;
// The combo gets this many blank items. applyTexts fills their texts, and each index maps directly
// onto SizeTest.
constexpr int kComparisonCount = 3;   // at lowest, at most, between (texts from the table)
constexpr int kBetween = 2;

QSpinBox* numberBox(QWidget* parent, const char* name)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    box->setRange(0, kLargestNumber);
    box->setValue(0);
    box->setGroupSeparatorShown(true);
    // The box is sized to fit the largest number with its separators, plus 30 pixels.
    box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QStringLiteral("0,000,000,000")) + 30);
    return box;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text = {})
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Without this, Enter in a spin box would press the first auto-default button.
    b->setAutoDefault(false);   // Enter in a number box must not apply
    return b;
}

}  // namespace

CustomSelectionDialog::CustomSelectionDialog(
    SourceList& list, int language,
    std::function<void(const std::string& caption, const std::string& text)> showInformation, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint), m_list(list), m_showInformation(std::move(showInformation))
{
    setObjectName("TFrmCusSel");
    setModal(false);

    QWidget* formatGroup = buildFormatGroup();
    // SizeGroup carries references to the member pointers, so buildSizeGroup fills m_byWidth,
    // m_widthBody and the rest through g.
    QWidget* widthGroup =
        buildSizeGroup({m_byWidth, m_widthBody, m_widthTest, m_widthFirst, m_widthAnd, m_widthSecond},
                       "RzCheckBox2", "ComboBoxType", "RzNumericEdit1", "Label1", "RzNumericEdit2");
    QWidget* heightGroup =
        buildSizeGroup({m_byHeight, m_heightBody, m_heightTest, m_heightFirst, m_heightAnd, m_heightSecond},
                       "RzCheckBox3", "RzComboBox1", "RzNumericEdit3", "Label2", "RzNumericEdit4");

    m_applyButton = button(this, "RzButton3");
    m_closeButton = button(this, "RzButton4");
    connect(m_applyButton, &QPushButton::clicked, this, &CustomSelectionDialog::apply);
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::close);   // kept for the next opening
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_applyButton);
    buttons->addWidget(m_closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(formatGroup);
    layout->addWidget(widthGroup);
    layout->addWidget(heightGroup);
    layout->addStretch(1);
    layout->addLayout(buttons);
    // The window takes the size of the open groups and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Texts are applied before measuring, so the widths below fit the translated captions and item
    // texts.
    applyTexts(this, customSelectionTexts(), language);

    // One width whichever groups are open and whatever they compare, so the
    // window never jumps sideways: measured with "Between" showing both numbers.
    m_widthTest->setCurrentIndex(kBetween);
    m_heightTest->setCurrentIndex(kBetween);
    const int width = std::max({m_formatBody->sizeHint().width(), m_widthBody->sizeHint().width(),
                                m_heightBody->sizeHint().width()});
    for (QWidget* group : {formatGroup, widthGroup, heightGroup})
        group->setFixedWidth(width);
    // After measuring, both comparisons go back to the first test.
    m_widthTest->setCurrentIndex(0);
    m_heightTest->setCurrentIndex(0);
    // If a box is already unchecked, setChecked(false) emits no toggled signal. The bodies are
    // therefore hidden explicitly below.
    for (QCheckBox* group : {m_byFormat, m_byWidth, m_byHeight})
        group->setChecked(false);
    m_formatBody->hide();
    m_widthBody->hide();
    m_heightBody->hide();

    adjustSize();
    // The window is centred on the parent's screen, or on the primary screen when there is no
    // parent.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

QWidget* CustomSelectionDialog::buildFormatGroup()
{
    auto* group = new QWidget(this);
    m_byFormat = new QCheckBox(group);
    m_byFormat->setObjectName("RzCheckBox1");

    m_formatBody = new QWidget(group);
    auto column = [this](QLabel*& header, const char* headerName, QListWidget*& box, const char* boxName,
                         QAbstractItemView::SelectionMode mode) {
        header = new QLabel(m_formatBody);
        header->setObjectName(headerName);
        header->setFrameShape(QFrame::Panel);
        header->setFrameShadow(QFrame::Raised);
        header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);   // the captions indent themselves with blanks
        box = new QListWidget(m_formatBody);
        box->setObjectName(boxName);
        box->setSelectionMode(mode);
        // Both lists stay sorted, so a pattern moved back returns to its alphabetical place.
        box->setSortingEnabled(true);
        box->setFixedSize(120, 100);
        auto* c = new QVBoxLayout;
        c->setSpacing(0);
        c->addWidget(header);
        c->addWidget(box);
        return c;
    };
    // The selected list allows one item at a time, which is why moveToAll moves at most one. The
    // all list allows many, and moveToSelected moves each selected one.
    QVBoxLayout* selected = column(m_selectedHeader, "RzPanel2", m_selectedPatterns, "RzListBox1", QAbstractItemView::SingleSelection);
    QVBoxLayout* all = column(m_allHeader, "RzPanel1", m_allPatterns, "RzListBox2", QAbstractItemView::ExtendedSelection);
    // Every pattern starts in the all list, and the selected list starts empty.
    for (const std::string& pattern : customSelectionPatterns())
        m_allPatterns->addItem(QString::fromStdString(pattern));

    m_toSelected = button(m_formatBody, "RzButton1", QStringLiteral("<<"));
    m_toAll = button(m_formatBody, "RzButton2", QStringLiteral(">>"));
    for (QPushButton* b : {m_toSelected, m_toAll})
        b->setFixedWidth(40);
    auto* moves = new QVBoxLayout;
    moves->addStretch(1);
    moves->addWidget(m_toSelected);
    moves->addWidget(m_toAll);
    moves->addStretch(1);

    auto* body = new QHBoxLayout(m_formatBody);
    body->setContentsMargins(16, 0, 0, 0);
    body->addLayout(selected);
    body->addLayout(moves);
    body->addLayout(all);
    body->addStretch(1);

    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_byFormat);
    layout->addWidget(m_formatBody);

    // Checking the box shows the patterns and unchecking hides them.
    connect(m_byFormat, &QCheckBox::toggled, m_formatBody, &QWidget::setVisible);
    connect(m_toSelected, &QPushButton::clicked, this, &CustomSelectionDialog::moveToSelected);
    connect(m_toAll, &QPushButton::clicked, this, &CustomSelectionDialog::moveToAll);
    connect(m_selectedPatterns, &QListWidget::itemDoubleClicked, this, &CustomSelectionDialog::selectedDoubleClicked);
    connect(m_allPatterns, &QListWidget::itemDoubleClicked, this, &CustomSelectionDialog::allDoubleClicked);
    return group;
}

QWidget* CustomSelectionDialog::buildSizeGroup(const SizeGroup& g, const char* onName, const char* compareName,
                                               const char* firstName, const char* andName, const char* secondName)
{
    auto* group = new QWidget(this);
    g.on = new QCheckBox(group);
    g.on->setObjectName(onName);

    g.body = new QWidget(group);
    g.compare = new QComboBox(g.body);
    g.compare->setObjectName(compareName);
    for (int i = 0; i < kComparisonCount; ++i)
        g.compare->addItem(QString());
    g.first = numberBox(g.body, firstName);
    g.andLabel = new QLabel(g.body);
    g.andLabel->setObjectName(andName);
    g.second = numberBox(g.body, secondName);

    auto* row = new QHBoxLayout(g.body);
    row->setContentsMargins(16, 0, 0, 0);
    row->addWidget(g.compare);
    row->addWidget(g.first);
    row->addWidget(g.andLabel);
    row->addWidget(g.second);
    row->addStretch(1);

    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(g.on);
    layout->addWidget(g.body);

    connect(g.on, &QCheckBox::toggled, g.body, &QWidget::setVisible);
    // The lambda captures these pointers by value, so it does not depend on the SizeGroup
    // reference outliving this call.
    QComboBox* compare = g.compare;
    QSpinBox* first = g.first;
    QLabel* andLabel = g.andLabel;
    QSpinBox* second = g.second;
    connect(compare, &QComboBox::currentIndexChanged, this,
            [this, compare, first, andLabel, second] { showComparison(compare, first, andLabel, second); });
    // This sets the initial visibility to match the combo's first index.
    showComparison(compare, first, andLabel, second);
    return group;
}

void CustomSelectionDialog::showComparison(QComboBox* compare, QSpinBox* first, QLabel* andLabel, QSpinBox* second)
{
    const int test = compare->currentIndex();
    // An empty combo has index -1, which hides even the first number.
    first->setVisible(test >= 0);
    andLabel->setVisible(test == kBetween);
    second->setVisible(test == kBetween);
}

CustomSelection CustomSelectionDialog::selection() const
{
    CustomSelection s;
    s.byFormat = m_byFormat->isChecked();
    for (int i = 0; i < m_selectedPatterns->count(); ++i)
        s.patterns.push_back(m_selectedPatterns->item(i)->text().toStdString());
    auto size = [](const QCheckBox* on, const QComboBox* compare, const QSpinBox* first, const QSpinBox* second) {
        SizeCriterion c;
        c.on = on->isChecked();
        const int index = compare->currentIndex();
        // An index outside the three tests (-1 when nothing is chosen) becomes SizeTest::none.
        c.test = index >= 0 && index < kComparisonCount ? SizeTest(index) : SizeTest::none;
        c.first = first->value();
        c.second = second->value();
        return c;
    };
    s.width = size(m_byWidth, m_widthTest, m_widthFirst, m_widthSecond);
    s.height = size(m_byHeight, m_heightTest, m_heightFirst, m_heightSecond);
    return s;
}

void CustomSelectionDialog::moveItem(QListWidget* from, int row, QListWidget* to)
{
    // takeItem returns null for a row that is not in the list, such as -1. The taken item is owned
    // by the caller, hence the delete.
    QListWidgetItem* item = from->takeItem(row);
    if (!item)
        return;
    // Adding the text, not the item, lets the sorted target list place it.
    to->addItem(item->text());
    delete item;
}

void CustomSelectionDialog::moveToSelected()
{
    // Rows are visited from the end, so taking one out does not shift the rows still to check.
    // With rows 1 and 3 selected, row 3 goes first and row 1 keeps its index.
    for (int row = m_allPatterns->count() - 1; row >= 0; --row)
        if (m_allPatterns->item(row)->isSelected())
            moveItem(m_allPatterns, row, m_selectedPatterns);
}

void CustomSelectionDialog::moveToAll()
{
    const QList<QListWidgetItem*> selected = m_selectedPatterns->selectedItems();
    // With single selection, this list has at most one selected item.
    if (!selected.isEmpty())
        moveItem(m_selectedPatterns, m_selectedPatterns->row(selected.front()), m_allPatterns);
}

void CustomSelectionDialog::selectedDoubleClicked(QListWidgetItem* item)
{
    moveItem(m_selectedPatterns, m_selectedPatterns->row(item), m_allPatterns);
}

void CustomSelectionDialog::allDoubleClicked(QListWidgetItem* item)
{
    moveItem(m_allPatterns, m_allPatterns->row(item), m_selectedPatterns);
}

void CustomSelectionDialog::apply()
{
    const CustomSelection s = selection();
    // When no group is checked, an information message is shown and nothing is applied.
    if (!s.anyOn()) {
        // The same words in both languages.
        if (m_showInformation)
            m_showInformation("提示", "请选择条件");
        return;
    }
    // The list is changed first, then applied() tells listeners the new selection is in place.
    applyCustomSelection(m_list, s);
    emit applied();
}

}  // namespace brimvale::gui
