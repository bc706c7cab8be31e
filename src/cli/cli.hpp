// The command-line front end: settings, whole-file I/O, the clock and the
// five commands. The only code that prints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "morvek/buffer.hpp"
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
  bool gpu = false;
  std::int32_t effective_threads() const { return threads > 0 ? threads : 1; }
};

// Whole-file input: the file's bytes (one byte reserved for an empty file),
// or null with errno set. A large regular file is read by up to threads
// threads at once.
byte_buf read_all(const char* path, std::uint64_t& out_len, std::int32_t threads = 1);

// An archive file that is only read. Regular files are mapped, not copied;
// others are read with read_all. If the file shrinks while it is
// mapped, the process goes on: the lost pages read as zeros and truncated()
// becomes true, for the command to report the file as unreadable.
class archive_input {
 public:
  archive_input() = default;
  archive_input(const archive_input&) = delete;
  archive_input& operator=(const archive_input&) = delete;
  ~archive_input();
  // False with errno set, as read_all.
  bool load(const char* path, std::int32_t threads);
  std::span<const std::uint8_t> bytes() const { return {data_, static_cast<std::size_t>(len_)}; }
  bool truncated() const;

 private:
  byte_buf copy_;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  int slot_ = -1;  // the mapping's place in the fault handler's table
};

// The bytes of a file given as consecutive pieces, so that they can be
// written without first being copied into one buffer.
struct byte_pieces {
  std::uint64_t count = 0;
  std::function<std::span<const std::uint8_t>(std::uint64_t)> at;
};

// Writes the bytes to path without ever leaving a partial file: a regular
// file (or a new one) is replaced only once all bytes are written, keeping
// its permission bits; a target that exists and is not a regular file is
// written in place. 0 on success, -1 with errno set.
int write_all(const char* path, const byte_pieces& data);
int write_all(const char* path, const std::uint8_t* data, std::uint64_t len);

// Monotonic seconds; only differences are meaningful.
double now_s();

// atoi's value for every input in range, clamped to 32 bits beyond it.
std::int32_t parse_int(const char* s);

// --slice-size: a number with an optional K/M/G suffix, as a byte count.
std::uint64_t parse_size(const char* s);

// The stored name: what follows the last '/' or '\' of the input path.
std::string stored_name(const std::string& path);

// The bench loop without its report. tamper, when set, is applied to each
// image between the two directions (a test's way to make a round trip fail).
struct bench_outcome {
  bool compress_failed = false;
  bool roundtrip_ok = true;
  std::uint64_t image_len = 0;
  std::int32_t nslices = 0;
  std::int32_t iterations = 1;
  std::int32_t iterations_run = 0;
  double best_compress = 1e30;
  double best_decompress = 1e30;
};
bench_outcome bench_loop(std::span<const std::uint8_t> input, const std::string& path, const settings& s,
                         void (*tamper)(std::uint8_t* image, std::uint64_t len) = nullptr);

int cmd_create(const settings& s);
int cmd_extract(const settings& s);
int cmd_list(const settings& s);
int cmd_test(const settings& s);
int cmd_bench(const settings& s);

// Parses argv, settles the settings and runs the command; the process's
// exit status.
int run_main(int argc, char** argv);

}  // namespace morvek
