// Dynamic-Huffman DEFLATE encoder: levels 1..12 over one slice, one raw
// RFC 1951 stream per call, as many blocks as pay for their headers.
//
// The pipeline: a parser turns the input into lz_items (literals and
// matches) in a bounded buffer; a splitter watches how the mix of symbols
// drifts and closes a block where the new items no longer look like the
// block's earlier ones, and two neighbours join again when one block of
// both costs no more; each block goes out as whichever of stored,
// fixed and dynamic codes costs the fewest bits, counted exactly before a
// bit is written. Items of a block not yet closed move to the buffer's
// front and the parser goes on behind them.
//
// Parsers by level: 1-3 over a hash table of small buckets
// (deflate_dyn_fast.hpp: greedy, with a position of look-ahead at 3), 4-9
// lazy over hash chains of 5- and 6-byte keys (deflate_dyn_lazy.hpp: one
// position of look-ahead, two from level 7),
// 10-12 the near-optimal parser, whose costs come from the code lengths of
// its own previous parse. Levels 1-3 count their items' symbols as they
// make them; the others' items are counted by the splitter, a window at a
// time.
//
// The output is a pure function of the input and the level: every table a
// parse reads is cleared per slice (the hash heads only as far as the
// input's length sizes them) or written in this slice before it is read;
// no floating point, no dependence on the workspace's past.
//
// Worst case: a block is never written larger than the same bytes stored,
// and a stored block of m bytes takes m bytes plus 5 per 65535 (3 header
// bits padded to the byte, LEN and NLEN) plus at most one byte of the
// previous block's last bits. Every block but the last covers at least
// MIN_BLOCK_ITEMS items, so MIN_BLOCK_ITEMS bytes or more, and a block is cut
// at 65535-byte stored pieces: n + 5 (n / MIN_BLOCK_ITEMS + n / 65535 + 2)
// + 2 bytes for n bytes, well below n + n / 8 + 1024 (checked below). The bit
// writer's 8-byte stores therefore stay inside the bound as well: they run
// at most 8 bytes past the payload, and the bound leaves more than that.
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codecs.hpp"
#include "common_prefix.hpp"
#include "deflate_dyn_block.hpp"
#include "deflate_dyn_fast.hpp"
#include "deflate_dyn_lazy.hpp"
#include "deflate_dyn_opt.hpp"
#include "deflate_tables.hpp"
#include "morvek/bytes.hpp"

namespace morvek {
namespace deflate_dyn {
namespace {

using deflate::MAX_MATCH;
using deflate::MIN_MATCH;
using deflate::WINDOW;
constexpr unsigned NUM_LITLEN = 286;
constexpr unsigned NUM_DIST = 30;
constexpr unsigned NUM_CODELEN = 19;
constexpr unsigned END_OF_BLOCK = 256;
// The chains' heads and the 4-byte table: at 16 bits, collisions cost the
// 4-byte table's nearest match often enough to make level 6 0.06% larger.
constexpr unsigned MAX_HASH_BITS = 17;
constexpr unsigned HASH3_BITS = 16;

// The splitter compares windows of this many items with the block before them.
constexpr std::uint32_t SPLIT_WINDOW = 512;
// A block holds at most this many items; the item buffer holds a held and
// an open block's worth and a window, plus one parse step (a chain
// parser's, or a whole near-optimal parse) behind them.
constexpr std::uint32_t MAX_BLOCK_ITEMS = 1u << 16;
constexpr std::uint32_t MIN_BLOCK_ITEMS = 4096;
constexpr std::uint32_t ITEM_CAP = 2 * MAX_BLOCK_ITEMS + SPLIT_WINDOW + MAX_MATCH + near_optimal_parser::MAX_BLOCK;
// Class shares differing by more than this many tenths in all (the most is
// 2, for no class in common) end a block.
constexpr std::uint64_t SPLIT_TENTHS = 4;

constexpr std::uint64_t worst_case(std::uint64_t n) { return n + 5 * (n / MIN_BLOCK_ITEMS + n / 65535 + 2) + 2; }
static_assert(worst_case(0) + 8 <= deflate_bound(0));
static_assert(worst_case(1u << 20) + 8 <= deflate_bound(1u << 20));
static_assert(worst_case(std::uint64_t{1} << 31) + 8 <= deflate_bound(std::uint64_t{1} << 31));
static_assert(5 * (1.0 / MIN_BLOCK_ITEMS + 1.0 / 65535) < 1.0 / 8);

// ---------------------------------------------------------------------------
// Symbol tables

struct len_code {
  std::uint8_t sym;  // 0..28, for litlen symbol 257 + sym
  std::uint8_t ext;  // extra bit count
  std::uint16_t extra;
};
constexpr std::array<len_code, MAX_MATCH + 1> LEN_CODES = [] {
  std::array<len_code, MAX_MATCH + 1> t{};
  for (std::uint32_t len = MIN_MATCH; len <= MAX_MATCH; ++len) {
    std::uint32_t k = 28;
    while (deflate::len_base[k] > len) --k;
    t[len] = {static_cast<std::uint8_t>(k), deflate::len_ext[k],
              static_cast<std::uint16_t>(len - deflate::len_base[k])};
  }
  return t;
}();

// ---------------------------------------------------------------------------
// Bit writer: fewer than 8 bits pending after a flush, and the puts before
// the next one add up to at most 56 bits; each flush stores 8 bytes and
// keeps the whole ones.

struct bit_writer {
  std::uint8_t* out;
  std::uint64_t buf = 0;
  unsigned cnt = 0;

