/*
 * Builds a modal yes/no dialog with the style's question icon, the question as wrapped plain text,
 * an unticked check box and two buttons; the first button accepts and the second rejects.
 * applyTexts fills the captions in the chosen language once every child exists. After exec the
 * caller reads deleteFiles for the box's state.
 */
#include "gui/remove_confirm_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/apply_texts.h"
#include "gui/window_texts.h"

namespace brimvale::gui {

RemoveConfirmDialog::RemoveConfirmDialog(const QString& question, int language, QWidget* parent) : QDialog(parent)
{
    setObjectName("TFrmConfim");
    setModal(true);

    auto* icon = new QLabel(this);
    icon->setObjectName("ImageQuestion");
    // The icon is drawn at the style's own message-box size, so it matches the platform's message
    // boxes.
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);

    LabelQuestion = new QLabel(question, this);
    LabelQuestion->setObjectName("LabelQuestion");
    LabelQuestion->setTextFormat(Qt::PlainText);   // a question is never markup
    LabelQuestion->setWordWrap(true);
    LabelQuestion->setMinimumWidth(240);   // wide enough for either question on one line

    RzCheckBox1 = new QCheckBox(this);
    RzCheckBox1->setObjectName("RzCheckBox1");
    RzCheckBox1->setChecked(false);

    RzButton1 = new QPushButton(this);
    RzButton1->setObjectName("RzButton1");
    connect(RzButton1, &QPushButton::clicked, this, &QDialog::accept);
    RzButton2 = new QPushButton(this);
    RzButton2->setObjectName("RzButton2");
    connect(RzButton2, &QPushButton::clicked, this, &QDialog::reject);   // Escape rejects too

    auto* message = new QHBoxLayout;
    message->addWidget(icon);
    message->addSpacing(8);
    message->addWidget(LabelQuestion, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(RzButton1);
    buttons->addWidget(RzButton2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(message);
    layout->addWidget(RzCheckBox1);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint as a fixed size, so it cannot be resized and grows
    // with a longer translated caption.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    applyTexts(this, removeConfirmTexts(), language);
    // Focus is also set again in showEvent, because showing the dialog can move focus to another
    // child.
    RzButton2->setFocus();
}

bool RemoveConfirmDialog::deleteFiles() const
{
    return RzCheckBox1->isChecked();
}

void RemoveConfirmDialog::showEvent(QShowEvent* event)
{
    // The base handler runs first, so the focus set here is not undone by it.
    QDialog::showEvent(event);
    RzButton2->setFocus();   // a stray Enter must not delete anything
}

}  // namespace brimvale::gui
