// The parts of output files that are the same on every system.
#include <algorithm>
#include <cerrno>

#include "morvek/bytes.hpp"
#include "platform/input.hpp"
#include "platform/output.hpp"
#include "platform/zeros.hpp"

namespace morvek {

bool output_file::fail() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

// Data goes out with positioned writes, in the longest runs the pieces
// allow. Zeros at or past the floor are stepped over a block at a time (or
// the part of one that a piece begins or ends with, so that the pieces'
// borders need not fall on blocks), and the file's length is set at the
// end: a block whose every byte was stepped over is a hole, and the rest of
// a block that data was written into reads as zeros anyway.
bool output_file::write_sparse(std::span<const piece> pieces) {
  const std::uint64_t block = hole_block_;
  for (const piece& whole : pieces) {
    const std::uint8_t* p = whole.data();
    std::uint64_t left = whole.size(), data = 0;  // data: the bytes at p still to be written
    while (data < left) {
      const std::uint64_t at = pos_ + data, into = at % block, span = std::min(block - into, left - data);
      const bool ends_block = into + span == block;
      if (at < hole_floor_ || !all_zero(p + data, span)) {
        data += span;
        block_clean_ = ends_block;
        continue;
      }
      if (data != 0 && !put_at(p, data, pos_)) return false;
      if (ends_block) {
        if (block_clean_) holes_left_ = true;
        block_clean_ = true;
      }
      p += data + span;
      left -= data + span;
      pos_ += data + span;
      data = 0;
    }
    if (data != 0 && !put_at(p, data, pos_)) return false;
    pos_ += data;
  }
  return true;
}

bool spool_file::copy_to(output_file& out) { return out.append_from(fd_, len_); }

bool scratch_file::fail() {
  int expected = 0;
  error_.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  return false;
}

bool scratch_file::open(std::uint32_t lanes) {
  try {
    lanes_.reserve(lanes);
    if (maps_.size() < lanes) maps_.resize(lanes);
  } catch (...) {
    errno = ENOMEM;
    return fail();
  }
  while (lanes_.size() < lanes) {
    spool_file made;
    if (!made.open(dir_)) return fail();
    lanes_.push_back(made.release());
  }
  return true;
}

// A new file reads as zeros wherever nothing was written, so zeros are
// never written here: whole blocks of them stay holes (when holes may be
// left), the rest are simply not written over. The file's length is set
// when it is committed, from where the appends were last put.
bool output_file::put_at(std::uint64_t pos, piece bytes) {
  if (!can_put_at()) return false;
  const std::uint8_t* p = bytes.data();
  std::uint64_t left = bytes.size();
  if (hole_block_ == 0) return put_at(p, left, pos) || fail();
  const std::uint64_t block = hole_block_;
  std::uint64_t data = 0;  // bytes at p still to be written
  while (data < left) {
    const std::uint64_t at = pos + data, into = at % block, span = std::min(block - into, left - data);
    if (!all_zero(p + data, span)) {
      data += span;
      continue;
    }
    if (data != 0 && !put_at(p, data, pos)) return fail();
    if (into == 0 && span == block) holes_left_ = true;
    p += data + span;
    pos += data + span;
    left -= data + span;
    data = 0;
  }
  return data == 0 || put_at(p, data, pos) || fail();
}

int write_all(const char* path, std::span<const piece> pieces, const output_options& opts) {
  output_file out;
  if (!out.open(path, opts)) return -1;
  if (!out.write(pieces)) {
    errno = out.error();
    return -1;
  }
  return out.commit() ? 0 : -1;
}

int write_all(const char* path, const std::uint8_t* data, std::uint64_t len) {
  const piece p{data, static_cast<std::size_t>(len)};
  return write_all(path, {&p, 1});
}

bool spool_file::map_into(file_mapping& m) const { return fd_ != NO_FILE && m.map(fd_, len_); }

}  // namespace morvek
