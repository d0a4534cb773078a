#pragma once
// One reader run over fuzzer bytes, with the settings every target shares.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale::fuzz {

using Reader = void (*)(InStream&, Image&, CodecParams&, bool, ProgressRecord&);

/// Reads `data` with `reader`; `setUp` adjusts the parameters first. Returns
/// whether the read succeeded; the picture is left in `bmp`.
inline bool readOnce(Reader reader, const uint8_t* data, size_t size, Image& bmp, CodecParams& params,
                     const std::function<void(CodecParams&)>& setUp = {})
{
    Image::setPixelLimit(uint64_t(1) << 24);   // keep single runs small
    if (setUp)
        setUp(params);
    MemoryInStream in(data, size);
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    reader(in, bmp, params, false, progress);
    return !aborting;
}

/// Reads `data` with and without nativePixelFormat.
inline void readBothWays(Reader reader, const uint8_t* data, size_t size)
{
    for (bool native : {false, true}) {
        Image bmp;
        CodecParams params;
        readOnce(reader, data, size, bmp, params, [native](CodecParams& p) { p.nativePixelFormat = native; });
    }
}

}  // namespace brimvale::fuzz
