// The command line: first argument, option loop, settling, dispatch.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/report.hpp"
#include "cli/settings.hpp"
#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "platform/system.hpp"

namespace morvek {
namespace {

// Used as a printf format whose one conversion takes the version, so a literal percent sign added
// here must be doubled.
constexpr const char* USAGE =
    "morvek %s - sliced compression, portable CPU build (no CUDA needed)\n"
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

void print_usage() { report_line(stdout, USAGE, MORVEK_VERSION); }

// The codec named on the command line; exits are the caller's.
enum class codec_pick { ok, other_build, unknown };

// Writes codec only when it returns ok, so a refused name leaves the caller's setting as it was. A
// row that exists but is not in this build is told apart from a name with no row, which lets
// run_main word the two errors differently.
codec_pick pick_codec(const char* name, std::int32_t& codec) {
  const codec_row* row = find_codec_option(name);
  if (row == nullptr) return codec_pick::unknown;
  if (!row->in_build()) return codec_pick::other_build;
  codec = row->id;
  return codec_pick::ok;
}

// Matches whole words only: "--slices=64" equals no option and ends as an unknown one.
bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The power of two a size suffix stands for: K, M or G in either case;
// 0 for any other character.
unsigned suffix_shift(char c) {
  switch (c) {
    case 'K':
    case 'k': return 10;
    case 'M':
    case 'm': return 20;
    case 'G':
    case 'g': return 30;
    default: return 0;
  }
}

// One number of a --range value: decimal digits and an optional K, M or G
// (powers of 1024), nothing else; empty when it is not one or does not fit
// in 64 bits. Unlike --slice-size, whose loose reading is the documented
// one, a range that is misread restores the wrong bytes and says "crc ok".
std::optional<std::uint64_t> range_number(std::string_view v) {
  const unsigned shift = v.empty() ? 0 : suffix_shift(v.back());
  if (shift != 0) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

// --range OFFSET:LENGTH, OFFSET: or OFFSET (the last two: to the end).
std::optional<byte_range> parse_range(std::string_view v) {
  const std::size_t colon = v.find(':');
  const std::optional<std::uint64_t> pos = range_number(v.substr(0, colon));
  if (!pos) return std::nullopt;
  byte_range r;
  r.pos = *pos;
  if (colon == std::string_view::npos || colon + 1 == v.size()) return r;
  r.len = range_number(v.substr(colon + 1));
  if (!r.len) return std::nullopt;
  return r;
}

// morvek's own options, refused where they would do nothing: the user who
// asked for them is told, not ignored.
struct option_scope {
  const char* option;
  bool given;
  const char* commands;  // the commands it applies to, each in spaces
};

bool applies(const option_scope& o, const std::string& command) {
  return std::string_view(o.commands).find(" " + command + " ") != std::string_view::npos;
}

}  // namespace

// Clamps to the 32-bit range, so "5000000000" gives INT32_MAX. Text without leading digits gives
// 0, and anything after the digits is ignored. errno is restored, so an overflow in strtoll does
// not show to the caller.
std::int32_t parse_int(const char* s) {
  const int saved = errno;
  const long long v = std::strtoll(s, nullptr, 10);  // saturates on overflow
  errno = saved;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

std::uint64_t parse_size(const char* s) {
  char* end = nullptr;
  const int saved = errno;
  const double v = std::strtod(s, &end);
  errno = saved;
  const double mult = std::ldexp(1.0, static_cast<int>(suffix_shift(*end)));
  const double bytes = v * mult;
  // Beyond the 64-bit range, a negative size that does not truncate to 0, or
  // not a number at all: an oversized request, which the slice plan caps.
  constexpr double TWO_64 = 18446744073709551616.0;
  if (std::isnan(bytes) || bytes >= TWO_64 || bytes <= -1.0) return UINT64_MAX;
  if (bytes < 1.0) return 0;
  return static_cast<std::uint64_t>(bytes);
}

build_params build_params_of(const settings& s, std::string_view name) {
  build_params p;
  p.name = name;
  p.nslices = s.slices;
  p.slice_size = s.slice_size;
  p.codec = s.codec;
  p.level = s.level;
  p.threads = s.effective_threads();
  p.legacy = s.legacy;
  p.dynamic = s.dynamic;
  return p;
}

// Counts decimal megabytes: 50000000 bytes in 0.5 s give 100. A zero or negative time gives 0
// instead of a division by zero.
double mb_per_s(std::uint64_t len, double seconds) {
  return seconds > 0 ? static_cast<double>(len) / seconds / 1000000.0 : 0.0;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  // Converting before multiplying keeps part * 100 from overflowing 64 bits.
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Cuts at the last slash of either kind, so "a/b\c.txt" gives "c.txt"; a path ending in a
// separator gives an empty name.
std::string stored_name(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int run_main(int argc, char** argv) {
  prepare_process();
  if (argc < 2) {
    print_usage();
    return 1;
  }
  if (is(argv[1], "--help") || is(argv[1], "-h")) {
    print_usage();
    return 0;
  }
  if (is(argv[1], "--version")) {
    report_line(stdout, "morvek %s cpus=%d cuda=%s codecs=store,deflate,lz4,snappy\n", MORVEK_VERSION,
                processor_count(), "no (CPU multicore)");
    return 0;
  }

  settings s;
  s.command = argv[1];
  s.threads = processor_count();
  bool saw_progress = false, saw_no_progress = false, saw_sparse = false, saw_no_sparse = false;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (has_value && is(a, "--slices")) {
      s.slices = parse_int(argv[++i]);
    } else if (has_value && is(a, "--slice-size")) {
      s.slice_size = parse_size(argv[++i]);
      s.slices = 0;
    } else if (has_value && is(a, "--threads")) {
      s.threads = parse_int(argv[++i]);
    } else if (has_value && is(a, "--level")) {
      s.level = parse_int(argv[++i]);
    } else if (has_value && is(a, "--range")) {
      const char* value = argv[++i];
      s.range = parse_range(value);
      if (!s.range) {
        say("invalid --range value '%s'\n", value);
        return 2;
      }
    } else if (has_value && is(a, "--iters")) {
      s.iters = parse_int(argv[++i]);
    } else if (has_value && is(a, "--codec")) {
      const char* name = argv[++i];
      switch (pick_codec(name, s.codec)) {
        case codec_pick::ok: s.codec_given = true; break;
        case codec_pick::other_build:
          say("codec '%s' is not in the portable CPU build (store|deflate|lz4|snappy); use the core build\n", name);
          return 2;
        case codec_pick::unknown: say("unknown codec '%s' (store|deflate|lz4|snappy)\n", name); return 2;
      }
    } else if (is(a, "--gpu")) {
      s.gpu = true;
    } else if (is(a, "--cpu")) {
      s.gpu = false;
    } else if (is(a, "--legacy")) {
      s.legacy = true;
    } else if (is(a, "--dynamic")) {
      s.dynamic = true;
    } else if (is(a, "--sync")) {
      s.sync = true;
    } else if (is(a, "--sparse")) {
      s.sparse = 1;
      saw_sparse = true;
    } else if (is(a, "--no-sparse")) {
      s.sparse = -1;
      saw_no_sparse = true;
    } else if (is(a, "-q") || is(a, "--quiet")) {
      s.quiet = true;
      s.progress = -1;  // no progress line either, unless --progress comes after
    } else if (is(a, "--json")) {
      s.json = true;
    } else if (is(a, "--progress")) {
      s.progress = 1;
      saw_progress = true;
    } else if (is(a, "--no-progress")) {
      s.progress = -1;
      saw_no_progress = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      say("unknown option %s\n", a);
      return 2;
    } else if (s.npositional < 2) {
      s.positional[s.npositional++] = a;
    } else {
      // An operand past the output would be lost, and the one before it
      // overwritten in its stead.
      say("unexpected argument %s\n", a);
      return 2;
    }
  }

  if (s.legacy && !s.codec_given) s.codec = CODEC_RLE;
  if (s.codec == CODEC_RLE && !s.legacy) {
    say("rle was the legacy scaffold codec and has no core codec id; use --codec lz4|snappy|deflate, or "
        "--legacy --codec rle for the old container\n");
    return 2;
  }
  if (s.legacy && s.codec != CODEC_STORE && s.codec != CODEC_RLE) {
    say("--legacy container only supports store|rle\n");
    return 2;
  }
  const option_scope scopes[] = {
      {"--range", s.range.has_value(), " extract test "},
      {"--sync", s.sync, " create extract "},
      {"--progress", saw_progress, " create extract test "},
      {"--no-progress", saw_no_progress, " create extract test "},
      {"--dynamic", s.dynamic, " create bench "},
      {"--sparse", saw_sparse, " extract "},
      {"--no-sparse", saw_no_sparse, " extract "},
  };
  const bool known_command = applies({"", false, " create extract list test bench "}, s.command);
  for (const option_scope& o : scopes) {
    if (o.given && known_command && !applies(o, s.command)) {
      say("%s does not apply to %s\n", o.option, s.command.c_str());
      return 2;
    }
  }
  if (s.dynamic && s.legacy) {
    say("--dynamic writes DEFLATE slices, which the --legacy container cannot hold\n");
    return 2;
  }
  if (s.dynamic && s.codec != CODEC_DEFLATE) {
    say("--dynamic needs --codec deflate\n");
    return 2;
  }
  if (s.gpu) note("note: no CUDA in this build, using multicore CPU (%d threads)\n", s.effective_threads());

  const struct {
    const char* name;
    int positionals;
    int (*run)(const settings&);
  } commands[] = {{"create", 2, cmd_create},
                  {"extract", 2, cmd_extract},
                  {"list", 1, cmd_list},
                  {"test", 1, cmd_test},
                  {"bench", 1, cmd_bench}};
  for (const auto& c : commands)
    if (s.command == c.name && s.npositional == c.positionals) return c.run(s);
  print_usage();
  return 2;
}

}  // namespace morvek
