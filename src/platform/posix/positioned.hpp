// Whole positioned reads and writes, past short transfers and signals.
#pragma once

#include <cstdint>

namespace morvek {

// Exactly n bytes at pos; false with errno set (EIO for an early end).
bool pread_all(int fd, std::uint8_t* p, std::uint64_t n, std::uint64_t pos);
bool pwrite_all(int fd, const std::uint8_t* p, std::uint64_t n, std::uint64_t pos);

}  // namespace morvek
