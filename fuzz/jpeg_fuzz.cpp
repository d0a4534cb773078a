// Feeds arbitrary bytes to the JPEG reader: it must fail cleanly, never crash.
// A picture that reads is written again, with the markers it brought.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    for (int pass = 0; pass < 3; ++pass) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.nativePixelFormat = pass == 1;
        params.jpegScale = uint8_t(pass == 2 ? 1 + size % 4 : 1);
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        readJpegStream(in, bmp, params, pass == 0, progress);
        if (pass == 1 && !aborting && !bmp.empty() && uint64_t(bmp.width()) * uint64_t(bmp.height()) <= 4096) {
            MemoryOutStream out;
            params.jpegColorSpace = uint8_t(size % 5);
            writeJpegStream(out, bmp, params, progress);
        }
    }
    return 0;
}
