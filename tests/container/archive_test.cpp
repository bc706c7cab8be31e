// The archive builder: the slice plan, MORVEK01 and MRVK1 images compared
// byte for byte with images laid out here by hand, head and body from
// build_archive against archive()'s image, and round trips through unarchive
// over sizes either side of the slice boundaries, every kind of plan, and one
// thread or many.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "container/memory_ends.hpp"
#include "engine/codec_table.hpp"
#include "morvek/bytes.hpp"
#include "morvek/codec_ids.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint64_t MiB = 1048576;

using test::ref_crc32;
using test::ref_crc32c;

// size bytes of v, little-endian; past 8 bytes, zeros.
void put(bytes& b, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}
void put(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
bytes from_text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The MORVEK01 image of in cut into slices of s bytes, every slice stored.
bytes expected_morvek01(const bytes& in, const std::string& name, std::uint64_t s, std::uint32_t codec,
                        std::uint32_t level) {
  const std::uint64_t n = (in.size() + s - 1) / s;
  bytes img;
  put(img, "MORVEK01");
  put(img, 1, 4);
  put(img, 64, 4);
  put(img, in.size(), 8);
  put(img, n, 8);
  put(img, s, 8);
  put(img, codec, 4);
  put(img, 0, 4);
  put(img, 64 + name.size(), 8);
  put(img, name.size(), 8);
  put(img, name);
  std::uint64_t payload_off = 64 + name.size() + 48 * n;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t raw = std::min<std::uint64_t>(s, in.size() - i * s);
    const std::uint32_t crc = ref_crc32c(in.data() + i * s, raw);
    put(img, payload_off, 8);
    put(img, raw, 8);  // comp_len
    put(img, raw, 8);  // raw_len
    put(img, CODEC_STORE, 4);
    put(img, crc, 4);  // raw_crc
    put(img, crc, 4);  // comp_crc: the same bytes
    put(img, level, 4);
    put(img, 0, 8);
    payload_off += raw;
  }
  img.insert(img.end(), in.begin(), in.end());
  return img;
}

// The MRVK1 image of in in store slices of s bytes (one empty slice when in is empty).
bytes expected_mrvk1_store(const bytes& in, std::uint64_t s) {
  const std::uint64_t n = in.empty() ? 1 : (in.size() + s - 1) / s;
  bytes img;
  put(img, "MRVK1");
  put(img, 0, 1);
  put(img, n, 4);
  put(img, in.size(), 8);
  put(img, 0, 4);  // rle
  put(img, ref_crc32(in.data(), in.size()), 4);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t raw = std::min<std::uint64_t>(s, in.size() - i * s);
    put(img, raw, 8);
    put(img, raw, 8);
    img.insert(img.end(), in.begin() + static_cast<std::ptrdiff_t>(i * s),
               in.begin() + static_cast<std::ptrdiff_t>(i * s + raw));
  }
  return img;
}

struct built {
  byte_buf image;
  std::uint64_t len = 0xBAD;
  std::int32_t nslices = -77;
  bytes view() const { return image ? bytes(image.get(), image.get() + len) : bytes{}; }
};

build_params params(std::string_view name, std::int32_t nslices, std::uint64_t slice_size, std::int32_t codec,
                    std::int32_t level, std::int32_t threads, bool legacy) {
  build_params p;
  p.name = name;
  p.nslices = nslices;
  p.slice_size = slice_size;
  p.codec = codec;
  p.level = level;
  p.threads = threads;
  p.legacy = legacy;
  return p;
}

built build(const bytes& in, const std::string& name, std::int32_t nslices, std::uint64_t slice_size,
            std::int32_t codec, std::int32_t level, std::int32_t threads, bool legacy) {
  built b;
  b.image = archive(in, params(name, nslices, slice_size, codec, level, threads, legacy), b.len, b.nslices);
  return b;
}

