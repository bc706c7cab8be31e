// The lazy parse of the dynamic-Huffman DEFLATE encoder's middle levels
// (4-9): hash chains keyed by a position's first KEY bytes (5 or 6), a table
// of the latest position of each 4-byte hash and one of each 3-byte hash
// beside them, and a look-ahead of one or two positions before a match is
// taken.
//
// Where the time goes is the chain walk, a walk of up to depth candidates
// at every position a match is looked for and one more per look-ahead; so
// the effort goes where it buys bytes:
// - chains of a 5- or 6-byte key hold only candidates that can give a match
//   of that length, where 4-byte chains of text are long with candidates
//   that agree on four bytes and no more; the 4-byte table keeps the
//   nearest 4-byte match and the 3-byte table a near 3-byte one;
// - a match of lazy_len or more is taken at once, with no look-ahead: a
//   longer one a byte later would save little next to its walk;
// - a walk stops at the first match of nice bytes;
// - a candidate is looked at only when it agrees on the two bytes that end
//   the best match so far, and then on its first four: most fail the first
//   test, with one load.
// A chain head holds its position in full (plus one, 0 being none) and a
// link the distance back to the one before, saturated at LINK_NONE: a walk
// ends at the first candidate out of the window. Positions modulo 2^16
// there would make a head not written for 64 KiB look near, and a walk
// from it follows the links of unrelated positions for its whole budget,
// which was half of all candidates at level 6. The 4- and 3-byte tables
// give one candidate each and keep positions modulo 2^16, so an entry may
// name an older position than the one written or one from a cleared entry:
// only the bytes decide, and any candidate 1 to WINDOW bytes back whose
// bytes agree is a true match. Every table is cleared per slice (only as
// far as the slice's length sizes it: a 4 KiB slice clears 8 KiB, not the
// whole 1.6 MiB), so the output is a pure function of the slice and the
// parameters.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "common_prefix.hpp"
#include "deflate_dyn_block.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek::deflate_dyn {

struct lazy_params {
  std::uint8_t ahead;  // positions of look-ahead: 1 or 2
  std::uint8_t key;    // bytes of the chains' key: 5 or 6
  std::uint16_t depth;
  std::uint16_t nice;
  std::uint16_t lazy_len;
};

// Levels 4-9. Level 4 walks four candidates and looks ahead only behind
// matches under six bytes, a step between the bucket levels and level 5.
// Level 5 is the fast one of the middle: few candidates, keys of six bytes,
// a look-ahead only behind the shortest matches. Level 6 keys six bytes
// too: on the corpus its chains, shorter than five-byte ones, walk 1.07x
// as fast as five-byte ones for 0.06% more bytes, a better trade than a
// shorter walk of five-byte chains. From level 7 on a second position of
// look-ahead buys more than a longer walk.
inline constexpr lazy_params LAZY_LEVELS[6] = {
    // ahead, key, depth, nice, lazy_len
    {1, 6, 4, 32, 6},       // 4
    {1, 6, 6, 64, 16},      // 5
    {1, 6, 24, 64, 64},     // 6
    {2, 5, 40, 128, 128},   // 7
    {2, 5, 96, 258, 258},   // 8
    {2, 5, 256, 258, 258},  // 9
};

