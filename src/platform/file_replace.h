#pragma once
// Rewriting a file without ever leaving it half written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

/// Writes `data` as the whole file `path`: into a hidden temporary file beside
/// it (with the old file's permissions), renamed over it only when complete.
/// False, with any earlier file untouched, on any failure.
bool replaceFile(const std::string& path, std::string_view data);
bool replaceFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace brimvale::platform
