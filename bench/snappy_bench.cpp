// Snappy: our encoder and decoder beside libsnappy's RawCompress and
// RawUncompress, one 1 MiB corpus slice at a time on one thread. The
// counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdint>
#include <span>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"
#include "tracked.hpp"

namespace {

using morvek::bench::time_decode;
using morvek::bench::time_encode;
using streams = morvek::bench::payloads;

// Puts libsnappy behind the same call shapes as our codec, so one set of timing templates serves
// both, and each decoder can be run on either encoder's output. RawCompress returns nothing and
// takes no capacity: it reports the length through n, and dst must already hold
// MaxCompressedLength of the input. The payload sets are built once, by main, before ratio_main
// runs the benchmarks and compares their rates by name.
std::uint64_t ref_encode(std::span<const std::uint8_t> src, std::uint8_t* dst) {
  std::size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(src.data()), src.size(), reinterpret_cast<char*>(dst), &n);
  return n;
}

const streams& our_streams() {
  // Built on the first call and kept until exit, so the returned reference stays valid for every
  // benchmark that reads it.
  static const streams s = morvek::bench::encode_slices(morvek::snappy_bound, morvek::snappy_encode);
  return s;
}
const streams& ref_streams() {
  // libsnappy's own bound goes with its encoder here, because our bound is only meant for our
  // encoder.
  static const streams s = morvek::bench::encode_slices(snappy::MaxCompressedLength, ref_encode);
  return s;
}

void BM_snappy_encode(benchmark::State& state) {
  time_encode(state, morvek::snappy_bound(morvek::bench::SLICE), morvek::snappy_encode);
}
void BM_ref_snappy_compress(benchmark::State& state) {
  time_encode(state, snappy::MaxCompressedLength(morvek::bench::SLICE), ref_encode);
}

// Each decoder on its own payloads and on the other's.
bool ref(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // The raw length is read from the front of the payload and out.size() is not passed on, so out
  // must be at least as long as the slice that was encoded. Malformed input gives false.
  return snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                               reinterpret_cast<char*>(out.data()));
}
void BM_snappy_decode(benchmark::State& state) { time_decode(state, our_streams(), morvek::snappy_decode); }
// Crossing decoders and payloads separates the speed of a decoder from the effect of how the
// encoder chose its matches.
void BM_snappy_decode_ref(benchmark::State& state) { time_decode(state, ref_streams(), morvek::snappy_decode); }
void BM_ref_snappy_uncompress(benchmark::State& state) { time_decode(state, ref_streams(), ref); }
void BM_ref_snappy_uncompress_ours(benchmark::State& state) { time_decode(state, our_streams(), ref); }

// The corpus in 64 slices, untracked and with a mark every MiB.
const morvek::bench::payloads& wide_payloads() {
  // encode_wide sizes each payload to the bound, encodes with no tracker, then shrinks it to the
  // length returned, so decoders see exact payload sizes.
  static const morvek::bench::payloads s =
      morvek::bench::encode_wide(morvek::snappy_bound, morvek::snappy_encode_tracked);
  return s;
}
void BM_snappy_encode_64(benchmark::State& state) {
  // One buffer of the bound of wide_len() is reused for all 64 slices. A returned length of 0
  // counts as a failure unless the slice itself is empty.
  morvek::bench::time_encode_wide(state, morvek::snappy_bound, morvek::snappy_encode_tracked, nullptr);
}
void BM_snappy_encode_64_tracked(benchmark::State& state) {
  morvek::bench::time_encode_wide(state, morvek::snappy_bound, morvek::snappy_encode_tracked,
                                  &morvek::bench::EVERY_MIB);
}
void BM_snappy_decode_64(benchmark::State& state) {
  // Each payload is decoded into a span of exactly its slice's raw length, so the order of the
  // payloads must match that of wide_slice.
  morvek::bench::time_decode_wide(state, wide_payloads(), morvek::snappy_decode_tracked, nullptr);
}
void BM_snappy_decode_64_tracked(benchmark::State& state) {
  morvek::bench::time_decode_wide(state, wide_payloads(), morvek::snappy_decode_tracked, &morvek::bench::EVERY_MIB);
}

// Adding an option such as MinTime would extend the printed name, and the matching pair in main
// would then drop out of the table.
BENCHMARK(BM_snappy_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_uncompress_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode_ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_snappy_uncompress)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_snappy_encode_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_encode_64_tracked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snappy_decode_64_tracked)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Load the corpus and build both sets of payloads before any timing.
  our_streams();
  wide_payloads();
  ref_streams();
  // BM_snappy_decode appears twice as the first name: once against libsnappy on the same payloads,
  // and once against libsnappy on its own, where the payloads differ too.
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_snappy_encode_64_tracked", "BM_snappy_encode_64"},
                                    {"BM_snappy_decode_64_tracked", "BM_snappy_decode_64"},
                                    {"BM_snappy_encode", "BM_ref_snappy_compress"},
                                    {"BM_snappy_decode", "BM_ref_snappy_uncompress_ours"},
                                    {"BM_snappy_decode_ref", "BM_ref_snappy_uncompress"},
                                    {"BM_snappy_decode", "BM_ref_snappy_uncompress"}});
}
