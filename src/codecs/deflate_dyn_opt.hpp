// The near-optimal parse of the dynamic-Huffman DEFLATE encoder's top levels:
// every useful match of every position first, then the cheapest way through
// them under the bit costs of the block's codes.
//
// Matches come from a binary tree of the window's positions, keyed by the
// bytes that follow each one and rooted per hash of its first three bytes.
// Inserting a position walks the tree down from its root: the walk meets the
// candidates that share the longest prefixes with it, and it re-links the
// tree so that the new position becomes the root, its smaller and greater
// subtrees split off the path. Each walk thus yields, with no extra
// comparison, a ladder of matches of strictly growing length, each at the
// first distance the walk met for it; these are what the parse weighs. The
// walk knows that a candidate shares at least the smaller of the prefixes it
// shares with the nearest smaller and greater nodes so far, and starts
// comparing there.
//
// Bounded effort: a walk visits at most depth nodes, and one that reaches
// nice bytes adopts that node's subtrees as its own and stops (exact unless
// strings agree on more than nice bytes, where it no longer matters). A
// position whose longest match reaches nice is the start of a long run: the
// positions it covers are still inserted, so that they stay match sources,
// but keep no matches, which keeps runs of zeros and repeated blocks fast in
// both the search and the parse.
//
// A node's child links are both written when it is inserted, and only the
// hash roots carry over from an earlier slice, so start() clears just them;
// the output is then a pure function of the slice, the ranges and the costs.
// A node's slot is taken over by the position WINDOW bytes later, so the
// tree serves distances up to WINDOW - 1: the one distance of DEFLATE it
// leaves out is worth less than a table twice the size.
//
// The parse runs backward: the cheapest cost from each position to the end
// of the range is the least, over a literal and over the lengths of every
// candidate, of that step's cost plus the cheapest cost from where it ends.
// A walk meets the nodes of a path newest first, so each candidate is the
// nearest the walk saw for its length; it stands for every length from the
// previous candidate's length + 1 up to its own, the shorter ones being left
// to the nearer candidates before it. Past ALL_LENGTHS only a candidate's
// full length is weighed: weighing every length of every long match makes
// the parse quadratic in the match length, for a gain of a few hundredths
// of a percent (and under costs that are themselves estimates, not always
// a gain). The forward walk over the choices then gives the items.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "common_prefix.hpp"
#include "deflate_dyn_block.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek::deflate_dyn {

namespace opt_detail {

using deflate::MAX_MATCH;
using deflate::MIN_MATCH;
using deflate::WINDOW;
inline constexpr std::uint32_t HASH_BITS = 16;
// tag = position + TAG_OFFSET, tag 0 "none": "none" then lies more than
// WINDOW bytes back of every position and fails the window test by itself.
inline constexpr std::uint32_t TAG_OFFSET = WINDOW + 1;

// Index of the length symbol (symbol - 257) of each length 3..258.
inline constexpr std::array<std::uint8_t, MAX_MATCH + 1> LEN_SYM = [] {
  std::array<std::uint8_t, MAX_MATCH + 1> t{};
  std::uint32_t k = 0;
  for (std::uint32_t len = MIN_MATCH; len <= MAX_MATCH; ++len) {
    while (k + 1 < deflate::len_base.size() && deflate::len_base[k + 1] <= len) ++k;
    t[len] = static_cast<std::uint8_t>(k);
  }
  return t;
}();
static_assert(LEN_SYM[3] == 0 && LEN_SYM[10] == 7 && LEN_SYM[11] == 8 && LEN_SYM[257] == 27 && LEN_SYM[258] == 28);

// The first three bytes at p, which has at least three bytes left.
inline std::uint32_t hash3(const std::uint8_t* p, std::size_t left) {
  const std::uint32_t key = left >= 4 ? load_le32(p) & 0xFFFFFF : p[0] | (std::uint32_t{p[1]} << 8) | (p[2] << 16);
  return (key * 0x9E3779B1u) >> (32 - HASH_BITS);
}

// Search effort of a level.
struct effort {
  std::uint32_t depth;  // nodes a walk visits at most
  std::uint32_t nice;   // a match this long ends the walk and starts a run
};
// The nice length buys more than the depth: past it a run keeps no
// matches, and a short one cuts every long repeat into pieces.
constexpr effort effort_of(std::int32_t level) {
  if (level <= 10) return {32, 64};
  if (level == 11) return {64, 258};
  return {120, 258};
}

}  // namespace opt_detail

