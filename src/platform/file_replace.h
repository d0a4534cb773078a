#pragma once
// Rewriting a file without ever leaving it half written.
#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::platform {

/// Replaces the content of `fileName` by `bytes`: written to a hidden
/// temporary file beside it (with the old file's permissions) and renamed over
/// it only when complete. False, with the old file untouched, on any failure.
bool replaceFileContent(const std::string& fileName, const std::vector<uint8_t>& bytes);

}  // namespace brimvale::platform
