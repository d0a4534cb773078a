/*
 * Copies everything left in a stream into a byte vector. When the position and size are known, it
 * sizes the buffer once; otherwise it grows the buffer in 64 KiB chunks. It reports excess size,
 * allocation failure or too little data through the progress record.
 */
#include "formats/stream_bytes.h"

#include <new>

#include "formats/codec_params.h"
#include "platform/byte_stream.h"

namespace brimvale {

bool readStreamRest(InStream& in, uint64_t limit, size_t least, const std::string& what, std::vector<uint8_t>& bytes,
                    ProgressRecord& progress)
{
    bytes.clear();
    const auto tooLarge = [&] {
        progress.failTooLarge(what + " over " + std::to_string(limit >> 20) + " MiB");
        return false;
    };
    try {
        const int64_t pos = in.position(), size = in.size();
        if (pos >= 0 && size >= pos) {
            if (uint64_t(size - pos) > limit)
                return tooLarge();
            bytes.resize(size_t(size - pos));
            // Shrinks the buffer to the count actually read, so a stream that delivers less than
            // its size promised ends up short and is caught by the check below.
            bytes.resize(in.read(bytes.data(), bytes.size()));
        } else {
            uint8_t chunk[65536];
            for (size_t n; (n = in.read(chunk, sizeof chunk)) > 0;) {
                if (bytes.size() + n > limit)
                    return tooLarge();
                bytes.insert(bytes.end(), chunk, chunk + n);
            }
        }
    } catch (const std::bad_alloc&) {
        progress.failTooLarge("no memory for " + what);
        return false;
    }
    // A `least` of 0 still requires one byte, so an empty rest always fails as truncated.
    if (bytes.size() < std::max<size_t>(least, 1)) {
        progress.failTruncated(int64_t(bytes.size()));
        return false;
    }
    return true;
}

}  // namespace brimvale
