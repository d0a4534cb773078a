#pragma once
// The list of source pictures on the left of the window: check boxes, file
// type icons, the name, size and folder columns, the three-state box that
// checks all, sorting by a header click, and files or folders dropped from a
// file manager.
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QHash>
#include <QIcon>
#include <QTreeView>

#include "sourcelist/source_list.h"

namespace brimvale::gui {

class SourceListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit SourceListModel(SourceList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) override;

    /// Column headers in the window's language.
    void setHeaders(const QStringList& headers);
    /// The list changed as a whole (added, removed, sorted, checks set).
    void reload();

signals:
    /// A check box of one entry was clicked.
    void checkToggled();

private:
    QIcon iconFor(const std::string& fileName) const;

    SourceList& m_list;
    QStringList m_headers;
    mutable QHash<QString, QIcon> m_icons;   // by extension
};

/// The select-all box: a click never leads to the grey state, which only the
/// program sets.
class SelectAllBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    /// Shows the list's state without counting as a click.
    void showSummary(CheckSummary summary);

protected:
    void nextCheckState() override;
};

class SourceListView : public QTreeView {
    Q_OBJECT
public:
    SourceListView(SourceList& list, QWidget* parent = nullptr);

    SourceListModel* listModel() const { return m_model; }
    SelectAllBox* selectAllBox() const { return m_selectAll; }
    /// The row of the selected entry, -1 when none.
    int selectedRow() const;

signals:
    /// Paths dropped on the list (folders included, as dropped).
    void pathsDropped(const QStringList& paths);
    void insertPressed();
    void deletePressed();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    SourceListModel* m_model;
    SelectAllBox* m_selectAll;
};

}  // namespace brimvale::gui
