#include <sys/mman.h>
#include <unistd.h>

#include "platform/pages.hpp"

namespace morvek {

void* reserve_pages(std::uint64_t n) noexcept {
  // Never charged against the commit limit up front: only the pages a
  // slice's pieces touch at a time are ever had.
  void* p = ::mmap(nullptr, n == 0 ? 1 : n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)::madvise(p, n, MADV_HUGEPAGE);
  return p;
}

void discard_pages(void* p, std::uint64_t n) noexcept {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t lo = (from + page - 1) / page * page, hi = (from + n) / page * page;
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void release_pages(void* p, std::uint64_t n) noexcept {
  if (p != nullptr) ::munmap(p, n == 0 ? 1 : n);
}

}  // namespace morvek
