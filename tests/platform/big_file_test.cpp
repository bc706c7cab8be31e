// Files past 4 GiB are read whole: a 32-bit size would silently keep only a
// prefix; writes past 2 GiB go on where the kernel's limit on one call cut
// them. The file is sparse and lives on tmpfs where there is one, so its
// holes cost neither disk nor page cache, only the read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/input.hpp"
#include "platform/output.hpp"
#include "support/files.hpp"

namespace morvek {
namespace {

// A file on tmpfs where there is one, removed at the end.
struct big_file {
  test::temp_dir dir;
  std::string path;
  explicit big_file(const std::string& name)
      : path(::access("/dev/shm", W_OK) == 0 ? "/dev/shm/morvek-" + std::to_string(::getpid()) + "-" + name
                                             : dir / name) {}
  ~big_file() { ::unlink(path.c_str()); }
};

TEST(ReadAll, reads_a_file_larger_than_4_gib) {
  const big_file file("big.bin");
  const std::string& path = file.path;
  const std::uint64_t size = (std::uint64_t{4} << 30) + 3;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::uint8_t head[4] = {'h', 'e', 'a', 'd'}, tail[3] = {'e', 'n', 'd'};
  ASSERT_EQ(::pwrite(fd, head, 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, tail, 3, static_cast<off_t>(size - 3)), 3);
  ASSERT_EQ(::close(fd), 0);

  std::uint64_t len = 0;
  byte_buf buf = read_all(path.c_str(), len);
  if (!buf && errno == ENOMEM) GTEST_SKIP() << "no 4 GiB of memory here";
  ASSERT_TRUE(buf) << std::strerror(errno);
  EXPECT_EQ(len, size);
  EXPECT_EQ(std::memcmp(buf.get(), head, 4), 0);
  EXPECT_EQ(buf[(std::uint64_t{1} << 32) - 1], 0);
  EXPECT_EQ(std::memcmp(buf.get() + size - 3, tail, 3), 0);
}

// One gathered write stops short of 2 GiB, in the middle of a piece: the
// next one must go on from exactly there. The big pieces are untouched
// anonymous memory, which reads as zeros without costing any.
TEST(WriteAll, goes_on_after_a_short_write_in_mid_piece) {
  const big_file file("big.out");
  const std::string& path = file.path;
  const std::size_t gib = std::size_t{1} << 30;
  void* zeros = ::mmap(nullptr, gib + 100, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const auto* z = static_cast<const std::uint8_t*>(zeros);
  const std::uint8_t mark[4] = {'m', 'a', 'r', 'k'}, tail[3] = {'e', 'n', 'd'};
  const std::span<const std::uint8_t> pieces[] = {{z, gib}, {mark, 4}, {z, gib + 100}, {tail, 3}};
  const int rc = write_all(path.c_str(), pieces);
  ::munmap(zeros, gib + 100);
  if (rc != 0 && errno == ENOSPC) GTEST_SKIP() << "no 2 GiB of room here";
  ASSERT_EQ(rc, 0) << std::strerror(errno);

  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::uint64_t size = 2 * std::uint64_t{gib} + 107;
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  std::uint8_t got[8] = {};
  EXPECT_EQ(::pread(fd, got, 6, static_cast<off_t>(gib - 1)), 6);
  EXPECT_EQ(std::memcmp(got, "\0mark\0", 6), 0);
  EXPECT_EQ(::pread(fd, got, 4, static_cast<off_t>(size - 4)), 4);
  EXPECT_EQ(std::memcmp(got, "\0end", 4), 0);
  ::close(fd);
}

}  // namespace
}  // namespace morvek
