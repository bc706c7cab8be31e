// Placeholder until the codec lands: no encoder, no decoder.
#include "codecs.hpp"

namespace morvek {

std::uint64_t snappy_encode(std::span<const std::uint8_t>, std::uint8_t*) { return 0; }
bool snappy_decode(std::span<const std::uint8_t>, std::span<std::uint8_t>) { return false; }

}  // namespace morvek