namespace lazy_detail {

using deflate::MAX_MATCH;
using deflate::MIN_MATCH;
using deflate::WINDOW;
// A 3-byte match further back than this rarely pays for its distance.
inline constexpr std::uint32_t MAX_DIST3 = 4096;
// A link this long ends a chain: no window reaches that far.
inline constexpr std::uint32_t LINK_NONE = 0xFFFF;

inline std::uint32_t hash4(const std::uint8_t* p, unsigned bits) { return (load_le32(p) * 0x9E3779B1u) >> (32 - bits); }
inline std::uint32_t hash3(const std::uint8_t* p, unsigned bits) {
  return ((load_le32(p) << 8) * 0x9E3779B1u) >> (32 - bits);
}
template <unsigned KEY>
inline std::uint32_t hash_key(const std::uint8_t* p, unsigned bits) {
  static_assert(KEY == 5 || KEY == 6);
  const std::uint64_t high = KEY == 5 ? p[4] : load_le16(p + 4);
  const std::uint64_t v = std::uint64_t{load_le32(p)} | high << 32;
  return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

struct match {
  std::uint32_t len;
  std::uint32_t dist;
};

// Whether b, found a position later than a, is worth a literal more: a
// byte of length is worth about LEN_WEIGHT bits of distance extra bits.
inline bool better(match b, match a) {
  constexpr int LEN_WEIGHT = 4;
  return LEN_WEIGHT * static_cast<int>(b.len) - std::bit_width(b.dist) >
         LEN_WEIGHT * static_cast<int>(a.len) - std::bit_width(a.dist);
}

// Until the slice's first block closes, short matches are weighed under a
// guess of what literals cost, and the fixed code's 8 and 9 bits price
// them far above what a dynamic block spends: the parse would take 3- to
// 5-byte matches that cost more than the literals they replace, most of
// all in small slices, where the first block is a large share. The byte
// counts of the slice's first SAMPLE bytes price them closer; a byte not
// among them costs what the guess gives any symbol without a code.
inline constexpr std::uint32_t SAMPLE = 1u << 16;
inline constexpr std::uint8_t UNSEEN_BITS = 12;
inline void guess_literals(const std::uint8_t* in, std::uint32_t n, std::uint8_t* lit) {
  const std::uint32_t sample = std::min(n, SAMPLE);
  if (sample == 0) return;
  std::uint32_t freq[256] = {};
  for (std::uint32_t i = 0; i < sample; ++i) ++freq[in[i]];
  for (unsigned b = 0; b < 256; ++b) {
    if (freq[b] == 0) {
      lit[b] = UNSEEN_BITS;
      continue;
    }
    // log2(sample / freq), rounded: r is the ratio in 1/256ths (so r >= 256),
    // and 362 / 256 is about the square root of 2.
    const std::uint64_t r = (std::uint64_t{sample} << 8) / freq[b];
    unsigned k = static_cast<unsigned>(std::bit_width(r)) - 9;
    if (r >= (std::uint64_t{362} << k)) ++k;
    lit[b] = static_cast<std::uint8_t>(std::clamp(k, 1u, unsigned{UNSEEN_BITS}));
  }
}

}  // namespace lazy_detail

// Tables is the workspace's chain_tables (head, prev, head4, head3, whose
// sizes give the hash bits); Sink the block sink: items go to
// sink.ws.items from sink.count on, their symbols counted as they are made
// in literal_counts() and dist_counts() (a second pass over the items to
// count them cost 4.5% of level 6's time), so a window closes where the
// step that fills it ends, through sink.drain_counted(false, its input
// bytes); a progress mark goes to sink.reach once the parse passes sink.at.
// AHEAD and KEY are lp.ahead and lp.key, fixed at compile time.
template <unsigned AHEAD, unsigned KEY, class Sink>
[[gnu::noinline]] void parse_lazy(std::span<const std::uint8_t> src, const lazy_params& lp, Sink& sink) {
  using namespace lazy_detail;
  static_assert(AHEAD == 1 || AHEAD == 2);
  auto& t = sink.ws.chains;
  constexpr unsigned HEAD_BITS = std::countr_zero(sizeof t.head / sizeof t.head[0]);
  constexpr unsigned HEAD4_BITS = std::countr_zero(sizeof t.head4 / sizeof t.head4[0]);
  constexpr unsigned HEAD3_BITS = std::countr_zero(sizeof t.head3 / sizeof t.head3[0]);
  const std::uint8_t* const in = src.data();
  const std::uint32_t n = static_cast<std::uint32_t>(src.size());
  // Hash heads scale with the input: fewer to clear for a small slice.
  const unsigned bits = std::min<unsigned>(HEAD_BITS, std::max<unsigned>(10, std::bit_width(n)));
  const unsigned bits4 = std::min<unsigned>(HEAD4_BITS, bits);
  const unsigned bits3 = std::min<unsigned>(HEAD3_BITS, bits);
  std::uint32_t* const head = t.head;
  std::uint16_t* const prev = t.prev;
  std::uint16_t* const head4 = t.head4;
  std::uint16_t* const head3 = t.head3;
  std::memset(head, 0, sizeof head[0] << bits);
  std::memset(head4, 0, sizeof(std::uint16_t) << bits4);
  std::memset(head3, 0, sizeof(std::uint16_t) << bits3);
  // A walk reads only links written in this slice; cleared all the same,
  // so that the output plainly owes nothing to the slices before.
  std::memset(prev, 0, sizeof(std::uint16_t) * std::min(n, WINDOW));
  const std::uint32_t depth = lp.depth;
  const std::uint32_t nice = lp.nice;
  const std::uint32_t lazy_len = lp.lazy_len;
  // Positions below hash_end have the key's bytes to hash.
  const std::uint32_t hash_end = n >= KEY ? n - (KEY - 1) : 0;
  lz_item* const items = sink.ws.items;
  auto& guess = sink.ws.guess;
  guess_literals(in, n, guess.lit);
  std::uint32_t* const lit_counts = sink.literal_counts();
  std::uint32_t* const dist_counts = sink.dist_counts();
  auto put_literal = [&](std::size_t& c, std::uint32_t at) {
    items[c++] = {0, in[at]};
    ++lit_counts[in[at]];
  };

  // The head of next_pos's key, read a search early (NONE: none).
  constexpr std::uint32_t NONE = ~std::uint32_t{0};
  std::uint32_t next_pos = NONE, next_h = 0, next_head = 0;
  auto insert = [&](std::uint32_t pos) {
    const std::uint8_t* const p = in + pos;
    head3[hash3(p, bits3)] = static_cast<std::uint16_t>(pos);
    head4[hash4(p, bits4)] = static_cast<std::uint16_t>(pos);
    const std::uint32_t h = hash_key<KEY>(p, bits);
    prev[pos & SLOT_MASK] = static_cast<std::uint16_t>(std::min(pos + 1 - head[h], LINK_NONE));
    head[h] = pos + 1;
  };
  // Inserts pos and returns its longest match longer than min_len within
  // budget candidates, or a length of 0.
  auto find = [&](std::uint32_t pos, std::uint32_t min_len, std::uint32_t budget) -> match {
    const std::uint8_t* const p = in + pos;
    const std::uint32_t max_len = std::min(MAX_MATCH, n - pos);
    if (min_len >= max_len) {
      insert(pos);
      next_pos = NONE;
      return {0, 0};
    }
    const std::uint32_t reach = std::min(pos, WINDOW);
    std::uint32_t h = next_h, at_head = next_head;
    if (next_pos != pos) {
      h = hash_key<KEY>(p, bits);
      at_head = head[h];
    }
    std::uint32_t d = pos + 1 - at_head;
    head[h] = pos + 1;
    prev[pos & SLOT_MASK] = static_cast<std::uint16_t>(std::min(d, LINK_NONE));
    // The next position's head, read after this one's is written (the two
    // may be one) and before the walk, whose mispredicted branches would
    // otherwise hold its load back until the next search begins.
    next_pos = NONE;
    if (pos + 1 < hash_end) {
      next_h = hash_key<KEY>(p + 1, bits);
      next_head = head[next_h];
      next_pos = pos + 1;
    }
    std::uint32_t best = min_len, best_dist = 0;
    const std::uint32_t p4 = load_le32(p);
    // Read before the walk, so that their loads overlap it.
    std::uint16_t* const s4 = head4 + hash4(p, bits4);
    const std::uint32_t d4 = (pos - *s4) & 0xFFFF;
    *s4 = static_cast<std::uint16_t>(pos);
    std::uint16_t* const s3 = head3 + hash3(p, bits3);
    const std::uint32_t d3 = (pos - *s3) & 0xFFFF;
    *s3 = static_cast<std::uint16_t>(pos);
    // 2 <= best < max_len: the two bytes that end a longer match lie inside
    // both strings.
    std::uint32_t tail = load_le16(p + best - 1);
    for (; budget > 0 && d - 1 < reach; --budget) {
      const std::uint32_t cand = pos - d;
      const std::uint8_t* const q = p - d;
      if (load_le16(q + best - 1) == tail && load_le32(q) == p4) {
        const std::uint32_t len = common_prefix(q, p, 4u, max_len);
        if (len > best) {
          best = len;
          best_dist = d;
          if (len >= nice || len == max_len) break;
          tail = load_le16(p + best - 1);
        }
      }
      d += prev[cand & SLOT_MASK];
    }
    // Shorter than the key: the nearest 4-byte match, then a near 3-byte one.
    if (best < KEY && d4 - 1 < reach && d4 != best_dist && load_le32(p - d4) == p4) {
      const std::uint32_t len = common_prefix(p - d4, p, 4u, max_len);
      if (len > best) return {len, d4};
    }
    if (best_dist == 0 && best < 3 && d3 - 1 < std::min(reach, MAX_DIST3)) {
      const std::uint8_t* const q = p - d3;
      if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) return {3, d3};
    }
    return {best_dist ? best : 0, best_dist};
  };

