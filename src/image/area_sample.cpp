#include "image/area_sample.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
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

std::atomic<bool> g_extendedEverywhere{false};

/// Binary digits of v after the point: v * 2^g is whole.
int fractionBits(Real v)
{
    if (v == 0)
        return 0;
    int e = 0;
    const Real m = std::frexp(std::fabs(v), &e);   // |v| = m * 2^e, m in [0.5, 1)
    const auto significand = static_cast<uint64_t>(std::ldexp(m, 64));
    return std::max(0, 64 - std::countr_zero(significand) - e);
}

/// Binary digits of the whole part of |v| (|v| < 2^m).
int magnitudeBits(Real v)
{
    int e = 0;
    std::frexp(v, &e);
    return std::max(e, 0);
}

/// One vertical piece of the destination row being built: its height K, its
/// vertical fraction and weights, and the source row it lies in.
struct RowPiece {
    Real k;
    Real fy;
    std::array<Real, 4> wy;   // cubic weights, or linear (0, 1 - fy, fy, 0)
    int src;
};

/// Area sampling with sums of type A. With A = long double every step is
/// extended. With A = double the sums run in double, which is several times
/// faster, and a sample whose double value lies within the error bound of a
/// half is worked out again extended from the source rows, so the results
/// are the same.
template <typename T, int C, typename A>
class AreaSampler {
    // Samples (whole numbers below 2^16) as floats: exact, and cheap to load.
    using Sample = float;
    static constexpr bool kExtended = std::is_same_v<A, Real>;

public:
    AreaSampler(const Image& src, Image& dst, bool cubic)
        : m_src(src), m_dst(dst), m_cubic(cubic), m_w0(src.width()), m_h0(src.height()),
          m_w(dst.width()), m_h(dst.height()),
          m_gx(double(static_cast<Real>(m_w0) / m_w)), m_gy(double(static_cast<Real>(m_h0) / m_h))
    {
        const bool ix = m_gx < 1, iy = m_gy < 1;
        m_mode = ix && iy ? Mode::both : ix ? Mode::xOnly : iy ? Mode::yOnly : Mode::average;
        m_firstPiece.assign(size_t(m_w) + 1, 0);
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
            m_pieces.push_back(Slim{A(c.length), c.dst, c.at[1]});
            m_weightsD.push_back({double(c.w[0]), double(c.w[1]), double(c.w[2]), double(c.w[3])});
            ++m_firstPiece[size_t(c.dst) + 1];
        }
        for (int x = 0; x < m_w; ++x) {
            m_maxPieces = std::max(m_maxPieces, m_firstPiece[size_t(x) + 1]);
            m_firstPiece[size_t(x) + 1] += m_firstPiece[size_t(x)];
        }
        m_exactSums = !kExtended && exactSums();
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
            RowPiece rp{p.length, p.fraction, {0, 1 - p.fraction, p.fraction, 0}, cur};
            if (m_cubic)
                rp.wy = cubicWeights(p.fraction);
            if (!kExtended)
                m_rowPieces.push_back(rp);
            sweep(rp);
            if (p.edge) {
                writeRow(written++);
                m_rowPieces.clear();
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
    /// What the sweeps read of a column piece.
    struct Slim {
        A length;
        int dst;
        int at;   // offset of its own source column
    };

    static constexpr Real kMax = std::numeric_limits<T>::max();

    template <typename V>
    static V clampSample(V v) { return v < 0 ? 0 : (v > V(kMax) ? V(kMax) : v); }

    /// Samples of one source row read straight from the picture.
    struct SourceRow {
        const uint8_t* p;
        T operator[](int i) const
        {
            T v;
            std::memcpy(&v, p + size_t(i) * sizeof(T), sizeof v);
            return v;
        }
    };

    /// A row (a pointer or a SourceRow) interpolated across at a column piece, extended.
    template <bool Cubic, typename R>
    static Real interpolateRow(const R& r, const Column& c, int ch)
    {
        if constexpr (Cubic)
            return clampSample(c.w[0] * r[c.at[0] + ch] + c.w[1] * r[c.at[1] + ch] +
                               c.w[2] * r[c.at[2] + ch] + c.w[3] * r[c.at[3] + ch]);
        else
            return c.w[1] * r[c.at[1] + ch] + c.w[2] * r[c.at[2] + ch];
    }

    /// The across value a piece of row `r` contributes in the two-axis and
    /// across-only modes; the cubic two-axis mode rounds it to a whole sample.
    template <typename R>
    Real across(const R& r, const Column& c, int ch) const
    {
        if (!m_cubic)
            return interpolateRow<false>(r, c, ch);
        const Real v = interpolateRow<true>(r, c, ch);
        return m_mode == Mode::both ? Real(roundEvenX(v)) : v;
    }

    void loadRow(int slot, int y)
    {
        y = std::clamp(y, 0, m_h0 - 1);
        std::memcpy(m_raw.data(), m_src.row(y), m_raw.size() * sizeof(T));
        std::vector<Sample>& r = m_rows[size_t(slot)];
        for (size_t i = 0; i < m_raw.size(); ++i)
            r[i] = m_raw[i];
        // The interpolation across depends on the row alone: once per row, not
        // once per vertical piece.
        if (m_mode != Mode::xOnly && m_mode != Mode::both)
            return;
        A* a = m_across[size_t(slot)].data();
        if constexpr (kExtended) {
            for (const Column& c : m_columns)
                for (int ch = 0; ch < C; ++ch)
                    *a++ = across(r.data(), c, ch);
        } else if (!m_cubic) {
            acrossInDouble<false, false>(r.data(), a);
        } else if (m_mode == Mode::both) {
            acrossInDouble<true, true>(r.data(), a);
        } else {
            acrossInDouble<true, false>(r.data(), a);
        }
    }

    /// The across values in double, within the error the sums allow for. A
    /// whole sample the cubic two-axis mode rounds to must be right, so a near
    /// half is worked out again extended.
    template <bool Cubic, bool round>
    void acrossInDouble(const Sample* r, A* a) const
    {
        const double bound = 0x1p-46 * double(kMax);
        for (size_t n = 0; n < m_columns.size(); ++n) {
            const std::array<double, 4>& w = m_weightsD[n];
            const int* at = m_columns[n].at;
            for (int ch = 0; ch < C; ++ch) {
                double v;
                if constexpr (Cubic)
                    v = clampSample(w[0] * r[at[0] + ch] + w[1] * r[at[1] + ch] + w[2] * r[at[2] + ch] +
                                    w[3] * r[at[3] + ch]);
                else
                    v = w[1] * r[at[1] + ch] + w[2] * r[at[2] + ch];
                if constexpr (round) {
                    long k = roundEven(v);
                    if (std::fabs(std::fabs(v - double(k)) - 0.5) <= bound)
                        k = roundEvenX(interpolateRow<true>(r, m_columns[n], ch));
                    v = double(k);
                }
                *a++ = A(v);
            }
        }
    }

    void sweep(const RowPiece& rp)
    {
        const A k = A(rp.k);
        switch (m_mode) {
        case Mode::average: {
            const Sample* r = m_rows[1].data();
            accumulate(k, [r](const Slim& c, size_t, int ch) { return A(r[c.at + ch]); });
            break;
        }
        case Mode::xOnly: {
            const A* a = m_across[1].data();
            accumulate(k, [a](const Slim&, size_t n, int) { return a[n]; });
            break;
        }
        case Mode::yOnly: {
            const std::array<A, 4> wy{A(rp.wy[0]), A(rp.wy[1]), A(rp.wy[2]), A(rp.wy[3])};
            const Sample *r0 = m_rows[0].data(), *r1 = m_rows[1].data(), *r2 = m_rows[2].data(),
                         *r3 = m_rows[3].data();
            if (m_cubic)
                accumulate(k, [&](const Slim& c, size_t, int ch) {
                    const int at = c.at + ch;
                    return clampSample(wy[0] * r0[at] + wy[1] * r1[at] + wy[2] * r2[at] + wy[3] * r3[at]);
                });
            else
                accumulate(k, [&](const Slim& c, size_t, int ch) {
                    const int at = c.at + ch;
                    return wy[1] * r1[at] + wy[2] * r2[at];
                });
            break;
        }
        case Mode::both: {
            const std::array<A, 4> wy{A(rp.wy[0]), A(rp.wy[1]), A(rp.wy[2]), A(rp.wy[3])};
            const A *a0 = m_across[0].data(), *a1 = m_across[1].data(), *a2 = m_across[2].data(),
                    *a3 = m_across[3].data();
            if (m_cubic)
                accumulate(k, [&](const Slim&, size_t n, int) {
                    // Four rows across, each rounded to a whole sample, then down.
                    A s = 0;
                    s += wy[0] * a0[n];
                    s += wy[1] * a1[n];
                    s += wy[2] * a2[n];
                    s += wy[3] * a3[n];
                    return clampSample(s);
                });
            else
                accumulate(k, [&](const Slim&, size_t n, int) { return wy[1] * a1[n] + wy[2] * a2[n]; });
            break;
        }
        }
    }

    // Adds area * value(piece, n, channel) of every column piece n to its
    // destination column. Extended, the pieces of one column come in a row,
    // so its sums stay in registers until the next column starts (same
    // additions, in the same order, as adding to the stored sums one by one).
    template <typename Value>
    void accumulate(A k, Value value)
    {
        if constexpr (!kExtended) {
            size_t n = 0;
            for (const Slim& c : m_pieces) {
                const A area = c.length * k;
                A* acc = &m_acc[size_t(c.dst) * C];
                for (int ch = 0; ch < C; ++ch, ++n)
                    acc[ch] += area * value(c, n, ch);
            }
            return;
        }
        A sum[C] = {};
        int dst = -1;
        size_t n = 0;
        for (const Slim& c : m_pieces) {
            if (c.dst != dst) {
                if (dst >= 0)
                    std::copy(sum, sum + C, &m_acc[size_t(dst) * C]);
                dst = c.dst;
                std::copy(&m_acc[size_t(dst) * C], &m_acc[size_t(dst) * C] + C, sum);
            }
            const A area = c.length * k;
            for (int ch = 0; ch < C; ++ch, ++n)
                sum[ch] += area * value(c, n, ch);
        }
        if (dst >= 0)
            std::copy(sum, sum + C, &m_acc[size_t(dst) * C]);
    }

    void writeRow(int y)
    {
        const A area = static_cast<A>(m_gx) * m_gy;
        // The double sums stray from the extended ones by at most a few units
        // of 2^-53 per term, relative to the largest sample; 2^-50 leaves room.
        const double bound = double((Real(m_maxPieces) * Real(m_rowPieces.size()) + 16) * 0x1p-50L * kMax);
        for (size_t i = 0; i < m_acc.size(); ++i) {
            long r;
            if constexpr (kExtended) {
                r = roundEvenX(m_acc[i] / area);
            } else {
                const double q = m_acc[i] / area;
                r = roundEven(q);
                if (!m_exactSums && std::fabs(std::fabs(q - double(r)) - 0.5) <= bound)
                    r = exactSample(int(i / C), int(i % C));
            }
            m_out[i] = T(std::clamp<long>(r, 0, long(kMax)));
            m_acc[i] = 0;
        }
        std::memcpy(m_dst.row(y), m_out.data(), m_out.size() * sizeof(T));
    }

    /// Whether the double sweeps give the extended results without a check:
    /// all lengths and weights short binary fractions (as for 2:1, 3:2 or 1:2)
    /// and every intermediate within 53 bits, so the sums are exact; and the
    /// area gx * gy short too, so that a quotient of the sums that is not a
    /// half lies farther from one than the rounding of the last division.
    /// Pieces are at most 1 long; values below 2^17 (cubic overshoot).
    bool exactSums() const
    {
        const bool usesAcross = m_mode == Mode::xOnly || m_mode == Mode::both;
        const bool usesDown = m_mode == Mode::yOnly || m_mode == Mode::both;
        int gL = 0, gW = 0, gK = 0, gWy = 0;
        for (const Column& c : m_columns) {
            gL = std::max(gL, fractionBits(c.length));
            if (usesAcross)
                for (const Real w : c.w)
                    gW = std::max(gW, fractionBits(w));
            if (gL + gW > 53)
                return false;
        }
        PieceWalker walk(m_h0, m_h, m_gy);
        for (int written = 0; written < m_h;) {
            const Piece p = walk.next();
            gK = std::max(gK, fractionBits(p.length));
            if (usesDown) {
                const std::array<Real, 4> wy =
                    m_cubic ? cubicWeights(p.fraction) : std::array<Real, 4>{0, 1 - p.fraction, p.fraction, 0};
                for (const Real w : wy)
                    gWy = std::max(gWy, fractionBits(w));
            }
            written += p.edge;
        }
        const int sampleBits = 8 * int(sizeof(T)) + 1;
        int gV = 0;   // fraction bits of a value
        switch (m_mode) {
        case Mode::average: gV = 0; break;
        case Mode::xOnly: gV = gW; break;
        case Mode::yOnly: gV = gWy; break;
        case Mode::both: gV = m_cubic ? gWy : gW + gWy; break;
        }
        const int g = gL + gK + gV;   // fraction bits of a term and of the sums
        const int sumBits = magnitudeBits((Real(m_gx) + 1) * (Real(m_gy) + 1)) + sampleBits + 1;
        const Real area = static_cast<Real>(m_gx) * m_gy;
        const int areaBits = fractionBits(area) + magnitudeBits(area);
        return gW + sampleBits <= 53 && gWy + sampleBits <= 53 && gV + sampleBits <= 53 && g + 1 + sampleBits <= 53 &&
               g + sumBits <= 53 && g + areaBits + sampleBits + 2 < 53;
    }

    /// One sample of the row being written, every step extended and in the same
    /// order as the sweeps, from the source rows.
    long exactSample(int x, int ch) const
    {
        Real acc = 0;
        for (const RowPiece& rp : m_rowPieces) {
            // Only the rows the mode reads.
            SourceRow r[4] = {};
            const bool four = m_mode == Mode::yOnly || m_mode == Mode::both;
            for (int k = four ? 0 : 1; k < (four ? 4 : 2); ++k)
                r[k].p = m_src.row(std::clamp(rp.src - 1 + k, 0, m_h0 - 1));
            for (int n = m_firstPiece[size_t(x)]; n < m_firstPiece[size_t(x) + 1]; ++n) {
                const Column& c = m_columns[size_t(n)];
                const int at = c.at[1] + ch;
                Real v = 0;
                switch (m_mode) {
                case Mode::average:
                    v = r[1][at];
                    break;
                case Mode::xOnly:
                    v = across(r[1], c, ch);
                    break;
                case Mode::yOnly:
                    if (m_cubic)
                        v = clampSample(rp.wy[0] * r[0][at] + rp.wy[1] * r[1][at] + rp.wy[2] * r[2][at] +
                                        rp.wy[3] * r[3][at]);
                    else
                        v = rp.wy[1] * r[1][at] + rp.wy[2] * r[2][at];
                    break;
                case Mode::both: {
                    Real a[4];
                    for (int k = 0; k < 4; ++k)
                        a[k] = across(r[k], c, ch);
                    if (m_cubic) {
                        Real s = 0;
                        s += rp.wy[0] * a[0];
                        s += rp.wy[1] * a[1];
                        s += rp.wy[2] * a[2];
                        s += rp.wy[3] * a[3];
                        v = clampSample(s);
                    } else {
                        v = rp.wy[1] * a[1] + rp.wy[2] * a[2];
                    }
                    break;
                }
                }
                acc += c.length * rp.k * v;
            }
        }
        return roundEvenX(acc / (static_cast<Real>(m_gx) * m_gy));
    }

    const Image& m_src;
    Image& m_dst;
    bool m_cubic;
    int m_w0, m_h0, m_w, m_h;
    double m_gx, m_gy;
    Mode m_mode = Mode::average;
    std::vector<Column> m_columns;            // extended geometry
    std::vector<Slim> m_pieces;               // what the sweeps read, in A
    std::vector<std::array<double, 4>> m_weightsD;   // the column weights rounded, for double sweeps
    std::vector<int> m_firstPiece;            // first column piece of each destination column
    int m_maxPieces = 0;                      // most column pieces of one destination column
    bool m_exactSums = false;                 // the double sums are exact
    std::vector<RowPiece> m_rowPieces;        // of the row being built (double sums only)
    std::array<std::vector<Sample>, 4> m_rows;
    std::array<std::vector<A>, 4> m_across;   // per row slot: each column piece interpolated across
    std::vector<A> m_acc;
    std::vector<T> m_raw;
    std::vector<T> m_out;
};

template <typename T, int C>
void runSampler(const Image& source, Image& dest, bool cubic, const std::function<void(int)>& rowDone)
{
    // A temp-file source maps one row at a time: going back to earlier rows for
    // a half would remap them again and again.
    if (g_extendedEverywhere.load() || source.location() == PixelStorage::tempFile) {
        AreaSampler<T, C, Real> sampler(source, dest, cubic);
        sampler.run(rowDone);
    } else {
        AreaSampler<T, C, double> sampler(source, dest, cubic);
        sampler.run(rowDone);
    }
}

}  // namespace

bool areaSampleSupports(PixelFormat format)
{
    return format == PixelFormat::rgb24 || format == PixelFormat::grey8 || format == PixelFormat::rgb48 || format == PixelFormat::grey16;
}

void areaSample(const Image& source, Image& dest, bool cubic, const std::function<void(int)>& rowDone)
{
    if (source.empty() || dest.empty() || dest.pixelFormat() != source.pixelFormat())
        return;
    // 16-bit samples run the same algorithm with 0..65535 as the sample range
    // (native-endian words, as the container keeps them).
    switch (source.pixelFormat()) {
    case PixelFormat::rgb24: runSampler<uint8_t, 3>(source, dest, cubic, rowDone); break;
    case PixelFormat::grey8: runSampler<uint8_t, 1>(source, dest, cubic, rowDone); break;
    case PixelFormat::rgb48: runSampler<uint16_t, 3>(source, dest, cubic, rowDone); break;
    case PixelFormat::grey16: runSampler<uint16_t, 1>(source, dest, cubic, rowDone); break;
    default: break;
    }
}

void setAreaSampleExtendedEverywhere(bool on)
{
    g_extendedEverywhere.store(on);
}

}  // namespace brimvale
