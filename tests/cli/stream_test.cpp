// The binary on pipes and large inputs: archives made from a stream equal
// those made from a file, restored bytes go to a pipe only once checked, a
// report never mixes into data on standard output, interrupts leave nothing
// behind, and peak memory stays bounded by the window of slices however
// large the input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morvek/bytes.hpp"
#include "support/data.hpp"
#include "support/in_dir.hpp"
#include "support/layout.hpp"
#include "support/sanitizers.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::temp_dir;
using arg_list = std::vector<std::string>;
using test::operator+;

struct child_run {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
  bytes out;
  std::uint64_t out_len = 0;
  long max_rss_kib = 0;
};

struct child_setup {
  arg_list args;
  // Writes the child's standard input; it is closed afterwards. Null: the
  // child reads /dev/null.
  std::function<void(int fd)> feed;
  // Standard output: a pipe read by on_out (or kept in out when on_out is
  // null), or, when out_fd >= 0, that descriptor.
  std::function<void(const std::uint8_t* p, std::size_t n)> on_out;
  int out_fd = -1;
  // Runs while the child does, before it is waited for.
  std::function<void(pid_t)> during;
  // The child's address-space limit in bytes (0: none).
  std::uint64_t address_limit = 0;
  // The child's file-size limit in bytes (0: none).
  std::uint64_t file_size_limit = 0;
  // SIGPIPE in the child as a shell leaves it, rather than ignored as this
  // process ignores it.
  bool default_sigpipe = false;
  // fsync and fdatasync fail with EIO in the child, as on a failing disk.
  bool failing_flush = false;
  // NAME=value, set over this process's environment for the child.
  std::vector<std::string> env = {};
  // Without feed: the file the child's standard input is (null: /dev/null).
  const char* in_file = nullptr;
};

#if defined(__x86_64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t SECCOMP_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t SECCOMP_ARCH = 0;
#endif

// From here on this process's fsync and fdatasync fail with EIO; every other
// call runs as it would.
bool fail_flushes() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SECCOMP_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  const sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return SECCOMP_ARCH != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Writes all of n bytes; false once the reader has gone.
bool put_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

