#include "gui/apply_texts.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

namespace brimvale::gui {

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// False for the controls of another window parented to root, such as a kept
// dialog with labels named like root's. Menus are windows of their own but
// belong to the window that holds them.
bool belongsTo(QObject* object, QWidget* root)
{
    for (QObject* p = object; p && p != root; p = p->parent()) {
        auto* w = qobject_cast<QWidget*>(p);
        if (w && w->isWindow() && !qobject_cast<QMenu*>(w))
            return false;
    }
    return true;
}

std::vector<QObject*> controlsNamed(QWidget* root, std::string_view name)
{
    const QString n = qs(name);
    std::vector<QObject*> found;
    if (root->objectName() == n)
        found.push_back(root);
    for (QObject* o : root->findChildren<QObject*>(n))
        if (belongsTo(o, root))
            found.push_back(o);
    return found;
}

// The tab widget showing `page`, with its index; nullptr when it is no tab page.
QTabWidget* tabsOf(QWidget* page, int& index)
{
    for (QWidget* p = page->parentWidget(); p; p = p->parentWidget()) {
        if (auto* tabs = qobject_cast<QTabWidget*>(p)) {
            index = tabs->indexOf(page);
            return index >= 0 ? tabs : nullptr;
        }
    }
    return nullptr;
}

// Shows `text` on the object in its role, or with `apply` false only tells
// whether it could.
bool placeText(QObject* object, TextRole role, const QString& text, bool apply)
{
    if (auto* action = qobject_cast<QAction*>(object)) {
        if (apply)
            role == TextRole::hint ? action->setToolTip(text) : action->setText(text);
        return true;
    }
    auto* w = qobject_cast<QWidget*>(object);
    if (!w)
        return false;
    int tab = -1;
    QTabWidget* tabs = tabsOf(w, tab);
    if (role == TextRole::hint) {
        if (apply)
            tabs ? tabs->setTabToolTip(tab, text) : w->setToolTip(text);
        return true;
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) {
        if (apply)
            menu->setTitle(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (apply)
            button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        if (apply)
            label->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        if (apply)
            group->setTitle(text);
    } else if (w->isWindow()) {
        if (apply)
            w->setWindowTitle(text);
    } else if (tabs) {
        if (apply)
            tabs->setTabText(tab, text);
    } else {
        return false;
    }
    return true;
}

// Sets the items of one list, or with `missing` given only records what
// cannot be set. Combo boxes take item texts, item views column headers, and
// any other name its radio buttons "<name>_<i>".
void placeItems(QWidget* root, const ControlItems& row, std::span<const std::string_view> texts,
                std::vector<std::string>* missing)
{
    const std::string name(row.objectName);
    auto lacks = [&](const std::string& what) {
        if (missing)
            missing->push_back(what);
    };
    auto eachItem = [&](int have, const auto& set) {
        for (size_t i = 0; i < texts.size(); ++i) {
            if (int(i) >= have)
                lacks(name + "[" + std::to_string(i) + "]");
            else if (!missing)
                set(int(i), qs(texts[i]));
        }
    };
    bool listed = false;
    for (QObject* o : controlsNamed(root, row.objectName)) {
        if (auto* combo = qobject_cast<QComboBox*>(o)) {
            // Changing a text leaves the current index, so no selection handler runs.
            eachItem(combo->count(), [combo](int i, const QString& t) { combo->setItemText(i, t); });
            listed = true;
        } else if (auto* tree = qobject_cast<QTreeWidget*>(o)) {
            eachItem(tree->columnCount(), [tree](int i, const QString& t) { tree->headerItem()->setText(i, t); });
            listed = true;
        } else if (auto* view = qobject_cast<QAbstractItemView*>(o); view && view->model()) {
            QAbstractItemModel* model = view->model();
            eachItem(model->columnCount(), [model](int i, const QString& t) {
                model->setHeaderData(i, Qt::Horizontal, t);
            });
            listed = true;
        }
    }
    if (listed)
        return;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string buttonName = name + "_" + std::to_string(i);
        bool placed = false;
        for (QObject* o : controlsNamed(root, buttonName)) {
            if (auto* button = qobject_cast<QAbstractButton*>(o)) {
                if (!missing)
                    button->setText(qs(texts[i]));
                placed = true;
            }
        }
        if (!placed)
            lacks(buttonName);
    }
}

}  // namespace

void applyTexts(QWidget* root, const WindowTexts& texts, int language)
{
    const InterfaceFont font = interfaceFont(language);
    const QFont qfont(qs(font.family), font.pointSize);
    root->setFont(qfont);
    // Menus are windows and do not inherit the font of the one that holds them.
    for (QMenu* menu : root->findChildren<QMenu*>())
        if (belongsTo(menu, root))
            menu->setFont(qfont);

    for (const ControlText& row : texts.texts) {
        const QString text = qs(row.text.in(language));
        for (QObject* o : controlsNamed(root, row.objectName))
            placeText(o, row.role, text, true);
    }
    for (const ControlItems& row : texts.items)
        placeItems(root, row, row.in(language), nullptr);
}

std::vector<std::string> missingControls(QWidget* root, const WindowTexts& texts)
{
    std::vector<std::string> missing;
    for (const ControlText& row : texts.texts) {
        bool shown = false;
        for (QObject* o : controlsNamed(root, row.objectName))
            shown = placeText(o, row.role, QString(), false) || shown;
        if (!shown)
            missing.emplace_back(row.objectName);
    }
    for (const ControlItems& row : texts.items) {
        // The longer of the two lists decides how many items the control needs.
        placeItems(root, row, row.english.size() >= row.chinese.size() ? row.english : row.chinese, &missing);
    }
    return missing;
}

}  // namespace brimvale::gui
