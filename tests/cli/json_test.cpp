// --json through the built binary: every command's object read back with a
// real JSON parser, its figures held to list's text form of the same archive
// and to the files themselves, failures as objects that carry the message,
// and stored names no parser can be made to choke on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/in_dir.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::run_result;
using json = nlohmann::json;
using arg_list = std::vector<std::string>;

using test::in_dir;
using json_cli = in_dir<::testing::Test>;

// The one object a run printed on text: exactly one line, nothing after it.
json one_object(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  EXPECT_TRUE(j.is_object()) << text;
  return j;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// list's text form, read back: its header's figures and its slice lines.
struct listed {
  std::string container, codec;
  int slices = 0;
  unsigned long long orig = 0, archive = 0;
  double ratio = 0;
  struct slice {
    int index;
    std::string codec;
    unsigned long long comp, raw;
  };
  std::vector<slice> lines;
};

listed read_list_text(const std::string& path, const std::string& out) {
  listed l;
  const std::string prefix = path + ": ";
  EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  char container[32], codec[32];
  EXPECT_EQ(std::sscanf(out.c_str() + prefix.size(), "%31s slices=%d orig=%llu codec=%31s archive=%llu ratio=%lf%%",
                        container, &l.slices, &l.orig, codec, &l.archive, &l.ratio),
            6)
      << out;
  l.container = container;
  l.codec = codec;
  std::size_t pos = out.find('\n') + 1;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    listed::slice s{};
    char name[32];
    if (std::sscanf(out.c_str() + pos, "  slice %d %31s comp=%llu raw=%llu", &s.index, name, &s.comp, &s.raw) == 4) {
      s.codec = name;
      l.lines.push_back(s);
    }
    pos = end + 1;
  }
  return l;
}

// An input of 40 slices of 1000 bytes: text that shrinks, then noise that
// falls back to store, so the slices do not all share one codec.
bytes mixed_input() { return test::cat({test::text_bytes(20000), test::random_bytes(20000, 7)}); }

// Every slice, not only the sixteen the text shows, with figures that agree
// with the text form, lie end to end in the file, and carry the CRC32C of
// the bytes they cover.
TEST_F(json_cli, list_matches_its_text_form_and_the_files) {
  const bytes input = mixed_input();
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "a.arc", "--slice-size", "1000"}).status, 0);
  const run_result text = run({"list", "a.arc"});
  const run_result got = run({"list", "a.arc", "--json"});
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  const json j = one_object(got.out);
  const listed l = read_list_text("a.arc", text.out);
  const bytes image = test::read_file("a.arc");

  EXPECT_EQ(j["command"], "list");
  EXPECT_EQ(j["ok"], true);
  EXPECT_FALSE(j.contains("message"));
  EXPECT_EQ(j["path"], "a.arc");
  EXPECT_EQ(j["name"], "in");
  EXPECT_EQ(j["container"], l.container);
  EXPECT_EQ(j["slice_count"], l.slices);
  EXPECT_EQ(j["orig_len"], l.orig);
  EXPECT_EQ(j["codec"], l.codec);
  EXPECT_EQ(j["codec_id"], 3);
  EXPECT_EQ(j["archive_len"], l.archive);
  EXPECT_EQ(j["archive_len"], image.size());
  EXPECT_DOUBLE_EQ(j["ratio_percent"].get<double>(), l.ratio);

  const json& slices = j["slices"];
  ASSERT_EQ(slices.size(), 40u);
  ASSERT_EQ(l.lines.size(), 16u);
  for (const listed::slice& s : l.lines) {
    SCOPED_TRACE(s.index);
    const json& o = slices[s.index];
    EXPECT_EQ(o["index"], s.index);
    EXPECT_EQ(o["codec"], s.codec);
    EXPECT_EQ(o["payload_len"], s.comp);
    EXPECT_EQ(o["raw_len"], s.raw);
  }
  std::uint64_t raw_pos = 0;
  std::uint64_t next = slices[0]["offset"];
  bool stored = false, shrunk = false;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    SCOPED_TRACE(i);
    const json& o = slices[i];
    const std::uint64_t offset = o["offset"], len = o["payload_len"], raw = o["raw_len"];
    EXPECT_EQ(offset, next);
    ASSERT_LE(offset + len, image.size());
    ASSERT_LE(raw_pos + raw, input.size());
    EXPECT_EQ(o["raw_crc32c"], hex32(test::ref_crc32c(input.data() + raw_pos, raw)));
    EXPECT_EQ(o["payload_crc32c"], hex32(test::ref_crc32c(image.data() + offset, len)));
    EXPECT_EQ(o["codec_id"], o["codec"] == "store" ? 0 : 3);
    (o["codec"] == "store" ? stored : shrunk) = true;
    next = offset + len;
    raw_pos += raw;
  }
  EXPECT_EQ(next, image.size());
  EXPECT_EQ(raw_pos, input.size());
  EXPECT_TRUE(stored && shrunk);
}

