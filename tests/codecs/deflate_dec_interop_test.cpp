// DEFLATE decoder against reference encoders: both forms, the table-driven
// decoder and its bit-serial reference (support/ref_decoders.hpp), restore
// what zlib (raw, every level and strategy, with and without flushes that cut
// many blocks) and libdeflate write, and agree with each other on mutated
// copies of those streams.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"
#include "support/ref_decoders.hpp"

namespace morvek {
namespace {

using test::bytes;

// Runs of random length (1 to 2000) of a few byte values.
bytes run_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v;
  v.reserve(n);
  while (v.size() < n) {
    const auto b = static_cast<std::uint8_t>("\0\1\xFF "[rng() % 4]);
    for (std::size_t k = 1 + rng() % 2000; k > 0 && v.size() < n; --k) v.push_back(b);
  }
  return v;
}

struct named_input {
  std::string name;
  bytes data;
};

const std::vector<named_input>& inputs() {
  static const std::vector<named_input> v = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"random 64 KiB", test::random_bytes(64 << 10, 1)},
      {"text 200 KiB", test::text_bytes(200 << 10)},
      {"skewed 150 KiB", test::skewed_bytes(150 << 10, 2)},
      {"runs 300 KiB", run_bytes(300 << 10, 3)},
      {"zeros 100 KiB", bytes(100 << 10, 0)},
  };
  return v;
}

struct zlib_options {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  int mem_level = 8;
  int flush = Z_NO_FLUSH;  // Z_SYNC_FLUSH or Z_FULL_FLUSH after every chunk
  std::size_t chunk = 0;   // input bytes per deflate call; 0: all at once
};

// Raw DEFLATE (windowBits -15) from zlib.
bytes zlib_compress(const bytes& in, const zlib_options& o) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, o.level, Z_DEFLATED, -15, o.mem_level, o.strategy), Z_OK);
  const std::size_t chunk = o.chunk == 0 ? in.size() + 1 : o.chunk;
  bytes out(deflateBound(&z, in.size()) + 64 + 16 * (in.size() / chunk + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(chunk, in.size() - pos);
    z.next_in = const_cast<Bytef*>(in.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    const int flush = pos == in.size() ? Z_FINISH : o.flush;
    const int rc = ::deflate(&z, flush);
    EXPECT_EQ(rc, flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  } while (pos < in.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes libdeflate_compress(const bytes& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  EXPECT_FALSE(out.empty());
  return out;
}

// Decodes with one form over guarded buffers.
bool decode(bool serial, const bytes& stream, std::size_t raw_len, bytes* out = nullptr) {
  return serial ? test::decodes(ref::deflate_decode, stream, raw_len, out)
                : test::decodes(deflate_stream, stream, raw_len, out);
}

// Both forms restore raw from stream, and refuse a raw length off by one.
void expect_restores(const bytes& stream, const bytes& raw) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial form" : "fast form");
    bytes out;
    ASSERT_TRUE(decode(serial, stream, raw.size(), &out));
    ASSERT_TRUE(out == raw) << "restored bytes differ";
    EXPECT_FALSE(decode(serial, stream, raw.size() + 1));
    if (!raw.empty()) {
      EXPECT_FALSE(decode(serial, stream, raw.size() - 1));
    }
  }
}

TEST(DeflateInterop, zlib_every_level_and_strategy) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const named_input& in : inputs()) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : strategies) {
        SCOPED_TRACE(in.name + ", level " + std::to_string(level) + ", strategy " + std::to_string(strategy));
        zlib_options o;
        o.level = level;
        o.strategy = strategy;
        expect_restores(zlib_compress(in.data, o), in.data);
      }
    }
  }
}

// Flushes after every chunk end a block each time (with an empty stored
// block after it); memLevel 1 makes zlib's own blocks small.
TEST(DeflateInterop, zlib_many_blocks) {
  for (const named_input& in : inputs()) {
    for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{777}, std::size_t{40000}}) {
        if (chunk == 1 && in.data.size() > 4096) continue;
        for (int level : {0, 1, 6, 9}) {
          SCOPED_TRACE(in.name + ", flush " + std::to_string(flush) + ", chunk " + std::to_string(chunk) + ", level " +
                       std::to_string(level));
          zlib_options o;
          o.level = level;
          o.flush = flush;
          o.chunk = chunk;
          o.mem_level = 1;
          expect_restores(zlib_compress(in.data, o), in.data);
        }
      }
    }
  }
  // Byte-at-a-time sync flushes of text: thousands of tiny blocks.
  const bytes text = test::text_bytes(6000);
  zlib_options o;
  o.flush = Z_SYNC_FLUSH;
  o.chunk = 1;
  expect_restores(zlib_compress(text, o), text);
}

TEST(DeflateInterop, zlib_large_inputs) {
  const struct {
    named_input in;
    int level;
  } large[] = {
      {{"skewed 3 MiB", test::skewed_bytes(3 << 20, 4)}, 1},
      {{"skewed 3 MiB", test::skewed_bytes(3 << 20, 4)}, 6},
      {{"text 2 MiB", test::text_bytes(2 << 20)}, 9},
      {{"random 1 MiB", test::random_bytes(1 << 20, 5)}, 6},
  };
  for (const auto& [in, level] : large) {
    SCOPED_TRACE(in.name + ", level " + std::to_string(level));
    zlib_options o;
    o.level = level;
    expect_restores(zlib_compress(in.data, o), in.data);
  }
}

TEST(DeflateInterop, libdeflate) {
  std::vector<named_input> all = inputs();
  all.push_back({"skewed 2 MiB", test::skewed_bytes(2 << 20, 6)});
  for (const named_input& in : all) {
    for (int level : {1, 6, 12}) {
      SCOPED_TRACE(in.name + ", libdeflate level " + std::to_string(level));
      expect_restores(libdeflate_compress(in.data, level), in.data);
    }
  }
}

// Both forms agree, verdict and bytes, on zlib streams with flipped bits,
// replaced bytes or a cut end.
TEST(DeflateInterop, forms_agree_on_mutated_streams) {
  const std::uint32_t seed = 777;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<bytes> raws = {test::text_bytes(5000), test::skewed_bytes(20000, 7), run_bytes(9000, 8),
                             test::random_bytes(3000, 9)};
  int agreed_ok = 0;
  for (int round = 0; round < 60; ++round) {
    const bytes& raw = raws[static_cast<std::size_t>(round) % raws.size()];
    zlib_options o;
    o.level = static_cast<int>(rng() % 10);
    o.strategy = static_cast<int>(rng() % 5);
    if (rng() % 3 == 0) {
      o.flush = Z_SYNC_FLUSH;
      o.chunk = 1 + rng() % 3000;
    }
    const bytes stream = zlib_compress(raw, o);
    for (int m = 0; m < 40; ++m) {
      bytes s = stream;
      switch (m % 3) {
        case 0:
          for (unsigned k = 1 + rng() % 2; k > 0; --k)
            s[rng() % s.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1: s[rng() % s.size()] = static_cast<std::uint8_t>(rng()); break;
        default: s = bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(rng() % stream.size())); break;
      }
      bytes a, b;
      const bool serial = decode(true, s, raw.size(), &a);
      const bool fast = decode(false, s, raw.size(), &b);
      ASSERT_EQ(serial, fast) << "round " << round << ", mutation " << m;
      if (serial) {
        ASSERT_TRUE(a == b) << "round " << round << ", mutation " << m;
        ++agreed_ok;
      }
    }
  }
  EXPECT_GT(agreed_ok, 0) << "some mutations should still decode";
}

}  // namespace
}  // namespace morvek
