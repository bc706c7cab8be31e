// Run-length codec: exact encoder output (the token grouping is part of the
// legacy format) and the decoder's acceptance rules on hand-built payloads,
// over guarded buffers. Round trips are the contract test's, with every
// codec's.
#include <gtest/gtest.h>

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

// n bytes in which no two neighbours are equal, none of them 'Z' or 'Q'.
bytes no_equal_neighbours(std::size_t n) {
  bytes v(n);
  // Values stay in 0 to 79, below 'Q' (81) and 'Z' (90), and the wrap from 79 to 0 still puts
  // unequal bytes side by side. A test can therefore append Z or Q without lengthening a group at
  // the seam.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 80);
  return v;
}

bytes encode(const bytes& src) { return test::guarded_encode(rle_encode, src, rle_bound(src.size())); }

bool decode(const bytes& payload, std::size_t raw_len, bytes* restored = nullptr) {
  return test::decodes(rle_decode, payload, raw_len, restored);
}

// The token stream for src cut as given: {kind, length} pairs, with literal
// data and run values taken from src in order.
bytes tokens_for(const bytes& src, const std::vector<std::pair<int, std::uint32_t>>& cuts) {
  // Each token is a kind byte, a two-byte length with the low byte first, then its data. A length
  // of 4465 (0x1171) is written as 71 11.
  bytes out;
  std::size_t pos = 0;
  for (auto [kind, len] : cuts) {
    out.push_back(static_cast<std::uint8_t>(kind));
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    // A literal carries all len bytes, while a run carries one value taken from its first
    // position. The cut's kind is trusted: the other bytes of a run are not checked for equality
    // here.
    if (kind == 0)
      out.insert(out.end(), src.begin() + pos, src.begin() + pos + len);
    else
      out.push_back(src[pos]);
    // The length counts source bytes, so a run moves pos by len too although it stored a single
    // byte.
    pos += len;
  }
  EXPECT_EQ(pos, src.size()) << "cuts do not cover the input";
  return out;
}

struct small_case {
  const char* name;
  const char* input;
  bytes expected;
};

// Four equal bytes make a run and three do not, even in the middle of a literal. The grouping is
// pinned, not the smallest size: ABBBBC takes three tokens of 4 bytes, 12 in all, where one
// literal would take 9.
TEST(RleEncode, small_vectors) {
  const small_case cases[] = {
      {"empty", "", {}},
      {"one byte", "A", {0x00, 0x01, 0x00, 0x41}},
      {"two bytes", "AB", {0x00, 0x02, 0x00, 0x41, 0x42}},
      {"three equal are no run", "AAA", {0x00, 0x03, 0x00, 0x41, 0x41, 0x41}},
      {"four equal are a run", "AAAA", {0x01, 0x04, 0x00, 0x41}},
      {"eight equal", "AAAAAAAA", {0x01, 0x08, 0x00, 0x41}},
      {"run then literal", "AAAAB", {0x01, 0x04, 0x00, 0x41, 0x00, 0x01, 0x00, 0x42}},
      {"triple inside literal", "ABBBC", {0x00, 0x05, 0x00, 0x41, 0x42, 0x42, 0x42, 0x43}},
      {"literal stops before four", "ABBBBC", {0x00, 0x01, 0x00, 0x41, 0x01, 0x04, 0x00, 0x42, 0x00, 0x01, 0x00, 0x43}},
      {"literal opens with a pair", "AABCCD", {0x00, 0x06, 0x00, 0x41, 0x41, 0x42, 0x43, 0x43, 0x44}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(test::str(c.input)), c.expected) << c.name;
  }
}

struct long_case {
  const char* name;
  bytes input;
  std::vector<std::pair<int, std::uint32_t>> cuts;
};

