// The system's own handle of an open file, and the facts of a file that go
// on to what is made from it: the only types the file classes' members need
// that differ between systems.
#pragma once

#include <cstdint>

namespace morvek {

#if defined(_WIN32)
using native_file = void*;  // a HANDLE; null when none
inline constexpr native_file NO_FILE = nullptr;
#else
using native_file = int;  // a descriptor
inline constexpr native_file NO_FILE = -1;
#endif

struct file_time {
  std::int64_t s = 0;   // since the system's epoch
  std::int64_t ns = 0;  // within the second
  bool operator==(const file_time&) const = default;
};

// Which file an open one is, whatever path reached it (a link, a hard link,
// another spelling): the device and the inode, or on Windows the volume and
// the file index. Unknown ones are never the same file.
struct file_identity {
  std::uint64_t device = 0, index = 0;
  bool known = false;
  bool same_as(const file_identity& o) const { return known && o.known && device == o.device && index == o.index; }
};

// A regular file's size, permission bits and times as it was opened.
struct file_stamp {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // the permission bits (0777); 0 where the system has none
  file_time accessed, modified, changed;
};

}  // namespace morvek
