// The Windows build under Wine, beside the Linux build: what a Windows
// system brings (names in UTF-16, '\' between folders, 32-bit counts in its
// file calls, the NUL device, Ctrl-C through the console handler), and that
// both builds write the same archive bytes and read each other's.
//
// MORVEK_TEST_EXE names the morvek.exe under test (CTest sets it) and runs
// it under Wine; MORVEK_BIN is the Linux build. Every test runs inside a
// fresh directory, so paths in the messages are the short relative names
// the test passed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/data.hpp"
#include "support/in_dir.hpp"
#include "support/layout.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::file_size;
using test::listing;
using test::mask;
using test::operator+;
using test::ratio;
using test::run_result;
using arg_list = std::vector<std::string>;
using names = std::set<std::string>;

// Whether cond holds within a few seconds, polled.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether every thread of process pid sleeps, seen twice 20 ms apart: none
// is in the middle of any work.
bool asleep(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto all_sleep = [&] {
    const names ids = listing(tasks);
    for (const std::string& id : ids) {
      // The state follows the command name, which is in parentheses.
      const std::string stat = test::slurp(tasks + "/" + id + "/stat");
      const std::size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos || stat.compare(name_end, 3, ") S") != 0) return false;
    }
    return !ids.empty();
  };
  if (!all_sleep()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return all_sleep();
}

// run() is the exe, as in every CLI test; run_linux() the Linux build.
class Windows : public test::in_dir<::testing::Test> {
 protected:
  void SetUp() override {
    in_dir::SetUp();
    const char* exe = test::windows_exe();
    ASSERT_NE(exe, nullptr) << "MORVEK_TEST_EXE must name the morvek.exe to test";
    ASSERT_EQ(access(exe, R_OK), 0) << exe << ": " << std::strerror(errno);
  }
  static run_result run_linux(const arg_list& a) { return test::run_command(test::linux_morvek(a)); }
};

// Names reach the program in UTF-16 and the archive in UTF-8, whatever the
// console's code page: the stored name is the base name's UTF-8, byte for
// byte what the Linux build stores, and extract writes the file it is told
// (the first back under the name it came from).
// The second name holds a character past the BMP, a surrogate pair in UTF-16.
TEST_F(Windows, unicode_names_reach_the_files_and_the_archive) {
  ASSERT_EQ(mkdir("dïr €", 0755), 0);
  const struct {
    std::string in, stored, out;
  } cases[] = {
      {"Ünïcødé.bin", "Ünïcødé.bin", "Ünïcødé.bin"},
      {"dïr €/😀 日本.txt", "😀 日本.txt", "dïr €/😀 back.txt"},
  };
  const bytes data = test::text_bytes(5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    test::write_file(c.in, data);
    const run_result made = run({"create", c.in, "a.mv", "--codec", "store", "--slices", "2", "--threads", "2"});
    EXPECT_EQ(mask(made.out), "created a.mv: 5000 -> " + std::to_string(file_size("a.mv")) + " bytes (" +
                                  ratio(file_size("a.mv"), 5000) + "%) slices=2 codec=store threads=2 # MB/s\n");
    EXPECT_EQ(made.err, "");
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(file_size("a.mv"), test::layout::morvek01::archive_len(c.stored.size(), 2, 5000));

    const run_result listed = run({"list", "a.mv"});
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\n') + 1),
              "a.mv: MORVEK01 slices=2 orig=5000 codec=store archive=" + std::to_string(file_size("a.mv")) +
                  " ratio=" + ratio(file_size("a.mv"), 5000) + "% name=" + c.stored + "\n");
    EXPECT_EQ(listed.status, 0);
    ASSERT_EQ(run_linux({"create", c.in, "l.mv", "--codec", "store", "--slices", "2", "-q"}).status, 0);
    EXPECT_TRUE(test::read_file("l.mv") == test::read_file("a.mv")) << "the stored name differs";
    ASSERT_EQ(unlink(c.in.c_str()), 0);

    const run_result got = run({"extract", "a.mv", c.out, "--threads", "2"});
    EXPECT_EQ(mask(got.out), "extracted " + c.out + ": 5000 bytes slices=2 threads=2 # MB/s crc ok\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(test::read_file(c.out) == data) << "restored bytes differ";
    ASSERT_EQ(unlink(c.out.c_str()), 0);
    ASSERT_EQ(unlink("l.mv"), 0);
  }
  EXPECT_EQ(listing(), (names{"a.mv", "dïr €"}));
  EXPECT_EQ(listing("dïr €"), names{});
}

