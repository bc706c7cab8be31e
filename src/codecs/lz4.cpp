// LZ4 blocks: one block per slice, no frame, no stored length, no checksum
// (the container carries those).
//
// The encoder is a single greedy pass with one 4096-entry table holding the
// last position probed per 12-bit hash of 4 bytes: one candidate per
// position, no chains. While nothing matches, the probe step grows by one
// every 64 misses, so incompressible stretches cost little. Each match is
// extended backwards over pending literals and forwards 8 bytes at a time.
// The output is a function of the input alone and is part of the archive
// format: any change to the parse changes archives, so tests pin it byte for
// byte. Every block keeps the format's end rules (at least 5 trailing
// literals, no match starting in the last 12 bytes), so any conforming
// decoder restores it.
//
// The decoder parses and validates a whole sequence (length bytes present,
// literals inside the payload and inside out, offset inside what this slice
// produced, match inside out) before it writes any of it. Far from both ends
// of in and out, a loop that needs few of those checks copies whole 8-, 16-
// or 32-byte words and may write up to 31 bytes past the sequence, always
// inside out, where the next sequences write again; near the ends a careful
// loop checks everything and copies exactly. Either way the result equals
// the forward byte-by-byte copy of the format. It checks none of the format's
// end rules, so it accepts every block a conforming encoder writes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "codecs.hpp"
#include "common_prefix.hpp"
#include "morvek/bytes.hpp"
#include "piece_marks.hpp"

namespace morvek {
namespace {

constexpr std::uint32_t MIN_MATCH = 4;
constexpr std::uint32_t HASH_MUL = 2654435761u;
constexpr int HASH_SHIFT = 20;
constexpr std::size_t TABLE_ENTRIES = std::size_t{1} << (32 - HASH_SHIFT);
constexpr std::uint64_t MATCH_START_MARGIN = 12;  // no match starts past n - 12
constexpr std::uint64_t LAST_LITERALS = 5;        // no match covers the last 5 bytes
constexpr std::uint64_t NO_SEARCH_LEN = 12;       // up to this, literals only
constexpr std::uint32_t MAX_OFFSET = 65535;
constexpr std::uint32_t SKIP_SHIFT = 6;  // step = counter / 64
constexpr std::uint32_t SKIP_START = 1u << SKIP_SHIFT;
// A scan's first probes, one byte apart: the step reaches 2 only when the
// counter reaches 2 * SKIP_START, after SKIP_START + 1 probes.
constexpr std::uint32_t STEP1_PROBES = SKIP_START + 1;
constexpr unsigned RUN_MASK = 15;  // a nibble of 15 continues in length bytes

static_assert(TABLE_ENTRIES == 4096);

inline std::uint32_t hash4(std::uint32_t v) { return (v * HASH_MUL) >> HASH_SHIFT; }

// Whether a table entry is a position below p and at most MAX_OFFSET back,
// in one test: in 64 bits, an entry at or after p (an empty one, -1, reads
// as 2^32 - 1) makes the difference minus 1 wrap far above MAX_OFFSET.
inline bool is_near(std::uint32_t p, std::uint32_t cand) { return std::uint64_t{p} - cand - 1 < MAX_OFFSET; }

inline void copy8(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 8); }
inline void copy16(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 16); }

// The part of a length beyond its nibble: one 0xFF per whole 255, then the
// rest (0 to 254).
inline std::uint8_t* put_length_run(std::uint8_t* op, std::uint64_t rest) {
  if (rest >= 255) {
    const std::uint64_t ff = rest / 255;
    std::memset(op, 0xFF, ff);
    op += ff;
    rest -= ff * 255;
  }
  *op++ = static_cast<std::uint8_t>(rest);
  return op;
}

// Adds a run of length bytes to len. False when the payload ends inside it.
inline bool get_length_run(const std::uint8_t*& ip, const std::uint8_t* iend, std::uint64_t& len) {
  for (;;) {
    if (ip == iend) return false;
    const unsigned b = *ip++;
    len += b;
    if (b != 255) return true;
  }
}

