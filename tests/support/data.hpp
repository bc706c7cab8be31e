// Bytes and the data the tests feed: seeded generators whose seed a failure
// prints, and the checksums one bit at a time that every faster form is
// held to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace morvek::test {

using bytes = std::vector<std::uint8_t>;

inline bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes r;
  for (const bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// CRC-32C and CRC-32 one bit at a time: the definition every faster form is
// checked against.
inline std::uint32_t bitwise_crc(std::uint32_t poly, const std::uint8_t* p, std::size_t len) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? poly : 0u);
  }
  return crc ^ 0xFFFFFFFFu;
}
inline std::uint32_t ref_crc32c(const std::uint8_t* p, std::size_t len) { return bitwise_crc(0x82F63B78u, p, len); }
inline std::uint32_t ref_crc32(const std::uint8_t* p, std::size_t len) { return bitwise_crc(0xEDB88320u, p, len); }

inline bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Skewed data that compresses: short runs and repeated fragments drawn from
// a small alphabet, in the manner of text.
inline bytes skewed_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v;
  v.reserve(n);
  while (v.size() < n) {
    std::uint32_t r = rng();
    if ((r & 7) == 0 && v.size() > 16) {
      std::size_t back = 1 + (rng() % std::min<std::size_t>(v.size(), 4096));
      std::size_t len = 4 + (rng() % 60);
      std::size_t from = v.size() - back;
      for (std::size_t i = 0; i < len && v.size() < n; ++i) v.push_back(v[from + i]);
    } else {
      v.push_back(static_cast<std::uint8_t>('a' + (r >> 8) % 12));
    }
  }
  return v;
}

inline bytes text_bytes(std::size_t n) {
  static const char* words[] = {"the ",  "quick ", "brown ", "fox ",         "jumps ", "over ",
                                "lazy ", "dog ",   "and ",   "compression ", "slice ", "archive\n"};
  bytes v;
  v.reserve(n);
  std::uint32_t x = 12345;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 12];
    for (const char* c = w; *c && v.size() < n; ++c) v.push_back(static_cast<std::uint8_t>(*c));
  }
  return v;
}

// One random block of period bytes repeated: a match at exactly that
// distance covers all but the first block (at 32768, exactly a DEFLATE
// window back; at 32769, just out of its reach).
inline bytes periodic_bytes(std::size_t n, std::size_t period, std::uint32_t seed) {
  const bytes block = random_bytes(period, seed);
  bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = block[i % period];
  return v;
}

// Runs of lengths drawn around every grouping boundary (1..5), sometimes
// long enough to cross the 65535-byte token limit, from a small alphabet so
// that neighbouring runs often share a byte value.
inline bytes run_mix(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes v;
  v.reserve(n);
  while (v.size() < n) {
    const std::uint32_t r = rng();
    std::size_t len = 1 + r % 5;
    if ((r >> 8) % 64 == 0) len = 60000 + (r >> 16) % 11000;
    const auto b = static_cast<std::uint8_t>("abc"[(r >> 4) % 3]);
    v.insert(v.end(), std::min(len, n - v.size()), b);
  }
  return v;
}

// Data of every kind a codec meets, by name, including runs of each short period.
inline std::vector<std::pair<std::string, bytes>> sample_inputs(std::uint32_t seed) {
  std::vector<std::pair<std::string, bytes>> v;
  for (std::size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 255, 256, 257, 4096, 8192, 8193}) {
    v.push_back({"random " + std::to_string(n), random_bytes(n, seed + std::uint32_t(n))});
    v.push_back({"skewed " + std::to_string(n), skewed_bytes(n, seed + std::uint32_t(n))});
  }
  v.push_back({"zeros 1M", bytes(1 << 20, 0)});
  v.push_back({"random 1M", random_bytes(1 << 20, seed)});
  v.push_back({"skewed 1M", skewed_bytes(1 << 20, seed)});
  v.push_back({"text 300K", text_bytes(300000)});
  for (std::size_t period = 1; period <= 20; ++period)
    v.push_back(
        {"period " + std::to_string(period), periodic_bytes(5000, period, seed + 1000 + std::uint32_t(period))});
  // Long slices where table entries outlive the window: a block repeated at
  // a distance just past it, and three symbols at random.
  bytes block = random_bytes(65541, seed + 7);
  bytes repeated;
  while (repeated.size() < 300000) repeated.insert(repeated.end(), block.begin(), block.end());
  std::mt19937 rng(seed);
  for (int k = 0; k < 200; ++k) repeated[rng() % repeated.size()] ^= 1;
  v.push_back({"block repeated at 65541", repeated});
  bytes three(200000);
  for (auto& b : three) b = static_cast<std::uint8_t>(rng() % 3);
  v.push_back({"three symbols 200K", three});
  // Repeats at distances either side of the window, between random bytes.
  for (std::size_t dist : {2047, 2048, 65535, 65536}) {
    bytes r = random_bytes(dist + 100, seed + std::uint32_t(dist));
    for (std::size_t i = 0; i < 100; ++i) r[dist + i] = r[i];
    v.push_back({"repeat at " + std::to_string(dist), r});
  }
  return v;
}

}  // namespace morvek::test
