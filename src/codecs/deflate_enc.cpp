// Placeholder until the codec lands.
#include "codecs.hpp"

namespace morvek {

std::uint64_t deflate_enc(std::span<const std::uint8_t>, std::uint8_t*, std::int32_t) { return 0; }

}  // namespace morvek
