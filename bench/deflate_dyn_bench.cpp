// Dynamic-Huffman DEFLATE encoder: ours at every level beside libdeflate at
// levels 1, 5 to 9 and 12, on one thread, over the corpus cut two ways: into
// 1 MiB slices (plan 0) and into 64 equal slices (plan 1). Counters: "ratio"
// is payload bytes over raw bytes, "payload" the payload bytes of a pass.
// BM_deflate_dyn_enc_tracked: ours over the 64 slices with a tracker told
// every MiB (whose calls do nothing), beside BM_deflate_dyn_enc/level/1.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"

namespace {

using morvek::bench::corpus;
using morvek::bench::corpus_bytes;

std::size_t slice_size(std::int64_t plan) { return plan == 0 ? morvek::bench::SLICE : (corpus().size() + 63) / 64; }

// One pass per iteration over every slice of the plan; encode gives the
// payload length, 0 when it fails.
template <class Encode>
void time_plan(benchmark::State& state, std::int64_t plan, std::size_t dst_cap, Encode encode) {
  const std::size_t slice = slice_size(plan);
  std::vector<std::uint8_t> dst(dst_cap);
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t at = 0; at < corpus().size(); at += slice) {
      const std::size_t len = std::min(slice, corpus().size() - at);
      const std::uint64_t n = encode(std::span<const std::uint8_t>(corpus().data() + at, len), dst.data());
      if (n == 0) state.SkipWithError("encode failed");
      payload += static_cast<double>(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload / static_cast<double>(corpus_bytes());
  state.counters["payload"] = payload;
}

// Our encoder at range(0)'s level over range(1)'s plan, told of its
// progress by track (or by nothing).
void dyn_enc(benchmark::State& state, const morvek::piece_tracker* track) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  const std::int64_t plan = state.range(1);
  corpus_bytes();
  morvek::deflate_workspace_ptr ws = morvek::make_deflate_workspace();
  if (!ws) {
    state.SkipWithError("no workspace");
    return;
  }
  time_plan(state, plan, morvek::deflate_bound(slice_size(plan)),
            [level, &ws, track](std::span<const std::uint8_t> src, std::uint8_t* dst) {
              return morvek::deflate_dyn_enc_tracked(src, dst, level, *ws, track);
            });
}

void ignore_mark(void*, const morvek::progress_mark&) {}
constexpr morvek::piece_tracker EVERY_MIB{ignore_mark, nullptr, 1 << 20};

void BM_deflate_dyn_enc(benchmark::State& state) { dyn_enc(state, nullptr); }
void BM_deflate_dyn_enc_tracked(benchmark::State& state) { dyn_enc(state, &EVERY_MIB); }

void BM_ref_libdeflate(benchmark::State& state) {
  const std::int64_t plan = state.range(1);
  corpus_bytes();
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  if (!c) {
    state.SkipWithError("libdeflate_alloc_compressor failed");
    return;
  }
  const std::size_t cap = libdeflate_deflate_compress_bound(c, slice_size(plan));
  time_plan(state, plan, cap, [c, cap](std::span<const std::uint8_t> src, std::uint8_t* dst) {
    return static_cast<std::uint64_t>(libdeflate_deflate_compress(c, src.data(), src.size(), dst, cap));
  });
  libdeflate_free_compressor(c);
}

// A pass over the corpus takes from a second (level 1) to a minute (level
// 12): one pass is enough for the slow levels.
void dyn_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t plan : {0, 1})
    for (std::int64_t level = 1; level <= 12; ++level) b->Args({level, plan});
}
void ref_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t plan : {0, 1})
    for (std::int64_t level : {1, 5, 6, 7, 8, 9, 12}) b->Args({level, plan});
}
BENCHMARK(BM_deflate_dyn_enc)->Apply(dyn_args)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_deflate_dyn_enc_tracked)->ArgsProduct({{1, 6, 10, 12}, {1}})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ref_libdeflate)->Apply(ref_args)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* plan : {"0", "1"})
    for (const char* level : {"1", "6", "12"})
      pairs.push_back({std::string("BM_deflate_dyn_enc/") + level + "/" + plan + "/min_time:2.000",
                       std::string("BM_ref_libdeflate/") + level + "/" + plan + "/min_time:2.000"});
  return morvek::bench::ratio_main(argc, argv, pairs);
}