child_run run_child(const child_setup& how) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  temp_dir io;
  const std::string err_path = io / "stderr";
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (how.feed && pipe(in_pipe) != 0) return {};
  if (how.out_fd < 0 && pipe(out_pipe) != 0) return {};
  // Made before the fork: between fork and exec only async-signal-safe
  // calls are sound.
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env = how.env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::none_of(how.env.begin(), how.env.end(), [&](const std::string& o) { return name_of(o) == name_of(*e); }))
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::string bin = MORVEK_BIN;
  argv.push_back(bin.data());
  arg_list args = how.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = how.feed ? in_pipe[0] : open(how.in_file != nullptr ? how.in_file : "/dev/null", O_RDONLY);
    const int out = how.out_fd >= 0 ? how.out_fd : out_pipe[1];
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    const rlimit limit{how.address_limit, how.address_limit};
    if (how.address_limit != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    const rlimit fsize{how.file_size_limit, how.file_size_limit}, no_core{0, 0};
    if (how.file_size_limit != 0 && setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(125);
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(125);
    if (how.default_sigpipe) signal(SIGPIPE, SIG_DFL);
    if (how.failing_flush && !fail_flushes()) _exit(124);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd > 2) close(fd);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  child_run r;
  std::thread feeder, reader;
  if (how.feed) {
    close(in_pipe[0]);
    feeder = std::thread([&] {
      how.feed(in_pipe[1]);
      close(in_pipe[1]);
    });
  }
  if (how.out_fd < 0) {
    close(out_pipe[1]);
    reader = std::thread([&] {
      std::vector<std::uint8_t> buf(1 << 20);
      for (;;) {
        const ssize_t n = read(out_pipe[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out_len += static_cast<std::uint64_t>(n);
        if (how.on_out)
          how.on_out(buf.data(), static_cast<std::size_t>(n));
        else
          r.out.insert(r.out.end(), buf.begin(), buf.begin() + n);
      }
      close(out_pipe[0]);
    });
  }
  if (how.during) how.during(pid);
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  if (feeder.joinable()) feeder.join();
  if (reader.joinable()) reader.join();
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.err = test::slurp(err_path);
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

std::string replace_first(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::function<void(int)> feed_bytes(const bytes& b) {
  return [&b](int fd) { put_all(fd, b.data(), b.size()); };
}

using Streams = test::in_dir<::testing::Test>;

// ---------------------------------------------------------------------------
// Pipes both ways

// The same bytes from a pipe and from a file give the same archive (the file
// is named as the pipe's path ends, for the same stored name); restored to a
// pipe, they come back whole with the report on standard error; an archive
// on a pipe extracts, lists and tests as the file does.
TEST_F(Streams, pipes_in_and_out_match_files) {
  const std::uint32_t seed = 21;
  const bytes input = test::skewed_bytes(3 * 1000 * 1000 + 17, seed);
  test::write_file("stdin", input);
  const struct {
    const char* name;
    arg_list opts;
  } cases[] = {
      {"lz4, planned by its length", {}},
      {"lz4, slice size given", {"--slice-size", "100000", "--threads", "3"}},
      {"snappy, 7 slices", {"--codec", "snappy", "--slices", "7"}},
      {"deflate, one slice in flight", {"--codec", "deflate", "--slice-size", "1M", "--threads", "1"}},
      {"legacy, slice size given", {"--legacy", "--slice-size", "64K"}},
      {"legacy store", {"--legacy", "--codec", "store"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    arg_list from_file = {"create", "stdin", "file.mv"}, from_pipe = {"create", "/dev/stdin", "pipe.mv"};
    from_file.insert(from_file.end(), c.opts.begin(), c.opts.end());
    from_pipe.insert(from_pipe.end(), c.opts.begin(), c.opts.end());
    const test::run_result made = test::run_morvek(from_file);
    ASSERT_EQ(made.status, 0) << made.err;
    const child_run piped = run_child({from_pipe, feed_bytes(input), nullptr, -1, nullptr});
    ASSERT_EQ(piped.status, 0) << piped.err;
    const bytes archive = test::read_file("file.mv");
    EXPECT_TRUE(test::read_file("pipe.mv") == archive);
    const std::string piped_report(piped.out.begin(), piped.out.end());
    EXPECT_EQ(test::mask(piped_report), test::mask(replace_first(made.out, "file.mv", "pipe.mv")));

    // To a pipe, the report on standard error and nothing but the data on
    // standard output; from a pipe as well.
    const child_run out = run_child({{"extract", "file.mv", "/dev/stdout"}, nullptr, nullptr, -1, nullptr});
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.out == input);
    EXPECT_EQ(test::mask(out.err).rfind("extracted /dev/stdout: " + std::to_string(input.size()) + " bytes", 0), 0u)
        << out.err;
    const child_run both =
        run_child({{"extract", "/dev/stdin", "/dev/stdout"}, feed_bytes(archive), nullptr, -1, nullptr});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(both.out == input);

    for (const char* cmd : {"list", "test"}) {
      const test::run_result on_file = test::run_morvek({cmd, "file.mv"});
      const child_run on_pipe = run_child({{cmd, "/dev/stdin"}, feed_bytes(archive), nullptr, -1, nullptr});
      EXPECT_EQ(on_pipe.status, on_file.status) << cmd;
      const std::string got(on_pipe.out.begin(), on_pipe.out.end());
      EXPECT_EQ(got.substr(got.find(':')), on_file.out.substr(on_file.out.find(':'))) << cmd;
      EXPECT_EQ(on_pipe.err, on_file.err) << cmd;
    }
  }
}

// An archive written to standard output carries nothing but its bytes, and
// when standard output is a file opened for appending, what the file held
// stays in front of it.
TEST_F(Streams, standard_output_is_written_in_place) {
  const bytes input = test::text_bytes(50000);
  test::write_file("one", input);
  const test::run_result made = test::run_morvek({"create", "one", "ref.mv"});
  ASSERT_EQ(made.status, 0);
  const bytes ref = test::read_file("ref.mv");
  const bytes before = test::str("earlier lines\n");
  test::write_file("app.txt", before);
  const int fd = open("app.txt", O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const child_run r = run_child({{"create", "one", "/dev/stdout"}, nullptr, nullptr, fd, nullptr});
  close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::mask(r.err), test::mask(replace_first(made.out, "ref.mv", "/dev/stdout")));
  EXPECT_TRUE(test::read_file("app.txt") == test::cat({before, ref}));
  EXPECT_EQ(test::listing(), (std::set<std::string>{"app.txt", "one", "ref.mv"}));

  // The same through the other names of a descriptor.
  for (const std::string name : {"/dev/fd/1", "/proc/self/fd/1"}) {
    const child_run p = run_child({{"create", "one", name}, nullptr, nullptr, -1, nullptr});
    EXPECT_EQ(p.status, 0) << name;
    EXPECT_TRUE(p.out == ref) << name;
    EXPECT_EQ(p.err.rfind("created " + name + ": ", 0), 0u) << name;
  }
}

// Payload positions in a MORVEK01 archive, from its table.
std::uint64_t payload_pos(const bytes& archive, int slice) {
  namespace morvek01 = test::layout::morvek01;
  return morvek01::get_entry(archive, static_cast<std::uint64_t>(slice), morvek01::entry::PAYLOAD_OFF);
}

// A damaged slice in the middle: a consumer on the pipe has received exactly
// the slices before it, whether the archive comes from a file or a pipe.
TEST_F(Streams, damage_midway_stops_the_pipe_after_the_slices_before_it) {
  const std::uint32_t seed = 22;
  const std::uint64_t slice = 65536;
  const bytes input = test::skewed_bytes(10 * slice + 99, seed);
  test::write_file("in", input);
  ASSERT_EQ(test::run_morvek({"create", "in", "a.mv", "--slice-size", "64K", "--threads", "4"}).status, 0);
  bytes archive = test::read_file("a.mv");
  archive[payload_pos(archive, 6) + 5] ^= 0x40;
  test::write_file("bad.mv", archive);
  const bytes prefix(input.begin(), input.begin() + 6 * slice);
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "archive on a pipe" : "archive in a file");
    child_setup how{
        {"extract", piped ? "/dev/stdin" : "bad.mv", "/dev/stdout", "--threads", "4"}, nullptr, nullptr, -1, nullptr};
    if (piped) how.feed = feed_bytes(archive);
    const child_run r = run_child(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corrupt or unsupported archive\n");
    EXPECT_TRUE(r.out == prefix) << "got " << r.out.size() << " bytes, seed " << seed;
  }
}

// ---------------------------------------------------------------------------
// Inputs that lie about themselves

// A file whose size reads as 0 (/proc, some FUSE and sysfs files) is read to
// its end all the same.
TEST_F(Streams, a_file_whose_size_reads_0_is_read_to_its_end) {
  ASSERT_EQ(test::run_morvek({"create", "/proc/self/status", "a.mv", "--codec", "store"}).status, 0);
  const test::run_result r = test::run_morvek({"extract", "a.mv", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string status = test::slurp("status");
  EXPECT_EQ(status.rfind("Name:\tmorvek\n", 0), 0u) << status;
  EXPECT_GT(status.size(), 100u);
  EXPECT_EQ(status.back(), '\n');
}

// Stops the child once it has path mapped (by then it has also taken the
// file's size and times), runs change, and lets it go on.
std::function<void(pid_t)> while_open(const std::string& path, std::function<void()> change) {
  return [path, change](pid_t pid) {
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    for (int i = 0; i < 20000 && test::slurp(maps).find(path) == std::string::npos; ++i) usleep(100);
    kill(pid, SIGSTOP);
    change();
    kill(pid, SIGCONT);
  };
}

// An input rewritten while it is read (its size, modification or change
// time differ at the end from what they were at the start) fails the run,
// and nothing is written: neither the old target replaced nor anything else
// left.
TEST_F(Streams, an_input_changed_while_read_writes_nothing) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string in = std::string(cwd) + "/in", arc = std::string(cwd) + "/a.mv";
  test::write_file(in, test::skewed_bytes(8 << 20, 26));
  ASSERT_EQ(test::run_morvek({"create", "in", "a.mv", "--codec", "deflate"}).status, 0);
  const bytes old = test::str("the old target\n");
  const struct {
    const char* name;
    arg_list args;
    std::string path;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"create, rewritten in place",
       {"create", in, "target", "--codec", "deflate", "--level", "9", "--threads", "1"},
       in,
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, "rewritten", 9, 1000), 9);
         close(fd);
       }},
      {"create, grown",
       {"create", in, "target", "--codec", "deflate", "--threads", "1"},
       in,
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         EXPECT_EQ(write(fd, "more", 4), 4);
         close(fd);
       }},
      {"create, mode changed",
       {"create", in, "target", "--threads", "1"},
       in,
       [](const std::string& p) { EXPECT_EQ(chmod(p.c_str(), 0600), 0); }},
      {"extract, rewritten in place",
       {"extract", arc, "target", "--threads", "1"},
       arc,
       [](const std::string& p) {
         const bytes same = test::read_file(p);
         test::write_file(p, same);
       }},
      {"test, touched",
       {"test", arc, "--threads", "1"},
       arc,
       [](const std::string& p) { EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }},
      {"test, appended to",
       {"test", arc, "--threads", "1"},
       arc,
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         EXPECT_EQ(write(fd, "more", 4), 4);
         close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file("target", old);
    // Old times, so that any change now shows whatever the clock's grain.
    const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), long_ago, 0), 0);
    child_setup how{c.args, nullptr, nullptr, -1, while_open(c.path, [&] { c.change(c.path); })};
    const child_run r = run_child(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.path + ": file changed while it was read\n");
    EXPECT_TRUE(test::read_file("target") == old);
    EXPECT_EQ(test::listing(), (std::set<std::string>{"a.mv", "in", "target"}));
  }
}

