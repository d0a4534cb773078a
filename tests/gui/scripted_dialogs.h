#pragma once
// The window's dialog layer answered in place of a person: every message,
// question and picker is recorded, and the answers are queued by the test.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <optional>
#include <vector>

#include "gui/user_dialogs.h"

namespace brimvale::gui::test {

struct Shown {
    QString caption;
    QString text;
    MessageKind icon;
    QString details;
};

class ScriptedDialogs : public UserDialogs {
public:
    std::vector<Shown> shown;
    std::deque<bool> answers;       // Yes/No questions; No when none is left
    std::optional<bool> removal;    // the removal confirmation: nullopt cancels
    std::deque<QColor> colours;     // colour dialog answers; cancelled when none is left
    QStringList files;              // what the picture dialogs choose
    QString folder;                 // what the folder dialog chooses
    QStringList opened;             // what was handed to the desktop
    std::deque<QString> texts;      // answers to text questions; cancelled when none is left

    void message(QWidget*, const QString& caption, const QString& text, MessageKind icon,
                 const QString& details) override
    {
        shown.push_back({caption, text, icon, details});
    }
    bool question(QWidget*, const QString& caption, const QString& text) override
    {
        shown.push_back({caption, text, MessageKind::question, {}});
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<bool> confirmRemoval(QWidget*, const QString& text, int) override
    {
        shown.push_back({QString(), text, MessageKind::question, {}});
        return removal;
    }
    QStringList openPictures(QWidget*, const QString&, const QString&, const QString&) override { return files; }
    QString openPicture(QWidget*, const QString&, const QString&, const QString&) override { return files.value(0); }
    QString chooseFolder(QWidget*, const QString&) override { return folder; }
    std::optional<QColor> chooseColour(QWidget*, const QColor&) override
    {
        if (colours.empty())
            return std::nullopt;
        const QColor c = colours.front();
        colours.pop_front();
        return c;
    }
    std::optional<QString> askText(QWidget*, const QString& caption, const QString& label, const QString&) override
    {
        shown.push_back({caption, label, MessageKind::question, {}});
        if (texts.empty())
            return std::nullopt;
        const QString t = texts.front();
        texts.pop_front();
        return t;
    }
    bool openWithDesktop(const QString& target) override
    {
        opened << target;
        return true;
    }
    Shown last() const { return shown.empty() ? Shown{} : shown.back(); }
};

template <class W>
W* find(QWidget* window, const char* name)
{
    W* w = window->findChild<W*>(QString::fromLatin1(name));
    if (!w)
        qWarning("no control %s", name);
    return w;
}

}  // namespace brimvale::gui::test
