// The one allocator for input-sized buffers (input, payloads, images, restored
// output). Buffers are not zero-filled: every caller overwrites them. Large
// ones are aligned and advised for transparent huge pages, since first-touch
// page faults of 4 KiB pages cost more than compressing the bytes.
#pragma once

#include <cstdint>
#include <memory>

namespace morvek {

struct buffer_free {
  bool huge = false;           // came from the aligned, huge-page-advised heap
  std::uint64_t reserved = 0;  // a reservation of this many bytes (reserve_bytes)
  void operator()(std::uint8_t* p) const noexcept;
};
using byte_buf = std::unique_ptr<std::uint8_t[], buffer_free>;

// n bytes (at least one byte is reserved for n == 0), or null when the memory
// cannot be had. Never throws.
byte_buf alloc_bytes(std::uint64_t n) noexcept;

// n bytes of address space whose pages are had only as they are touched,
// and given back by discard_bytes: the buffer of a slice worked in pieces,
// reserved whole but never resident whole. Null when it cannot be had.
byte_buf reserve_bytes(std::uint64_t n) noexcept;

// Gives back the memory of the whole pages inside [p, p + n) of a buffer
// from reserve_bytes; touched again, they read as zeros. Pages of a mapped
// scratch lane (byte_scratch::map) read back what was written to them.
void discard_bytes(std::uint8_t* p, std::uint64_t n) noexcept;

}  // namespace morvek
