// DEFLATE decoding: our table-driven deflate_stream and the tests' bit-serial
// reference decoder beside zlib's raw inflate and libdeflate's
// libdeflate_deflate_decompress, all on the same streams: every 1 MiB corpus
// slice compressed by zlib at level 6, decoded one slice at a time on one
// thread. The counter "ratio" is payload bytes over raw bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"
#include "ref_decoders.hpp"

namespace {

using morvek::bench::slice_count;
using morvek::bench::slice_len;
using morvek::bench::slice_ptr;

using morvek::bench::payload_ratio;
using morvek::bench::time_decode;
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

// Every program here decodes the same streams, so each reports their ratio.
template <class Decode>
void run(benchmark::State& state, Decode decode) {
  time_decode(state, zlib_streams(), decode);
  state.counters["ratio"] = payload_ratio(zlib_streams());
}

void BM_deflate_stream(benchmark::State& state) { run(state, morvek::deflate_stream); }
void BM_deflate_stream_serial(benchmark::State& state) { run(state, morvek::ref::deflate_decode); }

void BM_ref_zlib_inflate(benchmark::State& state) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  run(state, [&z](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return inflate(&z, Z_FINISH) == Z_STREAM_END;
  });
  inflateEnd(&z);
}

void BM_ref_libdeflate_decompress(benchmark::State& state) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) std::abort();
  run(state, [d](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), nullptr) ==
           LIBDEFLATE_SUCCESS;
  });
  libdeflate_free_decompressor(d);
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
