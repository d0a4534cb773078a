// The TIFF LZW decoder. Data that starts with a clear code stored least
// significant bit first is the old "compatible" variant (codes LSB first,
// width change without the early step) and is decoded as such.
#include "formats/tiff/tiff_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace brimvale::tifflzw {

namespace {

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

// A string code's bytes always stand somewhere in the output already: where
// its prefix was written, followed by the first byte of the next string. So
// each code keeps only that place and its length, and decoding is a copy.
struct Entry {
    uint32_t offset;
    uint16_t length;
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
    outSize = std::min<size_t>(outSize, UINT32_MAX);
    const bool compat = size >= 2 && data[0] == 0 && (data[1] & 1) != 0;
    // The early change: the width grows one code before it must.
    const int early = compat ? 0 : 1;
    BitReader bits(data, size, compat);
    std::array<Entry, kTableSize> table;

    size_t produced = 0;
    int width = kMinWidth;
    int nextCode = kFirstFree;
    int previous = -1;
    size_t prevStart = 0, prevLength = 0;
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
                break;   // a string code straight after a clear code: corrupt
            prevStart = produced;
            prevLength = 1;
            out[produced++] = uint8_t(code);
            previous = code;
            if (produced == outSize)
                break;
            continue;
        }
        if (code > nextCode || (code == nextCode && nextCode >= kTableSize))
            break;   // out of range: the strip ends here
        size_t from, length;
        if (code < 256) {
            from = SIZE_MAX;
            length = 1;
        } else if (code < nextCode) {
            from = table[size_t(code)].offset;
            length = table[size_t(code)].length;
        } else {   // the code being defined: previous string plus its own first byte
            from = prevStart;
            length = prevLength + 1;
        }
        if (nextCode < kTableSize) {
            table[size_t(nextCode)] = Entry{uint32_t(prevStart), uint16_t(prevLength + 1)};
            ++nextCode;
            if (nextCode >= (1 << width) - early && width < kMaxWidth)
                ++width;
        }
        const size_t n = std::min(length, outSize - produced);
        if (from == SIZE_MAX)
            out[produced] = uint8_t(code);
        else if (from + n <= produced)
            std::memcpy(out + produced, out + from, n);
        else
            for (size_t i = 0; i < n; ++i)   // overlaps its own source by one byte
                out[produced + i] = out[from + i];
        prevStart = produced;
        prevLength = length;
        produced += n;
        previous = code;
        if (produced == outSize)
            break;
    }
    return produced;
}

}  // namespace brimvale::tifflzw
