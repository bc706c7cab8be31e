// Raw DEFLATE (RFC 1951) decoding into one slice.
//
// What it accepts is pinned by the bit-serial reference decoder in
// tests/support/ref_decoders.hpp, which the tests and the fuzz target hold it
// to: the same verdict and the same bytes for every input. Against RFC 1951
// both also accept HLIT 30 and 31 (symbols 286 and 287 and distances 30 and
// 31 get codes but fail when decoded) and an incomplete code that has a
// single symbol (only its all-zero pattern decodes); they refuse a code with
// no symbols, so a dynamic block whose distance lengths are all zero fails.
//
// The decoder reads the stream through lookup tables and a 64-bit bit buffer:
// - A table entry is found by the next LITLEN_BITS (DIST_BITS) stream bits;
//   codes longer than that continue in a subtable. Every entry for a code
//   depends on the code's own bits only, so bits that are not there yet are
//   read as zeros without changing the entry of any code that fits in the bits
//   that are. Patterns that no code matches (a single-code table only) and
//   symbols that always fail map to E_BAD.
// - The buffer counts only bits of bytes it has passed: bits above the count
//   are zero or the stream's next bits. It fails only where the payload runs
//   out: when an entry needs more bits than the buffer holds after taking
//   every byte that is left.
// - Far from the ends of in and out, an 8-byte load gives at least 56 bits,
//   enough for four main-table literal entries or for a length code and its
//   extra bits (20 bits) with a second load beside the distance lookup. The
//   next entry is looked up before the current symbol's bytes are written,
//   so that load overlaps the stores. Matches are copied in 8- or 16-byte
//   pieces, or for a distance under 8 as words of the repeating pattern,
//   that may run up to 29 bytes past the match, inside out, where later
//   symbols write again. Near either end every step is checked and copies
//   are exact.
// - When a block's literal codes are short enough that two often fit in the
//   main index bits (text with a small alphabet), such entries carry both
//   literals; a pass over the table joins them, and the loop for these blocks
//   writes two bytes per entry.
// - Streams of many small blocks spend much of their time on headers: a
//   main table is built with one store per code and doubling copies.
// - On x86 the whole decoder is compiled twice, plain and for BMI2, and
//   the CPU chooses once per process.
// Nothing is cached between calls except the fixed-code tables, which the
// compiler builds; dynamic tables live in the call.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codecs.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek {
namespace deflate {
namespace {

constexpr int MAX_BITS = 15;
constexpr int NUM_LITLEN = 288;
constexpr int NUM_DIST = 32;
constexpr int NUM_CODELEN = 19;
constexpr int END_OF_BLOCK = 256;
constexpr int FIRST_LENGTH = 257;
constexpr int LAST_LENGTH = 285;
constexpr int LAST_DIST = 29;

// The result of a forward byte-by-byte copy from dst - dist (dist >= 1),
// writing nothing at or after dst + len.
void copy_match(std::uint8_t* dst, std::uint64_t dist, std::uint64_t len) {
  const std::uint8_t* src = dst - dist;
  std::uint8_t* const end = dst + len;
  // A piece never reads bytes of its own: dist is at least its width.
  if (dist >= 16 && len >= 40) {
    for (; end - dst >= 16; dst += 16, src += 16) std::memcpy(dst, src, 16);
  }
  if (dist >= 8) {
    for (; end - dst >= 8; dst += 8, src += 8) std::memcpy(dst, src, 8);
  }
  while (dst != end) *dst++ = *src++;
}

// ---------------------------------------------------------------------------
// Decode tables
// ---------------------------------------------------------------------------

// A table entry, 32 bits:
//   bits 0-5    stream bits the entry takes: code length plus extra bits, or
//               the lengths of both codes of an E_PAIR
//   bit 7       E_PAIR
//   bits 8-11   code length alone (the extra bits follow it; in an E_PAIR,
//               the first code's); in an E_SUB entry, the number of index bits
//               of the subtable
//   bits 12-15  E_SUB, E_EOB, E_BAD, E_LIT
//   bits 16-31  literal byte (an E_PAIR's second one in bits 24-31), length
//               base, distance base, code-length symbol, or the subtable's
//               first index
constexpr std::uint32_t E_PAIR = 1u << 7;  // two literals, both within the main index bits
constexpr std::uint32_t E_SUB = 1u << 12;  // continue in a subtable
constexpr std::uint32_t E_EOB = 1u << 13;  // end of block
constexpr std::uint32_t E_BAD = 1u << 14;  // no code, or a symbol that always fails
constexpr std::uint32_t E_LIT = 1u << 15;  // literal

constexpr int LITLEN_BITS = 11;
constexpr int DIST_BITS = 8;
constexpr int CODELEN_BITS = 7;  // code-length codes are at most 7 bits: one level

enum class alphabet { litlen, dist, codelen };

constexpr std::uint32_t make_entry(alphabet a, std::uint32_t sym, std::uint32_t len) {
  if (a == alphabet::codelen) return sym << 16 | len << 8 | len;
  if (a == alphabet::dist) {
    if (sym > LAST_DIST) return E_BAD;
    return std::uint32_t{dist_base[sym]} << 16 | len << 8 | (len + dist_ext[sym]);
  }
  if (sym < END_OF_BLOCK) return E_LIT | sym << 16 | len << 8 | len;
  if (sym == END_OF_BLOCK) return E_EOB | len << 8 | len;
  if (sym > LAST_LENGTH) return E_BAD;
  return std::uint32_t{len_base[sym - FIRST_LENGTH]} << 16 | len << 8 | (len + len_ext[sym - FIRST_LENGTH]);
}

// Room for a table of 2^table_bits main entries over n symbols. A subtable
// of k index bits (1 to MAX_BITS - table_bits) is a complete subtree whose
// deepest code is k levels down, so it holds at least k + 1 codes (a full
// binary tree of depth k has at least k + 1 leaves), and no code is in two
// subtables; an incomplete code has one code and at most one subtable. The
// subtables thus take at most the largest sum of 2^k over parts k + 1 that add
// up to n or less, which best[] finds.
constexpr unsigned table_room(unsigned n, unsigned table_bits) {
  unsigned best[NUM_LITLEN + 1] = {};
  for (unsigned m = 1; m <= n; ++m) {
    best[m] = best[m - 1];
    for (unsigned k = 1; k + table_bits <= MAX_BITS && k + 1 <= m; ++k) {
      const unsigned with_k = (1u << k) + best[m - k - 1];
      if (with_k > best[m]) best[m] = with_k;
    }
  }
  return (1u << table_bits) + best[n];
}

constexpr unsigned LITLEN_ROOM = table_room(NUM_LITLEN, LITLEN_BITS);
constexpr unsigned DIST_ROOM = table_room(NUM_DIST, DIST_BITS);
constexpr unsigned CODELEN_ROOM = 1u << CODELEN_BITS;

// Calls f(s, length) for each symbol s below n that has a code. A small
// code's lengths are mostly long runs of 0, skipped eight at a time with
// one test.
template <class F>
constexpr void for_each_code(const std::uint8_t* lengths, unsigned n, F f) {
  unsigned s = 0;
  for (; s + 8 <= n; s += 8) {
    bool any;
    if (std::is_constant_evaluated()) {
      unsigned bits = 0;
      for (unsigned k = 0; k < 8; ++k) bits |= lengths[s + k];
      any = bits != 0;
    } else {
      any = load_le64(lengths + s) != 0;
    }
    if (!any) continue;
    for (unsigned k = s; k < s + 8; ++k)
      if (lengths[k] != 0) f(k, lengths[k]);
  }
  for (; s < n; ++s)
    if (lengths[s] != 0) f(s, lengths[s]);
}

// The longest of n code lengths.
unsigned longest(const std::uint8_t* lengths, unsigned n) {
  unsigned most = 0;
  for_each_code(lengths, n, [&](unsigned, unsigned len) { most = std::max(most, len); });
  return most;
}

// Bytes with their bits in reverse order: Huffman codes go into the stream
// first bit first, so tables are indexed by their codes reversed.
constexpr std::array<std::uint8_t, 256> make_rev8() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<std::uint8_t>(reverse_bits(v, 8));
  return t;
}
constexpr std::array<std::uint8_t, 256> rev8 = make_rev8();

// Fills table (room entries) for the code lengths (each 0 to MAX_BITS) of
// symbols 0 .. n - 1. False when no symbol has a code, when the code is
// over-subscribed, or when it is incomplete with more than one code. Codes
// are assigned in canonical order, so the codes that share their first
// table_bits bits are consecutive and each subtable is finished before the
// next begins.
constexpr bool build_decode_table(std::uint32_t* table, unsigned room, const std::uint8_t* lengths, unsigned n,
                                  alphabet a, unsigned table_bits) {
  // Most lengths of a small code are 0: counted apart, they do not make
  // one long chain of increments of the same counter.
  std::uint16_t count[MAX_BITS + 1] = {};
  unsigned used = 0;
  for_each_code(lengths, n, [&](unsigned, unsigned len) { ++count[len], ++used; });
  count[0] = static_cast<std::uint16_t>(n - used);
  if (count[0] == n) return false;
  int left = 1;
  unsigned max_len = 0;
  for (unsigned len = 1; len <= MAX_BITS; ++len) {
    left = 2 * left - count[len];
    if (left < 0) return false;
    if (count[len] != 0) max_len = len;
  }
  const bool incomplete = left > 0;
  if (incomplete && count[0] != n - 1) return false;

  std::uint16_t offs[MAX_BITS + 2] = {};
  for (unsigned len = 1; len <= MAX_BITS; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count[len]);
  std::uint16_t sorted[NUM_LITLEN];  // the first used entries are written below, and only they are read
  for_each_code(lengths, n, [&](unsigned sym, unsigned len) { sorted[offs[len]++] = static_cast<std::uint16_t>(sym); });

  // The main table is built at the size of the code length at hand: a code
  // of length len takes the one entry of its own bits, and the table is
  // doubled by a copy before the next length, which repeats every entry
  // for each value of the new index bit (a short code's entry appears once
  // per pattern that starts with it). That costs one store per code and
  // a copy per length instead of a strided fill per code. When every code
  // is shorter than the table's index, the same copying finishes the
  // table from the longest code's size (an empty block's code of one or two
  // symbols would otherwise fill every entry).
  const unsigned full_size = 1u << table_bits;
  if (max_len < table_bits) table_bits = max_len;
  const unsigned main_size = 1u << table_bits;
  // Entries that no code fills (an incomplete code) stay E_BAD through the
  // doublings; in a complete code each unfilled one gets a subtable.
  table[0] = table[1] = E_BAD;
  std::uint16_t remaining[MAX_BITS + 1] = {};
  for (unsigned len = 0; len <= MAX_BITS; ++len) remaining[len] = count[len];
  unsigned next_free = main_size, sub_prefix = main_size, sub_start = 0, sub_bits = 0;
  std::uint32_t code = 0;
  unsigned k = 0;
  for (unsigned len = 1; len <= max_len; ++len, code <<= 1) {
    if (len >= 2 && len <= table_bits) std::copy_n(table, 1u << (len - 1), table + (1u << (len - 1)));
    for (unsigned c = 0; c < count[len]; ++c, ++code) {
      const std::uint32_t entry = make_entry(a, sorted[k++], len);
      const std::uint32_t rev = (std::uint32_t{rev8[code & 255]} << 8 | rev8[code >> 8 & 255]) >> (16 - len);
      if (len <= table_bits) {
        table[rev] = entry;
      } else {
        const unsigned prefix = rev & (main_size - 1);
        if (prefix != sub_prefix) {
          // Deepen the subtable until the codes still to come fill it.
          unsigned bits = len - table_bits;
          int slots = 1 << bits;
          while (bits + table_bits < max_len) {
            slots -= remaining[bits + table_bits];
            if (slots <= 0) break;
            ++bits;
            slots *= 2;
          }
          if (room - next_free < (1u << bits)) return false;  // beyond table_room: cannot happen
          if (incomplete)
            for (unsigned i = 0; i < (1u << bits); ++i) table[next_free + i] = E_BAD;
          table[prefix] = E_SUB | next_free << 16 | bits << 8;
          sub_prefix = prefix;
          sub_start = next_free;
          sub_bits = bits;
          next_free += 1u << bits;
        }
        for (unsigned i = rev >> table_bits; i < (1u << sub_bits); i += 1u << (len - table_bits))
          table[sub_start + i] = entry;
      }
      --remaining[len];
    }
  }
  for (unsigned size = main_size; size < full_size; size *= 2) std::copy_n(table, size, table + size);
  return true;
}

// Share of main-table entries, in 1/2^LITLEN_BITS, that pair_literals would
// turn into pairs: index patterns that start with two literal codes of
// lengths l1 + l2 <= LITLEN_BITS. Only short literal codes pair, so most
// codes give 0 and are not worth the pass.
unsigned pair_share(const std::uint8_t* litlen_lengths) {
  unsigned count[LITLEN_BITS + 1] = {};
  for_each_code(litlen_lengths, END_OF_BLOCK, [&](unsigned, unsigned len) {
    if (len <= LITLEN_BITS) ++count[len];
  });
  unsigned share = 0;
  for (unsigned l1 = 1; l1 < LITLEN_BITS; ++l1)
    for (unsigned l2 = 1; l1 + l2 <= LITLEN_BITS; ++l2) share += count[l1] * count[l2] << (LITLEN_BITS - l1 - l2);
  return share;
}

// Below this share the pass and the paired loop cost more than they save.
constexpr unsigned MIN_PAIR_SHARE = (1u << LITLEN_BITS) / 8;

// Joins each main-table literal with the literal that follows it in the same
// index bits, when that one's code fits in the bits left over. Runs from the
// top down, so the entry it reads (at a lower index) is still a single one.
//
// With no code longer than max_len bits the main table repeats every
// 2^max_len entries, so the joined table repeats every 2^(2 max_len): only
// that much is joined, and then copied.
void pair_literals(std::uint32_t* table, unsigned max_len) {
  const unsigned full = 1u << LITLEN_BITS;
  const unsigned span = 2 * max_len < LITLEN_BITS ? 1u << (2 * max_len) : full;
  for (unsigned i = span; i-- > 0;) {
    const std::uint32_t e = table[i];
    if (!(e & E_LIT)) continue;
    const std::uint32_t len = e & 63;
    const std::uint32_t next = table[i >> len];
    if ((next & E_LIT) && len + (next & 63) <= LITLEN_BITS)
      table[i] = (e & ~63u) | E_PAIR | (next >> 16) << 24 | (len + (next & 63));
  }
  for (unsigned size = span; size < full; size *= 2) std::copy_n(table, size, table + size);
}

struct fixed_tables {
  std::uint32_t litlen[1 << LITLEN_BITS];
  std::uint32_t dist[1 << DIST_BITS];
  bool ok;
};

constexpr fixed_tables make_fixed_tables() {
  fixed_tables t{};
  std::uint8_t dist_lengths[NUM_DIST] = {};
  for (auto& l : dist_lengths) l = FIXED_DIST_LEN;
  static_assert(fixed_litlen_len.size() == NUM_LITLEN);
  t.ok = build_decode_table(t.litlen, 1u << LITLEN_BITS, fixed_litlen_len.data(), NUM_LITLEN, alphabet::litlen,
                            LITLEN_BITS) &&
         build_decode_table(t.dist, 1u << DIST_BITS, dist_lengths, NUM_DIST, alphabet::dist, DIST_BITS);
  return t;
}

// The fixed codes' longest lengths (9 and 5) fit the main tables: no subtables.
constexpr fixed_tables FIXED = make_fixed_tables();
static_assert(FIXED.ok);

struct dynamic_tables {
  std::uint32_t litlen[LITLEN_ROOM];
  std::uint32_t dist[DIST_ROOM];
  bool paired;  // litlen holds E_PAIR entries
  // The code lengths the tables were built from: a block that sends the
  // same codes again (streams of many small blocks do) reuses them.
  bool built = false;
  std::uint8_t litlen_lengths[NUM_LITLEN];
  std::uint8_t dist_lengths[NUM_DIST];
};

inline std::uint32_t lookup(const std::uint32_t* table, unsigned table_bits, std::uint64_t bits) {
  std::uint32_t e = table[bits & ((1u << table_bits) - 1)];
  if (e & E_SUB) e = table[(e >> 16) + ((bits >> table_bits) & ((1u << ((e >> 8) & 15)) - 1))];
  return e;
}

// Value of the extra bits of a length or distance entry. In such an entry
// the low byte is the bit count alone (at most 28) and bits 8-13 the code
// length alone, so with BMI2 the mask and the shift each take the entry as
// it is, without a field extracted first.
inline std::uint32_t extra_bits(std::uint32_t e, std::uint64_t bits) {
  return static_cast<std::uint32_t>((bits & ((std::uint64_t{1} << static_cast<std::uint8_t>(e)) - 1)) >>
                                    ((e >> 8) & 63));
}

// ---------------------------------------------------------------------------
// Bit buffer and blocks
// ---------------------------------------------------------------------------

struct bit_stream {
  const std::uint8_t* ip;   // next byte not counted in left
  const std::uint8_t* end;  // in + in_len
  std::uint64_t buf;        // bit 0 is the next bit; bits from left up are 0 or the stream's next bits
  unsigned left;            // valid bits in buf, at most 63