// Overlapping matches with offset 1 to 7 repeat a pattern of that period.
// PATTERN_PHASE[p][i] = i mod p picks, from the p bytes before the match,
// byte i of its 8-byte repetition; PATTERN_ADVANCE[p], the largest multiple
// of p that fits in 8, is how far apart two stored repetitions stay in phase.
// PATTERN_REPEAT[p] has a 1 in every p-th byte: times a p-byte value, it
// lays copies of the value side by side, which never carry into each other.
constexpr std::array<std::array<std::uint8_t, 8>, 8> PATTERN_PHASE = [] {
  std::array<std::array<std::uint8_t, 8>, 8> a{};
  for (unsigned p = 1; p < 8; ++p)
    for (unsigned i = 0; i < 8; ++i) a[p][i] = static_cast<std::uint8_t>(i % p);
  return a;
}();
constexpr std::array<std::uint8_t, 8> PATTERN_ADVANCE = [] {
  std::array<std::uint8_t, 8> a{};
  for (unsigned p = 1; p < 8; ++p) a[p] = static_cast<std::uint8_t>(8 - 8 % p);
  return a;
}();
constexpr std::array<std::uint64_t, 8> PATTERN_REPEAT = [] {
  std::array<std::uint64_t, 8> a{};
  for (unsigned p = 1; p < 8; ++p)
    for (unsigned i = 0; i < 8; i += p) a[p] |= std::uint64_t{1} << (8 * i);
  return a;
}();

// The 8-byte repetition of the offset (1 to 7) bytes before dst, produced
// being the number of bytes of out before dst. Reads nothing at or after
// dst. Past the first 8 bytes one word holds the pattern in its top bytes,
// which spares eight byte loads on the path to the stores.
inline std::uint64_t pattern8(const std::uint8_t* dst, std::uint64_t offset, std::uint64_t produced) {
  if (produced >= 8) return (load_le64(dst - 8) >> (64 - 8 * offset)) * PATTERN_REPEAT[offset];
  const std::uint8_t* const src = dst - offset;
  const auto& phase = PATTERN_PHASE[offset];
  std::uint64_t pat = 0;
  for (unsigned i = 0; i < 8; ++i) pat |= std::uint64_t{src[phase[i]]} << (8 * i);
  return pat;
}

// Writes the m bytes at dst from the bytes offset back, as a forward
// byte-by-byte copy would (the source may overlap what it writes), produced
// bytes of out lying before dst. Writes exactly m bytes: whole words while
// they fit, then single bytes.
inline void copy_match_exact(std::uint8_t* dst, std::uint64_t offset, std::uint64_t m, std::uint64_t produced) {
  const std::uint8_t* src = dst - offset;
  std::uint64_t i = 0;
  if (offset >= 16 && m >= 40) {
    for (; m - i >= 16; i += 16) copy16(dst + i, src + i);
  }
  if (offset >= 8) {
    for (; m - i >= 8; i += 8) copy8(dst + i, src + i);
  } else if (m >= 8) {
    const std::uint64_t pat = pattern8(dst, offset, produced);
    const unsigned advance = PATTERN_ADVANCE[offset];
    for (; m - i >= 8; i += advance) store_le64(dst + i, pat);
  }
  for (; i < m; ++i) dst[i] = src[i];
}

// The same result as copy_match_exact, but may write up to 31 bytes past
// dst + m (the caller leaves that room inside out). Every word reads only
// bytes already final: 16-byte words need offset >= 16 and 8-byte words
// offset >= 8; a shorter offset stores its 8-byte repetition every
// PATTERN_ADVANCE bytes.
inline void copy_match_wild(std::uint8_t* dst, std::uint64_t offset, std::uint64_t m, std::uint64_t produced) {
  const std::uint8_t* src = dst - offset;
  if (offset >= 16) {
    copy16(dst, src);
    copy16(dst + 16, src + 16);
    for (std::uint64_t i = 32; i < m; i += 16) copy16(dst + i, src + i);
  } else if (offset >= 8) {
    copy8(dst, src);
    copy8(dst + 8, src + 8);
    copy8(dst + 16, src + 16);
    for (std::uint64_t i = 24; i < m; i += 8) copy8(dst + i, src + i);
  } else {
    std::uint8_t* const end = dst + m;
    const std::uint64_t pat = pattern8(dst, offset, produced);
    const unsigned advance = PATTERN_ADVANCE[offset];
    do {
      store_le64(dst, pat);
      dst += advance;
    } while (dst < end);
  }
}