// ---------------------------------------------------------------------------
// Interrupts

// A run stopped while it waits for the rest of its input leaves the old
// target as it was and no temporary file, whatever the signal: even SIGKILL,
// which no handler sees, finds the new file without a name yet, and a stream
// being copied to the temporary folder (its plan needs its length) has an
// unnamed copy there.
TEST_F(Streams, interrupts_leave_the_old_target_and_nothing_else) {
  const bytes input = test::skewed_bytes(3 << 20, 23);
  test::write_file("in", input);
  ASSERT_EQ(test::run_morvek({"create", "in", "a.mv", "--slice-size", "64K"}).status, 0);
  const bytes archive = test::read_file("a.mv");
  const bytes old = test::str("the old target\n");
  ASSERT_EQ(mkdir("tmp", 0700), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    const char* name;
    arg_list args;
    const bytes& fed;
  } runs[] = {
      {"create, slice size given", {"create", "/dev/stdin", "target", "--slice-size", "64K"}, input},
      {"create, planned by its length", {"create", "/dev/stdin", "target"}, input},
      {"extract", {"extract", "/dev/stdin", "target", "--slice-size", "64K"}, archive},
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.name << ", signal " << sig);
      test::write_file("target", old);
      const bytes& fed = run.fed;
      int release[2], half_in[2];
      ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(half_in, O_CLOEXEC), 0);
      child_setup how{run.args,
                      // Half the bytes, then nothing until the child is gone.
                      [&](int fd) {
                        put_all(fd, fed.data(), fed.size() / 2);
                        close(half_in[1]);
                        char c;
                        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
                        }
                      },
                      nullptr, -1,
                      [&](pid_t pid) {
                        // The child has all but a pipe's worth of the first
                        // half, and its output is open where it writes as
                        // it reads.
                        char c;
                        while (read(half_in[0], &c, 1) < 0 && errno == EINTR) {
                        }
                        usleep(50000);
                        kill(pid, sig);
                        close(release[1]);
                      }};
      how.default_sigpipe = true;
      how.env = {"TMPDIR=" + std::string(cwd) + "/tmp"};
      const child_run r = run_child(how);
      close(release[0]);
      close(half_in[0]);
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_TRUE(test::read_file("target") == old);
      EXPECT_EQ(test::listing(), (std::set<std::string>{"a.mv", "in", "target", "tmp"}));
      EXPECT_EQ(test::listing("tmp"), std::set<std::string>{});
    }
  }
}

