// Slices too large to hold whole, through the program: each codec's archive
// is the one the in-memory builder makes, and it comes back the same to a
// file, to a pipe, as a range and under test; the memory of a run stays
// flat whatever the slice size; and a scratch that runs out of room fails
// the run cleanly, leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"
#include "support/in_dir.hpp"
#include "support/layout.hpp"
#include "support/sanitizers.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::operator+;

constexpr std::uint64_t MiB = 1048576;

// Figures of memory hold for the plain build only.
using test::SANITIZED;

// Text, bytes that do not shrink, zero runs, then a short last slice.
const bytes& input() {
  static const bytes in = test::cat({test::text_bytes(5 * MiB), test::random_bytes(5 * MiB, 11),
                                     test::run_mix(5 * MiB, 5), test::text_bytes(MiB / 2 * 9)});
  return in;
}

struct codec_case {
  const char* name;
  std::vector<std::string> options;
  build_params params;
};

build_params with(std::int32_t codec, std::int32_t level, bool legacy, bool dynamic) {
  build_params p;
  p.name = "in";
  p.slice_size = 5 * MiB;
  p.codec = codec;
  p.level = level;
  p.legacy = legacy;
  p.dynamic = dynamic;
  return p;
}

class LargeSlices : public test::in_dir<::testing::Test> {};

