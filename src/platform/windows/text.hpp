// Windows speaks UTF-16 and reports failures as its own error codes; the
// rest of the program speaks UTF-8 and errno. These translate.
#pragma once

#include <windows.h>

#include <string>

namespace morvek::win {

// UTF-8 to UTF-16 and back. Text that does not convert comes back empty.
std::wstring wide(const char* utf8);
std::string narrow(const wchar_t* utf16);

// The errno whose C runtime text describes a Win32 error best.
int errno_of(DWORD error);

// Sets errno from GetLastError(); returns false, for `return fail();`.
bool fail();

}  // namespace morvek::win
