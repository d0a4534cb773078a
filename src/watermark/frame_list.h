#pragma once
// The frame list: display names and frame pictures, kept in "Frames.lis" as
// "name|file" lines. Entries name a picture in the "Frame/" folder of the
// program, except the one called "Custom", which holds a full path.
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

constexpr std::string_view kFrameListFile = "Frames.lis";
constexpr std::string_view kFrameFolder = "Frame/";
constexpr std::string_view kCustomFrameName = "Custom";   // compared with case

struct FrameEntry {
    std::string name;   // shown in the list
    std::string file;   // as the list file holds it: a bare name, or the full path for "Custom"
    std::string path;   // full path of the picture

    bool isCustom() const { return name == kCustomFrameName; }
};

struct FrameList {
    std::vector<FrameEntry> entries;
    /// A new file was chosen for a "Custom" entry: the list is written at shutdown.
    bool modified = false;

    int size() const { return int(entries.size()); }
    /// The first entry called `name`, -1 when none is.
    int find(std::string_view name) const;
    /// The picture of entry `index`; empty when out of range.
    std::string pathOf(int index) const;
    /// Points a "Custom" entry at `path` and marks the list modified; other
    /// entries and out-of-range indices are left alone (false).
    bool setCustomPath(int index, const std::string& path);
};

/// Reads `listFile` (CR LF or LF lines). A line without "|" is skipped; an
/// entry other than "Custom" is kept only when its picture exists in one of
/// `frameFolders` (each ending in "/"; the first holding it wins). A missing
/// file gives an empty list.
FrameList loadFrameList(const std::string& listFile, const std::vector<std::string>& frameFolders);
/// The list of the settings folder (or the one shipped with the program),
/// with the pictures of the "Frame/" folders of the program.
FrameList loadFrameList();

/// "name|file" per entry, CR LF line ends: the full path for "Custom", the
/// bare file name for the others.
std::string frameListText(const FrameList& list);
/// Writes the list to `listFile`, replacing it; false when that failed.
bool saveFrameList(const FrameList& list, const std::string& listFile);
/// Writes the list into the settings folder, only when it is modified.
bool saveFrameList(const FrameList& list);

}  // namespace brimvale
