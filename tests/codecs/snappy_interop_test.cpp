// Interop with libsnappy's raw format: it restores every payload we write,
// and we restore what it writes.
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::bytes;

// The sizes 65535, 65536 and 65537 straddle libsnappy's 64 KiB block. The same seed always builds
// the same inputs, which is why failures print it.
std::vector<std::pair<std::string, bytes>> inputs(std::uint32_t seed) {
  std::vector<std::pair<std::string, bytes>> v;
  for (std::size_t n : {1, 4, 17, 100, 4096, 65535, 65536, 65537, 100000}) {
    v.push_back({"random " + std::to_string(n), test::random_bytes(n, seed + std::uint32_t(n))});
    v.push_back({"skewed " + std::to_string(n), test::skewed_bytes(n, seed + std::uint32_t(n))});
  }
  v.push_back({"zeros 4M", bytes(4 << 20, 0)});
  v.push_back({"random 3M", test::random_bytes(3 << 20, seed)});
  v.push_back({"skewed 5M", test::skewed_bytes(5 << 20, seed)});
  v.push_back({"text 2M", test::text_bytes(2 << 20)});
  // Each new byte repeats the one 7 places back, so a long match at that distance overlaps its own
  // output and the decoder must copy it accordingly.
  bytes periodic = test::random_bytes(7, seed);
  while (periodic.size() < (1 << 20)) periodic.push_back(periodic[periodic.size() - 7]);
  v.push_back({"period 7 1M", periodic});
  // Random bytes with long repeats from up to 60 KiB back: matches that
  // cross libsnappy's 64 KiB blocks and ours that span the whole slice.
  bytes mixed = test::random_bytes(3 << 20, seed + 1);
  // The source lies 5000 to 59999 bytes back: at 70000 it is 20000 back, at 50000. Starting at
  // 70000 keeps it inside the buffer, and a distance of at least 5000 keeps the two memcpy ranges
  // apart.
  for (std::size_t at = 70000; at + 5000 < mixed.size(); at += 9000)
    std::memcpy(&mixed[at], &mixed[at - 5000 - (at % 55000)], 5000);
  v.push_back({"repeats 3M", mixed});
  return v;
}

TEST(SnappyInterop, libsnappy_restores_ours) {
  const std::uint32_t seed = 99;
  for (const auto& [name, src] : inputs(seed)) {
    bytes enc(snappy_bound(src.size()));
    // snappy_encode returns the size it wrote, and the buffer is trimmed to it so that libsnappy
    // sees no trailing bytes.
    enc.resize(snappy_encode(src, enc.data()));
    const char* p = reinterpret_cast<const char*>(enc.data());
    ASSERT_TRUE(snappy::IsValidCompressedBuffer(p, enc.size())) << name << " seed " << seed;
    std::size_t len = 0;
    ASSERT_TRUE(snappy::GetUncompressedLength(p, enc.size(), &len)) << name;
    // Checked before got is allocated, because RawUncompress writes as many bytes as the payload's
    // header declares.
    ASSERT_EQ(len, src.size()) << name;
    bytes got(len);
    ASSERT_TRUE(snappy::RawUncompress(p, enc.size(), reinterpret_cast<char*>(got.data()))) << name;
    EXPECT_EQ(got, src) << name << " seed " << seed;
  }
}

TEST(SnappyInterop, we_restore_libsnappys) {
  const std::uint32_t seed = 100;
  for (const auto& [name, src] : inputs(seed)) {
    // RawCompress requires room for MaxCompressedLength bytes and reports the real size in
    // enc_len; only that part is handed to our decoder.
    std::string enc(snappy::MaxCompressedLength(src.size()), '\0');
    std::size_t enc_len = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(src.data()), src.size(), enc.data(), &enc_len);
    const auto [ok, out] = test::guarded_decode(snappy_decode, bytes(enc.begin(), enc.begin() + enc_len), src.size());
    ASSERT_TRUE(ok) << name << " seed " << seed;
    EXPECT_TRUE(out == src) << name << " seed " << seed;
  }
}

}  // namespace
}  // namespace morvek
