#include <windows.h>

#include "platform/pages.hpp"

namespace morvek {

void* reserve_pages(std::uint64_t n) noexcept {
  // Committed pages are charged against the commit limit but have no
  // memory until they are touched.
  return ::VirtualAlloc(nullptr, static_cast<SIZE_T>(n == 0 ? 1 : n), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void discard_pages(void* p, std::uint64_t n) noexcept {
  SYSTEM_INFO si;
  ::GetSystemInfo(&si);
  const std::uint64_t page = si.dwPageSize;
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t lo = (from + page - 1) / page * page, hi = (from + n) / page * page;
  if (hi <= lo) return;
  // Decommitting and committing again leaves demand-zero pages, as the
  // other systems' discard does.
  void* at = reinterpret_cast<void*>(lo);
  if (::VirtualFree(at, static_cast<SIZE_T>(hi - lo), MEM_DECOMMIT) != 0)
    (void)::VirtualAlloc(at, static_cast<SIZE_T>(hi - lo), MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* p, std::uint64_t n) noexcept {
  (void)n;
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace morvek
