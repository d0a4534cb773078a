/*
 * Builds the about box from top to bottom: themed icon, bold title, rich-text notice with links,
 * and an OK button. Every widget gets an object name, so applyTexts can fill the captions for the
 * chosen language. The dialog is then fixed at the size those texts need.
 */
#include "gui/about_dialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "convert/batch_texts.h"
#include "gui/apply_texts.h"
#include "gui/window_texts.h"

namespace brimvale::gui {

AboutDialog::AboutDialog(int language, const QString& homePage, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TFrmAbout"));
    auto* layout = new QVBoxLayout(this);
    auto* icon = new QLabel;
    // When the theme has no such icon, the window's own icon is used instead.
    icon->setPixmap(QIcon::fromTheme(QStringLiteral("brimvale"), windowIcon()).pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    const std::string_view title = runtimeText(RuntimeText::applicationTitle).in(language);
    auto* name = new QLabel(QString::fromUtf8(title.data(), qsizetype(title.size())));
    name->setObjectName(QStringLiteral("LabelTitle"));
    QFont big = name->font();
    big.setBold(true);
    // The title is three points larger than the label's default font.
    big.setPointSize(big.pointSize() + 3);
    name->setFont(big);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    // The home page is escaped because it goes into rich text twice: as the link target and as the
    // visible text.
    auto* about = new QLabel(QStringLiteral(
        "A batch image converter for the Linux desktop.<br>"
        "Support: <a href=\"mailto:support@brimvale.org\">support@brimvale.org</a><br>"
        "Copyright © 2026 the Brimvale developers. All rights reserved.<br>"
        "<a href=\"%1\">%1</a>").arg(homePage.toHtmlEscaped()));
    about->setObjectName(QStringLiteral("LabelAbout"));
    about->setAlignment(Qt::AlignCenter);
    about->setTextFormat(Qt::RichText);
    about->setOpenExternalLinks(true);
    layout->addWidget(about);
    auto* ok = new QPushButton;
    // The button is created without text. applyTexts gives it its caption through this object
    // name.
    ok->setObjectName(QStringLiteral("RzButton1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    applyTexts(this, aboutTexts(), language);
    // This runs after applyTexts, so the fixed size fits the translated texts.
    setFixedSize(sizeHint());
}

}  // namespace brimvale::gui
