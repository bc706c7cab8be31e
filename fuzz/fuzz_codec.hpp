// The codecs the decode and round-trip targets drive, each with the plain
// decoder its production decoder must agree with. One table, so that a fuzz
// target (built for one codec) and the regression test (which replays saved
// inputs of every codec) pick a codec the same way: by its name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codecs/codecs.hpp"
#include "ref_decoders.hpp"

namespace morvek::fuzz {

using decode_fn = bool (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>);

struct codec {
  std::string_view name;  // as in the target names decode_<name> and roundtrip_<name>
  decode_fn decode;
  decode_fn reference;  // same verdict and same bytes as decode, for every payload
  // The raw length a payload decodes to, ref::NONE for a broken one; null
  // where the reference cannot tell.
  std::uint64_t (*length)(std::span<const std::uint8_t> in);
  std::uint64_t (*encode)(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level);
  std::uint64_t (*bound)(std::uint64_t n);
  std::uint64_t max_expansion;  // raw bytes per payload byte, at most
  bool has_levels;              // a round trip takes its level from the first input byte
};

inline const codec CODECS[] = {
    {"lz4", lz4_decode, ref::lz4_decode, ref::lz4_length,
     [](std::span<const std::uint8_t> s, std::uint8_t* d, std::int32_t) { return lz4_encode(s, d); }, lz4_bound,
     LZ4_MAX_EXPANSION, false},
    {"snappy", snappy_decode, ref::snappy_decode, ref::snappy_length,
     [](std::span<const std::uint8_t> s, std::uint8_t* d, std::int32_t) { return snappy_encode(s, d); },
     snappy_bound, SNAPPY_MAX_EXPANSION, false},
    // The bit-serial reference only decodes: it gives no length to aim at.
    {"deflate", deflate_stream, ref::deflate_decode, nullptr, deflate_enc, deflate_bound, DEFLATE_MAX_EXPANSION, true},
    {"rle", rle_decode, ref::rle_decode, ref::rle_length,
     [](std::span<const std::uint8_t> s, std::uint8_t* d, std::int32_t) { return rle_encode(s, d); }, rle_bound,
     RLE_MAX_EXPANSION, false},
};

// Null for a name no entry has.
inline const codec* find_codec(std::string_view name) {
  for (const codec& c : CODECS)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace morvek::fuzz
