// Resampling: size rules and dispatch, point sampling, the two-pass integer
// filter scheme (its horizontal pass on worker threads for 24-bit pictures),
// fast linear, the one-bit paths and projection.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "image/area_sample.h"
#include "image/extended_real.h"
#include "image/pic_proc.h"
#include "image/resample_filters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define BRIMVALE_RESAMPLE_SSE2 1
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>   // 256-bit kernels, chosen at run time
#endif
#endif

namespace brimvale {

namespace {

constexpr int kFracBits = 17;               // fixed-point fractions of fast linear
constexpr int kFracOne = 1 << kFracBits;

/// Position j / d of the fast linear algorithm and its 17-bit fraction. Only
/// the ratio d is a double; the quotient stays extended, so 4 / 0.8 (0.8 held a
/// hair above 0.8) lies just below 5 and truncates to 4.
struct LinearStep {
    int at;
    int32_t frac;
};

LinearStep linearStep(int j, double d, int srcSize)
{
    const long double t = j / static_cast<long double>(d);
    const int at = std::clamp(int(t), 0, srcSize - 1);
    return {at, int32_t((t - at) * kFracOne)};
}

/// Last source index the average of destination j covers: trunc(j1 / d +
/// addend), with j1 the next destination index kept inside the picture.
int averageEnd(int j, int dstSize, double d, long double addend)
{
    return int(std::min(j + 1, dstSize - 1) / static_cast<long double>(d) + addend);
}

constexpr int kMaxThreads = 64;
constexpr size_t kRowPad = 32;              // slack after scratch rows for 4- and 16-byte loads

// ---------------------------------------------------------------- progress

/// Turns rows done into a percentage of the whole, reported only on change.
class Progress {
public:
    Progress(const ProgressFn& fn, int64_t total) : m_fn(fn), m_total(std::max<int64_t>(total, 1)) {}

