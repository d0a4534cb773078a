#include "image/area_sample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/extended_real.h"
#include "image/pixel_format.h"

namespace brimvale {

namespace {

// Only the footprint extents gx and gy are doubles; cuts, lengths, weights and
// sums are extended.
using Real = long double;

// A footprint edge this close past an integer position is cut first, so
// the rounding of k * g never leaves a sliver of a source pixel behind.
constexpr Real kEdgeTolerance = 0.0001L;

/// One cut of the source axis: between two integer positions or up to a
/// destination footprint edge.
struct Piece {
    Real length = 0;
    int src = 0;        // source index the piece lies in
    int dst = 0;        // destination index the piece lies in
    Real fraction = 1;   // 1 at an integer boundary, else edge - src
    bool edge = false;
};

/// Walks the axis cutting at every integer position and every footprint edge
/// k * g; srcSize + dstSize pieces in order.
class PieceWalker {
public:
    PieceWalker(int srcSize, int dstSize, double g) : m_srcSize(srcSize), m_dstSize(dstSize), m_g(g) {}

    Piece next()
    {
        bool edge;
        if (m_nextEdge > m_dstSize)
            edge = false;
        else if (m_nextInt > m_srcSize)
            edge = true;
        else
            edge = m_nextEdge * m_g <= m_nextInt + kEdgeTolerance;
        Piece p;
        p.src = m_src;
        p.dst = m_dst;
        p.edge = edge;
        if (edge) {
            const Real cut = m_nextEdge * m_g;
            p.length = cut - m_pos;
            p.fraction = cut - m_src;
            m_pos = cut;
            ++m_nextEdge;
            ++m_dst;
        } else {
            p.length = m_nextInt - m_pos;
            p.fraction = 1;
            m_pos = m_nextInt;
            ++m_nextInt;
            ++m_src;
        }
        return p;
    }

private:
    int m_srcSize, m_dstSize;
    Real m_g;
    Real m_pos = 0;
    int m_nextInt = 1;    // next integer position not yet cut
    int m_nextEdge = 1;   // index of the next footprint edge
    int m_src = 0;
    int m_dst = 0;
};

/// The a = -1 cubic convolution kernel.
Real cubicWeight(Real t)
{
    const Real a = std::fabs(t);
    if (a < 1)
        return a * a * a - 2 * t * t + 1;
    if (a < 2)
        return -a * a * a + 5 * t * t - 8 * a + 4;
    return 0;
}

/// Weights of the neighbours at offsets -1, 0, +1, +2 for fraction f.
std::array<Real, 4> cubicWeights(Real f)
{
    return {cubicWeight(1 + f), cubicWeight(f), cubicWeight(1 - f), cubicWeight(2 - f)};
}

/// A horizontal piece with its neighbour columns and interpolation weights.
struct Column {
    Real length;
    int dst;
    int at[4];       // sample offsets of columns src - 1 .. src + 2 (edge repeated)
    Real w[4];       // cubic weights, or linear (1 - f, f) in w[1], w[2]
};

enum class Mode { average, xOnly, yOnly, both };

template <typename T, int C>
class AreaSampler {
public:
    AreaSampler(const TPicBitmap& src, TPicBitmap& dst, bool cubic)
        : m_src(src), m_dst(dst), m_cubic(cubic), m_w0(src.width()), m_h0(src.height()),
          m_w(dst.width()), m_h(dst.height()),
          m_gx(double(static_cast<Real>(m_w0) / m_w)), m_gy(double(static_cast<Real>(m_h0) / m_h))
    {
        const bool ix = m_gx < 1, iy = m_gy < 1;
        m_mode = ix && iy ? Mode::both : ix ? Mode::xOnly : iy ? Mode::yOnly : Mode::average;
        PieceWalker walk(m_w0, m_w, m_gx);
        for (int n = 0; n < m_w0 + m_w; ++n) {
            const Piece p = walk.next();
            if (p.dst >= m_w)
                continue;   // the sliver after the last footprint edge
            Column c{};
            c.length = p.length;
            c.dst = p.dst;
            const int s = std::clamp(p.src, 0, m_w0 - 1);
            for (int k = 0; k < 4; ++k)
                c.at[k] = std::clamp(s - 1 + k, 0, m_w0 - 1) * C;
            if (m_cubic) {
                const auto cw = cubicWeights(p.fraction);
                std::copy(cw.begin(), cw.end(), c.w);
            } else {
                c.w[1] = 1 - p.fraction;
                c.w[2] = p.fraction;
            }
            m_columns.push_back(c);
        }
        for (auto& r : m_rows)
            r.assign(size_t(m_w0) * C, 0);
        if (m_mode == Mode::xOnly || m_mode == Mode::both)
            for (auto& a : m_across)
                a.assign(m_columns.size() * C, 0);
        m_acc.assign(size_t(m_w) * C, 0);
        m_raw.resize(size_t(m_w0) * C);
        m_out.resize(size_t(m_w) * C);
    }

