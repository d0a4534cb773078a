#pragma once
// Synchronous byte streams. read() returns fewer than n bytes only at the end;
// write() returns false when the bytes could not all be written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brimvale {

class InStream {
public:
    virtual ~InStream() = default;
    virtual size_t read(void* dst, size_t n) = 0;
    /// Bytes left, when the stream knows; -1 otherwise.
    virtual int64_t remaining() const { return -1; }
    /// Absolute position and total size; -1 when the stream cannot tell.
    virtual int64_t position() const { return -1; }
    virtual int64_t size() const { return -1; }
    /// Moves to an absolute position (clears exhausted()); false when the
    /// stream cannot seek or `pos` lies past the end.
    virtual bool seek(int64_t /*pos*/) { return false; }

    /// Reads exactly n bytes; false (and exhausted()) on a short read.
    bool readExact(void* dst, size_t n);
    uint8_t u8();                  // 0 past the end, remembered in exhausted()
    uint16_t u16le();
    uint32_t u32le();
    int32_t i32le() { return int32_t(u32le()); }
    double f64le();
    bool exhausted() const { return m_exhausted; }

protected:
    bool m_exhausted = false;
};

class OutStream {
public:
    virtual ~OutStream() = default;
    virtual bool write(const void* src, size_t n) = 0;
    /// Hint that `n` more bytes follow, so storage can grow once.
    virtual void reserveMore(size_t /*n*/) {}

    bool u8(uint8_t v) { return write(&v, 1); }
    bool u16le(uint16_t v);
    bool u32le(uint32_t v);
    bool i32le(int32_t v) { return u32le(uint32_t(v)); }
    bool f64le(double v);
};

class MemoryInStream final : public InStream {
public:
    MemoryInStream(const void* data, size_t size)
        : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
    size_t read(void* dst, size_t n) override;
    int64_t remaining() const override { return int64_t(m_size - m_pos); }
    int64_t position() const override { return int64_t(m_pos); }
    int64_t size() const override { return int64_t(m_size); }
    bool seek(int64_t pos) override;

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

class MemoryOutStream final : public OutStream {
public:
    bool write(const void* src, size_t n) override;
    void reserveMore(size_t n) override { m_bytes.reserve(m_bytes.size() + n); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

class FileInStream final : public InStream {
public:
    /// Opens regular files only: a folder, pipe or device is refused without
    /// blocking (errorText() says so).
    explicit FileInStream(const std::string& path);
    ~FileInStream() override;
    bool isOpen() const { return m_file != nullptr; }
    /// Why the file could not be opened ("file not found", "not a regular
    /// file", the system's text); empty when it is open.
    std::string errorText() const;
    /// errno of a failed open, or kNotRegular.
    int openError() const { return m_error; }
    static constexpr int kNotRegular = -1;   // openError() of a folder, pipe or device
    size_t read(void* dst, size_t n) override;
    int64_t remaining() const override;
    int64_t position() const override;
    int64_t size() const override { return m_size; }
    bool seek(int64_t pos) override;

private:
    std::FILE* m_file = nullptr;
    int64_t m_size = -1;
    int m_error = 0;
};

class FileOutStream final : public OutStream {
public:
    explicit FileOutStream(const std::string& path);
    ~FileOutStream() override;
    bool isOpen() const { return m_file != nullptr; }
    bool write(const void* src, size_t n) override;
    /// Flushes and closes; false when any write or the close failed.
    bool close();

private:
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

}  // namespace brimvale
