// The SSE4.2 CRC32C against a bit-at-a-time CRC32C, over every short length
// and start alignment (the alignment prelude, the interleaved rounds and the
// tail all meet there) and over buffers long enough for the 8 KiB rounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/crc32c_hw.hpp"
#include "morvek/checksum.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::ref_crc32c;

class Crc32cSse42 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_has_sse42()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  }
};

TEST_F(Crc32cSse42, check_value) {
  const char* digits = "123456789";
  EXPECT_EQ(crc32c_sse42(digits, 9), 0xE3069283u);
  EXPECT_EQ(crc32c_sse42(digits, 0), 0u);
}

TEST_F(Crc32cSse42, every_short_length_and_alignment) {
  const std::uint32_t seed = 314159;
  const test::bytes data = test::random_bytes(1100 + 16, seed);
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t len = 0; len <= 1100; ++len) {
      const std::uint8_t* p = data.data() + align;
      ASSERT_EQ(crc32c_sse42(p, len), ref_crc32c(p, len)) << "len " << len << " align " << align << " seed " << seed;
    }
  }
}

// Lengths either side of one and two long rounds (3 x 8 KiB), with and
// without short rounds and a tail after them, and a buffer ending at an
// unreadable page so that no step reads past the end.
TEST_F(Crc32cSse42, round_boundaries) {
  const std::uint32_t seed = 271828;
  const std::size_t round = 3 * 8192;
  const std::size_t lens[] = {round - 1,   round,       round + 1,     round + 7,
                              round + 768, round + 775, 2 * round - 8, 2 * round + 769};
  const test::bytes data = test::random_bytes(2 * round + 769 + 16, seed);
  for (std::size_t len : lens) {
    for (std::size_t align : {0, 1, 7, 8, 13}) {
      const std::uint8_t* p = data.data() + align;
      ASSERT_EQ(crc32c_sse42(p, len), ref_crc32c(p, len)) << "len " << len << " align " << align << " seed " << seed;
    }
    test::guarded_buffer g(test::bytes(data.begin(), data.begin() + len));
    EXPECT_EQ(crc32c_sse42(g.data(), len), ref_crc32c(data.data(), len)) << "guarded, len " << len;
  }
}

TEST_F(Crc32cSse42, large_buffers_match_reference_and_portable) {
  std::mt19937 rng(97531);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t seed = rng();
    const std::size_t len = (3u << 20) + rng() % 100000;
    const test::bytes data = test::random_bytes(len + 3, seed);
    const std::uint8_t* p = data.data() + i;
    const std::uint32_t expected = ref_crc32c(p, len);
    EXPECT_EQ(crc32c_sse42(p, len), expected) << "len " << len << " seed " << seed;
    EXPECT_EQ(crc32c_portable(p, len), expected) << "len " << len << " seed " << seed;
    EXPECT_EQ(crc32c_of(p, len), expected) << "len " << len << " seed " << seed;
  }
}

}  // namespace
}  // namespace morvek
