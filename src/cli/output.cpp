// Output files, written atomically where they can be replaced.
//
// A replaced file never loses its old contents to a failed run: bytes go to
// a temporary file in the target's directory, which is renamed over the
// target only once it is complete and closed. An interrupt during the write
// removes the temporary file. Targets that cannot be replaced (/dev/null, a
// FIFO, a terminal, this process's own open descriptors) are written in
// place.
#include "cli/output.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvek {
namespace {

// The temporary file being written, for the signal handler to remove.
char pending_tmp[PATH_MAX + 64];
volatile std::sig_atomic_t pending_active = 0;
struct sigaction old_int {}, old_term {};

extern "C" void remove_pending_and_die(int sig) {
  if (pending_active) unlink(pending_tmp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void guard_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = remove_pending_and_die;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
}

void release_interrupts() {
  pending_active = 0;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

// Pieces per writev call: the most any system accepts.
constexpr int IOV_BATCH = 1024;

// Writes every piece in order, going on after short writes in mid-piece.
bool write_fd(int fd, std::span<const piece> src) {
  std::size_t k = 0;     // first piece not yet written whole
  std::size_t done = 0;  // bytes of piece k already written
  iovec v[IOV_BATCH];
  for (;;) {
    int cnt = 0;
    for (std::size_t j = k; j < src.size() && cnt < IOV_BATCH; ++j) {
      const std::size_t skip = j == k ? done : 0;
      if (src[j].size() > skip) v[cnt++] = {const_cast<std::uint8_t*>(src[j].data()) + skip, src[j].size() - skip};
    }
    if (cnt == 0) return true;
    // The kernel caps one call near 2 GiB and may write less still; the
    // loop below moves on by what it did write.
    const ssize_t n = ::writev(fd, v, cnt);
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
      const std::uint64_t rest = src[k].size() - done;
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

bool pwrite_all(int fd, const std::uint8_t* p, std::uint64_t n, std::uint64_t pos) {
  while (n > 0) {
    const std::size_t step = n < (1u << 30) ? static_cast<std::size_t>(n) : (1u << 30);
    const ssize_t w = ::pwrite(fd, p, step, static_cast<off_t>(pos));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::uint64_t>(w);
    pos += static_cast<std::uint64_t>(w);
  }
  return true;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The descriptor a path names, when it names one of ours that is open:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N.
int named_descriptor(const char* path) {
  int fd = -1;
  if (std::strcmp(path, "/dev/stdin") == 0) {
    fd = 0;
  } else if (std::strcmp(path, "/dev/stdout") == 0) {
    fd = 1;
  } else if (std::strcmp(path, "/dev/stderr") == 0) {
    fd = 2;
  } else {
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      const std::size_t n = std::strlen(prefix);
      if (std::strncmp(path, prefix, n) != 0) continue;
      const char* digits = path + n;
      if (*digits == '\0' || std::strlen(digits) > 9) return -1;
      for (const char* c = digits; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return -1;
      fd = std::atoi(digits);
    }
  }
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return -1;
  return fd;
}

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

// Copies len bytes of in_fd, from its start, to out_fd at its position: in
// the kernel where it can, else through a buffer.
bool copy_fd(int in_fd, int out_fd, std::uint64_t len, bool regular_out) {
  off_t in_pos = 0;
  while (len > 0) {
    const std::size_t step = len < (1u << 30) ? static_cast<std::size_t>(len) : (1u << 30);
    const ssize_t n = regular_out ? ::copy_file_range(in_fd, &in_pos, out_fd, nullptr, step, 0)
                                  : ::sendfile(out_fd, in_fd, &in_pos, step);
    if (n > 0) {
      len -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return false;
  }
  std::vector<std::uint8_t> buf;
  if (len > 0) {
    try {
      buf.resize(1u << 20);
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
  }
  while (len > 0) {
    const std::size_t step = len < buf.size() ? static_cast<std::size_t>(len) : buf.size();
    const ssize_t n = ::pread(in_fd, buf.data(), step, in_pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    const piece p{buf.data(), static_cast<std::size_t>(n)};
    if (!write_fd(out_fd, {&p, 1})) return false;
    in_pos += n;
    len -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

output_file::~output_file() { discard(); }

bool output_file::open(const char* path) {
  const int named = named_descriptor(path);
  if (named >= 0) {
    kind_ = kind::descriptor;
    fd_ = named;
    to_stdout_ = named == 1;
    return true;
  }
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return false;
    kind_ = kind::in_place;
    return true;
  }
  // Replacing needs only a writable directory; opening for writing would also
  // need a writable file, and a file the user may not write stays as it is.
  if (exists && ::access(path, W_OK) != 0) return false;
  if (!resolve_target(path, target_)) return false;
  const std::size_t slash = target_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
  // A short fixed name, so that any name the target may have still leaves
  // room for it.
  const std::string tmp = dir_ + "/.morvek-XXXXXX";
  if (tmp.size() >= sizeof pending_tmp) {
    errno = ENAMETOOLONG;
    return false;
  }
  guard_interrupts();
  std::memcpy(pending_tmp, tmp.c_str(), tmp.size() + 1);
  fd_ = ::mkstemp(pending_tmp);
  if (fd_ < 0) {
    // Report why the target itself could not be written (a missing
    // directory, no permission) rather than the temporary name.
    const int saved = errno;
    release_interrupts();
    errno = saved;
    return false;
  }
  pending_active = 1;
  kind_ = kind::replace;
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd_, mode) != 0) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  return true;
}

bool output_file::fail() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

bool output_file::write(std::span<const piece> pieces) {
  if (error_ != 0 || kind_ == kind::none) return false;
  return write_fd(fd_, pieces) || fail();
}

bool output_file::seek(std::uint64_t pos) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  return ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) >= 0 || fail();
}

bool output_file::write_at(std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  return pwrite_all(fd_, bytes.data(), bytes.size(), pos) || fail();
}

bool output_file::append_from(int fd, std::uint64_t len) {
  if (error_ != 0 || kind_ == kind::none) return false;
  return copy_fd(fd, fd_, len, kind_ == kind::replace) || fail();
}

bool output_file::commit() {
  if (kind_ == kind::none) return false;
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  if (kind_ == kind::descriptor) {
    kind_ = kind::none;  // not ours to close
    return true;
  }
  const bool replace = kind_ == kind::replace;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = errno;
    if (replace) {
      ::unlink(pending_tmp);
      release_interrupts();
    }
    kind_ = kind::none;
    errno = error_;
    return false;
  }
  kind_ = kind::none;
  if (!replace) return true;
  const bool ok = ::rename(pending_tmp, target_.c_str()) == 0;
  const int saved = errno;
  if (!ok) ::unlink(pending_tmp);
  release_interrupts();
  errno = saved;
  return ok;
}

void output_file::discard() {
  if (kind_ == kind::none) return;
  if (kind_ != kind::descriptor) ::close(fd_);
  if (kind_ == kind::replace) {
    ::unlink(pending_tmp);
    release_interrupts();
  }
  kind_ = kind::none;
  fd_ = -1;
}

spool_file::~spool_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool spool_file::open(const std::string& dir) {
  const std::string where = dir.empty() ? std::string(P_tmpdir) : dir;
  // Unnamed from the start where the file system allows it; else named for
  // the moment between creating and unlinking it.
  fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  std::string name = where + "/.morvek-spool-XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  ::unlink(name.c_str());
  return true;
}

bool spool_file::write(std::span<const piece> pieces) {
  if (error_ != 0 || fd_ < 0) return false;
  if (!write_fd(fd_, pieces)) {
    error_ = errno;
    return false;
  }
  for (const piece& p : pieces) len_ += p.size();
  return true;
}

bool spool_file::copy_to(output_file& out) { return out.append_from(fd_, len_); }

int write_all(const char* path, std::span<const piece> pieces) {
  output_file out;
  if (!out.open(path)) return -1;
  if (!out.write(pieces)) {
    errno = out.error();
    return -1;
  }
  return out.commit() ? 0 : -1;
}

int write_all(const char* path, const std::uint8_t* data, std::uint64_t len) {
  const piece p{data, static_cast<std::size_t>(len)};
  return write_all(path, {&p, 1});
}

}  // namespace morvek
