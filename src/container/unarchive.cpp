// Restoring: the parsed records are the job array; a window of them at a
// time is decoded on the pool, each payload found in place (a mapped file,
// a buffer) or read into its slot (a stream), each slice decoded into its
// slot's buffer (or straight into a memory sink) and handed to the sink in
// slice order, never before it passed its check.
//
// The header's sizes are only claims. Each slice's raw length is held
// against the most its payload can decode to under its codec before
// anything is allocated for it, so a small file cannot make us allocate far
// more than it could ever fill; a slice that fails that bound would fail
// its decode, and it is reported exactly as the decode would report it.
//
// A stream is read front to back, so its payloads must follow the table in
// slice order (as every archive this builder writes has them). A stream
// that is not such an archive is read whole into memory first and restored
// from there, like a file.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "container/container.hpp"
#include "container/memory_ends.hpp"
#include "container/parse.hpp"
#include "container/pieces.hpp"
#include "container/window.hpp"
#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "morvek/buffer.hpp"
#include "morvek/checksum.hpp"

namespace morvek {
namespace {

enum class precheck { decodable, too_large, no_codec };

precheck check_slice(const slice_record& s) {
  const codec_row* c = find_codec(s.codec);
  if (c == nullptr || !c->in_build()) return precheck::no_codec;
  if (c->max_expansion == 0) return s.raw_len == s.comp_len ? precheck::decodable : precheck::too_large;
  // raw_len <= expansion * comp_len, without forming the product.
  const std::uint64_t most = s.comp_len > UINT64_MAX / c->max_expansion ? UINT64_MAX : s.comp_len * c->max_expansion;
  return s.raw_len <= most ? precheck::decodable : precheck::too_large;
}

// A buffer of at least n bytes, kept from one slice to the next.
bool ensure_room(byte_buf& b, std::uint64_t& cap, std::uint64_t n) {
  if (b && n <= cap) return true;
  b = alloc_bytes(n);
  cap = b ? n : 0;
  return b != nullptr;
}

// A stream read front to back.
class stream_reader {
 public:
  explicit stream_reader(byte_source& in) : in_(in) {}
  std::uint64_t pos() const { return pos_; }
  bool failed() const { return failed_; }
  // Up to n more bytes appended to buf; fewer only at the end.
  bool read_into(growing_bytes& buf, std::uint64_t n) {
    while (n > 0) {
      const std::uint64_t step = n < CHUNK ? n : CHUNK;
      if (!buf.reserve_more(step)) {
        no_memory_ = true;
        return false;
      }
      const std::int64_t got = read(buf.data() + buf.size(), step);
      if (got <= 0) return got == 0;
      buf.grow_by(static_cast<std::uint64_t>(got));
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  // Exactly n bytes into b, which grows with the bytes as they arrive, so
  // that a length claimed by a header costs memory only once the stream
  // bears it out. False at an early end, on an error or without memory.
  bool read_payload(byte_buf& b, std::uint64_t& cap, std::uint64_t n) {
    if (b && n <= cap) return read_exact(b.get(), n);
    std::uint64_t have = 0;
    while (have < n) {
      const std::uint64_t step = have == 0 ? CHUNK : have;  // doubling
      const std::uint64_t want = n - have < step ? n : have + step;
      if (!b || want > cap) {
        byte_buf bigger = alloc_bytes(want);
        if (!bigger) {
          no_memory_ = true;
          return false;
        }
        if (have != 0) std::memcpy(bigger.get(), b.get(), have);
        b = std::move(bigger);
        cap = want;
      }
      if (!read_exact(b.get() + have, want - have)) return false;
      have = want;
    }
    return true;
  }
  // Discards bytes up to the stream position target.
  bool skip_to(std::uint64_t target) {
    std::uint8_t scratch[16384];
    while (pos_ < target) {
      const std::uint64_t step = target - pos_ < sizeof scratch ? target - pos_ : sizeof scratch;
      if (!read_exact(scratch, step)) return false;
    }
    return true;
  }
  // Reads to the end; false on an error.
  bool drain() {
    std::uint8_t scratch[16384];
    for (;;) {
      const std::int64_t got = read(scratch, sizeof scratch);
      if (got <= 0) return got == 0;
    }
  }
  bool no_memory() const { return no_memory_; }
  // Up to n more bytes handed to out a chunk at a time, fewer only at the
  // end. False on a read error, without memory, or when out fails
  // (out_failed()).
  bool copy_to(byte_sink& out, std::uint64_t n) {
    byte_buf chunk = alloc_bytes(CHUNK);
    if (!chunk) {
      no_memory_ = true;
      return false;
    }
    while (n > 0) {
      const std::int64_t got = read(chunk.get(), n < CHUNK ? n : CHUNK);
      if (got <= 0) return got == 0;
      const piece bytes{chunk.get(), static_cast<std::size_t>(got)};
      if (!out.write({&bytes, 1})) {
        out_failed_ = true;
        return false;
      }
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  bool out_failed() const { return out_failed_; }

 private:
  static constexpr std::uint64_t CHUNK = 1u << 20;
  std::int64_t read(std::uint8_t* dst, std::uint64_t n) {
    if (failed_ || ended_) return failed_ ? -1 : 0;
    const std::int64_t got = in_.read(dst, n);
    if (got < 0) failed_ = true;
    if (got >= 0) pos_ += static_cast<std::uint64_t>(got);
    if (got >= 0 && static_cast<std::uint64_t>(got) < n) ended_ = true;
    return got;
  }
  bool read_exact(std::uint8_t* dst, std::uint64_t n) {
    const std::int64_t got = read(dst, n);
    return got >= 0 && static_cast<std::uint64_t>(got) == n;
  }

  byte_source& in_;
  std::uint64_t pos_ = 0;
  bool failed_ = false, ended_ = false, no_memory_ = false, out_failed_ = false;
};

// A slice restored in pieces. Each piece of its output goes on as the
// decoder makes it: to its place in a sink that takes writes from any
// thread (a new file, which a failed restore never leaves behind), or else
// into the slot's lane of the scratch, to be handed on once the slice has
// passed its check; a test keeps nothing. The memory of the output behind
// the decoder's window goes back, and the pages of the payload behind it.
class output_pieces final : public piece_target {
 public:
  // mapped: the output is the scratch lane itself, mapped, for a decoder
  // whose copies reach anywhere back: what goes back is read again from
  // the lane.
  enum class to { nothing, place, scratch, mapped };
  void start(slice_job& job, byte_source* in, std::uint64_t payload_pos, to where, byte_sink* sink,
             std::uint64_t out_pos, byte_scratch* scratch, std::uint32_t lane) {
    job_ = &job;
    in_ = in;
    payload_pos_ = payload_pos;
    where_ = where;
    sink_ = sink;
    out_pos_ = out_pos;
    scratch_ = scratch;
    lane_ = lane;
    flushed_ = 0;
    given_back_.reset();
    failed_ = false;
    // Mapping the lane emptied it already, and its new bytes must stay.
    if (where == to::mapped) leftover_.drop();
  }
  void reached(const progress_mark& m) override {
    if (scratch_ != nullptr) leftover_.empty(*scratch_, lane_);
    if (in_ != nullptr && m.src_floor != 0) in_->release(payload_pos_, payload_pos_ + m.src_floor);
    if (m.dst_done > flushed_) {
      const piece p{job_->dst + flushed_, static_cast<std::size_t>(m.dst_done - flushed_)};
      if (where_ == to::place && !sink_->put_at(out_pos_ + flushed_, p)) failed_ = true;
      if (where_ == to::scratch && !scratch_->put(lane_, flushed_, p)) failed_ = true;
      flushed_ = m.dst_done;
    }
    if (where_ == to::mapped) {
      // Pages read back come in again; all of them behind go each time.
      discard_bytes(job_->dst, m.dst_done / GIVE_BACK_UNIT * GIVE_BACK_UNIT);
      return;
    }
    given_back_.below(job_->dst, m.dst_floor);
  }
  // Once collected, whatever its verdict: the lane is emptied by the next
  // slice's worker (or at the end, with the scratch).
  void finish() {
    if (where_ == to::mapped) scratch_->unmap(lane_);
    if (where_ == to::scratch) leftover_.left(job_->raw_len);
    if (where_ != to::mapped && job_->dst != nullptr) discard_bytes(job_->dst, job_->raw_len);
  }
  to where() const { return where_; }
  // A mapped lane, before it is handed on: its bytes are all in the lane.
  void unmap() { scratch_->unmap(lane_); }
  bool failed() const { return failed_; }
  std::uint32_t lane() const { return lane_; }

 private:
  slice_job* job_ = nullptr;
  byte_source* in_ = nullptr;
  byte_sink* sink_ = nullptr;
  byte_scratch* scratch_ = nullptr;
  std::uint64_t payload_pos_ = 0, out_pos_ = 0, flushed_ = 0;
  given_back given_back_;
  lane_leftover leftover_;
  std::uint32_t lane_ = 0;
  to where_ = to::nothing;
  bool failed_ = false;
};

struct restore_slot {
  slice_job job;  // the slice in the window, pointing into out and payload (or the source)
  byte_buf out, payload;
  std::uint64_t out_cap = 0, payload_cap = 0;
  byte_buf reserved;  // the output of slices restored in pieces, reserved only
  output_pieces pieces;
};

// Payloads lie one after another in slice order, after the table.
bool payloads_in_order(const arc_info& info, std::uint64_t first_pos) {
  std::uint64_t next = first_pos;
  for (std::int32_t i = 0; i < info.nslices; ++i) {
    const slice_record& s = info.slices[i];
    if (s.payload_pos < next) return false;
    next = s.payload_pos + s.comp_len;  // within the image: parse checked it
  }
  return true;
}

// Where the slices come from: a base address, or a stream in order.
struct payload_feed {
  const std::uint8_t* base = nullptr;
  byte_source* addressable = nullptr;
  bool release = false;  // the payloads are in order: bytes behind them may go
  stream_reader* stream = nullptr;
};

// The slices [first, end) that hold the input's bytes [from, to), and where
// slice first begins. Slices follow one another in order and their raw
// lengths add up to the input's (parse checked it).
struct coverage {
  std::int32_t first = 0, end = 0;
  std::uint64_t from = 0, to = 0, first_pos = 0;
};

// The whole input without a range; false for a range past its end.
bool cover(const arc_info& info, const std::optional<byte_range>& range, coverage& c) {
  const std::uint64_t total = info.orig_size;
  c.to = total;
  c.end = info.nslices;
  if (!range) return true;
  if (range->pos > total) return false;
  const std::uint64_t len = range->len.value_or(total - range->pos);
  if (len > total - range->pos) return false;
  c.from = range->pos;
  c.to = range->pos + len;
  c.first = c.end = 0;
  if (len == 0) return true;  // no slice needed
  std::uint64_t start = 0;
  for (std::int32_t i = 0; i < info.nslices && start < c.to; ++i) {
    const std::uint64_t raw = info.slices[i].raw_len;
    if (start <= c.from && raw <= c.from - start) {  // ends before the range begins
      c.first = i + 1;
      c.first_pos = start + raw;
    }
    c.end = i + 1;
    start += raw;
  }
  return true;
}

// What the slices of a restore are to go through, settled before any is
// decoded: which slices, which of them are decoded, and where they go.
struct slice_run {
  coverage c;
  std::int32_t blocked = 0;  // the first slice that cannot be decoded (c.end: none)
  precheck blocked_by = precheck::decodable;
  std::int32_t decode_end = 0;  // slices [c.first, decode_end) are decoded
  std::int32_t jobs_end = 0;    // and [c.first, jobs_end) handed to the pool
  bool legacy = false;
  bool check_all = false;     // a test of MORVEK01: every payload checked first
  bool whole = true;          // no range: slices go to the sink as they are laid out
  byte_sink* sink = nullptr;  // null when nothing is to reach one
  std::uint64_t largest = 1;  // the longest slice decoded
  std::uint64_t decoded_len = 0;
};

// What the window loop found, in the order the verdict weighs it.
struct slice_findings {
  bool cut = false;  // the stream ended inside a payload
  std::int32_t first_bad = -1, first_fail = -1;
  std::int32_t fail_codec = -1;  // the first failure's codec, when the build has no decoder for it
  bool no_memory = false;
  std::uint32_t data_crc32 = 0;  // MRVK1: of the slices restored
  std::uint64_t restored = 0;
};

// The slices that hold the range (every slice without one), each held
// against its codec's bound; false for a range past the end of the input.
bool plan_run(const arc_info& info, byte_sink* out, const restore_request& req, slice_run& run) {
  const restore_mode mode = req.mode;
  if (!cover(info, mode == restore_mode::list ? std::nullopt : req.range, run.c)) return false;
  const std::int32_t first = run.c.first, n = run.c.end;
  run.blocked = n;
  if (mode != restore_mode::list) {
    for (std::int32_t i = first; i < n; ++i) {
      run.blocked_by = check_slice(info.slices[i]);
      if (run.blocked_by != precheck::decodable) {
        run.blocked = i;
        break;
      }
    }
  }
  run.legacy = info.kind == ARC_MRVK1;
  run.decode_end = mode == restore_mode::list ? first : run.blocked;
  // A test checks every payload first: a bad one anywhere is its verdict.
  run.check_all = mode == restore_mode::test && !run.legacy;
  run.jobs_end = run.check_all ? n : run.decode_end;
  run.whole = !req.range;
  // Nothing reaches the sink of an archive already known to fail.
  run.sink = mode == restore_mode::extract && run.blocked == n ? out : nullptr;
  for (std::int32_t i = first; i < run.decode_end; ++i) {
    const std::uint64_t len = info.slices[i].raw_len;
    if (len > run.largest) run.largest = len;
    run.decoded_len += len;
  }
  return true;
}

// The window loop: each slice's payload found or read, decoded or checked
// on the pool, and handed to the sink in slice order. False when the window
// cannot be had.
bool run_window(const arc_info& info, const payload_feed& feed, const slice_run& run, const restore_request& req,
                slice_findings& f) {
  const coverage& c = run.c;
  const std::int32_t first = c.first;
  const std::uint64_t wanted = window_slots(req.threads, run.largest);
  const std::uint64_t jobs = static_cast<std::uint64_t>(run.jobs_end - first);
  // A slot holds a slice's output and, from a stream, its payload; one
  // restored in pieces holds about a piece, in a reservation of the whole.
  const bool large = req.scratch != nullptr && feed.base != nullptr && run.largest > WHOLE_SLICE_MOST;
  const slot_cost each = large ? slot_cost{PIECE_RESIDENT, run.largest} : slot_cost{2 * run.largest, 2 * run.largest};
  const std::uint64_t slots_len = slots_that_fit(jobs < wanted ? (jobs == 0 ? 1 : jobs) : wanted, each, req.room);
  if (slots_len == 0) return false;
  std::unique_ptr<restore_slot[]> slots(new (std::nothrow) restore_slot[slots_len]);
  std::vector<piece> pieces;
  std::vector<slice_job*> batch;
  try {
    pieces.reserve(slots_len);
    batch.reserve(slots_len);
  } catch (...) {
    slots.reset();
  }
  slice_pipeline pass({.legacy = run.legacy});
  if (!slots ||
      !pass.start(static_cast<std::uint32_t>(slots_len), worker_threads(req.threads, slots_len, run.decoded_len)))
    return false;

  // An addressable archive's large slices are restored in pieces where a
  // scratch is at hand for what cannot go to its place at once.
  const bool pieces_ok = req.scratch != nullptr && feed.base != nullptr;
  bool scratch_open = false;
  std::int32_t published = first, collected = first;
  std::uint64_t out_pos = 0;
  std::uint64_t in_pos = c.first_pos;  // where the next slice collected begins in the input
  bool stop = false;
  for (;;) {
    while (!stop && published < run.jobs_end && pass.in_flight() < slots_len) {
      const std::int32_t i = published;
      const slice_record& rec = info.slices[i];
      restore_slot& s = slots[static_cast<std::uint64_t>(i) % slots_len];
      slice_job& j = s.job;
      j = slice_job{};
      j.comp_len = rec.comp_len;
      j.raw_len = rec.raw_len;
      j.codec = rec.codec;
      j.raw_crc = rec.raw_crc;
      j.comp_crc = rec.comp_crc;
      const bool decode = i < run.decode_end && f.first_fail < 0;
      const pass_kind kind = !run.check_all ? pass_kind::decode : decode ? pass_kind::verify : pass_kind::check;
      const auto lane = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) % slots_len);  // the slot's
      if (feed.base != nullptr) {
        j.src = feed.base + rec.payload_pos;
      } else {
        if (!feed.stream->skip_to(rec.payload_pos) ||
            !feed.stream->read_payload(s.payload, s.payload_cap, rec.comp_len)) {
          f.no_memory = feed.stream->no_memory();
          f.cut = !f.no_memory;
          stop = true;
          break;
        }
        j.src = s.payload.get();
      }
      if (decode) {
        // A slice cut to the range is not laid out as the sink's bytes are.
        j.dst = run.sink != nullptr && run.whole ? run.sink->place(out_pos, j.raw_len) : nullptr;
        if (j.dst == nullptr && pieces_ok && j.raw_len > WHOLE_SLICE_MOST) {
          using to = output_pieces::to;
          const codec_row* row = find_codec(j.codec);
          const to where = row != nullptr && row->far_copies     ? to::mapped
                           : run.sink == nullptr                 ? to::nothing
                           : run.whole && run.sink->can_put_at() ? to::place
                                                                 : to::scratch;
          const bool needs_lane = where == to::scratch || where == to::mapped;
          if (needs_lane && !scratch_open) scratch_open = req.scratch->open(static_cast<std::uint32_t>(slots_len));
          std::uint8_t* dst = nullptr;
          if (where == to::mapped) {
            dst = scratch_open ? req.scratch->map(lane, j.raw_len) : nullptr;
          } else if (!needs_lane || scratch_open) {
            if (!s.reserved) s.reserved = reserve_bytes(run.largest);
            if (!s.reserved) {
              f.no_memory = stop = true;
              break;
            }
            dst = s.reserved.get();
          }
          // Without a lane to put it in, such a slice is held whole.
          if (dst != nullptr) {
            j.dst = dst;
            s.pieces.start(j, feed.addressable, rec.payload_pos, where, run.sink, out_pos, req.scratch, lane);
            j.pieces = &s.pieces;
          }
        }
        if (j.dst == nullptr) {
          if (!ensure_room(s.out, s.out_cap, j.raw_len)) {
            f.no_memory = stop = true;
            break;
          }
          j.dst = s.out.get();
        }
        out_pos += j.raw_len;
      } else if (pieces_ok && j.comp_len > WHOLE_SLICE_MOST) {
        // Only its payload checked, a piece at a time.
        s.pieces.start(j, feed.addressable, rec.payload_pos, output_pieces::to::nothing, nullptr, 0, req.scratch, lane);
        j.pieces = &s.pieces;
      }
      pass.publish(j, kind);
      ++published;
    }
    pass.collect_batch(batch, slots_len);
    if (batch.empty()) break;
    pieces.clear();
    for (slice_job* j : batch) {
      const std::int32_t i = collected++;
      const std::uint64_t slice_pos = in_pos;
      in_pos += j->raw_len;
      const slice_record& rec = info.slices[i];
      if (feed.release) feed.addressable->release(rec.payload_pos, rec.payload_pos + rec.comp_len);
      output_pieces* in_pieces = j->pieces != nullptr ? static_cast<output_pieces*>(j->pieces) : nullptr;
      if (j->status == slice_status::bad_payload) {
        if (f.first_bad < 0) f.first_bad = i;
        stop = true;  // the verdict, whatever else follows
      } else if (j->status != slice_status::ok) {
        if (f.first_fail < 0) {
          f.first_fail = i;
          if (j->status == slice_status::no_codec) f.fail_codec = j->codec;
        }
        if (!run.check_all) stop = true;
      } else if (j->dst != nullptr && f.first_fail < 0) {
        if (run.legacy) f.data_crc32 = crc32_combine(f.data_crc32, j->legacy_crc, j->raw_len);
        // The part of the slice inside the range: all of it but at the ends.
        const std::uint64_t lo = c.from > slice_pos ? c.from - slice_pos : 0;
        const std::uint64_t hi = c.to - slice_pos < j->raw_len ? c.to - slice_pos : j->raw_len;
        f.restored += hi - lo;
        if (run.sink != nullptr && in_pieces == nullptr) {
          pieces.push_back({j->dst + lo, hi - lo});
        } else if (run.sink != nullptr) {
          // What went before goes first; then this slice, already in its
          // place or waiting in the scratch.
          if (!pieces.empty()) run.sink->write(pieces);
          pieces.clear();
          if (in_pieces->where() == output_pieces::to::place) {
            run.sink->seek(slice_pos + j->raw_len);
          } else {
            if (in_pieces->where() == output_pieces::to::mapped) in_pieces->unmap();
            if (in_pieces->failed() || !req.scratch->hand_on(in_pieces->lane(), lo, hi - lo, *run.sink))
              stop = true;  // the scratch keeps its error for the caller
          }
        }
      }
      if (in_pieces != nullptr) in_pieces->finish();
    }
    // A failed sink keeps its error for the caller; the slices are still
    // checked, so that damage is reported before a path error.
    if (!pieces.empty()) run.sink->write(pieces);
    if (req.on_progress) req.on_progress(f.restored, run.decoded_len);
  }
  pass.stop();
  return true;
}

// The one status a run ends with: a cut stream, then the first bad payload,
// then the first failed slice, then memory, then what the bounds refused
// before the run, then MRVK1's whole-input CRC32.
restore_outcome verdict(const arc_info& info, const slice_run& run, const slice_findings& f,
                        const restore_request& req) {
  restore_outcome r;
  if (f.cut) {
    r.status = restore_status::not_archive;
  } else if (f.first_bad >= 0) {
    r.status = restore_status::bad_payload;
    r.failed_slice = f.first_bad;
  } else if (f.first_fail >= 0) {
    r.status = f.fail_codec < 0 ? restore_status::corrupt : restore_status::other_codec;
    r.codec = f.fail_codec;
  } else if (f.no_memory) {
    r.status = restore_status::no_memory;
  } else if (run.blocked < run.c.end) {
    const bool no_codec = run.blocked_by == precheck::no_codec;
    r.status = no_codec ? restore_status::other_codec : restore_status::corrupt;
    if (no_codec) r.codec = info.slices[run.blocked].codec;
  } else if (run.legacy && run.whole && req.mode != restore_mode::list && f.data_crc32 != info.data_crc32) {
    r.status = restore_status::corrupt;
  } else {
    r.status = restore_status::ok;
  }
  r.out_len = f.restored;
  return r;
}

// The decode, check and hand-over of the slices that hold the range (every
// slice without one). info has parsed.
restore_outcome run_slices(const arc_info& info, const payload_feed& feed, byte_sink* out, const restore_request& req) {
  restore_outcome r;
  slice_run run;
  if (!plan_run(info, out, req, run)) {
    r.status = restore_status::out_of_range;
    return r;
  }
  slice_findings f;
  if (!run_window(info, feed, run, req, f)) {
    r.status = restore_status::no_memory;
    return r;
  }
  return verdict(info, run, f, req);
}

// in whose bytes are held at base (len of them), the source itself or a
// copy of a stream.
restore_outcome restore_addressable(byte_source& in, std::span<const std::uint8_t> image, byte_sink* out,
                                    const restore_request& req) {
  const std::uint8_t* base = image.data();
  const std::uint64_t len = image.size();
  restore_outcome r;
  r.image_len = len;
  const parse_status st = parse_image({base, len}, r.info, &in);
  if (st != parse_status::ok) {
    r.status = st == parse_status::no_memory ? restore_status::no_memory : restore_status::not_archive;
    return r;
  }
  if (req.on_parsed) req.on_parsed(r.info, len);
  // The parse has read the header and table (the whole legacy walk): their
  // pages are not needed again.
  in.release(0, len);
  payload_feed feed;
  feed.base = base;
  feed.addressable = &in;
  feed.release = payloads_in_order(r.info, 0);
  arc_info info = std::move(r.info);
  r = run_slices(info, feed, out, req);
  r.image_len = len;
  r.info = std::move(info);
  return r;
}

// Whether a restore of info would hold a slice larger than a piece: from a
// stream, each is held whole in its slot, payload and output.
bool holds_large_slices(const arc_info& info, const restore_request& req) {
  coverage c;
  if (req.mode == restore_mode::list || !cover(info, req.range, c)) return false;
  for (std::int32_t i = c.first; i < c.end; ++i) {
    const slice_record& s = info.slices[i];
    if (s.raw_len > WHOLE_SLICE_MOST || s.comp_len > WHOLE_SLICE_MOST) return true;
  }
  return false;
}

enum class spool_end { held, cut, no_room };

// The stream into store up to its position end (UINT64_MAX: its end),
// after the bytes already read into head, and held there in place.
spool_end spool_stream(stream_reader& stream, const growing_bytes& head, std::uint64_t end, byte_store& store,
                       byte_source*& held) {
  const piece start{head.data(), static_cast<std::size_t>(head.size())};
  if (!store.write({&start, 1})) return spool_end::no_room;
  if (!stream.copy_to(store, end - stream.pos()))
    return stream.no_memory() || stream.out_failed() ? spool_end::no_room : spool_end::cut;
  if (end != UINT64_MAX && stream.pos() != end) return spool_end::cut;
  held = store.hold();
  return held != nullptr ? spool_end::held : spool_end::no_room;
}

}  // namespace

restore_outcome restore_archive(byte_source& in, byte_sink* out, const restore_request& req) {
  if (in.data() != nullptr) return restore_addressable(in, {in.data(), in.size()}, out, req);

  restore_outcome r;
  stream_reader stream(in);
  // Header and table, or the whole stream: what the descriptor's records
  // are read from, so kept with them.
  std::shared_ptr<growing_bytes> held;
  try {
    held = std::make_shared<growing_bytes>();
  } catch (const std::bad_alloc&) {
    r.status = restore_status::no_memory;
    return r;
  }
  growing_bytes& head = *held;
  std::uint64_t table_end = 0;
  if (!stream.read_into(head, MORVEK01_HEADER)) {
    r.status = stream.no_memory() ? restore_status::no_memory : restore_status::input_failed;
    return r;
  }
  // Refused by its first bytes whatever follows them: no need to read on.
  const std::uint8_t* h = head.data();
  const bool is_morvek01 = morvek01::has_magic(h, head.size());
  const bool is_mrvk1 = head.size() >= morvek01::MAGIC_LEN && mrvk1::has_magic(h, head.size());
  if (head.size() == MORVEK01_HEADER && !is_mrvk1 &&
      (!is_morvek01 || !morvek01_table_end({h, head.size()}, table_end))) {
    r.status = restore_status::not_archive;
    return r;
  }
  bool streamable = is_morvek01 && morvek01_table_end({h, head.size()}, table_end);
  // A large table goes to the store and is read from there, a few MiB of
  // it in memory at a time; what comes of it is what the same bytes held in
  // memory would give.
  byte_source* spooled = nullptr;
  byte_store* store = req.table_store;
  if (streamable && store != nullptr && table_end > TABLE_IN_MEMORY && store->open()) {
    switch (spool_stream(stream, head, table_end, *store, spooled)) {
      case spool_end::held: break;
      case spool_end::cut:  // shorter than its own table: refused whatever follows
        r.status = stream.failed() ? restore_status::input_failed : restore_status::not_archive;
        return r;
      case spool_end::no_room: r.status = restore_status::no_memory; return r;
    }
  }
  if (streamable && spooled == nullptr)
    streamable = stream.read_into(head, table_end - head.size()) && head.size() == table_end;
  arc_info info;
  if (streamable) {
    const std::span<const std::uint8_t> table = spooled != nullptr ? std::span(spooled->data(), spooled->size())
                                                                   : std::span(head.data(), head.size());
    const parse_status st = parse_morvek01(table, UINT64_MAX, info, spooled);
    if (st == parse_status::no_memory) {
      r.status = restore_status::no_memory;
      return r;
    }
    streamable = st == parse_status::ok && payloads_in_order(info, table_end);
  }
  // Slices larger than a piece would each be held whole: the stream goes to
  // the store instead and is restored from there a piece at a time, as a
  // file is. Where no store can be had they are held after all.
  bool store_open = false;
  if (streamable && store != nullptr && req.scratch != nullptr && holds_large_slices(info, req) &&
      (spooled != nullptr || (store_open = store->open())))
    streamable = false;
  if (!streamable) {
    // Whole into memory, and from there as a file would be; a large one
    // into the store instead (where the table went already).
    if (spooled == nullptr && !store_open && store != nullptr && head.size() <= TABLE_IN_MEMORY &&
        !stream.read_into(head, TABLE_IN_MEMORY + 1 - head.size())) {
      r.status = stream.no_memory() ? restore_status::no_memory : restore_status::input_failed;
      return r;
    }
    if (spooled != nullptr || store_open || (store != nullptr && head.size() > TABLE_IN_MEMORY && store->open())) {
      growing_bytes none;
      byte_source* whole = nullptr;
      switch (spool_stream(stream, spooled != nullptr ? none : head, UINT64_MAX, *store, whole)) {
        case spool_end::held: break;
        case spool_end::cut: r.status = restore_status::input_failed; return r;
        case spool_end::no_room: r.status = restore_status::no_memory; return r;
      }
      if (stream.failed()) {
        r.status = restore_status::input_failed;
        return r;
      }
      return restore_addressable(*whole, {whole->data(), whole->size()}, out, req);
    }
    if (!stream.read_into(head, UINT64_MAX)) {
      r.status = stream.no_memory() ? restore_status::no_memory : restore_status::input_failed;
      return r;
    }
    if (stream.failed()) {
      r.status = restore_status::input_failed;
      return r;
    }
    memory_source whole({head.data(), head.size()});
    r = restore_addressable(whole, {head.data(), head.size()}, out, req);
    r.info.slices.release_through(nullptr);  // whole goes now, the bytes stay
    r.info.slices.keep_alive(held);
    return r;
  }

  std::uint64_t payload_end = table_end;
  for (std::int32_t i = 0; i < info.nslices; ++i) {
    const slice_record& s = info.slices[i];
    if (s.payload_pos + s.comp_len > payload_end) payload_end = s.payload_pos + s.comp_len;
  }
  payload_feed feed;
  feed.stream = &stream;
  r = run_slices(info, feed, out, req);
  const bool drained = stream.drain();
  r.image_len = stream.pos();
  if (!drained || stream.failed()) {
    r.status = restore_status::input_failed;
    return r;
  }
  // Only now is the length known that a file's parse holds every payload
  // against.
  if (payload_end > r.image_len) {
    r.status = restore_status::not_archive;
    return r;
  }
  if (req.on_parsed) req.on_parsed(info, r.image_len);
  info.slices.keep_alive(held);
  r.info = std::move(info);
  return r;
}

unarchived unarchive(std::span<const std::uint8_t> image, std::int32_t threads, restore_mode mode) {
  // The output is allocated at the first slice decoded into it, which comes
  // only after every slice has been held against its bound; every slice is
  // decoded straight into it.
  class output : public byte_sink {
   public:
    explicit output(std::uint64_t& len) : len_(len) {}
    bool write(std::span<const piece> pieces) override { return mem_ && mem_->write(pieces); }
    std::uint8_t* place(std::uint64_t pos, std::uint64_t n) override {
      if (!mem_ && !failed_ && !open()) return nullptr;
      return mem_ ? mem_->place(pos, n) : nullptr;
    }
    bool open() {
      buf_ = alloc_bytes(len_);
      failed_ = !buf_;
      if (buf_) mem_.emplace(buf_.get(), len_);
      return buf_ != nullptr;
    }
    byte_buf buf_;

   private:
    std::uint64_t& len_;
    std::optional<memory_sink> mem_;
    bool failed_ = false;
  };
  std::uint64_t orig_size = 0;
  output sink(orig_size);
  unarchived u;
  memory_source in(image);
  const bool extract = mode == restore_mode::extract;
  restore_request req;
  req.mode = mode;
  req.threads = threads;
  req.on_parsed = [&](const arc_info& info, std::uint64_t) { orig_size = info.orig_size; };
  u.outcome = restore_archive(in, extract ? &sink : nullptr, req);
  u.outcome.info.slices.release_through(nullptr);  // in goes now; image stays with the caller
  if (u.outcome.status != restore_status::ok || !extract) return u;
  // An empty output never had a slice to place; one that could not be had
  // was decoded apart and checked, and cannot be handed out.
  if (!sink.buf_ && (orig_size != 0 || !sink.open())) {
    u.outcome.status = restore_status::no_memory;
    return u;
  }
  u.data = std::move(sink.buf_);
  return u;
}

}  // namespace morvek
