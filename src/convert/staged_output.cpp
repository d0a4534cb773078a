/*
 * Reads a source file whole into memory under a size cap, and writes a finished byte buffer
 * through a platform staged file that is committed only once the whole write has succeeded. When
 * the staged file reports an error of its own, that message is passed on in the status.
 */
#include "convert/staged_output.h"

#include <fstream>

#include "convert/batch_engine.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"

namespace brimvale {

bool readWholeSource(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes)
{
    // Opening at the end (ate) lets tellg give the file's size before any byte is read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size <= 0 || uint64_t(size) > maxBytes)
        return false;
    in.seekg(0);
    bytes.resize(size_t(size));
    return bool(in.read(reinterpret_cast<char*>(bytes.data()), size));
}

bool writeStagedOutput(const FilePlan& plan, std::span<const uint8_t> bytes,
                       const std::function<std::string()>& nextName, std::string& committedPath, IoStatus& status)
{
    platform::StagedFile file(plan.output);
    // The steps run in order and each only if the one before succeeded, so a failed write is never
    // committed.
    if (file.isOpen() && file.stream().write(bytes.data(), bytes.size()) && file.commit(plan.commit, nextName)) {
        committedPath = file.committedPath();
        return true;
    }
    status.fail(IoError::io, file.error().empty() ? "write failed" : file.error());
    return false;
}

}  // namespace brimvale
