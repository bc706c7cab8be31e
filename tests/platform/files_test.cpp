// Whole-file I/O, in process.
//
// write_all is checked for what a user of `create` and `extract` relies on:
// the target is replaced whole or not at all, keeps its permission bits and
// its symbolic link, special files are written in place, and no temporary
// file is ever left next to the target.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/input.hpp"
#include "platform/output.hpp"
#include "support/data.hpp"
#include "support/files.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::temp_dir;
using names = std::set<std::string>;

using test::listing;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

int write_bytes(const std::string& path, const bytes& b) { return write_all(path.c_str(), b.data(), b.size()); }

// ---------------------------------------------------------------------------
// read_all

TEST(ReadAll, returns_the_whole_file) {
  temp_dir d;
  const std::uint32_t seed = 7;
  const bytes b = test::random_bytes(100000, seed);
  test::write_file(d / "f", b);
  std::uint64_t len = 1;
  const byte_buf got = read_all((d / "f").c_str(), len);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(len, b.size());
  EXPECT_EQ(std::memcmp(got.get(), b.data(), b.size()), 0) << "seed " << seed;
}

// Large files are read in pieces by several threads: every byte must land at
// its own offset whatever the piece count, including pieces left empty by
// rounding and sizes just below and above where pieces start.
TEST(ReadAll, reads_large_files_in_pieces_exactly) {
  temp_dir d;
  const std::uint32_t seed = 8;
  const std::uint64_t mib = 1u << 20;
  const bytes b = test::random_bytes(48 * mib + 1, seed);
  for (const std::uint64_t size : {16 * mib - 1, 16 * mib, 18 * mib + 1, 48 * mib + 1}) {
    test::write_file(d / "f", bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size)));
    for (const std::int32_t threads : {1, 2, 3, 15, 64}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " threads " << threads << " seed " << seed);
      std::uint64_t len = 0;
      const byte_buf got = read_all((d / "f").c_str(), len, threads);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(len, size);
      EXPECT_EQ(std::memcmp(got.get(), b.data(), size), 0);
    }
  }
}

TEST(ReadAll, empty_file_and_empty_device_give_a_buffer_of_length_0) {
  temp_dir d;
  test::write_file(d / "empty", {});
  for (const std::string& path : {d / "empty", std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    std::uint64_t len = 99;
    const byte_buf got = read_all(path.c_str(), len);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(len, 0u);
  }
}

TEST(ReadAll, failures_leave_errno_for_perror) {
  temp_dir d;
  const struct {
    std::string path;
    int err;
  } cases[] = {{d.path(), EISDIR}, {d / "missing", ENOENT}, {d / "missing/deeper", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint64_t len = 0;
    errno = 0;
    EXPECT_EQ(read_all(c.path.c_str(), len), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

// ---------------------------------------------------------------------------
// input_file

std::span<const std::uint8_t> bytes_of(const input_file& in) { return {in.data(), in.size()}; }

TEST(InputFile, gives_the_file_and_the_errors_of_read_all) {
  temp_dir d;
  const bytes b = test::random_bytes(300001, 4);
  test::write_file(d / "f", b);
  test::write_file(d / "empty", {});
  {
    input_file in;
    ASSERT_TRUE(in.open((d / "f").c_str(), 2));
    ASSERT_FALSE(in.is_stream());
    EXPECT_TRUE(bytes(bytes_of(in).begin(), bytes_of(in).end()) == b);
    EXPECT_FALSE(in.truncated());
  }
  input_file empty;
  ASSERT_TRUE(empty.open((d / "empty").c_str(), 2));
  ASSERT_FALSE(empty.is_stream());
  EXPECT_EQ(empty.size(), 0u);
  for (const auto& [path, err] : {std::pair{d.path(), EISDIR}, std::pair{d / "missing", ENOENT}}) {
    SCOPED_TRACE(path);
    input_file in;
    errno = 0;
    EXPECT_FALSE(in.open(path.c_str(), 2));
    EXPECT_EQ(errno, err);
  }
}

// A file whose size reads as 0 while it holds bytes (/proc) is read to its
// end by both readers, and held in place rather than as a stream.
TEST(InputFile, reads_a_file_whose_size_reads_0_to_its_end) {
  const std::string prefix = "Name:\t";
  input_file in;
  ASSERT_TRUE(in.open("/proc/self/status", 2));
  EXPECT_FALSE(in.is_stream());
  ASSERT_GT(in.size(), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), prefix.size()), prefix);
  EXPECT_FALSE(in.changed());
  std::uint64_t len = 0;
  const byte_buf all = read_all("/proc/self/status", len);
  ASSERT_NE(all, nullptr);
  ASSERT_GT(len, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.get()), prefix.size()), prefix);
}

// Another process may cut the archive short while it is mapped: the process
// must go on, read zeros where the bytes went, and know what happened.
TEST(InputFile, survives_the_file_shrinking_under_it) {
  temp_dir d;
  const std::string f = d / "f";
  const bytes b = test::random_bytes(5 * 4096 + 123, 5);
  test::write_file(f, b);
  input_file in;
  ASSERT_TRUE(in.open(f.c_str(), 1));
  const std::size_t keep = 4096 + 10;
  ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(keep)), 0);
  const std::span<const std::uint8_t> got = bytes_of(in);
  ASSERT_EQ(got.size(), b.size());
  EXPECT_EQ(std::memcmp(got.data(), b.data(), keep), 0);
  std::size_t nonzero = 0;
  for (std::size_t i = keep; i < got.size(); ++i) nonzero += got[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_TRUE(in.truncated());
}

