// The codecs the decode and round-trip targets drive, each with the plain
// decoder its production decoder must agree with. One table, so that a fuzz
// target (built for one codec) and the regression test (which replays saved
// inputs of every codec) pick a codec the same way: by its name. What is
// fuzzed (decoder, encoder, bound, expansion bound) is the engine's codec
// table's row, so the targets drive exactly what the worker calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codecs/codecs.hpp"
#include "engine/codec_table.hpp"
#include "morvek/codec_ids.hpp"
#include "ref_decoders.hpp"

namespace morvek::fuzz {

using decode_fn = bool (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>);

struct codec {
  std::string_view name;  // as in the target names decode_<name> and roundtrip_<name>
  bool (*decode)(std::span<const std::uint8_t>, std::span<std::uint8_t>, const piece_tracker*);
  decode_fn reference;  // same verdict and same bytes as decode, for every payload
  // The raw length a payload decodes to, ref::NONE for a broken one; null
  // where the reference cannot tell.
  std::uint64_t (*length)(std::span<const std::uint8_t> in);
  std::uint64_t (*encode)(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                          const piece_tracker* track);
  std::uint64_t (*bound)(std::uint64_t n);
  std::uint64_t max_expansion;  // raw bytes per payload byte, at most
  bool has_levels;              // a round trip takes its level from the first input byte
};

// The reference decoders, out of line in oracles.cpp: a fuzz build compiles
// that unit without the fuzzer's coverage hooks.
namespace oracle {
bool lz4_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
std::uint64_t lz4_length(std::span<const std::uint8_t> in);
bool snappy_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
std::uint64_t snappy_length(std::span<const std::uint8_t> in);
bool deflate_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
bool rle_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
std::uint64_t rle_length(std::span<const std::uint8_t> in);
}  // namespace oracle

// The codec of the engine's table row for id, with its reference.
inline codec from_table(std::string_view name, std::int32_t id, decode_fn reference,
                        std::uint64_t (*length)(std::span<const std::uint8_t>), bool has_levels) {
  const codec_row& row = *morvek::find_codec(id);
  return {name, row.decode, reference, length, row.encode, row.bound, row.max_expansion, has_levels};
}

inline const codec CODECS[] = {
    from_table("lz4", CODEC_LZ4, oracle::lz4_decode, oracle::lz4_length, false),
    from_table("snappy", CODEC_SNAPPY, oracle::snappy_decode, oracle::snappy_length, false),
    // The bit-serial reference only decodes: it gives no length to aim at.
    from_table("deflate", CODEC_DEFLATE, oracle::deflate_decode, nullptr, true),
    from_table("rle", CODEC_RLE, oracle::rle_decode, oracle::rle_length, false),
};

// Null for a name no entry has.
inline const codec* find_codec(std::string_view name) {
  for (const codec& c : CODECS)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace morvek::fuzz
