// DEFLATE encoder: the output is fixed bit for bit (archives from different
// builds must be identical), so it is checked against known vectors, against
// a plain transcription of the encoding rules, and token by token where a
// rule shows in the stream; zlib's raw inflate checks that every output is
// valid DEFLATE that restores the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "deflate_tables.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

#ifdef MORVEK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace morvek {
namespace {

using test::bytes;

std::uint64_t payload_cap(std::uint64_t n) { return (9 * n + 17) / 8; }

// Into exactly the documented worst-case size; even the empty input takes
// one block.
bytes encode(const bytes& src, std::int32_t level) {
  const auto enc = [level](std::span<const std::uint8_t> in, std::uint8_t* out) { return deflate_enc(in, out, level); };
  bytes payload = test::guarded_encode(enc, src, payload_cap(src.size()));
  EXPECT_GE(payload.size(), 2u);
  return payload;
}

// ---------------------------------------------------------------------------
// Reference encoder: the encoding rules step by step, with byte-by-byte
// comparisons, code tables built at run time and one bit written at a time
// (Huffman codes most significant bit first, as RFC 1951 sends them).

class bit_sink {
 public:
  void bit(std::uint32_t b) {
    acc_ |= (b & 1u) << n_;
    if (++n_ == 8) {
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      n_ = 0;
    }
  }
  void value(std::uint32_t v, int len) {
    for (int i = 0; i < len; ++i) bit(v >> i);
  }
  void code(std::uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) bit(c >> i);
  }
  bytes finish() {
    if (n_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
    return out_;
  }

 private:
  bytes out_;
  std::uint32_t acc_ = 0;
  int n_ = 0;
};

bytes reference_encode(const bytes& src, std::int32_t level, bool* stale_link_read) {
  int lens[288], codes[288];
  for (int s = 0; s < 288; ++s) lens[s] = deflate::fixed_litlen_len[static_cast<std::size_t>(s)];
  int bl_count[16] = {}, next_code[16] = {};
  for (int s = 0; s < 288; ++s) ++bl_count[lens[s]];
  for (int bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  for (int s = 0; s < 288; ++s) codes[s] = next_code[lens[s]]++;

  const std::int64_t n = static_cast<std::int64_t>(src.size());
  const int chain_limit = level <= 1 ? 3 : level <= 8 ? 31 : 255;
  std::vector<std::int64_t> head(32768, -1), prev(32768, -1), slot_owner(32768, -1);
  auto hash = [&](std::int64_t p) {
    const std::uint32_t key = src[p] + src[p + 1] * 256u + src[p + 2] * 65536u;
    return static_cast<std::uint32_t>(key * 0x9E3779B1u) >> 17;
  };
  auto insert = [&](std::int64_t p) {
    const std::uint32_t h = hash(p);
    prev[p & 0x7FFF] = head[h];
    slot_owner[p & 0x7FFF] = p;
    head[h] = p;
  };
  // The production encoder never clears hash_prev: a link is only valid
  // while its slot still belongs to the candidate.
  auto link = [&](std::int64_t c) {
    if (slot_owner[c & 0x7FFF] != c) *stale_link_read = true;
    return prev[c & 0x7FFF];
  };

  bit_sink out;
  out.value(1, 1);
  out.value(1, 2);
  auto literal = [&](int sym) { out.code(codes[sym], lens[sym]); };
  auto match = [&](int len, int dist) {
    int k = 28;
    while (deflate::len_base[k] > len) --k;
    literal(257 + k);
    out.value(len - deflate::len_base[k], deflate::len_ext[k]);
    int d = 29;
    while (deflate::dist_base[d] > dist) --d;
    out.code(d, 5);
    out.value(dist - deflate::dist_base[d], deflate::dist_ext[d]);
  };

  std::int64_t pos = 0;
  while (pos < n) {
    if (pos + 3 > n) {
      literal(src[pos]);
      ++pos;
      continue;
    }
    const std::int64_t maxlen = std::min<std::int64_t>(n - pos, 258);
    const std::int64_t c = head[hash(pos)];
    if (c < 0 || c >= pos || pos - c > 32768) {
      insert(pos);
      literal(src[pos]);
      ++pos;
      continue;
    }
    std::int64_t best_len = 0, best_dist = 0;
    int budget = chain_limit;
    for (std::int64_t cand = c;;) {
      if (src[cand + best_len] == src[pos + best_len] && src[cand] == src[pos] && src[cand + 1] == src[pos + 1] &&
          src[cand + 2] == src[pos + 2]) {
        std::int64_t len = 0;
        while (len < maxlen && src[cand + len] == src[pos + len]) ++len;
        if (len == maxlen || (len > best_len && len >= 128)) {
          best_len = len;
          best_dist = pos - cand;
          break;
        }
        if (len > best_len) {
          best_len = len;
          best_dist = pos - cand;
          if (len >= 32) budget >>= 2;
        }
      }
      const std::int64_t next = link(cand);
      if (next < 0) break;
      if (budget == 0) break;
      --budget;
      if (next >= pos || pos - next > 32768) break;
      cand = next;
    }
    insert(pos);
    if (best_len >= 3) {
      match(static_cast<int>(best_len), static_cast<int>(best_dist));
      for (std::int64_t j = pos + 1; j < pos + best_len; ++j)
        if (j + 3 <= n) insert(j);
      pos += best_len;
    } else {
      literal(src[pos]);
      ++pos;
    }
  }
  literal(256);
  return out.finish();
}

// ---------------------------------------------------------------------------
// Token view of a fixed-Huffman block, to state rules that show in the
// stream (which positions are literals, which distance a match took).

struct token {
  std::uint32_t len;   // 0 for a literal
  std::uint32_t dist;  // the byte value for a literal
  bool operator==(const token&) const = default;
};
token lit(std::uint32_t b) { return {0, b}; }
token copy(std::uint32_t len, std::uint32_t dist) { return {len, dist}; }
std::ostream& operator<<(std::ostream& os, const token& t) {
  if (t.len == 0) return os << "lit " << t.dist;
  return os << "copy " << t.len << "@" << t.dist;
}

class bit_source {
 public:
  explicit bit_source(const bytes& b) : b_(b) {}
  std::uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t v = (b_[pos_ >> 3] >> (pos_ & 7)) & 1u;
    ++pos_;
    return v;
  }
  std::uint32_t value(int len) {
    std::uint32_t v = 0;
    for (int i = 0; i < len; ++i) v |= bit() << i;
    return v;
  }
  std::uint32_t code(int len) {
    std::uint32_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 1) | bit();
    return v;
  }
  bool ok() const { return ok_; }
  std::size_t bits_read() const { return pos_; }

