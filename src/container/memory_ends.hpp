// The in-memory ends of a build or a restore: a source over bytes held in
// memory, a sink over a buffer of fixed room, and a buffer that grows.
#pragma once

#include <cstdint>
#include <span>

#include "morvek/buffer.hpp"
#include "morvek/stream.hpp"

namespace morvek {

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
  bool seek(std::uint64_t pos) override;
  bool write_at(std::uint64_t pos, piece bytes) override;
  std::uint8_t* place(std::uint64_t pos, std::uint64_t n) override;
  std::uint64_t size() const { return len_; }

 private:
  std::uint8_t* base_;
  std::uint64_t room_, len_ = 0;
  bool failed_ = false;
};

// A spool in memory: where a build's body waits for a sink written in order
// that was given no spool of its own. A spool that cannot grow fails its
// write.
class memory_spool : public byte_spool {
 public:
  bool open() override { return true; }
  bool write(std::span<const piece> pieces) override;
  bool hand_on(byte_sink& out) override;

 private:
  growing_bytes held_;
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

}  // namespace morvek
