// Output files, written atomically where they can be replaced.
//
// A replaced file never loses its old contents to a failed run: bytes go to
// a temporary file in the target's directory, which replaces the target
// only once it is complete. Where the file system allows it the temporary
// file has no name until then (O_TMPFILE), so no signal, not even SIGKILL,
// leaves it behind; it is then linked under a temporary name, as linkat
// cannot replace a name, and renamed over the target. A temporary name,
// whether from that link or from a file system that needs one from the
// start, is removed by the handler of every signal that would end the
// process. Targets that cannot be replaced (/dev/null, a FIFO, a terminal,
// this process's own open descriptors) are written in place.
#include "platform/output.hpp"
#include "platform/posix/positioned.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "morvek/buffer.hpp"

namespace morvek {
namespace {

// The temporary name in the target's directory while one exists, for the
// signal handler to remove. Set and cleared only with the guarded signals
// blocked, so a signal finds either no name or a name that is ours.
constexpr int GUARDED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int NGUARDED = sizeof GUARDED / sizeof GUARDED[0];
char pending_name[32];
volatile std::sig_atomic_t pending_dir = -1;
volatile std::sig_atomic_t pending_active = 0;
struct sigaction old_actions[NGUARDED];
bool guarded[NGUARDED];

extern "C" void remove_pending_and_die(int sig) {
  if (pending_active) ::unlinkat(pending_dir, pending_name, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

sigset_t guarded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : GUARDED) sigaddset(&set, sig);
  return set;
}

// Until release_interrupts, a guarded signal removes the pending name before
// it ends the process. A signal the process ignores stays ignored (nohup's
// SIGHUP, a shell's background SIGINT).
void guard_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = remove_pending_and_die;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < NGUARDED; ++i) {
    guarded[i] = ::sigaction(GUARDED[i], nullptr, &old_actions[i]) == 0 && old_actions[i].sa_handler != SIG_IGN;
    if (guarded[i]) ::sigaction(GUARDED[i], &sa, nullptr);
  }
}

void release_interrupts() {
  pending_active = 0;
  for (int i = 0; i < NGUARDED; ++i)
    if (guarded[i]) ::sigaction(GUARDED[i], &old_actions[i], nullptr);
}

// A fresh name of the form .morvek-XXXXXX; short, so that any name the
// target may have still leaves room for it.
void temporary_name(char (&name)[32]) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    r = static_cast<std::uint64_t>(t.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::getpid());
  }
  std::memcpy(name, ".morvek-", 8);
  for (int i = 0; i < 6; ++i, r /= 62) name[8 + i] = digits[r % 62];
  name[14] = '\0';
}