// create, extract, test and bench on one input: each object's figures agree
// with list's and with the files made.
TEST_F(json_cli, every_command_reports_one_object) {
  const bytes input = mixed_input();
  test::write_file("in", input);
  const run_result made = run({"create", "in", "a.arc", "--slices", "8", "--threads", "2", "--json"});
  ASSERT_EQ(made.status, 0);
  EXPECT_EQ(made.err, "");
  const json c = one_object(made.out);
  const listed l = read_list_text("a.arc", run({"list", "a.arc"}).out);
  EXPECT_EQ(c["command"], "create");
  EXPECT_EQ(c["ok"], true);
  EXPECT_EQ(c["input"], "in");
  EXPECT_EQ(c["output"], "a.arc");
  EXPECT_EQ(c["orig_len"], l.orig);
  EXPECT_EQ(c["archive_len"], l.archive);
  EXPECT_DOUBLE_EQ(c["ratio_percent"].get<double>(), l.ratio);
  EXPECT_EQ(c["slice_count"], l.slices);
  EXPECT_EQ(c["codec"], l.codec);
  EXPECT_EQ(c["codec_id"], 3);
  EXPECT_EQ(c["container"], l.container);
  EXPECT_EQ(c["threads"], 2);
  EXPECT_GE(c["seconds"].get<double>(), 0.0);
  EXPECT_GE(c["mb_per_s"].get<double>(), 0.0);

  const run_result restored = run({"extract", "a.arc", "out", "--threads", "2", "--json"});
  ASSERT_EQ(restored.status, 0);
  EXPECT_EQ(restored.err, "");
  const json x = one_object(restored.out);
  EXPECT_EQ(x["command"], "extract");
  EXPECT_EQ(x["ok"], true);
  EXPECT_EQ(x["input"], "a.arc");
  EXPECT_EQ(x["output"], "out");
  EXPECT_EQ(x["out_len"], input.size());
  EXPECT_EQ(x["slice_count"], l.slices);
  EXPECT_EQ(x["container"], l.container);
  EXPECT_EQ(x["crc_checked"], true);
  EXPECT_EQ(x["crc_ok"], true);
  EXPECT_EQ(test::read_file("out"), input);

  const run_result tested = run({"test", "a.arc", "--json"});
  ASSERT_EQ(tested.status, 0);
  EXPECT_EQ(tested.err, "");
  const json t = one_object(tested.out);
  EXPECT_EQ(t["command"], "test");
  EXPECT_EQ(t["ok"], true);
  EXPECT_EQ(t["container"], l.container);
  EXPECT_EQ(t["slice_count"], l.slices);
  EXPECT_EQ(t["orig_len"], l.orig);
  EXPECT_EQ(t["archive_len"], l.archive);
  EXPECT_EQ(t["out_len"], input.size());
  EXPECT_EQ(t["crc_checked"], true);
  EXPECT_EQ(t["crc_ok"], true);
  EXPECT_FALSE(t.contains("slices"));

  const run_result benched = run({"bench", "in", "--slices", "8", "--iters", "2", "--json"});
  ASSERT_EQ(benched.status, 0);
  EXPECT_EQ(benched.err, "");
  const json b = one_object(benched.out);
  EXPECT_EQ(b["command"], "bench");
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["orig_len"], input.size());
  EXPECT_EQ(b["archive_len"], l.archive);  // the same build, made in memory
  EXPECT_EQ(b["slice_count"], l.slices);
  EXPECT_EQ(b["iters"], 2);
  EXPECT_EQ(b["roundtrip_ok"], true);
  for (const char* k : {"compress_seconds", "compress_mb_per_s", "decompress_seconds", "decompress_mb_per_s"})
    EXPECT_TRUE(b[k].is_number()) << k;

  // One vocabulary: the same member for the same fact in every object.
  for (const json* o : {&c, &x, &t, &b}) {
    EXPECT_EQ((*o)["schema"], 1) << (*o)["command"];
    EXPECT_EQ((*o)["slice_count"], l.slices) << (*o)["command"];
    EXPECT_FALSE(o->contains("in_len")) << (*o)["command"];
  }
  for (const json* o : {&c, &t, &b}) EXPECT_EQ((*o)["orig_len"], l.orig) << (*o)["command"];

  // -q silences report lines, not the object asked for.
  EXPECT_EQ(one_object(run({"test", "a.arc", "-q", "--json"}).out)["ok"], true);
}

