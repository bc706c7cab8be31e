// Snappy codec: exact encoder output, decoder acceptance rules on hand-made
// streams, the fast decoder against a plain one over damaged streams, and the
// fast encoder against a plain one. Round trips are the contract test's,
// with every codec's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"
#include "support/ref_decoders.hpp"

namespace morvek {
namespace {

using test::bytes;

using test::cat;
using test::str;

// Even the empty slice has its length preamble.
bytes encode(const bytes& src) {
  bytes payload = test::guarded_encode(snappy_encode, src, snappy_bound(src.size()));
  EXPECT_GE(payload.size(), 1u);
  return payload;
}

std::optional<bytes> decode(const bytes& payload, std::size_t raw_len) {
  return test::decoded(snappy_decode, payload, raw_len);
}

// The reference decoder's verdict and bytes.
std::optional<bytes> plain_decode(const bytes& in, std::size_t raw_len) {
  return test::decoded(ref::snappy_decode, in, raw_len);
}

// The encoding algorithm taken literally, for comparing output bytes.
bytes plain_encode(const bytes& src) {
  // Positions are signed so that -1 can stand for "no candidate" in the table and in probe's
  // result.
  const std::int64_t n = static_cast<std::int64_t>(src.size());
  bytes out;
  // The length goes out seven bits at a time, lowest first, with the high bit set on each byte but
  // the last. 131 gives 0x83 0x01. The loop tests for its end after entering, so length 0 still
  // writes one 0x00.
  for (std::uint64_t v = src.size();; v >>= 7) {
    if (v < 128) {
      out.push_back(std::uint8_t(v));
      break;
    }
    out.push_back(std::uint8_t(v | 0x80));
  }
  // Needs from < to: the length is stored less one, and an empty range would wrap m.
  auto literal = [&](std::int64_t from, std::int64_t to) {
    const std::uint64_t m = std::uint64_t(to - from - 1);
    if (m < 60) {
      out.push_back(std::uint8_t(m * 4));
    } else {
      const int e = m < 0x100 ? 1 : m < 0x10000 ? 2 : m < 0x1000000 ? 3 : 4;
      // Tag values 60 to 63 in the upper six bits announce 1 to 4 length bytes, lowest first. A
      // literal of 300 bytes has m = 299 and goes out as 0xF4 0x2B 0x01.
      out.push_back(std::uint8_t(0xF0 + 4 * (e - 1)));
      for (int k = 0; k < e; ++k) out.push_back(std::uint8_t(m >> (8 * k)));
    }
    out.insert(out.end(), src.begin() + from, src.begin() + to);
  };
  // Holds lengths 1 to 64 and offsets up to 65535, which is why probe rejects anything farther
  // back. Length 64 at offset 1 gives 0xFE 0x01 0x00.
  auto copy2 = [&](std::int64_t o, std::int64_t len) {
    out.push_back(std::uint8_t((len - 1) * 4 + 2));
    out.push_back(std::uint8_t(o));
    out.push_back(std::uint8_t(o >> 8));
  };
  // load reads four bytes, so an input of three or fewer can't be probed at all.
  if (n <= 3) {
    if (n > 0) literal(0, n);
    return out;
  }
  // The table is the smallest power of two from 256 that holds n, capped at 16384. Its size
  // decides which positions collide and so which matches are found, so the output bytes depend on
  // it. 300 bytes take 512 entries and a shift of 23.
  std::int64_t entries = 256;
  while (entries < n && entries < 16384) entries *= 2;
  const int shift = 32 - __builtin_ctzll(std::uint64_t(entries));
  std::vector<std::int32_t> table(std::size_t(entries), -1);
  auto load = [&](std::int64_t at) {
    return std::uint32_t(src[at]) | std::uint32_t(src[at + 1]) << 8 | std::uint32_t(src[at + 2]) << 16 |
           std::uint32_t(src[at + 3]) << 24;
  };
  // Puts p in its slot whether or not the old entry matches, then returns that entry only if it is
  // near enough and its four bytes really are equal, since different values can share a slot. The
  // cand < p test matters after a run of copies: the outer loop probes the same p again, finds p
  // itself there, and must take that as a miss rather than a match at offset 0.
  auto probe = [&](std::int64_t p) {
    const std::uint32_t v = load(p);
    const std::uint32_t h = (v * 0x1E35A7BDu) >> shift;
    const std::int64_t cand = table[h];
    table[h] = std::int32_t(p);
    return (cand >= 0 && cand < p && p - cand <= 65535 && load(cand) == v) ? cand : -1;
  };
  // Everything below next_emit is already in out; p runs ahead of it in search of a match.
  std::int64_t next_emit = 0, p = 0;
  for (;;) {
    p = next_emit;
    std::int64_t counter = 32, cand;
    while ((cand = probe(p)) < 0) {
      // The stride grows as misses pile up: 32 steps of one byte take counter to 64, then 16 steps
      // of two take it to 96, and so on. It starts again at one byte after each run of copies.
      const std::int64_t step = counter / 32;
      p += step;
      counter += step;
      // Must come before the next probe, whose load needs p + 4 <= n. The bytes skipped here go
      // out in the final literal.
      if (p > n - 4) goto done;
    }
    if (p > next_emit) literal(next_emit, p);
    // Each pass emits one match and probes right behind it, so adjacent matches follow one another
    // with no literal between them.
    do {
      // probe has already compared four bytes. The match may run past p into its own output:
      // twenty 'a' give a match of 19 at offset 1.
      std::int64_t len = 4;
      while (p + len < n && src[p + len] == src[cand + len]) ++len;
      const std::int64_t o = p - cand;
      std::int64_t rest = len;
      // Stopping below 68 keeps the last piece at 4 or more, the least the short form can hold. 68
      // splits into 64 and 4; 129 leaves 65, which goes out as 60 and 5.
      for (; rest >= 68; rest -= 64) copy2(o, 64);
      if (rest > 64) {
        copy2(o, 60);
        rest -= 60;
      }
      // The short form has three bits for length - 4 and eleven for the offset, the top three of
      // them in the tag. Length 8 at offset 2047 is 16 + 224 + 1 = 0xF1, then 0xFF.
      if (rest <= 11 && o <= 2047) {
        out.push_back(std::uint8_t((rest - 4) * 4 + (o / 256) * 32 + 1));
        out.push_back(std::uint8_t(o % 256));
      } else {
        copy2(o, rest);
      }
      p += len;
      next_emit = p;
      if (p > n - 4) goto done;
      // Positions inside a copy are not entered in the table, except this last one. It must go in
      // before the probe at p, which may then match at offset 1.
      table[(load(p - 1) * 0x1E35A7BDu) >> shift] = std::int32_t(p - 1);
    } while ((cand = probe(p)) >= 0);
  }
done:
  // Bytes after the last copy, or the whole input if nothing matched. A copy that ends exactly at
  // n leaves nothing to write.
  if (next_emit < n) literal(next_emit, n);
  return out;
}

struct vector_case {
  const char* name;
  bytes input;
  bytes expected;
};

TEST(SnappyEncode, known_vectors) {
  const vector_case cases[] = {
      {"empty", {}, {0x00}},
      {"abc", str("abc"), {0x03, 0x08, 'a', 'b', 'c'}},
      {"four bytes: a literal, nothing to match", str("abcd"), {0x04, 0x0C, 'a', 'b', 'c', 'd'}},
      {"20 a: 19 too long for the 1-byte form", bytes(20, 'a'), {0x14, 0x00, 'a', 0x4A, 0x01, 0x00}},
      {"Z and 130 q: 129 in pieces of 64, 60, 5",
       cat({str("Z"), bytes(130, 'q')}),
       {0x83, 0x01, 0x04, 'Z', 'q', 0xFE, 0x01, 0x00, 0xEE, 0x01, 0x00, 0x05, 0x01}},
      {"68 bytes to copy: 64 then 4", bytes(69, 'x'), {0x45, 0x00, 'x', 0xFE, 0x01, 0x00, 0x01, 0x01}},
      {"64 bytes to copy: one piece", bytes(65, 'x'), {0x41, 0x00, 'x', 0xFE, 0x01, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.input), c.expected) << c.name;
}

// Marker bytes M, a run of 'a' up to distance dist, M again, then 'z': the
// second M is the only copy of its length at that distance.
TEST(SnappyEncode, copy_form_follows_length_and_offset) {
  struct form_case {
    std::size_t prefix, dist, len;
    bytes tail;  // the copy of M, the literal "z"
  };
  // Each tail ends in 0x00 'z', a one-byte literal, unless the marker is out of reach; then marker
  // and 'z' share one literal of 17 bytes, tagged 16 * 4 = 0x40.
  const form_case cases[] = {
      {0, 2047, 8, {0xF1, 0xFF, 0x00, 'z'}},
      {0, 2047, 4, {0xE1, 0xFF, 0x00, 'z'}},
      {0, 2047, 11, {0xFD, 0xFF, 0x00, 'z'}},
      {0, 2047, 12, {0x2E, 0xFF, 0x07, 0x00, 'z'}},
      {0, 2048, 8, {0x1E, 0x00, 0x08, 0x00, 'z'}},
      {0, 256, 4, {0x21, 0x00, 0x00, 'z'}},
      {0, 65535, 16, {0x3E, 0xFF, 0xFF, 0x00, 'z'}},
      {100000, 65535, 16, {0x3E, 0xFF, 0xFF, 0x00, 'z'}},
      // One byte farther the marker is no candidate and goes out as a literal.
      {0, 65536, 16, cat({{0x40}, str("ABCDEFGHIJKLMNOP"), str("z")})},
      {100000, 65536, 16, cat({{0x40}, str("ABCDEFGHIJKLMNOP"), str("z")})},
  };
  for (const auto& c : cases) {
    const bytes marker = str(std::string("ABCDEFGHIJKLMNOP").substr(0, c.len));
    // The filler is dist - len bytes, so the two markers start exactly dist apart.
    const bytes src = cat({bytes(c.prefix, 'b'), marker, bytes(c.dist - c.len, 'a'), marker, str("z")});
    const bytes enc = encode(src);
    ASSERT_GE(enc.size(), c.tail.size());
    EXPECT_EQ(bytes(enc.end() - std::ptrdiff_t(c.tail.size()), enc.end()), c.tail)
        << "prefix " << c.prefix << " distance " << c.dist << " length " << c.len;
    // Only the end of the stream was compared above; decoding it checks the rest.
    EXPECT_EQ(decode(enc, src.size()), src);
  }
}

TEST(SnappyEncode, matches_plain_encoder) {
  const std::uint32_t seed = 20240611;
  for (const auto& [name, src] : test::sample_inputs(seed))
    EXPECT_EQ(encode(src), plain_encode(src)) << name << " seed " << seed;
}

struct decode_case {
  const char* name;
  bytes payload;
  std::size_t raw_len;
  // An accepted empty slice is a present but empty value, distinct from nullopt.
  std::optional<bytes> expected;       // nullopt: must fail
  // Set to the number of bytes produced before the bad element, which must then write nothing
  // itself. The default skips the check.
  std::size_t intact_from = SIZE_MAX;  // on failure, out[intact_from..] stays unwritten
};

TEST(SnappyDecode, acceptance_rules) {
  const std::uint8_t C1 = 0x01, C2 = 0x02, C4 = 0x03;  // copy tags, length bits 0
  const std::optional<bytes> FAIL;
  bytes iota256(256);
  for (std::size_t k = 0; k < 256; ++k) iota256[k] = std::uint8_t(k);
  // In "4-byte offset above 65535" the offset is 65537, whose low 16 bits are 1: a decoder that
  // dropped the high half would accept it. In "high offset bits" the tag 0x35 means length 9 and a
  // high part of 1, so offset 256; the 256 distinct bytes before it expose a wrong offset.
  const decode_case cases[] = {
      {"empty payload, even for an empty slice", {}, 0, FAIL},
      {"lone zero preamble is an empty slice", {0x00}, 0, bytes{}},
      {"five-byte preamble of value 0", {0x80, 0x80, 0x80, 0x80, 0x00}, 0, bytes{}},
      {"fifth preamble byte continues", {0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'a'}, 1, FAIL},
      {"preamble cut off", {0x80}, 0, FAIL},
      {"preamble cut off after two bytes", {0x81, 0x80}, 1, FAIL},
      {"preamble above raw_len", {0x03, 0x04, 'a', 'b'}, 2, FAIL},
      {"preamble below raw_len", {0x02, 0x04, 'a', 'b'}, 3, FAIL},
      {"two-byte preamble", cat({{0x80, 0x01, 0xF0, 0x7F}, bytes(128, 'k')}), 128, bytes(128, 'k')},
      {"literal cut off", {0x03, 0x08, 'a', 'b'}, 3, FAIL},
      {"literal length byte missing", {0x40, 0xF0}, 64, FAIL},
      {"literal length bytes cut off", {0x40, 0xF4, 0x3F}, 64, FAIL},
      {"literal past raw_len", {0x02, 0x08, 'a', 'b', 'c'}, 2, FAIL, 0},
      {"literal with 4 length bytes past the payload", {0x02, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, 2, FAIL},
      {"long-form literal lengths", {0x05, 0xF0, 0x01, 'a', 'b', 0xF4, 0x02, 0x00, 'c', 'd', 'e'}, 5, str("abcde")},
      {"three- and four-byte literal lengths", {0x02, 0xF8, 0, 0, 0, 'a', 0xFC, 0, 0, 0, 0, 'b'}, 2, str("ab")},
      {"copy as the first element", {0x04, C1, 0x01}, 4, FAIL, 0},
      {"offset 0", {0x05, 0x00, 'a', C1, 0x00}, 5, FAIL, 1},
      {"offset past the slice start", {0x06, 0x04, 'a', 'b', C1, 0x03}, 6, FAIL, 2},
      {"offset equal to produced", {0x06, 0x04, 'a', 'b', C1, 0x02}, 6, str("ababab")},
      {"copy past raw_len", {0x04, 0x00, 'a', C1, 0x01}, 4, FAIL, 1},
      {"2-byte copy past raw_len", {0x40, 0x00, 'a', 0xFE, 0x01, 0x00}, 64, FAIL, 1},
      {"1-byte offset cut off", {0x05, 0x00, 'a', C1}, 5, FAIL},
      {"2-byte offset cut off", {0x05, 0x00, 'a', C2, 0x01}, 5, FAIL},
      {"4-byte offset cut off", {0x05, 0x00, 'a', C4, 0x01, 0x00, 0x00}, 5, FAIL},
      {"high offset bits of the 1-byte form", cat({{0x89, 0x02, 0xF0, 0xFF}, iota256, {0x35, 0x00}}), 265,
       cat({iota256, bytes(iota256.begin(), iota256.begin() + 9)})},
      {"2-byte offset copy", {0x05, 0x00, 'a', 0x0E, 0x01, 0x00}, 5, str("aaaaa")},
      {"4-byte offset copy", {0x05, 0x00, 'a', 0x0F, 0x01, 0x00, 0x00, 0x00}, 5, str("aaaaa")},
      {"4-byte offset above 65535", {0x05, 0x00, 'a', 0x0F, 0x01, 0x00, 0x01, 0x00}, 5, FAIL, 1},
      {"stream ends short of raw_len", {0x03, 0x04, 'a', 'b'}, 3, FAIL},
      {"elements after raw_len is reached", {0x01, 0x00, 'a', 0x00, 'b'}, 1, FAIL},
  };
  for (const auto& c : cases) {
    const auto [ok, out] = test::guarded_decode(snappy_decode, c.payload, c.raw_len);
    EXPECT_EQ(ok ? std::optional<bytes>(out) : std::nullopt, c.expected) << c.name;
    // The plain decoder answers to the same table, since the damaged-stream test takes its verdict
    // as the right one.
    EXPECT_EQ(plain_decode(c.payload, c.raw_len), c.expected) << c.name << " (plain decoder)";
    for (std::size_t k = c.intact_from; !ok && k < c.raw_len; ++k) EXPECT_EQ(out[k], 0xEE) << c.name << " at " << k;
  }
}

// Damaged streams, long enough to reach the word-copy paths, must get the
// verdict and the bytes of the plain decoder.
TEST(SnappyDecode, damaged_streams_match_plain_decoder) {
  const std::uint32_t seed = 4242;
  std::mt19937 rng(seed);
  std::vector<bytes> sources;
  for (std::uint32_t k = 0; k < 6; ++k) sources.push_back(test::skewed_bytes(300 + 700 * k, seed + k));
  // Short periods make copies overlap their own output; the lengths sit on either side of 8 and
  // 16.
  for (std::size_t period : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17})
    sources.push_back(test::periodic_bytes(3000, period, seed + std::uint32_t(period)));
  sources.push_back(test::text_bytes(5000));

  int accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    const bytes& src = sources[rng() % sources.size()];
    bytes s = encode(src);
    std::size_t raw_len = src.size();
    const int edits = 1 + int(rng() % 4);
    // A cut at position 0 empties the stream, and rng() % s.size() would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 6) {
        case 0: s[at] ^= std::uint8_t(1u << (rng() % 8)); break;
        case 1: s[at] = std::uint8_t(rng()); break;
        case 2: s.resize(at); break;
        case 3: s.erase(s.begin() + std::ptrdiff_t(at)); break;
        case 4: s.insert(s.begin() + std::ptrdiff_t(at), std::uint8_t(rng())); break;
        // Leaves the stream alone and moves the expected length by -1, 0 or +1. With at most four
        // edits and sources of 300 bytes or more it can't wrap below zero.
        default: raw_len = raw_len + (rng() % 3) - 1; break;
      }
    }
    const auto want = plain_decode(s, raw_len);
    ASSERT_EQ(decode(s, raw_len), want) << "iteration " << iter << " seed " << seed;
    accepted += want.has_value();
  }
  // Some damage leaves a valid stream (a changed literal byte, say); the
  // comparison must have seen both verdicts.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 3900);
}

}  // namespace
}  // namespace morvek