  void put(std::uint64_t bits, unsigned len) {
    buf |= bits << cnt;
    cnt += len;
  }
  void flush() {
    store_le64(out, buf);
    out += cnt >> 3;
    buf = cnt >= 64 ? 0 : buf >> (cnt & 56);
    cnt &= 7;
  }
  // flush for a writer whose pending bits never reach 64.
  void store() {
    store_le64(out, buf);
    out += cnt >> 3;
    buf >>= cnt & 56;
    cnt &= 7;
  }
  void put_flush(std::uint64_t bits, unsigned len) {
    put(bits, len);
    flush();
  }
  // Pads to a byte boundary.
  void align() {
    if (cnt > 0) {
      *out++ = static_cast<std::uint8_t>(buf);
      buf = 0;
      cnt = 0;
    }
  }
};

// ---------------------------------------------------------------------------
// Length-limited Huffman codes by package-merge: optimal lengths of at most
// max_bits for the symbols with a count. Fewer than two used symbols get two
// codes of one bit (the lowest unused symbol joins), so every code is
// complete, which every decoder accepts.

struct huffman_scratch {
  static constexpr unsigned MAX_SYMS = NUM_LITLEN;
  static constexpr unsigned MAX_ITEMS = 2 * MAX_SYMS;
  std::uint64_t weight[2][MAX_ITEMS];
  std::uint8_t leaf[15][MAX_ITEMS];  // per level: whether each item of its list is a leaf
  std::uint32_t list_len[15];
  std::uint16_t sorted[MAX_SYMS];
  std::uint64_t keys[MAX_SYMS];
  std::uint64_t spare_keys[MAX_SYMS];
  std::uint64_t node_weight[MAX_ITEMS];
  std::uint16_t parent[MAX_ITEMS];
  std::uint8_t depth[MAX_ITEMS];
};

// Plain Huffman code lengths of the used symbols in s.sorted (ascending
// counts), by the two-queue method; returns the longest.
unsigned huffman_depths(const std::uint32_t* freq, unsigned used, huffman_scratch& s) {
  unsigned leaf = 0, inner = used;
  auto take = [&](unsigned k) {
    const bool use_leaf = leaf < used && (inner >= k || std::uint64_t{freq[s.sorted[leaf]]} <= s.node_weight[inner]);
    const unsigned node = use_leaf ? leaf++ : inner++;
    s.parent[node] = static_cast<std::uint16_t>(k);
    return use_leaf ? std::uint64_t{freq[s.sorted[node]]} : s.node_weight[node];
  };
  for (unsigned k = used; k < 2 * used - 1; ++k) {
    const std::uint64_t a = take(k);
    s.node_weight[k] = a + take(k);
  }
  unsigned most = 0;
  s.depth[2 * used - 2] = 0;
  for (unsigned node = 2 * used - 2; node-- > 0;) {
    s.depth[node] = static_cast<std::uint8_t>(std::min(255, s.depth[s.parent[node]] + 1));
    if (node < used && s.depth[node] > most) most = s.depth[node];
  }
  return most;
}

// The used symbols' keys (count << 16 | symbol, in symbol order) into
// s.sorted by ascending count, then symbol. The keys are distinct, so any
// sort gives this one order. Few keys, as of the distance and code-length
// alphabets, sort fastest by comparison. Of a full alphabet most counts
// are small: those go by one counting sort on the count (stable, so ties
// stay in symbol order), ahead of the few larger ones, which a comparison
// sort takes. A counting sort by every byte of the counts would put the
// small ones in one bucket of the high byte, each key's place then
// waiting on the one before.
void sort_by_count(unsigned used, huffman_scratch& s) {
  constexpr unsigned SMALL = 256;
  unsigned small = 0, big = 0;
  std::uint32_t start[SMALL] = {};
  if (used >= 64) {
    for (unsigned i = 0; i < used; ++i) {
      const std::uint64_t key = s.keys[i];
      if ((key >> 16) < SMALL)
        ++start[key >> 16];
      else
        s.spare_keys[big++] = key;
    }
    small = used - big;
  }
  if (small == 0) {
    std::sort(s.keys, s.keys + used);
    for (unsigned i = 0; i < used; ++i) s.sorted[i] = static_cast<std::uint16_t>(s.keys[i]);
    return;
  }
  std::uint32_t sum = 0;
  for (auto& c : start) {
    const std::uint32_t k = c;
    c = sum;
    sum += k;
  }
  for (unsigned i = 0; i < used; ++i) {
    const std::uint64_t key = s.keys[i];
    if ((key >> 16) < SMALL) s.sorted[start[key >> 16]++] = static_cast<std::uint16_t>(key);
  }
  std::sort(s.spare_keys, s.spare_keys + big);
  for (unsigned i = 0; i < big; ++i) s.sorted[small + i] = static_cast<std::uint16_t>(s.spare_keys[i]);
}

void build_lengths(const std::uint32_t* freq, unsigned n, unsigned max_bits, std::uint8_t* lengths,
                   huffman_scratch& s) {
  unsigned used = 0;
  for (unsigned i = 0; i < n; ++i) {
    lengths[i] = 0;
    if (freq[i] != 0) s.keys[used++] = std::uint64_t{freq[i]} << 16 | i;
  }
  if (used < 2) {
    unsigned a = used == 1 ? static_cast<std::uint16_t>(s.keys[0]) : 0;
    unsigned b = a == 0 ? 1 : 0;
    lengths[a] = 1;
    lengths[b] = 1;
    return;
  }
  sort_by_count(used, s);
  // Most codes come out within the limit unrestricted.
  if (huffman_depths(freq, used, s) <= max_bits) {
    for (unsigned i = 0; i < used; ++i) lengths[s.sorted[i]] = s.depth[i];
    return;
  }
  // Level 0 is the leaves; level j merges the leaves with the pairs of
  // level j - 1's list. The first 2 used - 2 items of the last level pick
  // the code: a symbol's length is the number of levels where it is taken.
  std::uint64_t* cur = s.weight[0];
  std::uint64_t* nxt = s.weight[1];
  for (unsigned i = 0; i < used; ++i) {
    cur[i] = freq[s.sorted[i]];
    s.leaf[0][i] = 1;
  }
  s.list_len[0] = used;
  for (unsigned level = 1; level < max_bits; ++level) {
    const unsigned pairs = s.list_len[level - 1] / 2;
    unsigned a = 0, b = 0, k = 0;
    while (a < used || b < pairs) {
      const std::uint64_t leaf_w = a < used ? freq[s.sorted[a]] : ~std::uint64_t{0};
      const std::uint64_t pair_w = b < pairs ? cur[2 * b] + cur[2 * b + 1] : ~std::uint64_t{0};
      if (leaf_w <= pair_w) {
        nxt[k] = leaf_w;
        s.leaf[level][k++] = 1;
        ++a;
      } else {
        nxt[k] = pair_w;
        s.leaf[level][k++] = 0;
        ++b;
      }
    }
    s.list_len[level] = k;
    std::swap(cur, nxt);
  }
  unsigned take = 2 * used - 2;
  for (unsigned level = max_bits; level-- > 0;) {
    unsigned leaves = 0;
    for (unsigned i = 0; i < take; ++i) leaves += s.leaf[level][i];
    for (unsigned i = 0; i < leaves; ++i) ++lengths[s.sorted[i]];
    take = 2 * (take - leaves);
  }
}

// The low len bits of code (len 1..15, code below 2^len) in reverse
// order, by swaps of ever larger halves of 16 bits: a bit at a time took
// most of a written block's time outside its items.
constexpr std::uint32_t reverse_code(std::uint32_t code, unsigned len) {
  std::uint32_t x = code;
  x = (x & 0x5555) << 1 | ((x >> 1) & 0x5555);
  x = (x & 0x3333) << 2 | ((x >> 2) & 0x3333);
  x = (x & 0x0F0F) << 4 | ((x >> 4) & 0x0F0F);
  x = (x & 0x00FF) << 8 | ((x >> 8) & 0x00FF);
  return x >> (16 - len);
}
// The swaps move every bit on its own, so each bit's place in each
// length proves every code (and checks in few enough steps for every
// compiler's constant evaluation).
static_assert([] {
  for (unsigned len = 1; len <= 15; ++len)
    for (unsigned bit = 0; bit < len; ++bit)
      if (reverse_code(1u << bit, len) != deflate::reverse_bits(1u << bit, len)) return false;
  return reverse_code(0, 15) == 0;
}());

// Canonical codes (RFC 1951, 3.2.2), bit-reversed for the writer.
void build_codes(const std::uint8_t* lengths, unsigned n, std::uint16_t* codes) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  unsigned next[16] = {};
  for (unsigned len = 1; len < 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  for (unsigned i = 0; i < n; ++i)
    codes[i] = lengths[i] ? static_cast<std::uint16_t>(reverse_code(next[lengths[i]]++, lengths[i])) : 0;
}

// ---------------------------------------------------------------------------
// Block writer

struct block_stats {
  std::uint32_t litlen[NUM_LITLEN];
  std::uint32_t dist[NUM_DIST];
  std::uint64_t bytes;  // input bytes the block covers
};

// Adds the items' symbols to st.
void tally(const lz_item* items, std::size_t count, block_stats& st) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const lz_item it = items[i];
    if (it.len == 0) {
      ++st.litlen[it.dist];
      ++bytes;
    } else {
      ++st.litlen[LITLEN_OF_LEN[it.len]];
      ++st.dist[dist_sym(it.dist)];
      bytes += it.len;
    }
  }
  st.bytes += bytes;
}

void count_items(const lz_item* items, std::size_t count, block_stats& st) {
  std::memset(&st, 0, sizeof st);
  tally(items, count, st);
  st.litlen[END_OF_BLOCK] = 1;
}

struct codelen_item {
  std::uint8_t sym;
  std::uint8_t extra;
};

struct dynamic_code {
  std::uint8_t litlen_len[NUM_LITLEN];
  std::uint8_t dist_len[NUM_DIST];
  std::uint16_t litlen_code[NUM_LITLEN];
  std::uint16_t dist_code[NUM_DIST];
  std::uint8_t codelen_len[NUM_CODELEN];
  std::uint16_t codelen_code[NUM_CODELEN];
  codelen_item rle[NUM_LITLEN + NUM_DIST];
  unsigned rle_count;
  unsigned hlit, hdist, hclen;
  std::uint64_t header_bits;  // after the 3 block-header bits
};

constexpr std::uint8_t CODELEN_EXTRA_BITS[NUM_CODELEN] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Runs of lengths in 16 (repeat the previous 3-6 times), 17 (3-10 zeros)
// and 18 (11-138 zeros), within one of the two sequences.
void rle_lengths(const std::uint8_t* len, unsigned n, dynamic_code& c) {
  for (unsigned i = 0; i < n;) {
    const std::uint8_t v = len[i];
    unsigned run = 1;
    while (i + run < n && len[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const unsigned r = std::min(run, 138u);
        c.rle[c.rle_count++] = {18, static_cast<std::uint8_t>(r - 11)};
        run -= r;
      }
      if (run >= 3) {
        c.rle[c.rle_count++] = {17, static_cast<std::uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      c.rle[c.rle_count++] = {v, 0};
      --run;
      while (run >= 3) {
        const unsigned r = std::min(run, 6u);
        c.rle[c.rle_count++] = {16, static_cast<std::uint8_t>(r - 3)};
        run -= r;
      }
    }
    for (; run > 0; --run) c.rle[c.rle_count++] = {v, 0};
  }
}

void build_dynamic(const block_stats& st, dynamic_code& c, huffman_scratch& s) {
  build_lengths(st.litlen, NUM_LITLEN, 15, c.litlen_len, s);
  build_lengths(st.dist, NUM_DIST, 15, c.dist_len, s);
  c.hlit = NUM_LITLEN;
  while (c.hlit > 257 && c.litlen_len[c.hlit - 1] == 0) --c.hlit;
  c.hdist = NUM_DIST;
  while (c.hdist > 1 && c.dist_len[c.hdist - 1] == 0) --c.hdist;
  c.rle_count = 0;
  rle_lengths(c.litlen_len, c.hlit, c);
  rle_lengths(c.dist_len, c.hdist, c);
  std::uint32_t cl_freq[NUM_CODELEN] = {};
  for (unsigned i = 0; i < c.rle_count; ++i) ++cl_freq[c.rle[i].sym];
  build_lengths(cl_freq, NUM_CODELEN, 7, c.codelen_len, s);
  c.hclen = NUM_CODELEN;
  while (c.hclen > 4 && c.codelen_len[deflate::order[c.hclen - 1]] == 0) --c.hclen;
  std::uint64_t bits = 5 + 5 + 4 + 3 * c.hclen;
  for (unsigned i = 0; i < NUM_CODELEN; ++i)
    bits += std::uint64_t{cl_freq[i]} * (c.codelen_len[i] + CODELEN_EXTRA_BITS[i]);
  c.header_bits = bits;
}

// The codes themselves, wanted only by a block that goes out dynamic.
void build_dynamic_codes(dynamic_code& c) {
  build_codes(c.litlen_len, NUM_LITLEN, c.litlen_code);
  build_codes(c.dist_len, NUM_DIST, c.dist_code);
  build_codes(c.codelen_len, NUM_CODELEN, c.codelen_code);
}

// Bits of the block's symbols and extra bits under the given lengths.
std::uint64_t data_bits(const block_stats& st, const std::uint8_t* litlen_len, const std::uint8_t* dist_len) {
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 257; ++i) bits += std::uint64_t{st.litlen[i]} * litlen_len[i];
  for (unsigned i = 257; i < NUM_LITLEN; ++i)
    bits += std::uint64_t{st.litlen[i]} * (litlen_len[i] + deflate::len_ext[i - 257]);
  for (unsigned i = 0; i < NUM_DIST; ++i) bits += std::uint64_t{st.dist[i]} * (dist_len[i] + deflate::dist_ext[i]);
  return bits;
}

constexpr std::array<std::uint8_t, NUM_DIST> FIXED_DIST_LENS = [] {
  std::array<std::uint8_t, NUM_DIST> t{};
  for (auto& l : t) l = deflate::FIXED_DIST_LEN;
  return t;
}();
constexpr std::array<std::uint16_t, NUM_LITLEN> FIXED_LITLEN_CODES = [] {
  std::array<std::uint16_t, NUM_LITLEN> codes{};
  unsigned count[16] = {};
  for (unsigned i = 0; i < NUM_LITLEN; ++i) ++count[deflate::fixed_litlen_len[i]];
  // Symbols 286 and 287 take part in the code without being sent.
  count[8] += 2;
  unsigned next[16] = {};
  for (unsigned len = 1; len < 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
  for (unsigned i = 0; i < NUM_LITLEN; ++i) {
    const unsigned l = deflate::fixed_litlen_len[i];
    codes[i] = static_cast<std::uint16_t>(deflate::reverse_bits(next[l]++, l));
  }
  return codes;
}();
static_assert(FIXED_LITLEN_CODES[256] == 0 && FIXED_LITLEN_CODES[0] == deflate::reverse_bits(48, 8));
static_assert(FIXED_LITLEN_CODES[280] == deflate::reverse_bits(192, 8));
constexpr std::array<std::uint16_t, NUM_DIST> FIXED_DIST_CODES = [] {
  std::array<std::uint16_t, NUM_DIST> codes{};
  for (unsigned i = 0; i < NUM_DIST; ++i) codes[i] = static_cast<std::uint16_t>(deflate::reverse_bits(i, 5));
  return codes;
}();

// Bits a stored copy of bytes takes from a writer with pending bits pending.
std::uint64_t stored_bits(std::uint64_t bytes, unsigned pending) {
  std::uint64_t bits = 0;
  do {
    const std::uint64_t piece = std::min<std::uint64_t>(bytes, 65535);
    bits += 3;
    bits += (8 - (pending + 3) % 8) % 8;  // pad
    bits += 32 + 8 * piece;
    pending = 0;
    bytes -= piece;
  } while (bytes > 0);
  return bits;
}

void write_stored(bit_writer& w, const std::uint8_t* src, std::uint64_t bytes, bool final) {
  do {
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 65535));
    bytes -= piece;
    w.put_flush((final && bytes == 0) ? 1 : 0, 3);
    w.align();
    store_le16(w.out, static_cast<std::uint16_t>(piece));
    store_le16(w.out + 2, static_cast<std::uint16_t>(~piece));
    std::memcpy(w.out + 4, src, piece);
    w.out += 4 + piece;
    src += piece;
  } while (bytes > 0);
}

// A block's codes as whole fields: a literal's code, a length's code and
// extra bits together, a distance symbol's code.
struct field {
  std::uint32_t bits;
  std::uint32_t len;
};
// A distance's field is offset + (distance << shift) (mod 2^32): its
// symbol's code, then distance - base in the extra bits above it, with no
// table of bases or extra-bit counts to read in the writer's loop.
struct dist_field {
  std::uint32_t offset;
  std::uint8_t shift;  // the symbol's code length
  std::uint8_t len;    // and its extra bits
};
// Literal b at sym[b], end-of-block at sym[256], a match of length l
// (its length code and extra bits) at sym[MATCH_FIELDS + l].
constexpr unsigned MATCH_FIELDS = 256;
struct field_tables {
  field sym[MATCH_FIELDS + MAX_MATCH + 1];
  dist_field dist[NUM_DIST];
};

void build_fields(const std::uint8_t* ll_len, const std::uint16_t* ll_code, const std::uint8_t* d_len,
                  const std::uint16_t* d_code, field_tables& f) {
  for (unsigned i = 0; i <= 256; ++i) f.sym[i] = {ll_code[i], ll_len[i]};
  for (unsigned len = MIN_MATCH; len <= MAX_MATCH; ++len) {
    const len_code lc = LEN_CODES[len];
    const unsigned sym = 257 + lc.sym;
    f.sym[MATCH_FIELDS + len] = {ll_code[sym] | std::uint32_t{lc.extra} << ll_len[sym],
                                 static_cast<std::uint32_t>(ll_len[sym] + lc.ext)};
  }
  for (unsigned i = 0; i < NUM_DIST; ++i)
    f.dist[i] = {d_code[i] - (std::uint32_t{deflate::dist_base[i]} << d_len[i]), d_len[i],
                 static_cast<std::uint8_t>(d_len[i] + deflate::dist_ext[i])};
}

void write_items(bit_writer& to, const lz_item* items, std::size_t count, const field_tables& f) {
  // A copy whose address never escapes: the output stores, being bytes,
  // could otherwise alias the writer's own fields, which would then be
  // stored and loaded again around every one of them.
  bit_writer w = to;
  // One flush per match or per run of up to three literals: a match's
  // code of at most 48 bits, or three literals' of at most 15 each, beside
  // fewer than 8 pending. The flush takes no branch. A match's two fields
  // join before they meet the pending bits, which are then shifted once.
  auto match = [&](const lz_item it) {
    const field l = f.sym[MATCH_FIELDS + it.len];
    const dist_field d = f.dist[dist_sym(it.dist)];
    const std::uint32_t dist_bits = d.offset + (std::uint32_t{it.dist} << d.shift);
    w.put(l.bits | std::uint64_t{dist_bits} << l.len, l.len + d.len);
  };
  auto literal = [&](const lz_item it) { w.put(f.sym[it.dist].bits, f.sym[it.dist].len); };
  std::size_t i = 0;
  while (i + 2 < count) {
    const lz_item it = items[i++];
    if (it.len == 0) {
      literal(it);
      if (items[i].len == 0) {
        literal(items[i++]);
        if (items[i].len == 0) literal(items[i++]);
      }
    } else {
      match(it);
    }
    w.store();
  }
  for (; i < count; ++i) {
    if (items[i].len == 0)
      literal(items[i]);
    else
      match(items[i]);
    w.store();
  }
  w.put_flush(f.sym[END_OF_BLOCK].bits, f.sym[END_OF_BLOCK].len);
  to = w;
}

// Writes items (covering src[0, bytes)) as one block, the cheapest of the
// three kinds.
// c is the block's dynamic code, built from st.
void write_block(bit_writer& w, const lz_item* items, std::size_t count, const std::uint8_t* src, bool final,
                 const block_stats& st, dynamic_code& c, field_tables& f) {
  const std::uint64_t dyn = 3 + c.header_bits + data_bits(st, c.litlen_len, c.dist_len);
  const std::uint64_t fixed = 3 + data_bits(st, deflate::fixed_litlen_len.data(), FIXED_DIST_LENS.data());
  const std::uint64_t stored = stored_bits(st.bytes, w.cnt);
  if (stored < dyn && stored < fixed) {
    write_stored(w, src, st.bytes, final);
    return;
  }
  if (fixed <= dyn) {
    w.put_flush(final ? 3 : 2, 3);
    build_fields(deflate::fixed_litlen_len.data(), FIXED_LITLEN_CODES.data(), FIXED_DIST_LENS.data(),
                 FIXED_DIST_CODES.data(), f);
    write_items(w, items, count, f);
    return;
  }
  build_dynamic_codes(c);
  w.put(final ? 5 : 4, 3);
  w.put(c.hlit - 257, 5);
  w.put(c.hdist - 1, 5);
  w.put(c.hclen - 4, 4);
  w.flush();
  for (unsigned i = 0; i < c.hclen; ++i) {
    w.put(c.codelen_len[deflate::order[i]], 3);
    if (i % 8 == 7) w.flush();
  }
  w.flush();
  for (unsigned i = 0; i < c.rle_count; ++i) {
    const codelen_item r = c.rle[i];
    w.put(c.codelen_code[r.sym], c.codelen_len[r.sym]);
    w.put(r.extra, CODELEN_EXTRA_BITS[r.sym]);
    w.flush();
  }
  build_fields(c.litlen_len, c.litlen_code, c.dist_len, c.dist_code, f);
  write_items(w, items, count, f);
}

// ---------------------------------------------------------------------------
// Block splitting: items fall into a few classes (literal by its high four
// bits, match by its length); a window whose class shares differ from the
// block's so far by more than a threshold (in L1 distance) ends the block
// before it. Shares of 512 items wander by less than that on data whose
// kind stays; a change of kind moves them by far more.

constexpr unsigned NUM_CLASSES = 20;
// Length symbols by class: lengths 3-4, 5-8, 9-30, 31-258.
constexpr unsigned LEN_CLASS_END[4] = {2, 6, 16, 29};

struct split_stats {
  std::uint32_t cls[NUM_CLASSES];
  block_stats sym;
  std::uint32_t items;
};

void classify(split_stats& s) {
  for (unsigned c = 0; c < 16; ++c) {
    std::uint32_t sum = 0;
    for (unsigned i = 0; i < 16; ++i) sum += s.sym.litlen[16 * c + i];
    s.cls[c] = sum;
  }
  unsigned sym = 0;
  for (unsigned c = 0; c < 4; ++c) {
    std::uint32_t sum = 0;
    for (; sym < LEN_CLASS_END[c]; ++sym) sum += s.sym.litlen[257 + sym];
    s.cls[16 + c] = sum;
  }
}

void clear(split_stats& s) { std::memset(&s, 0, sizeof s); }

void add_items(const lz_item* items, std::size_t count, split_stats& s) {
  tally(items, count, s.sym);
  s.items += static_cast<std::uint32_t>(count);
}

void merge(split_stats& into, const split_stats& from) {
  for (unsigned c = 0; c < NUM_CLASSES; ++c) into.cls[c] += from.cls[c];
  for (unsigned i = 0; i < NUM_LITLEN; ++i) into.sym.litlen[i] += from.sym.litlen[i];
  for (unsigned i = 0; i < NUM_DIST; ++i) into.sym.dist[i] += from.sym.dist[i];
  into.sym.bytes += from.sym.bytes;
  into.items += from.items;
}

// A block of fewer than min_items items never ends at a drift.
bool drifted(const split_stats& block, const split_stats& win, std::uint32_t min_items = MIN_BLOCK_ITEMS) {
  if (block.items < min_items) return false;
  std::uint64_t diff = 0;
  for (unsigned c = 0; c < NUM_CLASSES; ++c) {
    const std::uint64_t a = std::uint64_t{win.cls[c]} * block.items, b = std::uint64_t{block.cls[c]} * win.items;
    diff += a > b ? a - b : b - a;
  }
  return 10 * diff > SPLIT_TENTHS * std::uint64_t{block.items} * win.items;
}

// ---------------------------------------------------------------------------
// Parsers' shared guesses

// What the last block's codes say a short match and its literals would
// cost, in bits, for parsers that cannot afford to count: a match that
// costs more than the bytes it covers as literals is not taken. Before the
// first block, the fixed codes stand in. A symbol the last block did not
// use is guessed at the cost of a rare one.
struct cost_guess {
  std::uint8_t lit[256];
  std::uint8_t len[MAX_MATCH + 1];
  std::uint8_t dist[NUM_DIST];