// Room that copy_match_wild may write past a match.
constexpr std::uint64_t MATCH_SLACK = 32;

// The m match bytes at dst of out, which starts at ostart and ends at oend:
// whole words where the room past the match allows, exact copies otherwise.
inline void copy_match(std::uint8_t* dst, std::uint64_t offset, std::uint64_t m, const std::uint8_t* ostart,
                       const std::uint8_t* oend) {
  const auto produced = static_cast<std::uint64_t>(dst - ostart);
  if (static_cast<std::uint64_t>(oend - dst) - m >= MATCH_SLACK)
    copy_match_wild(dst, offset, m, produced);
  else
    copy_match_exact(dst, offset, m, produced);
}

// How far a sequence may carry the progress past a due mark (the decoder's
// output, the encoder's output runs) before it is cut into pieces: a mark
// comes at most this much late.
constexpr std::uint64_t CUT_SLACK = 64;

// put_length_run, in pieces with marks between (see encoder_marks::put_cut).
std::uint8_t* put_length_run_cut(std::uint8_t* dst, std::uint8_t* op, std::uint64_t rest, std::uint64_t in_pos,
                                 encoder_marks& mk) {
  const std::uint64_t ff = rest / 255;
  op =
      mk.put_cut(dst, op, ff, in_pos, [](std::uint8_t* o, std::uint64_t, std::uint64_t k) { std::memset(o, 0xFF, k); });
  if (op - dst >= static_cast<std::ptrdiff_t>(mk.out_due)) mk.reach(in_pos, static_cast<std::uint64_t>(op - dst));
  *op++ = static_cast<std::uint8_t>(rest - ff * 255);
  return op;
}

// common_prefix(a, b, ml, max), in steps that end where marks fall due, a
// at input position from; the output stands at out_pos meanwhile.
[[gnu::noinline]] std::uint32_t extend_cut(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t ml,
                                           std::uint32_t max, std::uint64_t from, std::uint64_t out_pos,
                                           encoder_marks& mk) {
  for (;;) {
    if (from + ml >= mk.in_due) mk.reach(from + ml, out_pos);
    const auto lim = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, mk.in_due - from));
    ml = common_prefix(a, b, ml, lim);
    if (ml < lim || lim == max) return ml;
  }
}

// One whole sequence (token at token_at, lit literals from lit_src, then
// the offset and match length ml - MIN_MATCH), written in pieces with marks
// between: the token is whole before anything after it goes out.
[[gnu::noinline]] std::uint8_t* put_sequence_cut(std::uint8_t* dst, std::uint8_t* token_at, const std::uint8_t* lit_src,
                                                 std::uint64_t lit, std::uint32_t offset, std::uint32_t ml,
                                                 std::uint64_t in_pos, encoder_marks& mk) {
  *token_at = static_cast<std::uint8_t>((std::min<std::uint64_t>(lit, RUN_MASK) << 4) | std::min(ml, RUN_MASK));
  std::uint8_t* op = token_at + 1;
  if (lit >= RUN_MASK) op = put_length_run_cut(dst, op, lit - RUN_MASK, in_pos, mk);
  op = mk.put_cut(dst, op, lit, in_pos,
                  [&](std::uint8_t* o, std::uint64_t done, std::uint64_t k) { std::memcpy(o, lit_src + done, k); });
  if (op - dst >= static_cast<std::ptrdiff_t>(mk.out_due)) mk.reach(in_pos, static_cast<std::uint64_t>(op - dst));
  store_le16(op, static_cast<std::uint16_t>(offset));
  op += 2;
  if (ml >= RUN_MASK) op = put_length_run_cut(dst, op, ml - RUN_MASK, in_pos, mk);
  return op;
}

