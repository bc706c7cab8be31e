// Address space taken a page at a time: the buffers of slices worked in
// pieces, which are reserved whole but never resident whole.
#pragma once

#include <cstdint>

namespace morvek {

// n bytes of address space whose pages are had only when first touched
// (and then read as zeros), or null.
void* reserve_pages(std::uint64_t n) noexcept;
// Gives back the memory of the whole pages inside [p, p + n) of a
// reservation; touched again, they read as zeros. Pages of a shared view
// of a file read back what was written to them.
void discard_pages(void* p, std::uint64_t n) noexcept;
// Ends a reservation of n bytes made by reserve_pages.
void release_pages(void* p, std::uint64_t n) noexcept;

}  // namespace morvek
