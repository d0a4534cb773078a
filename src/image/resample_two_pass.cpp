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
    HorizontalPass(const Image* src, int width, RowKind kind, int channels, const ContributorTable& table,
                   const PackedTable& packed, const PairTable* pairs, bool vector, bool rgbRules)
        : m_src(src), m_width(width), m_kind(kind), m_channels(channels), m_table(table), m_packed(packed), m_pairs(pairs),
          m_vector(vector), m_rgbRules(rgbRules)
    {
    }

    /// Room for the vector kernels' loads past the row: up to the longest tap
    /// run from the last pixel, plus a 16-byte load.
    size_t scratchSize() const
    {
        return (size_t(m_width) + size_t(m_packed.maxCount) + 4) * size_t(m_channels) + kRowPad;
    }

    void setTarget(uint8_t* work, size_t stride, int firstRow)
    {
        m_work = work;
        m_stride = stride;
        m_firstRow = firstRow;
    }

    void run(int y, uint8_t* scratch) const
    {
        filter(m_src->row(y), scratch, m_work + size_t(y - m_firstRow) * m_stride);
    }

    /// One source row `s` into the work row `out`.
    void filter(const uint8_t* s, uint8_t* scratch, uint8_t* out) const
    {
        if (m_kind == RowKind::bits)
            expandBits(s, m_width, scratch, 255);
        else
            std::memcpy(scratch, s, size_t(m_width) * size_t(m_channels));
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
    const Image* m_src;   // null when the rows are handed in
    int m_width;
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
    TwoPass(const Image& src, RowKind kind, int channels, Image& dst, OutKind out, ResampleFilter filter,
            bool rgbRules)
        : TwoPass(&src, src.width(), src.height(), kind, channels, dst, out, filter, rgbRules)
    {
    }
    /// Without a source picture: its rows are handed to the horizontal pass.
    TwoPass(const Image* src, int srcWidth, int srcHeight, RowKind kind, int channels, Image& dst, OutKind out,
            ResampleFilter filter, bool rgbRules)
        : m_src(src), m_srcWidth(srcWidth), m_srcHeight(srcHeight), m_kind(kind), m_channels(channels), m_dst(dst),
          m_out(out), m_rgbRules(rgbRules), m_hTable(buildContributors(srcWidth, dst.width(), filter)),
          m_vTable(buildContributors(srcHeight, dst.height(), filter))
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
        const int h0 = m_srcHeight, h = m_dst.height();
        const size_t bytes = size_t(m_dst.width()) * size_t(m_channels);
        const size_t stride = (bytes + 4 + 15) / 16 * 16;
        HorizontalPass pass = horizontalPass();

        std::vector<int> lo, hi;
        workRowSpans(lo, hi);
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
                emitRow(y, bytes, outRow.data(), rowPtrs, rowAt);
                progress.rows(h0 + y + 1);
            }
            y0 = y1;
        }
    }

    /// Work rows each destination row reads: lo > hi when it reads none.
    void workRowSpans(std::vector<int>& lo, std::vector<int>& hi) const
    {
        const int h = m_dst.height();
        lo.assign(size_t(h), INT_MAX);
        hi.assign(size_t(h), INT_MIN);
        for (int y = 0; y < h; ++y) {
            const ContributorSpan& s = m_vTable.spans[size_t(y)];
            for (int k = 0; k < s.count; ++k) {
                lo[size_t(y)] = std::min(lo[size_t(y)], m_vTable.weights[size_t(s.at + k)].pixel);
                hi[size_t(y)] = std::max(hi[size_t(y)], m_vTable.weights[size_t(s.at + k)].pixel);
            }
        }
    }

    HorizontalPass horizontalPass() const
    {
        return HorizontalPass(m_src, m_srcWidth, m_kind, m_channels, m_hTable, m_hPacked, m_pairs.get(), m_vector,
                              m_rgbRules);
    }

    /// Destination row `y` from the work rows, into the picture.
    void emitRow(int y, size_t bytes, uint8_t* outRow, std::vector<const uint8_t*>& rowPtrs, const WorkRows& rowAt)
    {
        verticalRow(y, bytes, outRow, rowPtrs, rowAt);
        uint8_t* d = m_dst.row(y);
        if (m_out == OutKind::grey24)
            greyTo24(outRow, m_dst.width(), d);
        else
            std::memcpy(d, outRow, bytes);
    }

    int destHeight() const { return m_dst.height(); }
    int destRowBytes() const { return m_dst.width() * m_channels; }
    int maxVerticalTaps() const { return std::max(m_vPacked.maxCount, 2); }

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

    const Image* m_src;
    int m_srcWidth, m_srcHeight;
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

