#pragma once
// Small picture builders shared by the image tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "image/image.h"

namespace brimvale::test {

/// Forces every container allocated while alive into one storage location
/// (temp file by a threshold of 0, memory by an unreachable threshold).
class LocationScope {
public:
    explicit LocationScope(PixelStorage where) : m_old(Image::defaultMemoryThreshold())
    {
        Image::setDefaultMemoryThreshold(where == PixelStorage::tempFile ? 0 : (int64_t(1) << 62));
    }
    ~LocationScope() { Image::setDefaultMemoryThreshold(m_old); }

private:
    int64_t m_old;
};

/// Fixture parameterised over the two automatic stores.
class EveryLocation : public testing::TestWithParam<PixelStorage> {
protected:
    EveryLocation() : m_scope(GetParam()) {}
    LocationScope m_scope;
};

inline const char* locationName(const testing::TestParamInfo<PixelStorage>& info)
{
    return info.param == PixelStorage::tempFile ? "TempFile" : "Memory";
}

/// A PixelFormat::rgb24 picture whose pixel (x, y) is f(x, y).
inline void make24(Image& bmp, int w, int h, const std::function<Rgb(int, int)>& f)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x) {
            const Rgb c = f(x, y);
            p[3 * x] = c.b;
            p[3 * x + 1] = c.g;
            p[3 * x + 2] = c.r;
        }
    }
}

/// A PixelFormat::grey8 picture from rows of values.
inline void makeGrey8(Image& bmp, const std::vector<std::vector<uint8_t>>& rows)
{
    ASSERT_TRUE(bmp.allocate(int(rows[0].size()), int(rows.size()), PixelFormat::grey8));
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            bmp.row(y)[x] = rows[size_t(y)][size_t(x)];
}

inline Rgb pixel24(const Image& bmp, int x, int y)
{
    const uint8_t* p = bmp.row(y) + 3 * x;
    return Rgb{p[0], p[1], p[2]};
}

/// Every pixel byte (without padding), top row first.
inline std::vector<uint8_t> pixelBytes(const Image& bmp)
{
    std::vector<uint8_t> out;
    const size_t used = (size_t(bmp.width()) * size_t(bmp.bitCount()) + 7) / 8;
    for (int y = 0; y < bmp.height(); ++y) {
        const uint8_t* p = bmp.row(y);
        out.insert(out.end(), p, p + used);
    }
    return out;
}

}  // namespace brimvale::test
