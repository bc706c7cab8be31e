// One slice of one pass (slice_job) and one pass over all slices (job_set).
//
// The same record serves the encode pass of the builder and the decode pass
// of the extractor: the parser fills slice_job records so that its slice
// array is handed to the pool unchanged.
#pragma once

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace morvek {

inline constexpr std::int32_t SLICE_OK = 0;
inline constexpr std::int32_t SLICE_FAILED = 1;     // encoder gave nothing; raw CRC mismatch
inline constexpr std::int32_t SLICE_CORRUPT = -1;   // payload breaks its codec's rules
inline constexpr std::int32_t SLICE_NO_CODEC = -2;  // no decoder for this id in this build

// job_set::decode: what a pass does with each job.
inline constexpr std::int32_t PASS_ENCODE = 0;
inline constexpr std::int32_t PASS_DECODE = 1;
inline constexpr std::int32_t PASS_CHECK = 2;  // only compare each payload with its comp_crc
inline constexpr std::int32_t PASS_PLACE = 3;  // copy each payload to out_base + out_offsets[i]

struct slice_job {
  std::uint64_t offset;    // encode: start in the input; decode: payload start in the image
  std::uint64_t comp_len;  // payload length
  std::uint64_t raw_len;   // exact decoded length
  std::int32_t codec;
  std::uint32_t raw_crc;   // CRC32C of the raw slice
  std::uint32_t comp_crc;  // CRC32C of the payload
  std::uint8_t* payload;   // encode only: builder-owned, payload_cap bytes
  std::uint64_t payload_cap;
  std::int32_t status;     // written by the worker on failure only
};
static_assert(std::is_trivially_copyable_v<slice_job>);

struct job_set {
  slice_job* jobs = nullptr;
  std::int32_t job_count = 0;
  std::int32_t next_job = 0;  // guarded by lock
  std::int32_t decode = PASS_ENCODE;
  std::int32_t level = 0;
  std::int32_t legacy = 0;    // no store fallback, no CRC32C stamping or check
  const std::uint8_t* in_base = nullptr;
  std::uint8_t* out_base = nullptr;                // decode only
  const std::uint64_t* out_offsets = nullptr;     // decode only
  std::mutex lock;
};

}  // namespace morvek