TEST_F(LargeSlices, every_codec_builds_the_same_archive_and_restores_it_every_way) {
  const codec_case cases[] = {
      {"lz4", {}, with(CODEC_LZ4, 0, false, false)},
      {"snappy", {"--codec", "snappy"}, with(CODEC_SNAPPY, 0, false, false)},
      {"deflate", {"--codec", "deflate", "--level", "1"}, with(CODEC_DEFLATE, 1, false, false)},
      {"dynamic", {"--codec", "deflate", "--dynamic", "--level", "2"}, with(CODEC_DEFLATE, 2, false, true)},
      {"store", {"--codec", "store"}, with(CODEC_STORE, 0, false, false)},
      {"legacy_rle", {"--legacy", "--codec", "rle"}, with(CODEC_RLE, 0, true, false)},
  };
  test::write_file("in", input());
  const std::string middle = std::to_string(7 * MiB + 3) + ":" + std::to_string(6 * MiB);
  const bytes middle_bytes(input().begin() + 7 * MiB + 3, input().begin() + 13 * MiB + 3);
  for (const codec_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::run_result made =
        run(std::vector<std::string>{"create", "in", "a.mv", "--slice-size", "5M", "-q", "--threads", "3"} + c.options);
    ASSERT_EQ(made.status, 0) << made.err;
    std::uint64_t len = 0;
    std::int32_t n = 0;
    build_params p = c.params;
    p.threads = 2;
    const byte_buf whole = archive(input(), p, len, n);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(test::read_file("a.mv") == bytes(whole.get(), whole.get() + len));

    const test::run_result to_file = run({"extract", "a.mv", "out", "-q"});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(test::read_file("out") == input());
    const test::run_result to_pipe = run({"extract", "a.mv", "/dev/stdout", "-q"});
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    EXPECT_TRUE(to_pipe.out == std::string(input().begin(), input().end()));
    const test::run_result part = run({"extract", "a.mv", "part", "--range", middle, "-q"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_TRUE(test::read_file("part") == middle_bytes);
    EXPECT_EQ(run({"test", "a.mv", "-q"}).status, 0);
  }
}

// A damaged byte in a large slice: nothing of that slice reaches a pipe,
// and no file is made.
TEST_F(LargeSlices, damage_reaches_neither_a_pipe_nor_a_file) {
  test::write_file("in", input());
  ASSERT_EQ(run({"create", "in", "a.mv", "--slice-size", "5M", "-q"}).status, 0);
  bytes bad = test::read_file("a.mv");
  bad[bad.size() - 1000] ^= 0x40;  // inside the last slice's payload
  test::write_file("bad.mv", bad);
  const test::run_result piped = run({"extract", "bad.mv", "/dev/stdout"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out.size(), 15 * MiB) << "bytes of the damaged slice went out";
  EXPECT_EQ(run({"extract", "bad.mv", "out"}).status, 1);
  EXPECT_FALSE(test::exists("out"));
}

// Snappy copies may reach back to a slice's first byte, long after the
// restore in pieces let go of its memory: slices of 5 MiB (the last
// 4.5 MiB) whose last 2 MiB repeat their first, copied from 3 MiB back,
// among stored ones that share their lanes, come back whole every way.
TEST_F(LargeSlices, snappy_copies_from_a_slice_start_come_back_as_written) {
  bytes in;
  test::write_file("far.mv", test::layout::snappy::reaching_back_image(in));
  // Two threads have four slots: the first slice's lane takes a stored
  // slice next, the second's a Snappy one.
  const test::run_result to_file = run({"extract", "far.mv", "out", "-q", "--threads", "2"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(test::read_file("out") == in);
  const test::run_result to_pipe = run({"extract", "far.mv", "/dev/stdout", "-q", "--threads", "2"});
  ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_TRUE(to_pipe.out == std::string(in.begin(), in.end()));
  const std::string across = std::to_string(9 * MiB) + ":" + std::to_string(3 * MiB);
  const test::run_result part = run({"extract", "far.mv", "part", "--range", across, "-q"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(test::read_file("part") == bytes(in.begin() + 9 * MiB, in.begin() + 12 * MiB));
  EXPECT_EQ(run({"test", "far.mv", "-q"}).status, 0);
}

// Peak resident memory of one run, from the kernel's count for the child,
// which runs under an address-space limit when one is given and reads the
// file fed, when one is named, through a pipe.
std::uint64_t peak_kib(const std::vector<std::string>& args, int& status, rlim_t address_space = RLIM_INFINITY,
                       const char* fed = nullptr) {
  const test::command c = test::morvek_command(args);
  std::vector<char*> argv;
  std::vector<std::string> copy = c.argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t feeder = -1;
  int pipe_in[2] = {-1, -1};
  if (fed != nullptr) {
    EXPECT_EQ(pipe(pipe_in), 0);
    feeder = fork();
    if (feeder == 0) {
      close(pipe_in[0]);
      if (dup2(pipe_in[1], 1) < 0) _exit(126);
      execl("/bin/cat", "cat", fed, nullptr);
      _exit(127);
    }
    close(pipe_in[1]);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    if (fed != nullptr && dup2(pipe_in[0], 0) < 0) _exit(126);
    const rlimit as{address_space, address_space};
    if (address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage use{};
  EXPECT_EQ(wait4(pid, &st, 0, &use), pid);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (fed != nullptr) {
    close(pipe_in[0]);
    EXPECT_EQ(waitpid(feeder, nullptr, 0), feeder);
  }
  return static_cast<std::uint64_t>(use.ru_maxrss);
}

// The default plan of a 3 GiB input has 48 MiB slices: a window of those
// held whole would pass a gigabyte.
TEST_F(LargeSlices, memory_stays_flat_under_the_default_plan) {
  if (test::windows_exe() != nullptr) GTEST_SKIP() << "peak memory is read for the Linux build";
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory counts in the figure";
  constexpr std::uint64_t SIZE = 3ull << 30;
  {
    const int fd = open("big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Data every 64 MiB among holes, so that slices of data and slices of
    // zeros both go through the codecs.
    const bytes data = test::text_bytes(8 * MiB);
    for (std::uint64_t at = 0; at < SIZE; at += 256 * MiB)
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SIZE)), 0);
    close(fd);
  }
  constexpr std::uint64_t BOUND_KIB = 128 * 1024;
  const struct {
    std::vector<std::string> args;
    const char* fed;  // through a pipe on standard input
  } runs[] = {{{"create", "big", "big.mv", "-q"}, nullptr},   {{"test", "big.mv", "-q"}, nullptr},
              {{"extract", "big.mv", "back", "-q"}, nullptr}, {{"extract", "big.mv", "/dev/stdout", "-q"}, nullptr},
              {{"test", "/dev/stdin", "-q"}, "big.mv"},       {{"extract", "/dev/stdin", "piped", "-q"}, "big.mv"}};
  for (const auto& run : runs) {
    const std::string what = run.args[0] + " " + run.args[1] + (run.args.size() > 2 ? " " + run.args[2] : "");
    int status = -1;
    const std::uint64_t kib = peak_kib(run.args, status, RLIM_INFINITY, run.fed);
    EXPECT_EQ(status, 0) << what;
    EXPECT_LT(kib, BOUND_KIB) << what;
  }
  EXPECT_EQ(test::file_size("back"), SIZE);
  EXPECT_EQ(test::file_size("piped"), SIZE);
}

// A legacy archive's slice headers claim what they like: four run-length
// slices of 16 KiB each that claim 256 MiB apiece (true claims, as it
// happens) are decoded in pieces like any large slice, in bounded memory,
// and the wrong whole-input CRC32 is then the verdict.
TEST_F(LargeSlices, claims_of_a_hostile_legacy_archive_cost_no_more_memory) {
  if (test::windows_exe() != nullptr) GTEST_SKIP() << "peak memory is read for the Linux build";
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory counts in the figure";
  const auto le = [](bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  constexpr std::uint64_t TOKENS = 4096, RUN = 65535, SLICES = 4;
  bytes a = test::str("MRVK");
  le(a, 0x31, 2);
  le(a, SLICES, 4);
  le(a, SLICES * TOKENS * RUN, 8);
  le(a, 1, 4);  // run-length
  le(a, 0, 4);  // whole-input CRC32, wrong
  for (std::uint64_t k = 0; k < SLICES; ++k) {
    le(a, 4 * TOKENS, 8);
    le(a, TOKENS * RUN, 8);
    for (std::uint64_t t = 0; t < TOKENS; ++t) a.insert(a.end(), {1, 0xFF, 0xFF, 0});
  }
  test::write_file("claims.mv", a);
  int status = -1;
  EXPECT_LT(peak_kib({"test", "claims.mv", "-q"}, status), 128u * 1024);
  EXPECT_EQ(status, 1);
}

// Under an address-space limit that the window of 128 MiB slices would
// pass, the window narrows to what fits and the run succeeds, with the same
// bytes.
TEST_F(LargeSlices, an_address_space_limit_narrows_the_window) {
  if (test::windows_exe() != nullptr) GTEST_SKIP() << "sets a resource limit of the Linux build";
  if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  constexpr std::uint64_t SIZE = 600 * MiB;
  {
    const int fd = open("in", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const bytes data = test::text_bytes(MiB);
    for (std::uint64_t at = 0; at < SIZE; at += 16 * MiB)
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SIZE)), 0);
    close(fd);
  }
  // Five slices of 128 MiB: each slot reserves a slice's payload bound, and
  // five of them with the mapped input pass the limit.
  ASSERT_EQ(run({"create", "in", "free.mv", "--slices", "4", "-q"}).status, 0);
  constexpr rlim_t LIMIT = 1000 * MiB;
  int status = -1;
  peak_kib({"create", "in", "held.mv", "--slices", "4", "-q"}, status, LIMIT);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(test::read_file("held.mv") == test::read_file("free.mv"));
  peak_kib({"extract", "held.mv", "back", "-q"}, status, LIMIT);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::file_size("back"), SIZE);
  peak_kib({"test", "held.mv", "-q"}, status, LIMIT);
  EXPECT_EQ(status, 0);
}

// A scratch beside the output on a file system with no room left: the
// output's error, exit 1, and the folder as it was.
TEST_F(LargeSlices, a_full_disk_under_the_scratch_fails_cleanly) {
  if (test::windows_exe() != nullptr) GTEST_SKIP() << "mounts a tmpfs";
  ASSERT_EQ(mkdir("small", 0755), 0);
  if (mount("none", "small", "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  test::write_file("in", input());
  const test::run_result r = run({"create", "in", "small/a.mv", "--slice-size", "5M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "small/a.mv: No space left on device\n");
  EXPECT_TRUE(test::listing("small").empty());
  EXPECT_EQ(umount("small"), 0);
}

}  // namespace
}  // namespace morvek
