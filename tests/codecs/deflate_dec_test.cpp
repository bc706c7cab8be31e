// DEFLATE decoder: hand-built streams for each acceptance rule, truncation at
// every byte, and random streams (random codes up to 15 bits, incomplete
// single codes, HLIT/HDIST up to 31, all block types) decoded and then
// mutated. Every stream goes through both forms, the table-driven decoder and
// its bit-serial reference (support/ref_decoders.hpp), over guarded buffers;
// they must agree on the verdict and, on success, on every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "deflate_tables.hpp"
#include "support/ref_decoders.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::guarded_buffer;

bytes from_text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Writes fields least significant bit first and Huffman codes most
// significant bit first, as RFC 1951 packs them.
class bit_writer {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) put_bit((v >> i) & 1);
  }
  void code(std::uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put_bit((c >> i) & 1);
  }
  void align() {
    while (nbits_ % 8 != 0) put_bit(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  std::size_t bit_count() const { return nbits_; }
  // The stream so far, the last byte padded with zeros.
  bytes data() const { return out_; }

 private:
  void put_bit(std::uint32_t b) {
    if (nbits_ % 8 == 0) out_.push_back(0);
    out_.back() = static_cast<std::uint8_t>(out_.back() | b << (nbits_ % 8));
    ++nbits_;
  }
  bytes out_;
  std::size_t nbits_ = 0;
};

// Canonical codes for the given lengths (RFC 1951, 3.2.2).
struct huffman_code {
  std::vector<std::uint8_t> len;
  std::vector<std::uint32_t> code;
};

huffman_code canonical(const std::vector<std::uint8_t>& lens) {
  huffman_code h{lens, std::vector<std::uint32_t>(lens.size())};
  std::uint32_t count[16] = {}, next[16] = {};
  for (auto l : lens) ++count[l];
  count[0] = 0;
  for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
  for (std::size_t s = 0; s < lens.size(); ++s)
    if (lens[s] != 0) h.code[s] = next[lens[s]]++;
  return h;
}

void put_sym(bit_writer& w, const huffman_code& h, int sym) { w.code(h.code[sym], h.len[sym]); }

const huffman_code FIXED_LITLEN =
    canonical(std::vector<std::uint8_t>(deflate::fixed_litlen_len.begin(), deflate::fixed_litlen_len.end()));
const huffman_code FIXED_DIST = canonical(std::vector<std::uint8_t>(32, deflate::FIXED_DIST_LEN));

// A length or distance symbol with its extra bits.
struct coded_value {
  int sym, extra, extra_bits;
};

coded_value length_code(int length) {
  int k = 28;
  while (deflate::len_base[k] > length) --k;
  return {257 + k, length - deflate::len_base[k], deflate::len_ext[k]};
}

coded_value distance_code(int distance) {
  int k = 29;
  while (deflate::dist_base[k] > distance) --k;
  return {k, distance - deflate::dist_base[k], deflate::dist_ext[k]};
}

void put_match(bit_writer& w, const huffman_code& litlen, const huffman_code& dist, int length, int distance) {
  const coded_value l = length_code(length), d = distance_code(distance);
  put_sym(w, litlen, l.sym);
  w.bits(static_cast<std::uint32_t>(l.extra), l.extra_bits);
  put_sym(w, dist, d.sym);
  w.bits(static_cast<std::uint32_t>(d.extra), d.extra_bits);
}

void put_literals(bit_writer& w, const huffman_code& litlen, const std::string& s) {
  for (unsigned char c : s) put_sym(w, litlen, c);
}

void stored_block(bit_writer& w, bool final, const bytes& data) {
  w.bits(final, 1);
  w.bits(0, 2);
  w.align();
  const auto len = static_cast<std::uint32_t>(data.size());
  w.bits(len, 16);
  w.bits(len ^ 0xFFFF, 16);
  for (auto b : data) w.byte(b);
}

void fixed_header(bit_writer& w, bool final) {
  w.bits(final, 1);
  w.bits(1, 2);
}

// One token of a dynamic header's length sequence: a code-length symbol and
// the value of its extra bits.
struct cl_token {
  int sym, extra;
};

// Dynamic block header, given as sent: HLIT, HDIST, the code-length code
// lengths in symbol order (HCLEN trimmed to the last nonzero in `order`) and
// the length tokens.
void dynamic_header_raw(bit_writer& w, bool final, int hlit, int hdist, const std::vector<std::uint8_t>& cl_lens,
                        const std::vector<cl_token>& tokens) {
  int ncode = 19;
  while (ncode > 4 && cl_lens[deflate::order[ncode - 1]] == 0) --ncode;
  w.bits(final, 1);
  w.bits(2, 2);
  w.bits(static_cast<std::uint32_t>(hlit), 5);
  w.bits(static_cast<std::uint32_t>(hdist), 5);
  w.bits(static_cast<std::uint32_t>(ncode - 4), 4);
  for (int i = 0; i < ncode; ++i) w.bits(cl_lens[deflate::order[i]], 3);
  const huffman_code cl = canonical(cl_lens);
  for (const cl_token& t : tokens) {
    put_sym(w, cl, t.sym);
    if (t.sym == 16) w.bits(static_cast<std::uint32_t>(t.extra), 2);
    if (t.sym == 17) w.bits(static_cast<std::uint32_t>(t.extra), 3);
    if (t.sym == 18) w.bits(static_cast<std::uint32_t>(t.extra), 7);
  }
}

// Code-length code giving symbols 0 to 15 four bits each: every length is
// sent as itself, no repeats.
const std::vector<std::uint8_t> PLAIN_CL = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0};

