// The parser of the dynamic-Huffman DEFLATE encoder's fastest levels: greedy
// (or with one position of look-ahead) over a hash table of small buckets,
// no chains.
//
// A bucket holds the last WAYS positions (their low 16 bits) whose first
// HASH_LEN bytes hashed to it, newest in the low bits, in one word: an
// insert is one shift, and a search reads one word and weighs each entry.
// An entry may name a position older than the one it was written for, or
// one from a cleared bucket; only the bytes decide, and any candidate 1 to
// WINDOW bytes back whose bytes agree is a true match.
//
// What keeps it fast, each traded against bytes by the level's params:
// only a few positions of a match go into the table (its first ones and its
// last ones: the next match most often starts near one of them), and where
// no match has turned up for a while the search steps over more and more
// positions, passing them on as literals unsearched. Most of such a
// stretch is random or already compressed bytes, which the block writer
// then stores.
//
// Every table is cleared per slice (only as far as the input's length sizes
// it), so the output is a pure function of the slice.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "common_prefix.hpp"
#include "deflate_dyn_block.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek::deflate_dyn {

struct bucket_params {
  std::uint8_t hash_bits;
  std::uint8_t head_inserts;  // positions after a match's first that go into the table
  std::uint8_t tail_inserts;  // positions before a match's end that go into the table
  std::uint8_t skip_shift;    // the step grows by one per 2^skip_shift positions without a match
  std::uint16_t nice;         // a match this long is taken without a look one position on
  bool lazy;                  // whether to look one position on for a longer match
  // Whether a short match is weighed against its literals. The greedy
  // levels find few that do not pay, and the test costs them more time
  // than its bytes are worth.
  bool weigh_short;
};

inline constexpr unsigned BUCKET_MAX_HASH_BITS = 15;

// Sized for the widest bucket, eight bytes.
struct bucket_tables {
  std::uint64_t slots[1u << BUCKET_MAX_HASH_BITS];
};

namespace bucket_detail {

template <unsigned WAYS>
using word = std::conditional_t<WAYS == 1, std::uint16_t, std::conditional_t<WAYS == 2, std::uint32_t, std::uint64_t>>;

inline constexpr std::uint32_t MAX_STEP = 32;

}  // namespace bucket_detail

