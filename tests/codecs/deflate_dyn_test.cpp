// Dynamic-Huffman DEFLATE encoder: every level's output must restore the
// input through three independent decoders (ours, zlib's raw inflate and
// libdeflate), stay within deflate_bound, and depend on nothing but the
// input and the level.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::int32_t LEVELS = 12;

// Into exactly deflate_bound bytes.
bytes encode(const bytes& src, std::int32_t level, deflate_workspace& ws) {
  const auto enc = [&](std::span<const std::uint8_t> in, std::uint8_t* out) {
    return deflate_dyn_enc(in, out, level, ws);
  };
  bytes payload = test::guarded_encode(enc, src, deflate_bound(src.size()));
  EXPECT_GE(payload.size(), 1u);
  return payload;
}

std::optional<bytes> zlib_inflate(const bytes& in, std::size_t n) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  bytes out(n + 1);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t got = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(got);
  return out;
}

std::optional<bytes> libdeflate_inflate(const bytes& in, std::size_t n) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bytes out(n);
  std::size_t got = 0;
  const auto rc = libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS || got != n) return std::nullopt;
  return out;
}

void expect_restores(const bytes& stream, const bytes& raw) {
  bytes ours(raw.size());
  EXPECT_TRUE(deflate_stream(stream, ours)) << "our decoder refuses the stream";
  EXPECT_TRUE(ours == raw) << "our decoder restores other bytes";
  EXPECT_EQ(zlib_inflate(stream, raw.size()), std::optional<bytes>(raw)) << "zlib";
  EXPECT_EQ(libdeflate_inflate(stream, raw.size()), std::optional<bytes>(raw)) << "libdeflate";
}

// Sections that want different codes: text, then binary-like words, then
// random bytes, then long runs, so that block splitting and every block
// kind (stored, fixed, dynamic) come into play.
bytes mixed(std::size_t part) {
  bytes words(part);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < part; i += 4) {
    const std::uint32_t v = (rng() % 64) << 8 | (i % 1024 == 0 ? rng() : 0);
    for (std::size_t k = 0; k < 4 && i + k < part; ++k) words[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return test::cat({test::text_bytes(part), words, test::random_bytes(part, 3), bytes(part, 'z'),
                    test::skewed_bytes(part, 5), test::periodic_bytes(part, 3, 9)});
}

struct named_input {
  std::string name;
  bytes data;
};

std::vector<named_input> inputs() {
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"three bytes", {1, 2, 3}},
      // A match that runs to the last byte, where the fast levels' search
      // stops short of the end.
      {"17 bytes of period 4", test::periodic_bytes(17, 4, 6)},
      {"run", bytes(100000, 0)},
      {"random", test::random_bytes(70000, 1)},
      {"text", test::text_bytes(200000)},
      {"skewed", test::skewed_bytes(150000, 2)},
      {"period 1..7", test::cat({test::periodic_bytes(3000, 1, 1), test::periodic_bytes(3000, 2, 2),
                                 test::periodic_bytes(3000, 5, 3), test::periodic_bytes(3000, 7, 4)})},
      {"all byte values",
       [] {
         bytes v(256 * 40);
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
         return v;
       }()},
      {"mixed", mixed(60000)},
      // Byte counts in a Fibonacci series, too skewed for a code of 15 bits
      // unrestricted: the length limit comes into play, and the rarest
      // bytes, of the longest codes, stand together, several long codes in
      // a row for the writer to join.
      {"fibonacci byte counts",
       [] {
         bytes rare, common;
         std::uint32_t a = 1, b = 1;
         for (unsigned sym = 0; sym < 24; ++sym) {
           bytes& to = sym < 5 ? rare : common;
           to.insert(to.end(), a, static_cast<std::uint8_t>(sym * 10 + 3));
           const std::uint32_t next = a + b;
           a = b;
           b = next;
         }
         std::shuffle(common.begin(), common.end(), std::mt19937(11));
         return test::cat({bytes(common.begin(), common.begin() + common.size() / 2), rare,
                           bytes(common.begin() + common.size() / 2, common.end())});
       }()},
      // Repeats one byte beyond the window, at its very end, and 2^16 bytes
      // back, where positions kept modulo 2^16 alias to a distance of 0.
      {"repeats at the window's edge",
       [] {
         const bytes a = test::random_bytes(32769, 21), c = test::random_bytes(32768, 22),
                     b = test::random_bytes(65536, 23);
         return test::cat({a, a, c, c, b, b});
       }()},
  };
}

TEST(DeflateDynEnc, every_level_restores_through_three_decoders) {
  deflate_workspace_ptr ws = make_deflate_workspace();
  ASSERT_TRUE(ws);
  for (const named_input& in : inputs()) {
    for (std::int32_t level = 1; level <= LEVELS; ++level) {
      SCOPED_TRACE(in.name + ", level " + std::to_string(level));
      expect_restores(encode(in.data, level, *ws), in.data);
    }
  }
}

