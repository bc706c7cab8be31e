// LZ4: our encoder and decoder beside liblz4's LZ4_compress_default and
// LZ4_decompress_safe, one 1 MiB corpus slice at a time on one thread. The
// counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <lz4.h>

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
using morvek::bench::payload_ratio;
using payloads = morvek::bench::payloads;

const payloads& our_payloads() {
  static const payloads s = morvek::bench::encode_slices(morvek::lz4_bound, morvek::lz4_encode);
  return s;
}

const payloads& ref_payloads() {
  static const payloads s = [] {
    payloads v(slice_count());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const int len = static_cast<int>(slice_len(i));
      v[i].resize(static_cast<std::size_t>(LZ4_compressBound(len)));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(slice_ptr(i)),
                                         reinterpret_cast<char*>(v[i].data()), len, static_cast<int>(v[i].size()));
      v[i].resize(static_cast<std::size_t>(n));
    }
    return v;
  }();
  return s;
}

void BM_lz4_encode(benchmark::State& state) {
  std::vector<std::uint8_t> dst(morvek::lz4_bound(morvek::bench::SLICE));
  for (auto _ : state) {
    for (std::size_t i = 0; i < slice_count(); ++i) {
      benchmark::DoNotOptimize(morvek::lz4_encode({slice_ptr(i), slice_len(i)}, dst.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(our_payloads());
}

void BM_ref_lz4_compress_default(benchmark::State& state) {
  std::vector<char> dst(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(morvek::bench::SLICE))));
  for (auto _ : state) {
    for (std::size_t i = 0; i < slice_count(); ++i) {
      benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(slice_ptr(i)), dst.data(),
                                                    static_cast<int>(slice_len(i)), static_cast<int>(dst.size())));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(ref_payloads());
}

void decode(benchmark::State& state, const payloads& s) {
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!morvek::lz4_decode(s[i], {out.data(), slice_len(i)})) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
void BM_lz4_decode(benchmark::State& state) { decode(state, our_payloads()); }
void BM_lz4_decode_ref(benchmark::State& state) { decode(state, ref_payloads()); }

// liblz4's decoder on our payloads and on its own.
void ref_decode(benchmark::State& state, const payloads& s) {
  std::vector<char> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const int len = static_cast<int>(slice_len(i));
      if (LZ4_decompress_safe(reinterpret_cast<const char*>(s[i].data()), out.data(), static_cast<int>(s[i].size()),
                              len) != len)
        state.SkipWithError("LZ4_decompress_safe failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
void BM_ref_lz4_decompress_safe_ours(benchmark::State& state) { ref_decode(state, our_payloads()); }
void BM_ref_lz4_decompress_safe(benchmark::State& state) { ref_decode(state, ref_payloads()); }

BENCHMARK(BM_lz4_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_compress_default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_decompress_safe_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode_ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_decompress_safe)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Load the corpus and make the payloads before anything is timed.
  our_payloads();
  ref_payloads();
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_lz4_encode", "BM_ref_lz4_compress_default"},
                                    {"BM_lz4_decode", "BM_ref_lz4_decompress_safe_ours"},
                                    {"BM_lz4_decode_ref", "BM_ref_lz4_decompress_safe"},
                                    {"BM_lz4_decode", "BM_ref_lz4_decompress_safe"}});
}
