// fuzz_seeds DIR: writes small seed inputs for every fuzz target under DIR
// (DIR/archive, DIR/roundtrip_archive, DIR/decode_<codec>,
// DIR/roundtrip_<codec>, DIR/roundtrip_deflate_dyn), made by our own
// encoders and builder, so that the fuzzers start from valid structure. The
// input layouts are those of fuzz_checks.hpp.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codecs.hpp"
#include "container/container.hpp"
#include "morvek/codec_ids.hpp"

#if defined(MORVEK_SEEDS_ZLIB)
#include <zlib.h>
#endif

namespace {

using bytes = std::vector<std::uint8_t>;

void put(const std::string& path, const std::uint8_t* p, std::size_t n) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (n) std::fwrite(p, 1, n, f);
    std::fclose(f);
  }
}

std::vector<bytes> inputs() {
  std::vector<bytes> v;
  v.push_back({});
  v.push_back({'a'});
  v.push_back(bytes(300, 'a'));
  bytes text;
  const char* s = "the quick brown fox jumps over the lazy dog; the lazy dog sleeps. ";
  while (text.size() < 3000)
    for (const char* c = s; *c; ++c) text.push_back(static_cast<std::uint8_t>(*c));
  v.push_back(text);
  bytes mixed;
  std::uint32_t x = 7;
  for (int i = 0; i < 2000; ++i) {
    x = x * 1103515245u + 12345u;
    mixed.push_back(static_cast<std::uint8_t>((x >> 24) % 5 == 0 ? x >> 16 : 'q'));
  }
  v.push_back(mixed);
  // Byte i occurring in proportion to the i-th Fibonacci number: a Huffman
  // coder gives these codes of every length up to its limit.
  bytes fib;
  std::uint32_t f0 = 1, f1 = 1;
  for (std::uint8_t sym = 0; sym < 21; ++sym) {
    fib.insert(fib.end(), f0, static_cast<std::uint8_t>('A' + sym));
    const std::uint32_t f2 = f0 + f1;
    f0 = f1;
    f1 = f2;
  }
  for (std::size_t i = fib.size() - 1; i > 0; --i) {  // scatter, so that matches stay short
    x = x * 1103515245u + 12345u;
    std::swap(fib[i], fib[(x >> 8) % (i + 1)]);
  }
  v.push_back(fib);
  return v;
}

