// The bench command's loop of in-memory round trips, apart from its report.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/settings.hpp"

namespace morvek {

struct bench_outcome {
  bool compress_failed = false;
  bool no_memory = false;  // a buffer of either direction could not be had
  bool roundtrip_ok = true;
  std::uint64_t image_len = 0;
  std::int32_t nslices = 0;
  std::int32_t iterations = 1;
  std::int32_t iterations_run = 0;
  double best_compress = 1e30;
  double best_decompress = 1e30;
};

// Between the two directions of each round trip, between(image, len) may
// change the image (null: left as it is).
using image_hook = void (*)(std::uint8_t* image, std::uint64_t len);
bench_outcome bench_loop(std::span<const std::uint8_t> input, const std::string& path, const settings& s,
                         image_hook between = nullptr);

}  // namespace morvek
