#pragma once
// The list of pictures to convert, without any widget: entries with their
// check state, size text and folder; adding with the duplicate and
// readability tests; the check commands; sorting; removal. The window shows
// it and the batch converts its checked entries.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "convert/batch_engine.h"

namespace brimvale {

/// One entry of the list.
struct ListedFile {
    std::string fileName;   // name and extension, no folder (column "File")
    std::string sizeText;   // "640x480  24bit"; empty when the content is not recognised (column "Size")
    std::string folder;     // ends in "/" (column "Path")
    bool checked = true;
    /// The path with links and "." / ".." resolved when the entry was added:
    /// the duplicate test's key.
    std::string resolvedPath;

    std::string path() const { return folder + fileName; }
};

/// Width and height read back from a size text: the integer before the first
/// "x", and the one between that "x" and the first blank; -1 for a part that
/// is missing or not an integer.
struct ListedSize {
    long long width = -1;
    long long height = -1;
};
ListedSize sizeFromText(std::string_view sizeText);

/// "WxH  Nbit" from the file's headers (icons: the image a conversion would
/// take); empty when the content is not recognised or disagrees with the name.
std::string sizeTextOf(const std::string& path);

/// The readable pictures of a folder, sorted by name; with `recursive` those
/// of its subfolders too.
std::vector<std::string> picturesInFolder(const std::string& folder, bool recursive);

/// State of the three-state box over the list.
enum class CheckSummary { none, all, mixed };

class SourceList {
public:
    const std::vector<ListedFile>& entries() const { return m_entries; }
    int size() const { return int(m_entries.size()); }
    bool empty() const { return m_entries.empty(); }
    const ListedFile& at(int index) const { return m_entries.at(std::size_t(index)); }

    /// Appends the paths in the order second, third, ... last, then the first
    /// (as a file dialog reports the first chosen file last). A path is taken
    /// when its name has a reader, a regular file is there, and no entry that
    /// was in the list before this call, nor one taken earlier in it, has the
    /// same resolved path. New entries are checked. `between` runs before
    /// every path but the last one taken (the window keeps repainting).
    /// Returns the number of entries added.
    int addFiles(const std::vector<std::string>& paths, const std::function<void()>& between = {});

    void setChecked(int index, bool checked);
    void checkAll();
    void checkNone();
    void invertChecks();
    /// Checks landscape and square pictures, unchecks the others (and entries without a size).
    void checkWider();
    /// Checks portrait and square pictures, unchecks the others.
    void checkHigher();
    int checkedCount() const;
    /// none for an empty list or no entry checked, all when every entry is, mixed otherwise.
    CheckSummary checkSummary() const;

    /// Removes the checked entries (or every entry), last to first. With
    /// `removeFile`, each entry's file is handed to it first (moved to the
    /// trash by the window); its result is ignored, the entry goes anyway.
    void removeChecked(const std::function<void(const std::string& path)>& removeFile = {});
    void removeAll(const std::function<void(const std::string& path)>& removeFile = {});

    /// Sorts by a column (0 name, 1 size text, 2 folder): a click on the sort
    /// column flips the direction, a click on another one sorts it ascending.
    /// Names compare locale-aware without letter case; the size and folder
    /// texts byte by byte with a-z folded to upper case.
    void sortByColumn(int column);
    int sortColumn() const { return m_sortColumn; }   // -1 before the first sort
    bool sortAscending() const { return m_ascending; }

    /// The entries as the batch takes them.
    std::vector<SourceEntry> batchEntries() const;

private:
    template <class ShouldRemove>
    void removeWhere(ShouldRemove shouldRemove, const std::function<void(const std::string& path)>& removeFile);

    std::vector<ListedFile> m_entries;
    std::unordered_set<std::string> m_resolved;   // every entry's resolvedPath
    int m_sortColumn = -1;
    bool m_ascending = true;
};

/// Compares two entries as sorting by `column` ascending does: <0, 0 or >0.
/// Names go through wcscoll on their lower-cased (towlower) wide form, so they
/// follow the C library's current locale (LC_COLLATE, LC_CTYPE), which a
/// QApplication takes from the environment; names that differ only in letter
/// case compare equal and keep their order.
int compareEntries(const ListedFile& a, const ListedFile& b, int column);

// ---- custom selection ----

enum class SizeTest { none = -1, atLeast = 0, atMost = 1, between = 2 };

struct SizeCriterion {
    bool on = false;
    SizeTest test = SizeTest::atLeast;
    long long first = 0;
    long long second = 0;
    /// Off: always true. On: the inclusive test on `value`; false with no test selected.
    bool passes(long long value) const;
};

/// Up to three criteria combined with "and": the file's extension among
/// patterns such as "*.jpg" (letter case ignored), its width and its height.
struct CustomSelection {
    bool byFormat = false;
    std::vector<std::string> patterns;
    SizeCriterion width;
    SizeCriterion height;

    bool anyOn() const { return byFormat || width.on || height.on; }
    /// An entry without a positive width and height never matches.
    bool matches(const ListedFile& entry) const;
};

/// The patterns the custom selection offers at first, sorted.
std::vector<std::string> customSelectionPatterns();

/// Sets every entry checked or unchecked by `selection` (replacing the
/// previous checks); false, changing nothing, when no criterion is on.
bool applyCustomSelection(SourceList& list, const CustomSelection& selection);

}  // namespace brimvale
