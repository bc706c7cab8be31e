// How the processor count is found on Linux, open to the tests.
#pragma once

#include <cstdint>
#include <string>

namespace morvek {

// The processors the CPU quota of a cgroup allows, rounded up; 0 for no
// quota. self_cgroup is the text of /proc/self/cgroup, root where the
// cgroup file systems are mounted (/sys/fs/cgroup): cpu.max on the unified
// hierarchy, cpu.cfs_quota_us and cpu.cfs_period_us on the cpu controller's,
// the tightest along the path from the process's cgroup up.
std::int64_t cgroup_cpu_limit(const std::string& self_cgroup, const std::string& root);

}  // namespace morvek
