// Whether this test binary is built with a sanitizer: its shadow memory
// counts in the resident set and takes address space of its own, and it
// slows single-threaded work where the thread sanitizer has nothing to
// find.
#pragma once

namespace morvek::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZED = true;
#else
inline constexpr bool THREAD_SANITIZED = false;
#endif

}  // namespace morvek::test
