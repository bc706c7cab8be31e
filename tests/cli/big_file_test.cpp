// Files past 4 GiB are read whole: a 32-bit size would silently keep only a
// prefix. The file is sparse and lives on tmpfs where there is one, so its
// holes cost neither disk nor page cache, only the read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

TEST(read_all, reads_a_file_larger_than_4_gib) {
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  test::temp_dir dir;
  const std::string path = shm ? "/dev/shm/morvek-big-" + std::to_string(::getpid()) : dir / "big.bin";
  struct cleanup {
    std::string p;
    ~cleanup() { ::unlink(p.c_str()); }
  } remove_file{path};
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

}  // namespace
}  // namespace morvek
