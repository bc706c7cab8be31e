// Arbitrary bytes as an archive image of either container: parse, then
// extract on two threads (so the pool's paths are exercised too).
#include <cstddef>
#include <cstdint>

#include "container/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvek::arc_info info;
  if (morvek::parse_arc({data, size}, info) == 0) (void)morvek::first_bad_payload({data, size}, info, 2);
  std::uint64_t out_len = 0;
  std::int32_t code = 0;
  morvek::arc_info out_info;
  morvek::byte_buf out = morvek::unarchive({data, size}, 2, out_len, &out_info, code);
  if (out && out_len != out_info.orig_size) __builtin_trap();
  return 0;
}
