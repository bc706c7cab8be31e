// LZ4: our encoder and decoder beside liblz4's LZ4_compress_default and
// LZ4_decompress_safe, one 1 MiB corpus slice at a time on one thread. The
// counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <span>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"
#include "tracked.hpp"

namespace {

using morvek::bench::time_decode;
using morvek::bench::time_encode;
using payloads = morvek::bench::payloads;

// Gives liblz4 the same shapes as our codec, a bound, an encoder that returns a length and a
// decoder that returns a bool, so the same timing templates can drive both. The decode benchmarks
// share payload sets that are each built once and then only read. main builds those sets first,
// then hands over to ratio_main, which finds each benchmark's rate by its printed name.
std::size_t ref_bound(std::size_t n) { return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))); }
std::uint64_t ref_encode(std::span<const std::uint8_t> src, std::uint8_t* dst) {
  const int len = static_cast<int>(src.size());
  // No capacity is passed in, so liblz4 is told the full LZ4_compressBound(len): dst must really
  // have that much room, which is why this is paired with ref_bound. liblz4 returns 0 on failure.
  return static_cast<std::uint64_t>(LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                                                         reinterpret_cast<char*>(dst), len, LZ4_compressBound(len)));
}

const payloads& our_payloads() {
  // A local static is filled on the first call only, so repeated runs of a benchmark reuse the
  // same bytes.
  static const payloads s = morvek::bench::encode_slices(morvek::lz4_bound, morvek::lz4_encode);
  return s;
}
const payloads& ref_payloads() {
  static const payloads s = morvek::bench::encode_slices(ref_bound, ref_encode);
  return s;
}

void BM_lz4_encode(benchmark::State& state) {
  time_encode(state, morvek::lz4_bound(morvek::bench::SLICE), morvek::lz4_encode);
}
void BM_ref_lz4_compress_default(benchmark::State& state) {
  time_encode(state, ref_bound(morvek::bench::SLICE), ref_encode);
}

void BM_lz4_decode(benchmark::State& state) { time_decode(state, our_payloads(), morvek::lz4_decode); }
void BM_lz4_decode_ref(benchmark::State& state) { time_decode(state, ref_payloads(), morvek::lz4_decode); }

// liblz4's decoder on our payloads and on its own.
bool ref(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const int len = static_cast<int>(out.size());
  // liblz4 returns the decoded length, or a negative number for bad input, so the one comparison
  // with len turns both an error and a short result into false.
  return LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                             static_cast<int>(in.size()), len) == len;
}
void BM_ref_lz4_decompress_safe_ours(benchmark::State& state) { time_decode(state, our_payloads(), ref); }
void BM_ref_lz4_decompress_safe(benchmark::State& state) { time_decode(state, ref_payloads(), ref); }

// The corpus in 64 slices, untracked and with a mark every MiB.
const morvek::bench::payloads& wide_payloads() {
  // encode_wide passes a null tracker, so the tracked and untracked decode benchmarks read
  // identical payloads and differ only in the marks.
  static const morvek::bench::payloads s = morvek::bench::encode_wide(morvek::lz4_bound, morvek::lz4_encode_tracked);
  return s;
}
void BM_lz4_encode_64(benchmark::State& state) {
  // wide_len() rounds up, so it is the longest slice and its bound fits them all: 130 bytes would
  // give 43 slices of 3, one of 1 and 20 empty ones.
  morvek::bench::time_encode_wide(state, morvek::lz4_bound, morvek::lz4_encode_tracked, nullptr);
}
void BM_lz4_encode_64_tracked(benchmark::State& state) {
  morvek::bench::time_encode_wide(state, morvek::lz4_bound, morvek::lz4_encode_tracked, &morvek::bench::EVERY_MIB);
}
void BM_lz4_decode_64(benchmark::State& state) {
  morvek::bench::time_decode_wide(state, wide_payloads(), morvek::lz4_decode_tracked, nullptr);
}
void BM_lz4_decode_64_tracked(benchmark::State& state) {
  morvek::bench::time_decode_wide(state, wide_payloads(), morvek::lz4_decode_tracked, &morvek::bench::EVERY_MIB);
}

// Registered without arguments or a minimum time, so the printed names have no suffix and match
// the strings in main.
BENCHMARK(BM_lz4_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_compress_default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_decompress_safe_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode_ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_lz4_decompress_safe)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_lz4_encode_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_encode_64_tracked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decode_64_tracked)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Load the corpus and make the payloads before anything is timed.
  our_payloads();
  wide_payloads();
  ref_payloads();
  // The ratio is first over second: 950 MB/s tracked against 1000 untracked prints 0.950. A pair
  // with a name that did not run, or is misspelt, is skipped without a message.
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_lz4_encode_64_tracked", "BM_lz4_encode_64"},
                                    {"BM_lz4_decode_64_tracked", "BM_lz4_decode_64"},
                                    {"BM_lz4_encode", "BM_ref_lz4_compress_default"},
                                    {"BM_lz4_decode", "BM_ref_lz4_decompress_safe_ours"},
                                    {"BM_lz4_decode_ref", "BM_ref_lz4_decompress_safe"},
                                    {"BM_lz4_decode", "BM_ref_lz4_decompress_safe"}});
}
