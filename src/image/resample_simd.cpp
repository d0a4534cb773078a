// x86 vector kernels of the two-pass scheme: 128-bit ones wherever SSE2 is
// there, 256-bit ones picked at run time. Each matches the scalar kernels of
// resample_kernels.cpp bit for bit and falls back to them per pixel where the
// float epilogue would not be exact.
#include "image/resample_internal.h"

#if BRIMVALE_RESAMPLE_SSE2
#include <emmintrin.h>
#if BRIMVALE_RESAMPLE_AVX2
#include <immintrin.h>
#endif

namespace brimvale::resampling {

namespace {

// Reads 4 bytes through memcpy, so the pointer needs no alignment and the load breaks no aliasing
// rule.
inline int32_t load32(const void* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Two neighbouring 3-byte pixels as 16-bit lanes b0 b1 g0 g1 r0 r1 x x.
inline __m128i pixelPair(const uint8_t* p, __m128i zero)
{
    // Loads 4 bytes at p and 4 at p + 3, so it reads p to p + 6: one byte past the second pixel,
    // which the row padding has to cover.
    const __m128i a = _mm_cvtsi32_si128(load32(p));
    const __m128i b = _mm_cvtsi32_si128(load32(p + 3));
    // Interleaving the two loads byte by byte and then widening with zero gives 16-bit lanes in
    // pairs. madd with a repeated weight pair (w0, w1) then yields b0*w0 + b1*w1, the same for g
    // and r, and a fourth, junk sum.
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);
}

/// Truncated, clamped quotients of four sums by one divisor.
inline __m128i divideClamp(__m128i sums, __m128 divisor)
{
    // Clamping to [0, 255] before the truncating conversion turns a negative overshoot into 0 and
    // caps a large one. For example, a sum of 38000 over a divisor of 128 is 296.875, stored as
    // 255.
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
    // The source pointer starts at the tap run's first pixel, 3 bytes per pixel.
    const uint8_t* s = src + 3 * size_t(tap.first);
    const int16_t* w = p.weights.data() + tap.at;
    __m128i acc0 = zero, acc1 = zero;
    int k = 0;
    // Each step takes 4 taps, two pixel pairs with weights k, k+1 and k+2, k+3, into two
    // accumulators. The second pair reads up to s + 12, one byte past the 12 consumed.
    for (; k + 4 <= tap.count; k += 4, s += 12) {
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(pixelPair(s, zero), _mm_set1_epi32(load32(w + k))));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(pixelPair(s + 6, zero), _mm_set1_epi32(load32(w + k + 2))));
    }
    // At most one pair of taps is left, because this loop leaves fewer than 4 and the packed runs
    // here are padded to pairs.
    if (k < tap.count)
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(pixelPair(s, zero), _mm_set1_epi32(load32(w + k))));
    // Lane 3 carries the junk sum of the fourth bytes; it is divided too and lands in the fourth
    // output byte.
    __m128i v = divideClamp(_mm_add_epi32(acc0, acc1), _mm_set1_ps(tap.divisor));
    // The values are already in 0..255, so both saturating packs keep them. The low 4 bytes are b,
    // g, r, junk.
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    const int32_t px = _mm_cvtsi128_si32(v);
    std::memcpy(dst + 3 * i, &px, 4);
}

}  // namespace

