// archive and unarchive of a large buffer on 1 and all threads, beside a
// single-thread memcpy of the same bytes: how close the container comes to
// memory speed. The codec is chosen by the argument's first value (0 store,
// 3 LZ4, 4 Snappy, 1 DEFLATE); the buffer is the benchmark corpus. Beside
// them, a long table of empty slices parsed and read record by record, as
// list and test read it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "container/container.hpp"
#include "container/layout.hpp"
#include "corpus.hpp"
#include "engine/engine.hpp"
#include "morvek/bytes.hpp"
#include "morvek/codec_ids.hpp"
#include "platform/system.hpp"

namespace {

using morvek::bench::corpus;

// Both the archive and the unarchive runs build their image from these settings, so for a given
// codec they work on the same 64-slice layout at level 1.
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
  // The first call to corpus() reads or generates the data, so it has to stay ahead of the timed
  // loop.
  const auto& in = corpus();
  morvek::byte_buf out = morvek::alloc_bytes(in.size());
  // Writing the buffer once makes the system map its pages now; otherwise the first timed copy
  // would also pay for the page faults.
  std::memset(out.get(), 0, in.size());
  for (auto _ : state) {
    std::memcpy(out.get(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_archive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  // A second argument of 0 stands for one thread per processor, and the resolved number is what
  // the threads counter reports.
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  for (auto _ : state) {
    morvek::byte_buf img = morvek::archive(in, corpus_params(codec, threads), len, n);
    if (!img) state.SkipWithError("archive failed");
    benchmark::DoNotOptimize(img.get());
  }
  // Throughput counts raw corpus bytes, not image bytes, which keeps the figure comparable with
  // BM_memcpy whatever the codec.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  // len is the image length left by the last iteration: an image of 16 MiB from a 64 MiB corpus
  // gives 25. The corpus is never empty, as it falls back to generated data.
  state.counters["ratio%"] = 100.0 * static_cast<double>(len) / static_cast<double>(in.size());
  state.counters["threads"] = threads;
}

void BM_unarchive(benchmark::State& state) {
  const auto codec = static_cast<std::int32_t>(state.range(0));
  const auto threads = state.range(1) == 0 ? morvek::processor_count() : static_cast<std::int32_t>(state.range(1));
  const auto& in = corpus();
  std::uint64_t len = 0;
  std::int32_t n = 0;
  // Building the image is untimed setup, so it uses every processor even when the run measures
  // unarchive on one thread.
  morvek::byte_buf img = morvek::archive(in, corpus_params(codec, morvek::processor_count()), len, n);
  if (!img) {
    state.SkipWithError("archive failed");
    // SkipWithError does not leave the function, so without this return the loop would go on to
    // unarchive a null image.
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

// An image of n empty slices: MORVEK01 (legacy 0) or MRVK1 (legacy 1).
std::vector<std::uint8_t> empty_slices(std::uint64_t n, bool legacy) {
  using namespace morvek;
  if (legacy) {
    // Zero fill leaves all n slice headers as zeros; only the file header fields are then set.
    std::vector<std::uint8_t> img(MRVK1_HEADER + MRVK1_SLICE_HEADER * n, 0);
    std::memcpy(img.data(), mrvk1::MAGIC, mrvk1::MAGIC_LEN);
    store_le16(img.data() + mrvk1::VERSION_AT, mrvk1::VERSION);
    // The count field is 32 bits wide here, so n must fit in it; the other format stores 64 bits.
    store_le32(img.data() + mrvk1::NSLICES_AT, static_cast<std::uint32_t>(n));
    return img;
  }
  std::vector<std::uint8_t> img(MORVEK01_HEADER + MORVEK01_ENTRY * n, 0);
  std::memcpy(img.data(), morvek01::MAGIC, morvek01::MAGIC_LEN);
  store_le32(img.data() + morvek01::VERSION_AT, morvek01::VERSION);
  store_le32(img.data() + morvek01::HEADER_LEN_AT, MORVEK01_HEADER);
  store_le64(img.data() + morvek01::NSLICES_AT, n);
  // The table starts right after the header, matching the size allocated above.
  store_le64(img.data() + morvek01::TABLE_OFF_AT, MORVEK01_HEADER);
  return img;
}

void BM_long_table(benchmark::State& state) {
  constexpr std::uint64_t N = 1000000;
  const std::vector<std::uint8_t> img = empty_slices(N, state.range(0) != 0);
  for (auto _ : state) {
    morvek::arc_info info;
    if (morvek::parse_image(img, info) != morvek::parse_status::ok) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    // Summing one field from each record forces the whole table to be read, and DoNotOptimize
    // keeps the sum alive.
    for (std::uint64_t i = 0; i < N; ++i) sum += info.slices[i].payload_pos;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

// Registers eight runs, four codecs by two thread settings.
void codec_args(benchmark::internal::Benchmark* b) {
  for (int codec : {morvek::CODEC_STORE, morvek::CODEC_LZ4, morvek::CODEC_SNAPPY, morvek::CODEC_DEFLATE})
    for (int threads : {1, 0}) b->Args({codec, threads});
}

BENCHMARK(BM_memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time is needed because CPU time of the main thread would miss work done on other threads.
BENCHMARK(BM_archive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unarchive)->Apply(codec_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_long_table)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
