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

// The bytes this process may still take before the system refuses them or
// has to push other memory out: the least of what its cgroup's memory
// limit leaves (Linux, either hierarchy; a Windows job object's limits),
// what its address-space and data limits leave, and the memory the system
// has available. UINT64_MAX when none of these is known. A snapshot, for
// sizing work: it can be less a moment later.
std::uint64_t memory_allowance();

// The address space this process may still reserve: its address-space
// limit less what it has mapped (Windows: the user address space still
// free). UINT64_MAX when it has no limit.
std::uint64_t address_space_left();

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