// Past a file-size limit the write fails as any write can: the usual report,
// exit 1, the old target kept and nothing else left; no SIGXFSZ ends the
// process silently. A stream planned by its length meets the limit in its
// copy, which is part of reading it.
TEST_F(Streams, file_size_limit_is_a_failed_write) {
  const bytes input = test::random_bytes(1 << 20, 25);
  test::write_file("in", input);
  ASSERT_EQ(test::run_morvek({"create", "in", "a.mv", "--codec", "store"}).status, 0);
  const bytes old = test::str("the old target\n");
  const struct {
    arg_list args;
    std::string failed;  // the path the report names
  } runs[] = {{{"create", "in", "target", "--codec", "store"}, "target"},
              {{"create", "/dev/stdin", "target", "--codec", "store", "--slice-size", "256K"}, "target"},
              {{"create", "/dev/stdin", "target", "--codec", "store"}, "/dev/stdin"},
              {{"extract", "a.mv", "target"}, "target"}};
  for (const auto& run : runs) {
    const arg_list& args = run.args;
    SCOPED_TRACE(args[0] + " " + args[1] + (args.size() > 5 ? " " + args[5] : ""));
    test::write_file("target", old);
    child_setup how{args, nullptr, nullptr, -1, nullptr};
    if (args[1] == "/dev/stdin") how.feed = feed_bytes(input);
    how.file_size_limit = 64 * 1024;
    const child_run r = run_child(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, run.failed + ": " + std::string(std::strerror(EFBIG)) + "\n");
    EXPECT_TRUE(test::read_file("target") == old);
    EXPECT_EQ(test::listing(), (std::set<std::string>{"a.mv", "in", "target"}));
  }
}

