/*
 * Asks the operating system for the machine's physical memory and its number of physical cores.
 * Memory is the page count times the page size, both from sysconf. Cores come from /proc/cpuinfo,
 * with std::thread::hardware_concurrency as the fallback, and the count is worked out once and
 * then cached.
 */
#include "platform/system_info.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace brimvale::platform {

uint64_t totalPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Either query returns -1 on failure; checking both makes a failure read as 0 rather than as a
    // huge unsigned product.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

namespace {

// Counts distinct (physical id, core id) pairs; hyper-threads share a pair.
int coresFromCpuinfo()
{
    std::ifstream in("/proc/cpuinfo");
    if (!in)
        return 0;
    std::set<std::pair<int, int>> cores;
    int physical = 0, core = -1, processors = 0;
    std::string line;
    auto field = [](const std::string& l) {
        const auto colon = l.find(':');
        return colon == std::string::npos ? -1 : std::atoi(l.c_str() + colon + 1);
    };
    while (std::getline(in, line)) {
        if (line.rfind("processor", 0) == 0) {
            ++processors;
        } else if (line.rfind("physical id", 0) == 0) {
            physical = field(line);
        } else if (line.rfind("core id", 0) == 0) {
            core = field(line);
        } else if (line.empty() && core >= 0) {
            cores.insert({physical, core});
            core = -1;
        }
    }
    // The last block may end without a blank line after it.
    if (core >= 0)
        cores.insert({physical, core});
    // When no block gives a core id, the number of "processor" lines is returned instead.
    return cores.empty() ? processors : int(cores.size());
}

}  // namespace

int physicalCoreCount()
{
    static const int count = [] {
        int n = coresFromCpuinfo();
        if (n <= 0)
            n = int(std::thread::hardware_concurrency());
        return n > 0 ? n : 1;
    }();
    return count;
}

}  // namespace brimvale::platform