// Gives the file a temporary name in dir through make(dir, name), which
// returns 0 or an errno (EEXIST: try another name), and registers that name
// for the signal handler before any guarded signal can be delivered. 0 or
// the errno.
template <typename Make>
int make_pending(int dir, Make make) {
  const sigset_t set = guarded_set();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  guard_interrupts();
  int err = EEXIST;
  for (int tries = 0; tries < 100 && err == EEXIST; ++tries) {
    temporary_name(pending_name);
    err = make(dir, pending_name);
  }
  if (err == 0) {
    pending_dir = dir;
    pending_active = 1;
  } else {
    release_interrupts();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Ends the pending name's guard, removing the name first when asked to (a
// renamed file's name is no longer ours).
void end_pending(bool remove) {
  const sigset_t set = guarded_set();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  if (remove && pending_active) ::unlinkat(pending_dir, pending_name, 0);
  release_interrupts();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Flushes a file written in place; files that cannot be flushed (a pipe, a
// terminal) hold nothing to flush.
bool flush_in_place(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// A directory's entries flushed; a directory opened only as a path is opened
// again for reading.
bool flush_directory(int dir) {
  if (::fsync(dir) == 0) return true;
  if (errno != EBADF) return false;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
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

// path as its directory and the name in it; "a/" names "a/.".
void split_path(const std::string& path, std::string& dir, std::string& name) {
  const std::size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name.push_back('.');
}

// A directory, open for the *at calls and, where it may be read, for fsync.
// name must not be a link: the caller has looked at it, and O_NOFOLLOW keeps
// a link swapped in since from being followed unchecked.
int open_directory(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The rule of the kernel's fs.protected_symlinks and fs.protected_fifos,
// applied whatever those settings are: in a sticky world-writable directory,
// a link is followed and a FIFO opened only when it belongs to the user or to
// the directory's owner. What another user planted there would otherwise
// steer the output into a file of their choosing, or hand it to their reader.
bool may_use(int dir, const struct stat& entry) {
  struct stat d {};
  if (::fstat(dir, &d) != 0) return false;
  if ((d.st_mode & S_ISVTX) == 0 || (d.st_mode & S_IWOTH) == 0) return true;
  return entry.st_uid == ::geteuid() || entry.st_uid == d.st_uid;
}

// The directory path names, reached from at one component at a time, so
// that every link on the way, not only the last name's, passes may_use.
// links counts the links still allowed to be followed (the kernel's limit
// of 40). -1 with errno set, else the directory.
int walk_directory(int at, const std::string& path, int& links) {
  int dir = ::openat(at, path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t pos = 0;
  while (dir >= 0 && pos < path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    struct stat st {};
    int next = -1;
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // errno is fstatat's
    } else if (!S_ISLNK(st.st_mode)) {
      next = open_directory(dir, part.c_str());
    } else if (!may_use(dir, st)) {
      errno = EACCES;
    } else if (--links < 0) {
      errno = ELOOP;
    } else {
      char link[PATH_MAX];
      const ssize_t n = ::readlinkat(dir, part.c_str(), link, sizeof link - 1);
      if (n >= 0) {
        link[n] = '\0';
        next = walk_directory(dir, link, links);
      }
    }
    const int err = errno;
    ::close(dir);
    dir = next;
    errno = err;
  }
  return dir;
}

// Where the bytes of path really go, as an open directory and a name in it
// that is not a symbolic link. Links are followed one by one from the
// directory that holds them, so what is replaced is what the lookup found,
// even when the file does not exist yet (which realpath refuses). exists
// tells whether the name is there, with its status in st; any failure to
// tell is an error. The directory's path goes to dir_path, for spools. -1
// with errno set, else the directory.
int resolve_target(const char* path, std::string& dir_path, std::string& name, bool& exists, struct stat& st) {
  split_path(path, dir_path, name);
  int links = 40;
  int dir = walk_directory(AT_FDCWD, dir_path, links);
  if (dir < 0) return -1;
  int err = ELOOP;
  while (links-- > 0) {
    exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno == ENOENT) return dir;
    if (exists && !S_ISLNK(st.st_mode)) return dir;
    if (!exists || !may_use(dir, st)) {
      err = exists ? EACCES : errno;
      break;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, name.c_str(), link, sizeof link - 1);
    if (n < 0) {
      err = errno;
      break;
    }
    link[n] = '\0';
    std::string link_dir;
    split_path(link, link_dir, name);
    if (std::strchr(link, '/') == nullptr) continue;  // a name in the same directory
    dir_path = link[0] == '/' ? link_dir : dir_path + "/" + link_dir;
    const int next = walk_directory(dir, link_dir, links);
    err = errno;
    ::close(dir);
    dir = next;
    if (dir < 0) {
      errno = err;
      return -1;
    }
  }
  ::close(dir);
  errno = err;
  return -1;
}

// The buffer of a copy the kernel cannot make.
constexpr std::size_t COPY_STEP = 1u << 20;

// Copies len bytes of in_fd, from its start, to out_fd at its position: in
// the kernel where it can, else through a buffer.
bool copy_fd(int in_fd, int out_fd, std::uint64_t len, bool regular_out, std::uint64_t from = 0) {
  auto in_pos = static_cast<off_t>(from);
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
  if (len == 0) return true;
  const byte_buf buf = alloc_bytes(COPY_STEP);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  while (len > 0) {
    const std::size_t step = len < COPY_STEP ? static_cast<std::size_t>(len) : COPY_STEP;
    const ssize_t n = ::pread(in_fd, buf.get(), step, in_pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    const piece p{buf.get(), static_cast<std::size_t>(n)};
    if (!write_fd(out_fd, {&p, 1})) return false;
    in_pos += n;
    len -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// The block a hole must cover on fd's file system; 0 when it cannot be told.
std::uint64_t hole_block_of(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_blksize);
  return size <= 4096 ? 4096 : (size + 63) / 64 * 64;
}

}  // namespace

namespace {

enum class copied { all, read_failed, write_failed };

// len bytes of fd from pos, appended to out through memory a step at a
// time; a failed read leaves errno set, a failed write leaves its error to
// out.
copied copy_through(int fd, std::uint64_t pos, std::uint64_t len, byte_sink& out) {
  const byte_buf buf = alloc_bytes(len < COPY_STEP ? len : COPY_STEP);
  if (!buf) {
    errno = ENOMEM;
    return copied::read_failed;
  }
  while (len > 0) {
    const std::size_t step = len < COPY_STEP ? static_cast<std::size_t>(len) : COPY_STEP;
    if (!pread_all(fd, buf.get(), step, pos)) return copied::read_failed;
    const piece p{buf.get(), step};
    if (!out.write({&p, 1})) return copied::write_failed;
    pos += step;
    len -= step;
  }
  return copied::all;
}

}  // namespace

bool pread_all(int fd, std::uint8_t* p, std::uint64_t n, std::uint64_t pos) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n < (1u << 30) ? n : (1u << 30), static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    p += got;
    pos += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
  return true;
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

output_file::~output_file() { discard(); }

bool names_stdout(const char* path) { return named_descriptor(path) == 1; }

bool output_file::open(const char* path, const output_options& opts) {
  const int named = named_descriptor(path);
  if (named >= 0) {
    struct stat st {};
    if (::fstat(named, &st) == 0)
      target_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
    kind_ = kind::descriptor;
    fd_ = named;
    to_stdout_ = named == 1;
    sync_ = opts.sync;
    if (opts.sparse != holes::files_and_stdout) return true;
    // Holes in a file someone else opened only when asked, below its end
    // never, and not where every write goes to the end anyway.
    const int flags = ::fcntl(named, F_GETFL);
    const off_t at = ::lseek(named, 0, SEEK_CUR);
    struct stat fs {};
    if (flags >= 0 && (flags & O_APPEND) == 0 && at >= 0 && (hole_block_ = hole_block_of(named, fs)) != 0 &&
        S_ISREG(fs.st_mode)) {
      pos_ = static_cast<std::uint64_t>(at);
      hole_floor_ = static_cast<std::uint64_t>(fs.st_size);
      block_clean_ = pos_ % hole_block_ == 0;
    } else {
      hole_block_ = 0;
    }
    return true;
  }
  bool exists = false;
  struct stat st {};
  dir_fd_ = resolve_target(path, dir_, name_, exists, st);
  if (dir_fd_ < 0) return false;
  if (exists) target_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  if (exists && S_ISFIFO(st.st_mode) && !may_use(dir_fd_, st)) {
    errno = EACCES;
    return close_dir();
  }
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return close_dir();
    kind_ = kind::in_place;
    sync_ = opts.sync;
    dir_.clear();  // no file is made there
    return true;
  }
  // Replacing needs only a writable directory; opening for writing would also
  // need a writable file, and a file the user may not write stays as it is.
  if (exists && ::faccessat(dir_fd_, name_.c_str(), W_OK, 0) != 0) return close_dir();
  // Unnamed until complete where the file system allows it, so that not even
  // SIGKILL leaves a trace; else named from the start, and removed by the
  // handler of the signals that can be caught.
  fd_ = opts.named_temporary ? -1 : ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 && (opts.named_temporary || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const int err = make_pending(dir_fd_, [this](int dir, const char* tmp) {
      fd_ = ::openat(dir, tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd_ >= 0 ? 0 : errno;
    });
    errno = err;
  }
  // Report why the target itself could not be written (a full disk, no
  // permission) rather than the temporary name.
  if (fd_ < 0) return close_dir();
  kind_ = kind::replace;
  sync_ = opts.sync;
  struct stat fs {};
  if (opts.sparse != holes::never) hole_block_ = hole_block_of(fd_, fs);
  // The permission bits of a file of one's own carry over; a file someone
  // else owns says nothing of what the new one should allow, and the
  // set-user-ID and set-group-ID bits never carry over.
  const mode_t mode = exists && st.st_uid == ::geteuid() ? (st.st_mode & 0777) : (0666 & ~current_umask());
  if (::fchmod(fd_, mode) != 0) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  return true;
}

bool output_file::is_terminal() const {
  return (kind_ == kind::descriptor || kind_ == kind::in_place) && ::isatty(fd_) == 1;
}

bool output_file::close_dir() {
  const int saved = errno;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  errno = saved;
  return false;
}

bool output_file::write(std::span<const piece> pieces) {
  if (error_ != 0 || kind_ == kind::none) return false;
  if (hole_block_ != 0) return write_sparse(pieces) || fail();
  return write_fd(fd_, pieces) || fail();
}

bool output_file::seek(std::uint64_t pos) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  pos_ = pos;
  block_clean_ = false;  // the bytes before may have been put there
  return ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) >= 0 || fail();
}

bool output_file::put_at(const std::uint8_t* p, std::uint64_t n, std::uint64_t pos) {
  return pwrite_all(fd_, p, n, pos);
}

// A file that ends in a hole gets its length; a descriptor's offset is left
// where the writes would have left it.
bool output_file::end_sparse() {
  if (hole_block_ == 0) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) < pos_ && ::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) return false;
  return kind_ != kind::descriptor || ::lseek(fd_, static_cast<off_t>(pos_), SEEK_SET) >= 0;
}

bool output_file::write_at(std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || kind_ != kind::replace) return false;
  return pwrite_all(fd_, bytes.data(), bytes.size(), pos) || fail();
}

bool output_file::append_from(int fd, std::uint64_t len, std::uint64_t from_pos) {
  if (error_ != 0 || kind_ == kind::none) return false;
  // Through memory where zeros are to be stepped over, as in any append.
  if (hole_block_ != 0) return copy_through(fd, from_pos, len, *this) == copied::all || fail();
  return copy_fd(fd, fd_, len, kind_ == kind::replace, from_pos) || fail();
}

bool output_file::can_put_at() const { return kind_ == kind::replace && error_ == 0; }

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
    const bool closed = kind_ == kind::descriptor || ::close(fd_) == 0;  // a named descriptor is not ours
    if (!flushed) errno = saved;
    fd_ = -1;
    kind_ = kind::none;
    close_dir();
    return flushed && closed;
  }
  const bool ok = finish_replace();
  const int saved = errno;
  if (!ok) discard();
  errno = saved;
  return ok;
}

