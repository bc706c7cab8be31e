// DEFLATE decoding: our table-driven deflate_stream and the tests' bit-serial
// reference decoder beside zlib's raw inflate and libdeflate's
// libdeflate_deflate_decompress, all on the same streams, decoded one slice
// at a time on one thread. The counter "ratio" is payload bytes over raw
// bytes.
//
// The streams come in the kinds a decoder meets: zlib's level 6, libdeflate's
// levels 1, 6 and 12 (dynamic blocks, many of them, from fast to thorough
// parsing), our fixed-code encoder's single block and our dynamic encoder at
// its default level; each over the
// corpus cut into 1 MiB slices and into 64 slices (the builder's default
// plan, a few MiB each). Ours and libdeflate's decoder are registered side
// by side per kind, so their runs interleave; so is ours with a tracker told
// every MiB (whose calls do nothing), BM_deflate_stream_tracked.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "corpus.hpp"
#include "ratio_main.hpp"
#include "ref_decoders.hpp"

namespace {

using morvek::bench::corpus;

// One slicing of the corpus through one encoder. Only the slices that our
// acceptance rules take are kept: libdeflate writes literal-only blocks with
// no distance code at all, which they refuse (see deflate_dec.cpp).
struct slice_streams {
  struct slice {
    std::span<const std::uint8_t> raw;
    std::vector<std::uint8_t> payload;
  };
  std::vector<slice> kept;
  std::size_t refused = 0;
  std::int64_t raw_bytes = 0;  // of the kept slices
  double ratio = 0;            // of the kept slices
};

enum class kind { zlib6, libdeflate1, libdeflate6, libdeflate12, ours_fixed, ours_dynamic6 };
constexpr const char* kind_name[] = {"zlib6", "libdeflate1", "libdeflate6", "libdeflate12", "fixed", "dynamic6"};
constexpr int KINDS = 6;

// slices == 0: 1 MiB slices; otherwise that many slices of equal size.
std::size_t slice_size(int slices) {
  const std::size_t n = corpus().size();
  return slices == 0 ? morvek::bench::SLICE : (n + slices - 1) / slices;
}

std::vector<std::uint8_t> encode(kind k, std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> out;
  if (k == kind::zlib6) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    out.resize(deflateBound(&z, raw.size()));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
  } else if (k == kind::ours_fixed) {
    out.resize(morvek::deflate_bound(raw.size()));
    out.resize(morvek::deflate_enc(raw, out.data(), 6));
  } else if (k == kind::ours_dynamic6) {
    static const morvek::deflate_workspace_ptr ws = morvek::make_deflate_workspace();
    if (!ws) std::abort();
    out.resize(morvek::deflate_bound(raw.size()));
    out.resize(morvek::deflate_dyn_enc(raw, out.data(), 6, *ws));
  } else {
    const int level = k == kind::libdeflate1 ? 1 : k == kind::libdeflate6 ? 6 : 12;
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) std::abort();
    out.resize(libdeflate_deflate_compress_bound(c, raw.size()));
    out.resize(libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
  }
  if (out.empty()) std::abort();
  return out;
}

// Built on first use and kept: libdeflate's level 12 takes a while.
const slice_streams& streams_of(kind k, int slices) {
  static std::map<std::pair<kind, int>, slice_streams> made;
  slice_streams& s = made[{k, slices}];
  if (s.kept.empty()) {
    const std::size_t step = slice_size(slices), n = corpus().size();
    std::vector<std::uint8_t> out(step);
    double comp = 0;
    for (std::size_t at = 0; at < n; at += step) {
      const std::span<const std::uint8_t> raw(corpus().data() + at, std::min(step, n - at));
      std::vector<std::uint8_t> payload = encode(k, raw);
      if (!morvek::ref::deflate_decode(payload, std::span<std::uint8_t>(out.data(), raw.size()))) {
        ++s.refused;
        continue;
      }
      comp += static_cast<double>(payload.size());
      s.raw_bytes += static_cast<std::int64_t>(raw.size());
      s.kept.push_back({raw, std::move(payload)});
    }
    s.ratio = comp / static_cast<double>(s.raw_bytes);
  }
  return s;
}

// One pass of decode per iteration over every kept slice, into a
// slice-sized buffer; the counter "refused" is the number of slices left out.
template <class Decode>
void run(benchmark::State& state, const slice_streams& s, Decode decode) {
  std::vector<std::uint8_t> out(s.kept.empty() ? 0 : s.kept.front().raw.size());
  for (auto _ : state) {
    for (const auto& sl : s.kept) {
      if (!decode(sl.payload, std::span<std::uint8_t>(out.data(), sl.raw.size()))) state.SkipWithError("decode failed");
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * s.raw_bytes);
  state.counters["ratio"] = s.ratio;
  state.counters["refused"] = static_cast<double>(s.refused);
}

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

void ours(benchmark::State& state, kind k, int slices) { run(state, streams_of(k, slices), morvek::deflate_stream); }

void ignore_mark(void*, const morvek::progress_mark&) {}
constexpr morvek::piece_tracker EVERY_MIB{ignore_mark, nullptr, 1 << 20};

void ours_tracked(benchmark::State& state, kind k, int slices) {
  run(state, streams_of(k, slices), [](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return morvek::deflate_stream_tracked(in, out, &EVERY_MIB);
  });
}

void serial(benchmark::State& state, kind k, int slices) {
  run(state, streams_of(k, slices), morvek::ref::deflate_decode);
}

void ref_zlib(benchmark::State& state, kind k, int slices) {
  zlib_inflater inflate_step;
  run(state, streams_of(k, slices),
      [&](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { return inflate_step(in, out); });
}

void ref_libdeflate(benchmark::State& state, kind k, int slices) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) std::abort();
  run(state, streams_of(k, slices), [d](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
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

BENCHMARK(BM_deflate_stream_empty_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ref_zlib_inflate_empty_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Names read BM_<decoder>/<kind>/<slicing>, slicing "1M" or "64".
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto add = [](const std::string& name, void (*f)(benchmark::State&, kind, int), kind k, int slices) {
    benchmark::RegisterBenchmark(name.c_str(), f, k, slices)->Unit(benchmark::kMillisecond);
  };
  for (int slices : {0, 64}) {
    for (int ki = 0; ki < KINDS; ++ki) {
      const auto k = static_cast<kind>(ki);
      const std::string tail = std::string("/") + kind_name[ki] + (slices == 0 ? "/1M" : "/64");
      add("BM_deflate_stream" + tail, ours, k, slices);
      add("BM_deflate_stream_tracked" + tail, ours_tracked, k, slices);
      add("BM_ref_libdeflate_decompress" + tail, ref_libdeflate, k, slices);
      pairs.emplace_back("BM_deflate_stream" + tail, "BM_ref_libdeflate_decompress" + tail);
    }
  }
  add("BM_deflate_stream_serial/zlib6/1M", serial, kind::zlib6, 0);
  add("BM_ref_zlib_inflate/zlib6/1M", ref_zlib, kind::zlib6, 0);
  pairs.emplace_back("BM_deflate_stream/zlib6/1M", "BM_ref_zlib_inflate/zlib6/1M");
  pairs.emplace_back("BM_deflate_stream_serial/zlib6/1M", "BM_ref_zlib_inflate/zlib6/1M");
  pairs.emplace_back("BM_deflate_stream_empty_blocks/0", "BM_ref_zlib_inflate_empty_blocks/0");
  pairs.emplace_back("BM_deflate_stream_empty_blocks/1", "BM_ref_zlib_inflate_empty_blocks/1");
  return morvek::bench::ratio_main(argc, argv, pairs);
}
