#include "platform/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace brimvale::platform {

bool replaceFile(const std::string& fileName, std::string_view bytes)
{
    namespace fs = std::filesystem;
    const fs::path target(fileName);
    std::string hidden(".");
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string temp = (target.parent_path() / hidden).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    struct stat info {};
    if (::stat(fileName.c_str(), &info) == 0)
        (void)::fchmod(fd, info.st_mode & 07777);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        done += size_t(k);
    }
    const bool written = ::close(fd) == 0 && done == bytes.size();
    if (!written || ::rename(temp.c_str(), fileName.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool replaceFile(const std::string& path, const std::vector<uint8_t>& data)
{
    return replaceFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace brimvale::platform
