// What a codec tells a piece_tracker, checked the same way for every encoder
// and decoder of the codec table (DEFLATE's fixed encoder at levels 1 and 9,
// its dynamic one at 1, 6 and 10), at marks every 1 to 2^20 bytes:
//   - with a tracker the bytes written and the verdict are those without;
//   - a tracker that, at each mark, keeps dst below dst_done aside and then
//     spoils what the caller may discard (a decoder's dst below dst_floor, an
//     encoder's below dst_done) still gets the right bytes: what lies below
//     dst_done is final and a decoder never reads below dst_floor;
//   - for the codecs of LIVE, marks come often enough and never late.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codecs.hpp"
#include "engine/codec_table.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"
#include "support/sanitizers.hpp"

#ifdef MORVEK_HAVE_REF_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif
#ifdef MORVEK_HAVE_REF_SNAPPY
#include <snappy.h>
#endif

namespace morvek {
namespace {

using test::bytes;

// The codecs whose marks are held to their pace. A codec joins when its
// units mark; the rest are held only to the first two checks, which a codec
// that never marks keeps trivially.
//   src_window: an encoder's src_floor trails its input position by this;
//   dst_window: a decoder's dst_floor trails dst_done by at most this;
//   out_factor: an encoder's output between marks is at most this many times
//               every + SLACK: what the input between them encodes to (the
//               run-length codec's densest tokens give 8 bytes for 5), plus
//               the rest of a literal that was pending at the first.
struct live_codec {
  std::int32_t id;
  std::uint64_t src_window, dst_window, out_factor;
};
constexpr live_codec LIVE[] = {
    {CODEC_LZ4, 65535, 65535, 2},
    {CODEC_SNAPPY, 65535, ~std::uint64_t{0}, 2},
    {CODEC_RLE, 0, 0, 3},
};
// How late a mark may come past every: a sequence or element that is not
// cut (up to 64 bytes past a due mark), a scan's first probes one byte apart
// (65), a header, and an encoder's probe step, which for inputs of the size
// here stays below 100.
constexpr std::uint64_t SLACK = 256;

const live_codec* live(std::int32_t id) {
  for (const live_codec& c : LIVE)
    if (c.id == id) return &c;
  return nullptr;
}

// The near-optimal parse runs single-threaded, where the thread sanitizer
// has nothing to find, yet it slows that parse some fiftyfold: those cases
// are for the plain and address-sanitized builds.
using test::THREAD_SANITIZED;

struct variant {
  const codec_row* row;
  std::int32_t level;
  bool dynamic;  // DEFLATE's dynamic-Huffman encoder
};
void PrintTo(const variant& v, std::ostream* os) {
  *os << v.row->option << (v.dynamic ? " dynamic" : "") << ", level " << v.level;
}

std::vector<variant> variants() {
  std::vector<variant> v;
  for (const codec_row& r : codec_table()) {
    if (!r.in_build()) continue;
    if (r.id == CODEC_DEFLATE) {
      for (const std::int32_t level : {1, 9}) v.push_back({&r, level, false});
      for (const std::int32_t level : {1, 6, 10}) v.push_back({&r, level, true});
    } else {
      v.push_back({&r, 0, false});
    }
  }
  return v;
}

struct input_case {
  const char* name;
  bytes data;
};

// Inputs that put marks inside every kind of step: literal runs, long
// matches, long runs, matches reaching as far back as a window allows.
std::vector<input_case> inputs() {
  const bytes noise = test::random_bytes(70000, 7);
  const bytes lz_window(noise.begin(), noise.begin() + 65535);
  const bytes deflate_window(noise.begin(), noise.begin() + 32768);
  const bytes period(noise.begin(), noise.begin() + 4096);
  bytes periodic;
  while (periodic.size() < 200000) periodic.insert(periodic.end(), period.begin(), period.end());
  return {
      {"text", test::text_bytes(150000)},
      {"skewed", test::skewed_bytes(150000, 3)},
      {"incompressible", test::random_bytes(150000, 5)},
      {"zero runs", test::cat({bytes(150000, 0), test::random_bytes(1000, 9), bytes(200000, 0), {1, 2, 3}})},
      {"match a full LZ window back", test::cat({lz_window, lz_window, test::str("tail bytes")})},
      {"match a full DEFLATE window back", test::cat({deflate_window, deflate_window, deflate_window})},
      {"one long match", periodic},
      {"short", test::str("a short input of a few words, a few words")},
  };
}

constexpr std::uint64_t EVERY[] = {1, 7, 4096, 65536, 1 << 20};

// Records every mark.
struct recorder {
  std::vector<progress_mark> marks;
  static void on(void* ctx, const progress_mark& m) { static_cast<recorder*>(ctx)->marks.push_back(m); }
};

// Keeps dst below each mark's dst_done in shadow, then spoils dst below
// spoil_to: each byte turned into its complement, so that it differs.
struct spoiler {
  std::uint8_t* dst;
  std::uint64_t cap;
  bool encoder;
  bytes shadow;
  progress_mark last{0, 0, 0};
  std::uint64_t spoiled = 0;

