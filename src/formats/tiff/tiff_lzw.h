#pragma once
// The TIFF variant of LZW: codes most significant bit first, 9 to 12 bits
// with the early width change, clear code 256, end code 257.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale::tifflzw {

/// Decodes one strip into `out` (at most `outSize` bytes). Stops at the end
/// code, at the end of the data or when `out` is full; returns the bytes
/// produced. Codes out of range end the strip (never read or write outside).
size_t decode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

/// Codes one strip: a clear code first, the string table in a 5003-entry
/// open-addressing hash, a clear code when the next code would pass 4093,
/// the end code and the pending bits at finish().
class Encoder {
public:
    explicit Encoder(std::vector<uint8_t>& out);
    void add(const uint8_t* bytes, size_t count);
    void finish();

private:
    void putCode(int code);
    void restart();
    void assigned();

    std::vector<uint8_t>& m_out;
    std::vector<int32_t> m_hashCode;    // the code stored in each slot, -1 when free
    std::vector<uint32_t> m_hashKey;    // (byte << 12 | prefix) of each slot
    int m_prefix = -1;
    int m_nextCode = 258;
    int m_width = 9;
    uint32_t m_bitBuffer = 0;
    int m_bitCount = 0;
};

}  // namespace brimvale::tifflzw