// With a tracker, input marks fall where a scan's probe (once the step has
// begun to grow: the first 65 probes are too few to need one), a long
// match's extension or a sequence's end first reaches the due position; the
// scan's and the sequences' bounds are lowered to it, so they test nothing
// more.
// While a sequence is open its token is not written, so everything before op
// is final at a mark. A sequence whose literal or length runs would write
// more than CUT_SLACK past the due output position is written whole-token
// first and in pieces, with marks between: a long run of literals costs no
// memory while pending, since it lies in src, and little once written.
//
// Without a tracker none of this is compiled in: TRACKED picks the code.
// A tracker that takes no pieces (TRAIL) gets the same marks but no cuts:
// its marks may come late, after a long match or run, and the loop tests
// nothing for it between them.
template <bool TRACKED, bool TRAIL = false>
[[gnu::noinline]] std::uint64_t lz4_encode_with(std::span<const std::uint8_t> src_span, std::uint8_t* dst,
                                                const piece_tracker* track) {
  static_assert(!(TRACKED && TRAIL));
  constexpr bool MARKS = TRACKED || TRAIL;
  const std::uint8_t* const src = src_span.data();
  const std::uint64_t n = src_span.size();
  if (n <= NO_SEARCH_LEN) {
    dst[0] = static_cast<std::uint8_t>(n << 4);
    if (n != 0) std::memcpy(dst + 1, src, n);
    return n + 1;
  }
  // Positions live in signed 32-bit table entries; the builder's slices are
  // far smaller.
  if (n > 0x7FFFFFFF) return 0;
  std::unique_ptr<std::int32_t[]> table(new (std::nothrow) std::int32_t[TABLE_ENTRIES]);
  if (!table) return 0;
  std::memset(table.get(), 0xFF, TABLE_ENTRIES * sizeof(std::int32_t));
  std::int32_t* const tab = table.get();

  const std::uint32_t match_start_limit = static_cast<std::uint32_t>(n - MATCH_START_MARGIN);
  const std::uint32_t match_end_limit = static_cast<std::uint32_t>(n - LAST_LITERALS);
  encoder_marks mk(track, MAX_OFFSET);
  mk.base = dst;
  // A scan's probe past stop_at, or a sequence ending at or past it, has
  // reached the end of the matches or (nearly) a due mark.
  const auto stop_now = [&] {
    if constexpr (!MARKS) return match_start_limit;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n - MATCH_START_MARGIN, mk.in_due - 1));
  };
  std::uint32_t stop_at = stop_now();
  std::uint8_t* op = dst;
  std::uint32_t anchor = 0;
  std::uint32_t here = load_le32(src);  // the 4 bytes at the scan position p

  for (;;) {
    // Scan from anchor for a candidate whose 4 bytes equal those at p.
    // Most scans end within their first 65 probes, where the step is still
    // 1: a lean loop takes those, and the general loop, with the growing
    // step, the rest.
    std::uint32_t p = anchor;
    std::uint32_t cand;
    {
      // The first position this loop does not probe. Each load at p + 1
      // stays inside src, since p + 1 <= match_start_limit + 1 < n - 4. Its
      // probes are too few to need a mark between them: one due comes at
      // the next probe of the loop after it, or at the sequence's end.
      const std::uint32_t stop = std::min(anchor + STEP1_PROBES, match_start_limit + 1);
      for (;;) {
        const std::uint32_t h = hash4(here);
        cand = static_cast<std::uint32_t>(tab[h]);
        tab[h] = static_cast<std::int32_t>(p);
        const std::uint32_t next_here = load_le32(src + p + 1);
        if (is_near(p, cand) && load_le32(src + cand) == here) goto found;
        if (++p == stop) break;
        here = next_here;
      }
      if (p > match_start_limit) goto last_literals;
      here = load_le32(src + p);
    }
    {
      std::uint32_t step = 2;
      std::uint32_t counter = SKIP_START + STEP1_PROBES;
      std::uint32_t h = hash4(here);
      for (;;) {
        cand = static_cast<std::uint32_t>(tab[h]);
        tab[h] = static_cast<std::int32_t>(p);
        // The next probe's hash is computed before this one is judged, so the
        // loads of both overlap. Past the limit it is not used, and the load
        // stays inside src.
        const std::uint32_t next = p + step;
        step = counter++ >> SKIP_SHIFT;
        std::uint32_t next_h = hash4(load_le32(src + std::min(next, stop_at)));
        if (is_near(p, cand) && load_le32(src + cand) == load_le32(src + p)) break;
        if (next > stop_at) {
          if (!MARKS || next > n - MATCH_START_MARGIN) goto last_literals;
          mk.reach_through(next, mk.at(op));
          stop_at = stop_now();
          next_h = hash4(load_le32(src + next));
        }
        p = next;
        h = next_h;
      }
    }

  found:
    while (p > anchor && cand > 0 && src[p - 1] == src[cand - 1]) {
      --p;
      --cand;
    }
    {
      // The time goes to the path from one badly guessed branch (a probe's
      // match test) through the match length to the next scan's first probe,
      // not to the work beside it. So when the match ends inside the word
      // after its first 4 bytes, as most do, the 4 bytes at its end, where
      // that probe hashes, come from the words already loaded instead of
      // from a load that would wait for the length.
      std::uint32_t ml;  // the match length minus MIN_MATCH
      const std::uint32_t max = match_end_limit - (p + MIN_MATCH);
      const std::uint64_t w = load_le64(src + p + MIN_MATCH);  // p + 12 <= n
      const std::uint64_t x = w ^ load_le64(src + cand + MIN_MATCH);
      if (max >= 8 && x != 0) {
        const unsigned shift = static_cast<unsigned>(std::countr_zero(x)) & ~7u;
        ml = shift >> 3;
        const std::uint64_t w2 = load_le64(src + p + 8);  // max >= 8: p + 17 <= n
        // Bytes p + 4 to p + 15, shifted down by ml: the high part moves up
        // by 64 - shift in two steps, as shift may be 0.
        here = static_cast<std::uint32_t>((w >> shift) | (((w2 >> 32) << 1) << (63 - shift)));
      } else {
        // With a tracker the extension stops where a mark falls due, and
        // the rare match that reaches it goes on in steps.
        std::uint32_t lim = max;
        if constexpr (TRACKED) {
          const std::uint64_t from = std::uint64_t{p} + MIN_MATCH;
          lim = static_cast<std::uint32_t>(mk.in_due > from ? std::min<std::uint64_t>(max, mk.in_due - from) : 0);
        }
        ml = common_prefix(src + p + MIN_MATCH, src + cand + MIN_MATCH, 0u, lim);
        if (TRACKED && ml == lim && lim != max) [[unlikely]]
          ml = extend_cut(src + p + MIN_MATCH, src + cand + MIN_MATCH, ml, max, p + MIN_MATCH, mk.at(op), mk);
        here = load_le32(src + p + MIN_MATCH + ml);
      }
      const std::uint32_t lit = p - anchor;
      std::uint8_t* const token_at = op++;
      unsigned token;
      if (lit < RUN_MASK) {
        token = lit << 4;
      } else {
        if (TRACKED && mk.at(op) + lit + lit / 255 + ml / 255 + 8 > mk.out_due + CUT_SLACK) {
          op = put_sequence_cut(mk.base, token_at, src + anchor, lit, p - cand, ml, p + MIN_MATCH + ml, mk);
          goto sequence_done;
        }
        token = RUN_MASK << 4;
        op = put_length_run(op, lit - RUN_MASK);
      }
      // Whole words may run up to 16 bytes past the literals. The payload up
      // to there is at most p + 2 + p / 255 bytes (every earlier sequence's
      // token, offset and length bytes are fewer than its match bytes, save
      // one length byte per 255 literals), so 16 more stay inside the bound,
      // p being at most n - 12. They read up to p + 15, inside src unless p
      // is within 16 of the end; there 8-byte words, which run at most 8
      // past, inside the offset and the last sequence that still follow.
      // 16-byte words leave the loop's branch to one sequence in fifty
      // instead of one in fifteen. The first word goes out even for no
      // literals at all (half of all sequences), which spares a branch that
      // guesses badly.
      {
        std::uint8_t* const lit_end = op + lit;
        const std::uint8_t* s = src + anchor;
        if (p + 16 <= n) {
          copy16(op, s);
          while (lit_end - op > 16) {
            op += 16;
            s += 16;
            copy16(op, s);
          }
        } else {
          copy8(op, s);
          while (lit_end - op > 8) {
            op += 8;
            s += 8;
            copy8(op, s);
          }
        }
        op = lit_end;
      }
      store_le16(op, static_cast<std::uint16_t>(p - cand));
      op += 2;
      if (ml < RUN_MASK) {
        token |= ml;
      } else {
        token |= RUN_MASK;
        if (TRACKED && mk.at(op) + ml / 255 + 1 > mk.out_due + CUT_SLACK) {
          // The token is whole now, so it goes out before the marks.
          *token_at = static_cast<std::uint8_t>(token);
          op = put_length_run_cut(mk.base, op, ml - RUN_MASK, p + MIN_MATCH + ml, mk);
          goto sequence_done;
        }
        op = put_length_run(op, ml - RUN_MASK);
      }
      *token_at = static_cast<std::uint8_t>(token);
    sequence_done:
      anchor = p + MIN_MATCH + ml;
    }
    if (anchor >= stop_at) {
      if (!MARKS || anchor >= n - MATCH_START_MARGIN) break;
      if (anchor >= mk.in_due) mk.reach(anchor, mk.at(op));
      stop_at = stop_now();
    }
    tab[hash4(load_le32(src + anchor - 2))] = static_cast<std::int32_t>(anchor - 2);
  }

