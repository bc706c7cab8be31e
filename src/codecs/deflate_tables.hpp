// RFC 1951 tables shared by the DEFLATE encoder and decoder.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace morvek::deflate {

// The window a distance may reach back over, and the shortest and longest
// match (RFC 1951, 3.2.5).
inline constexpr std::uint32_t WINDOW = 32768;
inline constexpr std::uint32_t MIN_MATCH = 3;
inline constexpr std::uint32_t MAX_MATCH = 258;

// Order in which a dynamic header sends the code-length code lengths
// (RFC 1951, 3.2.7).
inline constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length symbols 257..285 (RFC 1951, 3.2.5), indexed by symbol - 257.
inline constexpr std::array<std::uint16_t, 29> len_base = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> len_ext = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance symbols 0..29.
inline constexpr std::array<std::uint16_t, 30> dist_base = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> dist_ext = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Code lengths of the fixed Huffman codes (RFC 1951, 3.2.6): literal/length
// symbols 0..287, and FIXED_DIST_LEN bits for every distance symbol 0..31.
inline constexpr std::array<std::uint8_t, 288> fixed_litlen_len = [] {
  std::array<std::uint8_t, 288> len{};
  for (std::size_t s = 0; s < len.size(); ++s) len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return len;
}();
inline constexpr std::uint8_t FIXED_DIST_LEN = 5;

// The low len bits of code in reverse order. Huffman codes are packed most
// significant bit first into a stream read and written least significant bit
// first.
constexpr std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

// Each base is the previous base plus the span of the previous extra bits,
// except symbol 285, which RFC 1951 pins to 258.
constexpr bool tables_consistent() {
  for (std::size_t i = 1; i + 1 < len_base.size(); ++i)
    if (len_base[i] != len_base[i - 1] + (1u << len_ext[i - 1])) return false;
  for (std::size_t i = 1; i < dist_base.size(); ++i)
    if (dist_base[i] != dist_base[i - 1] + (1u << dist_ext[i - 1])) return false;
  return len_base[28] == 258 && dist_base[29] + (1u << dist_ext[29]) - 1 == 32768;
}
static_assert(tables_consistent());

// The distance symbol from the bit length of distance - 1: from distance 3
// on, each pair of symbols spans one power of two, the bit below the top one
// choosing between them; so neither a table nor a search is needed.
constexpr std::uint32_t dist_sym_of(std::uint32_t dist) {
  const std::uint32_t x = dist - 1;
  const std::uint32_t top = static_cast<std::uint32_t>(std::bit_width(x | 2)) - 1;  // >= 1
  const std::uint32_t sym = 2 * top + ((x >> (top - 1)) & 1);
  return x < 2 ? x : sym;
}

// dist_sym_of never decreases as the distance grows, so it is right for
// every distance once it is right at both ends of each symbol's range.
constexpr bool distance_symbols_match_table() {
  for (std::uint32_t d = 0; d < dist_base.size(); ++d) {
    const std::uint32_t last = dist_base[d] + (1u << dist_ext[d]) - 1;
    if (dist_sym_of(dist_base[d]) != d || dist_sym_of(last) != d) return false;
  }
  return true;
}
static_assert(distance_symbols_match_table());

}  // namespace morvek::deflate
