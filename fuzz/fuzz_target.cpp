// One libFuzzer target, built once per check: FUZZ_TARGET names it
// ("archive", "roundtrip_archive", "decode_<codec>", "roundtrip_<codec>",
// "roundtrip_deflate_dyn"). A failed check prints what went wrong and
// aborts, so that libFuzzer keeps the input; the sanitizers stop the run on
// any bad read or write.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fuzz_checks.hpp"

namespace {

const morvek::fuzz::target& this_target() {
  static const morvek::fuzz::target t = [] {
    morvek::fuzz::target found;
    if (!morvek::fuzz::find_target(FUZZ_TARGET, found)) {
      std::fprintf(stderr, "no fuzz target named %s\n", FUZZ_TARGET);
      std::abort();
    }
    return found;
  }();
  return t;
}

// The pool's own branches follow the sizes of earlier inputs, not this one:
// kept out of the coverage the fuzzer steers by (and so out of line).
#define MORVEK_POOL_CODE __attribute__((no_sanitize("coverage"), noinline))

// A heap block kept for the whole run, lent to one buffer at a time.
struct pool_block {
  std::uint8_t* p = nullptr;
  std::size_t cap = 0, live = 0;  // bytes held, and how many of them from p on are unpoisoned
  bool busy = false;

  MORVEK_POOL_CODE bool grow(std::size_t n) {
    // Never empty, so that even a 0-byte buffer has an address.
    const std::size_t want = std::max({n, 2 * cap, std::size_t{4096}});
    auto* q = new (std::nothrow) std::uint8_t[want];
    if (!q) return false;
    delete[] p;
    p = q;
    cap = want;
    ASAN_POISON_MEMORY_REGION(p, cap);
    live = 0;
    return true;
  }
  MORVEK_POOL_CODE void resize(std::size_t n) {
    if (n > live) ASAN_UNPOISON_MEMORY_REGION(p + live, n - live);
    if (n < live) ASAN_POISON_MEMORY_REGION(p + n, live - n);
    live = n;
  }
};

// More than any check holds at once (a round trip holds seven).
pool_block pool[12];

MORVEK_POOL_CODE std::size_t diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Exact-size buffers carved from the pool's blocks. A fresh heap block per
// buffer took a third of each input's time: outputs of up to 1 MiB were
// mapped, faulted in, poisoned and unmapped on every input. A buffer starts
// where its block does, so the heap's redzone lies just before it, and the
// block's bytes past its size stay poisoned, so that a read or write even one
// byte past the end stops the run as it would at the end of a block of
// exactly that size. Only the bytes between one user's size and the next are
// poisoned or unpoisoned, not whole blocks.
class pooled_bytes {
 public:
  MORVEK_POOL_CODE explicit pooled_bytes(std::size_t n) : n_(n) {
    // The free block that fits with the fewest bytes to poison or unpoison;
    // failing that, the biggest free one, grown.
    pool_block* best = nullptr;
    for (pool_block& b : pool)
      if (!b.busy && b.p && b.cap >= n && (!best || diff(b.live, n) < diff(best->live, n))) best = &b;
    if (!best) {
      for (pool_block& b : pool)
        if (!b.busy && (!best || b.cap > best->cap)) best = &b;
      if (!best || !best->grow(n)) return;
    }
    best->busy = true;
    best->resize(n);
    b_ = best;
  }
  MORVEK_POOL_CODE ~pooled_bytes() {
    if (b_) b_->busy = false;
  }
  pooled_bytes(const pooled_bytes&) = delete;
  pooled_bytes& operator=(const pooled_bytes&) = delete;
  std::uint8_t* data() { return b_ ? b_->p : nullptr; }
  std::size_t size() const { return n_; }

 private:
  pool_block* b_ = nullptr;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* why = morvek::fuzz::run_check<pooled_bytes>(this_target(), {data, size})) {
    std::fprintf(stderr, "%s: %s\n", FUZZ_TARGET, why);
    std::abort();
  }
  return 0;
}
