/*
 * Splits a batch's input list into slices, one per machine. Each file's slice comes from a hash of
 * its relative path, so every machine assigns slices the same way. takeSlice builds the full entry
 * list, plans every file's output name across all slices in list order with sliceNames, and keeps
 * only this slice's entries. Names planned for the other slices are handed to the job as reserved,
 * and the report context gets each kept entry's list position and conflict flag.
 */
#include "cli/shard.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "convert/format_options.h"

namespace brimvale::cli {

namespace {

bool parseCount(std::string_view text, int& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number; from_chars also rejects a leading '+' and spaces.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ShardSpec> parseShard(std::string_view text)
{
    const size_t slash = text.find('/');
    ShardSpec s;
    if (slash == std::string_view::npos || !parseCount(text.substr(0, slash), s.index) ||
        !parseCount(text.substr(slash + 1), s.count))
        return std::nullopt;
    // Indexes start at 0, so "2/4" is the third of four slices and "4/4" is rejected. The count is
    // capped at 1,000,000.
    if (s.count < 1 || s.count > 1'000'000 || s.index < 0 || s.index >= s.count)
        return std::nullopt;
    return s;
}

uint64_t stableHash(std::string_view bytes)
{
    // The result depends only on the bytes, with no per-process seed, so every machine gets the
    // same value for the same path.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

int sliceOf(std::string_view relativePath, int count)
{
    // Example: a hash of 10 with 4 slices puts the file in slice 10 % 4 = 2. A count of 1 or less
    // puts every file in slice 0.
    return count <= 1 ? 0 : int(stableHash(relativePath) % uint64_t(count));
}

SliceNames sliceNames(const std::vector<SourceEntry>& all, const std::vector<int>& slices, int mine,
                      const ConvertSettings& s)
{
    SliceNames names;
    names.conflict.assign(all.size(), false);
    const bool original = s.format == kFormatAsOriginal;
    const std::string extension = original ? std::string() : std::string(formatExtension(s.format));
    std::vector<OutputPathRequest> requests(all.size());
    std::vector<std::string> asked(all.size());
    // The name each file asks for (before any "_N"), and the slices asking for it.
    std::unordered_map<std::string, std::vector<int>> askers;
    for (size_t i = 0; i < all.size(); ++i) {
        const SourceEntry& e = all[i];
        OutputPathRequest& r = requests[i];
        r.useSourceFolder = s.useSourceFolder;
        // With mirrored subfolders, the file's subfolder is appended to the destination folder.
        r.destinationText = s.useSourceFolder || e.outputSubfolder.empty()
                                ? s.destination
                                : destinationFolder(false, "", s.destination) + e.outputSubfolder;
        r.rule = s.collision;
        r.sourceFolder = e.folder;
        r.fileName = e.fileName;
        // When the original format is kept, each file keeps its own extension instead of the
        // target format's.
        r.targetExtension = original ? dottedExtension(e.fileName) : extension;
        r.sourcePath = e.path();
        asked[i] = destinationFolder(s.useSourceFolder, e.folder, r.destinationText) + stripExtension(e.fileName) +
                   r.targetExtension;
        std::vector<int>& who = askers[asked[i]];
        // Each slice is recorded only once per name, so a name counts as a conflict only when two
        // different slices ask for it.
        if (std::find(who.begin(), who.end(), slices[i]) == who.end())
            who.push_back(slices[i]);
    }
    ReservedPaths reserved;
    for (size_t i = 0; i < all.size(); ++i) {
        names.conflict[i] = askers[asked[i]].size() > 1;
        // Paths are reserved in list order across all slices, so a later file asking for a taken
        // name has that name in reserved when its path is planned.
        const std::string path = plannedOutputPath(requests[i], reserved);
        reserved.insert(path);
        // Paths of files in other slices are collected so that this slice's run treats them as
        // taken.
        if (slices[i] != mine)
            names.others.insert(path);
    }
    return names;
}

void takeSlice(const std::vector<InputFile>& files, bool mirror, const std::optional<ShardSpec>& shard, BatchJob& job,
               ReportContext& report)
{
    std::vector<SourceEntry> all;
    std::vector<int> slices;
    all.reserve(files.size());
    for (const InputFile& f : files) {
        all.push_back(sourceEntryOf(f.path));
        if (mirror)
            all.back().outputSubfolder = f.subfolder;
        slices.push_back(shard ? sliceOf(f.relative, shard->count) : 0);
    }
    report.listSize = int(all.size());
    // Without a shard, listIndex and conflict stay empty, which the report reads as same position
    // and no conflict.
    if (!shard) {
        job.entries = std::move(all);
        return;
    }
    report.shard = shard->text();
    SliceNames names = sliceNames(all, slices, shard->index, job.settings);
    job.reservedAhead = std::move(names.others);
    for (size_t i = 0; i < all.size(); ++i) {
        if (slices[i] != shard->index)
            continue;
        job.entries.push_back(std::move(all[i]));
        report.listIndex.push_back(int(i));
        report.conflict.push_back(names.conflict[i]);
    }
}

}  // namespace brimvale::cli