  std::uint32_t pos = 0;
  std::uint32_t window_pos = 0;  // the first input byte of the open window
  std::size_t cnt = sink.count;
  std::size_t window_end = sink.scanned + Sink::WINDOW_ITEMS;
  // A step takes pos past a mark by less than a match: the literals that a
  // look-ahead puts before a longer match (up to 255 in a row) mark between
  // them.
  for (;;) {
    const std::uint32_t limit = std::min(hash_end, sink.at);
    while (pos < limit) {
      // A step adds at most MAX_MATCH items, which the buffer has room for
      // beyond a full block and a window.
      if (cnt >= window_end) {
        sink.count = cnt;
        sink.drain_counted(false, pos - window_pos);
        window_pos = pos;
        cnt = sink.count;
        window_end = sink.scanned + Sink::WINDOW_ITEMS;
      }
      match m = find(pos, MIN_MATCH - 1, depth);
      if (m.len != 0 && m.len <= SHORT_MATCH && !guess.worth(in + pos, m.len, m.dist)) m.len = 0;
      if (m.len == 0) {
        put_literal(cnt, pos);
        ++pos;
        continue;
      }
      std::uint32_t inserted = pos + 1;  // positions below it are in the tables
      while (m.len < lazy_len && pos + 1 < hash_end) {
        const match m1 = find(pos + 1, m.len, depth);
        inserted = pos + 2;
        if (m1.len > m.len && better(m1, m)) {
          put_literal(cnt, pos);
          ++pos;
          m = m1;
          if (pos >= sink.at) [[unlikely]]
            sink.reach(pos);
          continue;
        }
        if (AHEAD < 2 || pos + 2 >= hash_end) break;
        // Two literals more: only a match two bytes longer pays for them.
        const match m2 = find(pos + 2, m.len + 1, depth);
        inserted = pos + 3;
        if (m2.len > m.len + 1 && better(m2, {m.len + 1, m.dist})) {
          put_literal(cnt, pos);
          put_literal(cnt, pos + 1);
          pos += 2;
          m = m2;
          if (pos >= sink.at) [[unlikely]]
            sink.reach(pos);
          continue;
        }
        break;
      }
      items[cnt++] = {static_cast<std::uint16_t>(m.len), static_cast<std::uint16_t>(m.dist)};
      count_match(m.len, m.dist, lit_counts, dist_counts);
      const std::uint32_t end = pos + m.len;
      for (std::uint32_t j = inserted; j < std::min(end, hash_end); ++j) insert(j);
      next_pos = NONE;
      pos = end;
    }
    if (pos >= hash_end) break;
    if (pos >= sink.at) sink.reach(pos);
  }
  for (; pos < n; ++pos) put_literal(cnt, pos);
  sink.count = cnt;
  sink.drain_counted(true, n - window_pos);
}

}  // namespace morvek::deflate_dyn
