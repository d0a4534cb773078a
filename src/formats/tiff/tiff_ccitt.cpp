#include "formats/tiff/tiff_ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "formats/tiff/tiff_ccitt_tables.h"
#include "image/bit_reversal.h"

namespace brimvale::ccitt {

namespace {

// Rows are handled as lists of changing elements: the positions where the
// colour changes, the first one from white to black. A list is increasing,
// inside [0, width), and followed by sentinels equal to width so that b1, b2
// and a2 can always be read past its end. A decoded row keeps a zero-length
// run as two equal positions: coders that write such runs (e.g. a row opening
// with horizontal mode white 0, black 0) count them when they look for b1 and
// b2 on the next row, so dropping them would shift that row.
constexpr int kSentinels = 4;
constexpr int kMaxWidth = 1 << 28;   // keeps every position sum inside int

inline uint64_t load64be(const uint8_t* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    return w;
}

inline uint64_t reverseBitsInBytes(uint64_t w)
{
    w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
    w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
    return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// ---------------------------------------------------------------------------
// Decoding tables: one lookup on the next 13 bits gives a whole run code, one
// on the next 7 bits a mode code.

constexpr int kRunPeek = 13;
constexpr int kModePeek = 7;

enum RunKind : uint8_t { kRunInvalid, kRunTerminating, kRunMakeUp };
struct RunEntry {
    uint16_t run;
    uint8_t length;
    uint8_t kind;
};

enum ModeKind : uint8_t { kModeInvalid, kModePass, kModeHorizontal, kModeVertical };
struct ModeEntry {
    int8_t delta;
    uint8_t length;
    uint8_t kind;
};

struct DecodeTables {
    std::array<RunEntry, 1 << kRunPeek> white{};
    std::array<RunEntry, 1 << kRunPeek> black{};
    std::array<ModeEntry, 1 << kModePeek> mode{};

    DecodeTables()
    {
        for (int run = 0; run < 64; ++run) {
            addRun(white.data(), kWhiteTerminating[run], uint16_t(run), kRunTerminating);
            addRun(black.data(), kBlackTerminating[run], uint16_t(run), kRunTerminating);
        }
        for (int i = 0; i < kMakeUpCount; ++i) {
            addRun(white.data(), kWhiteMakeUp[i], uint16_t((i + 1) * 64), kRunMakeUp);
            addRun(black.data(), kBlackMakeUp[i], uint16_t((i + 1) * 64), kRunMakeUp);
        }
        addMode(kPass, 0, kModePass);
        addMode(kHorizontal, 0, kModeHorizontal);
        for (int d = -3; d <= 3; ++d)
            addMode(kVertical[d + 3], int8_t(d), kModeVertical);
    }
    static void addRun(RunEntry* table, Code c, uint16_t run, uint8_t kind)
    {
        const int shift = kRunPeek - c.length;
        const int first = c.bits << shift;
        for (int i = 0; i < (1 << shift); ++i)
            table[first + i] = {run, c.length, kind};
    }
    void addMode(Code c, int8_t delta, uint8_t kind)
    {
        const int shift = kModePeek - c.length;
        const int first = c.bits << shift;
        for (int i = 0; i < (1 << shift); ++i)
            mode[size_t(first + i)] = {delta, c.length, kind};
    }
};

const DecodeTables& decodeTables()
{
    static const DecodeTables tables;
    return tables;
}

/// Reads bits most significant first from a bounded buffer; past the end it
/// delivers zero bits and counts them, so codes never read outside the data.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size, bool lsbFirst)
        : m_begin(data), m_p(data), m_end(data + size), m_totalBits(uint64_t(size) * 8), m_lsbFirst(lsbFirst)
    {
    }

    /// Makes at least 56 bits available.
    void refill()
    {
        if (m_end - m_p >= 8) {
            // The bits below m_bits receive the following bytes too; a later
            // refill ORs the same values in again.
            uint64_t w = load64be(m_p);
            if (m_lsbFirst)
                w = reverseBitsInBytes(w);
            m_buf |= w >> m_bits;
            m_p += (63 - m_bits) >> 3;
            m_bits |= 56;
            return;
        }
        while (m_bits < 56) {
            uint8_t b = 0;
            if (m_p < m_end) {
                b = *m_p++;
                if (m_lsbFirst)
                    b = kBitReversal[b];
            } else {
                ++m_padBytes;
            }
            m_buf |= uint64_t(b) << (56 - m_bits);
            m_bits += 8;
        }
    }
    void ensure(int n)
    {
        if (m_bits < n)
            refill();
    }
    uint32_t peek(int n) const { return uint32_t(m_buf >> (64 - n)); }
    void skip(int n)
    {
        m_buf <<= n;
        m_bits -= n;
    }
    uint64_t consumed() const { return (uint64_t(m_p - m_begin) + m_padBytes) * 8 - uint64_t(m_bits); }
    bool overrun() const { return consumed() > m_totalBits; }
    bool atEnd() const { return consumed() >= m_totalBits; }
    void alignToByte() { skip(m_bits & 7); }
    int available() const { return m_bits; }
    /// Leading zero bits among the available ones.
    int leadingZeros() const { return std::min(std::countl_zero(m_buf), m_bits); }

private:
    const uint8_t* m_begin;
    const uint8_t* m_p;
    const uint8_t* m_end;
    uint64_t m_totalBits;
    uint64_t m_padBytes = 0;
    uint64_t m_buf = 0;
    int m_bits = 0;
    bool m_lsbFirst;
};

inline void addChange(int* list, int& n, int pos)
{
    // A third change at one position cancels the second: at most two per
    // position keeps a row within 2 * width entries however many empty runs
    // the data holds.
    if (n > 1 && list[n - 1] == pos && list[n - 2] == pos)
        --n;
    else
        list[n++] = pos;
}

inline void setSpan(uint8_t* row, int a, int b)
{
    if (a >= b)
        return;
    const int first = a >> 3;
    const int last = (b - 1) >> 3;
    const uint8_t leftMask = uint8_t(0xFF >> (a & 7));
    const uint8_t rightMask = uint8_t(0xFF << (7 - ((b - 1) & 7)));
    if (first == last) {
        row[first] |= leftMask & rightMask;
        return;
    }
    row[first] |= leftMask;
    // Most black runs of text are short: a call to memset costs more than them.
    uint8_t* middle = row + first + 1;
    const int count = last - first - 1;
    if (count > 16)
        std::memset(middle, 0xFF, size_t(count));
    else
        for (int k = 0; k < count; ++k)
            middle[k] = 0xFF;
    row[last] |= rightMask;
}

class Decoder {
public:
    Decoder(const uint8_t* data, size_t size, const Options& options, int width)
        : m_in(data, size, options.fillOrder == 2), m_tables(decodeTables()), m_width(width),
          m_a(listCapacity(size, width)), m_b(m_a.size())
    {
        m_cur = m_a.data();
        m_ref = m_b.data();
        setSentinels(m_ref, 0);   // the row above the first is white
    }

