#pragma once
// Changes in folders as the kernel reports them (inotify), and whether a file
// is still open for writing somewhere.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brimvale::platform {

class FolderWatch {
public:
    enum class Change {
        written,         // a file was closed after writing, or moved in whole
        created,         // a file was made; its writer may still be at work
        modified,        // data was written to a file
        removed,         // a file was deleted or moved away
        folderCreated,   // a subfolder was made or moved in
        folderGone,      // a watched folder was deleted or moved away
        overflow,        // the kernel dropped events: look at the folders again
    };
    struct Event {
        Change change;
        std::string path;   // the watched folder's text + the name; empty for overflow
    };

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    /// False when inotify is not available (error() says why).
    bool ok() const { return m_fd >= 0; }
    const std::string& error() const { return m_error; }

    /// Watches `folder` (not its subfolders); false with error() set when it
    /// cannot. Watching a folder twice is harmless.
    bool add(const std::string& folder);

    /// The events that came within `timeoutMs` (-1: waits for one); empty after
    /// the time or when a signal interrupted the wait.
    std::vector<Event> wait(int timeoutMs);

private:
    int m_fd = -1;
    std::unordered_map<int, std::string> m_folders;   // watch descriptor -> folder ending in "/"
    std::string m_error;
};

/// Whether some process has `path` open for writing, as a read lease tells:
/// nullopt when the system cannot say (not the file's owner, a network file
/// system, no such file). Holds the lease only for the test itself; a lease
/// break signal (SIGIO) that is not handled is set to be ignored.
std::optional<bool> openForWriting(const std::string& path);

}  // namespace brimvale::platform
