// Descriptor of a parsed archive of either container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "morvek/stream.hpp"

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

// The slice records of a parsed archive, read from the archive's own bytes
// each time one is asked for: a table of 10^8 entries is 4.8 GB that no
// copy of ours should hold. MORVEK01's record i is its table entry i;
// MRVK1's is found by walking the slice headers, from the nearest of a mark
// kept every MARK_EVERY slices or of the two places last reached (reading
// goes forward in one or two streams: a window's slices are published ahead
// of the ones collected).
//
// The bytes must stay where they are for as long as the table is read.
// Pages read through here may be handed back to the source a few MiB behind
// the reading (release_through), so that a pass over the whole table holds
// a bounded part of it. Reading changes that bookkeeping, so a table is
// read from one thread at a time.
class slice_table {
 public:
  static constexpr std::uint64_t MARK_EVERY = 1024;

  slice_table() = default;
  slice_table(slice_table&&) noexcept = default;
  slice_table& operator=(slice_table&&) noexcept = default;

  // MORVEK01: n entries from table_off in image (validated by the caller).
  static slice_table entries(const std::uint8_t* image, std::uint64_t table_off, std::uint64_t n);
  // MRVK1: n slices whose headers follow one another from MRVK1_HEADER, all
  // of codec; marks[k] is where the header of slice k * MARK_EVERY starts.
  static slice_table walked(const std::uint8_t* image, std::uint64_t n, std::int32_t codec,
                            std::unique_ptr<std::uint64_t[]> marks);

  // Record i, for i below size().
  slice_record operator[](std::uint64_t i) const;
  std::uint64_t size() const { return count_; }

  friend bool operator==(const slice_table& t, std::nullptr_t) { return t.image_ == nullptr; }
  explicit operator bool() const { return image_ != nullptr; }

  // Pages read from here on are released to pages once the reading has
  // moved two chunks away from them; null keeps every page.
  void release_through(byte_source* pages) { pages_ = pages; }
  // What keeps the bytes where they are (a stream's table in memory), held
  // for as long as the table is.
  void keep_alive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

 private:
  static constexpr std::uint64_t CHUNK = std::uint64_t{8} << 20;
  struct place {
    std::uint64_t index = 0, pos = 0;  // slice index and where its header starts
  };
  void touch(std::uint64_t pos) const;
  slice_record walk_to(std::uint64_t i) const;

  const std::uint8_t* image_ = nullptr;
  std::uint64_t table_off_ = 0, count_ = 0;
  std::int32_t codec_ = 0;
  bool walked_ = false;
  std::unique_ptr<std::uint64_t[]> marks_;
  std::shared_ptr<const void> owner_;
  byte_source* pages_ = nullptr;
  mutable place reached_[2];
  mutable int older_reached_ = 0;
  mutable std::uint64_t chunks_[2] = {UINT64_MAX, UINT64_MAX};  // chunks touched, the older first
};

struct arc_info {
  std::int32_t kind = ARC_MORVEK01;
  std::uint64_t orig_size = 0;
  std::uint64_t slice_size = 0;  // informative only
  std::int32_t codec = 0;        // the codec the archive was built with
  std::uint32_t data_crc32 = 0;  // MRVK1 only
  std::int32_t nslices = 0;
  slice_table slices;   // nslices records, in slice order
  char name[256] = {};  // at most 255 bytes of the stored name
};

}  // namespace morvek
