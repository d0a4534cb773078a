#pragma once
// TIFF image file directories: the header, the directory chain (with loop
// protection) and typed access to the values of one directory's entries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_stream.h"

namespace brimvale::tiff {

enum FieldType : uint16_t {
    kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5,
    kSByte = 6, kUndefined = 7, kSShort = 8, kSLong = 9, kSRational = 10,
    kFloat = 11, kDouble = 12, kIfd = 13,
};

/// Bytes one value of a field type takes (0 for unknown types).
int fieldSize(uint16_t type);

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint8_t raw[4] = {};   // value or offset as stored (file byte order)
};

/// Where a TIFF stream starts and how its numbers are stored.
struct Header {
    int64_t base = 0;        // position of "II"/"MM"; offsets count from here
    int64_t size = 0;        // bytes from base to the end of the stream
    bool bigEndian = false;
    uint32_t firstOffset = 0;

    uint16_t u16(const uint8_t* p) const { return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8); }
    uint32_t u32(const uint8_t* p) const
    {
        return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                         : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

/// Reads the 8-byte header at the stream's position: byte order "II" or "MM",
/// 42, first directory offset. False for anything else (BigTIFF included).
bool readHeader(InStream& in, Header& header);

/// One directory's entries and typed reads of their values. Values outside
/// the stream read as missing.
class Directory {
public:
    /// Reads the directory at `offset`; false when its entry table does not lie
    /// wholly inside the stream. `next` receives the next-directory offset.
    bool read(InStream& in, const Header& header, uint32_t offset, uint32_t* next = nullptr);

    const std::vector<Entry>& entries() const { return m_entries; }
    const Entry* find(uint16_t tag) const;
    bool has(uint16_t tag) const { return find(tag) != nullptr; }

    /// Every value of a BYTE, SHORT, LONG, IFD (or signed) field, at most
    /// `maxCount` of them; empty when missing or unreadable.
    std::vector<uint32_t> values(InStream& in, uint16_t tag, uint32_t maxCount = UINT32_MAX) const;
    /// The first value of an integer field.
    std::optional<uint32_t> value(InStream& in, uint16_t tag) const;
    uint32_t value(InStream& in, uint16_t tag, uint32_t fallback) const { return value(in, tag).value_or(fallback); }
    /// The first value of a RATIONAL (or integer / floating) field as a number.
    std::optional<double> number(InStream& in, uint16_t tag) const;
    /// An ASCII field up to its first zero byte.
    std::string text(InStream& in, uint16_t tag) const;
    /// The raw bytes of any field (at most `maxBytes`).
    std::vector<uint8_t> bytes(InStream& in, uint16_t tag, size_t maxBytes = SIZE_MAX) const;

    const Header& header() const { return m_header; }

private:
    /// The bytes of `e`'s values, from the entry itself or from the stream.
    bool fieldBytes(InStream& in, const Entry& e, size_t maxBytes, std::vector<uint8_t>& out) const;

    Header m_header;
    std::vector<Entry> m_entries;
};

/// Offsets of the directories of the chain, first to last. The chain ends at
/// a next offset of 0, one below 8 or past the end, one already visited, an
/// unreadable directory or one without entries (not listed), or at `limit`.
std::vector<uint32_t> directoryChain(InStream& in, const Header& header, int limit = 65536);

/// Reads directory number `index` of the chain (counted from 0) into `dir`;
/// `count` receives the number of directories. False when there is no such directory.
bool readDirectoryNumber(InStream& in, const Header& header, int index, Directory& dir, int* count = nullptr);

}  // namespace brimvale::tiff
