#pragma once
// Outputs made whole in memory before they are written (lossless turns,
// recompressed JPEGs, animations), and the source bytes they are made from.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/codec_params.h"

namespace brimvale {

struct FilePlan;

/// The whole file `path` in `bytes`. False when it cannot be read, is empty
/// or is larger than `maxBytes`: such a file takes the decoding path.
bool readWholeSource(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes);

/// Writes `bytes` as the plan's output through a staged file, committed as the
/// plan says (`nextName` gives another name when the plan keeps existing files).
/// True with the path written in `committedPath`; false with the reason in
/// `status`, and the target left as it was.
bool writeStagedOutput(const FilePlan& plan, std::span<const uint8_t> bytes,
                       const std::function<std::string()>& nextName, std::string& committedPath, IoStatus& status);

}  // namespace brimvale