// Sink is the block sink: sink.worth(p, len, dist) says whether a short
// match pays for itself; items go to sink.ws.items from sink.count on,
// their symbols counted in literal_counts() and dist_counts(); once there are a window's
// worth past sink.scanned, drain_counted(false, their input bytes) takes
// them, and may move them; a mark is due at sink.at.
//
// The params are constants, so that the insert loops unroll and the
// match path keeps its values in registers. With WIDE the table is as
// wide as they ask (a shift by a constant spares the hot loop a register);
// else it is run_bits wide.
template <unsigned WAYS, unsigned HASH_LEN, bucket_params BP, bool WIDE, class Sink>
[[gnu::noinline]] void parse_buckets_at(std::span<const std::uint8_t> src, bucket_tables& t, Sink& sink,
                                        unsigned run_bits) {
  constexpr bucket_params bp = BP;
  static_assert(WAYS == 1 || WAYS == 2 || WAYS == 4);
  static_assert(HASH_LEN >= 4 && HASH_LEN <= 8);
  using word = bucket_detail::word<WAYS>;
  using deflate::MAX_MATCH;
  using deflate::WINDOW;
  const std::uint8_t* const in = src.data();
  const std::uint32_t n = static_cast<std::uint32_t>(src.size());
  const unsigned bits = WIDE ? bp.hash_bits : run_bits;
  word* const table = reinterpret_cast<word*>(t.slots);
  std::memset(table, 0, sizeof(word) << bits);
  // Positions below hash_end have eight bytes to load, and so has the next.
  const std::uint32_t hash_end = n >= 9 ? n - 8 : 0;
  lz_item* const items = sink.ws.items;
  std::uint32_t* const lit_counts = sink.literal_counts();
  std::uint32_t* const dist_counts = sink.dist_counts();

  auto hash = [bits](const std::uint8_t* p) -> std::uint32_t {
    if constexpr (HASH_LEN == 4) {
      return (load_le32(p) * 0x9E3779B1u) >> (32 - bits);
    } else {
      return static_cast<std::uint32_t>(((load_le64(p) << (64 - 8 * HASH_LEN)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }
  };
  auto push = [](word b, std::uint32_t pos) -> word {
    if constexpr (WAYS == 1)
      return static_cast<word>(pos);
    else
      return static_cast<word>(static_cast<word>(b << 16) | static_cast<std::uint16_t>(pos));
  };
  auto insert = [&](std::uint32_t pos) {
    word& b = table[hash(in + pos)];
    b = push(b, pos);
  };
  struct found {
    std::uint32_t len, dist;
  };
  // Which entries of bucket b agree with pos on four bytes, found without a
  // branch per entry: most positions have no match at all, and a branch
  // apiece would be guessed wrong as often as the data changes. Every
  // entry is a position of this slice before pos (the table starts
  // cleared, to position 0), so d, which is pos less it modulo 2^16, is at
  // most pos and the load stays in the input; an entry 0 or more than a
  // window back is masked off after it.
  auto hits_of = [in](word b, std::uint32_t pos) -> unsigned {
    const std::uint8_t* const p = in + pos;
    const std::uint32_t p4 = load_le32(p);
    unsigned hits = 0;
#pragma GCC unroll 4
    for (unsigned k = 0; k < WAYS; ++k) {
      const std::uint32_t d = (pos - static_cast<std::uint16_t>(b >> (16 * k))) & 0xFFFF;
      hits |= static_cast<unsigned>((d - 1 < WINDOW) & (load_le32(p - d) == p4)) << k;
    }
    return hits;
  };
  // The longest match of pos among the hits longer than min_len (len 0 if none).
  auto longest = [in, n](word b, unsigned hits, std::uint32_t pos, std::uint32_t min_len) -> found {
    const std::uint8_t* const p = in + pos;
    const std::uint32_t max_len = std::min(MAX_MATCH, n - pos);
    std::uint32_t best = min_len, best_dist = 0;
    for (; hits != 0; hits &= hits - 1) {
      const std::uint32_t d = (pos - static_cast<std::uint16_t>(b >> (16 * std::countr_zero(hits)))) & 0xFFFF;
      const std::uint8_t* const q = p - d;
      // best < max_len keeps q[best] and p[best] inside the input.
      if (best >= max_len || q[best] != p[best]) continue;
      const std::uint32_t len = common_prefix(q, p, 4u, max_len);
      if (len > best) {
        best = len;
        best_dist = d;
      }
    }
    return {best_dist ? best : 0, best_dist};
  };
  // Inserts pos and returns its longest match longer than min_len.
  std::uint32_t next_pos = ~std::uint32_t{0}, next_hash = 0;
  auto find = [&](std::uint32_t pos, std::uint32_t min_len) -> found {
    word& slot = table[pos == next_pos ? next_hash : hash(in + pos)];
    // The next search is most often at the next position: its bucket's
    // load is then under way while this one's candidates are weighed.
    next_pos = pos + 1;
    next_hash = hash(in + pos + 1);
    __builtin_prefetch(&table[next_hash]);
    const word b = slot;
    slot = push(b, pos);
    const unsigned hits = hits_of(b, pos);
    return hits ? longest(b, hits, pos, min_len) : found{0, 0};
  };
  // A short match far back can cost more than its literals: the last
  // block's codes tell.
  auto pays = [&](const found& m, std::uint32_t pos) {
    return m.len != 0 && (!bp.weigh_short || m.len > SHORT_MATCH || sink.worth(in + pos, m.len, m.dist));
  };

  std::uint32_t pos = 0;
  std::uint32_t window_pos = 0;  // where the items not yet drained begin
  std::uint32_t misses = 0;      // positions searched since the last match
  const std::uint32_t skip_from = 1u << bp.skip_shift;
  std::size_t cnt = sink.count;
  std::size_t window_end = sink.scanned + Sink::WINDOW_ITEMS;
  auto put_literal = [&](std::uint32_t at) {
    items[cnt++] = {0, in[at]};
    ++lit_counts[in[at]];
  };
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
      found m{0, 0};
      if (misses < skip_from) [[likely]] {
        // Searches one position after another until a match that pays, the
        // end of the run of unskipped misses, a mark or a full window.
        const std::uint32_t run_end =
            std::min({limit, pos + (skip_from - misses), pos + static_cast<std::uint32_t>(window_end - cnt)});
        const std::uint32_t from = pos;
        // Item from + k goes to items[run_items + k]: one value in place of two.
        lz_item* const run_items = items + cnt;
        std::uint32_t h = pos == next_pos ? next_hash : hash(in + pos);
        word b = table[h];
        for (;;) {
          table[h] = push(b, pos);
          // The next position's bucket is read a step early, after this
          // one's store (which it sees when both are one), so that its
          // candidates' loads need not wait for it.
          const std::uint32_t h1 = hash(in + pos + 1);
          const word b1 = table[h1];
          const unsigned hits = hits_of(b, pos);
          h = h1;
          if (hits != 0) [[unlikely]] {
            m = longest(b, hits, pos, deflate::MIN_MATCH);
            if (pays(m, pos)) break;
            m.len = 0;
          }
          b = b1;
          const std::uint8_t c = in[pos];
          run_items[pos - from] = {0, c};
          ++lit_counts[c];
          if (++pos >= run_end) break;
        }
        next_pos = m.len ? pos + 1 : pos;
        next_hash = h;
        misses += pos - from;
        cnt += pos - from;
        if (m.len == 0) continue;
      } else {
        m = find(pos, deflate::MIN_MATCH);
        if (!pays(m, pos)) {
          // Independent of the marks, so that a tracker changes no byte.
          const std::uint32_t step =
              std::min(std::min(1 + (misses++ >> bp.skip_shift), bucket_detail::MAX_STEP), hash_end - pos);
          for (const std::uint32_t e = pos + step; pos < e; ++pos) put_literal(pos);
          continue;
        }
      }
      misses = 0;
      std::uint32_t j = pos + 1;  // the first position after pos not yet in the table
      if (bp.lazy && m.len < bp.nice && pos + 1 < hash_end) {
        const found m1 = find(pos + 1, m.len);
        if (m1.len > m.len) {
          put_literal(pos++);
          m = m1;
          j = pos + 1;
          if (pos >= sink.at) [[unlikely]]
            sink.reach(pos);
        } else {
          j = pos + 2;
        }
      }
      items[cnt++] = {static_cast<std::uint16_t>(m.len), static_cast<std::uint16_t>(m.dist)};
      count_match(m.len, m.dist, lit_counts, dist_counts);
      const std::uint32_t end = pos + m.len;
      if (end < hash_end) {
        next_pos = end;
        next_hash = hash(in + end);
        __builtin_prefetch(&table[next_hash]);
      }
      if (!bp.lazy && end <= hash_end && m.len > bp.head_inserts + bp.tail_inserts) [[likely]] {
        // Most matches: both runs of inserts whole, their counts constants.
#pragma GCC unroll 8
        for (std::uint32_t k = 1; k <= bp.head_inserts; ++k) insert(pos + k);
#pragma GCC unroll 8
        for (std::uint32_t k = bp.tail_inserts; k >= 1; --k) insert(end - k);
        pos = end;
        continue;
      }
      const std::uint32_t ins_end = std::min(end, hash_end);
      const std::uint32_t head_end = std::min(ins_end, pos + 1 + bp.head_inserts);
      for (; j < head_end; ++j) insert(j);
      j = std::max(j, end > bp.tail_inserts ? end - bp.tail_inserts : 0);
      for (; j < ins_end; ++j) insert(j);
      pos = end;
    }
    if (pos >= hash_end) break;
    if (pos >= sink.at) sink.reach(pos);
  }
  for (; pos < n; ++pos) put_literal(pos);
  sink.count = cnt;
  sink.drain_counted(true, pos - window_pos);
}

// Tables as wide as the params ask take the width as a constant; only a
// slice too small to fill them gets a narrower one.
template <unsigned WAYS, unsigned HASH_LEN, bucket_params BP, class Sink>
void parse_buckets(std::span<const std::uint8_t> src, bucket_tables& t, Sink& sink) {
  // A narrower bucket fits more of them in the same table.
  constexpr unsigned max_bits = BUCKET_MAX_HASH_BITS + (WAYS == 1 ? 2 : WAYS == 2 ? 1 : 0);
  static_assert(BP.hash_bits <= max_bits);
  const unsigned bits = std::min<unsigned>(BP.hash_bits, std::max<unsigned>(10, std::bit_width(src.size())));
  if (bits == BP.hash_bits)
    parse_buckets_at<WAYS, HASH_LEN, BP, true>(src, t, sink, bits);
  else
    parse_buckets_at<WAYS, HASH_LEN, BP, false>(src, t, sink, bits);
}

}  // namespace morvek::deflate_dyn
