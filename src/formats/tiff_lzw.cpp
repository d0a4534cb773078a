// The TIFF LZW decoder. Data that starts with a clear code stored least
// significant bit first is the old "compatible" variant (codes LSB first,
// width change without the early step) and is decoded as such.
#include "formats/tiff_lzw.h"

#include <algorithm>
#include <array>

namespace brimvale::tifflzw {

namespace {

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

struct Table {
    std::array<uint16_t, kTableSize> prefix;
    std::array<uint8_t, kTableSize> suffix;
    std::array<uint8_t, kTableSize> first;
    std::array<uint16_t, kTableSize> length;
};

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size, bool lsbFirst) : m_data(data), m_size(size), m_lsb(lsbFirst) {}

    /// The next `width`-bit code; -1 when the data ran out.
    int next(int width)
    {
        while (m_count < width) {
            if (m_pos >= m_size)
                return -1;
            if (m_lsb)
                m_buffer |= uint32_t(m_data[m_pos++]) << m_count;
            else
                m_buffer = (m_buffer << 8) | m_data[m_pos++];
            m_count += 8;
        }
        int code;
        if (m_lsb) {
            code = int(m_buffer & ((1u << width) - 1));
            m_buffer >>= width;
        } else {
            code = int((m_buffer >> (m_count - width)) & ((1u << width) - 1));
        }
        m_count -= width;
        if (!m_lsb)
            m_buffer &= (1u << m_count) - 1;
        return code;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    bool m_lsb;
    size_t m_pos = 0;
    uint32_t m_buffer = 0;
    int m_count = 0;
};

}  // namespace

size_t decode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize)
{
    if (!data || size == 0 || !out || outSize == 0)
        return 0;
    const bool compat = size >= 2 && data[0] == 0 && (data[1] & 1) != 0;
    // The early change: the width grows one code before it must.
    const int early = compat ? 0 : 1;
    BitReader bits(data, size, compat);

    static thread_local Table table;
    for (int i = 0; i < 256; ++i) {
        table.prefix[size_t(i)] = 0;
        table.suffix[size_t(i)] = uint8_t(i);
        table.first[size_t(i)] = uint8_t(i);
        table.length[size_t(i)] = 1;
    }

    size_t produced = 0;
    int width = kMinWidth;
    int nextCode = kFirstFree;
    int previous = -1;
    for (;;) {
        const int code = bits.next(width);
        if (code < 0 || code == kEnd)
            break;
        if (code == kClear) {
            width = kMinWidth;
            nextCode = kFirstFree;
            previous = -1;
            continue;
        }
        if (previous < 0) {
            if (code > 255)
                break;   // a string code straight after a clear: corrupt
            out[produced++] = uint8_t(code);
            previous = code;
            if (produced == outSize)
                break;
            continue;
        }
        if (code > nextCode || (code == nextCode && nextCode >= kTableSize))
            break;   // out of range: the strip ends here
        const bool known = code < nextCode;
        const uint8_t firstByte = known ? table.first[size_t(code)] : table.first[size_t(previous)];
        if (nextCode < kTableSize) {
            table.prefix[size_t(nextCode)] = uint16_t(previous);
            table.suffix[size_t(nextCode)] = firstByte;
            table.first[size_t(nextCode)] = table.first[size_t(previous)];
            table.length[size_t(nextCode)] = uint16_t(table.length[size_t(previous)] + 1);
            ++nextCode;
            if (nextCode >= (1 << width) - early && width < kMaxWidth)
                ++width;
        }
        // Write the string of `code` backwards, clipped to the room left.
        const size_t length = table.length[size_t(code)];
        const size_t room = outSize - produced;
        int c = code;
        size_t skip = length > room ? length - room : 0;
        for (size_t i = length; i-- > 0;) {
            if (skip > 0) {
                --skip;
            } else {
                out[produced + i] = table.suffix[size_t(c)];
            }
            c = table.prefix[size_t(c)];
        }
        produced += std::min(length, room);
        previous = code;
        if (produced == outSize)
            break;
    }
    return produced;
}

}  // namespace brimvale::tifflzw