TEST(plan_slices, table) {
  constexpr std::uint64_t MAX = 128 * MiB;
  struct row {
    const char* name;
    std::uint64_t data_len;
    std::int32_t nslices;
    std::uint64_t slice_size;
    bool legacy;
    std::uint64_t s, n;
  } const rows[] = {
      {"10 in 4", 10, 4, 0, false, 3, 4},
      {"10 in 6", 10, 6, 0, false, 2, 5},
      {"12 in 4", 12, 4, 0, false, 3, 4},
      {"3 in 64", 3, 64, 0, false, 1, 3},
      {"empty", 0, 0, 0, false, MiB, 0},
      {"empty, legacy", 0, 0, 0, true, MiB, 1},
      {"empty in 5", 0, 5, 0, false, 1, 0},
      {"empty in 5, legacy", 0, 5, 0, true, 1, 1},
      {"empty, slice_size 4096", 0, 0, 4096, false, 4096, 0},
      {"empty, slice_size 200 MiB", 0, 0, 200 * MiB, false, MAX, 0},
      {"slice_size 200 MiB", 1000, 0, 200 * MiB, false, MAX, 1},
      {"slice_size 128 MiB + 1", 1000, 0, MAX + 1, false, MAX, 1},
      {"slice_size wins over nslices", 1000, 3, 100, false, 100, 10},
      {"nslices 0", 1000, 0, 0, false, MiB, 1},
      {"nslices negative", 1000, -5, 0, false, MiB, 1},
      {"nslices INT_MIN", 1000, INT32_MIN, 0, false, MiB, 1},
      {"3 x S", 300, 0, 100, false, 100, 3},
      {"3 x S + 1", 301, 0, 100, false, 100, 4},
      {"3 MiB", 3 * MiB, 0, 0, false, MiB, 3},
      {"3 MiB + 1", 3 * MiB + 1, 0, 0, false, MiB, 4},
      {"legacy, non-empty", 301, 0, 100, true, 100, 4},
      {"past 4 x 128 MiB", 4 * MAX + 1, 4, 0, false, MAX, 5},
      {"exactly 4 x 128 MiB", 4 * MAX, 4, 0, false, MAX, 4},
      // data_len + nslices - 1 would wrap: the ceiling must not.
      {"largest input in 3", UINT64_MAX, 3, 0, false, MAX, (UINT64_MAX >> 27) + 1},
      {"largest input, slice_size 1", UINT64_MAX, 0, 1, false, 1, UINT64_MAX},
  };
  for (const row& r : rows) {
    const slice_plan p = plan_slices(r.data_len, r.nslices, r.slice_size, r.legacy);
    EXPECT_EQ(p.slice_size, r.s) << r.name;
    EXPECT_EQ(p.count, r.n) << r.name;
  }
}

// Whole images, byte for byte, of inputs whose every slice is stored. The
// run-length row asks for a codec whose output is larger than text without
// runs, so every slice falls back while the header keeps the request.
TEST(archive, morvek01_image_is_exact) {
  const bytes in = from_text("hello, morvek!");  // no run of four equal bytes
  struct row {
    const char* name;
    std::string stored_name;
    std::int32_t nslices;
    std::uint64_t slice_size;
    std::int32_t codec;
    std::int32_t level;
    std::uint64_t s;
    std::uint32_t stored_level;
  } const rows[] = {
      {"3 slices, named", "in.txt", 3, 0, CODEC_STORE, 5, 5, 5},
      {"slice_size over nslices, lowest level", "", 9, 4, CODEC_STORE, INT32_MIN, 4, 0},
      {"negative level", "n", 2, 0, CODEC_STORE, -1, 7, 0},
      {"one slice, level 12", "a b", 1, 0, CODEC_STORE, 12, 14, 12},
      {"slice per byte", "x", 0, 1, CODEC_STORE, 0, 1, 0},
      {"run-length falls back", "r.txt", 2, 0, CODEC_RLE, 1, 7, 1},
  };
  for (const row& r : rows) {
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << r.name << ", " << threads << " threads");
      const built b = build(in, r.stored_name, r.nslices, r.slice_size, r.codec, r.level, threads, false);
      ASSERT_NE(b.image, nullptr);
      const bytes want = expected_morvek01(in, r.stored_name, r.s, static_cast<std::uint32_t>(r.codec), r.stored_level);
      EXPECT_EQ(b.view(), want);
      EXPECT_EQ(b.nslices, static_cast<std::int32_t>((in.size() + r.s - 1) / r.s));
    }
  }
}

