// The memory this process may use: the tightest of its cgroup's limit on
// either hierarchy, its resource limits and the system's available memory,
// read from fixture copies of /proc and /sys; and the live figures under a
// limit that the test sets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/memory.hpp"
#include "platform/system.hpp"
#include "support/data.hpp"
#include "support/files.hpp"

namespace morvek {
namespace {

// Stands for "no bound" both in the limits passed in and in the results expected back. As the
// largest 64-bit value it loses to any real figure when the smallest is taken.
constexpr std::uint64_t NONE = UINT64_MAX;
constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

// Makes the parent directories first, since the fixtures name nested files. The path needs a
// slash, or the whole name would become a directory, and no single quote, which would end the
// shell's quoting.
void put(const std::string& path, const std::string& text) {
  std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  test::write_file(path, test::str(text));
}

using file_list = std::vector<std::pair<std::string, std::string>>;

// Paths under the fixture's root: proc/... stands for /proc, sys/... for /sys.
const std::string MEMINFO = "proc/meminfo", STATUS = "proc/self/status", CGROUP = "proc/self/cgroup";
// The v1 memory tree sits in a subdirectory of the v2 base, so a row picks its hierarchy by its
// files and by the line it puts in CGROUP.
const std::string V2 = "sys/fs/cgroup/", V1 = "sys/fs/cgroup/memory/";

TEST(MemoryAllowance, the_tightest_bound_wins) {
  // 8388608 kB times 1024 is 8 GiB. MemTotal is twice that, so reading the wrong line would change
  // the result.
  const std::string avail_8g = "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n";
  // VmPeak comes before VmSize and is larger, so a reader that took the wrong Vm line would miss
  // the expected difference.
  const std::string status = "Name:\tx\nVmPeak:\t  300000 kB\nVmSize:\t  200000 kB\nVmData:\t   50000 kB\n";
  const struct {
    const char* name;
    file_list files;
    // The first figure is weighed against VmSize and the second against VmData. With 1 GiB and
    // 200000 kB mapped, 1073741824 - 204800000 leaves 868941824 bytes.
    memory_limits limits;
    // In bytes. Each cgroup level counts as limit less usage: with "max" on a/b, its parent's
    // 5000000 - 1000000 gives 4000000. Usage past the limit gives 0, not a wrapped difference. A
    // figure that doesn't parse or overflows 64 bits is dropped: the garbage row's VmSize is
    // ignored, so the full GIB stands.
    std::uint64_t want;
  } cases[] = {
      {"nothing known", {}, {}, NONE},
      {"available memory only", {{MEMINFO, avail_8g}}, {}, 8 * GIB},
      {"v2, no limit", {{MEMINFO, avail_8g}, {CGROUP, "0::/a\n"}, {V2 + "a/memory.max", "max\n"}}, {}, 8 * GIB},
      {"v2, a limit less what is in use",
       {{MEMINFO, avail_8g},
        {CGROUP, "0::/a\n"},
        {V2 + "a/memory.max", "1000000\n"},
        {V2 + "a/memory.current", "400000\n"}},
       {},
       600000},
      {"v2, an ancestor is tighter",
       {{MEMINFO, avail_8g},
        {CGROUP, "0::/a/b\n"},
        {V2 + "a/b/memory.max", "max\n"},
        {V2 + "a/b/memory.current", "100\n"},
        {V2 + "a/memory.max", "5000000\n"},
        {V2 + "a/memory.current", "1000000\n"}},
       {},
       4000000},
      {"v2, memory.high under memory.max",
       {{CGROUP, "0::/a\n"},
        {V2 + "a/memory.max", "9000000\n"},
        {V2 + "a/memory.high", "3000000\n"},
        {V2 + "a/memory.current", "1000000\n"}},
       {},
       2000000},
      {"v2, in use past the limit",
       {{CGROUP, "0::/a\n"}, {V2 + "a/memory.max", "1000\n"}, {V2 + "a/memory.current", "5000\n"}},
       {},
       0},
      {"v2, at the namespace's root", {{CGROUP, "0::/\n"}, {V2 + "memory.max", "777\n"}}, {}, 777},
      {"v1, a limit less what is in use",
       {{MEMINFO, avail_8g},
        {CGROUP, "12:cpu,cpuacct:/c\n5:memory:/m\n"},
        {V1 + "m/memory.limit_in_bytes", "2000000\n"},
        {V1 + "m/memory.usage_in_bytes", "500000\n"}},
       {},
       1500000},
      {"v1, no limit (a huge one)",
       {{MEMINFO, avail_8g},
        {CGROUP, "5:memory:/\n"},
        {V1 + "memory.limit_in_bytes", "9223372036854771712\n"},
        {V1 + "memory.usage_in_bytes", "500000\n"}},
       {},
       8 * GIB},
      {"address-space limit less VmSize", {{MEMINFO, avail_8g}, {STATUS, status}}, {GIB, NONE}, GIB - 200000 * 1024},
      {"data limit less VmData", {{MEMINFO, avail_8g}, {STATUS, status}}, {NONE, GIB}, GIB - 50000 * 1024},
      {"a limit, no status to weigh it by", {{MEMINFO, avail_8g}}, {GIB, NONE}, GIB},
      {"garbage",
       {{MEMINFO, "MemAvailable: lots kB\n"},
        {STATUS, "VmSize: 99999999999999999999 kB\n"},
        {CGROUP, "nonsense\n::\n0::/a\n"},
        {V2 + "a/memory.max", "-5\n"}},
       {GIB, NONE},
       GIB},
      {"a figure too large in bytes", {{MEMINFO, "MemAvailable: 18446744073709551 kB\n"}}, {}, NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a row sees only its own files; the rows that leave out
    // STATUS or MEMINFO depend on their absence.
    test::temp_dir root;
    for (const auto& [path, text] : c.files) put(root / path, text);
    EXPECT_EQ(memory_allowance_in(root / "proc", root / "sys", c.limits), c.want);
  }
}

TEST(AddressSpaceLeft, the_limit_less_what_is_mapped) {
  test::temp_dir root;
  put(root / STATUS, "VmSize:\t  200000 kB\n");
  // Without a limit nothing is subtracted, even though VmSize is known.
  EXPECT_EQ(address_space_left_in(root / "proc", NONE), NONE);
  EXPECT_EQ(address_space_left_in(root / "proc", GIB), GIB - 200000 * 1024);
  // 1000 bytes is far below the 204800000 mapped, so the result stops at 0.
  EXPECT_EQ(address_space_left_in(root / "proc", 1000), 0u);
  // With no status file to read, the whole limit counts as left.
  EXPECT_EQ(address_space_left_in(root / "nowhere", GIB), GIB);
}

// The live functions see a limit set on the process: in a child whose
// address space may grow by 64 MiB, neither figure is above that, and the
// address space left is most of it.
TEST(MemoryAllowance, follows_the_address_space_limit) {
  // The limit is set in a child because lowering the hard limit can't be undone without privilege
  // and would bind every later test in this process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::uint64_t far = GIB << 20;  // past any address space mapped
    // far less what is left of it is the size mapped now. With 300 MiB mapped, the limit becomes
    // 364 MiB.
    const std::uint64_t limit = far - address_space_left_in("/proc", far) + (64u << 20);
    const rlimit r{limit, limit};
    // 99 tells a failed setup from a wrong figure, which exits with 1. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(99);
    const std::uint64_t left = address_space_left(), allowed = memory_allowance();
    // The lower bound is half the 64 MiB, leaving room for what the child itself maps after the
    // limit was worked out.
    _exit(left <= (64u << 20) && left > (32u << 20) && allowed <= left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morvek