void output_file::carry_from(const file_stamp& from) {
  carrying_ = true;
  carry_ = from;
}

// The temporary file's data, then its name, then the directory: a flushed
// file is whole before any name leads to it, and the rename is durable
// before success is reported.
bool output_file::finish_replace() {
  if (carrying_) {
    const timespec times[2] = {{static_cast<time_t>(carry_.accessed.s), static_cast<long>(carry_.accessed.ns)},
                               {static_cast<time_t>(carry_.modified.s), static_cast<long>(carry_.modified.ns)}};
    if (::fchmod(fd_, static_cast<mode_t>(carry_.mode)) != 0 || ::futimens(fd_, times) != 0) return false;
  }
  if (sync_ && ::fsync(fd_) != 0) return false;
  if (!pending_active) {
    // An unnamed file gets its temporary name here. linkat cannot replace a
    // name, so the rename below does.
    const int err = make_pending(dir_fd_, [this](int dir, const char* tmp) {
      char self[40];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
      if (::linkat(AT_FDCWD, self, dir, tmp, AT_SYMLINK_FOLLOW) == 0) return 0;
      if (errno != ENOENT) return errno;
      // No /proc: linking by the descriptor itself needs privilege.
      return ::linkat(fd_, "", dir, tmp, AT_EMPTY_PATH) == 0 ? 0 : errno;
    });
    if (err != 0) {
      errno = err;
      return false;
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return false;
  if (::renameat(dir_fd_, pending_name, dir_fd_, name_.c_str()) != 0) return false;
  end_pending(false);
  kind_ = kind::none;
  const bool flushed = !sync_ || flush_directory(dir_fd_);
  close_dir();
  return flushed;
}

void output_file::discard() {
  if (kind_ == kind::none) return;
  if (kind_ != kind::descriptor && fd_ >= 0) ::close(fd_);
  if (kind_ == kind::replace) end_pending(true);
  kind_ = kind::none;
  fd_ = -1;
  close_dir();
}

scratch_file::~scratch_file() {
  for (std::uint32_t lane = 0; lane < maps_.size(); ++lane) unmap(lane);
  for (const native_file f : lanes_) ::close(f);
}

std::uint8_t* scratch_file::map(std::uint32_t lane, std::uint64_t len) {
  if (error_ != 0 || lane >= lanes_.size() || len == 0) return nullptr;
  unmap(lane);
  // A fresh length: what the lane held before reads as zeros, and costs
  // nothing.
  if (::ftruncate(lanes_[lane], 0) != 0 || ::ftruncate(lanes_[lane], static_cast<off_t>(len)) != 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, lanes_[lane], 0);
  if (p == MAP_FAILED) return nullptr;
  maps_[lane] = {static_cast<std::uint8_t*>(p), len};
  return maps_[lane].at;
}

void scratch_file::unmap(std::uint32_t lane) {
  if (lane >= maps_.size() || maps_[lane].at == nullptr) return;
  ::munmap(maps_[lane].at, maps_[lane].len);
  maps_[lane] = {};
}

bool scratch_file::put(std::uint32_t lane, std::uint64_t pos, piece bytes) {
  if (error_ != 0 || lane >= lanes_.size()) return false;
  const native_file fd_ = lanes_[lane];
  return pwrite_all(fd_, bytes.data(), bytes.size(), pos) || fail();
}

bool scratch_file::hand_on(std::uint32_t lane, std::uint64_t pos, std::uint64_t len, byte_sink& out) {
  if (error_ != 0 || lane >= lanes_.size()) return false;
  const native_file fd_ = lanes_[lane];
  if (auto* file = dynamic_cast<output_file*>(&out)) return file->append_from(fd_, len, pos);
  const copied c = copy_through(fd_, pos, len, out);
  return c == copied::all || (c == copied::read_failed && fail());
}

void scratch_file::forget(std::uint32_t lane, std::uint64_t pos, std::uint64_t len) {
  // Its pages go before the kernel would write them to the disk.
  if (lane < lanes_.size() && len != 0)
    (void)::fallocate(lanes_[lane], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos),
                      static_cast<off_t>(len));
}

spool_file::~spool_file() {
  if (fd_ >= 0) ::close(fd_);
}

native_file open_scratch(const std::string& dir) {
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: the name lives from mkostemp to
  // unlink with the guarded signals held back, so that none can end the
  // process in between.
  std::string name = where + "/.morvek-spool-XXXXXX";
  const sigset_t set = guarded_set();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  const int saved = errno;
  if (named >= 0) ::unlink(name.c_str());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return named;
}

bool spool_file::open(const std::string& dir) {
  fd_ = open_scratch(dir);
  return fd_ >= 0;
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

}  // namespace morvek
