// Window sizing.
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

std::uint64_t slots_that_fit(std::uint64_t wanted, slot_cost each, const memory_room& room) {
  std::uint64_t n = wanted;
  if (each.resident != 0 && room.resident / 2 / each.resident < n) n = room.resident / 2 / each.resident;
  if (each.reserved != 0 && room.address / 2 / each.reserved < n) n = room.address / 2 / each.reserved;
  return n;
}

std::int32_t worker_threads(std::int32_t threads, std::uint64_t slots, std::uint64_t work_len) {
  std::uint64_t t = threads > 0 ? static_cast<std::uint64_t>(threads) : 1;
  if (t > slots) t = slots;
  const std::uint64_t useful = work_len / MIN_WORK_PER_THREAD + 1;
  if (t > useful) t = useful;
  return t <= 1 ? 0 : static_cast<std::int32_t>(t);
}

}  // namespace morvek