TEST(archive, empty_input_is_header_and_name) {
  struct row {
    std::string name;
    std::int32_t nslices;
    std::uint64_t slice_size;
    std::uint64_t s;  // recorded in the header
  } const rows[] = {
      {"", 0, 0, MiB},     {"empty.bin", 0, 0, MiB},         {"x", 4, 0, 1},
      {"", 0, 4096, 4096}, {"abc", 7, 200 * MiB, 128 * MiB}, {"", -1, 0, MiB},
  };
  const bytes empty;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "name '" << r.name << "' nslices " << r.nslices << " slice_size "
                                    << r.slice_size);
    const built b = build(empty, r.name, r.nslices, r.slice_size, CODEC_STORE, 3, 4, false);
    ASSERT_NE(b.image, nullptr);
    EXPECT_EQ(b.len, 64 + r.name.size());
    EXPECT_EQ(b.nslices, 0);
    EXPECT_EQ(b.view(), expected_morvek01(empty, r.name, r.s, CODEC_STORE, 3));
  }
}

// 100000001 one-byte slices: more than a reader accepts, refused before any
// slice is allocated. The input's pages are never touched.
TEST(archive, plan_past_the_readers_limit_is_refused) {
  const std::uint64_t len = MAX_SLICES + 1;
  byte_buf data = alloc_bytes(len);
  ASSERT_NE(data, nullptr);
  std::uint64_t out_len = 0xBAD;
  std::int32_t out_nslices = -77;
  const build_params p = params("big", 0, 1, CODEC_STORE, 0, 2, false);
  byte_buf img = archive({data.get(), len}, p, out_len, out_nslices);
  EXPECT_EQ(img, nullptr);
  EXPECT_EQ(out_len, 0xBADu);
  EXPECT_EQ(out_nslices, -77);
  EXPECT_EQ(head_len_before(p, len), std::nullopt);
  memory_source in({data.get(), len});
  memory_sink body(nullptr, 0);
  EXPECT_EQ(build_archive(p, in, body).status, build_status::too_many_slices);
}

TEST(archive, failed_slice_fails_the_build) {
  const bytes in = from_text("0123456789");
  const built b = build(in, "f", 4, 0, CODEC_ZSTD, 0, 2, false);  // no encoder for it here
  EXPECT_EQ(b.image, nullptr);
  EXPECT_EQ(b.len, 0xBADu);
  EXPECT_EQ(b.nslices, -77);
}

TEST(archive, legacy_empty_input_is_42_bytes) {
  for (std::int32_t codec : {CODEC_STORE, CODEC_RLE}) {
    SCOPED_TRACE(codec_name(codec));
    const built b = build({}, "ignored", 0, 0, codec, 0, 1, true);
    ASSERT_NE(b.image, nullptr);
    bytes want;
    put(want, "MRVK1");
    put(want, 0, 1);
    put(want, 1, 4);                           // nslices
    put(want, 0, 8);                           // orig_size
    put(want, codec == CODEC_RLE ? 1 : 0, 4);  // rle
    put(want, 0, 4);                           // data_crc32
    put(want, 0, 16);                          // one empty slice
    EXPECT_EQ(b.view(), want);
    EXPECT_EQ(b.nslices, 1);
    const unarchived u = unarchive({b.image.get(), b.len}, 1);
    ASSERT_EQ(u.outcome.status, restore_status::ok);
    EXPECT_NE(u.data, nullptr);
    EXPECT_EQ(u.outcome.out_len, 0u);
    EXPECT_EQ(u.outcome.info.kind, ARC_MRVK1);
    EXPECT_EQ(u.outcome.info.nslices, 1);
  }
}