    void rows(int64_t done)
    {
        if (!m_fn)
            return;
        const int percent = int(std::clamp<int64_t>(done * 100 / m_total, 0, 100));
        if (percent != m_last) {
            m_last = percent;
            m_fn(percent);
        }
    }
    int64_t total() const { return m_total; }

private:
    const ProgressFn& m_fn;
    int64_t m_total;
    int m_last = -1;
};

// ---------------------------------------------------------------- sizes

struct TargetSize {
    int width;
    int height;
};

int sideOf(int64_t v)
{
    return int(std::clamp<int64_t>(v, 1, INT_MAX));
}

/// Nothing when both sides are negative. -1 derives a side from the other
/// (from the request as given for the width, from the new width for the
/// height), 0 keeps it, other negatives count as their absolute value.
std::optional<TargetSize> targetSize(int w0, int h0, int w, int h)
{
    if (w < 0 && h < 0)
        return std::nullopt;
    const int64_t nw = sideOf(w == -1 ? int64_t(h) * w0 / h0 : (w == 0 ? w0 : std::abs(int64_t(w))));
    const int64_t nh = sideOf(h == -1 ? nw * h0 / w0 : (h == 0 ? h0 : std::abs(int64_t(h))));
    return TargetSize{int(nw), int(nh)};
}

// ---------------------------------------------------------------- row helpers

/// PixelFormat::bw1 row to one byte per pixel: `one` for set (white) bits, 0 for clear.
void expandBits(const uint8_t* bits, int width, uint8_t* out, uint8_t one)
{
    for (int x = 0; x < width; ++x)
        out[x] = ((bits[x >> 3] >> (7 - (x & 7))) & 1) ? one : 0;
}

void packBits(const uint8_t* units, int width, uint8_t* bits)
{
    std::memset(bits, 0, size_t(width + 7) / 8);
    for (int x = 0; x < width; ++x)
        if (units[x])
            bits[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

void greyTo24(const uint8_t* grey, int width, uint8_t* out)
{
    for (int x = 0; x < width; ++x, out += 3)
        out[0] = out[1] = out[2] = grey[x];
}

/// Exact unsigned division of a sum of at most 255 * d by d, for d < 4104
/// (m = ceil(2^32 / d): the error n * (m * d - 2^32) / 2^32 stays below 1).
struct Reciprocal {
    uint64_t m = 0;
    uint32_t d = 1;
    explicit Reciprocal(uint32_t divisor = 1) : m(((uint64_t(1) << 32) + divisor - 1) / divisor), d(divisor) {}
    uint32_t divide(uint32_t n) const { return d < 4096 ? uint32_t((n * m) >> 32) : n / d; }
};

// ---------------------------------------------------------------- point sampling

template <size_t Bytes>
void pointRow(const uint8_t* src, uint8_t* dst, const std::vector<int>& xs)
{
    for (size_t x = 0; x < xs.size(); ++x, dst += Bytes)
        std::memcpy(dst, src + size_t(xs[x]) * Bytes, Bytes);
}

void pointSample(const Image& src, Image& dst, Progress& progress)
{
    const int w0 = src.width(), h0 = src.height(), w = dst.width(), h = dst.height();
    // The ratios are doubles, their products with the index extended.
    const double rx = double(static_cast<long double>(w0) / w), ry = double(static_cast<long double>(h0) / h);
    std::vector<int> xs(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x)
        xs[size_t(x)] = std::clamp(int(static_cast<long double>(rx) * x), 0, w0 - 1);
    const int bytes = bytesPerPixel(src.pixelFormat());
    const bool bits = src.pixelFormat() == PixelFormat::bw1;
    std::vector<uint8_t> units(bits ? size_t(w0) : 0), picked(bits ? size_t(w) : 0);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.row(std::clamp(int(static_cast<long double>(ry) * y), 0, h0 - 1));
        uint8_t* d = dst.row(y);
        if (bits) {
            expandBits(s, w0, units.data(), 1);
            for (int x = 0; x < w; ++x)
                picked[size_t(x)] = units[size_t(xs[size_t(x)])];
            packBits(picked.data(), w, d);
        } else {
            switch (bytes) {
            case 1: pointRow<1>(s, d, xs); break;
            case 2: pointRow<2>(s, d, xs); break;
            case 3: pointRow<3>(s, d, xs); break;
            case 4: pointRow<4>(s, d, xs); break;
            case 6: pointRow<6>(s, d, xs); break;
            default:
                for (int x = 0; x < w; ++x)
                    std::memcpy(d + size_t(x) * bytes, s + size_t(xs[size_t(x)]) * bytes, size_t(bytes));
            }
        }
        progress.rows(int64_t(y + 1) * progress.total() / h);
    }
}

// ---------------------------------------------------------------- two-pass tables

/// A contributor list made dense for the vector kernels: the weights of
/// first .. first + used - 1 (a pixel listed twice gets the sum of its weights,
/// which leaves every weighted sum unchanged), zero-padded to `count`.
struct PackedTap {
    int first = 0;
    int used = 0;
    int count = 0;
    int at = 0;
    float divisor = 1;
    bool vector = false;   // the float epilogue is exact and the weights fit 16 bits
};

struct PackedTable {
    std::vector<PackedTap> taps;
    std::vector<int16_t> weights;
    int maxCount = 0;
};

/// `zeroSumIs256`: the 24-bit horizontal pass divides by 256 when the weights
/// sum to 0; elsewhere that case takes the unsigned shift (scalar kernels).
PackedTable packTable(const ContributorTable& t, int pad, bool zeroSumIs256)
{
    PackedTable p;
    p.taps.resize(t.spans.size());
    std::vector<int32_t> dense;
    for (size_t i = 0; i < t.spans.size(); ++i) {
        const ContributorSpan& s = t.spans[i];
        PackedTap& tap = p.taps[i];
        tap.at = int(p.weights.size());
        const int32_t divisor = s.weightSum != 0 ? s.weightSum : (zeroSumIs256 ? 256 : 0);
        if (s.count == 0) {
            tap.divisor = float(divisor);
            tap.vector = divisor != 0;
            continue;
        }
        int lo = INT_MAX, hi = INT_MIN;
        for (int k = 0; k < s.count; ++k) {
            lo = std::min(lo, t.weights[size_t(s.at + k)].pixel);
            hi = std::max(hi, t.weights[size_t(s.at + k)].pixel);
        }
        dense.assign(size_t(hi - lo + 1), 0);
        for (int k = 0; k < s.count; ++k)
            dense[size_t(t.weights[size_t(s.at + k)].pixel - lo)] += t.weights[size_t(s.at + k)].weight;
        bool fits = true;
        int64_t absSum = 0;
        for (int32_t v : dense) {
            fits = fits && v >= INT16_MIN && v <= INT16_MAX;
            absSum += std::abs(int64_t(v));
        }
        // Sums below 2^24 convert to float exactly; a divisor below 2^17 keeps
        // every non-integer quotient farther from an integer than half a float
        // ulp below 256, so truncating the float quotient is exact.
        tap.vector = fits && absSum * 255 < (int64_t(1) << 24) && divisor != 0 && std::abs(divisor) < (1 << 17);
        tap.first = lo;
        tap.used = hi - lo + 1;
        tap.count = (tap.used + pad - 1) / pad * pad;
        tap.divisor = float(divisor);
        for (int k = 0; k < tap.count; ++k)
            p.weights.push_back(k < tap.used && fits ? int16_t(dense[size_t(k)]) : int16_t(0));
        p.maxCount = std::max(p.maxCount, tap.count);
    }
    return p;
}

// ---------------------------------------------------------------- scalar kernels (reference)

uint8_t finishSum(int32_t sum, int32_t weightSum, bool zeroSumIs256)
{
    if (weightSum == 0) {
        if (zeroSumIs256)
            return clampByte(sum / 256);
        return uint8_t(std::min<uint32_t>(uint32_t(sum) >> 8, 255));
    }
    return clampByte(sum / weightSum);
}

/// Destination pixel `i` of a row from the contributor list, `ch` interleaved channels.
void horizontalPixelRef(const ContributorTable& t, size_t i, const uint8_t* src, uint8_t* dst, int ch,
                        bool zeroSumIs256)
{
    const ContributorSpan& s = t.spans[i];
    const Contributor* c = t.weights.data() + s.at;
    for (int k = 0; k < ch; ++k) {
        int32_t sum = 0;
        for (int n = 0; n < s.count; ++n)
            sum += c[n].weight * src[size_t(c[n].pixel) * size_t(ch) + size_t(k)];
        dst[i * size_t(ch) + size_t(k)] = finishSum(sum, s.weightSum, zeroSumIs256);
    }
}

/// Destination row from work rows; `rowAt(pixel)` gives work row `pixel`.
template <typename RowAt>
void verticalRowRef(const ContributorTable& t, size_t y, size_t bytes, uint8_t* out, const RowAt& rowAt)
{
    const ContributorSpan& s = t.spans[y];
    const Contributor* c = t.weights.data() + s.at;
    for (size_t x = 0; x < bytes; ++x) {
        int32_t sum = 0;
        for (int n = 0; n < s.count; ++n)
            sum += c[n].weight * rowAt(c[n].pixel)[x];
        out[x] = finishSum(sum, s.weightSum, false);
    }
}

uint8_t finishFloat(int32_t sum, float divisor)
{
    const float q = float(sum) / divisor;
    return uint8_t(q <= 0 ? 0 : (q >= 255 ? 255 : int(q)));
}

/// Destination pixels 2q and 2q + 1 of the 24-bit horizontal pass side by side
/// in the two halves of a 256-bit register: both get the longer tap count,
/// padded to a multiple of 4, and per group of four taps two weight vectors
/// (taps 0, 1 and taps 2, 3 of each pixel, repeated per channel).
struct PairTable {
    struct Pair {
        int firstA = 0, firstB = 0, groups = 0, at = 0;
        bool vector = false;
    };
    std::vector<Pair> pairs;
    std::vector<int16_t> weights;   // 32 per group
    std::vector<float> divisors;    // 8 per pair
    int maxTaps = 0;
};

PairTable pairTable(const PackedTable& p)
{
    PairTable t;
    t.pairs.resize(p.taps.size() / 2);
    t.divisors.resize(t.pairs.size() * 8);
    for (size_t q = 0; q < t.pairs.size(); ++q) {
        const PackedTap& a = p.taps[2 * q];
        const PackedTap& b = p.taps[2 * q + 1];
        PairTable::Pair& pr = t.pairs[q];
        pr.vector = a.vector && b.vector;
        pr.firstA = a.first;
        pr.firstB = b.first;
        pr.groups = (std::max(a.used, b.used) + 3) / 4;
        pr.at = int(t.weights.size());
        t.maxTaps = std::max(t.maxTaps, 4 * pr.groups);
        auto weight = [&](const PackedTap& tap, int k) { return k < tap.count ? p.weights[size_t(tap.at + k)] : int16_t(0); };
        for (int g = 0; g < pr.groups; ++g)
            for (int half = 0; half < 2; ++half)
                for (const PackedTap* tap : {&a, &b})
                    for (int r = 0; r < 4; ++r) {
                        t.weights.push_back(weight(*tap, 4 * g + 2 * half));
                        t.weights.push_back(weight(*tap, 4 * g + 2 * half + 1));
                    }
        for (int r = 0; r < 4; ++r) {
            t.divisors[8 * q + size_t(r)] = a.divisor;
            t.divisors[8 * q + 4 + size_t(r)] = b.divisor;
        }
    }
    return t;
}

// ---------------------------------------------------------------- vector kernels

#if BRIMVALE_RESAMPLE_SSE2
inline int32_t load32(const void* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Two neighbouring 3-byte pixels as 16-bit lanes b0 b1 g0 g1 r0 r1 x x.
inline __m128i pixelPair(const uint8_t* p, __m128i zero)
{
    const __m128i a = _mm_cvtsi32_si128(load32(p));
    const __m128i b = _mm_cvtsi32_si128(load32(p + 3));
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);
}

/// Truncated, clamped quotients of four sums by one divisor.
inline __m128i divideClamp(__m128i sums, __m128 divisor)
{
    __m128 q = _mm_div_ps(_mm_cvtepi32_ps(sums), divisor);
    q = _mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvttps_epi32(q);
}

/// 24-bit horizontal pass, destination pixel i. The pixel is stored as 4
/// bytes, the 4th landing on the next pixel (written after) or on the row's
/// padding.
inline void horizontal24Pixel(const ContributorTable& t, const PackedTable& p, size_t i, const uint8_t* src,
                              uint8_t* dst)
{
    const PackedTap& tap = p.taps[i];
    if (!tap.vector) {
        horizontalPixelRef(t, i, src, dst, 3, true);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* s = src + 3 * size_t(tap.first);
    const int16_t* w = p.weights.data() + tap.at;
    __m128i acc0 = zero, acc1 = zero;
    int k = 0;
    for (; k + 4 <= tap.count; k += 4, s += 12) {
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(pixelPair(s, zero), _mm_set1_epi32(load32(w + k))));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(pixelPair(s + 6, zero), _mm_set1_epi32(load32(w + k + 2))));
    }
    if (k < tap.count)
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(pixelPair(s, zero), _mm_set1_epi32(load32(w + k))));
    __m128i v = divideClamp(_mm_add_epi32(acc0, acc1), _mm_set1_ps(tap.divisor));
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    const int32_t px = _mm_cvtsi128_si32(v);
    std::memcpy(dst + 3 * i, &px, 4);
}

void horizontal24Vec(const ContributorTable& t, const PackedTable& p, const uint8_t* src, uint8_t* dst)
{
    for (size_t i = 0; i < p.taps.size(); ++i)
        horizontal24Pixel(t, p, i, src, dst);
}

/// One-channel horizontal pass of one row (taps padded to multiples of 4).
void horizontal8Vec(const ContributorTable& t, const PackedTable& p, const uint8_t* src, uint8_t* dst)
{
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < p.taps.size(); ++i) {
        const PackedTap& tap = p.taps[i];
        if (!tap.vector) {
            horizontalPixelRef(t, i, src, dst, 1, false);
            continue;
        }
        const uint8_t* s = src + tap.first;
        const int16_t* w = p.weights.data() + tap.at;
        __m128i acc = zero;
        for (int k = 0; k < tap.count; k += 4) {
            const __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(load32(s + k)), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(x, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k))));
        }
        const int32_t sum = _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 4));
        dst[i] = finishFloat(sum, tap.divisor);
    }
}

