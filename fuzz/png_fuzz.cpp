// Feeds arbitrary bytes to the PNG reader: it must fail cleanly, never crash.
// A picture that reads is written again with its own layout.
#include "formats/png.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool native : {false, true}) {
        Image bmp;
        CodecParams params;
        const bool ok = fuzz::readOnce(readPngStream, data, size, bmp, params,
                                       [native](CodecParams& p) { p.nativePixelFormat = native; });
        if (ok && !bmp.empty() && uint64_t(bmp.width()) * uint64_t(bmp.height()) <= 4096) {
            MemoryOutStream out;
            params.samplesPerPixel = params.samplesPerPixel == 1 ? 1 : 3;
            params.pngInterlaced = size % 2 == 1;
            bool aborting = false;
            ProgressRecord progress;
            progress.aborting = &aborting;
            writePngStream(out, bmp, params, progress);
        }
    }
    return 0;
}