    int run(const Options& options, int rows, uint8_t* out, size_t stride)
    {
        const size_t rowBytes = (size_t(m_width) + 7) / 8;
        const bool twoDimensional = options.mode == Mode::group3 && (options.t4Options & 1);
        int good = 0;
        int y = 0;
        for (; y < rows; ++y) {
            if (options.mode == Mode::modifiedHuffman) {
                m_in.alignToByte();
                if (m_in.atEnd())
                    break;
            } else if (options.mode == Mode::group3) {
                if (!skipEols(twoDimensional))
                    break;
            } else if (endOfBlock()) {
                break;
            }
            bool ok;
            if (options.mode == Mode::group4) {
                ok = decode2D();
            } else if (twoDimensional) {
                m_in.ensure(1);
                const bool oneD = m_in.peek(1) != 0;
                m_in.skip(1);
                ok = oneD ? decode1D() : decode2D();
            } else {
                ok = decode1D();
            }
            if (m_in.overrun())
                ok = false;
            uint8_t* row = out + size_t(y) * stride;
            std::memset(row, 0, rowBytes);
            for (int k = 0; k < m_count; k += 2)
                setSpan(row, m_cur[k], k + 1 < m_count ? m_cur[k + 1] : m_width);
            setSentinels(m_cur, m_count);
            std::swap(m_cur, m_ref);
            if (ok) {
                ++good;
            } else if (options.mode != Mode::group3 || m_in.overrun() || !resync()) {
                ++y;
                break;
            }
        }
        for (; y < rows; ++y)
            std::memset(out + size_t(y) * stride, 0, rowBytes);
        return good;
    }

private:
    /// Every change costs at least one bit of real data (one code may run past
    /// the end), so a short strip needs no list as long as a huge width.
    static size_t listCapacity(size_t size, int width)
    {
        const uint64_t byBits = uint64_t(size) * 8 + 8;
        return size_t(std::min<uint64_t>(uint64_t(width) * 2, byBits)) + kSentinels;
    }

