// Running the built binary with no shell between, the Linux build or the
// Windows one under Wine, and reading what it prints: figures that vary from
// run to run masked, ratios as the reports round them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace morvek::test {

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// part as a percentage of whole, as the reports print it ("0.00" of nothing).
inline std::string ratio(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0.00";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(part) * 100.0 / static_cast<double>(whole));
  return buf;
}

// A command line's arguments, one list after the other.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first two processors of the calling thread's affinity, in two; false
// when it has fewer than min_cpus (all is then the whole mask).
inline bool two_allowed_cpus(cpu_set_t& all, cpu_set_t& two, int min_cpus) {
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < min_cpus) return false;
  CPU_ZERO(&two);
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  return true;
}

// Replaces every number printed with exactly `decimals` decimals and followed
// by `suffix` with "#" + suffix; a figure in any other form stays as it is
// and fails the comparison.
inline std::string mask_figures(const std::string& s, std::size_t decimals, const std::string& suffix) {
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (digit(i) && (i == 0 || !digit(i - 1))) {
      std::size_t j = i;
      while (digit(j)) ++j;
      std::size_t k = j + 1;
      while (digit(k)) ++k;
      if (j < s.size() && s[j] == '.' && k - j - 1 == decimals && s.compare(k, suffix.size(), suffix) == 0) {
        out += "#" + suffix;
        i = k + suffix.size();
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}
// "0.002s" -> "#s" and "44.4 MB/s" -> "# MB/s".
inline std::string mask_times(const std::string& s) { return mask_figures(s, 3, "s"); }
inline std::string mask_rates(const std::string& s) { return mask_figures(s, 1, " MB/s"); }
inline std::string mask(const std::string& s) { return mask_rates(mask_times(s)); }

// A program to run, with no shell between: argv[0] is its path.
struct command {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value, set over the test's own environment
  int stdin_fd = -1;             // the program's standard input; -1: the test's own
  int stdout_fd = -1;            // its standard output; -1: a file that wait() reads
};

// The first executable called name in $PATH's folders; name itself when
// none is, so that exec's failure names it.
inline std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The Windows build that the tests run under Wine in place of MORVEK_BIN,
// when the environment variable MORVEK_TEST_EXE names it; null otherwise.
inline const char* windows_exe() {
  const char* exe = std::getenv("MORVEK_TEST_EXE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

inline command linux_morvek(const std::vector<std::string>& args) {
  command c{{MORVEK_BIN}, {}};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

// Wine keeps its own messages off standard error with WINEDEBUG=-all. It
// turns Unix file names and arguments into the UTF-16 the program sees
// through the locale's character set: a UTF-8 locale makes every name
// reach the program, as the names a Windows user types do.
inline command wine_morvek(const std::string& exe, const std::vector<std::string>& args) {
  command c{{on_path("wine"), exe}, {"WINEDEBUG=-all", "LC_ALL=C.UTF-8"}};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

// morvek under test with args: the Linux build, or the Windows one under
// Wine when MORVEK_TEST_EXE is set.
inline command morvek_command(const std::vector<std::string>& args) {
  const char* exe = windows_exe();
  return exe != nullptr ? wine_morvek(exe, args) : linux_morvek(args);
}

// The processor count morvek under test reports as cpus= and starts threads
// for by default. The Linux build counts its CPU affinity. The Windows build
// asks GetSystemInfo, which counts the processors of the machine, not those
// of the affinity (on Windows as under Wine, which takes the host's online
// processors), so running under taskset changes only the first.
inline int morvek_cpus() {
  cpu_set_t set;
  if (windows_exe() == nullptr && sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// A command started with both output streams going to files, until wait()
// collects them; a run not waited for is killed when this goes.
class started_run {
 public:
  explicit started_run(const command& c) {
    // Everything the child needs is made here: between fork and exec only
    // async-signal-safe calls are sound.
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> argv = c.argv, env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::none_of(c.env.begin(), c.env.end(), [&](const std::string& o) { return name_of(o) == name_of(entry); }))
        env.push_back(entry);
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<char*> argv_p, env_p;
    for (auto& a : argv) argv_p.push_back(a.data());
    for (auto& e : env) env_p.push_back(e.data());
    argv_p.push_back(nullptr);
    env_p.push_back(nullptr);
    const std::string out_path = io_ / "stdout", err_path = io_ / "stderr";
    const std::string cannot = "cannot run " + argv[0] + "\n";
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (o < 0 || e < 0 || dup2(c.stdout_fd >= 0 ? c.stdout_fd : o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
      if (c.stdin_fd >= 0 && dup2(c.stdin_fd, 0) < 0) _exit(126);
      execve(argv_p[0], argv_p.data(), env_p.data());
      (void)!write(2, cannot.data(), cannot.size());
      _exit(127);
    }
  }
  ~started_run() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  started_run(const started_run&) = delete;
  started_run& operator=(const started_run&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the run ends within limit_ms; wait() then returns at once.
  bool ends_within(int limit_ms) {
    for (int waited = 0; !ended_; waited += 5) {
      if (waitpid(pid_, &wstatus_, WNOHANG) == pid_)
        ended_ = true;
      else if (waited >= limit_ms)
        return false;
      else
        usleep(5000);
    }
    return true;
  }

  run_result wait() {
    if (!ended_) waitpid(pid_, &wstatus_, 0);
    pid_ = -1;
    run_result r;
    r.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 128 + WTERMSIG(wstatus_);
    r.out = slurp(io_ / "stdout");
    r.err = slurp(io_ / "stderr");
    return r;
  }

 private:
  temp_dir io_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int wstatus_ = 0;
};

inline run_result run_command(const command& c) { return started_run(c).wait(); }

// Runs morvek under test with args (no shell), capturing both streams.
inline run_result run_morvek(const std::vector<std::string>& args) { return run_command(morvek_command(args)); }

}  // namespace morvek::test
