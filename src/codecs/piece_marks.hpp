// Telling a piece_tracker how far a slice has come, for the LZ-style units.
// Each unit keeps the progress (a position) at which its next mark is due and
// folds it into a bound its loops already test; these records only hold that
// position and make the call.
//
// Without a tracker no mark is ever due: the due position is NEVER, half the
// range, so that a due position plus a small slack cannot wrap.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codecs.hpp"

namespace morvek {

inline constexpr std::uint64_t NEVER_DUE = ~std::uint64_t{0} >> 1;

// The progress at which the mark after one at `at` falls due. An every of 0
// counts as 1, so that progress is always made between marks.
inline std::uint64_t mark_due_after(const piece_tracker* t, std::uint64_t at) {
  if (t == nullptr) return NEVER_DUE;
  const std::uint64_t every = std::max<std::uint64_t>(t->every, 1);
  return every >= NEVER_DUE - at ? NEVER_DUE : at + every;
}

// A decoder's marks: its progress is its output. window is how far back a
// match may read, so dst_floor trails dst_done by it.
struct decoder_marks {
  const piece_tracker* track;
  std::uint64_t window;
  std::uint64_t due;  // output position of the next mark

  decoder_marks(const piece_tracker* t, std::uint64_t w) : track(t), window(w), due(mark_due_after(t, 0)) {}

  // Called with done >= due, before the end of the output. Kept out of
  // line, so that nothing of it is computed ahead on the hot paths.
  [[gnu::noinline, gnu::cold]] void reach(std::uint64_t src_pos, std::uint64_t done) {
    track->reached(track->ctx, progress_mark{src_pos, done, done > window ? done - window : 0});
    due = mark_due_after(track, done);
  }
};

// An encoder's marks: its progress is its input position, but a long
// literal or length run written in one go would also leave an unbounded
// stretch of output behind the last mark, so output marks fall due too.
// src_floor trails the input position by the match window, never going back.
// The marking members stay out of line, as in decoder_marks.
struct encoder_marks {
  const piece_tracker* track;
  std::uint64_t window;
  std::uint64_t src_floor = 0;
  std::uint64_t in_due;   // input position of the next mark
  std::uint64_t out_due;  // output position past which a long run is cut
  // The payload's start, for a unit that would rather not keep it at hand.
  std::uint8_t* base = nullptr;

  encoder_marks(const piece_tracker* t, std::uint64_t w)
      : track(t), window(w), in_due(mark_due_after(t, 0)), out_due(mark_due_after(t, 0)) {}

  std::uint64_t at(const std::uint8_t* op) const { return static_cast<std::uint64_t>(op - base); }

  [[gnu::noinline, gnu::cold]] void reach(std::uint64_t in_pos, std::uint64_t out_pos) {
    src_floor = std::max(src_floor, in_pos > window ? in_pos - window : 0);
    track->reached(track->ctx, progress_mark{src_floor, out_pos, out_pos});
    in_due = mark_due_after(track, in_pos);
    out_due = mark_due_after(track, out_pos);
  }

  // Marks a scan's jump to in_pos, which has reached in_due: a jump past
  // more than JUMP_SLACK of it marks once per every on the way, so that no
  // gap between marks is longer than every + JUMP_SLACK however far a
  // scan's probes come to lie apart (the bytes between are never read).
  [[gnu::noinline, gnu::cold]] void reach_through(std::uint64_t in_pos, std::uint64_t out_pos) {
    constexpr std::uint64_t JUMP_SLACK = 64;
    while (in_pos >= in_due) reach(in_pos - in_due <= JUMP_SLACK ? in_pos : in_due, out_pos);
  }

  // Writes len output bytes at op, dst being the payload's start, in pieces
  // that end where output marks fall due, marking between them (never after
  // the last: the caller goes on from there). put(op, done, k) writes the k
  // bytes that follow the done already written. The marks report in_pos.
  template <class Put>
  std::uint8_t* put_cut(std::uint8_t* const dst, std::uint8_t* op, std::uint64_t len, std::uint64_t in_pos, Put put) {
    std::uint64_t done = 0;
    while (done < len) {
      const auto at = static_cast<std::uint64_t>(op - dst);
      if (at >= out_due) reach(in_pos, at);
      const std::uint64_t k = std::min(len - done, out_due - at);
      put(op, done, k);
      op += k;
      done += k;
    }
    return op;
  }
};

}  // namespace morvek