  void set(const std::uint8_t* ll_len, const std::uint8_t* d_len) {
    for (unsigned i = 0; i < 256; ++i) lit[i] = ll_len[i] ? ll_len[i] : 12;
    for (unsigned l = MIN_MATCH; l <= MAX_MATCH; ++l) {
      const len_code lc = LEN_CODES[l];
      const std::uint8_t code = ll_len[257 + lc.sym];
      len[l] = static_cast<std::uint8_t>((code ? code : 12) + lc.ext);
    }
    for (unsigned i = 0; i < NUM_DIST; ++i)
      dist[i] = static_cast<std::uint8_t>((d_len[i] ? d_len[i] : 8) + deflate::dist_ext[i]);
  }
  void reset() { set(deflate::fixed_litlen_len.data(), FIXED_DIST_LENS.data()); }
  void learn(const dynamic_code& c) { set(c.litlen_len, c.dist_len); }
  bool worth(const std::uint8_t* p, std::uint32_t n, std::uint32_t d) const {
    std::uint32_t lits = 0;
    for (std::uint32_t i = 0; i < n; ++i) lits += lit[p[i]];
    return std::uint32_t{len[n]} + dist[deflate::dist_sym_of(d)] < lits;
  }
};

}  // namespace

struct chain_tables {
  std::uint32_t head[1u << MAX_HASH_BITS];   // latest position + 1 of each key hash
  std::uint16_t prev[WINDOW];                // distance to the position before in its chain
  std::uint16_t head3[1u << HASH3_BITS];     // latest position of each 3-byte hash
  std::uint16_t head4[1u << MAX_HASH_BITS];  // latest position of each 4-byte hash, beside longer-key chains
};

}  // namespace deflate_dyn

