// Validation of both containers into an arc_info whose slice array is the
// job array of the extraction pass.
//
// Every length comes from the file, so every bound is written as a
// subtraction from a value already known to be in range: no sum or product
// of file values is formed before it is known not to overflow.
#include <cstring>
#include <new>

#include "container/container.hpp"
#include "morvek/bytes.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

std::unique_ptr<slice_job[]> zeroed_slices(std::uint64_t n) {
  return std::unique_ptr<slice_job[]>(new (std::nothrow) slice_job[n == 0 ? 1 : n]());
}

int parse_mrvk1(std::span<const std::uint8_t> image, arc_info& info) {
  const std::uint8_t* img = image.data();
  const std::uint64_t image_len = image.size();
  if (image_len < MRVK1_HEADER) return -1;
  if (std::memcmp(img, "MRVK", 4) != 0 || load_le16(img + 4) != 0x0031) return -1;
  info.kind = ARC_MRVK1;
  info.orig_size = load_le64(img + 10);
  info.data_crc32 = load_le32(img + 22);
  const std::uint32_t nslices = load_le32(img + 6);
  const std::uint32_t rle = load_le32(img + 18);
  if (nslices < 1 || nslices > MAX_SLICES) return -1;
  if (rle > 1) return -1;
  // Every slice header lies inside the image, or the walk below fails; an
  // image too short for them is refused before their records are allocated,
  // so 26 bytes cannot make us allocate gigabytes.
  if (nslices > (image_len - MRVK1_HEADER) / MRVK1_SLICE_HEADER) return -1;
  info.nslices = static_cast<std::int32_t>(nslices);
  info.codec = rle ? CODEC_RLE : CODEC_STORE;
  auto slices = zeroed_slices(nslices);
  if (!slices) return -1;
  if (image_len < MRVK1_HEADER + MRVK1_SLICE_HEADER) return -1;
  std::uint64_t h = MRVK1_HEADER, p = MRVK1_HEADER + MRVK1_SLICE_HEADER;
  std::uint64_t raw_left = info.orig_size;
  for (std::uint32_t j = 0;; ++j) {
    slice_job& s = slices[j];
    s.comp_len = load_le64(img + h);
    s.raw_len = load_le64(img + h + 8);
    if (s.comp_len > image_len - p) return -1;
    s.offset = p;
    s.codec = info.codec;
    if (s.raw_len > raw_left) return -1;
    raw_left -= s.raw_len;
    if (j + 1 == nslices) {
      if (raw_left != 0) return -1;
      break;
    }
    // p + comp_len <= image_len, so h cannot overflow; p may pass image_len
    // only by the 16 header bytes, which the next test catches.
    h = p + s.comp_len;
    if (MRVK1_SLICE_HEADER > image_len - h) return -1;
    p = h + MRVK1_SLICE_HEADER;
  }
  info.slice_size = info.orig_size / nslices;
  info.slices = std::move(slices);
  return 0;
}

int parse_morvek01(std::span<const std::uint8_t> image, arc_info& info) {
  const std::uint8_t* img = image.data();
  const std::uint64_t image_len = image.size();
  if (image_len < MORVEK01_HEADER) return -1;
  if (load_le32(img + 8) != 1) return -1;
  if (load_le32(img + 12) != MORVEK01_HEADER) return -1;
  info.orig_size = load_le64(img + 16);
  const std::uint64_t nslices = load_le64(img + 24);
  info.slice_size = load_le64(img + 32);
  info.codec = static_cast<std::int32_t>(load_le32(img + 40));
  const std::uint64_t table_off = load_le64(img + 48);
  const std::uint64_t name_len = load_le64(img + 56);
  if (nslices > MAX_SLICES) return -1;
  if (table_off > image_len) return -1;
  if (image_len - table_off < MORVEK01_ENTRY * nslices) return -1;
  if (table_off < MORVEK01_HEADER || name_len > table_off - MORVEK01_HEADER) return -1;
  const std::uint64_t keep = name_len < 255 ? name_len : 255;
  std::memcpy(info.name, img + MORVEK01_HEADER, keep);
  info.name[keep] = '\0';
  info.nslices = static_cast<std::int32_t>(nslices);
  auto slices = zeroed_slices(nslices);
  if (!slices) return -1;
  if (nslices == 0) {
    if (info.orig_size != 0) return -1;
    info.slices = std::move(slices);
    return 0;
  }
  std::uint64_t raw_left = info.orig_size;
  const std::uint8_t* entry = img + table_off;
  for (std::uint64_t i = 0; i < nslices; ++i, entry += MORVEK01_ENTRY) {
    slice_job& s = slices[i];
    s.offset = load_le64(entry);
    s.comp_len = load_le64(entry + 8);
    s.raw_len = load_le64(entry + 16);
    const std::uint32_t codec = load_le32(entry + 24);
    s.raw_crc = load_le32(entry + 28);
    s.comp_crc = load_le32(entry + 32);
    s.codec = static_cast<std::int32_t>(codec);
    if (codec > CODEC_ANS) return -1;
    if (s.offset > image_len) return -1;
    if (s.comp_len > image_len - s.offset) return -1;
    if (s.raw_len > raw_left) return -1;
    raw_left -= s.raw_len;
  }
  if (raw_left != 0) return -1;
  info.slices = std::move(slices);
  return 0;
}

}  // namespace

int parse_arc(std::span<const std::uint8_t> image, arc_info& info) {
  info = arc_info{};
  if (image.size() < 8) return -1;
  const int rc = std::memcmp(image.data(), "MORVEK01", 8) == 0 ? parse_morvek01(image, info)
                                                               : parse_mrvk1(image, info);
  if (rc != 0) info.slices.reset();
  return rc;
}

}  // namespace morvek
