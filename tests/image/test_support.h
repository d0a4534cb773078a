#pragma once
// Small picture builders shared by the image tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "image/pic_bitmap.h"

namespace brimvale::test {

/// Forces every container allocated while alive into one storage location
/// (temp file by a threshold of 0, memory by an unreachable threshold).
class LocationScope {
public:
    explicit LocationScope(TLocation where) : m_old(TPicBitmap::defaultMemoryThreshold())
    {
        TPicBitmap::setDefaultMemoryThreshold(where == pxInTempFile ? 0 : (int64_t(1) << 62));
    }
    ~LocationScope() { TPicBitmap::setDefaultMemoryThreshold(m_old); }

private:
    int64_t m_old;
};

/// Fixture parameterised over the two automatic stores.
class EveryLocation : public testing::TestWithParam<TLocation> {
protected:
    EveryLocation() : m_scope(GetParam()) {}
    LocationScope m_scope;
};

inline const char* locationName(const testing::TestParamInfo<TLocation>& info)
{
    return info.param == pxInTempFile ? "TempFile" : "Memory";
}

/// A px24RGB picture whose pixel (x, y) is f(x, y).
inline void make24(TPicBitmap& bmp, int w, int h, const std::function<TRGB(int, int)>& f)
{
    ASSERT_TRUE(bmp.allocate(w, h, px24RGB));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x) {
            const TRGB c = f(x, y);
            p[3 * x] = c.b;
            p[3 * x + 1] = c.g;
            p[3 * x + 2] = c.r;
        }
    }
}

/// A px8g picture from rows of values.
inline void make8g(TPicBitmap& bmp, const std::vector<std::vector<uint8_t>>& rows)
{
    ASSERT_TRUE(bmp.allocate(int(rows[0].size()), int(rows.size()), px8g));
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            bmp.row(y)[x] = rows[size_t(y)][size_t(x)];
}

inline TRGB pixel24(const TPicBitmap& bmp, int x, int y)
{
    const uint8_t* p = bmp.row(y) + 3 * x;
    return TRGB{p[0], p[1], p[2]};
}

/// Every pixel byte (without padding), top row first.
inline std::vector<uint8_t> pixelBytes(const TPicBitmap& bmp)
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
