// DEFLATE decoding: our table-driven deflate_stream and the bit-serial
// reference form beside zlib's raw inflate and libdeflate's
// libdeflate_deflate_decompress, all on the same streams: every 1 MiB corpus
// slice compressed by zlib at level 6, decoded one slice at a time on one
// thread. The counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "corpus.hpp"
#include "deflate_dec.hpp"
#include "ratio_main.hpp"

namespace {

using morvek::bench::slice_count;
using morvek::bench::slice_len;
using morvek::bench::slice_ptr;

using morvek::bench::corpus_bytes;
using morvek::bench::payload_ratio;
using streams = morvek::bench::payloads;

const streams& zlib_streams() {
  static const streams s = [] {
    streams v(slice_count());
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    for (std::size_t i = 0; i < v.size(); ++i) {
      deflateReset(&z);
      v[i].resize(deflateBound(&z, slice_len(i)));
      z.next_in = const_cast<Bytef*>(slice_ptr(i));
      z.avail_in = static_cast<uInt>(slice_len(i));
      z.next_out = v[i].data();
      z.avail_out = static_cast<uInt>(v[i].size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
      v[i].resize(z.total_out);
    }
    deflateEnd(&z);
    return v;
  }();
  return s;
}

template <bool (*decode)(std::span<const std::uint8_t>, std::span<std::uint8_t>)>
void run_ours(benchmark::State& state) {
  const streams& s = zlib_streams();
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!decode(s[i], {out.data(), slice_len(i)})) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(zlib_streams());
}

void BM_deflate_stream(benchmark::State& state) { run_ours<morvek::deflate_stream>(state); }
void BM_deflate_stream_serial(benchmark::State& state) { run_ours<morvek::deflate_stream_serial>(state); }

void BM_ref_zlib_inflate(benchmark::State& state) {
  const streams& s = zlib_streams();
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      inflateReset(&z);
      z.next_in = const_cast<Bytef*>(s[i].data());
      z.avail_in = static_cast<uInt>(s[i].size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(slice_len(i));
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
      benchmark::ClobberMemory();
    }
  }
  inflateEnd(&z);
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(zlib_streams());
}

void BM_ref_libdeflate_decompress(benchmark::State& state) {
  const streams& s = zlib_streams();
  std::vector<std::uint8_t> out(morvek::bench::SLICE);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) std::abort();
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (libdeflate_deflate_decompress(d, s[i].data(), s[i].size(), out.data(), slice_len(i), nullptr) !=
          LIBDEFLATE_SUCCESS)
        state.SkipWithError("libdeflate failed");
      benchmark::ClobberMemory();
    }
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.counters["ratio"] = payload_ratio(zlib_streams());
}

BENCHMARK(BM_deflate_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deflate_stream_serial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_zlib_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_libdeflate_decompress)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_deflate_stream", "BM_ref_zlib_inflate"},
                                    {"BM_deflate_stream", "BM_ref_libdeflate_decompress"},
                                    {"BM_deflate_stream_serial", "BM_ref_zlib_inflate"}});
}
