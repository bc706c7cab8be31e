// CRC32C on SSE4.2's crc32 instruction.
//
// One crc32 step folds eight bytes but has a latency of about three cycles
// while the CPU can start one per cycle, so a single chain runs at a third of
// the instruction's throughput. Long inputs are therefore cut into rounds of
// three equal blocks: one chain per block, interleaved, the first continuing
// the running CRC and the other two starting from zero. CRC registers are
// linear over GF(2): running a block from register value c gives
// shift(c) ^ (the block run from zero), where shift advances c over as many
// zero bytes as the block holds, which is multiplication by x^(8 * block
// length) modulo the polynomial. That multiplication is itself linear in c,
// so a 4 x 256 table, indexed by the bytes of c, does it in four lookups; the
// compiler builds one table per block length.
//
// Rounds of 3 x 8 KiB carry large inputs; rounds of 3 x 256 bytes keep the
// chains interleaved over the rest of a buffer and from 768 bytes on, where
// the three table merges per round still cost little beside 96 crc32 steps.
// The tail runs on one chain.
#if defined(__x86_64__)

#include <nmmintrin.h>

#include <array>
#include <cstdint>

#include "engine/crc32c_hw.hpp"
#include "morvek/bytes.hpp"

namespace morvek {
namespace {

constexpr std::uint32_t CRC32C_POLY = 0x82F63B78u;

// Reflected bit order: bit 31 is the coefficient of x^0, bit 0 that of x^31.
constexpr std::uint32_t X_POW_0 = 0x80000000u;

constexpr std::uint32_t times_x(std::uint32_t a) { return (a >> 1) ^ ((a & 1u) ? CRC32C_POLY : 0u); }

// a * b modulo the polynomial.
constexpr std::uint32_t mul_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t prod = 0;
  for (int k = 0; k < 32; ++k, b = times_x(b))
    if (a & (X_POW_0 >> k)) prod ^= b;
  return prod;
}

// x^n modulo the polynomial, by squaring.
constexpr std::uint32_t x_pow_mod(std::uint64_t n) {
  std::uint32_t result = X_POW_0;
  std::uint32_t square = times_x(X_POW_0);
  for (; n != 0; n >>= 1, square = mul_mod(square, square))
    if (n & 1u) result = mul_mod(result, square);
  return result;
}

using shift_table = std::array<std::array<std::uint32_t, 256>, 4>;

// Advances a CRC register over block_len zero bytes: entry [k][v] is the
// product for register value v << 8k.
constexpr shift_table make_shift_table(std::uint64_t block_len) {
  const std::uint32_t factor = x_pow_mod(8 * block_len);
  shift_table t{};
  for (int k = 0; k < 4; ++k)
    for (std::uint32_t v = 0; v < 256; ++v) t[k][v] = mul_mod(v << (8 * k), factor);
  return t;
}

constexpr std::uint64_t LONG_BLOCK = 8192;
constexpr std::uint64_t SHORT_BLOCK = 256;

constexpr shift_table long_shift = make_shift_table(LONG_BLOCK);
constexpr shift_table short_shift = make_shift_table(SHORT_BLOCK);

// Over one zero byte the shift is the byte-wise table's step,
// (c >> 8) ^ table[c & 0xFF], whose entry 1 is the known 0xF26B8303.
static_assert(make_shift_table(1)[0][1] == 0xF26B8303u && make_shift_table(1)[1][1] == 1u);

std::uint32_t shift(const shift_table& t, std::uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

// Folds rounds of three block_len-byte blocks while at least one round is
// left; block_len is a multiple of 8.
[[gnu::target("sse4.2"), gnu::always_inline]] inline std::uint64_t fold_rounds(
    std::uint64_t crc, const std::uint8_t*& p, std::uint64_t& len, std::uint64_t block_len, const shift_table& t) {
  while (len >= 3 * block_len) {
    std::uint64_t c0 = crc, c1 = 0, c2 = 0;
    const std::uint8_t* const end = p + block_len;
    for (; p != end; p += 8) {
      c0 = _mm_crc32_u64(c0, load_le64(p));
      c1 = _mm_crc32_u64(c1, load_le64(p + block_len));
      c2 = _mm_crc32_u64(c2, load_le64(p + 2 * block_len));
    }
    crc = shift(t, shift(t, static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1)) ^
          static_cast<std::uint32_t>(c2);
    p += 2 * block_len;
    len -= 3 * block_len;
  }
  return crc;
}

}  // namespace

bool cpu_has_sse42() { return __builtin_cpu_supports("sse4.2"); }

[[gnu::target("sse4.2")]] std::uint32_t crc32c_sse42(std::uint32_t prior, const void* data, std::uint64_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc32 = ~prior;
  // Eight-byte loads that straddle no cache line.
  for (; len > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0; --len, ++p) crc32 = _mm_crc32_u8(crc32, *p);
  std::uint64_t crc = crc32;
  crc = fold_rounds(crc, p, len, LONG_BLOCK, long_shift);
  crc = fold_rounds(crc, p, len, SHORT_BLOCK, short_shift);
  for (; len >= 8; len -= 8, p += 8) crc = _mm_crc32_u64(crc, load_le64(p));
  crc32 = static_cast<std::uint32_t>(crc);
  for (; len > 0; --len, ++p) crc32 = _mm_crc32_u8(crc32, *p);
  return crc32 ^ 0xFFFFFFFFu;
}

}  // namespace morvek

#endif  // __x86_64__
