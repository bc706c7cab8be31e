// The MORVEK01 and MRVK1 layouts as docs/FORMAT.md gives them, written from
// the document and not from the container's code, so that a wrong offset in
// either is caught by the other instead of agreeing with itself. Each field
// is its table row: where it starts and how many bytes it takes; the
// static_asserts hold the rows to the document's rule that nothing lies
// between fields. At the end, Snappy payloads made by hand, of the kind no
// encoder here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/data.hpp"

namespace morvek::test::layout {

struct field {
  std::size_t pos, len;
  constexpr std::size_t end() const { return pos + len; }
};

// The little-endian value of f in b, counted from base.
inline std::uint64_t get(const bytes& b, std::size_t base, field f) {
  std::uint64_t v = 0;
  for (std::size_t i = f.len; i-- > 0;) v = v << 8 | b.at(base + f.pos + i);
  return v;
}

inline void set(bytes& b, std::size_t base, field f, std::uint64_t v) {
  for (std::size_t i = 0; i < f.len; ++i, v >>= 8) b.at(base + f.pos + i) = static_cast<std::uint8_t>(v);
}

// f appended to b: v in f.len little-endian bytes.
inline void put(bytes& b, field f, std::uint64_t v) {
  b.resize(b.size() + f.len);
  set(b, b.size() - f.len - f.pos, f, v);
}

namespace morvek01 {

inline constexpr std::string_view MAGIC_TEXT = "MORVEK01";
inline constexpr std::uint32_t VERSION_1 = 1;

// The header.
inline constexpr field MAGIC{0, 8}, VERSION{8, 4}, HDR_SIZE{12, 4}, ORIG_SIZE{16, 8}, NSLICES{24, 8}, SLICE_SIZE{32, 8},
    CODEC{40, 4}, RESERVED{44, 4}, TABLE_OFF{48, 8}, NAME_LEN{56, 8};
inline constexpr std::size_t HEADER_LEN = 64;
static_assert(VERSION.pos == MAGIC.end() && HDR_SIZE.pos == VERSION.end() && ORIG_SIZE.pos == HDR_SIZE.end() &&
              NSLICES.pos == ORIG_SIZE.end() && SLICE_SIZE.pos == NSLICES.end() && CODEC.pos == SLICE_SIZE.end() &&
              RESERVED.pos == CODEC.end() && TABLE_OFF.pos == RESERVED.end() && NAME_LEN.pos == TABLE_OFF.end() &&
              HEADER_LEN == NAME_LEN.end());
static_assert(MAGIC.len == MAGIC_TEXT.size());

// A slice table entry.
namespace entry {
inline constexpr field PAYLOAD_OFF{0, 8}, COMP_LEN{8, 8}, RAW_LEN{16, 8}, CODEC{24, 4}, RAW_CRC{28, 4}, COMP_CRC{32, 4},
    LEVEL{36, 4}, RESERVED{40, 8};
}  // namespace entry
inline constexpr std::size_t ENTRY_LEN = 48;
static_assert(entry::COMP_LEN.pos == entry::PAYLOAD_OFF.end() && entry::RAW_LEN.pos == entry::COMP_LEN.end() &&
              entry::CODEC.pos == entry::RAW_LEN.end() && entry::RAW_CRC.pos == entry::CODEC.end() &&
              entry::COMP_CRC.pos == entry::RAW_CRC.end() && entry::LEVEL.pos == entry::COMP_CRC.end() &&
              entry::RESERVED.pos == entry::LEVEL.end() && ENTRY_LEN == entry::RESERVED.end());

// Where slice i's entry starts in img, by the header's table_off.
inline std::size_t entry_pos(const bytes& img, std::uint64_t i) {
  return static_cast<std::size_t>(get(img, 0, TABLE_OFF) + ENTRY_LEN * i);
}
inline std::uint64_t get_entry(const bytes& img, std::uint64_t i, field f) { return get(img, entry_pos(img, i), f); }
inline void set_entry(bytes& img, std::uint64_t i, field f, std::uint64_t v) { set(img, entry_pos(img, i), f, v); }

// Where the payloads start, and the size of the archive they end: the header,
// the name, the table, the payloads, nothing between.
inline std::uint64_t payloads_pos(std::uint64_t name_len, std::uint64_t nslices) {
  return HEADER_LEN + name_len + ENTRY_LEN * nslices;
}
inline std::uint64_t archive_len(std::uint64_t name_len, std::uint64_t nslices, std::uint64_t payload_sum) {
  return payloads_pos(name_len, nslices) + payload_sum;
}

struct image_params {
  std::string name;
  std::uint64_t slice_size;
  std::uint32_t codec = 0;  // the header's
  std::uint32_t level = 0;
};

// A slice as its entry gives it: the raw bytes, and the payload its codec
// made of them.
struct coded_slice {
  bytes raw, payload;
  std::uint32_t codec = 0;
};

// A MORVEK01 image of the slices, their payloads back to back after the
// table, with their CRC32C values.
inline bytes coded_image(const std::vector<coded_slice>& slices, const image_params& p) {
  bytes img(MAGIC_TEXT.begin(), MAGIC_TEXT.end());
  std::uint64_t orig = 0;
  for (const coded_slice& s : slices) orig += s.raw.size();
  put(img, VERSION, VERSION_1);
  put(img, HDR_SIZE, HEADER_LEN);
  put(img, ORIG_SIZE, orig);
  put(img, NSLICES, slices.size());
  put(img, SLICE_SIZE, p.slice_size);
  put(img, CODEC, p.codec);
  put(img, RESERVED, 0);
  put(img, TABLE_OFF, HEADER_LEN + p.name.size());
  put(img, NAME_LEN, p.name.size());
  img.insert(img.end(), p.name.begin(), p.name.end());
  std::uint64_t off = payloads_pos(p.name.size(), slices.size());
  for (const coded_slice& s : slices) {
    put(img, entry::PAYLOAD_OFF, off);
    put(img, entry::COMP_LEN, s.payload.size());
    put(img, entry::RAW_LEN, s.raw.size());
    put(img, entry::CODEC, s.codec);
    put(img, entry::RAW_CRC, ref_crc32c(s.raw.data(), s.raw.size()));
    put(img, entry::COMP_CRC, ref_crc32c(s.payload.data(), s.payload.size()));
    put(img, entry::LEVEL, p.level);
    put(img, entry::RESERVED, 0);
    off += s.payload.size();
  }
  for (const coded_slice& s : slices) img.insert(img.end(), s.payload.begin(), s.payload.end());
  return img;
}

// A MORVEK01 image of stored slices (every entry says store).
inline bytes stored_image(const std::vector<bytes>& slices, const image_params& p) {
  std::vector<coded_slice> coded;
  for (const bytes& s : slices) coded.push_back({s, s, 0});
  return coded_image(coded, p);
}

}  // namespace morvek01

namespace mrvk1 {

// MAGIC and VERSION together spell MRVK1 and a zero byte.
inline constexpr std::string_view MAGIC_TEXT = "MRVK";
inline constexpr std::uint16_t VERSION_1 = 0x0031;

inline constexpr field MAGIC{0, 4}, VERSION{4, 2}, NSLICES{6, 4}, ORIG_SIZE{10, 8}, RLE{18, 4}, DATA_CRC32{22, 4};
inline constexpr std::size_t HEADER_LEN = 26;
static_assert(VERSION.pos == MAGIC.end() && NSLICES.pos == VERSION.end() && ORIG_SIZE.pos == NSLICES.end() &&
              RLE.pos == ORIG_SIZE.end() && DATA_CRC32.pos == RLE.end() && HEADER_LEN == DATA_CRC32.end());

// The header in front of each payload.
namespace slice {
inline constexpr field COMP_LEN{0, 8}, RAW_LEN{8, 8};
}  // namespace slice
inline constexpr std::size_t SLICE_HEADER_LEN = 16;
static_assert(slice::RAW_LEN.pos == slice::COMP_LEN.end() && SLICE_HEADER_LEN == slice::RAW_LEN.end());

// An MRVK1 image of the payloads, each with raw_len its own size (right for
// stored payloads; a test of run-length ones sets raw_len afterwards).
inline bytes image(const std::vector<bytes>& payloads, std::uint32_t rle = 0) {
  bytes img(MAGIC_TEXT.begin(), MAGIC_TEXT.end()), all;
  for (const bytes& p : payloads) all.insert(all.end(), p.begin(), p.end());
  put(img, VERSION, VERSION_1);
  put(img, NSLICES, payloads.size());
  put(img, ORIG_SIZE, all.size());
  put(img, RLE, rle);
  put(img, DATA_CRC32, ref_crc32(all.data(), all.size()));
  for (const bytes& p : payloads) {
    put(img, slice::COMP_LEN, p.size());
    put(img, slice::RAW_LEN, p.size());
    img.insert(img.end(), p.begin(), p.end());
  }
  return img;
}

}  // namespace mrvk1

namespace snappy {

// A raw Snappy stream of head followed by its first tail bytes: one literal
// of head, then copies whose offset is head's length, so that the last
// bytes of the slice are copied from its first. Made from the stream's
// element layout, as no encoder here reaches back more than 64 KiB.
inline morvek01::coded_slice reaching_back(const bytes& head, std::size_t tail) {
  morvek01::coded_slice s;
  s.codec = 4;  // snappy
  s.raw = head;
  for (std::size_t i = 0; i < tail; ++i) s.raw.push_back(head.at(i % head.size()));
  bytes& out = s.payload;
  for (std::uint64_t v = s.raw.size();; v >>= 7) {
    out.push_back(static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80));
    if (v < 0x80) break;
  }
  // A literal of more than 60 bytes: tag 60 + k - 1, then its length - 1
  // in k little-endian bytes.
  const std::uint64_t m = head.size() - 1;
  const int k = m < 0x100 ? 1 : m < 0x10000 ? 2 : m < 0x1000000 ? 3 : 4;
  out.push_back(static_cast<std::uint8_t>((59 + k) << 2));
  for (int i = 0; i < k; ++i) out.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
  out.insert(out.end(), head.begin(), head.end());
  // Copies with a 4-byte offset: tag (length - 1) << 2 | 3, 1 to 64 bytes.
  for (std::size_t left = tail; left > 0;) {
    const std::size_t len = left < 64 ? left : 64;
    out.push_back(static_cast<std::uint8_t>((len - 1) << 2 | 3));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(head.size() >> (8 * i)));
    left -= len;
  }
  return s;
}

// A MORVEK01 image of six slices of 5 MiB (the last 4.5 MiB) that the
// restore in pieces must get right: Snappy ones whose last 2 MiB repeat
// their first, copied from 3 MiB back, and between them (the second and
// fifth) stored ones that come to share their lanes. raw is what it holds.
inline bytes reaching_back_image(bytes& raw) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  std::vector<morvek01::coded_slice> slices;
  raw.clear();
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (i == 1 || i == 4) {
      const bytes stored = random_bytes(5 * MiB, 60 + i);
      slices.push_back({stored, stored, 0});
    } else {
      const bytes head = random_bytes(3 * MiB + 5, 60 + i);
      slices.push_back(reaching_back(head, (i < 5 ? 5 * MiB : MiB / 2 * 9) - head.size()));
    }
    raw.insert(raw.end(), slices.back().raw.begin(), slices.back().raw.end());
  }
  return morvek01::coded_image(slices, {"in", 5 * MiB, 4});
}

}  // namespace snappy

}  // namespace morvek::test::layout
