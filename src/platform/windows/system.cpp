// The system services of Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The process's memory counters from kernel32 itself (K32*), not psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "platform/windows/text.hpp"

namespace morvek {

double now_s() {
  LARGE_INTEGER count, freq;
  ::QueryPerformanceCounter(&count);
  ::QueryPerformanceFrequency(&freq);
  return static_cast<double>(count.QuadPart) / static_cast<double>(freq.QuadPart);
}

// GetSystemInfo counts the processors of the calling thread's group only;
// past 64 logical processors a machine has several groups, and the active
// processors of all of them are the ones work can be spread over.
std::int32_t processor_count() {
  static const std::int32_t count = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    DWORD n = info.dwNumberOfProcessors;
    if (n >= 64) {
      const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (all > n) n = all;
    }
    return n == 0 ? 1 : static_cast<std::int32_t>(n < INT32_MAX ? n : INT32_MAX);
  }();
  return count;
}

namespace {

std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

}  // namespace

// Physical memory available and the address space free, and, inside a job
// object, what its limits leave: the process's commit limit less the
// process's commit, the job's less the most the job has committed (the
// system tells the job's peak here, not its present use; the peak is never
// less, so what is left is never overstated).
std::uint64_t memory_allowance() {
  std::uint64_t least = UINT64_MAX;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status)) {
    least = status.ullAvailPhys < status.ullAvailVirtual ? status.ullAvailPhys : status.ullAvailVirtual;
  }
  BOOL in_job = FALSE;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job &&
      ::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) &&
        ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
      const std::uint64_t n = left_of(job.ProcessMemoryLimit, counters.PrivateUsage);
      if (n < least) least = n;
    }
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
      const std::uint64_t n = left_of(job.JobMemoryLimit, job.PeakJobMemoryUsed);
      if (n < least) least = n;
    }
  }
  return least;
}

std::uint64_t address_space_left() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullAvailVirtual : UINT64_MAX;
}

void advise_huge_pages(void* p, std::size_t n) {
  // Large pages need a privilege that ordinary accounts lack; the ordinary
  // pages are what the heap gave.
  (void)p;
  (void)n;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void prepare_process() {
  // Archives and restored files go through the standard streams byte for
  // byte, and reports end their lines with "\n" alone, as on every system.
  (void)::_setmode(0, _O_BINARY);
  (void)::_setmode(1, _O_BINARY);
  (void)::_setmode(2, _O_BINARY);
}

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The command line split as the C runtime splits it for main: the program's
// name up to the first blank (or between quotes, taken as it stands), then
// arguments separated by blanks, where quotes group, 2n backslashes before a
// quote are n backslashes and the quote counts, 2n + 1 are n backslashes
// and a literal quote, other backslashes stand, and "" inside quotes is one
// literal quote.
std::vector<std::wstring> split_command_line(const wchar_t* p) {
  std::vector<std::wstring> args(1);
  if (*p == L'"') {
    for (++p; *p != L'\0' && *p != L'"'; ++p) args[0].push_back(*p);
    if (*p == L'"') ++p;
  } else {
    for (; *p != L'\0' && !is_blank(*p); ++p) args[0].push_back(*p);
  }
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == L'\0') return args;
    std::wstring& arg = args.emplace_back();
    bool quoted = false;
    while (*p != L'\0' && (quoted || !is_blank(*p))) {
      if (*p == L'\\') {
        std::size_t slashes = 0;
        for (; *p == L'\\'; ++p) ++slashes;
        if (*p != L'"') {
          arg.append(slashes, L'\\');
          continue;
        }
        arg.append(slashes / 2, L'\\');
        if (slashes % 2 == 0) continue;  // the quote counts
        arg.push_back(L'"');
        ++p;
      } else if (*p == L'"') {
        if (quoted && p[1] == L'"') {
          arg.push_back(L'"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.push_back(*p++);
      }
    }
  }
}

}  // namespace

// The command line comes from the system as UTF-16, so that any file name
// reaches the program whatever the console's code page; argv would hold
// only what that code page can spell.
program_arguments::program_arguments(int argc, char** argv) {
  try {
    for (const std::wstring& arg : split_command_line(::GetCommandLineW())) text_.push_back(win::narrow(arg.c_str()));
  } catch (...) {
    text_.clear();
  }
  if (text_.empty()) text_.assign(argv, argv + argc);
  for (std::string& t : text_) pointers_.push_back(t.data());
  pointers_.push_back(nullptr);
}

}  // namespace morvek
