// What the dynamic-Huffman DEFLATE encoder's block writer and its parsers
// share: the items a parse yields and the symbol costs a parse minimises.
#pragma once

#include <array>
#include <cstdint>

#include "deflate_tables.hpp"

namespace morvek::deflate_dyn {

// Chain and tree tables hold a window of positions, indexed modulo it.
inline constexpr std::uint32_t SLOT_MASK = deflate::WINDOW - 1;
// Matches up to this long are checked against the literals they replace
// (the last block's codes price both).
inline constexpr std::uint32_t SHORT_MATCH = 5;

// Distance symbols by table, for loops that run once per item: the
// symbol of d up to 256 is at slot d, of a longer one at 256 + (d - 1) /
// 128, as every symbol past 16 starts at 128 k + 1. dist_sym_of's bit scan
// is several times slower on some processors than a load from a table this
// small.
constexpr std::uint32_t dist_slot(std::uint32_t dist) { return dist <= 256 ? dist : 256 + ((dist - 1) >> 7); }
inline constexpr std::array<std::uint8_t, 256 + (deflate::WINDOW >> 7)> DIST_SYM_OF_SLOT = [] {
  std::array<std::uint8_t, 256 + (deflate::WINDOW >> 7)> t{};
  for (std::uint32_t d = 1; d <= deflate::WINDOW; ++d)
    t[dist_slot(d)] = static_cast<std::uint8_t>(deflate::dist_sym_of(d));
  return t;
}();
constexpr std::uint32_t dist_sym(std::uint32_t dist) { return DIST_SYM_OF_SLOT[dist_slot(dist)]; }
static_assert([] {
  for (std::uint32_t d = 1; d <= deflate::WINDOW; ++d)
    if (dist_sym(d) != deflate::dist_sym_of(d)) return false;
  return true;
}());

// The literal/length symbol of each match length 3..258.
inline constexpr std::array<std::uint16_t, deflate::MAX_MATCH + 1> LITLEN_OF_LEN = [] {
  std::array<std::uint16_t, deflate::MAX_MATCH + 1> t{};
  std::uint32_t k = 0;
  for (std::uint32_t len = deflate::MIN_MATCH; len <= deflate::MAX_MATCH; ++len) {
    while (k + 1 < deflate::len_base.size() && deflate::len_base[k + 1] <= len) ++k;
    t[len] = static_cast<std::uint16_t>(257 + k);
  }
  return t;
}();

// A match's symbols, counted by a parser as it makes the match.
inline void count_match(std::uint32_t len, std::uint32_t dist, std::uint32_t* litlen_counts,
                        std::uint32_t* dist_counts) {
  ++litlen_counts[LITLEN_OF_LEN[len]];
  ++dist_counts[dist_sym(dist)];
}

// One parse step: a literal (len == 0, dist holds the byte 0..255) or a match
// (len 3..258, dist 1..32768).
struct lz_item {
  std::uint16_t len;
  std::uint16_t dist;
};

// Bit costs the near-optimal parser minimises, in 1/16 bit units, symbol
// costs only: the parser adds the extra bits itself (len_ext / dist_ext of
// deflate_tables.hpp).
inline constexpr unsigned COST_SHIFT = 4;
struct bit_costs {
  std::uint32_t lit[256];
  std::uint32_t len_sym[29];  // litlen symbols 257..285
  std::uint32_t dist_sym[30];
};

}  // namespace morvek::deflate_dyn
