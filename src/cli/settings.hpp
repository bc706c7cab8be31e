// The settled command line and the commands that run on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/container.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {

struct settings {
  std::string command;
  std::string positional[2];
  int npositional = 0;
  std::int32_t slices = 64;
  std::uint64_t slice_size = 0;
  std::int32_t threads = 1;  // as given; see effective_threads
  std::int32_t level = 0;
  std::int32_t iters = 3;
  std::int32_t codec = CODEC_LZ4;
  bool codec_given = false;
  bool legacy = false;
  std::int32_t sparse = 0;  // extract: --sparse 1, --no-sparse -1; the last one given wins
  bool dynamic = false;     // --dynamic: DEFLATE with dynamic Huffman blocks (create, bench)
  bool gpu = false;
  bool sync = false;                // outputs flushed to the disk before success is reported
  bool quiet = false;               // no report lines on success; failures still print theirs
  bool json = false;                // one JSON object in place of the report lines (docs/JSON.md)
  std::int32_t progress = 0;        // --progress 1, --no-progress -1; see progress_wanted
  std::optional<byte_range> range;  // extract and test: only this part of the input
  std::int32_t effective_threads() const { return threads > 0 ? threads : 1; }
};

// atoi's value for every input in range, clamped to 32 bits beyond it.
std::int32_t parse_int(const char* s);

// --slice-size: a number with an optional K/M/G suffix, as a byte count.
std::uint64_t parse_size(const char* s);

// The stored name: what follows the last '/' or '\' of the input path.
std::string stored_name(const std::string& path);

// What create and bench hand the builder; name must outlive the result.
build_params build_params_of(const settings& s, std::string_view name);

// Figures of the reports: decimal megabytes per second (0 for no time), and
// part as a percentage of whole (0 for nothing).
double mb_per_s(std::uint64_t len, double seconds);
double percent(std::uint64_t part, std::uint64_t whole);

// Each returns the process's exit status.
int cmd_create(const settings& s);
int cmd_extract(const settings& s);
int cmd_list(const settings& s);
int cmd_test(const settings& s);
int cmd_bench(const settings& s);

// Parses argv, settles the settings and runs the command.
int run_main(int argc, char** argv);

}  // namespace morvek
