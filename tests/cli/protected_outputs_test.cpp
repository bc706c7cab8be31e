// Outputs that would hurt the user's files: the input itself, reached by
// any path; and in a shared sticky folder such as /tmp, a link another user
// planted to a directory of ours or a FIFO with their reader behind it.
// create and extract refuse them before writing a byte (the latter as the
// kernel's protected_symlinks and protected_fifos rules would, whatever
// those settings are).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/in_dir.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

class same_file_test : public test::in_dir<::testing::Test> {};

TEST_F(same_file_test, the_input_is_never_the_output_by_any_path) {
  const test::bytes input = test::text_bytes(50000);
  test::write_file("a.txt", input);
  ASSERT_EQ(run({"create", "a.txt", "a.mv", "-q"}).status, 0);
  const test::bytes archive = test::read_file("a.mv");
  ASSERT_EQ(symlink("a.txt", "link.txt"), 0);
  ASSERT_EQ(link("a.txt", "hard.txt"), 0);
  ASSERT_EQ(symlink("a.mv", "link.mv"), 0);
  ASSERT_EQ(link("a.mv", "hard.mv"), 0);
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"create", "a.txt", "a.txt"}, "a.txt"},
      {{"create", "a.txt", "./a.txt"}, "./a.txt"},
      {{"create", "link.txt", "a.txt"}, "a.txt"},
      {{"create", "a.txt", "link.txt"}, "link.txt"},
      {{"create", "a.txt", "hard.txt"}, "hard.txt"},
      {{"extract", "a.mv", "a.mv"}, "a.mv"},
      {{"extract", "a.mv", "./a.mv", "--range", "0:10"}, "./a.mv"},
      {{"extract", "a.mv", "link.mv", "--range", "0:10"}, "link.mv"},
      {{"extract", "link.mv", "hard.mv"}, "hard.mv"},
  };
  for (const auto& c : cases) {
    const test::run_result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.out;
    EXPECT_EQ(r.err, c.out + ": is the input file\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(test::read_file("a.txt") == input);
  EXPECT_TRUE(test::read_file("a.mv") == archive);
  EXPECT_EQ(test::listing(), (std::set<std::string>{"a.txt", "a.mv", "link.txt", "hard.txt", "link.mv", "hard.mv"}));
}

constexpr uid_t OTHER = 65534;

class planted_test : public test::in_dir<::testing::Test> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    in_dir::SetUp();
    ASSERT_EQ(mkdir("st", 0777), 0);
    ASSERT_EQ(chmod("st", 01777), 0);
    ASSERT_EQ(mkdir("priv", 0700), 0);
    test::write_file("p.txt", test::str("the input"));
    ASSERT_EQ(run({"create", "p.txt", "p.mv", "--codec", "store", "-q"}).status, 0);
  }
  // One write each by create and extract to path.
  static std::vector<test::run_result> both_to(const std::string& path) {
    return {run({"create", "p.txt", path, "-q"}), run({"extract", "p.mv", path, "-q"})};
  }
};

TEST_F(planted_test, a_directory_link_of_another_user_is_not_followed_anywhere_in_the_path) {
  ASSERT_EQ(symlink("../priv", "st/D"), 0);
  ASSERT_EQ(lchown("st/D", OTHER, OTHER), 0);
  for (const std::string path : {"st/D/f", "./st/D/f", "st/D/../D/f"}) {
    for (const test::run_result& r : both_to(path)) {
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_EQ(r.err, path + ": Permission denied\n");
    }
  }
  EXPECT_EQ(test::listing("priv"), std::set<std::string>{});
  // The same link of one's own is followed.
  ASSERT_EQ(lchown("st/D", 0, 0), 0);
  for (const test::run_result& r : both_to("st/D/f")) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::listing("priv"), std::set<std::string>{"f"});
}

TEST_F(planted_test, a_fifo_of_another_user_is_refused_without_waiting_for_a_reader) {
  ASSERT_EQ(mkfifo("st/fifo", 0666), 0);
  ASSERT_EQ(chown("st/fifo", OTHER, OTHER), 0);
  for (const test::run_result& r : both_to("st/fifo")) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "st/fifo: Permission denied\n");
  }
  // One's own FIFO is written to: here with a reader already waiting.
  ASSERT_EQ(chown("st/fifo", 0, 0), 0);
  const int reader = open("st/fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const test::run_result r = run({"extract", "p.mv", "st/fifo", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  char got[32] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 9);
  EXPECT_STREQ(got, "the input");
  close(reader);
}

}  // namespace
}  // namespace morvek