// Restored bytes on standard output keep it to themselves: the object goes
// to standard error, where the report line would.
TEST_F(json_cli, extract_to_standard_output_reports_on_standard_error) {
  const bytes input = test::text_bytes(5000);
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "a.arc"}).status, 0);
  const run_result r = run({"extract", "a.arc", "/dev/stdout", "--json"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(input.begin(), input.end()));
  const json j = one_object(r.err);
  EXPECT_EQ(j["output"], "/dev/stdout");
  EXPECT_EQ(j["out_len"], input.size());
}

// A failure is still one object, with "ok": false and the message that
// standard error shows, which stays exactly as it is without --json.
TEST_F(json_cli, failures_carry_ok_false_and_the_message) {
  const bytes input = test::text_bytes(4000);
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "a.arc", "--slices", "4", "--codec", "store"}).status, 0);
  bytes image = test::read_file("a.arc");
  const json listing = one_object(run({"list", "a.arc", "--json"}).out);
  const std::uint64_t third = listing["slices"][2]["offset"];
  image[third] ^= 1;
  test::write_file("bad.arc", image);
  test::write_file("junk", test::str("not an archive at all"));
  test::write_file("big", bytes{});
  ASSERT_EQ(truncate("big", 100000001), 0);

  const struct {
    const char* name;
    arg_list args;
    std::string message;
    bool message_on_stderr;  // else it is test's verdict, a report line without --json
  } cases[] = {
      {"missing_input", {"list", "missing"}, "missing: No such file or directory", true},
      {"not_an_archive", {"list", "junk"}, "not a morvek archive", true},
      {"corrupt_extract", {"extract", "bad.arc", "out"}, "corrupt or unsupported archive", true},
      {"too_many_slices",
       {"create", "big", "out", "--slice-size", "1"},
       "compress failed\n100000001 slices: an archive holds at most 100000000; use a larger --slice-size",
       true},
      {"bench_missing", {"bench", "missing"}, "missing: No such file or directory", true},
      {"damaged_slice", {"test", "bad.arc"}, "test FAILED (slice 2 compressed CRC32C)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result plain = run(c.args);
    arg_list args = c.args;
    args.push_back("--json");
    const run_result r = run(args);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(r.err, c.message_on_stderr ? c.message + "\n" : "");
    const json j = one_object(r.out);
    EXPECT_EQ(j["command"], c.args[0]);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(test::listing(), (std::set<std::string>{"in", "a.arc", "bad.arc", "junk", "big"}));
  }
  const json t = one_object(run({"test", "bad.arc", "--json"}).out);
  EXPECT_EQ(t["failed_slice"], 2);
  EXPECT_EQ(t["slice_count"], 4);  // the archive parsed: its figures come along
}