// Dynamic header for exactly these lengths (HLIT and HDIST from their sizes).
void dynamic_header(bit_writer& w, bool final, const std::vector<std::uint8_t>& litlen,
                    const std::vector<std::uint8_t>& dist) {
  std::vector<cl_token> tokens;
  for (auto l : litlen) tokens.push_back({l, 0});
  for (auto l : dist) tokens.push_back({l, 0});
  dynamic_header_raw(w, final, static_cast<int>(litlen.size()) - 257, static_cast<int>(dist.size()) - 1, PLAIN_CL,
                     tokens);
}

// Lengths with the given symbols set, the rest 0.
std::vector<std::uint8_t> lengths(std::size_t n, const std::vector<std::pair<int, int>>& set) {
  std::vector<std::uint8_t> l(n);
  for (auto [sym, len] : set) l.at(static_cast<std::size_t>(sym)) = static_cast<std::uint8_t>(len);
  return l;
}

// Bytes past the point where it stops that the fast form may have written
// (the wide pieces of its last match) when a stream fails.
constexpr std::size_t OVERSHOOT = 32;

// Runs both forms over a guarded copy of in into exactly raw_len guarded
// bytes, filled alike beforehand. They must agree on the verdict and on every
// byte; when the stream fails, they must have stopped at the same point: the
// first difference is followed by no other after OVERSHOOT bytes. Returns the
// verdict; *out gets the serial form's bytes.
bool decode_both(const bytes& in, std::size_t raw_len, bytes* out = nullptr) {
  guarded_buffer src(in);
  guarded_buffer serial_out(raw_len), fast_out(raw_len);
  for (std::size_t i = 0; i < raw_len; ++i)
    serial_out.data()[i] = fast_out.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const bool serial = ref::deflate_decode({src.data(), src.size()}, {serial_out.data(), raw_len});
  const bool fast = deflate_stream({src.data(), src.size()}, {fast_out.data(), raw_len});
  EXPECT_EQ(serial, fast) << "serial and fast forms disagree";
  const bytes a(serial_out.data(), serial_out.data() + raw_len), b(fast_out.data(), fast_out.data() + raw_len);
  const auto first = std::mismatch(a.begin(), a.end(), b.begin()).first;
  if (serial && fast) {
    EXPECT_EQ(a, b) << "serial and fast forms produced different bytes";
  } else if (a.end() - first > static_cast<std::ptrdiff_t>(OVERSHOOT)) {
    const auto skip = static_cast<std::ptrdiff_t>(OVERSHOOT);
    EXPECT_TRUE(std::equal(first + skip, a.end(), b.begin() + (first - a.begin()) + skip))
        << "the forms stopped at different points; first difference at " << first - a.begin();
  }
  if (out) *out = a;
  return serial;
}

struct edge_case {
  std::string name;
  bytes stream;
  std::size_t raw_len;
  bool ok;
  bytes expected;      // checked when ok
  std::size_t needed;  // leading bytes the decoder must read
};

// Literals that put what precedes them far from the ends of in and out.
const std::string FAR(400, 'z');

// Dynamic code used by several cases: 'a', 'b' and the end code take 2 bits,
// length 3 takes 3, 286 and 287 take 4 (HLIT 31); one distance code of 1 bit
// for distance 1.

struct hlit31_code {
  std::vector<std::uint8_t> litlen = lengths(288, {{'a', 2}, {'b', 2}, {256, 2}, {257, 3}, {286, 4}, {287, 4}});
  std::vector<std::uint8_t> dist = lengths(1, {{0, 1}});
};