 private:
  const bytes& b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::vector<token> tokens_of(const bytes& payload) {
  bit_source in(payload);
  std::vector<token> tokens;
  EXPECT_EQ(in.value(3), 3u) << "not one final fixed-Huffman block";
  while (in.ok()) {
    std::uint32_t c = in.code(7), sym;
    if (c <= 23) {
      sym = 256 + c;
    } else if (c = (c << 1) | in.bit(); c >= 48 && c <= 191) {
      sym = c - 48;
    } else if (c >= 192 && c <= 199) {
      sym = 280 + c - 192;
    } else {
      sym = 144 + ((c << 1) | in.bit()) - 400;
    }
    if (sym < 256) {
      tokens.push_back(lit(sym));
      continue;
    }
    if (sym == 256) break;
    if (sym > 285) {
      ADD_FAILURE() << "length symbol " << sym;
      break;
    }
    const std::uint32_t k = sym - 257;
    const std::uint32_t len = deflate::len_base[k] + in.value(deflate::len_ext[k]);
    const std::uint32_t d = in.code(5);
    if (d > 29) {
      ADD_FAILURE() << "distance symbol " << d;
      break;
    }
    const std::uint32_t dist = deflate::dist_base[d] + in.value(deflate::dist_ext[d]);
    tokens.push_back(copy(len, dist));
  }
  EXPECT_TRUE(in.ok()) << "stream ends inside the block";
  EXPECT_EQ((in.bits_read() + 7) / 8, payload.size()) << "bytes after the block";
  return tokens;
}

// ---------------------------------------------------------------------------
// Inputs.

// Copies of one random block with about one byte in 40 changed: matches of
// every length from 3 to 258, so both early exits and the budget cut occur.
bytes mutated_repeats(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const bytes block = test::random_bytes(3000, seed + 1);
  bytes v;
  v.reserve(n);
  while (v.size() < n) {
    for (std::size_t i = 0; i < block.size() && v.size() < n; ++i)
      v.push_back(rng() % 40 == 0 ? static_cast<std::uint8_t>(rng()) : block[i]);
  }
  return v;
}

// Two symbols only: every position has a long chain of true candidates.
bytes two_symbols(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v(n);
  for (auto& b : v) b = (rng() & 1) ? 'a' : 'b';
  return v;
}

// The first n bytes of a de Bruijn sequence of order 3 over the 112 byte
// values with 9-bit literal codes: no 3-byte string repeats, so nothing can
// match and the payload reaches the worst-case size exactly.
bytes nine_bit_literals(std::size_t n) {
  constexpr int k = 112;
  bytes v;
  int a[4] = {};
  auto extend = [&](auto&& self, int t, int p) -> void {
    if (v.size() >= n) return;
    if (t > 3) {
      if (3 % p == 0)
        for (int j = 1; j <= p; ++j) v.push_back(static_cast<std::uint8_t>(144 + a[j]));
      return;
    }
    a[t] = a[t - p];
    self(self, t + 1, p);
    for (int j = a[t - p] + 1; j < k; ++j) {
      a[t] = j;
      self(self, t + 1, t);
    }
  };
  extend(extend, 1, 1);
  v.resize(n);
  return v;
}

const bytes MARK = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};

