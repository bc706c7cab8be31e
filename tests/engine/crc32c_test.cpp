// crc32c_of (whatever form the CPU picks) and the slicing-by-8 form against a
// bit-at-a-time CRC32C, over every length that reaches the 8-byte steps and
// the byte tail, at every start alignment, with the data ending right before
// an unreadable page; crc32_of against its own bit-at-a-time reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "morvek/checksum.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::ref_crc32;
using test::ref_crc32c;

using crc_fn = std::uint32_t (*)(const void*, std::uint64_t);
struct crc32c_form {
  const char* name;
  crc_fn fn;
};
const crc32c_form FORMS[] = {{"crc32c_of", crc32c_of}, {"crc32c_portable", crc32c_portable}};

// Check values of the standard and RFC 3720's iSCSI vectors.
TEST(Crc32c, known_vectors) {
  test::bytes zeros(32, 0x00), ones(32, 0xFF), ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<std::uint8_t>(i);
    descending[i] = static_cast<std::uint8_t>(31 - i);
  }
  struct vec {
    const char* name;
    const void* data;
    std::size_t len;
    std::uint32_t crc;
  } const vectors[] = {
      {"empty", "", 0, 0u},
      {"digits", "123456789", 9, 0xE3069283u},
      {"32 zeros", zeros.data(), 32, 0x8A9136AAu},
      {"32 ones", ones.data(), 32, 0x62A8AB43u},
      {"ascending", ascending.data(), 32, 0x46DD794Eu},
      {"descending", descending.data(), 32, 0x113FDB5Cu},
  };
  for (const auto& f : FORMS)
    for (const auto& v : vectors) EXPECT_EQ(f.fn(v.data, v.len), v.crc) << f.name << " " << v.name;
}

TEST(Crc32c, every_short_length_at_every_alignment) {
  const std::uint32_t seed = 20240601;
  const test::bytes data = test::random_bytes(64 + 8, seed);
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t len = 0; len <= 64; ++len) {
      // The data's last byte is the last readable one.
      test::guarded_buffer buf(start + len);
      std::memcpy(buf.data(), data.data(), start + len);
      const std::uint8_t* p = buf.data() + start;
      const std::uint32_t want = ref_crc32c(p, len);
      for (const auto& f : FORMS)
        ASSERT_EQ(f.fn(p, len), want) << f.name << " len " << len << " start " << start << " seed " << seed;
    }
  }
}

TEST(Crc32c, large_random_buffers) {
  const std::uint32_t seed = 777;
  const std::size_t lens[] = {1000, 4096 + 3, 65536 + 7, (1u << 20) + 5};
  for (std::size_t len : lens) {
    const test::bytes data = test::random_bytes(len + 1, seed + static_cast<std::uint32_t>(len));
    const std::uint8_t* p = data.data() + 1;
    const std::uint32_t want = ref_crc32c(p, len);
    for (const auto& f : FORMS) EXPECT_EQ(f.fn(p, len), want) << f.name << " len " << len << " seed " << seed;
  }
}

TEST(Crc32, ieee_against_bitwise) {
  EXPECT_EQ(crc32_of("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_of("", 0), 0u);
  const std::uint32_t seed = 4242;
  const test::bytes data = test::random_bytes(4099, seed);
  for (std::size_t len : {1, 7, 8, 9, 255, 4099}) {
    test::guarded_buffer buf(len);
    std::memcpy(buf.data(), data.data(), len);
    EXPECT_EQ(crc32_of(buf.data(), len), ref_crc32(buf.data(), len)) << "len " << len << " seed " << seed;
  }
}

// Every split of a buffer, including empty halves, gives the CRC of the
// whole, for both CRCs.
TEST(Crc32, combine_of_two_parts_is_the_crc_of_both) {
  struct crc_kind {
    std::uint32_t (*of)(const void*, std::uint64_t);
    std::uint32_t (*combine)(std::uint32_t, std::uint32_t, std::uint64_t);
  };
  const std::uint32_t seed = 99;
  const test::bytes data = test::random_bytes(3000, seed);
  for (const crc_kind k : {crc_kind{crc32_of, crc32_combine}, crc_kind{crc32c_of, crc32c_combine}}) {
    for (std::size_t len : {0, 1, 2, 9, 1000, 3000}) {
      const std::uint32_t whole = k.of(data.data(), len);
      for (std::size_t cut : {std::size_t{0}, len / 3, len / 2, len}) {
        const std::uint32_t a = k.of(data.data(), cut), b = k.of(data.data() + cut, len - cut);
        EXPECT_EQ(k.combine(a, b, len - cut), whole) << "len " << len << " cut " << cut << " seed " << seed;
      }
    }
    // Lengths past 2^32 bytes reach the high bits of the shift: joining
    // three parts either way round must agree.
    const std::uint32_t a = 0x12345678u, b = 0x9ABCDEF0u, c = 0x0F1E2D3Cu;
    for (std::uint64_t lb : {std::uint64_t{1} << 33, (std::uint64_t{1} << 40) + 3, UINT64_MAX / 4}) {
      const std::uint64_t lc = (std::uint64_t{1} << 35) + 17;
      EXPECT_EQ(k.combine(k.combine(a, b, lb), c, lc), k.combine(a, k.combine(b, c, lc), lb + lc)) << "lb " << lb;
    }
  }
}

// A CRC carried on over any split, empty pieces and unaligned ones among
// them, is the CRC of the whole.
TEST(Crc32c, extend_carries_the_crc_of_the_bytes_before) {
  const std::uint32_t seed = 4242;
  const test::bytes data = test::random_bytes(70000, seed);
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{777}, data.size()}) {
    const std::uint32_t whole = ref_crc32c(data.data(), len);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, len / 3, len}) {
      if (cut > len) continue;
      const std::uint32_t a = crc32c_of(data.data(), cut);
      EXPECT_EQ(crc32c_extend(a, data.data() + cut, len - cut), whole) << "len " << len << " cut " << cut;
    }
  }
  std::uint32_t crc = 0;
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    crc = crc32c_extend(crc, data.data() + at, std::min(step, data.size() - at));
  EXPECT_EQ(crc, ref_crc32c(data.data(), data.size())) << "seed " << seed;
}

}  // namespace
}  // namespace morvek
