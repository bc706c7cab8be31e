// CRC32C on the SSE4.2 crc32 instruction; same values as crc32c_portable.
#pragma once

#include <cstdint>

namespace morvek {

bool cpu_has_sse42();
std::uint32_t crc32c_sse42(const void* data, std::uint64_t len);

}  // namespace morvek
