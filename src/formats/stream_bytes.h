#pragma once
// The rest of a stream in memory, for the decoders whose libraries read from
// a buffer rather than a stream.
#include <cstdint>
#include <string>
#include <vector>

namespace brimvale {

class InStream;
struct ProgressRecord;

/// Reads `in` from its position to the end into `bytes`. False, with the
/// reason given to `progress`, when that is more than `limit` bytes, memory
/// runs out, or fewer than `least` bytes are there. `what` names the kind of
/// file in the reasons ("a DICOM file"). The position is not restored.
bool readStreamRest(InStream& in, uint64_t limit, size_t least, const std::string& what, std::vector<uint8_t>& bytes,
                    ProgressRecord& progress);

}  // namespace brimvale