/// Weighted sum of `count` work rows (an even number) over `bytes` bytes,
/// 16 at a time; reads and writes up to the next multiple of 16.
void verticalVec(const uint8_t* const* rows, const int16_t* w, int count, size_t from, size_t bytes,
                 uint8_t* out, float divisor)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128 div = _mm_set1_ps(divisor);
    __m128i pairs[64];
    const int pairCount = count / 2;
    for (int k = 0; k < pairCount; ++k)
        pairs[k] = _mm_set1_epi32(load32(w + 2 * k));
    for (size_t x = from; x < bytes; x += 16) {
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int k = 0; k < pairCount; ++k) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + x));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + x));
            const __m128i lo = _mm_unpacklo_epi8(r0, r1);
            const __m128i hi = _mm_unpackhi_epi8(r0, r1);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pairs[k]));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pairs[k]));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pairs[k]));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pairs[k]));
        }
        const __m128i lo = _mm_packs_epi32(divideClamp(a0, div), divideClamp(a1, div));
        const __m128i hi = _mm_packs_epi32(divideClamp(a2, div), divideClamp(a3, div));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
}
constexpr int kMaxVectorTaps = 128;   // pairs[] above
constexpr bool kHaveVectors = true;

#if defined(__GNUC__) && defined(__x86_64__)
#define BRIMVALE_RESAMPLE_AVX2 1

