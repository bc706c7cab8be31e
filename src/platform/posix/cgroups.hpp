// Walking the cgroups of this process, for the bounds they set (processors,
// memory).
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace morvek {

// f(controllers, path) for each "hierarchy-ID:controllers:path" line of the
// text of /proc/self/cgroup; controllers is empty on the unified hierarchy.
template <typename F>
void each_cgroup(const std::string& self_cgroup, F f) {
  std::istringstream lines(self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    f(line.substr(a + 1, b - a - 1), line.substr(b + 1));
  }
}

// Whether a hierarchy's controller list (as each_cgroup gives it) has
// controller.
inline bool has_controller(const std::string& controllers, std::string_view controller) {
  for (std::size_t at = 0; at <= controllers.size();) {
    std::size_t end = controllers.find(',', at);
    if (end == std::string::npos) end = controllers.size();
    if (controllers.compare(at, end - at, controller) == 0) return true;
    at = end + 1;
  }
  return false;
}

// visit(directory) for a cgroup's path under base and for each of its
// ancestors up to base itself: a bound anywhere above holds below too.
template <typename F>
void up_the_path(std::string path, const std::string& base, F visit) {
  for (;;) {
    visit(base + path);
    if (path.empty() || path == "/") return;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace morvek
