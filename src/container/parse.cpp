// Validation of both containers into an arc_info, in one pass over the
// table (MRVK1: the walk of its slice headers) that keeps nothing of it: the
// descriptor's slice_table reads the records from the archive again.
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

// Hands the pages a validation pass has read back to their source a few
// MiB at a time: a table of gigabytes is read once through, not held.
class pages_behind {
 public:
  pages_behind(byte_source* pages, std::uint64_t from) : pages_(pages), done_(from) {}
  void reached(std::uint64_t pos) {
    if (pages_ == nullptr || pos - done_ < STEP) return;
    pages_->release(done_, pos);
    done_ = pos;
  }

 private:
  static constexpr std::uint64_t STEP = std::uint64_t{8} << 20;
  byte_source* pages_;
  std::uint64_t done_;
};

parse_status parse_mrvk1(std::span<const std::uint8_t> image, arc_info& info, byte_source* pages) {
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
  // Where every MARK_EVERY-th slice header starts, so that a record far
  // from the last one read is found without walking from the first.
  std::unique_ptr<std::uint64_t[]> marks(new (std::nothrow) std::uint64_t[nslices / slice_table::MARK_EVERY + 1]);
  if (!marks) return parse_status::no_memory;
  if (image_len < MRVK1_HEADER + MRVK1_SLICE_HEADER) return bad;
  std::uint64_t h = MRVK1_HEADER, p = MRVK1_HEADER + MRVK1_SLICE_HEADER;
  std::uint64_t raw_left = info.orig_size;
  pages_behind behind(pages, 0);
  for (std::uint32_t j = 0;; ++j) {
    if (j % slice_table::MARK_EVERY == 0) marks[j / slice_table::MARK_EVERY] = h;
    behind.reached(h);
    const std::uint64_t comp_len = load_le64(img + h + mrvk1::COMP_LEN_AT);
    const std::uint64_t raw_len = load_le64(img + h + mrvk1::RAW_LEN_AT);
    if (comp_len > image_len - p) return bad;
    if (raw_len > raw_left) return bad;
    raw_left -= raw_len;
    if (j + 1 == nslices) {
      if (raw_left != 0) return bad;
      break;
    }
    // p + comp_len <= image_len, so h cannot overflow; p may pass image_len
    // only by the 16 header bytes, which the next test catches.
    h = p + comp_len;
    if (MRVK1_SLICE_HEADER > image_len - h) return bad;
    p = h + MRVK1_SLICE_HEADER;
  }
  info.slice_size = info.orig_size / nslices;
  info.slices = slice_table::walked(img, nslices, info.codec, std::move(marks));
  info.slices.release_through(pages);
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

parse_status parse_morvek01(std::span<const std::uint8_t> head, std::uint64_t image_len, arc_info& info,
                            byte_source* pages) {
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
  if (nslices == 0 && info.orig_size != 0) return bad;
  // One pass over the table, which stays where it is: the records are read
  // from it again whenever they are needed.
  std::uint64_t raw_left = info.orig_size;
  const std::uint8_t* entry = img + table_off;
  pages_behind behind(pages, table_off);
  for (std::uint64_t i = 0; i < nslices; ++i, entry += MORVEK01_ENTRY) {
    behind.reached(static_cast<std::uint64_t>(entry - img));
    const std::uint64_t payload_pos = load_le64(entry + PAYLOAD_POS_AT);
    const std::uint64_t comp_len = load_le64(entry + COMP_LEN_AT);
    const std::uint64_t raw_len = load_le64(entry + RAW_LEN_AT);
    const std::uint32_t codec = load_le32(entry + ENTRY_CODEC_AT);
    const codec_row* row = codec <= INT32_MAX ? find_codec(static_cast<std::int32_t>(codec)) : nullptr;
    if (row == nullptr || !row->in_morvek01) return bad;
    if (payload_pos > image_len) return bad;
    if (comp_len > image_len - payload_pos) return bad;
    if (raw_len > raw_left) return bad;
    raw_left -= raw_len;
  }
  if (raw_left != 0) return bad;
  info.slices = slice_table::entries(img, table_off, nslices);
  info.slices.release_through(pages);
  return parse_status::ok;
}

parse_status parse_image(std::span<const std::uint8_t> image, arc_info& info, byte_source* pages) {
  info = arc_info{};
  if (image.size() < morvek01::MAGIC_LEN) return parse_status::invalid;
  const parse_status st = morvek01::has_magic(image.data(), image.size())
                              ? parse_morvek01(image, image.size(), info, pages)
                              : parse_mrvk1(image, info, pages);
  if (st != parse_status::ok) info.slices = slice_table{};
  return st;
}

}  // namespace morvek
