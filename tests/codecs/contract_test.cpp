// The contract every codec of the table keeps, checked the same way for each
// row this build has: decode(encode(x)) == x within the row's bound, with the
// source and both outputs ending at an unreadable page, so that a one-byte
// overread or overwrite faults; the raw length is exact, one byte less or
// more is refused; and no payload decodes past the row's expansion bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec_table.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::bytes;

struct codec_level {
  const codec_row* row;
  std::int32_t level;
};
void PrintTo(const codec_level& c, std::ostream* os) { *os << c.row->option << ", level " << c.level; }

// Each row this build has, DEFLATE at levels of each of its three classes
// (up to 1, a negative one among them; 2 to 8; from 9): each its own test,
// so that they run side by side.
std::vector<codec_level> rows_in_build() {
  std::vector<codec_level> rows;
  for (const codec_row& r : codec_table()) {
    if (!r.in_build()) continue;
    if (r.id == CODEC_DEFLATE)
      for (const std::int32_t level : {-3, 1, 5, 9}) rows.push_back({&r, level});
    else
      rows.push_back({&r, 0});
  }
  return rows;
}

struct input_case {
  std::string name;
  bytes data;
  std::int32_t only = -1;  // a codec id: an input that matters to that codec alone and is slow for the others
};

// Every shape at sizes either side of each codec's boundaries: LZ4's last
// literals (12 bytes), run-length's groupings (1 to 5) and token limit
// (65535), the 64 KiB windows; inputs that compress, that do not, that
// expand run-length payloads the most; then whole megabytes.
std::vector<input_case> round_trip_inputs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<input_case> v = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"zeros 70000", bytes(70000, 0)},
      {"text 300000", test::text_bytes(300000)},
      {"text 1 MiB", test::text_bytes(1 << 20)},
      {"zeros 100000", bytes(100000, 0)},
      {"random 100000", test::random_bytes(100000, rng())},
      {"skewed 200000", test::skewed_bytes(200000, rng())},
      {"random 4099", test::random_bytes(4099, rng())},
      // One Snappy literal longer than 2^24 bytes takes the 4-byte length form.
      {"random 16 MiB + 2", test::random_bytes((1 << 24) + 2, rng()), CODEC_SNAPPY},
  };
  for (const std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 100, 65534, 65535, 65536, 65537, 65539, 262147}) {
    bytes worst;  // one byte then a run of four, the densest run-length expansion
    while (worst.size() < n) worst.push_back(static_cast<std::uint8_t>((worst.size() % 5 == 0) ? 'x' : 'y'));
    const auto named = [n](const char* shape) { return std::string(shape) + ' ' + std::to_string(n); };
    v.push_back({named("random"), test::random_bytes(n, rng())});
    v.push_back({named("skewed"), test::skewed_bytes(n, rng())});
    v.push_back({named("runs"), test::run_mix(n, rng())});
    v.push_back({named("zeros"), bytes(n, 0)});
    v.push_back({named("byte then run of four"), worst});
  }
  for (auto& [name, data] : test::sample_inputs(rng())) v.push_back({name, std::move(data)});
  return v;
}

class Contract : public ::testing::TestWithParam<codec_level> {};

TEST_P(Contract, round_trips_exactly_within_its_bounds) {
  const codec_row& c = *GetParam().row;
  const std::int32_t level = GetParam().level;
  const std::uint32_t seed = 31;
  for (const input_case& input : round_trip_inputs(seed)) {
    if (input.only != -1 && input.only != c.id) continue;
    SCOPED_TRACE(testing::Message() << c.name << ", " << input.name << ", level " << level << ", seed " << seed);
    const bytes& x = input.data;
    const auto encode = [&](std::span<const std::uint8_t> src, std::uint8_t* dst) {
      return c.encode(src, dst, level, nullptr);
    };
    const bytes payload = test::guarded_encode(encode, x, c.bound(x.size()));
    const std::uint64_t n = payload.size();
    if (!x.empty()) {
      ASSERT_NE(n, 0u) << "encoder failed";
    }
    bytes back;
    const auto decode = [&](std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
      return c.decode(in, out, nullptr);
    };
    ASSERT_TRUE(test::decodes(decode, payload, x.size(), &back));
    EXPECT_TRUE(back == x);
    if (!x.empty()) {
      EXPECT_FALSE(test::decodes(decode, payload, x.size() - 1)) << "one byte short of the raw length";
    }
    EXPECT_FALSE(test::decodes(decode, payload, x.size() + 1)) << "one byte past the raw length";
    if (c.max_expansion == 0)
      EXPECT_EQ(n, x.size());
    else
      EXPECT_LE(x.size(), c.max_expansion * n);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Contract, ::testing::ValuesIn(rows_in_build()),
                         [](const testing::TestParamInfo<codec_level>& p) {
                           std::string name = p.param.row->option;
                           if (p.param.row->id == CODEC_DEFLATE)
                             name += "_level_" + std::string(p.param.level < 0 ? "minus_" : "") +
                                     std::to_string(p.param.level < 0 ? -p.param.level : p.param.level);
                           return name;
                         });

// Every id a MORVEK01 table may hold has a row, the legacy codec has one that
// MORVEK01 refuses, and the names are the reports' own.
TEST(CodecTable, ids_names_and_spellings) {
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