__attribute__((target("avx2"))) inline __m256i divideClamp256(__m256i sums, __m256 divisor)
{
    const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(sums), divisor);
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

__attribute__((target("avx2"))) void horizontal24Avx2(const ContributorTable& t, const PackedTable& p,
                                                       const PairTable& pt, const uint8_t* src, uint8_t* dst)
{
    // Taps 0, 1 and taps 2, 3 of four 3-byte pixels as 16-bit b0 b1 g0 g1 r0 r1 0 0.
    const __m256i take01 = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,
                                            0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
    const __m256i take23 = _mm256_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1,
                                            6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    for (size_t q = 0; q < pt.pairs.size(); ++q) {
        const PairTable::Pair& pr = pt.pairs[q];
        if (!pr.vector) {
            horizontal24Pixel(t, p, 2 * q, src, dst);
            horizontal24Pixel(t, p, 2 * q + 1, src, dst);
            continue;
        }
        const uint8_t* a = src + 3 * size_t(pr.firstA);
        const uint8_t* b = src + 3 * size_t(pr.firstB);
        const int16_t* w = pt.weights.data() + pr.at;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        for (int g = 0; g < pr.groups; ++g, a += 12, b += 12, w += 32) {
            const __m256i px = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_shuffle_epi8(px, take01),
                                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_shuffle_epi8(px, take23),
                                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))));
        }
        __m256i v = divideClamp256(_mm256_add_epi32(acc0, acc1), _mm256_loadu_ps(pt.divisors.data() + 8 * q));
        v = _mm256_packus_epi16(_mm256_packs_epi32(v, v), _mm256_setzero_si256());
        const int32_t pa = _mm_cvtsi128_si32(_mm256_castsi256_si128(v));
        const int32_t pb = _mm_cvtsi128_si32(_mm256_extracti128_si256(v, 1));
        std::memcpy(dst + 6 * q, &pa, 4);
        std::memcpy(dst + 6 * q + 3, &pb, 4);
    }
    _mm256_zeroupper();   // legacy SSE code follows; a dirty upper half slows it down
    if (p.taps.size() % 2)
        horizontal24Pixel(t, p, p.taps.size() - 1, src, dst);
}

/// verticalVec on 32 bytes at a time.
__attribute__((target("avx2"))) void verticalAvx2(const uint8_t* const* rows, const int16_t* w, int count,
                                                  size_t bytes, uint8_t* out, float divisor)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256 div = _mm256_set1_ps(divisor);
    const int pairCount = count / 2;
    const size_t end = (bytes + 15) / 16 * 16;
    size_t x = 0;
    for (; x + 32 <= end; x += 32) {
        __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int k = 0; k < pairCount; ++k) {
            const __m256i wk = _mm256_set1_epi32(load32(w + 2 * k));
            const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k] + x));
            const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k + 1] + x));
            const __m256i l = _mm256_unpacklo_epi8(r0, r1);
            const __m256i h = _mm256_unpackhi_epi8(r0, r1);
            a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(l, zero), wk));
            a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(l, zero), wk));
            a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(h, zero), wk));
            a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(h, zero), wk));
        }
        // In-lane unpacking and packing put the 32 bytes back in order.
        const __m256i l = _mm256_packs_epi32(divideClamp256(a0, div), divideClamp256(a1, div));
        const __m256i h = _mm256_packs_epi32(divideClamp256(a2, div), divideClamp256(a3, div));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(l, h));
    }
    _mm256_zeroupper();
    if (x < bytes)
        verticalVec(rows, w, count, x, bytes, out, divisor);
}

bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif
#else
constexpr int kMaxVectorTaps = 0;
constexpr bool kHaveVectors = false;
#endif

// ---------------------------------------------------------------- two-pass scheme

enum class RowKind { samples, bits };   // source rows: bytes, or PixelFormat::bw1 read as 0 / 255
enum class OutKind { samples, grey24 }; // destination rows: bytes, or grey to three channels

