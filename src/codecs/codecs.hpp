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

// How far a codec's work on one slice has come, told to its caller at marks
// so that the bytes behind can be handed on and their memory given back
// while the slice goes on: a slice is then never held whole.
//   src_floor: no byte of src below it is read again;
//   dst_done:  no byte of dst below it is written again (they are final);
//   dst_floor: no byte of dst below it is read again (<= dst_done; an
//              encoder never reads its payload back, so there it equals
//              dst_done).
struct progress_mark {
  std::uint64_t src_floor, dst_done, dst_floor;
};

// A codec given a tracker calls reached each time its progress (the output
// for a decoder, the input for an encoder) has gone at least every bytes
// past the last mark, at the first point where it can tell the mark true,
// and never after its work is done (the caller knows the end). The marks
// never go back. What the tracker is told changes nothing in the bytes a
// codec writes or in what it accepts.
struct piece_tracker {
  void (*reached)(void* ctx, const progress_mark& mark);
  void* ctx;
  std::uint64_t every;
  // False when the caller only sums the bytes gone by and hands nothing on
  // (a slice held whole): a codec may then mark late, where it costs it
  // nothing, and need not cut its long runs at marks.
  bool pieces = true;
};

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
std::uint64_t lz4_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track);
inline std::uint64_t lz4_encode(std::span<const std::uint8_t> src, std::uint8_t* dst) {
  return lz4_encode_tracked(src, dst, nullptr);
}
bool lz4_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track);
inline bool lz4_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return lz4_decode_tracked(in, out, nullptr);
}

// Raw Snappy: varint preamble holding the raw length, then elements.
std::uint64_t snappy_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track);
inline std::uint64_t snappy_encode(std::span<const std::uint8_t> src, std::uint8_t* dst) {
  return snappy_encode_tracked(src, dst, nullptr);
}
bool snappy_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track);
inline bool snappy_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return snappy_decode_tracked(in, out, nullptr);
}

// Legacy run-length tokens.
std::uint64_t rle_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track);
inline std::uint64_t rle_encode(std::span<const std::uint8_t> src, std::uint8_t* dst) {
  return rle_encode_tracked(src, dst, nullptr);
}
bool rle_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track);
inline bool rle_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return rle_decode_tracked(in, out, nullptr);
}

// Raw DEFLATE (RFC 1951). The encoder writes one fixed-Huffman block; level
// sets the match search effort. The decoder reads any sequence of blocks and
// ignores bytes after the final one.
std::uint64_t deflate_enc_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                  const piece_tracker* track);
inline std::uint64_t deflate_enc(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level) {
  return deflate_enc_tracked(src, dst, level, nullptr);
}
bool deflate_stream_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track);
inline bool deflate_stream(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return deflate_stream_tracked(in, out, nullptr);
}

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
std::uint64_t deflate_dyn_enc_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                      deflate_workspace& ws, const piece_tracker* track) noexcept;
inline std::uint64_t deflate_dyn_enc(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                     deflate_workspace& ws) noexcept {
  return deflate_dyn_enc_tracked(src, dst, level, ws, nullptr);
}

}  // namespace morvek
