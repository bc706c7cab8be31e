// The DEFLATE units under a tracker: the bytes and the verdict are the
// untracked ones, the marks keep their promises, and they come often enough.
//
// A poisoning tracker checks the promises where they matter: at each mark
// it copies the newly final bytes dst[last dst_done, dst_done) into a
// shadow, then overwrites what the codec said it no longer needs (decoder:
// below dst_floor; encoder: below dst_done) with garbage. The codec must
// still succeed, and the shadow with the tail after the last mark must be
// the untracked output: a byte written again below dst_done, or read below
// dst_floor, shows there. Every field must be monotone.
//
// Liveness: a decoder's marks lie at least every and at most every + 258
// output bytes apart (258: the longest match, past which one symbol can
// run). An encoder's input position is not in the mark, so its marks are
// counted: at most one per every input bytes, and at least one per every +
// 258 (a longest match) less one.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "support/data.hpp"
#include "support/sanitizers.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint64_t DEC_SLACK = 258;
constexpr std::uint64_t ENC_SLACK = 258;
constexpr std::uint64_t WINDOW = 32768;
constexpr std::uint64_t EVERY[] = {1, 7, 4096, 65536, 1 << 20};

// The near-optimal parse runs single-threaded, where the thread sanitizer
// has nothing to find, yet it slows that parse some fiftyfold: those cases
// are for the plain and address-sanitized builds.
using test::THREAD_SANITIZED;

struct poisoner {
  poisoner(std::uint8_t* d, std::size_t room, bool enc) : dst(d), encoder(enc), shadow(room) {}
  std::uint8_t* dst;
  bool encoder;
  bytes shadow;
  std::vector<progress_mark> marks;
  std::uint64_t poisoned = 0;  // dst below it holds garbage
  std::string fault;

  static void on_mark(void* ctx, const progress_mark& m) { static_cast<poisoner*>(ctx)->take(m); }

  void take(const progress_mark& m) {
    const progress_mark last = marks.empty() ? progress_mark{0, 0, 0} : marks.back();
    if (m.src_floor < last.src_floor || m.dst_done < last.dst_done || m.dst_floor < last.dst_floor)
      fault = "a mark goes back at mark " + std::to_string(marks.size());
    if (m.dst_floor > m.dst_done || (encoder && m.dst_floor != m.dst_done))
      fault = "dst_floor out of place at mark " + std::to_string(marks.size());
    if (m.dst_done > shadow.size()) {
      fault = "dst_done past the room";
      return;
    }
    marks.push_back(m);
    std::copy(dst + last.dst_done, dst + m.dst_done, shadow.begin() + static_cast<std::ptrdiff_t>(last.dst_done));
    const std::uint64_t unread = encoder ? m.dst_done : m.dst_floor;
    for (; poisoned < unread; ++poisoned) dst[poisoned] = static_cast<std::uint8_t>(0xA5 ^ (poisoned * 131));
  }

  // The shadow up to the last mark, then what dst holds after it, over len bytes.
  bytes assembled(std::uint64_t len) const {
    const std::uint64_t done = marks.empty() ? 0 : marks.back().dst_done;
    bytes r(shadow.begin(), shadow.begin() + static_cast<std::ptrdiff_t>(std::min(done, len)));
    if (len > done) r.insert(r.end(), dst + done, dst + len);
    return r;
  }
};

// ---------------------------------------------------------------------------
// Inputs

// Random bytes, then the first 300 of them again exactly a window back, then text.
bytes window_back() {
  const bytes r = test::random_bytes(WINDOW, 11);
  return test::cat({r, bytes(r.begin(), r.begin() + 300), test::text_bytes(100000)});
}

// Text, a zero run across several marks of every size below 1 MiB, random
// bytes (stored blocks), text again: blocks of every kind.
bytes mixed() {
  return test::cat(
      {test::text_bytes(150000), bytes(1200000, 0), test::random_bytes(150000, 12), test::skewed_bytes(200000, 13)});
}

