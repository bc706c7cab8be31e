// The benchmark corpus, cut into 1 MiB slices. Built by
// ../shared/bench/make_corpus.sh; the path comes from MORVEK_BENCH_CORPUS,
// else the script's default cache location. Falls back to generated data so
// that the programs still run without it (and say so).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
      path = cache ? std::string(cache) : (xdg ? std::string(xdg) : std::string(home ? home : ".") + "/.cache") + "/morvek-bench";
      path += "/corpus.bin";
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (v.empty()) {
      std::fprintf(stderr, "corpus %s not found: using generated text (run ../shared/bench/make_corpus.sh)\n",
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

inline std::size_t slice_len(std::size_t i) {
  return std::min(SLICE, corpus().size() - i * SLICE);
}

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

}  // namespace morvek::bench
