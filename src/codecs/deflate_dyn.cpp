// Placeholder until the dynamic-Huffman encoder lands: the fixed-code
// encoder at its greatest effort, so the plumbing around it can be built.
#include <new>

#include "codecs.hpp"

namespace morvek {

struct deflate_workspace {};

void deflate_workspace_free::operator()(deflate_workspace* w) const noexcept { delete w; }

deflate_workspace_ptr make_deflate_workspace() noexcept {
  return deflate_workspace_ptr(new (std::nothrow) deflate_workspace);
}

std::uint64_t deflate_workspace_bytes(std::int32_t) noexcept { return 0; }

std::uint64_t deflate_dyn_enc(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t,
                              deflate_workspace&) noexcept {
  return deflate_enc(src, dst, 9);
}

}  // namespace morvek