class near_optimal_parser {
 public:
  // Longest stretch of input one find_matches call covers.
  static constexpr std::size_t MAX_BLOCK = 1 << 15;

  // The tables, once per worker; false when they cannot be had. No throw.
  bool allocate() noexcept {
    if (head_) return true;
    head_.reset(new (std::nothrow) std::uint32_t[HASH_SIZE]);
    tree_.reset(new (std::nothrow) std::uint32_t[2 * opt_detail::WINDOW]);
    first_.reset(new (std::nothrow) std::uint32_t[MAX_BLOCK + 1]);
    cache_.reset(new (std::nothrow) lz_item[CACHE_CAP]);
    cost_.reset(new (std::nothrow) std::uint32_t[MAX_BLOCK + 1]);
    choice_.reset(new (std::nothrow) std::uint32_t[MAX_BLOCK]);
    if (head_ && tree_ && first_ && cache_ && cost_ && choice_) return true;
    head_.reset();
    return false;
  }

  std::uint64_t table_bytes() const noexcept {
    return HASH_SIZE * 4 + 2 * opt_detail::WINDOW * 4 + (MAX_BLOCK + 1) * 4 + CACHE_CAP * sizeof(lz_item) +
           (2 * MAX_BLOCK + 1) * 4;
  }

  // A new slice: forgets every earlier position. REQUIRES: allocate() held,
  // src below 2^31 bytes, and src outlives the calls that follow.
  void start(std::span<const std::uint8_t> src) noexcept {
    src_ = src.data();
    n_ = static_cast<std::uint32_t>(src.size());
    begin_ = end_ = 0;
    std::memset(head_.get(), 0, HASH_SIZE * sizeof(std::uint32_t));
  }

  // Finds and keeps candidate matches for every position of [begin, end),
  // end - begin <= MAX_BLOCK, begin == the previous call's end (or 0 after
  // start). Effort by level 10..12. Every position below end is a match
  // source from then on; a candidate may run past end (the parse cuts it).
  void find_matches(std::size_t begin, std::size_t end, std::int32_t level) noexcept {
    no_marks none;
    find_matches(begin, end, level, none);
  }
  // The same, calling marks.reach(pos) between positions once pos reaches
  // marks.at, which reach moves past pos; what is found is the same.
  template <class Marks>
  void find_matches(std::size_t begin, std::size_t end, std::int32_t level, Marks& marks) noexcept {
    const opt_detail::effort e = opt_detail::effort_of(level);
    begin_ = static_cast<std::uint32_t>(begin);
    end_ = static_cast<std::uint32_t>(end);
    const std::uint32_t count = end_ - begin_;
    // No position past the last three bytes can start a match.
    const std::uint32_t hash_end = std::min(end_, n_ >= opt_detail::MIN_MATCH ? n_ - 2 : 0);
    std::uint32_t used = 0;
    std::uint32_t run_end = begin_;
    lz_item found[opt_detail::MAX_MATCH];
    first_[0] = 0;
    for (std::uint32_t pos = begin_;;) {
      const std::uint32_t limit = std::min(hash_end, marks.at);
      for (; pos < limit; ++pos) {
        const std::uint32_t max_len = std::min(opt_detail::MAX_MATCH, n_ - pos);
        const std::uint32_t nice = std::min(e.nice, max_len);
        // A walk starts with a load from a 256 KiB table that the hash makes
        // random: fetched a few positions ahead, it is there when needed.
        if (n_ - pos >= PREFETCH + 4) __builtin_prefetch(head_.get() + opt_detail::hash3(src_ + pos + PREFETCH, 4));
        if (pos < run_end) {
          insert<false>(pos, max_len, nice, e.depth, nullptr);
          first_[pos - begin_ + 1] = used;
          continue;
        }
        const std::uint32_t m = insert<true>(pos, max_len, nice, e.depth, found);
        if (m != 0 && found[m - 1].len >= nice) run_end = pos + found[m - 1].len;
        // Keep room for one candidate of every later position, so that the
        // cache can never run out; if it must, the longest ones stay.
        const std::uint32_t room = CACHE_CAP - used - (end_ - pos - 1);
        const std::uint32_t keep = std::min(m, room);
        std::memcpy(cache_.get() + used, found + (m - keep), keep * sizeof(lz_item));
        used += keep;
        first_[pos - begin_ + 1] = used;
      }
      if (pos >= hash_end) break;
      marks.reach(pos);
    }
    for (std::uint32_t i = hash_end > begin_ ? hash_end - begin_ : 0; i < count; ++i) first_[i + 1] = used;
  }