// --sync flushes the new file before it replaces the old one and its
// directory after: a flush that fails (here every fsync, as a failing disk
// would) is reported, and the old target stays. Without --sync nothing is
// flushed and the same disk goes unnoticed.
TEST_F(Streams, sync_reports_a_failed_flush) {
  if (SECCOMP_ARCH == 0) GTEST_SKIP() << "no seccomp filter for this architecture here";
  const bytes input = test::text_bytes(200000);
  test::write_file("in", input);
  ASSERT_EQ(test::run_morvek({"create", "in", "a.mv"}).status, 0);
  const bytes archive = test::read_file("a.mv");
  const bytes old = test::str("the old target\n");
  for (const bool create : {true, false}) {
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(testing::Message() << (create ? "create" : "extract") << (failing ? ", failing disk" : ""));
      for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "--sync" : "no --sync");
        test::write_file("target", old);
        arg_list args = {create ? "create" : "extract", create ? "in" : "a.mv", "target"};
        if (sync) args.push_back("--sync");
        child_setup how{args, nullptr, nullptr, -1, nullptr};
        how.failing_flush = failing;
        const child_run r = run_child(how);
        const bool fails = failing && sync;
        EXPECT_EQ(r.status, fails ? 1 : 0) << r.err;
        EXPECT_EQ(r.err, fails ? "target: " + std::string(std::strerror(EIO)) + "\n" : "");
        EXPECT_TRUE(test::read_file("target") == (fails ? old : create ? archive : input));
        EXPECT_EQ(test::listing(), (std::set<std::string>{"a.mv", "in", "target"}));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Bounded memory

using test::SANITIZED;

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// With T threads and slices of S bytes, peak memory stays below about
// T * 2.5 * S + 64 MiB, whatever the input's size.
constexpr long bound_kib(int threads, std::uint64_t slice) {
  return static_cast<long>((static_cast<std::uint64_t>(threads) * 5 * slice / 2 + 64 * MIB) / 1024);
}

// Chunk k of a large generated input: a 4 KiB block repeated, stamped with
// k, so that it compresses well and a misplaced chunk shows.
void fill_chunk(std::uint8_t* p, std::uint64_t k, const bytes& block) {
  for (std::uint64_t off = 0; off < MIB; off += block.size()) std::memcpy(p + off, block.data(), block.size());
  store_le64(p, k);
}

TEST_F(Streams, two_gib_through_pipes_in_bounded_memory) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory is not the program's";
  const bytes block = test::random_bytes(4096, 24);
  const std::uint64_t chunks = 2 * GIB / MIB;
  const child_run made = run_child({{"create", "/dev/stdin", "big.mv", "--slice-size", "1M", "--threads", "2"},
                                    [&](int fd) {
                                      std::vector<std::uint8_t> chunk(MIB);
                                      for (std::uint64_t k = 0; k < chunks; ++k) {
                                        fill_chunk(chunk.data(), k, block);
                                        if (!put_all(fd, chunk.data(), chunk.size())) return;
                                      }
                                    },
                                    nullptr,
                                    -1,
                                    nullptr});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_LT(made.max_rss_kib, bound_kib(2, MIB)) << "create";

  // Back out through a pipe, checked chunk by chunk as it arrives.
  std::vector<std::uint8_t> want(MIB), got;
  std::uint64_t next = 0, bad = 0;
  const child_run back = run_child({{"extract", "big.mv", "/dev/stdout", "--threads", "2"},
                                    nullptr,
                                    [&](const std::uint8_t* p, std::size_t n) {
                                      got.insert(got.end(), p, p + n);
                                      while (got.size() >= MIB) {
                                        fill_chunk(want.data(), next++, block);
                                        bad += std::memcmp(got.data(), want.data(), MIB) != 0;
                                        got.erase(got.begin(), got.begin() + MIB);
                                      }
                                    },
                                    -1,
                                    nullptr});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out_len, 2 * GIB);
  EXPECT_EQ(bad, 0u);
  EXPECT_LT(back.max_rss_kib, bound_kib(2, MIB)) << "extract";
}

// A 2 GiB regular file is mapped, not read: its pages count as the
// process's own until they are dropped behind the window.
TEST_F(Streams, two_gib_file_in_bounded_memory) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory is not the program's";
  const int fd = open("zeros", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(2 * GIB)), 0);  // sparse: its pages are made as they are read
  close(fd);
  const child_run made =
      run_child({{"create", "zeros", "z.mv", "--slice-size", "4M", "--threads", "3"}, nullptr, nullptr, -1, nullptr});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_LT(made.max_rss_kib, bound_kib(3, 4 * MIB)) << "create";
  for (const char* cmd : {"test", "extract"}) {
    SCOPED_TRACE(cmd);
    arg_list args = {cmd, "z.mv"};
    if (std::strcmp(cmd, "extract") == 0) args.push_back("/dev/null");
    args.insert(args.end(), {"--threads", "3"});
    const child_run r = run_child({args, nullptr, nullptr, -1, nullptr});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.max_rss_kib, bound_kib(3, 4 * MIB));
  }
}

// Memory that cannot be had is reported as such: a valid archive is never
// called damaged, or a user may delete it.
TEST_F(Streams, out_of_memory_is_not_damage) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  const bytes zeros(100 * 1000 * 1000, 0);
  test::write_file("zeros", zeros);
  // Small enough to be read whole under the limit, not to be archived too.
  test::write_file("zeros30", bytes(30 * 1000 * 1000, 0));
  ASSERT_EQ(test::run_morvek({"create", "zeros", "z.mv", "--slice-size", "128M"}).status, 0);
  const bytes archive = test::read_file("z.mv");
  const std::string header = "z.mv: MORVEK01 slices=1 orig=100000000 codec=lz4 archive=" +
                             std::to_string(archive.size()) + " ratio=0.39% name=zeros\n";
  const struct {
    arg_list args;
    bool piped;
    std::string out, err;
  } cases[] = {
      {{"extract", "z.mv", "out"}, false, "", "z.mv: Cannot allocate memory\n"},
      {{"extract", "/dev/stdin", "out"}, true, "", "/dev/stdin: Cannot allocate memory\n"},
      {{"test", "z.mv"}, false, header, "z.mv: Cannot allocate memory\n"},
      {{"create", "zeros", "out", "--slice-size", "128M"}, false, "", "zeros: Cannot allocate memory\n"},
      {{"create", "/dev/stdin", "out", "--slice-size", "128M"}, true, "", "/dev/stdin: Cannot allocate memory\n"},
      {{"bench", "zeros30", "--slice-size", "128M", "--threads", "1"}, false, "", "zeros30: Cannot allocate memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    child_setup how{c.args, nullptr, nullptr, -1, nullptr, 64 * MIB};
    if (c.piped) how.feed = feed_bytes(c.args[0] == "create" ? zeros : archive);
    const child_run r = run_child(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::listing(), (std::set<std::string>{"z.mv", "zeros", "zeros30"}));
  }
}

