// Plain decoders that the production ones are held to: one check per rule,
// in the order the format's decoding steps give them, with no fast path. The
// production decoder and its reference must reach the same verdict on every
// payload and, on success, produce the same bytes; the codec tests and the
// fuzz targets both compare against these.
//
// LZ4, Snappy and run-length each have one walk, X_run(in, out, cap), which
// decodes into out[0 .. cap) one byte at a time and returns how many bytes
// the stream produced, or NONE when the stream breaks a rule (writing past
// cap included). With out null it writes nothing and only counts, which gives
// X_length: the raw length a payload decodes to, for the fuzz targets to aim
// output sizes at. DEFLATE is read one bit at a time instead (namespace
// inflate) and has no X_length. X_decode has the codec contract of
// codecs.hpp: true only if exactly out.size() bytes came out, nothing read
// outside in, nothing written outside out.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "codecs/deflate_tables.hpp"

namespace morvek::ref {

inline constexpr std::uint64_t NONE = UINT64_MAX;

// Adds the length bytes that follow a nibble of 15 to len, up to and with
// the first that is not 255. False when the payload ends first.
inline bool lz4_length_bytes(std::span<const std::uint8_t> in, std::uint64_t& pos, std::uint64_t& len) {
  std::uint8_t b;
  do {
    if (pos == in.size()) return false;
    b = in[pos++];
    len += b;
  } while (b == 255);
  return true;
}

// LZ4 block: sequences of token, literal count, literals, offset, match
// length; the block may end after any literals or after a match.
inline std::uint64_t lz4_run(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint64_t cap) {
  const std::uint64_t in_len = in.size();
  if (in_len == 0) return 0;
  std::uint64_t pos = 0, produced = 0;
  for (;;) {
    const std::uint8_t token = in[pos++];
    std::uint64_t c = token >> 4;
    if (c == 15 && !lz4_length_bytes(in, pos, c)) return NONE;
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
    if ((token & 15) == 15 && !lz4_length_bytes(in, pos, m)) return NONE;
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

// DEFLATE, bit-serial: a byte is fetched only when a bit of it is needed, and
// each Huffman code is walked one bit at a time from the canonical counts, so
// every acceptance rule is one visible check. Against RFC 1951 it also
// accepts HLIT 30 and 31 (symbols 286 and 287 and distances 30 and 31 get
// codes but fail when decoded) and an incomplete code that has a single
// symbol (only its all-zero pattern decodes); it refuses a code with no
// symbols, so a dynamic block whose distance lengths are all zero fails.
// Bytes after the final block are ignored. The steps are public so that
// tests can check them one by one.
namespace inflate {

inline constexpr int MAX_BITS = 15;
inline constexpr int NUM_LITLEN = 288;
inline constexpr int NUM_DIST = 32;
inline constexpr int NUM_CODELEN = 19;
inline constexpr int END_OF_BLOCK = 256;
inline constexpr int FIRST_LENGTH = 257;
inline constexpr int LAST_LENGTH = 285;
inline constexpr int LAST_DIST = 29;

// Reading state of one payload. Between reads fewer than 8 bits are buffered:
// bytes are fetched one at a time, only when a bit of them is needed.
struct bit_reader {
  const std::uint8_t* in;
  std::uint64_t in_len;
  std::uint64_t in_pos;  // next byte to fetch
  std::uint32_t bitbuf;  // fetched bits not yet consumed; the next one is bit 0
  std::int32_t bitcnt;   // valid bits in bitbuf
};

// Canonical Huffman code: count[L] symbols have an L-bit code (count[0] have
// none); symbol lists the coded symbols by code length, then by value.
struct huff_table {
  std::uint16_t count[MAX_BITS + 1];
  std::uint16_t symbol[NUM_LITLEN];
};

// The next n bits (1 to 13), least significant first; -1 when the payload
// ends first.
inline std::int32_t read_bits(bit_reader& br, int n) {
  while (br.bitcnt < n) {
    if (br.in_pos == br.in_len) return -1;
    br.bitbuf |= static_cast<std::uint32_t>(br.in[br.in_pos++]) << br.bitcnt;
    br.bitcnt += 8;
  }
  const std::uint32_t v = br.bitbuf & ((1u << n) - 1);
  br.bitbuf >>= n;
  br.bitcnt -= n;
  return static_cast<std::int32_t>(v);
}

// Builds t from the code lengths of symbols 0 .. n - 1 (each 0 to 15; n at
// most 288). False when no symbol has a code, when the code is
// over-subscribed, or when it is incomplete with more than one code.
inline bool build_huff_table(huff_table& t, const std::uint8_t* lengths, int n) {
  for (auto& c : t.count) c = 0;
  for (int s = 0; s < n; ++s) ++t.count[lengths[s]];
  if (t.count[0] == n) return false;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left = 2 * left - t.count[len];
    if (left < 0) return false;
  }
  if (left > 0 && t.count[0] != n - 1) return false;
  std::uint16_t offs[MAX_BITS + 2];
  offs[1] = 0;
  for (int len = 1; len <= MAX_BITS; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + t.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) t.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return true;
}

// The next symbol, its code read most significant bit first; -1 when the
// payload ends inside the code or no code of up to 15 bits matches.
inline std::int32_t huff_decode(bit_reader& br, const huff_table& t) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    if (br.bitcnt == 0) {
      if (br.in_pos == br.in_len) return -1;
      br.bitbuf |= br.in[br.in_pos++];
      br.bitcnt = 8;
    }
    code |= static_cast<int>(br.bitbuf & 1);
    br.bitbuf >>= 1;
    --br.bitcnt;
    const int count = t.count[len];
    if (code - first < count) return t.symbol[index + code - first];
    index += count;
    first = (first + count) * 2;
    code *= 2;
  }
  return -1;
}

inline int stored_block(bit_reader& br, std::uint8_t* out, std::uint64_t out_cap, std::uint64_t& out_pos) {
  br.bitbuf = 0;
  br.bitcnt = 0;
  if (br.in_len - br.in_pos < 4) return -1;
  const std::uint16_t len = static_cast<std::uint16_t>(br.in[br.in_pos] | br.in[br.in_pos + 1] << 8);
  const std::uint16_t nlen = static_cast<std::uint16_t>(br.in[br.in_pos + 2] | br.in[br.in_pos + 3] << 8);
  br.in_pos += 4;
  if ((nlen ^ 0xFFFF) != len) return -1;
  if (len > br.in_len - br.in_pos || len > out_cap - out_pos) return -1;
  for (std::uint16_t i = 0; i < len; ++i) out[out_pos++] = br.in[br.in_pos++];
  return 0;
}

// Reads a dynamic header and builds its two codes.
inline int dynamic_header(bit_reader& br, huff_table& litlen, huff_table& dist) {
  const std::int32_t hlit = read_bits(br, 5);
  if (hlit < 0) return -1;
  const std::int32_t hdist = read_bits(br, 5);
  if (hdist < 0) return -1;
  const std::int32_t hclen = read_bits(br, 4);
  if (hclen < 0) return -1;
  const int nlen = hlit + 257, ndist = hdist + 1, ncode = hclen + 4;

  std::uint8_t codelen_lengths[NUM_CODELEN] = {};
  for (int i = 0; i < ncode; ++i) {
    const std::int32_t v = read_bits(br, 3);
    if (v < 0) return -1;
    codelen_lengths[deflate::order[i]] = static_cast<std::uint8_t>(v);
  }
  huff_table codelen;
  if (!build_huff_table(codelen, codelen_lengths, NUM_CODELEN)) return -1;

  std::uint8_t lengths[NUM_LITLEN + NUM_DIST];
  const int total = nlen + ndist;
  for (int k = 0; k < total;) {
    const std::int32_t sym = huff_decode(br, codelen);
    if (sym < 0) return -1;
    if (sym < 16) {
      lengths[k++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    std::int32_t rep;
    if (sym == 16) {
      if (k == 0) return -1;
      value = lengths[k - 1];
      rep = read_bits(br, 2);
      if (rep < 0) return -1;
      rep += 3;
    } else if (sym == 17) {
      rep = read_bits(br, 3);
      if (rep < 0) return -1;
      rep += 3;
    } else {
      rep = read_bits(br, 7);
      if (rep < 0) return -1;
      rep += 11;
    }
    if (rep > total - k) return -1;
    while (rep-- > 0) lengths[k++] = value;
  }
  if (lengths[END_OF_BLOCK] == 0) return -1;

  std::uint8_t litlen_lengths[NUM_LITLEN] = {};
  std::uint8_t dist_lengths[NUM_DIST] = {};
  std::memcpy(litlen_lengths, lengths, static_cast<std::size_t>(nlen));
  std::memcpy(dist_lengths, lengths + nlen, static_cast<std::size_t>(ndist));
  if (!build_huff_table(litlen, litlen_lengths, NUM_LITLEN)) return -1;
  if (!build_huff_table(dist, dist_lengths, NUM_DIST)) return -1;
  return 0;
}

inline int fixed_codes(huff_table& litlen, huff_table& dist) {
  std::uint8_t dist_lengths[NUM_DIST];
  for (auto& l : dist_lengths) l = deflate::FIXED_DIST_LEN;
  if (!build_huff_table(litlen, deflate::fixed_litlen_len.data(), NUM_LITLEN)) return -1;
  if (!build_huff_table(dist, dist_lengths, NUM_DIST)) return -1;
  return 0;
}

inline int huffman_symbols(bit_reader& br, const huff_table& litlen, const huff_table& dist, std::uint8_t* out,
                           std::uint64_t out_cap, std::uint64_t& out_pos) {
  std::uint64_t pos = out_pos;
  for (;;) {
    const std::int32_t sym = huff_decode(br, litlen);
    if (sym < 0) return -1;
    if (sym < END_OF_BLOCK) {
      if (pos == out_cap) return -1;
      out[pos++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    if (sym == END_OF_BLOCK) {
      out_pos = pos;
      return 0;
    }
    if (sym > LAST_LENGTH) return -1;
    const int li = sym - FIRST_LENGTH;
    std::uint64_t length = deflate::len_base[li];
    if (deflate::len_ext[li] != 0) {
      const std::int32_t extra = read_bits(br, deflate::len_ext[li]);
      if (extra < 0) return -1;
      length += static_cast<std::uint64_t>(extra);
    }
    const std::int32_t dsym = huff_decode(br, dist);
    if (dsym < 0 || dsym > LAST_DIST) return -1;
    std::uint64_t distance = deflate::dist_base[dsym];
    if (deflate::dist_ext[dsym] != 0) {
      const std::int32_t extra = read_bits(br, deflate::dist_ext[dsym]);
      if (extra < 0) return -1;
      distance += static_cast<std::uint64_t>(extra);
    }
    if (distance > pos) return -1;
    if (length > out_cap - pos) return -1;
    for (std::uint64_t i = 0; i < length; ++i, ++pos) out[pos] = out[pos - distance];
  }
}

// Decodes one block whose BFINAL bit has been read: 0 with out_pos advanced
// past its bytes, or -1 with out_pos unchanged (out may be partly written at
// and after out_pos). REQUIRES: out_pos <= out_cap.
inline int inflate_block(bit_reader& br, std::uint8_t* out, std::uint64_t out_cap, std::uint64_t& out_pos) {
  const std::int32_t btype = read_bits(br, 2);
  if (btype < 0 || btype == 3) return -1;
  if (btype == 0) return stored_block(br, out, out_cap, out_pos);
  huff_table litlen, dist;
  if ((btype == 1 ? fixed_codes(litlen, dist) : dynamic_header(br, litlen, dist)) != 0) return -1;
  return huffman_symbols(br, litlen, dist, out, out_cap, out_pos);
}

}  // namespace inflate

// True only if the final block ends with exactly out.size() bytes produced.
inline bool deflate_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  inflate::bit_reader br{in.data(), in.size(), 0, 0, 0};
  std::uint64_t out_pos = 0;
  for (;;) {
    const std::int32_t bfinal = inflate::read_bits(br, 1);
    if (bfinal < 0) return false;
    if (inflate::inflate_block(br, out.data(), out.size(), out_pos) != 0) return false;
    if (bfinal == 1) return out_pos == out.size();
  }
}

}  // namespace morvek::ref
