// CRC32C throughput: the SSE4.2 form against the portable slicing-by-8 form,
// on a buffer that stays in cache (64 KiB) and one that does not (16 MiB).
#include <cstdint>
#include <random>
#include <vector>

#include "engine/crc32c_hw.hpp"
#include "morvek/checksum.hpp"
#include "ratio_main.hpp"

namespace {

// Runs two checksum functions through one template over the same pseudo-random bytes, so their
// rates differ only by implementation. The buffer is filled once, on first use, from a fixed seed,
// which keeps the input the same from run to run.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> v(16u << 20);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return data;
}

template <std::uint32_t (*Crc)(const void*, std::uint64_t)>
void run(benchmark::State& state) {
  const auto len = static_cast<std::uint64_t>(state.range(0));
  // Fetched before the loop so that filling it is never timed. len must not exceed its 16 MiB,
  // which the larger argument reaches exactly.
  const std::uint8_t* p = buffer().data();
  for (auto _ : state) benchmark::DoNotOptimize(Crc(p, len));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_crc32c_sse42(benchmark::State& state) {
  // Checked first, since an unsupported instruction would kill the process.
  if (!morvek::cpu_has_sse42()) {
    state.SkipWithError("no SSE4.2 on this CPU");
    return;
  }
  run<morvek::crc32c_sse42>(state);
}
void BM_crc32c_portable(benchmark::State& state) { run<morvek::crc32c_portable>(state); }

BENCHMARK(BM_crc32c_sse42)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_crc32c_portable)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace

int main(int argc, char** argv) {
  // Names end in the argument's value: 64 << 10 gives /65536.
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_crc32c_sse42/65536", "BM_crc32c_portable/65536"},
                                    {"BM_crc32c_sse42/16777216", "BM_crc32c_portable/16777216"}});
}
