#pragma once
// Machine facts the image core sizes itself by.
#include <cstdint>

namespace brimvale::platform {

/// Total physical memory in bytes, 0 when the system does not tell.
uint64_t totalPhysicalMemory();

/// Physical processor cores (not hyper-threads), computed once; 1 when unknown.
int physicalCoreCount();

}  // namespace brimvale::platform
