// Plain decoders that the production ones are held to: one byte at a time,
// one check per rule, in the order the format's decoding steps give them,
// with no fast path. The production decoder and its reference must reach the
// same verdict on every payload and, on success, produce the same bytes; the
// codec tests and the fuzz targets both compare against these.
//
// Each format has one walk, X_run(in, out, cap), which decodes into
// out[0 .. cap) and returns how many bytes the stream produced, or NONE when
// the stream breaks a rule (writing past cap included). With out null it
// writes nothing and only counts, which gives X_length: the raw length a
// payload decodes to, for the fuzz targets to aim output sizes at. X_decode
// has the codec contract of codecs.hpp: true only if exactly out.size()
// bytes came out, nothing read outside in, nothing written outside out.
#pragma once

#include <cstdint>
#include <span>

namespace morvek::ref {

inline constexpr std::uint64_t NONE = UINT64_MAX;

// LZ4 block: sequences of token, literal count, literals, offset, match
// length; the block may end after any literals or after a match.
inline std::uint64_t lz4_run(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint64_t cap) {
  const std::uint64_t in_len = in.size();
  if (in_len == 0) return 0;
  std::uint64_t pos = 0, produced = 0;
  for (;;) {
    const std::uint8_t token = in[pos++];
    std::uint64_t c = token >> 4;
    if (c == 15) {
      std::uint8_t b;
      do {
        if (pos == in_len) return NONE;
        b = in[pos++];
        c += b;
      } while (b == 255);
    }
    if (c > in_len - pos) return NONE;
    if (c > cap - produced) return NONE;
    for (std::uint64_t i = 0; i < c; ++i, ++pos, ++produced)
      if (out) out[produced] = in[pos];
    if (pos == in_len) return produced;

    if (2 > in_len - pos) return NONE;
    const std::uint64_t offset = in[pos] | (std::uint64_t{in[pos + 1]} << 8);
    pos += 2;
    if (offset == 0) return NONE;
    if (offset > produced) return NONE;
    std::uint64_t m = (token & 15) + 4;
    if ((token & 15) == 15) {
      std::uint8_t b;
      do {
        if (pos == in_len) return NONE;
        b = in[pos++];
        m += b;
      } while (b == 255);
    }
    if (m > cap - produced) return NONE;
    for (std::uint64_t i = 0; i < m; ++i, ++produced)
      if (out) out[produced] = out[produced - offset];
    if (pos == in_len) return produced;
  }
}

// Raw Snappy: a varint preamble of at most 5 bytes, then literals and copies
// up to the end of the payload. The walk does not hold the preamble to the
// bytes produced; decoding does.
inline bool snappy_preamble(std::span<const std::uint8_t> in, std::uint64_t& value, std::uint64_t& pos) {
  if (in.empty()) return false;
  value = in[0] & 0x7F;
  pos = 1;
  while (in[pos - 1] & 0x80) {
    if (pos == 5) return false;  // a fifth byte that says more follow
    if (in.size() <= pos) return false;
    value |= std::uint64_t{in[pos] & 0x7Fu} << (7 * pos);
    ++pos;
  }
  return true;
}

inline std::uint64_t snappy_run(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint64_t cap) {
  const std::uint64_t in_len = in.size();
  std::uint64_t value, pos;
  if (!snappy_preamble(in, value, pos)) return NONE;
  std::uint64_t produced = 0;
  while (pos < in_len) {
    const std::uint8_t tag = in[pos];
    std::uint64_t len, offset;
    switch (tag & 3) {
      case 0: {
        std::uint64_t c = (tag >> 2) + 1, start = pos + 1;
        if ((tag >> 2) >= 60) {
          const std::uint64_t e = (tag >> 2) - 59;
          if (1 + e > in_len - pos) return NONE;
          c = 0;
          for (std::uint64_t i = 0; i < e; ++i) c |= std::uint64_t{in[pos + 1 + i]} << (8 * i);
          c += 1;
          start = pos + 1 + e;
        }
        if (c > in_len - start) return NONE;
        if (c > cap - produced) return NONE;
        for (std::uint64_t i = 0; i < c; ++i, ++produced)
          if (out) out[produced] = in[start + i];
        pos = start + c;
        continue;
      }
      case 1:
        if (2 > in_len - pos) return NONE;
        len = ((tag >> 2) & 7) + 4;
        offset = static_cast<std::uint64_t>(tag >> 5) * 256 + in[pos + 1];
        pos += 2;
        break;
      case 2:
        if (3 > in_len - pos) return NONE;
        len = (tag >> 2) + 1;
        offset = in[pos + 1] | (std::uint64_t{in[pos + 2]} << 8);
        pos += 3;
        break;
      default:
        if (5 > in_len - pos) return NONE;
        len = (tag >> 2) + 1;
        offset = in[pos + 1] | (std::uint64_t{in[pos + 2]} << 8) | (std::uint64_t{in[pos + 3]} << 16) |
                 (std::uint64_t{in[pos + 4]} << 24);
        pos += 5;
        break;
    }
    if (offset == 0 || offset > produced) return NONE;
    if (len > cap - produced) return NONE;
    for (std::uint64_t i = 0; i < len; ++i, ++produced)
      if (out) out[produced] = out[produced - offset];
  }
  return produced;
}

// Legacy run-length tokens: kind byte, 16-bit length, then the literal bytes
// or the one run value; no header and no terminator.
inline std::uint64_t rle_run(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint64_t cap) {
  const std::uint64_t in_len = in.size();
  if (in_len == 0) return 0;
  if (in_len < 3) return NONE;
  std::uint64_t p = 0, w = 0;
  for (;;) {
    const std::uint8_t kind = in[p];
    const std::uint64_t len = in[p + 1] | (std::uint64_t{in[p + 2]} << 8);
    if (kind == 0) {
      if (len > in_len - p - 3) return NONE;
      if (len > cap - w) return NONE;
      for (std::uint64_t i = 0; i < len; ++i, ++w)
        if (out) out[w] = in[p + 3 + i];
      p += 3 + len;
    } else if (kind == 1) {
      if (in_len - p <= 3) return NONE;
      if (len > cap - w) return NONE;
      for (std::uint64_t i = 0; i < len; ++i, ++w)
        if (out) out[w] = in[p + 3];
      p += 4;
    } else {
      return NONE;
    }
    if (p == in_len) return w;
    if (3 > in_len - p) return NONE;
  }
}

inline bool lz4_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return lz4_run(in, out.data(), out.size()) == out.size();
}
inline bool snappy_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::uint64_t value, pos;
  return snappy_preamble(in, value, pos) && value == out.size() && snappy_run(in, out.data(), out.size()) == out.size();
}
inline bool rle_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return rle_run(in, out.data(), out.size()) == out.size();
}

inline std::uint64_t lz4_length(std::span<const std::uint8_t> in) { return lz4_run(in, nullptr, NONE); }
inline std::uint64_t snappy_length(std::span<const std::uint8_t> in) { return snappy_run(in, nullptr, NONE); }
inline std::uint64_t rle_length(std::span<const std::uint8_t> in) { return rle_run(in, nullptr, NONE); }

}  // namespace morvek::ref