struct deflate_workspace {
  // One parse at a time uses them.
  union {
    deflate_dyn::chain_tables chains;
    deflate_dyn::bucket_tables buckets;
  };
  deflate_dyn::lz_item items[deflate_dyn::ITEM_CAP];
  deflate_dyn::split_stats block, window;
  deflate_dyn::block_stats held, joined;
  deflate_dyn::block_stats stats;
  deflate_dyn::dynamic_code code;
  deflate_dyn::dynamic_code codes[3];  // the block sink's: a held, an open and a joined block's
  deflate_dyn::huffman_scratch huff;
  deflate_dyn::field_tables fields;
  deflate_dyn::cost_guess guess;
  deflate_dyn::near_optimal_parser opt;
};

namespace deflate_dyn {
namespace {

// The block-forming half of an encode: items arrive at the back of the
// buffer, blocks leave from the front. A closed block is held back until
// the next one closes: when the two as one block cost no more bits than
// apart, the split was a false alarm and they join. Items [0, held) form
// the held block, [held, scanned) the open one, counted in ws.block; the
// window after them is looked at once complete.
struct block_sink {
  static constexpr std::uint32_t WINDOW_ITEMS = SPLIT_WINDOW;
  deflate_workspace& ws;
  bit_writer w;
  const std::uint8_t* block_src;  // first byte of the held block, or of the open one
  std::size_t count = 0;          // items in the buffer
  std::size_t scanned = 0;
  std::size_t held = 0;
  std::uint64_t held_bits = 0;        // the held block's cost, when held > 0
  dynamic_code* held_code = nullptr;  // and its code
  // Marks: the next is due when the parse reaches position at, which with
  // no tracker (or none left before the end) is past every position a
  // parse reaches. What the writer has flushed is final: a block goes out
  // whole once the next one closes, header first, and nothing is patched.
  const piece_tracker* track = nullptr;
  const std::uint8_t* dst = nullptr;
  std::uint32_t n = 0;
  std::uint32_t at = ~std::uint32_t{0};
  // src_floor: a search reaches WINDOW back, and the near-optimal parse
  // reads its whole range again, from range_begin. (A block that goes out
  // stored reads its bytes once more when it is written.)
  std::uint32_t range_begin = ~std::uint32_t{0};

