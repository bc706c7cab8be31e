// fuzz_seeds DIR: writes small seed inputs for every fuzz target under DIR
// (DIR/archive, DIR/decode_<codec>, DIR/roundtrip_<codec>), made by our own
// encoders and builder, so that the fuzzers start from valid structure.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/codecs.hpp"
#include "container/container.hpp"
#include "morvek/codec_ids.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

void put(const std::string& path, const std::uint8_t* p, std::size_t n) {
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
  return v;
}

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
    }
    bytes seed(3 + morvek::deflate_bound(raw.size()));
    seed[0] = raw.size() & 0xFF;
    seed[1] = (raw.size() >> 8) & 0xFF;
    seed[2] = (raw.size() >> 16) & 0xFF;
    const std::uint64_t n = morvek::deflate_enc(raw, seed.data() + 3, 6);
    put(dir + "/decode_deflate/" + std::to_string(k), seed.data(), 3 + n);

    for (std::int32_t codec : {morvek::CODEC_STORE, morvek::CODEC_LZ4, morvek::CODEC_SNAPPY, morvek::CODEC_DEFLATE}) {
      std::uint64_t len = 0;
      std::int32_t ns = 0;
      auto img = morvek::archive(raw, "seed", 3, 0, codec, 1, 1, false, len, ns);
      if (img) put(dir + "/archive/" + std::to_string(k) + "_" + std::to_string(codec), img.get(), len);
    }
    for (std::int32_t codec : {morvek::CODEC_STORE, morvek::CODEC_RLE}) {
      std::uint64_t len = 0;
      std::int32_t ns = 0;
      auto img = morvek::archive(raw, "", 2, 0, codec, 0, 1, true, len, ns);
      if (img) put(dir + "/archive/" + std::to_string(k) + "_legacy" + std::to_string(codec), img.get(), len);
    }
  }
  return 0;
}
