// LZ4 block interop with liblz4: LZ4_decompress_safe restores every payload
// we write, and we restore what LZ4_compress_default and LZ4_compress_HC
// write.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::bytes;

// The name goes into SCOPED_TRACE, so that a failure inside a loop says which input caused it.
struct input_case {
  std::string name;
  bytes data;
};

// Little-endian records with slowly changing fields, as in object files and
// tables.
bytes binary_like(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v;
  // Whole 16-byte records are appended, so the loop can pass n by up to 15 bytes: n = 100 takes 7
  // records, 112 bytes, and the resize cuts them to 100.
  v.reserve(n + 16);
  std::uint32_t id = 1000, t = 0;
  while (v.size() < n) {
    id += rng() % 3;
    t += 1 + rng() % 200;
    const std::uint32_t fields[4] = {id, t, static_cast<std::uint32_t>(rng() % 16), 0};
    for (std::uint32_t f : fields)
      for (int k = 0; k < 4; ++k) v.push_back(static_cast<std::uint8_t>(f >> (8 * k)));
  }
  v.resize(n);
  return v;
}

// Runs of 1 to 3000 equal bytes drawn from four values, so neighbouring runs can merge into a
// longer one; the last is cut at n.
bytes runs(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v;
  while (v.size() < n) v.insert(v.end(), 1 + rng() % 3000, static_cast<std::uint8_t>(rng() % 4));
  v.resize(n);
  return v;
}

std::vector<input_case> inputs() {
  const std::uint32_t seed = 31337;
  // The fixed seed gives both tests the same data. Entries draw from rng in list order, so adding
  // one that draws changes the data of those after it.
  std::mt19937 rng(seed);
  std::vector<input_case> v = {
      {"empty", {}},
      {"one byte", {0x7F}},
      {"12 bytes", test::text_bytes(12)},
      {"13 bytes", test::text_bytes(13)},
      {"random 64 KiB", test::random_bytes(65536, rng())},
      {"random 1 MiB", test::random_bytes(1 << 20, rng())},
      {"runs 300 KiB", runs(300 << 10, rng())},
      {"zeros 4 MiB", bytes(4 << 20, 0)},
      {"text 3 MiB", test::text_bytes(3 << 20)},
      {"skewed 2 MiB", test::skewed_bytes(2 << 20, rng())},
      {"binary-like 1 MiB", binary_like(1 << 20, rng())},
  };
  // 65535 is the largest offset two bytes can hold, so the last two sizes lie on either side of
  // the window's reach.
  for (std::size_t n : {100, 1000, 65535, 65537})
    v.push_back({"skewed " + std::to_string(n), test::skewed_bytes(n, rng())});
  return v;
}

// liblz4's optimal parser (HC level 12) faults on a null source even for
// 0 bytes, which is what an empty vector's data() may be.
const char* chars(const bytes& b) {
  // Static, so the pointer stays valid after the return; callers pass length 0 with it.
  static const char none = 0;
  return b.empty() ? &none : reinterpret_cast<const char*>(b.data());
}

TEST(Lz4Interop, reference_decoder_restores_our_payloads) {
  for (const input_case& c : inputs()) {
    SCOPED_TRACE(c.name);
    bytes payload(lz4_bound(c.data.size()));
    payload.resize(lz4_encode(c.data, payload.data()));
    bytes back(c.data.size() + 1);
    const int n = LZ4_decompress_safe(chars(payload), reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(payload.size()), static_cast<int>(back.size()));
    ASSERT_EQ(n, static_cast<int>(c.data.size()));
    back.resize(c.data.size());
    EXPECT_EQ(back, c.data);
  }
}

TEST(Lz4Interop, we_restore_reference_payloads) {
  for (const input_case& c : inputs()) {
    for (int level : {0, 9, 12}) {
      // The optimal parser is slow; a megabyte shows what it writes.
      if (level == 12 && c.data.size() > (1u << 20)) continue;
      SCOPED_TRACE(c.name + (level == 0 ? ", default" : ", HC level " + std::to_string(level)));
      const int len = static_cast<int>(c.data.size());
      bytes payload(static_cast<std::size_t>(LZ4_compressBound(len)));
      const int cap = static_cast<int>(payload.size());
      const int n = level == 0
                        ? LZ4_compress_default(chars(c.data), reinterpret_cast<char*>(payload.data()), len, cap)
                        : LZ4_compress_HC(chars(c.data), reinterpret_cast<char*>(payload.data()), len, cap, level);
      ASSERT_GT(n, 0);
      payload.resize(static_cast<std::size_t>(n));
      const auto [ok, out] = test::guarded_decode(lz4_decode, payload, c.data.size());
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, c.data);
    }
  }
}

}  // namespace
}  // namespace morvek