    void setSentinels(int* list, int n)
    {
        for (int k = 0; k < kSentinels; ++k)
            list[n + k] = m_width;
    }

    /// Skips fill bits and end-of-line codes before a Group 3 row; false when
    /// the data ends instead. With tag bits, an EOL followed by its tag bit and
    /// another EOL (the return to control) is skipped as a whole.
    bool skipEols(bool tagged)
    {
        for (;;) {
            m_in.ensure(16);
            if (m_in.peek(11) != 0)
                return true;
            for (;;) {
                m_in.refill();
                const int available = m_in.available();
                const int zeros = m_in.leadingZeros();
                m_in.skip(zeros);
                if (m_in.overrun())
                    return false;
                if (zeros < available)
                    break;
            }
            m_in.ensure(16);
            m_in.skip(1);   // the 1 that ends the code
            if (m_in.overrun())
                return false;
            if (tagged && (m_in.peek(12) & 0x7FF) == 0)
                m_in.skip(1);   // no row can begin with eleven zeros
        }
    }

    /// After a bad Group 3 row: moves to the next run of at least eleven zero
    /// bits (an end-of-line code, perhaps after fill bits).
    bool resync()
    {
        for (;;) {
            if (m_in.overrun())
                return false;
            m_in.refill();
            const int zeros = m_in.leadingZeros();
            if (zeros >= 11)
                return true;
            m_in.skip(zeros + 1);
        }
    }

    /// Group 4: the end-of-facsimile block (two EOLs) or the end of the data.
    bool endOfBlock()
    {
        if (m_in.atEnd())
            return true;
        m_in.ensure(24);
        return m_in.peek(24) == 0x001001;
    }

    /// One run of the given colour: make-up codes and a terminating code.
    /// -1 for a bad code or a run past the row.
    int readRun(BitReader& in, const RunEntry* table) const
    {
        int total = 0;
        for (;;) {
            in.ensure(kRunPeek);
            const RunEntry e = table[in.peek(kRunPeek)];
            if (e.kind == kRunInvalid)
                return -1;
            in.skip(e.length);
            total += e.run;
            if (total > m_width)
                return -1;
            if (e.kind == kRunTerminating)
                return total;
        }
    }

    // The row decoders work on a local copy of the bit reader: stores into
    // the change list could alias its members and keep them out of registers.

    bool decode1D()
    {
        BitReader in = m_in;
        int* cur = m_cur;
        int n = 0;
        int a0 = 0;
        bool black = false;
        bool ok = true;
        while (a0 < m_width) {
            const int run = readRun(in, black ? m_tables.black.data() : m_tables.white.data());
            if (run < 0 || a0 + run > m_width) {
                ok = false;
                break;
            }
            a0 += run;
            if (a0 < m_width)
                addChange(cur, n, a0);
            black = !black;
        }
        if (!ok && (n & 1))
            addChange(cur, n, a0);   // the rest of the row white
        m_count = n;
        m_in = in;
        return ok;
    }

    bool decode2D()
    {
        BitReader in = m_in;
        const int* ref = m_ref;
        int* cur = m_cur;
        int n = 0;
        int a0 = -1;   // before the first pixel
        int colour = 0;
        int j = 0;
        bool ok = true;
        while (a0 < m_width) {
            // b1: first change on the reference row right of a0 to the colour
            // opposite a0's (even indices start black runs); the one before
            // the last b1 may qualify again.
            if (j > 0)
                --j;
            j += (j & 1) ^ colour;
            while (ref[j] <= a0)
                j += 2;
            const int b1 = ref[j];
            in.ensure(kModePeek);
            const ModeEntry mode = m_tables.mode[in.peek(kModePeek)];
            if (mode.kind == kModeInvalid) {
                ok = false;
                break;
            }
            in.skip(mode.length);
            if (mode.kind == kModeVertical) {
                const int a1 = b1 + mode.delta;
                if (a1 < std::max(a0, 0) || a1 > m_width) {
                    ok = false;
                    break;
                }
                if (a1 < m_width)
                    addChange(cur, n, a1);
                a0 = a1;
                colour ^= 1;
            } else if (mode.kind == kModePass) {
                a0 = ref[j + 1];
            } else {
                const RunEntry* first = colour ? m_tables.black.data() : m_tables.white.data();
                const RunEntry* second = colour ? m_tables.white.data() : m_tables.black.data();
                const int r1 = readRun(in, first);
                const int r2 = r1 < 0 ? -1 : readRun(in, second);
                const int a1 = std::max(a0, 0) + r1;
                if (r2 < 0 || a1 + r2 > m_width) {
                    ok = false;
                    break;
                }
                const int a2 = a1 + r2;
                if (a1 < m_width)
                    addChange(cur, n, a1);
                if (a2 < m_width)
                    addChange(cur, n, a2);
                a0 = a2;
            }
        }
        if (!ok && (n & 1))
            addChange(cur, n, std::max(a0, 0));
        m_count = n;
        m_in = in;
        return ok;
    }

