// TIFF coding timings on a 4000 x 3000 RGB picture: our writer and reader with
// LZW (predictor 2) and deflate against libtiff's command-line tools doing the
// same work on the same files in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "formats/codec_params.h"
#include "formats/registry.h"
#include "formats/tiff/tiff.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr benchmark::IterationCount kIterations = 5;

fs::path workDir()
{
    static const fs::path dir = [] {
        const char* env = std::getenv("TIFF_BENCH_WORK");
        fs::path p = env ? fs::path(env) : fs::temp_directory_path() / ("brimvale-tiff-bench-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

std::string quoted(const fs::path& p)
{
    std::string s(1, '\'');
    s += p.string();
    s += '\'';
    return s;
}

/// Gradients, a vignette, a woven texture and fixed-seed noise: compresses
/// like a photograph, neither flat nor random.
Image& source()
{
    static Image bmp;
    if (!bmp.empty())
        return bmp;
    if (!bmp.allocate(kWidth, kHeight, PixelFormat::rgb24)) {
        std::fprintf(stderr, "tiff_bench: cannot allocate the source picture\n");
        std::exit(1);
    }
    std::mt19937 rng(20240611u);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* d = bmp.row(y);
        const double fy = double(y) / kHeight;
        for (int x = 0; x < kWidth; ++x, d += 3) {
            const double fx = double(x) / kWidth;
            const double weave = 12 * std::sin(x * 0.09) * std::cos(y * 0.05);
            const int noise = int(rng() % 7) - 3;
            d[2] = uint8_t(std::clamp(50 + 160 * fx + weave + noise, 0.0, 255.0));
            d[1] = uint8_t(std::clamp(40 + 150 * fy - weave + noise, 0.0, 255.0));
            d[0] = uint8_t(std::clamp(210 - 120 * fx * fy + noise, 0.0, 255.0));
        }
    }
    return bmp;
}

/// Compression code of CodecParams by case name.
int codeOf(const std::string& coding) { return coding == "lzw" ? 5 : coding == "deflate" ? 9 : 0; }

bool writeFile(const fs::path& file, int compression)
{
    CodecParams params;
    params.tiffCompression = uint8_t(compression);
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    FileOutStream out(file.string());
    writeTiffStream(out, source(), params, progress);
    return out.close() && !aborting;
}

/// The files every case reads: uncompressed (libtiff's input for writing), LZW and deflate, all ours.
void prepareFiles()
{
    for (const char* coding : {"none", "lzw", "deflate"})
        if (!writeFile(workDir() / (std::string(coding) + ".tif"), codeOf(coding))) {
            std::fprintf(stderr, "tiff_bench: cannot write %s\n", (workDir() / coding).c_str());
            std::exit(1);
        }
}

void oursWrite(benchmark::State& state, std::string coding)
{
    const fs::path file = workDir() / ("ours-" + coding + ".tif");
    for (auto _ : state)
        if (!writeFile(file, codeOf(coding)))
            state.SkipWithError("write failed");
    state.counters["MB"] = double(fs::file_size(file)) / 1e6;
}

void oursRead(benchmark::State& state, std::string coding)
{
    const CodecReadFn reader = builtinReader(FileType::tiff);
    if (!reader) {
        state.SkipWithError("this build has no TIFF reader");
        return;
    }
    const fs::path file = workDir() / (coding + ".tif");
    for (auto _ : state) {
        Image bmp;
        CodecParams params;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        FileInStream in(file.string());
        reader(in, bmp, params, false, progress);
        if (aborting || bmp.width() != kWidth)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bmp.row(0));
    }
}

double childCpuMillis()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

/// Runs `command` once per iteration; its CPU time (user and system) goes to the counter "cpu_ms".
void runCommand(benchmark::State& state, const std::string& command)
{
    const double before = childCpuMillis();
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError(("failed: " + command).c_str());
    state.counters["cpu_ms"] = (childCpuMillis() - before) / double(state.iterations());
}

/// libtiff encodes: tiffcp from the uncompressed file (its reading is a plain copy).
void libtiffWrite(benchmark::State& state, std::string coding)
{
    const std::string option = coding == "lzw" ? "lzw:2" : "zip";   // the same predictor choice as ours
    const fs::path out = workDir() / ("libtiff-" + coding + ".tif");
    runCommand(state, "/usr/bin/tiffcp -c " + option + " " + quoted(workDir() / "none.tif") + " " + quoted(out));
    state.counters["MB"] = double(fs::file_size(out)) / 1e6;
}

/// libtiff decodes every strip of our file (tiffinfo -D reads the data and prints nothing of it).
void libtiffRead(benchmark::State& state, std::string coding)
{
    runCommand(state, "/usr/bin/tiffinfo -D " + quoted(workDir() / (coding + ".tif")) + " >/dev/null");
}

void configure(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
}

void registerAll()
{
    // Row assembly and file output alone: what the coders' times include besides coding.
    configure(benchmark::RegisterBenchmark("write/none/ours", oursWrite, std::string("none")));
    for (const std::string coding : {"lzw", "deflate"}) {
        configure(benchmark::RegisterBenchmark(("write/" + coding + "/ours").c_str(), oursWrite, coding));
        configure(benchmark::RegisterBenchmark(("write/" + coding + "/libtiff").c_str(), libtiffWrite, coding));
        configure(benchmark::RegisterBenchmark(("read/" + coding + "/ours").c_str(), oursRead, coding));
        configure(benchmark::RegisterBenchmark(("read/" + coding + "/libtiff").c_str(), libtiffRead, coding));
    }
}

// Console output as usual, keeping each case's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const double toMillis = benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit);
            Times& t = m_times[run.run_name.function_name];
            t.real = run.GetAdjustedRealTime() * toMillis;
            // A tool's CPU time is its child process's; ours is this thread's.
            const auto child = run.counters.find("cpu_ms");
            t.cpu = child != run.counters.end() ? double(child->second) : run.GetAdjustedCPUTime() * toMillis;
        }
    }

    void printRatios() const
    {
        std::printf("\nours / libtiff (below 1: ours is faster; the goal is at most 1.5)\n"
                    "               real time ours / libtiff    ratio     CPU time ours / libtiff    ratio\n");
        for (const char* op : {"write", "read"})
            for (const char* coding : {"lzw", "deflate"}) {
                const std::string key = std::string(op) + "/" + coding + "/";
                const auto ours = m_times.find(key + "ours");
                const auto theirs = m_times.find(key + "libtiff");
                if (ours == m_times.end() || theirs == m_times.end() || theirs->second.real <= 0 ||
                    theirs->second.cpu <= 0) {
                    std::printf("  %-5s %-7s  missing\n", op, coding);
                    continue;
                }
                const Times& o = ours->second;
                const Times& t = theirs->second;
                std::printf("  %-5s %-7s %8.1f ms / %8.1f ms %6.2f  %8.1f ms / %8.1f ms %6.2f\n", op, coding, o.real,
                            t.real, o.real / t.real, o.cpu, t.cpu, o.cpu / t.cpu);
            }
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    brimvale::prepareFiles();   // source painted and files written before any timing
    brimvale::registerAll();
    brimvale::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    if (!std::getenv("TIFF_BENCH_WORK")) {
        std::error_code ec;
        std::filesystem::remove_all(brimvale::workDir(), ec);
    }
    return 0;
}