// ---------------------------------------------------------------------------
// Streams planned by their length: copied to the temporary folder first

// The absolute path of name in the working directory.
std::string here(const std::string& name) {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + name : name;
}

// The copy leaves whole blocks of zeros out, as holes: wherever the zeros
// fall (across blocks, across the pieces the stream is copied in, at the
// end, everywhere, nowhere), the archive is the one of a file of the same
// bytes, and nothing stays in the temporary folder; and where there is no
// temporary folder, too.
TEST_F(Streams, a_stream_planned_by_its_length_archives_as_its_file) {
  bytes holes = test::random_bytes(3 * MIB + 5, 31);
  for (const auto& [from, n] : {std::pair{std::uint64_t{4095}, std::uint64_t{8194}},
                                {MIB - 6000, std::uint64_t{70000}},
                                {2 * MIB, std::uint64_t{4096}},
                                {3 * MIB + 5 - 9000, std::uint64_t{9000}}})
    std::memset(holes.data() + from, 0, n);
  const struct {
    const char* name;
    bytes input;
  } inputs[] = {{"zero runs", holes}, {"zeros", bytes(2 * MIB + 3, 0)}, {"one byte", {7}}, {"nothing", {}}};
  const arg_list plans[] = {{}, {"--legacy", "--codec", "store"}, {"--codec", "deflate", "--slices", "5"}};
  ASSERT_EQ(mkdir("tmp", 0700), 0);
  for (const auto& in : inputs) {
    test::write_file("stdin", in.input);
    for (const arg_list& plan : plans) {
      SCOPED_TRACE(testing::Message() << in.name << (plan.empty() ? "" : ", " + plan[0] + " " + plan[1]));
      const test::run_result made = test::run_morvek(arg_list{"create", "stdin", "file.mv"} + plan);
      ASSERT_EQ(made.status, 0) << made.err;
      child_setup how{arg_list{"create", "/dev/stdin", "pipe.mv"} + plan, feed_bytes(in.input), nullptr, -1, nullptr};
      how.env = {"TMPDIR=" + here("tmp")};
      const child_run piped = run_child(how);
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_TRUE(test::read_file("pipe.mv") == test::read_file("file.mv"));
      EXPECT_EQ(test::listing("tmp"), std::set<std::string>{});
    }
  }
  // With no temporary folder to copy to, the stream is held in memory, and
  // the archive is the same.
  test::write_file("stdin", holes);
  ASSERT_EQ(test::run_morvek({"create", "stdin", "file.mv"}).status, 0);
  child_setup how{{"create", "/dev/stdin", "pipe.mv"}, feed_bytes(holes), nullptr, -1, nullptr};
  how.env = {"TMPDIR=" + here("missing")};
  const child_run piped = run_child(how);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(test::read_file("pipe.mv") == test::read_file("file.mv"));
}

