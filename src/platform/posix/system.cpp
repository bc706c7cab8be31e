// The system services of Linux and other POSIX systems.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/cgroups.hpp"
#include "platform/posix/processors.hpp"
#include "platform/system.hpp"

namespace morvek {

double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

namespace {

// The processors in this process's CPU affinity mask; 0 when it cannot be
// read. The mask is grown for machines with more processors than a
// cpu_set_t holds.
std::int32_t affinity_count() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) return 0;
  }
  return 0;
}

// The first line of a small file; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// Processors a quota of quota microseconds per period allows: rounded up,
// as a fraction of a processor still needs a thread. 0 for no quota.
std::int64_t quota_processors(const std::string& quota, const std::string& period) {
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || q <= 0) return 0;  // "max", -1 or unreadable
  const long long p = std::strtoll(period.c_str(), &end, 10);
  if (end == period.c_str() || p <= 0) return 0;
  return q / p + (q % p != 0);
}

}  // namespace

std::int64_t cgroup_cpu_limit(const std::string& self_cgroup, const std::string& root) {
  try {
    std::int64_t limit = 0;
    const auto take = [&limit](std::int64_t n) {
      if (n > 0 && (limit == 0 || n < limit)) limit = n;
    };
    // The tightest quota along each cgroup's path.
    each_cgroup(self_cgroup, [&](const std::string& controllers, const std::string& path) {
      if (controllers.empty()) {  // the unified hierarchy: cpu.max is "quota period" or "max period"
        up_the_path(path, root, [&](const std::string& dir) {
          std::istringstream f(first_line(dir + "/cpu.max"));
          std::string quota, period;
          f >> quota >> period;
          take(quota_processors(quota, period));
        });
        return;
      }
      if (!has_controller(controllers, "cpu")) return;
      for (const char* mount : {"/cpu,cpuacct", "/cpu", "/cpuacct,cpu"}) {
        up_the_path(path, root + mount, [&](const std::string& dir) {
          take(quota_processors(first_line(dir + "/cpu.cfs_quota_us"), first_line(dir + "/cpu.cfs_period_us")));
        });
      }
    });
    return limit;
  } catch (...) {
    return 0;
  }
}

// The processors of this process's CPU affinity, and no more than its
// cgroup's CPU quota allows.
std::int32_t processor_count() {
  static const std::int32_t count = [] {
    std::int64_t n = affinity_count();
    if (n <= 0) n = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    std::int64_t limit = 0;
    try {
      std::ifstream f("/proc/self/cgroup");
      std::ostringstream text;
      text << f.rdbuf();
      limit = cgroup_cpu_limit(text.str(), "/sys/fs/cgroup");
    } catch (...) {
    }
    if (limit > 0 && (n <= 0 || limit < n)) n = limit;
    return n <= 0 ? 1 : static_cast<std::int32_t>(n < INT32_MAX ? n : INT32_MAX);
  }();
  return count;
}

void advise_huge_pages(void* p, std::size_t n) {
  // Advice only: where the system has no huge pages the call fails and the
  // memory is as good as before.
  (void)::madvise(p, n, MADV_HUGEPAGE);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_process() {
  // Past a file-size limit a write then fails with EFBIG and is reported
  // like any failed write, its temporary file removed, instead of the
  // process ending on the spot.
  std::signal(SIGXFSZ, SIG_IGN);
}

program_arguments::program_arguments(int argc, char** argv) {
  pointers_.assign(argv, argv + argc);
  pointers_.push_back(nullptr);
}

}  // namespace morvek
