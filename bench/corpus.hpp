// The benchmark corpus, cut into 1 MiB slices. Built by
// bench/corpus/make_corpus.sh; the path comes from MORVEK_BENCH_CORPUS,
// else the script's default cache location. Falls back to generated data so
// that the programs still run without it (and say so).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace morvek::bench {

inline constexpr std::size_t SLICE = 1 << 20;

inline const std::vector<std::uint8_t>& corpus() {
  static const std::vector<std::uint8_t> data = [] {
    std::string path;
    if (const char* p = std::getenv("MORVEK_BENCH_CORPUS")) {
      path = p;
    } else {
      const char* cache = std::getenv("MORVEK_BENCH_CACHE");
      const char* xdg = std::getenv("XDG_CACHE_HOME");
      const char* home = std::getenv("HOME");
      path = cache ? std::string(cache)
                   : (xdg ? std::string(xdg) : std::string(home ? home : ".") + "/.cache") + "/morvek-bench";
      path += "/corpus.bin";
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (v.empty()) {
      std::fprintf(stderr, "corpus %s not found: using generated text (run bench/corpus/make_corpus.sh)\n",
                   path.c_str());
      std::uint32_t x = 1;
      v.resize(64 * SLICE);
      for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>("etaoin shrdlu\n"[(x >> 16) % 14]);
      }
    } else {
      std::fprintf(stderr, "corpus %s: %zu bytes\n", path.c_str(), v.size());
    }
    return v;
  }();
  return data;
}

inline std::size_t slice_count() { return (corpus().size() + SLICE - 1) / SLICE; }

inline const std::uint8_t* slice_ptr(std::size_t i) { return corpus().data() + i * SLICE; }

inline std::size_t slice_len(std::size_t i) { return std::min(SLICE, corpus().size() - i * SLICE); }

// The whole corpus's size, for SetBytesProcessed. Calling it before a timed
// loop also keeps the loading of the corpus out of the loop.
inline std::int64_t corpus_bytes() { return static_cast<std::int64_t>(corpus().size()); }

// One payload per corpus slice.
using payloads = std::vector<std::vector<std::uint8_t>>;

// Every slice through one of our encoders, into room for its bound.
template <class Bound, class Encode>
payloads encode_slices(Bound bound, Encode encode) {
  payloads v(slice_count());
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i].resize(bound(slice_len(i)));
    v[i].resize(encode({slice_ptr(i), slice_len(i)}, v[i].data()));
  }
  return v;
}

// Payload bytes over raw bytes.
inline double payload_ratio(const payloads& p) {
  double comp = 0;
  for (const auto& s : p) comp += static_cast<double>(s.size());
  return comp / static_cast<double>(corpus().size());
}

// One pass of decode per iteration over every slice's payload, into a
// slice-sized buffer; decode says whether the slice came out. The whole
// corpus counts as processed.
template <class Decode>
void time_decode(benchmark::State& state, const payloads& s, Decode decode) {
  std::vector<std::uint8_t> out(SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!decode(s[i], std::span<std::uint8_t>(out.data(), slice_len(i)))) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// One pass of encode per iteration over every slice, into dst_cap bytes
// (room for a slice's bound); encode gives the payload length, 0 when it
// fails. The counter "ratio" is the payload bytes of a pass over the raw
// bytes.
template <class Encode>
void time_encode(benchmark::State& state, std::size_t dst_cap, Encode encode) {
  corpus_bytes();  // loads the corpus before the timing starts
  std::vector<std::uint8_t> dst(dst_cap);
  double payload = 0;
  for (auto _ : state) {
    payload = 0;
    for (std::size_t i = 0; i < slice_count(); ++i) {
      const std::uint64_t n = encode(std::span<const std::uint8_t>(slice_ptr(i), slice_len(i)), dst.data());
      if (n == 0) state.SkipWithError("encode failed");
      payload += static_cast<double>(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload / static_cast<double>(corpus_bytes());
}

}  // namespace morvek::bench