/// Horizontal pass of one source row into a work row; read-only once built, so
/// worker threads share it.
class HorizontalPass {
public:
    HorizontalPass(const Image& src, RowKind kind, int channels, const ContributorTable& table,
                   const PackedTable& packed, const PairTable* pairs, bool vector, bool rgbRules)
        : m_src(src), m_kind(kind), m_channels(channels), m_table(table), m_packed(packed), m_pairs(pairs),
          m_vector(vector), m_rgbRules(rgbRules)
    {
    }

    /// Room for the vector kernels' loads past the row: up to the longest tap
    /// run from the last pixel, plus a 16-byte load.
    size_t scratchSize() const
    {
        return (size_t(m_src.width()) + size_t(m_packed.maxCount) + 4) * size_t(m_channels) + kRowPad;
    }

    void setTarget(uint8_t* work, size_t stride, int firstRow)
    {
        m_work = work;
        m_stride = stride;
        m_firstRow = firstRow;
    }

    void run(int y, uint8_t* scratch) const
    {
        const uint8_t* s = m_src.row(y);
        if (m_kind == RowKind::bits)
            expandBits(s, m_src.width(), scratch, 255);
        else
            std::memcpy(scratch, s, size_t(m_src.width()) * size_t(m_channels));
        uint8_t* out = m_work + size_t(y - m_firstRow) * m_stride;
#if BRIMVALE_RESAMPLE_SSE2
        if (m_vector) {
#if BRIMVALE_RESAMPLE_AVX2
            if (m_pairs) {
                horizontal24Avx2(m_table, m_packed, *m_pairs, scratch, out);
                return;
            }
#endif
            if (m_channels == 3)
                horizontal24Vec(m_table, m_packed, scratch, out);
            else
                horizontal8Vec(m_table, m_packed, scratch, out);
            return;
        }
#endif
        for (size_t i = 0; i < m_table.spans.size(); ++i)
            horizontalPixelRef(m_table, i, scratch, out, m_channels, m_rgbRules);
    }

private:
    const Image& m_src;
    RowKind m_kind;
    int m_channels;
    const ContributorTable& m_table;
    const PackedTable& m_packed;
    const PairTable* m_pairs;   // when the 256-bit kernel runs
    bool m_vector;
    bool m_rgbRules;
    uint8_t* m_work = nullptr;
    size_t m_stride = 0;
    int m_firstRow = 0;
};

/// One worker of the horizontal pass: a consecutive run of source rows. Its
/// scratch row is made before it starts; it allocates and throws nothing.
class HorizontalResampleWorker {
public:
    HorizontalResampleWorker(const HorizontalPass& pass, int first, int end, bool reports)
        : m_pass(pass), m_first(first), m_end(end), m_reports(reports), m_scratch(pass.scratchSize(), 0)
    {
    }
    ~HorizontalResampleWorker()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    HorizontalResampleWorker(const HorizontalResampleWorker&) = delete;
    HorizontalResampleWorker& operator=(const HorizontalResampleWorker&) = delete;

    void start()
    {
        try {
            m_thread = std::thread([this] { execute(nullptr); });
        } catch (const std::system_error&) {
            // No thread to be had: wait() runs the rows on the calling thread.
        }
    }

    /// Returns when the rows are done; meanwhile the reporting worker's row
    /// count is relayed to `rowsDone` on the calling thread.
    void wait(const std::function<void(int)>& rowsDone)
    {
        if (!m_thread.joinable()) {
            execute(m_reports ? &rowsDone : nullptr);
            return;
        }
        if (m_reports && rowsDone) {
            std::unique_lock lock(m_mutex);
            int seen = 0;
            for (;;) {
                m_changed.wait(lock, [&] { return m_finished || m_rowsDone != seen; });
                seen = m_rowsDone;
                const bool finished = m_finished;
                lock.unlock();
                rowsDone(seen);
                if (finished)
                    break;
                lock.lock();
            }
        }
        m_thread.join();
    }

private:
    void execute(const std::function<void(int)>* direct)
    {
        for (int y = m_first; y < m_end; ++y) {
            m_pass.run(y, m_scratch.data());
            if (!m_reports)
                continue;
            if (direct) {
                if (*direct)
                    (*direct)(y - m_first + 1);
            } else {
                {
                    std::lock_guard lock(m_mutex);
                    m_rowsDone = y - m_first + 1;
                }
                m_changed.notify_one();
            }
        }
        if (m_reports && !direct) {
            {
                std::lock_guard lock(m_mutex);
                m_finished = true;
            }
            m_changed.notify_one();
        }
    }

    const HorizontalPass& m_pass;
    int m_first, m_end;
    bool m_reports;
    std::vector<uint8_t> m_scratch;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_rowsDone = 0;
    bool m_finished = false;
};

/// Runs the horizontal pass over rows [first, end) on `threads` workers: runs
/// of (rows div threads) rows, the last taking the remainder. The calling
/// thread starts every worker, waits for each in order and frees it.
class ResampleWorkerPool {
public:
    void run(const HorizontalPass& pass, int first, int end, int threads, const std::function<void(int)>& rowsDone)
    {
        const int rows = end - first;
        if (rows <= 0)
            return;
        threads = std::clamp(threads, 1, rows);
        const int run = rows / threads;
        for (int t = 0; t < threads; ++t) {
            const int a = first + t * run;
            const int b = t == threads - 1 ? end : a + run;
            m_workers.push_back(std::make_unique<HorizontalResampleWorker>(pass, a, b, t == 0));
        }
        if (threads > 1)
            for (auto& w : m_workers)
                w->start();
        // Only the first worker reports; its rows stand for every worker's.
        const std::function<void(int)> scaled = [&](int done) {
            if (rowsDone)
                rowsDone(std::min(rows, done * threads));
        };
        for (auto& w : m_workers) {
            w->wait(scaled);
            w.reset();
        }
        m_workers.clear();
    }

private:
    std::vector<std::unique_ptr<HorizontalResampleWorker>> m_workers;
};

