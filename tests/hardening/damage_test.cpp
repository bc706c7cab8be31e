// Damage sweeps: small archives of every codec and both containers, cut at
// every length and with single bits flipped across header, table and a sample
// of payload bytes. Extraction must fail cleanly or restore exactly the
// original bytes; it must never crash or report success for other bytes.
// The whole sweep runs in process; a sample of it also goes through the
// binary, where a failure must leave no output file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "morvek/codec_ids.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;

struct config {
  const char* name;
  std::int32_t codec;
  bool legacy;
};

constexpr config CONFIGS[] = {{"store", CODEC_STORE, false},       {"lz4", CODEC_LZ4, false},
                              {"snappy", CODEC_SNAPPY, false},     {"deflate", CODEC_DEFLATE, false},
                              {"legacy_store", CODEC_STORE, true}, {"legacy_rle", CODEC_RLE, true}};

bytes sample_input() {
  bytes v = test::text_bytes(2000);
  bytes r = test::random_bytes(300, 99);  // one slice's worth that does not shrink
  v.insert(v.begin() + 700, r.begin(), r.end());
  return v;
}

// What the test command would conclude, and what extract would restore.
struct verdict {
  bool extracted = false;
  bool tested = false;
};

verdict judge(const bytes& image, const bytes& original) {
  verdict v;
  const unarchived u = unarchive(image, 2);
  // Bytes in memory cannot fail to be read, and only a test judges payloads.
  EXPECT_NE(u.outcome.status, restore_status::input_failed);
  EXPECT_NE(u.outcome.status, restore_status::bad_payload);
  if (u.outcome.status == restore_status::ok) {
    const std::uint64_t len = u.outcome.out_len;
    EXPECT_EQ(len, original.size());
    EXPECT_TRUE(len == original.size() && (len == 0 || std::memcmp(u.data.get(), original.data(), len) == 0))
        << "a damaged archive restored other bytes";
    v.extracted = true;
  }
  const restore_status tested = unarchive(image, 2, restore_mode::test).outcome.status;
  EXPECT_NE(tested, restore_status::input_failed);
  v.tested = tested == restore_status::ok;
  // test is the stricter: it passes only what extract restores, and it
  // refuses what extract restores only for a payload that misses its
  // comp_crc, which only MORVEK01 has.
  if (v.tested) {
    EXPECT_TRUE(v.extracted) << "test passed what extract refused";
  }
  if (v.extracted && !v.tested) {
    EXPECT_EQ(tested, restore_status::bad_payload);
    arc_info info;
    EXPECT_TRUE(parse_image(image, info) == parse_status::ok && info.kind == ARC_MORVEK01);
  }
  return v;
}

// The mutations of one image: every truncation, every bit of the first
// `dense` bytes, and one bit of every seventh byte after them.
std::vector<bytes> mutations(const bytes& image, std::size_t dense) {
  std::vector<bytes> m;
  for (std::size_t len = 0; len < image.size(); ++len) m.emplace_back(image.begin(), image.begin() + len);
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i >= dense && i % 7 != 0) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if (i >= dense && bit != static_cast<int>(i % 8)) continue;
      bytes b = image;
      b[i] ^= static_cast<std::uint8_t>(1u << bit);
      m.push_back(std::move(b));
    }
  }
  return m;
}

class damage : public ::testing::TestWithParam<config> {
 protected:
  bytes build(const bytes& input) {
    std::uint64_t len = 0;
    std::int32_t n = 0;
    build_params p;
    p.name = "sample.txt";
    p.nslices = 4;
    p.codec = GetParam().codec;
    p.level = 1;
    p.threads = 2;
    p.legacy = GetParam().legacy;
    byte_buf img = archive(input, p, len, n);
    if (!img) return {};
    return bytes(img.get(), img.get() + len);
  }
  static std::size_t dense_prefix(const bytes& image) {
    // Header, stored name and table (MORVEK01), or header and first slice
    // header (MRVK1): every bit of these is flipped.
    if (GetParam().legacy) return MRVK1_HEADER + MRVK1_SLICE_HEADER;
    return std::min<std::size_t>(image.size(), MORVEK01_HEADER + 10 + 4 * MORVEK01_ENTRY);
  }
};

TEST_P(damage, in_process_sweep_fails_cleanly_or_restores_exactly) {
  const bytes input = sample_input();
  const bytes image = build(input);
  ASSERT_FALSE(image.empty()) << GetParam().name << " did not encode";
  ASSERT_TRUE(judge(image, input).tested);
  std::size_t cases = 0, refused = 0;
  for (const bytes& m : mutations(image, dense_prefix(image))) {
    ++cases;
    const verdict v = judge(m, input);
    refused += !v.extracted;
    if (::testing::Test::HasFailure()) FAIL() << "at mutation " << cases;
  }
  std::printf("[ sweep    ] %s: %zu cases, %zu refused, %zu restored exactly\n", GetParam().name, cases, refused,
              cases - refused);
}

TEST_P(damage, binary_reports_one_line_and_leaves_no_file) {
  const bytes input = sample_input();
  const bytes image = build(input);
  ASSERT_FALSE(image.empty()) << GetParam().name << " did not encode";
  test::temp_dir dir;
  const std::string arc = dir / "a.mv", out = dir / "out.bin";
  const auto all = mutations(image, dense_prefix(image));
  for (std::size_t k = 0; k < all.size(); k += all.size() / 40 + 1) {
    test::write_file(arc, all[k]);
    const auto r = test::run_morvek({"extract", arc, out, "--threads", "2"});
    struct stat st {};
    const bool file = ::stat(out.c_str(), &st) == 0;
    if (r.status == 0) {
      EXPECT_EQ(test::read_file(out), input) << "mutation " << k;
      ::unlink(out.c_str());
    } else {
      EXPECT_EQ(r.status, 1) << "mutation " << k << " ended by a signal or usage error";
      EXPECT_EQ(r.err, "corrupt or unsupported archive\n") << "mutation " << k;
      EXPECT_FALSE(file) << "a failed extract left " << out;
    }
    const auto t = test::run_morvek({"test", arc});
    EXPECT_TRUE(t.status == 0 || t.status == 1) << "mutation " << k;
    if (t.status == 1) {
      EXPECT_TRUE(t.err == "not a morvek archive\n" || t.out.find("test FAILED") != std::string::npos) << t.out;
    }
    // test is the stricter: a payload that still decodes to the right bytes
    // fails its comp_crc.
    if (t.status == 0) {
      EXPECT_EQ(r.status, 0) << "test passed what extract refused, mutation " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(codecs, damage, ::testing::ValuesIn(CONFIGS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace morvek
