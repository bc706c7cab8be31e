// The contract every codec of the table keeps, checked the same way for each
// row this build has: decode(encode(x)) == x within the row's bound, with the
// source and both outputs ending at an unreadable page, so that a one-byte
// overread or overwrite faults; the raw length is exact, one byte less or
// more is refused; and no payload decodes past the row's expansion bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/codec_table.hpp"
#include "morvek/codec_ids.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::guarded_buffer;

std::vector<const codec_row*> rows_in_build() {
  std::vector<const codec_row*> rows;
  for (const codec_row& r : codec_table())
    if (r.in_build()) rows.push_back(&r);
  return rows;
}

// Decodes payload into exactly raw_len bytes of guarded room.
bool decodes(const codec_row& c, const bytes& payload, std::size_t raw_len, bytes* out = nullptr) {
  guarded_buffer in(payload);
  guarded_buffer dst(raw_len);
  if (raw_len != 0) std::memset(dst.data(), 0xEE, raw_len);
  const bool ok = c.decode({in.data(), payload.size()}, {dst.data(), raw_len});
  if (out) out->assign(dst.data(), dst.data() + raw_len);
  return ok;
}

class contract : public ::testing::TestWithParam<const codec_row*> {};

TEST_P(contract, round_trips_exactly_within_its_bounds) {
  const codec_row& c = *GetParam();
  const std::uint32_t seed = 31;
  const struct {
    const char* name;
    bytes data;
  } inputs[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"zeros", bytes(70000, 0)},
      {"random", test::random_bytes(4099, seed)},
      {"skewed, 64 KiB - 1", test::skewed_bytes(65535, seed)},
      {"skewed, 64 KiB", test::skewed_bytes(65536, seed + 1)},
      {"skewed, 64 KiB + 1", test::skewed_bytes(65537, seed + 2)},
      {"text", test::text_bytes(300000)},
  };
  const std::vector<std::int32_t> levels = c.id == CODEC_DEFLATE ? std::vector<std::int32_t>{-3, 1, 5, 9}
                                                                 : std::vector<std::int32_t>{0};
  for (const auto& input : inputs) {
    for (const std::int32_t level : levels) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << input.name << ", level " << level << ", seed " << seed);
      const bytes& x = input.data;
      guarded_buffer src(x);
      const std::uint64_t bound = c.bound(x.size());
      guarded_buffer dst(static_cast<std::size_t>(bound));
      const std::uint64_t n = c.encode({src.data(), x.size()}, dst.data(), level);
      ASSERT_LE(n, bound);
      if (!x.empty()) {
        ASSERT_NE(n, 0u) << "encoder failed";
      }
      const bytes payload(dst.data(), dst.data() + n);
      bytes back;
      ASSERT_TRUE(decodes(c, payload, x.size(), &back));
      EXPECT_TRUE(back == x);
      if (!x.empty()) {
        EXPECT_FALSE(decodes(c, payload, x.size() - 1)) << "one byte short of the raw length";
      }
      EXPECT_FALSE(decodes(c, payload, x.size() + 1)) << "one byte past the raw length";
      if (c.max_expansion == 0)
        EXPECT_EQ(n, x.size());
      else
        EXPECT_LE(x.size(), c.max_expansion * n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(codecs, contract, ::testing::ValuesIn(rows_in_build()),
                         [](const testing::TestParamInfo<const codec_row*>& p) {
                           std::string name = p.param->option;
                           return name;
                         });

// Every id a MORVEK01 table may hold has a row, the legacy codec has one that
// MORVEK01 refuses, and the names are the reports' own.
TEST(codec_table, ids_names_and_spellings) {
  const struct {
    std::int32_t id;
    const char* name;
    const char* option;
    bool in_build, in_morvek01;
  } want[] = {
      {CODEC_STORE, "store", "store", true, true},        {CODEC_DEFLATE, "deflate", "deflate", true, true},
      {CODEC_ZSTD, "zstd", "zstd", false, true},          {CODEC_LZ4, "lz4", "lz4", true, true},
      {CODEC_SNAPPY, "snappy", "snappy", true, true},     {CODEC_GDEFLATE, "gdeflate", "gdeflate", false, true},
      {CODEC_BITCOMP, "bitcomp", "bitcomp", false, true}, {CODEC_ANS, "ans", "ans", false, true},
      {CODEC_RLE, "rle(legacy)", "rle", true, false},
  };
  ASSERT_EQ(codec_table().size(), std::size(want));
  for (const auto& w : want) {
    const codec_row* r = find_codec(w.id);
    ASSERT_NE(r, nullptr) << w.id;
    EXPECT_STREQ(r->name, w.name);
    EXPECT_STREQ(codec_name(w.id), w.name);
    EXPECT_EQ(find_codec_option(w.option), r);
    EXPECT_EQ(r->in_build(), w.in_build) << w.name;
    EXPECT_EQ(r->in_morvek01, w.in_morvek01) << w.name;
  }
  EXPECT_EQ(find_codec_option("zip"), find_codec(CODEC_DEFLATE));
  for (const char* unknown : {"LZ4", "rle(legacy)", "", "gzip"}) EXPECT_EQ(find_codec_option(unknown), nullptr);
  for (const std::int32_t id : {-1, 8, 99, 101}) EXPECT_STREQ(codec_name(id), "unknown");
}

}  // namespace
}  // namespace morvek
