// The in-memory ends of a pipeline.
#include "container/memory_ends.hpp"

#include <cstring>

namespace morvek {

// Makes room for n bytes past len_ without moving len_; on failure the old buffer and its contents
// stay.
bool growing_bytes::reserve_more(std::uint64_t n) {
  if (n <= cap_ - len_) return true;
  if (n > UINT64_MAX / 2 - len_) return false;
  // Doubling spares small appends a copy each time, but a larger need wins: from cap_ 4096 and
  // len_ 4000, n = 200 gives 8192 and n = 10000 gives 14000.
  std::uint64_t want = cap_ < 4096 ? 4096 : cap_ * 2;
  if (want < len_ + n) want = len_ + n;
  byte_buf bigger = alloc_bytes(want);
  if (!bigger) return false;
  if (len_ != 0) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = want;
  return true;
}

bool memory_sink::write(std::span<const piece> pieces) {
  for (const piece& p : pieces) {
    // A refusal is sticky, and pieces copied before it stay counted in len_.
    if (failed_ || p.size() > room_ - len_) {
      failed_ = true;
      return false;
    }
    // A piece decoded in place by way of place() is already where it goes.
    if (!p.empty() && p.data() != base_ + len_) std::memcpy(base_ + len_, p.data(), p.size());
    len_ += p.size();
  }
  return true;
}

// A refused seek does not set failed_; a forward one leaves the skipped bytes unwritten.
bool memory_sink::seek(std::uint64_t pos) {
  if (failed_ || pos > room_) return false;
  len_ = pos;
  return true;
}

// Patches only below len_, which stays put: at len_ 100, 10 bytes fit at 90 but 11 do not.
bool memory_sink::write_at(std::uint64_t pos, piece bytes) {
  if (failed_ || pos > len_ || bytes.size() > len_ - pos) {
    failed_ = true;
    return false;
  }
  if (!bytes.empty()) std::memcpy(base_ + pos, bytes.data(), bytes.size());
  return true;
}

bool memory_spool::write(std::span<const piece> pieces) {
  for (const piece& p : pieces) {
    if (!held_.reserve_more(p.size())) return false;
    // Growing may move the buffer, so data() is read after it.
    if (!p.empty()) std::memcpy(held_.data() + held_.size(), p.data(), p.size());
    held_.grow_by(p.size());
  }
  return true;
}

bool memory_spool::hand_on(byte_sink& out) {
  const piece all{held_.data(), static_cast<std::size_t>(held_.size())};
  return out.write({&all, 1});
}

// Leaves len_ alone; a later write() of the piece advances it.
std::uint8_t* memory_sink::place(std::uint64_t pos, std::uint64_t n) {
  if (pos > room_ || n > room_ - pos) return nullptr;
  return base_ + pos;
}

}  // namespace morvek