    BitReader m_in;
    const DecodeTables& m_tables;
    int m_width;
    std::vector<int> m_a, m_b;
    int* m_cur;
    int* m_ref;
    int m_count = 0;
};

// ---------------------------------------------------------------------------
// Encoding

/// Packs codes most significant bit first; the buffer grows by doubling.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : m_out(out), m_pos(out.size()) {}

    void put(uint32_t bits, int length)   // length <= 24
    {
        m_acc = (m_acc << length) | bits;
        m_count += length;
        if (m_count >= 32) {
            m_count -= 32;
            const uint32_t v = uint32_t(m_acc >> m_count);
            if (m_pos + 4 > m_out.size())
                m_out.resize(std::max(m_out.size() * 2, m_pos + 4096));
            uint8_t* p = m_out.data() + m_pos;
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
            m_pos += 4;
        }
    }
    void put(Code c) { put(c.bits, c.length); }
    void alignToByte()
    {
        if (m_count & 7)
            put(0, 8 - (m_count & 7));
    }
    /// Zero fill bits so that a following EOL ends on a byte boundary.
    void alignForEol()
    {
        const int pad = (8 - ((m_count + kEol.length) & 7)) & 7;
        if (pad)
            put(0, pad);
    }
    /// Writes the pending whole bytes and trims the buffer; returns the end.
    size_t finish()
    {
        alignToByte();
        m_out.resize(m_pos);
        for (int left = m_count; left > 0; left -= 8)
            m_out.push_back(uint8_t(m_acc >> (left - 8)));
        m_count = 0;
        m_pos = m_out.size();
        return m_pos;
    }

private:
    std::vector<uint8_t>& m_out;
    size_t m_pos;
    uint64_t m_acc = 0;
    int m_count = 0;
};

/// First position at or after x whose pixel differs from the colour that
/// `flip` stands for (all ones for black), or width. Looks at 64 pixels per
/// step where the row is long enough.
inline int findChange(const uint8_t* row, size_t bytes, int x, int width, uint64_t flip)
{
    while (x < width) {
        const size_t i = size_t(x) >> 3;
        const int shift = x & 7;
        if (i + 8 <= bytes) {
            const uint64_t w = (load64be(row + i) ^ flip) << shift;
            if (w)
                return std::min(width, x + std::countl_zero(w));
            x += 64 - shift;
        } else {
            const uint8_t b = uint8_t((row[i] ^ uint8_t(flip)) << shift);
            if (b)
                return std::min(width, x + std::countl_zero(b));
            x += 8 - shift;
        }
    }
    return width;
}

class Encoder {
public:
    Encoder(std::vector<uint8_t>& out, const Options& options, int width)
        : m_out(out), m_mode(options.mode), m_twoDimensional(options.mode == Mode::group3 && (options.t4Options & 1)),
          m_alignedEols(options.t4Options & 4), m_width(width), m_a(size_t(width) + kSentinels),
          m_b(size_t(width) + kSentinels)
    {
        m_cur = m_a.data();
        m_ref = m_b.data();
        for (int k = 0; k < kSentinels; ++k)
            m_cur[k] = width;   // becomes the white row above the first
    }