// A full disk under the copy is a failed read of the input: its one line,
// exit 1, and nothing left, in the temporary folder or at the target.
TEST_F(Streams, a_full_temporary_folder_is_a_failed_read) {
  ASSERT_EQ(mkdir("small", 0700), 0);
  if (mount("none", here("small").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs to be mounted here: " << std::strerror(errno);
  struct unmount {
    ~unmount() { umount2(here("small").c_str(), MNT_DETACH); }
  } unmount_at_end;
  const bytes input = test::random_bytes(3 * MIB, 32);
  child_setup how{{"create", "/dev/stdin", "out.mv"}, feed_bytes(input), nullptr, -1, nullptr};
  how.env = {"TMPDIR=" + here("small")};
  const child_run r = run_child(how);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/dev/stdin: " + std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(test::listing("small"), std::set<std::string>{});
  EXPECT_EQ(test::listing(), std::set<std::string>{"small"});
}

// 1 GiB of zeros from a pipe, which a stream held in memory would make
// 1 GiB resident.
TEST_F(Streams, a_stream_planned_by_its_length_is_not_held_in_memory) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory is not the program's";
  ASSERT_EQ(mkdir("tmp", 0700), 0);
  child_setup how{{"create", "/dev/stdin", "big.mv"},
                  [](int fd) {
                    const std::vector<std::uint8_t> zeros(MIB, 0);
                    for (std::uint64_t k = 0; k < GIB / MIB && put_all(fd, zeros.data(), zeros.size()); ++k) {
                    }
                  },
                  nullptr,
                  -1,
                  nullptr};
  how.env = {"TMPDIR=" + here("tmp")};
  const child_run made = run_child(how);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_LT(made.max_rss_kib, static_cast<long>(256 * MIB / 1024));
  const test::run_result listed = test::run_morvek({"list", "big.mv"});
  EXPECT_NE(listed.out.find(" orig=1073741824 "), std::string::npos) << listed.out;
}

// ---------------------------------------------------------------------------
// Long tables, read as they are printed

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// The reports of an archive of 301 slices (MORVEK01 of LZ4 and stored
// slices, MRVK1 of run-length ones), byte for byte as the build that held
// every table in memory printed them, from a file and from a pipe alike.
TEST_F(Streams, reports_of_a_long_table_are_unchanged) {
  const std::string dir = MORVEK_TEST_DATA "/golden/";
  for (const std::string archive : {"t300.mv", "t300.mrvk1"}) {
    const std::string path = dir + archive;
    const bytes image = test::read_file(path);
    ASSERT_FALSE(image.empty()) << path;
    for (const arg_list& cmd :
         {arg_list{"list"}, arg_list{"list", "--json"}, arg_list{"test"}, arg_list{"test", "--json"}}) {
      const std::string want = test::slurp(path + "." + cmd[0] + (cmd.size() > 1 ? "_json" : ""));
      ASSERT_FALSE(want.empty());
      for (const bool piped : {false, true}) {
        SCOPED_TRACE(archive + " " + cmd.back() + (piped ? " from a pipe" : " from a file"));
        arg_list args = cmd;
        args.push_back("/dev/stdin");
        child_setup how{args, piped ? feed_bytes(image) : nullptr, nullptr, -1, nullptr};
        how.in_file = path.c_str();
        const child_run r = run_child(how);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(text_of(r.out), want);
      }
    }
  }
}

// A MORVEK01 file of n empty slices (stored, no payload), sparse but for its
// header and stored name "b": 48 n bytes of table that cost no disk.
void sparse_table(const std::string& path, std::uint64_t n) {
  namespace morvek01 = test::layout::morvek01;
  bytes head(morvek01::HEADER_LEN + 1, 0);
  std::memcpy(head.data(), morvek01::MAGIC_TEXT.data(), morvek01::MAGIC_TEXT.size());
  test::layout::set(head, 0, morvek01::VERSION, morvek01::VERSION_1);
  test::layout::set(head, 0, morvek01::HDR_SIZE, morvek01::HEADER_LEN);
  test::layout::set(head, 0, morvek01::NSLICES, n);
  test::layout::set(head, 0, morvek01::SLICE_SIZE, MIB);
  test::layout::set(head, 0, morvek01::CODEC, 3);
  test::layout::set(head, 0, morvek01::TABLE_OFF, morvek01::HEADER_LEN + 1);
  test::layout::set(head, 0, morvek01::NAME_LEN, 1);
  head.back() = 'b';
  test::write_file(path, head);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + morvek01::ENTRY_LEN * n)), 0);
}