last_literals:
  const std::uint64_t lit = n - anchor;
  // The scan may have jumped far past its last mark to the end.
  if (TRACKED && n >= mk.in_due) mk.reach_through(n, mk.at(op));
  if (TRACKED && mk.at(op) + lit + lit / 255 + 2 > mk.out_due) {
    *op++ = static_cast<std::uint8_t>(std::min<std::uint64_t>(lit, RUN_MASK) << 4);
    if (lit >= RUN_MASK) op = put_length_run_cut(mk.base, op, lit - RUN_MASK, n, mk);
    op = mk.put_cut(mk.base, op, lit, n, [&](std::uint8_t* o, std::uint64_t done, std::uint64_t k) {
      std::memcpy(o, src + anchor + done, k);
    });
    return mk.at(op);
  }
  if (lit >= RUN_MASK) {
    *op++ = RUN_MASK << 4;
    op = put_length_run(op, lit - RUN_MASK);
  } else {
    *op++ = static_cast<std::uint8_t>(lit << 4);
  }
  std::memcpy(op, src + anchor, lit);
  op += lit;
  return mk.at(op);
}

}  // namespace

std::uint64_t lz4_encode_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* track) {
  if (track == nullptr) return lz4_encode_with<false>(src, dst, nullptr);
  return track->pieces ? lz4_encode_with<true>(src, dst, track) : lz4_encode_with<false, true>(src, dst, track);
}

