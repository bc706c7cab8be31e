// The archive containers: building an image from an input, validating an
// image, and restoring the input from it. Nothing here prints; failure is a
// null image or -1.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "morvek/arc_info.hpp"
#include "morvek/buffer.hpp"

namespace morvek {

inline constexpr std::uint64_t MAX_SLICE_SIZE = 134217728;  // 128 MiB
inline constexpr std::uint64_t DEFAULT_SLICE_SIZE = 1048576;
inline constexpr std::uint64_t MORVEK01_HEADER = 64;
inline constexpr std::uint64_t MORVEK01_ENTRY = 48;
inline constexpr std::uint64_t MRVK1_HEADER = 26;
inline constexpr std::uint64_t MRVK1_SLICE_HEADER = 16;

struct slice_plan {
  std::uint64_t slice_size;  // S: 1 to 128 MiB
  std::uint64_t count;       // N, before any check of its range
};

// Slice size and count for an input: a nonzero slice_size wins over nslices;
// the legacy container gives an empty input one empty slice.
slice_plan plan_slices(std::uint64_t data_len, std::int32_t nslices, std::uint64_t slice_size, bool legacy);

// Payload capacity the builder gives a slice of n raw bytes under codec.
std::uint64_t payload_capacity(std::int32_t codec, std::uint64_t n);

// A built archive not yet laid out in one buffer. Its image is pieces 0 ..
// piece_count() - 1 one after another: for MORVEK01 the header, name and
// table, then each payload; for MRVK1 the header, then each slice's header
// and payload. A writer can send the pieces to a file as they are.
struct archive_pieces {
  byte_buf meta;   // MORVEK01: header, name, table; MRVK1: header, then every slice header
  byte_buf arena;  // the payloads, at their slices' payload pointers
  std::unique_ptr<slice_job[]> jobs;
  std::int32_t nslices = 0;
  bool legacy = false;
  std::uint64_t meta_len = 0;
  std::uint64_t image_len = 0;

  std::uint64_t piece_count() const;
  std::span<const std::uint8_t> piece(std::uint64_t k) const;
  // The slice whose payload piece k is, or -1 for header and table pieces.
  std::int64_t payload_slice(std::uint64_t k) const;
};

// Builds the archive of data as pieces. False when a buffer cannot be had, a
// slice fails to encode, or the plan has more slices than a reader accepts.
bool archive_to_pieces(std::span<const std::uint8_t> data, std::string_view name, std::int32_t nslices,
                       std::uint64_t slice_size, std::int32_t codec, std::int32_t level, std::int32_t threads,
                       bool legacy, archive_pieces& out);

// Builds a MORVEK01 (or, with legacy, MRVK1) image of data in one buffer of
// its exact size. Null on the failures of archive_to_pieces; out_len and
// out_nslices are then untouched.
byte_buf archive(std::span<const std::uint8_t> data, std::string_view name, std::int32_t nslices,
                 std::uint64_t slice_size, std::int32_t codec, std::int32_t level, std::int32_t threads,
                 bool legacy, std::uint64_t& out_len, std::int32_t& out_nslices);

// Validates image as either container and fills info; 0 on success, -1
// otherwise (info.slices is then null).
int parse_arc(std::span<const std::uint8_t> image, arc_info& info);

// Restores the input of image. On failure returns null and, only when a
// slice failed, stores in out_code the slice's codec id when this build has
// no decoder for it, else -1. out_info, when given, receives the descriptor.
byte_buf unarchive(std::span<const std::uint8_t> image, std::int32_t threads, std::uint64_t& out_len,
                   arc_info* out_info, std::int32_t& out_code);

// Index of the first slice whose payload does not have its comp_crc, or -1
// when every payload matches. Checked on the pool; the slices' statuses are
// its scratch (set anew on every call), nothing else of info changes.
std::int32_t first_bad_payload(std::span<const std::uint8_t> image, arc_info& info, std::int32_t threads);

}  // namespace morvek
