// Feeds arbitrary bytes to the icon and cursor readers (and the directory test):
// they must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "formats/ico.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    {
        MemoryInStream in(data, size);
        icoDirectoryTest(in, 1);
        icoImageCount(in);
    }
    for (int variant = 0; variant < 3; ++variant) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.icoImageIndex = size > 0 ? data[0] % 4 : 0;
        params.nativePixelFormat = variant == 1;
        params.bmpMissingFileHeader = variant == 2;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        try {
            if (variant == 2)
                readCurStream(in, bmp, params, false, progress);
            else
                readIcoStream(in, bmp, params, false, progress);
        } catch (const std::runtime_error&) {
            // "Unsupported pixel format" with nativePixelFormat is a reported error
        }
    }
    return 0;
}
