#pragma once
// A scratch file under $TMPDIR (default /tmp), removed when the object dies.
// Pictures too large for memory keep their rows here and map them one at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace brimvale::platform {

class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    /// Creates a file named with `prefix` and sizes it to `size` bytes (sparse).
    /// Returns false, leaving the object closed, when the file cannot be made.
    bool create(const char* prefix, uint64_t size);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint64_t size() const { return m_size; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
};

/// One mapped byte range of a TempFile; unmapping writes changes back.
class MappedRange {
public:
    MappedRange() = default;
    ~MappedRange() { unmap(); }
    MappedRange(MappedRange&& o) noexcept { *this = std::move(o); }
    MappedRange& operator=(MappedRange&& o) noexcept;
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;

    /// Maps [offset, offset + length); returns the address of `offset`, or nullptr.
    uint8_t* map(const TempFile& file, uint64_t offset, size_t length);
    void unmap();
    uint8_t* data() const { return m_data; }

private:
    void* m_base = nullptr;
    size_t m_baseLength = 0;
    uint8_t* m_data = nullptr;
};

}  // namespace brimvale::platform
