// Reading inputs on Windows: regular files through a mapped view, streams
// (pipes, the console, devices) front to back.
//
// Windows refuses to truncate a file while a view of it is mapped
// (ERROR_USER_MAPPED_FILE), but a view's page can still fail to come in:
// a network share or a removable disk goes away, or, under a compatibility
// layer, the host truncates the file. Such a fault would end the process.
// Instead, the handler here puts zero pages where the view was and marks
// the mapping as cut; the access then reads zeros (which the slice checks
// refuse) and the command reports the file as unreadable, as on POSIX
// systems. Faults anywhere else go on to the next handler.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/input.hpp"
#include "platform/map_slots.hpp"
#include "platform/output.hpp"
#include "platform/windows/text.hpp"

namespace morvek {
namespace {

// ReadFile takes a 32-bit count.
constexpr std::uint64_t IO_STEP = 1u << 30;

// 100 ns ticks since 1601 as seconds and nanoseconds.
file_time time_of(LARGE_INTEGER t) { return {t.QuadPart / 10000000, t.QuadPart % 10000000 * 100}; }

bool stamp_of(HANDLE h, file_stamp& s) {
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || !::GetFileSizeEx(h, &size))
    return win::fail();
  s.size = static_cast<std::uint64_t>(size.QuadPart);
  s.accessed = time_of(basic.LastAccessTime);
  s.modified = time_of(basic.LastWriteTime);
  s.changed = time_of(basic.ChangeTime);
  return true;
}

// Up to n bytes of a stream, fewer only at its end; -1 with errno set. A
// pipe whose writer has gone has ended.
std::int64_t read_stream(HANDLE h, std::uint8_t* dst, std::uint64_t n) {
  std::uint64_t got = 0;
  while (got < n) {
    const DWORD want = static_cast<DWORD>(n - got < IO_STEP ? n - got : IO_STEP);
    DWORD r = 0;
    if (!::ReadFile(h, dst + got, want, &r, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      errno = win::errno_of(err);
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<std::int64_t>(got);
}

// Reads [0, size) of a regular file; EIO when it ends early.
bool read_exactly(HANDLE h, std::uint8_t* buf, std::uint64_t size) {
  const std::int64_t got = read_stream(h, buf, size);
  if (got < 0) return false;
  if (static_cast<std::uint64_t>(got) != size) {
    errno = EIO;
    return false;
  }
  return true;
}

// A stream is copied to its scratch file in pieces of this size: a few
// system calls per MiB, and no more memory than one piece.
constexpr std::uint64_t SCRATCH_PIECE = 1u << 20;

// Copies the stream from to the file to, front to back. False with errno
// set.
bool copy_to_scratch(HANDLE from, HANDLE to, std::uint64_t& out_len) {
  byte_buf buf = alloc_bytes(SCRATCH_PIECE);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  std::uint64_t len = 0;
  for (;;) {
    const std::int64_t got = read_stream(from, buf.get(), SCRATCH_PIECE);
    if (got < 0) return false;
    const auto n = static_cast<DWORD>(got);
    DWORD put = 0;
    for (DWORD done = 0; done < n; done += put)
      if (!::WriteFile(to, buf.get() + done, n - done, &put, nullptr) || put == 0) return win::fail();
    len += n;
    if (n < SCRATCH_PIECE) break;
  }
  out_len = len;
  return true;
}

void free_pages(std::uint8_t* p) {
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

// A whole stream in pages of its own, doubled as it grows. False with errno
// set.
bool hold_stream(HANDLE h, std::uint8_t*& out, std::uint64_t& out_len, std::uint64_t& out_cap) {
  std::uint64_t cap = 16u << 20, len = 0;
  auto* p = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, cap, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (p == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    if (len == cap) {
      auto* q = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 2 * cap, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
      if (q == nullptr) {
        free_pages(p);
        errno = ENOMEM;
        return false;
      }
      std::memcpy(q, p, len);
      free_pages(p);
      p = q;
      cap *= 2;
    }
    const std::int64_t got = read_stream(h, p + len, cap - len);
    if (got < 0) {
      const int saved = errno;
      free_pages(p);
      errno = saved;
      return false;
    }
    len += static_cast<std::uint64_t>(got);
    if (len < cap) break;
  }
  out = p;
  out_len = len;
  out_cap = cap;
  return true;
}

// The standard input, named as on other systems, so that a pipe can feed
// a command there too.
bool is_stdin_name(const char* path) { return std::strcmp(path, "/dev/stdin") == 0; }

// An open input of our own (the standard input is duplicated) and whether
// it is a regular file (a disk file, not a pipe, the console or a device).
// Directories are refused as EISDIR, as the system itself only says
// "access denied" of them. Null with errno set.
HANDLE open_input(const char* path, bool& regular) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (is_stdin_name(path)) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      errno = EBADF;
      return nullptr;
    }
  } else {
    const std::wstring w = win::wide(path);
    if (w.empty() && path[0] != '\0') {
      errno = ENOENT;
      return nullptr;
    }
    h = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      const DWORD attrs = ::GetFileAttributesW(w.c_str());
      errno = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : win::errno_of(err);
      return nullptr;
    }
  }
  regular = ::GetFileType(h) == FILE_TYPE_DISK;
  return h;
}

map_slot slots[MAP_SLOTS];
// Orders the repairs: a fault that meets a view being replaced waits for
// the zero pages to be there.
SRWLOCK repair_lock = SRWLOCK_INIT;
std::once_flag handler_once;
bool handler_ok = false;
std::uintptr_t page_size = 4096;

// Makes the page at addr readable zeros; the view's range was replaced by
// reserved pages at the first fault.
bool zero_page(std::uintptr_t addr) {
  void* page = reinterpret_cast<void*>(addr & ~(page_size - 1));
  return ::VirtualAlloc(page, page_size, MEM_COMMIT, PAGE_READONLY) != nullptr;
}

LONG CALLBACK on_fault(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  // Reads only: the views are read-only, so a write there is a fault of the
  // program's own, which zeros would not mend.
  if ((code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) ||
      info->ExceptionRecord->NumberParameters < 2 || info->ExceptionRecord->ExceptionInformation[0] != 0)
    return EXCEPTION_CONTINUE_SEARCH;
  const auto addr = static_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionInformation[1]);
  for (map_slot& s : slots) {
    const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (addr < begin || addr >= s.end.load(std::memory_order_acquire)) continue;
    ::AcquireSRWLockExclusive(&repair_lock);
    bool ok = true;
    if (!s.cut.load(std::memory_order_acquire)) {
      // The view goes, and its addresses are held at once, so that nothing
      // else is placed there.
      const std::size_t len = s.end.load(std::memory_order_relaxed) - begin;
      ok = ::UnmapViewOfFile(reinterpret_cast<void*>(begin)) &&
           ::VirtualAlloc(reinterpret_cast<void*>(begin), len, MEM_RESERVE, PAGE_NOACCESS) != nullptr;
      if (ok) s.cut.store(true, std::memory_order_release);
    }
    ok = ok && zero_page(addr);
    ::ReleaseSRWLockExclusive(&repair_lock);
    return ok ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

bool install_handler() {
  std::call_once(handler_once, [] {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    if (si.dwPageSize != 0) page_size = si.dwPageSize;
    handler_ok = ::AddVectoredExceptionHandler(1, on_fault) != nullptr;
  });
  return handler_ok;
}

}  // namespace

byte_buf read_all(const char* path, std::uint64_t& out_len, std::int32_t threads) {
  (void)threads;
  bool regular = false;
  HANDLE h = open_input(path, regular);
  if (h == nullptr) return {};
  file_stamp st;
  if (regular && !stamp_of(h, st)) regular = false;
  if (!regular || st.size == 0) {
    std::uint8_t* held = nullptr;
    std::uint64_t len = 0, cap = 0;
    const bool ok = hold_stream(h, held, len, cap);
    const int saved = errno;
    ::CloseHandle(h);
    if (!ok) {
      errno = saved;
      return {};
    }
    byte_buf buf = alloc_bytes(len);
    if (buf && len != 0) std::memcpy(buf.get(), held, len);
    free_pages(held);
    if (!buf) {
      errno = ENOMEM;
      return {};
    }
    out_len = len;
    return buf;
  }
  byte_buf buf = alloc_bytes(st.size);
  if (!buf) {
    ::CloseHandle(h);
    errno = ENOMEM;
    return {};
  }
  const bool ok = read_exactly(h, buf.get(), st.size);
  const int saved = errno;
  ::CloseHandle(h);
  if (!ok) {
    errno = saved;
    return {};
  }
  out_len = st.size;
  return buf;
}

file_mapping::~file_mapping() {
  if (slot_ >= 0) {
    map_slot& s = slots[slot_];
    s.unwatch();
    void* p = const_cast<std::uint8_t*>(data_);
    if (s.cut.load(std::memory_order_acquire))
      ::VirtualFree(p, 0, MEM_RELEASE);
    else
      ::UnmapViewOfFile(p);
    s.give_back();
  }
  if (view_ != NO_FILE) ::CloseHandle(view_);
}

bool file_mapping::map(native_file file, std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX || !install_handler()) return false;
  const int slot = claim_slot(slots);
  if (slot < 0) return false;
  HANDLE view = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const void* p = view != nullptr ? ::MapViewOfFile(view, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (p == nullptr) {
    if (view != nullptr) ::CloseHandle(view);
    slots[slot].give_back();
    return false;
  }
  slots[slot].watch(p, static_cast<std::size_t>(size));
  slot_ = slot;
  view_ = view;
  data_ = static_cast<const std::uint8_t*>(p);
  len_ = size;
  return true;
}

void file_mapping::drop(std::uint64_t from, std::uint64_t to) {
  if (data_ == nullptr || to > len_ || to <= from) return;
  // Unlocking pages that were never locked takes them out of the working
  // set (and fails, as nothing was locked); they are read again if touched.
  (void)::VirtualUnlock(const_cast<std::uint8_t*>(data_) + from, static_cast<SIZE_T>(to - from));
}

bool file_mapping::cut() const { return slot_ >= 0 && slots[slot_].cut.load(std::memory_order_acquire); }

input_file::~input_file() {
  if (fd_ != NO_FILE) ::CloseHandle(fd_);
  if (file_fd_ != NO_FILE) ::CloseHandle(file_fd_);
  if (scratch_ != NO_FILE) ::CloseHandle(scratch_);
  free_pages(held_);
}

bool input_file::open(const char* path, std::int32_t threads) {
  (void)threads;
  bool regular = false;
  HANDLE h = open_input(path, regular);
  if (h == nullptr) return false;
  identity_ = win::identity_of(h);
  if (!regular || !stamp_of(h, before_)) {
    fd_ = h;
    return true;
  }
  // A regular file stays open, for changed() to look at it again.
  file_fd_ = h;
  if (map_.map(h, before_.size)) {
    data_ = map_.data();
    len_ = before_.size;
    return true;
  }
  if (before_.size != 0) {
    // A file that cannot be mapped (no room in the address space for the
    // view) is read whole.
    copy_ = alloc_bytes(before_.size);
    if (copy_ && read_exactly(h, copy_.get(), before_.size)) {
      data_ = copy_.get();
      len_ = before_.size;
      return true;
    }
    copy_.reset();
    errno = ENOMEM;
    return false;
  }
  // An empty file holds nothing to map.
  data_ = reinterpret_cast<const std::uint8_t*>("");
  len_ = 0;
  return true;
}

// Holes are not looked for here: every slice is read.
bool input_file::known_zeros(std::uint64_t, std::uint64_t) { return false; }

bool input_file::changed() const {
  if (file_fd_ == NO_FILE) return false;
  file_stamp now;
  if (!stamp_of(file_fd_, now)) return true;
  return now.size != before_.size || now.modified != before_.modified || now.changed != before_.changed;
}

std::int64_t input_file::read(std::uint8_t* dst, std::uint64_t n) {
  if (fd_ == NO_FILE) return 0;
  const std::int64_t got = read_stream(fd_, dst, n);
  if (got < 0) error_ = errno;
  return got;
}

bool input_file::hold_whole() {
  if (fd_ == NO_FILE) return true;
  HANDLE scratch = open_scratch("");
  if (scratch == NO_FILE) {
    // No scratch file to be had: memory is the only place left.
    if (!hold_stream(fd_, held_, len_, held_cap_)) {
      error_ = errno;
      return false;
    }
    data_ = held_;
  } else {
    std::uint64_t len = 0;
    bool ok = copy_to_scratch(fd_, scratch, len);
    if (ok && len != 0 && !map_.map(scratch, len)) {
      errno = ENOMEM;  // no room for the view in the address space
      ok = false;
    }
    if (!ok) {
      error_ = errno;
      ::CloseHandle(scratch);  // the system removes the file
      errno = error_;
      return false;
    }
    static const std::uint8_t nothing = 0;
    scratch_ = scratch;
    data_ = len != 0 ? map_.data() : &nothing;
    len_ = len;
  }
  ::CloseHandle(fd_);
  fd_ = NO_FILE;
  return true;
}

}  // namespace morvek
