// Descriptor of a parsed archive of either container.
#pragma once

#include <cstdint>
#include <memory>

namespace morvek {

inline constexpr std::int32_t ARC_MORVEK01 = 0;
inline constexpr std::int32_t ARC_MRVK1 = 1;

// Most slices either reader accepts.
inline constexpr std::uint64_t MAX_SLICES = 100000000;

// One slice as its archive describes it. Parsed once and never changed:
// the per-window work on it is a slice_job of its own.
struct slice_record {
  std::uint64_t payload_pos;  // where the payload starts in the archive
  std::uint64_t comp_len;     // payload length
  std::uint64_t raw_len;      // exact decoded length
  std::int32_t codec;
  std::uint32_t raw_crc;   // CRC32C of the raw slice (MORVEK01 only)
  std::uint32_t comp_crc;  // CRC32C of the payload (MORVEK01 only)
};

struct arc_info {
  std::int32_t kind = ARC_MORVEK01;
  std::uint64_t orig_size = 0;
  std::uint64_t slice_size = 0;  // informative only
  std::int32_t codec = 0;        // the codec the archive was built with
  std::uint32_t data_crc32 = 0;  // MRVK1 only
  std::int32_t nslices = 0;
  std::unique_ptr<slice_record[]> slices;  // nslices records, in slice order
  char name[256] = {};                     // at most 255 bytes of the stored name
};

}  // namespace morvek