  void start_marks(const piece_tracker* t, std::uint8_t* d, std::uint32_t size) {
    track = t;
    dst = d;
    n = size;
    if (track) next_mark(0);
  }
  void next_mark(std::uint32_t pos) {
    const std::uint64_t every = track->every > 0 ? track->every : 1;
    at = every < n - pos ? pos + static_cast<std::uint32_t>(every) : ~std::uint32_t{0};
  }
  [[gnu::noinline]] void reach(std::uint32_t pos) {
    const std::uint32_t window_floor = pos > WINDOW ? pos - WINDOW : 0;
    const auto done = static_cast<std::uint64_t>(w.out - dst);
    track->reached(track->ctx, {std::min(window_floor, range_begin), done, done});
    next_mark(pos);
  }

  // Bits of the block as the cheapest of the three kinds (stored as if
  // from a byte boundary); leaves its dynamic code in c.
  std::uint64_t cost(const block_stats& st, dynamic_code& c) {
    build_dynamic(st, c, ws.huff);
    const std::uint64_t dyn = 3 + c.header_bits + data_bits(st, c.litlen_len, c.dist_len);
    const std::uint64_t fixed = 3 + data_bits(st, deflate::fixed_litlen_len.data(), FIXED_DIST_LENS.data());
    return std::min(std::min(dyn, fixed), stored_bits(st.bytes, 0));
  }