#if defined(MORVEK_SEEDS_ZLIB)
// Our encoder writes one fixed-Huffman block only; the public zlib library
// supplies stored and dynamic blocks, and streams of several blocks, so that
// the DEFLATE decoder's fuzzing starts from every block type.
bytes zlib_deflate(const bytes& raw, int level, int strategy, bool split) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return {};
  bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const uInt half = static_cast<uInt>(raw.size() / 2);
  z.avail_in = split ? half : static_cast<uInt>(raw.size());
  if (split) {
    deflate(&z, Z_FULL_FLUSH);
    z.avail_in = static_cast<uInt>(raw.size()) - half;
  }
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : bytes{};
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto in = inputs();
  int k = 0;
  for (const bytes& raw : in) {
    ++k;
    put(dir + "/roundtrip_lz4/" + std::to_string(k), raw.data(), raw.size());
    put(dir + "/roundtrip_snappy/" + std::to_string(k), raw.data(), raw.size());
    put(dir + "/roundtrip_rle/" + std::to_string(k), raw.data(), raw.size());
    bytes lvl{9};
    lvl.insert(lvl.end(), raw.begin(), raw.end());
    put(dir + "/roundtrip_deflate/" + std::to_string(k), lvl.data(), lvl.size());
    // The dynamic encoder's default level and its smallest.
    for (std::uint8_t b : {5, 11}) {
      lvl[0] = b;
      put(dir + "/roundtrip_deflate_dyn/" + std::to_string(k) + "_" + std::to_string(b), lvl.data(), lvl.size());
    }
    // Every container and codec, on one and three threads, 3 slices and
    // 16-byte slices.
    for (std::uint8_t cfg = 0; cfg < 6; ++cfg) {
      for (std::uint8_t plan : {3, 131}) {
        bytes arc{static_cast<std::uint8_t>(cfg | (plan == 3 ? 0 : 6 << 3)), 6, plan};
        arc.insert(arc.end(), raw.begin(), raw.end());
        put(dir + "/roundtrip_archive/" + std::to_string(k) + "_" + std::to_string(cfg) + "_" + std::to_string(plan),
            arc.data(), arc.size());
      }
    }

    const struct {
      const char* name;
      std::uint64_t (*enc)(std::span<const std::uint8_t>, std::uint8_t*);
      std::uint64_t cap;
    } codecs[] = {{"lz4", morvek::lz4_encode, morvek::lz4_bound(raw.size())},
                  {"snappy", morvek::snappy_encode, morvek::snappy_bound(raw.size())},
                  {"rle", morvek::rle_encode, morvek::rle_bound(raw.size())}};
    for (const auto& c : codecs) {
      bytes seed(3 + c.cap);
      seed[0] = raw.size() & 0xFF;
      seed[1] = (raw.size() >> 8) & 0xFF;
      seed[2] = (raw.size() >> 16) & 0xFF;
      const std::uint64_t n = c.enc(raw, seed.data() + 3);
      put(dir + "/decode_" + c.name + "/" + std::to_string(k), seed.data(), 3 + n);
      // The same payload with its output aimed at the length it decodes to.
      seed[0] = 0x80;
      seed[1] = 0x00;
      seed[2] = 0x80;
      put(dir + "/decode_" + c.name + "/" + std::to_string(k) + "_aimed", seed.data(), 3 + n);
    }
    bytes seed(3 + morvek::deflate_bound(raw.size()));
    seed[0] = raw.size() & 0xFF;
    seed[1] = (raw.size() >> 8) & 0xFF;
    seed[2] = (raw.size() >> 16) & 0xFF;
    const std::uint64_t n = morvek::deflate_enc(raw, seed.data() + 3, 6);
    put(dir + "/decode_deflate/" + std::to_string(k), seed.data(), 3 + n);
#if defined(MORVEK_SEEDS_ZLIB)
    const struct {
      const char* name;
      int level, strategy;
      bool split;
    } zlib_kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY, false},
                      {"dynamic", 9, Z_DEFAULT_STRATEGY, false},
                      {"fixed", 6, Z_FIXED, false},
                      {"huffman", 6, Z_HUFFMAN_ONLY, false},
                      {"two_blocks", 6, Z_DEFAULT_STRATEGY, true},
                      {"stored_then_dynamic", 0, Z_DEFAULT_STRATEGY, true}};
    for (const auto& z : zlib_kinds) {
      const bytes p = zlib_deflate(raw, z.level, z.strategy, z.split);
      if (p.empty()) continue;
      bytes zs(seed.begin(), seed.begin() + 3);
      zs.insert(zs.end(), p.begin(), p.end());
      put(dir + "/decode_deflate/" + std::to_string(k) + "_zlib_" + z.name, zs.data(), zs.size());
    }
#endif

    for (std::int32_t codec : {morvek::CODEC_STORE, morvek::CODEC_LZ4, morvek::CODEC_SNAPPY, morvek::CODEC_DEFLATE}) {
      std::uint64_t len = 0;
      std::int32_t ns = 0;
      morvek::build_params p;
      p.name = "seed";
      p.nslices = 3;
      p.codec = codec;
      p.level = 1;
      auto img = morvek::archive(raw, p, len, ns);
      if (img) put(dir + "/archive/" + std::to_string(k) + "_" + std::to_string(codec), img.get(), len);
    }
    for (std::int32_t codec : {morvek::CODEC_STORE, morvek::CODEC_RLE}) {
      std::uint64_t len = 0;
      std::int32_t ns = 0;
      morvek::build_params p;
      p.nslices = 2;
      p.codec = codec;
      p.legacy = true;
      auto img = morvek::archive(raw, p, len, ns);
      if (img) put(dir + "/archive/" + std::to_string(k) + "_legacy" + std::to_string(codec), img.get(), len);
    }
  }
  return 0;
}
