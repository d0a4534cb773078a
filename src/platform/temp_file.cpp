/*
 * Backs large data with a scratch file and maps windows of it into memory. TempFile::create makes
 * a uniquely named file with mkstemp and sizes it with ftruncate, and close deletes the file and
 * resets the object. MappedRange::map maps a byte range of an open TempFile read-write and shared,
 * so writes through the pointer reach the file. unmap releases the range.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace brimvale::platform {

TempFile::~TempFile()
{
    close();
}

bool TempFile::create(const char* prefix, uint64_t size)
{
    // Closing first means a second create deletes the earlier file instead of leaving it behind.
    close();
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = (dir && *dir) ? dir : "/tmp";
    if (pattern.back() != '/')
        pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    // mkstemp rewrites the trailing XXXXXX in place, so it gets a writable, NUL-terminated copy of
    // the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // The new file is unlinked on this failure as well, so no unsized file stays in the folder.
    if (ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        unlink(name.data());
        return false;
    }
    m_fd = fd;
    m_size = size;
    m_path = name.data();
    return true;
}

void TempFile::close()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    unlink(m_path.c_str());
    m_fd = -1;
    m_size = 0;
    m_path.clear();
}

MappedRange& MappedRange::operator=(MappedRange&& o) noexcept
{
    if (this != &o) {
        // Any mapping this object already holds is released first. The source is left empty, so
        // its destructor unmaps nothing.
        unmap();
        m_base = std::exchange(o.m_base, nullptr);
        m_baseLength = std::exchange(o.m_baseLength, 0);
        m_data = std::exchange(o.m_data, nullptr);
    }
    return *this;
}

uint8_t* MappedRange::map(const TempFile& file, uint64_t offset, size_t length)
{
    unmap();
    // The whole range must lie within the size given to create. A zero length is refused.
    if (!file.isOpen() || length == 0 || offset + length > file.size())
        return nullptr;
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned file offset. With a 4096-byte page and offset 10000, start is
    // 8192. The extra 1808 bytes in front are mapped too, and m_data points 1808 bytes into the
    // mapping.
    const uint64_t start = offset / page * page;
    const size_t total = size_t(offset - start) + length;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), off_t(start));
    if (p == MAP_FAILED)
        return nullptr;
    m_base = p;
    m_baseLength = total;
    m_data = static_cast<uint8_t*>(p) + (offset - start);
    return m_data;
}

void MappedRange::unmap()
{
    if (m_base) {
        munmap(m_base, m_baseLength);
        m_base = nullptr;
        m_baseLength = 0;
        m_data = nullptr;
    }
}

}  // namespace brimvale::platform