// 65535 is the largest length that two bytes can hold. A group of two or three equal bytes is
// never split to fill a literal: after 65534 bytes, ZZ would make 65536, so the literal ends early
// and ZZQ becomes the next one. After 65533 the pair fits exactly, and Q is left alone.
TEST(RleEncode, token_limits) {
  const bytes distinct_65533 = no_equal_neighbours(65533);
  const bytes distinct_65534 = no_equal_neighbours(65534);
  const long_case cases[] = {
      {"run of 65535 is one token", bytes(65535, 'A'), {{1, 65535}}},
      {"run of 65536 splits off one byte", bytes(65536, 'A'), {{1, 65535}, {0, 1}}},
      {"run of 65539 splits into two runs", bytes(65539, 'A'), {{1, 65535}, {1, 4}}},
      {"literal of 70000 splits at 65535", no_equal_neighbours(70000), {{0, 65535}, {0, 4465}}},
      {"pair that would pass 65535 starts the next literal",
       test::cat({distinct_65534, test::str("ZZQ")}),
       {{0, 65534}, {0, 3}}},
      {"pair that reaches exactly 65535 is taken", test::cat({distinct_65533, test::str("ZZQ")}), {{0, 65535}, {0, 1}}},
      {"triple that would pass 65535 starts the next literal",
       test::cat({distinct_65533, test::str("ZZZQ")}),
       {{0, 65533}, {0, 4}}},
      {"run after a full literal", test::cat({no_equal_neighbours(65535), bytes(5, 'Z')}), {{0, 65535}, {1, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.input), tokens_for(c.input, c.cuts)) << c.name;
  }
}

// The encoding rule transcribed step by step, one byte at a time: the
// encoder's output must match it exactly on every input.
bytes model_encode(const bytes& s) {
  bytes out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto header = [&](int kind, std::size_t len) {
    out.push_back(static_cast<std::uint8_t>(kind));
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
  };
  while (i < n) {
    // A lone last byte is a literal of one, the same token the general path below would give.
    if (i + 1 == n) {
      header(0, 1);
      out.push_back(s[i]);
      i = n;
      break;
    }
    const std::uint8_t b = s[i];
    // j stays equal to i + r, so after the count it points just past the equal bytes found.
    std::size_t r = 1, j = i + 1;
    while (j < n && s[j] == b) {
      // The cap keeps r within the length field. Equal bytes beyond it are counted afresh in the
      // next round: 65539 of them give a run of 65535, then one of 4.
      if (r == 65535) break;
      ++j;
      ++r;
    }
    if (r >= 4) {
      header(1, r);
      out.push_back(b);
      i = j;
      continue;
    }
    // The literal starts with the one to three equal bytes already counted, so it is never empty
    // and the outer loop always advances. From there it grows by whole groups of one, two or three
    // equal bytes, and stops in front of four so that the next round can count them as a run.
    for (;;) {
      const std::size_t lit = j - i;
      // Leaving at 65535 here means a single byte always fits and needs no limit check of its own,
      // unlike pairs and triples.
      if (j == n || lit > 65534) break;
      // Each end test comes before the read it protects, so a group that touches the end of the
      // input is measured without reading past it.
      if (j + 1 == n || s[j + 1] != s[j]) {
        j += 1;
      } else if (j + 2 == n || s[j + 2] != s[j]) {
        if (lit + 2 > 65535) break;
        j += 2;
      } else if (j + 3 == n || s[j + 3] != s[j]) {
        if (lit + 3 > 65535) break;
        j += 3;
      } else {
        break;
      }
    }
    header(0, j - i);
    out.insert(out.end(), s.begin() + i, s.begin() + j);
    i = j;
  }
  return out;
}

// Every input of the first kind exceeds 131070 bytes, so it cannot fit in two tokens and a length
// limit or a run must cut it. The size changes with the seed, which moves the end of the input.
TEST(RleEncode, matches_model) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    const bytes mixed = test::run_mix(150000 + seed * 997, seed);
    ASSERT_EQ(encode(mixed), model_encode(mixed)) << "runs, seed " << seed;
    const bytes skewed = test::skewed_bytes(20000 + seed, seed);
    ASSERT_EQ(encode(skewed), model_encode(skewed)) << "skewed, seed " << seed;
  }
}

struct decode_case {
  const char* name;
  bytes payload;
  std::size_t raw_len;
  bool ok;
  std::string expected;
};

