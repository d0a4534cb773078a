// Feeds arbitrary bytes to the JPEG 2000 reader (JP2 files and bare code
// streams): it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "formats/jpeg2000.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    for (auto reader : {readJp2Stream, readJ2kStream})
        for (bool paramsOnly : {true, false}) {
            MemoryInStream in(data, size);
            Image bmp;
            CodecParams params;
            bool aborting = false;
            ProgressRecord progress;
            progress.aborting = &aborting;
            reader(in, bmp, params, paramsOnly, progress);
        }
    return 0;
}
