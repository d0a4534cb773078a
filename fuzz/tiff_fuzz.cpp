// Feeds arbitrary bytes to the TIFF reader (first and second page, the first
// sub-directory, turned upright) and to the page counter: it must fail
// cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/tiff/tiff.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    for (int run = 0; run < 3; ++run) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.setImageIndex(run == 1 ? 1 : 0);
        params.tiffSubIndex = run == 2 ? 0 : -1;
        params.nativePixelFormat = run == 1;
        params.tiffAdjustOrientation = run == 0;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readTiffStream(in, bmp, params, false, progress);
    }
    MemoryInStream in(data, size);
    (void)tiffPageCount(in);
    return 0;
}
