#pragma once
// JPEGs made and taken apart with libjpeg-turbo alone, so that what our code
// does to them is checked against a coder that is not ours.
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace brimvale::test {

using Bytes = std::vector<uint8_t>;

/// A w x h JPEG at quality 85 with smooth areas and sharp edges, so every
/// coefficient matters; `pixelFormat` TJPF_CMYK gives a four-channel one.
inline Bytes makeJpeg(int w, int h, int subsamp, int pixelFormat = TJPF_RGB)
{
    const int channels = tjPixelSize[pixelFormat];
    std::vector<unsigned char> pixels(size_t(w) * size_t(h) * size_t(channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(size_t(y) * w + x) * channels + c] =
                    uint8_t((x * (3 + c) + y * (5 - c) + ((x / 7 + y / 5) % 2) * 90) & 0xFF);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, pixels.data(), w, 0, h, pixelFormat, &out, &size, subsamp, 85, 0);
    Bytes bytes;
    if (rc == 0)
        bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

/// The bytes from the first start-of-scan marker to the end of the file: the
/// entropy-coded data and the tables it uses come before it.
inline Bytes scanData(const Bytes& jpeg)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        if (jpeg[pos + 1] == 0xDA)
            return Bytes(jpeg.begin() + long(pos), jpeg.end());
        pos += 2 + ((jpeg[pos + 2] << 8) | jpeg[pos + 3]);
    }
    return {};
}

}  // namespace brimvale::test
