#pragma once
// Bytes with their bit order reversed, bit 0 becoming bit 7: how a 1-bit row
// is mirrored and how data stored least significant bit first is read.
#include <array>
#include <cstdint>

namespace brimvale {

namespace detail {

constexpr std::array<uint8_t, 256> makeBitReversal()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[size_t(i)] = uint8_t(r);
    }
    return t;
}

}  // namespace detail

inline constexpr std::array<uint8_t, 256> kBitReversal = detail::makeBitReversal();

}  // namespace brimvale
