// Windows speaks UTF-16 and reports failures as its own error codes; the
// rest of the program speaks UTF-8 and errno. These translate.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/native.hpp"

namespace morvek::win {

// UTF-8 to UTF-16 and back. Text that does not convert comes back empty.
std::wstring wide(const char* utf8);
std::string narrow(const wchar_t* utf16);

// The errno whose C runtime text describes a Win32 error best.
int errno_of(DWORD error);

// Sets errno from GetLastError(); returns false, for `return fail();`.
bool fail();

// Which file a handle is open on: its volume and file index; unknown for
// anything but a file on a disk.
inline file_identity identity_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return {};
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          true};
}

}  // namespace morvek::win
