/*
 * Little-endian binary reading and writing built on each stream's raw read() and write(). The
 * InStream helpers decode every field from exactly n bytes through readExact, which marks the
 * stream exhausted on a short read, so a caller can decode many fields and check once at the end.
 * Memory streams copy from a caller's buffer or append to a vector. File streams wrap stdio.
 * seek() on either input stream clears the exhausted flag so reading can resume.
 */
#include "platform/byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brimvale {

bool InStream::readExact(void* dst, size_t n)
{
    // A short read counts as failure even when some bytes arrived; those bytes are consumed and
    // not given back.
    if (read(dst, n) == n)
        return true;
    m_exhausted = true;
    return false;
}

uint8_t InStream::u8()
{
    uint8_t b[1] = {0};
    if (!readExact(b, 1))
        return 0;
    return b[0];
}

uint16_t InStream::u16le()
{
    uint8_t b[2] = {0, 0};
    if (!readExact(b, 2))
        return 0;
    return uint16_t(b[0] | (b[1] << 8));
}

uint32_t InStream::u32le()
{
    uint8_t b[4] = {0, 0, 0, 0};
    if (!readExact(b, 4))
        return 0;
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

double InStream::f64le()
{
    uint8_t b[8] = {};
    if (!readExact(b, 8))
        return 0;
    uint64_t bits = 0;
    // Walks from the last byte down so b[7] ends in the top bits; the bits are then copied, not
    // converted, so the double keeps the exact stored pattern.
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | b[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

bool OutStream::u16le(uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return write(b, 2);
}

bool OutStream::u32le(uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write(b, 4);
}

bool OutStream::f64le(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(bits >> (8 * i));
    return write(b, 8);
}

size_t MemoryInStream::read(void* dst, size_t n)
{
    // m_pos never exceeds m_size, because read adds at most the remainder and seek refuses larger
    // positions, so this cannot wrap; at the end k is 0.
    const size_t k = std::min(n, m_size - m_pos);
    if (k)
        std::memcpy(dst, m_data + m_pos, k);
    m_pos += k;
    return k;
}

bool MemoryInStream::seek(int64_t pos)
{
    if (pos < 0 || uint64_t(pos) > m_size)
        return false;
    m_pos = size_t(pos);
    m_exhausted = false;
    return true;
}

bool MemoryOutStream::write(const void* src, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(src);
    m_bytes.insert(m_bytes.end(), p, p + n);
    return true;
}

FileInStream::FileInStream(const std::string& path)
{
    // Non-blocking open, so a named pipe without a writer cannot hang us; only a
    // regular file (checked on the open descriptor, so a swap after a stat is
    // caught too) is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // EISDIR lets errorText() name a folder; pipes, devices and the like all share
        // kNotRegular.
        m_error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_file = ::fdopen(fd, "rb");
    if (!m_file) {
        m_error = errno;
        ::close(fd);
        return;
    }
    // The size is taken once, at open; remaining() and seek() measure against it even if the file
    // grows later.
    m_size = int64_t(st.st_size);
}

std::string FileInStream::errorText() const
{
    if (m_error == kNotRegular)
        return "not a regular file";
    if (m_error == EISDIR)
        return "a folder, not a file";
    if (m_error == ENOENT)
        return "file not found";
    return m_error ? std::strerror(m_error) : std::string();
}

int64_t FileInStream::position() const
{
    return m_file ? int64_t(std::ftell(m_file)) : -1;
}

int64_t FileInStream::remaining() const
{
    const int64_t p = position();
    return (p < 0 || m_size < 0) ? -1 : m_size - p;
}

bool FileInStream::seek(int64_t pos)
{
    if (!m_file || pos < 0 || pos > m_size || std::fseek(m_file, long(pos), SEEK_SET) != 0)
        return false;
    m_exhausted = false;
    return true;
}

FileInStream::~FileInStream()
{
    if (m_file)
        std::fclose(m_file);
}

size_t FileInStream::read(void* dst, size_t n)
{
    return m_file ? std::fread(dst, 1, n, m_file) : 0;
}

FileOutStream::FileOutStream(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {}

FileOutStream::~FileOutStream()
{
    close();
}

bool FileOutStream::write(const void* src, size_t n)
{
    // Once a write fails, m_failed stays set and every later write returns false, so close() still
    // reports the earlier failure.
    if (!m_file || std::fwrite(src, 1, n, m_file) != n)
        m_failed = true;
    return !m_failed;
}

bool FileOutStream::close()
{
    if (m_file) {
        // fclose flushes stdio's buffer, so a write error may only show here; m_file is cleared so
        // the destructor's close() does nothing more.
        if (std::fclose(m_file) != 0)
            m_failed = true;
        m_file = nullptr;
    }
    return !m_failed;
}

}  // namespace brimvale
