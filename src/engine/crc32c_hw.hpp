// CRC32C on the SSE4.2 crc32 instruction; same values as crc32c_portable.
#pragma once

#include <cstdint>

namespace morvek {

// True when the running CPU has SSE4.2; decided at run time, so one binary
// runs on any x86-64.
bool cpu_has_sse42();

// CRC32C of len bytes at data (0 for no bytes), after the bytes whose CRC32C
// is prior. REQUIRES: cpu_has_sse42(). Reads nothing outside
// data[0 .. len - 1], whatever the alignment.
std::uint32_t crc32c_sse42(std::uint32_t prior, const void* data, std::uint64_t len);
inline std::uint32_t crc32c_sse42(const void* data, std::uint64_t len) { return crc32c_sse42(0, data, len); }

}  // namespace morvek
