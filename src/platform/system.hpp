// What the program asks of the operating system beyond files: one
// implementation per system (posix/, windows/), picked by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvek {

// Monotonic seconds; only differences are meaningful.
double now_s();

// The processors this process may run on, at least 1.
std::int32_t processor_count();

// Advice that [p, p + n) is best backed by huge pages; where the system has
// none, nothing happens.
void advise_huge_pages(void* p, std::size_t n);

// Standard error is a terminal (for the progress line).
bool stderr_is_terminal();

// Settles the process before any command runs: how the standard streams
// carry bytes, and what a failed write does.
void prepare_process();

// The command line as UTF-8 text, whatever encoding the system hands it in.
class program_arguments {
 public:
  program_arguments(int argc, char** argv);
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

}  // namespace morvek
