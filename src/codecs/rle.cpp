// The legacy run-length codec: a headerless sequence of byte-aligned tokens.
//
//   literal: 0x00, len_lo, len_hi, then len data bytes
//   run:     0x01, len_lo, len_hi, then the one value byte, repeated len times
//
// A run token costs four bytes, so the encoder only spends one on four or more
// equal bytes; shorter groups of equal bytes (one to three) travel inside
// literals. A literal therefore ends only before four equal bytes, at the end
// of the input, or when its next whole group of equal bytes would not fit in
// the 16-bit length. Every archive written with this codec must keep
// decoding to the same bytes and every input must keep encoding to the same
// tokens, so the grouping rule is fixed: it is part of the format.
//
// Worst case: a token costs at most 3 bytes more than the input it covers,
// and a 1-byte literal can only be followed by a run of at least four (or
// the end), so one byte then a run of four, repeated, gives 8 output bytes
// per 5 input bytes; a lone byte gives 4. Both stay within rle_bound.
#include <cstring>

#include "codecs.hpp"
#include "morvek/bytes.hpp"
#include "piece_marks.hpp"

namespace morvek {
namespace {

constexpr std::uint8_t KIND_LITERAL = 0x00;
constexpr std::uint8_t KIND_RUN = 0x01;
constexpr std::uint64_t MAX_TOKEN_LEN = 0xFFFF;
constexpr std::uint64_t MIN_RUN = 4;
constexpr std::uint64_t HEADER_LEN = 3;

static_assert(RLE_MAX_EXPANSION * (HEADER_LEN + 1) >= MAX_TOKEN_LEN, "a run token is the densest token");

// Length of the run of src[pos] starting at pos, counting at most limit bytes
// (limit >= 1, pos < n). Compares eight bytes at a time so that long runs
// cost little.
std::uint64_t run_length(const std::uint8_t* src, std::uint64_t pos, std::uint64_t n, std::uint64_t limit) {
  if (limit > n - pos) limit = n - pos;
  const std::uint8_t b = src[pos];
  const std::uint64_t pattern = 0x0101010101010101ull * b;
  std::uint64_t len = 1;
  while (limit - len >= 8) {
    const std::uint64_t diff = load_le64(src + pos + len) ^ pattern;
    if (diff != 0) return len + static_cast<std::uint64_t>(__builtin_ctzll(diff)) / 8;
    len += 8;
  }
  while (len < limit && src[pos + len] == b) ++len;
  return len;
}

std::uint8_t* put_header(std::uint8_t* out, std::uint8_t kind, std::uint64_t len) {
  out[0] = kind;
  store_le16(out + 1, static_cast<std::uint16_t>(len));
  return out + HEADER_LEN;
}

}  // namespace

// With a tracker, an input mark falls where a run's measure or a literal's
// grouping first reaches the due position (a long run is measured in pieces
// that end there), before the token is written, so everything before out is
// final; a literal's bytes go out in pieces that end where output marks fall
// due. src_floor is the scan position: the encoder looks at nothing behind
// it but the pending literal, which it copies once.
std::uint64_t rle_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track) {
  const std::uint8_t* s = src.data();
  const std::uint64_t n = src.size();
  std::uint8_t* out = dst;
  encoder_marks mk(track, 0);
  const auto reach = [&](std::uint64_t at) { mk.reach(at, static_cast<std::uint64_t>(out - dst)); };
  std::uint64_t pos = 0;
  while (pos < n) {
    std::uint64_t run_len = run_length(s, pos, n, std::min(MAX_TOKEN_LEN, mk.in_due - pos));
    // The same length, measured on from each due mark it reaches.
    while (pos + run_len == mk.in_due && run_len < MAX_TOKEN_LEN && pos + run_len < n && s[pos + run_len] == s[pos]) {
      reach(pos + run_len);
      run_len += run_length(s, pos + run_len, n, std::min(MAX_TOKEN_LEN - run_len, mk.in_due - (pos + run_len)));
    }
    if (run_len >= MIN_RUN) {
      out = put_header(out, KIND_RUN, run_len);
      *out++ = s[pos];
      pos += run_len;
      if (pos >= mk.in_due && pos < n) reach(pos);
      continue;
    }
    // The literal opens with the short run just measured and takes whole
    // groups of equal bytes; looking four bytes ahead tells a group of one to
    // three from the start of a run. A full literal has room for no group.
    std::uint64_t end_pos = pos + run_len;
    for (;;) {
      const std::uint64_t stop = std::min(n, mk.in_due);
      while (end_pos < stop) {
        const std::uint64_t group = run_length(s, end_pos, n, MIN_RUN);
        if (group == MIN_RUN || group > MAX_TOKEN_LEN - (end_pos - pos)) goto literal_done;
        end_pos += group;
      }
      if (end_pos >= n) break;
      reach(end_pos);
    }
  literal_done:
    const std::uint64_t lit_len = end_pos - pos;
    out = put_header(out, KIND_LITERAL, lit_len);
    const std::uint8_t* const lit = s + pos;
    out = mk.put_cut(dst, out, lit_len, end_pos,
                     [&](std::uint8_t* o, std::uint64_t done, std::uint64_t k) { std::memcpy(o, lit + done, k); });
    pos = end_pos;
    if (pos >= mk.in_due && pos < n) reach(pos);
  }
  return static_cast<std::uint64_t>(out - dst);
}

// With a tracker, marks fall between tokens, and a token that would pass a
// due mark is written in pieces that end there, marked between. No token
// reads the output, so dst_floor is dst_done.
bool rle_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track) {
  const std::uint8_t* p = in.data();
  const std::uint64_t in_len = in.size();
  const std::uint64_t out_len = out.size();
  if (in_len == 0) return out_len == 0;
  if (in_len < HEADER_LEN) return false;
  decoder_marks mk(track, 0);
  std::uint64_t in_pos = 0;
  std::uint64_t out_pos = 0;
  for (;;) {
    // Here at least HEADER_LEN bytes remain.
    if (out_pos >= mk.due && out_pos < out_len) mk.reach(in_pos, out_pos);
    const std::uint8_t kind = p[in_pos];
    std::uint64_t len = load_le16(p + in_pos + 1);
    in_pos += HEADER_LEN;
    if (len > out_len - out_pos) return false;
    if (kind == KIND_LITERAL) {
      if (len > in_len - in_pos) return false;
      while (out_pos + len > mk.due) {
        const std::uint64_t k = mk.due - out_pos;
        std::memcpy(out.data() + out_pos, p + in_pos, k);
        in_pos += k;
        out_pos += k;
        len -= k;
        mk.reach(in_pos, out_pos);
      }
      if (len != 0) std::memcpy(out.data() + out_pos, p + in_pos, len);
      in_pos += len;
    } else if (kind == KIND_RUN) {
      if (in_pos == in_len) return false;
      const std::uint8_t b = p[in_pos];
      in_pos += 1;
      while (out_pos + len > mk.due) {
        const std::uint64_t k = mk.due - out_pos;
        std::memset(out.data() + out_pos, b, k);
        out_pos += k;
        len -= k;
        mk.reach(in_pos, out_pos);
      }
      if (len != 0) std::memset(out.data() + out_pos, b, len);
    } else {
      return false;
    }
    out_pos += len;
    if (in_pos == in_len) break;
    if (in_len - in_pos < HEADER_LEN) return false;
  }
  return out_pos == out_len;
}

}  // namespace morvek
