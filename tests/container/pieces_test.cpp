// Slices too large to hold whole are built and restored a piece at a time:
// payloads wait in a scratch, restored bytes go to their place as they come
// or wait in the scratch for their check. None of that may show in a byte:
// the archive must be the one the whole-slice builder makes in memory, and
// the restore must give back the input, or fail as the whole-slice restore
// fails, whatever the sink can take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "container/memory_ends.hpp"
#include "container/window.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint64_t MiB = 1048576;

// A scratch in memory, a growing buffer per lane; each lane is written by
// one thread at a time, as the contract says.
class memory_scratch : public byte_scratch {
 public:
  bool open(std::uint32_t lanes) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (lanes_.size() < lanes) lanes_.resize(lanes);
    ++opened_;
    return true;
  }
  bool put(std::uint32_t lane, std::uint64_t pos, piece p) override {
    bytes_t& l = at(lane);
    if (l.size() < pos + p.size()) l.resize(pos + p.size(), 0xEE);
    std::memcpy(l.data() + pos, p.data(), p.size());
    puts_ += 1;
    return true;
  }
  bool hand_on(std::uint32_t lane, std::uint64_t pos, std::uint64_t len, byte_sink& out) override {
    bytes_t& l = at(lane);
    if (pos + len > l.size()) return false;
    const piece p{l.data() + pos, static_cast<std::size_t>(len)};
    return out.write({&p, 1});
  }
  void forget(std::uint32_t lane, std::uint64_t, std::uint64_t) override { at(lane).clear(); }
  int opened() const { return opened_; }
  std::uint64_t puts() const { return puts_; }

 private:
  using bytes_t = std::vector<std::uint8_t>;
  bytes_t& at(std::uint32_t lane) {
    std::lock_guard<std::mutex> hold(lock_);
    return lanes_.at(lane);
  }
  std::mutex lock_;
  std::vector<bytes_t> lanes_;  // sized at open, before any put
  int opened_ = 0;
  std::atomic<std::uint64_t> puts_ = 0;
};

// A sink over a buffer of fixed room that has no place() for decoders:
// with puts, it takes positioned writes from any thread, as a new file
// does; without, it is written in order only, as a pipe is.
class room_sink : public byte_sink {
 public:
  room_sink(std::uint64_t room, bool puts) : bytes_(room, 0xEE), puts_(puts) {}
  bool write(std::span<const piece> pieces) override {
    for (const piece& p : pieces) {
      if (pos_ + p.size() > bytes_.size()) return false;
      std::memcpy(bytes_.data() + pos_, p.data(), p.size());
      pos_ += p.size();
    }
    end_ = std::max(end_, pos_);
    return true;
  }
  bool seek(std::uint64_t pos) override {
    pos_ = pos;
    end_ = std::max(end_, pos_);
    return true;
  }
  bool put_at(std::uint64_t pos, piece p) override {
    if (!puts_ || pos + p.size() > bytes_.size()) return false;
    std::memcpy(bytes_.data() + pos, p.data(), p.size());
    return true;
  }
  bool can_put_at() const override { return puts_; }
  bytes taken() const { return bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(end_)); }

 private:
  bytes bytes_;
  bool puts_;
  std::uint64_t pos_ = 0, end_ = 0;
};

// Three slices of 5 MiB, then 4.5 MiB: text, then bytes that do not shrink
// (stored in place of their payload), then zero runs and text.
const bytes& input() {
  static const bytes in = test::cat({test::text_bytes(5 * MiB), test::random_bytes(5 * MiB, 7),
                                     test::run_mix(5 * MiB, 3), test::text_bytes(MiB / 2 * 9)});
  return in;
}

struct build_case {
  const char* name;
  std::int32_t codec, level;
  bool legacy, dynamic;
};

const build_case CASES[] = {
    {"lz4", CODEC_LZ4, 0, false, false},           {"snappy", CODEC_SNAPPY, 0, false, false},
    {"deflate1", CODEC_DEFLATE, 1, false, false},  {"dynamic2", CODEC_DEFLATE, 2, false, true},
    {"store", CODEC_STORE, 0, false, false},       {"legacy_rle", CODEC_RLE, 0, true, false},
    {"legacy_store", CODEC_STORE, 0, true, false},
};

build_params params_of(const build_case& c) {
  build_params p;
  p.name = "pieces";
  p.slice_size = 5 * MiB;
  p.codec = c.codec;
  p.level = c.level;
  p.threads = 3;
  p.legacy = c.legacy;
  p.dynamic = c.dynamic;
  return p;
}

