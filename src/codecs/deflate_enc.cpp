// DEFLATE encoder: one final block under the fixed Huffman codes of RFC 1951,
// with matches from a greedy hash-chain search over a 32 KiB window.
//
// The output is a pure function of the input and the level's chain limit:
// archives written by different builds must be byte-identical, so every
// shortcut below is one that cannot change a single bit:
//   - the fixed codes and the length fields are tables the compiler builds
//     from the rules of RFC 1951; the distance symbol comes from the bit
//     length of the distance, checked at compile time against the ranges
//     of dist_base;
//   - the bit writer keeps 64 bits and stores 8 bytes at a time, which
//     leaves the same bytes as writing each one as soon as it fills;
//   - the chain search compares 8 bytes as one word and drops a candidate
//     early only when it cannot beat the best so far.
//
// Fixed codes cost 8 or 9 bits per literal, and a match no more than 9 bits
// per byte it covers (25 bits at most for 3 bytes, 31 for 258), so the
// payload never exceeds 3 header bits, 9 bits per input byte and the 7-bit
// end-of-block code: (9n + 10 + 7) / 8 bytes, rounded down.
//
// Every position p with p + 3 <= n is inserted exactly once, in increasing
// order, so a chain only descends, and a candidate at most 32768 bytes back
// still owns its hash_prev slot: position c + 32768 is inserted only after
// the search at that position. That is why hash_prev is never cleared and
// why insertion follows the search.
//
// The tables hold positions as tags, position + WINDOW + 1, with tag 0 for
// "none" (so hash_head is cleared to 0): "none" then lies more than WINDOW
// bytes back of every position and fails the window test, and neither the
// head nor a chain link needs a test of its own for it.
//
// Where the time goes: the chain walk is a series of dependent loads from
// two 128 KiB tables with an exit that no predictor can learn, and every
// covered position costs a hash and two table writes. Both are fixed by the
// output, which depends on the exact chains. (At level 1 a chain is just the
// four latest positions of a hash, which one 64-bit word of 16-bit tags per
// hash could hold; that table was tried and is slower: its 256 KiB of
// random reads miss the first-level cache more often than hash_head and the
// mostly recent hash_prev slots do, and a walk that stops early is cheaper
// than looking at all four at once.)
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codecs.hpp"
#include "common_prefix.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek {
namespace {

using deflate::MAX_MATCH;
using deflate::WINDOW;
constexpr std::uint32_t SLOT_MASK = WINDOW - 1;
constexpr std::uint32_t HASH_SIZE = 32768;
// A match this long ends the search at once, and one this long quarters the
// remaining budget: further candidates rarely pay for their comparisons.
constexpr std::uint32_t GOOD_ENOUGH = 128;
constexpr std::uint32_t LONG_MATCH = 32;
constexpr std::uint32_t END_OF_BLOCK = 256;
constexpr std::uint32_t TAG_OFFSET = WINDOW + 1;  // tag = position + TAG_OFFSET

// A bit field ready for the writer: value (least significant bit first) and
// bit count.
struct field {
  std::uint32_t bits;
  std::uint32_t len;
};

// The canonical code assignment of RFC 1951, 3.2.2, over the fixed lengths;
// codes are stored reversed so the writer can emit them low bit first.
constexpr std::array<field, 288> make_litlen_codes() {
  std::array<std::uint32_t, 10> count{};
  for (std::uint32_t s = 0; s < 288; ++s) ++count[deflate::fixed_litlen_len[s]];
  std::array<std::uint32_t, 10> next{};
  for (std::uint32_t len = 1; len < 10; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  std::array<field, 288> codes{};
  for (std::uint32_t s = 0; s < 288; ++s) {
    const std::uint32_t len = deflate::fixed_litlen_len[s];
    codes[s] = {deflate::reverse_bits(next[len]++, len), len};
  }
  return codes;
}
inline constexpr std::array<field, 288> LITLEN = make_litlen_codes();

// The fixed code as RFC 1951, 3.2.6, lists it, and end-of-block as 7 zeros.
static_assert(LITLEN[256].bits == 0 && LITLEN[256].len == 7);
static_assert(LITLEN[0].bits == deflate::reverse_bits(48, 8) && LITLEN[143].bits == deflate::reverse_bits(191, 8));
static_assert(LITLEN[144].bits == deflate::reverse_bits(400, 9) && LITLEN[255].bits == deflate::reverse_bits(511, 9));
static_assert(LITLEN[279].bits == deflate::reverse_bits(23, 7) && LITLEN[280].bits == deflate::reverse_bits(192, 8));
static_assert(LITLEN[287].bits == deflate::reverse_bits(199, 8));

constexpr std::uint32_t length_symbol_index(std::uint32_t len) {
  std::uint32_t k = 28;
  while (deflate::len_base[k] > len) --k;
  return k;
}

// Length 3..258 to its whole field: the length code, then the extra bits.
constexpr std::array<field, MAX_MATCH + 1> make_length_fields() {
  std::array<field, MAX_MATCH + 1> f{};
  for (std::uint32_t len = 3; len <= MAX_MATCH; ++len) {
    const std::uint32_t k = length_symbol_index(len);
    const field code = LITLEN[257 + k];
    f[len] = {code.bits | ((len - deflate::len_base[k]) << code.len), code.len + deflate::len_ext[k]};
  }
  return f;
}
inline constexpr std::array<field, MAX_MATCH + 1> LENGTH_FIELDS = make_length_fields();

// The worst-case size rests on this: a match, with the longest distance
// field (5 + 13 bits), costs no more than 9 bits per byte it covers.
constexpr bool matches_within_nine_bits_per_byte() {
  for (std::uint32_t len = 3; len <= MAX_MATCH; ++len)
    if (LENGTH_FIELDS[len].len + 18 > 9 * len) return false;
  return true;
}
static_assert(matches_within_nine_bits_per_byte());

// Per distance symbol: the 5-bit code reversed, the base, the extra bits.
struct dist_code {
  std::uint16_t code;
  std::uint16_t base;
  std::uint32_t ext;
};
constexpr std::array<dist_code, 30> make_dist_codes() {
  std::array<dist_code, 30> t{};
  for (std::uint32_t d = 0; d < 30; ++d)
    t[d] = {static_cast<std::uint16_t>(deflate::reverse_bits(d, 5)), deflate::dist_base[d], deflate::dist_ext[d]};
  return t;
}
inline constexpr std::array<dist_code, 30> DIST_CODES = make_dist_codes();

// Distance to its whole field: the 5-bit code, then the extra bits; at most
// 18 bits.
constexpr field distance_field(std::uint32_t dist) {
  const dist_code& c = DIST_CODES[deflate::dist_sym_of(dist)];
  return {c.code | ((dist - c.base) << 5), 5u + c.ext};
}

// Output bits, least significant first. Between tokens fewer than 8 bits are
// pending, so a token of up to 31 bits always fits the 64-bit accumulator,
// and a flush stores all 8 bytes and keeps the whole ones. Unless CHECKED,
// the caller guarantees 8 bytes of room; CHECKED falls back to single bytes
// before the end of the caller's buffer.
struct bit_writer {
  std::uint8_t* out;
  std::uint8_t* end;  // dst + the worst-case payload size
  std::uint64_t bitbuf;
  std::uint32_t bitcnt;

  void put(std::uint32_t bits, std::uint32_t len) {
    bitbuf |= static_cast<std::uint64_t>(bits) << bitcnt;
    bitcnt += len;
  }
  template <bool CHECKED>
  void flush() {
    if (!CHECKED || end - out >= 8) {
      store_le64(out, bitbuf);
      out += bitcnt >> 3;
      bitbuf >>= bitcnt & 56;
      bitcnt &= 7;
      return;
    }
    while (bitcnt >= 8) {
      *out++ = static_cast<std::uint8_t>(bitbuf);
      bitbuf >>= 8;
      bitcnt -= 8;
    }
  }
  template <bool CHECKED>
  void literal(std::uint8_t b) {
    put(LITLEN[b].bits, LITLEN[b].len);
    flush<CHECKED>();
  }
  template <bool CHECKED>
  void match(std::uint32_t len, std::uint32_t dist) {
    const field l = LENGTH_FIELDS[len];
    const field d = distance_field(dist);
    put(l.bits | (d.bits << l.len), l.len + d.len);
    flush<CHECKED>();
  }
};

// The first three bytes at p, which has at least three bytes left.
std::uint32_t key_at(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p >= 4) return load_le32(p) & 0xFFFFFF;
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// The first three bytes at p, which has at least four bytes left; this holds
// for any candidate below a position that can be hashed.
std::uint32_t key4(const std::uint8_t* p) { return load_le32(p) & 0xFFFFFF; }

std::uint32_t hash_of(std::uint32_t key) { return (key * 0x9E3779B1u) >> 17; }

struct match {
  std::uint32_t len;  // 0: no match of 3 bytes or more
  std::uint32_t dist;
};

// The chain search from the first candidate, which lies 1 to WINDOW bytes
// back. A candidate counts only when it is longer than the best so far and
// at least 3 bytes long, so on equal lengths the nearer one stays.
//
// When WIDE (8 bytes or more left at pos) the first 8 bytes are compared as
// one word, which tests the first three bytes and gives the length of most
// matches at once; only a candidate that agrees on all 8 is tested at the
// best length before the full comparison, as a longer match must agree
// there. Otherwise the byte at the best length and the first three bytes are
// tested one by one.
template <bool WIDE>
[[gnu::always_inline]] inline match find_match(const std::uint8_t* in, std::uint32_t pos, std::uint32_t max_len,
                                               std::uint32_t key, std::uint32_t first, const std::uint32_t* prev,
                                               std::uint32_t budget) {
  const std::uint8_t* const p = in + pos;
  const std::uint64_t p_word = WIDE ? load_le64(p) : 0;
  std::uint32_t best_len = 2, best_dist = 0;
  std::uint32_t cand = first;
  for (;;) {
    const std::uint8_t* const q = in + cand;
    const std::uint32_t next = prev[cand & SLOT_MASK] - TAG_OFFSET;
    std::uint32_t len = 0;
    if constexpr (WIDE) {
      const std::uint64_t x = load_le64(q) ^ p_word;
      if (x != 0)
        len = static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
      else if (q[best_len] == p[best_len])
        len = common_prefix(q, p, 8u, max_len);
    } else if (q[best_len] == p[best_len] && key4(q) == key) {
      len = common_prefix(q, p, 3u, max_len);
    }
    if (len > best_len) {
      best_len = len;
      best_dist = pos - cand;
      if (len == max_len || len >= GOOD_ENOUGH) break;
      if (len >= LONG_MATCH) budget >>= 2;
    }
    // The ways the chain ends, tested as one: no budget left, or the next
    // candidate out of the window, where "none" lies too.
    if ((budget == 0) | (pos - next - 1 >= WINDOW)) break;
    --budget;
    cand = next;
  }
  return {best_len >= 3 ? best_len : 0, best_dist};
}

std::uint32_t chain_limit_of(std::int32_t level) {
  if (level <= 1) return 3;
  if (level <= 8) return 31;
  return 255;
}

}  // namespace

// REQUIRES: dst has room for (9 * src.size() + 17) / 8 bytes, and
// src.size() is below 2^31 (slices are at most 128 MiB); a larger src fails.
std::uint64_t deflate_enc_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                  const piece_tracker* track) {
  if (src.size() > 0x7FFFFFFF) return 0;
  const std::uint32_t n = static_cast<std::uint32_t>(src.size());
  const std::uint8_t* const in = src.data();
  const std::uint8_t* const in_end = in + n;
  const std::uint32_t chain_limit = chain_limit_of(level);

  std::unique_ptr<std::uint32_t[]> hash_head(new (std::nothrow) std::uint32_t[HASH_SIZE]);
  std::unique_ptr<std::uint32_t[]> hash_prev(new (std::nothrow) std::uint32_t[WINDOW]);
  if (!hash_head || !hash_prev) return 0;
  std::memset(hash_head.get(), 0, HASH_SIZE * sizeof(std::uint32_t));  // all "none"
  std::uint32_t* const head = hash_head.get();
  std::uint32_t* const prev = hash_prev.get();

  bit_writer w{dst, dst + (9 * std::uint64_t{n} + 17) / 8, 3, 3};  // BFINAL = 1, BTYPE = 01 (fixed)

  // Positions below hash_end have three bytes to hash. Below far_end a match
  // ends more than 8 bytes before the end of the input, so nothing checks
  // the input's end there, and the bit writer needs no check either: a token
  // covering the input up to P leaves at least (9 (n - P) + 7) / 8 bytes of
  // the worst-case room, by the 9-bits-per-byte bound.
  const std::uint32_t hash_end = n >= 3 ? n - 2 : 0;
  const std::uint32_t far_end = n > MAX_MATCH + 8 ? n - (MAX_MATCH + 8) : 0;
  std::uint32_t pos = 0;

  // Marks fall between tokens: the bytes the writer has flushed are final,
  // and no candidate lies more than WINDOW back. The next one is due at
  // mark_at, which with no tracker lies at the end, past every loop's limit.
  std::uint32_t mark_at = n;
  const auto next_mark = [&] {
    const std::uint64_t every = track->every > 0 ? track->every : 1;
    mark_at = every < n - pos ? pos + static_cast<std::uint32_t>(every) : n;
  };
  if (track) next_mark();
  const auto reach = [&] {
    const auto done = static_cast<std::uint64_t>(w.out - dst);
    track->reached(track->ctx, {pos > WINDOW ? pos - WINDOW : 0, done, done});
    next_mark();
  };

  auto encode_until = [&]<bool NEAR_END>(std::uint32_t limit) {
    while (pos < limit) {
      const std::uint8_t* const p = in + pos;
      const std::uint32_t key = NEAR_END ? key_at(p, in_end) : key4(p);
      const std::uint32_t h = hash_of(key);
      const std::uint32_t first_tag = head[h];
      head[h] = pos + TAG_OFFSET;
      // The next position's head entry is needed right after a literal;
      // fetched now, it is on its way even when the branch below goes the
      // wrong way.
      if constexpr (!NEAR_END) __builtin_prefetch(head + hash_of(key4(p + 1)));
      // A candidate must lie 1 to WINDOW bytes back; unsigned wrap-around
      // turns one at or above pos, and "none", into a huge distance.
      const std::uint32_t first = first_tag - TAG_OFFSET;
      if (pos - first - 1 >= WINDOW) {
        prev[pos & SLOT_MASK] = first_tag;
        w.literal<NEAR_END>(*p);
        ++pos;
        continue;
      }
      const std::uint32_t max_len = !NEAR_END || n - pos >= MAX_MATCH ? MAX_MATCH : n - pos;
      const match m = !NEAR_END || n - pos >= 8 ? find_match<true>(in, pos, max_len, key, first, prev, chain_limit)
                                                : find_match<false>(in, pos, max_len, key, first, prev, chain_limit);
      prev[pos & SLOT_MASK] = first_tag;
      if (m.len == 0) {
        w.literal<NEAR_END>(*p);
        ++pos;
        continue;
      }
      w.match<NEAR_END>(m.len, m.dist);
      const std::uint32_t end = pos + m.len;
      const std::uint32_t insert_end = !NEAR_END || end < hash_end ? end : hash_end;
      // Likewise the head entry of the position after the match.
      if constexpr (!NEAR_END) {
        __builtin_prefetch(head + hash_of(key4(in + end)));
      }
      // Most matches are short, and unrolled the loop overlaps the
      // independent table accesses of consecutive positions better.
#pragma GCC unroll 4
      for (std::uint32_t j = pos + 1; j < insert_end; ++j) {
        const std::uint32_t hj = hash_of(NEAR_END ? key_at(in + j, in_end) : key4(in + j));
        prev[j & SLOT_MASK] = head[hj];
        head[hj] = j + TAG_OFFSET;
      }
      pos = end;
    }
  };
  // A match may take pos past a limit, and past a mark by at most MAX_MATCH.
  for (;;) {
    encode_until.template operator()<false>(std::min(far_end, mark_at));
    if (pos >= far_end) break;
    reach();
  }
  for (;;) {
    encode_until.template operator()<true>(std::min(hash_end, mark_at));
    if (pos >= hash_end) break;
    reach();
  }
  // The last one or two bytes cannot start a match.
  for (; pos < n; ++pos) w.literal<true>(in[pos]);

  w.put(LITLEN[END_OF_BLOCK].bits, LITLEN[END_OF_BLOCK].len);
  w.flush<true>();
  if (w.bitcnt > 0) *w.out++ = static_cast<std::uint8_t>(w.bitbuf);
  return static_cast<std::uint64_t>(w.out - dst);
}

}  // namespace morvek
