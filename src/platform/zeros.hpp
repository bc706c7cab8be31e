// Telling a run of zeros, which a file may hold as a hole instead of
// written blocks.
#pragma once

#include <cstdint>

#include "morvek/bytes.hpp"

namespace morvek {

// Whether the n bytes at p are all zero. Data seldom starts with eight
// zero bytes, so a block of data costs one load; zeros are read once, a
// line at a time.
inline bool all_zero(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t i = 0;
  if (n >= 8 && load_le64(p) != 0) return false;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t any = 0;
    for (std::uint64_t w = 0; w < 64; w += 8) any |= load_le64(p + i + w);
    if (any != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace morvek
