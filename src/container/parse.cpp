// Validation of both containers into an arc_info: the slice records an
// extraction copies into its jobs a window at a time.
//
// Every length comes from the file, so every bound is written as a
// subtraction from a value already known to be in range: no sum or product
// of file values is formed before it is known not to overflow.
#include <cstring>
#include <new>

#include "container/parse.hpp"
#include "engine/codec_table.hpp"
#include "morvek/bytes.hpp"

namespace morvek {
namespace {

std::unique_ptr<slice_record[]> zeroed_slices(std::uint64_t n) {
  return std::unique_ptr<slice_record[]>(new (std::nothrow) slice_record[n == 0 ? 1 : n]());
}

parse_status parse_mrvk1(std::span<const std::uint8_t> image, arc_info& info) {
  const std::uint8_t* img = image.data();
  const std::uint64_t image_len = image.size();
  constexpr parse_status bad = parse_status::invalid;
  if (image_len < MRVK1_HEADER) return bad;
  if (!mrvk1::has_magic(img, image_len)) return bad;
  info.kind = ARC_MRVK1;
  info.orig_size = load_le64(img + mrvk1::ORIG_SIZE_AT);
  info.data_crc32 = load_le32(img + mrvk1::DATA_CRC32_AT);
  const std::uint32_t nslices = load_le32(img + mrvk1::NSLICES_AT);
  const std::uint32_t rle = load_le32(img + mrvk1::RLE_AT);
  if (nslices < 1 || nslices > MAX_SLICES) return bad;
  if (rle > 1) return bad;
  // Every slice header lies inside the image, or the walk below fails; an
  // image too short for them is refused before their records are allocated,
  // so 26 bytes cannot make us allocate gigabytes.
  if (nslices > (image_len - MRVK1_HEADER) / MRVK1_SLICE_HEADER) return bad;
  info.nslices = static_cast<std::int32_t>(nslices);
  info.codec = rle ? CODEC_RLE : CODEC_STORE;
  auto slices = zeroed_slices(nslices);
  if (!slices) return parse_status::no_memory;
  if (image_len < MRVK1_HEADER + MRVK1_SLICE_HEADER) return bad;
  std::uint64_t h = MRVK1_HEADER, p = MRVK1_HEADER + MRVK1_SLICE_HEADER;
  std::uint64_t raw_left = info.orig_size;
  for (std::uint32_t j = 0;; ++j) {
    slice_record& s = slices[j];
    s.comp_len = load_le64(img + h + mrvk1::COMP_LEN_AT);
    s.raw_len = load_le64(img + h + mrvk1::RAW_LEN_AT);
    if (s.comp_len > image_len - p) return bad;
    s.payload_pos = p;
    s.codec = info.codec;
    if (s.raw_len > raw_left) return bad;
    raw_left -= s.raw_len;
    if (j + 1 == nslices) {
      if (raw_left != 0) return bad;
      break;
    }
    // p + comp_len <= image_len, so h cannot overflow; p may pass image_len
    // only by the 16 header bytes, which the next test catches.
    h = p + s.comp_len;
    if (MRVK1_SLICE_HEADER > image_len - h) return bad;
    p = h + MRVK1_SLICE_HEADER;
  }
  info.slice_size = info.orig_size / nslices;
  info.slices = std::move(slices);
  return parse_status::ok;
}

}  // namespace

bool morvek01_table_end(std::span<const std::uint8_t> header, std::uint64_t& table_end) {
  using namespace morvek01;
  if (header.size() < MORVEK01_HEADER || !has_magic(header.data(), header.size())) return false;
  const std::uint8_t* img = header.data();
  if (load_le32(img + VERSION_AT) != VERSION || load_le32(img + HEADER_LEN_AT) != MORVEK01_HEADER) return false;
  const std::uint64_t nslices = load_le64(img + NSLICES_AT);
  const std::uint64_t table_off = load_le64(img + TABLE_OFF_AT);
  const std::uint64_t name_len = load_le64(img + NAME_LEN_AT);
  if (nslices > MAX_SLICES) return false;
  if (table_off < MORVEK01_HEADER || name_len > table_off - MORVEK01_HEADER) return false;
  if (table_off > UINT64_MAX - MORVEK01_ENTRY * nslices) return false;  // no image is that long
  table_end = table_off + MORVEK01_ENTRY * nslices;
  return true;
}

parse_status parse_morvek01(std::span<const std::uint8_t> head, std::uint64_t image_len, arc_info& info) {
  using namespace morvek01;
  const std::uint8_t* img = head.data();
  constexpr parse_status bad = parse_status::invalid;
  if (image_len < MORVEK01_HEADER || head.size() < MORVEK01_HEADER) return bad;
  if (load_le32(img + VERSION_AT) != VERSION) return bad;
  if (load_le32(img + HEADER_LEN_AT) != MORVEK01_HEADER) return bad;
  info.orig_size = load_le64(img + ORIG_SIZE_AT);
  const std::uint64_t nslices = load_le64(img + NSLICES_AT);
  info.slice_size = load_le64(img + SLICE_SIZE_AT);
  info.codec = static_cast<std::int32_t>(load_le32(img + CODEC_AT));
  const std::uint64_t table_off = load_le64(img + TABLE_OFF_AT);
  const std::uint64_t name_len = load_le64(img + NAME_LEN_AT);
  if (nslices > MAX_SLICES) return bad;
  if (table_off > image_len) return bad;
  if (image_len - table_off < MORVEK01_ENTRY * nslices) return bad;
  if (table_off < MORVEK01_HEADER || name_len > table_off - MORVEK01_HEADER) return bad;
  // The table lies inside the image; the caller of a stream has read it.
  if (table_off > head.size() || head.size() - table_off < MORVEK01_ENTRY * nslices) return bad;
  const std::uint64_t keep = name_len < 255 ? name_len : 255;
  std::memcpy(info.name, img + NAME_AT, keep);
  info.name[keep] = '\0';
  info.nslices = static_cast<std::int32_t>(nslices);
  auto slices = zeroed_slices(nslices);
  if (!slices) return parse_status::no_memory;
  if (nslices == 0) {
    if (info.orig_size != 0) return bad;
    info.slices = std::move(slices);
    return parse_status::ok;
  }
  std::uint64_t raw_left = info.orig_size;
  const std::uint8_t* entry = img + table_off;
  for (std::uint64_t i = 0; i < nslices; ++i, entry += MORVEK01_ENTRY) {
    slice_record& s = slices[i];
    s.payload_pos = load_le64(entry + PAYLOAD_POS_AT);
    s.comp_len = load_le64(entry + COMP_LEN_AT);
    s.raw_len = load_le64(entry + RAW_LEN_AT);
    const std::uint32_t codec = load_le32(entry + ENTRY_CODEC_AT);
    s.raw_crc = load_le32(entry + RAW_CRC_AT);
    s.comp_crc = load_le32(entry + COMP_CRC_AT);
    s.codec = static_cast<std::int32_t>(codec);
    const codec_row* row = codec <= INT32_MAX ? find_codec(static_cast<std::int32_t>(codec)) : nullptr;
    if (row == nullptr || !row->in_morvek01) return bad;
    if (s.payload_pos > image_len) return bad;
    if (s.comp_len > image_len - s.payload_pos) return bad;
    if (s.raw_len > raw_left) return bad;
    raw_left -= s.raw_len;
  }
  if (raw_left != 0) return bad;
  info.slices = std::move(slices);
  return parse_status::ok;
}

parse_status parse_image(std::span<const std::uint8_t> image, arc_info& info) {
  info = arc_info{};
  if (image.size() < morvek01::MAGIC_LEN) return parse_status::invalid;
  const parse_status st = morvek01::has_magic(image.data(), image.size()) ? parse_morvek01(image, image.size(), info)
                                                                          : parse_mrvk1(image, info);
  if (st != parse_status::ok) info.slices.reset();
  return st;
}

}  // namespace morvek
