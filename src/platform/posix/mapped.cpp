// Files that are only read are mapped rather than copied: their bytes are
// already in the page cache, and a copy would cost as much fresh memory as
// the file and one more pass over it. Pages a command is done with are
// dropped from the mapping, so that what it holds stays bounded by its
// window of slices.
//
// A mapped file that another process shrinks would end the process with
// SIGBUS at the first access past its new end. Instead, the handler here
// puts a zero page over the lost page and marks the mapping as cut; the
// access then reads zeros (which the slice checks refuse, or which lie past
// the last payload) and the command reports the file as unreadable. Faults
// anywhere else keep their old action.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "platform/input.hpp"
#include "platform/map_slots.hpp"

namespace morvek {
namespace {

static_assert(sizeof(std::size_t) >= sizeof(off_t), "a file's size fits a mapping's length");
map_slot slots[MAP_SLOTS];

struct sigaction previous_bus {};
std::uintptr_t page_size = 4096;
std::once_flag handler_once;

extern "C" void on_sigbus(int sig, siginfo_t* info, void* context) {
  // Only a fault (si_code > 0) on one of our pages is repaired; a SIGBUS sent
  // by kill has no address of ours.
  if (info != nullptr && info->si_code > 0) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (map_slot& s : slots) {
      if (addr < s.begin.load(std::memory_order_acquire) || addr >= s.end.load(std::memory_order_acquire)) continue;
      void* page = reinterpret_cast<void*>(addr & ~(page_size - 1));
      if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        s.cut.store(true, std::memory_order_release);
        return;  // the access is made again and reads zeros
      }
    }
  }
  // Not ours: as if this handler were not there. A fault comes back at once
  // when the access is made again; a sent signal is sent again.
  ::sigaction(SIGBUS, &previous_bus, nullptr);
  if (previous_bus.sa_flags & SA_SIGINFO) {
    if (previous_bus.sa_sigaction != nullptr) previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

bool install_handler() {
  static bool ok = false;
  std::call_once(handler_once, [] {
    const long ps = ::sysconf(_SC_PAGESIZE);
    if (ps > 0) page_size = static_cast<std::uintptr_t>(ps);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ok = ::sigaction(SIGBUS, &sa, &previous_bus) == 0;
  });
  return ok;
}

}  // namespace

file_mapping::~file_mapping() {
  if (slot_ < 0) return;
  map_slot& s = slots[slot_];
  s.unwatch();
  ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(len_));
  s.give_back();
}

bool file_mapping::map(int fd, std::uint64_t size) {
  if (size == 0 || !install_handler()) return false;
  const int slot = claim_slot(slots);
  if (slot < 0) return false;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    slots[slot].give_back();
    return false;
  }
  slots[slot].watch(p, static_cast<std::size_t>(size));
  slot_ = slot;
  data_ = static_cast<const std::uint8_t*>(p);
  len_ = size;
  return true;
}

void file_mapping::drop(std::uint64_t from, std::uint64_t to) {
  if (slot_ < 0 || to > len_) return;
  // Whole pages inside [from, to) only: the pages at either end may hold
  // bytes still in use.
  const std::uint64_t first = (from + page_size - 1) / page_size * page_size;
  const std::uint64_t last = to / page_size * page_size;
  if (last <= first) return;
  (void)::madvise(const_cast<std::uint8_t*>(data_) + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
}

bool file_mapping::cut() const { return slot_ >= 0 && slots[slot_].cut.load(std::memory_order_acquire); }

}  // namespace morvek
