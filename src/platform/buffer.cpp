// Input-sized buffers. Large ones are aligned to 2 MiB and advised for
// transparent huge pages: a fresh 4 KiB page costs microseconds on first
// touch, more than compressing it, and huge pages cut the faults by 512.
// Nothing is zero-filled; the kernel's pages come zeroed anyway and every
// caller overwrites what it asked for.
#include <cstddef>
#include <cstdint>
#include <new>

#include "morvek/buffer.hpp"
#include "platform/pages.hpp"
#include "platform/system.hpp"

namespace morvek {
namespace {

constexpr std::uint64_t HUGE_PAGE = 2u << 20;
constexpr std::align_val_t BUF_ALIGN{HUGE_PAGE};

}  // namespace

void buffer_free::operator()(std::uint8_t* p) const noexcept {
  if (reserved != 0)
    release_pages(p, reserved);
  else if (huge)
    ::operator delete[](p, BUF_ALIGN);
  else
    ::operator delete[](p);
}

byte_buf alloc_bytes(std::uint64_t n) noexcept {
  const std::uint64_t want = n == 0 ? 1 : n;
  if (want > static_cast<std::uint64_t>(PTRDIFF_MAX) - HUGE_PAGE) return byte_buf{};
  const auto size = static_cast<std::size_t>(want);
  // Small buffers (most payloads of small slices) would waste most of a huge
  // page to alignment: they come from the ordinary heap.
  if (want < HUGE_PAGE) return byte_buf{static_cast<std::uint8_t*>(::operator new[](size, std::nothrow)), {false, 0}};
  auto* p = static_cast<std::uint8_t*>(::operator new[](size, BUF_ALIGN, std::nothrow));
  if (p != nullptr) advise_huge_pages(p, size / HUGE_PAGE * HUGE_PAGE);
  return byte_buf{p, {true, 0}};
}

byte_buf reserve_bytes(std::uint64_t n) noexcept {
  const std::uint64_t want = n == 0 ? 1 : n;
  if (want > static_cast<std::uint64_t>(PTRDIFF_MAX)) return byte_buf{};
  return byte_buf{static_cast<std::uint8_t*>(reserve_pages(want)), {false, want}};
}

void discard_bytes(std::uint8_t* p, std::uint64_t n) noexcept { discard_pages(p, n); }

}  // namespace morvek
