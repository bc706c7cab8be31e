// --dynamic through the built binary: where it is refused, how --level maps
// onto its scale, and that its archives are the same bytes whatever the
// thread count, smaller than the fixed-code ones, and restore exactly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/in_dir.hpp"
#include "morvek/bytes.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::operator+;
using arg_list = std::vector<std::string>;

// Each test drives the built binary on one fixed 620000-byte input, "in", written anew by SetUp.
// archive() turns that input into a.mv with --dynamic plus whatever options a test adds, and hands
// back the file's bytes, so that two settings can be compared byte for byte. without_levels()
// blanks the one table field in which equal builds may differ. The remaining tests look at exit
// status, the two output streams and file sizes instead.
class dynamic_test : public test::in_dir<::testing::Test> {
 protected:
  void SetUp() override {
    in_dir::SetUp();
    // Text and skewed bytes compress, the noise falls back to store.
    test::write_file("in", test::cat({test::text_bytes(300000), test::skewed_bytes(200000, 7),
                                      test::random_bytes(50000, 8), bytes(70000, 0)}));
  }
  static bytes archive(const arg_list& extra) {
    const test::run_result r =
        run(arg_list{"create", "in", "a.mv", "--codec", "deflate", "--dynamic", "--slice-size", "64K", "-q"} + extra);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // this function returns bytes. After a failed run it still goes on to read a.mv.
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_file("a.mv");
  }
  // The archive with every slice's level field (header 64 bytes, then the
  // name "in", then 48-byte entries with the level at 36) set to 0, and the
  // levels that were there.
  static bytes without_levels(bytes a, std::set<std::uint32_t>& levels) {
    // The count comes from the archive's own header, so the argument must be a whole archive
    // holding all the entries it announces.
    const std::uint64_t n = load_le64(a.data() + 24);
    for (std::uint64_t i = 0; i < n; ++i) {
      // The 2 is the length of the name "in", so another input name would shift the table. Slice 0
      // has its level at 64 + 2 + 36 = 102, slice 1 at 150.
      std::uint8_t* level = a.data() + 64 + 2 + 48 * i + 36;
      levels.insert(load_le32(level));
      store_le32(level, 0);
    }
    return a;
  }
};

// The message is compared with the whole of standard error, so it includes the final newline.
struct refusal {
  arg_list args;
  const char* message;
};

TEST_F(dynamic_test, is_refused_where_it_would_do_nothing) {
  ASSERT_EQ(run({"create", "in", "a.mv", "--codec", "deflate", "-q"}).status, 0);
  // Both --legacy rows would also fail the codec rule, one for naming no codec and one for naming
  // store. They pin that the container's message wins.
  const refusal cases[] = {
      {{"create", "in", "o.mv", "--dynamic"}, "--dynamic needs --codec deflate\n"},
      {{"create", "in", "o.mv", "--dynamic", "--codec", "lz4"}, "--dynamic needs --codec deflate\n"},
      {{"bench", "in", "--codec", "store", "--dynamic"}, "--dynamic needs --codec deflate\n"},
      {{"create", "in", "o.mv", "--dynamic", "--legacy"},
       "--dynamic writes DEFLATE slices, which the --legacy container cannot hold\n"},
      {{"create", "in", "o.mv", "--legacy", "--codec", "store", "--dynamic"},
       "--dynamic writes DEFLATE slices, which the --legacy container cannot hold\n"},
      {{"extract", "a.mv", "o.mv", "--dynamic"}, "--dynamic does not apply to extract\n"},
      {{"list", "a.mv", "--dynamic"}, "--dynamic does not apply to list\n"},
      {{"test", "a.mv", "--dynamic", "--json"}, "--dynamic does not apply to test\n"},
  };
  for (const refusal& c : cases) {
    const test::run_result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.message) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // No o.mv here means each refusal came before an output was created.
  EXPECT_EQ(test::listing(), (std::set<std::string>{"a.mv", "in"}));
}

TEST_F(dynamic_test, any_level_is_taken_and_keeps_its_number_in_the_table) {
  struct level_case {
    const char* given;
    const char* acts_as;
    std::uint32_t stored;
  };
  // Zero and below compress as 6 and are recorded as 0. Above 12 they compress as 12, yet 13 and
  // 1000 are recorded unchanged.
  const level_case cases[] = {{"0", "6", 0}, {"-4", "6", 0}, {"13", "12", 13}, {"1000", "12", 1000}};
  for (const level_case& c : cases) {
    std::set<std::uint32_t> as_levels, given_levels;
    const bytes as = without_levels(archive({"--level", c.acts_as}), as_levels);
    const bytes given = without_levels(archive({"--level", c.given}), given_levels);
    EXPECT_TRUE(given == as) << c.given;
    // A one-element set shows that every slice's entry holds the same number.
    EXPECT_EQ(given_levels, std::set<std::uint32_t>{c.stored}) << c.given;
  }
}

TEST_F(dynamic_test, archives_are_the_same_bytes_on_any_thread_count_and_restore_exactly) {
  for (const char* level : {"1", "5", "9", "12"}) {
    const bytes one = archive({"--level", level, "--threads", "1"});
    EXPECT_TRUE(archive({"--level", level, "--threads", "3"}) == one) << level;
    EXPECT_TRUE(archive({"--level", level, "--threads", "16"}) == one) << level;
    // Here a.mv is the 16-thread archive, the last one written.
    const test::run_result got = run({"extract", "a.mv", "out", "-q"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(test::read_file("out") == test::read_file("in")) << level;
    EXPECT_EQ(run({"test", "a.mv", "-q"}).status, 0) << level;
  }
}

TEST_F(dynamic_test, is_smaller_than_the_fixed_codes_and_says_so_in_json) {
  const test::run_result fixed =
      run({"create", "in", "f.mv", "--codec", "deflate", "--level", "9", "--slice-size", "64K", "--json"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("\"dynamic\":false"), std::string::npos) << fixed.out;
  const test::run_result dyn =
      run({"create", "in", "d.mv", "--codec", "deflate", "--dynamic", "--slice-size", "64K", "--json"});
  ASSERT_EQ(dyn.status, 0) << dyn.err;
  EXPECT_NE(dyn.out.find("\"dynamic\":true"), std::string::npos) << dyn.out;
  // Multiplying before dividing keeps the integer arithmetic from rounding 95 / 100 to zero.
  // Dynamic must save more than about 5 percent, at its default level against level 9.
  EXPECT_LT(test::file_size("d.mv"), test::file_size("f.mv") * 95 / 100);
  // Unlike lz4 and store, the codec name zip is accepted together with --dynamic.
  const test::run_result bench = run({"bench", "in", "--codec", "zip", "--dynamic", "--iters", "1", "--json"});
  EXPECT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.out.find("\"dynamic\":true"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("\"roundtrip_ok\":true"), std::string::npos) << bench.out;
}

}  // namespace
}  // namespace morvek
