// Feeds arbitrary bytes to the AVI frame reader, first and second frame and
// the frame counter: they must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_FFMPEG
#include "formats/avi.h"
#endif

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_FFMPEG
    fuzz::applyLimits();
    {
        MemoryInStream in(data, size);
        aviFrameCount(in);
    }
    for (int index : {0, 1}) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.setImageIndex(index);
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readAviStream(in, bmp, params, false, progress);
    }
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