namespace {

// A sequence's lit literals from lit_src, then its m match bytes from
// offset back, copied exactly and cut where marks fall due, with a mark
// between the pieces. Marks name the payload consumed: lit_pos, the literals'
// payload position, while they are copied, then seq_end. The caller has
// checked the sequence and marks at its end itself.
[[gnu::noinline]] std::uint8_t* copy_sequence_cut(std::uint8_t* op, std::uint8_t* const ostart,
                                                  const std::uint8_t* lit_src, std::uint64_t lit, std::uint64_t lit_pos,
                                                  std::uint64_t offset, std::uint64_t m, std::uint64_t seq_end,
                                                  decoder_marks& mk) {
  while (lit != 0) {
    const auto at = static_cast<std::uint64_t>(op - ostart);
    const std::uint64_t k = std::min(lit, mk.due - at);
    std::memcpy(op, lit_src, k);
    op += k;
    lit_src += k;
    lit_pos += k;
    lit -= k;
    if (at + k == mk.due && (lit | m) != 0) mk.reach(lit_pos, at + k);
  }
  while (m != 0) {
    const auto at = static_cast<std::uint64_t>(op - ostart);
    const std::uint64_t k = std::min(m, mk.due - at);
    copy_match_exact(op, offset, k, at);
    op += k;
    m -= k;
    if (at + k == mk.due && m != 0) mk.reach(seq_end, at + k);
  }
  return op;
}

// With a tracker, marks fall at sequence ends (the fast loop's output bound
// is the lower of its own and the due mark, so it tests nothing more), and a
// sequence that would end more than CUT_SLACK past a due mark is copied in
// pieces with marks between. Every byte before op is final, and no match
// reaches more than MAX_OFFSET back, which gives dst_floor.
//
// Without a tracker none of this is compiled in: TRACKED picks the code.
template <bool TRACKED>
[[gnu::noinline]] bool lz4_decode_with(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                       const piece_tracker* track) {
  if (in.empty()) return out.empty();
  const std::uint8_t* ip = in.data();
  const std::uint8_t* const istart = ip;
  const std::uint8_t* const iend = ip + in.size();
  std::uint8_t* const ostart = out.data();
  std::uint8_t* op = ostart;
  std::uint8_t* const oend = ostart + out.size();
  decoder_marks mk(track, MAX_OFFSET);
  const auto at = [&](const std::uint8_t* p) { return static_cast<std::uint64_t>(p - ostart); };
  const auto in_at = [&](const std::uint8_t* p) { return static_cast<std::uint64_t>(p - istart); };

  // The fast loop runs while more than FAST_IN payload bytes and FAST_OUT
  // output bytes remain. A sequence of at most 14 literals then has its
  // token, literals and offset inside in, and room in out for a 16-byte
  // literal word and a short match's words: only its offset and its
  // match-length run need checks. Longer literals stay here only with
  // LONG_ROOM to spare on both sides; otherwise the careful loop takes the
  // sequence from its token.
  constexpr std::uint64_t FAST_IN = 32;
  constexpr std::uint64_t FAST_OUT = 64;
  constexpr std::uint64_t LONG_ROOM = 64;
  if (in.size() > FAST_IN && out.size() > FAST_OUT) {
    const std::uint8_t* const ilimit = iend - FAST_IN;
    std::uint8_t* const olimit = oend - FAST_OUT;
    // The token of the next sequence. A short sequence loads it as soon as
    // its own literal count is known, ahead of the bound tests, since the
    // chain from one token to the next sets the pace of the loop.
    unsigned next_token = *ip;
    for (;;) {
      std::uint8_t* const ostop = TRACKED && mk.due < at(olimit) ? ostart + mk.due : olimit;
      while ((ip < ilimit) & (op < ostop)) {
        const std::uint8_t* const seq = ip;
        const unsigned token = next_token;
        ++ip;
        std::uint64_t lit = token >> 4;
        if (lit == RUN_MASK) {
          // The first length byte is inside the room.
          const unsigned b = *ip++;
          lit += b;
          if (b == 255 && !get_length_run(ip, iend, lit)) return false;
          const std::uint64_t room =
              std::min(static_cast<std::uint64_t>(iend - ip), static_cast<std::uint64_t>(oend - op));
          if (room < LONG_ROOM || lit > room - LONG_ROOM) {
            ip = seq;
            goto careful;
          }
          const std::uint8_t* const lit_src = ip;
          ip += lit;
          const std::uint64_t offset = load_le16(ip);
          ip += 2;
          std::uint8_t* const mdst = op + lit;
          // Offset 0 wraps to the largest value and fails with the rest.
          if (offset - 1 >= static_cast<std::uint64_t>(mdst - ostart)) return false;
          std::uint64_t m = (token & RUN_MASK) + MIN_MATCH;
          if (m == RUN_MASK + MIN_MATCH && !get_length_run(ip, iend, m)) return false;
          if (m > static_cast<std::uint64_t>(oend - mdst)) return false;

          if (TRACKED && at(mdst) + m > mk.due + CUT_SLACK) {
            op = copy_sequence_cut(op, ostart, lit_src, lit, in_at(lit_src), offset, m, in_at(ip), mk);
          } else {
            if (lit <= 64) {
              for (std::uint64_t i = 0; i < lit; i += 32) {
                copy16(op + i, lit_src + i);
                copy16(op + i + 16, lit_src + i + 16);
              }
            } else {
              std::memcpy(op, lit_src, lit);
            }
            copy_match(mdst, offset, m, ostart, oend);
            op = mdst + m;
          }
          if (ip == iend) return op == oend;
          next_token = *ip;
          continue;
        }

        const std::uint8_t* const lit_src = ip;
        const std::uint64_t offset = load_le16(ip + lit);
        std::uint8_t* const mdst = op + lit;
        if (offset - 1 >= static_cast<std::uint64_t>(mdst - ostart)) return false;
        std::uint64_t m = (token & RUN_MASK) + MIN_MATCH;
        if (m == RUN_MASK + MIN_MATCH) {
          ip += lit + 2;
          // The first length byte is inside the room.
          const unsigned b = *ip++;
          m += b;
          if (b == 255 && !get_length_run(ip, iend, m)) return false;
          if (m > static_cast<std::uint64_t>(oend - mdst)) return false;

          if (TRACKED && at(mdst) + m > mk.due + CUT_SLACK) {
            op = copy_sequence_cut(op, ostart, lit_src, lit, in_at(lit_src), offset, m, in_at(ip), mk);
          } else {
            copy16(op, lit_src);
            copy_match(mdst, offset, m, ostart, oend);
            op = mdst + m;
          }
          if (ip == iend) return op == oend;
          next_token = *ip;
          continue;
        }

        // At most 18 match bytes, and the payload goes on past this sequence.
        // The last piece is 2 bytes rather than a third word: a word there
        // would often read across the two just stored, which the processor
        // cannot forward from its store buffer.
        copy16(op, lit_src);
        if (offset >= 8) {
          const std::uint8_t* const msrc = mdst - offset;
          copy8(mdst, msrc);
          copy8(mdst + 8, msrc + 8);
          std::memcpy(mdst + 16, msrc + 16, 2);
        } else {
          // Three repetitions, at least 5 bytes apart, cover the 18 bytes.
          const std::uint64_t pat = pattern8(mdst, offset, static_cast<std::uint64_t>(mdst - ostart));
          const unsigned advance = PATTERN_ADVANCE[offset];
          store_le64(mdst, pat);
          store_le64(mdst + advance, pat);
          store_le64(mdst + 2 * advance, pat);
        }
        op = mdst + m;
        next_token = ip[lit + 2];
        ip += lit + 2;
      }
      // Either the loop's own bounds ended it, or a mark is due.
      if (!TRACKED || !((ip < ilimit) & (op < olimit))) break;
      // A sequence cut into pieces has marked already, and moved the mark.
      if (at(op) >= mk.due) mk.reach(in_at(ip), at(op));
    }
  }

careful:
  // The careful loop: one sequence per pass, every bound checked, exact
  // copies. ip < iend at its top.
  for (;;) {
    if (TRACKED && at(op) >= mk.due && op != oend) mk.reach(in_at(ip), at(op));
    const unsigned token = *ip++;
    std::uint64_t lit = token >> 4;
    if (lit == RUN_MASK && !get_length_run(ip, iend, lit)) return false;
    if (lit > static_cast<std::uint64_t>(iend - ip)) return false;
    if (lit > static_cast<std::uint64_t>(oend - op)) return false;
    const std::uint8_t* const lit_src = ip;
    ip += lit;

    if (ip == iend) {
      // The last sequence: literals only, whatever its low nibble says.
      if (TRACKED && at(op) + lit > mk.due)
        copy_sequence_cut(op, ostart, lit_src, lit, in_at(lit_src), 1, 0, in_at(ip), mk);
      else if (lit != 0)
        std::memcpy(op, lit_src, lit);
      return lit == static_cast<std::uint64_t>(oend - op);
    }

    if (iend - ip < 2) return false;
    const std::uint64_t offset = load_le16(ip);
    ip += 2;
    std::uint8_t* const mdst = op + lit;
    if (offset - 1 >= static_cast<std::uint64_t>(mdst - ostart)) return false;
    std::uint64_t m = (token & RUN_MASK) + MIN_MATCH;
    if (m == RUN_MASK + MIN_MATCH && !get_length_run(ip, iend, m)) return false;
    if (m > static_cast<std::uint64_t>(oend - mdst)) return false;

    if (TRACKED && at(mdst) + m > mk.due) {
      op = copy_sequence_cut(op, ostart, lit_src, lit, in_at(lit_src), offset, m, in_at(ip), mk);
    } else {
      if (lit != 0) std::memcpy(op, lit_src, lit);
      copy_match_exact(mdst, offset, m, static_cast<std::uint64_t>(mdst - ostart));
      op = mdst + m;
    }
    if (ip == iend) return op == oend;
  }
}

}  // namespace

bool lz4_decode_tracked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track) {
  return track != nullptr ? lz4_decode_with<true>(in, out, track) : lz4_decode_with<false>(in, out, nullptr);
}

}  // namespace morvek
