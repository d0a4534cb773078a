// One-bit sources under filters 9..11 (interpolated or counted into grey),
// and the projections of filters 12 and 13, which keep one-bit pictures one-bit.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "image/resample_internal.h"

namespace brimvale::resampling {

namespace {

/// Positions of the fast linear algorithm along one axis: sample, neighbour and
/// 17-bit fraction for every destination index.
struct LinearAxis {
    std::vector<int> at, next;
    std::vector<int32_t> frac;
    LinearAxis(int srcSize, int dstSize)
    {
        const double d = double(static_cast<long double>(dstSize) / srcSize);
        for (int j = 0; j < dstSize; ++j) {
            const LinearStep step = linearStep(j, d, srcSize);
            at.push_back(step.at);
            next.push_back(std::min(step.at + 1, srcSize - 1));
            frac.push_back(step.frac);
        }
    }
};

/// Step of the one-bit interpolation: the product shifted right, rounding down.
inline uint8_t lerpFloor(int a, int b, int32_t f)
{
    return uint8_t(a + (((b - a) * f) >> kFracBits));
}

}  // namespace

/// Filters 9..11 unless both axes shrink: the bits as 0 / 255 interpolated in
/// both directions, grey written to three channels.
void oneBitLinear(const Image& src, Image& dst, Progress& progress)
{
    const int w0 = src.width(), h0 = src.height(), w = dst.width(), h = dst.height();
    const LinearAxis xs(w0, w), ys(h0, h);
    std::vector<uint8_t> units(static_cast<size_t>(w0)), grey(static_cast<size_t>(w));
    int cachedIndex[2] = {-1, -1};
    std::vector<uint8_t> cached[2] = {std::vector<uint8_t>(size_t(w)), std::vector<uint8_t>(size_t(w))};
    size_t slot = 0;
    auto workRow = [&](int r) -> const uint8_t* {
        for (size_t c = 0; c < 2; ++c)
            if (cachedIndex[c] == r)
                return cached[c].data();
        const size_t c = slot;
        slot ^= 1;
        cachedIndex[c] = r;
        expandBits(src.row(r), w0, units.data(), 255);
        for (int j = 0; j < w; ++j)
            cached[c][size_t(j)] = lerpFloor(units[size_t(xs.at[size_t(j)])], units[size_t(xs.next[size_t(j)])],
                                             xs.frac[size_t(j)]);
        return cached[c].data();
    };
    for (int i = 0; i < h; ++i) {
        const uint8_t* a = workRow(ys.at[size_t(i)]);
        const uint8_t* b = workRow(ys.next[size_t(i)]);
        const int32_t f = ys.frac[size_t(i)];
        for (int j = 0; j < w; ++j)
            grey[size_t(j)] = lerpFloor(a[j], b[j], f);
        greyTo24(grey.data(), w, dst.row(i));
        progress.rows(int64_t(i + 1) * progress.total() / h);
    }
}

/// Filters 9..11 when both axes shrink: the share of set bits in a box around
/// each destination pixel.
void oneBitCount(const Image& src, Image& dst, Progress& progress)
{
    const int w0 = src.width(), h0 = src.height(), w = dst.width(), h = dst.height();
    // Extended ratios and bounds: nothing here is kept in a double.
    const long double fx = static_cast<long double>(w0) / w, fy = static_cast<long double>(h0) / h;
    std::vector<int> x1(static_cast<size_t>(w)), x2(static_cast<size_t>(w));
    for (int j = 0; j < w; ++j) {
        x1[size_t(j)] = std::clamp(int(j * fx - fx / 2), 0, w0 - 1);
        x2[size_t(j)] = std::clamp(int(j * fx + fx / 2), 0, w0 - 1);
    }
    const long double halfRows = static_cast<long double>(int64_t(fy)) / 2;
    std::vector<uint8_t> units(static_cast<size_t>(w0)), grey(static_cast<size_t>(w));
    std::vector<int> prefix(size_t(w0) + 1);
    std::vector<int64_t> count(static_cast<size_t>(w));
    for (int i = 0; i < h; ++i) {
        const int y1 = std::clamp(int(i * fy - fy / 2), 0, h0 - 1);
        const int y2 = std::clamp(int(i * fy + halfRows), 0, h0 - 1);
        std::fill(count.begin(), count.end(), 0);
        for (int y = y1; y <= y2; ++y) {
            expandBits(src.row(y), w0, units.data(), 1);
            for (int x = 0; x < w0; ++x)
                prefix[size_t(x) + 1] = prefix[size_t(x)] + units[size_t(x)];
            for (int j = 0; j < w; ++j)
                count[size_t(j)] += prefix[size_t(x2[size_t(j)]) + 1] - prefix[size_t(x1[size_t(j)])];
        }
        const int64_t rows = y2 - y1 + 1;
        for (int j = 0; j < w; ++j)
            grey[size_t(j)] = uint8_t(255 * count[size_t(j)] / ((x2[size_t(j)] - x1[size_t(j)] + 1) * rows));
        greyTo24(grey.data(), w, dst.row(i));
        progress.rows(int64_t(i + 1) * progress.total() / h);
    }
}

// ---------------------------------------------------------------- projection

/// Filters 12 and 13: every destination pixel takes the darkest (12, black
/// dominant) or the lightest (13, white dominant) sample, channel by channel, of
/// the source pixels its footprint covers; enlarging repeats pixels. A PixelFormat::bw1
/// source stays PixelFormat::bw1 (min of bits = AND, max = OR).
void project(const Image& src, Image& dst, bool whiteDominant, Progress& progress)
{
    const int w0 = src.width(), h0 = src.height(), w = dst.width(), h = dst.height();
    const bool bits = src.pixelFormat() == PixelFormat::bw1;
    const int ch = bits ? 1 : 3;
    auto span = [](int j, int srcSize, int dstSize) {
        const int64_t a = int64_t(j) * srcSize / dstSize;
        const int64_t b = (int64_t(j + 1) * srcSize - 1) / dstSize;
        return std::pair<int, int>(int(a), int(std::clamp<int64_t>(b, a, srcSize - 1)));
    };
    std::vector<uint8_t> units(size_t(w0) * size_t(ch)), comb(units.size()), out(size_t(w) * size_t(ch));
    for (int i = 0; i < h; ++i) {
        const auto [y1, y2] = span(i, h0, h);
        for (int y = y1; y <= y2; ++y) {
            if (bits)
                expandBits(src.row(y), w0, units.data(), 1);
            else
                std::memcpy(units.data(), src.row(y), units.size());
            if (y == y1)
                comb = units;
            else if (whiteDominant)
                for (size_t k = 0; k < comb.size(); ++k)
                    comb[k] = std::max(comb[k], units[k]);
            else
                for (size_t k = 0; k < comb.size(); ++k)
                    comb[k] = std::min(comb[k], units[k]);
        }
        for (int j = 0; j < w; ++j) {
            const auto [x1, x2] = span(j, w0, w);
            for (int c = 0; c < ch; ++c) {
                uint8_t v = comb[size_t(x1) * size_t(ch) + size_t(c)];
                for (int x = x1 + 1; x <= x2; ++x) {
                    const uint8_t s = comb[size_t(x) * size_t(ch) + size_t(c)];
                    v = whiteDominant ? std::max(v, s) : std::min(v, s);
                }
                out[size_t(j) * size_t(ch) + size_t(c)] = v;
            }
        }
        if (bits)
            packBits(out.data(), w, dst.row(i));
        else
            std::memcpy(dst.row(i), out.data(), out.size());
        progress.rows(int64_t(i + 1) * progress.total() / h);
    }
}

}  // namespace brimvale::resampling
