// A pass must be complete even when worker threads cannot be started. The
// pass runs in a child process whose address space is capped so that thread
// stacks cannot be mapped: with no room for any, the calling thread does the
// work; with room for a few, those few drain every job.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEK_SANITIZED 1
#endif

namespace morvek {
namespace {

std::uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Runs a 64-job store pass on 16 threads with the address space capped at
// what is mapped now plus headroom; exit status 0 when every job was done.
[[maybe_unused]] int pass_under_cap(std::uint64_t headroom) {
  constexpr int N = 64;
  std::vector<std::uint8_t> input(N * 100);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> payloads(input.size());
  std::vector<slice_job> jobs(N);
  for (int i = 0; i < N; ++i) {
    jobs[i] = slice_job{};
    jobs[i].src = input.data() + i * 100;
    jobs[i].raw_len = 100;
    jobs[i].codec = CODEC_STORE;
    jobs[i].dst = payloads.data() + i * 100;
    jobs[i].dst_cap = 100;
  }
  (void)crc32c_of(input.data(), 1);  // settle the CRC choice before the cap
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cap{mapped_bytes() + headroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    job_set set;
    set.jobs = jobs.data();
    set.job_count = N;
    run_pool(set, 16);
    for (int i = 0; i < N; ++i)
      if (jobs[i].comp_len != 100 || jobs[i].raw_crc != crc32c_of(input.data() + i * 100, 100)) _exit(1);
    _exit(std::memcmp(payloads.data(), input.data(), input.size()) == 0 ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PoolStart, pass_completes_when_threads_cannot_start) {
#ifdef MORVEK_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
#else
  for (std::uint64_t headroom : {std::uint64_t{1} << 20, std::uint64_t{24} << 20}) {
    EXPECT_EQ(pass_under_cap(headroom), 0) << "headroom " << headroom;
  }
#endif
}

}  // namespace
}  // namespace morvek