  // Minimum-cost parse of the last find_matches range under costs; writes
  // the items to out (room for end - begin items) and returns how many. May
  // be called several times with new costs. REQUIRES: every cost below 2^12
  // (256 bits), so that no sum over a range of MAX_BLOCK bytes overflows.
  std::size_t parse(const bit_costs& costs, lz_item* out) noexcept {
    using namespace opt_detail;
    std::uint32_t len_cost[MAX_MATCH + 1];
    for (std::uint32_t len = MIN_MATCH; len <= MAX_MATCH; ++len) {
      const std::uint32_t k = LEN_SYM[len];
      len_cost[len] = costs.len_sym[k] + (std::uint32_t{deflate::len_ext[k]} << COST_SHIFT);
    }
    std::uint32_t dist_cost[30];
    for (std::uint32_t d = 0; d < 30; ++d)
      dist_cost[d] = costs.dist_sym[d] + (std::uint32_t{deflate::dist_ext[d]} << COST_SHIFT);

    const std::uint32_t count = end_ - begin_;
    const std::uint8_t* const in = src_ + begin_;
    std::uint32_t* const cost = cost_.get();
    std::uint32_t* const choice = choice_.get();
    cost[count] = 0;
    // Only the last MAX_MATCH positions have candidates that run past the
    // range's end; the others weigh theirs without cutting them.
    const std::uint32_t far_end = count > MAX_MATCH ? count - MAX_MATCH : 0;
    std::uint32_t c_end = first_[count];
    auto weigh = [&]<bool NEAR_END>(std::uint32_t i) {
      // On equal costs the shorter item stays, a literal first.
      std::uint32_t best = costs.lit[in[i]] + cost[i + 1];
      std::uint32_t pick = std::uint32_t{in[i]} << 16;  // len | dist << 16
      const std::uint32_t limit = count - i;
      std::uint32_t len = MIN_MATCH - 1;
      const std::uint32_t c_begin = first_[i];
      for (std::uint32_t c = c_begin; c < c_end && (!NEAR_END || len < limit); ++c) {
        const lz_item m = cache_[c];
        const std::uint32_t dist = m.dist;
        const std::uint32_t dc = dist_cost[deflate::dist_sym_of(dist)];
        const std::uint32_t top = NEAR_END ? std::min<std::uint32_t>(m.len, limit) : m.len;
        const std::uint32_t all_to = std::min(top, ALL_LENGTHS);
        for (++len; len <= all_to; ++len) {
          const std::uint32_t x = dc + len_cost[len] + cost[i + len];
          pick = x < best ? len | dist << 16 : pick;
          best = x < best ? x : best;
        }
        if (top > all_to) {
          const std::uint32_t x = dc + len_cost[top] + cost[i + top];
          pick = x < best ? top | dist << 16 : pick;
          best = x < best ? x : best;
        }
        len = top;
      }
      cost[i] = best;
      choice[i] = pick;
      c_end = c_begin;
    };
    for (std::uint32_t i = count; i-- > far_end;) weigh.template operator()<true>(i);
    for (std::uint32_t i = far_end; i-- > 0;) weigh.template operator()<false>(i);
    std::size_t items = 0;
    for (std::uint32_t i = 0; i < count;) {
      const std::uint32_t it = choice[i];
      out[items++] = {static_cast<std::uint16_t>(it), static_cast<std::uint16_t>(it >> 16)};
      i += (it & 0xFFFF) == 0 ? 1 : it & 0xFFFF;
    }
    return items;
  }

