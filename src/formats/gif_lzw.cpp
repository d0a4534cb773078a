/*
 * Decodes and encodes the LZW data of one GIF frame. The decoder first collects every data
 * sub-block into memory. It then unpacks codes least significant bit first, rebuilds each code's
 * string from the prefix, suffix and first tables, and hands the pixels to a PixelCursor that
 * places them on the rows gifRowOrder lists. The encoder walks the rows in that same order and
 * finds known strings in an open-addressed hash keyed by prefix code and pixel. It passes each
 * code to a CodeWriter, which packs bits into counted sub-blocks and ends with the empty block;
 * both sides widen codes as the table fills and start over at a clear code.
 */
#include "formats/gif_lzw.h"

#include <algorithm>
#include <array>

namespace brimvale {

namespace {

constexpr int kMaxBits = 12;
constexpr int kTableSize = 1 << kMaxBits;   // 4096 codes
constexpr int kHashSize = 5003;             // prime, about 80% occupancy at 4096 codes
// A (prefix, pixel) pair hashes to (pixel << 4) ^ prefix. With pixels below 256 and prefixes below
// 4096 this is at most 4095, always inside the 5003 slots.
constexpr int kHashShift = 4;
// Each sub-block the writer emits carries at most this many data bytes, so its count fits the
// one-byte length field.
constexpr size_t kBlockSize = 254;

/// Walks the pixels of a frame in row order, interlaced or not.
class PixelCursor {
public:
    // `indices` must hold width * height bytes. The row order is computed once here, and startRow
    // points at the first listed row.
    PixelCursor(uint8_t* indices, int width, int height, bool interlaced)
        : m_indices(indices), m_width(width), m_order(gifRowOrder(height, interlaced))
    {
        startRow();
    }
    // An empty order (height 0 or less) makes the cursor done at once, so nothing is written.
    bool done() const { return m_rowIndex >= m_order.size(); }
    // Counts pixels in stream order, not image rows: with width 10, two finished rows and x = 3,
    // it returns 23, whichever rows of the picture those were.
    uint64_t written() const { return uint64_t(m_rowIndex) * uint64_t(m_width) + uint64_t(m_x); }
    // There is no bounds check here; callers test done() before each call, as the decoder's loops
    // do.
    void put(uint8_t v)
    {
        m_row[m_x] = v;
        if (++m_x == m_width) {
            ++m_rowIndex;
            startRow();
        }
    }

private:
    void startRow()
    {
        m_x = 0;
        // Maps the next entry of the order to its row in `indices`; after the last entry the
        // pointer becomes null.
        m_row = done() ? nullptr : m_indices + size_t(m_order[m_rowIndex]) * size_t(m_width);
    }
    uint8_t* m_indices;
    int m_width;
    std::vector<int> m_order;
    size_t m_rowIndex = 0;
    uint8_t* m_row = nullptr;
    int m_x = 0;
};

/// Packs codes least significant bit first into counted sub-blocks.
class CodeWriter {
public:
    explicit CodeWriter(OutStream& out) : m_out(out) {}
    void put(int code, int bits)
    {
        // At most 7 leftover bits plus a 12-bit code are held, so the accumulator never needs more
        // than 19 of its 32 bits.
        m_accum |= uint32_t(code) << m_bits;
        m_bits += bits;
        while (m_bits >= 8) {
            byte(uint8_t(m_accum));
            m_accum >>= 8;
            m_bits -= 8;
        }
    }
    /// Flushes the last bits and block, then writes the closing empty block.
    bool finish()
    {
        // The final partial byte is padded with zero bits, since the accumulator holds nothing
        // above m_bits.
        if (m_bits > 0)
            byte(uint8_t(m_accum));
        m_bits = 0;
        flushBlock();
        const uint8_t zero = 0;
        // m_ok is sticky: after the first failed write no further block is written and finish
        // reports false.
        if (m_ok && !m_out.write(&zero, 1))
            m_ok = false;
        return m_ok;
    }

private:
    void byte(uint8_t b)
    {
        m_block[m_count++] = b;
        // Flushing at exactly kBlockSize keeps m_count inside the array.
        if (m_count == kBlockSize)
            flushBlock();
    }
    void flushBlock()
    {
        if (m_count == 0 || !m_ok)
            return;
        const uint8_t n = uint8_t(m_count);
        if (!m_out.write(&n, 1) || !m_out.write(m_block.data(), m_count))
            m_ok = false;
        m_count = 0;
    }
    OutStream& m_out;
    std::array<uint8_t, kBlockSize> m_block{};
    size_t m_count = 0;
    uint32_t m_accum = 0;
    int m_bits = 0;
    bool m_ok = true;
};

}  // namespace

GifLzwDecoder gifLzwDecompress = gifLzwDecode;
GifLzwEncoder gifLzwCompress = gifLzwEncode;

std::vector<int> gifRowOrder(int height, bool interlaced)
{
    std::vector<int> order;
    order.reserve(size_t(std::max(height, 0)));
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            order.push_back(y);
        return order;
    }
    // Example for height 10, interlaced: pass 1 gives rows 0 and 8, pass 2 row 4, pass 3 rows 2
    // and 6, pass 4 rows 1, 3, 5, 7 and 9, so each row appears once.
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass])
            order.push_back(y);
    return order;
}

