// Window sizing and the in-memory ends of a pipeline.
#include "container/window.hpp"

namespace morvek {
namespace {

constexpr std::uint64_t WINDOW_SLACK = 32u << 20;
// Below this much work per thread, starting one costs more than it saves.
constexpr std::uint64_t MIN_WORK_PER_THREAD = 256u << 10;

}  // namespace

std::uint32_t window_slots(std::int32_t threads, std::uint64_t slice_size) {
  const std::uint64_t t = threads > 0 ? static_cast<std::uint64_t>(threads) : 1;
  const std::uint64_t s = slice_size > 0 ? slice_size : 1;
  // (2.5 t s + slack) / 2 s, and at most a handful per thread: more slots
  // would only hold finished slices waiting for the writer.
  const std::uint64_t most = 8 * t + 8;
  const std::uint64_t fit = (5 * t * s / 2 + WINDOW_SLACK) / (2 * s);
  const std::uint64_t n = fit < most ? fit : most;
  return static_cast<std::uint32_t>(n < 1 ? 1 : n);
}

std::int32_t worker_threads(std::int32_t threads, std::uint64_t slots, std::uint64_t work_len) {
  std::uint64_t t = threads > 0 ? static_cast<std::uint64_t>(threads) : 1;
  if (t > slots) t = slots;
  const std::uint64_t useful = work_len / MIN_WORK_PER_THREAD + 1;
  if (t > useful) t = useful;
  return t <= 1 ? 0 : static_cast<std::int32_t>(t);
}

bool growing_bytes::reserve_more(std::uint64_t n) {
  if (n <= cap_ - len_) return true;
  if (n > UINT64_MAX / 2 - len_) return false;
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

std::uint8_t* memory_sink::place(std::uint64_t pos, std::uint64_t n) {
  if (pos > room_ || n > room_ - pos) return nullptr;
  return base_ + pos;
}

}  // namespace morvek
