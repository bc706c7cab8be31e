// What the dynamic-Huffman DEFLATE encoder's block writer and its parsers
// share: the items a parse yields and the symbol costs a parse minimises.
#pragma once

#include <cstdint>

#include "deflate_tables.hpp"

namespace morvek::deflate_dyn {

// Chain and tree tables hold a window of positions, indexed modulo it.
inline constexpr std::uint32_t SLOT_MASK = deflate::WINDOW - 1;
// Matches up to this long are checked against the literals they replace
// (the last block's codes price both).
inline constexpr std::uint32_t SHORT_MATCH = 5;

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
