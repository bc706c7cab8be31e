// The archive containers: building an archive from an input, validating an
// archive, and restoring the input from it. Nothing here prints; every
// outcome is a result.
//
// Both directions move the data through a bounded window of slices in
// flight: a slice is read (or found in place), worked on by the pool and
// handed to its sink in slice order, so memory does not grow with the
// input. The same path serves files, streams and buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "container/arc_info.hpp"
#include "container/layout.hpp"
#include "container/window.hpp"
#include "morvek/buffer.hpp"
#include "morvek/codec_ids.hpp"
#include "morvek/stream.hpp"

namespace morvek {

inline constexpr std::uint64_t MAX_SLICE_SIZE = 134217728;  // 128 MiB
inline constexpr std::uint64_t DEFAULT_SLICE_SIZE = 1048576;

struct slice_plan {
  std::uint64_t slice_size;  // S: 1 to 128 MiB
  std::uint64_t count;       // N, before any check of its range
};

// Slice size and count for an input: a nonzero slice_size wins over nslices;
// the legacy container gives an empty input one empty slice.
slice_plan plan_slices(std::uint64_t data_len, std::int32_t nslices, std::uint64_t slice_size, bool legacy);

// The slice size of the plan when the input's length does not enter it (a
// requested size, or the default when no count is requested), else 0. Only
// such a plan lets a stream be archived before its end is known.
std::uint64_t plan_slice_size_without_length(std::int32_t nslices, std::uint64_t slice_size);

// Payload capacity the builder gives a slice of n raw bytes under codec.
std::uint64_t payload_capacity(std::int32_t codec, std::uint64_t n);

struct build_params {
  std::string_view name;  // the stored name (MORVEK01 only)
  std::int32_t nslices = 64;
  std::uint64_t slice_size = 0;
  std::int32_t codec = CODEC_LZ4;
  std::int32_t level = 0;
  std::int32_t threads = 1;
  bool legacy = false;
  bool dynamic = false;  // DEFLATE slices with dynamic Huffman blocks (the level then runs 1 to 12)
  memory_room room;      // the window narrows to fit; no_memory when not even a slot does
};

enum class build_status {
  ok,
  failed,           // a slice could not be encoded (a codec this build does not have)
  no_memory,        // a buffer, a thread's ring or a codec's table could not be had
  too_many_slices,  // more than MAX_SLICES, which no reader takes
  input_failed,     // the source's read failed (errno is the source's)
  output_failed,    // the sink's write failed
};

// An archive is a head followed by a body. The body (for MORVEK01 the
// payloads, for MRVK1 each slice's header and payload) is written as the
// slices are done; the head (MORVEK01: header, name and table; MRVK1: its
// header) is known only at the end, and goes in the room left for it.
struct build_outcome {
  build_status status = build_status::failed;
  std::uint64_t in_len = 0;     // bytes of input archived
  std::uint64_t image_len = 0;  // head and body
  std::int32_t nslices = 0;
  std::uint64_t head_len = 0;
};

// The head's length before a build, where the plan settles it: MRVK1's is
// fixed, MORVEK01's needs the slice count and so the input's length.
std::optional<std::uint64_t> head_len_before(const build_params& p, std::optional<std::uint64_t> in_len);

// How far a build or a restore has come, told from the calling thread after
// each batch of slices handed on: done bytes of input (a build) or of
// restored output (a restore) out of total, 0 when not known (a stream).
using progress_fn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a build needs beyond its parameters and its two ends.
struct build_options {
  // Where the body waits when out cannot leave room for the head first (it
  // is written in order only, or the head's length is known only at the
  // end); opened only then. Null: the body waits in memory.
  byte_spool* spool = nullptr;
  // Where the payloads of slices too large to hold whole wait for the
  // slices before them; null: every slice is held whole.
  byte_scratch* scratch = nullptr;
  progress_fn on_progress;
};

// Builds the archive of in into out, head and body. Where out can be
// written in any order and the head's length is known before the build,
// the body goes straight to its place and the head is written last into the
// room left for it; otherwise the body is spooled and follows the head. A
// stream needs a plan whose slice size does not depend on its length
// (plan_slice_size_without_length).
build_outcome build_archive(const build_params& p, byte_source& in, byte_sink& out, const build_options& o = {});

// The archive of data in one buffer of its exact size. Null on a failed
// build; out_len and out_nslices are then untouched, and out_status (when
// given) says why.
byte_buf archive(std::span<const std::uint8_t> data, const build_params& p, std::uint64_t& out_len,
                 std::int32_t& out_nslices, build_status* out_status = nullptr);

enum class parse_status { ok, invalid, no_memory };

// Validates image as either container and fills info; info.slices is null
// unless ok, and then reads its records from image, which must stay where it
// is while they are read. pages, when given, is the source image is held by:
// the pages of the table are handed back to it as they are passed, by the
// validation and by every later reading of info.slices.
parse_status parse_image(std::span<const std::uint8_t> image, arc_info& info, byte_source* pages = nullptr);

enum class restore_mode {
  extract,  // decode every slice, check it, hand it to the sink
  test,     // extract with no sink, after checking each payload's comp_crc
  list,     // validate the container only
};

enum class restore_status {
  ok,
  not_archive,  // the container's rules refuse it
  corrupt,      // a slice broke its codec or its CRC, or the whole-input CRC32 (MRVK1) differs
  other_codec,  // a slice is of a codec this build cannot decode (codec)
  bad_payload,  // test: a slice's payload lacks its comp_crc (failed_slice)
  no_memory,
  input_failed,  // the source's read failed
  out_of_range,  // the range asked for reaches past the end of the input
};

struct restore_outcome {
  restore_status status = restore_status::not_archive;
  std::int32_t failed_slice = -1;  // bad_payload: the first slice whose payload lacks its comp_crc
  std::int32_t codec = -1;         // other_codec: the id of the codec this build cannot decode
  std::uint64_t out_len = 0;       // bytes restored
  std::uint64_t image_len = 0;     // bytes of the archive, once known
  arc_info info;                   // the descriptor, once the archive parsed
};

// A part of the input: len bytes from pos, or (len absent) pos to the end.
struct byte_range {
  std::uint64_t pos = 0;
  std::optional<std::uint64_t> len;
};

// Restores (or checks, or only validates) the archive in in. Called once
// the container is known to be valid, with the descriptor and the archive's
// length: for an addressable source before any slice is decoded; for a
// stream once the stream has been read, as its length is known only then.
//
// With a range, only the slices that hold it are decoded and checked, and
// the sink is handed exactly its bytes (out_len is its length). MRVK1's
// whole-input CRC32 covers every slice and so is not checked for a part. A
// range is held against the header's length before any slice is decoded
// (out_of_range); list ignores it.
using parsed_fn = std::function<void(const arc_info& info, std::uint64_t image_len)>;

// How a restore runs, beyond its two ends.
struct restore_request {
  restore_mode mode = restore_mode::extract;
  std::int32_t threads = 1;
  std::optional<byte_range> range;
  // Where restored slices too large to hold whole wait for their check
  // when the sink cannot take them at their place; null: every slice is
  // held whole.
  byte_scratch* scratch = nullptr;
  memory_room room;  // the window narrows to fit; no_memory when not even a slot does
  parsed_fn on_parsed;
  progress_fn on_progress;
  // Where a stream's header, name and table go when the table is larger
  // than TABLE_IN_MEMORY: they are read from there in place, so that a
  // table of gigabytes costs no memory. Null, or a store that cannot be
  // opened: they are held in memory.
  byte_store* table_store = nullptr;
};

inline constexpr std::uint64_t TABLE_IN_MEMORY = std::uint64_t{16} << 20;

// The descriptor of the outcome reads its records from in (or, for a
// stream, from what the restore kept of it, or from req.table_store): in
// and the store must outlive every reading of outcome.info.slices.
restore_outcome restore_archive(byte_source& in, byte_sink* out, const restore_request& req);

// The input of image restored into one buffer of its exact size.
struct unarchived {
  restore_outcome outcome;
  byte_buf data;  // orig_size bytes (one reserved for none) when ok
};
unarchived unarchive(std::span<const std::uint8_t> image, std::int32_t threads,
                     restore_mode mode = restore_mode::extract);

}  // namespace morvek
