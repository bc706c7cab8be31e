// Reading inputs: regular files in place or in parallel pieces, streams in
// order.
#include "platform/input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/output.hpp"
#include "platform/posix/positioned.hpp"
#include "platform/zeros.hpp"

namespace morvek {
namespace {

// Below this a file is read by one thread: starting threads would cost more
// than the copy.
constexpr std::uint64_t PARALLEL_READ_MIN = 16u << 20;
// Pieces start on huge-page boundaries of the buffer, so no two readers
// fault in the same page.
constexpr std::uint64_t READ_PIECE_ALIGN = 2u << 20;

// Reads [from, to) of fd into buf at the same offsets; 0, or the errno of
// the failure (EIO when the file ended early: it shrank while we read it).
int read_range(int fd, std::uint8_t* buf, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const std::uint64_t want = to - from < (std::uint64_t{1} << 30) ? to - from : std::uint64_t{1} << 30;
    const ssize_t n = ::pread(fd, buf + from, static_cast<std::size_t>(want), static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    from += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Copying out of the page cache and the first touch of a fresh buffer are
// both paid per core, so a large file is read in pieces by several threads.
// The error reported is that of the first failing piece in file order, as a
// single reader going front to back would meet it.
int read_pieces(int fd, std::uint8_t* buf, std::uint64_t size, std::int32_t threads) {
  std::uint64_t pieces = size / (PARALLEL_READ_MIN / 2);
  if (threads < 1) threads = 1;
  if (pieces > static_cast<std::uint64_t>(threads)) pieces = static_cast<std::uint64_t>(threads);
  if (size < PARALLEL_READ_MIN || pieces < 2) return read_range(fd, buf, 0, size);
  // ceil(size / pieces), rounded up to the alignment: the pieces cover the
  // file, and the last ones may be empty.
  std::uint64_t step = size / pieces + (size % pieces != 0) + READ_PIECE_ALIGN - 1;
  step -= step % READ_PIECE_ALIGN;
  std::vector<int> errs;
  std::vector<std::thread> readers;
  try {
    errs.assign(static_cast<std::size_t>(pieces), 0);
    readers.reserve(static_cast<std::size_t>(pieces) - 1);
  } catch (...) {
    return read_range(fd, buf, 0, size);
  }
  auto range = [&](std::uint64_t k) {
    const std::uint64_t from = k * step < size ? k * step : size;
    return std::pair{from, size - from < step ? size : from + step};
  };
  // Pieces 1.. go to new threads; whatever cannot get one, and piece 0, is
  // read here.
  std::uint64_t started = 1;
  for (; started < pieces; ++started) {
    try {
      readers.emplace_back([&, started] {
        const auto [from, to] = range(started);
        errs[started] = read_range(fd, buf, from, to);
      });
    } catch (...) {
      break;
    }
  }
  errs[0] = read_range(fd, buf, 0, range(1).first);
  for (std::uint64_t k = started; k < pieces; ++k) {
    const auto [from, to] = range(k);
    errs[k] = read_range(fd, buf, from, to);
  }
  for (std::thread& t : readers) t.join();
  for (const int e : errs)
    if (e != 0) return e;
  return 0;
}

// Up to n bytes of a stream, fewer only at its end; -1 with errno set.
std::int64_t read_stream(int fd, std::uint8_t* dst, std::uint64_t n) {
  std::uint64_t got = 0;
  while (got < n) {
    const std::uint64_t want = n - got < (1u << 30) ? n - got : (1u << 30);
    const ssize_t r = ::read(fd, dst + got, static_cast<std::size_t>(want));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

// A whole stream in an anonymous mapping, which grows by remapping (moving
// no bytes) and whose pages can be huge. False with errno set.
bool hold_stream(int fd, std::uint8_t*& out, std::uint64_t& out_len, std::uint64_t& out_cap) {
  std::uint64_t cap = 16u << 20, len = 0;
  void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  (void)::madvise(p, cap, MADV_HUGEPAGE);
  for (;;) {
    if (len == cap) {
      void* q = ::mremap(p, cap, 2 * cap, MREMAP_MAYMOVE);
      if (q == MAP_FAILED) {
        ::munmap(p, cap);
        errno = ENOMEM;
        return false;
      }
      p = q;
      cap *= 2;
      (void)::madvise(p, cap, MADV_HUGEPAGE);
    }
    const std::int64_t got = read_stream(fd, static_cast<std::uint8_t*>(p) + len, cap - len);
    if (got < 0) {
      const int saved = errno;
      ::munmap(p, cap);
      errno = saved;
      return false;
    }
    len += static_cast<std::uint64_t>(got);
    if (len < cap) break;
  }
  out = static_cast<std::uint8_t*>(p);
  out_len = len;
  out_cap = cap;
  return true;
}

// A stream is copied to its scratch file in pieces of this size: a few
// system calls per MiB, and no more memory than one piece.
constexpr std::uint64_t SCRATCH_PIECE = 1u << 20;
// Blocks of zeros this long (the smallest page, and no file system's block
// is smaller) are left out of the copy as holes: a stream of zeros costs no
// disk, and known_zeros then finds its slices without reading them.
constexpr std::uint64_t SCRATCH_BLOCK = 4096;

// Writes a piece of the stream read at offset at to the file, each run of
// blocks with data in one write. Pieces start on block boundaries of the
// file (each but the last is whole), so the blocks here are the file's.
// False with errno set.
bool put_piece(int to, const std::uint8_t* p, std::uint64_t n, std::uint64_t at) {
  std::uint64_t data_from = 0;
  for (std::uint64_t b = 0; b < n; b += SCRATCH_BLOCK) {
    const std::uint64_t step = n - b < SCRATCH_BLOCK ? n - b : SCRATCH_BLOCK;
    if (!all_zero(p + b, step)) continue;
    if (b > data_from && !pwrite_all(to, p + data_from, b - data_from, at + data_from)) return false;
    data_from = b + step;
  }
  return n <= data_from || pwrite_all(to, p + data_from, n - data_from, at + data_from);
}

// Reading the stream and writing the file each copy every byte once; with
// the writes on a thread of their own the two copies run at once, pieces
// passing between them through a ring of this many.
constexpr std::uint64_t SCRATCH_RING = 4;

struct scratch_ring {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t filled = 0;   // pieces read
  std::uint64_t written = 0;  // pieces in the file
  std::uint64_t lens[SCRATCH_RING] = {};
  bool done = false;  // nothing more will be read
  int error = 0;      // the writer's errno; it stops at its first failure
};

void write_ring(scratch_ring& r, int to, const std::uint8_t* buf) {
  std::unique_lock lock(r.m);
  for (;;) {
    r.cv.wait(lock, [&] { return r.written < r.filled || r.done; });
    if (r.written == r.filled) return;
    const std::uint64_t k = r.written;
    const std::uint64_t n = r.lens[k % SCRATCH_RING];
    lock.unlock();
    const bool ok = put_piece(to, buf + (k % SCRATCH_RING) * SCRATCH_PIECE, n, k * SCRATCH_PIECE);
    const int saved = errno;
    lock.lock();
    if (!ok)
      r.error = saved;
    else
      ++r.written;
    r.cv.notify_all();
    if (!ok) return;
  }
}

// Copies the stream from to the file to, front to back, and gives the file
// the stream's length. False with errno set: that of the first failure in
// the stream's order, as a copy one piece at a time would meet it (a write
// that failed came before any read still to come).
bool copy_to_scratch(int from, int to, std::uint64_t& out_len) {
  byte_buf buf = alloc_bytes(SCRATCH_RING * SCRATCH_PIECE);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  scratch_ring r;
  std::thread writer;
  try {
    writer = std::thread([&] { write_ring(r, to, buf.get()); });
  } catch (...) {
  }
  std::uint64_t len = 0;
  int read_error = 0;
  for (std::uint64_t k = 0;; ++k) {
    std::uint8_t* slot = buf.get() + (k % SCRATCH_RING) * SCRATCH_PIECE;
    if (writer.joinable()) {
      std::unique_lock lock(r.m);
      r.cv.wait(lock, [&] { return r.filled - r.written < SCRATCH_RING || r.error != 0; });
      if (r.error != 0) break;
    }
    const std::int64_t got = read_stream(from, slot, SCRATCH_PIECE);
    if (got < 0) {
      read_error = errno;
      break;
    }
    const auto n = static_cast<std::uint64_t>(got);
    if (writer.joinable()) {
      const std::lock_guard lock(r.m);
      r.lens[k % SCRATCH_RING] = n;
      ++r.filled;
      r.cv.notify_all();
    } else if (!put_piece(to, slot, n, len)) {
      return false;  // no thread to be had: one piece at a time
    }
    len += n;
    if (n < SCRATCH_PIECE) break;
  }
  if (writer.joinable()) {
    {
      const std::lock_guard lock(r.m);
      r.done = true;
      r.cv.notify_all();
    }
    writer.join();
    if (r.error != 0) {
      errno = r.error;
      return false;
    }
  }
  if (read_error != 0) {
    errno = read_error;
    return false;
  }
  // Zeros at the end were not written: the length covers them.
  if (::ftruncate(to, static_cast<off_t>(len)) != 0) return false;
  out_len = len;
  return true;
}

int close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// An open file and its status: a regular file whose size says something,
// or what is read to its end as a stream (a pipe, a device, and a regular
// file whose size reads as 0, as /proc and some FUSE and sysfs files do
// whatever they hold).
int open_input(const char* path, bool& sized, struct stat& st) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) return close_keeping_errno(fd);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return close_keeping_errno(fd);
  }
  sized = S_ISREG(st.st_mode) && st.st_size > 0;
  return fd;
}

file_stamp stamp_of(const struct stat& st) {
  file_stamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  s.accessed = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  s.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  s.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return s;
}

}  // namespace

byte_buf read_all(const char* path, std::uint64_t& out_len, std::int32_t threads) {
  bool sized = false;
  struct stat st {};
  const int fd = open_input(path, sized, st);
  if (fd < 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!sized) {
    std::uint8_t* held = nullptr;
    std::uint64_t len = 0, cap = 0;
    const bool ok = hold_stream(fd, held, len, cap);
    close_keeping_errno(fd);
    if (!ok) return {};
    byte_buf buf = alloc_bytes(len);
    if (buf && len != 0) std::memcpy(buf.get(), held, len);
    ::munmap(held, cap);
    if (!buf) {
      errno = ENOMEM;
      return {};
    }
    out_len = len;
    return buf;
  }
  byte_buf buf = alloc_bytes(size);
  if (!buf) {
    ::close(fd);
    errno = ENOMEM;
    return {};
  }
  const int err = read_pieces(fd, buf.get(), size, threads);
  ::close(fd);
  if (err != 0) {
    errno = err;
    return {};
  }
  out_len = size;
  return buf;
}

input_file::~input_file() {
  if (fd_ >= 0) ::close(fd_);
  if (file_fd_ >= 0) ::close(file_fd_);
  if (scratch_ >= 0) ::close(scratch_);
  if (held_ != nullptr) ::munmap(held_, static_cast<std::size_t>(held_cap_));
}

bool input_file::open(const char* path, std::int32_t threads) {
  bool sized = false;
  struct stat st {};
  const int fd = open_input(path, sized, st);
  if (fd < 0) return false;
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  if (!S_ISREG(st.st_mode)) {
    fd_ = fd;
    return true;
  }
  // A regular file stays open, for changed() to look at it again.
  file_fd_ = fd;
  before_ = stamp_of(st);
  const auto size = before_.size;
  if (sized && map_.map(fd, size)) {
    holes_fd_ = fd;
    data_ = map_.data();
    len_ = size;
    return true;
  }
  // A file that cannot be mapped is read whole, in pieces in parallel, when
  // it holds just what its size says; one whose size says nothing, or not
  // the truth (sysfs), is read to its end.
  if (sized) {
    copy_ = alloc_bytes(size);
    std::uint8_t probe = 0;
    if (copy_ && read_pieces(fd, copy_.get(), size, threads) == 0 &&
        ::pread(fd, &probe, 1, static_cast<off_t>(size)) == 0) {
      data_ = copy_.get();
      len_ = size;
      return true;
    }
    copy_.reset();
  }
  fd_ = ::dup(fd);
  if (fd_ < 0) return false;
  return hold_whole();
}

// Only a mapped file's holes are worth knowing: a copy in memory has been
// read whole already. The file system tells where its next data lies.
bool input_file::known_zeros(std::uint64_t from, std::uint64_t to) {
  if (holes_fd_ < 0 || data_ == nullptr || data_ != map_.data() || from >= to) return false;
  const off_t next = ::lseek(holes_fd_, static_cast<off_t>(from), SEEK_DATA);
  if (next >= 0) return static_cast<std::uint64_t>(next) >= to;
  return errno == ENXIO;  // no data from there to the end
}

bool input_file::changed() const {
  if (file_fd_ < 0) return false;
  struct stat st {};
  if (::fstat(file_fd_, &st) != 0) return true;
  const file_stamp now = stamp_of(st);
  return now.size != before_.size || now.modified != before_.modified || now.changed != before_.changed;
}

std::int64_t input_file::read(std::uint8_t* dst, std::uint64_t n) {
  if (fd_ < 0) return 0;
  const std::int64_t got = read_stream(fd_, dst, n);
  if (got < 0) error_ = errno;
  return got;
}

bool input_file::hold_whole() {
  if (fd_ < 0) return true;
  const int scratch = open_scratch("");
  if (scratch < 0) {
    // No scratch file to be had (no temporary folder, or one not writable):
    // memory is the only place left.
    if (!hold_stream(fd_, held_, len_, held_cap_)) {
      error_ = errno;
      return false;
    }
    data_ = held_;
  } else {
    // A larger pipe (where the input is one, and a smaller one) moves the
    // stream in fewer turns of its writer and this reader.
    const int pipe_len = ::fcntl(fd_, F_GETPIPE_SZ);
    if (pipe_len > 0 && static_cast<std::uint64_t>(pipe_len) < SCRATCH_PIECE)
      (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(SCRATCH_PIECE));
    std::uint64_t len = 0;
    bool ok = copy_to_scratch(fd_, scratch, len);
    if (ok && len != 0 && !map_.map(scratch, len)) {
      errno = ENOMEM;  // no room for the view in the address space
      ok = false;
    }
    if (!ok) {
      error_ = errno;
      close_keeping_errno(scratch);
      return false;
    }
    static const std::uint8_t nothing = 0;
    scratch_ = holes_fd_ = scratch;
    data_ = len != 0 ? map_.data() : &nothing;
    len_ = len;
  }
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace morvek
