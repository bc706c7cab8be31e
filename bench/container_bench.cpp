// archive and unarchive of a large buffer on 1 and all threads, beside a
// single-thread memcpy of the same bytes: how close the container comes to
// memory speed. The codec is chosen by the argument's first value (0 store,
// 3 LZ4, 4 Snappy, 1 DEFLATE); the buffer is the benchmark corpus.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "container/container.hpp"
#include "corpus.hpp"
#include "engine/engine.hpp"
#include "morvek/codec_ids.hpp"

namespace {

using morvek::bench::corpus;

void BM_memcpy(benchmark::State& state) {
  const auto& in = corpus();
  morvek::byte_buf out = morvek::alloc_bytes(in.size());
  std::memset(out.get(), 0, in.size());
  for (auto _ : state) {
    std::memcpy(out.get(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_archive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  for (auto _ : state) {
    morvek::byte_buf img = morvek::archive(in, "corpus.bin", 64, 0, codec, 1, threads, false, len, n);
    if (!img) state.SkipWithError("archive failed");
    benchmark::DoNotOptimize(img.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio%"] = 100.0 * static_cast<double>(len) / static_cast<double>(in.size());
  state.counters["threads"] = threads;
}

void BM_unarchive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  morvek::byte_buf img = morvek::archive(in, "corpus.bin", 64, 0, codec, 1, morvek::processor_count(), false, len, n);
  if (!img) {
    state.SkipWithError("archive failed");
    return;
  }
  for (auto _ : state) {
    std::uint64_t out_len = 0;
    std::int32_t code = 0;
    morvek::byte_buf out = morvek::unarchive({img.get(), len}, threads, out_len, nullptr, code);
    if (!out) state.SkipWithError("unarchive failed");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["threads"] = threads;
}

void codec_args(benchmark::internal::Benchmark* b) {
  for (int codec : {morvek::CODEC_STORE, morvek::CODEC_LZ4, morvek::CODEC_SNAPPY, morvek::CODEC_DEFLATE})
    for (int threads : {1, 0}) b->Args({codec, threads});
}

BENCHMARK(BM_memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_archive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unarchive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