// Names no Windows file can bear (control characters, bytes that are not
// UTF-8) still come in archives made elsewhere: the exe shows them escaped
// exactly as the Linux build does, in list and in test.
TEST_F(Windows, stored_names_from_linux_are_shown_as_linux_shows_them) {
  const std::string names_in[] = {
      "clear\x1b[2Jscreen",           "two\nslice 0     store    comp=1",          "cr\rbell\atab\tdel\x7f",
      "lone \x9b byte, cut \xe2\x82", "overlong \xc0\xaf, surrogate \xed\xa0\x80",
  };
  for (const std::string& name : names_in) {
    SCOPED_TRACE(name);
    test::write_file(name, test::str("x"));
    ASSERT_EQ(run_linux({"create", name, "n.mv", "--codec", "store", "-q"}).status, 0);
    ASSERT_EQ(unlink(name.c_str()), 0);
    for (const char* cmd : {"list", "test"}) {
      const run_result shown = run({cmd, "n.mv"}), want = run_linux({cmd, "n.mv"});
      EXPECT_EQ(shown.out, want.out) << cmd;
      EXPECT_EQ(shown.status, want.status) << cmd;
    }
  }
}

// '\' separates folders as '/' does: in the input path (the stored name is
// what follows the last of either), in the output path (whose folder takes
// the temporary file) and after a drive letter (Wine's Z: is the root).
TEST_F(Windows, both_separators_name_folders) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string drive_path = "Z:" + std::string(cwd) + "/sub/deeper/in.bin";
  for (char& ch : drive_path)
    if (ch == '/') ch = '\\';
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(mkdir("sub/deeper", 0755), 0);
  const bytes data = test::text_bytes(10);
  test::write_file("sub/deeper/in.bin", data);
  const std::string inputs[] = {
      "sub/deeper/in.bin",  "sub\\deeper\\in.bin",    "sub\\deeper/in.bin",
      "sub/deeper\\in.bin", ".\\sub\\deeper\\in.bin", drive_path,
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const run_result made = run({"create", in, "sub\\n.arc", "--codec", "store", "--slices", "1", "--threads", "1"});
    EXPECT_EQ(mask(made.out), "created sub\\n.arc: 10 -> 128 bytes (1280.00%) slices=1 codec=store threads=1 # MB/s\n");
    EXPECT_EQ(made.err, "");
    ASSERT_EQ(made.status, 0);
    const run_result listed = run({"list", "sub/n.arc"});
    EXPECT_EQ(listed.out,
              "sub/n.arc: MORVEK01 slices=1 orig=10 codec=store archive=128 ratio=1280.00% name=in.bin\n"
              "  slice 0     store    comp=10         raw=10\n");
    const run_result got = run({"extract", "sub/n.arc", "sub\\deeper\\out.bin", "--threads", "1"});
    EXPECT_EQ(mask(got.out), "extracted sub\\deeper\\out.bin: 10 bytes slices=1 threads=1 # MB/s crc ok\n");
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(test::read_file("sub/deeper/out.bin") == data);
    EXPECT_EQ(listing("sub"), (names{"deeper", "n.arc"}));
    EXPECT_EQ(listing("sub/deeper"), (names{"in.bin", "out.bin"}));
    ASSERT_EQ(unlink("sub/n.arc"), 0);
    ASSERT_EQ(unlink("sub/deeper/out.bin"), 0);
  }
  EXPECT_EQ(listing(), (names{"sub"}));
}