size_t gifLzwDecode(InStream& in, int height, int width, uint8_t* indices, bool interlaced, uint64_t* written)
{
    if (written)
        *written = 0;
    // Sizes 1 to 11 are accepted. A size of 12 or more would start codes wider than the 12-bit
    // table, and 0 is refused.
    const uint8_t minSize = in.u8();
    if (in.exhausted() || minSize < 1 || minSize >= kMaxBits)
        return 0;

    // All sub-blocks first: they are bounded by the stream itself.
    std::vector<uint8_t> data;
    uint8_t block[255];
    for (;;) {
        const uint8_t n = in.u8();
        if (in.exhausted() || n == 0)
            break;
        // read may return fewer than n bytes; whatever did arrive is still kept for decoding.
        const size_t got = in.read(block, n);
        data.insert(data.end(), block, block + got);
        if (got < n) {
            (void)in.readExact(block, 1);   // fails, so the caller sees exhausted(): the data is cut
            break;
        }
    }
    // An empty frame area is not decoded, but its data bytes are still reported as consumed.
    if (data.empty() || width <= 0 || height <= 0)
        return data.size();

    const int clearCode = 1 << minSize;
    const int endCode = clearCode + 1;
    std::vector<uint16_t> prefix(kTableSize, 0);
    std::vector<uint8_t> suffix(kTableSize, 0), first(kTableSize, 0);
    // Root codes stand for themselves: for minSize 8, codes 0 to 255 are single pixels, 256 is
    // clear and 257 is end.
    for (int i = 0; i < clearCode; ++i) {
        suffix[size_t(i)] = uint8_t(i);
        first[size_t(i)] = uint8_t(i);
    }
    std::vector<uint8_t> stack(kTableSize);

    PixelCursor cursor(indices, width, height, interlaced);
    // With minSize 8, codes start 9 bits wide and the first free code is 258.
    int codeBits = minSize + 1;
    int next = clearCode + 2;
    int prev = -1;
    uint32_t accum = 0;
    int bits = 0;
    size_t pos = 0;
    while (!cursor.done()) {
        // Bytes are added only while a whole code is still missing; a partial code left at the end
        // of the data stops decoding.
        while (bits < codeBits && pos < data.size()) {
            accum |= uint32_t(data[pos++]) << bits;
            bits += 8;
        }
        if (bits < codeBits)
            break;
        // For 9-bit codes the mask is 0x1FF.
        const int code = int(accum & ((1u << codeBits) - 1));
        accum >>= codeBits;
        bits -= codeBits;

        // A clear code restores the starting width and forgets every added code.
        if (code == clearCode) {
            codeBits = minSize + 1;
            next = clearCode + 2;
            prev = -1;
            continue;
        }
        if (code == endCode)
            break;
        // The first code after a clear, or at the start, has no predecessor, so it is written
        // directly and adds no table entry.
        if (prev < 0) {
            if (code >= clearCode)
                break;   // only a root code may follow a clear
            cursor.put(uint8_t(code));
            prev = code;
            continue;
        }
        int top = 0;
        int walk;
        if (code < next) {
            walk = code;
        } else if (code == next && next < kTableSize) {
            stack[size_t(top++)] = first[size_t(prev)];   // the string of prev plus its own first
            walk = prev;
        } else {
            break;   // a code not yet defined
        }
        // The first pixel of the string being output; it becomes the last pixel of the new entry.
        const uint8_t head = first[size_t(walk)];
        // Walks from the last pixel back to the root, so the stack holds the string reversed and
        // popping writes it forwards.
        while (walk >= clearCode) {
            stack[size_t(top++)] = suffix[size_t(walk)];
            walk = prefix[size_t(walk)];
        }
        stack[size_t(top++)] = uint8_t(walk);
        while (top > 0 && !cursor.done())
            cursor.put(stack[size_t(--top)]);

        // The new entry is prev's string plus the current string's first pixel.
        if (next < kTableSize) {
            prefix[size_t(next)] = uint16_t(prev);
            suffix[size_t(next)] = head;
            first[size_t(next)] = first[size_t(prev)];
            ++next;
            // Width grows right after the table reaches the current power of two. With 9-bit
            // codes, adding code 511 makes next 512, and the following code is read with 10 bits.
            // At 12 bits the width stays, and once next is 4096 no entries are added until a
            // clear.
            if (next == (1 << codeBits) && codeBits < kMaxBits)
                ++codeBits;
        }
        prev = code;
    }
    if (written)
        *written = cursor.written();
    return data.size();
}

