// What the builder's and the restorer's slices worked in pieces share: the
// memory behind a codec given back, and the scratch lane a slot reuses.
#pragma once

#include <cstdint>

#include "container/window.hpp"
#include "morvek/buffer.hpp"
#include "morvek/stream.hpp"

namespace morvek {

// A buffer from reserve_bytes whose memory goes back a huge page at a time
// as the floor behind its codec rises.
class given_back {
 public:
  void reset() { upto_ = 0; }
  void below(std::uint8_t* base, std::uint64_t floor) {
    const std::uint64_t whole = floor / GIVE_BACK_UNIT * GIVE_BACK_UNIT;
    if (whole <= upto_) return;
    discard_bytes(base + upto_, whole - upto_);
    upto_ = whole;
  }

 private:
  std::uint64_t upto_ = 0;
};

// What a scratch lane still holds of its slot's last slice. It is emptied
// by the worker of the slot's next slice, at its first mark, rather than
// by the thread that writes the output in order.
class lane_leftover {
 public:
  void left(std::uint64_t len) { len_ = len; }
  void drop() { len_ = 0; }  // the lane was emptied another way
  void empty(byte_scratch& scratch, std::uint32_t lane) {
    if (len_ == 0) return;
    scratch.forget(lane, 0, len_);
    len_ = 0;
  }

 private:
  std::uint64_t len_ = 0;
};

}  // namespace morvek