    void run(const std::function<void(int)>& rowDone)
    {
        // m_rows holds source rows cur - 1, cur, cur + 1, cur + 2 (edge rows repeated).
        for (int k = 0; k < 4; ++k)
            loadRow(k, k - 1);
        PieceWalker walk(m_h0, m_h, m_gy);
        int cur = 0;
        int written = 0;
        while (written < m_h) {
            const Piece p = walk.next();
            sweep(p.length, p.fraction);
            if (p.edge) {
                writeRow(written++);
                if (rowDone)
                    rowDone(written);
            } else {
                ++cur;
                std::rotate(m_rows.begin(), m_rows.begin() + 1, m_rows.end());
                std::rotate(m_across.begin(), m_across.begin() + 1, m_across.end());
                loadRow(3, cur + 2);
            }
        }
    }

private:
    static constexpr Real kMax = std::numeric_limits<T>::max();

    static Real clampSample(Real v) { return v < 0 ? 0 : (v > kMax ? kMax : v); }

    void loadRow(int slot, int y)
    {
        y = std::clamp(y, 0, m_h0 - 1);
        std::memcpy(m_raw.data(), m_src.row(y), m_raw.size() * sizeof(T));
        std::vector<Real>& r = m_rows[size_t(slot)];
        for (size_t i = 0; i < m_raw.size(); ++i)
            r[i] = m_raw[i];
        // The interpolation across depends on the row alone: once per row, not
        // once per vertical piece. The cubic two-axis mode rounds it here.
        if (m_mode == Mode::xOnly || m_mode == Mode::both) {
            Real* a = m_across[size_t(slot)].data();
            const bool round = m_cubic && m_mode == Mode::both;
            for (const Column& c : m_columns)
                for (int ch = 0; ch < C; ++ch, ++a) {
                    const Real v = m_cubic ? interpolateRow<true>(r.data(), c, ch)
                                           : interpolateRow<false>(r.data(), c, ch);
                    *a = round ? Real(roundEvenX(v)) : v;
                }
        }
    }

    void sweep(Real k, Real fy)
    {
        switch (m_mode) {
        case Mode::average: sweepAverage(k); break;
        case Mode::xOnly: sweepX(k); break;
        case Mode::yOnly: m_cubic ? sweepY<true>(k, fy) : sweepY<false>(k, fy); break;
        case Mode::both: m_cubic ? sweepBoth<true>(k, fy) : sweepBoth<false>(k, fy); break;
        }
    }

    void sweepAverage(Real k)
    {
        const Real* r = m_rows[1].data();
        for (const Column& c : m_columns) {
            const Real area = c.length * k;
            Real* acc = &m_acc[size_t(c.dst) * C];
            for (int ch = 0; ch < C; ++ch)
                acc[ch] += area * r[c.at[1] + ch];
        }
    }

    template <bool Cubic>
    Real interpolateRow(const Real* r, const Column& c, int ch) const
    {
        if constexpr (Cubic)
            return clampSample(c.w[0] * r[c.at[0] + ch] + c.w[1] * r[c.at[1] + ch] +
                               c.w[2] * r[c.at[2] + ch] + c.w[3] * r[c.at[3] + ch]);
        else
            return c.w[1] * r[c.at[1] + ch] + c.w[2] * r[c.at[2] + ch];
    }

    void sweepX(Real k)
    {
        const Real* across = m_across[1].data();
        for (const Column& c : m_columns) {
            const Real area = c.length * k;
            Real* acc = &m_acc[size_t(c.dst) * C];
            for (int ch = 0; ch < C; ++ch)
                acc[ch] += area * *across++;
        }
    }

