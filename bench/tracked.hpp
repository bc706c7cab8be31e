// The corpus in 64 slices, as the container cuts a file by default, for
// timing codecs with and without a tracker: with marks every MiB, a slice
// of a few MiB is handed on in pieces. The tracker does nothing at a mark,
// so the time it adds is what marking costs the codec itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "codecs.hpp"
#include "corpus.hpp"

namespace morvek::bench {

inline constexpr std::size_t WIDE_SLICES = 64;

inline std::size_t wide_len() { return (corpus().size() + WIDE_SLICES - 1) / WIDE_SLICES; }

inline std::span<const std::uint8_t> wide_slice(std::size_t i) {
  const std::size_t from = std::min(corpus().size(), i * wide_len());
  return {corpus().data() + from, std::min(wide_len(), corpus().size() - from)};
}

inline void ignore_mark(void*, const progress_mark&) {}
inline constexpr piece_tracker EVERY_MIB{ignore_mark, nullptr, std::uint64_t{1} << 20};

// One payload per wide slice, made untracked.
template <class Bound, class Encode>
payloads encode_wide(Bound bound, Encode encode) {
  payloads v(WIDE_SLICES);
  for (std::size_t i = 0; i < WIDE_SLICES; ++i) {
    v[i].resize(bound(wide_slice(i).size()));
    v[i].resize(encode(wide_slice(i), v[i].data(), nullptr));
  }
  return v;
}

// One pass of encode over every wide slice per iteration, told track.
template <class Bound, class Encode>
void time_encode_wide(benchmark::State& state, Bound bound, Encode encode, const piece_tracker* track) {
  corpus_bytes();
  std::vector<std::uint8_t> dst(bound(wide_len()));
  for (auto _ : state) {
    for (std::size_t i = 0; i < WIDE_SLICES; ++i) {
      if (encode(wide_slice(i), dst.data(), track) == 0 && !wide_slice(i).empty()) state.SkipWithError("encode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// One pass of decode over every wide slice's payload per iteration.
template <class Decode>
void time_decode_wide(benchmark::State& state, const payloads& p, Decode decode, const piece_tracker* track) {
  std::vector<std::uint8_t> out(wide_len());
  for (auto _ : state) {
    for (std::size_t i = 0; i < WIDE_SLICES; ++i) {
      if (!decode(p[i], std::span<std::uint8_t>(out.data(), wide_slice(i).size()), track))
        state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

}  // namespace morvek::bench