// MARK at 0 and again dist bytes later, with filler between that shares no
// 3-byte string with MARK: the second MARK's first candidate is the first.
bytes mark_as_first_candidate(std::size_t dist) {
  return test::cat({MARK, bytes(dist - MARK.size() - 1, 'a'), {0x01}, MARK});
}

// As above, plus the first three bytes of MARK 100 bytes before the second
// MARK: that 3-byte match is the first candidate, the first MARK the next.
bytes mark_later_in_chain(std::size_t dist) {
  const std::size_t q = dist - 100;
  return test::cat(
      {MARK, bytes(q - MARK.size() - 1, 'a'), {0x02, 0xF0, 0xF1, 0xF2, 'b'}, bytes(100 - 5, 'a'), {0x01}, MARK});
}

// A random block, a copy of its first len bytes, and the whole block again:
// the second block's nearest candidate gives exactly len bytes, the first
// block the longest match. Pins the length thresholds of the search.
bytes nearer_prefix(std::size_t len) {
  const bytes block = test::random_bytes(300, 60 + static_cast<std::uint32_t>(len));
  bytes prefix(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(len));
  prefix.push_back(static_cast<std::uint8_t>(block[len] ^ 1));
  return test::cat({block, prefix, bytes(50, 0), block});
}

struct named_input {
  std::string name;
  bytes data;
};

std::vector<named_input> model_inputs() {
  std::vector<named_input> v = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"two equal", {7, 7}},
      {"three equal", bytes(3, 0)},
      {"four equal", bytes(4, 0)},
      {"258 + 3 zeros", bytes(262, 0)},
      {"259 + 3 zeros", bytes(263, 0)},
      {"abcabc", test::str("abcabcabcabx")},
      {"random 70000", test::random_bytes(70000, 11)},
      {"zeros 70000", bytes(70000, 0)},
      {"skewed 150000", test::skewed_bytes(150000, 12)},
      {"text 150000", test::text_bytes(150000)},
      {"mutated repeats 100000", mutated_repeats(100000, 13)},
      {"two symbols 40000", two_symbols(40000, 14)},
      {"period 32768", test::periodic_bytes(100000, 32768, 15)},
      {"period 32769", test::periodic_bytes(100000, 32769, 16)},
      {"period 32767", test::periodic_bytes(100000, 32767, 17)},
      {"nearer copy of 31", nearer_prefix(31)},
      {"nearer copy of 32", nearer_prefix(32)},
      {"nearer copy of 127", nearer_prefix(127)},
      {"nearer copy of 128", nearer_prefix(128)},
      {"mark 32768 back", mark_as_first_candidate(32768)},
      {"mark 32769 back", mark_as_first_candidate(32769)},
      {"mark 32768 back in chain", mark_later_in_chain(32768)},
      {"mark 32769 back in chain", mark_later_in_chain(32769)},
  };
  for (std::uint32_t seed = 20; seed < 26; ++seed)
    v.push_back({"skewed 5000 seed " + std::to_string(seed), test::skewed_bytes(5000 + seed, seed)});
  return v;
}

