// Resize and colour-reduction timings on a 4000 x 3000 photo-like picture, with
// libvips and Magick++ doing the same 50% resize in the same run so the ratios
// printed at the end compare like with like (same machine, same moment, same
// pixels, every library free to use all cores).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/image.h"
#include "image/image_ops.h"

#if BRIMVALE_BENCH_VIPS
#include <vips/vips.h>
#endif
#if BRIMVALE_BENCH_MAGICK
#include <Magick++.h>
#endif

namespace brimvale {
namespace {

constexpr int kSourceWidth = 4000;
constexpr int kSourceHeight = 3000;
constexpr int kHalfWidth = kSourceWidth / 2;
constexpr int kHalfHeight = kSourceHeight / 2;
// Few iterations: each one handles 12 megapixels, and the whole run should stay
// around a minute on two cores.
constexpr benchmark::IterationCount kResizeIterations = 10;
constexpr benchmark::IterationCount kReduceIterations = 3;

uint8_t clampByte(double v)
{
    return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v);
}

// The picture every case reads: smooth gradients and a soft vignette like a sky
// or a wall, a woven texture and hard-edged blocks like foliage or buildings,
// and sensor-like noise from a fixed seed, so the run is the same every time.
struct SourcePicture {
    Image bgr;                 // PixelFormat::rgb24, ours
    std::vector<uint8_t> rgb;       // packed red, green, blue rows for the others
};

void paintSource(SourcePicture& s)
{
    if (!s.bgr.allocate(kSourceWidth, kSourceHeight, PixelFormat::rgb24)) {
        std::fprintf(stderr, "image_bench: cannot allocate the source picture\n");
        std::exit(1);
    }
    s.rgb.resize(size_t(kSourceWidth) * kSourceHeight * 3);

    std::vector<double> sinX(kSourceWidth), cosX(kSourceWidth);
    for (int x = 0; x < kSourceWidth; ++x) {
        sinX[size_t(x)] = std::sin(x * 0.09);
        cosX[size_t(x)] = std::cos(x * 0.09);
    }
    std::mt19937 rng(20240611u);
    const double cx = kSourceWidth * 0.45, cy = kSourceHeight * 0.4;
    const double maxDist2 = cx * cx + cy * cy;
    for (int y = 0; y < kSourceHeight; ++y) {
        const double sinY = std::sin(y * 0.05), cosY = std::cos(y * 0.05);
        const double fy = double(y) / kSourceHeight;
        uint8_t* d = s.bgr.row(y);
        uint8_t* r = s.rgb.data() + size_t(y) * kSourceWidth * 3;
        for (int x = 0; x < kSourceWidth; ++x, d += 3, r += 3) {
            const double fx = double(x) / kSourceWidth;
            const double dx = x - cx, dy = y - cy;
            const double vignette = 1.0 - 0.35 * (dx * dx + dy * dy) / maxDist2;
            double red = (50 + 160 * fx + 25 * std::sin(fy * 6.0)) * vignette;
            double green = (40 + 150 * fy + 30 * fx * fy) * vignette;
            double blue = (210 - 120 * fx * fy - 40 * fy) * vignette;
            // Woven texture on the lower right, blocks on the left third.
            if (x > kSourceWidth / 2 && y > kSourceHeight / 3) {
                const double t = 28 * (sinX[size_t(x)] * cosY + cosX[size_t(x)] * sinY);
                red += t;
                green += 0.8 * t;
                blue += 0.5 * t;
            }
            if (x < kSourceWidth / 3 && ((x / 97 + y / 61) & 3) == 0) {
                red *= 0.55;
                green *= 0.7;
                blue += 35;
            }
            const uint32_t n = rng();
            const double grain = double(n & 0xFF) / 255.0 * 16 - 8;
            const double tint = double((n >> 8) & 0xFF) / 255.0 * 6 - 3;
            const uint8_t rr = clampByte(red + grain + tint);
            const uint8_t gg = clampByte(green + grain);
            const uint8_t bb = clampByte(blue + grain - tint);
            d[0] = bb;
            d[1] = gg;
            d[2] = rr;
            r[0] = rr;
            r[1] = gg;
            r[2] = bb;
        }
    }
}

const SourcePicture& source()
{
    static SourcePicture s;
    if (s.bgr.empty())
        paintSource(s);
    return s;
}

// ---- ours ----------------------------------------------------------------------

void oursResample(benchmark::State& state, ResampleFilter filter)
{
    const Image& src = source().bgr;
    ImageOps proc;   // only for the thread count resample itself would use
    const int threads = proc.resampleThreads(src);
    Image dest;
    for (auto _ : state) {
        resampleInto(src, dest, kHalfWidth, kHalfHeight, filter, threads);
        benchmark::DoNotOptimize(dest.row(0));
        benchmark::ClobberMemory();
    }
    if (dest.width() != kHalfWidth || dest.height() != kHalfHeight || dest.pixelFormat() != PixelFormat::rgb24)
        state.SkipWithError("resample gave no 2000 x 1500 rgb24 picture");
    state.counters["threads"] = threads;
}

enum class Reduction { colours256, colours16, bwOrdered };

void oursReduce(benchmark::State& state, Reduction kind)
{
    const Image& src = source().bgr;
    Image work;
    ImageOps proc(&work);
    for (auto _ : state) {
        state.PauseTiming();
        work.assign(src);
        state.ResumeTiming();
        switch (kind) {
        case Reduction::colours256: proc.reduceColours(256, false); break;
        case Reduction::colours16: proc.reduceColours(16, false); break;
        case Reduction::bwOrdered: proc.toBlackWhiteOrdered(); break;
        }
        benchmark::DoNotOptimize(work.row(0));
        benchmark::ClobberMemory();
    }
    const PixelFormat expected = kind == Reduction::bwOrdered ? PixelFormat::bw1 : PixelFormat::rgb24;
    if (work.width() != kSourceWidth || work.height() != kSourceHeight || work.pixelFormat() != expected)
        state.SkipWithError("colour reduction changed the size or gave an unexpected format");
}

// ---- libvips -------------------------------------------------------------------

#if BRIMVALE_BENCH_VIPS
void vipsResize(benchmark::State& state, VipsKernel kernel)
{
    const std::vector<uint8_t>& rgb = source().rgb;
    size_t outBytes = 0;
    for (auto _ : state) {
        VipsImage* in = vips_image_new_from_memory(rgb.data(), rgb.size(), kSourceWidth, kSourceHeight,
                                                   3, VIPS_FORMAT_UCHAR);
        VipsImage* out = nullptr;
        if (!in || vips_reduce(in, &out, 2.0, 2.0, "kernel", kernel, nullptr) != 0) {
            if (in)
                g_object_unref(in);
            state.SkipWithError(vips_error_buffer());
            break;
        }
        // vips is lazy: writing to memory is what computes the pixels.
        void* pixels = vips_image_write_to_memory(out, &outBytes);
        benchmark::DoNotOptimize(pixels);
        g_free(pixels);
        g_object_unref(out);
        g_object_unref(in);
        if (!pixels) {
            state.SkipWithError(vips_error_buffer());
            break;
        }
    }
    if (!state.error_occurred() && outBytes != size_t(kHalfWidth) * kHalfHeight * 3)
        state.SkipWithError("vips gave an unexpected size");
    state.counters["threads"] = vips_concurrency_get();
}
#endif

// ---- Magick++ ------------------------------------------------------------------

#if BRIMVALE_BENCH_MAGICK
void magickResize(benchmark::State& state, MagickCore::FilterTypes filter)
{
    Magick::Image original(size_t(kSourceWidth), size_t(kSourceHeight), "RGB", Magick::CharPixel,
                           source().rgb.data());
    // Set while the image is not shared yet: on a shared image it clones the
    // 12 megapixels, and a second full copy only adds pressure on the pixel
    // cache's default memory limit.
    original.filterType(filter);
    Magick::Geometry size{size_t(kHalfWidth), size_t(kHalfHeight)};
    size.aspect(true);   // the "!" of "2000x1500!": exactly this size
    Magick::Image image;
    for (auto _ : state) {
        image = original;   // shares the pixels; resize builds a fresh image
        image.resize(size);
        benchmark::DoNotOptimize(image.getConstPixels(0, 0, 1, 1));
    }
    if (image.columns() != size_t(kHalfWidth) || image.rows() != size_t(kHalfHeight))
        state.SkipWithError("Magick++ gave an unexpected size");
    state.counters["threads"] = double(MagickCore::GetMagickResourceLimit(MagickCore::ThreadResource));
}
#endif

// ---- registration and the closing ratios ----------------------------------------

void configure(benchmark::internal::Benchmark* b, benchmark::IterationCount iterations)
{
    // Real time decides (every library runs worker threads); the CPU column is
    // the whole process's, so it shows how much of the two cores each one used.
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(iterations);
}

void registerAll()
{
    const struct { const char* name; ResampleFilter filter; } ours[] = {
        {"Lanczos3", ResampleFilter::lanczos3}, {"Mitchell", ResampleFilter::mitchell}, {"Triangle", ResampleFilter::triangle}, {"FastLinear", ResampleFilter::fastLinear},
    };
    for (const auto& f : ours)
        configure(benchmark::RegisterBenchmark((std::string("resize50/ours/") + f.name).c_str(), oursResample,
                                               f.filter),
                  kResizeIterations);
#if BRIMVALE_BENCH_VIPS
    const struct { const char* name; VipsKernel kernel; } vips[] = {
        {"Lanczos3", VIPS_KERNEL_LANCZOS3}, {"Mitchell", VIPS_KERNEL_MITCHELL}, {"Triangle", VIPS_KERNEL_LINEAR},
    };
    for (const auto& k : vips)
        configure(benchmark::RegisterBenchmark((std::string("resize50/vips/") + k.name).c_str(), vipsResize,
                                               k.kernel),
                  kResizeIterations);
#endif
#if BRIMVALE_BENCH_MAGICK
    const struct { const char* name; MagickCore::FilterTypes filter; } magick[] = {
        {"Lanczos3", MagickCore::LanczosFilter}, {"Mitchell", MagickCore::MitchellFilter},
        {"Triangle", MagickCore::TriangleFilter},
    };
    for (const auto& m : magick)
        configure(benchmark::RegisterBenchmark((std::string("resize50/magick/") + m.name).c_str(), magickResize,
                                               m.filter),
                  kResizeIterations);
#endif
    configure(benchmark::RegisterBenchmark("reduce/ours/reduceColours256", oursReduce, Reduction::colours256),
              kReduceIterations);
    configure(benchmark::RegisterBenchmark("reduce/ours/reduceColours16", oursReduce, Reduction::colours16),
              kReduceIterations);
    configure(benchmark::RegisterBenchmark("reduce/ours/toBlackWhiteOrdered", oursReduce, Reduction::bwOrdered),
              kReduceIterations);
}

// Console output as usual, keeping each case's real and CPU time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const double toMillis = benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond)
                / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m_times[run.run_name.function_name] = {run.GetAdjustedRealTime() * toMillis,
                                                   run.GetAdjustedCPUTime() * toMillis};
        }
    }

    void printRatios() const
    {
        std::printf("\n50%% resize, theirs / ours (above 1: ours is faster)\n"
                    "  library filter      real time theirs / ours     ratio    CPU time theirs / ours     ratio\n");
        bool any = false;
        for (const char* library : {"magick", "vips"})
            for (const char* filter : {"Lanczos3", "Mitchell", "Triangle"}) {
                const auto theirs = m_times.find(std::string("resize50/") + library + "/" + filter);
                const auto ours = m_times.find(std::string("resize50/ours/") + filter);
                if (theirs == m_times.end() || ours == m_times.end() || ours->second.real <= 0
                    || ours->second.cpu <= 0)
                    continue;
                const Times& t = theirs->second;
                const Times& o = ours->second;
                std::printf("  %-7s %-8s %9.1f ms / %7.1f ms %8.2f  %9.1f ms / %7.1f ms %8.2f\n", library, filter,
                            t.real, o.real, t.real / o.real, t.cpu, o.cpu, t.cpu / o.cpu);
                any = true;
            }
        if (!any)
            std::printf("  none: a comparison library or our result is missing\n");
        std::fflush(stdout);
    }

private:
    struct Times { double real = 0, cpu = 0; };
    std::map<std::string, Times> m_times;
};

}  // namespace
}  // namespace brimvale

int main(int argc, char** argv)
{
#if BRIMVALE_BENCH_VIPS
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "image_bench: libvips failed to start: %s\n", vips_error_buffer());
        return 1;
    }
    // The operation cache would hand back the previous iteration's result.
    vips_cache_set_max(0);
#endif
#if BRIMVALE_BENCH_MAGICK
    Magick::InitializeMagick(argv[0]);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    brimvale::source();   // built once, before any timing
    brimvale::registerAll();
    brimvale::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
#if BRIMVALE_BENCH_VIPS
    vips_shutdown();
#endif
    return 0;
}
