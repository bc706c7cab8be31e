// The codec contract. Every codec is an encode step and a decode step over
// one slice held in memory; a codec knows nothing of slices, checksums or
// containers.
//
// Encoders write into a buffer the builder sized with the codec's bound and
// make no capacity checks of their own; they return the payload length, 0
// meaning that a work table could not be allocated (for a non-empty source).
//
// Decoders succeed only when exactly out.size() bytes came out. They read
// nothing outside in and write nothing outside out, whatever in holds; a
// failed decode may leave out partly written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace morvek {

// Worst-case payload size for n raw bytes: no payload the builder sizes is
// smaller, and each encoder stays within its own.
constexpr std::uint64_t lz4_bound(std::uint64_t n) { return n + n / 255 + 16; }
constexpr std::uint64_t snappy_bound(std::uint64_t n) { return n + n / 6 + 32; }
constexpr std::uint64_t deflate_bound(std::uint64_t n) { return n + n / 8 + 1024; }
constexpr std::uint64_t rle_bound(std::uint64_t n) { return 2 * n + 16; }

// Largest raw length a payload of comp_len bytes can decode to, per payload
// byte. A header claiming more is corrupt before anything is allocated.
//   LZ4: a sequence of 3 + k bytes (token, offset, k length bytes) yields at
//        most 18 + 255k match bytes, and a literal costs a byte: <= 255 each.
//   Snappy: the densest element is a 2-byte-offset copy of 64 bytes in 3.
//   DEFLATE: a 1-bit length code for 258 and a 1-bit distance code give 258
//        bytes per 2 bits, 1032 per byte.
//   Run-length: a 4-byte run token yields at most 65535 bytes.
inline constexpr std::uint64_t LZ4_MAX_EXPANSION = 255;
inline constexpr std::uint64_t SNAPPY_MAX_EXPANSION = 22;
inline constexpr std::uint64_t DEFLATE_MAX_EXPANSION = 1032;
inline constexpr std::uint64_t RLE_MAX_EXPANSION = 16384;

// LZ4 block format: one block, no frame.
std::uint64_t lz4_encode(std::span<const std::uint8_t> src, std::uint8_t* dst);
bool lz4_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Raw Snappy: varint preamble holding the raw length, then elements.
std::uint64_t snappy_encode(std::span<const std::uint8_t> src, std::uint8_t* dst);
bool snappy_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Legacy run-length tokens.
std::uint64_t rle_encode(std::span<const std::uint8_t> src, std::uint8_t* dst);
bool rle_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Raw DEFLATE (RFC 1951). The encoder writes one fixed-Huffman block; level
// sets the match search effort. The decoder reads any sequence of blocks and
// ignores bytes after the final one.
std::uint64_t deflate_enc(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level);
bool deflate_stream(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Dynamic-Huffman raw DEFLATE encoder, opt-in. Levels 1 (fastest) .. 12 (smallest);
// deflate_dyn_level maps any given level onto that scale (below 1 -> DEFLATE_DYN_DEFAULT_LEVEL, above 12 -> 12).
inline constexpr std::int32_t DEFLATE_DYN_DEFAULT_LEVEL = 6;
constexpr std::int32_t deflate_dyn_level(std::int32_t given) {
  return given < 1 ? DEFLATE_DYN_DEFAULT_LEVEL : given > 12 ? 12 : given;
}
// One worker's tables, made once per worker thread and reused for every slice it encodes.
struct deflate_workspace;
struct deflate_workspace_free {
  void operator()(deflate_workspace* w) const noexcept;
};
using deflate_workspace_ptr = std::unique_ptr<deflate_workspace, deflate_workspace_free>;
// Null when the tables cannot be had (never throws).
deflate_workspace_ptr make_deflate_workspace() noexcept;
// Bytes of tables a workspace holds at most (for the README's memory figure), for a level.
std::uint64_t deflate_workspace_bytes(std::int32_t level) noexcept;
// Payload length written to dst (dst has deflate_bound(src.size()) bytes of room and the
// encoder never writes more); 0 for a non-empty src means a work table could not be had.
// Output is a pure function of (src, deflate_dyn_level(level)): no dependence on the
// workspace's history, the thread, or the platform.
std::uint64_t deflate_dyn_enc(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                              deflate_workspace& ws) noexcept;

}  // namespace morvek
