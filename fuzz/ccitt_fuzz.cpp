// Feeds arbitrary bytes to the CCITT decoder in every mode and fill order: it
// must stay inside its buffers. Whatever it decodes must survive a round trip
// through the encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // Header: width (2 bytes, at most 4096 + 1), rows (1 byte), options byte.
    const int width = 1 + ((data[0] | (data[1] << 8)) & 0xFFF);
    const int rows = 1 + data[2] % 64;
    const uint8_t flags = data[3];
    data += 4;
    size -= 4;

    const size_t stride = (size_t(width) + 7) / 8 + (flags >> 7);
    // The strip is copied so that the sanitizer sees reads past its end.
    const std::vector<uint8_t> strip(data, data + size);
    std::vector<uint8_t> pixels(stride * size_t(rows) + 1);
    std::vector<uint8_t> again(pixels.size());
    const ccitt::Options modes[] = {
        {ccitt::Mode::modifiedHuffman, 0, 1},
        {ccitt::Mode::group3, 0, 1},
        {ccitt::Mode::group3, 1, 1},
        {ccitt::Mode::group4, 0, 1},
    };
    for (ccitt::Options options : modes) {
        options.fillOrder = (flags & 1) ? 2 : 1;
        options.t4Options |= flags & 4;
        pixels.back() = 0xA5;
        const int good = ccitt::decode(strip.data(), strip.size(), options, width, rows, pixels.data(), stride);
        if (good < 0 || good > rows || pixels.back() != 0xA5)
            __builtin_trap();

        std::vector<uint8_t> coded;
        ccitt::encode(pixels.data(), stride, width, rows, options, coded);
        std::fill(again.begin(), again.end(), 0);
        if (ccitt::decode(coded.data(), coded.size(), options, width, rows, again.data(), stride) != rows)
            __builtin_trap();
        for (int y = 0; y < rows; ++y)
            if (std::memcmp(pixels.data() + size_t(y) * stride, again.data() + size_t(y) * stride,
                            (size_t(width) + 7) / 8) != 0)
                __builtin_trap();
    }
    return 0;
}
