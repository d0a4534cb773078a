// The source list with a large folder: adding 20,000 pictures (header reads,
// the duplicate test), adding them again (all duplicates), sorting by name and
// by size text, and removing the checked half.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/image_file.h"
#include "image/image.h"
#include "sourcelist/source_list.h"

namespace {

using namespace brimvale;
namespace fs = std::filesystem;

constexpr int kFiles = 20000;

// Small BMP and PNG files of a few sizes, made once per run.
const std::vector<std::string>& corpus()
{
    static const std::vector<std::string> files = [] {
        // The process id in the folder name keeps concurrent runs from sharing files.
        const fs::path dir = fs::temp_directory_path() / ("brimvale-list-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::vector<std::string> paths;
        for (int i = 0; i < kFiles; ++i) {
            // Sizes cycle through widths 8 to 30 and heights 6 to 22.
            Image image(8 + i % 23, 6 + i % 17, PixelFormat::rgb24);
            ImageFile file;
            file.attachBitmap(&image);
            char name[32];
            // Five digits cover indices up to 19999. Even indices become BMP files and odd indices
            // become PNG files.
            std::snprintf(name, sizeof name, "p%05d.%s", i, i % 2 ? "png" : "bmp");
            paths.push_back((dir / name).string());
            file.saveImage(paths.back());
        }
        return paths;
    }();
    return files;
}

void cleanUp()
{
    // All files sit in one folder, so removing the first file's parent deletes them all.
    if (!corpus().empty())
        fs::remove_all(fs::path(corpus().front()).parent_path());
}

void addFiles(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh list each iteration means every file is new, and none is treated as a duplicate.
        SourceList list;
        list.addFiles(corpus());
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void addDuplicates(benchmark::State& state)
{
    SourceList list;
    // The list is filled once, before timing. Each timed call then meets only files already
    // listed.
    list.addFiles(corpus());
    for (auto _ : state)
        benchmark::DoNotOptimize(list.addFiles(corpus()));
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void sortByColumn(benchmark::State& state)
{
    SourceList list;
    list.addFiles(corpus());
    // The argument is the column index, 0 to 2, as registered below.
    for (auto _ : state)
        list.sortByColumn(int(state.range(0)));
}

void removeChecked(benchmark::State& state)
{
    for (auto _ : state) {
        // Building the list and unchecking rows are excluded from the time, so only removeChecked
        // is measured.
        state.PauseTiming();
        SourceList list;
        list.addFiles(corpus());
        // Every even row is unchecked. Only odd rows can still be checked.
        for (int i = 0; i < list.size(); i += 2)
            list.setChecked(i, false);
        state.ResumeTiming();
        list.removeChecked();
        benchmark::DoNotOptimize(list.size());
    }
}

BENCHMARK(addFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(addDuplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(sortByColumn)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Three iterations suffice because each one also rebuilds a 20,000-entry list, even though that
// rebuild is untimed.
BENCHMARK(removeChecked)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The folder is removed after all benchmarks finish.
    cleanUp();
    return 0;
}
