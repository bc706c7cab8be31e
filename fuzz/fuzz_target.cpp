// One libFuzzer target, built once per check: FUZZ_TARGET names it
// ("archive", "roundtrip_archive", "decode_<codec>", "roundtrip_<codec>").
// A failed check prints what went wrong and aborts, so that libFuzzer keeps
// the input; the sanitizers stop the run on any bad read or write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.hpp"

namespace {

const morvek::fuzz::target& this_target() {
  static const morvek::fuzz::target t = [] {
    morvek::fuzz::target found;
    if (!morvek::fuzz::find_target(FUZZ_TARGET, found)) {
      std::fprintf(stderr, "no fuzz target named %s\n", FUZZ_TARGET);
      std::abort();
    }
    return found;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* why = morvek::fuzz::run_check(this_target(), {data, size})) {
    std::fprintf(stderr, "%s: %s\n", FUZZ_TARGET, why);
    std::abort();
  }
  return 0;
}