    void codeRow(const uint8_t* row, bool first)
    {
        setRow(row);
        switch (m_mode) {
        case Mode::modifiedHuffman:
            code1D();
            m_out.alignToByte();
            break;
        case Mode::group3:
            // Readers find Group 3 rows by their EOLs, so every row gets one,
            // one-dimensional rows too.
            putEol();
            if (m_twoDimensional) {
                m_out.put(first ? 1 : 0, 1);
                if (first)
                    code1D();
                else
                    code2D();
            } else {
                code1D();
            }
            break;
        case Mode::group4:
            code2D();
            break;
        }
    }

    /// Ends the strip; returns the end of the coded bytes in the buffer.
    size_t finish()
    {
        if (m_twoDimensional) {
            putEol();
        } else if (m_mode == Mode::group4) {
            m_out.put(kEol);
            m_out.put(kEol);
        }
        return m_out.finish();
    }

private:
    void putEol()
    {
        if (m_alignedEols)
            m_out.alignForEol();
        m_out.put(kEol);
    }

    void setRow(const uint8_t* row)
    {
        std::swap(m_cur, m_ref);
        const size_t bytes = (size_t(m_width) + 7) / 8;
        int n = 0;
        uint64_t flip = 0;
        for (int x = findChange(row, bytes, 0, m_width, 0); x < m_width; x = findChange(row, bytes, x, m_width, flip)) {
            m_cur[n++] = x;
            flip = ~flip;
        }
        for (int k = 0; k < kSentinels; ++k)
            m_cur[n + k] = m_width;
    }

    void putRun(int run, bool black)
    {
        const Code* makeUp = black ? kBlackMakeUp : kWhiteMakeUp;
        while (run > kMaxMakeUp) {
            m_out.put(makeUp[kMakeUpCount - 1]);
            run -= kMaxMakeUp;
        }
        if (run >= 64) {
            m_out.put(makeUp[run / 64 - 1]);
            run &= 63;
        }
        m_out.put((black ? kBlackTerminating : kWhiteTerminating)[run]);
    }

    void code1D()
    {
        int a0 = 0;
        for (int i = 0;; ++i) {
            const int a1 = m_cur[i];   // the sentinel ends the row
            putRun(a1 - a0, i & 1);
            a0 = a1;
            if (a1 >= m_width)
                break;
        }
    }

    void code2D()
    {
        const int* cur = m_cur;
        const int* ref = m_ref;
        int a0 = -1;   // before the first pixel
        int colour = 0;
        int i = 0;     // index of a1 in cur
        int j = 0;
        while (a0 < m_width) {
            if (j > 0)
                --j;
            j += (j & 1) ^ colour;
            while (ref[j] <= a0)
                j += 2;
            const int b1 = ref[j];
            const int b2 = ref[j + 1];
            const int a1 = cur[i];
            if (b2 < a1) {
                m_out.put(kPass);
                a0 = b2;
            } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
                m_out.put(kVertical[a1 - b1 + 3]);
                a0 = a1;
                ++i;
                colour ^= 1;
            } else {
                const int a2 = cur[i + 1];
                m_out.put(kHorizontal);
                putRun(a1 - std::max(a0, 0), colour);
                putRun(a2 - a1, !colour);
                a0 = a2;
                i += 2;
            }
        }
    }

    BitWriter m_out;
    Mode m_mode;
    bool m_twoDimensional;
    bool m_alignedEols;
    int m_width;
    std::vector<int> m_a, m_b;
    int* m_cur;
    int* m_ref;
};

}  // namespace

int decode(const uint8_t* data, size_t size, const Options& options, int width, int rows, uint8_t* out,
           size_t stride)
{
    if (width <= 0 || width > kMaxWidth || rows <= 0 || !out || stride < (size_t(width) + 7) / 8)
        return 0;
    if (!data)
        size = 0;
    static const uint8_t kNone = 0;
    Decoder decoder(data ? data : &kNone, size, options, width);
    return decoder.run(options, rows, out, stride);
}

void encode(const uint8_t* in, size_t stride, int width, int rows, const Options& options,
            std::vector<uint8_t>& out)
{
    if (width <= 0 || width > kMaxWidth || rows < 0)
        return;
    const size_t start = out.size();
    Encoder encoder(out, options, width);
    for (int y = 0; y < rows; ++y)
        encoder.codeRow(in + size_t(y) * stride, y == 0);
    const size_t end = encoder.finish();
    if (options.fillOrder == 2)
        for (size_t k = start; k < end; ++k)
            out[k] = kBitReversal[out[k]];
}

}  // namespace brimvale::ccitt