std::vector<edge_case> edge_cases() {
  std::vector<edge_case> cases;
  const auto add = [&](std::string name, const bytes& stream, std::size_t raw_len, bool ok, bytes expected = {},
                       std::size_t needed = SIZE_MAX) {
    cases.push_back({std::move(name), stream, raw_len, ok, std::move(expected), std::min(needed, stream.size())});
  };
  const bytes hello = from_text("hello");

  add("empty fixed block, raw length 0", {0x03, 0x00}, 0, true);
  add("empty fixed block, raw length 1", {0x03, 0x00}, 1, false);
  add("bytes after the final block are ignored", {0x03, 0x00, 0xFF, 0xFF, 0x07}, 0, true, {}, 2);
  add("empty payload", {}, 0, false);
  add("BTYPE 3", {0x07, 0x00}, 0, false);
  {
    bit_writer w;
    stored_block(w, true, hello);
    add("stored final block", w.data(), 5, true, hello);
    bytes trailing = w.data();
    trailing.push_back(0xAB);
    add("stored final block, trailing byte", trailing, 5, true, hello, w.data().size());
    add("stored block longer than out", w.data(), 4, false);
    add("stored block shorter than out", w.data(), 6, false);
    bytes cut = w.data();
    cut.pop_back();
    add("stored LEN runs past the payload", cut, 5, false);
  }
  add("stored NLEN not the complement", {0x01, 0x05, 0x00, 0xFA, 0xFE, 'h', 'e', 'l', 'l', 'o'}, 5, false);
  add("stored header cut short", {0x01, 0x05, 0x00, 0xFA}, 5, false);
  add("stored LEN 0", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, true);
  {
    bit_writer w;
    stored_block(w, false, hello);
    add("no final block (stored)", w.data(), 5, false);
  }
  {
    bit_writer w;
    fixed_header(w, false);
    put_literals(w, FIXED_LITLEN, "abc");
    put_sym(w, FIXED_LITLEN, 256);
    add("no final block (fixed)", w.data(), 3, false);
  }
  {
    // Stored header after 3 header bits: the 5 bits up to the boundary are
    // skipped, whatever they hold.
    bytes s = {0x01 | 0xF8, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'};
    add("stored block skips the rest of its first byte", s, 2, true, from_text("hi"));
  }
  // Symbol-level cases come twice: at the ends of in and out, and followed
  // by FAR literals, where the decoder checks less often.
  for (const std::string& pad : {std::string(), FAR}) {
    const std::string where = pad.empty() ? ", at the end" : ", far from the ends";
    for (int distance : {3, 4}) {
      bit_writer w;
      fixed_header(w, true);
      put_literals(w, FIXED_LITLEN, "abc");
      put_match(w, FIXED_LITLEN, FIXED_DIST, 3, distance);
      put_literals(w, FIXED_LITLEN, pad);
      put_sym(w, FIXED_LITLEN, 256);
      if (distance == 3)
        add("distance equal to out_pos" + where, w.data(), 6 + pad.size(), true, from_text("abcabc" + pad));
      else
        add("distance one past out_pos" + where, w.data(), 6 + pad.size(), false);
    }
    for (int sym : {286, 287}) {
      bit_writer w;
      fixed_header(w, true);
      put_literals(w, FIXED_LITLEN, "a");
      put_sym(w, FIXED_LITLEN, sym);
      put_sym(w, FIXED_DIST, 0);
      put_literals(w, FIXED_LITLEN, pad);
      put_sym(w, FIXED_LITLEN, 256);
      add("fixed literal/length symbol " + std::to_string(sym) + where, w.data(), 4 + pad.size(), false);
    }
    for (int dsym : {30, 31}) {
      bit_writer w;
      fixed_header(w, true);
      put_literals(w, FIXED_LITLEN, "a");
      put_sym(w, FIXED_LITLEN, 257);
      put_sym(w, FIXED_DIST, dsym);
      put_literals(w, FIXED_LITLEN, pad);
      put_sym(w, FIXED_LITLEN, 256);
      add("fixed distance symbol " + std::to_string(dsym) + where, w.data(), 4 + pad.size(), false);
    }
    const hlit31_code c;
    const huffman_code lit = canonical(c.litlen), dist = canonical(c.dist);
    const std::string ab_pad(pad.size(), 'b');
    for (int sym : {286, 287}) {
      bit_writer v;
      dynamic_header(v, true, c.litlen, c.dist);
      put_literals(v, lit, "a");
      put_sym(v, lit, sym);
      put_sym(v, dist, 0);
      put_literals(v, lit, ab_pad);
      put_sym(v, lit, 256);
      add("dynamic literal/length symbol " + std::to_string(sym) + where, v.data(), 4 + pad.size(), false);
    }
    {
      // The single 1-bit distance code is 0; pattern 1 matches nothing.
      bit_writer v;
      dynamic_header(v, true, c.litlen, c.dist);
      put_literals(v, lit, "a");
      put_sym(v, lit, 257);
      v.code(1, 1);
      put_literals(v, lit, ab_pad);
      put_sym(v, lit, 256);
      v.bits(0, 16);
      add("single distance code, pattern 1" + where, v.data(), 4 + pad.size(), false);
    }
    {
      const auto litlen = lengths(258, {{'a', 1}, {256, 2}, {257, 2}});
      const std::vector<std::uint8_t> dist32(32, 5);
      const huffman_code l = canonical(litlen), d = canonical(dist32);
      const std::string a_pad(pad.size(), 'a');
      for (int dsym : {0, 30, 31}) {
        // HDIST 31: distance codes 30 and 31 take part in the code.
        bit_writer w;
        dynamic_header(w, true, litlen, dist32);
        put_literals(w, l, "a");
        put_sym(w, l, 257);
        put_sym(w, d, dsym);
        put_literals(w, l, a_pad);
        put_sym(w, l, 256);
        if (dsym == 0)
          add("HDIST 31, distance 1" + where, w.data(), 4 + pad.size(), true, from_text("aaaa" + a_pad));
        else
          add("dynamic distance symbol " + std::to_string(dsym) + where, w.data(), 4 + pad.size(), false);
      }
    }
  }
  {
    bit_writer w;
    fixed_header(w, true);
    put_literals(w, FIXED_LITLEN, "x");
    put_match(w, FIXED_LITLEN, FIXED_DIST, 258, 1);
    put_sym(w, FIXED_LITLEN, 256);
    add("distance 1, length 258", w.data(), 259, true, bytes(259, 'x'));
    add("match one byte past out", w.data(), 258, false);
    add("match ends before out does", w.data(), 260, false);
  }
  {
    bit_writer w;
    fixed_header(w, true);
    put_literals(w, FIXED_LITLEN, "abc");
    put_sym(w, FIXED_LITLEN, 256);
    add("literal one byte past out", w.data(), 2, false);
  }
  {
    // Bits: 3 + 6 x 9 + 7 = 64, so the end code takes the last bit.
    bit_writer w;
    fixed_header(w, true);
    for (int i = 0; i < 6; ++i) put_sym(w, FIXED_LITLEN, 200 + i);
    put_sym(w, FIXED_LITLEN, 256);
    EXPECT_EQ(w.bit_count(), 64u);
    add("end code ends on the payload's last bit", w.data(), 6, true, {200, 201, 202, 203, 204, 205});
    bytes cut = w.data();
    cut.pop_back();
    add("end code cut by the payload's end", cut, 6, false);
  }
  {
    const hlit31_code c;
    const huffman_code lit = canonical(c.litlen), dist = canonical(c.dist);
    bit_writer w;
    dynamic_header(w, true, c.litlen, c.dist);
    put_literals(w, lit, "aba");
    put_match(w, lit, dist, 3, 1);
    put_sym(w, lit, 256);
    add("HLIT 31 with unused codes for 286 and 287", w.data(), 6, true, from_text("abaaaa"));
  }
  {
    bit_writer w;
    const auto litlen = lengths(257, {{'a', 1}, {256, 1}});
    dynamic_header(w, true, litlen, lengths(1, {}));
    put_literals(w, canonical(litlen), "aa");
    put_sym(w, canonical(litlen), 256);
    add("all distance lengths 0, literals only", w.data(), 2, false);
  }
  {
    bit_writer w;
    const auto litlen = lengths(258, {{'a', 1}, {256, 2}, {257, 2}});
    dynamic_header(w, true, litlen, lengths(3, {{0, 1}, {1, 1}, {2, 1}}));
    add("over-subscribed distance code", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header(w, true, lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), lengths(1, {{0, 1}}));
    add("over-subscribed literal/length code", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header(w, true, lengths(257, {{'a', 2}, {256, 2}}), lengths(1, {{0, 1}}));
    add("incomplete literal/length code with two codes", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header(w, true, lengths(257, {{'a', 2}, {256, 2}}), lengths(2, {{0, 2}, {1, 2}}));
    add("incomplete distance code with two codes", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header(w, true, lengths(257, {{'a', 1}, {'b', 1}}), lengths(1, {{0, 1}}));
    add("end-of-block code length 0", w.data(), 0, false);
  }
  // A literal/length code holding only the end code: a single code of any
  // length decodes from its all-zero pattern only, above and below the
  // table-index widths.
  for (int len : {1, 7, 11, 12, 15}) {
    const auto litlen = lengths(257, {{256, len}});
    for (bool zero : {true, false}) {
      bit_writer w;
      dynamic_header(w, true, litlen, lengths(1, {{0, 1}}));
      w.code(zero ? 0 : 1, len);
      const std::size_t needed = (w.bit_count() + 7) / 8;
      w.bits(0, 16);
      add("single end code of " + std::to_string(len) + " bits, pattern " + (zero ? "0" : "1"), w.data(), 0, zero, {},
          needed);
      if (!zero) {
        for (int i = 0; i < 64; ++i) w.byte(0);
        add("single end code of " + std::to_string(len) + " bits, pattern 1, far from the ends", w.data(), 1000, false);
      }
    }
  }
  {
    bit_writer w;
    dynamic_header_raw(w, true, 0, 0, lengths(19, {{0, 2}, {1, 2}, {16, 2}, {18, 2}}), {{16, 0}});
    add("code-length symbol 16 first", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header_raw(w, true, 0, 0, lengths(19, {{0, 2}, {1, 2}, {16, 2}, {18, 2}}), {{18, 127}, {18, 127}, {18, 6}});
    add("repeat past nlen + ndist", w.data(), 0, false);
  }
  {
    bit_writer w;
    dynamic_header_raw(w, true, 0, 0, lengths(19, {{0, 2}, {1, 3}}), {{1, 0}});
    add("incomplete code-length code with two codes", w.data(), 0, false);
  }
  {
    // HLIT 29: lengths 258..285 are 0 and one zero run of 30 carries on into
    // the first two distance lengths; the third is the only distance code.
    const std::vector<std::uint8_t> cl = lengths(19, {{0, 2}, {1, 2}, {2, 3}, {3, 3}, {18, 2}});
    const std::vector<cl_token> tokens = {{18, 97 - 11}, {2, 0}, {3, 0},        {18, 138 - 11}, {18, 19 - 11},
                                          {1, 0},        {3, 0}, {18, 30 - 11}, {1, 0}};
    bit_writer w;
    dynamic_header_raw(w, true, 29, 2, cl, tokens);
    const huffman_code lit = canonical(lengths(286, {{'a', 2}, {'b', 3}, {256, 1}, {257, 3}}));
    const huffman_code dist = canonical(lengths(3, {{2, 1}}));
    put_literals(w, lit, "aba");
    put_sym(w, lit, 257);
    put_sym(w, dist, 2);
    put_sym(w, lit, 256);
    add("zero run from literal/length into distance lengths", w.data(), 6, true, from_text("abaaba"));
  }
  {
    // Codes of 1 to 15 bits in both codes: long ones go through subtables.
    std::vector<std::pair<int, int>> lit_set, dist_set;
    for (int i = 0; i < 13; ++i) lit_set.push_back({'a' + i, i + 1});
    lit_set.push_back({257, 14});
    lit_set.push_back({'n', 15});
    lit_set.push_back({256, 15});
    for (int i = 0; i < 15; ++i) dist_set.push_back({i, i + 1});
    dist_set.push_back({15, 15});
    const auto litlen = lengths(258, lit_set), dist = lengths(16, dist_set);
    const huffman_code lit = canonical(litlen), d = canonical(dist);
    bit_writer w;
    dynamic_header(w, true, litlen, dist);
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 14);
    put_literals(w, lit, text);
    put_match(w, lit, d, 3, 150);  // distance symbol 14: 15 bits
    put_match(w, lit, d, 3, 200);  // distance symbol 15: 15 bits
    put_sym(w, lit, 256);
    bytes expected = from_text(text);
    for (int distance : {150, 200})
      for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - static_cast<std::size_t>(distance)]);
    add("codes of up to 15 bits", w.data(), expected.size(), true, expected);
  }
  {
    // Stored, fixed and dynamic blocks in a row; matches reach back into
    // the earlier blocks' bytes.
    bit_writer w;
    stored_block(w, false, from_text("ab"));
    fixed_header(w, false);
    put_literals(w, FIXED_LITLEN, "cd");
    put_match(w, FIXED_LITLEN, FIXED_DIST, 4, 4);
    put_sym(w, FIXED_LITLEN, 256);
    stored_block(w, false, {});
    const auto litlen = lengths(258, {{'e', 2}, {'f', 2}, {256, 2}, {257, 2}});
    const auto dist = lengths(5, {{4, 1}});
    dynamic_header(w, false, litlen, dist);
    put_literals(w, canonical(litlen), "ef");
    put_sym(w, canonical(litlen), 257);
    put_sym(w, canonical(dist), 4);
    w.bits(1, 1);  // distance 6
    put_sym(w, canonical(litlen), 256);
    fixed_header(w, true);
    put_sym(w, FIXED_LITLEN, 256);
    add("stored, fixed, empty stored, dynamic and fixed blocks", w.data(), 13, true, from_text("abcdabcdefabc"));
  }
  return cases;
}

TEST(DeflateDecode, EdgeCases) {
  for (const edge_case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    bytes out;
    EXPECT_EQ(decode_both(c.stream, c.raw_len, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

// Periods under 8 bytes, far enough from both ends that the unchecked loop
// writes them as words of the pattern: every period against lengths around
// the word and piece sizes.
TEST(DeflateDecode, ShortPeriodMatches) {
  for (int distance = 1; distance <= 7; ++distance) {
    for (int length : {3, 7, 8, 9, 16, 17, 40, 258}) {
      SCOPED_TRACE("period " + std::to_string(distance) + ", length " + std::to_string(length));
      bit_writer w;
      fixed_header(w, true);
      put_literals(w, FIXED_LITLEN, "abcdefg");
      put_match(w, FIXED_LITLEN, FIXED_DIST, length, distance);
      const std::string pad(300, 'z');
      put_literals(w, FIXED_LITLEN, pad);
      put_sym(w, FIXED_LITLEN, 256);
      bytes expected = from_text("abcdefg");
      for (int k = 0; k < length; ++k)
        expected.push_back(expected[expected.size() - static_cast<std::size_t>(distance)]);
      expected.insert(expected.end(), pad.begin(), pad.end());
      bytes out;
      EXPECT_TRUE(decode_both(w.data(), expected.size(), &out));
      EXPECT_EQ(out, expected);
    }
  }
}

// Every prefix of a valid stream that drops a byte the stream needs fails in
// both forms, however many bits the dropped part held.
TEST(DeflateDecode, EveryTruncationFails) {
  for (const edge_case& c : edge_cases()) {
    if (!c.ok) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t k = 0; k <= c.stream.size(); ++k)
      EXPECT_EQ(decode_both(bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(k)), c.raw_len),
                k >= c.needed)
          << "prefix of " << k << " bytes";
  }
}

TEST(DeflateDecode, SerialStepsReportWhereInputEnds) {
  const bytes in = {0xA5, 0x01};
  ref::inflate::bit_reader br{in.data(), in.size(), 0, 0, 0};
  EXPECT_EQ(ref::inflate::read_bits(br, 3), 5);
  EXPECT_EQ(br.in_pos, 1u) << "a byte is fetched only when a bit of it is needed";
  EXPECT_EQ(ref::inflate::read_bits(br, 13), 0x0A5 >> 3 | 1 << 5);
  EXPECT_EQ(ref::inflate::read_bits(br, 1), -1);

  // A single 3-bit code: 000 decodes; any other pattern fails after 15 bits.
  ref::inflate::huff_table t;
  std::uint8_t lens[19] = {};
  lens[7] = 3;
  ASSERT_TRUE(ref::inflate::build_huff_table(t, lens, 19));
  const bytes zeros = {0x00};
  ref::inflate::bit_reader z{zeros.data(), zeros.size(), 0, 0, 0};
  EXPECT_EQ(ref::inflate::huff_decode(z, t), 7);
  const bytes ones = {0x01, 0x00, 0x00};
  ref::inflate::bit_reader o{ones.data(), ones.size(), 0, 0, 0};
  EXPECT_EQ(ref::inflate::huff_decode(o, t), -1);
  EXPECT_EQ(o.in_pos, 2u);
  EXPECT_EQ(o.bitcnt, 1);

  std::uint8_t none[19] = {};
  EXPECT_FALSE(ref::inflate::build_huff_table(t, none, 19));
}

// ---------------------------------------------------------------------------
// Random streams
// ---------------------------------------------------------------------------

// A complete prefix code over `leaves` symbols, no code longer than max_len
// (leaves >= 2, leaves <= 2^max_len): split random leaves of a one-node tree.
std::vector<int> random_code_lengths(int leaves, int max_len, std::mt19937& rng) {
  std::vector<int> depth = {0};
  while (static_cast<int>(depth.size()) < leaves) {
    std::size_t i = rng() % depth.size();
    while (depth[i] >= max_len) i = (i + 1) % depth.size();
    const int d = depth[i] + 1;
    depth[i] = d;
    depth.push_back(d);
  }
  return depth;
}

// Lengths for n symbols of which `must` and a random number of others get
// codes; a single coded symbol gets an incomplete code of random length.
std::vector<std::uint8_t> random_lengths(std::size_t n, const std::vector<int>& must, int max_len, std::size_t most,
                                         std::mt19937& rng) {
  std::vector<int> syms = must;
  const std::size_t want = std::max<std::size_t>(must.size(), 1 + rng() % most);
  while (syms.size() < want) {
    const int s = static_cast<int>(rng() % n);
    if (std::find(syms.begin(), syms.end(), s) == syms.end()) syms.push_back(s);
  }
  std::vector<std::uint8_t> lens(n);
  if (syms.size() == 1) {
    lens[static_cast<std::size_t>(syms[0])] = static_cast<std::uint8_t>(1 + rng() % max_len);
    return lens;
  }
  const std::vector<int> depth = random_code_lengths(static_cast<int>(syms.size()), max_len, rng);
  for (std::size_t i = 0; i < syms.size(); ++i)
    lens[static_cast<std::size_t>(syms[i])] = static_cast<std::uint8_t>(depth[i]);
  return lens;
}

// Sends lens through a random code-length code, using repeats where they fit.
void send_lengths(bit_writer& w, bool final, const std::vector<std::uint8_t>& litlen,
                  const std::vector<std::uint8_t>& dist, std::mt19937& rng) {
  std::vector<std::uint8_t> all = litlen;
  all.insert(all.end(), dist.begin(), dist.end());
  std::vector<cl_token> tokens;
  for (std::size_t k = 0; k < all.size();) {
    std::size_t run = 1;
    while (k + run < all.size() && all[k + run] == all[k]) ++run;
    if (all[k] == 0 && run >= 11 && rng() % 2) {
      const std::size_t rep = std::min<std::size_t>(run, 11 + rng() % 128);
      tokens.push_back({18, static_cast<int>(rep - 11)});
      k += rep;
    } else if (all[k] == 0 && run >= 3 && rng() % 2) {
      const std::size_t rep = std::min<std::size_t>(run, 3 + rng() % 8);
      tokens.push_back({17, static_cast<int>(rep - 3)});
      k += rep;
    } else if (k > 0 && all[k] == all[k - 1] && run >= 3 && rng() % 2) {
      const std::size_t rep = std::min<std::size_t>(run, 3 + rng() % 4);
      tokens.push_back({16, static_cast<int>(rep - 3)});
      k += rep;
    } else {
      tokens.push_back({all[k], 0});
      ++k;
    }
  }
  std::vector<int> used;
  for (const cl_token& t : tokens)
    if (std::find(used.begin(), used.end(), t.sym) == used.end()) used.push_back(t.sym);
  std::vector<std::uint8_t> cl(19);
  if (used.size() == 1) {
    cl[static_cast<std::size_t>(used[0])] = static_cast<std::uint8_t>(1 + rng() % 7);
  } else {
    const std::vector<int> depth = random_code_lengths(static_cast<int>(used.size()), 7, rng);
    for (std::size_t i = 0; i < used.size(); ++i)
      cl[static_cast<std::size_t>(used[i])] = static_cast<std::uint8_t>(depth[i]);
  }
  dynamic_header_raw(w, final, static_cast<int>(litlen.size()) - 257, static_cast<int>(dist.size()) - 1, cl, tokens);
}

// Symbols of one Huffman block: random literals and matches that the codes
// can express and that reach only into out; then the end code.
void random_symbols(bit_writer& w, const huffman_code& lit, const huffman_code& dist, bytes& out, std::size_t count,
                    std::mt19937& rng) {
  std::vector<int> literals, length_syms, dist_syms;
  for (int s = 0; s < 256; ++s)
    if (lit.len[static_cast<std::size_t>(s)] != 0) literals.push_back(s);
  for (int s = 257; s <= 285 && static_cast<std::size_t>(s) < lit.len.size(); ++s)
    if (lit.len[static_cast<std::size_t>(s)] != 0) length_syms.push_back(s);
  for (int s = 0; s < 30 && static_cast<std::size_t>(s) < dist.len.size(); ++s)
    if (dist.len[static_cast<std::size_t>(s)] != 0) dist_syms.push_back(s);
  const std::uint8_t alphabet_byte = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<int> reachable;
    for (int d : dist_syms)
      if (deflate::dist_base[static_cast<std::size_t>(d)] <= out.size()) reachable.push_back(d);
    if (!length_syms.empty() && !reachable.empty() && rng() % 3 != 0) {
      const int ls = length_syms[rng() % length_syms.size()];
      const int li = ls - 257;
      const int length = deflate::len_base[static_cast<std::size_t>(li)] +
                         static_cast<int>(rng() % (1u << deflate::len_ext[static_cast<std::size_t>(li)]));
      const int ds = reachable[rng() % reachable.size()];
      const int base = deflate::dist_base[static_cast<std::size_t>(ds)];
      const int span =
          std::min<int>(1 << deflate::dist_ext[static_cast<std::size_t>(ds)], static_cast<int>(out.size()) - base + 1);
      const int distance = base + static_cast<int>(rng() % static_cast<unsigned>(span));
      put_sym(w, lit, ls);
      w.bits(static_cast<std::uint32_t>(length - deflate::len_base[static_cast<std::size_t>(li)]),
             deflate::len_ext[static_cast<std::size_t>(li)]);
      put_sym(w, dist, ds);
      w.bits(static_cast<std::uint32_t>(distance - base), deflate::dist_ext[static_cast<std::size_t>(ds)]);
      for (int k = 0; k < length; ++k) out.push_back(out[out.size() - static_cast<std::size_t>(distance)]);
    } else if (!literals.empty()) {
      const int s = rng() % 4 == 0 ? alphabet_byte : literals[rng() % literals.size()];
      if (lit.len[static_cast<std::size_t>(s)] == 0) continue;
      put_sym(w, lit, s);
      out.push_back(static_cast<std::uint8_t>(s));
    }
  }
  put_sym(w, lit, 256);
}

struct random_stream {
  bytes stream;
  bytes raw;
};

random_stream make_random_stream(std::mt19937& rng) {
  random_stream r;
  bit_writer w;
  const int blocks = 1 + static_cast<int>(rng() % 4);
  for (int b = 0; b < blocks; ++b) {
    const bool final = b == blocks - 1;
    const std::size_t symbols = rng() % 8 == 0 ? rng() % 3000 : rng() % 200;
    switch (rng() % 4) {
      case 0: {
        bytes data(rng() % 300);
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        stored_block(w, final, data);
        r.raw.insert(r.raw.end(), data.begin(), data.end());
        break;
      }
      case 1:
        fixed_header(w, final);
        random_symbols(w, FIXED_LITLEN, FIXED_DIST, r.raw, symbols, rng);
        break;
      default: {
        const std::size_t nlen = 257 + (rng() % 2 ? rng() % 32 : 29);
        const std::size_t ndist = 1 + (rng() % 2 ? rng() % 32 : 29);
        const std::size_t most = rng() % 2 ? 8 : nlen;
        const auto litlen = random_lengths(nlen, {256}, 15, most, rng);
        const auto dist = random_lengths(ndist, {}, 15, ndist, rng);
        send_lengths(w, final, litlen, dist, rng);
        random_symbols(w, canonical(litlen), canonical(dist), r.raw, symbols, rng);
        break;
      }
    }
  }
  r.stream = w.data();
  return r;
}

// kind 0: one to three flipped bits; 1: one byte replaced; 2: truncated.
bytes mutate(const bytes& s, int kind, std::mt19937& rng) {
  if (kind == 2) return bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size()));
  bytes m = s;
  if (kind == 1) {
    m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
  } else {
    for (unsigned k = 1 + rng() % 3; k > 0; --k) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  }
  return m;
}

// Both forms restore random streams, and agree on every mutation of them:
// flipped bits, changed bytes, truncations and a raw length off by one.
TEST(DeflateDecode, RandomStreamsAndMutations) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int mutated_ok = 0;
  for (int i = 0; i < 400; ++i) {
    const random_stream r = make_random_stream(rng);
    SCOPED_TRACE("stream " + std::to_string(i));
    bytes out;
    ASSERT_TRUE(decode_both(r.stream, r.raw.size(), &out));
    ASSERT_EQ(out, r.raw);
    EXPECT_FALSE(decode_both(r.stream, r.raw.size() + 1));
    if (!r.raw.empty()) {
      EXPECT_FALSE(decode_both(r.stream, r.raw.size() - 1));
    }
    for (int m = 0; m < 24 && !r.stream.empty(); ++m)
      if (decode_both(mutate(r.stream, m % 3, rng), r.raw.size())) ++mutated_ok;
  }
  EXPECT_GT(mutated_ok, 0) << "some mutations should still decode";
}

}  // namespace
}  // namespace morvek
