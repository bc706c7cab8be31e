// Placeholder until the codec lands.
#include "codecs.hpp"

namespace morvek {

bool deflate_stream(std::span<const std::uint8_t>, std::span<std::uint8_t>) { return false; }

}  // namespace morvek
