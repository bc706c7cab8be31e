// The parser's entry points for a stream's head, read before the rest of
// the archive has come.
#pragma once

#include <cstdint>
#include <span>

#include "container/container.hpp"

namespace morvek {

// MORVEK01's header alone (its first 64 bytes): where its table ends, or
// false when the header is refused whatever follows it.
bool morvek01_table_end(std::span<const std::uint8_t> header, std::uint64_t& table_end);

// MORVEK01 from head, which holds at least the header and the table; the
// payload bounds are held against image_len (UINT64_MAX for a stream whose
// length is not known yet). info.slices reads the table from head, which
// must stay where it is; pages, when given, gets head's pages back as the
// pass leaves them.
parse_status parse_morvek01(std::span<const std::uint8_t> head, std::uint64_t image_len, arc_info& info,
                            byte_source* pages = nullptr);

}  // namespace morvek
