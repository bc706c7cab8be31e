// A decoder on an arbitrary payload. The first 3 bytes give the raw length
// (up to 16 MiB); the output buffer has exactly that size, so ASan reports
// any write past the slice, and the payload is copied to a buffer of its own
// exact size, so any read past it is reported too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t raw_len = data[0] | (data[1] << 8) | (std::size_t{data[2]} << 16);
  const std::size_t in_len = size - 3;
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[in_len == 0 ? 1 : in_len]);
  if (in_len) std::memcpy(in.get(), data + 3, in_len);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[raw_len == 0 ? 1 : raw_len]);
  const bool ok = morvek::fuzz::decode({in.get(), in_len}, {out.get(), raw_len});
#if defined(FUZZ_CODEC_deflate)
  // The table-driven decoder must agree with the bit-serial one on every
  // verdict and every byte.
  std::unique_ptr<std::uint8_t[]> ref(new std::uint8_t[raw_len == 0 ? 1 : raw_len]);
  const bool ref_ok = morvek::deflate_stream_serial({in.get(), in_len}, {ref.get(), raw_len});
  if (ok != ref_ok) __builtin_trap();
  if (ok && raw_len && std::memcmp(out.get(), ref.get(), raw_len) != 0) __builtin_trap();
#endif
  return 0;
}
