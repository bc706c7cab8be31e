// Output files on Windows, written atomically where they can be replaced.
//
// Bytes go to a temporary file in the target's folder, which replaces the
// target (MoveFileExW) only once complete, so a failed run never costs the
// old file its contents. The temporary name is registered for the console
// handler: Ctrl-C, Ctrl-Break and closing the console remove it before the
// process ends. Devices (NUL, CON, COM1) and the standard streams are
// written in place.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "morvek/buffer.hpp"
#include "platform/output.hpp"
#include "platform/windows/text.hpp"

namespace morvek {
namespace {

// WriteFile takes a 32-bit count.
constexpr std::size_t IO_STEP = 1u << 30;
// The buffer a spool is copied through.
constexpr std::size_t COPY_STEP = 1u << 20;
// A sparse file's holes are kept in whole units of 64 KiB on the volumes
// that have them; a smaller run of zeros would be allocated anyway.
constexpr std::uint64_t SPARSE_UNIT = 64u << 10;

// The temporary file while one exists, for the console handler to remove.
// The lock orders the handler against the rename: it finds either no name,
// or a name that is still ours.
SRWLOCK pending_lock = SRWLOCK_INIT;
std::wstring pending_name;  // guarded by pending_lock
bool pending_active = false;
bool handler_installed = false;

BOOL WINAPI on_console_event(DWORD event) {
  (void)event;
  // Held until the process ends, so that no rename can follow the removal.
  ::AcquireSRWLockExclusive(&pending_lock);
  // The file is open with FILE_SHARE_DELETE: its name goes now, its bytes
  // when the process's handles close.
  if (pending_active) ::DeleteFileW(pending_name.c_str());
  // Ended with the status of an interrupted program, as the system's own
  // handler would end it, but at once: the runtime's exit handlers, run
  // now, could wait forever on a lock that the interrupted thread holds.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

// Registers a temporary name for the handler, before the file exists, so
// that no moment has a file the handler does not know of. False when the
// name cannot be held.
bool set_pending(const std::wstring& name) {
  ::AcquireSRWLockExclusive(&pending_lock);
  bool ok = true;
  try {
    pending_name = name;
    pending_active = true;
  } catch (...) {
    ok = false;
  }
  if (ok && !handler_installed) handler_installed = ::SetConsoleCtrlHandler(on_console_event, TRUE);
  ::ReleaseSRWLockExclusive(&pending_lock);
  return ok;
}

// Ends the registration, removing the file first when asked to (a moved
// file's name is no longer ours).
void end_pending(bool remove) {
  ::AcquireSRWLockExclusive(&pending_lock);
  if (remove && pending_active) ::DeleteFileW(pending_name.c_str());
  pending_active = false;
  ::ReleaseSRWLockExclusive(&pending_lock);
}

bool write_handle(HANDLE h, const std::uint8_t* p, std::uint64_t n) {
  while (n > 0) {
    const DWORD step = static_cast<DWORD>(n < IO_STEP ? n : IO_STEP);
    DWORD w = 0;
    if (!::WriteFile(h, p, step, &w, nullptr)) return win::fail();
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= w;
  }
  return true;
}

bool write_pieces(HANDLE h, std::span<const piece> pieces) {
  for (const piece& p : pieces)
    if (!write_handle(h, p.data(), p.size())) return false;
  return true;
}

// Flushing what cannot be flushed (a pipe, the console) is no failure.
bool flush_in_place(HANDLE h) {
  if (::FlushFileBuffers(h)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_FUNCTION) return true;
  errno = win::errno_of(err);
  return false;
}

// The standard stream a path names, as on other systems.
HANDLE named_stream(const char* path) {
  DWORD which = 0;
  if (std::strcmp(path, "/dev/stdout") == 0)
    which = STD_OUTPUT_HANDLE;
  else if (std::strcmp(path, "/dev/stderr") == 0)
    which = STD_ERROR_HANDLE;
  else
    return nullptr;
  HANDLE h = ::GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Where a path's last name begins: after its last '/' or '\', or after a
// drive's colon ("C:out").
std::size_t name_start(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"/\\");
  if (sep != std::wstring::npos) return sep + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

// A fresh name of the form .morvek-XXXXXX.
std::wstring temporary_name() {
  static const wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  std::uint64_t r = static_cast<std::uint64_t>(t.QuadPart) * 0x9E3779B97F4A7C15ull ^ ::GetCurrentProcessId();
  std::wstring name = L".morvek-";
  for (int i = 0; i < 6; ++i, r /= 62) name.push_back(digits[r % 62]);
  return name;
}

// 100 ns ticks since 1601.
FILETIME filetime_of(const file_time& t) {
  const auto ticks = static_cast<std::uint64_t>(t.s * 10000000 + t.ns / 100);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

output_file::~output_file() { discard(); }

bool names_stdout(const char* path) { return std::strcmp(path, "/dev/stdout") == 0; }

bool output_file::is_terminal() const {
  DWORD mode = 0;
  return (kind_ == kind::descriptor || kind_ == kind::in_place) && ::GetConsoleMode(fd_, &mode) != 0;
}

bool output_file::open(const char* path, const output_options& opts) {
  (void)opts.named_temporary;  // always named here
  sync_ = opts.sync;
  if (HANDLE h = named_stream(path)) {
    target_ = win::identity_of(h);
    kind_ = kind::descriptor;
    fd_ = h;
    to_stdout_ = names_stdout(path);
    return true;
  }
  const std::wstring target = win::wide(path);
  if (target.empty()) {
    errno = ENOENT;
    return false;
  }
  // What is there now: nothing, a device to write in place, a folder, or a
  // file to replace.
  HANDLE probe = ::CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    const DWORD type = ::GetFileType(probe);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(probe, &info);
    target_ = win::identity_of(probe);
    ::CloseHandle(probe);
    if (type != FILE_TYPE_DISK) {
      fd_ = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (fd_ == INVALID_HANDLE_VALUE) {
        fd_ = NO_FILE;
        return win::fail();
      }
      kind_ = kind::in_place;
      return true;
    }
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return false;
    }
    // A read-only file stays as it is, as the user asked of it.
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
      errno = EACCES;
      return false;
    }
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return win::fail();
  }
  const std::size_t cut = name_start(target);
  const std::wstring folder = target.substr(0, cut);
  dir_ = cut == 0 ? std::string(".") : win::narrow(folder.c_str());
  name_ = path;
  for (int tries = 0; tries < 100; ++tries) {
    const std::wstring tmp = folder + temporary_name();
    if (!set_pending(tmp)) {
      errno = ENOMEM;
      return false;
    }
    fd_ = ::CreateFileW(tmp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fd_ != INVALID_HANDLE_VALUE) {
      kind_ = kind::replace;
      // Holes only where the volume keeps them: a file marked sparse there.
      // Elsewhere every zero is written, which reads back the same.
      DWORD none = 0;
      if (opts.sparse != holes::never &&
          ::DeviceIoControl(fd_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &none, nullptr))
        hole_block_ = SPARSE_UNIT;
      return true;
    }
    const DWORD err = ::GetLastError();
    fd_ = NO_FILE;
    end_pending(false);
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      errno = win::errno_of(err);
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool output_file::write(std::span<const piece> pieces) {
  if (error_ != 0 || kind_ == kind::none) return false;
  if (hole_block_ != 0) return write_sparse(pieces) || fail();
  return write_pieces(fd_, pieces) || fail();
}

bool output_file::put_at(const std::uint8_t* p, std::uint64_t n, std::uint64_t pos) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(pos);
  if (!::SetFilePointerEx(fd_, to, nullptr, FILE_BEGIN)) return win::fail();
  return write_handle(fd_, p, n);
}

// A file that ends in a hole gets its length.
bool output_file::end_sparse() {
  if (hole_block_ == 0) return true;
  LARGE_INTEGER size{}, to{};
  if (!::GetFileSizeEx(fd_, &size)) return win::fail();
  if (static_cast<std::uint64_t>(size.QuadPart) >= pos_) return true;
  to.QuadPart = static_cast<LONGLONG>(pos_);
  return (::SetFilePointerEx(fd_, to, nullptr, FILE_BEGIN) && ::SetEndOfFile(fd_)) || win::fail();
}

bool output_file::seek(std::uint64_t pos) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  pos_ = pos;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(pos);
  return ::SetFilePointerEx(fd_, to, nullptr, FILE_BEGIN) || win::fail() || fail();
}

bool output_file::write_at(std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  // Later appends go on where they were: the file's position is put back.
  LARGE_INTEGER zero{}, here{}, to{};
  to.QuadPart = static_cast<LONGLONG>(pos);
  if (!::SetFilePointerEx(fd_, zero, &here, FILE_CURRENT) || !::SetFilePointerEx(fd_, to, nullptr, FILE_BEGIN))
    return win::fail() || fail();
  if (!write_handle(fd_, bytes.data(), bytes.size())) return fail();
  return ::SetFilePointerEx(fd_, here, nullptr, FILE_BEGIN) || win::fail() || fail();
}

bool output_file::append_from(native_file from, std::uint64_t len, std::uint64_t from_pos) {
  if (error_ != 0 || kind_ == kind::none) return false;
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(from_pos);
  if (!::SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return win::fail() || fail();
  const byte_buf buf = alloc_bytes(COPY_STEP);
  if (!buf) {
    errno = ENOMEM;
    return fail();
  }
  while (len > 0) {
    const DWORD step = static_cast<DWORD>(len < COPY_STEP ? len : COPY_STEP);
    DWORD got = 0;
    if (!::ReadFile(from, buf.get(), step, &got, nullptr)) return win::fail() || fail();
    if (got == 0) {
      errno = EIO;
      return fail();
    }
    if (!write_handle(fd_, buf.get(), got)) return fail();
    len -= got;
  }
  return true;
}

// A write at a position moves the file's offset here, which the appends
// rely on: slices go on in order instead.
bool output_file::can_put_at() const { return false; }

void output_file::carry_from(const file_stamp& from) {
  carrying_ = true;
  carry_ = from;
}

bool output_file::commit() {
  if (kind_ == kind::none) return false;
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  if (!end_sparse()) {
    fail();
    errno = error_;
    return false;
  }
  if (kind_ != kind::replace) {
    const bool flushed = !sync_ || flush_in_place(fd_);
    const int saved = errno;
    if (kind_ == kind::in_place) ::CloseHandle(fd_);  // a standard stream is not ours
    fd_ = NO_FILE;
    kind_ = kind::none;
    errno = saved;
    return flushed;
  }
  const bool ok = finish_replace();
  const int saved = errno;
  if (!ok) discard();
  errno = saved;
  return ok;
}

// The temporary file's data, then its name: a flushed file is whole before
// any name leads to it, and the move itself is written through.
bool output_file::finish_replace() {
  if (carrying_) {
    const FILETIME accessed = filetime_of(carry_.accessed), modified = filetime_of(carry_.modified);
    if (!::SetFileTime(fd_, nullptr, &accessed, &modified)) return win::fail();
  }
  if (sync_ && !::FlushFileBuffers(fd_)) return win::fail();
  HANDLE h = fd_;
  fd_ = NO_FILE;
  if (!::CloseHandle(h)) return win::fail();
  const std::wstring target = win::wide(name_.c_str());
  ::AcquireSRWLockExclusive(&pending_lock);
  const bool moved =
      ::MoveFileExW(pending_name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  const DWORD err = ::GetLastError();
  if (moved) pending_active = false;
  ::ReleaseSRWLockExclusive(&pending_lock);
  if (!moved) {
    errno = win::errno_of(err);
    return false;
  }
  kind_ = kind::none;
  return true;
}

void output_file::discard() {
  if (kind_ == kind::none) return;
  if (kind_ != kind::descriptor && fd_ != NO_FILE) ::CloseHandle(fd_);
  fd_ = NO_FILE;
  if (kind_ == kind::replace) end_pending(true);
  kind_ = kind::none;
}

namespace {

// n bytes at pos without the handle's offset, which no one else then moves.
bool transfer_at(HANDLE h, std::uint8_t* p, std::uint64_t n, std::uint64_t pos, bool writing) {
  while (n > 0) {
    const DWORD step = static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD done = 0;
    const BOOL ok = writing ? ::WriteFile(h, p, step, &done, &at) : ::ReadFile(h, p, step, &done, &at);
    if (!ok) return win::fail();
    if (done == 0) {
      errno = EIO;
      return false;
    }
    p += done;
    pos += done;
    n -= done;
  }
  return true;
}

}  // namespace

// A lane's views go before its file, whose handle ends it.
scratch_file::~scratch_file() {
  for (std::uint32_t lane = 0; lane < maps_.size(); ++lane) unmap(lane);
  for (const native_file f : lanes_) ::CloseHandle(f);
}

bool scratch_file::put(std::uint32_t lane, std::uint64_t pos, piece bytes) {
  if (error_ != 0 || lane >= lanes_.size()) return false;
  const native_file fd_ = lanes_[lane];
  return transfer_at(fd_, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), pos, true) || fail();
}

bool scratch_file::hand_on(std::uint32_t lane, std::uint64_t pos, std::uint64_t len, byte_sink& out) {
  if (error_ != 0 || lane >= lanes_.size()) return false;
  const native_file fd_ = lanes_[lane];
  const byte_buf buf = alloc_bytes(len < COPY_STEP ? len : COPY_STEP);
  if (!buf) {
    errno = ENOMEM;
    return fail();
  }
  while (len > 0) {
    const std::uint64_t step = len < COPY_STEP ? len : COPY_STEP;
    if (!transfer_at(fd_, buf.get(), step, pos, false)) return fail();
    const piece p{buf.get(), static_cast<std::size_t>(step)};
    if (!out.write({&p, 1})) return false;
    pos += step;
    len -= step;
  }
  return true;
}

namespace {

bool set_length(HANDLE h, std::uint64_t len) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(len);
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) || win::fail();
}

}  // namespace

std::uint8_t* scratch_file::map(std::uint32_t lane, std::uint64_t len) {
  if (error_ != 0 || lane >= lanes_.size() || len == 0) return nullptr;
  unmap(lane);
  // A fresh length: what the lane held before reads as zeros and costs
  // nothing. Windows's file systems take a file's room when its length is
  // set, so a full disk is a refusal here (the slice is then held in
  // memory) rather than a failed write of a page the decoder made.
  const HANDLE f = lanes_[lane];
  if (!set_length(f, 0) || !set_length(f, len)) return nullptr;
  const HANDLE section =
      ::CreateFileMappingW(f, nullptr, PAGE_READWRITE, static_cast<DWORD>(len >> 32), static_cast<DWORD>(len), nullptr);
  if (section == nullptr) {
    win::fail();
    return nullptr;
  }
  void* p = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(len));
  const bool viewed = p != nullptr || win::fail();
  // The view keeps the section for as long as it lasts, and no longer: a
  // section still open would keep the next map from cutting the file.
  const int saved = errno;
  ::CloseHandle(section);
  errno = saved;
  if (!viewed) return nullptr;
  maps_[lane] = {static_cast<std::uint8_t*>(p), len};
  return maps_[lane].at;
}

