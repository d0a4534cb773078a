#pragma once
// Output names: destination folder, base name, extension and the collision
// rule (replace, or auto-rename with "_1", "_2" ...). Paths compare exactly:
// letter case counts.
#include <string>
#include <string_view>
#include <unordered_set>

namespace brimvale {

enum class CollisionRule : int { replace = 0, autoRename = 1 };

/// The extension named in a format list item: the text after the first "*" up
/// to, not including, the item's last character ("JPEG (*.jpg)" gives ".jpg").
/// Empty when the item has no "*" or nothing lies between.
std::string formatItemExtension(std::string_view itemText);

/// The name without its extension: with d the last "." or "/" in the name,
/// the text before d when it is a ".", else the whole name ("archive.tar.gz"
/// gives "archive.tar", "dir.v2/readme" stays whole).
std::string stripExtension(std::string_view fileName);

/// The extension as written, with its dot and letter case, by the same rule
/// (".JPG" for "Photo.JPG"); empty when the name has none. For output names
/// and messages. Not bareExtension (formats/registry.h), which drops the dot.
std::string dottedExtension(std::string_view fileName);

/// The first of folder+base+ext, folder+base+"_1"+ext, folder+base+"_2"+ext ...
/// at which no file exists (a folder of that name does not count).
std::string uniqueOutputPath(std::string_view folder, std::string_view base, std::string_view extension);

/// Output paths already handed out in this batch, for naming files before the
/// earlier ones are written.
using ReservedPaths = std::unordered_set<std::string>;

/// As above, a reserved path counting as an existing file.
std::string uniqueOutputPath(std::string_view folder, std::string_view base, std::string_view extension,
                             const ReservedPaths& reserved);

/// The source folder when writing next to each source; otherwise the
/// destination text with a "/" appended unless it has one (empty stays empty).
std::string destinationFolder(bool useSourceFolder, std::string_view sourceFolder,
                              std::string_view destinationText);

struct OutputPathRequest {
    bool useSourceFolder = false;
    std::string destinationText;
    CollisionRule rule = CollisionRule::autoRename;
    std::string sourceFolder;      // ends in "/"
    std::string fileName;          // name and extension, no folder
    std::string targetExtension;   // with its dot, in the case it was obtained in
    int sourceType = 0;            // file type id of the source name's extension
    int remainingFrames = 0;       // frames still to read after the first written one (GIF)
    std::string sourcePath;
};

/// The output path of one source, chosen once before its first frame. Replace
/// mode gives folder+base+ext, except that a GIF with frames still to read is
/// never written over itself: it takes the auto-rename name instead.
std::string outputPath(const OutputPathRequest& request);

/// The same name a one-by-one batch would give when every earlier output was
/// written: `reserved` holds the paths given to the earlier sources and
/// receives this one. Call it in list order.
std::string outputPath(const OutputPathRequest& request, ReservedPaths& reserved);

/// The name the source gets in a batch into a folder that held none of its
/// outputs: only `reserved` (and the source itself) count as taken, not the
/// files there now. Nothing is reserved.
std::string plannedOutputPath(const OutputPathRequest& request, const ReservedPaths& reserved);

}  // namespace brimvale