  // Afterwards at least 56 bits are valid, or every bit the payload has left.
  void refill() {
    if (end - ip >= 8) {
      buf |= load_le64(ip) << left;
      ip += (63 - left) >> 3;
      left |= 56;
    } else {
      while (left < 56 && ip != end) {
        buf |= std::uint64_t{*ip++} << left;
        left += 8;
      }
    }
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t v = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  void drop(unsigned n) {
    buf >>= n;
    left -= n;
  }
};

// The tracker's side of a decode. A mark is due once op reaches next, which
// stays at out_end when no more are (and op at out_end is the end, which
// the caller tells itself). Every byte below op is final: the unchecked
// loop's pieces that run past a symbol land at or after it, and a later
// symbol writes them again. No match reaches more than WINDOW back.
struct marker {
  const piece_tracker* track;
  const std::uint8_t* in_begin;
  std::uint8_t* out_begin;
  std::uint8_t* out_end;
  std::uint8_t* next;

  marker(const piece_tracker* t, std::span<const std::uint8_t> in, std::span<std::uint8_t> out)
      : track(t), in_begin(in.data()), out_begin(out.data()), out_end(out.data() + out.size()), next(out_end) {
    if (track) advance(0);
  }
  void advance(std::uint64_t done) {
    const std::uint64_t every = track->every > 0 ? track->every : 1;
    const std::uint64_t size = static_cast<std::uint64_t>(out_end - out_begin);
    next = every < size - done ? out_begin + done + every : out_end;
  }
  // ip and left as in bit_stream: the payload bytes consumed are those
  // below ip less the whole bytes still in the buffer.
  [[gnu::noinline]] void reach(const std::uint8_t* op, const std::uint8_t* ip, unsigned left) {
    const std::uint64_t done = static_cast<std::uint64_t>(op - out_begin);
    const std::uint64_t consumed = static_cast<std::uint64_t>(ip - in_begin) - left / 8;
    track->reached(track->ctx, {consumed, done, done > WINDOW ? done - WINDOW : 0});
    advance(done);
  }
  bool due(const std::uint8_t* op) const { return op >= next && op != out_end; }
};

bool stored_block(bit_stream& bs, std::uint8_t*& op, std::uint8_t* out_end, marker& mk) {
  // The header starts at the next byte boundary; whole bytes already counted
  // in the buffer are given back.
  bs.ip -= bs.left / 8;
  bs.buf = 0;
  bs.left = 0;
  if (bs.end - bs.ip < 4) return false;
  const std::uint16_t len = load_le16(bs.ip);
  const std::uint16_t nlen = load_le16(bs.ip + 2);
  bs.ip += 4;
  if ((nlen ^ 0xFFFF) != len) return false;
  if (len > bs.end - bs.ip || len > out_end - op) return false;
  // Cut at the marks: a stored block is up to 65535 bytes.
  const std::uint8_t* from = bs.ip;
  bs.ip += len;
  for (std::size_t rest = len; rest != 0;) {
    if (mk.due(op)) mk.reach(op, from, 0);
    const std::size_t piece = std::min<std::size_t>(rest, static_cast<std::size_t>(mk.next - op));
    std::memcpy(op, from, piece);
    op += piece;
    from += piece;
    rest -= piece;
  }
  return true;
}

// After a refill, a field that does not fit in the buffer does not fit in
// what the payload has left either, so each check below is exact.
bool dynamic_header(bit_stream& stream, dynamic_tables& t) {
  // A copy in registers: the stores of lengths may alias the caller's.
  bit_stream bs = stream;
  bs.refill();
  if (bs.left < 14) return false;
  const unsigned nlen = bs.take(5) + 257, ndist = bs.take(5) + 1, ncode = bs.take(4) + 4;

  std::uint8_t codelen_lengths[NUM_CODELEN] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if (bs.left < 3) {
      bs.refill();
      if (bs.left < 3) return false;
    }
    codelen_lengths[order[i]] = static_cast<std::uint8_t>(bs.take(3));
  }
  std::uint32_t codelen[CODELEN_ROOM];
  if (!build_decode_table(codelen, CODELEN_ROOM, codelen_lengths, NUM_CODELEN, alphabet::codelen, CODELEN_BITS))
    return false;

