// Whole-file input and output.
//
// Output never leaves a partial file behind and never destroys the file it
// replaces: bytes go to a temporary file in the target's directory, which is
// renamed over the target only once it is complete and closed. An interrupt
// during the write removes the temporary file. Targets that are not regular
// files (/dev/null, a FIFO, a terminal) cannot be replaced and are written in
// place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli.hpp"

namespace morvek {
namespace {

// The temporary file being written, for the signal handler to remove.
char pending_tmp[PATH_MAX + 64];
volatile std::sig_atomic_t pending_active = 0;

extern "C" void remove_pending_and_die(int sig) {
  if (pending_active) unlink(pending_tmp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct interrupt_guard {
  struct sigaction old_int {}, old_term {};
  interrupt_guard() {
    struct sigaction sa {};
    sa.sa_handler = remove_pending_and_die;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
  }
  ~interrupt_guard() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
};

// Pieces per writev call: the most any system accepts.
constexpr int IOV_BATCH = 1024;

bool write_fd(int fd, const byte_pieces& src) {
  std::uint64_t k = 0;     // first piece not yet written whole
  std::size_t done = 0;    // bytes of piece k already written
  iovec v[IOV_BATCH];
  for (;;) {
    int cnt = 0;
    for (std::uint64_t j = k; j < src.count && cnt < IOV_BATCH; ++j) {
      const std::span<const std::uint8_t> p = src.at(j);
      const std::size_t skip = j == k ? done : 0;
      if (p.size() > skip) v[cnt++] = {const_cast<std::uint8_t*>(p.data()) + skip, p.size() - skip};
    }
    if (cnt == 0) return true;
    // The kernel caps one call near 2 GiB and may write less still; the
    // loop below moves on by what it did write.
    ssize_t n = ::writev(fd, v, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    auto left = static_cast<std::uint64_t>(n);
    while (left > 0) {
      const std::uint64_t rest = src.at(k).size() - done;
      if (left < rest) {
        done += static_cast<std::size_t>(left);
        left = 0;
      } else {
        left -= rest;
        ++k;
        done = 0;
      }
    }
  }
}

int write_in_place(const char* path, const byte_pieces& data) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool ok = write_fd(fd, data);
  const int saved = errno;
  if (::close(fd) != 0 && ok) return -1;
  errno = saved;
  return ok ? 0 : -1;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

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

}  // namespace

byte_buf read_all(const char* path, std::uint64_t& out_len, std::int32_t threads) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return {};
  }
  std::uint64_t size;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return {};
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    // Devices report their size by seeking; pipes cannot seek and fail.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return {};
    }
    size = static_cast<std::uint64_t>(end);
  }
  byte_buf buf = alloc_bytes(size);
  if (!buf) {
    ::close(fd);
    errno = ENOMEM;
    return {};
  }
  // Only regular files are known to allow reads at any offset at once.
  const int err = read_pieces(fd, buf.get(), size, regular ? threads : 1);
  ::close(fd);
  if (err != 0) {
    errno = err;
    return {};
  }
  out_len = size;
  return buf;
}

namespace {

// Where the bytes of path really go: a symbolic link is followed to the file
// it names, even when that file does not exist yet (which realpath refuses).
bool resolve_target(const char* path, std::string& target) {
  target = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return true;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    const std::size_t slash = target.rfind('/');
    if (link[0] == '/' || slash == std::string::npos)
      target = link;
    else
      target = target.substr(0, slash + 1) + link;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

int write_all(const char* path, const std::uint8_t* data, std::uint64_t len) {
  return write_all(path, byte_pieces{1, [=](std::uint64_t) { return std::span<const std::uint8_t>(data, len); }});
}

int write_all(const char* path, const byte_pieces& data) {
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, data);
  // Replacing needs only a writable directory; opening for writing would also
  // need a writable file, and a file the user may not write stays as it is.
  if (exists && ::access(path, W_OK) != 0) return -1;

  std::string target;
  if (!resolve_target(path, target)) return -1;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  // A short fixed name, so that any name the target may have still leaves
  // room for it.
  const std::string tmp = dir + "/.morvek-XXXXXX";
  if (tmp.size() >= sizeof pending_tmp) {
    errno = ENAMETOOLONG;
    return -1;
  }

  interrupt_guard guard;
  std::memcpy(pending_tmp, tmp.c_str(), tmp.size() + 1);
  const int fd = ::mkstemp(pending_tmp);
  if (fd < 0) {
    // Report why the target itself could not be written (a missing
    // directory, no permission) rather than the temporary name.
    return -1;
  }
  pending_active = 1;
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  bool ok = ::fchmod(fd, mode) == 0 && write_fd(fd, data);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(pending_tmp, target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) ::unlink(pending_tmp);
  pending_active = 0;
  errno = saved;
  return ok ? 0 : -1;
}

double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace morvek
