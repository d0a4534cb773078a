/*
 * Reads a classic TIFF header, walks the chain of image file directories and decodes the typed
 * values of one directory's entries. readHeader fills a Header with the base position, the stream
 * length from there, the byte order and the first directory offset; every later call converts
 * bytes and bounds-checks offsets with it. Directory::read keeps its own copy of that Header and
 * the 12-byte entries, and each value accessor goes through fieldBytes, which takes small values
 * from the entry itself or seeks to their offset. directoryChain reads only counts and links, and
 * readDirectoryNumber uses it to locate one directory before reading it in full.
 */
#include "formats/tiff/tiff_directory.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace brimvale::tiff {

namespace {

constexpr uint16_t kClassicMagic = 42;

}  // namespace

// A size of 0 for an unknown type makes fieldBytes fail, so such entries read as missing.
int fieldSize(uint16_t type)
{
    switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
    }
}

bool readHeader(InStream& in, Header& header)
{
    // File offsets count from this position, so a TIFF embedded later in the stream still
    // resolves; size is measured from the same point so offsets compare against it directly.
    header.base = in.position();
    const int64_t total = in.size();
    if (header.base < 0 || total < 0)
        return false;
    header.size = total - header.base;
    uint8_t head[8];
    if (header.size < 8 || !in.readExact(head, 8))
        return false;
    if (head[0] == 'I' && head[1] == 'I')
        header.bigEndian = false;
    else if (head[0] == 'M' && head[1] == 'M')
        header.bigEndian = true;
    else
        return false;
    // The magic is read in the byte order just detected; BigTIFF's different magic fails here.
    if (header.u16(head + 2) != kClassicMagic)
        return false;
    header.firstOffset = header.u32(head + 4);
    return true;
}

bool Directory::read(InStream& in, const Header& header, uint32_t offset, uint32_t* next)
{
    m_header = header;
    m_entries.clear();
    if (next)
        *next = 0;
    uint8_t countBytes[2];
    // The sums are done in 64 bits so an offset near UINT32_MAX cannot wrap: 0xFFFFFFFF + 2 would
    // become 1 in 32 bits.
    if (int64_t(offset) + 2 > header.size || !in.seek(header.base + offset) || !in.readExact(countBytes, 2))
        return false;
    const unsigned count = header.u16(countBytes);
    // The whole entry table must fit: 3 entries at offset 8 need the stream to reach 8 + 2 + 36 =
    // 46 bytes.
    if (int64_t(offset) + 2 + 12 * int64_t(count) > header.size)
        return false;
    std::vector<uint8_t> table(size_t(count) * 12);
    // A directory with zero entries skips the read and stays empty.
    if (!table.empty() && !in.readExact(table.data(), table.size()))
        return false;
    m_entries.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* p = table.data() + size_t(i) * 12;
        Entry& e = m_entries[i];
        e.tag = header.u16(p);
        e.type = header.u16(p + 2);
        e.count = header.u32(p + 4);
        std::memcpy(e.raw, p + 8, 4);
    }
    // The link directly follows the table, where the stream now stands; an unreadable link gives 0
    // while the directory itself still counts as read.
    if (next) {
        uint8_t link[4];
        *next = in.readExact(link, 4) ? header.u32(link) : 0;
    }
    return true;
}

