// Build and restore over a stream against the same over memory. A stream has
// no address and no length until it ends, so the builder reads each slice
// into a slot of its window and the restorer reads each payload into one;
// every slot is reused many times over. Whatever the source, the archive and
// the restored bytes must be the same, byte for byte: sizes at and either
// side of the slice boundaries, more and fewer slices than the window holds,
// a window of a single slot, both containers, every codec of this build, and
// damaged archives, whose outcome and partial output must match too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "container/memory_ends.hpp"
#include "container/window.hpp"
#include "engine/codec_table.hpp"
#include "morvek/bytes.hpp"
#include "support/test_util.hpp"

// Input-sized buffers come from the aligned, non-throwing array new (see
// alloc_bytes); this program's own keeps the largest size asked for, and
// refuses what no test could use, so that even a sanitizer's allocator is
// never asked for it.
namespace {
std::atomic<std::size_t> largest_aligned_new{0};
}  // namespace

void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  std::size_t seen = largest_aligned_new.load();
  while (n > seen && !largest_aligned_new.compare_exchange_weak(seen, n)) {
  }
  void* p = nullptr;
  if (n > (std::size_t{1} << 40) || posix_memalign(&p, static_cast<std::size_t>(align), n) != 0) return nullptr;
  return p;
}
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint64_t MiB = 1048576;

// A stream over bytes: no address, and every read filled from chunks of
// irregular sizes in turn, as a pipe hands them out, until it has what was
// asked or the bytes end. The chunks are mostly of a few bytes; one in six
// is of an odd size past a page, so that tens of MiB do not take millions of
// copies. Once fail_at bytes have been handed out, a read that asks for more
// fails.
class stream_source : public byte_source {
 public:
  explicit stream_source(std::span<const std::uint8_t> all, std::uint64_t fail_at = UINT64_MAX)
      : bytes_(all), fail_at_(fail_at) {}
  const std::uint8_t* data() const override { return nullptr; }
  std::uint64_t size() const override { return 0; }
  std::int64_t read(std::uint8_t* dst, std::uint64_t n) override {
    std::uint64_t got = 0;
    while (got < n && pos_ < bytes_.size()) {
      if (pos_ == fail_at_) return -1;
      constexpr std::uint64_t CHUNKS[] = {1, 2, 3, 5, 7, 4093};
      const std::uint64_t chunk =
          std::min({n - got, bytes_.size() - pos_, fail_at_ - pos_, CHUNKS[chunks_++ % std::size(CHUNKS)]});
      std::memcpy(dst + got, bytes_.data() + pos_, chunk);
      got += chunk;
      pos_ += chunk;
    }
    return static_cast<std::int64_t>(got);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t fail_at_, pos_ = 0, chunks_ = 0;
};

// Every piece appended to out, in order; no place(), so that a restore
// decodes into its own slots as it does for a file. Writes that would take
// it past room fail.
class vector_sink : public byte_sink {
 public:
  explicit vector_sink(std::uint64_t room = UINT64_MAX, std::uint64_t expected = 0) : room_(room) {
    out.reserve(expected);
  }
  bool write(std::span<const piece> pieces) override {
    for (const piece& p : pieces) {
      if (p.size() > room_ - out.size()) return false;
      out.insert(out.end(), p.begin(), p.end());
    }
    return true;
  }
  bytes out;

