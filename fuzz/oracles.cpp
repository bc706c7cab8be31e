// The reference decoders as the fuzz targets and their regression test call
// them. A fuzz build compiles this unit without the coverage hooks (still
// with ASan and UBSan): the references are the yardstick, not what is
// fuzzed, and with a hook on every compare their byte-at-a-time walks took
// a third to half of each input's time while feeding the fuzzer the
// yardstick's own branches as if they were new paths. Out of line, so that
// no hooked caller inlines them back.
#include "fuzz_codec.hpp"

namespace morvek::fuzz::oracle {

bool lz4_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return ref::lz4_decode(in, out); }
std::uint64_t lz4_length(std::span<const std::uint8_t> in) { return ref::lz4_length(in); }
bool snappy_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return ref::snappy_decode(in, out);
}
std::uint64_t snappy_length(std::span<const std::uint8_t> in) { return ref::snappy_length(in); }
bool deflate_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return ref::deflate_decode(in, out);
}
bool rle_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return ref::rle_decode(in, out); }
std::uint64_t rle_length(std::span<const std::uint8_t> in) { return ref::rle_length(in); }

}  // namespace morvek::fuzz::oracle