void horizontal24Vec(const ContributorTable& t, const PackedTable& p, const uint8_t* src, uint8_t* dst)
{
    // Ascending order matters: each pixel's junk 4th byte is overwritten by the next pixel's
    // store.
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
        // Each step widens 4 source bytes and multiplies them by 4 weights. Because loadl_epi64
        // zeroes the upper half, only lanes 0 and 1 gather sums.
        for (int k = 0; k < tap.count; k += 4) {
            const __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(load32(s + k)), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(x, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k))));
        }
        // The two pair sums, lanes 0 and 1, make the full weighted sum.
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
    // With room for 64 pairs, count must not exceed 128.
    __m128i pairs[64];
    const int pairCount = count / 2;
    for (int k = 0; k < pairCount; ++k)
        pairs[k] = _mm_set1_epi32(load32(w + 2 * k));
    // Stores go in whole 16-byte blocks, so out and the rows must have room up to the next
    // multiple of 16 past bytes.
    for (size_t x = from; x < bytes; x += 16) {
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int k = 0; k < pairCount; ++k) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + x));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + x));
            // Interleaving rows 2k and 2k+1 byte by byte, then widening, gives per byte the lane
            // pair (r0[x], r1[x]). madd turns that into r0[x]*w0 + r1[x]*w1, and a0..a3 cover
            // bytes 0-3, 4-7, 8-11 and 12-15.
            const __m128i lo = _mm_unpacklo_epi8(r0, r1);
            const __m128i hi = _mm_unpackhi_epi8(r0, r1);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pairs[k]));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pairs[k]));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pairs[k]));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pairs[k]));
        }
        // Packing a0 with a1 and a2 with a3 puts the 16 bytes back in source order.
        const __m128i lo = _mm_packs_epi32(divideClamp(a0, div), divideClamp(a1, div));
        const __m128i hi = _mm_packs_epi32(divideClamp(a2, div), divideClamp(a3, div));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
}

#if BRIMVALE_RESAMPLE_AVX2
namespace {

// The 8-lane form of divideClamp, with the same clamp and truncation.
__attribute__((target("avx2"))) inline __m256i divideClamp256(__m256i sums, __m256 divisor)
{
    const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(sums), divisor);
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

}  // namespace

// Makes two destination pixels per iteration, pair q giving pixels 2q and 2q+1, one per 128-bit
// lane.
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
        // A pair that cannot go through the vector path falls back to the 128-bit kernel, which
        // may in turn fall back to the reference per pixel.
        if (!pr.vector) {
            horizontal24Pixel(t, p, 2 * q, src, dst);
            horizontal24Pixel(t, p, 2 * q + 1, src, dst);
            continue;
        }
        const uint8_t* a = src + 3 * size_t(pr.firstA);
        const uint8_t* b = src + 3 * size_t(pr.firstB);
        const int16_t* w = pt.weights.data() + pr.at;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        // A group is 4 taps per pixel: 12 source bytes and 32 weights, 16 per shuffle. The 16-byte
        // loads read 4 bytes past the group.
        for (int g = 0; g < pr.groups; ++g, a += 12, b += 12, w += 32) {
            const __m256i px = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_shuffle_epi8(px, take01),
                                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_shuffle_epi8(px, take23),
                                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))));
        }
        // Each pair owns 8 divisors, one per 32-bit lane across both halves.
        __m256i v = divideClamp256(_mm256_add_epi32(acc0, acc1), _mm256_loadu_ps(pt.divisors.data() + 8 * q));
        v = _mm256_packus_epi16(_mm256_packs_epi32(v, v), _mm256_setzero_si256());
        const int32_t pa = _mm_cvtsi128_si32(_mm256_castsi256_si128(v));
        const int32_t pb = _mm_cvtsi128_si32(_mm256_extracti128_si256(v, 1));
        // Pixel B is stored after A, so B's store overwrites A's junk 4th byte.
        std::memcpy(dst + 6 * q, &pa, 4);
        std::memcpy(dst + 6 * q + 3, &pb, 4);
    }
    _mm256_zeroupper();   // legacy SSE code follows; a dirty upper half slows it down
    // An odd width leaves the last pixel outside any pair.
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
    // For example, with bytes = 70: end = 80, the loop covers 0..63, and verticalVec then does one
    // 16-byte block from 64 to 80.
    const size_t end = (bytes + 15) / 16 * 16;
    size_t x = 0;
    for (; x + 32 <= end; x += 32) {
        __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int k = 0; k < pairCount; ++k) {
            // The weight broadcast is rebuilt for every 32-byte block.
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
    // Fewer than 32 bytes remain here, handled with 16-byte blocks.
    if (x < bytes)
        verticalVec(rows, w, count, x, bytes, out, divisor);
}

bool haveAvx2()
{
    // The static local is set once, on the first call, and later calls reuse it.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace brimvale::resampling

#endif
