/*
 * Reads and writes the frame list as "name|file" lines, resolving each entry's picture against the
 * frame folders. A "Custom" entry keeps the path it holds, and setCustomPath is the only change
 * that marks the list modified. The argument-free loadFrameList and saveFrameList wrap the
 * explicit ones with the asset folders and the settings folder.
 */
#include "watermark/frame_list.h"

#include <fstream>

#include "platform/app_paths.h"
#include "platform/file_replace.h"

namespace brimvale {

int FrameList::find(std::string_view name) const
{
    // Linear scan with an exact, case-sensitive compare, so with duplicate names only the first is
    // ever found.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name)
            return int(i);
    return -1;
}

std::string FrameList::pathOf(int index) const
{
    return index >= 0 && index < size() ? entries[size_t(index)].path : std::string();
}

bool FrameList::setCustomPath(int index, const std::string& path)
{
    if (index < 0 || index >= size() || !entries[size_t(index)].isCustom())
        return false;
    FrameEntry& e = entries[size_t(index)];
    // Both fields take the path: frameListText writes `file`, so the full path reaches the list
    // file on save.
    e.file = path;
    e.path = path;
    modified = true;
    return true;
}

FrameList loadFrameList(const std::string& listFile, const std::vector<std::string>& frameFolders)
{
    FrameList list;
    std::ifstream in(listFile, std::ios::binary);
    if (!in)
        return list;
    std::string line;
    while (std::getline(in, line)) {
        // Drops the CR of CR LF lines so the last field carries no stray '\r'.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Splits at the first bar: a name can hold no "|", but everything after it, bars included,
        // becomes the file.
        const size_t bar = line.find('|');
        if (bar == std::string::npos)
            continue;
        FrameEntry e;
        e.name = line.substr(0, bar);
        e.file = line.substr(bar + 1);
        // A "Custom" entry is kept even when its path names no existing file.
        if (e.isCustom()) {
            e.path = e.file;
            list.entries.push_back(std::move(e));
            continue;
        }
        // Each folder already ends in "/", so plain concatenation gives the path; an entry found
        // in no folder is dropped.
        for (const std::string& folder : frameFolders) {
            if (platform::fileExists(folder + e.file)) {
                e.path = folder + e.file;
                list.entries.push_back(std::move(e));
                break;
            }
        }
    }
    return list;
}

FrameList loadFrameList()
{
    std::vector<std::string> folders;
    for (const std::string& f : platform::assetFolders())
        folders.push_back(f + std::string(kFrameFolder));
    return loadFrameList(platform::findSettingsFile(kFrameListFile), folders);
}

std::string frameListText(const FrameList& list)
{
    std::string text;
    for (const FrameEntry& e : list.entries)
        text += e.name + "|" + e.file + "\r\n";
    return text;
}

bool saveFrameList(const FrameList& list, const std::string& listFile)
{
    return platform::replaceFile(listFile, frameListText(list));
}

bool saveFrameList(const FrameList& list)
{
    // An unmodified list counts as saved without touching the disk.
    if (!list.modified)
        return true;
    if (!platform::ensureSettingsFolder())
        return false;
    return saveFrameList(list, platform::settingsFilePath(kFrameListFile));
}

}  // namespace brimvale
