// Filter 9, fast linear: 17-bit interpolation when enlarging an axis, the
// average of the covered samples otherwise.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/resample_internal.h"

namespace brimvale::resampling {

// Maps destination index j back to the source as j / d in extended precision, truncates to the
// sample index and keeps the remainder in units of kFracOne. Enlarging 4 columns to 10 (d = 2.5),
// j = 3 gives t = 1.2, at = 1 and frac = int(0.2 * 131072) = 26214.
LinearStep linearStep(int j, double d, int srcSize)
{
    const long double t = j / static_cast<long double>(d);
    const int at = std::clamp(int(t), 0, srcSize - 1);
    return {at, int32_t((t - at) * kFracOne)};
}


namespace {

/// addend), with j1 the next destination index kept inside the picture.
int averageEnd(int j, int dstSize, double d, long double addend)
{
    // A run ends where the next destination index starts, so neighbouring runs share one sample,
    // and the last index reuses its own start. Shrinking 10 to 4 (d = 0.4): j = 0 ends at int(1 /
    // 0.4) = 2, a run of 0..2, while j = 3 ends at int(3 / 0.4) = 7, its own start, a run of one.
    return int(std::min(j + 1, dstSize - 1) / static_cast<long double>(d) + addend);
}

/// Exact unsigned division of a sum of at most 255 * d by d, for d < 4104
/// (m = ceil(2^32 / d): the error n * (m * d - 2^32) / 2^32 stays below 1).
struct Reciprocal {
    uint64_t m = 0;
    uint32_t d = 1;
    explicit Reciprocal(uint32_t divisor = 1) : m(((uint64_t(1) << 32) + divisor - 1) / divisor), d(divisor) {}
    // Divisors from 4096 up take plain division. For d = 3, m = 1431655766 and n = 765 give (765 *
    // m) >> 32 = 255; the default divisor 1 gives m = 2^32, which returns n.
    uint32_t divide(uint32_t n) const { return d < 4096 ? uint32_t((n * m) >> 32) : n / d; }
};

/// Filter 9: 17-bit linear interpolation when enlarging an axis, the average of
/// the covered samples (the next run's first included) otherwise.
class FastLinear {
public:
    FastLinear(const Image& src, int channels, Image& dst)
        : m_src(src), m_dst(dst), m_ch(channels), m_w0(src.width()), m_h0(src.height()), m_w(dst.width()),
          m_h(dst.height()), m_dx(double(static_cast<long double>(m_w) / m_w0)),
          m_dy(double(static_cast<long double>(m_h) / m_h0))
    {
        // The column tables are built once, so each source row's horizontal pass only looks up
        // start, fraction and end.
        m_x0.resize(size_t(m_w));
        m_xf.resize(size_t(m_w));
        m_xEnd.resize(size_t(m_w));
        for (int j = 0; j < m_w; ++j) {
            const LinearStep step = linearStep(j, m_dx, m_w0);
            const int x0 = step.at;
            m_x0[size_t(j)] = x0;
            m_xf[size_t(j)] = step.frac;
            // An equal width (m_dx == 1) takes the averaging branch, so column j averages source
            // columns j and j + 1, and the last column stands alone.
            if (m_dx > 1) {
                m_xEnd[size_t(j)] = std::min(x0 + 1, m_w0 - 1);
            } else {
                const int x1 = averageEnd(j, m_w, m_dx, 0.0000000001L);
                m_xEnd[size_t(j)] = std::clamp(x1, x0, m_w0 - 1);
                // m_dx is fixed, so either every column gets a divisor here or none does, and
                // m_recip matches index j in horizontal.
                m_recip.emplace_back(uint32_t(m_xEnd[size_t(j)] - x0 + 1));
            }
        }
        const size_t n = size_t(m_w) * size_t(m_ch);
        for (auto& c : m_cache)
            c.data.resize(n);
        m_srcRow.resize(size_t(m_w0) * size_t(m_ch));
        m_acc.resize(n);
        m_out.resize(n);
    }

