// Feeds arbitrary bytes to the BMP reader: it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/bmp.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    for (bool keepAlpha : {false, true}) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.bmpKeepAlpha = keepAlpha;
        params.nativePixelFormat = keepAlpha;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readBmpStream(in, bmp, params, false, progress);
    }
    return 0;
}