// A file past 4 GiB goes through calls whose counts are 32-bit (ReadFile,
// WriteFile, a mapped view's size and offset in two halves). The input is
// sparse, so it costs no disk, with marks on either side of the 4 GiB line
// and at both ends; the restored copy must hold each at its place, and
// extract and test check every slice's CRC-32C, the zeros between included.
TEST_F(Windows, a_sparse_file_past_4_gib_round_trips) {
  const std::uint64_t size = (std::uint64_t{4} << 30) + (3u << 20);
  struct statvfs fs {};
  ASSERT_EQ(statvfs(".", &fs), 0);
  if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < size + (std::uint64_t{256} << 20))
    GTEST_SKIP() << "no room here for the restored copy of a 4 GiB file";
  const struct {
    std::uint64_t pos;
    std::string text;
  } marks[] = {{0, "head"}, {(std::uint64_t{1} << 32) - 3, "across"}, {size - 4, "tail"}};
  {
    const int fd = open("big", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int err = errno;
      close(fd);
      GTEST_SKIP() << "this file system holds no sparse file of 4 GiB: " << std::strerror(err);
    }
    for (const auto& m : marks)
      ASSERT_EQ(pwrite(fd, m.text.data(), m.text.size(), static_cast<off_t>(m.pos)),
                static_cast<ssize_t>(m.text.size()));
    ASSERT_EQ(close(fd), 0);
  }
  const std::string size_text = std::to_string(size);
  // 64 MiB slices: 64 whole ones and the last 3 MiB.
  const run_result made = run({"create", "big", "big.mv", "--codec", "lz4", "--slice-size", "64M", "--threads", "2"});
  EXPECT_EQ(made.err, "");
  ASSERT_EQ(made.status, 0);
  const std::uint64_t archive = file_size("big.mv");
  EXPECT_EQ(mask(made.out), "created big.mv: " + size_text + " -> " + std::to_string(archive) + " bytes (" +
                                ratio(archive, size) + "%) slices=65 codec=lz4 threads=2 # MB/s\n");

  const run_result tested = run({"test", "big.mv", "--threads", "2"});
  EXPECT_EQ(tested.out, "big.mv: MORVEK01 slices=65 orig=" + size_text +
                            " codec=lz4 archive=" + std::to_string(archive) + " ratio=" + ratio(archive, size) +
                            "% name=big\ntest ok (" + size_text + " bytes, crc ok)\n");
  EXPECT_EQ(tested.status, 0);

  const run_result got = run({"extract", "big.mv", "big.out", "--threads", "2"});
  EXPECT_EQ(mask(got.out), "extracted big.out: " + size_text + " bytes slices=65 threads=2 # MB/s crc ok\n");
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(file_size("big.out"), size);
  const int fd = open("big.out", O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& m : marks) {
    SCOPED_TRACE(m.pos);
    // The mark with a zero on each side that has one.
    const std::uint64_t from = m.pos == 0 ? 0 : m.pos - 1;
    const std::size_t len = m.text.size() + (m.pos == 0 ? 0 : 1) + (m.pos + m.text.size() < size ? 1 : 0);
    std::string want = (m.pos == 0 ? "" : std::string(1, '\0')) + m.text;
    want.resize(len, '\0');
    std::string back(len, 'x');
    ASSERT_EQ(pread(fd, back.data(), len, static_cast<off_t>(from)), static_cast<ssize_t>(len));
    EXPECT_EQ(back, want);
  }
  close(fd);
  EXPECT_EQ(listing(), (names{"big", "big.mv", "big.out"}));
}

// The exe leaves a restored file's runs of zeros as holes where the volume
// keeps sparse files (under Wine, the Linux file system's holes), the same
// bytes as the Linux build restores; --no-sparse writes every byte.
TEST_F(Windows, zero_runs_restore_as_holes) {
  const bytes input = test::cat({test::random_bytes(100000, 5), bytes(8u << 20, 0), test::random_bytes(50000, 6)});
  test::write_file("in", input);
  ASSERT_EQ(run_linux({"create", "in", "a.mv", "-q"}).status, 0);
  const auto allocated = [](const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  const run_result holed = run({"extract", "a.mv", "holed", "--json"});
  ASSERT_EQ(holed.status, 0) << holed.err;
  EXPECT_TRUE(test::read_file("holed") == input);
  EXPECT_LT(allocated("holed"), 1u << 20);
  EXPECT_NE(holed.out.find("\"sparse\":true"), std::string::npos) << holed.out;
  const run_result dense = run({"extract", "a.mv", "dense", "--no-sparse", "-q"});
  ASSERT_EQ(dense.status, 0) << dense.err;
  EXPECT_TRUE(test::read_file("dense") == input);
  EXPECT_GE(allocated("dense"), input.size() - 65536);
}

// A file archived and restored keeps its modification time, to the 100 ns a
// FILETIME holds, whatever a replaced target had. (Windows has no
// permission bits to carry.)
TEST_F(Windows, modification_times_go_file_to_file) {
  test::write_file("in", test::text_bytes(3000));
  const timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, "in", times, 0), 0);
  test::write_file("a.mv", test::str("an older archive"));
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "extract");
    const std::string made = create ? "a.mv" : "out";
    ASSERT_EQ(run({create ? "create" : "extract", create ? "in" : "a.mv", made}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec / 100 * 100);
  }
  EXPECT_TRUE(test::read_file("out") == test::read_file("in"));
}

