// How the memory allowance is found on Linux, open to the tests.
#pragma once

#include <cstdint>
#include <string>

namespace morvek {

// A process's soft resource limits on memory, in bytes; UINT64_MAX for none.
struct memory_limits {
  std::uint64_t address_space = UINT64_MAX;  // RLIMIT_AS, against VmSize
  std::uint64_t data = UINT64_MAX;           // RLIMIT_DATA, against VmData
};

// memory_allowance with the proc file system at proc (/proc) and sysfs at
// sys (/sys): on the unified cgroup hierarchy memory.max and memory.high
// less memory.current, on the memory controller's memory.limit_in_bytes
// less memory.usage_in_bytes, the least along the path from the process's
// cgroup (proc/self/cgroup) up; the limits less proc/self/status's VmSize
// and VmData; proc/meminfo's MemAvailable. A file that is missing or
// unreadable counts for nothing.
std::uint64_t memory_allowance_in(const std::string& proc, const std::string& sys, const memory_limits& limits);

// address_space_left with the proc file system at proc and RLIMIT_AS's
// soft limit address_space.
std::uint64_t address_space_left_in(const std::string& proc, std::uint64_t address_space);

}  // namespace morvek
