// The progress line of a long create, extract or test: shown on a terminal
// (a real pseudo-terminal here) once the command has run about a second,
// erased before the report; never where standard error is not a terminal,
// unless --progress asks for it; --no-progress keeps it off; the last of
// the two wins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::temp_dir;

constexpr char ERASE[] = "\r\x1b[K";
// Long enough that the line is drawn a few times after its first second.
constexpr auto FEED_TIME = std::chrono::milliseconds(1700);
constexpr std::size_t FEED_CHUNKS = 34;

struct pty_case {
  const char* name;
  std::vector<std::string> args;  // the input is the slowly fed standard input
  bool archive_in;                // the input is an archive, not raw bytes
  bool on_pty;                    // standard output and error are a terminal
  bool line;                      // the progress line is expected
  const char* report;             // how the report that follows begins; null: none follows (-q)
};

struct run_output {
  int status = -1;
  std::string err;  // under a pty: standard output and error as the terminal got them
};

// Reads what fd gives until every writer has closed it.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return got;  // end, or EIO once the pty's other side has closed
    }
  }
}

// Runs morvek with input written slowly to its standard input, under a
// pseudo-terminal or with standard error on a pipe.
run_output run_slowly(const std::vector<std::string>& args, const bytes& input, bool on_pty) {
  int in_pipe[2], err_pipe[2] = {-1, -1};
  EXPECT_EQ(pipe(in_pipe), 0);
  if (!on_pty) {
    EXPECT_EQ(pipe(err_pipe), 0);
  }
  int master = -1;
  const pid_t pid = on_pty ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
  if (pid == 0) {
    // Only the test holds the input's write end, so that its close is the
    // stream's end.
    dup2(in_pipe[0], STDIN_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    if (!on_pty) {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      close(null_fd);
      close(err_pipe[0]);
      close(err_pipe[1]);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string bin = MORVEK_BIN;
    argv.push_back(bin.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  if (!on_pty) close(err_pipe[1]);
  const int out_fd = on_pty ? master : err_pipe[0];
  std::string got;
  std::thread reader([&] { got = drain(out_fd); });
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t chunk = (input.size() + FEED_CHUNKS - 1) / FEED_CHUNKS;
  for (std::size_t off = 0; off < input.size(); off += chunk) {
    const std::size_t n = input.size() - off < chunk ? input.size() - off : chunk;
    if (write(in_pipe[1], input.data() + off, n) != static_cast<ssize_t>(n)) break;
    std::this_thread::sleep_for(FEED_TIME / FEED_CHUNKS);
  }
  close(in_pipe[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // The pty's reader sees EIO once the child (its last holder) has gone.
  reader.join();
  close(out_fd);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, got};
}

class progress_test : public ::testing::TestWithParam<pty_case> {};

TEST_P(progress_test, shown_only_where_it_belongs) {
  const pty_case& c = GetParam();
  temp_dir dir;
  const bytes raw = test::random_bytes(2 << 20, 17);
  bytes input = raw;
  if (c.archive_in) {
    test::write_file(dir / "raw", raw);
    const test::run_result made = test::run_morvek({"create", dir / "raw", dir / "a.mv", "--slice-size", "64K"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string image = test::slurp(dir / "a.mv");
    input.assign(image.begin(), image.end());
  }
  std::vector<std::string> args = c.args;
  for (auto& a : args)
    if (a == "OUT") a = dir / "out";
  const run_output r = run_slowly(args, input, c.on_pty);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t report = c.report != nullptr ? r.err.find(c.report) : r.err.size();
  if (c.report != nullptr) ASSERT_EQ(report != std::string::npos, c.on_pty) << r.err;
  const std::string before = r.err.substr(0, report == std::string::npos ? r.err.size() : report);
  if (!c.line) {
    EXPECT_EQ(before, "") << r.err;
    return;
  }
  // Drawn in place, a figure of megabytes per second in it, and erased
  // just before the report.
  EXPECT_EQ(before.rfind('\r', 0), 0u) << before;
  EXPECT_NE(before.find(" MB/s"), std::string::npos) << before;
  ASSERT_GE(before.size(), sizeof ERASE - 1);
  EXPECT_EQ(before.substr(before.size() - (sizeof ERASE - 1)), ERASE) << before;
  EXPECT_EQ(before.find('\n'), std::string::npos) << before;
  // A restore knows its total from the table, even on a stream.
  if (c.archive_in) {
    EXPECT_NE(before.find(" left"), std::string::npos) << before;
  }
  if (c.archive_in && c.args[0] == std::string("extract")) {
    EXPECT_EQ(test::slurp(dir / "out").size(), raw.size());
  }
}

// An archive is never written to a terminal, as standard output or by its
// name; a report on it stays fine.
TEST(terminal, create_will_not_write_an_archive_to_one) {
  for (const char* to : {"/dev/stdout", "/dev/tty"}) {
    const run_output r = run_slowly({"create", "/dev/stdin", to}, test::str("some bytes"), true);
    EXPECT_EQ(r.status, 1) << to;
    EXPECT_EQ(r.err, std::string(to) + ": will not write an archive to a terminal\r\n");
  }
  temp_dir dir;
  const run_output piped = run_slowly({"create", "/dev/stdin", dir / "a.mv"}, test::str("some bytes"), true);
  EXPECT_EQ(piped.status, 0) << piped.err;
}

const std::vector<std::string> CREATE = {"create", "/dev/stdin", "OUT", "--slice-size", "64K"};

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    cases, progress_test,
    ::testing::Values(pty_case{"create_on_terminal", CREATE, false, true, true, "created "},
                      pty_case{"create_not_on_terminal", CREATE, false, false, false, "created "},
                      pty_case{"no_progress_last_on_terminal", with(CREATE, {"--progress", "--no-progress"}), false,
                               true, false, "created "},
                      pty_case{"progress_last_not_on_terminal", with(CREATE, {"--no-progress", "--progress"}), false,
                               false, true, "created "},
                      pty_case{"quiet_on_terminal", with(CREATE, {"-q"}), false, true, false, nullptr},
                      pty_case{"progress_after_quiet", with(CREATE, {"-q", "--progress"}), false, true, true, nullptr},
                      pty_case{"quiet_after_progress", with(CREATE, {"--progress", "-q"}), false, true, false, nullptr},
                      pty_case{"extract_on_terminal", {"extract", "/dev/stdin", "OUT"}, true, true, true, "extracted "},
                      pty_case{"test_on_terminal", {"test", "/dev/stdin"}, true, true, true, "/dev/stdin: MORVEK01"}),
    [](const ::testing::TestParamInfo<pty_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace morvek
