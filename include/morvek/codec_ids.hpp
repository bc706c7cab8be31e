// Codec ids as stored in both containers, and their display names.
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

// Static display name of a codec id; never null, "unknown" for ids no build
// knows.
constexpr const char* codec_name(std::int32_t id) {
  switch (id) {
    case CODEC_STORE: return "store";
    case CODEC_DEFLATE: return "deflate";
    case CODEC_ZSTD: return "zstd";
    case CODEC_LZ4: return "lz4";
    case CODEC_SNAPPY: return "snappy";
    case CODEC_GDEFLATE: return "gdeflate";
    case CODEC_BITCOMP: return "bitcomp";
    case CODEC_ANS: return "ans";
    case CODEC_RLE: return "rle(legacy)";
    default: return "unknown";
  }
}

}  // namespace morvek
