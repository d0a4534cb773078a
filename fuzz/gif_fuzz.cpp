// Feeds arbitrary bytes to the GIF reader (first and second frame, and the
// frame counter): it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/gif.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    for (int index = 0; index < 2; ++index) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.setImageIndex(index);
        params.nativePixelFormat = index == 1;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readGifStream(in, bmp, params, false, progress);
    }
    MemoryInStream in(data, size);
    (void)gifImageCount(in);
    return 0;
}
