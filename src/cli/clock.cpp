/*
 * Reads the steady clock, so that wall-clock changes cannot distort intervals.
 */
#include "cli/clock.hpp"

#include <chrono>

namespace morvek {

double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace morvek
