/*
 * Replaces files atomically. StagedFile creates a uniquely named hidden temporary beside the
 * target, holds an flock on it, and buffers writes through its Stream. At commit it closes the
 * temporary and renames it onto the target or, under keepExisting, onto a name nobody holds,
 * asking a callback for more names. Any path that does not commit unlinks the temporary, leaving
 * the target as it was. removeStaleParts deletes temporaries of the same name pattern whose lock
 * no process holds, and replaceFile runs the whole sequence for one buffer.
 */
#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "platform/byte_stream.h"

namespace brimvale::platform {

namespace {

constexpr size_t kRandomChars = 6;
constexpr const char kPartSuffix[] = ".part";

bool isPartName(const std::string& name)
{
    // "." + NAME + "." + six letters or digits + ".part"
    const size_t suffix = sizeof(kPartSuffix) - 1;
    // The shortest valid name is a dot, a one-character name, a dot, six random characters and
    // ".part": 14 characters.
    if (name.size() < 1 + 1 + 1 + kRandomChars + suffix || name[0] != '.')
        return false;
    if (name.compare(name.size() - suffix, suffix, kPartSuffix) != 0)
        return false;
    // dot indexes the separator before the random characters; for ".a.Ab3xYz.part" (14 chars) it
    // is 14 - 5 - 6 - 1 = 2.
    const size_t dot = name.size() - suffix - kRandomChars - 1;
    if (name[dot] != '.')
        return false;
    for (size_t i = dot + 1; i < dot + 1 + kRandomChars; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Renames without replacing: renameat2 where the file system has it, else
// link + unlink (which refuse an existing name just the same).
int renameNoReplace(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means the call or flag is unsupported here, so the link fallback is tried;
    // any other error, EEXIST included, is returned.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // link fails with EEXIST when the name exists; the temporary name is removed only after the
    // link succeeded.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

/// Buffered writes to a descriptor it owns; remembers the first error.
class StagedFile::Stream final : public OutStream {
public:
    explicit Stream(int fd) : m_fd(fd) { m_buffer.reserve(kBufferSize); }
    ~Stream() override { close(); }

    bool write(const void* src, size_t n) override
    {
        if (m_error || m_fd < 0)
            return false;
        const auto* p = static_cast<const uint8_t*>(src);
        if (m_buffer.size() + n > kBufferSize && !flush())
            return false;
        // A chunk of 64 KiB or more skips the buffer, which the check above has just emptied, and
        // goes straight to the descriptor.
        if (n >= kBufferSize)
            return writeAll(p, n);
        m_buffer.insert(m_buffer.end(), p, p + n);
        return true;
    }

    /// Flushes and closes; false when anything failed.
    bool close()
    {
        if (m_fd < 0)
            return !m_error;
        flush();
        // A close error is kept only when nothing failed before, so error() reports the first
        // failure.
        if (::close(m_fd) != 0 && !m_error)
            m_error = errno;
        m_fd = -1;
        return !m_error;
    }
    int error() const { return m_error; }

private:
    static constexpr size_t kBufferSize = 1 << 16;

    bool flush()
    {
        const bool ok = writeAll(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        return ok;
    }
    bool writeAll(const uint8_t* p, size_t n)
    {
        // write() may take fewer bytes than asked; the loop resumes where it stopped, retries on
        // EINTR, and treats 0 as EIO so it cannot spin forever.
        while (n > 0 && !m_error) {
            const ssize_t k = ::write(m_fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0)
                m_error = errno;
            else if (k == 0)
                m_error = EIO;
            else {
                p += k;
                n -= size_t(k);
            }
        }
        return !m_error;
    }

    int m_fd;
    int m_error = 0;
    std::vector<uint8_t> m_buffer;
};

StagedFile::StagedFile(const std::string& target)
{
    namespace fs = std::filesystem;
    fs::path path(target);
    std::error_code ec;
    // Through a symbolic link to the file it names, as an in-place write would.
    if (fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec)
            path = resolved;
    }
    if (fs::is_directory(path, ec)) {
        m_error = std::strerror(EISDIR);
        return;
    }
    m_target = path.string();

    struct stat old {};
    // stat follows links, so the mode copied below is the existing file's; with no target the new
    // file's mode comes from the umask.
    const bool replacing = ::stat(m_target.c_str(), &old) == 0;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Room for the prefix and suffix within a 255-byte file name.
    const std::string base = path.filename().string().substr(0, 200);

    std::random_device seed;
    std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed() ^ uint64_t(::getpid()));
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int err = EEXIST;
    // Only EEXIST, a name collision, leads to another attempt; any other open error ends the loop
    // at once.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string suffix(kRandomChars, 'x');
        for (char& c : suffix)
            c = kChars[rng() % (sizeof(kChars) - 1)];
        const std::string temp = (folder / ("." + base + "." + suffix + kPartSuffix)).string();
        // 0666 lets the umask decide the mode of a new file, as a plain create would.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);   // ours until closed; see removeStaleParts
            m_temp = temp;
            if (replacing)
                (void)::fchmod(fd, old.st_mode & 07777);
            m_stream = std::make_unique<Stream>(fd);
            return;
        }
        err = errno;
    }
    m_error = std::strerror(err);
}

StagedFile::~StagedFile()
{
    discard();
}

std::string StagedFile::error() const
{
    if (m_error.empty() && m_stream && m_stream->error())
        return std::strerror(m_stream->error());
    return m_error;
}

bool StagedFile::isOpen() const
{
    return m_stream != nullptr && !m_temp.empty();
}

OutStream& StagedFile::stream()
{
    // A file that could not be created refuses every write.
    if (!m_stream)
        m_stream = std::make_unique<Stream>(-1);
    return *m_stream;
}

bool StagedFile::commit(CommitMode mode, const std::function<std::string()>& nextName)
{
    if (!isOpen())
        return false;
    // Closing first makes every buffered byte and any delayed write error known before the target
    // is touched.
    if (!m_stream->close()) {
        m_error = std::strerror(m_stream->error());
        discard();
        return false;
    }
    std::string target = m_target;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        int err = 0;
        if (mode == CommitMode::replace)
            err = ::rename(m_temp.c_str(), target.c_str()) == 0 ? 0 : errno;
        else
            err = renameNoReplace(m_temp, target);
        if (err == 0) {
            m_temp.clear();
            m_committed = target;
            return true;
        }
        // Any error other than EEXIST ends the attempts, as does EEXIST when no nextName was
        // given.
        if (err != EEXIST || !nextName) {
            m_error = err == EEXIST ? "the name was taken meanwhile" : std::strerror(err);
            break;
        }
        target = nextName();
        // An empty name from nextName stops the search; the error then reads "no free output
        // name", as after 10000 taken names.
        if (target.empty())
            break;
    }
    if (m_error.empty())
        m_error = "no free output name";
    discard();
    return false;
}

void StagedFile::discard()
{
    if (m_temp.empty())
        return;
    // Closing releases the descriptor and with it the lock before the name is removed.
    if (m_stream)
        m_stream->close();
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

bool replaceFile(const std::string& fileName, std::string_view bytes)
{
    StagedFile file(fileName);
    return file.isOpen() && file.stream().write(bytes.data(), bytes.size()) && file.commit(CommitMode::replace);
}

bool replaceFile(const std::string& path, const std::vector<uint8_t>& data)
{
    return replaceFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::vector<std::string> removeStaleParts(const std::string& folder)
{
    std::vector<std::string> removed;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return removed;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!isPartName(name))
            continue;
        const std::string path = prefix + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // Unlocked means its writer is gone; a file younger than two seconds
        // may belong to a writer that has not taken its lock yet.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= 2 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0)
            removed.push_back(name);
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace brimvale::platform