// ---------------------------------------------------------------------------

struct vector_case {
  const char* name;
  bytes input;
  bytes expected;
};

TEST(DeflateEncode, known_vectors) {
  const vector_case cases[] = {
      {"empty", {}, {0x03, 0x00}},
      {"abc", test::str("abc"), {0x4B, 0x4C, 0x4A, 0x06, 0x00}},
      {"300 x 0x61", bytes(300, 0x61), {0x4B, 0x1C, 0x05, 0x44, 0x03, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.input, 1), c.expected) << c.name;
}

struct token_case {
  const char* name;
  bytes input;
  std::vector<token> expected;
};

TEST(DeflateEncode, last_bytes_are_literals_unless_covered) {
  const token_case cases[] = {
      {"300 equal: longest match first, rest to the end", bytes(300, 'a'), {lit('a'), copy(258, 1), copy(41, 1)}},
      {"repeat too short to start a match", test::str("abab"), {lit('a'), lit('b'), lit('a'), lit('b')}},
      {"one byte after a match", test::str("xyzxyzq"), {lit('x'), lit('y'), lit('z'), copy(3, 3), lit('q')}},
      {"two bytes after a match",
       test::str("xyzxyzqq"),
       {lit('x'), lit('y'), lit('z'), copy(3, 3), lit('q'), lit('q')}},
      {"match covers the last bytes", test::str("aaaa"), {lit('a'), copy(3, 1)}},
      {"match ends exactly at the end", test::str("aaaaa"), {lit('a'), copy(4, 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(encode(c.input, 1)), c.expected) << c.name;
}

struct window_case {
  const char* name;
  bytes input;
  std::vector<token> expected_tail;
};

TEST(DeflateEncode, window_reaches_exactly_32768) {
  const window_case cases[] = {
      {"first candidate 32768 back is taken", mark_as_first_candidate(32768), {copy(8, 32768)}},
      {"first candidate 32769 back makes literals",
       mark_as_first_candidate(32769),
       {lit(0xF0), lit(0xF1), lit(0xF2), lit(0xF3), lit(0xF4), lit(0xF5), lit(0xF6), lit(0xF7)}},
      {"chain candidate 32768 back is examined", mark_later_in_chain(32768), {copy(8, 32768)}},
      {"chain candidate 32769 back ends the search",
       mark_later_in_chain(32769),
       {copy(3, 100), lit(0xF3), lit(0xF4), lit(0xF5), lit(0xF6), lit(0xF7)}},
  };
  for (const auto& c : cases) {
    for (std::int32_t level : {1, 9}) {
      const std::vector<token> tokens = tokens_of(encode(c.input, level));
      ASSERT_GE(tokens.size(), c.expected_tail.size()) << c.name;
      const std::vector<token> tail(tokens.end() - static_cast<std::ptrdiff_t>(c.expected_tail.size()), tokens.end());
      EXPECT_EQ(tail, c.expected_tail) << c.name << ", level " << level;
    }
  }
}

TEST(DeflateEncode, levels_fall_into_three_classes) {
  const std::vector<std::int32_t> classes[] = {
      {INT_MIN, -5, 0, 1},
      {2, 5, 8},
      {9, 100, INT_MAX},
  };
  const bytes inputs[] = {test::skewed_bytes(200000, 31), two_symbols(30000, 32), test::text_bytes(100000)};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    bytes first_of_class[3];
    for (int k = 0; k < 3; ++k) {
      first_of_class[k] = encode(inputs[i], classes[k][0]);
      for (std::int32_t level : classes[k])
        EXPECT_EQ(encode(inputs[i], level), first_of_class[k]) << "input " << i << ", level " << level;
    }
    EXPECT_NE(first_of_class[0], first_of_class[1]) << "input " << i;
    EXPECT_NE(first_of_class[1], first_of_class[2]) << "input " << i;
  }
}

TEST(DeflateEncode, never_exceeds_worst_case_size) {
  // Nine-bit literals without repeats reach the bound exactly; random bytes
  // stay at or below it. encode() writes into exactly payload_cap bytes.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 265u, 266u, 267u, 300u, 4096u, 100000u}) {
    EXPECT_EQ(encode(nine_bit_literals(n), 1).size(), payload_cap(n)) << "n " << n;
  }
  for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 100u, 4096u, 65537u, 1u << 20}) {
    const std::uint32_t seed = 40 + static_cast<std::uint32_t>(n);
    for (std::int32_t level : {1, 9})
      EXPECT_LE(encode(test::random_bytes(n, seed), level).size(), payload_cap(n)) << "n " << n << ", seed " << seed;
  }
}

