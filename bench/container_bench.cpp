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
#include "platform/system.hpp"

namespace {

using morvek::bench::corpus;

// Times three operations on one shared corpus, each reporting throughput against the corpus size,
// so the rates compare directly whatever the archive's length. The archive and unarchive runs
// build their parameters here and take two arguments, a codec and a thread count, from one shared
// list. Each keeps its results observable so that the compiler can't drop the work, and a failed
// call marks the run as an error.
morvek::build_params corpus_params(std::int32_t codec, std::int32_t threads) {
  morvek::build_params p;
  p.name = "corpus.bin";
  p.nslices = 64;
  p.codec = codec;
  p.level = 1;
  p.threads = threads;
  return p;
}

void BM_memcpy(benchmark::State& state) {
  const auto& in = corpus();
  morvek::byte_buf out = morvek::alloc_bytes(in.size());
  // Writes every output page before timing, so first-touch page faults don't count against the
  // copy.
  std::memset(out.get(), 0, in.size());
  for (auto _ : state) {
    std::memcpy(out.get(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_archive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  // A thread argument of 0 means one per processor; 1 stays 1.
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  for (auto _ : state) {
    morvek::byte_buf img = morvek::archive(in, corpus_params(codec, threads), len, n);
    if (!img) state.SkipWithError("archive failed");
    benchmark::DoNotOptimize(img.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  // len holds the last pass's archive length: 25 MB from 100 MB gives 25.
  state.counters["ratio%"] = 100.0 * static_cast<double>(len) / static_cast<double>(in.size());
  state.counters["threads"] = threads;
}

void BM_unarchive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  // Archived once, outside the timed loop and on all processors, so the thread argument affects
  // only the unarchive call.
  morvek::byte_buf img = morvek::archive(in, corpus_params(codec, morvek::processor_count()), len, n);
  if (!img) {
    state.SkipWithError("archive failed");
    return;
  }
  for (auto _ : state) {
    const morvek::unarchived out = morvek::unarchive({img.get(), len}, threads);
    if (out.outcome.status != morvek::restore_status::ok) state.SkipWithError("unarchive failed");
    benchmark::DoNotOptimize(out.data.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["threads"] = threads;
}

void codec_args(benchmark::internal::Benchmark* b) {
  // Four codecs by two thread settings: eight runs per benchmark.
  for (int codec : {morvek::CODEC_STORE, morvek::CODEC_LZ4, morvek::CODEC_SNAPPY, morvek::CODEC_DEFLATE})
    for (int threads : {1, 0}) b->Args({codec, threads});
}

BENCHMARK(BM_memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall-clock time, because the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_archive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unarchive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
