// Placeholder until the codec lands: no encoder, no decoder.
#include "codecs.hpp"

namespace morvek {

std::uint64_t rle_encode(std::span<const std::uint8_t>, std::uint8_t*) { return 0; }
bool rle_decode(std::span<const std::uint8_t>, std::span<std::uint8_t>) { return false; }

}  // namespace morvek
