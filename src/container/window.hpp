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

// Threads worth starting for work_len bytes: each should get a few hundred
// KiB, and a single one is the calling thread (0).
std::int32_t worker_threads(std::int32_t threads, std::uint64_t slots, std::uint64_t work_len);

}  // namespace morvek
