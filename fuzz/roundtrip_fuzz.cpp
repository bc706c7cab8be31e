// Encode arbitrary bytes, decode them back and compare. For DEFLATE the
// first byte picks the level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_codec.hpp"

// Traps on a failed round trip, so that a mismatch stops the run as a bad access would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t level = 1;
#if defined(FUZZ_CODEC_deflate)
  if (size == 0) return 0;
  // The signed cast lets levels run from -11 to 11: byte 200 becomes -56, which gives -8.
  level = static_cast<std::int8_t>(data[0]) % 12;
  ++data;
  --size;
#endif
  const std::uint64_t cap = morvek::fuzz::bound(size);
  std::unique_ptr<std::uint8_t[]> comp(new std::uint8_t[cap]);
  const std::uint64_t n = morvek::fuzz::encode({data, size}, comp.get(), level);
  if (n > cap || (n == 0 && size != 0)) __builtin_trap();
  // The payload moves to an allocation of exactly n bytes; the slack in comp up to cap would hide
  // a decoder's read past the end from a sanitizer.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[n == 0 ? 1 : n]);
  if (n) std::memcpy(in.get(), comp.get(), n);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size == 0 ? 1 : size]);
  if (!morvek::fuzz::decode({in.get(), n}, {out.get(), size})) __builtin_trap();
  if (size && std::memcmp(out.get(), data, size) != 0) __builtin_trap();
  return 0;
}
