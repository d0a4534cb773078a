// Feeds arbitrary bytes to the template reader: it must fail cleanly, never
// crash. A template that reads is written again and must read back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/image.h"
#include "watermark/vector_file.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    TextLayer view;
    if (!readLayersAndObjects(view, std::span<const uint8_t>(data, size)))
        return 0;
    uint64_t pixels = 0;
    for (int i = 0; i < view.layerCount(); ++i)
        pixels += uint64_t(view.layer(i).bitmap.width()) * uint64_t(view.layer(i).bitmap.height());
    if (pixels > 65536)
        return 0;
    std::vector<uint8_t> again;
    if (writeLayersAndObjects(view, again, kLayersDeflate)) {
        TextLayer second;
        if (!readLayersAndObjects(second, again) || second.objects() != view.objects())
            std::abort();
    }
    return 0;
}
