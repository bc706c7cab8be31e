// Little-endian, unaligned access to file integers.
#pragma once

#include <cstdint>
#include <cstring>

namespace morvek {

// memcpy makes the load valid at any address, which a cast pointer would not be; p needs 2
// readable bytes.
inline std::uint16_t load_le16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// The copies swap no bytes: a big-endian host would read 01 00 as 256, not 1, so it must not
// compile.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "file integers are read natively");

}  // namespace morvek
