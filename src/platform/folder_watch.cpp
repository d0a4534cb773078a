/*
 * Turns inotify records into a list of file and folder changes. add() registers a folder and
 * remembers its path under the watch descriptor. wait() polls, drains every pending record from
 * the non-blocking descriptor, and maps each to at most one Change carrying the folder's path and
 * the entry's name. openForWriting separately probes a single file by trying to take and drop a
 * read lease.
 */
#include "platform/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace brimvale::platform {

namespace {

// IN_ONLYDIR makes add() fail on a path that is not a directory. IN_CREATE and IN_MODIFY arrive
// while a file is still being written; IN_CLOSE_WRITE and IN_MOVED_TO arrive once it is complete.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0)
        m_error = std::string("cannot watch folders: ") + std::strerror(errno);
}

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool FolderWatch::add(const std::string& folder)
{
    if (m_fd < 0)
        return false;
    const int wd = inotify_add_watch(m_fd, folder.c_str(), kWatchMask);
    if (wd < 0) {
        m_error = "cannot watch " + folder + ": " + std::strerror(errno) +
                  (errno == ENOSPC ? " (the system's limit of watched folders is reached)" : "");
        return false;
    }
    // The kernel returns the same descriptor for a folder added twice, so this entry is
    // overwritten, not duplicated.
    m_folders[wd] = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    return true;
}

std::vector<FolderWatch::Event> FolderWatch::wait(int timeoutMs)
{
    std::vector<Event> events;
    if (m_fd < 0)
        return events;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return events;   // the time passed, or a signal came
    // Aligned as the kernel's records are; several fit in one read.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        // Reads repeat until the non-blocking descriptor has nothing left (read gives -1 with
        // EAGAIN), so records arriving meanwhile are collected too.
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is a fixed header followed by len bytes of padded name, so the next one
            // starts after both.
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                events.push_back({Change::overflow, std::string()});
                continue;
            }
            const auto folder = m_folders.find(e->wd);
            if (folder == m_folders.end())
                continue;
            // A removed folder yields this record and later a separate IN_IGNORED one; the first
            // reports folderGone, the second drops the mapping.
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                events.push_back({Change::folderGone, folder->second});
                continue;
            }
            if (e->mask & IN_IGNORED) {   // the watch ended (its folder went)
                m_folders.erase(folder);
                continue;
            }
            const std::string path = folder->second + (e->len ? std::string(e->name) : std::string());
            const bool isFolder = (e->mask & IN_ISDIR) != 0;
            if (isFolder) {
                if (e->mask & (IN_CREATE | IN_MOVED_TO))
                    events.push_back({Change::folderCreated, path});
                continue;
            }
            // The first matching bit in this order decides the single Change reported for the
            // record.
            if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                events.push_back({Change::written, path});
            else if (e->mask & IN_CREATE)
                events.push_back({Change::created, path});
            else if (e->mask & IN_MODIFY)
                events.push_back({Change::modified, path});
            else if (e->mask & (IN_DELETE | IN_MOVED_FROM))
                events.push_back({Change::removed, path});
        }
    }
    return events;
}

std::optional<bool> openForWriting(const std::string& path)
{
    // A lease break is signalled to the holder with SIGIO, whose default ends
    // the process: one may come while the lease is held.
    struct sigaction current {};
    // Only the default action is changed; a handler the program already installed is left in
    // place.
    if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGIO, SIG_IGN);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<bool> writing;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        writing = false;
        fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        writing = true;   // a read lease is refused while a writer has the file open
    }
    close(fd);
    return writing;
}

}  // namespace brimvale::platform