  void write_held(bool final) {
    write_block(w, ws.items, held, block_src, final, ws.held, *held_code, ws.fields);
    block_src += ws.held.bytes;
    std::memmove(ws.items, ws.items + held, (count - held) * sizeof(lz_item));
    count -= held;
    scanned -= held;
    held = 0;
  }

  // Ends the open block at item end. Each block's code is built once per
  // cost counted: the held one's stays for the writer.
  void close(std::size_t end, bool final) {
    ws.block.sym.litlen[END_OF_BLOCK] = 1;
    dynamic_code* open_code = spare_code();
    const std::uint64_t open_bits = cost(ws.block.sym, *open_code);
    ws.guess.learn(*open_code);
    bool joined = false;
    if (held > 0 && end <= MAX_BLOCK_ITEMS) {
      block_stats& both = ws.joined;
      both = ws.held;
      for (unsigned i = 0; i < NUM_LITLEN; ++i) both.litlen[i] += ws.block.sym.litlen[i];
      for (unsigned i = 0; i < NUM_DIST; ++i) both.dist[i] += ws.block.sym.dist[i];
      both.bytes += ws.block.sym.bytes;
      both.litlen[END_OF_BLOCK] = 1;
      dynamic_code* const joined_code = third_code(open_code);
      const std::uint64_t joined_bits = cost(both, *joined_code);
      if (joined_bits <= held_bits + open_bits) {
        ws.held = both;
        held_bits = joined_bits;
        held_code = joined_code;
        held = end;
        joined = true;
      }
    }
    if (!joined) {
      if (held > 0) {
        end -= held;
        write_held(false);
      }
      ws.held = ws.block.sym;
      held_bits = open_bits;
      held_code = open_code;
      held = end;
    }
    clear(ws.block);
    if (final) write_held(true);
  }
  dynamic_code* spare_code() { return held_code == &ws.codes[0] ? &ws.codes[1] : &ws.codes[0]; }
  // The one of the three codes that is neither other nor the held block's.
  dynamic_code* third_code(const dynamic_code* other) {
    dynamic_code* c = ws.codes;
    while (c == other || c == held_code) ++c;
    return c;
  }

