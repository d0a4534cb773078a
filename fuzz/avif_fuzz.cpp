// Feeds arbitrary bytes to the AVIF reader: the frame counter, parameters
// only, then the first frame and the second (the latter with
// nativePixelFormat). They must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_AVIF
#include "formats/avif.h"
#endif

using namespace brimvale;

namespace {

#ifdef BRIMVALE_HAVE_AVIF
void readOne(const uint8_t* data, size_t size, bool paramsOnly, int index)
{
    MemoryInStream in(data, size);
    Image bmp;
    CodecParams params;
    params.setImageIndex(index);
    params.nativePixelFormat = index == 1;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    readAvifStream(in, bmp, params, paramsOnly, progress);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_AVIF
    fuzz::applyLimits();
    {
        MemoryInStream in(data, size);
        avifFrameCount(in);
    }
    readOne(data, size, true, 0);
    readOne(data, size, false, 0);
    // Reaches the code that walks to a later frame; a file with one fails
    // right after its header.
    readOne(data, size, false, 1);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