bool gifLzwEncode(OutStream& out, int height, int width, int depth, const uint8_t* indices,
                  bool interlaced)
{
    // A 1-bit picture still uses code size 2, so its codes start 3 bits wide.
    const int minSize = std::max(depth, 2);
    const uint8_t sizeByte = uint8_t(minSize);
    if (!out.write(&sizeByte, 1))
        return false;
    CodeWriter writer(out);
    const int clearCode = 1 << minSize;
    const int endCode = clearCode + 1;
    int codeBits = minSize + 1;
    int maxCode = (1 << codeBits) - 1;
    int freeCode = clearCode + 2;
    bool clearPending = false;
    // -1 marks an empty slot; hashCode holds the code assigned to the pair stored in the same
    // slot.
    std::vector<int32_t> hashKey(kHashSize, -1);
    std::vector<uint16_t> hashCode(kHashSize, 0);

    // Writes a code, then widens after a code above the current maximum was assigned.
    auto output = [&](int code) {
        writer.put(code, codeBits);
        // The code goes out at the current width and the width changes only afterwards. Once code
        // 511 is assigned, the next code still uses 9 bits and every later one uses 10.
        if (freeCode > maxCode || clearPending) {
            if (clearPending) {
                codeBits = minSize + 1;
                // The clear code itself was written at the old width; the reset applies to the
                // codes after it.
                maxCode = (1 << codeBits) - 1;
                clearPending = false;
            } else {
                ++codeBits;
                // At 12 bits maxCode becomes 4096, which freeCode never passes, so the width stays
                // at 12 until a clear.
                maxCode = codeBits == kMaxBits ? kTableSize : (1 << codeBits) - 1;
            }
        }
    };

    output(clearCode);
    // A zero or negative size writes only the clear and end codes.
    if (width > 0 && height > 0) {
        const std::vector<int> order = gifRowOrder(height, interlaced);
        int prefix = -1;
        for (int y : order) {
            const uint8_t* row = indices + size_t(y) * size_t(width);
            for (int x = 0; x < width; ++x) {
                const int pixel = row[x];
                if (prefix < 0) {
                    prefix = pixel;
                    continue;
                }
                // Example: pixel 3 after prefix 300 gives key (3 << 12) + 300 = 12588 and first
                // slot 48 ^ 300 = 284.
                const int32_t key = (int32_t(pixel) << kMaxBits) + prefix;
                int i = (pixel << kHashShift) ^ prefix;
                bool found = false;
                if (hashKey[size_t(i)] == key) {
                    found = true;
                } else if (hashKey[size_t(i)] >= 0) {
                    // Probing steps back by kHashSize - i, wrapping below zero, until the key or
                    // an empty slot turns up. A miss leaves i on that empty slot, where the new
                    // entry goes.
                    const int step = i == 0 ? 1 : kHashSize - i;
                    do {
                        i -= step;
                        if (i < 0)
                            i += kHashSize;
                        if (hashKey[size_t(i)] == key) {
                            found = true;
                            break;
                        }
                    } while (hashKey[size_t(i)] >= 0);
                }
                if (found) {
                    prefix = hashCode[size_t(i)];
                    continue;
                }
                // Unknown string: emit the longest known one and start over from this pixel.
                output(prefix);
                prefix = pixel;
                if (freeCode < kTableSize) {
                    hashCode[size_t(i)] = uint16_t(freeCode++);
                    hashKey[size_t(i)] = key;
                } else {
                    // Table full: the hash is wiped and a clear code makes the reader drop its
                    // table too; the new pair is not stored.
                    std::fill(hashKey.begin(), hashKey.end(), -1);
                    freeCode = clearCode + 2;
                    clearPending = true;
                    output(clearCode);
                }
            }
        }
        // Flushes the string still held when the pixels run out.
        if (prefix >= 0)
            output(prefix);
    }
    output(endCode);
    return writer.finish();
}

}  // namespace brimvale
