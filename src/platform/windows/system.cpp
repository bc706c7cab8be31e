// The system services of Windows.
// windows.h first: the other system headers assume its types.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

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

// The command line comes from the system as UTF-16, so that any file name
// reaches the program whatever the console's code page; argv would hold
// only what that code page can spell.
program_arguments::program_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide_argv != nullptr) {
    for (int i = 0; i < n; ++i) text_.push_back(win::narrow(wide_argv[i]));
    ::LocalFree(wide_argv);
  } else {
    text_.assign(argv, argv + argc);
  }
  for (std::string& t : text_) pointers_.push_back(t.data());
  pointers_.push_back(nullptr);
}

}  // namespace morvek
