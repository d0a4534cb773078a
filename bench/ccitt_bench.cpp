// CCITT coders on a fax page (1728 x 2200) of text-like strokes: decoding and
// encoding per mode, in pages per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"

namespace {

using namespace brimvale;

// kStride is 1728 / 8 = 216 bytes per row, so each row is exactly 216 bytes with no padding bits,
// since 1728 is a multiple of 8.
constexpr int kWidth = 1728;
constexpr int kHeight = 2200;
constexpr size_t kStride = kWidth / 8;

/// Lines of glyph-sized stroke clusters with margins, like a typed page.
const std::vector<uint8_t>& page()
{
    // The static lambda builds the page once, on the first call. Every later call, and every mode,
    // codes the same bytes.
    static const std::vector<uint8_t> bits = [] {
        std::vector<uint8_t> p(kStride * kHeight);
        // Bit 7 is the leftmost pixel of each byte. For x = 10 the pixel lands in byte 1 with mask
        // 0x80 >> 2 = 0x20.
        auto set = [&](int x, int y) { p[size_t(y) * kStride + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7)); };
        // The fixed seed makes the page identical on every run.
        std::mt19937 rng(42);
        // Cells sit 36 rows and 18 columns apart. The loop bounds keep 150 rows of margin at the
        // top and bottom and 120 columns at each side.
        for (int cy = 150; cy + 30 < kHeight - 150; cy += 36) {
            for (int cx = 120; cx + 16 < kWidth - 120; cx += 18) {
                const uint32_t g = rng();
                // When the low three bits are zero, the cell stays blank, about one cell in eight,
                // like a space between words.
                if ((g & 7) == 0)
                    continue;
                for (int y = 0; y < 24; ++y) {
                    // Bits 3 to 6 of g each add one stroke: a bar 3 pixels wide, a slant that
                    // moves 11 pixels over 24 rows, and bars at rows 12–13 and 22–23.
                    if (g & 8)
                        set(cx + 2, cy + y), set(cx + 3, cy + y), set(cx + 4, cy + y);
                    if (g & 16)
                        set(cx + 2 + y * 11 / 24, cy + y), set(cx + 3 + y * 11 / 24, cy + y);
                }
                for (int x = 0; x < 14; ++x) {
                    if (g & 32)
                        set(cx + x, cy + 12), set(cx + x, cy + 13);
                    if (g & 64)
                        set(cx + x, cy + 22), set(cx + x, cy + 23);
                }
            }
        }
        return p;
    }();
    return bits;
}

// Any mode outside 1 to 3, including 0's neighbours beyond the range, falls to group4. Mode 2
// differs from mode 1 only in the second field.
ccitt::Options optionsOf(int mode)
{
    switch (mode) {
    case 0: return {ccitt::Mode::modifiedHuffman, 0, 1};
    case 1: return {ccitt::Mode::group3, 0, 1};
    case 2: return {ccitt::Mode::group3, 1, 1};
    default: return {ccitt::Mode::group4, 0, 1};
    }
}

const char* kModeNames[] = {"MH", "G3-1D", "G3-2D", "G4"};

void BM_Encode(benchmark::State& state)
{
    const ccitt::Options options = optionsOf(int(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // Clearing keeps the vector's capacity, so every encode starts from an empty output.
        out.clear();
        ccitt::encode(page().data(), kStride, kWidth, kHeight, options, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The label shows the size of the last iteration's output.
    state.SetLabel(std::string(kModeNames[state.range(0)]) + ", " + std::to_string(out.size()) + " bytes");
    // One item is one page, so items per second reads as pages per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state)
{
    const ccitt::Options options = optionsOf(int(state.range(0)));
    std::vector<uint8_t> coded;
    // The page is encoded once, outside the timed loop. Only decoding is measured here.
    ccitt::encode(page().data(), kStride, kWidth, kHeight, options, coded);
    std::vector<uint8_t> pixels(kStride * kHeight);
    for (auto _ : state) {
        const int rows = ccitt::decode(coded.data(), coded.size(), options, kWidth, kHeight, pixels.data(), kStride);
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel(kModeNames[state.range(0)]);
    state.SetItemsProcessed(state.iterations());
}

// DenseRange(0, 3) registers four cases, one per mode of optionsOf.
BENCHMARK(BM_Encode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