/// Filters 1..8: horizontal pass into work rows of w samples, then the vertical
/// pass over destination rows reading several work rows.
class TwoPass {
public:
    TwoPass(const Image& src, RowKind kind, int channels, Image& dst, OutKind out,
            ResampleFilter filter, bool rgbRules)
        : m_src(src), m_kind(kind), m_channels(channels), m_dst(dst), m_out(out), m_rgbRules(rgbRules),
          m_hTable(buildContributors(src.width(), dst.width(), filter)),
          m_vTable(buildContributors(src.height(), dst.height(), filter))
    {
        const ResampleKernels kernels = resampleKernels();
        m_vector = kHaveVectors && kernels != ResampleKernels::scalar;
        if (m_vector) {
            m_hPacked = packTable(m_hTable, channels == 3 ? 2 : 4, rgbRules);
            m_vPacked = packTable(m_vTable, 2, false);
            if (m_vPacked.maxCount > kMaxVectorTaps)
                for (PackedTap& t : m_vPacked.taps)
                    t.vector = false;
#if BRIMVALE_RESAMPLE_AVX2
            m_avx2 = kernels == ResampleKernels::best && haveAvx2();
            if (m_avx2 && channels == 3) {
                m_pairs = std::make_unique<PairTable>(pairTable(m_hPacked));
                m_hPacked.maxCount = std::max(m_hPacked.maxCount, m_pairs->maxTaps);
            }
#endif
        }
    }

    void run(int threads, Progress& progress)
    {
        const int h0 = m_src.height(), h = m_dst.height();
        const size_t bytes = size_t(m_dst.width()) * size_t(m_channels);
        const size_t stride = (bytes + 4 + 15) / 16 * 16;
        HorizontalPass pass(m_src, m_kind, m_channels, m_hTable, m_hPacked, m_pairs.get(), m_vector, m_rgbRules);

        // Work rows each destination row reads.
        std::vector<int> lo(static_cast<size_t>(h)), hi(static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            const ContributorSpan& s = m_vTable.spans[size_t(y)];
            lo[size_t(y)] = INT_MAX;
            hi[size_t(y)] = INT_MIN;
            for (int k = 0; k < s.count; ++k) {
                lo[size_t(y)] = std::min(lo[size_t(y)], m_vTable.weights[size_t(s.at + k)].pixel);
                hi[size_t(y)] = std::max(hi[size_t(y)], m_vTable.weights[size_t(s.at + k)].pixel);
            }
        }
        // A picture whose work rows exceed the budget goes in bands of
        // destination rows; rows two bands share are computed twice.
        const int64_t budgetRows = std::max<int64_t>(1, int64_t(resampleWorkBudget() / stride));

        std::vector<uint8_t> work;
        std::vector<uint8_t> outRow(stride + kRowPad, 0);
        std::vector<const uint8_t*> rowPtrs(size_t(std::max(m_vPacked.maxCount, 2)));
        int64_t hDone = 0;

        for (int y0 = 0; y0 < h;) {
            // A band of destination rows whose work rows fit the budget.
            int bandLo = INT_MAX, bandHi = INT_MIN;
            int y1 = y0;
            for (; y1 < h; ++y1) {
                if (lo[size_t(y1)] > hi[size_t(y1)])
                    continue;
                const int nlo = std::min(bandLo, lo[size_t(y1)]), nhi = std::max(bandHi, hi[size_t(y1)]);
                if (y1 > y0 && bandLo <= bandHi && int64_t(nhi) - nlo + 1 > budgetRows)
                    break;
                bandLo = nlo;
                bandHi = nhi;
            }
            if (bandLo <= bandHi) {
                const size_t rows = size_t(bandHi - bandLo + 1);
                if (work.size() < rows * stride) {
                    // Free before growing (never two bands' rows at once); a few
                    // spare rows spare the next band another reallocation.
                    work = std::vector<uint8_t>();
                    work.assign((rows + 16) * stride, 0);
                }
                pass.setTarget(work.data(), stride, bandLo);
                const int64_t before = hDone;
                ResampleWorkerPool pool;
                pool.run(pass, bandLo, bandHi + 1, threads, [&](int done) {
                    progress.rows(std::min<int64_t>(h0, before + done));
                });
                hDone = std::min<int64_t>(h0, hDone + int64_t(rows));
            }
            auto rowAt = [&](int pixel) { return work.data() + size_t(pixel - bandLo) * stride; };
            for (int y = y0; y < y1; ++y) {
                verticalRow(y, bytes, outRow.data(), rowPtrs, rowAt);
                uint8_t* d = m_dst.row(y);
                if (m_out == OutKind::grey24)
                    greyTo24(outRow.data(), m_dst.width(), d);
                else
                    std::memcpy(d, outRow.data(), bytes);
                progress.rows(h0 + y + 1);
            }
            y0 = y1;
        }
    }

private:
    template <typename RowAt>
    void verticalRow(int y, size_t bytes, uint8_t* out, std::vector<const uint8_t*>& rowPtrs, const RowAt& rowAt)
    {
        const ContributorSpan& s = m_vTable.spans[size_t(y)];
        if (s.count == 0) {
            std::memset(out, 0, bytes);   // no weights: a sum of 0 shifted
            return;
        }
#if BRIMVALE_RESAMPLE_SSE2
        if (m_vector && m_vPacked.taps[size_t(y)].vector) {
            const PackedTap& tap = m_vPacked.taps[size_t(y)];
            for (int k = 0; k < tap.count; ++k)
                rowPtrs[size_t(k)] = rowAt(tap.first + std::min(k, tap.used - 1));
#if BRIMVALE_RESAMPLE_AVX2
            if (m_avx2) {
                verticalAvx2(rowPtrs.data(), m_vPacked.weights.data() + tap.at, tap.count, bytes, out, tap.divisor);
                return;
            }
#endif
            verticalVec(rowPtrs.data(), m_vPacked.weights.data() + tap.at, tap.count, 0, bytes, out, tap.divisor);
            return;
        }
#endif
        verticalRowRef(m_vTable, size_t(y), bytes, out, rowAt);
    }

