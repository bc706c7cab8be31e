// The memory this process may use on Linux: every bound the system sets,
// read from the files where it tells them, the tightest winning. Each
// number is a snapshot taken a little apart from the others, good enough to
// size work by, never to promise an allocation.
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "platform/posix/cgroups.hpp"
#include "platform/posix/memory.hpp"
#include "platform/system.hpp"

namespace morvek {
namespace {

constexpr std::uint64_t NONE = UINT64_MAX;

// A small file's whole text; empty when it cannot be read.
std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// The decimal number at the start of s, after blanks; false when there is
// none or it does not fit.
bool number_at(const std::string& s, std::size_t at, std::uint64_t& out) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return false;
  std::uint64_t n = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(s[at] - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

// A cgroup file's one value: a number, or NONE for "max", a missing file
// or anything else.
std::uint64_t cgroup_value(const std::string& path) {
  std::uint64_t n = 0;
  return number_at(text_of(path), 0, n) ? n : NONE;
}

// The value in bytes of the "name: N kB" line of a /proc file's text; NONE
// when there is none.
std::uint64_t kib_field(const std::string& text, const std::string& name) {
  const std::string key = name + ":";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (text.compare(at, key.size(), key) == 0) {
      std::uint64_t kib = 0;
      if (!number_at(text, at + key.size(), kib) || kib > UINT64_MAX / 1024) return NONE;
      return kib * 1024;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return NONE;
}

// What a limit leaves beside what is in use (unknown use counts as none).
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
  if (limit == NONE) return NONE;
  if (used == NONE) return limit;
  return limit > used ? limit - used : 0;
}

// What the cgroups of the process leave, from the text of its
// /proc/self/cgroup: the least along each one's path.
std::uint64_t cgroup_left(const std::string& self_cgroup, const std::string& root) {
  std::uint64_t least = NONE;
  const auto take = [&least](std::uint64_t n) {
    if (n < least) least = n;
  };
  each_cgroup(self_cgroup, [&](const std::string& controllers, const std::string& path) {
    if (controllers.empty()) {
      // memory.high is where the kernel starts to throttle and reclaim, as
      // good as a limit for work that wants to run at speed.
      up_the_path(path, root, [&](const std::string& dir) {
        const std::uint64_t used = cgroup_value(dir + "/memory.current");
        take(left_of(cgroup_value(dir + "/memory.max"), used));
        take(left_of(cgroup_value(dir + "/memory.high"), used));
      });
    } else if (has_controller(controllers, "memory")) {
      // No limit reads as a huge number, which loses to any other bound.
      up_the_path(path, root + "/memory", [&](const std::string& dir) {
        take(left_of(cgroup_value(dir + "/memory.limit_in_bytes"), cgroup_value(dir + "/memory.usage_in_bytes")));
      });
    }
  });
  return least;
}

std::uint64_t soft_limit(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return NONE;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace

std::uint64_t memory_allowance_in(const std::string& proc, const std::string& sys, const memory_limits& limits) {
  try {
    const std::string status = text_of(proc + "/self/status");
    std::uint64_t least = cgroup_left(text_of(proc + "/self/cgroup"), sys + "/fs/cgroup");
    for (const std::uint64_t n :
         {left_of(limits.address_space, kib_field(status, "VmSize")), left_of(limits.data, kib_field(status, "VmData")),
          kib_field(text_of(proc + "/meminfo"), "MemAvailable")})
      if (n < least) least = n;
    return least;
  } catch (...) {
    // Out of memory for the few strings here: none is left to speak of.
    return 0;
  }
}

std::uint64_t address_space_left_in(const std::string& proc, std::uint64_t address_space) {
  if (address_space == NONE) return NONE;
  try {
    return left_of(address_space, kib_field(text_of(proc + "/self/status"), "VmSize"));
  } catch (...) {
    return 0;
  }
}

std::uint64_t memory_allowance() {
  return memory_allowance_in("/proc", "/sys", {soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA)});
}

std::uint64_t address_space_left() { return address_space_left_in("/proc", soft_limit(RLIMIT_AS)); }

}  // namespace morvek
