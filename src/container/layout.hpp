// Where every field of the two containers stands, byte for byte. The builder,
// the parser and the stream reader all place and read fields through these
// names, so that a field can move in one place only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvek {

// MORVEK01: header, stored name, table of entries, payloads.
inline constexpr std::uint64_t MORVEK01_HEADER = 64;
inline constexpr std::uint64_t MORVEK01_ENTRY = 48;
// MRVK1: header, then each slice as its slice header and payload.
inline constexpr std::uint64_t MRVK1_HEADER = 26;
inline constexpr std::uint64_t MRVK1_SLICE_HEADER = 16;

namespace morvek01 {

inline constexpr char MAGIC[] = "MORVEK01";  // stored without its NUL
inline constexpr std::size_t MAGIC_LEN = 8;
inline constexpr std::uint32_t VERSION = 1;

// Header fields.
inline constexpr std::size_t VERSION_AT = 8;      // u32
inline constexpr std::size_t HEADER_LEN_AT = 12;  // u32, MORVEK01_HEADER
inline constexpr std::size_t ORIG_SIZE_AT = 16;   // u64
inline constexpr std::size_t NSLICES_AT = 24;     // u64
inline constexpr std::size_t SLICE_SIZE_AT = 32;  // u64
inline constexpr std::size_t CODEC_AT = 40;       // u32
inline constexpr std::size_t TABLE_OFF_AT = 48;   // u64
inline constexpr std::size_t NAME_LEN_AT = 56;    // u64
inline constexpr std::size_t NAME_AT = MORVEK01_HEADER;

// Entry fields, from the start of an entry.
inline constexpr std::size_t PAYLOAD_POS_AT = 0;   // u64
inline constexpr std::size_t COMP_LEN_AT = 8;      // u64
inline constexpr std::size_t RAW_LEN_AT = 16;      // u64
inline constexpr std::size_t ENTRY_CODEC_AT = 24;  // u32
inline constexpr std::size_t RAW_CRC_AT = 28;      // u32
inline constexpr std::size_t COMP_CRC_AT = 32;     // u32
inline constexpr std::size_t LEVEL_AT = 36;        // u32
inline constexpr std::size_t RESERVED_AT = 40;     // u64, 0

inline bool has_magic(const std::uint8_t* p, std::uint64_t n) {
  return n >= MAGIC_LEN && std::memcmp(p, MAGIC, MAGIC_LEN) == 0;
}

}  // namespace morvek01

namespace mrvk1 {

inline constexpr char MAGIC[] = "MRVK";  // stored without its NUL
inline constexpr std::size_t MAGIC_LEN = 4;
// Read as the next two bytes, it is "1" and a NUL: the file starts "MRVK1".
inline constexpr std::uint16_t VERSION = 0x0031;

// Header fields.
inline constexpr std::size_t VERSION_AT = 4;      // u16
inline constexpr std::size_t NSLICES_AT = 6;      // u32
inline constexpr std::size_t ORIG_SIZE_AT = 10;   // u64
inline constexpr std::size_t RLE_AT = 18;         // u32, 1 for run-length payloads
inline constexpr std::size_t DATA_CRC32_AT = 22;  // u32

// Slice header fields.
inline constexpr std::size_t COMP_LEN_AT = 0;  // u64
inline constexpr std::size_t RAW_LEN_AT = 8;   // u64

// The magic and the version both, which is what a reader tells the
// container by.
inline bool has_magic(const std::uint8_t* p, std::uint64_t n) {
  return n >= MAGIC_LEN + 2 && std::memcmp(p, MAGIC, MAGIC_LEN) == 0 && p[VERSION_AT] == (VERSION & 0xFF) &&
         p[VERSION_AT + 1] == (VERSION >> 8);
}

}  // namespace mrvk1

}  // namespace morvek