struct input {
  const char* name;
  bytes (*make)();
};
const input INPUTS[] = {
    {"text", [] { return test::text_bytes(300000); }},
    {"random", [] { return test::random_bytes(200000, 10); }},
    {"zeros 2.1M", [] { return bytes(2200000, 0); }},
    {"window back", window_back},
    {"mixed 1.7M", mixed},
};

const bytes& input_of(std::size_t i) {
  static std::vector<bytes> made(std::size(INPUTS));
  if (made[i].empty()) made[i] = INPUTS[i].make();
  return made[i];
}

// ---------------------------------------------------------------------------
// Encoders

using encode_fn = std::function<std::uint64_t(std::span<const std::uint8_t>, std::uint8_t*, const piece_tracker*)>;

struct encoder_case {
  const char* name;
  encode_fn encode;
};

encode_fn fixed_at(std::int32_t level) {
  return [level](std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* t) {
    return deflate_enc_tracked(src, dst, level, t);
  };
}
encode_fn dynamic_at(std::int32_t level) {
  return [level](std::span<const std::uint8_t> src, std::uint8_t* dst, const piece_tracker* t) -> std::uint64_t {
    static deflate_workspace_ptr ws = make_deflate_workspace();
    return ws ? deflate_dyn_enc_tracked(src, dst, level, *ws, t) : 0;
  };
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

// Encoders and decoders each over every input and every spacing.
class encoder_marks : public ::testing::TestWithParam<encoder_case> {};

TEST_P(encoder_marks, same_bytes_final_marks_and_live) {
  const encoder_case& c = GetParam();
  if (THREAD_SANITIZED && (std::string(c.name) == "dyn10" || std::string(c.name) == "dyn12"))
    GTEST_SKIP() << "single-threaded near-optimal parse";
  for (std::size_t i = 0; i < std::size(INPUTS); ++i) {
    const bytes& src = input_of(i);
    bytes plain(deflate_bound(src.size()));
    const std::uint64_t plain_len = c.encode(src, plain.data(), nullptr);
    ASSERT_GT(plain_len, 0u) << INPUTS[i].name;
    plain.resize(plain_len);
    for (const std::uint64_t every : EVERY) {
      SCOPED_TRACE(std::string(INPUTS[i].name) + ", every " + std::to_string(every));
      bytes dst(deflate_bound(src.size()));
      poisoner p(dst.data(), dst.size(), true);
      const piece_tracker track{poisoner::on_mark, &p, every};
      const std::uint64_t len = c.encode(src, dst.data(), &track);
      EXPECT_EQ(p.fault, "");
      ASSERT_EQ(len, plain_len);
      EXPECT_TRUE(p.assembled(len) == plain);

      const std::uint64_t n = src.size();
      EXPECT_LE(p.marks.size(), n / every);
      EXPECT_GE(p.marks.size() + 1, n / (every + ENC_SLACK));
      if (2 * every <= n) {
        EXPECT_GE(p.marks.size(), 1u);
      }
      if (!p.marks.empty()) {
        EXPECT_LE(p.marks.back().src_floor, n);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(deflate, encoder_marks,
                         ::testing::Values(encoder_case{"fixed1", fixed_at(1)}, encoder_case{"fixed6", fixed_at(6)},
                                           encoder_case{"fixed9", fixed_at(9)}, encoder_case{"dyn1", dynamic_at(1)},
                                           encoder_case{"dyn3", dynamic_at(3)}, encoder_case{"dyn6", dynamic_at(6)},
                                           encoder_case{"dyn10", dynamic_at(10)},
                                           encoder_case{"dyn12", dynamic_at(12)}),
                         case_name<encoder_case>);

// The dynamic encoder hands its output on at block ends while the parse goes
// on: on a slice of many blocks (ranges of the near-optimal parse), what is
// final at the marks grows in steps, and well before the end.
TEST(deflate_tracker, dynamic_output_final_at_block_ends) {
  const bytes& src = input_of(4);
  for (const std::int32_t level : {1, 6, 10, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    bytes dst(deflate_bound(src.size()));
    poisoner p(dst.data(), dst.size(), true);
    const piece_tracker track{poisoner::on_mark, &p, 4096};
    const std::uint64_t len = dynamic_at(level)(src, dst.data(), &track);
    ASSERT_GT(len, 0u);
    std::vector<std::uint64_t> steps;
    for (const progress_mark& m : p.marks)
      if (steps.empty() || m.dst_done != steps.back()) steps.push_back(m.dst_done);
    EXPECT_GE(steps.size(), 3u);
    ASSERT_FALSE(p.marks.empty());
    EXPECT_GE(p.marks.back().dst_done, len / 2);
  }
}

// ---------------------------------------------------------------------------
// Decoder

bytes zlib_raw(const bytes& in, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes libdeflate_raw(const bytes& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

bytes ours(const encode_fn& encode, const bytes& in) {
  bytes out(deflate_bound(in.size()));
  out.resize(encode(in, out.data(), nullptr));
  return out;
}

struct stream_case {
  const char* name;
  std::function<bytes(const bytes&)> make;
};

class decoder_marks : public ::testing::TestWithParam<stream_case> {};

TEST_P(decoder_marks, same_bytes_final_marks_unread_floor_and_live) {
  const stream_case& c = GetParam();
  for (std::size_t i = 0; i < std::size(INPUTS); ++i) {
    const bytes& raw = input_of(i);
    const bytes stream = c.make(raw);
    bytes plain(raw.size());
    const bool plain_ok = deflate_stream(stream, plain);
    if (plain_ok) {
      EXPECT_TRUE(plain == raw) << INPUTS[i].name;
    }
    for (const std::uint64_t every : EVERY) {
      SCOPED_TRACE(std::string(INPUTS[i].name) + ", every " + std::to_string(every));
      bytes out(raw.size());
      poisoner p(out.data(), out.size(), false);
      const piece_tracker track{poisoner::on_mark, &p, every};
      ASSERT_EQ(deflate_stream_tracked(stream, out, &track), plain_ok);
      if (!plain_ok) continue;
      EXPECT_EQ(p.fault, "");
      EXPECT_TRUE(p.assembled(raw.size()) == raw);

      if (2 * every <= raw.size()) {
        EXPECT_GE(p.marks.size(), 1u);
      }
      std::uint64_t done = 0, consumed = 0;
      for (std::size_t k = 0; k < p.marks.size(); ++k) {
        const progress_mark& m = p.marks[k];
        const bool ok = m.dst_done - done >= every && m.dst_done - done <= every + DEC_SLACK &&
                        m.dst_done < raw.size() && m.dst_floor == (m.dst_done > WINDOW ? m.dst_done - WINDOW : 0) &&
                        m.src_floor <= stream.size() && m.src_floor >= consumed;
        if (!ok) {
          ADD_FAILURE() << "mark " << k << ": {" << m.src_floor << ", " << m.dst_done << ", " << m.dst_floor
                        << "} after dst_done " << done;
          break;
        }
        done = m.dst_done;
        consumed = m.src_floor;
      }
      EXPECT_LE(raw.size() - done, every + DEC_SLACK);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    deflate, decoder_marks,
    ::testing::Values(stream_case{"libdeflate1", [](const bytes& b) { return libdeflate_raw(b, 1); }},
                      stream_case{"libdeflate6", [](const bytes& b) { return libdeflate_raw(b, 6); }},
                      stream_case{"libdeflate12", [](const bytes& b) { return libdeflate_raw(b, 12); }},
                      stream_case{"zlib6", [](const bytes& b) { return zlib_raw(b, 6); }},
                      // Stored blocks only: marks inside them.
                      stream_case{"zlib0", [](const bytes& b) { return zlib_raw(b, 0); }},
                      stream_case{"fixed1", [](const bytes& b) { return ours(fixed_at(1), b); }},
                      stream_case{"dyn6", [](const bytes& b) { return ours(dynamic_at(6), b); }},
                      stream_case{"dyn12", [](const bytes& b) { return ours(dynamic_at(12), b); }}),
    case_name<stream_case>);

}  // namespace
}  // namespace morvek