  // What the parsers ask of their sink (deflate_dyn_fast.hpp, deflate_dyn_lazy.hpp).
  bool worth(const std::uint8_t* p, std::uint32_t len, std::uint32_t dist) const {
    return ws.guess.worth(p, len, dist);
  }
  std::uint32_t* literal_counts() { return ws.window.sym.litlen; }
  std::uint32_t* dist_counts() { return ws.window.sym.dist; }

  // Takes the window of items [scanned, count), whose symbols the parser
  // counted into ws.window as it made them, covering bytes input bytes,
  // however many they are, and writes every block the splitter closes.
  // With done, the last block goes out as final; a short last window
  // joins the open block unexamined. Kept out of line: the parsers call it
  // once per window, and inlined it would crowd their loops.
  [[gnu::noinline]] void drain_counted(bool done, std::uint64_t bytes) {
    split_stats& win = ws.window;
    win.items = static_cast<std::uint32_t>(count - scanned);
    win.sym.bytes = bytes;
    if (!done || win.items >= SPLIT_WINDOW) {
      classify(win);
      if (drifted(ws.block, win)) close(scanned, false);
    }
    merge(ws.block, win);
    scanned = count;
    clear(win);
    if (done)
      close(count, true);
    else if (ws.block.items >= MAX_BLOCK_ITEMS)
      close(scanned, false);
  }
};

// Levels 1-3: bucketed greedy parses, each a step smaller and slower than
// the one before; level 4 goes over the lazy levels' chains. Level 3 looks a
// position on, over four-byte hashes, which find more of the short matches
// that a look-ahead turns into longer ones.
constexpr bucket_params BUCKET_PARAMS[4] = {
    {0, 0, 0, 0, 0, false, false},
    {15, 2, 2, 8, 0, false, false},
    {14, 4, 4, 8, 0, false, false},
    {15, 8, 8, 8, 64, true, true},
};

void parse_fast(std::span<const std::uint8_t> src, std::int32_t level, block_sink& sink) {
  bucket_tables& t = sink.ws.buckets;
  if (level == 1)
    parse_buckets<2, 5, BUCKET_PARAMS[1]>(src, t, sink);
  else if (level == 2)
    parse_buckets<4, 5, BUCKET_PARAMS[2]>(src, t, sink);
  else
    parse_buckets<4, 4, BUCKET_PARAMS[3]>(src, t, sink);
}

// ---------------------------------------------------------------------------
// Near-optimal parse (levels 10-12)

// 16 log2(x) for x >= 1, to within a sixteenth of a bit.
constexpr std::uint8_t LOG2_FRAC[32] = {0, 1,  1,  2,  3,  3,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,
                                        9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16};
std::uint32_t log2_16(std::uint64_t x) {
  const unsigned k = static_cast<unsigned>(std::bit_width(x)) - 1;
  const unsigned frac = k >= 5 ? static_cast<unsigned>((x >> (k - 5)) & 31)
                               : static_cast<unsigned>((x << (5 - k)) & 31);
  return 16 * k + LOG2_FRAC[frac];
}

// First costs, before any parse: literals from the range's byte counts
// (a match takes away bytes of every kind alike), lengths and distances
// from a rough picture of a typical parse, short and near cheaper.
void initial_costs(const std::uint8_t* p, std::size_t len, bit_costs& costs) {
  std::uint32_t freq[256] = {};
  for (std::size_t i = 0; i < len; ++i) ++freq[p[i]];
  const std::uint32_t total = log2_16(len + 256);
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint32_t c = total - log2_16(freq[i] + 1);
    costs.lit[i] = std::clamp<std::uint32_t>(c, 2 << COST_SHIFT, 14 << COST_SHIFT);
  }
  for (unsigned i = 0; i < 29; ++i) costs.len_sym[i] = (5 + i / 4) << COST_SHIFT;
  for (unsigned i = 0; i < NUM_DIST; ++i) costs.dist_sym[i] = (4 + (i > 16 ? (i - 16) / 4 : 0)) << COST_SHIFT;
}

// Parses per range. Starting from the costs of the range before, a second
// parse takes most of what there is to gain (about 0.25%, for a fifth more
// time); a third gains a hundredth of a percent for as much time again,
// which a deeper search spends better.
std::uint32_t passes_of(std::int32_t level) { return level <= 11 ? 1 : 2; }

// Costs from the symbol counts of a parse's items: each symbol at its share
// of its alphabet, in sixteenths of a bit, between the 1 and 15 bits a code
// length can be. Whole code lengths would tie many choices that the shares
// still tell apart, and a parse settles on a better fixed point under them.
// A symbol the parse did not use costs more than most that it did, so a
// later parse reaches for it only where it saves much.
void learn_costs(const lz_item* items, std::size_t count, deflate_workspace& ws, bit_costs& costs) {
  count_items(items, count, ws.stats);
  const block_stats& st = ws.stats;
  std::uint64_t litlen_total = 0, dist_total = 0;
  for (unsigned i = 0; i < NUM_LITLEN; ++i) litlen_total += st.litlen[i];
  for (unsigned i = 0; i < NUM_DIST; ++i) dist_total += st.dist[i];
  const std::uint32_t litlen_bits = log2_16(litlen_total + 1), dist_bits = log2_16(dist_total + 1);
  auto cost = [](std::uint32_t freq, std::uint32_t total_bits, std::uint32_t missing) {
    if (freq == 0) return missing << COST_SHIFT;
    const std::uint32_t own = log2_16(freq);
    return std::clamp<std::uint32_t>(total_bits > own ? total_bits - own : 0, 1 << COST_SHIFT, 15 << COST_SHIFT);
  };
  for (unsigned i = 0; i < 256; ++i) costs.lit[i] = cost(st.litlen[i], litlen_bits, 13);
  for (unsigned i = 0; i < 29; ++i) costs.len_sym[i] = cost(st.litlen[257 + i], litlen_bits, 13);
  for (unsigned i = 0; i < NUM_DIST; ++i) costs.dist_sym[i] = cost(st.dist[i], dist_bits, 9);
}

// Blocks at the near-optimal levels: the splitter's windows as at the other
// levels, with a drift allowed to end a block from OPT_MIN_BLOCK_ITEMS items
// on, and a block closed (and so offered to the join with the one before)
// at the end of each range once it holds that many. Blocks this much
// finer than the other levels' pay here: the parse fits its items to the
// costs of their own stretch of input, and the exact costs of a join then
// tell which neighbours belong together. Worst case as derived at the top,
// with OPT_MIN_BLOCK_ITEMS in place of MIN_BLOCK_ITEMS.
constexpr std::uint32_t OPT_MIN_BLOCK_ITEMS = 512;
static_assert(OPT_MIN_BLOCK_ITEMS >= SPLIT_WINDOW && OPT_MIN_BLOCK_ITEMS <= MIN_BLOCK_ITEMS);
constexpr std::uint64_t opt_worst_case(std::uint64_t n) {
  return n + 5 * (n / OPT_MIN_BLOCK_ITEMS + n / 65535 + 2) + 2;
}
static_assert(opt_worst_case(0) + 8 <= deflate_bound(0));
static_assert(opt_worst_case(1u << 20) + 8 <= deflate_bound(1u << 20));
static_assert(opt_worst_case(std::uint64_t{1} << 31) + 8 <= deflate_bound(std::uint64_t{1} << 31));
static_assert(5 * (1.0 / OPT_MIN_BLOCK_ITEMS + 1.0 / 65535) < 1.0 / 8);

bool opt_drifted(const split_stats& block, const split_stats& win) { return drifted(block, win, OPT_MIN_BLOCK_ITEMS); }

// Takes in every item of the range just parsed; the last window may be
// short, too few items to judge a drift by. With done, everything goes out
// and the last block is final.
void drain_range(block_sink& sink, bool done) {
  deflate_workspace& ws = sink.ws;
  while (sink.scanned < sink.count) {
    const std::size_t take = std::min<std::size_t>(SPLIT_WINDOW, sink.count - sink.scanned);
    split_stats& win = ws.window;
    clear(win);
    add_items(ws.items + sink.scanned, take, win);
    classify(win);
    if (take == SPLIT_WINDOW && opt_drifted(ws.block, win)) sink.close(sink.scanned, false);
    merge(ws.block, win);
    sink.scanned += take;
    if (ws.block.items >= MAX_BLOCK_ITEMS) sink.close(sink.scanned, false);
  }
  if (done)
    sink.close(sink.count, true);
  else if (ws.block.items >= OPT_MIN_BLOCK_ITEMS)
    sink.close(sink.count, false);
}

// Each range is parsed under the costs of the range before it (the first
// under a guess), then, at level 12, again under the costs of its own last
// parse.
void parse_optimal(std::span<const std::uint8_t> src, std::int32_t level, block_sink& sink) {
  deflate_workspace& ws = sink.ws;
  near_optimal_parser& opt = ws.opt;
  opt.start(src);
  bit_costs costs;
  const std::size_t n = src.size();
  for (std::size_t begin = 0; begin < n;) {
    const std::size_t end = begin + std::min(n - begin, near_optimal_parser::MAX_BLOCK);
    sink.range_begin = static_cast<std::uint32_t>(begin);
    opt.find_matches(begin, end, level, sink);
    lz_item* const out = ws.items + sink.count;
    if (begin == 0) initial_costs(src.data(), end, costs);
    std::size_t got = opt.parse(costs, out);
    // The first range starts from a guess, not from a parse: one parse more.
    const std::uint32_t passes = passes_of(level) + (begin == 0 ? 1 : 0);
    for (std::uint32_t pass = 1; pass < passes; ++pass) {
      learn_costs(out, got, ws, costs);
      got = opt.parse(costs, out);
    }
    learn_costs(out, got, ws, costs);
    sink.count += got;
    begin = end;
    drain_range(sink, begin == n);
  }
}

}  // namespace
}  // namespace deflate_dyn

