// The one allocator for input-sized buffers (input, payloads, images, restored
// output). Buffers are not zero-filled: every caller overwrites them. Large
// ones are aligned and advised for transparent huge pages, since first-touch
// page faults of 4 KiB pages cost more than compressing the bytes.
#pragma once

#include <cstdint>
#include <memory>

namespace morvek {

struct buffer_free {
  bool huge = false;  // came from the aligned, huge-page-advised heap
  void operator()(std::uint8_t* p) const noexcept;
};
using byte_buf = std::unique_ptr<std::uint8_t[], buffer_free>;

// n bytes (at least one byte is reserved for n == 0), or null when the memory
// cannot be had. Never throws.
byte_buf alloc_bytes(std::uint64_t n) noexcept;

}  // namespace morvek