TEST(DeflateEncode, matches_reference_encoder) {
  for (const named_input& in : model_inputs()) {
    for (std::int32_t level : {1, 5, 9}) {
      bool stale = false;
      const bytes expected = reference_encode(in.data, level, &stale);
      EXPECT_FALSE(stale) << in.name << ": a chain link was read after its slot was reused";
      ASSERT_EQ(encode(in.data, level), expected) << in.name << ", level " << level;
    }
  }
}

// Every length up to a few maximal matches: the last matches end at every
// distance from the end of the input, where the encoder's bound checks are.
TEST(DeflateEncode, every_short_length_matches_reference_encoder) {
  const bytes pattern = test::str("abcdefghij");
  for (std::size_t n = 0; n <= 600; ++n) {
    bytes zeros(n, 0), repeats(n);
    for (std::size_t i = 0; i < n; ++i) repeats[i] = pattern[i % pattern.size()];
    for (const bytes* in : {&zeros, &repeats}) {
      bool stale = false;
      ASSERT_EQ(encode(*in, 1), reference_encode(*in, 1, &stale)) << "n " << n;
    }
  }
}

TEST(DeflateEncode, randomized_matches_reference_encoder) {
  std::mt19937 pick(7);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t seed = pick();
    std::mt19937 rng(seed);
    const std::size_t n = rng() % 3000;
    bytes data;
    switch (rng() % 4) {
      case 0: data = test::skewed_bytes(n, seed); break;
      case 1: data = two_symbols(n, seed); break;
      case 2: data = mutated_repeats(n, seed); break;
      default: data = bytes(n, static_cast<std::uint8_t>(seed)); break;
    }
    const std::int32_t level = static_cast<std::int32_t>(rng() % 11);
    bool stale = false;
    const bytes expected = reference_encode(data, level, &stale);
    EXPECT_FALSE(stale) << "seed " << seed;
    ASSERT_EQ(encode(data, level), expected) << "seed " << seed << ", level " << level;
  }
}

#ifdef MORVEK_HAVE_ZLIB
// True only when zlib's raw inflate ends the stream exactly at the end of
// the payload with exactly the expected bytes.
::testing::AssertionResult zlib_restores(const bytes& payload, const bytes& expected) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return ::testing::AssertionFailure() << "inflateInit2 failed";
  bytes out(expected.size() + 1);
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const std::uint64_t produced = zs.total_out;
  const uInt left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return ::testing::AssertionFailure() << "inflate returned " << rc;
  if (left != 0) return ::testing::AssertionFailure() << left << " bytes after the final block";
  if (produced != expected.size()) return ::testing::AssertionFailure() << "restored " << produced << " bytes";
  if (!std::equal(expected.begin(), expected.end(), out.begin()))
    return ::testing::AssertionFailure() << "restored bytes differ";
  return ::testing::AssertionSuccess();
}

TEST(DeflateEncode, zlib_restores_every_output) {
  const named_input inputs[] = {
      {"empty", {}},
      {"one byte", {0xFF}},
      {"zeros 3 MiB", bytes(3 << 20, 0)},
      {"random 1 MiB + 3", test::random_bytes((1 << 20) + 3, 51)},
      {"skewed 2 MiB", test::skewed_bytes(2 << 20, 52)},
      {"text 3 MiB", test::text_bytes(3 << 20)},
      {"two symbols 256 KiB", two_symbols(256 << 10, 53)},
      {"mutated repeats 1 MiB", mutated_repeats(1 << 20, 54)},
      {"period 32768", test::periodic_bytes(300000, 32768, 55)},
      {"mark 32768 back in chain", mark_later_in_chain(32768)},
  };
  for (const named_input& in : inputs)
    for (std::int32_t level : {1, 5, 9})
      EXPECT_TRUE(zlib_restores(encode(in.data, level), in.data)) << in.name << ", level " << level;
}
#endif

}  // namespace
}  // namespace morvek