namespace {

// A worker's tables start a 2 MiB unit of address space (what one page of
// page tables maps) and keep the rest of it to themselves; they touch only
// their own size. Where two workers' tables shared such a unit, as plain
// heap blocks do side by side, each worker ran 14% slower with two workers
// and 15-20% with ten (a KVM guest, 4 KiB pages), where workers whose tables
// lie apart run about as fast as one alone. The unit is kept from
// transparent huge pages, which would make its untouched part resident.
constexpr std::size_t TABLE_UNIT = std::size_t{2} << 20;
constexpr std::size_t TABLE_SPAN = (sizeof(deflate_workspace) + TABLE_UNIT - 1) / TABLE_UNIT * TABLE_UNIT;

}  // namespace

void deflate_workspace_free::operator()(deflate_workspace* w) const noexcept {
  w->~deflate_workspace();
  ::operator delete (w, std::align_val_t{TABLE_UNIT});
}

deflate_workspace_ptr make_deflate_workspace() noexcept {
  void* p = ::operator new (TABLE_SPAN, std::align_val_t{TABLE_UNIT}, std::nothrow);
  if (p == nullptr) return nullptr;
#if defined(__linux__)
  (void)::madvise(p, TABLE_SPAN, MADV_NOHUGEPAGE);
#endif
  return deflate_workspace_ptr(new (p) deflate_workspace);
}

std::uint64_t deflate_workspace_bytes(std::int32_t level) noexcept {
  std::uint64_t bytes = sizeof(deflate_workspace);
  if (deflate_dyn_level(level) >= 10) bytes += deflate_dyn::near_optimal_parser{}.table_bytes();
  return bytes;
}

std::uint64_t deflate_dyn_enc_tracked(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                      deflate_workspace& ws, const piece_tracker* track) noexcept {
  using namespace deflate_dyn;
  if (src.size() > 0x7FFFFFFF) return 0;
  level = deflate_dyn_level(level);
  block_sink sink{ws, bit_writer{dst}, src.data()};
  sink.start_marks(track, dst, static_cast<std::uint32_t>(src.size()));
  clear(ws.block);
  clear(ws.window);
  ws.guess.reset();
  if (level >= 10 && !src.empty()) {
    if (!ws.opt.allocate()) return 0;
    parse_optimal(src, level, sink);
  } else {
    // An empty slice at the near-optimal levels comes here too: any parser
    // writes the same lone end-of-block.
    if (level >= 4) {
      const lazy_params& lz = LAZY_LEVELS[std::min(level, 9) - 4];
      if (lz.ahead == 1 && lz.key == 6)
        parse_lazy<1, 6>(src, lz, sink);
      else if (lz.ahead == 1)
        parse_lazy<1, 5>(src, lz, sink);
      else
        parse_lazy<2, 5>(src, lz, sink);
    } else {
      parse_fast(src, level, sink);
    }
  }
  sink.w.align();
  return static_cast<std::uint64_t>(sink.w.out - dst);
}

}  // namespace morvek