// The builds share every line of the codecs and containers; what differs
// between them (files, threads, the clock) must not reach an archive.
struct plan_case {
  const char* name;
  arg_list args;
};
void PrintTo(const plan_case& c, std::ostream* os) { *os << c.name; }

const plan_case PLANS[] = {
    {"store", {"--codec", "store", "--threads", "3"}},
    {"deflate", {"--codec", "deflate", "--threads", "3"}},
    {"deflate_level_9_small_slices", {"--codec", "deflate", "--level", "9", "--slice-size", "4K", "--threads", "8"}},
    {"dynamic_level_1", {"--codec", "deflate", "--dynamic", "--level", "1", "--threads", "3"}},
    {"dynamic_level_6_small_slices", {"--codec", "deflate", "--dynamic", "--slice-size", "4K", "--threads", "8"}},
    {"dynamic_level_12", {"--codec", "deflate", "--dynamic", "--level", "12", "--threads", "3"}},
    {"lz4", {"--codec", "lz4", "--threads", "3"}},
    {"lz4_one_slice_one_thread", {"--codec", "lz4", "--slices", "1", "--threads", "1"}},
    {"snappy", {"--codec", "snappy", "--slices", "200", "--threads", "8"}},
    {"legacy_store", {"--legacy", "--codec", "store", "--slices", "7", "--threads", "3"}},
    {"legacy_rle", {"--legacy", "--codec", "rle", "--slice-size", "10000", "--threads", "2"}},
};

class SameBytes : public Windows, public ::testing::WithParamInterface<plan_case> {};

TEST_P(SameBytes, as_the_linux_build_and_each_reads_the_other) {
  const plan_case& c = GetParam();
  // Text that compresses, noise that falls back to store, and runs for RLE.
  const bytes input = test::cat({test::text_bytes(60000), test::random_bytes(20000, 41), test::skewed_bytes(70000, 42),
                                 bytes(12000, 0), test::str("end")});
  test::write_file("in.bin", input);
  const run_result from_exe = run(arg_list{"create", "in.bin", "w.mv"} + c.args);
  ASSERT_EQ(from_exe.status, 0) << from_exe.err;
  const run_result from_linux = run_linux(arg_list{"create", "in.bin", "l.mv"} + c.args);
  ASSERT_EQ(from_linux.status, 0) << from_linux.err;
  const auto named = [](std::string report, const std::string& from, const std::string& to) {
    return mask(report.replace(report.find(from), from.size(), to));
  };
  EXPECT_EQ(named(from_exe.out, "w.mv", "l.mv"), mask(from_linux.out));
  EXPECT_TRUE(test::read_file("w.mv") == test::read_file("l.mv")) << "the archives differ";

  const run_result exe_got = run({"extract", "l.mv", "from_linux.bin"});
  EXPECT_EQ(exe_got.status, 0) << exe_got.err;
  EXPECT_TRUE(test::read_file("from_linux.bin") == input) << "the exe's restored bytes differ";
  const run_result linux_got = run_linux({"extract", "w.mv", "from_exe.bin"});
  EXPECT_EQ(linux_got.status, 0) << linux_got.err;
  EXPECT_TRUE(test::read_file("from_exe.bin") == input) << "the Linux build's restored bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Windows, SameBytes, ::testing::ValuesIn(PLANS),
                         [](const auto& p) { return std::string(p.param.name); });

