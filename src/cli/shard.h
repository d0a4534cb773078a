#pragma once
// Slicing one batch between machines: "--shard K/N" takes the files whose
// path hash falls in slice K, and every slice names its outputs as the whole
// batch would, whichever machine runs which slice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_app.h"
#include "cli/report_writer.h"
#include "convert/batch_engine.h"

namespace brimvale::cli {

struct ShardSpec {
    int index = 0;   // K, 0 <= K < N
    int count = 1;   // N
    std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

/// "K/N" with 0 <= K < N <= 1,000,000; nullopt for anything else.
std::optional<ShardSpec> parseShard(std::string_view text);

/// FNV-1a, 64 bits, of the bytes: the same on every machine and build.
uint64_t stableHash(std::string_view bytes);

/// The slice a file belongs to, from its path relative to the folder given
/// (so that the same tree mounted elsewhere slices alike). A file's slice
/// depends on its own path alone: adding files moves no other file.
int sliceOf(std::string_view relativePath, int count);

/// Names held by the other slices, and which files of this one share their
/// output name with a file of another slice.
struct SliceNames {
    /// The other slices' outputs, named in list order as one batch over the
    /// whole list into an empty folder would name them.
    ReservedPaths others;
    /// Per entry of the whole list: its output name (before any "_N") is
    /// also another slice's. Auto-rename keeps both, but the two runs never see
    /// each other's file; replace mode keeps only the one written last.
    std::vector<bool> conflict;
};

/// `slices[i]` is the slice of `all[i]`; `mine` the one this run converts.
SliceNames sliceNames(const std::vector<SourceEntry>& all, const std::vector<int>& slices, int mine,
                      const ConvertSettings& settings);

/// Puts the files of the slice (all of them without one) into `job` in list
/// order, with their mirrored subfolders when `mirror`, the other slices'
/// names reserved, and what the report says of each in `report`.
void takeSlice(const std::vector<InputFile>& files, bool mirror, const std::optional<ShardSpec>& shard, BatchJob& job,
               ReportContext& report);

}  // namespace brimvale::cli
