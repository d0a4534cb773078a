// Time from selecting a 12-megapixel JPEG (4000 x 3000) to its Source preview
// in a 338 x 180 area: the reduced read, the copy handed to the window and the
// painting of the area. The JPEG is written once, by our own writer, before
// anything is timed.
//
//   preview/model          the preview's steps on the calling thread
//   preview/worker         a request to the preview thread until its result is delivered
//   preview/effect         the same in Effect mode with 256 colours, a box and brightness
//   preview/fullRead       the picture read whole, for comparison (what a read without reduction costs)
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "formats/image_file.h"
#include "gui/preview_model.h"
#include "gui/preview_view.h"
#include "gui/preview_worker.h"
#include "image/image.h"

namespace brimvale::gui {
namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
const QSize kArea(338, 180);

// A camera-like picture: gradients, texture and noise, so the decoder has real work.
std::string writePhoto()
{
    static const std::string path = [] {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "brimvale_preview_bench";
        std::filesystem::create_directories(folder);
        const std::string file = (folder / "photo.jpg").string();
        Image image(kWidth, kHeight, PixelFormat::rgb24);
        std::mt19937 rng(7u);
        std::uniform_int_distribution<int> noise(-12, 12);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* p = image.row(y);
            for (int x = 0; x < kWidth; ++x, p += 3) {
                const double t = std::sin(x * 0.013) * std::cos(y * 0.021);
                p[0] = uint8_t(std::clamp(int(120 + 80 * t) + noise(rng), 0, 255));
                p[1] = uint8_t(std::clamp(int(60 + 150.0 * y / kHeight) + noise(rng), 0, 255));
                p[2] = uint8_t(std::clamp(int(40 + 180.0 * x / kWidth) + noise(rng), 0, 255));
            }
        }
        ImageFile io;
        io.attachBitmap(&image);
        io.params().jpegQuality = 90;
        io.saveImage(file);
        if (io.aborting) {
            std::fprintf(stderr, "preview_bench: cannot write %s\n", file.c_str());
            std::exit(1);
        }
        return file;
    }();
    return path;
}

void previewModel(benchmark::State& state)
{
    const std::string file = writePhoto();
    PreviewModel model;
    for (auto _ : state) {
        model.previewFile(file, PreviewMode::source, {}, {}, kArea.width(), kArea.height());
        const QImage shown = renderPreview(model.snapshot(), kArea);
        benchmark::DoNotOptimize(shown.constBits());
    }
    state.counters["width"] = model.picture().layer(0).bitmap.width();
}
BENCHMARK(previewModel)->Name("preview/model")->Unit(benchmark::kMillisecond)->UseRealTime();

void previewWorker(benchmark::State& state)
{
    const std::string file = writePhoto();
    PreviewWorker worker;
    for (auto _ : state) {
        worker.requestFile(file, PreviewMode::source, {}, {}, kArea);
        if (!worker.waitUntilIdle())
            state.SkipWithError("the preview did not finish");
        const QImage shown = renderPreview(worker.shown(), kArea);
        benchmark::DoNotOptimize(shown.constBits());
    }
}
BENCHMARK(previewWorker)->Name("preview/worker")->Unit(benchmark::kMillisecond)->UseRealTime();

void previewEffect(benchmark::State& state)
{
    const std::string file = writePhoto();
    ConvertSettings s;
    s.colourMode = 4;
    s.resize = true;
    s.resizeMode = ResizeMode::fixedSize;
    s.resizeCut = true;
    s.width = s.height = 500;
    s.brightness = ToneChange::increase;
    s.brightnessAmount = 20;
    PreviewModel model;
    for (auto _ : state) {
        model.previewFile(file, PreviewMode::effect, s, {}, kArea.width(), kArea.height());
        const QImage shown = renderPreview(model.snapshot(), kArea);
        benchmark::DoNotOptimize(shown.constBits());
    }
}
BENCHMARK(previewEffect)->Name("preview/effect")->Unit(benchmark::kMillisecond)->UseRealTime();

void fullRead(benchmark::State& state)
{
    const std::string file = writePhoto();
    ImageFile io;
    for (auto _ : state) {
        io.loadImage(file);
        benchmark::DoNotOptimize(io.bitmap()->row(0));
    }
}
BENCHMARK(fullRead)->Name("preview/fullRead")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace brimvale::gui

int main(int argc, char** argv)
{
    // Results reach the window through Qt's event queue; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