// A Snappy slice too large to hold whole is restored into a view of its
// scratch lane, whose pages the decoder lets go as it moves on, though its
// copies may reach back to the slice's first byte: slices of 5 MiB (the
// last 4.5 MiB) whose last 2 MiB repeat their first, copied from 3 MiB back,
// among stored ones that share their lanes, come back to a file and to
// standard output as they went in and as the Linux build restores them.
TEST_F(Windows, snappy_copies_from_a_slice_start_come_back_as_written) {
  bytes in;
  test::write_file("far.mv", test::layout::snappy::reaching_back_image(in));
  const run_result from_linux = run_linux({"extract", "far.mv", "linux_out", "-q"});
  ASSERT_EQ(from_linux.status, 0) << from_linux.err;
  ASSERT_TRUE(test::read_file("linux_out") == in);
  // Two threads have four slots: the first slice's lane takes a stored
  // slice next, the second's a Snappy one.
  const run_result to_file = run({"extract", "far.mv", "out", "-q", "--threads", "2"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(test::read_file("out") == test::read_file("linux_out"));
  const run_result to_pipe = run({"extract", "far.mv", "/dev/stdout", "-q", "--threads", "2"});
  ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_TRUE(to_pipe.out == std::string(in.begin(), in.end()));
}

// A stream whose plan needs its length is copied to a file in the
// temporary folder and mapped: from a pipe it gives the archive the Linux
// build makes of the same bytes in a file of the pipe's name.
TEST_F(Windows, a_stream_planned_by_its_length_archives_as_its_file) {
  signal(SIGPIPE, SIG_IGN);  // a run that stops reading must not end the test
  const bytes input = test::cat({test::skewed_bytes(3 << 20, 44), bytes(100000, 0), test::str("end")});
  test::write_file("stdin", input);
  for (const arg_list& plan : {arg_list{}, arg_list{"--legacy", "--codec", "store"}}) {
    SCOPED_TRACE(plan.empty() ? "default plan" : "legacy store");
    ASSERT_EQ(run_linux(arg_list{"create", "stdin", "l.mv"} + plan).status, 0);
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    test::command c = test::morvek_command(arg_list{"create", "/dev/stdin", "w.mv"} + plan);
    c.stdin_fd = feed[0];
    test::started_run running(c);
    close(feed[0]);
    std::thread writer([&] {
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = write(feed[1], input.data() + at, input.size() - at);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) at += static_cast<std::size_t>(n);
      }
      close(feed[1]);
    });
    const run_result r = running.wait();
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::read_file("w.mv") == test::read_file("l.mv")) << "the archives differ";
  }
}

// Ctrl-C while the output is still a temporary file: the console handler
// removes it, the old target keeps its bytes, and the run ends with
// STATUS_CONTROL_C_EXIT (0xC000013A, of which a Unix status keeps 0x3A).
// Wine turns SIGINT into that console event and runs the handlers on a
// thread of their own, as Windows does. The input is a pipe holding less
// than a slice, so the run waits, its output open, for as long as the test
// needs.
TEST_F(Windows, ctrl_c_leaves_the_old_target_and_nothing_else) {
  const bytes input = test::skewed_bytes(1 << 20, 23);
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "a.mv", "--slice-size", "64K"}).status, 0);
  const bytes archive = test::read_file("a.mv");
  const bytes old = test::str("the old target\n");
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "extract");
    test::write_file("target", old);
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    test::command c =
        test::morvek_command({create ? "create" : "extract", "/dev/stdin", "target", "--slice-size", "64K"});
    c.stdin_fd = feed[0];
    test::started_run running(c);
    close(feed[0]);
    // Less than a pipe holds: the write does not wait.
    const bytes& fed = create ? input : archive;
    ASSERT_EQ(write(feed[1], fed.data(), 16384), 16384);
    const bool opened = eventually([] {
      for (const std::string& n : listing())
        if (n.rfind(".morvek-", 0) == 0 && n.find(".spool") == std::string::npos) return true;
      return false;
    });
    if (!opened) {
      kill(running.pid(), SIGKILL);
      const run_result r = running.wait();
      FAIL() << "no temporary file appeared beside the target; status " << r.status << ", " << r.err;
    }
    // Wine's SIGINT handler runs on whichever thread the signal lands on and
    // starts the console event's thread with pthread_create, which allocates:
    // landing inside a malloc, of Wine's own calls of the program's, it
    // deadlocks on the allocator's lock. Windows starts that thread from
    // outside the process. So the signal waits until every thread of the run
    // sleeps, waiting for the input.
    ASSERT_TRUE(eventually([&] { return asleep(running.pid()); })) << "the run never waited for its input";
    ASSERT_EQ(kill(running.pid(), SIGINT), 0);
    if (!running.ends_within(10000)) {
      kill(running.pid(), SIGKILL);
      running.wait();
      FAIL() << "the run did not end on SIGINT";
    }
    const run_result r = running.wait();
    close(feed[1]);
    // Wine's server closes a dead process's handles, and only then removes a
    // file deleted while open, a moment after the Unix process has gone;
    // Windows closes them before the process counts as ended.
    const names left = {"a.mv", "in", "target"};
    eventually([&] { return listing() == left; });
    EXPECT_EQ(listing(), left);
    EXPECT_TRUE(test::read_file("target") == old);
    EXPECT_EQ(r.status, 0x3A);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Windows refuses to truncate a file while a view of it is mapped, but the
