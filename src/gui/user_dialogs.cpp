/*
 * DesktopDialogs answers the UserDialogs questions with Qt's standard modal dialogs: message and
 * Yes/No boxes, the removal confirmation, file, folder, colour and text pickers, and the desktop
 * URL handler. Each method builds or calls one dialog, waits for it to close, and turns a cancel
 * into an empty list, an empty string or nullopt. Texts shown in message boxes pass through
 * displayText first.
 */
#include "gui/user_dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include "gui/remove_confirm_dialog.h"

namespace brimvale::gui {

// Only CR LF pairs are collapsed, so "a\r\nb" becomes "a\nb"; a lone CR or LF is left as it is.
QString displayText(const QString& text)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

void DesktopDialogs::message(QWidget* parent, const QString& caption, const QString& text, MessageKind icon,
                             const QString& details)
{
    // Information is the fallback, so any MessageKind value other than the three tested below
    // shows the information icon.
    QMessageBox::Icon boxIcon = QMessageBox::Information;
    if (icon == MessageKind::warning)
        boxIcon = QMessageBox::Warning;
    else if (icon == MessageKind::error)
        boxIcon = QMessageBox::Critical;
    else if (icon == MessageKind::question)
        boxIcon = QMessageBox::Question;
    QMessageBox box(boxIcon, caption, displayText(text), QMessageBox::Ok, parent);
    // With empty details the box gets no detailed text, so it offers nothing to show on request.
    if (!details.isEmpty())
        box.setDetailedText(displayText(details));
    box.exec();
}

bool DesktopDialogs::question(QWidget* parent, const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Question, caption, displayText(text), QMessageBox::Yes | QMessageBox::No, parent);
    // Only Yes gives true; No, or closing the box any other way, gives false.
    return box.exec() == QMessageBox::Yes;
}

std::optional<bool> DesktopDialogs::confirmRemoval(QWidget* parent, const QString& text, int language)
{
    RemoveConfirmDialog dialog(text, language, parent);
    // A closed or cancelled dialog is nullopt, so a caller can tell a cancel apart from a
    // confirmation with the box unticked (false).
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.deleteFiles();
}

namespace {

// The picture dialog: chosen files that exist, the filter shown by its texts.
QStringList choosePictures(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                           QFileDialog::FileMode mode)
{
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setFileMode(mode);
    // The option hides the pattern part of each filter, so only its description is shown.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setOption(QFileDialog::ReadOnly);
    // A cancel yields an empty list, which openPicture turns into an empty string.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

}  // namespace

QStringList DesktopDialogs::openPictures(QWidget* parent, const QString& title, const QString& folder,
                                         const QString& filter)
{
    return choosePictures(parent, title, folder, filter, QFileDialog::ExistingFiles);
}

QString DesktopDialogs::openPicture(QWidget* parent, const QString& title, const QString& folder,
                                    const QString& filter)
{
    // value(0) gives an empty QString when the list is empty, which matches the cancelled case.
    return choosePictures(parent, title, folder, filter, QFileDialog::ExistingFile).value(0);
}

QString DesktopDialogs::chooseFolder(QWidget* parent, const QString& proposed)
{
    return QFileDialog::getExistingDirectory(parent, QString(), proposed, QFileDialog::ShowDirsOnly);
}

bool DesktopDialogs::openWithDesktop(const QString& pathOrUrl)
{
    // An absolute path becomes a file URL; anything else, such as a web address, is parsed as URL
    // text as given.
    const QUrl url = QFileInfo(pathOrUrl).isAbsolute() ? QUrl::fromLocalFile(pathOrUrl) : QUrl(pathOrUrl);
    return QDesktopServices::openUrl(url);
}

std::optional<QColor> DesktopDialogs::chooseColour(QWidget* parent, const QColor& current)
{
    // getColor returns an invalid colour when the dialog is cancelled, and that is the only case
    // mapped to nullopt.
    const QColor chosen = QColorDialog::getColor(current, parent);
    if (!chosen.isValid())
        return std::nullopt;
    return chosen;
}

std::optional<QString> DesktopDialogs::askText(QWidget* parent, const QString& caption, const QString& label,
                                               const QString& proposed)
{
    bool ok = false;
    // An accepted empty line is returned as an empty string; only a cancel, which leaves ok false,
    // gives nullopt.
    const QString text = QInputDialog::getText(parent, caption, label, QLineEdit::Normal, proposed, &ok);
    if (!ok)
        return std::nullopt;
    return text;
}

}  // namespace brimvale::gui
