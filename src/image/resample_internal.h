#pragma once
// Declarations the resampling files share: progress, row helpers, the packed
// tables of the vector kernels, the scalar and vector row kernels, and the
// resampling paths the dispatch in resample.cpp picks from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "image/image_ops.h"
#include "image/resample_filters.h"
#include "image/row_sink.h"

#if defined(__SSE2__)
#define BRIMVALE_RESAMPLE_SSE2 1
#if defined(__GNUC__) && defined(__x86_64__)
#define BRIMVALE_RESAMPLE_AVX2 1   // 256-bit kernels, chosen at run time
#endif
#endif

namespace brimvale::resampling {

constexpr int kFracBits = 17;               // fixed-point fractions of fast linear
constexpr int kFracOne = 1 << kFracBits;

/// Position j / d of the fast linear algorithm and its 17-bit fraction. Only
/// the ratio d is a double; the quotient stays extended, so 4 / 0.8 (0.8 held a
/// hair above 0.8) lies just below 5 and truncates to 4.
struct LinearStep {
    int at;
    int32_t frac;
};
LinearStep linearStep(int j, double d, int srcSize);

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

// ---------------------------------------------------------------- row helpers

/// PixelFormat::bw1 row to one byte per pixel: `one` for set (white) bits, 0 for clear.
inline void expandBits(const uint8_t* bits, int width, uint8_t* out, uint8_t one)
{
    for (int x = 0; x < width; ++x)
        out[x] = ((bits[x >> 3] >> (7 - (x & 7))) & 1) ? one : 0;
}

inline void packBits(const uint8_t* units, int width, uint8_t* bits)
{
    std::memset(bits, 0, size_t(width + 7) / 8);
    for (int x = 0; x < width; ++x)
        if (units[x])
            bits[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

inline void greyTo24(const uint8_t* grey, int width, uint8_t* out)
{
    for (int x = 0; x < width; ++x, out += 3)
        out[0] = out[1] = out[2] = grey[x];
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
PackedTable packTable(const ContributorTable& t, int pad, bool zeroSumIs256);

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

PairTable pairTable(const PackedTable& p);

// ---------------------------------------------------------------- scalar kernels (reference)

/// Work rows of one band of the two-pass scheme: row `pixel` of the source
/// height sits at data + (pixel - first) * stride.
struct WorkRows {
    const uint8_t* data = nullptr;
    size_t stride = 0;
    int first = 0;
    const uint8_t* operator()(int pixel) const { return data + size_t(pixel - first) * stride; }
};

/// Destination pixel `i` of a row from the contributor list, `ch` interleaved channels.
void horizontalPixelRef(const ContributorTable& t, size_t i, const uint8_t* src, uint8_t* dst, int ch,
                        bool zeroSumIs256);
/// Destination row `y` of the vertical pass from the work rows.
void verticalRowRef(const ContributorTable& t, size_t y, size_t bytes, uint8_t* out, const WorkRows& rowAt);

inline uint8_t finishFloat(int32_t sum, float divisor)
{
    const float q = float(sum) / divisor;
    return uint8_t(q <= 0 ? 0 : (q >= 255 ? 255 : int(q)));
}

// ---------------------------------------------------------------- vector kernels

#if BRIMVALE_RESAMPLE_SSE2
void horizontal24Vec(const ContributorTable& t, const PackedTable& p, const uint8_t* src, uint8_t* dst);
/// One-channel horizontal pass of one row (taps padded to multiples of 4).
void horizontal8Vec(const ContributorTable& t, const PackedTable& p, const uint8_t* src, uint8_t* dst);
/// Weighted sum of `count` work rows (an even number) over `bytes` bytes,
/// 16 at a time; reads and writes up to the next multiple of 16.
void verticalVec(const uint8_t* const* rows, const int16_t* w, int count, size_t from, size_t bytes,
                 uint8_t* out, float divisor);
constexpr int kMaxVectorTaps = 128;   // the weight pairs verticalVec holds
constexpr bool kHaveVectors = true;

#if BRIMVALE_RESAMPLE_AVX2
void horizontal24Avx2(const ContributorTable& t, const PackedTable& p, const PairTable& pt, const uint8_t* src,
                      uint8_t* dst);
/// verticalVec on 32 bytes at a time.
void verticalAvx2(const uint8_t* const* rows, const int16_t* w, int count, size_t bytes, uint8_t* out,
                  float divisor);
bool haveAvx2();
#endif
#else
constexpr int kMaxVectorTaps = 0;
constexpr bool kHaveVectors = false;
#endif

// ---------------------------------------------------------------- paths

enum class RowKind { samples, bits };   // source rows: bytes, or PixelFormat::bw1 read as 0 / 255
enum class OutKind { samples, grey24 }; // destination rows: bytes, or grey to three channels

/// Filter none: every destination pixel copies the source pixel its position
/// falls on; any pixel format.
void pointSample(const Image& src, Image& dst, Progress& progress);

/// Filters 1..8: horizontal pass into work rows (on `threads` workers), then
/// the vertical pass.
void twoPass(const Image& src, RowKind kind, int channels, Image& dst, OutKind out, ResampleFilter filter,
             bool rgbRules, int threads, Progress& progress);

/// The two passes on 8-bit `channels` samples (PixelFormat::rgb24 rules for
/// three) fed one source row at a time, top row first, on the calling thread;
/// `dst` is allocated with the new size. begin() is not called.
std::unique_ptr<RowSink> streamedTwoPass(int srcWidth, int srcHeight, int channels, Image& dst, ResampleFilter filter,
                                         bool rgbRules);

/// The block size, along one axis, that brings an extreme shrink back within
/// the filters' reach; 1 when the filters manage alone.
int blockFactor(int srcSize, int dstSize);
/// Averages `fx` x `fy` blocks of `src` (rows of `channels` bytes, or bits)
/// into `blocks`, PixelFormat::rgb24 for three channels and grey8 for one; the
/// blocks on the right and bottom edges average what they hold.
bool blockAverage(const Image& src, RowKind kind, int channels, int fx, int fy, Image& blocks,
                  const std::function<void(int rowsDone)>& rowDone);

/// Filter 9 on `channels` (1 or 3) byte samples.
void fastLinear(const Image& src, int channels, Image& dst, Progress& progress);

/// Filters 9..11 from a PixelFormat::bw1 source unless both axes shrink.
void oneBitLinear(const Image& src, Image& dst, Progress& progress);
/// Filters 9..11 from a PixelFormat::bw1 source when both axes shrink.
void oneBitCount(const Image& src, Image& dst, Progress& progress);
/// Filters 12 and 13: darkest or lightest sample of each footprint.
void project(const Image& src, Image& dst, bool whiteDominant, Progress& progress);

}  // namespace brimvale::resampling
