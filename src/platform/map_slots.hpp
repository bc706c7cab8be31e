// The table of mapped inputs that a fault handler may repair: a handler
// can look only at memory that needs no lock, so each mapping claims a slot
// of fixed atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvek {

struct map_slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::atomic<bool> cut{false};

  // From now on the handler repairs faults in [p, p + n).
  void watch(const void* p, std::size_t n) {
    cut.store(false, std::memory_order_relaxed);
    begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
    end.store(reinterpret_cast<std::uintptr_t>(p) + n, std::memory_order_release);
  }
  // Before the memory goes: the handler leaves its faults alone.
  void unwatch() {
    begin.store(0, std::memory_order_release);
    end.store(0, std::memory_order_release);
  }
  void give_back() {
    cut.store(false, std::memory_order_relaxed);
    taken.store(false, std::memory_order_release);
  }
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the fault handler reads these");

// A command holds one mapping; more at once fall back to reading.
inline constexpr int MAP_SLOTS = 8;

// The index of a free slot, now taken; -1 when all are.
inline int claim_slot(map_slot (&slots)[MAP_SLOTS]) {
  for (int i = 0; i < MAP_SLOTS; ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

}  // namespace morvek
