// The codec a decode or round-trip target is built for.
#pragma once

#include <cstdint>
#include <span>

#include "codecs/codecs.hpp"

namespace morvek::fuzz {

#if defined(FUZZ_CODEC_lz4)
inline bool decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return lz4_decode(in, out); }
inline std::uint64_t encode(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t) {
  return lz4_encode(src, dst);
}
inline std::uint64_t bound(std::uint64_t n) { return lz4_bound(n); }
#elif defined(FUZZ_CODEC_snappy)
inline bool decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return snappy_decode(in, out); }
inline std::uint64_t encode(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t) {
  return snappy_encode(src, dst);
}
inline std::uint64_t bound(std::uint64_t n) { return snappy_bound(n); }
#elif defined(FUZZ_CODEC_deflate)
}  // namespace morvek::fuzz
#include "codecs/deflate_dec.hpp"
namespace morvek::fuzz {
inline bool decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return deflate_stream(in, out); }
inline std::uint64_t encode(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level) {
  return deflate_enc(src, dst, level);
}
inline std::uint64_t bound(std::uint64_t n) { return deflate_bound(n); }
#elif defined(FUZZ_CODEC_rle)
inline bool decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return rle_decode(in, out); }
inline std::uint64_t encode(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t) {
  return rle_encode(src, dst);
}
inline std::uint64_t bound(std::uint64_t n) { return rle_bound(n); }
#else
#error "define FUZZ_CODEC_<name>"
#endif

}  // namespace morvek::fuzz