TEST(DeflateDynEnc, large_slices) {
  deflate_workspace_ptr ws = make_deflate_workspace();
  ASSERT_TRUE(ws);
  const bytes big = mixed(1400000);  // 8 MiB
  for (std::int32_t level : {1, 6, 10}) {
    SCOPED_TRACE("8 MiB, level " + std::to_string(level));
    expect_restores(encode(big, level, *ws), big);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The largest slice: positions near 2^27 in the chain tags.
  bytes huge(128u << 20);
  for (std::size_t i = 0; i < huge.size(); i += big.size())
    std::copy_n(big.begin(), std::min(big.size(), huge.size() - i), huge.begin() + static_cast<std::ptrdiff_t>(i));
  huge[huge.size() - 1] ^= 0x55;
  SCOPED_TRACE("128 MiB, level 1");
  const bytes s = encode(huge, 1, *ws);
  bytes back(huge.size());
  EXPECT_TRUE(deflate_stream(s, back));
  EXPECT_TRUE(back == huge);
#endif
}

// A workspace carries tables from slice to slice; none of that may show in
// the output.
TEST(DeflateDynEnc, reused_workspace_gives_the_bytes_of_a_fresh_one) {
  deflate_workspace_ptr reused = make_deflate_workspace();
  ASSERT_TRUE(reused);
  std::vector<named_input> in = inputs();
  // Longer than the window, so that stale chain entries would be reached.
  for (named_input& i : in) i.data.resize(std::min<std::size_t>(i.data.size(), 50000));
  for (std::int32_t level = 1; level <= LEVELS; ++level) {
    for (std::size_t k = 0; k < in.size(); ++k) {
      // Each input after a different one at another level, so stale
      // entries of every table size would be there to find.
      const named_input& a = in[(k + 3) % in.size()];
      const named_input& b = in[k];
      const std::int32_t before = (level * 5 + static_cast<std::int32_t>(k)) % LEVELS + 1;
      SCOPED_TRACE(b.name + " after " + a.name + " at level " + std::to_string(before) + ", level " +
                   std::to_string(level));
      encode(a.data, before, *reused);
      deflate_workspace_ptr fresh = make_deflate_workspace();
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(encode(b.data, level, *reused) == encode(b.data, level, *fresh));
    }
  }
}

// Incompressible data and short periods (many short matches) at every
// level: within deflate_bound by construction of the test buffer, and
// incompressible data costs little more than stored blocks.
TEST(DeflateDynEnc, stays_within_the_bound) {
  deflate_workspace_ptr ws = make_deflate_workspace();
  ASSERT_TRUE(ws);
  const bytes random = test::random_bytes(300000, 11);
  std::vector<named_input> adversarial = {{"random", random}};
  for (std::size_t period : {3, 4, 5, 9, 31})
    adversarial.push_back({"period " + std::to_string(period), test::periodic_bytes(40000, period, 20 + period)});
  // Random bytes with a 3-byte repeat every few bytes: matches that barely pay.
  bytes sparse = test::random_bytes(100000, 12);
  for (std::size_t i = 16; i + 3 < sparse.size(); i += 11) std::copy_n(sparse.begin() + i - 16, 4, sparse.begin() + i);
  adversarial.push_back({"sparse matches", sparse});
  // Random and text that take turns every 600 bytes: a drift at nearly
  // every window, so as many blocks as the splitter ever closes.
  bytes turns;
  for (std::uint32_t k = 0; turns.size() < 200000; ++k) {
    const bytes part = k % 2 ? test::random_bytes(600, 13 + k) : test::text_bytes(600);
    turns.insert(turns.end(), part.begin(), part.end());
  }
  adversarial.push_back({"kinds taking turns", turns});
  for (const named_input& in : adversarial) {
    for (std::int32_t level = 1; level <= LEVELS; ++level) {
      SCOPED_TRACE(in.name + ", level " + std::to_string(level));
      const bytes s = encode(in.data, level, *ws);
      expect_restores(s, in.data);
      if (in.name == "random") {
        // A block of up to 2^16 items is two stored pieces at most.
        EXPECT_LE(s.size(), in.data.size() + 10 * (in.data.size() / 65535 + 2));
      }
    }
  }
}

TEST(DeflateDynEnc, levels_outside_the_scale_map_onto_it) {
  static_assert(deflate_dyn_level(0) == DEFLATE_DYN_DEFAULT_LEVEL &&
                deflate_dyn_level(-5) == DEFLATE_DYN_DEFAULT_LEVEL);
  static_assert(deflate_dyn_level(13) == 12 && deflate_dyn_level(1000) == 12 && deflate_dyn_level(1) == 1);
  deflate_workspace_ptr ws = make_deflate_workspace();
  ASSERT_TRUE(ws);
  const bytes text = test::text_bytes(50000);
  EXPECT_TRUE(encode(text, 0, *ws) == encode(text, DEFLATE_DYN_DEFAULT_LEVEL, *ws));
  EXPECT_TRUE(encode(text, -5, *ws) == encode(text, DEFLATE_DYN_DEFAULT_LEVEL, *ws));
  EXPECT_TRUE(encode(text, 1000, *ws) == encode(text, 12, *ws));
  EXPECT_GE(deflate_workspace_bytes(12), deflate_workspace_bytes(1));
}

}  // namespace
}  // namespace morvek
