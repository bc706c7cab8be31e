// The match length of the LZ encoders: how far two byte strings agree.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "morvek/bytes.hpp"

namespace morvek {

// Equal leading bytes of a and b, at most max, the first start of them
// (start <= max) known to be equal; reads no more than max bytes of either.
// Len is the caller's unsigned position type. Whole words first: the words
// being little-endian, the first byte in which they differ holds the lowest
// set bit of their XOR. The first word is taken apart from the loop: most
// matches end inside it, and a caller that has just compared the same word
// lets the compiler drop the repeat.
template <class Len>
inline Len common_prefix(const std::uint8_t* a, const std::uint8_t* b, Len start, Len max) {
  static_assert(std::is_unsigned_v<Len>);
  Len len = start;
  if (max - len >= 8) {
    const std::uint64_t x = load_le64(a + len) ^ load_le64(b + len);
    if (x != 0) return len + (static_cast<Len>(std::countr_zero(x)) >> 3);
    len += 8;
    while (max - len >= 8) {
      const std::uint64_t y = load_le64(a + len) ^ load_le64(b + len);
      if (y != 0) return len + (static_cast<Len>(std::countr_zero(y)) >> 3);
      len += 8;
    }
  }
  while (len < max && a[len] == b[len]) ++len;
  return len;
}

}  // namespace morvek