// The handler repairs only the pages of mapped inputs: any other bus error
// still ends the process as it would have.
TEST(InputFile, other_bus_errors_still_end_the_process) {
  temp_dir d;
  const std::string f = d / "f", g = d / "g";
  test::write_file(f, test::random_bytes(3 * 4096, 6));
  test::write_file(g, test::random_bytes(3 * 4096, 7));
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent by kill" : "fault in a mapping of its own");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      input_file in;
      if (!in.open(f.c_str(), 1)) _exit(3);
      if (sent) {
        kill(getpid(), SIGBUS);
      } else {
        const int fd = open(g.c_str(), O_RDONLY);
        const auto* p =
            static_cast<const volatile std::uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE, fd, 0));
        if (ftruncate(open(g.c_str(), O_WRONLY), 0) != 0) _exit(4);
        (void)p[2 * 4096];
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A sanitizer's own handler reports the error and then exits or aborts.
    if (WIFEXITED(status)) {
      EXPECT_NE(WEXITSTATUS(status), 0) << "the process went on";
      EXPECT_NE(WEXITSTATUS(status), 3) << "could not load the archive";
      EXPECT_NE(WEXITSTATUS(status), 4) << "could not truncate";
    } else {
      EXPECT_TRUE(WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT) << "signal " << WTERMSIG(status);
    }
  }
}

// ---------------------------------------------------------------------------
// write_all

