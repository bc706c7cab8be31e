// extract and test with --range through the built binary: the bytes written
// are exactly the input's bytes at that place, whatever slices the range
// touches and in either container; a range past the end is refused before
// anything is written; and only the slices that hold the range are decoded,
// so damage elsewhere does not matter and damage inside does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvek/bytes.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::run_morvek;
using test::temp_dir;

constexpr std::uint64_t SLICE = 65536;
constexpr std::uint64_t INPUT_LEN = 4 * SLICE + 1000;  // four whole slices and a short last one
const std::string PAST_END = "--range reaches past the end of the input (263144 bytes)\n";
const std::string UNCHECKED = "not checked (a range of an MRVK1 archive: no checksum covers it)";

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The bytes dd skip=pos count=len would cut from data.
bytes cut(const bytes& data, std::uint64_t pos, std::uint64_t len) {
  const std::uint64_t from = std::min<std::uint64_t>(pos, data.size());
  const std::uint64_t to = from + std::min<std::uint64_t>(len, data.size() - from);
  return bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct range_case {
  const char* what;
  const char* range;
  std::uint64_t pos, len;  // the part of the input it names
};

constexpr std::uint64_t TO_END = UINT64_MAX;

const range_case CASES[] = {
    {"first byte", "0:1", 0, 1},
    {"last byte", "263143:1", INPUT_LEN - 1, 1},
    {"across a slice border", "65000:1000", 65000, 1000},
    {"across three borders", "60000:140000", 60000, 140000},
    {"exactly one slice", "64K:64K", SLICE, SLICE},
    {"the short last slice", "256K:1000", 4 * SLICE, 1000},
    {"whole file", "0:263144", 0, INPUT_LEN},
    {"whole file, length omitted", "0:", 0, TO_END},
    {"length omitted, no colon", "200000", 200000, TO_END},
    {"suffixes", "1K:2k", 1024, 2048},
    {"empty", "100:0", 100, 0},
    {"empty at the end", "263144:", INPUT_LEN, TO_END},
};

class range_test : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = test::skewed_bytes(INPUT_LEN, 17);
    test::write_file(dir_ / "in", data_);
  }
  // The archive of the input; extra adds create's options.
  std::string make(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"create", dir_ / "in", dir_ / name, "--slice-size", "64K"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_morvek(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_ / name;
  }
  temp_dir dir_;
  bytes data_;
};

TEST_F(range_test, extract_writes_exactly_the_bytes_of_the_range_in_both_containers) {
  const struct {
    std::string archive;
    std::string verdict;  // what the report says of the checksums
  } containers[] = {{make("a.mv", {"--codec", "lz4"}), "crc ok"},
                    {make("l.mv", {"--legacy", "--codec", "rle"}), UNCHECKED}};
  for (const auto& c : containers) {
    for (const range_case& k : CASES) {
      SCOPED_TRACE(c.archive + " " + k.what);
      const std::string out = dir_ / "out";
      unlink(out.c_str());
      const auto r = run_morvek({"extract", c.archive, out, "--range", k.range});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const bytes want = cut(data_, k.pos, k.len);
      EXPECT_EQ(test::read_file(out), want);
      EXPECT_NE(r.out.find(": " + std::to_string(want.size()) + " bytes "), std::string::npos) << r.out;
      EXPECT_TRUE(ends_with(r.out, " " + c.verdict + "\n")) << r.out;

      const auto t = run_morvek({"test", c.archive, "--range", k.range});
      ASSERT_EQ(t.status, 0) << t.err;
      EXPECT_TRUE(ends_with(t.out, "test ok (" + std::to_string(want.size()) + " bytes, " + c.verdict + ")\n"))
          << t.out;
    }
  }
}

TEST_F(range_test, a_range_past_the_end_is_a_usage_error_and_writes_nothing) {
  const std::string archives[] = {make("a.mv", {}), make("l.mv", {"--legacy"})};
  for (const std::string& archive : archives) {
    for (const char* range : {"263144:1", "263145", "263145:", "0:263145", "1K:1M", "1G:", "16777215G"}) {
      SCOPED_TRACE(archive + " " + range);
      const std::string out = dir_ / "out";
      const auto r = run_morvek({"extract", archive, out, "--range", range});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, PAST_END);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(out));
      EXPECT_EQ(test::listing(dir_.path()), (std::set<std::string>{"in", "a.mv", "l.mv"}));

      const auto t = run_morvek({"test", archive, "--range", range});
      EXPECT_EQ(t.status, 2);
      EXPECT_EQ(t.err, PAST_END);
    }
  }
}

// A value is OFFSET:LENGTH, OFFSET: or OFFSET, each decimal digits with an
// optional K, M or G, and nothing else. Anything looser once restored the
// wrong bytes and reported "crc ok"; now it is refused before any file is
// opened (the archive named here does not exist).
TEST_F(range_test, a_malformed_value_is_refused_before_anything_is_read) {
  for (const char* range : {"1M-2M", "abc", "1M:2Mfoo", "1.5K:0.5K", "-1:1", "+5", " 5", "5 ", "0x10", "", ":10",
                            "5:-1", "5::", "1KB", "18446744073709551616", "17179869184G", "1:18446744073709551616"}) {
    SCOPED_TRACE(range);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", dir_ / "none.mv", dir_ / "out", "--range", range},
          {"test", dir_ / "none.mv", "--range", range}}) {
      const auto r = run_morvek(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "invalid --range value '" + std::string(range) + "'\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(test::listing(dir_.path()), (std::set<std::string>{"in"}));
}

// morvek's own options where they do nothing are refused, not ignored.
TEST_F(range_test, options_that_do_not_apply_are_refused) {
  const std::string in = dir_ / "in", archive = make("a.mv", {}), out = dir_ / "o.mv";
  const struct {
    std::vector<std::string> args;
    const char* option;
  } cases[] = {
      {{"create", in, out, "--range", "0:10"}, "--range"},
      {{"list", archive, "--range", "0"}, "--range"},
      {{"bench", in, "--range", "0:"}, "--range"},
      {{"list", archive, "--sync"}, "--sync"},
      {{"test", archive, "--sync"}, "--sync"},
      {{"bench", in, "--sync"}, "--sync"},
      {{"list", archive, "--progress"}, "--progress"},
      {{"bench", in, "--no-progress"}, "--no-progress"},
      {{"list", archive, "-q", "--no-progress"}, "--no-progress"},
  };
  for (const auto& c : cases) {
    const auto r = run_morvek(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.option;
    EXPECT_EQ(r.err, std::string(c.option) + " does not apply to " + c.args[0] + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test::listing(dir_.path()), (std::set<std::string>{"in", "a.mv"}));
  // Where they apply, and -q and --json everywhere, they are taken.
  EXPECT_EQ(run_morvek({"list", archive, "-q", "--json"}).status, 0);
  EXPECT_EQ(run_morvek({"extract", archive, dir_ / "x", "--sync", "--no-progress", "-q"}).status, 0);
  EXPECT_EQ(run_morvek({"bench", in, "--iters", "1", "-q"}).status, 0);
}

TEST_F(range_test, range_without_a_value_is_an_unknown_option) {
  const std::string archive = make("a.mv", {});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", archive, dir_ / "out", "--range"}, {"test", archive, "--range"}}) {
    const auto r = run_morvek(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "unknown option --range\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(dir_ / "out"));
}

// A stream is read through to the range; the bytes are the same.
TEST_F(range_test, a_range_from_a_pipe) {
  const std::string archive = make("a.mv", {});
  const std::string fifo = dir_ / "fifo", out = dir_ / "out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread feed([&] { test::write_file(fifo, test::read_file(archive)); });
  const auto r = run_morvek({"extract", fifo, out, "--range", "100000:70000"});
  feed.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(out), cut(data_, 100000, 70000));
}

// Stored slices of random bytes, so that slice k's payload is its raw bytes
// and can be found in the archive and damaged.
class damaged_range_test : public range_test {
 protected:
  void SetUp() override {
    data_ = test::random_bytes(INPUT_LEN, 23);
    test::write_file(dir_ / "in", data_);
  }
  // A copy of archive with one byte of slice k's payload flipped.
  std::string damage(const std::string& archive, std::uint64_t k) {
    bytes img = test::read_file(archive);
    const auto at = std::search(img.begin(), img.end(), data_.begin() + static_cast<std::ptrdiff_t>(k * SLICE),
                                data_.begin() + static_cast<std::ptrdiff_t>(k * SLICE + 64));
    EXPECT_NE(at, img.end());
    at[10] ^= 0x40;
    const std::string path = archive + ".bad" + std::to_string(k);
    test::write_file(path, img);
    return path;
  }
};

TEST_F(damaged_range_test, only_the_slices_of_the_range_are_decoded_and_checked) {
  // MRVK1 has no checksum per slice: only its whole-input CRC32, which a
  // range leaves out, finds a damaged stored slice.
  const struct {
    std::string archive;
    bool damage_inside_found;
  } archives[] = {{make("a.mv", {"--codec", "store"}), true}, {make("l.mv", {"--legacy", "--codec", "store"}), false}};
  for (const auto& [archive, damage_inside_found] : archives) {
    const std::string bad = damage(archive, 1);  // bytes 65536 to 131071
    SCOPED_TRACE(bad);
    const std::string out = dir_ / "out";
    unlink(out.c_str());
    // The damage is real: the whole archive fails.
    EXPECT_EQ(run_morvek({"extract", bad, out}).status, 1);
    EXPECT_EQ(run_morvek({"test", bad}).status, 1);
    EXPECT_FALSE(exists(out));

    const range_case outside[] = {
        {"before", "0:65536", 0, SLICE}, {"after", "131072:", 2 * SLICE, TO_END}, {"empty", "65536:0", SLICE, 0}};
    for (const range_case& k : outside) {
      SCOPED_TRACE(k.what);
      const auto r = run_morvek({"extract", bad, out, "--range", k.range});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::read_file(out), cut(data_, k.pos, k.len));
      EXPECT_EQ(run_morvek({"test", bad, "--range", k.range}).status, 0);
    }
    if (!damage_inside_found) continue;
    for (const char* inside : {"65536:1", "131071:1", "60000:10000", "0:"}) {
      SCOPED_TRACE(inside);
      unlink(out.c_str());
      const auto r = run_morvek({"extract", bad, out, "--range", inside});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "corrupt or unsupported archive\n");
      EXPECT_FALSE(exists(out));
      const auto t = run_morvek({"test", bad, "--range", inside});
      EXPECT_EQ(t.status, 1);
      EXPECT_NE(t.out.find("test FAILED"), std::string::npos) << t.out;
    }
  }
}

}  // namespace
}  // namespace morvek