  static void on(void* ctx, const progress_mark& m) {
    auto& s = *static_cast<spoiler*>(ctx);
    EXPECT_GE(m.src_floor, s.last.src_floor) << "src_floor went back";
    EXPECT_GE(m.dst_done, s.last.dst_done) << "dst_done went back";
    EXPECT_GE(m.dst_floor, s.last.dst_floor) << "dst_floor went back";
    EXPECT_LE(m.dst_floor, m.dst_done);
    if (s.encoder) {
      EXPECT_EQ(m.dst_floor, m.dst_done);
    }
    if (m.dst_done < s.last.dst_done || m.dst_done > s.cap || m.dst_floor > m.dst_done) return;
    s.shadow.insert(s.shadow.end(), s.dst + s.last.dst_done, s.dst + m.dst_done);
    const std::uint64_t to = s.encoder ? m.dst_done : m.dst_floor;
    for (; s.spoiled < to; ++s.spoiled) s.dst[s.spoiled] = static_cast<std::uint8_t>(~s.dst[s.spoiled]);
    s.last = m;
  }
  // What the caller would have: the bytes handed on, then dst's own.
  bytes whole(std::uint64_t len) const {
    bytes r = shadow;
    if (len > last.dst_done) r.insert(r.end(), dst + last.dst_done, dst + len);
    return r;
  }
};

class Tracker : public ::testing::TestWithParam<variant> {
 protected:
  std::uint64_t encode(std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* t) {
    const variant& v = GetParam();
    if (v.dynamic) return v.row->dynamic_encode(src, dst, v.level, *ws_, t);
    return v.row->encode(src, dst, v.level, t);
  }
  deflate_workspace_ptr ws_ = make_deflate_workspace();
};

// Pace: gaps between marks' progress within every and every + SLACK, and
// the end not farther than that past the last mark.
void expect_decoder_pace(const std::vector<progress_mark>& marks, std::uint64_t out_len, std::uint64_t every,
                         const live_codec& c) {
  std::uint64_t prev = 0;
  for (const progress_mark& m : marks) {
    EXPECT_LT(m.dst_done, out_len) << "a mark at the end";
    EXPECT_GE(m.dst_done - prev, every) << "a mark before its time, at " << m.dst_done;
    EXPECT_LE(m.dst_done - prev, every + SLACK) << "a late mark, at " << m.dst_done;
    EXPECT_GE(m.dst_floor + c.dst_window, m.dst_done) << "dst_floor lags, at " << m.dst_done;
    prev = m.dst_done;
  }
  EXPECT_LE(out_len - prev, every + SLACK) << "no mark near the end";
}

// An encoder's input position shows as src_floor + src_window once src_floor
// has left 0.
void expect_encoder_pace(const std::vector<progress_mark>& marks, std::uint64_t n, std::uint64_t out_len,
                         std::uint64_t every, const live_codec& c) {
  progress_mark prev{0, 0, 0};
  const std::uint64_t out_gap = c.out_factor * (every + SLACK);
  for (const progress_mark& m : marks) {
    EXPECT_LT(m.dst_done, out_len) << "a mark at the end";
    if (m.src_floor != 0) {
      EXPECT_LE(m.src_floor + c.src_window, n);
    }
    if (prev.src_floor != 0) {
      EXPECT_LE(m.src_floor - prev.src_floor, every + SLACK) << "late, at " << m.src_floor;
    }
    EXPECT_LE(m.dst_done - prev.dst_done, out_gap) << "late, at output " << m.dst_done;
    prev = m;
  }
  EXPECT_LE(n, prev.src_floor + c.src_window + every + SLACK) << "no mark near the end of the input";
  EXPECT_LE(out_len - prev.dst_done, out_gap) << "no mark near the end of the output";
}

void check_decoder(const codec_row& row, const bytes& payload, const bytes& raw) {
  const live_codec* c = live(row.id);
  for (const std::uint64_t every : EVERY) {
    SCOPED_TRACE(testing::Message() << "decoding, every " << every);
    recorder rec;
    const piece_tracker plain{recorder::on, &rec, every};
    bytes out(raw.size());
    ASSERT_TRUE(row.decode(payload, out, &plain));
    ASSERT_TRUE(out == raw);

    bytes spoilt(raw.size());
    spoiler sp{spoilt.data(), spoilt.size(), false, {}};
    const piece_tracker spoiling{spoiler::on, &sp, every};
    ASSERT_TRUE(row.decode(payload, spoilt, &spoiling));
    EXPECT_TRUE(sp.whole(raw.size()) == raw) << "a byte below dst_floor was read or one below dst_done rewritten";

    if (c == nullptr) continue;
    expect_decoder_pace(rec.marks, raw.size(), every, *c);
    if (every + SLACK < raw.size()) {
      EXPECT_FALSE(rec.marks.empty());
    }
  }
}

// A decoder refuses with a tracker what it refuses without: a payload cut
// short, a raw length one byte off.
void check_decoder_refusals(const codec_row& row, const bytes& payload, std::uint64_t raw_len) {
  recorder rec;
  const piece_tracker t{recorder::on, &rec, 7};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{payload.size() / 2, raw_len},
                                                                {payload.size(), raw_len + 1}};
  if (raw_len != 0) cases.push_back({payload.size(), raw_len - 1});
  for (const auto& [in_len, out_len] : cases) {
    bytes a(out_len), b(out_len);
    const std::span<const std::uint8_t> in(payload.data(), in_len);
    EXPECT_EQ(row.decode(in, a, nullptr), row.decode(in, b, &t)) << in_len << " payload bytes into " << out_len;
  }
}

TEST_P(Tracker, marks_change_nothing_and_keep_their_promises) {
  const variant& v = GetParam();
  if (THREAD_SANITIZED && v.dynamic && v.level >= 10) GTEST_SKIP() << "single-threaded near-optimal parse";
  const live_codec* c = live(v.row->id);
  ASSERT_TRUE(ws_);
  for (const input_case& input : inputs()) {
    SCOPED_TRACE(input.name);
    const bytes& x = input.data;
    const std::uint64_t cap = v.row->bound(x.size());
    bytes want(cap);
    want.resize(encode(x, want.data(), nullptr));
    ASSERT_NE(want.size(), 0u);

    for (const std::uint64_t every : EVERY) {
      SCOPED_TRACE(testing::Message() << "encoding, every " << every);
      recorder rec;
      const piece_tracker plain{recorder::on, &rec, every};
      bytes got(cap);
      got.resize(encode(x, got.data(), &plain));
      ASSERT_TRUE(got == want) << "the payload changed";

      bytes spoilt(cap);
      spoiler sp{spoilt.data(), cap, true, {}};
      const piece_tracker spoiling{spoiler::on, &sp, every};
      const std::uint64_t len = encode(x, spoilt.data(), &spoiling);
      ASSERT_EQ(len, want.size());
      EXPECT_TRUE(sp.whole(len) == want) << "a byte below dst_done was written again";

      // A caller that only sums what went by may be told late, but told true.
      bytes summed(cap);
      spoiler late{summed.data(), cap, true, {}};
      const piece_tracker summing{spoiler::on, &late, every, false};
      ASSERT_EQ(encode(x, summed.data(), &summing), want.size());
      EXPECT_TRUE(late.whole(want.size()) == want) << "without pieces, a byte below dst_done was written again";

      if (c == nullptr) continue;
      expect_encoder_pace(rec.marks, x.size(), want.size(), every, *c);
      if (every + SLACK < x.size()) {
        EXPECT_FALSE(rec.marks.empty());
      }
    }
    check_decoder(*v.row, want, x);
    check_decoder_refusals(*v.row, want, x.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Tracker, ::testing::ValuesIn(variants()),
                         [](const testing::TestParamInfo<variant>& p) {
                           std::string name = p.param.row->option;
                           if (p.param.dynamic) name += "_dynamic";
                           if (p.param.row->id == CODEC_DEFLATE) name += "_level_" + std::to_string(p.param.level);
                           return name;
                         });

// The decoders on payloads of the reference libraries, whose parses differ
// from ours: other sequence lengths, other matches.
#if defined(MORVEK_HAVE_REF_LZ4) || defined(MORVEK_HAVE_REF_SNAPPY)
TEST(TrackerReference, decoders_on_reference_payloads) {
  for (const input_case& input : inputs()) {
    SCOPED_TRACE(input.name);
    const bytes& x = input.data;
    const char* const raw = reinterpret_cast<const char*>(x.data());
#ifdef MORVEK_HAVE_REF_LZ4
    const int len = static_cast<int>(x.size());
    for (const int hc_level : {0, 12}) {
      SCOPED_TRACE(testing::Message() << "liblz4, HC level " << hc_level);
      bytes p(static_cast<std::size_t>(LZ4_compressBound(len)));
      char* const out = reinterpret_cast<char*>(p.data());
      const int cap = static_cast<int>(p.size());
      const int n = hc_level == 0 ? LZ4_compress_default(raw, out, len, cap)
                                  : LZ4_compress_HC(raw, out, len, cap, hc_level);
      ASSERT_GT(n, 0);
      p.resize(static_cast<std::size_t>(n));
      check_decoder(*find_codec(CODEC_LZ4), p, x);
    }
#endif
#ifdef MORVEK_HAVE_REF_SNAPPY
    {
      SCOPED_TRACE("libsnappy");
      bytes p(snappy::MaxCompressedLength(x.size()));
      std::size_t n = 0;
      snappy::RawCompress(raw, x.size(), reinterpret_cast<char*>(p.data()), &n);
      p.resize(n);
      check_decoder(*find_codec(CODEC_SNAPPY), p, x);
    }
#endif
  }
}
#endif

}  // namespace
}  // namespace morvek
