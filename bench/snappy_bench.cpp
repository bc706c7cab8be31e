// Snappy: our encoder and decoder beside libsnappy's RawCompress and
// RawUncompress, one 1 MiB corpus slice at a time on one thread. The
// counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdint>
#include <string>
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
using streams = morvek::bench::payloads;

const streams& our_streams() {
  static const streams s = morvek::bench::encode_slices(morvek::snappy_bound, morvek::snappy_encode);
  return s;
}

const streams& ref_streams() {
  static const streams s = [] {
    streams v(slice_count());
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i].resize(snappy::MaxCompressedLength(slice_len(i)));
      std::size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(slice_ptr(i)), slice_len(i),
                          reinterpret_cast<char*>(v[i].data()), &n);
      v[i].resize(n);
    }
    return v;
  }();
  return s;
}

void BM_snappy_encode(benchmark::State& state) {
  std::vector<std::uint8_t> dst(morvek::snappy_bound(morvek::bench::SLICE));
  for (auto _ : state) {
    for (std::size_t i = 0; i < slice_count(); ++i) {
      benchmark::DoNotOptimize(morvek::snappy_encode({slice_ptr(i), slice_len(i)}, dst.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(our_streams());
}

void BM_ref_snappy_compress(benchmark::State& state) {
  std::vector<char> dst(snappy::MaxCompressedLength(morvek::bench::SLICE));
  for (auto _ : state) {
    for (std::size_t i = 0; i < slice_count(); ++i) {
      std::size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(slice_ptr(i)), slice_len(i), dst.data(), &n);
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(ref_streams());
}

void BM_snappy_decode(benchmark::State& state) {
  const streams& s = our_streams();
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!morvek::snappy_decode(s[i], {out.data(), slice_len(i)})) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// libsnappy's decoder on its own payloads and on ours.
void ref_uncompress(benchmark::State& state, const streams& s) {
  std::vector<char> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(s[i].data()), s[i].size(), out.data()))
        state.SkipWithError("RawUncompress failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
void BM_ref_snappy_uncompress(benchmark::State& state) { ref_uncompress(state, ref_streams()); }
void BM_ref_snappy_uncompress_ours(benchmark::State& state) { ref_uncompress(state, our_streams()); }

// Our decoder on libsnappy's payloads, for the same comparison the other way.
void BM_snappy_decode_ref(benchmark::State& state) {
  const streams& s = ref_streams();
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!morvek::snappy_decode(s[i], {out.data(), slice_len(i)})) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

BENCHMARK(BM_snappy_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_uncompress_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode_ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_uncompress)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Load the corpus and build both sets of payloads before any timing.
  our_streams();
  ref_streams();
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_snappy_encode", "BM_ref_snappy_compress"},
                                    {"BM_snappy_decode", "BM_ref_snappy_uncompress_ours"},
                                    {"BM_snappy_decode_ref", "BM_ref_snappy_uncompress"},
                                    {"BM_snappy_decode", "BM_ref_snappy_uncompress"}});
}