// Planned as 3, 3, 3, 1 bytes; read back, the slice size is 10 / 4.
TEST(archive, legacy_ten_bytes_in_four_slices) {
  const bytes in = from_text("0123456789");
  const built b = build(in, "ten", 4, 0, CODEC_STORE, 0, 4, true);
  ASSERT_NE(b.image, nullptr);
  EXPECT_EQ(b.nslices, 4);
  EXPECT_EQ(b.view(), expected_mrvk1_store(in, 3));
  arc_info info;
  ASSERT_EQ(parse_image({b.image.get(), b.len}, info), parse_status::ok);
  EXPECT_EQ(info.kind, ARC_MRVK1);
  EXPECT_EQ(info.slice_size, 2u);
  EXPECT_EQ(info.nslices, 4);
  EXPECT_EQ(info.codec, CODEC_STORE);
  EXPECT_EQ(info.data_crc32, ref_crc32(in.data(), in.size()));
  EXPECT_STREQ(info.name, "");
  const unarchived u = unarchive({b.image.get(), b.len}, 4);
  ASSERT_EQ(u.outcome.status, restore_status::ok);
  EXPECT_EQ(bytes(u.data.get(), u.data.get() + u.outcome.out_len), in);
}

// Legacy run-length payloads are kept as coded even when they grew.
TEST(archive, legacy_rle_keeps_a_grown_payload) {
  bytes in;
  for (int i = 0; i < 100; ++i) in.insert(in.end(), {'x', 'x', 'x', 'x', 'y'});
  const built b = build(in, "", 1, 0, CODEC_RLE, 0, 1, true);
  ASSERT_NE(b.image, nullptr);
  ASSERT_GE(b.len, 42u);
  EXPECT_EQ(load_le32(b.image.get() + 18), 1u);  // rle
  const std::uint64_t comp_len = load_le64(b.image.get() + 26);
  EXPECT_EQ(load_le64(b.image.get() + 34), in.size());
  EXPECT_GT(comp_len, in.size());
  EXPECT_EQ(b.len, 42 + comp_len);
  const unarchived u = unarchive({b.image.get(), b.len}, 1);
  ASSERT_EQ(u.outcome.status, restore_status::ok);
  EXPECT_EQ(bytes(u.data.get(), u.data.get() + u.outcome.out_len), in);
}

// Runs of one byte between random stretches: the run-length codec both
// shrinks and grows slices of it.
bytes mixed_bytes(std::size_t n, std::uint32_t seed) {
  bytes v = test::random_bytes(n, seed);
  for (std::size_t i = 0; i < n; ++i)
    if (i / 50 % 3 == 0) v[i] = 'r';
  return v;
}

// Header and table of a MORVEK01 image against its own length: the table
// right after the name, payloads consecutive from the end of the table to
// the end of the image, raw sizes adding up to the input.
void expect_morvek01_layout(const bytes& img, std::uint64_t name_len, std::uint64_t data_len) {
  ASSERT_GE(img.size(), 64u);
  const std::uint8_t* p = img.data();
  const std::uint64_t n = load_le64(p + 24);
  ASSERT_EQ(load_le64(p + 16), data_len);
  ASSERT_EQ(load_le64(p + 48), 64 + name_len);
  ASSERT_EQ(load_le64(p + 56), name_len);
  ASSERT_LE(n, (img.size() - 64 - name_len) / 48);
  std::uint64_t pos = 64 + name_len + 48 * n, raw_sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* e = p + 64 + name_len + 48 * i;
    ASSERT_EQ(load_le64(e), pos) << "slice " << i;
    pos += load_le64(e + 8);
    raw_sum += load_le64(e + 16);
  }
  EXPECT_EQ(pos, img.size());
  EXPECT_EQ(raw_sum, data_len);
}