const Entry* Directory::find(uint16_t tag) const
{
    for (const Entry& e : m_entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

bool Directory::fieldBytes(InStream& in, const Entry& e, size_t maxBytes, std::vector<uint8_t>& out) const
{
    const int size = fieldSize(e.type);
    if (size == 0)
        return false;
    // Computed in 64 bits because count times size can exceed 32 bits.
    const uint64_t total = uint64_t(e.count) * uint64_t(size);
    const size_t wanted = size_t(std::min<uint64_t>(total, maxBytes));
    // The choice uses the full total, not the capped length, so a capped read of a field longer
    // than 4 bytes still follows its offset.
    if (total <= 4) {
        out.assign(e.raw, e.raw + wanted);
        return true;
    }
    const uint32_t offset = m_header.u32(e.raw);
    // Only the bytes actually wanted must lie inside the stream.
    if (int64_t(offset) + int64_t(wanted) > m_header.size)
        return false;
    out.resize(wanted);
    return in.seek(m_header.base + offset) && (wanted == 0 || in.readExact(out.data(), wanted));
}

std::vector<uint32_t> Directory::values(InStream& in, uint16_t tag, uint32_t maxCount) const
{
    std::vector<uint32_t> out;
    const Entry* e = find(tag);
    if (!e)
        return out;
    const int size = fieldSize(e->type);
    const bool integer = e->type == kByte || e->type == kShort || e->type == kLong || e->type == kIfd ||
                         e->type == kSByte || e->type == kSShort || e->type == kSLong || e->type == kUndefined;
    if (!integer)
        return out;
    const uint32_t n = std::min(e->count, maxCount);
    std::vector<uint8_t> raw;
    if (!fieldBytes(in, *e, size_t(n) * size_t(size), raw))
        return out;
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = raw.data() + size_t(i) * size_t(size);
        out[i] = size == 1 ? p[0] : size == 2 ? m_header.u16(p) : m_header.u32(p);
    }
    return out;
}

std::optional<uint32_t> Directory::value(InStream& in, uint16_t tag) const
{
    const std::vector<uint32_t> v = values(in, tag, 1);
    if (v.empty())
        return std::nullopt;
    return v[0];
}

std::optional<double> Directory::number(InStream& in, uint16_t tag) const
{
    const Entry* e = find(tag);
    if (!e || e->count == 0)
        return std::nullopt;
    std::vector<uint8_t> raw;
    switch (e->type) {
    case kRational:
    case kSRational: {
        if (!fieldBytes(in, *e, 8, raw))
            return std::nullopt;
        const uint32_t num = m_header.u32(raw.data()), den = m_header.u32(raw.data() + 4);
        // A zero denominator yields 0.0 rather than an infinity or NaN.
        if (den == 0)
            return 0.0;
        // Both words are reinterpreted as signed: 0xFFFFFFFF over 2 gives -0.5.
        if (e->type == kSRational)
            return double(int32_t(num)) / double(int32_t(den));
        return double(num) / double(den);
    }
    case kFloat: {
        if (!fieldBytes(in, *e, 4, raw))
            return std::nullopt;
        const uint32_t bits = m_header.u32(raw.data());
        float f;
        std::memcpy(&f, &bits, 4);
        return double(f);
    }
    case kDouble: {
        if (!fieldBytes(in, *e, 8, raw))
            return std::nullopt;
        // The two 32-bit words are joined high then low; in little-endian files the high word is
        // stored second.
        const uint64_t bits = uint64_t(m_header.u32(raw.data() + (m_header.bigEndian ? 0 : 4))) << 32 |
                              m_header.u32(raw.data() + (m_header.bigEndian ? 4 : 0));
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // Other types go through value(), which yields nothing for types that are not integers.
    default: {
        const auto v = value(in, tag);
        if (!v)
            return std::nullopt;
        return double(*v);
    }
    }
}

std::string Directory::text(InStream& in, uint16_t tag) const
{
    const Entry* e = find(tag);
    std::vector<uint8_t> raw;
    // At most 64 KiB is read, and BYTE and UNDEFINED fields are accepted as text too.
    if (!e || (e->type != kAscii && e->type != kByte && e->type != kUndefined) || !fieldBytes(in, *e, 65536, raw))
        return {};
    // Without a zero byte the text runs to the end of the bytes read.
    const auto zero = std::find(raw.begin(), raw.end(), uint8_t(0));
    return std::string(raw.begin(), zero);
}

std::vector<uint8_t> Directory::bytes(InStream& in, uint16_t tag, size_t maxBytes) const
{
    std::vector<uint8_t> raw;
    const Entry* e = find(tag);
    if (!e || !fieldBytes(in, *e, maxBytes, raw))
        return {};
    return raw;
}

std::vector<uint32_t> directoryChain(InStream& in, const Header& header, int limit)
{
    // Only each directory's entry count and link are read: a long chain of
    // large directories costs no more than its length.
    std::vector<uint32_t> chain;
    // Remembering each offset ends a chain that loops back to a directory already visited.
    std::unordered_set<uint32_t> seen;
    uint32_t offset = header.firstOffset;
    while (offset >= 8 && int64_t(offset) < header.size && int(chain.size()) < limit && seen.insert(offset).second) {
        uint8_t countBytes[2];
        if (int64_t(offset) + 2 > header.size || !in.seek(header.base + offset) || !in.readExact(countBytes, 2))
            break;
        const unsigned count = header.u16(countBytes);
        const int64_t link = int64_t(offset) + 2 + 12 * int64_t(count);
        // A directory with no entries ends the chain and is not listed.
        if (count == 0 || link > header.size)
            break;
        chain.push_back(offset);
        uint8_t next[4];
        if (link + 4 > header.size || !in.seek(header.base + link) || !in.readExact(next, 4))
            break;
        offset = header.u32(next);
    }
    return chain;
}

bool readDirectoryNumber(InStream& in, const Header& header, int index, Directory& dir, int* count)
{
    // The chain is walked afresh on each call; `count` is set even when `index` is out of range.
    const std::vector<uint32_t> chain = directoryChain(in, header);
    if (count)
        *count = int(chain.size());
    if (index < 0 || size_t(index) >= chain.size())
        return false;
    return dir.read(in, header, chain[size_t(index)]);
}

}  // namespace brimvale::tiff
