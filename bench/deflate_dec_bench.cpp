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
#include <vector>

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

// zlib's raw inflate as a decode step, one stream object for a whole run.
class zlib_inflater {
 public:
  zlib_inflater() {
    if (inflateInit2(&z_, -15) != Z_OK) std::abort();
  }
  ~zlib_inflater() { inflateEnd(&z_); }
  bool operator()(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    inflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    return inflate(&z_, Z_FINISH) == Z_STREAM_END;
  }

 private:
  z_stream z_{};
};

void BM_ref_zlib_inflate(benchmark::State& state) {
  zlib_inflater inflate_step;
  run(state, [&](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return inflate_step(in, out); });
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

// About 10 MB of empty dynamic blocks: each sends a whole header for a code
// of one or two symbols and then only its end code. What it costs is the
// header and the tables, per block; zlib is the yardstick. alternate: every
// other block has another code, so no block can reuse the one before.
std::vector<std::uint8_t> empty_blocks(bool alternate) {
  std::vector<std::uint8_t> out;
  std::uint64_t bits = 0;
  unsigned n = 0;
  const auto put = [&](std::uint32_t v, unsigned k) {
    bits |= std::uint64_t{v} << n;
    for (n += k; n >= 8; n -= 8, bits >>= 8) out.push_back(static_cast<std::uint8_t>(bits));
  };
  const auto code = [&](std::uint32_t c, unsigned k) {  // Huffman codes go first bit first
    while (k-- > 0) put((c >> k) & 1, 1);
  };
  // Code-length code: 18 is "0", 0 is "10", 1 is "11".
  const auto block = [&](bool final, bool second) {
    put(final, 1);
    put(2, 2);
    put(0, 5);   // 257 length codes
    put(0, 5);   // 1 distance code
    put(14, 4);  // 18 code-length code lengths
    const unsigned order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (unsigned sym : order) put(sym == 18 ? 1 : sym == 0 || sym == 1 ? 2 : 0, 3);
    if (second) code(3, 2);  // literal 0 gets a code too
    code(0, 1);
    put(138 - 11, 7);
    code(0, 1);
    put((second ? 117 : 118) - 11, 7);
    code(3, 2);  // the end code: length 1
    code(3, 2);  // distance 0: length 1
    code(second ? 1 : 0, 1);
  };
  for (std::uint64_t k = 0; out.size() < 10000000; ++k) block(false, alternate && k % 2 == 1);
  block(true, false);
  if (n != 0) out.push_back(static_cast<std::uint8_t>(bits));
  return out;
}

template <class Decode>
void run_empty_blocks(benchmark::State& state, Decode decode) {
  const std::vector<std::uint8_t> in = empty_blocks(state.range(0) != 0);
  std::uint8_t none[1];
  for (auto _ : state)
    if (!decode(std::span<const std::uint8_t>(in), std::span<std::uint8_t>(none, 0))) state.SkipWithError("refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_deflate_stream_empty_blocks(benchmark::State& state) { run_empty_blocks(state, morvek::deflate_stream); }

void BM_ref_zlib_inflate_empty_blocks(benchmark::State& state) {
  zlib_inflater inflate_step;
  run_empty_blocks(state, [&](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return inflate_step(in, out);
  });
}

BENCHMARK(BM_deflate_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deflate_stream_empty_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_zlib_inflate_empty_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deflate_stream_serial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_zlib_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_libdeflate_decompress)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvek::bench::ratio_main(argc, argv,
                                   {{"BM_deflate_stream", "BM_ref_zlib_inflate"},
                                    {"BM_deflate_stream", "BM_ref_libdeflate_decompress"},
                                    {"BM_deflate_stream_serial", "BM_ref_zlib_inflate"},
                                    {"BM_deflate_stream_empty_blocks/0", "BM_ref_zlib_inflate_empty_blocks/0"},
                                    {"BM_deflate_stream_empty_blocks/1", "BM_ref_zlib_inflate_empty_blocks/1"}});
}