  // The candidates the last find_matches call kept for pos, in that range:
  // strictly growing lengths, each possibly running past the range's end.
  std::span<const lz_item> candidates(std::size_t pos) const noexcept {
    const std::size_t i = pos - begin_;
    return {cache_.get() + first_[i], cache_.get() + first_[i + 1]};
  }

 private:
  struct no_marks {
    std::uint32_t at = ~std::uint32_t{0};
    void reach(std::uint32_t) {}
  };
  static constexpr std::uint32_t HASH_SIZE = 1u << opt_detail::HASH_BITS;
  // Candidates a range keeps in all: below 3 per position in every range of
  // the benchmark corpus at level 12.
  static constexpr std::uint32_t CACHE_CAP = 4 * MAX_BLOCK;

  static constexpr std::uint32_t PREFETCH = 4;
  // Lengths a candidate offers all of; past them only its longest.
  static constexpr std::uint32_t ALL_LENGTHS = 32;

  // Inserts pos into its tree; when RECORD, writes the ladder of matches the
  // walk meets to found and returns how many (at most MAX_MATCH - 2, one per
  // length). nice <= max_len, and max_len bytes lie from pos on.
  template <bool RECORD>
  std::uint32_t insert(std::uint32_t pos, std::uint32_t max_len, std::uint32_t nice, std::uint32_t depth,
                       lz_item* found) noexcept {
    using namespace opt_detail;
    const std::uint8_t* const p = src_ + pos;
    std::uint32_t* const root = head_.get() + hash3(p, n_ - pos);
    std::uint32_t tag = *root;
    *root = pos + TAG_OFFSET;
    std::uint32_t* const tree = tree_.get();
    // The links still to fill: where the next node smaller (greater) than p
    // goes, and how far the nodes put there so far agree with p.
    std::uint32_t* lt = tree + 2 * (pos & SLOT_MASK);
    std::uint32_t* gt = lt + 1;
    std::uint32_t lt_len = 0, gt_len = 0;
    std::uint32_t best = MIN_MATCH - 1;
    std::uint32_t m = 0;
    for (;;) {
      const std::uint32_t cand = tag - TAG_OFFSET;
      // Unsigned wrap-around turns "none", and any candidate at or past pos,
      // into a huge distance.
      if (pos - cand - 1 >= WINDOW - 1 || depth-- == 0) {
        *lt = 0;
        *gt = 0;
        return m;
      }
      const std::uint8_t* const q = src_ + cand;
      std::uint32_t* const child = tree + 2 * (cand & SLOT_MASK);
      const std::uint32_t len = common_prefix(q, p, std::min(lt_len, gt_len), max_len);
      if (len > best) {
        best = len;
        if constexpr (RECORD) found[m++] = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(pos - cand)};
        if (len >= nice) {
          *lt = child[0];
          *gt = child[1];
          return m;
        }
      }
      if (q[len] < p[len]) {
        *lt = tag;
        lt = child + 1;
        tag = *lt;
        lt_len = len;
      } else {
        *gt = tag;
        gt = child;
        tag = *gt;
        gt_len = len;
      }
    }
  }

  std::unique_ptr<std::uint32_t[]> head_;  // tag of the latest position per hash
  std::unique_ptr<std::uint32_t[]> tree_;  // per slot: smaller child, greater child
  std::unique_ptr<std::uint32_t[]> first_;
  std::unique_ptr<lz_item[]> cache_;
  std::unique_ptr<std::uint32_t[]> cost_;    // cheapest cost from each position to the range's end
  std::unique_ptr<std::uint32_t[]> choice_;  // the first item of that way: len | dist << 16
  const std::uint8_t* src_ = nullptr;
  std::uint32_t n_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace morvek::deflate_dyn
