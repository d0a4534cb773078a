// Feeds arbitrary bytes to the PCX and multi-page PCX readers: it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/pcx.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TPicBitmap::setPixelLimit(uint64_t(1) << 24);   // keep single runs small
    for (bool native : {false, true}) {
        MemoryInStream in(data, size);
        TPicBitmap bmp;
        TPicIOParams params;
        params.NativePixelFormat = native;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readPcxStream(in, bmp, params, false, progress);
        MemoryInStream pages(data, size);
        aborting = false;
        readDcxStream(pages, bmp, params, false, progress);
    }
    return 0;
}