void scratch_file::unmap(std::uint32_t lane) {
  if (lane >= maps_.size() || maps_[lane].at == nullptr) return;
  ::UnmapViewOfFile(maps_[lane].at);
  maps_[lane] = {};
}

// Dropping a range of a file that is not sparse would write its zeros; a
// lane is written over where it is used again, and cut to nothing at its
// next map.
void scratch_file::forget(std::uint32_t lane, std::uint64_t pos, std::uint64_t len) {
  (void)lane;
  (void)pos;
  (void)len;
}

spool_file::~spool_file() {
  if (fd_ != NO_FILE) ::CloseHandle(fd_);
}

// Removed by the system when its handle closes, even if the process is
// ended from outside; marked temporary, so that it stays in the cache.
native_file open_scratch(const std::string& dir) {
  std::wstring where;
  if (dir.empty()) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) {
      win::fail();
      return NO_FILE;
    }
    where.assign(buf, n);
  } else {
    where = win::wide(dir.c_str());
    if (!where.empty() && where.back() != L'\\' && where.back() != L'/') where.push_back(L'\\');
  }
  for (int tries = 0; tries < 100; ++tries) {
    const std::wstring name = where + temporary_name() + L".spool";
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      errno = win::errno_of(err);
      return NO_FILE;
    }
  }
  errno = EEXIST;
  return NO_FILE;
}

bool spool_file::open(const std::string& dir) {
  fd_ = open_scratch(dir);
  return fd_ != NO_FILE;
}

bool spool_file::write(std::span<const piece> pieces) {
  if (error_ != 0 || fd_ == NO_FILE) return false;
  if (!write_pieces(fd_, pieces)) {
    error_ = errno;
    return false;
  }
  for (const piece& p : pieces) len_ += p.size();
  return true;
}

}  // namespace morvek