// build_archive writes the body to its sink as the slices are done and
// places the head in the room left before it; the sink must then hold the
// image archive lays out, byte for byte, in either container.
TEST(archive, head_and_body_are_the_image) {
  const bytes text = test::text_bytes(100000);
  const struct {
    const char* name;
    bytes in;
    std::int32_t nslices;
    std::uint64_t slice_size;
    std::int32_t codec;
    bool legacy;
  } cases[] = {
      {"lz4, 64 slices", text, 64, 0, CODEC_LZ4, false},
      {"store, 1429 slices (several write batches)", text, 0, 70, CODEC_STORE, false},
      {"deflate, random bytes stored back", test::random_bytes(5000, 3), 4, 0, CODEC_DEFLATE, false},
      {"empty", {}, 0, 0, CODEC_LZ4, false},
      {"legacy rle, 3 slices", text, 3, 0, CODEC_RLE, true},
      {"legacy store, 1429 slices", text, 0, 70, CODEC_STORE, true},
      {"legacy empty", {}, 0, 0, CODEC_STORE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const build_params p = params("n.bin", c.nslices, c.slice_size, c.codec, 1, 3, c.legacy);
    const built b = build(c.in, "n.bin", c.nslices, c.slice_size, c.codec, 1, 3, c.legacy);
    ASSERT_TRUE(b.image);
    bytes body(b.len + 1, 0xEE);  // more room than the body needs
    memory_source in(c.in);
    memory_sink sink(body.data(), body.size());
    const build_outcome r = build_archive(p, in, sink);
    ASSERT_EQ(r.status, build_status::ok);
    EXPECT_EQ(r.nslices, b.nslices);
    EXPECT_EQ(r.in_len, c.in.size());
    EXPECT_EQ(r.image_len, b.len);
    EXPECT_EQ(head_len_before(p, c.in.size()), r.head_len);
    ASSERT_EQ(sink.size(), b.len);
    EXPECT_TRUE(bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(sink.size())) == b.view());
  }
}

TEST(archive, round_trips) {
  const std::uint64_t sizes[] = {0, 1, 63, 64, 65, MiB + 1};
  struct plan {
    const char* name;
    std::int32_t nslices;
    std::uint64_t slice_size;
  } const plans[] = {
      {"default", 0, 0},        {"--slices 1", 1, 0},     {"--slices 3", 3, 0},           {"--slices 64", 64, 0},
      {"--slice-size 1", 0, 1}, {"--slice-size 7", 0, 7}, {"--slice-size 64K", 0, 65536},
  };
  struct kind {
    const char* name;
    std::int32_t codec;
    bool legacy;
  } const kinds[] = {
      {"morvek01 store", CODEC_STORE, false}, {"mrvk1 store", CODEC_STORE, true}, {"mrvk1 rle", CODEC_RLE, true}};
  const std::string name = "rt.bin";
  const std::uint32_t seed = 8086;
  for (std::uint64_t size : sizes) {
    const bytes in = mixed_bytes(size, seed + static_cast<std::uint32_t>(size));
    for (const plan& pl : plans) {
      // Cutting the large input into a hundred thousand tiny slices finds
      // nothing the small inputs miss; it only costs time.
      if (pl.slice_size != 0 && pl.slice_size < 64 && size > 65) continue;
      for (const kind& k : kinds) {
        for (std::int32_t threads : {1, 8}) {
          SCOPED_TRACE(testing::Message() << size << " bytes, " << pl.name << ", " << k.name << ", " << threads
                                          << " threads, seed " << seed + size);
          const built b = build(in, name, pl.nslices, pl.slice_size, k.codec, 1, threads, k.legacy);
          ASSERT_NE(b.image, nullptr);
          const slice_plan want = plan_slices(size, pl.nslices, pl.slice_size, k.legacy);
          EXPECT_EQ(static_cast<std::uint64_t>(b.nslices), want.count);
          const bytes img = b.view();
          if (!k.legacy) expect_morvek01_layout(img, name.size(), size);
          // Every payload has its comp_crc, and every slice its raw_crc.
          const unarchived tested = unarchive(img, threads, restore_mode::test);
          EXPECT_EQ(tested.outcome.status, restore_status::ok);
          EXPECT_EQ(tested.outcome.out_len, size);
          EXPECT_EQ(tested.data, nullptr);
          const unarchived u = unarchive(img, threads);
          ASSERT_EQ(u.outcome.status, restore_status::ok);
          EXPECT_EQ(u.outcome.failed_slice, -1);
          EXPECT_EQ(u.outcome.codec, -1);
          ASSERT_EQ(u.outcome.out_len, size);
          ASSERT_NE(u.data, nullptr);
          EXPECT_TRUE(std::equal(in.begin(), in.end(), u.data.get()));
          EXPECT_EQ(u.outcome.image_len, img.size());
          const arc_info& info = u.outcome.info;
          EXPECT_EQ(info.kind, k.legacy ? ARC_MRVK1 : ARC_MORVEK01);
          EXPECT_EQ(info.nslices, b.nslices);
          EXPECT_EQ(info.orig_size, size);
          ASSERT_NE(info.slices, nullptr);
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvek
