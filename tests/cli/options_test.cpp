// The number parsers of the option loop, the stored-name rule and the bench
// loop, in process.
#include <gtest/gtest.h>

#include <cstdint>

#include "cli/bench.hpp"
#include "cli/settings.hpp"
#include "morvek/codec_ids.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;

// ---------------------------------------------------------------------------
// Option values

TEST(parse_int, atoi_value_clamped_to_32_bits) {
  // Reading stops at the first character that can't continue a decimal integer, so "0x10" gives 0
  // and "1e3" gives 1. Text without leading digits gives 0 rather than an error, and values beyond
  // 32 bits saturate, even with 24 digits.
  const struct {
    const char* in;
    std::int32_t want;
  } cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"  42", 42},
      {"+7", 7},
      {"-4", -4},
      {"0x10", 0},
      {"1e3", 1},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"999999999999999999999999", INT32_MAX},
  };
  // The quotes around the input keep the empty string and leading blanks visible in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.want) << '"' << c.in << '"';
}

// The number may be fractional, hexadecimal or in exponent form; it is scaled by the one character
// after it, then truncated: "1.5M" is 1.5 * 1048576 = 1572864. Later characters are ignored, and
// an unknown suffix such as T scales by 1. Results of 2^64 or more, and of -1 or less, become
// UINT64_MAX, while -0.5 truncates to 0.
TEST(parse_size, number_and_one_suffix_character) {
  const struct {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"64K", 65536},
      {"64k", 65536},
      {"64KB", 65536},
      {"1M", 1048576},
      {"1m", 1048576},
      {"1.5M", 1572864},
      {"1G", 1073741824},
      {"16g", 17179869184ull},
      {"4T", 4},
      {"100", 100},
      {"0.9K", 921},  // 921.6 truncated
      {"1.9", 1},
      {"abc", 0},
      {"", 0},
      {"K", 0},
      {"1e3", 1000},
      {"1e3K", 1024000},
      {"0x10", 16},
      {"0x10K", 16384},
      {"-0.5", 0},
      {"-1", UINT64_MAX},
      {"-1K", UINT64_MAX},
      {"1.8e19", 18000000000000000000ull},
      {"18446744073709551616", UINT64_MAX},  // 2^64
      {"1e30", UINT64_MAX},
      {"inf", UINT64_MAX},
      {"-inf", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.in), c.want) << '"' << c.in << '"';
}

// Both separators count, whichever comes last, so a path that ends in one yields an empty name.
TEST(stored_name, after_the_last_slash_or_backslash) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"in.bin", "in.bin"},      {"a/b/c", "c"}, {"a\\b", "b"}, {"a/b\\c", "c"}, {"a\\b/c", "c"}, {"./x", "x"},
      {"/abs/x", "x"},           {"dir/", ""},   {"dir\\", ""}, {"/", ""},       {"", ""},        {"-", "-"},
      {"C:\\d\\f.txt", "f.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_name(c.path), c.name) << '"' << c.path << '"';
}

// ---------------------------------------------------------------------------
// The bench loop

settings store_settings(std::int32_t iters, bool legacy = false) {
  settings s;
  // Storing keeps the payload as long as the input, which lets the tests below compute exact image
  // lengths.
  s.codec = CODEC_STORE;
  s.slices = 4;
  s.threads = 2;
  s.iters = iters;
  s.legacy = legacy;
  return s;
}

// Needs len of at least 1, as len - 1 would wrap around at zero.
void flip_last_byte(std::uint8_t* image, std::uint64_t len) { image[len - 1] ^= 0x01; }
void break_magic(std::uint8_t* image, std::uint64_t) { image[0] ^= 0xFF; }

TEST(bench_loop, stops_at_the_first_bad_roundtrip) {
  const bytes input = test::text_bytes(1000);
  const struct {
    const char* name;
    void (*tamper)(std::uint8_t*, std::uint64_t);
    bool legacy;
    // For 1000 bytes in four slices this is 64 + 6 + 192 + 1000 = 1262, or 26 + 64 + 1000 = 1090
    // for legacy. The 6 equals the length of "in.dat", the path's part after its last slash.
    std::uint64_t image_len;
  } cases[] = {
      {"payload byte", flip_last_byte, false, 64 + 6 + 48 * 4 + 1000},
      {"magic", break_magic, false, 64 + 6 + 48 * 4 + 1000},
      {"legacy payload byte", flip_last_byte, true, 26 + 16 * 4 + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bench_outcome r = bench_loop(input, "sub/in.dat", store_settings(5, c.legacy), c.tamper);
    EXPECT_FALSE(r.compress_failed);
    EXPECT_FALSE(r.roundtrip_ok);
    EXPECT_EQ(r.iterations, 5);
    // Five iterations were asked for, so a count of 1 shows that the first mismatch ended the
    // loop.
    EXPECT_EQ(r.iterations_run, 1);
    EXPECT_EQ(r.image_len, c.image_len);
    EXPECT_EQ(r.nslices, 4);
    EXPECT_LT(r.best_compress, 1e30);
    EXPECT_LT(r.best_decompress, 1e30);
  }
}

TEST(bench_loop, runs_every_iteration_while_roundtrips_hold) {
  const bytes input = test::text_bytes(1000);
  const struct {
    std::int32_t iters, iterations;
    // Counts of zero or below still run once. The last case has empty input.
    std::size_t input_len;
  } cases[] = {{5, 5, 1000}, {0, 1, 1000}, {-2, 1, 1000}, {3, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iters);
    const bench_outcome r = bench_loop({input.data(), c.input_len}, "sub/in.dat", store_settings(c.iters), nullptr);
    EXPECT_FALSE(r.compress_failed);
    EXPECT_TRUE(r.roundtrip_ok);
    EXPECT_EQ(r.iterations, c.iterations);
    EXPECT_EQ(r.iterations_run, c.iterations);
    // Empty input yields no slices although four are requested, so its image is just 64 + 6 = 70
    // bytes.
    EXPECT_EQ(r.nslices, c.input_len == 0 ? 0 : 4);
    EXPECT_EQ(r.image_len, 64 + 6 + 48 * static_cast<std::uint64_t>(r.nslices) + c.input_len);
  }
}

// A codec this build cannot encode ends the loop before any decode.
TEST(bench_loop, compress_failure_ends_at_once) {
  const bytes input = test::text_bytes(1000);
  settings s = store_settings(5);
  s.codec = CODEC_ZSTD;
  const bench_outcome r = bench_loop(input, "in", s, nullptr);
  EXPECT_TRUE(r.compress_failed);
  // An iteration whose compression fails is not counted as run.
  EXPECT_EQ(r.iterations_run, 0);
}

}  // namespace
}  // namespace morvek