// The file at path down a pipe, a MiB at a time.
std::function<void(int)> feed_file(const std::string& path) {
  return [path](int fd) {
    const int in = open(path.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buf(MIB);
    for (ssize_t n; in >= 0 && (n = read(in, buf.data(), buf.size())) > 0;)
      if (!put_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
    if (in >= 0) close(in);
  };
}

// What a run printed, its first and last bytes only: some print gigabytes.
struct printed_ends {
  std::string head, tail;
  void take(const std::uint8_t* p, std::size_t n) {
    if (head.size() < 512) head.append(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, 512 - head.size()));
    tail.append(reinterpret_cast<const char*>(p), n);
    if (tail.size() > 512) tail.erase(0, tail.size() - 512);
  }
};

std::string ends_with_text(const std::string& s, const std::string& end) {
  return s.size() >= end.size() ? s.substr(s.size() - end.size()) : s;
}

// A table of ten million slices (480 MB) is read through a window of a few
// MiB and printed as it is read, from a file or from a pipe (which spools
// it): list, list --json, test and extract each stay within 128 MiB, where
// holding the table took gigabytes. Every slice shows in list --json, each
// once: its length is the sum of the objects'.
TEST_F(Streams, a_table_of_ten_million_slices_in_bounded_memory) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory is not the program's";
  constexpr std::uint64_t N = 10000000;
  sparse_table("many.mv", N);
  const std::string archive_len = std::to_string(65 + 48 * N);
  const auto header = [&](const std::string& path) {
    return path + ": MORVEK01 slices=10000000 orig=0 codec=lz4 archive=" + archive_len + " ratio=0.00% name=b\n";
  };
  const auto json_head = [&](const std::string& path) {
    return "{\"command\":\"list\",\"ok\":true,\"schema\":1,\"path\":\"" + path +
           "\",\"container\":\"MORVEK01\",\"name\":\"b\",\"slice_count\":10000000,\"orig_len\":0,\"codec\":\"lz4\","
           "\"codec_id\":3,\"archive_len\":" +
           archive_len + ",\"ratio_percent\":0.00,\"slices\":[";
  };
  const std::string object_tail =
      ",\"offset\":0,\"payload_len\":0,\"raw_len\":0,\"codec\":\"store\",\"codec_id\":0,\"raw_crc32c\":\"0x00000000\","
      "\"payload_crc32c\":\"0x00000000\"}";
  // Indexes 0 to 9 take one digit, 10 to 99 two, and so on.
  std::uint64_t index_digits = 0;
  for (std::uint64_t lo = 0, hi = 10, digits = 1; lo < N; lo = hi, hi *= 10, ++digits)
    index_digits += digits * (std::min(hi, N) - lo);
  const std::uint64_t objects_len = N * (std::string("{\"index\":").size() + object_tail.size()) + index_digits +
                                    (N - 1);

  struct run_case {
    arg_list args;
    bool piped;
  };
  const run_case cases[] = {
      {{"list", "many.mv"}, false},
      {{"list", "--json", "many.mv"}, false},
      {{"test", "many.mv", "--threads", "2"}, false},
      {{"extract", "many.mv", "out", "--threads", "2"}, false},
      {{"list", "/dev/stdin"}, true},
      {{"list", "--json", "/dev/stdin"}, true},
      {{"test", "/dev/stdin", "--threads", "2"}, true},
      {{"extract", "/dev/stdin", "out", "--threads", "2"}, true},
  };
  for (const run_case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const std::string path = c.piped ? "/dev/stdin" : "many.mv";
    printed_ends out;
    const child_run r = run_child({c.args, c.piped ? feed_file("many.mv") : nullptr,
                                   [&](const std::uint8_t* p, std::size_t n) { out.take(p, n); }, -1, nullptr});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.max_rss_kib, 128 * 1024);
    const std::string& cmd = c.args[0];
    if (cmd == "list" && c.args[1] == "--json") {
      EXPECT_EQ(out.head.substr(0, json_head(path).size()), json_head(path));
      EXPECT_EQ(ends_with_text(out.tail, "{\"index\":9999999" + object_tail + "]}\n"),
                "{\"index\":9999999" + object_tail + "]}\n");
      EXPECT_EQ(r.out_len, json_head(path).size() + objects_len + 3);
    } else if (cmd == "list") {
      const std::string first = header(path) + "  slice 0     store    comp=0          raw=0\n";
      EXPECT_EQ(out.head.substr(0, first.size()), first);
      EXPECT_EQ(ends_with_text(out.tail, "  ... (9999984 more)\n"), "  ... (9999984 more)\n");
    } else if (cmd == "test") {
      EXPECT_EQ(out.head, header(path) + "test ok (0 bytes, crc ok)\n");
    } else {
      EXPECT_EQ(out.head.rfind("extracted out: 0 bytes slices=10000000 threads=2 ", 0), 0u) << out.head;
      EXPECT_EQ(test::read_file("out").size(), 0u);
    }
  }
}

// A long table whose last entry breaks a rule is refused as a short one is,
// from a file and from a pipe (where it is spooled before it is read): the
// pass over it reads to its end, and nothing is printed before it is done.
TEST_F(Streams, a_long_table_damaged_at_its_end_is_refused) {
  namespace morvek01 = test::layout::morvek01;
  constexpr std::uint64_t N = 400000;  // 19.2 MB: more than a stream's table held in memory
  const off_t last = static_cast<off_t>(morvek01::HEADER_LEN + 1 + morvek01::ENTRY_LEN * (N - 1));
  const auto put_u64 = [](const char* path, off_t at, std::uint64_t v) {
    std::uint8_t b[8];
    store_le64(b, v);
    const int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b, sizeof b, at), 8);
    close(fd);
  };
  struct damage_case {
    const char* name;
    std::function<void(const char*)> damage;
  };
  const damage_case cases[] = {
      {"codec 8", [&](const char* p) { put_u64(p, last + static_cast<off_t>(morvek01::entry::CODEC.pos), 8); }},
      {"raw sizes one past orig_len",
       [&](const char* p) { put_u64(p, last + static_cast<off_t>(morvek01::entry::RAW_LEN.pos), 1); }},
      {"payload one past the end",
       [&](const char* p) {
         put_u64(p, last + static_cast<off_t>(morvek01::entry::PAYLOAD_OFF.pos), static_cast<std::uint64_t>(last) + 48);
         put_u64(p, last + static_cast<off_t>(morvek01::entry::COMP_LEN.pos), 1);
       }},
      {"table one byte short", [&](const char* p) { ASSERT_EQ(truncate(p, last + 47), 0); }},
  };
  for (const damage_case& c : cases) {
    sparse_table("long.mv", N);
    c.damage("long.mv");
    for (const char* cmd : {"list", "test"})
      for (const bool piped : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + cmd + (piped ? " from a pipe" : " from a file"));
        child_setup how{{cmd, "/dev/stdin"}, piped ? feed_file("long.mv") : nullptr, nullptr, -1, nullptr};
        how.in_file = "long.mv";
        const child_run r = run_child(how);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "not a morvek archive\n");
        EXPECT_EQ(text_of(r.out), "");
      }
  }
}

}  // namespace
}  // namespace morvek