// host under Wine (or a network share that goes away, on Windows) can still
// take the view's pages: the run reads zeros there instead of crashing, and
// reports the archive as unreadable. The run maps the archive, writes its
// first slices to a pipe nobody reads yet and waits there, full; the archive
// is cut to a tenth under it, then the pipe is drained.
TEST_F(Windows, an_archive_cut_under_the_run_is_reported_not_a_crash) {
  test::write_file("in", test::random_bytes(4 << 20, 29));
  ASSERT_EQ(run({"create", "in", "a.mv", "--codec", "store", "--slice-size", "64K"}).status, 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  test::command c = test::morvek_command({"extract", "a.mv", "/dev/stdout", "--threads", "2"});
  c.stdout_fd = out[1];
  test::started_run running(c);
  close(out[1]);
  const std::string maps = "/proc/" + std::to_string(running.pid()) + "/maps";
  ASSERT_TRUE(eventually([&] { return test::slurp(maps).find("/a.mv") != std::string::npos && asleep(running.pid()); }))
      << "the run never mapped the archive and waited on its output";
  ASSERT_EQ(truncate("a.mv", static_cast<off_t>(file_size("a.mv") / 10)), 0);
  std::uint64_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got += static_cast<std::uint64_t>(n);
  }
  close(out[0]);
  ASSERT_TRUE(running.ends_within(10000)) << "the run did not end";
  const run_result r = running.wait();
  EXPECT_LT(got, std::uint64_t{4} << 20);
  EXPECT_EQ(r.err, "a.mv: Input/output error\n");
  EXPECT_EQ(r.status, 1);
}

// NUL is the null device in every folder: create and extract write to it in
// place, with their usual report, and leave no file of that name.
TEST_F(Windows, nul_takes_the_output_and_leaves_no_file) {
  test::write_file("in", test::text_bytes(1000));
  ASSERT_EQ(run({"create", "in", "a.mv", "--codec", "store", "--slices", "4"}).status, 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  for (const std::string nul : {"NUL", "nul", "sub\\NUL"}) {
    SCOPED_TRACE(nul);
    const run_result made = run({"create", "in", nul, "--codec", "store", "--slices", "4", "--threads", "2"});
    EXPECT_EQ(mask(made.out),
              "created " + nul + ": 1000 -> 1258 bytes (125.80%) slices=4 codec=store threads=2 # MB/s\n");
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.status, 0);
    const run_result got = run({"extract", "a.mv", nul, "--threads", "2"});
    EXPECT_EQ(mask(got.out), "extracted " + nul + ": 1000 bytes slices=4 threads=2 # MB/s crc ok\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_EQ(listing(), (names{"a.mv", "in", "sub"}));
  EXPECT_EQ(listing("sub"), names{});
}

}  // namespace
}  // namespace morvek
