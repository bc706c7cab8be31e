// The codec table, with the store codec, which is the engine's own: its
// payload is the raw slice.
#include "engine/codec_table.hpp"

#include <cstring>

#include "codecs/codecs.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

// An empty slice still gets a capacity of 1, so a buffer sized from this is never zero bytes long.
std::uint64_t store_bound(std::uint64_t n) { return n == 0 ? 1 : n; }

// Store is never worked in pieces: its payload is the slice's own bytes, so
// the container hands them on without a copy and ignores the tracker.
std::uint64_t store_encode(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t, const piece_tracker*) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
  return src.size();
}

bool store_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker*) {
  if (in.size() != out.size()) return false;
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return true;
}

template <std::uint64_t (*F)(std::span<const std::uint8_t>, std::uint8_t*, const piece_tracker*)>
std::uint64_t without_level(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t,
                            const piece_tracker* track) {
  return F(src, dst, track);
}

std::uint64_t lz4_cap(std::uint64_t n) { return lz4_bound(n); }
std::uint64_t snappy_cap(std::uint64_t n) { return snappy_bound(n); }
std::uint64_t deflate_cap(std::uint64_t n) { return deflate_bound(n); }
std::uint64_t rle_cap(std::uint64_t n) { return rle_bound(n); }

// Ids 0 to 7 are the family's MORVEK01 codecs; the legacy run-length codec
// lives only in the MRVK1 container.
constexpr codec_row ROWS[] = {
    {CODEC_STORE, "store", "store", nullptr, true, store_bound, 0, store_encode, store_decode},
    {CODEC_DEFLATE, "deflate", "deflate", "zip", true, deflate_cap, DEFLATE_MAX_EXPANSION, deflate_enc_tracked,
     deflate_stream_tracked, deflate_dyn_enc_tracked, false, codec_row::trail::always, true},
    {CODEC_ZSTD, "zstd", "zstd", nullptr, true, nullptr, 0, nullptr, nullptr},
    {CODEC_LZ4, "lz4", "lz4", nullptr, true, lz4_cap, LZ4_MAX_EXPANSION, without_level<lz4_encode_tracked>,
     lz4_decode_tracked, nullptr, false, codec_row::trail::shared, true},
    {CODEC_SNAPPY, "snappy", "snappy", nullptr, true, snappy_cap, SNAPPY_MAX_EXPANSION,
     without_level<snappy_encode_tracked>, snappy_decode_tracked, nullptr, true, codec_row::trail::shared, true},
    {CODEC_GDEFLATE, "gdeflate", "gdeflate", nullptr, true, nullptr, 0, nullptr, nullptr},
    {CODEC_BITCOMP, "bitcomp", "bitcomp", nullptr, true, nullptr, 0, nullptr, nullptr},
    {CODEC_ANS, "ans", "ans", nullptr, true, nullptr, 0, nullptr, nullptr},
    {CODEC_RLE, "rle(legacy)", "rle", nullptr, false, rle_cap, RLE_MAX_EXPANSION, without_level<rle_encode_tracked>,
     rle_decode_tracked},
};

}  // namespace

std::span<const codec_row> codec_table() { return ROWS; }

// A row found here may still have null encode and decode, so callers test in_build() before using
// them. The pointer is into a static table and stays valid.
const codec_row* find_codec(std::int32_t id) {
  for (const codec_row& r : ROWS)
    if (r.id == id) return &r;
  return nullptr;
}

// Matches the option spelling, not the display name: "rle" finds the legacy row, "rle(legacy)"
// does not. The null test must come before the alias comparison, which would otherwise build a
// string_view from null.
const codec_row* find_codec_option(std::string_view name) {
  for (const codec_row& r : ROWS)
    if (name == r.option || (r.alias != nullptr && name == r.alias)) return &r;
  return nullptr;
}

const char* codec_name(std::int32_t id) {
  const codec_row* r = find_codec(id);
  return r != nullptr ? r->name : "unknown";
}

}  // namespace morvek
