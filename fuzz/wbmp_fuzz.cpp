// Feeds arbitrary bytes to the WBMP reader: it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/wbmp.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TPicBitmap::setPixelLimit(uint64_t(1) << 24);
    MemoryInStream in(data, size);
    TPicBitmap bmp;
    TPicIOParams params;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    readWbmpStream(in, bmp, params, false, progress);
    return 0;
}
