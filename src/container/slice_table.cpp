// The slice records read in place from a parsed archive's bytes.
#include "container/arc_info.hpp"
#include "container/layout.hpp"
#include "morvek/bytes.hpp"

namespace morvek {

slice_table slice_table::entries(const std::uint8_t* image, std::uint64_t table_off, std::uint64_t n) {
  slice_table t;
  t.image_ = image;
  t.table_off_ = table_off;
  t.count_ = n;
  return t;
}

slice_table slice_table::walked(const std::uint8_t* image, std::uint64_t n, std::int32_t codec,
                                std::unique_ptr<std::uint64_t[]> marks) {
  slice_table t;
  t.image_ = image;
  t.count_ = n;
  t.codec_ = codec;
  t.walked_ = true;
  t.marks_ = std::move(marks);
  t.reached_[0] = t.reached_[1] = {0, MRVK1_HEADER};
  return t;
}

// The bytes at pos are about to be read. Two chunks are kept, the ones read
// last; a third one touched sends the older back to the source. An entry
// that reaches into the next chunk goes back with that chunk.
void slice_table::touch(std::uint64_t pos) const {
  if (pages_ == nullptr) return;
  const std::uint64_t chunk = pos / CHUNK * CHUNK;
  if (chunks_[1] == chunk) return;
  if (chunks_[0] == chunk) {
    chunks_[0] = chunks_[1];
    chunks_[1] = chunk;
    return;
  }
  if (chunks_[0] != UINT64_MAX) pages_->release(chunks_[0], chunks_[0] + CHUNK);
  chunks_[0] = chunks_[1];
  chunks_[1] = chunk;
}

slice_record slice_table::walk_to(std::uint64_t i) const {
  const std::uint64_t m = i / MARK_EVERY;
  place from{m * MARK_EVERY, marks_[m]};
  int used = -1;
  for (int k = 0; k < 2; ++k) {
    const place& r = reached_[k];
    if (r.index <= i && r.index >= from.index && (used < 0 || r.index > reached_[used].index)) used = k;
  }
  if (used >= 0) from = reached_[used];
  // The parse walked these very headers: every step stays inside the image.
  std::uint64_t h = from.pos;
  for (std::uint64_t j = from.index; j < i; ++j) {
    touch(h);
    h += MRVK1_SLICE_HEADER + load_le64(image_ + h + mrvk1::COMP_LEN_AT);
  }
  const int slot = used >= 0 ? used : older_reached_;
  reached_[slot] = {i, h};
  older_reached_ = 1 - slot;
  touch(h);
  slice_record s{};
  s.comp_len = load_le64(image_ + h + mrvk1::COMP_LEN_AT);
  s.raw_len = load_le64(image_ + h + mrvk1::RAW_LEN_AT);
  s.payload_pos = h + MRVK1_SLICE_HEADER;
  s.codec = codec_;
  return s;
}

slice_record slice_table::operator[](std::uint64_t i) const {
  if (walked_) return walk_to(i);
  using namespace morvek01;
  const std::uint64_t pos = table_off_ + MORVEK01_ENTRY * i;
  touch(pos);
  const std::uint8_t* e = image_ + pos;
  slice_record s;
  s.payload_pos = load_le64(e + PAYLOAD_POS_AT);
  s.comp_len = load_le64(e + COMP_LEN_AT);
  s.raw_len = load_le64(e + RAW_LEN_AT);
  s.codec = static_cast<std::int32_t>(load_le32(e + ENTRY_CODEC_AT));
  s.raw_crc = load_le32(e + RAW_CRC_AT);
  s.comp_crc = load_le32(e + COMP_CRC_AT);
  return s;
}

}  // namespace morvek
