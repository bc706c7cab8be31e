// The command line through the built binary: standard output, standard error
// and the exit status of every run compared exactly, and the files each run
// leaves behind. Timings are the only varying text; they are masked to "#"
// after their digits have been checked against the printed format.
//
// Every test runs inside a fresh directory, so paths in the messages are the
// short relative names the test passed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "morvek/bytes.hpp"
#include "support/data.hpp"
#include "support/in_dir.hpp"
#include "support/layout.hpp"

namespace morvek {
namespace {

using test::bytes;
using test::in_dir;
using test::run_morvek;
using test::run_result;
using arg_list = std::vector<std::string>;
using names = std::set<std::string>;

// The processors morvek under test counts (no test runs under a CPU quota).
int cpus() { return test::morvek_cpus(); }

// Builds expected text printf-style. The buffer holds 1023 characters and the terminator;
// vsnprintf cuts anything longer without a sign, so an expected text that may grow past that has
// to be joined from strings instead, as USAGE is.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Compared with standard output byte for byte, the version line included, so a change of one word
// in the program's usage text has to be made here as well.
const std::string USAGE =
    "morvek 0.3.0-cross-native - sliced compression, portable CPU build (no CUDA needed)\n"
    "usage:\n"
    "  morvek create  <in> <out.morvek> [--slices 64|128|256|N] [--slice-size 64K|1M]\n"
    "                 [--codec lz4|snappy|deflate|store] [--level N] [--threads N] [--gpu|--cpu]\n"
    "  morvek extract <in.morvek> <out> [--threads N]\n"
    "  morvek list    <in.morvek>\n"
    "  morvek test    <in.morvek> [--threads N]\n"
    "  morvek bench   <in> [--slices N] [--codec ...] [--threads N] [--iters N]\n"
    "Writes the core MORVEK01 container (docs/FORMAT.md): per-slice raw\n"
    "LZ4 / Snappy / DEFLATE payloads, CRC32C per slice, store fallback for\n"
    "slices that do not shrink. Default codec lz4, default 64 slices\n"
    "(core default is deflate/1MiB; container and codec ids are identical).\n"
    "zstd and GPU-only codecs (gdeflate/bitcomp/ans) need the core build.\n"
    "--gpu falls back to multicore CPU here. Legacy MRVK1 store/RLE\n"
    "archives still extract; --legacy --codec store|rle writes the old\n"
    "container for comparison only.\n";

// Expected for --codec rle without --legacy whatever the command: list and extract stop on it too,
// although neither needs a codec to be chosen.
const std::string RLE_MSG =
    "rle was the legacy scaffold codec and has no core codec id; use --codec lz4|snappy|deflate, or --legacy "
    "--codec rle for the old container\n";
// Expected when --legacy meets a codec its container cannot hold, in either order of the two
// options and for commands that write nothing.
const std::string LEGACY_MSG = "--legacy container only supports store|rle\n";

// A function and not a constant because the processor count is part of the line and differs
// between machines.
std::string version_line() {
  return format("morvek 0.3.0-cross-native cpus=%d cuda=no (CPU multicore) codecs=store,deflate,lz4,snappy\n", cpus());
}
// Takes the thread count in effect, not the one asked for: --threads 0 and --threads -4 are both
// expected to show as 1.
std::string note(int threads) {
  return format("note: no CUDA in this build, using multicore CPU (%d threads)\n", threads);
}
// The name is echoed as it was typed, so "LZ4", "-x" and the empty name each appear between the
// quotes unchanged.
std::string unknown_codec(const char* name) { return format("unknown codec '%s' (store|deflate|lz4|snappy)\n", name); }
// For codecs the program knows by name but cannot run in this build; a name it does not know at
// all gets the message of unknown_codec instead.
std::string other_build(const char* name) {
  return format("codec '%s' is not in the portable CPU build (store|deflate|lz4|snappy); use the core build\n", name);
}
// Has the form perror prints. The wording is taken from strerror in the test's own process, so the
// cases name an errno and not the C library's text for it.
std::string perror_text(const std::string& path, int err) { return path + ": " + std::strerror(err) + "\n"; }

using test::mask;
using test::mask_rates;
using test::mask_times;

using test::ratio;

namespace morvek01 = test::layout::morvek01;
namespace mrvk1 = test::layout::mrvk1;

// The exact length of a MORVEK01 archive whose slices are all stored raw. name_len counts the
// bytes of the stored base name, not of the path. For 1000 bytes named "in" in 4 slices the result
// is 1258: the 1000 bytes and 258 of header, name and table.
std::uint64_t morvek01_store_size(std::uint64_t n, std::size_t name_len, int slices) {
  return morvek01::archive_len(name_len, static_cast<std::uint64_t>(slices), n);
}
// The legacy container stores no name, so only the slice count and the data matter: an empty input
// in 1 slice takes 42 bytes, 1000 bytes in 4 slices take 1090.
std::uint64_t mrvk1_store_size(std::uint64_t n, int slices) {
  return mrvk1::HEADER_LEN + mrvk1::SLICE_HEADER_LEN * static_cast<std::uint64_t>(slices) + n;
}

using test::listing;

using test::exists;

using test::file_size;

void put(const std::string& path, const bytes& b) { test::write_file(path, b); }
// Copies by the string's length, so zero bytes inside the text are kept and no terminator is added
// to the file.
void put(const std::string& path, const std::string& s) { put(path, bytes(s.begin(), s.end())); }

using test::operator+;

using Cli = in_dir<::testing::Test>;

// ---------------------------------------------------------------------------
// Every way the command line ends before or instead of a command's work.

struct failure_case {
  // Becomes the last part of the test's name in googletest, so it may hold only letters, digits
  // and underscores and must be unique within its suite.
  const char* name;
  arg_list args;
  // Both streams are compared whole. An empty string therefore demands silence; it does not mean
  // that the stream is ignored.
  std::string out, err;
  // In the table 2 marks a command line that was refused and 1 a run that failed on its files. A
  // run with no arguments also ends with 1, and a plain --help or --version with 0.
  int status;
};
// googletest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes. The other case types below do the same.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Builds the table at run time, since several expected texts depend on cpus() or strerror. Where a
// case has two mistakes, its expected text tells which one has to be noticed first.
std::vector<failure_case> failure_cases() {
  const std::string& U = USAGE;
  std::vector<failure_case> v = {
      {"no_arguments", {}, U, "", 1},
      {"help", {"--help"}, U, "", 0},
      {"h", {"-h"}, U, "", 0},
      {"help_ignores_the_rest", {"--help", "create", "--bogus"}, U, "", 0},
      {"version", {"--version"}, version_line(), "", 0},
      {"help_is_case_sensitive", {"--HELP"}, U, "", 2},
      {"help_after_command", {"create", "--help"}, "", "unknown option --help\n", 2},
      {"h_after_command", {"test", "-h"}, "", "unknown option -h\n", 2},
      {"version_after_command", {"list", "arc", "--version"}, "", "unknown option --version\n", 2},
      {"create_alone", {"create"}, U, "", 2},
      {"extract_alone", {"extract"}, U, "", 2},
      {"create_one_file", {"create", "in"}, U, "", 2},
      {"extract_one_file", {"extract", "arc"}, U, "", 2},
      {"list_two_files", {"list", "a", "b"}, U, "", 2},
      {"test_two_files", {"test", "arc", "arc"}, U, "", 2},
      {"bench_two_files", {"bench", "a", "b"}, U, "", 2},
      {"unknown_command", {"compress", "in", "out"}, U, "", 2},
      {"command_is_case_sensitive", {"LIST", "arc"}, U, "", 2},
      // A nonexistent input proves that nothing was read: its perror would show.
      {"threads_without_value", {"create", "missing", "out", "--threads"}, "", "unknown option --threads\n", 2},
      {"double_dash", {"create", "missing", "out", "--"}, "", "unknown option --\n", 2},
      {"single_letter_option", {"list", "-x"}, "", "unknown option -x\n", 2},
      {"first_bad_option_stops",
       {"create", "missing", "out", "--bogus", "--codec", "zstd"},
       "",
       "unknown option --bogus\n",
       2},
      {"first_bad_codec_stops", {"create", "missing", "out", "--codec", "LZ4", "--bogus"}, "", unknown_codec("LZ4"), 2},
      {"codec_is_case_sensitive", {"create", "in", "out", "--codec", "LZ4"}, "", unknown_codec("LZ4"), 2},
      {"codec_empty_name", {"create", "in", "out", "--codec", ""}, "", unknown_codec(""), 2},
      {"codec_value_with_dash", {"list", "arc", "--codec", "-x"}, "", unknown_codec("-x"), 2},
      {"codec_zstd", {"create", "in", "out", "--codec", "zstd"}, "", other_build("zstd"), 2},
      {"codec_gdeflate", {"create", "in", "out", "--codec", "gdeflate"}, "", other_build("gdeflate"), 2},
      {"codec_bitcomp", {"create", "in", "out", "--codec", "bitcomp"}, "", other_build("bitcomp"), 2},
      {"codec_ans", {"create", "in", "out", "--codec", "ans"}, "", other_build("ans"), 2},
      {"codec_zstd_stops_list", {"list", "arc", "--codec", "zstd"}, "", other_build("zstd"), 2},
      {"codec_ans_stops_extract", {"extract", "arc", "o", "--codec", "ans"}, "", other_build("ans"), 2},
      {"legacy_lz4", {"create", "in", "out", "--legacy", "--codec", "lz4"}, "", LEGACY_MSG, 2},
      {"legacy_after_codec", {"create", "in", "out", "--codec", "deflate", "--legacy"}, "", LEGACY_MSG, 2},
      {"legacy_snappy_stops_test", {"test", "arc", "--legacy", "--codec", "snappy"}, "", LEGACY_MSG, 2},
      {"rle_without_legacy", {"create", "in", "out", "--codec", "rle"}, "", RLE_MSG, 2},
      {"rle_stops_list", {"list", "arc", "--codec", "rle"}, "", RLE_MSG, 2},
      {"rle_stops_extract", {"extract", "arc", "o", "--codec", "rle"}, "", RLE_MSG, 2},
      {"codec_error_comes_before_note", {"list", "arc", "--gpu", "--codec", "rle"}, "", RLE_MSG, 2},
      {"option_error_comes_before_note", {"list", "arc", "--gpu", "--bogus"}, "", "unknown option --bogus\n", 2},
      {"gpu_then_cpu_no_note", {"list", "--gpu", "--cpu"}, U, "", 2},
      {"cpu_then_gpu_note_before_usage", {"list", "--cpu", "--gpu", "--threads", "3"}, U, note(3), 2},
      {"note_default_threads", {"frob", "--gpu"}, U, note(cpus()), 2},
      {"note_threads_zero", {"list", "--gpu", "--threads", "0"}, U, note(1), 2},
      {"note_threads_negative", {"list", "--gpu", "--threads", "-4"}, U, note(1), 2},
      {"note_then_perror",
       {"list", "missing", "--gpu", "--threads", "2"},
       "",
       note(2) + perror_text("missing", ENOENT),
       1},
      // --bogus is --level's value, so the command has no file and shows usage.
      {"value_starting_with_dash", {"list", "--level", "--bogus"}, U, "", 2},
      {"lone_dash_is_a_file", {"list", "-"}, "", perror_text("-", ENOENT), 1},
      {"lone_dash_counts_as_file", {"list", "arc", "-"}, U, "", 2},
      // A third operand is refused before anything is read or written: the
      // second is not overwritten with the archive of the first.
      {"third_operand", {"create", "in", "arc", "out"}, "", "unexpected argument out\n", 2},
      {"third_operand_after_options",
       {"create", "in", "arc", "--codec", "store", "extra", "--slices", "4", "more"},
       "",
       "unexpected argument extra\n",
       2},
      {"third_operand_of_extract", {"extract", "arc", "out", "more"}, "", "unexpected argument more\n", 2},
      {"third_operand_before_a_bad_option", {"list", "a", "b", "c", "--bogus"}, "", "unexpected argument c\n", 2},
      {"create_missing_input", {"create", "missing", "out", "--codec", "store"}, "", perror_text("missing", ENOENT), 1},
      {"create_directory_input", {"create", ".", "out", "--codec", "store"}, "", perror_text(".", EISDIR), 1},
      {"create_into_missing_directory",
       {"create", "in", "nodir/out", "--codec", "store"},
       "",
       perror_text("nodir/out", ENOENT),
       1},
      {"extract_missing", {"extract", "missing", "out"}, "", perror_text("missing", ENOENT), 1},
      {"extract_not_an_archive", {"extract", "junk", "out"}, "", "corrupt or unsupported archive\n", 1},
      {"extract_empty_file", {"extract", "empty", "out"}, "", "corrupt or unsupported archive\n", 1},
      {"extract_into_missing_directory", {"extract", "arc", "nodir/out"}, "", perror_text("nodir/out", ENOENT), 1},
      {"extract_onto_directory", {"extract", "arc", "."}, "", perror_text(".", EISDIR), 1},
      {"list_missing", {"list", "missing"}, "", perror_text("missing", ENOENT), 1},
      {"list_not_an_archive", {"list", "junk"}, "", "not a morvek archive\n", 1},
      {"list_empty_file", {"list", "empty"}, "", "not a morvek archive\n", 1},
      {"test_missing", {"test", "missing"}, "", perror_text("missing", ENOENT), 1},
      {"test_not_an_archive", {"test", "junk"}, "", "not a morvek archive\n", 1},
      {"bench_missing", {"bench", "missing", "--codec", "store"}, "", perror_text("missing", ENOENT), 1},
  };
  // A value-taking option as the last argument is an unknown option.
  static const char* const valued[] = {"--slices", "--slice-size", "--threads", "--level", "--iters", "--codec"};
  // Runs parallel to the array of options above: entry i names the test for option i, so the two
  // must be extended together.
  static const char* const valued_names[] = {"slices_without_value",       "slice_size_without_value",
                                             "threads_last_without_value", "level_without_value",
                                             "iters_without_value",        "codec_without_value"};
  // The bound is the length of both arrays. The input "missing" does not exist, so a run that got
  // as far as opening it would show a perror line and status 1 instead of the expected option
  // error and 2.
  for (int i = 0; i < 6; ++i)
    v.push_back({valued_names[i], {"bench", "missing", valued[i]}, "", format("unknown option %s\n", valued[i]), 2});
  return v;
}

// One archive is made for the whole suite and each case gets a copy of its bytes in its own
// directory, so the many cases do not each pay for a create.
class CommandLineFailure : public in_dir<::testing::TestWithParam<failure_case>> {
 protected:
  // Runs once, before any case has its directory, hence the temporary directory of its own and the
  // full paths. The archive still stores the base name "in". If create fails, the assertion only
  // leaves this function and arc_image stays empty, which the test body checks.
  static void SetUpTestSuite() {
    test::temp_dir d;
    put(d / "in", test::text_bytes(1000));
    const run_result r = run_morvek({"create", d / "in", d / "arc", "--codec", "store", "--slices", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    arc_image = test::read_file(d / "arc");
  }
  // The base SetUp has to come first: the names below are relative and must land in the fresh
  // directory. These four files are the whole starting state, and the test expects exactly this
  // set afterwards.
  void SetUp() override {
    in_dir::SetUp();
    put("in", test::text_bytes(1000));
    put("junk", "this file is plain text and no archive of either container\n");
    put("empty", bytes{});
    put("arc", arc_image);
  }
  // Static because it outlives the fixture object, which googletest makes anew for each case;
  // inline so that it needs no definition outside the class.
  static inline bytes arc_image;
};

// Runs one command line and checks streams, status and directory together, so a command that
// prints the right error after touching a file still fails.
TEST_P(CommandLineFailure, prints_exactly_and_leaves_the_directory_alone) {
  const failure_case& c = GetParam();
  // Without this a failed suite setup would show up as puzzling differences in the cases that read
  // "arc".
  ASSERT_FALSE(arc_image.empty());
  const run_result r = run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // The listing is compared as a complete set, so both a leftover output and a vanished input are
  // caught.
  EXPECT_EQ(listing(), (names{"in", "junk", "empty", "arc"})) << "a failed run must not create or remove files";
  // The set of names cannot show an overwrite. This matters for cases such as third_operand, where
  // "arc" stands in the place of create's output.
  EXPECT_EQ(test::read_file("arc"), arc_image);
}

// The generator gives each case its readable name in place of an index, so that a single one can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cli, CommandLineFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// create: the report line, the slice plan and the thread count it shows.

struct create_case {
  const char* name;
  arg_list args;  // after "create in out --codec store"
  // The input is this many bytes of generated text. Its content does not affect the expected line,
  // because the cases use the store codec.
  std::size_t input_len;
  // The count the plan ends up with, which may be lower than the one asked for: the slice size is
  // rounded up to whole bytes first, then the input is divided by it.
  int slices;
  int threads;  // 0: the processor count
  // Whether the note about the CPU fallback is expected on standard error; the later of --gpu and
  // --cpu decides.
  bool note;
};
void PrintTo(const create_case& c, std::ostream* os) { *os << c.name; }

// Expected slices follow from the rounding: level_and_iters_accepted has 100 bytes and the default
// 64 slices, so ceil(100 / 64) = 2 bytes a slice and 50 slices. With "64K" a slice is 65536 bytes
// and 200000 bytes need 4; "0.5K" is 512 bytes and 1000 bytes need 2. An unreadable size or a
// slice count below 1 leads to 1 MiB slices, hence 1.
const create_case CREATE_CASES[] = {
    {"four_slices", {"--threads", "2", "--slices", "4"}, 1000, 4, 2, false},
    {"default_slices_and_threads", {}, 1000, 63, 0, false},  // ceil(1000 / 64) = 16 bytes a slice
    {"threads_zero", {"--threads", "0"}, 1000, 63, 1, false},
    {"threads_negative", {"--threads", "-4", "--slices", "6"}, 10, 5, 1, false},   // 2-byte slices
    {"ceiling_slice_size", {"--slices", "4", "--threads", "3"}, 10, 4, 3, false},  // 3, 3, 3, 1
    {"more_slices_than_bytes", {"--slices", "64", "--threads", "3"}, 3, 3, 3, false},
    {"slice_size_64K", {"--slice-size", "64K", "--threads", "2"}, 200000, 4, 2, false},
    {"slice_size_wins_over_slices", {"--slice-size", "100", "--slices", "8", "--threads", "2"}, 1000, 10, 2, false},
    {"slices_before_slice_size", {"--slices", "8", "--slice-size", "100", "--threads", "2"}, 1000, 10, 2, false},
    {"slice_size_fraction", {"--slice-size", "0.5K", "--threads", "2"}, 1000, 2, 2, false},
    {"slice_size_abc_means_1MiB", {"--slice-size", "abc", "--threads", "2"}, 1000, 1, 2, false},
    {"negative_slices_means_1MiB", {"--slices", "-3", "--threads", "2"}, 1000, 1, 2, false},
    {"zero_slices_means_1MiB", {"--slices", "0", "--threads", "2"}, 1000, 1, 2, false},
    {"last_occurrence_wins", {"--slices", "3", "--threads", "7", "--slices", "5", "--threads", "2"}, 1000, 5, 2, false},
    {"level_and_iters_accepted", {"--level", "-3", "--iters", "9", "--threads", "2"}, 100, 50, 2, false},
    {"gpu_then_cpu", {"--gpu", "--cpu", "--threads", "2", "--slices", "4"}, 1000, 4, 2, false},
    {"cpu_then_gpu", {"--cpu", "--gpu", "--threads", "0", "--slices", "4"}, 1000, 4, 1, true},
    {"empty_input", {"--threads", "2"}, 0, 0, 2, false},
};

// Adds nothing to the base; the separate type gives the suite its own name and its own kind of
// parameter.
class CreateReport : public in_dir<::testing::TestWithParam<create_case>> {};

// Checks the report against a size computed from the layout, and then the file on disk against the
// same size, so the report and the archive cannot be wrong together unnoticed.
TEST_P(CreateReport, shows_plan_size_and_threads) {
  const create_case& c = GetParam();
  const bytes input = test::text_bytes(c.input_len);
  put("in", input);
  const run_result r = run(arg_list{"create", "in", "out", "--codec", "store"} + c.args);
  const int threads = c.threads == 0 ? cpus() : c.threads;
  // The 2 is the length of the stored name "in".
  const std::uint64_t size = morvek01_store_size(c.input_len, 2, c.slices);
  EXPECT_EQ(mask(r.out),
            format("created out: %zu -> %llu bytes (%s%%) slices=%d codec=store threads=%d # MB/s\n", c.input_len,
                   static_cast<unsigned long long>(size), ratio(size, c.input_len).c_str(), c.slices, threads));
  // The note shows the same effective thread count as the report line: cpu_then_gpu passes
  // --threads 0 and expects 1 in both.
  EXPECT_EQ(r.err, c.note ? note(threads) : "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file_size("out"), size);
  EXPECT_EQ(listing(), (names{"in", "out"}));
}

INSTANTIATE_TEST_SUITE_P(Cli, CreateReport, ::testing::ValuesIn(CREATE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Round trips over every codec of the build and both containers.

struct codec_case {
  // One way to choose a codec on the command line. Aliases and defaults have cases of their own,
  // so the name the reports show is checked separately from the name typed.
  const char* name;
  arg_list args;
  const char* shown;  // codec name in the reports
  // Selects the legacy expectations: another label and archive size, no stored name, one slice
  // even for an empty input and no store fallback for single slices.
  bool legacy;
};
void PrintTo(const codec_case& c, std::ostream* os) { *os << c.name; }

// The same codec is reached by several routes: no option gives lz4, "zip" is reported as deflate,
// and --legacy alone gives rle. Legacy rle is shown as "rle(legacy)" while legacy store is shown
// as plain "store", which is why the label is spelled out for each case.
const codec_case CODEC_CASES[] = {
    {"store", {"--codec", "store"}, "store", false},
    {"lz4", {"--codec", "lz4"}, "lz4", false},
    {"lz4_by_default", {}, "lz4", false},
    {"snappy", {"--codec", "snappy"}, "snappy", false},
    {"deflate", {"--codec", "deflate"}, "deflate", false},
    {"zip_is_deflate", {"--codec", "zip"}, "deflate", false},
    {"deflate_level_9", {"--codec", "deflate", "--level", "9"}, "deflate", false},
    {"deflate_level_negative", {"--codec", "deflate", "--level", "-3"}, "deflate", false},
    {"legacy_rle_by_default", {"--legacy"}, "rle(legacy)", true},
    {"legacy_rle", {"--codec", "rle", "--legacy"}, "rle(legacy)", true},
    {"legacy_store", {"--legacy", "--codec", "store"}, "store", true},
};

// The values parsed from one slice line of list's output. The sizes are unsigned long long to
// match the %llu that sscanf reads them with.
struct slice_line {
  int index = -1;
  std::string codec;
  unsigned long long comp = 0, raw = 0;
};

// Parses the slice lines out of list's output. The search starts at the first newline, so the
// header is skipped, and lines of another form, such as "  ... (24 more)", are passed over.
std::vector<slice_line> slice_lines(const std::string& list_out) {
  std::vector<slice_line> v;
  std::size_t pos = list_out.find('\n');
  // The second condition ends the loop at the final newline, after which no line follows; the
  // first one ends it when the last line has no newline.
  while (pos != std::string::npos && pos + 1 < list_out.size()) {
    // When no newline is left this is npos; substr then takes the rest of the text, and the
    // assignment at the bottom of the loop ends it.
    const std::size_t end = list_out.find('\n', pos + 1);
    const std::string line = list_out.substr(pos + 1, end - pos - 1);
    slice_line s;
    char codec[32];
    // The width of 31 leaves room for the terminator in the 32-byte buffer. All four fields must
    // convert, so a half-read line is never added. A blank in the format matches any amount of
    // padding, so column widths are not checked here; list_columns_keep_their_widths does that.
    if (std::sscanf(line.c_str(), "  slice %d %31s comp=%llu raw=%llu", &s.index, codec, &s.comp, &s.raw) == 4) {
      s.codec = codec;
      v.push_back(s);
    }
    pos = end;
  }
  return v;
}

class RoundTrip : public in_dir<::testing::TestWithParam<codec_case>> {};

// Takes three inputs through create, list, test and extract and ties the numbers in the reports to
// one another and to the file size, since the length of a compressed archive cannot be predicted.
TEST_P(RoundTrip, create_list_test_extract) {
  const codec_case& c = GetParam();
  bytes mixed = test::text_bytes(30000);
  const std::uint32_t seed = 20240611;
  // The mixed input has 30000 + 20000 + 10000 = 60000 bytes, so 7 slices are ceil(60000 / 7) =
  // 8572 bytes each. Slice 4 runs from 34288 to 42860, inside the noise from 30000 to 50000, while
  // slices 0 to 2 end at 25716 and are text only.
  const bytes noise = test::random_bytes(20000, seed);  // covers slice 4 whole: it does not shrink
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const bytes tail = test::text_bytes(10000);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  // The slices member is what the plan must yield from --slices 7: one byte can fill only 1 slice,
  // and an empty input gives none in MORVEK01 but one empty slice in the legacy container.
  const struct {
    const char* name;
    bytes data;
    int slices;
  } inputs[] = {{"empty", {}, c.legacy ? 1 : 0}, {"one_byte", {'x'}, 1}, {"mixed", mixed, 7}};

  for (const auto& in : inputs) {
    SCOPED_TRACE(std::string(in.name) + ", noise seed " + std::to_string(seed));
    put("in.dat", in.data);
    const std::size_t n = in.data.size();
    const std::string suffix = c.legacy ? " legacy-MRVK1" : "";

    // The case's own options come last, after those shared by all the cases.
    const run_result made = run(arg_list{"create", "in.dat", "a.arc", "--slices", "7", "--threads", "3"} + c.args);
    const std::uint64_t size = file_size("a.arc");
    const auto ull_size = static_cast<unsigned long long>(size);
    EXPECT_EQ(mask(made.out), format("created a.arc: %zu -> %llu bytes (%s%%) slices=%d codec=%s%s threads=3 # MB/s\n",
                                     n, ull_size, ratio(size, n).c_str(), in.slices, c.shown, suffix.c_str()));
    EXPECT_EQ(made.err, "");
    ASSERT_EQ(made.status, 0);
    // Only a store archive has a length known beforehand; the 6 is the length of "in.dat". For the
    // other codecs the size is checked further down through the listed payload sizes.
    if (std::string(c.shown) == "store") {
      EXPECT_EQ(size, c.legacy ? mrvk1_store_size(n, in.slices) : morvek01_store_size(n, 6, in.slices));
    }

    // The line that both list and test must begin with. It is built from the real file size, so
    // the printed archive length and ratio are checked too.
    const std::string header = format("a.arc: %s slices=%d orig=%zu codec=%s archive=%llu ratio=%s%%%s\n",
                                      c.legacy ? "legacy-MRVK1" : "MORVEK01", in.slices, n, c.shown, ull_size,
                                      ratio(size, n).c_str(), c.legacy ? "" : " name=in.dat");
    const run_result listed = run({"list", "a.arc"});
    // Only the header is compared as text; the slice lines carry compressed sizes that differ by
    // codec and are parsed below.
    EXPECT_EQ(listed.out.substr(0, header.size()), header);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
    const std::vector<slice_line> lines = slice_lines(listed.out);
    // No input makes more than 7 slices, below the 16 that list shows at most, so each slice has
    // its line and the sums below are complete.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(in.slices));
    unsigned long long comp_sum = 0, raw_sum = 0;
    bool shrunk = false, fell_back = false;
    for (const slice_line& s : lines) {
      comp_sum += s.comp;
      raw_sum += s.raw;
      if (c.legacy) {
        EXPECT_EQ(s.codec, c.shown) << "slice " << s.index;
      }
      // Shows that the codec really did some work, and not that every slice was stored raw behind
      // a compressed label.
      if (s.codec == c.shown && s.comp < s.raw) shrunk = true;
      if (s.codec == "store") {
        EXPECT_EQ(s.comp, s.raw) << "slice " << s.index;
        // An empty slice is stored with equal sizes as well, so it does not count as a fallback.
        if (s.raw > 0) fell_back = true;
      }
    }
    EXPECT_EQ(raw_sum, n);
    if (!c.legacy) {
      // The payload sizes in the table, the name and the fixed parts must add up to the file
      // exactly, leaving no room for padding or trailing bytes.
      EXPECT_EQ(morvek01::archive_len(6, static_cast<std::uint64_t>(in.slices), comp_sum), size);
      // Only the mixed input has both a slice that is all text and one that is all noise, so only
      // there must both outcomes occur.
      if (std::string(in.name) == "mixed" && std::string(c.shown) != "store") {
        EXPECT_TRUE(shrunk) << "text slices must compress";
        EXPECT_TRUE(fell_back) << "the noise slice must be stored raw";
      }
    }

    const run_result tested = run({"test", "a.arc"});
    EXPECT_EQ(tested.out, header + format("test ok (%zu bytes, crc ok)\n", n));
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(tested.status, 0);

    const run_result got = run({"extract", "a.arc", "o.dat", "--threads", "3"});
    EXPECT_EQ(mask(got.out),
              format("extracted o.dat: %zu bytes slices=%d%s threads=3 # MB/s crc ok\n", n, in.slices, suffix.c_str()));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the contents
    // of two vectors.
    EXPECT_TRUE(test::read_file("o.dat") == in.data) << "restored bytes differ";
    EXPECT_EQ(listing(), (names{"in.dat", "a.arc", "o.dat"}));
    // Clears the outputs so that the next input's create and extract must make their own;
    // otherwise stale files could satisfy the listing above.
    std::remove("o.dat");
    std::remove("a.arc");
  }
}

// Every plan shape on one thread and on many: the bytes come back whole.
TEST_P(RoundTrip, plans_and_thread_counts) {
  // Noise is inserted into skewed data so that compressible and incompressible stretches fall
  // differently under each plan. The input has 155000 bytes: 200 slices are 775 bytes each and
  // slices 91 to 95 lie wholly in the noise at 70000 to 75000, while with 4K slices none does.
  const codec_case& c = GetParam();
  bytes in = test::skewed_bytes(150000, 7);
  const bytes noise = test::random_bytes(5000, 8);
  in.insert(in.begin() + 70000, noise.begin(), noise.end());
  put("in.dat", in);
  const arg_list plans[] = {
      {}, {"--slices", "1"}, {"--slices", "200"}, {"--slice-size", "4K"}, {"--slice-size", "777"}};
  // All combinations write to the same two names, so each run also replaces the longer or shorter
  // files of the run before.
  for (const arg_list& plan : plans) {
    for (const char* threads : {"1", "8"}) {
      const std::string what = "plan " + (plan.empty() ? std::string("default") : plan[0] + " " + plan[1]) +
                               ", threads " + threads;
      SCOPED_TRACE(what);
      const run_result made = run(arg_list{"create", "in.dat", "a.arc", "--threads", threads} + plan + c.args);
      // Fatal because a failed create would leave the archive of the previous plan in place, and
      // extracting that would still restore the right bytes.
      ASSERT_EQ(made.status, 0) << made.err;
      const run_result out = run({"extract", "a.arc", "out.dat", "--threads", threads});
      ASSERT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(test::read_file("out.dat"), in);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, RoundTrip, ::testing::ValuesIn(CODEC_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// list: slice lines, the "more" line, names and empty inputs.

TEST_F(Cli, list_shows_at_most_sixteen_slices) {
  // The cases sit on both sides of the limit: 16 slices are all shown without an extra line, 17
  // show 16 and "1 more", 40 show 16 and "24 more".
  const struct { int slices, more; } cases[] = {{1, 0}, {16, 0}, {17, 1}, {40, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slices);
    // Ten bytes for each slice make the division exact, so every slice line has the same sizes and
    // differs only in its index.
    const std::size_t n = 10 * static_cast<std::size_t>(c.slices);
    put("in", test::text_bytes(n));
    ASSERT_EQ(run({"create", "in", "a", "--codec", "store", "--slices", std::to_string(c.slices)}).status, 0);
    const std::uint64_t size = morvek01_store_size(n, 2, c.slices);
    std::string want = format("a: MORVEK01 slices=%d orig=%zu codec=store archive=%llu ratio=%s%% name=in\n", c.slices,
                              n, static_cast<unsigned long long>(size), ratio(size, n).c_str());
    for (int i = 0; i < c.slices && i < 16; ++i) want += format("  slice %-5d store    comp=10         raw=10\n", i);
    if (c.more > 0) want += format("  ... (%d more)\n", c.more);
    const run_result r = run({"list", "a"});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Literal text pins the padding that slice_lines ignores. The slice size is ceil(100000 / 3) =
// 33334, which leaves 33332 for the last slice; the archive adds 210 bytes for the header, a
// two-byte name and three table entries.
TEST_F(Cli, list_columns_keep_their_widths) {
  put("in", test::text_bytes(100000));
  ASSERT_EQ(run({"create", "in", "a", "--codec", "store", "--slices", "3"}).status, 0);
  const run_result r = run({"list", "a"});
  EXPECT_EQ(r.out,
            "a: MORVEK01 slices=3 orig=100000 codec=store archive=100210 ratio=100.21% name=in\n"
            "  slice 0     store    comp=33334      raw=33334\n"
            "  slice 1     store    comp=33334      raw=33334\n"
            "  slice 2     store    comp=33332      raw=33332\n");
  EXPECT_EQ(r.status, 0);
}

// The stored name is what follows the last '/' or '\' of the input path.
TEST_F(Cli, stored_name_follows_the_last_separator) {
  // Needed for the one case with an absolute path; the others are relative to the test's
  // directory.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // On POSIX systems a backslash is an ordinary character in a file name, so this is one directory
  // named w\x, and "sub\in.bin" below is one file beside "sub". The name is cut at the backslash
  // all the same.
  ASSERT_EQ(mkdir("w\\x", 0755), 0);
  const struct {
    std::string path, name;
  } cases[] = {
      {"in.bin", "in.bin"}, {"sub/in.bin", "in.bin"}, {"sub\\in.bin", "in.bin"},          {"sub/a\\b", "b"},
      {"w\\x/y", "y"},      {"./in.bin", "in.bin"},   {std::string(cwd) + "/abs", "abs"}, {"t\\", ""},
      {"-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    put(c.path, test::text_bytes(10));
    ASSERT_EQ(run({"create", c.path, "n.arc", "--codec", "store", "--slices", "1"}).status, 0);
    // The length of the expected name enters the archive size, so storing the whole path would
    // fail here even if list shortened it for display.
    const std::uint64_t size = morvek01_store_size(10, c.name.size(), 1);
    const run_result r = run({"list", "n.arc"});
    // A path that ends in a separator, "t\", leaves an empty name, and then the " name=" part is
    // expected to be missing altogether.
    EXPECT_EQ(r.out, format("n.arc: MORVEK01 slices=1 orig=10 codec=store archive=%llu ratio=%s%%%s%s\n"
                            "  slice 0     store    comp=10         raw=10\n",
                            static_cast<unsigned long long>(size), ratio(size, 10).c_str(),
                            c.name.empty() ? "" : " name=", c.name.c_str()));
    EXPECT_EQ(r.status, 0);
  }
}

// A stored name comes from the archive: control characters and bytes that
// are not UTF-8 are shown escaped, so that no name can drive the terminal or
// forge a line; printable names, UTF-8 included, are shown as they are.
TEST_F(Cli, hostile_stored_names_are_shown_escaped) {
  // Besides plain control characters the table holds a C1 control that is valid UTF-8 (c2 9b), a
  // lone continuation byte, a sequence cut short, an overlong form and a surrogate. The c1 literal
  // is written in two pieces because a hex escape takes in all the hex digits that follow, so
  // "31m" must not touch \x9b.
  const struct {
    std::string name, shown;
  } cases[] = {
      {"clear\x1b[2Jscreen", "clear\\x1b[2Jscreen"},
      {"two\nslice 0     store    comp=1", "two\\nslice 0     store    comp=1"},
      {"cr\rbell\atab\tdel\x7f", "cr\\rbell\\x07tab\\tdel\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},
      {"lone \x9b byte, cut \xe2\x82", "lone \\x9b byte, cut \\xe2\\x82"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"Ünïcødé € 😀 ~", "Ünïcødé € 😀 ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    put(c.name, "x");
    ASSERT_EQ(run({"create", c.name, "n.arc", "--codec", "store"}).status, 0);
    // Uses the length of the raw name: escaping happens when the name is shown, not when it is
    // stored, so "\x7f" counts as one byte here although four characters are printed.
    const std::uint64_t size = morvek01_store_size(1, c.name.size(), 1);
    const std::string header = format("n.arc: MORVEK01 slices=1 orig=1 codec=store archive=%llu ratio=%s%% name=%s\n",
                                      static_cast<unsigned long long>(size), ratio(size, 1).c_str(), c.shown.c_str());
    // Both commands print the name through their header line, so both are checked for the escaped
    // form.
    EXPECT_EQ(run({"list", "n.arc"}).out, header + "  slice 0     store    comp=1          raw=1\n");
    EXPECT_EQ(run({"test", "n.arc"}).out, header + "test ok (1 bytes, crc ok)\n");
    ASSERT_EQ(unlink(c.name.c_str()), 0);
  }
}

// Checks that "-" is taken as a file name for both input and output. Standard output must
// therefore carry the report line and not the archive or the restored bytes.
TEST_F(Cli, lone_dash_names_files_not_streams) {
  put("-", "hello");
  const run_result made = run({"create", "-", "d.arc", "--codec", "store", "--slices", "1", "--threads", "1"});
  // 118 is 5 bytes of data, a one-byte name and 112 bytes of header and table entry; 118 / 5 gives
  // the 2360.00%.
  EXPECT_EQ(mask(made.out), "created d.arc: 5 -> 118 bytes (2360.00%) slices=1 codec=store threads=1 # MB/s\n");
  ASSERT_EQ(made.status, 0);
  // Removed so that the file read back at the end can only have come from extract.
  ASSERT_EQ(std::remove("-"), 0);
  const run_result got = run({"extract", "d.arc", "-", "--threads", "1"});
  EXPECT_EQ(mask(got.out), "extracted -: 5 bytes slices=1 threads=1 # MB/s crc ok\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(test::slurp("-"), "hello");
}

// A plan of more slices than an archive may hold is refused before anything
// is read or written, with a line that says why after the usual message.
TEST_F(Cli, too_many_slices_says_why) {
  // Sparse: the plan is refused by the input's length alone.
  put("big", bytes{});
  // One byte past the limit, so that slices of one byte make exactly one slice too many.
  ASSERT_EQ(truncate("big", 100000001), 0);
  const std::string why =
      "compress failed\n100000001 slices: an archive holds at most 100000000; use a larger --slice-size\n";
  // The options reach the same plan in different ways: a size of 1 directly, 2147483647 slices
  // through ceil(100000001 / 2147483647) = 1 byte a slice, and the legacy container, which is held
  // to the same limit.
  const arg_list cases[] = {
      {"--slice-size", "1"},
      {"--slices", "2147483647"},
      {"--legacy", "--codec", "store", "--slice-size", "1"},
  };
  for (const arg_list& opts : cases) {
    SCOPED_TRACE(opts[0]);
    const run_result r = run(arg_list{"create", "big", "out"} + opts);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why);
    EXPECT_EQ(r.status, 1);
    // Refusal has to come before the output is opened, so not even an empty "out" may appear.
    EXPECT_EQ(listing(), (names{"big"}));
  }
}

// Confined to two processors, morvek starts two threads by default and says
// so, as --version counts them.
TEST_F(Cli, default_threads_follow_the_cpu_affinity) {
  cpu_set_t all, two;
  // On a machine with too few processors the default count could not be told from the confined
  // one, so the test skips itself.
  if (!test::two_allowed_cpus(all, two, 3)) GTEST_SKIP() << "too few processors to confine";
  put("in", test::text_bytes(1000));
  // The child inherits the affinity of the thread that forks it.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const run_result made = run({"create", "in", "out", "--codec", "store", "--slices", "4"});
  const run_result version = run({"--version"});
  // The full set is restored before the outputs are compared, because the affinity belongs to the
  // test process and later tests would inherit the two processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(mask(made.out), "created out: 1000 -> 1258 bytes (125.80%) slices=4 codec=store threads=2 # MB/s\n");
  // The blanks on both sides keep a count such as 20 from matching.
  EXPECT_NE(version.out.find(" cpus=2 "), std::string::npos) << version.out;
}

// Sizes of zero meet every ratio and rate here. Both are expected as plain zeros, so the lines
// from create and extract can be compared without masking.
TEST_F(Cli, empty_input_in_every_command) {
  put("empty", bytes{});
  const run_result made = run({"create", "empty", "e.arc", "--codec", "store", "--threads", "2"});
  EXPECT_EQ(made.out, "created e.arc: 0 -> 69 bytes (0.00%) slices=0 codec=store threads=2 0.0 MB/s\n");
  EXPECT_EQ(made.err, "");
  ASSERT_EQ(made.status, 0);
  // The 69 bytes are the 64 of the header and the five-byte name "empty"; with no slices there is
  // no table entry and no payload.
  EXPECT_EQ(file_size("e.arc"), 69u);

  const std::string header = "e.arc: MORVEK01 slices=0 orig=0 codec=store archive=69 ratio=0.00% name=empty\n";
  const run_result listed = run({"list", "e.arc"});
  EXPECT_EQ(listed.out, header);
  EXPECT_EQ(listed.status, 0);
  const run_result tested = run({"test", "e.arc"});
  EXPECT_EQ(tested.out, header + "test ok (0 bytes, crc ok)\n");
  EXPECT_EQ(tested.status, 0);
  const run_result got = run({"extract", "e.arc", "o", "--threads", "2"});
  EXPECT_EQ(got.out, "extracted o: 0 bytes slices=0 threads=2 0.0 MB/s crc ok\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(file_size("o"), 0u);

  // The legacy container describes an empty input by one slice of zero length, so its archive has
  // one slice header and list prints one slice line, unlike MORVEK01 above.
  const run_result legacy = run({"create", "empty", "l.arc", "--legacy", "--codec", "store", "--threads", "2"});
  EXPECT_EQ(legacy.out, "created l.arc: 0 -> 42 bytes (0.00%) slices=1 codec=store legacy-MRVK1 threads=2 0.0 MB/s\n");
  ASSERT_EQ(legacy.status, 0);
  const run_result legacy_listed = run({"list", "l.arc"});
  EXPECT_EQ(legacy_listed.out,
            "l.arc: legacy-MRVK1 slices=1 orig=0 codec=store archive=42 ratio=0.00%\n"
            "  slice 0     store    comp=0          raw=0\n");
  const run_result legacy_got = run({"extract", "l.arc", "lo", "--threads", "2"});
  EXPECT_EQ(legacy_got.out, "extracted lo: 0 bytes slices=1 legacy-MRVK1 threads=2 0.0 MB/s crc ok\n");
  EXPECT_EQ(file_size("lo"), 0u);

  const run_result bench = run({"bench", "empty", "--codec", "store", "--threads", "2", "--iters", "2"});
  // Masks the seconds only. The rates stay visible because they must be exactly 0.0 for an input
  // without bytes.
  EXPECT_EQ(mask_times(bench.out),
            format("bench empty: 0 -> 69 bytes ratio=0.00%% slices=0 codec=store threads=2 cpus=%d iters=2 (best)\n"
                   "  compress #s 0.0 MB/s | decompress #s 0.0 MB/s | roundtrip OK\n",
                   cpus()));
  EXPECT_EQ(bench.status, 0);
}

// ---------------------------------------------------------------------------
// Damaged archives: what list, test and extract say, and that a failed
// extract creates nothing and leaves an existing output untouched.

// Where slice i's table entry starts: the base archives store the name "in".
std::size_t entry_at(int i) { return morvek01::HEADER_LEN + 2 + morvek01::ENTRY_LEN * static_cast<std::size_t>(i); }

using test::layout::get;
using test::layout::set;

// Reads the payload's offset from the slice's own table entry and flips one bit in its sixth byte.
// The length stays the same and the table still parses, so only the checksum can tell. The slice
// must have at least 6 bytes; the tests here have 250 or more.
template <int SLICE>
void flip_payload_of_slice(bytes& b) {
  b[get(b, entry_at(SLICE), morvek01::entry::PAYLOAD_OFF) + 5] ^= 0x01;
}
// The archive ends with the last slice's payload, so this is expected to be reported as damage to
// slice 3 of 4.
void flip_last_byte(bytes& b) { b.back() ^= 0x80; }
// Changes the table and not the data: the checksum of the compressed bytes still matches, and the
// damage shows only when the restored bytes are checked. That is why the expected verdict names no
// slice.
void wrong_raw_crc_of_slice_1(bytes& b) { b[entry_at(1) + morvek01::entry::RAW_CRC.pos] ^= 0x01; }
// Changes the codec id alone and leaves the payload and its checksums as they were, so the outcome
// depends on the id only. The id is a template argument because damage_case holds a plain function
// pointer that takes nothing but the image.
template <std::uint32_t ID>
void codec_of_slice_1(bytes& b) {
  set(b, entry_at(1), morvek01::entry::CODEC, ID);
}
// The two ids differ so that the message tells which slice was named: zstd in slice 1 has to win
// over bitcomp in slice 3.
void two_foreign_codecs(bytes& b) {
  set(b, entry_at(3), morvek01::entry::CODEC, 6);
  set(b, entry_at(1), morvek01::entry::CODEC, 2);
}
// Flips a bit in the fourth byte after the file header and the first slice header. The legacy
// layout has no offset table to read, so the position is computed from the two header lengths.
void flip_legacy_payload(bytes& b) { b[mrvk1::HEADER_LEN + mrvk1::SLICE_HEADER_LEN + 3] ^= 0x01; }

struct damage_case {
  const char* name;
  bool legacy;
  // Edits the archive in memory before it is written as bad.arc. The patches keep its length,
  // which the expected header line relies on.
  void (*patch)(bytes&);
  // Whether the header and table are still accepted. If not, list and test print no header and
  // report "not a morvek archive" instead of a verdict.
  bool parses;
  std::string verdict;  // test's line after the header
  // Expected from each extract of the case, whether the output is new, cannot be created or
  // already exists.
  std::string extract_err;
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

// extract gives this one line for any checksum damage; which slice is broken is told by test
// alone.
const std::string CORRUPT = "corrupt or unsupported archive\n";
// What extract prints on standard error for a codec that is known but cannot be decoded here.
// foreign_verdict below is the counterpart that test prints on standard output.
std::string foreign(const char* codec) {
  return format("archive uses codec %s, not in portable CPU build; extract with core build\n", codec);
}
std::string foreign_verdict(const char* codec) {
  return format("test FAILED (codec %s not in portable CPU build)\n", codec);
}

// Ids 2, 5, 6 and 7 are known codecs, so the archive parses and the message names them. Id 8 is
// unknown and makes the whole archive unreadable, even though the other slices are intact.
std::vector<damage_case> damage_cases() {
  return {
      {"first_payload_byte", false, flip_payload_of_slice<0>, true, "test FAILED (slice 0 compressed CRC32C)\n",
       CORRUPT},
      {"payload_byte", false, flip_payload_of_slice<2>, true, "test FAILED (slice 2 compressed CRC32C)\n", CORRUPT},
      {"last_payload_byte", false, flip_last_byte, true, "test FAILED (slice 3 compressed CRC32C)\n", CORRUPT},
      {"raw_crc", false, wrong_raw_crc_of_slice_1, true, "test FAILED\n", CORRUPT},
      {"codec_zstd", false, codec_of_slice_1<2>, true, foreign_verdict("zstd"), foreign("zstd")},
      {"codec_gdeflate", false, codec_of_slice_1<5>, true, foreign_verdict("gdeflate"), foreign("gdeflate")},
      {"codec_bitcomp", false, codec_of_slice_1<6>, true, foreign_verdict("bitcomp"), foreign("bitcomp")},
      {"codec_ans", false, codec_of_slice_1<7>, true, foreign_verdict("ans"), foreign("ans")},
      {"first_foreign_codec_named", false, two_foreign_codecs, true, foreign_verdict("zstd"), foreign("zstd")},
      {"codec_8_unknown", false, codec_of_slice_1<8>, false, "", CORRUPT},
      {"legacy_payload_byte", true, flip_legacy_payload, true, "test FAILED\n", CORRUPT},
  };
}

class Damaged : public in_dir<::testing::TestWithParam<damage_case>> {};

// Damages one archive and checks that test and list describe it, and that three ways of extracting
// it all refuse without leaving a trace.
TEST_P(Damaged, is_reported_and_writes_nothing) {
  const damage_case& c = GetParam();
  put("in", test::text_bytes(1000));
  arg_list make = {"create", "in", "arc", "--codec", "store", "--slices", "4"};
  if (c.legacy) make.push_back("--legacy");
  ASSERT_EQ(run(make).status, 0);
  bytes image = test::read_file("arc");
  // The patches index into the image by the known layout, so the length is confirmed before any of
  // them runs.
  ASSERT_EQ(image.size(), c.legacy ? mrvk1_store_size(1000, 4) : morvek01_store_size(1000, 2, 4));
  c.patch(image);
  put("bad.arc", image);
  // The same header is expected for every patch that still parses: the codec shown there stays
  // "store" even when a table entry names another one.
  const std::string header =
      c.legacy ? "bad.arc: legacy-MRVK1 slices=4 orig=1000 codec=store archive=1090 ratio=109.00%\n"
               : "bad.arc: MORVEK01 slices=4 orig=1000 codec=store archive=1258 ratio=125.80% name=in\n";

  const run_result tested = run({"test", "bad.arc"});
  EXPECT_EQ(tested.out, c.parses ? header + c.verdict : "");
  EXPECT_EQ(tested.err, c.parses ? "" : "not a morvek archive\n");
  EXPECT_EQ(tested.status, 1);

  const run_result listed = run({"list", "bad.arc"});
  EXPECT_EQ(listed.out.substr(0, header.size()), c.parses ? header : "");
  EXPECT_EQ(listed.err, c.parses ? "" : "not a morvek archive\n");
  // list succeeds on damaged payloads because it reports the table and does not check the data;
  // only an archive that does not parse makes it fail.
  EXPECT_EQ(listed.status, c.parses ? 0 : 1);

  const run_result fresh = run({"extract", "bad.arc", "fresh"});
  EXPECT_EQ(fresh.out, "");
  EXPECT_EQ(fresh.err, c.extract_err);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_FALSE(exists("fresh"));

  // The archive is checked before a path that cannot be written is
  // reported: the damage is what the user hears of.
  const run_result nowhere = run({"extract", "bad.arc", "missing/out"});
  EXPECT_EQ(nowhere.err, c.extract_err);
  EXPECT_EQ(nowhere.status, 1);

  put("keep", "precious bytes");
  // A mode that differs from that of the input, so that a failed extract which had already carried
  // over the permission bits would be noticed.
  ASSERT_EQ(chmod("keep", 0600), 0);
  const run_result over = run({"extract", "bad.arc", "keep"});
  EXPECT_EQ(over.err, c.extract_err);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(test::slurp("keep"), "precious bytes");
  struct stat st {};
  ASSERT_EQ(stat("keep", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The complete set also shows that no temporary file stays behind next to the output.
  EXPECT_EQ(listing(), (names{"in", "arc", "bad.arc", "keep"}));
}

INSTANTIATE_TEST_SUITE_P(Cli, Damaged, ::testing::ValuesIn(damage_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The header and the slice lines take the codec from different places: after one table entry is
// changed, the header still says store while slice 1 says zstd. Listing needs no decoder, so the
// status is 0.
TEST_F(Cli, list_names_the_codec_of_each_slice) {
  put("in", test::text_bytes(1000));
  ASSERT_EQ(run({"create", "in", "arc", "--codec", "store", "--slices", "4"}).status, 0);
  bytes image = test::read_file("arc");
  codec_of_slice_1<2>(image);
  put("arc", image);
  const run_result r = run({"list", "arc"});
  EXPECT_EQ(r.out,
            "arc: MORVEK01 slices=4 orig=1000 codec=store archive=1258 ratio=125.80% name=in\n"
            "  slice 0     store    comp=250        raw=250\n"
            "  slice 1     zstd     comp=250        raw=250\n"
            "  slice 2     store    comp=250        raw=250\n"
            "  slice 3     store    comp=250        raw=250\n");
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// bench: both report lines, iterations and the thread count.

struct bench_case {
  // Names one bench run. The iters and threads members hold the values expected in the report,
  // after the program has raised what is below 1.
  const char* name;
  arg_list args;  // after the fixed ones, so they win
  int iters;
  int threads;
};
void PrintTo(const bench_case& c, std::ostream* os) { *os << c.name; }

// Three iterations are the default, and 0 or -2 become 1. Threads are 2 through the shared options
// unless the case overrides them, as threads_zero does with 0, which is reported as 1.
const bench_case BENCH_CASES[] = {
    {"default_iters", {}, 3, 2},
    {"iters_zero", {"--iters", "0"}, 1, 2},
    {"iters_negative", {"--iters", "-2"}, 1, 2},
    {"iters_five", {"--iters", "5"}, 5, 2},
    {"iters_last_wins", {"--iters", "5", "--iters", "2"}, 2, 2},
    {"threads_zero", {"--threads", "0", "--iters", "1"}, 1, 1},
};

class BenchReport : public in_dir<::testing::TestWithParam<bench_case>> {};

// The path is printed as given; the image size shows the base name was stored.
TEST_P(BenchReport, prints_two_lines) {
  const bench_case& c = GetParam();
  ASSERT_EQ(mkdir("sub", 0755), 0);
  put("sub/in.dat", test::text_bytes(1000));
  const run_result r =
      run(arg_list{"bench", "sub/in.dat", "--codec", "store", "--slices", "4", "--threads", "2"} + c.args);
  // 1262 is 1000 bytes of data, 64 of header, 192 for four table entries and 6 for "in.dat".
  // Storing the path as given would take 10 bytes for the name and give 1266.
  EXPECT_EQ(mask(r.out),
            format("bench sub/in.dat: 1000 -> 1262 bytes ratio=126.20%% slices=4 codec=store threads=%d cpus=%d "
                   "iters=%d (best)\n"
                   "  compress #s # MB/s | decompress #s # MB/s | roundtrip OK\n",
                   c.threads, cpus(), c.iters));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // bench must keep its archive and restored data to itself: neither the working directory nor the
  // input's own may gain a file.
  EXPECT_EQ(listing(), (names{"sub"}));
  EXPECT_EQ(listing("sub"), (names{"in.dat"}));
}

INSTANTIATE_TEST_SUITE_P(Cli, BenchReport, ::testing::ValuesIn(BENCH_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// The size of 1090 holds although the input has a longer name than in the damage tests, since the
// legacy container stores no name.
TEST_F(Cli, bench_legacy_store) {
  put("in.dat", test::text_bytes(1000));
  const run_result r =
      run({"bench", "in.dat", "--legacy", "--codec", "store", "--slices", "4", "--threads", "2", "--iters", "1"});
  EXPECT_EQ(mask(r.out),
            format("bench in.dat: 1000 -> 1090 bytes ratio=109.00%% slices=4 codec=store legacy-MRVK1 threads=2 "
                   "cpus=%d iters=1 (best)\n"
                   "  compress #s # MB/s | decompress #s # MB/s | roundtrip OK\n",
                   cpus()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// -q and --quiet: no report lines on success, while every failure still
// says what it is (a failed test's verdict with the line it belongs to).
TEST_F(Cli, quiet_prints_only_failures) {
  const bytes input = test::text_bytes(5000);
  put("in", input);
  ASSERT_EQ(run({"create", "in", "ref.arc", "--codec", "store", "--slices", "4"}).status, 0);
  bytes image = test::read_file("ref.arc");
  flip_payload_of_slice<2>(image);
  put("bad.arc", image);
  // The expected texts are taken from a run without the option, because list is expected to print
  // the same with it.
  const std::string listing_out = run({"list", "ref.arc"}).out;
  const std::string header = listing_out.substr(0, listing_out.find('\n') + 1);
  // Swaps the first three letters, turning "ref.arc" into "bad.arc". The rest of the line still
  // fits, as the flipped bit changes neither the length nor the table.
  const std::string bad_header = "bad" + header.substr(3);
  for (const std::string q : {"-q", "--quiet"}) {
    SCOPED_TRACE(q);
    const struct {
      arg_list args;
      std::string out, err;
      int status;
    } cases[] = {
        {{"create", "in", "a.arc", q}, "", "", 0},
        {{"extract", "a.arc", "out", q}, "", "", 0},
        {{"test", "a.arc", q}, "", "", 0},
        {{"bench", "in", q, "--iters", "1"}, "", "", 0},
        {{"list", "ref.arc", q}, listing_out, "", 0},
        {{"test", "bad.arc", q}, bad_header + "test FAILED (slice 2 compressed CRC32C)\n", "", 1},
        {{"extract", "bad.arc", "never", q}, "", "corrupt or unsupported archive\n", 1},
        {{"create", "missing", "never", q}, "", perror_text("missing", ENOENT), 1},
    };
    // The order matters: the first case makes the a.arc that the next two read. On the second pass
    // the files exist already and are replaced.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      const run_result r = run(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
    }
    // With no report to go by, the restored bytes show that the quiet runs did their work.
    EXPECT_TRUE(test::read_file("out") == input);
    EXPECT_FALSE(exists("never"));
  }
}

// A file archived and restored keeps its permission bits and times, file to
// file, whatever the umask and whatever a replaced target had; a stream in or
// a device out has none to give or take.
TEST_F(Cli, permission_bits_and_times_go_file_to_file) {
  // Uses EXPECT because a fatal assertion returns without a value and cannot stand in a lambda
  // that returns a struct. After a failure the zeroed struct makes the comparisons fail as well.
  const auto status_of = [](const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st;
  };
  put("in", test::text_bytes(3000));
  ASSERT_EQ(chmod("in", 0755), 0);
  // utimensat takes the access time first and the modification time second; only the second is
  // checked below. Its nanoseconds are not zero, so a copy that keeps whole seconds only would
  // fail. The times are set after the file is written, since writing would change them.
  const timespec old_times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, "in", old_times, 0), 0);
  put("a.arc", "an older archive");  // replaced: its own mode does not stay
  ASSERT_EQ(chmod("a.arc", 0600), 0);
  // The loop depends on its order: create hands the input's mode and times to the archive, and
  // extract hands the archive's on to "out", so the second step can only succeed if the first one
  // did.
  for (const char* cmd : {"create", "extract"}) {
    SCOPED_TRACE(cmd);
    const bool create = std::strcmp(cmd, "create") == 0;
    ASSERT_EQ(run({cmd, create ? "in" : "a.arc", create ? "a.arc" : "out"}).status, 0);
    const struct stat made = status_of(create ? "a.arc" : "out");
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    EXPECT_EQ(made.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(made.st_mtim.tv_nsec, old_times[1].tv_nsec);
  }
  EXPECT_TRUE(test::read_file("out") == test::read_file("in"));
  // A pipe has no mode or times to give: the new file is made as any new file.
  const mode_t mask = umask(022);
  // The mask can be read only by replacing it, so the old value is put back at once, before the
  // shell below inherits it.
  umask(mask);
  // The shell returns the status of the last command in the pipe, which is morvek. Its report is
  // discarded so that it does not mix with the test's output.
  ASSERT_EQ(std::system(("cat in | '" + std::string(MORVEK_BIN) + "' create /dev/stdin p.arc >/dev/null").c_str()), 0);
  // The usual mode of a new file: with a mask of 022 this is 0644, not the 0755 of the file that
  // was piped in.
  EXPECT_EQ(status_of("p.arc").st_mode & 07777, 0666u & ~mask);
  EXPECT_NE(status_of("p.arc").st_mtim.tv_sec, old_times[1].tv_sec);
  // A device keeps what it is.
  ASSERT_EQ(run({"extract", "a.arc", "/dev/null"}).status, 0);
  // The archive carries mode 0755, so a device still at 0666 shows that the bits were not applied
  // to it.
  EXPECT_EQ(status_of("/dev/null").st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace morvek
