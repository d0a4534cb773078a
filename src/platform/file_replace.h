#pragma once
// Writing a file without ever leaving it half written, and without taking a
// name another writer got first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {
class OutStream;
}

namespace brimvale::platform {

enum class CommitMode {
    replace,        // the new file takes the name, whatever is there
    keepExisting,   // never replaces: a taken name asks for the next one
};

/// A new file written beside its target and put in place only by commit().
/// The data goes to a hidden ".NAME.XXXXXX.part" file in the target's folder
/// (same file system, so the final rename is atomic), locked while it is ours
/// so that removeStaleParts() of another run leaves it alone. A target that is
/// a symbolic link is written through to the file it names, keeping that
/// file's permissions; a file that is never committed is removed.
class StagedFile {
public:
    explicit StagedFile(const std::string& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// False when the temporary file could not be created (error() says why).
    bool isOpen() const;
    OutStream& stream();
    /// Puts the data in place under the target's name. With keepExisting a
    /// name that exists (or appears meanwhile) is never replaced: `nextName`
    /// is asked for another until one is free; without it the commit fails.
    /// False, with the target untouched and no temporary left, on failure.
    bool commit(CommitMode mode, const std::function<std::string()>& nextName = {});
    /// The path the data went to after a good commit.
    const std::string& committedPath() const { return m_committed; }
    /// Removes the temporary file; the target stays as it was.
    void discard();
    /// The system's text for the first failure ("No space left on device"),
    /// a failed write included; empty when nothing failed.
    std::string error() const;

private:
    class Stream;
    std::string m_target;
    std::string m_temp;
    std::string m_committed;
    std::string m_error;
    std::unique_ptr<Stream> m_stream;
};

/// Writes `data` as the whole file `path` through a StagedFile, replacing any
/// earlier file only when complete. False, with that file untouched, on any failure.
bool replaceFile(const std::string& path, std::string_view data);
bool replaceFile(const std::string& path, const std::vector<uint8_t>& data);

/// Removes the ".NAME.XXXXXX.part" files in `folder` that no running writer
/// holds (left by a killed run); returns their names.
std::vector<std::string> removeStaleParts(const std::string& folder);

}  // namespace brimvale::platform
