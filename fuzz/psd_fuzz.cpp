// Feeds arbitrary bytes to the PSD reader (merged image with and without the
// native pixel format, and every layer with load-layers on): it must fail
// cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/psd/psd.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::readBothWays(readPsdStream, data, size);
    MemoryInStream in(data, size);
    Image bmp;
    CodecParams params;
    PsdLayerList layers;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    readPsd(in, bmp, params, &layers, true, progress);
    MemoryInStream again(data, size);
    (void)isPsd(again);
    return 0;
}
