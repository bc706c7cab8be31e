// The size of the window of slices in flight, which the builder and the
// extractor share.
#pragma once

#include <cstdint>

namespace morvek {

// The largest slice worked whole. A larger one, given a scratch to put its
// pieces in, is worked a piece at a time: what it holds of its bytes at
// once is about a piece step and its codec's window, whatever its size.
inline constexpr std::uint64_t WHOLE_SLICE_MOST = 4u << 20;

// How much of a buffer worked in pieces is given back at a time: the
// transparent huge page, so that the pages that come again come whole.
inline constexpr std::uint64_t GIVE_BACK_UNIT = 2u << 20;

// Slices in flight when each costs about 2 S bytes (its raw bytes and its
// payload): enough for every worker and the writer, within about 2.5 S per
// thread plus 32 MiB, and never more than a few per thread.
std::uint32_t window_slots(std::int32_t threads, std::uint64_t slice_size);

// What the process may still take, as the platform tells it: resident
// memory (the least of a memory cgroup's room, the data limit and what the
// machine has available) and address space. Unlimited by default.
struct memory_room {
  std::uint64_t resident = UINT64_MAX;
  std::uint64_t address = UINT64_MAX;
};

// What one slot of a window costs: resident bytes at most, and address
// space reserved.
struct slot_cost {
  std::uint64_t resident, reserved;
};

// Slots, out of wanted, that fit in half of the room, so that the page
// cache and everything else keep the other half; 0 when not even one does.
std::uint64_t slots_that_fit(std::uint64_t wanted, slot_cost each, const memory_room& room);

// What a slice worked in pieces keeps resident: a piece step, the huge
// pages on either side of it, and the codec's window.
inline constexpr std::uint64_t PIECE_RESIDENT = 6u << 20;

// Threads worth starting for work_len bytes: each should get a few hundred
// KiB, and a single one is the calling thread (0).
std::int32_t worker_threads(std::int32_t threads, std::uint64_t slots, std::uint64_t work_len);

}  // namespace morvek