// Acceptance needs both sides to come out even: the whole payload consumed and exactly raw_len
// bytes produced. A run of 5 thus fails for slices of 4 and 6, and a stray byte fails even when
// the slice is already full. Tokens of length zero are valid, but an empty run still carries its
// value byte.
TEST(RleDecode, hand_built_payloads) {
  const decode_case cases[] = {
      {"empty payload, empty slice", {}, 0, true, ""},
      {"empty payload, non-empty slice", {}, 1, false, ""},
      {"run of 5", {0x01, 0x05, 0x00, 0x41}, 5, true, "AAAAA"},
      {"run longer than the slice", {0x01, 0x05, 0x00, 0x41}, 4, false, ""},
      {"run shorter than the slice", {0x01, 0x05, 0x00, 0x41}, 6, false, ""},
      {"literal", {0x00, 0x02, 0x00, 0x41, 0x42}, 2, true, "AB"},
      {"literal then run", {0x00, 0x01, 0x00, 0x42, 0x01, 0x03, 0x00, 0x43}, 4, true, "BCCC"},
      {"one byte payload", {0x00}, 0, false, ""},
      {"two byte payload", {0x01, 0x00}, 0, false, ""},
      {"run without its value byte", {0x01, 0x05, 0x00}, 5, false, ""},
      {"literal shorter than its length", {0x00, 0x05, 0x00, 0x41, 0x42}, 5, false, ""},
      {"unknown kind", {0x02, 0x01, 0x00, 0x41}, 1, false, ""},
      {"kind 0xFF", {0xFF, 0x00, 0x00}, 0, false, ""},
      {"one stray byte", {0x01, 0x05, 0x00, 0x41, 0x00}, 5, false, ""},
      {"two stray bytes", {0x01, 0x05, 0x00, 0x41, 0x00, 0x00}, 5, false, ""},
      {"stray bytes after a literal", {0x00, 0x01, 0x00, 0x41, 0x01, 0x00}, 1, false, ""},
      {"empty literal", {0x00, 0x00, 0x00}, 0, true, ""},
      {"empty run", {0x01, 0x00, 0x00, 0x41}, 0, true, ""},
      {"empty tokens between data",
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x41, 0x01, 0x00, 0x00, 0x5A, 0x01, 0x02, 0x00, 0x42},
       3,
       true,
       "ABB"},
      {"literal of 65535 past a short slice", {0x00, 0xFF, 0xFF, 0x41}, 1, false, ""},
  };
  for (const auto& c : cases) {
    bytes restored;
    EXPECT_EQ(decode(c.payload, c.raw_len, &restored), c.ok) << c.name;
    // Output is compared for accepted payloads only; a rejected one makes no promise about what
    // was restored.
    if (c.ok) {
      EXPECT_EQ(restored, test::str(c.expected)) << c.name;
    }
  }
}

// A cut between tokens leaves the slice short of its 505 bytes, and a cut inside a token leaves
// its header or data incomplete, so no prefix can pass.
TEST(RleDecode, every_proper_prefix_fails) {
  const bytes src = test::cat({test::str("xyzzy"), bytes(300, 'q'), test::random_bytes(200, 7)});
  const bytes payload = encode(src);
  for (std::size_t len = 0; len < payload.size(); ++len) {
    const bytes prefix(payload.begin(), payload.begin() + len);
    EXPECT_FALSE(decode(prefix, src.size())) << "prefix " << len << " of " << payload.size();
  }
}

// Corrupted payloads may decode or fail, but stay inside both buffers (the
// guard pages fault otherwise).
TEST(RleDecode, corrupt_payloads_stay_in_bounds) {
  const std::uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const bytes src = test::run_mix(4000, seed);
  const bytes payload = encode(src);
  for (int trial = 0; trial < 2000; ++trial) {
    bytes bad = payload;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Flips one bit. Two flips may hit the same bit and cancel out, so a trial can leave the
    // payload intact.
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    bad.resize(bad.size() - rng() % 8);
    // The result is dropped on purpose, since either answer is allowed. The payload loses up to 7
    // bytes and the slice up to 2, so tokens can overrun either end.
    decode(bad, src.size() - rng() % 3);
  }
}

}  // namespace
}  // namespace morvek
