/*
 * SourceListModel shows a SourceList, held by reference and not owned, as a flat three-column
 * table. Column 0 holds the name, a check box and a type icon, column 1 the size text and column 2
 * the folder; the full path is the tooltip. Ticking a box writes through to the list with
 * setChecked and emits checkToggled. Any change to the list as a whole needs reload(), because the
 * model keeps no copy of the rows. SelectAllBox sits on the view's header and shows the list's
 * state without emitting signals. SourceListView owns both; it turns dropped local files into
 * pathsDropped and bare Insert and Delete keys into signals.
 */
#include "gui/source_list_view.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QStyle>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

namespace brimvale::gui {

// The leading spaces in "File" keep the header text clear of the select-all box, which sits over
// the left end of the first section.
SourceListModel::SourceListModel(SourceList& list, QObject* parent)
    : QAbstractTableModel(parent), m_list(list), m_headers{QStringLiteral("     File"), QStringLiteral("Size"),
                                                           QStringLiteral("Path")}
{
}

int SourceListModel::rowCount(const QModelIndex& parent) const
{
    // Only the invisible root has children, so the tree view draws a flat list.
    return parent.isValid() ? 0 : m_list.size();
}

int SourceListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QIcon SourceListModel::iconFor(const std::string& fileName) const
{
    // By name only, without opening the file; one look-up per extension.
    const QString name = QString::fromStdString(fileName);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // The key is the lowercased last extension with its dot. "Photo.JPG" gives ".jpg", "a.tar.gz"
    // gives ".gz", and a name without a dot gives the empty key, which all such names share.
    const QString key = dot < 0 ? QString() : name.mid(dot).toLower();
    auto found = m_icons.constFind(key);
    if (found != m_icons.constEnd())
        return *found;
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // The fallbacks are tried in turn: the type's own theme icon, its generic one, then a generic
    // image icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(),
                                                                    QIcon::fromTheme(QStringLiteral("image-x-generic"))));
    if (icon.isNull())   // a desktop without an icon theme
        icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // The cache is mutable because data() is const. Each extension is resolved once, whether or
    // not the theme had an icon for it.
    m_icons.insert(key, icon);
    return icon;
}

QVariant SourceListModel::data(const QModelIndex& index, int role) const
{
    // The row bound guards against a list that shrank before reload() was called.
    if (!index.isValid() || index.row() >= m_list.size())
        return {};
    const ListedFile& entry = m_list.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0: return QString::fromStdString(entry.fileName);
        case 1: return QString::fromStdString(entry.sizeText);
        case 2: return QString::fromStdString(entry.folder);
        }
        break;
    case Qt::ToolTipRole:
        return QString::fromStdString(entry.path());
    case Qt::CheckStateRole:
        if (index.column() == 0)
            return entry.checked ? Qt::Checked : Qt::Unchecked;
        break;
    case Qt::DecorationRole:
        if (index.column() == 0)
            return iconFor(entry.fileName);
        break;
    }
    return {};
}

bool SourceListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only the check box in column 0 can be changed; every other edit is refused and leaves the
    // list untouched.
    if (role != Qt::CheckStateRole || index.column() != 0 || index.row() >= m_list.size())
        return false;
    // Only Qt::Checked ticks the entry; any other value, PartiallyChecked included, unticks it.
    m_list.setChecked(index.row(), value.toInt() == Qt::Checked);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    // The signal comes after dataChanged, so a listener that recounts the ticks, for example to
    // update the select-all box, sees the new state.
    emit checkToggled();
    return true;
}

Qt::ItemFlags SourceListModel::flags(const QModelIndex& index) const
{
    // Because the root accepts drops, files dropped on the empty area below the rows are still
    // taken.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant SourceListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_headers.size())
        return m_headers[section];
    return {};
}

bool SourceListModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role)
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole) || section < 0 ||
        section >= m_headers.size())
        return false;
    m_headers[section] = value.toString();
    emit headerDataChanged(Qt::Horizontal, section, section);
    return true;
}

void SourceListModel::setHeaders(const QStringList& headers)
{
    m_headers = headers;
    // The signal always covers sections 0 to 2. Sections missing from a shorter list get no header
    // text, because headerData bounds-checks.
    emit headerDataChanged(Qt::Horizontal, 0, 2);
}

void SourceListModel::reload()
{
    // Nothing happens between begin and end, because the list has already changed. The reset only
    // makes attached views drop their rows and selection and ask for everything again.
    beginResetModel();
    endResetModel();
}

void SelectAllBox::showSummary(CheckSummary summary)
{
    // Blocking signals keeps the change from showing as a user click, which a listener could take
    // as "tick all" or "untick all".
    const QSignalBlocker block(this);
    if (summary == CheckSummary::mixed) {
        // Tristate is turned on only for the mixed state; nextCheckState turns it off again at the
        // next click.
        setTristate(true);
        setCheckState(Qt::PartiallyChecked);
    } else {
        setCheckState(summary == CheckSummary::all ? Qt::Checked : Qt::Unchecked);
    }
}

void SelectAllBox::nextCheckState()
{
    // Grey and unchecked go to checked, checked to unchecked.
    const bool check = checkState() != Qt::Checked;
    // Tristate is dropped so that later clicks move only between the two plain states.
    setTristate(false);
    setCheckState(check ? Qt::Checked : Qt::Unchecked);
}

SourceListView::SourceListView(SourceList& list, QWidget* parent)
    : QTreeView(parent), m_model(new SourceListModel(list, this)), m_selectAll(new SelectAllBox(header()))
{
    setObjectName(QStringLiteral("ListViewFiles"));
    setModel(m_model);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The check boxes still toggle with no edit triggers, because checking goes through the item
    // flags and not through an editor.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DropOnly);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    header()->setStretchLastSection(true);
    header()->resizeSection(0, 120);
    header()->resizeSection(1, 110);
    m_selectAll->setObjectName(QStringLiteral("RzCheckBoxSelAll"));
    m_selectAll->move(4, 0);
}

int SourceListView::selectedRow() const
{
    // With SingleSelection and whole-row selection there is at most one row. Any other count,
    // including none or a missing selection model, gives -1.
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList{};
    return rows.size() == 1 ? rows.first().row() : -1;
}

void SourceListView::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    const int h = m_selectAll->sizeHint().height();
    // The box is re-centred on the header at every resize, since the header's height can change.
    // For example, a header 24 high and a box hint 16 high give y = 4.
    m_selectAll->setGeometry(4, (header()->height() - h) / 2, m_selectAll->sizeHint().width(), h);
}

void SourceListView::dragEnterEvent(QDragEnterEvent* event)
{
    // Only drags that carry URLs are accepted. Enter and move must both accept, or the cursor
    // shows the drop as refused.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void SourceListView::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void SourceListView::dropEvent(QDropEvent* event)
{
    QStringList paths;
    // URLs that are not local files are skipped, so the signal can carry an empty list.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    // The drop is accepted even when no local path was found.
    event->acceptProposedAction();
    emit pathsDropped(paths);
}

void SourceListView::keyPressEvent(QKeyEvent* event)
{
    // Only the bare keys are taken; with any modifier they go on to the tree view's own handling.
    if (event->key() == Qt::Key_Insert && event->modifiers() == Qt::NoModifier) {
        emit insertPressed();
        return;
    }
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deletePressed();
        return;
    }
    QTreeView::keyPressEvent(event);
}

}  // namespace brimvale::gui