// A usage error is found before a command runs or, for a range past the
// end, once the archive's length is known: either way it prints its message
// on standard error and no object.
TEST_F(json_cli, usage_errors_print_no_object) {
  test::write_file("in", mixed_input());
  ASSERT_EQ(run({"create", "in", "a.arc", "-q"}).status, 0);
  const struct {
    arg_list args;
    std::string message;
  } cases[] = {
      {{"extract", "a.arc", "out", "--range", "1G:"}, "--range reaches past the end of the input (40000 bytes)\n"},
      {{"test", "a.arc", "--range", "40001"}, "--range reaches past the end of the input (40000 bytes)\n"},
      {{"test", "a.arc", "--range", "1M-2M"}, "invalid --range value '1M-2M'\n"},
      {{"list", "a.arc", "--frobnicate"}, "unknown option --frobnicate\n"},
      {{"create", "in", "b.arc", "--range", "0:10"}, "--range does not apply to create\n"},
  };
  for (const auto& c : cases) {
    arg_list args = c.args;
    args.push_back("--json");
    const run_result r = run(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_EQ(test::listing(), (std::set<std::string>{"in", "a.arc"}));
}

// A range of an MRVK1 archive is covered by no checksum: the objects say
// so, and never that a CRC was fine.
TEST_F(json_cli, a_legacy_range_is_reported_unchecked) {
  test::write_file("in", mixed_input());
  ASSERT_EQ(run({"create", "in", "l.arc", "--legacy", "-q"}).status, 0);
  for (const arg_list& args : {arg_list{"extract", "l.arc", "part", "--range", "100:50", "--json"},
                               arg_list{"test", "l.arc", "--range", "100:50", "--json"}}) {
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = one_object(r.out);
    EXPECT_EQ(j["crc_checked"], false) << args[0];
    EXPECT_FALSE(j.contains("crc_ok")) << args[0];
  }
  const json whole = one_object(run({"test", "l.arc", "--json"}).out);
  EXPECT_EQ(whole["crc_checked"], true);
  EXPECT_EQ(whole["crc_ok"], true);
}

// A stored name is untrusted bytes: whatever it holds, the output is valid
// JSON with no raw control character (C0, DEL or C1), a UTF-8 name reads back
// as itself and a byte that is not UTF-8 as the code point of its value.
TEST_F(json_cli, hostile_stored_names_stay_valid_json) {
  const struct {
    std::string name, read_back;
  } cases[] = {
      {"clear\x1b[2Jscreen", "clear\x1b[2Jscreen"},
      {"two\n{\"ok\":false}", "two\n{\"ok\":false}"},
      {"cr\rbell\atab\tdel\x7f bs\b ff\f", "cr\rbell\atab\tdel\x7f bs\b ff\f"},
      {"c1 \xc2\x9b", "c1 \xc2\x9b"},
      {"lone \x9b byte, cut \xe2\x82", "lone \xc2\x9b byte, cut \xc3\xa2\xc2\x82"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \xc3\x80\xc2\xaf, surrogate \xc3\xad\xc2\xa0\xc2\x80"},
      {"Ünïcødé € 😀 ~", "Ünïcødé € 😀 ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(c.name, test::str("x"));
    ASSERT_EQ(run({"create", c.name, "n.arc", "--codec", "store"}).status, 0);
    for (const char* command : {"list", "test"}) {
      const run_result r = run({command, "n.arc", "--json"});
      EXPECT_EQ(r.status, 0);
      const std::string line = r.out.substr(0, r.out.size() - 1);
      for (const char ch : line) {
        EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << command;
        EXPECT_NE(ch, '\x7f') << command;
      }
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << command;  // C1 as UTF-8
      EXPECT_EQ(one_object(r.out)["name"], c.read_back) << command;
    }
    ASSERT_EQ(unlink(c.name.c_str()), 0);
  }
  // Paths are escaped alike: quotes and backslashes included.
  const std::string odd = "a\\\"b\x01.arc";
  ASSERT_EQ(rename("n.arc", odd.c_str()), 0);
  EXPECT_EQ(one_object(run({"list", odd, "--json"}).out)["path"], odd);
}

// The legacy container keeps one CRC32 for the whole input, and none per
// slice.
TEST_F(json_cli, legacy_archives_list_their_whole_input_crc) {
  const bytes input = test::text_bytes(3000);
  test::write_file("in", input);
  ASSERT_EQ(run({"create", "in", "l.arc", "--legacy", "--slices", "3"}).status, 0);
  const json j = one_object(run({"list", "l.arc", "--json"}).out);
  const listed l = read_list_text("l.arc", run({"list", "l.arc"}).out);
  EXPECT_EQ(j["container"], "legacy-MRVK1");
  EXPECT_EQ(j["container"], l.container);
  EXPECT_EQ(j["codec"], l.codec);
  EXPECT_EQ(j["data_crc32"], hex32(test::ref_crc32(input.data(), input.size())));
  ASSERT_EQ(j["slices"].size(), 3u);
  for (const json& o : j["slices"]) {
    EXPECT_TRUE(o["raw_crc32c"].is_null());
    EXPECT_TRUE(o["payload_crc32c"].is_null());
  }
}

}  // namespace
}  // namespace morvek
