// DEFLATE encoder: ours at each chain-limit class beside zlib's raw deflate
// and libdeflate, both at level 1, one 1 MiB corpus slice at a time on one
// thread. The counter "ratio" is payload bytes over raw bytes. Ours also
// over the corpus in 64 slices, with no tracker and with one told every
// MiB (whose calls do nothing): what the marks cost.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"

namespace {

using morvek::bench::time_encode;

void ignore_mark(void*, const morvek::progress_mark&) {}
constexpr morvek::piece_tracker EVERY_MIB{ignore_mark, nullptr, 1 << 20};

// The corpus in 64 slices; track 1: with EVERY_MIB.
void BM_deflate_enc_64(benchmark::State& state) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  const morvek::piece_tracker* track = state.range(1) != 0 ? &EVERY_MIB : nullptr;
  const std::vector<std::uint8_t>& corpus = morvek::bench::corpus();
  const std::size_t slice = (corpus.size() + 63) / 64;
  std::vector<std::uint8_t> dst(morvek::deflate_bound(slice));
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t at = 0; at < corpus.size(); at += slice) {
      const std::span<const std::uint8_t> src(corpus.data() + at, std::min(slice, corpus.size() - at));
      const std::uint64_t n = morvek::deflate_enc_tracked(src, dst.data(), level, track);
      if (n == 0) state.SkipWithError("encode failed");
      payload += static_cast<double>(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * morvek::bench::corpus_bytes());
  state.counters["ratio"] = payload / static_cast<double>(morvek::bench::corpus_bytes());
}

void BM_deflate_enc(benchmark::State& state) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  time_encode(state, morvek::deflate_bound(morvek::bench::SLICE),
              [level](std::span<const std::uint8_t> src, std::uint8_t* dst) {
                return morvek::deflate_enc(src, dst, level);
              });
}

// zlib without its wrapper (windowBits -15), reset between slices as a
// fresh stream per slice would be, without the allocation.
void BM_ref_zlib_deflate(benchmark::State& state) {
  z_stream zs{};
  if (deflateInit2(&zs, static_cast<int>(state.range(0)), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state.SkipWithError("deflateInit2 failed");
    return;
  }
  const std::size_t cap = deflateBound(&zs, morvek::bench::SLICE);
  time_encode(state, cap, [&zs, cap](std::span<const std::uint8_t> src, std::uint8_t* dst) -> std::uint64_t {
    deflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(src.data());
    zs.avail_in = static_cast<uInt>(src.size());
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(cap);
    return deflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
  });
  deflateEnd(&zs);
}

void BM_ref_libdeflate_compress(benchmark::State& state) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  if (!c) {
    state.SkipWithError("libdeflate_alloc_compressor failed");
    return;
  }
  const std::size_t cap = libdeflate_deflate_compress_bound(c, morvek::bench::SLICE);
  time_encode(state, cap, [c, cap](std::span<const std::uint8_t> src, std::uint8_t* dst) {
    return static_cast<std::uint64_t>(libdeflate_deflate_compress(c, src.data(), src.size(), dst, cap));
  });
  libdeflate_free_compressor(c);
}

// A pass over the whole corpus takes a second or more: ask for several.
BENCHMARK(BM_deflate_enc)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_deflate_enc_64)
    ->ArgsProduct({{1, 5, 9}, {0, 1}})
    ->ArgNames({"level", "track"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(BM_ref_zlib_deflate)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ref_libdeflate_compress)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_deflate_enc/1/min_time:3.000", "BM_ref_libdeflate_compress/1/min_time:3.000"},
                                    {"BM_deflate_enc/1/min_time:3.000", "BM_ref_zlib_deflate/1/min_time:3.000"}});
}
