// Feeds arbitrary bytes to the PNG reader: it must fail cleanly, never crash.
// A picture that reads is written again with its own layout.
#include <cstddef>
#include <cstdint>

#include "formats/png.h"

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
        readPngStream(in, bmp, params, false, progress);
        if (!aborting && !bmp.empty() && uint64_t(bmp.width()) * uint64_t(bmp.height()) <= 4096) {
            MemoryOutStream out;
            params.SamplesPerPixel = params.SamplesPerPixel == 1 ? 1 : 3;
            params.PngInterlaced = size % 2 == 1;
            writePngStream(out, bmp, params, progress);
        }
    }
    return 0;
}