/// The two passes fed one source row at a time, in order: each row is
/// filtered horizontally into a short window of work rows as it arrives, and
/// every destination row whose work rows are all there is made at once.
class StreamedTwoPass final : public RowSink {
public:
    StreamedTwoPass(int srcWidth, int srcHeight, int channels, Image& dst, ResampleFilter filter, bool rgbRules)
        : m_pass(nullptr, srcWidth, srcHeight, RowKind::samples, channels, dst, OutKind::samples, filter, rgbRules),
          m_horizontal(m_pass.horizontalPass())
    {
        m_pass.workRowSpans(m_lo, m_hi);
        const int h = m_pass.destHeight();
        // The lowest work row any destination row from here on reads.
        m_keepFrom.assign(size_t(h) + 1, INT_MAX);
        int widest = 1;
        for (int y = h - 1; y >= 0; --y) {
            m_keepFrom[size_t(y)] = std::min(m_keepFrom[size_t(y) + 1], m_lo[size_t(y)]);
            if (m_lo[size_t(y)] <= m_hi[size_t(y)])
                widest = std::max(widest, m_hi[size_t(y)] - m_lo[size_t(y)] + 1);
        }
        m_bytes = size_t(m_pass.destRowBytes());
        m_stride = (m_bytes + 4 + 15) / 16 * 16;
        m_capacity = widest + 64;   // a shift of the window every 64 rows or so
        m_window.assign(size_t(m_capacity) * m_stride, 0);
        m_scratch.assign(m_horizontal.scratchSize(), 0);
        m_outRow.assign(m_stride + kRowPad, 0);
        m_rowPtrs.resize(size_t(m_pass.maxVerticalTaps()));
    }

    bool begin(int, int, PixelFormat) override { return true; }

    void row(int y, const uint8_t* pixels) override
    {
        const int h = m_pass.destHeight();
        if (m_next >= h || y < m_keepFrom[size_t(m_next)]) {
            emitReady(y);
            return;
        }
        if (y - m_first >= m_capacity) {
            // Drop the rows no later destination row reads.
            const int keep = std::min(m_keepFrom[size_t(m_next)], y);
            const int kept = std::max(0, m_filled - (keep - m_first));
            if (keep > m_first && kept > 0)
                std::memmove(m_window.data(), m_window.data() + size_t(keep - m_first) * m_stride,
                             size_t(kept) * m_stride);
            m_filled = kept;
            m_first = keep;
            if (y - m_first >= m_capacity) {
                m_capacity = y - m_first + 64;
                m_window.resize(size_t(m_capacity) * m_stride, 0);
            }
        }
        m_horizontal.filter(pixels, m_scratch.data(), m_window.data() + size_t(y - m_first) * m_stride);
        m_filled = std::max(m_filled, y - m_first + 1);
        emitReady(y);
    }

private:
    void emitReady(int y)
    {
        const int h = m_pass.destHeight();
        const WorkRows rowAt{m_window.data(), m_stride, m_first};
        while (m_next < h && (m_lo[size_t(m_next)] > m_hi[size_t(m_next)] || m_hi[size_t(m_next)] <= y)) {
            m_pass.emitRow(m_next, m_bytes, m_outRow.data(), m_rowPtrs, rowAt);
            ++m_next;
        }
    }

    TwoPass m_pass;
    HorizontalPass m_horizontal;
    std::vector<int> m_lo, m_hi, m_keepFrom;
    std::vector<uint8_t> m_window, m_scratch, m_outRow;
    std::vector<const uint8_t*> m_rowPtrs;
    size_t m_bytes = 0, m_stride = 0;
    int m_capacity = 0;
    int m_first = 0;    // source row of the window's first work row
    int m_filled = 0;   // work rows held from m_first
    int m_next = 0;     // next destination row
};

}  // namespace

std::unique_ptr<RowSink> streamedTwoPass(int srcWidth, int srcHeight, int channels, Image& dst, ResampleFilter filter,
                                         bool rgbRules)
{
    return std::make_unique<StreamedTwoPass>(srcWidth, srcHeight, channels, dst, filter, rgbRules);
}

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
