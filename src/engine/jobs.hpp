// One slice of one pass (slice_job) and one pass over a fixed set of slices
// (job_set).
//
// The same record serves the encode pass of the builder and the decode pass
// of the extractor. A job lives only as long as the window slot whose bytes
// src and dst point into; what the parser reads from an archive is a record
// of its own, copied into a job when its slice enters the window.
#pragma once

#include <cstdint>
#include <type_traits>

#include "codecs/codecs.hpp"

namespace morvek {

// Where a slice worked in pieces hands them on while its codec goes: the
// container's, one per window slot, called on the worker's thread. A slice
// too large to hold whole is never held whole: its payload (encoding) or
// its output (decoding) goes out, and its memory back, a piece at a time.
class piece_target {
 public:
  virtual ~piece_target() = default;
  // The codec's mark (see progress_mark), once the checksums of the bytes
  // behind it have been taken. When the step ends well the last call has
  // every field at the end of its bytes (dst_done at comp_len when
  // encoding, raw_len when decoding); a slice that failed gets no such
  // call.
  virtual void reached(const progress_mark& mark) = 0;
};

// Bytes of progress between a codec's marks.
inline constexpr std::uint64_t PIECE_STEP = 1u << 20;

// How a job ended.
enum class slice_status : std::uint8_t {
  ok,
  failed,       // encoder gave nothing; raw CRC mismatch
  corrupt,      // payload breaks its codec's rules
  no_codec,     // no decoder for this id in this build
  bad_payload,  // the payload does not have its comp_crc
};

// What a pass does with a job.
enum class pass_kind : std::uint8_t {
  encode,  // src (raw_len bytes) -> dst (dst_cap bytes): comp_len, codec, both CRCs
  decode,  // src (comp_len bytes) -> dst (raw_len bytes), checked against raw_crc
  check,   // only compare the payload at src with comp_crc
  verify,  // check, then decode when the payload matches
  ready,   // nothing: the caller filled the job (a result it already had)
};

struct slice_job {
  std::uint64_t comp_len;  // payload length
  std::uint64_t raw_len;   // exact decoded length
  std::int32_t codec;
  std::uint32_t raw_crc;     // CRC32C of the raw slice
  std::uint32_t comp_crc;    // CRC32C of the payload
  std::uint32_t legacy_crc;  // legacy passes only: CRC32 (IEEE) of the raw slice
  // What the step reads: the raw slice when encoding, the payload otherwise.
  const std::uint8_t* src;
  // What it writes: the payload when encoding (dst_cap bytes of room), the
  // raw slice when decoding (raw_len bytes).
  std::uint8_t* dst;
  std::uint64_t dst_cap;
  // Null: the slice is worked whole. Otherwise it is worked in pieces and
  // dst need hold only the bytes since the last mark (and, decoding, the
  // codec's window behind them).
  piece_target* pieces;
  // Encoding in pieces: the payload is the raw slice itself (stored), so
  // it was not copied into dst and is to be taken from src.
  bool payload_is_src;
  slice_status status;  // written by the worker on failure only
};
static_assert(std::is_trivially_copyable_v<slice_job>);

// A pass over jobs[0, job_count), all known before it starts.
struct job_set {
  slice_job* jobs = nullptr;
  std::int32_t job_count = 0;
  pass_kind kind = pass_kind::encode;
  std::int32_t level = 0;
  bool legacy = false;   // no store fallback, no CRC32C stamping or check; CRC32 per slice
  bool dynamic = false;  // encode with the codec's dynamic_encode where it has one
};

}  // namespace morvek
