// Restored files keep their zero runs as holes: the bytes read back the
// same, the disk holds only the data. Standard output is written whole
// unless --sparse asks for holes there too, and --no-sparse writes every
// byte of a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/in_dir.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;

struct part {
  bool zeros;
  std::size_t len;
};

struct sparse_case {
  const char* name;
  std::vector<part> parts;
};

std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::uint64_t block_size() {
  struct stat st {};
  EXPECT_EQ(stat(".", &st), 0);
  return st.st_blksize < 4096 ? 4096 : static_cast<std::uint64_t>(st.st_blksize);
}

// The bytes of the whole aligned blocks that lie inside the zero runs of b.
std::uint64_t hole_bytes(const bytes& b, std::uint64_t block) {
  std::uint64_t holes = 0;
  for (std::uint64_t at = 0; at + block <= b.size(); at += block) {
    bool zero = true;
    for (std::uint64_t i = at; i < at + block && zero; ++i) zero = b[i] == 0;
    holes += zero ? block : 0;
  }
  return holes;
}

class sparse_test : public test::in_dir<::testing::TestWithParam<sparse_case>> {};

TEST_P(sparse_test, zero_runs_become_holes_and_read_back_the_same) {
  bytes input;
  std::uint32_t seed = 1;
  for (const part& p : GetParam().parts) {
    const bytes piece = p.zeros ? bytes(p.len, 0) : test::random_bytes(p.len, ++seed);
    input.insert(input.end(), piece.begin(), piece.end());
  }
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "a.mv", "--slice-size", "64K", "-q"}).status, 0);
  const std::uint64_t block = block_size(), holes = hole_bytes(input, block);
  const std::uint64_t data = input.size() - holes;

  const test::run_result made = run({"extract", "a.mv", "out", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(test::read_file("out") == input);
  EXPECT_LE(allocated("out"), data + block);
  EXPECT_NE(made.out.find(holes != 0 ? "\"sparse\":true" : "\"sparse\":false"), std::string::npos) << made.out;

  // A range restores with holes too.
  const std::size_t from = std::min<std::size_t>(4096, input.size());
  const test::run_result part = run({"extract", "a.mv", "part", "--range", std::to_string(from) + ":", "-q"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(test::read_file("part") == bytes(input.begin() + from, input.end()));

  const test::run_result dense = run({"extract", "a.mv", "dense", "--no-sparse", "--json"});
  ASSERT_EQ(dense.status, 0) << dense.err;
  EXPECT_TRUE(test::read_file("dense") == input);
  EXPECT_GE(allocated("dense") + block, input.size());
  EXPECT_NE(dense.out.find("\"sparse\":false"), std::string::npos) << dense.out;

  // Standard output, here a file of the test's, is written whole unless
  // --sparse is given.
  const test::run_result whole = run({"extract", "a.mv", "/dev/stdout"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, std::string(input.begin(), input.end()));
  const test::run_result holed = run({"extract", "a.mv", "/dev/stdout", "--sparse"});
  ASSERT_EQ(holed.status, 0) << holed.err;
  EXPECT_EQ(holed.out, std::string(input.begin(), input.end()));
}

const std::size_t K = 1024;
INSTANTIATE_TEST_SUITE_P(
    cases, sparse_test,
    ::testing::Values(sparse_case{"all_zeros", {{true, 1024 * K}}}, sparse_case{"empty", {}},
                      sparse_case{"zeros_at_the_start", {{true, 256 * K}, {false, 256 * K}}},
                      sparse_case{"zeros_at_the_end", {{false, 256 * K}, {true, 256 * K + 100}}},
                      sparse_case{"runs_shorter_than_a_block",
                                  {{true, 3000}, {false, 1}, {true, 4000}, {false, 1}, {true, 2000}, {false, 9000}}},
                      sparse_case{"runs_across_slice_borders", {{false, 60 * K}, {true, 200 * K}, {false, 60 * K}}},
                      sparse_case{"a_slice_of_zeros_inside_data", {{false, 64 * K}, {true, 64 * K}, {false, 64 * K}}},
                      sparse_case{"unaligned_run", {{false, 1000}, {true, 100 * K}, {false, 1000}}}),
    [](const ::testing::TestParamInfo<sparse_case>& i) { return std::string(i.param.name); });

// Where holes are left in the file behind standard output: the disk shows
// it, and bytes the file held before the write are never punched out.
TEST(sparse_stdout, sparse_leaves_holes_only_past_the_files_end) {
  test::temp_dir d;
  const bytes input = test::cat({test::random_bytes(5000, 3), bytes(512 * K, 0), test::random_bytes(5000, 4)});
  test::write_file(d / "in", input);
  ASSERT_EQ(test::run_morvek({"create", d / "in", d / "a.mv", "-q"}).status, 0);
  for (const bool sparse : {false, true}) {
    const std::string out = d / "out";
    test::write_file(out, bytes{});
    const int fd = open(out.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    test::command c = test::linux_morvek({"extract", d / "a.mv", "/dev/stdout"});
    if (sparse) c.argv.push_back("--sparse");
    c.stdout_fd = fd;
    const test::run_result r = test::run_command(c);
    close(fd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::read_file(out) == input);
    if (sparse)
      EXPECT_LT(allocated(out), 256 * K);
    else
      EXPECT_GE(allocated(out), 512 * K);
  }
}

// An input with holes is archived without reading them, into the very
// bytes its dense copy gives, for every codec and container, the slices of
// a hole (a short last one too) among them.
TEST(sparse_input, archives_as_its_dense_copy_does) {
  test::temp_dir d;
  ASSERT_EQ(mkdir((d / "sparse").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "dense").c_str(), 0755), 0);
  const std::string sparse = d / "sparse/in", dense = d / "dense/in";
  const std::uint64_t size = 3 * 1024 * K + 1000;  // the last slice short, and in a hole
  bytes image(size, 0);
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const std::uint64_t at : {std::uint64_t{0}, 700 * K + 123, 2048 * K - 10}) {
    const bytes island = test::random_bytes(70 * K, static_cast<std::uint32_t>(at));
    ASSERT_EQ(pwrite(fd, island.data(), island.size(), static_cast<off_t>(at)), static_cast<ssize_t>(island.size()));
    std::copy(island.begin(), island.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  close(fd);
  if (allocated(sparse) > size / 2) GTEST_SKIP() << "this file system keeps no holes";
  test::write_file(dense, image);
  const std::vector<std::vector<std::string>> plans = {
      {"--codec", "lz4", "--slice-size", "64K"},
      {"--codec", "snappy", "--slice-size", "100K"},
      {"--codec", "deflate", "--level", "9", "--slice-size", "64K"},
      {"--codec", "deflate", "--dynamic", "--level", "2", "--slice-size", "64K"},
      {"--codec", "store", "--slice-size", "64K"},
      {"--codec", "lz4"},
      {"--legacy", "--codec", "rle", "--slice-size", "64K"},
      {"--legacy", "--codec", "store", "--slice-size", "200000"},
  };
  for (const auto& plan : plans) {
    std::vector<std::string> a = {"create", sparse, d / "s.mv", "-q"}, b = {"create", dense, d / "d.mv", "-q"};
    a.insert(a.end(), plan.begin(), plan.end());
    b.insert(b.end(), plan.begin(), plan.end());
    ASSERT_EQ(test::run_morvek(a).status, 0) << plan[1];
    ASSERT_EQ(test::run_morvek(b).status, 0) << plan[1];
    EXPECT_TRUE(test::read_file(d / "s.mv") == test::read_file(d / "d.mv")) << plan[1] << " " << plan.back();
  }
  const test::run_result back = test::run_morvek({"extract", d / "s.mv", d / "out", "-q"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(test::read_file(d / "out") == image);
}

}  // namespace
}  // namespace morvek
