// CRC32C (Castagnoli), used for every slice, and CRC32 (IEEE 802.3), used only
// by the legacy container.
#pragma once

#include <cstdint>

namespace morvek {

// CRC32C of len bytes at data (0 for no bytes). Uses the fastest form the
// CPU offers; every form gives the same value.
std::uint32_t crc32c_of(const void* data, std::uint64_t len);

// The table-driven slicing-by-8 form, the reference the others are tested
// against.
std::uint32_t crc32c_portable(const void* data, std::uint64_t len);

// CRC32 (IEEE) of len bytes.
std::uint32_t crc32_of(const void* data, std::uint64_t len);

}  // namespace morvek