    void run(Progress& progress)
    {
        const size_t n = size_t(m_w) * size_t(m_ch);
        for (int j = 0; j < m_h; ++j) {
            if (m_dy > 1) {
                const LinearStep step = linearStep(j, m_dy, m_h0);
                const int r0 = step.at;
                const int32_t f = step.frac;
                // The bottom source row has no neighbour, so it interpolates with itself.
                const int r1 = r0 + 1 >= m_h0 ? r0 : r0 + 1;
                const uint8_t* a = workRow(r0);
                const uint8_t* b = workRow(r1);
                // (b - a) * f stays within 255 * 2^17, and the division truncates toward zero, so
                // a step rounds toward a in either direction.
                for (size_t i = 0; i < n; ++i)
                    m_out[i] = uint8_t(a[i] + (b[i] - a[i]) * f / kFracOne);
            } else {
                // Rows have no small addend.
                const int r0 = linearStep(j, m_dy, m_h0).at;
                // Same run rule as the columns, but without the addend; clamping to r0 keeps at
                // least one row.
                const int r1 = std::clamp(averageEnd(j, m_h, m_dy, 0), r0, m_h0 - 1);
                std::fill(m_acc.begin(), m_acc.end(), 0u);
                for (int r = r0; r <= r1; ++r) {
                    const uint8_t* a = workRow(r);
                    for (size_t i = 0; i < n; ++i)
                        m_acc[i] += a[i];
                }
                const int rows = r1 - r0 + 1;
                if (rows <= 65536) {
                    // Sums below 2^24 and a divisor below 2^17: the truncated float
                    // quotient is exact (and the loop vectorises).
                    const float d = float(rows);
                    for (size_t i = 0; i < n; ++i)
                        m_out[i] = uint8_t(int(float(m_acc[i]) / d));
                } else {
                    for (size_t i = 0; i < n; ++i)
                        m_out[i] = uint8_t(m_acc[i] / uint32_t(rows));
                }
            }
            // The finished row goes to dst in one copy of m_w * m_ch bytes.
            std::memcpy(m_dst.row(j), m_out.data(), n);
            progress.rows(int64_t(j + 1) * progress.total() / m_h);
        }
    }

private:
    struct CachedRow {
        // -1 marks an empty slot, since no source row index matches it.
        int index = -1;
        std::vector<uint8_t> data;
    };

    /// Horizontal pass of source row r, kept for the next destination row.
    const uint8_t* workRow(int r)
    {
        // Two slots suffice: when enlarging, one destination row's r1 is usually the next one's
        // r0, and when shrinking each run starts on the previous run's last row.
        for (CachedRow& c : m_cache)
            if (c.index == r)
                return c.data.data();
        CachedRow& c = m_cache[m_nextSlot];
        // Slots are refilled in turn, so a miss replaces the row that was filled before the most
        // recent one.
        m_nextSlot ^= 1;
        c.index = r;
        std::memcpy(m_srcRow.data(), m_src.row(r), m_srcRow.size());
        // Three channels take the three-channel loop; any other count takes the one-channel one.
        if (m_ch == 3)
            horizontal<3>(m_srcRow.data(), c.data.data());
        else
            horizontal<1>(m_srcRow.data(), c.data.data());
        return c.data.data();
    }

    template <int C>
    void horizontal(const uint8_t* s, uint8_t* out) const
    {
        if (m_dx > 1) {
            for (int j = 0; j < m_w; ++j, out += C) {
                const uint8_t* a = s + size_t(m_x0[size_t(j)]) * C;
                const uint8_t* b = s + size_t(m_xEnd[size_t(j)]) * C;
                const int32_t f = m_xf[size_t(j)];
                for (int c = 0; c < C; ++c)
                    out[c] = uint8_t(a[c] + (b[c] - a[c]) * f / kFracOne);
            }
            return;
        }
        for (int j = 0; j < m_w; ++j, out += C) {
            uint32_t sum[C] = {};
            // The sum stays at most 255 times the run length, the bound Reciprocal relies on.
            for (int x = m_x0[size_t(j)]; x <= m_xEnd[size_t(j)]; ++x)
                for (int c = 0; c < C; ++c)
                    sum[c] += s[size_t(x) * C + size_t(c)];
            for (int c = 0; c < C; ++c)
                out[c] = uint8_t(m_recip[size_t(j)].divide(sum[c]));
        }
    }

    const Image& m_src;
    Image& m_dst;
    int m_ch, m_w0, m_h0, m_w, m_h;
    double m_dx, m_dy;
    std::vector<int> m_x0, m_xEnd;
    std::vector<int32_t> m_xf;
    std::vector<Reciprocal> m_recip;
    CachedRow m_cache[2];
    size_t m_nextSlot = 0;
    std::vector<uint8_t> m_srcRow;
    std::vector<uint32_t> m_acc;
    std::vector<uint8_t> m_out;
};

}  // namespace

void fastLinear(const Image& src, int channels, Image& dst, Progress& progress)
{
    // The tables are rebuilt on every call, and the object lives only for this run.
    FastLinear(src, channels, dst).run(progress);
}

}  // namespace brimvale::resampling