    const Image& m_src;
    RowKind m_kind;
    int m_channels;
    Image& m_dst;
    OutKind m_out;
    bool m_rgbRules;
    bool m_vector = false;
    ContributorTable m_hTable, m_vTable;
    PackedTable m_hPacked, m_vPacked;
    bool m_avx2 = false;
    std::unique_ptr<PairTable> m_pairs;
};

// ---------------------------------------------------------------- fast linear

/// Filter 9: 17-bit linear interpolation when enlarging an axis, the average of
/// the covered samples (the next run's first included) otherwise.
class FastLinear {
public:
    FastLinear(const Image& src, int channels, Image& dst)
        : m_src(src), m_dst(dst), m_ch(channels), m_w0(src.width()), m_h0(src.height()), m_w(dst.width()),
          m_h(dst.height()), m_dx(double(static_cast<long double>(m_w) / m_w0)),
          m_dy(double(static_cast<long double>(m_h) / m_h0))
    {
        m_x0.resize(size_t(m_w));
        m_xf.resize(size_t(m_w));
        m_xEnd.resize(size_t(m_w));
        for (int j = 0; j < m_w; ++j) {
            const LinearStep step = linearStep(j, m_dx, m_w0);
            const int x0 = step.at;
            m_x0[size_t(j)] = x0;
            m_xf[size_t(j)] = step.frac;
            if (m_dx > 1) {
                m_xEnd[size_t(j)] = std::min(x0 + 1, m_w0 - 1);
            } else {
                const int x1 = averageEnd(j, m_w, m_dx, 0.0000000001L);
                m_xEnd[size_t(j)] = std::clamp(x1, x0, m_w0 - 1);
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
                const int r1 = r0 + 1 >= m_h0 ? r0 : r0 + 1;
                const uint8_t* a = workRow(r0);
                const uint8_t* b = workRow(r1);
                for (size_t i = 0; i < n; ++i)
                    m_out[i] = uint8_t(a[i] + (b[i] - a[i]) * f / kFracOne);
            } else {
                // Rows have no small addend.
                const int r0 = linearStep(j, m_dy, m_h0).at;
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
            std::memcpy(m_dst.row(j), m_out.data(), n);
            progress.rows(int64_t(j + 1) * progress.total() / m_h);
        }
    }

private:
    struct CachedRow {
        int index = -1;
        std::vector<uint8_t> data;
    };

    /// Horizontal pass of source row r, kept for the next destination row.
    const uint8_t* workRow(int r)
    {
        for (CachedRow& c : m_cache)
            if (c.index == r)
                return c.data.data();
        CachedRow& c = m_cache[m_nextSlot];
        m_nextSlot ^= 1;
        c.index = r;
        std::memcpy(m_srcRow.data(), m_src.row(r), m_srcRow.size());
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

// ---------------------------------------------------------------- one-bit sources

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

// ---------------------------------------------------------------- dispatch

bool isKernelFilter(ResampleFilter f)
{
    return f >= ResampleFilter::triangle && f <= ResampleFilter::linear;
}

bool isAreaFilter(ResampleFilter f)
{
    return f == ResampleFilter::bilinear || f == ResampleFilter::bicubic;
}

bool isProjection(ResampleFilter f)
{
    return f == ResampleFilter::projectBlackOnWhite || f == ResampleFilter::projectWhiteOnBlack;
}

PixelFormat resultFormat(PixelFormat source, ResampleFilter f)
{
    if (f == ResampleFilter::none)
        return source;
    if (source == PixelFormat::bw1)
        return isProjection(f) ? PixelFormat::bw1 : PixelFormat::rgb24;
    if (isAreaFilter(f) && areaSampleSupports(source))
        return source;
    if (source == PixelFormat::grey8 && (isKernelFilter(f) || f == ResampleFilter::fastLinear))
        return PixelFormat::grey8;
    return PixelFormat::rgb24;
}

void resampleMain(const Image& source, Image& dest, ResampleFilter filter, int threads, Progress& progress)
{
    const PixelFormat format = source.pixelFormat();
    if (filter == ResampleFilter::none) {
        pointSample(source, dest, progress);
        return;
    }
    if (format == PixelFormat::bw1) {
        // One-bit paths run on one thread.
        if (isProjection(filter)) {
            project(source, dest, filter == ResampleFilter::projectWhiteOnBlack, progress);
        } else if (isKernelFilter(filter)) {
            TwoPass(source, RowKind::bits, 1, dest, OutKind::grey24, filter, false).run(1, progress);
        } else if (dest.width() < source.width() && dest.height() < source.height()) {
            oneBitCount(source, dest, progress);
        } else {
            oneBitLinear(source, dest, progress);
        }
        return;
    }
    if (isAreaFilter(filter) && areaSampleSupports(format)) {
        areaSample(source, dest, filter == ResampleFilter::bicubic,
                   [&](int rows) { progress.rows(int64_t(rows) * progress.total() / dest.height()); });
        return;
    }
    if (format == PixelFormat::grey8 && dest.pixelFormat() == PixelFormat::grey8) {
        if (filter == ResampleFilter::fastLinear)
            FastLinear(source, 1, dest).run(progress);
        else
            TwoPass(source, RowKind::samples, 1, dest, OutKind::samples, filter, false).run(1, progress);
        return;
    }
    // Everything else runs on 24-bit samples.
    const Image* rgb = &source;
    Image copy;
    if (format != PixelFormat::rgb24) {
        copy.assign(source);
        copy.removeAlpha();
        copy.setPixelFormat(PixelFormat::rgb24);
        if (copy.pixelFormat() != PixelFormat::rgb24)
            return;
        rgb = &copy;
        if (!copy.rowsStable())
            threads = 1;
    }
    if (isAreaFilter(filter))
        filter = ResampleFilter::triangle;   // no area sampling for this format
    if (filter == ResampleFilter::fastLinear)
        FastLinear(*rgb, 3, dest).run(progress);
    else if (isProjection(filter))
        project(*rgb, dest, filter == ResampleFilter::projectWhiteOnBlack, progress);
    else
        TwoPass(*rgb, RowKind::samples, 3, dest, OutKind::samples, filter, true).run(threads, progress);
}

void resampleAlpha(const Image& alpha, Image& dest, ResampleFilter filter)
{
    const ProgressFn none;
    Progress quiet(none, 1);
    if (filter == ResampleFilter::none)
        pointSample(alpha, dest, quiet);
    else if (isKernelFilter(filter))
        TwoPass(alpha, RowKind::samples, 1, dest, OutKind::samples, filter, false).run(1, quiet);
    else
        FastLinear(alpha, 1, dest).run(quiet);
}

std::string resampleCaption(int w, int h)
{
    char text[64];
    std::snprintf(text, sizeof text, "Resample %d, %d", w, h);
    return text;
}

}  // namespace

void resampleInto(const Image& source, Image& dest, int newWidth, int newHeight,
                  ResampleFilter filter, int threads, const ProgressFn& progress)
{
    if (&source == &dest) {
        Image result;
        resampleInto(source, result, newWidth, newHeight, filter, threads, progress);
        if (!result.empty())
            dest.assign(result);
        return;
    }
    if (source.empty()) {
        dest.clear();
        return;
    }
    const int w0 = source.width(), h0 = source.height();
    const std::optional<TargetSize> size = targetSize(w0, h0, newWidth, newHeight);
    if (!size || (size->width == w0 && size->height == h0)) {
        dest.assign(source);
        return;
    }
    if (filter > ResampleFilter::projectWhiteOnBlack)
        filter = ResampleFilter::none;   // unknown index: the one filter every format has
    threads = source.rowsStable() ? std::clamp(threads, 1, kMaxThreads) : 1;

    dest.memoryThreshold = source.memoryThreshold;
    dest.rowAlignment = source.rowAlignment;
    if (!dest.allocate(size->width, size->height, resultFormat(source.pixelFormat(), filter)))
        return;
    dest.greyRangeMin = source.greyRangeMin;
    dest.greyRangeMax = source.greyRangeMax;
    dest.bwMode = source.bwMode;
    dest.paletteSize = source.paletteSize;
    if (dest.pixelFormat() == PixelFormat::palette8)
        for (int i = 0; i < source.paletteCount(); ++i)
            dest.writePalette(i, source.palette()[i]);

    Progress rows(progress, int64_t(h0) + size->height);
    resampleMain(source, dest, filter, threads, rows);

    if (const Image* alpha = source.alphaIfAny()) {
        Image& destAlpha = dest.alphaChannel();
        resampleAlpha(*alpha, destAlpha, filter);
        destAlpha.setFull(alpha->full());
    }
}

void ImageOps::Resample(int newWidth, int newHeight, ResampleFilter filter)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    const std::optional<TargetSize> size = targetSize(bmp->width(), bmp->height(), newWidth, newHeight);
    if (!size || (size->width == bmp->width() && size->height == bmp->height()))
        return;
    autoUndo(resampleCaption(newWidth, newHeight));
    Image result;
    resampleInto(*bmp, result, newWidth, newHeight, filter, resampleThreads(*bmp), [this](int p) { progress(p); });
    if (result.empty())
        return;
    // The picture keeps its own store: the result moves in when it was made in
    // the same kind of store, and is copied otherwise.
    if (result.location() == bmp->location())
        bmp->moveFrom(result);
    else
        bmp->assign(result);
}

void ImageOps::resampleTo(Image& dest, int newWidth, int newHeight, ResampleFilter filter)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    resampleInto(*bmp, dest, newWidth, newHeight, filter, resampleThreads(*bmp), [this](int p) { progress(p); });
}

}  // namespace brimvale