    template <bool Cubic>
    void sweepY(Real k, Real fy)
    {
        std::array<Real, 4> wy{0, 1 - fy, fy, 0};
        if (Cubic)
            wy = cubicWeights(fy);
        const Real *r0 = m_rows[0].data(), *r1 = m_rows[1].data(), *r2 = m_rows[2].data(),
                     *r3 = m_rows[3].data();
        for (const Column& c : m_columns) {
            const Real area = c.length * k;
            Real* acc = &m_acc[size_t(c.dst) * C];
            const int at = c.at[1];
            for (int ch = 0; ch < C; ++ch) {
                Real v;
                if constexpr (Cubic)
                    v = clampSample(wy[0] * r0[at + ch] + wy[1] * r1[at + ch] + wy[2] * r2[at + ch] +
                                    wy[3] * r3[at + ch]);
                else
                    v = wy[1] * r1[at + ch] + wy[2] * r2[at + ch];
                acc[ch] += area * v;
            }
        }
    }

    template <bool Cubic>
    void sweepBoth(Real k, Real fy)
    {
        const auto wy = cubicWeights(fy);
        const Real *a0 = m_across[0].data(), *a1 = m_across[1].data(), *a2 = m_across[2].data(),
                   *a3 = m_across[3].data();
        size_t n = 0;
        for (const Column& c : m_columns) {
            const Real area = c.length * k;
            Real* acc = &m_acc[size_t(c.dst) * C];
            for (int ch = 0; ch < C; ++ch, ++n) {
                Real v;
                if constexpr (Cubic) {
                    // Four rows across, each rounded to a whole sample, then down.
                    Real s = 0;
                    s += wy[0] * a0[n];
                    s += wy[1] * a1[n];
                    s += wy[2] * a2[n];
                    s += wy[3] * a3[n];
                    v = clampSample(s);
                } else {
                    v = (1 - fy) * a1[n] + fy * a2[n];
                }
                acc[ch] += area * v;
            }
        }
    }

    void writeRow(int y)
    {
        const Real area = static_cast<Real>(m_gx) * m_gy;
        for (size_t i = 0; i < m_acc.size(); ++i) {
            m_out[i] = T(clampSample(Real(roundEvenX(m_acc[i] / area))));
            m_acc[i] = 0;
        }
        std::memcpy(m_dst.row(y), m_out.data(), m_out.size() * sizeof(T));
    }

    const TPicBitmap& m_src;
    TPicBitmap& m_dst;
    bool m_cubic;
    int m_w0, m_h0, m_w, m_h;
    double m_gx, m_gy;
    Mode m_mode = Mode::average;
    std::vector<Column> m_columns;
    std::array<std::vector<Real>, 4> m_rows;
    std::array<std::vector<Real>, 4> m_across;   // per row slot: each column piece interpolated across
    std::vector<Real> m_acc;
    std::vector<T> m_raw;
    std::vector<T> m_out;
};

template <typename T, int C>
void runSampler(const TPicBitmap& source, TPicBitmap& dest, bool cubic, const std::function<void(int)>& rowDone)
{
    AreaSampler<T, C> sampler(source, dest, cubic);
    sampler.run(rowDone);
}

}  // namespace

bool areaSampleSupports(TPixelFormat format)
{
    return format == px24RGB || format == px8g || format == pxRGB48 || format == pxGray16;
}

void areaSample(const TPicBitmap& source, TPicBitmap& dest, bool cubic, const std::function<void(int)>& rowDone)
{
    if (source.empty() || dest.empty() || dest.pixelFormat() != source.pixelFormat())
        return;
    // 16-bit samples run the same algorithm with 0..65535 as the sample range
    // (native-endian words, as the container keeps them).
    switch (source.pixelFormat()) {
    case px24RGB: runSampler<uint8_t, 3>(source, dest, cubic, rowDone); break;
    case px8g: runSampler<uint8_t, 1>(source, dest, cubic, rowDone); break;
    case pxRGB48: runSampler<uint16_t, 3>(source, dest, cubic, rowDone); break;
    case pxGray16: runSampler<uint16_t, 1>(source, dest, cubic, rowDone); break;
    default: break;
    }
}

}  // namespace brimvale
