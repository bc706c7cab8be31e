// The progress line: one line on standard error, redrawn in place while a
// long create, extract or test runs, and erased before anything else is
// printed.
#pragma once

#include <cstdint>

#include "container/container.hpp"

namespace morvek {

// --progress (1) and --no-progress (-1) decide; otherwise (0) the line is
// shown only on a terminal, so that logs and pipes never see it.
bool progress_wanted(std::int32_t choice);

class progress_line {
 public:
  explicit progress_line(bool wanted);
  ~progress_line() { erase(); }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // For the container; total 0 is a length not known (a stream).
  progress_fn callback();
  void update(std::uint64_t done, std::uint64_t total);
  // Takes the line off the screen, if it is on it.
  void erase();

 private:
  bool wanted_;
  bool shown_ = false;
  double start_;
  double drawn_at_ = 0;
};

}  // namespace morvek
