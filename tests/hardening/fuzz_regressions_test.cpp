// Every input a fuzz target failed on, kept as tests/data/fuzz/<target>-<what>.bin
// and replayed through that target's own check (fuzz/fuzz_checks.hpp). The
// buffers the codecs see end right before an unreadable page, so a read or
// write past a payload or an output faults here even without ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_checks.hpp"
#include "support/data.hpp"
#include "support/files.hpp"
#include "support/guarded.hpp"

namespace morvek {
namespace {

using test::bytes;

std::vector<std::string> saved_inputs() {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(MORVEK_TEST_DATA "/fuzz", ec))
    if (e.path().extension() == ".bin") v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

const char* check(std::string_view target_name, const bytes& input) {
  fuzz::target t;
  if (!fuzz::find_target(target_name, t)) return "no such fuzz target";
  return fuzz::run_check<test::guarded_buffer>(t, input);
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, passes_its_targets_check) {
  const std::string& file = GetParam();
  const std::string target = file.substr(0, file.find('-'));
  const bytes input = test::read_file(MORVEK_TEST_DATA "/fuzz/" + file);
  if (const char* why = check(target, input)) ADD_FAILURE() << file << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(Saved, FuzzRegression, testing::ValuesIn(saved_inputs()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string s = p.param.substr(0, p.param.size() - 4);
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

// The replay is only as good as the checks: they pass on well-formed inputs
// of every target and catch a decoder that returns the wrong bytes.
bytes with_prefix(std::initializer_list<std::uint8_t> head, const bytes& body) {
  bytes v(head);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST(FuzzChecks, pass_on_well_formed_inputs) {
  const bytes data = test::skewed_bytes(5000, 7);
  for (const fuzz::codec& c : fuzz::CODECS) {
    SCOPED_TRACE(std::string(c.name));
    const std::string name(c.name);
    bytes payload(c.bound(data.size()));
    payload.resize(c.encode(data, payload.data(), 6, nullptr));
    EXPECT_EQ(check("decode_" + name, with_prefix({0x88, 0x13, 0x00}, payload)), nullptr);  // 5000 bytes
    for (const bytes& raw : {bytes{}, bytes{'a'}, data})
      EXPECT_EQ(check("roundtrip_" + name, c.has_levels ? with_prefix({9}, raw) : raw), nullptr);
  }
#if defined(MORVEK_FUZZ_DEFLATE_DYN)
  // Short inputs run every level; the longer one its first byte's (level 10).
  for (const bytes& raw : {bytes{}, bytes{'a'}, test::text_bytes(200), data})
    EXPECT_EQ(check("roundtrip_deflate_dyn", with_prefix({9}, raw)), nullptr) << raw.size();
#endif
  for (std::uint8_t cfg = 0; cfg < std::size(fuzz::detail::ARCHIVE_CONFIGS); ++cfg)
    for (std::uint8_t plan : {0, 5, 140})
      EXPECT_EQ(check("roundtrip_archive", with_prefix({static_cast<std::uint8_t>(cfg | 6 << 3), 1, plan}, data)),
                nullptr)
          << int(cfg) << " " << int(plan);

  std::uint64_t len = 0;
  std::int32_t n = 0;
  build_params p;
  p.name = "x";
  p.nslices = 4;
  p.codec = CODEC_LZ4;
  p.level = 1;
  p.threads = 2;
  const byte_buf img = archive(data, p, len, n);
  ASSERT_TRUE(img);
  EXPECT_EQ(check("archive", bytes(img.get(), img.get() + len)), nullptr);
}

TEST(FuzzChecks, catch_a_decoder_that_differs_from_its_reference) {
  fuzz::codec liar = *fuzz::find_codec("lz4");
  liar.decode = [](std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker*) {
    const bool ok = ref::lz4_decode(in, out);
    if (ok && !out.empty()) out.back() ^= 1;
    return ok;
  };
  const bytes data = test::text_bytes(300);
  bytes payload(lz4_bound(data.size()));
  payload.resize(lz4_encode(data, payload.data()));
  EXPECT_NE(fuzz::run_check(fuzz::target{fuzz::check::decode, &liar}, with_prefix({44, 1, 0}, payload)), nullptr);
  EXPECT_NE(fuzz::run_check(fuzz::target{fuzz::check::roundtrip, &liar}, data), nullptr);
  EXPECT_EQ(check("decode_none", data), std::string_view("no such fuzz target"));
}

#if defined(MORVEK_FUZZ_DEFLATE_DYN)
// zlib's half of the dynamic round trip refuses a payload with a byte more
// or less than its stream, or one that restores other bytes.
TEST(FuzzChecks, zlib_holds_a_dynamic_payload_to_its_stream) {
  const bytes data = test::text_bytes(3000);
  const deflate_workspace_ptr ws = make_deflate_workspace();
  ASSERT_TRUE(ws);
  bytes payload(deflate_bound(data.size()));
  payload.resize(deflate_dyn_enc(data, payload.data(), 6, *ws));
  ASSERT_GT(payload.size(), 1u);
  bytes other = data;
  other[1234] ^= 1;
  bytes longer = payload, shorter = payload;
  longer.push_back(0);
  shorter.pop_back();
  const struct {
    const char* what;
    const bytes& payload;
    const bytes& want;
    int verdict;
  } cases[] = {{"the payload", payload, data, 1},
               {"a byte more", longer, data, 0},
               {"a byte less", shorter, data, 0},
               {"other bytes", payload, other, 0}};
  for (const auto& c : cases) {
    bytes out(c.want.size() + 1);
    EXPECT_EQ(fuzz::detail::zlib_restores(c.payload, c.want.data(), c.want.size(), out.data()), c.verdict) << c.what;
  }
}
#endif

}  // namespace
}  // namespace morvek
