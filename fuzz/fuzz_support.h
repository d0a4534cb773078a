#pragma once
// One reader run over fuzzer bytes, with the settings every target shares.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale::fuzz {

/// Largest picture a reader may allocate under the fuzzer. Big enough that the
/// large-picture paths run, small enough that one input cannot take minutes.
constexpr uint64_t kPixelLimit = 50000000;
/// Pictures above this many bytes go to the temporary-file store, so that path
/// is fuzzed too and a lying header cannot hold the whole RSS budget.
constexpr int64_t kMemoryThreshold = int64_t(16) << 20;

/// The process-wide limits every target runs under; cheap enough to call per input.
inline void applyLimits()
{
    Image::setPixelLimit(kPixelLimit);
    Image::setDefaultMemoryThreshold(kMemoryThreshold);
}

using Reader = void (*)(InStream&, Image&, CodecParams&, bool, ProgressRecord&);

/// Reads `data` with `reader`; `setUp` adjusts the parameters first. Returns
/// whether the read succeeded; the picture is left in `bmp`.
inline bool readOnce(Reader reader, const uint8_t* data, size_t size, Image& bmp, CodecParams& params,
                     const std::function<void(CodecParams&)>& setUp = {})
{
    applyLimits();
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

/// Reads `data` with `reader` twice: parameters only, then in full.
inline void readParamsThenWhole(Reader reader, const uint8_t* data, size_t size)
{
    applyLimits();
    for (bool paramsOnly : {true, false}) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.nativePixelFormat = paramsOnly;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        reader(in, bmp, params, paramsOnly, progress);
    }
}

using FrameCounter = int (*)(InStream&);

/// A multi-frame reader's run: the frame counter (when the format has one),
/// parameters only, the first frame, then the second with nativePixelFormat
/// (a file with one frame fails right after its header there).
inline void readFrames(Reader reader, FrameCounter counter, const uint8_t* data, size_t size)
{
    applyLimits();
    if (counter) {
        MemoryInStream in(data, size);
        (void)counter(in);
    }
    auto readOne = [&](bool paramsOnly, int index) {
        MemoryInStream in(data, size);
        Image bmp;
        CodecParams params;
        params.setImageIndex(index);
        params.nativePixelFormat = index == 1;
        bool aborting = false;
        ProgressRecord progress;
        progress.aborting = &aborting;
        reader(in, bmp, params, paramsOnly, progress);
    };
    readOne(true, 0);
    readOne(false, 0);
    readOne(false, 1);
}

}  // namespace brimvale::fuzz
