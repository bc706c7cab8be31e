// DEFLATE encoder: ours at each chain-limit class beside zlib's raw deflate
// and libdeflate, both at level 1, one 1 MiB corpus slice at a time on one
// thread. The counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"

namespace {

using morvek::bench::slice_count;
using morvek::bench::slice_len;
using morvek::bench::slice_ptr;

using morvek::bench::corpus_bytes;

void finish(benchmark::State& state, double payload_bytes) {
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_bytes / static_cast<double>(corpus_bytes());
}

void BM_deflate_enc(benchmark::State& state) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  corpus_bytes();
  std::vector<std::uint8_t> dst(morvek::deflate_bound(morvek::bench::SLICE));
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t i = 0; i < slice_count(); ++i) {
      const std::uint64_t n = morvek::deflate_enc({slice_ptr(i), slice_len(i)}, dst.data(), level);
      if (n == 0) state.SkipWithError("deflate_enc failed");
      payload += static_cast<double>(n);
      benchmark::ClobberMemory();
    }
  }
  finish(state, payload);
}

// zlib without its wrapper (windowBits -15), reset between slices as a
// fresh stream per slice would be, without the allocation.
void BM_ref_zlib_deflate(benchmark::State& state) {
  corpus_bytes();
  z_stream zs{};
  if (deflateInit2(&zs, static_cast<int>(state.range(0)), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state.SkipWithError("deflateInit2 failed");
    return;
  }
  std::vector<std::uint8_t> dst(deflateBound(&zs, morvek::bench::SLICE));
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t i = 0; i < slice_count(); ++i) {
      deflateReset(&zs);
      zs.next_in = const_cast<Bytef*>(slice_ptr(i));
      zs.avail_in = static_cast<uInt>(slice_len(i));
      zs.next_out = dst.data();
      zs.avail_out = static_cast<uInt>(dst.size());
      if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
      payload += static_cast<double>(zs.total_out);
      benchmark::ClobberMemory();
    }
  }
  deflateEnd(&zs);
  finish(state, payload);
}

void BM_ref_libdeflate_compress(benchmark::State& state) {
  corpus_bytes();
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  if (!c) {
    state.SkipWithError("libdeflate_alloc_compressor failed");
    return;
  }
  std::vector<std::uint8_t> dst(libdeflate_deflate_compress_bound(c, morvek::bench::SLICE));
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t i = 0; i < slice_count(); ++i) {
      const std::size_t n = libdeflate_deflate_compress(c, slice_ptr(i), slice_len(i), dst.data(), dst.size());
      if (n == 0) state.SkipWithError("libdeflate_deflate_compress failed");
      payload += static_cast<double>(n);
      benchmark::ClobberMemory();
    }
  }
  libdeflate_free_compressor(c);
  finish(state, payload);
}

// A pass over the whole corpus takes a second or more: ask for several.
BENCHMARK(BM_deflate_enc)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ref_zlib_deflate)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ref_libdeflate_compress)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_deflate_enc/1/min_time:3.000", "BM_ref_libdeflate_compress/1/min_time:3.000"},
                                    {"BM_deflate_enc/1/min_time:3.000", "BM_ref_zlib_deflate/1/min_time:3.000"}});
}
