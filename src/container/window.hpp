// What the builder and the extractor share beyond the public interface: the
// size of the window of slices in flight, in-memory sinks, a growing buffer,
// and the parser's entry points for a stream's head.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "container/container.hpp"

namespace morvek {

// Slices in flight when each costs about 2 S bytes (its raw bytes and its
// payload): enough for every worker and the writer, within about 2.5 S per
// thread plus 32 MiB, and never more than a few per thread.
std::uint32_t window_slots(std::int32_t threads, std::uint64_t slice_size);

// Threads worth starting for work_len bytes: each should get a few hundred
// KiB, and a single one is the calling thread (0).
std::int32_t worker_threads(std::int32_t threads, std::uint64_t slots, std::uint64_t work_len);

// A buffer that grows by doubling as bytes are appended. Not zero-filled.
class growing_bytes {
 public:
  std::uint8_t* data() { return buf_.get(); }
  const std::uint8_t* data() const { return buf_.get(); }
  std::uint64_t size() const { return len_; }
  // Room for n more bytes at data() + size(); false when it cannot be had.
  bool reserve_more(std::uint64_t n);
  void grow_by(std::uint64_t n) { len_ += n; }  // after writing n bytes into reserved room

 private:
  byte_buf buf_;
  std::uint64_t len_ = 0, cap_ = 0;
};

// A sink over a buffer of fixed room.
class memory_sink : public byte_sink {
 public:
  memory_sink(std::uint8_t* base, std::uint64_t room) : base_(base), room_(room) {}
  bool write(std::span<const piece> pieces) override;
  std::uint8_t* place(std::uint64_t pos, std::uint64_t n) override;
  std::uint64_t size() const { return len_; }

 private:
  std::uint8_t* base_;
  std::uint64_t room_, len_ = 0;
  bool failed_ = false;
};

// A source over bytes held in memory.
class memory_source : public byte_source {
 public:
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Never null, even for no bytes: null would mean a stream.
  const std::uint8_t* data() const override { return bytes_.empty() ? &NOTHING : bytes_.data(); }
  std::uint64_t size() const override { return bytes_.size(); }
  std::int64_t read(std::uint8_t*, std::uint64_t) override { return -1; }

 private:
  static constexpr std::uint8_t NOTHING = 0;
  std::span<const std::uint8_t> bytes_;
};

// MORVEK01's header alone (its first 64 bytes): where its table ends, or
// false when the header is refused whatever follows it.
bool morvek01_table_end(std::span<const std::uint8_t> header, std::uint64_t& table_end);

// MORVEK01 from head, which holds at least the header and the table; the
// payload bounds are held against image_len (UINT64_MAX for a stream whose
// length is not known yet).
parse_status parse_morvek01(std::span<const std::uint8_t> head, std::uint64_t image_len, arc_info& info);

}  // namespace morvek
