// Feeds arbitrary bytes to the metafile reader, parameters only and in full: it
// must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_LIBWMF
    fuzz::applyLimits();
    for (bool paramsOnly : {true, false}) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.nativePixelFormat = paramsOnly;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readWmfStream(in, bmp, params, paramsOnly, progress);
    }
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
