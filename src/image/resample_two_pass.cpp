// The two-pass scheme of filters 1..8: the horizontal pass of every source row
// into work rows (24-bit pictures on worker threads), then the vertical pass
// over destination rows, in bands when the work rows exceed the budget.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "image/resample_internal.h"

namespace brimvale::resampling {

namespace {

constexpr size_t kRowPad = 32;              // slack after scratch rows for 4- and 16-byte loads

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
            const WorkRows rowAt{work.data(), stride, bandLo};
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
    void verticalRow(int y, size_t bytes, uint8_t* out, std::vector<const uint8_t*>& rowPtrs, const WorkRows& rowAt)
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

}  // namespace

void twoPass(const Image& src, RowKind kind, int channels, Image& dst, OutKind out, ResampleFilter filter,
             bool rgbRules, int threads, Progress& progress)
{
    const int fx = blockFactor(src.width(), dst.width());
    const int fy = blockFactor(src.height(), dst.height());
    if (fx == 1 && fy == 1) {
        TwoPass(src, kind, channels, dst, out, filter, rgbRules).run(threads, progress);
        return;
    }
    // The averaging takes the first half of the progress, the filter the rest.
    const int64_t total = progress.total();
    const int h = src.height();
    Image blocks;
    if (!blockAverage(src, kind, channels, fx, fy, blocks,
                      [&](int rows) { progress.rows(int64_t(rows) * (total / 2) / h); }))
        return;
    const ProgressFn second = [&](int percent) { progress.rows(total / 2 + (total - total / 2) * percent / 100); };
    Progress rest(second, int64_t(blocks.height()) + dst.height());
    TwoPass(blocks, RowKind::samples, channels, dst, out, filter, rgbRules).run(threads, rest);
}

}  // namespace brimvale::resampling
