// The default thread count: the processors this process may run on, by its
// CPU affinity and by the CPU quota of its cgroup, on either hierarchy.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <string>

#include "platform/posix/processors.hpp"
#include "platform/system.hpp"
#include "support/data.hpp"
#include "support/files.hpp"
#include "support/run.hpp"

namespace morvek {
namespace {

// The unnamed namespace keeps this helper local to the file, so the memory tests can have one of
// the same name.
void put(const std::string& path, const std::string& text) {
  std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  test::write_file(path, test::str(text));
}

// Quota over period is rounded up: 250000 / 100000 is 2.5 and gives 3. A tenth of a processor
// gives 1, since 0 already means no limit.
TEST(CgroupCpuLimit, tightest_quota_on_the_path_rounded_up) {
  const struct {
    const char* name;
    // The text of the process's cgroup file, passed in directly. Its lines read
    // id:controllers:path, and the one starting "0::" belongs to the unified hierarchy.
    std::string self;
    // Paths are relative to the cgroup root. A v1 path starts with the controller list as self
    // spells it, such as "cpu,cpuacct". The memory-only row has quota files too, yet expects 0
    // because no line names cpu.
    std::vector<std::pair<std::string, std::string>> files;
    std::int64_t want;
  } cases[] = {
      {"no files", "0::/a/b\n", {}, 0},
      {"unified, no quota", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, 0},
      {"unified, 2.5 processors", "0::/a\n", {{"a/cpu.max", "250000 100000\n"}}, 3},
      {"unified, an ancestor is tighter",
       "0::/a/b\n",
       {{"a/b/cpu.max", "800000 100000\n"}, {"a/cpu.max", "200000 100000\n"}},
       2},
      {"unified, at the root", "0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
      {"unified, a tenth of a processor", "0::/a\n", {{"a/cpu.max", "10000 100000\n"}}, 1},
      {"v1 cpu,cpuacct",
       "4:cpu,cpuacct:/x\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "150000\n"}, {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 cpu alone, no quota",
       "1:cpu:/\n2:cpuacct:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 other controllers only",
       "4:memory:/m\n",
       {{"memory/m/cpu.cfs_quota_us", "100000\n"}, {"memory/m/cpu.cfs_period_us", "100000\n"}},
       0},
      {"both, the tighter wins",
       "2:cpu:/c\n0::/u\n",
       {{"cpu/c/cpu.cfs_quota_us", "500000\n"},
        {"cpu/c/cpu.cfs_period_us", "100000\n"},
        {"u/cpu.max", "300000 100000\n"}},
       3},
      {"garbage", "nonsense\n::\n0::/a\n", {{"a/cpu.max", "lots\n"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::temp_dir root;
    for (const auto& [path, text] : c.files) put(root / path, text);
    EXPECT_EQ(cgroup_cpu_limit(c.self, root.path()), c.want);
  }
}

// A child confined to some processors counts only those.
TEST(ProcessorCount, follows_the_cpu_affinity) {
  cpu_set_t all, two;
  // Confining to two processors proves something only where the process may use at least two;
  // elsewhere the test is skipped, not failed.
  if (!test::two_allowed_cpus(all, two, 2)) GTEST_SKIP() << "one processor: nothing to confine";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mask is narrowed in the child alone, so later tests keep the parent's processors.
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(99);
    // The count travels back as the exit status, which carries only its low 8 bits; the expected 2
    // fits, and 99 stays distinct from it.
    _exit(processor_count());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace morvek