 private:
  std::uint64_t room_;
};

build_params params(std::int32_t nslices, std::uint64_t slice_size, std::int32_t codec, std::int32_t threads,
                    bool legacy) {
  build_params p;
  p.name = "window.bin";
  p.nslices = nslices;
  p.slice_size = slice_size;
  p.codec = codec;
  p.level = 1;
  p.threads = threads;
  p.legacy = legacy;
  return p;
}

// A container and a codec it can hold: every codec of this build that a
// MORVEK01 table may name, and for MRVK1 the store codec and the codecs only
// it holds.
struct kind {
  std::string name;
  std::int32_t codec;
  bool legacy;
};

std::vector<kind> every_kind() {
  std::vector<kind> v;
  for (const codec_row& c : codec_table())
    if (c.in_build() && c.in_morvek01) v.push_back({std::string("morvek01 ") + c.name, c.id, false});
  for (const codec_row& c : codec_table())
    if (c.in_build() && (c.id == CODEC_STORE || !c.in_morvek01))
      v.push_back({std::string("mrvk1 ") + c.name, c.id, true});
  return v;
}

// n bytes that the codecs shrink, with a stretch in them that no codec
// shrinks, so that some slices fall back to store; past 256 KiB, zeros (a
// large slice costs little to encode) and a last byte that is not.
bytes sample(std::uint64_t n, std::uint32_t seed) {
  const std::uint64_t head = std::min<std::uint64_t>(n, 256 << 10);
  bytes v = test::skewed_bytes(head, seed);
  const bytes noise = test::random_bytes(head / 4, seed + 1);
  std::copy(noise.begin(), noise.end(), v.begin() + static_cast<std::ptrdiff_t>(head / 3));
  v.resize(n, 0);
  if (n > head) v.back() = 'z';
  return v;
}

bytes memory_archive(const bytes& in, const build_params& p) {
  std::uint64_t len = 0;
  std::int32_t n = 0;
  const byte_buf img = archive(in, p, len, n);
  return img ? bytes(img.get(), img.get() + len) : bytes{};
}

struct restored {
  restore_outcome outcome;
  bytes out;
  int parsed_calls = 0;
  std::uint64_t parsed_len = 0;
};

restored restore_from(byte_source& in, restore_mode mode, std::int32_t threads, std::uint64_t expected = 0) {
  restored r;
  vector_sink sink(UINT64_MAX, expected);
  // Only an extract has a sink; a test decodes into the window's slots.
  restore_request req;
  req.mode = mode;
  req.threads = threads;
  req.on_parsed = [&](const arc_info&, std::uint64_t image_len) {
    ++r.parsed_calls;
    r.parsed_len = image_len;
  };
  r.outcome = restore_archive(in, mode == restore_mode::extract ? &sink : nullptr, req);
  r.out = std::move(sink.out);
  return r;
}

bool is_prefix(const bytes& part, std::span<const std::uint8_t> whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool same(const bytes& a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// How a restore from a stream may differ from one from memory.
enum class stream_gets { same, cut_short };

// Restores image from memory (into unarchive's buffer, and into a sink of
// its own, as for a file) and from a stream, and holds the three outcomes to
// one another. Returns the stream's restore, for the caller's own checks.
restored expect_same_restore(std::span<const std::uint8_t> image, std::span<const std::uint8_t> original,
                             restore_mode mode, std::int32_t threads, stream_gets how = stream_gets::same) {
  const unarchived ref = unarchive(image, threads, mode);
  memory_source mem(image);
  const restored addr = restore_from(mem, mode, threads, original.size());
  stream_source strm_in(image);
  restored strm = restore_from(strm_in, mode, threads, original.size());
  const restore_outcome& want = ref.outcome;
  for (const restored* r : {&addr, static_cast<const restored*>(&strm)}) {
    const char* from = r == &addr ? "memory source" : "stream";
    const restore_outcome& got = r->outcome;
    EXPECT_EQ(got.status, want.status) << from;
    EXPECT_EQ(got.failed_slice, want.failed_slice) << from;
    EXPECT_EQ(got.codec, want.codec) << from;
    const bool parsed = got.status != restore_status::not_archive;
    EXPECT_EQ(r->parsed_calls, parsed ? 1 : 0) << from;
    if (parsed) {
      // A stream's length is known once it has been read to its end.
      EXPECT_EQ(r->parsed_len, image.size()) << from;
      EXPECT_EQ(got.image_len, image.size()) << from;
      EXPECT_EQ(got.info.kind, want.info.kind) << from;
      EXPECT_EQ(got.info.nslices, want.info.nslices) << from;
      EXPECT_EQ(got.info.orig_size, want.info.orig_size) << from;
      EXPECT_STREQ(got.info.name, want.info.name) << from;
    }
    // out_len counts the slices decoded; those of an archive already known
    // to fail (a slice of a codec not built, or past its bound) are decoded
    // only to find an earlier failure, and never reach the sink.
    EXPECT_LE(r->out.size(), mode == restore_mode::extract ? got.out_len : 0u) << from;
    // MORVEK01 checks each slice before the sink has it, so whatever reached
    // the sink is the input's front; MRVK1 checks only the whole input, at
    // its end.
    if (got.info.kind != ARC_MRVK1 || got.status == restore_status::ok) {
      EXPECT_TRUE(is_prefix(r->out, original)) << from;
    }
    if (r == &strm && how == stream_gets::cut_short) continue;
    EXPECT_EQ(got.out_len, want.out_len) << from;
  }
  if (how == stream_gets::same) {
    EXPECT_TRUE(strm.out == addr.out) << "the sink of a stream's restore had other bytes";
  }
  if (want.status == restore_status::ok && mode == restore_mode::extract) {
    EXPECT_EQ(want.out_len, original.size());
    EXPECT_TRUE(ref.data && std::equal(original.begin(), original.end(), ref.data.get()));
    EXPECT_TRUE(same(addr.out, original));
    EXPECT_TRUE(same(strm.out, original));
  }
  return strm;
}

struct plan {
  const char* name;
  std::int32_t nslices;
  std::uint64_t slice_size;
  std::int32_t threads;
  std::uint32_t slots;  // the window the plan is meant to have
  std::vector<std::uint64_t> sizes;
  bool every_kind = true;
};

// Small slices give the most slots a window may have (8 per thread and 8);
// large ones few, and past about 21 MiB a single one on one thread. A window
// of large slices holds some 32 MiB, so passing it costs tens of MiB of
// input: those plans run one codec of each container, as the codecs meet the
// window no differently there than in the small plans.
const plan PLANS[] = {
    {"64-byte slices, 1 thread", 0, 64, 1, 16, {0, 1, 63, 64, 65, 16 * 64 - 1, 16 * 64, 16 * 64 + 1, 50 * 64 + 17}},
    {"64-byte slices, 3 threads", 0, 64, 3, 32, {0, 1, 40 * 64 - 1, 40 * 64, 40 * 64 + 1}},
    {"7-byte slices, 2 threads", 0, 7, 2, 24, {6, 7, 8, 700}},
    {"default plan, 2 threads", 0, 0, 2, 18, {0, 1, MiB - 1, MiB, MiB + 1}},
    {"no count asked for, 1 thread", -5, 0, 1, 16, {2 * MiB + 3}},
    {"12 MiB slices, 1 thread: two in flight", 0, 12 * MiB, 1, 2, {2 * 12 * MiB + 1}, false},
    {"24 MiB slices, 1 thread: one in flight", 0, 24 * MiB, 1, 1, {24 * MiB + 1}, false},
};

TEST(stream_build, same_archive_as_from_memory) {
  const std::vector<kind> all = every_kind();
  const std::vector<kind> one_each = {{"morvek01 lz4", CODEC_LZ4, false}, {"mrvk1 store", CODEC_STORE, true}};
  for (const plan& pl : PLANS) {
    const std::vector<kind>& kinds = pl.every_kind ? all : one_each;
    const std::uint64_t s = plan_slice_size_without_length(pl.nslices, pl.slice_size);
    ASSERT_NE(s, 0u) << pl.name << ": a stream needs a slice size the length does not enter";
    EXPECT_EQ(window_slots(pl.threads, s), pl.slots) << pl.name;
    for (std::uint64_t size : pl.sizes) {
      const std::uint32_t seed = 1000 + static_cast<std::uint32_t>(size % 1000);
      const bytes in = sample(size, seed);
      for (const kind& k : kinds) {
        SCOPED_TRACE(testing::Message() << pl.name << ", " << size << " bytes, " << k.name << ", seed " << seed);
        const build_params p = params(pl.nslices, pl.slice_size, k.codec, pl.threads, k.legacy);
        std::uint64_t want_len = 0;
        std::int32_t want_slices = 0;
        const byte_buf want_buf = archive(in, p, want_len, want_slices);
        ASSERT_NE(want_buf, nullptr);
        const std::span<const std::uint8_t> want(want_buf.get(), want_len);
        stream_source src(in);
        vector_sink body(UINT64_MAX, want_len);
        const build_outcome r = build_archive(p, src, body);
        ASSERT_EQ(r.status, build_status::ok);
        const slice_plan sp = plan_slices(size, pl.nslices, pl.slice_size, k.legacy);
        EXPECT_EQ(static_cast<std::uint64_t>(r.nslices), sp.count);
        EXPECT_EQ(r.nslices, want_slices);
        EXPECT_EQ(r.in_len, size);
        EXPECT_EQ(r.image_len, want.size());
        EXPECT_EQ(head_len_before(p, size), r.head_len);
        if (k.legacy) {
          EXPECT_EQ(head_len_before(p, std::nullopt), r.head_len);
        }
        ASSERT_EQ(body.out.size(), want_len);
        ASSERT_TRUE(same(body.out, want)) << "the stream's archive differs from the buffer's";
        expect_same_restore(want, in, restore_mode::extract, pl.threads);
      }
    }
  }
}

// Only a plan whose slice size the length does not enter can take a stream.
TEST(stream_build, plan_that_needs_the_length_is_refused) {
  const bytes in = sample(1000, 5);
  stream_source src(in);
  vector_sink body;
  const build_outcome r = build_archive(params(4, 0, CODEC_LZ4, 2, false), src, body);
  EXPECT_EQ(r.status, build_status::failed);
  EXPECT_TRUE(body.out.empty());
}

// A failed read or write ends the build with its own status, whichever
// slice it falls in.
TEST(stream_build, read_and_write_failures) {
  const bytes in = sample(20 * 64 + 5, 9);
  for (bool legacy : {false, true}) {
    for (std::int32_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << (legacy ? "mrvk1" : "morvek01") << ", " << threads << " threads");
      const build_params p = params(0, 64, CODEC_STORE, threads, legacy);
      for (std::uint64_t fail_at : {0, 1, 64, 64 * 17 + 3}) {
        stream_source src(in, fail_at);
        vector_sink body;
        EXPECT_EQ(build_archive(p, src, body).status, build_status::input_failed) << "read fails at " << fail_at;
      }
      for (std::uint64_t room : {0, 10, 64 * 17}) {
        memory_source src(in);
        vector_sink body(room);
        EXPECT_EQ(build_archive(p, src, body).status, build_status::output_failed) << "room " << room;
        stream_source strm(in);
        vector_sink strm_body(room);
        EXPECT_EQ(build_archive(p, strm, strm_body).status, build_status::output_failed) << "room " << room;
      }
    }
  }
}

// A 64-bit field of MORVEK01 table entry i.
std::uint64_t entry_field(const bytes& img, std::int32_t i, std::uint64_t field) {
  return load_le64(img.data() + load_le64(img.data() + 48) + MORVEK01_ENTRY * static_cast<std::uint64_t>(i) + field);
}

// The payloads of a MORVEK01 image laid out last to first, the table
// pointing at them: a valid archive that a stream cannot restore in order.
bytes reversed_payloads(const bytes& img) {
  arc_info info;
  if (parse_image(img, info) != parse_status::ok || info.kind != ARC_MORVEK01) return {};
  const std::uint64_t table = load_le64(img.data() + 48);
  std::uint64_t pos = table + MORVEK01_ENTRY * static_cast<std::uint64_t>(info.nslices);
  bytes out(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(pos));
  for (std::int32_t i = info.nslices - 1; i >= 0; --i) {
    const slice_record& s = info.slices[i];
    store_le64(out.data() + table + MORVEK01_ENTRY * static_cast<std::uint64_t>(i), pos);
    out.insert(out.end(), img.begin() + static_cast<std::ptrdiff_t>(s.payload_pos),
               img.begin() + static_cast<std::ptrdiff_t>(s.payload_pos + s.comp_len));
    pos += s.comp_len;
  }
  return out;
}

// A restore from a stream of an archive, intact and damaged, against the
// same from memory, in every mode. Seven slices of 40000 bytes, enough for
// a restore on three threads to start workers; slice 3 is the one damaged.
TEST(stream_restore, same_outcome_as_from_memory) {
  constexpr std::int32_t MID = 3;
  constexpr std::uint64_t S = 40000;
  const bytes in = sample(6 * S + S / 2, 21);
  const bytes nothing;
  for (const kind& k : every_kind()) {
    const bytes img = memory_archive(in, params(0, S, k.codec, 1, k.legacy));
    const bytes empty_img = memory_archive(nothing, params(0, S, k.codec, 1, k.legacy));
    ASSERT_FALSE(img.empty()) << k.name;
    arc_info info;
    ASSERT_EQ(parse_image(img, info), parse_status::ok) << k.name;
    ASSERT_EQ(info.nslices, 7) << k.name;
    const slice_record& mid = info.slices[MID];
    const std::uint64_t before_mid = MID * S;
    struct damage {
      std::string name;
      bytes image;
      const bytes* original;
      // Extract: what the outcome must be, beyond matching memory's, and
      // how much reaches the sink; unchecked where the codec decides.
      std::optional<restore_status> status;
      std::optional<std::uint64_t> sink_len;
      stream_gets how = stream_gets::same;
    };
    std::vector<damage> cases;
    cases.push_back({"intact", img, &in, restore_status::ok, in.size()});
    cases.push_back({"empty input", empty_img, &nothing, restore_status::ok, 0});
    bytes trailing = img;
    trailing.insert(trailing.end(), 100, 0xA5);
    cases.push_back({"trailing bytes", trailing, &in, restore_status::ok, in.size()});
    bytes flipped = img;
    flipped[mid.payload_pos + mid.comp_len / 2] ^= 0x40;
    if (k.legacy) {
      cases.push_back({"flipped byte in the middle payload", flipped, &in, restore_status::corrupt, std::nullopt});
    } else {
      // Slices pass their check before they reach the sink.
      cases.push_back({"flipped byte in the middle payload", flipped, &in, restore_status::corrupt, before_mid});
      bytes foreign = img;
      store_le32(foreign.data() + load_le64(img.data() + 48) + MORVEK01_ENTRY * MID + 24, CODEC_ZSTD);
      cases.push_back({"middle slice of a codec not built", foreign, &in, restore_status::other_codec, 0});
      const bytes reordered = reversed_payloads(img);
      ASSERT_FALSE(reordered.empty());
      ASSERT_NE(entry_field(reordered, 0, 0), entry_field(img, 0, 0));
      cases.push_back({"payloads in reverse order", reordered, &in, restore_status::ok, in.size()});
      const std::uint64_t table_end = load_le64(img.data() + 48) + 7 * MORVEK01_ENTRY;
      cases.push_back({"cut inside the table",
                       bytes(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(table_end - 5)), &in,
                       restore_status::not_archive, 0});
    }
    // A stream learns of the cut only when it reaches it: the slices before
    // it have reached the sink by then (MRVK1 is read whole first).
    cases.push_back({"cut inside the middle payload",
                     bytes(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(mid.payload_pos + mid.comp_len / 2)),
                     &in, restore_status::not_archive, k.legacy ? 0 : before_mid, stream_gets::cut_short});
    cases.push_back(
        {"cut inside the header", bytes(img.begin(), img.begin() + 20), &in, restore_status::not_archive, 0});
    for (const damage& d : cases) {
      for (std::int32_t threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << d.name << ", " << threads << " threads");
        const restored x = expect_same_restore(d.image, *d.original, restore_mode::extract, threads, d.how);
        if (d.status) {
          EXPECT_EQ(x.outcome.status, *d.status);
        }
        if (d.sink_len) {
          EXPECT_EQ(x.out.size(), *d.sink_len);
        }
        const restored t = expect_same_restore(d.image, *d.original, restore_mode::test, threads, d.how);
        if (d.name == "flipped byte in the middle payload" && !k.legacy) {
          EXPECT_EQ(t.outcome.status, restore_status::bad_payload);
          EXPECT_EQ(t.outcome.failed_slice, MID);
        }
        const restored l = expect_same_restore(d.image, *d.original, restore_mode::list, threads, d.how);
        const bool valid = d.status != restore_status::not_archive;
        EXPECT_EQ(l.outcome.status, valid ? restore_status::ok : restore_status::not_archive);
        if (valid) {
          EXPECT_EQ(l.outcome.image_len, d.image.size());
        }
      }
    }
  }
}

// A read that fails, in the head or among the payloads, is the outcome,
// whatever the bytes read so far were.
TEST(stream_restore, read_failure) {
  const bytes in = sample(650, 22);
  for (bool legacy : {false, true}) {
    const bytes img = memory_archive(in, params(0, 100, CODEC_LZ4, 1, legacy));
    ASSERT_FALSE(img.empty());
    for (std::uint64_t fail_at :
         {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{70}, img.size() / 2, img.size() - 1}) {
      for (restore_mode mode : {restore_mode::extract, restore_mode::test, restore_mode::list}) {
        SCOPED_TRACE(testing::Message() << (legacy ? "mrvk1" : "morvek01") << ", fails at " << fail_at << ", mode "
                                        << static_cast<int>(mode));
        stream_source src(img, fail_at);
        const restored r = restore_from(src, mode, 2);
        EXPECT_EQ(r.outcome.status, restore_status::input_failed);
        EXPECT_EQ(r.parsed_calls, 0);
        EXPECT_TRUE(is_prefix(r.out, in));
      }
    }
  }
}

// A small archive whose table claims far more than its payloads could decode
// to is refused before anything of that size is asked for: the claim is
// held against each slice's bound first.
TEST(memory_ends, claims_past_the_bounds_cost_nothing) {
  const bytes in = sample(1000, 31);
  for (std::int32_t codec : {CODEC_STORE, CODEC_LZ4}) {
    bytes img = memory_archive(in, params(0, 400, codec, 1, false));
    ASSERT_FALSE(img.empty());
    const std::uint64_t table = load_le64(img.data() + 48);
    constexpr std::uint64_t CLAIM = std::uint64_t{1} << 40;
    store_le64(img.data() + table + MORVEK01_ENTRY + 16, CLAIM);  // slice 1's raw_len
    store_le64(img.data() + 16, in.size() - 400 + CLAIM);         // orig_size, so that the table adds up
    arc_info info;
    ASSERT_EQ(parse_image(img, info), parse_status::ok);
    for (restore_mode mode : {restore_mode::extract, restore_mode::test}) {
      SCOPED_TRACE(testing::Message() << codec_name(codec) << ", mode " << static_cast<int>(mode));
      largest_aligned_new = 0;
      const unarchived u = unarchive(img, 2, mode);
      EXPECT_EQ(u.outcome.status, restore_status::corrupt);
      EXPECT_LT(largest_aligned_new.load(), std::size_t{64} << 20) << "a buffer for the claim was asked for";
    }
  }
}

// An empty buffer is an empty input or an image too short to be one,
// wherever its (absent) bytes are said to be.
TEST(memory_ends, empty_buffer_without_storage) {
  const std::span<const std::uint8_t> none;
  ASSERT_EQ(none.data(), nullptr);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "mrvk1" : "morvek01");
    std::uint64_t len = 0;
    std::int32_t n = -1;
    const byte_buf img = archive(none, params(0, 0, CODEC_STORE, 1, legacy), len, n);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(n, legacy ? 1 : 0);
  }
  EXPECT_EQ(unarchive(none, 1).outcome.status, restore_status::not_archive);
  EXPECT_EQ(unarchive(none, 1, restore_mode::list).outcome.status, restore_status::not_archive);
}

}  // namespace
}  // namespace morvek
