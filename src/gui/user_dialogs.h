#pragma once
// Every question the window asks the user goes through this layer: message
// boxes, the removal confirmation, file and folder pickers, and opening a
// folder or page with its desktop handler. Tests answer it in place of a
// person.
#include <QColor>
#include <QString>
#include <QStringList>
#include <optional>

#include "convert/batch_window.h"

class QWidget;

namespace brimvale::gui {

class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    /// A message box with an OK button. `text` may hold CR LF line ends;
    /// `details`, when given, is shown on request below it.
    virtual void message(QWidget* parent, const QString& caption, const QString& text, MessageKind icon,
                         const QString& details = {}) = 0;
    /// A Yes/No question; true for Yes.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text) = 0;
    /// The removal confirmation: nullopt when cancelled, else whether "Delete files" was ticked.
    virtual std::optional<bool> confirmRemoval(QWidget* parent, const QString& text, int language) = 0;
    /// Several picture files; empty when cancelled.
    virtual QStringList openPictures(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter) = 0;
    /// One picture file; empty when cancelled.
    virtual QString openPicture(QWidget* parent, const QString& title, const QString& folder,
                                const QString& filter) = 0;
    /// A folder, starting at `proposed` (empty: none proposed); empty when cancelled.
    virtual QString chooseFolder(QWidget* parent, const QString& proposed) = 0;
    /// Opens a local file or folder, or a web address, with its desktop handler.
    virtual bool openWithDesktop(const QString& pathOrUrl) = 0;
    /// A colour, starting at `current`; nullopt when cancelled.
    virtual std::optional<QColor> chooseColour(QWidget* parent, const QColor& current) = 0;
    /// One line of text asked for with `label`, starting at `proposed`; nullopt when cancelled.
    virtual std::optional<QString> askText(QWidget* parent, const QString& caption, const QString& label,
                                           const QString& proposed) = 0;
};

/// The real dialogs of the desktop.
class DesktopDialogs : public UserDialogs {
public:
    void message(QWidget* parent, const QString& caption, const QString& text, MessageKind icon,
                 const QString& details = {}) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
    std::optional<bool> confirmRemoval(QWidget* parent, const QString& text, int language) override;
    QStringList openPictures(QWidget* parent, const QString& title, const QString& folder,
                             const QString& filter) override;
    QString openPicture(QWidget* parent, const QString& title, const QString& folder, const QString& filter) override;
    QString chooseFolder(QWidget* parent, const QString& proposed) override;
    bool openWithDesktop(const QString& pathOrUrl) override;
    std::optional<QColor> chooseColour(QWidget* parent, const QColor& current) override;
    std::optional<QString> askText(QWidget* parent, const QString& caption, const QString& label,
                                   const QString& proposed) override;
};

/// Line ends as a message box shows them.
QString displayText(const QString& text);

}  // namespace brimvale::gui
