// Feeds arbitrary bytes to the Targa reader and header test: it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/tga.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TPicBitmap::setPixelLimit(uint64_t(1) << 24);   // keep single runs small
    {
        MemoryInStream in(data, size);
        tgaHeaderTest(in);
    }
    for (bool native : {false, true}) {
        MemoryInStream in(data, size);
        TPicBitmap bmp;
        TPicIOParams params;
        params.NativePixelFormat = native;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readTgaStream(in, bmp, params, false, progress);
    }
    return 0;
}
