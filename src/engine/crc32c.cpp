// CRC32C, and the CRC32 of the legacy container, by slicing-by-8.
//
// Slicing-by-8 folds eight input bytes per step through eight 256-entry
// tables: T0 is the byte-wise table of the reflected polynomial, and Tk[i]
// advances Tk-1[i] by one more zero byte, so the eight lookups of one step
// together advance the CRC by eight bytes. The compiler builds the tables, so
// they exist before any thread starts and are only ever read. Where the CPU has a CRC32C
// instruction, crc32c_of uses it instead; the values are the same.
#include <array>
#include <cstring>

#include "morvek/bytes.hpp"
#include "morvek/checksum.hpp"

#if defined(__x86_64__)
#include "engine/crc32c_hw.hpp"
#endif

namespace morvek {
namespace {

constexpr std::uint32_t CRC32C_POLY = 0x82F63B78u;
constexpr std::uint32_t CRC32_POLY = 0xEDB88320u;

constexpr std::uint32_t bytewise_entry(std::uint32_t poly, std::uint32_t i) {
  std::uint32_t c = i;
  for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? poly : 0u);
  return c;
}

using slice8_tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr slice8_tables slicing_tables(std::uint32_t poly) {
  slice8_tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) t[0][i] = bytewise_entry(poly, i);
  for (int k = 1; k < 8; ++k)
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr slice8_tables crc32c_tab = slicing_tables(CRC32C_POLY);
constexpr slice8_tables crc32_tab = slicing_tables(CRC32_POLY);

static_assert(crc32c_tab[0][1] == 0xF26B8303u && crc32_tab[0][1] == 0x77073096u);

// Both CRCs are reflected, so one slicing-by-8 loop serves either table set.
// prior is the CRC of the bytes before data.
std::uint32_t slice8(const slice8_tables& t, std::uint32_t prior, const void* data, std::uint64_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = ~prior;
  for (; len >= 8; len -= 8, p += 8) {
    const std::uint32_t lo = load_le32(p) ^ crc;
    const std::uint32_t hi = load_le32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; len > 0; --len, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

std::uint32_t crc32c_extend_portable(std::uint32_t prior, const void* data, std::uint64_t len) {
  return slice8(crc32c_tab, prior, data, len);
}

using crc_fn = std::uint32_t (*)(std::uint32_t, const void*, std::uint64_t);

crc_fn pick_crc32c() {
#if defined(__x86_64__)
  if (cpu_has_sse42()) return crc32c_sse42;
#endif
  return crc32c_extend_portable;
}

}  // namespace

std::uint32_t crc32c_portable(const void* data, std::uint64_t len) { return slice8(crc32c_tab, 0, data, len); }

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::uint64_t len) {
  // A function-local static is initialised once, thread-safely.
  static const crc_fn impl = pick_crc32c();
  return impl(crc, data, len);
}

std::uint32_t crc32c_of(const void* data, std::uint64_t len) { return crc32c_extend(0, data, len); }

std::uint32_t crc32_of(const void* data, std::uint64_t len) { return slice8(crc32_tab, 0, data, len); }

namespace {

// a * b modulo the CRC32 polynomial, both in the reflected order of the
// CRC's own bits (bit 31 is x^0).
std::uint32_t mul_mod_poly(std::uint32_t a, std::uint32_t b, std::uint32_t poly) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1u) ? (b >> 1) ^ poly : b >> 1;
  }
  return product;
}

// Appending len_b bytes multiplies A's register by x^(8 len_b) before B's
// bytes are folded in; the initial value and the final inversion of both
// CRCs cancel, which leaves crc_a * x^(8 len_b) + crc_b.
std::uint32_t combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b, std::uint32_t poly) {
  std::uint32_t shift = 1u << 31;         // x^0
  std::uint32_t square = 1u << (31 - 8);  // x^8: one byte
  for (; len_b != 0; len_b >>= 1) {
    if (len_b & 1u) shift = mul_mod_poly(square, shift, poly);
    square = mul_mod_poly(square, square, poly);
  }
  return mul_mod_poly(shift, crc_a, poly) ^ crc_b;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
  return combine(crc_a, crc_b, len_b, CRC32_POLY);
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
  return combine(crc_a, crc_b, len_b, CRC32C_POLY);
}

}  // namespace morvek
