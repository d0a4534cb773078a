#include "formats/tiff/tiff_lzw.h"

#include <algorithm>

namespace brimvale::tifflzw {

namespace {

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;   // (byte << 4) ^ prefix spreads over the 5003 slots
constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr int kFirst = 258;
constexpr int kLastCode = 4093;   // the table restarts before code 4094 is assigned
constexpr int kMinWidth = 9;

}  // namespace

Encoder::Encoder(std::vector<uint8_t>& out)
    : m_out(out), m_hashCode(kHashSize, -1), m_hashKey(kHashSize, 0)
{
    putCode(kClear);
}

void Encoder::putCode(int code)
{
    m_bitBuffer = (m_bitBuffer << m_width) | uint32_t(code);
    m_bitCount += m_width;
    while (m_bitCount >= 8) {
        m_bitCount -= 8;
        m_out.push_back(uint8_t(m_bitBuffer >> m_bitCount));
    }
}

void Encoder::restart()
{
    putCode(kClear);
    std::fill(m_hashCode.begin(), m_hashCode.end(), -1);
    m_nextCode = kFirst;
    m_width = kMinWidth;
}

/// Counts the code just assigned: the width grows once the next code no
/// longer fits (the decoder, one entry behind, sees this as the early change),
/// and the table restarts when it is full.
void Encoder::assigned()
{
    ++m_nextCode;
    if (m_nextCode > kLastCode)
        restart();
    else if (m_nextCode > (1 << m_width) - 1)
        ++m_width;
}

void Encoder::add(const uint8_t* bytes, size_t count)
{
    if (count == 0)
        return;
    size_t i = 0;
    int prefix = m_prefix;
    if (prefix < 0)
        prefix = bytes[i++];
    // Output grows by at most 12 bits per input byte plus the tail codes.
    const size_t needed = m_out.size() + count * 3 / 2 + 16;
    if (m_out.capacity() < needed)
        m_out.reserve(std::max(needed, m_out.capacity() * 2));
    int32_t* codes = m_hashCode.data();
    uint32_t* keys = m_hashKey.data();
    for (; i < count; ++i) {
        const uint32_t c = bytes[i];
        const uint32_t key = (c << 12) | uint32_t(prefix);
        int slot = int((c << kHashShift) ^ uint32_t(prefix));
        if (codes[slot] >= 0 && keys[slot] == key) {
            prefix = codes[slot];
            continue;
        }
        bool found = false;
        if (codes[slot] >= 0) {
            const int step = slot == 0 ? 1 : kHashSize - slot;
            for (;;) {
                slot -= step;
                if (slot < 0)
                    slot += kHashSize;
                if (codes[slot] < 0)
                    break;
                if (keys[slot] == key) {
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            prefix = codes[slot];
            continue;
        }
        putCode(prefix);
        codes[slot] = m_nextCode;
        keys[slot] = key;
        assigned();
        prefix = int(c);
    }
    m_prefix = prefix;
}

void Encoder::finish()
{
    if (m_prefix >= 0) {
        putCode(m_prefix);
        // The decoder adds an entry after this code too, and may widen before the end code.
        ++m_nextCode;
        if (m_nextCode > kLastCode)
            restart();
        else if (m_nextCode > (1 << m_width) - 1)
            ++m_width;
        m_prefix = -1;
    }
    putCode(kEnd);
    if (m_bitCount > 0)
        m_out.push_back(uint8_t(m_bitBuffer << (8 - m_bitCount)));
    m_bitCount = 0;
    m_bitBuffer = 0;
}

}  // namespace brimvale::tifflzw