  std::uint8_t lengths[NUM_LITLEN + NUM_DIST];
  const unsigned total = nlen + ndist;
  for (unsigned k = 0; k < total;) {
    bs.refill();
    const std::uint32_t e = codelen[bs.buf & (CODELEN_ROOM - 1)];
    if ((e & E_BAD) || (e & 63) > bs.left) return false;
    bs.drop(e & 63);
    const unsigned sym = e >> 16;
    if (sym < 16) {
      lengths[k++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned rep;
    if (sym == 16) {
      if (k == 0 || bs.left < 2) return false;
      value = lengths[k - 1];
      rep = 3 + bs.take(2);
    } else if (sym == 17) {
      if (bs.left < 3) return false;
      rep = 3 + bs.take(3);
    } else {
      if (bs.left < 7) return false;
      rep = 11 + bs.take(7);
    }
    if (rep > total - k) return false;
    std::memset(lengths + k, value, rep);
    k += rep;
  }
  if (lengths[END_OF_BLOCK] == 0) return false;

  std::uint8_t litlen_lengths[NUM_LITLEN] = {};
  std::uint8_t dist_lengths[NUM_DIST] = {};
  std::memcpy(litlen_lengths, lengths, nlen);
  std::memcpy(dist_lengths, lengths + nlen, ndist);
  if (t.built && std::memcmp(litlen_lengths, t.litlen_lengths, NUM_LITLEN) == 0 &&
      std::memcmp(dist_lengths, t.dist_lengths, NUM_DIST) == 0) {
    stream = bs;
    return true;
  }
  t.built = false;
  if (!build_decode_table(t.litlen, LITLEN_ROOM, litlen_lengths, NUM_LITLEN, alphabet::litlen, LITLEN_BITS))
    return false;
  t.paired = pair_share(litlen_lengths) >= MIN_PAIR_SHARE;
  if (t.paired) pair_literals(t.litlen, longest(litlen_lengths, NUM_LITLEN));
  if (!build_decode_table(t.dist, DIST_ROOM, dist_lengths, NUM_DIST, alphabet::dist, DIST_BITS)) return false;
  std::memcpy(t.litlen_lengths, litlen_lengths, NUM_LITLEN);
  std::memcpy(t.dist_lengths, dist_lengths, NUM_DIST);
  t.built = true;
  stream = bs;
  return true;
}

// Room the unchecked loop keeps at the end of out: a whole match plus the 29
// bytes two 16-byte pieces may write past a match of 3.
constexpr std::ptrdiff_t FAST_OUT_ROOM = std::ptrdiff_t{MAX_MATCH} + 32;
// Input the unchecked loop keeps: two 8-byte loads, the second up to 7 bytes
// behind the first.
constexpr std::ptrdiff_t FAST_IN_ROOM = 15;

// For a match distance d below 8: the most bytes (a multiple of d, at most
// 8) that one word of its repeating pattern covers.
constexpr std::uint8_t period_step[8] = {0, 8, 8, 6, 8, 5, 6, 7};

// Decodes the symbols of one Huffman block through its end code.
// PAIRED: litlen may hold E_PAIR entries.
template <bool PAIRED>
[[gnu::always_inline]] inline bool huffman_block(bit_stream& bs, std::uint8_t* const out_begin, std::uint8_t*& out_ptr,
                                                 std::uint8_t* const out_end, const std::uint32_t* litlen,
                                                 const std::uint32_t* dist, marker& mk) {
  const std::uint8_t* ip = bs.ip;
  const std::uint8_t* const in_end = bs.end;
  std::uint64_t buf = bs.buf;
  unsigned left = bs.left;
  std::uint8_t* op = out_ptr;

  constexpr std::uint64_t LITLEN_MASK = (1u << LITLEN_BITS) - 1;
  constexpr std::uint64_t DIST_MASK = (1u << DIST_BITS) - 1;
  // In the unchecked loop only the low 6 bits of left count: an entry's low
  // byte is its bit count (bit 7 aside, which is E_PAIR), so the whole entry
  // is subtracted without masking it, and every use of left masks it.
  // The unchecked loop runs while ip < in_fast and op < out_fast; when the
  // block starts nearer the end than that, the limit is where it starts,
  // which neither pointer comes back below.
  const std::uint8_t* const in_fast = in_end - std::min<std::ptrdiff_t>(in_end - ip, FAST_IN_ROOM - 1);
  // A mark due ends it too, at no cost of its own: out_fast is the nearer
  // of the two.
  std::uint8_t* const out_room = out_end - std::min<std::ptrdiff_t>(out_end - op, FAST_OUT_ROOM - 1);
  const std::uint8_t* out_fast = std::min(out_room, mk.next);
  for (;;) {
    if (ip < in_fast && op < out_fast) {
      // Each pass starts with e, the main table entry of the next bits,
      // already loaded from at least LITLEN_BITS valid bits, so that a table
      // load overlaps the work before it; a pass refills at most twice.
      buf |= load_le64(ip) << (left & 63);
      ip += (~left >> 3) & 7;
      left |= 56;
      std::uint32_t e = litlen[buf & LITLEN_MASK];
      do {
        buf |= load_le64(ip) << (left & 63);
        ip += (~left >> 3) & 7;
        left |= 56;
        if (e & E_LIT) {
          // Up to four main-table literal entries (at most 44 bits) per
          // refill; every lookup still sees at least LITLEN_BITS valid bits.
          // A pair's two bytes go out in one store; so does a single
          // literal's byte and one that the next symbol overwrites.
          const auto put = [&](std::uint32_t lit) {
            buf >>= lit & 63;
            left -= lit;
            if constexpr (PAIRED) {
              store_le16(op, static_cast<std::uint16_t>(lit >> 16));
              op += 1 + ((lit & E_PAIR) >> 7);
            } else {
              *op++ = static_cast<std::uint8_t>(lit >> 16);
            }
            return litlen[buf & LITLEN_MASK];
          };
          e = put(e);
          if (e & E_LIT) {
            e = put(e);
            if (e & E_LIT) {
              e = put(e);
              if (e & E_LIT) e = put(e);
            }
          }
          continue;
        }
        if (e & (E_SUB | E_EOB | E_BAD)) {
          if (e & E_SUB) e = litlen[(e >> 16) + ((buf >> LITLEN_BITS) & ((1u << ((e >> 8) & 15)) - 1))];
          if (e & (E_LIT | E_EOB | E_BAD)) {
            if (e & E_BAD) return false;
            buf >>= e & 63;
            left -= e;
            if (e & E_EOB) goto end_of_block;
            *op++ = static_cast<std::uint8_t>(e >> 16);
            e = litlen[buf & LITLEN_MASK];
            continue;
          }
        }
        const std::uint32_t length = (e >> 16) + extra_bits(e, buf);
        buf >>= e & 63;
        left -= e;
        // At least 36 bits remain for the distance code and its extra bits;
        // the refill beside its lookup leaves 28 or more behind them.
        std::uint32_t d = dist[buf & DIST_MASK];
        buf |= load_le64(ip) << (left & 63);
        ip += (~left >> 3) & 7;
        left |= 56;
        if (d & (E_SUB | E_BAD)) {
          if (d & E_BAD) return false;
          d = dist[(d >> 16) + ((buf >> DIST_BITS) & ((1u << ((d >> 8) & 15)) - 1))];
          if (d & E_BAD) return false;
        }
        const std::uint32_t distance = (d >> 16) + extra_bits(d, buf);
        buf >>= d & 63;
        left -= d;
        e = litlen[buf & LITLEN_MASK];
        if (distance > op - out_begin) return false;
        std::uint8_t* dst = op;
        const std::uint8_t* src = op - distance;
        op += length;
        if (distance >= 16) {
          std::memcpy(dst, src, 16);
          std::memcpy(dst + 16, src + 16, 16);
          if (length > 32) {
            dst += 32;
            src += 32;
            do {
              std::memcpy(dst, src, 16);
              dst += 16;
              src += 16;
            } while (dst < op);
          }
        } else if (distance >= 8) {
          std::memcpy(dst, src, 8);
          std::memcpy(dst + 8, src + 8, 8);
          if (length > 16) {
            dst += 16;
            src += 16;
            do {
              std::memcpy(dst, src, 8);
              dst += 8;
              src += 8;
            } while (dst < op);
          }
        } else {
          // A period under 8 bytes (runs of one byte above all): a word of
          // whole periods, stored at every multiple of the period it holds,
          // so each store starts in phase. Only the first distance bytes of
          // the load are the match's; the rest is out's own memory, inside
          // the room this loop keeps, and shifted away.
          std::uint64_t v = load_le64(src) & ((std::uint64_t{1} << (8 * distance)) - 1);
          for (unsigned s = 8 * distance; s < 64; s *= 2) v |= v << s;
          const unsigned step = period_step[distance];
          do {
            store_le64(dst, v);
            dst += step;
          } while (dst < op);
        }
      } while (ip < in_fast && op < out_fast);
    }
    if (mk.due(op)) {
      mk.reach(op, ip, left & 63);
      out_fast = std::min(out_room, mk.next);
      continue;
    }

    // Near an end of in or out: one symbol, every step checked.
    bs.ip = ip;
    bs.buf = buf;
    bs.left = left & 63;
    bs.refill();
    const std::uint32_t e = lookup(litlen, LITLEN_BITS, bs.buf);
    if (e & E_BAD) return false;
    if (e & E_LIT) {
      // Only the first literal of an E_PAIR: its own code length decides.
      if (((e >> 8) & 15) > bs.left || op == out_end) return false;
      *op++ = static_cast<std::uint8_t>(e >> 16);
      bs.drop((e >> 8) & 15);
    } else if ((e & 63) > bs.left) {
      return false;
    } else if (e & E_EOB) {
      bs.drop(e & 63);
      ip = bs.ip;
      buf = bs.buf;
      left = bs.left;
      goto end_of_block;
    } else {
      const std::uint32_t length = (e >> 16) + extra_bits(e, bs.buf);
      bs.drop(e & 63);
      bs.refill();
      const std::uint32_t d = lookup(dist, DIST_BITS, bs.buf);
      if ((d & E_BAD) || (d & 63) > bs.left) return false;
      const std::uint32_t distance = (d >> 16) + extra_bits(d, bs.buf);
      bs.drop(d & 63);
      if (distance > op - out_begin) return false;
      if (length > out_end - op) return false;
      copy_match(op, distance, length);
      op += length;
    }
    ip = bs.ip;
    buf = bs.buf;
    left = bs.left;
  }

end_of_block:
  bs.ip = ip;
  bs.buf = buf;
  bs.left = left & 63;
  out_ptr = op;
  return true;
}

// The block loop, inlined whole into each form below so that the symbol
// loop is compiled for the instructions that form may use.
[[gnu::always_inline]] inline bool decode_stream(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                 const piece_tracker* track) {
  bit_stream bs{in.data(), in.data() + in.size(), 0, 0};
  std::uint8_t* const out_begin = out.data();
  std::uint8_t* const out_end = out_begin + out.size();
  std::uint8_t* op = out_begin;
  dynamic_tables dyn;  // filled by each dynamic header before use
  marker mk(track, in, out);
  for (;;) {
    bs.refill();
    if (bs.left < 3) return false;
    const std::uint32_t bfinal = bs.take(1);
    const std::uint32_t btype = bs.take(2);
    if (btype == 0) {
      if (!stored_block(bs, op, out_end, mk)) return false;
    } else if (btype == 1) {
      if (!huffman_block<false>(bs, out_begin, op, out_end, FIXED.litlen, FIXED.dist, mk)) return false;
    } else if (btype == 2) {
      if (!dynamic_header(bs, dyn)) return false;
      const bool ok = dyn.paired ? huffman_block<true>(bs, out_begin, op, out_end, dyn.litlen, dyn.dist, mk)
                                 : huffman_block<false>(bs, out_begin, op, out_end, dyn.litlen, dyn.dist, mk);
      if (!ok) return false;
    } else {
      return false;
    }
    if (bfinal) return op == out_end;
  }
}

bool decode_stream_plain(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track) {
  return decode_stream(in, out, track);
}

#if defined(__x86_64__) || defined(__i386__)
// Shifts and masks by a count held in a register are most of the symbol
// loop's work; with BMI2 each is one instruction that leaves the flags and
// the count register alone.
[[gnu::target("bmi2")]] bool decode_stream_bmi2(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                const piece_tracker* track) {
  return decode_stream(in, out, track);
}
#endif

}  // namespace
}  // namespace deflate

bool deflate_stream_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  if (bmi2) return deflate::decode_stream_bmi2(in, out, track);
#endif
  return deflate::decode_stream_plain(in, out, track);
}

}  // namespace morvek
