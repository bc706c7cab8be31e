// LZ4 block codec: exact encoder output, the fast encoder against a plain
// one, decoder acceptance rules on hand-made payloads (near the ends and far
// from them), the fast decoder against a plain one over damaged payloads,
// round trips, and the allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/ref_decoders.hpp"
#include "support/test_util.hpp"

// While set, the nothrow array allocation fails, as on an exhausted heap.
static bool fail_nothrow_new = false;

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_nothrow_new) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

namespace morvek {
namespace {

using test::bytes;
using test::guarded_buffer;

using test::cat;
using test::str;

bytes repeat(std::size_t n, std::uint8_t b) { return bytes(n, b); }

// Encodes into a buffer of exactly lz4_bound(n) bytes that ends at an
// unreadable page, so that writing past the bound faults.
bytes encode(const bytes& src) {
  guarded_buffer in(src);
  guarded_buffer dst(lz4_bound(src.size()));
  const std::uint64_t n = lz4_encode({in.data(), src.size()}, dst.data());
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, lz4_bound(src.size()));
  return bytes(dst.data(), dst.data() + n);
}

// Decodes with both the payload and the output ending at unreadable pages.
// out receives the region as the decoder left it, success or not.
bool decode(const bytes& payload, std::size_t raw_len, bytes* out = nullptr, std::uint8_t fill = 0xEE) {
  guarded_buffer in(payload);
  guarded_buffer dst(raw_len);
  if (raw_len != 0) std::memset(dst.data(), fill, raw_len);
  const bool ok = lz4_decode({in.data(), payload.size()}, {dst.data(), raw_len});
  if (out) out->assign(dst.data(), dst.data() + raw_len);
  return ok;
}

// The encoding steps taken literally: byte-wise reads, no words, no
// pipelining.
bytes plain_encode(const bytes& s) {
  const std::size_t n = s.size();
  bytes out;
  auto put_run = [&](std::size_t rest) {
    for (; rest >= 255; rest -= 255) out.push_back(255);
    out.push_back(static_cast<std::uint8_t>(rest));
  };
  auto put_literals = [&](std::size_t token_pos, std::size_t from, std::size_t count) {
    out[token_pos] = static_cast<std::uint8_t>((count < 15 ? count : 15) << 4);
    if (count >= 15) put_run(count - 15);
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(from),
               s.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  if (n <= 12) {
    out.push_back(0);
    put_literals(0, 0, n);
    return out;
  }
  auto read32 = [&](std::size_t i) {
    return std::uint32_t(s[i]) | std::uint32_t(s[i + 1]) << 8 | std::uint32_t(s[i + 2]) << 16 |
           std::uint32_t(s[i + 3]) << 24;
  };
  auto hash = [&](std::size_t i) { return static_cast<std::uint32_t>(read32(i) * 2654435761u) >> 20; };
  std::vector<std::int64_t> table(4096, -1);
  std::size_t anchor = 0;
  for (;;) {
    std::size_t p = anchor, step = 1, counter = 64;
    std::int64_t cand = -1;
    bool found = false;
    for (;;) {
      const std::uint32_t h = hash(p);
      cand = table[h];
      table[h] = static_cast<std::int64_t>(p);
      if (cand >= 0 && static_cast<std::size_t>(cand) < p && p - static_cast<std::size_t>(cand) <= 65535 &&
          read32(static_cast<std::size_t>(cand)) == read32(p)) {
        found = true;
        break;
      }
      p += step;
      step = counter / 64;
      ++counter;
      if (p > n - 12) break;
    }
    if (!found) break;
    std::size_t c = static_cast<std::size_t>(cand);
    while (p > anchor && c > 0 && s[p - 1] == s[c - 1]) --p, --c;
    std::size_t k = 0;
    while (p + 4 + k < n - 5 && s[p + 4 + k] == s[c + 4 + k]) ++k;
    const std::size_t len = 4 + k;
    const std::size_t token_pos = out.size();
    out.push_back(0);
    put_literals(token_pos, anchor, p - anchor);
    out.push_back(static_cast<std::uint8_t>((p - c) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((p - c) >> 8));
    out[token_pos] |= static_cast<std::uint8_t>(len - 4 < 15 ? len - 4 : 15);
    if (len - 4 >= 15) put_run(len - 19);
    anchor = p + len;
    if (anchor >= n - 12) break;
    table[hash(anchor - 2)] = static_cast<std::int64_t>(anchor - 2);
  }
  const std::size_t token_pos = out.size();
  out.push_back(0);
  put_literals(token_pos, anchor, n - anchor);
  return out;
}

// The reference decoder's verdict and bytes.
std::optional<bytes> plain_decode(const bytes& in, std::size_t raw_len) {
  return test::decoded(ref::lz4_decode, in, raw_len);
}

// ---------------------------------------------------------------------------
// Encoder output, byte for byte.

bytes ff_run(std::size_t n) { return repeat(n, 0xFF); }

// Bytes in which no 4-byte string occurs twice, so that nothing matches.
bytes distinct_grams(std::size_t n, std::uint32_t seed) {
  for (;; ++seed) {
    bytes v = test::random_bytes(n, seed);
    std::vector<std::uint32_t> grams;
    for (std::size_t i = 0; i + 4 <= n; ++i)
      grams.push_back(std::uint32_t(v[i]) | v[i + 1] << 8 | v[i + 2] << 16 | std::uint32_t(v[i + 3]) << 24);
    std::sort(grams.begin(), grams.end());
    if (std::adjacent_find(grams.begin(), grams.end()) == grams.end()) return v;
  }
}

struct encode_case {
  const char* name;
  bytes input;
  bytes expected;
};

std::vector<encode_case> encode_cases() {
  const bytes d14 = distinct_grams(14, 7);
  const bytes r270 = distinct_grams(270, 9);
  const bytes r25(r270.begin(), r270.begin() + 25);
  const bytes wxyz = str("WXYZ");
  return {
      {"empty slice is one zero token", {}, {0x00}},
      {"one byte", {0x41}, {0x10, 0x41}},
      {"12 bytes are literals only", str("abcdefghijkl"), cat({{0xC0}, str("abcdefghijkl")})},
      {"13 bytes of a: the match stops 5 before the end",
       str("aaaaaaaaaaaaa"),
       {0x13, 0x61, 0x01, 0x00, 0x50, 0x61, 0x61, 0x61, 0x61, 0x61}},
      // 14 distinct bytes then 25 z: literals are those and the first z
      // (15, extra byte 0x00), the match at offset 1 is 19 long (nibble 15,
      // extra byte 0x00).
      {"15 literals and a 19-byte match", cat({d14, repeat(25, 'z')}),
       cat({{0xFF, 0x00}, d14, {'z', 0x01, 0x00, 0x00, 0x50}, repeat(5, 'z')})},
      // The copy of the first 25 bytes is found one byte in and extended
      // back to its start: 270 literals (extra bytes 0xFF 0x00), offset 270,
      // a 20-byte match ending 5 before the end.
      {"270 literals", cat({r270, r25}),
       cat({{0xFF, 0xFF, 0x00}, r270, {0x0E, 0x01, 0x01, 0x50}, bytes(r25.begin() + 20, r25.end())})},
      // WXYZ at 0 and again 65535 bytes later: accepted.
      {"a candidate 65535 back is taken", cat({wxyz, repeat(65531, 0), wxyz, repeat(20, 0x11)}),
       cat({{0x5F},
            wxyz,
            {0x00, 0x01, 0x00},
            ff_run(256),
            {0xE7},                    // 5 literals, 65530 zeros at offset 1
            {0x00, 0xFF, 0xFF},        // WXYZ at offset 65535
            {0x1A, 0x11, 0x01, 0x00},  // one 0x11, 14 more at offset 1
            {0x50},
            repeat(5, 0x11)})},
      // 65536 bytes back: ignored, WXYZ become literals.
      {"a candidate 65536 back is ignored", cat({wxyz, repeat(65532, 0), wxyz, repeat(20, 0x11)}),
       cat({{0x5F},
            wxyz,
            {0x00, 0x01, 0x00},
            ff_run(256),
            {0xE8},  // 5 literals, 65531 zeros
            {0x5A},
            wxyz,
            {0x11, 0x01, 0x00},  // WXYZ and one 0x11 as literals
            {0x50},
            repeat(5, 0x11)})},
  };
}

TEST(Lz4Encode, KnownOutputs) {
  for (const encode_case& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    const bytes got = encode(c.input);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(plain_encode(c.input), c.expected);
    bytes back;
    EXPECT_TRUE(decode(got, c.input.size(), &back));
    EXPECT_EQ(back, c.input);
  }
}

// The encoder's word compares, pipelined probes and word copies give the
// output of the plain steps, on inputs of every kind and many lengths.
TEST(Lz4Encode, MatchesPlainSteps) {
  const std::uint32_t seed = 20240601;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<bytes> inputs;
  for (std::size_t n :
       {0, 1, 11, 12, 13, 14, 15, 16, 17, 20, 31, 64, 100, 1000, 4095, 65535, 65536, 65537, 70000, 300000}) {
    inputs.push_back(test::skewed_bytes(n, rng()));
    inputs.push_back(test::text_bytes(n));
  }
  for (int i = 0; i < 60; ++i) inputs.push_back(test::skewed_bytes(13 + rng() % 5000, rng()));
  inputs.push_back(test::random_bytes(200000, rng()));
  inputs.push_back(bytes(200000, 0));
  // Runs with short periods, long literal stretches between them, and a
  // stretch of noise long enough for the probe step to grow large.
  bytes mixed;
  for (int i = 0; i < 200; ++i) {
    const bytes noise = test::random_bytes(rng() % 2000, rng());
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const std::size_t period = 1 + rng() % 9, len = rng() % 600;
    for (std::size_t k = 0; k < len; ++k) mixed.push_back(static_cast<std::uint8_t>('a' + k % period));
  }
  inputs.push_back(mixed);
  // Distinct bytes, then a copy of their first 12: the one match starts 12
  // before the end, where the literals before it must go out in shorter
  // words that do not read past the slice.
  for (std::size_t lead : {12, 17, 30, 60}) {
    const bytes d = distinct_grams(lead, 11);
    inputs.push_back(cat({d, bytes(d.begin(), d.begin() + 12)}));
  }
  for (const bytes& in : inputs) {
    SCOPED_TRACE("length " + std::to_string(in.size()));
    ASSERT_EQ(encode(in), plain_encode(in));
  }
}

TEST(Lz4Encode, TableAllocationFailureWritesNothing) {
  const bytes src = test::text_bytes(1000);
  bytes dst(lz4_bound(src.size()), 0xEE);
  fail_nothrow_new = true;
  const std::uint64_t n = lz4_encode(src, dst.data());
  fail_nothrow_new = false;
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dst, bytes(dst.size(), 0xEE));

  // Twelve bytes or fewer need no table.
  fail_nothrow_new = true;
  const std::uint64_t small = lz4_encode({src.data(), 12}, dst.data());
  fail_nothrow_new = false;
  EXPECT_EQ(small, 13u);
}

// ---------------------------------------------------------------------------
// Decoder rules on hand-made payloads.

struct decode_case {
  const char* name;
  bytes payload;
  std::size_t raw_len;
  bool ok;
  bytes written;  // the region as left: all of it on success, else the start
                  // that must be written (the rest must be untouched)
};

TEST(Lz4Decode, HandMadePayloads) {
  const bytes abc = str("abc");
  const decode_case cases[] = {
      {"empty payload for an empty slice", {}, 0, true, {}},
      {"empty payload for one byte", {}, 1, false, {}},
      {"a zero token for an empty slice", {0x00}, 0, true, {}},
      {"a zero token for one byte", {0x00}, 1, false, {}},
      {"literals only, fewer than five", {0x30, 'a', 'b', 'c'}, 3, true, abc},
      {"the last token's match nibble is ignored", {0x3F, 'a', 'b', 'c'}, 3, true, abc},
      {"a literal run of exactly 15", cat({{0xF0, 0x00}, repeat(15, 'q')}), 15, true, repeat(15, 'q')},
      {"a literal run of 270", cat({{0xF0, 0xFF, 0x00}, repeat(270, 'q')}), 270, true, repeat(270, 'q')},
      {"token without its literal", {0x10}, 1, false, {}},
      {"literals past the payload", {0x30, 'a', 'b'}, 3, false, {}},
      {"literals past raw_len", {0x30, 'a', 'b', 'c'}, 2, false, {}},
      {"payload ends in the literal run", {0xF0}, 15, false, {}},
      {"payload ends inside a literal run", {0xF0, 0xFF}, 300, false, {}},
      {"fewer bytes than raw_len", {0x30, 'a', 'b', 'c'}, 4, false, abc},
      {"payload ends after one offset byte", {0x10, 'a', 0x01}, 5, false, {}},
      {"offset 0", {0x10, 'a', 0x00, 0x00}, 5, false, {}},
      {"offset equal to produced", {0x30, 'a', 'b', 'c', 0x03, 0x00}, 7, true, str("abcabca")},
      {"offset one past produced", {0x30, 'a', 'b', 'c', 0x04, 0x00}, 7, false, {}},
      {"offset before the slice in a later sequence",
       {0x10, 'a', 0x01, 0x00, 0x10, 'b', 0x07, 0x00},
       10,
       false,
       repeat(5, 'a')},
      {"a block may end right after a match", {0x10, 'a', 0x01, 0x00}, 5, true, repeat(5, 'a')},
      {"offset 1, length 20 repeats the last byte", {0x1F, 'a', 0x01, 0x00, 0x01}, 21, true, repeat(21, 'a')},
      {"a match run over two bytes", {0x1F, 'a', 0x01, 0x00, 0xFF, 0x00}, 275, true, repeat(275, 'a')},
      {"payload ends in the match run", {0x1F, 'a', 0x01, 0x00}, 20, false, {}},
      {"payload ends inside a match run", {0x1F, 'a', 0x01, 0x00, 0xFF}, 300, false, {}},
      {"a match past raw_len writes none of its sequence", {0x10, 'a', 0x01, 0x00}, 4, false, {}},
      {"a second sequence past raw_len writes none of it",
       {0x10, 'a', 0x01, 0x00, 0x10, 'b', 0x01, 0x00},
       9,
       false,
       repeat(5, 'a')},
      {"more bytes than raw_len after a match", {0x10, 'a', 0x01, 0x00, 0x10, 'b'}, 5, false, repeat(5, 'a')},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes region;
    EXPECT_EQ(decode(c.payload, c.raw_len, &region), c.ok);
    EXPECT_EQ(plain_decode(c.payload, c.raw_len).has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(region, c.written);
    } else {
      ASSERT_LE(c.written.size(), region.size());
      EXPECT_EQ(bytes(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(c.written.size())), c.written);
      EXPECT_EQ(bytes(region.begin() + static_cast<std::ptrdiff_t>(c.written.size()), region.end()),
                bytes(region.size() - c.written.size(), 0xEE));
    }
  }
}

// The same rules where plenty of payload and output remain, which is where
// the decoder takes its fast way. Each case is one sequence placed after a
// 96-byte lead-in and before a 100-byte literal tail.
TEST(Lz4Decode, SequencesFarFromTheEnds) {
  const bytes lead_lits = test::random_bytes(32, 5);
  const bytes lead = cat({{0xFF, 0x11}, lead_lits, {0x20, 0x00, 0x2D}});  // 32 literals, 64 at offset 32
  bytes lead_out = lead_lits;
  for (int i = 0; i < 64; ++i) lead_out.push_back(lead_out[lead_out.size() - 32]);
  const bytes tail_lits = test::random_bytes(100, 6);
  const bytes tail = cat({{0xF0, 100 - 15}, tail_lits});

  struct far_case {
    const char* name;
    bytes seq;
    std::size_t seq_out;  // bytes the sequence produces, when it is valid
    bool ok;
  };
  const far_case cases[] = {
      {"short match", {0x35, 'x', 'y', 'z', 0x40, 0x00}, 3 + 9, true},
      {"offset equal to produced", {0x25, 'x', 'y', 98, 0x00}, 2 + 9, true},
      {"offset one past produced", {0x25, 'x', 'y', 99, 0x00}, 0, false},
      {"offset 0", {0x25, 'x', 'y', 0x00, 0x00}, 0, false},
      {"offset 3, 18 bytes", {0x2E, 'x', 'y', 0x03, 0x00}, 2 + 18, true},
      {"offset 7, 18 bytes", {0x0E, 0x07, 0x00}, 18, true},
      {"offset 12, match run", {0x1F, 'x', 0x0C, 0x00, 0xFF, 0x10}, 1 + 19 + 255 + 16, true},
      {"offset 1, match run", {0x0F, 0x01, 0x00, 0x80}, 19 + 128, true},
      {"literal run and offset 40", cat({{0xF5, 0x05}, repeat(20, 'L'), {40, 0x00}}), 20 + 9, true},
      {"literal run then offset one past produced", cat({{0xF5, 0x05}, repeat(20, 'L'), {117, 0x00}}), 0, false},
      {"match run past raw_len", {0x1F, 'x', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x00}, 0, false},
      {"literal run past raw_len", cat({{0xF0, 235}, repeat(250, 'L'), {0x01, 0x00}}), 0, false},
  };
  for (const far_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes payload = cat({lead, c.seq, tail});
    // A failing case gets 100 bytes of room for what its sequence claims.
    const std::size_t raw_len = lead_out.size() + (c.ok ? c.seq_out : 100) + tail_lits.size();
    bytes region;
    ASSERT_EQ(decode(payload, raw_len, &region), c.ok);
    const std::optional<bytes> plain = plain_decode(payload, raw_len);
    ASSERT_EQ(plain.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(region, *plain);
    } else {
      EXPECT_EQ(bytes(region.begin(), region.begin() + 96), lead_out);
      EXPECT_EQ(bytes(region.begin() + 96, region.end()), bytes(region.size() - 96, 0xEE));
    }
  }
}

// A long match (its own 41 length bytes keep the decoder's fast way) that
// ends 0 to 36 bytes before the end of out, for every kind of match copy and
// every length modulo 16: copies that run ahead must stop inside out, which
// ends at an unreadable page.
TEST(Lz4Decode, MatchesEndingNearTheEndOfOut) {
  // 14 literals and 49 bytes at offset 14: 63 bytes to reach back into.
  const bytes lead = cat({{0xEF}, test::random_bytes(14, 8), {0x0E, 0x00, 0x1E}});
  for (std::uint8_t offset : {1, 3, 7, 8, 12, 16, 40}) {
    for (std::uint8_t r = 0; r < 16; ++r) {
      for (std::uint8_t d = 0; d <= 36; ++d) {
        SCOPED_TRACE("offset " + std::to_string(offset) + ", last length byte " + std::to_string(r) + ", " +
                     std::to_string(d) + " literals after the match");
        // One literal, then 19 + 40 * 255 + r bytes at the offset.
        bytes p = cat({lead, {0x1F, 'x', offset, 0x00}, ff_run(40), {r}});
        if (d != 0) {
          p = d < 15 ? cat({p, {static_cast<std::uint8_t>(d << 4)}})
                     : cat({p, {0xF0, static_cast<std::uint8_t>(d - 15)}});
          p = cat({p, test::random_bytes(d, d)});
        }
        const std::size_t raw_len = 63 + 1 + 19 + 40 * 255 + r + d;
        bytes region;
        ASSERT_TRUE(decode(p, raw_len, &region));
        ASSERT_EQ(region, *plain_decode(p, raw_len));
      }
    }
  }
}

// Valid payloads built sequence by sequence, with every kind of length and
// offset the format allows, including offsets below 8 and runs.
bytes random_payload(std::mt19937& rng, std::size_t& raw_len) {
  bytes p;
  std::size_t produced = 0;
  auto put_run = [&](std::size_t rest) {
    for (; rest >= 255; rest -= 255) p.push_back(255);
    p.push_back(static_cast<std::uint8_t>(rest));
  };
  auto pick_len = [&](std::size_t small_max) -> std::size_t {
    switch (rng() % 8) {
      case 0: return 15 + rng() % 300;
      case 1: return 15;
      default: return rng() % small_max;
    }
  };
  const int sequences = 1 + static_cast<int>(rng() % 60);
  for (int s = 0;; ++s) {
    std::size_t lit = pick_len(15);
    if (produced + lit == 0) lit = 1 + rng() % 8;
    const bool last = s == sequences;
    const std::size_t ml = last ? 0 : pick_len(19);
    const std::size_t m = ml < 4 ? 4 : ml;
    const std::size_t token_pos = p.size();
    p.push_back(static_cast<std::uint8_t>((lit < 15 ? lit : 15) << 4 | (m - 4 < 15 ? m - 4 : 15)));
    if (lit >= 15) put_run(lit - 15);
    for (std::size_t i = 0; i < lit; ++i) p.push_back(static_cast<std::uint8_t>('a' + rng() % 4));
    produced += lit;
    if (last) {
      p[token_pos] &= 0xF0;
      break;
    }
    std::size_t offset;
    switch (rng() % 3) {
      case 0: offset = 1 + rng() % 8; break;
      case 1: offset = 8 + rng() % 24; break;
      default: offset = 1 + rng() % 65535; break;
    }
    if (offset > produced) offset = produced;
    p.push_back(static_cast<std::uint8_t>(offset));
    p.push_back(static_cast<std::uint8_t>(offset >> 8));
    if (m - 4 >= 15) put_run(m - 19);
    produced += m;
    // Sometimes the block ends right after a match.
    if (s + 1 == sequences && rng() % 4 == 0) break;
  }
  raw_len = produced;
  return p;
}

void damage(bytes& p, std::size_t& raw_len, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:
        if (!p.empty()) p[rng() % p.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {
        static const std::uint8_t special[] = {0x00, 0xFF, 0x0F, 0xF0, 0x01, 0x10};
        if (!p.empty()) p[rng() % p.size()] = special[rng() % 6];
        break;
      }
      case 2:
        if (!p.empty()) p.resize(rng() % p.size());
        break;
      case 3:
        p.insert(p.begin() + static_cast<std::ptrdiff_t>(rng() % (p.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        raw_len = rng() % 2 ? raw_len + 1 + rng() % 40 : raw_len - std::min<std::size_t>(raw_len, 1 + rng() % 40);
        break;
      default:
        if (!p.empty()) p.erase(p.begin() + static_cast<std::ptrdiff_t>(rng() % p.size()));
        break;
    }
  }
}

TEST(Lz4Decode, AgreesWithPlainStepsOnDamagedPayloads) {
  const std::uint32_t seed = 4711;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    std::size_t raw_len = 0;
    bytes p;
    if (iter % 2 == 0) {
      p = random_payload(rng, raw_len);
    } else {
      const std::size_t n = rng() % 6000;
      const bytes src = rng() % 2 ? test::skewed_bytes(n, rng()) : test::text_bytes(n);
      p = encode(src);
      raw_len = n;
    }
    // A quarter stay intact, so that long valid payloads are compared too.
    if (iter % 4 != 0) damage(p, raw_len, rng);
    bytes region;
    const bool ok = decode(p, raw_len, &region);
    const std::optional<bytes> plain = plain_decode(p, raw_len);
    ASSERT_EQ(ok, plain.has_value());
    if (ok) {
      ASSERT_EQ(region, *plain);
      ++accepted;
    } else {
      ++refused;
    }
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// ---------------------------------------------------------------------------
// Round trips.

TEST(Lz4RoundTrip, InputsOfEveryKind) {
  const std::uint32_t seed = 99;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct rt_case {
    std::string name;
    bytes input;
  };
  std::vector<rt_case> cases = {
      {"empty", {}},
      {"one byte", {0x5A}},
      {"zeros", bytes(100000, 0)},
      {"random", test::random_bytes(100000, rng())},
      {"skewed", test::skewed_bytes(200000, rng())},
      {"text", test::text_bytes(300000)},
      {"text, 1 MiB", test::text_bytes(1 << 20)},
  };
  for (std::size_t n : {11, 12, 13, 14, 65535, 65536, 65537}) {
    cases.push_back({"skewed " + std::to_string(n), test::skewed_bytes(n, rng())});
    cases.push_back({"random " + std::to_string(n), test::random_bytes(n, rng())});
  }
  for (const rt_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes payload = encode(c.input);
    bytes back;
    ASSERT_TRUE(decode(payload, c.input.size(), &back));
    EXPECT_EQ(back, c.input);
    // The exact length only.
    EXPECT_FALSE(decode(payload, c.input.size() + 1));
    if (!c.input.empty()) {
      EXPECT_FALSE(decode(payload, c.input.size() - 1));
    }
  }
}

}  // namespace
}  // namespace morvek
