// Raw Snappy streams: a varint preamble holding the raw length, then literals
// and back-reference copies, with no framing and no checksum (the container
// carries those).
//
// The encoder makes a single greedy pass over the whole slice, so its output
// is a function of the input alone; tests pin it byte for byte. One hash
// table of the most recent position per 4-byte hash, sized by the slice (256
// to 16384 entries), is the only match finder: one probe per position, no
// chains, no backward extension, nothing farther back than 65535 bytes.
// While nothing matches, the distance between probes grows by one for every
// 32 misses, so incompressible stretches cost little. The table stores
// 16-bit entries, which keeps it in the L1 cache; encode_body explains how
// they still name positions exactly.
//
// The decoder validates each element (length bytes present, literal inside
// the payload, offset inside what this slice produced, result inside out)
// before it writes any of it. Far from the ends of the payload and of out it
// copies in whole 8- or 16-byte words and may write up to 31 bytes past the
// element, always inside out, where the next elements write again; near the
// ends it copies exactly. Either way the result equals a forward
// byte-by-byte copy.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "codecs.hpp"
#include "common_prefix.hpp"
#include "morvek/bytes.hpp"
#include "piece_marks.hpp"

namespace morvek {
namespace {

constexpr std::uint32_t HASH_MUL = 0x1E35A7BD;
constexpr std::uint32_t MIN_MATCH = 4;
constexpr int MIN_TABLE_BITS = 8;
constexpr int MAX_TABLE_BITS = 14;
constexpr std::uint32_t SKIP_START = 32;  // step = counter / 32

// Longest preamble: 5 varint bytes carry 35 bits, enough for any slice.
constexpr int MAX_PREAMBLE = 5;

enum : std::uint32_t { TAG_LITERAL = 0, TAG_COPY1 = 1, TAG_COPY2 = 2, TAG_COPY4 = 3 };

inline std::uint32_t hash4(std::uint32_t v, int shift) { return (v * HASH_MUL) >> shift; }

// Smallest power of two not below n, clamped to the table's size range.
inline int table_bits(std::uint64_t n) {
  int bits = MIN_TABLE_BITS;
  while (bits < MAX_TABLE_BITS && (std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

inline std::uint8_t* put_varint(std::uint8_t* op, std::uint64_t v) {
  while (v >= 0x80) {
    *op++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *op++ = static_cast<std::uint8_t>(v);
  return op;
}

// Literal header for c bytes (c >= 1): the length in the tag up to 60, else
// 1 to 4 little-endian bytes of c - 1 after it.
inline std::uint8_t* put_literal_tag(std::uint8_t* op, std::uint64_t c) {
  const std::uint64_t m = c - 1;
  if (m < 60) {
    *op++ = static_cast<std::uint8_t>(m << 2);
  } else if (m < 0x100) {
    op[0] = 0xF0;
    op[1] = static_cast<std::uint8_t>(m);
    op += 2;
  } else if (m < 0x10000) {
    op[0] = 0xF4;
    store_le16(op + 1, static_cast<std::uint16_t>(m));
    op += 3;
  } else if (m < 0x1000000) {
    op[0] = 0xF8;
    op[1] = static_cast<std::uint8_t>(m);
    op[2] = static_cast<std::uint8_t>(m >> 8);
    op[3] = static_cast<std::uint8_t>(m >> 16);
    op += 4;
  } else {
    op[0] = 0xFC;
    store_le32(op + 1, static_cast<std::uint32_t>(m));
    op += 5;
  }
  return op;
}

// A copy of L >= 4 bytes at offset o (1 to 65535), in pieces of 64 bytes
// while at least 68 remain, one of 60 when 65 to 67 remain (so that the last
// piece keeps the 4 bytes every piece needs), then the rest. The last piece
// is stored as a 4-byte word whatever its form, the choice made without a
// branch; the 1 or 2 bytes past it are scratch (see snappy_encode).
inline std::uint8_t* put_copy(std::uint8_t* op, std::uint32_t o, std::uint64_t L) {
  if (L > 64) [[unlikely]] {
    while (L >= 68) {
      op[0] = (63 << 2) | TAG_COPY2;
      store_le16(op + 1, static_cast<std::uint16_t>(o));
      op += 3;
      L -= 64;
    }
    if (L > 64) {
      op[0] = (59 << 2) | TAG_COPY2;
      store_le16(op + 1, static_cast<std::uint16_t>(o));
      op += 3;
      L -= 60;
    }
  }
  const std::uint32_t len = static_cast<std::uint32_t>(L);
  const std::uint32_t short_form = static_cast<std::uint32_t>(len <= 11) & static_cast<std::uint32_t>(o <= 2047);
  const std::uint32_t one = ((len - 4) << 2) | ((o >> 8) << 5) | TAG_COPY1 | (o << 8);
  const std::uint32_t two = ((len - 1) << 2) | TAG_COPY2 | (o << 8);
  const std::uint32_t pick = 0 - short_form;  // all ones for the short form
  store_le32(op, (one & pick) | (two & ~pick));
  return op + 3 - short_form;
}

// The hash table keeps only the low 16 bits of each position, half the room
// of whole positions, so that it mostly stays in the L1 cache. Read back
// against the probing position p they name the one position cand in
// [p - 65535, p] with those low bits. Either the slot was last given cand,
// or it was last given a position 65536 or more bytes back, which is no
// candidate, or it is unused. The cases need telling apart only when the 4
// bytes at cand equal those at p: then cand hashes to this slot, so had cand
// been inserted, the slot would hold it still (no later position before p
// shares its low bits), and the slot holds cand exactly when cand was
// inserted. Either way the matches are those of a table of whole positions.
//
// In a slice of at most 65536 bytes every position has its own low bits, and
// an unused slot (0) names position 0, which is inserted first of all, so
// the question never arises. A longer slice records which positions were
// inserted, one bit each, in a zeroed bitmap of n / 8 bytes (plus 8, for
// whole-word access at the end), of which only the part behind the scan is
// ever touched. Positions are marked a run at a time: the positions probed
// one by one at the start of a scan, each probe of a scan that has sped up,
// the two positions inserted after a copy when another copy follows at once.
// When a scan follows instead, those two join the run of its first probes,
// one mark for all: a mark of its own would be a store that the scan's mark,
// a wider load of the same bytes, has to wait for.
constexpr std::uint64_t marks_bytes(std::uint64_t n) { return n / 8 + 8; }

// How far an element may carry the progress past a due mark (the decoder's
// output, the encoder's output runs) before it is cut into pieces: a mark
// comes at most this much late. The decoder never cuts a copy, of at most 64.
constexpr std::uint64_t CUT_SLACK = 64;

// put_copy for a copy long enough for its pieces to pass a due output mark
// by more than CUT_SLACK: the same pieces, with marks between them.
[[gnu::noinline]] std::uint8_t* put_copy_cut(std::uint8_t* const dst, std::uint8_t* op, std::uint32_t o,
                                             std::uint64_t L, std::uint64_t in_pos, encoder_marks& mk) {
  while (L >= 68) {
    if (static_cast<std::uint64_t>(op - dst) >= mk.out_due) mk.reach(in_pos, static_cast<std::uint64_t>(op - dst));
    op[0] = (63 << 2) | TAG_COPY2;
    store_le16(op + 1, static_cast<std::uint16_t>(o));
    op += 3;
    L -= 64;
  }
  return put_copy(op, o, L);
}

// TRACKED: whether marks are made; without, none of their code is built.
template <bool WIDE, bool TRACKED>
[[gnu::noinline]] std::uint8_t* encode_body(const std::uint8_t* const base, const std::uint64_t n,
                                            std::uint8_t* const dst, std::uint8_t* op, std::uint16_t* const tab,
                                            const int table_shift, std::uint8_t* const marks, encoder_marks& mk) {
  // A long slice has the largest table, so a constant shift.
  const int shift = WIDE ? 32 - MAX_TABLE_BITS : table_shift;
  const std::uint8_t* const src_end = base + n;
  const std::int64_t limit = static_cast<std::int64_t>(n) - MIN_MATCH;  // last probe
  const std::int64_t word_last = static_cast<std::int64_t>(n) - 16;     // room for two words

  // Positions a to b, b - a below 57: one 8-byte word.
  auto mark = [&](std::int64_t a, std::int64_t b) {
    if constexpr (WIDE) {
      const std::uint64_t bits = ((std::uint64_t{2} << (b - a)) - 1) << (a & 7);
      std::uint8_t* const q = marks + (a >> 3);
      store_le64(q, load_le64(q) | bits);
    }
  };
  // Positions b - 1 and b.
  auto mark_pair = [&](std::int64_t b) {
    if constexpr (WIDE) {
      std::uint8_t* const q = marks + ((b - 1) >> 3);
      store_le16(q, static_cast<std::uint16_t>(load_le16(q) | (3u << ((b - 1) & 7))));
    }
  };
  // Whether cand, whose 4 bytes equal those at at, is a candidate for at;
  // the positions from pending to at are inserted but not marked yet.
  auto genuine = [&](std::int64_t cand, std::int64_t at, std::int64_t pending) {
    if constexpr (WIDE) {
      return cand < at && (cand >= pending || ((marks[cand >> 3] >> (cand & 7)) & 1) != 0);
    } else {
      return true;
    }
  };
  // Inserts at, whose 4 bytes are v, and returns the position its slot
  // named.
  auto lookup = [&](std::int64_t at, std::uint32_t v) -> std::int64_t {
    const std::uint32_t h = hash4(v, shift);
    const std::uint16_t d = static_cast<std::uint16_t>(static_cast<std::uint16_t>(at) - tab[h]);
    tab[h] = static_cast<std::uint16_t>(at);
    return at - d;
  };

  // A literal of at most 16 bytes, as most are, goes out as one 16-byte
  // word when the source has that much room. The bytes past it are scratch:
  // what follows rewrites them, or they lie past the payload but inside the
  // bound (see snappy_encode).
  auto emit_literal = [&](const std::uint8_t* lit, std::uint64_t c) {
    if (c <= 16 && src_end - lit >= 16) [[likely]] {
      *op = static_cast<std::uint8_t>((c - 1) << 2);
      std::memcpy(op + 1, lit, 16);
      op += 1 + c;
      return;
    }
    op = put_literal_tag(op, c);
    if (TRACKED && static_cast<std::uint64_t>(op - dst) + c > mk.out_due + CUT_SLACK) {
      op = mk.put_cut(dst, op, c, static_cast<std::uint64_t>(lit + c - base),
                      [&](std::uint8_t* o, std::uint64_t done, std::uint64_t k) { std::memcpy(o, lit + done, k); });
      return;
    }
    std::memcpy(op, lit, c);
    op += c;
  };

  // A scan's probe, or a copy's end, past scan_stop has reached the last
  // probe or a due mark; a copy's extension past ext_stop, the end of its
  // word compares or a due mark. Both change only at marks.
  std::int64_t scan_stop = 0;
  std::int64_t ext_stop = 0;
  auto set_stops = [&] {
    if constexpr (TRACKED) {
      const auto due_last = static_cast<std::int64_t>(mk.in_due) - 1;
      scan_stop = std::min(limit, due_last);
      ext_stop = std::min(word_last, due_last);
    } else {
      scan_stop = limit;
      ext_stop = word_last;
    }
  };
  set_stops();
  // A literal cut into pieces moves the mark without the stops, which then
  // lie short of it: passing one marks only what is due.
  auto reach = [&](std::int64_t at) {
    if (static_cast<std::uint64_t>(at) >= mk.in_due)
      mk.reach(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(op - dst));
    set_stops();
  };

  std::int64_t next_emit = 0;
  std::int64_t cand = 0;
  // The first probe, at 0, meets an empty table; it leaves 0 in the slot of
  // its 4 bytes, which the zeroed table already holds.
  std::int64_t p = 1;
  // The positions from run to p - 1 are inserted but not marked yet.
  std::int64_t run = 0;
  std::uint32_t counter = SKIP_START + 1;
  while (p <= limit) {
    {
      // While fewer than 32 misses have passed the step is 1: the positions
      // up to p + 64 - counter are probed one after the other.
      const std::int64_t last = std::min(limit, p + 64 - static_cast<std::int64_t>(counter));
      for (; p <= last; ++p) {
        const std::uint32_t v = load_le32(base + p);
        cand = lookup(p, v);
        if (load_le32(base + cand) == v && genuine(cand, p, run)) [[unlikely]] {
          mark(run, p);
          goto found;
        }
      }
      mark(run, last);
      p = last + 2;
      counter = 66;
    }
    for (;;) {
      while (p <= scan_stop) {
        const std::uint32_t v = load_le32(base + p);
        cand = lookup(p, v);
        mark(p, p);
        if (load_le32(base + cand) == v && genuine(cand, p, p)) [[unlikely]]
          goto found;
        const std::uint32_t step = counter >> 5;
        p += step;
        counter += step;
      }
      if (!TRACKED || p > limit) goto tail;
      mk.reach_through(static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(op - dst));
      set_stops();
    }

  found:
    // A scan starts past next_emit, so there is always a literal first.
    emit_literal(base + next_emit, static_cast<std::uint64_t>(p - next_emit));
    for (;;) {
      // Extend from i against j. Far from the end, the word holding the
      // first difference and the word after it give v, the 4 bytes where the
      // copy ends, so the next probe need not wait for a load at the new
      // position. Near the end, which is rare, the last bytes are compared
      // one by one and v is loaded; doing that inside the loop leaves the
      // common way with no flag to test afterwards.
      std::int64_t i = p + MIN_MATCH;
      std::int64_t j = cand + MIN_MATCH;
      std::uint32_t v;
      for (;;) {
        if (i > ext_stop) [[unlikely]] {
          if (!TRACKED || i > word_last) {
            const std::uint8_t* const a = base + i;
            i += static_cast<std::int64_t>(common_prefix<std::uint64_t>(a, base + j, 0, src_end - a));
            v = i <= limit ? load_le32(base + i) : 0;
            break;
          }
          reach(i);
        }
        const std::uint64_t wa = load_le64(base + i);
        const std::uint64_t x = wa ^ load_le64(base + j);
        if (x != 0) {
          const unsigned t = static_cast<unsigned>(__builtin_ctzll(x)) & ~7u;  // bits before it
          const std::uint64_t wn = load_le64(base + i + 8);
          v = static_cast<std::uint32_t>((wa >> t) | ((wn << 1) << (63 - t)));
          i += t >> 3;
          break;
        }
        i += 8;
        j += 8;
      }
      const std::uint64_t L = static_cast<std::uint64_t>(i - p);
      if (TRACKED && L > 64 && static_cast<std::uint64_t>(op - dst) + L / 64 * 3 > mk.out_due + CUT_SLACK)
          [[unlikely]] {
        op = put_copy_cut(dst, op, static_cast<std::uint32_t>(p - cand), L, static_cast<std::uint64_t>(i), mk);
        set_stops();
      } else {
        op = put_copy(op, static_cast<std::uint32_t>(p - cand), L);
      }
      p += static_cast<std::int64_t>(L);
      next_emit = p;
      if (p > scan_stop) {
        if (!TRACKED || p > limit) goto tail;
        reach(p);
      }
      tab[hash4(load_le32(base + p - 1), shift)] = static_cast<std::uint16_t>(p - 1);
      cand = lookup(p, v);
      // p - 1 and p are inserted, not marked.
      if (!(load_le32(base + cand) == v && genuine(cand, p, p - 1))) break;
      mark_pair(p);
    }
    // A fresh scan would probe p again and find p itself, which is no
    // candidate; it starts one position on, its first step taken, and marks
    // p - 1 and p with its own first probes.
    run = p - 1;
    ++p;
    counter = SKIP_START + 1;
  }

tail:
  if (next_emit < static_cast<std::int64_t>(n)) {
    const std::uint64_t c = n - static_cast<std::uint64_t>(next_emit);
    op = put_literal_tag(op, c);
    const std::uint8_t* const lit = base + next_emit;
    // The scan may have jumped far past its last mark to the end.
    if (TRACKED && n >= mk.in_due) mk.reach_through(n, static_cast<std::uint64_t>(op - dst));
    if constexpr (TRACKED) {
      op = mk.put_cut(dst, op, c, n,
                      [&](std::uint8_t* o, std::uint64_t done, std::uint64_t k) { std::memcpy(o, lit + done, k); });
    } else {
      std::memcpy(op, lit, c);
      op += c;
    }
  }
  return op;
}

}  // namespace

// Output never exceeds snappy_bound: a copy piece of 4 to 64 bytes costs 2
// or 3 bytes, so a copy of L costs at most L - 1; every literal but the last
// is followed by a copy, which pays for its first header byte, and a further
// header byte comes only with 61 literal bytes or more; the preamble and the
// last literal's header add at most 10. So the payload is at most
// n + n / 61 + 10 bytes, and the scratch bytes written up to 16 past the
// current end stay inside n + n / 6 + 32.
//
// With a tracker, input marks fall where a scan's probe, a copy's extension
// or a copy's end first reaches the due position: the bounds those loops test
// already are lowered to it, so they test nothing more. Every byte before op
// is final at a mark (only scratch lies past it). A literal or a long copy
// whose bytes would pass the due output position by more than CUT_SLACK goes
// out in pieces with marks between; a pending literal lies in src and costs
// nothing until then.
std::uint64_t snappy_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track) {
  const std::uint64_t n = src.size();
  std::uint8_t* op = put_varint(dst, n);
  if (n < MIN_MATCH) {
    if (n != 0) {
      op = put_literal_tag(op, n);
      std::memcpy(op, src.data(), n);
      op += n;
    }
    return static_cast<std::uint64_t>(op - dst);
  }

  // The table, every entry 0 (see encode_body), and for long slices the
  // insert record, which needs no filling.
  encoder_marks mk(track, 65535);
  const int table_log = table_bits(n);
  const std::size_t entries = std::size_t{1} << table_log;
  std::unique_ptr<std::uint16_t[]> table(new (std::nothrow) std::uint16_t[entries]);
  if (!table) return 0;
  std::memset(table.get(), 0, entries * sizeof(std::uint16_t));
  if (n > 65536) {
    std::unique_ptr<std::uint8_t[]> marks(new (std::nothrow) std::uint8_t[marks_bytes(n)]);
    if (!marks) return 0;
    std::memset(marks.get(), 0, marks_bytes(n));
    op = track != nullptr
             ? encode_body<true, true>(src.data(), n, dst, op, table.get(), 32 - table_log, marks.get(), mk)
             : encode_body<true, false>(src.data(), n, dst, op, table.get(), 32 - table_log, marks.get(), mk);
  } else {
    op = track != nullptr ? encode_body<false, true>(src.data(), n, dst, op, table.get(), 32 - table_log, nullptr, mk)
                          : encode_body<false, false>(src.data(), n, dst, op, table.get(), 32 - table_log, nullptr, mk);
  }
  return static_cast<std::uint64_t>(op - dst);
}

namespace {

// Decoding. A copy's tag alone gives its length, the number of offset bytes
// after it and the offset's high bits (the 1-byte-offset form keeps 3 of
// them in the tag): bits 0-6, 8-10 and 11 on of COPY_FORM[tag].
constexpr std::array<std::uint32_t, 256> COPY_FORM = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t tag = 0; tag < 256; ++tag) {
    switch (tag & 3) {
      case TAG_COPY1: t[tag] = (((tag >> 2) & 7) + 4) | (1u << 8) | ((tag >> 5) << 8 << 11); break;
      case TAG_COPY2: t[tag] = ((tag >> 2) + 1) | (2u << 8); break;
      case TAG_COPY4: t[tag] = ((tag >> 2) + 1) | (4u << 8); break;
      default: break;
    }
  }
  return t;
}();
constexpr std::array<std::uint32_t, 5> LOW_BYTES = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};

// The most the fast loop reads of one element: a tag and a 16-byte literal
// (a tag and 4 length or offset bytes is less).
constexpr std::ptrdiff_t FAST_IN = 17;
// The longest copy rounded up to whole words, and the 16-byte literal.
constexpr std::ptrdiff_t FAST_OUT = 64;

// Writes the L bytes (4 to 64) that a forward byte-by-byte copy from o bytes
// back would, 1 <= o <= op - first, with FAST_OUT bytes of room at op. Whole
// words are copied: 32 or 64 bytes when o is 16 or more, else up to the next
// multiple of 8. No word reads a byte this copy has yet to write.
inline void copy_within(std::uint8_t* op, std::uint64_t o, std::uint64_t L, const std::uint8_t* first) {
  const std::uint8_t* const s = op - o;
  if (o >= 16) {
    std::memcpy(op, s, 16);
    std::memcpy(op + 16, s + 16, 16);
    if (L > 32) {
      std::memcpy(op + 32, s + 32, 16);
      std::memcpy(op + 48, s + 48, 16);
    }
    return;
  }
  std::uint64_t wide = o;
  if (o >= 8) {
    std::memcpy(op, s, 8);
  } else if (op - first >= 8) {
    // The copy repeats the o bytes before op. Build the first 8 bytes of
    // that pattern from them, then go on from a multiple of o that is at
    // least 8 back.
    static constexpr std::uint8_t WIDE[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    std::uint64_t w = load_le64(op - 8) >> (8 * (8 - o));
    for (std::uint64_t len = o; len < 8; len *= 2) w |= w << (8 * len);
    store_le64(op, w);
    wide = WIDE[o];
  } else {
    for (std::uint64_t k = 0; k < L; ++k) op[k] = s[k];
    return;
  }
  for (std::uint64_t k = 8; k < L; k += 8) std::memcpy(op + k, op + k - wide, 8);
}

// c literal bytes from ip to op, in pieces that end where marks fall due,
// marked between (never after the last: the caller marks there).
[[gnu::noinline]] void copy_literal_cut(std::uint8_t* op, std::uint8_t* const op_base, const std::uint8_t* ip,
                                        const std::uint8_t* const ip_base, std::uint64_t c, decoder_marks& mk) {
  while (c != 0) {
    const auto at = static_cast<std::uint64_t>(op - op_base);
    if (at >= mk.due) mk.reach(static_cast<std::uint64_t>(ip - ip_base), at);
    const std::uint64_t k = std::min(c, mk.due - at);
    std::memcpy(op, ip, k);
    op += k;
    ip += k;
    c -= k;
  }
}

}  // namespace

// With a tracker, marks fall between elements (the fast loop's output bound
// is the lower of its own and the due mark, so it tests nothing more), and a
// literal that would end more than CUT_SLACK past a due mark is copied in
// pieces with marks between. Every byte before op is final; a copy may reach
// back to the slice's first byte, so dst_floor stays 0.
bool snappy_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track) {
  const std::uint8_t* ip = in.data();
  const std::uint8_t* const ip_end = ip + in.size();
  if (in.empty()) return false;

  std::uint64_t value = ip[0] & 0x7F;
  int i = 1;
  for (; i < MAX_PREAMBLE && (ip[i - 1] & 0x80); ++i) {
    if (in.size() <= static_cast<std::uint64_t>(i)) return false;
    value |= static_cast<std::uint64_t>(ip[i] & 0x7F) << (7 * i);
  }
  if (ip[i - 1] & 0x80) return false;
  if (value != out.size()) return false;
  ip += i;

  std::uint8_t* const op_base = out.data();
  std::uint8_t* const op_end = op_base + out.size();
  std::uint8_t* op = op_base;
  decoder_marks mk(track, ~std::uint64_t{0});
  const auto at = [&](const std::uint8_t* p) { return static_cast<std::uint64_t>(p - op_base); };
  const auto in_at = [&](const std::uint8_t* p) { return static_cast<std::uint64_t>(p - in.data()); };

  // While FAST_IN payload bytes and FAST_OUT bytes of room are left, every
  // field an element may have can be read and every word copy fits, so only
  // the offset needs checking, and a short literal is one 16-byte copy.
  if (out.size() >= static_cast<std::uint64_t>(FAST_OUT)) {
    // The fast loop goes on while op <= op_last, or up to a due mark.
    std::uint8_t* const op_last = op_end - FAST_OUT;
    for (;;) {
      std::uint8_t* const op_stop = mk.due <= at(op_last) ? op_base + mk.due : op_last + 1;
      while (ip_end - ip >= FAST_IN && op < op_stop) {
        const std::uint32_t tag = *ip;
        if ((tag & 3) == TAG_LITERAL) {
          if (tag < (16 << 2)) {
            const std::uint64_t c = (tag >> 2) + 1;
            std::memcpy(op, ip + 1, 16);
            ip += 1 + c;
            op += c;
            continue;
          }
          std::uint64_t c = (tag >> 2) + 1;
          ++ip;
          if (c > 60) {
            const std::uint64_t e = c - 60;
            // In 64 bits: a length field of 2^32 - 1 is a literal of 2^32
            // bytes, which no payload holds, not one of none.
            c = std::uint64_t{load_le32(ip) & LOW_BYTES[e]} + 1;
            ip += e;
          }
          if (c > static_cast<std::uint64_t>(ip_end - ip)) return false;
          if (c > static_cast<std::uint64_t>(op_end - op)) return false;
          if (at(op) + c > mk.due + CUT_SLACK)
            copy_literal_cut(op, op_base, ip, in.data(), c, mk);
          else
            std::memcpy(op, ip, c);
          ip += c;
          op += c;
          continue;
        }
        // The offset bytes, 1, 2 or 4, follow from the tag's low bits with no
        // table load on the way to the next tag.
        const std::uint32_t extra = (2u << (tag & 3)) >> 2;
        const std::uint32_t e = COPY_FORM[tag];
        const std::uint64_t L = e & 0x7F;
        const std::uint64_t o = (e >> 11) + (load_le32(ip + 1) & LOW_BYTES[extra]);
        ip += 1 + extra;
        if (o - 1 >= static_cast<std::uint64_t>(op - op_base)) return false;
        copy_within(op, o, L, op_base);
        op += L;
      }
      // Either the loop's own bounds ended it, or a mark is due.
      if (!(ip_end - ip >= FAST_IN && op <= op_last)) break;
      // A literal cut into pieces has marked already, and moved the mark.
      if (at(op) >= mk.due) mk.reach(in_at(ip), at(op));
    }
  }

  while (ip < ip_end) {
    if (at(op) >= mk.due && op != op_end) mk.reach(in_at(ip), at(op));
    const std::uint32_t tag = *ip;
    if ((tag & 3) == TAG_LITERAL) {
      std::uint64_t c = (tag >> 2) + 1;
      ++ip;
      if (c > 60) {
        const std::uint64_t e = c - 60;
        if (e > static_cast<std::uint64_t>(ip_end - ip)) return false;
        std::uint32_t m = 0;
        std::memcpy(&m, ip, e);
        c = std::uint64_t{m} + 1;
        ip += e;
      }
      if (c > static_cast<std::uint64_t>(ip_end - ip)) return false;
      if (c > static_cast<std::uint64_t>(op_end - op)) return false;
      if (at(op) + c > mk.due)
        copy_literal_cut(op, op_base, ip, in.data(), c, mk);
      else
        std::memcpy(op, ip, c);
      ip += c;
      op += c;
      continue;
    }
    const std::uint32_t e = COPY_FORM[tag];
    const std::uint64_t L = e & 0x7F;
    const std::uint32_t extra = (e >> 8) & 7;
    if (extra >= static_cast<std::uint64_t>(ip_end - ip)) return false;
    std::uint32_t trailer = 0;
    std::memcpy(&trailer, ip + 1, extra);
    const std::uint64_t o = (e >> 11) + trailer;
    ip += 1 + extra;
    // o - 1 wraps for offset 0, so one test refuses it and offsets past the
    // slice's first byte.
    if (o - 1 >= static_cast<std::uint64_t>(op - op_base)) return false;
    if (L > static_cast<std::uint64_t>(op_end - op)) return false;
    if (op_end - op >= FAST_OUT) {
      copy_within(op, o, L, op_base);
    } else {
      const std::uint8_t* const s = op - o;
      for (std::uint64_t k = 0; k < L; ++k) op[k] = s[k];
    }
    op += L;
  }
  return op == op_end;
}

}  // namespace morvek
