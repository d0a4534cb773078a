/*
 * Builds an output path from the destination folder, the source name without its extension, and
 * the target extension. When the collision rule, or a GIF that would overwrite itself, calls for
 * it, the path gets "_1", "_2" ... appended until a test says it is free. outputPathWith holds the
 * shared choice and takes the renaming function as a parameter. The public entry points differ
 * only in what counts as taken: existing files; existing files plus a reserved set; or the
 * reserved set plus the source alone.
 */
#include "convert/output_naming.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/app_paths.h"

namespace brimvale {

namespace {

constexpr int kTypeGif = 2;

// Position of the extension's dot, npos when the name has no extension.
size_t extensionDot(std::string_view name)
{
    // Searching for "/" as well as "." means a dot inside a folder name is not taken as an
    // extension: "dir.v2/readme" finds the "/" at 6 and gives npos. A name like ".hidden" finds
    // its dot at 0, so the whole name counts as extension.
    const size_t d = name.find_last_of("./");
    return d != std::string_view::npos && name[d] == '.' ? d : std::string_view::npos;
}

// Only files count, not folders; a dangling link is a name someone holds.
bool nameTaken(const std::string& path)
{
    if (platform::fileExists(path))
        return true;
    std::error_code ec;
    // symlink_status does not follow the link but exists does, so a link whose target is missing
    // counts as taken.
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) &&
           !std::filesystem::exists(path, ec);
}

template <typename Taken>
std::string firstFreePath(std::string_view folder, std::string_view base, std::string_view extension,
                          const Taken& taken)
{
    const std::string stem = std::string(folder) + std::string(base);
    std::string path = stem + std::string(extension);
    // The first candidate has no suffix. For "photo" and ".jpg" the tries are "photo.jpg", then
    // "photo_1.jpg", "photo_2.jpg" ..., ending only when `taken` answers false.
    for (uint64_t n = 1; taken(path); ++n)
        path = stem + '_' + std::to_string(n) + std::string(extension);
    return path;
}

// The output would be written over the source itself: the same text, or
// another spelling of the same file.
bool namesSource(const std::string& output, const std::string& source)
{
    if (output == source)
        return true;
    std::error_code ec;
    // Any failure to compare, such as a path that does not exist, counts as a different file.
    return std::filesystem::equivalent(output, source, ec) && !ec;
}

template <typename Unique>
std::string outputPathWith(const OutputPathRequest& r, const Unique& unique)
{
    const std::string folder = destinationFolder(r.useSourceFolder, r.sourceFolder, r.destinationText);
    const std::string base = stripExtension(r.fileName);
    // Auto-rename always searches for a free name; replace mode searches only in the GIF case
    // below and otherwise returns the plain name even when a file is there.
    if (r.rule == CollisionRule::autoRename)
        return unique(folder, base, r.targetExtension);
    std::string path = folder + base + r.targetExtension;
    if (r.sourceType == kTypeGif && r.remainingFrames > 0 && namesSource(path, r.sourcePath))
        return unique(folder, base, r.targetExtension);   // frames still to read must survive
    return path;
}

}  // namespace

std::string formatItemExtension(std::string_view itemText)
{
    const size_t star = itemText.find('*');
    // The result drops the item's last character. In "JPEG (*.jpg)" the star is at 6 and size is
    // 12, so substr(7, 4) gives ".jpg"; "*x" gives an empty extension.
    if (star == std::string_view::npos || star + 1 >= itemText.size())
        return std::string();
    return std::string(itemText.substr(star + 1, itemText.size() - 1 - (star + 1)));
}

std::string stripExtension(std::string_view fileName)
{
    // With npos, substr keeps the whole name.
    return std::string(fileName.substr(0, extensionDot(fileName)));
}

std::string dottedExtension(std::string_view fileName)
{
    const size_t d = extensionDot(fileName);
    return d == std::string_view::npos ? std::string() : std::string(fileName.substr(d));
}

std::string uniqueOutputPath(std::string_view folder, std::string_view base, std::string_view extension)
{
    return firstFreePath(folder, base, extension,
                         nameTaken);
}

std::string uniqueOutputPath(std::string_view folder, std::string_view base, std::string_view extension,
                             const ReservedPaths& reserved)
{
    // A reserved path is rejected before the disk is asked.
    return firstFreePath(folder, base, extension, [&](const std::string& p) {
        return reserved.count(p) != 0 || nameTaken(p);
    });
}

std::string destinationFolder(bool useSourceFolder, std::string_view sourceFolder,
                              std::string_view destinationText)
{
    std::string folder(useSourceFolder ? sourceFolder : destinationText);
    // An empty folder stays empty, so the path becomes base+extension alone.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string outputPath(const OutputPathRequest& request)
{
    return outputPathWith(request, [](const std::string& f, const std::string& b, const std::string& e) {
        return uniqueOutputPath(f, b, e);
    });
}

std::string plannedOutputPath(const OutputPathRequest& request, const ReservedPaths& reserved)
{
    return outputPathWith(request, [&](const std::string& f, const std::string& b, const std::string& e) {
        return firstFreePath(f, b, e, [&](const std::string& p) {
            // Files now on disk are not consulted; the source path counts as taken so a planned
            // name never points at the source.
            return reserved.count(p) != 0 || namesSource(p, request.sourcePath);
        });
    });
}

std::string outputPath(const OutputPathRequest& request, ReservedPaths& reserved)
{
    std::string path =
        outputPathWith(request, [&](const std::string& f, const std::string& b, const std::string& e) {
            return uniqueOutputPath(f, b, e, reserved);
        });
    // Inserted after the choice, so each later call in list order treats this path as taken.
    reserved.insert(path);
    return path;
}

}  // namespace brimvale
