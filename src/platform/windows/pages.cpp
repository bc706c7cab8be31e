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
  void* at = reinterpret_cast<void*>(lo);
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(at, &info, sizeof info) == 0) return;
  if (info.Type == MEM_MAPPED) {
    // A view of a file (a scratch lane) cannot be decommitted, and its
    // bytes must read back: unlocking pages that are not locked only takes
    // them out of the working set, the written ones going to the file.
    (void)::VirtualUnlock(at, static_cast<SIZE_T>(hi - lo));
    return;
  }
  // Decommitting and committing again leaves demand-zero pages, as the
  // other systems' discard does.
  if (::VirtualFree(at, static_cast<SIZE_T>(hi - lo), MEM_DECOMMIT) != 0)
    (void)::VirtualAlloc(at, static_cast<SIZE_T>(hi - lo), MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* p, std::uint64_t n) noexcept {
  (void)n;
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace morvek
