// Feeds arbitrary bytes to the content detection, then to the reader of the
// type it names, as opening a file does: neither may crash, and detection
// must leave the stream where it found it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/detect.h"
#include "formats/registry.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::applyLimits();
    // Detection from an offset too: offsets count from the position at entry.
    const size_t start = size > 0 ? data[0] % 4 : 0;
    if (start > size)
        return 0;
    MemoryInStream in(data, size);
    in.seek(int64_t(start));
    const int type = detectStreamType(in);
    if (in.position() != int64_t(start))
        std::abort();
    if (type == 0 || start != 0)
        return 0;
    const CodecReadFn reader = builtinReader(type);
    if (reader == nullptr)
        return 0;
    Image bmp;
    CodecParams params;
    fuzz::readOnce(reader, data, size, bmp, params);
    return 0;
}