// The archive built in pieces, through a scratch.
bytes build_in_pieces(const build_params& p, memory_scratch& scratch) {
  memory_source in(input());
  std::vector<std::uint8_t> room(input().size() * 2 + MiB);
  memory_sink out(room.data(), room.size());
  const build_outcome r = build_archive(p, in, out, {.spool = nullptr, .scratch = &scratch, .on_progress = {}});
  EXPECT_EQ(r.status, build_status::ok);
  room.resize(r.image_len);
  return room;
}

TEST(Pieces, archive_is_the_whole_slice_builders) {
  static_assert(5 * MiB > WHOLE_SLICE_MOST);
  for (const build_case& c : CASES) {
    SCOPED_TRACE(c.name);
    const build_params p = params_of(c);
    std::uint64_t len = 0;
    std::int32_t n = 0;
    const byte_buf whole = archive(input(), p, len, n);
    ASSERT_TRUE(whole);
    memory_scratch scratch;
    const bytes made = build_in_pieces(p, scratch);
    EXPECT_EQ(scratch.opened(), 1);
    if (c.codec != CODEC_STORE) {
      EXPECT_GT(scratch.puts(), 0u) << "no payload went through the scratch";
    }
    ASSERT_EQ(made.size(), len);
    EXPECT_TRUE(std::memcmp(made.data(), whole.get(), len) == 0);
  }
}

struct restore_way {
  const char* name;
  restore_mode mode;
  bool puts;  // the sink takes positioned writes
  std::optional<byte_range> range;
};

TEST(Pieces, restore_gives_back_the_input_whatever_the_sink_takes) {
  const restore_way ways[] = {
      {"to its place", restore_mode::extract, true, std::nullopt},
      {"in order", restore_mode::extract, false, std::nullopt},
      {"a range across slices", restore_mode::extract, true, byte_range{3 * MiB + 5, 9 * MiB}},
      {"a range in order", restore_mode::extract, false, byte_range{11 * MiB, std::nullopt}},
      {"test", restore_mode::test, false, std::nullopt},
  };
  for (const build_case& c : CASES) {
    std::uint64_t len = 0;
    std::int32_t n = 0;
    const byte_buf image = archive(input(), params_of(c), len, n);
    ASSERT_TRUE(image);
    for (const restore_way& w : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      memory_source in({image.get(), len});
      room_sink out(input().size(), w.puts);
      memory_scratch scratch;
      restore_request req;
      req.mode = w.mode;
      req.threads = 3;
      req.range = w.range;
      req.scratch = &scratch;
      const restore_outcome r = restore_archive(in, w.mode == restore_mode::extract ? &out : nullptr, req);
      EXPECT_EQ(r.status, restore_status::ok);
      if (w.mode != restore_mode::extract || r.status != restore_status::ok) continue;
      const std::uint64_t from = w.range ? w.range->pos : 0;
      const std::uint64_t to = w.range && w.range->len ? from + *w.range->len : input().size();
      EXPECT_EQ(r.out_len, to - from);
      EXPECT_TRUE(out.taken() == bytes(input().begin() + static_cast<std::ptrdiff_t>(from),
                                       input().begin() + static_cast<std::ptrdiff_t>(to)));
    }
  }
}

// A damaged payload of a slice restored in pieces fails the restore as it
// fails the whole-slice one; what reaches an in-order sink stops before the
// slice.
TEST(Pieces, damage_in_a_large_slice_is_the_same_verdict) {
  for (const build_case& c : CASES) {
    if (c.codec == CODEC_STORE && c.legacy) continue;  // nothing in MRVK1 checks a stored slice but the whole CRC32
    SCOPED_TRACE(c.name);
    std::uint64_t len = 0;
    std::int32_t n = 0;
    const byte_buf image = archive(input(), params_of(c), len, n);
    ASSERT_TRUE(image);
    bytes bad(image.get(), image.get() + len);
    bad[len - 1000] ^= 0x40;  // inside the last slice's payload
    for (const bool puts : {true, false}) {
      // The same restore with every slice held whole.
      memory_source again(bad);
      room_sink held(input().size(), puts);
      restore_request whole_req;
      whole_req.threads = 3;
      const restore_outcome whole = restore_archive(again, &held, whole_req);
      memory_source in(bad);
      room_sink out(input().size(), puts);
      memory_scratch scratch;
      restore_request req;
      req.threads = 3;
      req.scratch = &scratch;
      const restore_outcome r = restore_archive(in, &out, req);
      EXPECT_EQ(r.status, whole.status) << "puts " << puts;
      EXPECT_NE(r.status, restore_status::ok);
      if (!puts) {
        EXPECT_TRUE(out.taken() == held.taken()) << "an in-order sink got other bytes";
      }
    }
  }
}

}  // namespace
}  // namespace morvek
