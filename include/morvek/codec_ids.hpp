// Codec ids as stored in both containers. What each id means to this build
// (name, bounds, encoder and decoder) is the engine's codec table.
#pragma once

#include <cstdint>

namespace morvek {

inline constexpr std::int32_t CODEC_STORE = 0;
inline constexpr std::int32_t CODEC_DEFLATE = 1;
inline constexpr std::int32_t CODEC_ZSTD = 2;
inline constexpr std::int32_t CODEC_LZ4 = 3;
inline constexpr std::int32_t CODEC_SNAPPY = 4;
inline constexpr std::int32_t CODEC_GDEFLATE = 5;
inline constexpr std::int32_t CODEC_BITCOMP = 6;
inline constexpr std::int32_t CODEC_ANS = 7;
inline constexpr std::int32_t CODEC_RLE = 100;

}  // namespace morvek