TEST(WriteAll, replaces_a_file_whole_keeping_its_mode) {
  temp_dir d;
  const std::string t = d / "t";
  const bytes old = test::str("the old contents, longer than nothing");
  test::write_file(t, old);
  ASSERT_EQ(chmod(t.c_str(), 0640), 0);
  const int old_fd = open(t.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  const bytes fresh = test::random_bytes(5000, 11);
  ASSERT_EQ(write_bytes(t, fresh), 0);
  EXPECT_EQ(test::read_file(t), fresh);
  EXPECT_EQ(mode_of(t), 0640u);
  // A reader of the old file sees all of it: the file was swapped, not
  // truncated and rewritten under the reader.
  char buf[100] = {};
  EXPECT_EQ(read(old_fd, buf, sizeof buf), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(bytes(buf, buf + old.size()), old);
  close(old_fd);
  EXPECT_EQ(listing(d.path()), (names{"t"}));

  ASSERT_EQ(write_bytes(t, {}), 0);
  EXPECT_EQ(test::read_file(t), bytes{});
  EXPECT_EQ(mode_of(t), 0640u);
  EXPECT_EQ(listing(d.path()), (names{"t"}));
}

TEST(WriteAll, new_file_gets_the_umask_mode) {
  temp_dir d;
  const mode_t saved = umask(027);
  const int rc = write_bytes(d / "n", test::str("abc"));
  umask(saved);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(test::slurp(d / "n"), "abc");
  EXPECT_EQ(mode_of(d / "n"), 0640u);
  EXPECT_EQ(listing(d.path()), (names{"n"}));
}

// Names up to the file system's limit are valid targets.
TEST(WriteAll, accepts_the_longest_file_names) {
  temp_dir d;
  for (const std::size_t n : {200, 250, 255}) {
    SCOPED_TRACE(n);
    const std::string name(n, 'a');
    EXPECT_EQ(write_bytes(d / name, test::str("x")), 0) << std::strerror(errno);
    EXPECT_EQ(test::slurp(d / name), "x");
    std::remove((d / name).c_str());
    EXPECT_EQ(listing(d.path()), names{});
  }
}

TEST(WriteAll, missing_directory_fails_and_creates_nothing) {
  temp_dir d;
  errno = 0;
  EXPECT_EQ(write_bytes(d / "nodir/t", test::str("abc")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(listing(d.path()), names{});
}

// A write that fails halfway (here: the file size limit) keeps the old file
// and removes the partial one.
TEST(WriteAll, failed_write_keeps_the_old_file) {
  temp_dir d;
  const std::string t = d / "t";
  test::write_file(t, test::str("old"));
  ASSERT_EQ(chmod(t.c_str(), 0640), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bytes big = test::random_bytes(20000, 3);
  errno = 0;
  const int rc = write_bytes(t, big);
  const int err = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(test::slurp(t), "old");
  EXPECT_EQ(mode_of(t), 0640u);
  EXPECT_EQ(listing(d.path()), (names{"t"}));
}

// create hands write_all its archive as pieces: thousands of them, some
// empty, beyond what one gathered write takes.
TEST(WriteAll, writes_pieces_in_order) {
  temp_dir d;
  const std::uint32_t seed = 12;
  const bytes src = test::random_bytes(400000, seed);
  std::vector<piece> pieces;
  bytes want;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < 2500; ++k) {
    const std::size_t len = k == 1200 ? 300000 : k * 7 % 13;
    pieces.emplace_back(src.data() + pos, len);
    want.insert(want.end(), src.begin() + static_cast<std::ptrdiff_t>(pos),
                src.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  const std::string t = d / "t";
  ASSERT_EQ(write_all(t.c_str(), pieces), 0);
  EXPECT_TRUE(test::read_file(t) == want) << "seed " << seed;
  EXPECT_EQ(listing(d.path()), (names{"t"}));
}

TEST(WriteAll, read_only_file_is_refused) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  temp_dir d;
  const std::string t = d / "t";
  test::write_file(t, test::str("old"));
  ASSERT_EQ(chmod(t.c_str(), 0444), 0);
  errno = 0;
  EXPECT_EQ(write_bytes(t, test::str("new")), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(test::slurp(t), "old");
  EXPECT_EQ(listing(d.path()), (names{"t"}));
}

// As root a regressed write_all would rename a file over the system's
// /dev/null, so root writes to a private null device in its own directory.
TEST(WriteAll, null_device_is_written_in_place) {
  temp_dir d;
  std::string dev = "/dev/null";
  if (geteuid() == 0) {
    dev = d / "null";
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a null device";
  }
  ASSERT_EQ(write_bytes(dev, test::str("discard me")), 0);
  struct stat st {};
  ASSERT_EQ(lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << dev << " was replaced";
  if (geteuid() == 0) {
    EXPECT_EQ(listing(d.path()), (names{"null"}));
  }
}

TEST(WriteAll, fifo_is_written_in_place) {
  temp_dir d;
  const std::string f = d / "f";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  // A reader must exist first, or opening the FIFO for writing blocks.
  const int reader = open(f.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(write_bytes(f, test::str("through the pipe")), 0);
  char buf[64] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 16);
  EXPECT_STREQ(buf, "through the pipe");
  close(reader);
  struct stat st {};
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listing(d.path()), (names{"f"}));
}

TEST(WriteAll, symlink_stays_and_its_target_gets_the_bytes) {
  temp_dir d;
  ASSERT_EQ(mkdir((d / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "b").c_str(), 0755), 0);
  const std::string target = d / "b/t", link = d / "a/l";
  test::write_file(target, test::str("old"));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink("../b/t", link.c_str()), 0);

  const bytes fresh = test::random_bytes(3000, 5);
  ASSERT_EQ(write_bytes(link, fresh), 0);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  char buf[64] = {};
  EXPECT_EQ(readlink(link.c_str(), buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "../b/t");
  EXPECT_EQ(test::read_file(target), fresh);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(listing(d / "a"), (names{"l"}));
  EXPECT_EQ(listing(d / "b"), (names{"t"}));
}

// Opening a dangling link for writing creates the file it names.
TEST(WriteAll, dangling_symlink_gets_its_target_created) {
  temp_dir d;
  const std::string link = d / "l";
  ASSERT_EQ(symlink("t", link.c_str()), 0);
  ASSERT_EQ(write_bytes(link, test::str("made")), 0);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(test::slurp(d / "t"), "made");
  EXPECT_EQ(listing(d.path()), (names{"l", "t"}));
}

// The mode of an old file carries over only as far as it is the user's to
// give: its 0777 bits when the user owns it, the umask's default when
// someone else does (here a file another user planted in a sticky
// world-writable directory, set-user-ID and writable by all), and never the
// set-user-ID, set-group-ID or sticky bits.
TEST(WriteAll, carries_over_only_the_permission_bits_of_ones_own_file) {
  const struct {
    const char* name;
    mode_t old_mode;
    bool other_owner;
    mode_t want;
  } cases[] = {
      {"own, setuid", 04755, false, 0755},         {"own, setgid and sticky", 03770, false, 0770},
      {"own, plain", 0604, false, 0604},           {"another user's, setuid and writable by all", 04777, true, 0644},
      {"another user's, plain", 0600, true, 0644},
  };
  temp_dir d;
  ASSERT_EQ(chmod(d.path().c_str(), 01777), 0);
  const mode_t saved = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && geteuid() != 0) {
      std::printf("skipped: %s needs root to plant another user's file\n", c.name);
      continue;
    }
    const std::string t = d / "out";
    test::write_file(t, test::str("planted"));
    if (c.other_owner) {
      ASSERT_EQ(chown(t.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(t.c_str(), c.old_mode), 0);
    ASSERT_EQ(write_bytes(t, test::str("fresh")), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(test::slurp(t), "fresh");
    std::remove(t.c_str());
  }
  umask(saved);
}

// A link another user planted in a sticky world-writable directory is not
// followed, as the kernel's fs.protected_symlinks would not follow it for an
// open: the file it names (here one only its owner may read) stays as it
// is. A link of one's own there, or one of the directory's owner, is
// followed.
TEST(WriteAll, does_not_follow_a_link_planted_in_a_sticky_directory) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  temp_dir d;
  ASSERT_EQ(mkdir((d / "shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod((d / "shared").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((d / "private").c_str(), 0700), 0);
  const std::string secret = d / "private/secret", link = d / "shared/out";
  const struct {
    const char* name;
    uid_t link_owner, dir_owner;
    bool followed;
  } cases[] = {
      {"another user's link", 65534, 0, false},
      {"one's own link", 0, 65534, true},
      {"the directory owner's link", 65534, 65534, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(secret, test::str("root only"));
    ASSERT_EQ(chmod(secret.c_str(), 0400), 0);
    ASSERT_EQ(chown((d / "shared").c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    errno = 0;
    const int rc = write_bytes(link, test::str("overwritten"));
    if (c.followed) {
      EXPECT_EQ(rc, 0) << std::strerror(errno);
      EXPECT_EQ(test::slurp(secret), "overwritten");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(test::slurp(secret), "root only");
      EXPECT_EQ(mode_of(secret), 0400u);
    }
    EXPECT_EQ(listing(d / "shared"), (names{"out"}));
    EXPECT_EQ(listing(d / "private"), (names{"secret"}));
    std::remove(link.c_str());
  }
}

// Anything but "no such file" that keeps the target from being looked at is
// an error, and nothing is created.
TEST(WriteAll, a_target_that_cannot_be_looked_at_is_an_error) {
  temp_dir d;
  test::write_file(d / "file", test::str("x"));
  ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {d / "loop", ELOOP},
      {d / "file/t", ENOTDIR},
      {d / std::string(300, 'n'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(write_bytes(c.path, test::str("abc")), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(listing(d.path()), (names{"file", "loop"}));
  }
}

// Where the file system has no unnamed files, the temporary file has a name
// from the start: every signal that can be caught removes it before the
// process ends, and one the process ignores stays ignored.
TEST(WriteAll, named_temporary_file_goes_with_any_signal) {
  temp_dir d;
  const std::string t = d / "t";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    for (const bool ignored : {false, true}) {
      SCOPED_TRACE(testing::Message() << "signal " << sig << (ignored ? ", ignored" : ""));
      test::write_file(t, test::str("old"));
      // The child commits only once the test says so, after the signal: a
      // fixed wait would let a slow machine commit first.
      int ready[2], go[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(go), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::signal(sig, ignored ? SIG_IGN : SIG_DFL);
        output_file out;
        const bytes half = test::random_bytes(10000, 9);
        const piece p{half.data(), half.size()};
        if (!out.open(t.c_str(), {.named_temporary = true}) || !out.write({&p, 1})) _exit(3);
        if (listing(d.path()).size() != 2) _exit(4);  // the name is there
        if (write(ready[1], "r", 1) != 1) _exit(5);
        char g;
        if (read(go[0], &g, 1) != 1) _exit(7);
        _exit(out.commit() ? 0 : 6);
      }
      close(ready[1]);
      close(go[0]);
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      kill(child, sig);
      // A signal that is not ignored ends the child in its read; an ignored
      // one leaves it to commit.
      if (ignored) {
        EXPECT_EQ(write(go[1], "g", 1), 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      close(go[1]);
      if (ignored) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(test::read_file(t), test::random_bytes(10000, 9));
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(test::slurp(t), "old");
      }
      EXPECT_EQ(listing(d.path()), (names{"t"}));
    }
  }
}

// The new file is written unnamed where the file system allows it: until the
// commit no name of it is anywhere.
TEST(WriteAll, unnamed_temporary_file_has_no_name_until_commit) {
  temp_dir d;
  const std::string t = d / "t";
  output_file out;
  ASSERT_TRUE(out.open(t.c_str()));
  const bytes b = test::random_bytes(5000, 10);
  const piece p{b.data(), b.size()};
  ASSERT_TRUE(out.write({&p, 1}));
  EXPECT_EQ(listing(d.path()), names{});
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(test::read_file(t), b);
  EXPECT_EQ(listing(d.path()), (names{"t"}));
}

}  // namespace
}  // namespace morvek
