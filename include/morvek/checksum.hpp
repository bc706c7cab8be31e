// CRC32C (Castagnoli), used for every slice, and CRC32 (IEEE 802.3), used only
// by the legacy container.
#pragma once

#include <cstdint>

namespace morvek {

// CRC32C of len bytes at data (0 for no bytes). Uses the fastest form the
// CPU offers; every form gives the same value.
std::uint32_t crc32c_of(const void* data, std::uint64_t len);
// The CRC32C of A followed by the len bytes at data, from crc = the CRC32C
// of A: a buffer summed as it is made, with no combine per piece.
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::uint64_t len);

// The table-driven slicing-by-8 form, the reference the others are tested
// against.
std::uint32_t crc32c_portable(const void* data, std::uint64_t len);

// CRC32 (IEEE) of len bytes.
std::uint32_t crc32_of(const void* data, std::uint64_t len);

// The CRC32 of A followed by B, from crc_a = crc32_of(A), crc_b =
// crc32_of(B) and B's length: slices checked apart make the CRC of the whole.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);
// The same for CRC32C: a slice checked a piece at a time.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace morvek
