// The archive builder: slice plan, then one pipeline over a window of
// slices. Each slice is found in place (a mapped file, a buffer) or read
// into its slot (a stream), encoded on the pool into its slot's payload
// buffer, and handed to the sink in slice order; the slot is then reused.
// The head (the MORVEK01 table, the MRVK1 header) depends on every slice
// and is made last.
//
// Each slot's payload buffer has the codec's worst case for a whole slice,
// so no encoder ever grows its output.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "container/container.hpp"
#include "container/memory_ends.hpp"
#include "container/pieces.hpp"
#include "container/window.hpp"
#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "morvek/bytes.hpp"
#include "morvek/checksum.hpp"

namespace morvek {
namespace {

// Slices handed to the sink at once, in raw bytes.
constexpr std::uint64_t WRITE_BATCH = 1u << 20;

// The slice count is a signed 32-bit value, and the readers refuse more than
// MAX_SLICES: a plan beyond that could be written but never read back.
bool count_readable(std::uint64_t count) { return count <= MAX_SLICES; }

std::uint64_t morvek01_head_len(std::string_view name, std::uint64_t n) {
  return MORVEK01_HEADER + name.size() + MORVEK01_ENTRY * n;
}

// One table entry, its payload offset counted from the start of the body.
void put_entry(std::uint8_t* entry, const slice_job& j, std::uint64_t body_pos, std::uint32_t level) {
  using namespace morvek01;
  store_le64(entry + PAYLOAD_POS_AT, body_pos);
  store_le64(entry + COMP_LEN_AT, j.comp_len);
  store_le64(entry + RAW_LEN_AT, j.raw_len);
  store_le32(entry + ENTRY_CODEC_AT, static_cast<std::uint32_t>(j.codec));
  store_le32(entry + RAW_CRC_AT, j.raw_crc);
  store_le32(entry + COMP_CRC_AT, j.comp_crc);
  store_le32(entry + LEVEL_AT, level);
  store_le64(entry + RESERVED_AT, 0);
}

// Header and name, then the entries with their offsets moved past the head.
byte_buf make_morvek01_head(build_outcome& r, const build_params& p, std::uint64_t slice_size,
                            const growing_bytes& table) {
  const auto n = static_cast<std::uint64_t>(r.nslices);
  r.head_len = morvek01_head_len(p.name, n);
  byte_buf head = alloc_bytes(r.head_len);
  if (!head) return head;
  std::uint8_t* img = head.get();
  using namespace morvek01;
  std::memset(img, 0, MORVEK01_HEADER);
  std::memcpy(img, MAGIC, MAGIC_LEN);
  store_le32(img + VERSION_AT, VERSION);
  store_le32(img + HEADER_LEN_AT, static_cast<std::uint32_t>(MORVEK01_HEADER));
  store_le64(img + ORIG_SIZE_AT, r.in_len);
  store_le64(img + NSLICES_AT, n);
  store_le64(img + SLICE_SIZE_AT, slice_size);
  store_le32(img + CODEC_AT, static_cast<std::uint32_t>(p.codec));
  const std::uint64_t table_off = NAME_AT + p.name.size();
  store_le64(img + TABLE_OFF_AT, table_off);
  store_le64(img + NAME_LEN_AT, p.name.size());
  if (!p.name.empty()) std::memcpy(img + NAME_AT, p.name.data(), p.name.size());
  std::uint8_t* entry = img + table_off;
  if (n != 0) std::memcpy(entry, table.data(), MORVEK01_ENTRY * n);
  for (std::uint64_t i = 0; i < n; ++i, entry += MORVEK01_ENTRY)
    store_le64(entry + PAYLOAD_POS_AT, load_le64(entry + PAYLOAD_POS_AT) + r.head_len);
  return head;
}

byte_buf make_mrvk1_head(build_outcome& r, const build_params& p, std::uint32_t data_crc32) {
  r.head_len = MRVK1_HEADER;
  byte_buf head = alloc_bytes(r.head_len);
  if (!head) return head;
  std::uint8_t* img = head.get();
  using namespace mrvk1;
  std::memcpy(img, MAGIC, MAGIC_LEN);
  store_le16(img + VERSION_AT, VERSION);
  store_le32(img + NSLICES_AT, static_cast<std::uint32_t>(r.nslices));
  store_le64(img + ORIG_SIZE_AT, r.in_len);
  store_le32(img + RLE_AT, p.codec == CODEC_RLE ? 1u : 0u);
  store_le32(img + DATA_CRC32_AT, data_crc32);
  return head;
}

// A slice worked in pieces: each piece of its payload goes to the scratch,
// into the slot's own region there, and its memory goes back, as do the
// pages of the source behind the encoder.
class payload_pieces final : public piece_target {
 public:
  void start(slice_job& job, byte_source& in, std::uint64_t src_pos, byte_scratch& scratch, std::uint32_t lane) {
    job_ = &job;
    in_ = &in;
    src_pos_ = src_pos;
    scratch_ = &scratch;
    lane_ = lane;
    flushed_ = 0;
    given_back_.reset();
    failed_ = ended_ = false;
  }
  void reached(const progress_mark& m) override {
    leftover_.empty(*scratch_, lane_);
    if (m.src_floor != 0) in_->release(src_pos_, src_pos_ + m.src_floor);
    // The engine's last mark comes with the payload's length set: nothing
    // is pending then, and a slot waiting for its turn holds no memory.
    const bool last = job_->comp_len != 0;
    if (!job_->payload_is_src && m.dst_done > flushed_) {
      if (!scratch_->put(lane_, flushed_, {job_->dst + flushed_, m.dst_done - flushed_})) failed_ = true;
      flushed_ = m.dst_done;
    }
    if (last) {
      discard_bytes(job_->dst, job_->dst_cap);
      ended_ = true;
      return;
    }
    given_back_.below(job_->dst, flushed_);
  }
  // Once the payload is in the body (or the slice failed): the lane is
  // emptied by the next slice's worker, and a failed slice's memory goes.
  void finish() {
    leftover_.left(flushed_);
    if (!ended_) discard_bytes(job_->dst, job_->dst_cap);
  }
  bool failed() const { return failed_; }
  std::uint32_t lane() const { return lane_; }

 private:
  slice_job* job_ = nullptr;
  byte_source* in_ = nullptr;
  byte_scratch* scratch_ = nullptr;
  std::uint64_t src_pos_ = 0, flushed_ = 0;
  given_back given_back_;
  lane_leftover leftover_;
  std::uint32_t lane_ = 0;
  bool failed_ = false, ended_ = false;
};

struct build_slot {
  slice_job job;
  byte_buf raw;      // streams only: the slice's bytes
  byte_buf payload;  // payload_capacity of a whole slice (reserved only, for a slice worked in pieces)
  payload_pieces pieces;
  std::uint8_t slice_header[MRVK1_SLICE_HEADER];
};

// The bytes of a source in steps, each step's pages let go once written:
// a stored slice too large to hold, straight from the mapped input.
bool write_from_source(byte_sink& body, byte_source& in, std::uint64_t pos, std::uint64_t len) {
  constexpr std::uint64_t STEP = 4u << 20;
  for (std::uint64_t at = 0; at < len; at += STEP) {
    const std::uint64_t n = len - at < STEP ? len - at : STEP;
    const piece p{in.data() + pos + at, static_cast<std::size_t>(n)};
    if (!body.write({&p, 1})) return false;
    in.release(pos + at, pos + at + n);
  }
  return true;
}

// The slice of n zero bytes, encoded once: a hole of a sparse input is cut
// into many such slices, each of them the same payload, and none of them
// needs its pages read. The bytes are those the pool would make of them.
class zero_slice {
 public:
  // The job, filled, whose payload stays here; null when its buffers cannot
  // be had.
  const slice_job* of(std::uint64_t n, std::int32_t codec, std::uint64_t cap, const step_params& params) {
    if (made_) return &job_;
    // Untouched reserved pages read as zeros and cost no memory, however
    // large the slice.
    const byte_buf zeros = reserve_bytes(n);
    payload_ = reserve_bytes(cap);
    if (!zeros || !payload_) return nullptr;
    job_ = slice_job{};
    job_.src = zeros.get();
    job_.raw_len = n;
    job_.codec = codec;
    job_.dst = payload_.get();
    job_.dst_cap = cap;
    encode_now(job_, params);
    job_.src = nullptr;
    made_ = true;
    return &job_;
  }

 private:
  slice_job job_{};
  byte_buf payload_;
  bool made_ = false;
};

}  // namespace

slice_plan plan_slices(std::uint64_t data_len, std::int32_t nslices, std::uint64_t slice_size, bool legacy) {
  std::uint64_t s = plan_slice_size_without_length(nslices, slice_size);
  if (s == 0) {
    const auto k = static_cast<std::uint64_t>(nslices);
    s = data_len / k + (data_len % k != 0);  // ceiling without the overflow of data_len + k - 1
    if (s == 0) s = 1;
    if (s > MAX_SLICE_SIZE) s = MAX_SLICE_SIZE;
  }
  std::uint64_t n = data_len / s + (data_len % s != 0);
  if (n == 0 && legacy) n = 1;
  return {s, n};
}

std::uint64_t plan_slice_size_without_length(std::int32_t nslices, std::uint64_t slice_size) {
  if (slice_size != 0) return slice_size < MAX_SLICE_SIZE ? slice_size : MAX_SLICE_SIZE;
  return nslices > 0 ? 0 : DEFAULT_SLICE_SIZE;
}

std::uint64_t payload_capacity(std::int32_t codec, std::uint64_t n) {
  const codec_row* c = find_codec(codec);
  return c != nullptr && c->bound != nullptr ? c->bound(n) : (n == 0 ? 1 : n);
}

std::optional<std::uint64_t> head_len_before(const build_params& p, std::optional<std::uint64_t> in_len) {
  if (p.legacy) return MRVK1_HEADER;
  if (!in_len) return std::nullopt;
  const slice_plan plan = plan_slices(*in_len, p.nslices, p.slice_size, false);
  if (!count_readable(plan.count)) return std::nullopt;
  return morvek01_head_len(p.name, plan.count);
}

build_outcome build_archive(const build_params& p, byte_source& in, byte_sink& out, const build_options& o) {
  build_outcome r;
  const std::uint8_t* base = in.data();
  // The body goes straight to its place where out can leave room for a
  // head whose length is known now; otherwise it waits in a spool and
  // follows the head once that is made.
  const std::optional<std::uint64_t> known_head =
      head_len_before(p, base != nullptr ? std::optional(in.size()) : std::nullopt);
  const bool in_place = known_head && out.seek(*known_head);
  memory_spool held;
  byte_spool& spool = o.spool != nullptr ? *o.spool : held;
  if (!in_place && !spool.open()) {
    r.status = build_status::output_failed;
    return r;
  }
  byte_sink& body = in_place ? out : spool;
  std::uint64_t slice_size, count = UINT64_MAX;  // UINT64_MAX: a stream, until its end
  if (base != nullptr) {
    const slice_plan plan = plan_slices(in.size(), p.nslices, p.slice_size, p.legacy);
    if (!count_readable(plan.count)) {
      r.status = build_status::too_many_slices;
      return r;
    }
    slice_size = plan.slice_size;
    count = plan.count;
  } else {
    slice_size = plan_slice_size_without_length(p.nslices, p.slice_size);
    if (slice_size == 0) return r;
  }

  // Every early return from here on is a buffer that could not be had.
  r.status = build_status::no_memory;
  const std::uint64_t cap = payload_capacity(p.codec, slice_size);
  // A mapped input's large slices are worked in pieces where a scratch can
  // take them.
  const bool in_pieces = base != nullptr && slice_size > WHOLE_SLICE_MOST && o.scratch != nullptr;
  const std::uint64_t raw_room = base == nullptr ? slice_size : 0;
  const slot_cost each = in_pieces ? slot_cost{PIECE_RESIDENT, cap} : slot_cost{cap + slice_size, cap + raw_room};
  const std::uint64_t wanted = window_slots(p.threads, slice_size);
  const std::uint64_t window = slots_that_fit(count < wanted ? (count == 0 ? 1 : count) : wanted, each, p.room);
  if (window == 0) return r;
  const std::uint64_t slots_len = window;
  std::unique_ptr<build_slot[]> slots(new (std::nothrow) build_slot[slots_len]);
  if (!slots) return r;
  if (in_pieces && !o.scratch->open(static_cast<std::uint32_t>(slots_len))) {
    r.status = build_status::output_failed;
    return r;
  }
  for (std::uint64_t k = 0; k < slots_len; ++k) {
    slots[k].payload = in_pieces ? reserve_bytes(cap) : alloc_bytes(cap);
    if (base == nullptr) slots[k].raw = alloc_bytes(slice_size);
    if (!slots[k].payload || (base == nullptr && !slots[k].raw)) return r;
  }
  growing_bytes table;  // MORVEK01 entries, in slice order
  if (!p.legacy && count != UINT64_MAX && !table.reserve_more(MORVEK01_ENTRY * count)) return r;

  const step_params params{.level = p.level, .legacy = p.legacy, .dynamic = p.dynamic};
  slice_pipeline pass(params);
  zero_slice whole_zeros, short_zeros;  // a hole's slices, and a last slice in a hole
  const std::uint64_t work_len = base != nullptr ? in.size() : UINT64_MAX;
  // A stored slice's payload is its own bytes, so its place in a memory
  // sink is known before it is made: the workers copy it there, and the
  // sink is handed the very bytes and copies nothing.
  const bool stored_in_place = in_place && base != nullptr && !in_pieces && p.codec == CODEC_STORE && !p.legacy;
  // The thread that encoded a whole slice gives back its input pages at
  // once: the collecting thread, which the output waits on, is spared the
  // work. It still gives back what lies across slice borders. (A slice in
  // pieces gives its input back as it goes, and may be written from it.)
  if (base != nullptr)
    pass.after_each(
        [](void* src, const slice_job& j) {
          auto& from = *static_cast<byte_source*>(src);
          if (j.src != nullptr && j.raw_len != 0 && j.pieces == nullptr) {
            const auto off = static_cast<std::uint64_t>(j.src - from.data());
            from.release(off, off + j.raw_len);
          }
        },
        &in);
  if (!pass.start(static_cast<std::uint32_t>(slots_len), worker_threads(p.threads, slots_len, work_len))) return r;

  const auto stored_level = static_cast<std::uint32_t>(p.level < 0 ? 0 : p.level);
  const codec_row* row = find_codec(p.codec);
  const bool codec_in_build = row != nullptr && row->in_build();
  std::uint64_t published = 0, collected = 0, body_len = 0;
  std::uint32_t data_crc32 = 0;
  bool at_end = false;
  build_status status = build_status::ok;
  // A slot is free again only once its batch is written: a batch of about
  // WRITE_BATCH bytes of slices keeps the workers fed while the output
  // takes the one before.
  const std::uint64_t batch_most = slice_size < WRITE_BATCH ? WRITE_BATCH / slice_size : 1;
  std::vector<piece> pieces;
  std::vector<slice_job*> batch;
  try {
    pieces.reserve(2 * slots_len);
    batch.reserve(slots_len);
  } catch (...) {
    return r;
  }
  for (;;) {
    while (status == build_status::ok && !at_end && pass.in_flight() < slots_len) {
      build_slot& s = slots[published % slots_len];
      s.job = slice_job{};
      if (base != nullptr) {
        if (published == count) {
          at_end = true;
          break;
        }
        const std::uint64_t off = published * slice_size, rest = in.size() - off;
        s.job.src = base + off;
        s.job.raw_len = rest < slice_size ? rest : slice_size;
      } else {
        const std::int64_t got = in.read(s.raw.get(), slice_size);
        if (got < 0) {
          status = build_status::input_failed;
          break;
        }
        s.job.src = s.raw.get();
        s.job.raw_len = static_cast<std::uint64_t>(got);
        at_end = s.job.raw_len < slice_size;
        // The end of the stream: an empty tail is no slice, except that the
        // legacy container gives an empty input one empty slice.
        if (s.job.raw_len == 0 && !(p.legacy && published == 0)) break;
        if (!count_readable(published + 1)) {
          status = build_status::too_many_slices;
          break;
        }
      }
      s.job.codec = p.codec;
      s.job.dst = s.payload.get();
      s.job.dst_cap = cap;
      const std::uint64_t off = published * slice_size;
      if (std::uint8_t* at = stored_in_place ? body.place(*known_head + off, s.job.raw_len) : nullptr) {
        s.job.dst = at;
        s.job.dst_cap = s.job.raw_len;
      }
      if (base != nullptr && s.job.raw_len != 0 && in.known_zeros(off, off + s.job.raw_len)) {
        zero_slice& z = s.job.raw_len == slice_size ? whole_zeros : short_zeros;
        const slice_job* made = z.of(s.job.raw_len, p.codec, cap, params);
        if (made == nullptr) {
          status = build_status::no_memory;
          break;
        }
        s.job = *made;
        pass.publish(s.job, pass_kind::ready);
      } else {
        if (in_pieces) {
          s.pieces.start(s.job, in, off, *o.scratch, static_cast<std::uint32_t>(published % slots_len));
          s.job.pieces = &s.pieces;
        }
        pass.publish(s.job, pass_kind::encode);
      }
      ++published;
    }
    pass.collect_batch(batch, batch_most);
    if (batch.empty()) break;
    pieces.clear();
    const std::uint64_t first = collected;
    for (slice_job* j : batch) {
      build_slot& s = slots[collected++ % slots_len];
      if (status != build_status::ok) continue;
      if (j->status != slice_status::ok) {
        // An encoder of this build gives nothing only when its tables could
        // not be allocated.
        status = codec_in_build ? build_status::no_memory : build_status::failed;
        continue;
      }
      if (p.legacy) {
        store_le64(s.slice_header + mrvk1::COMP_LEN_AT, j->comp_len);
        store_le64(s.slice_header + mrvk1::RAW_LEN_AT, j->raw_len);
        pieces.push_back({s.slice_header, MRVK1_SLICE_HEADER});
        body_len += MRVK1_SLICE_HEADER;
        data_crc32 = crc32_combine(data_crc32, j->legacy_crc, j->raw_len);
      } else {
        if (!table.reserve_more(MORVEK01_ENTRY)) {
          status = build_status::no_memory;
          continue;
        }
        put_entry(table.data() + table.size(), *j, body_len, stored_level);
        table.grow_by(MORVEK01_ENTRY);
      }
      body_len += j->comp_len;
      r.in_len += j->raw_len;
      if (j->pieces == nullptr) {
        pieces.push_back({j->dst, j->comp_len});
        continue;
      }
      // Whatever waits goes first, then this payload from where it lies.
      const std::uint64_t src_pos = (collected - 1) * slice_size;
      bool wrote = body.write(pieces);
      pieces.clear();
      if (wrote && s.pieces.failed()) wrote = false;
      if (wrote)
        wrote = j->payload_is_src ? write_from_source(body, in, src_pos, j->raw_len)
                                  : o.scratch->hand_on(s.pieces.lane(), 0, j->comp_len, body);
      s.pieces.finish();
      if (!wrote) status = build_status::output_failed;
    }
    if (status == build_status::ok && !body.write(pieces)) status = build_status::output_failed;
    if (base != nullptr)
      in.release(first * slice_size, collected * slice_size < in.size() ? collected * slice_size : in.size());
    if (o.on_progress && status == build_status::ok) o.on_progress(r.in_len, base != nullptr ? in.size() : 0);
  }
  pass.stop();
  if (status != build_status::ok) {
    r.status = status;
    return r;
  }
  r.nslices = static_cast<std::int32_t>(collected);
  const byte_buf head = p.legacy ? make_mrvk1_head(r, p, data_crc32) : make_morvek01_head(r, p, slice_size, table);
  if (!head) return r;
  const piece h{head.get(), static_cast<std::size_t>(r.head_len)};
  if (!(in_place ? out.write_at(0, h) : out.write({&h, 1}) && spool.hand_on(out))) {
    r.status = build_status::output_failed;
    return r;
  }
  r.image_len = r.head_len + body_len;
  r.status = build_status::ok;
  return r;
}

byte_buf archive(std::span<const std::uint8_t> data, const build_params& p, std::uint64_t& out_len,
                 std::int32_t& out_nslices, build_status* out_status) {
  build_status ignored;
  build_status& status = out_status != nullptr ? *out_status : ignored;
  status = build_status::too_many_slices;
  const slice_plan plan = plan_slices(data.size(), p.nslices, p.slice_size, p.legacy);
  const std::optional<std::uint64_t> head_len = head_len_before(p, data.size());
  if (!head_len) return {};
  // Room for the worst case of every slice; the pages past the image's end
  // are never touched.
  std::uint64_t room = *head_len;
  if (plan.count != 0) {
    const std::uint64_t last = data.size() - (plan.count - 1) * plan.slice_size;
    room += (plan.count - 1) * payload_capacity(p.codec, plan.slice_size) + payload_capacity(p.codec, last);
    if (p.legacy) room += MRVK1_SLICE_HEADER * plan.count;
  }
  status = build_status::no_memory;
  byte_buf image = alloc_bytes(room);
  if (!image) return {};
  memory_source in(data);
  memory_sink out(image.get(), room);
  const build_outcome r = build_archive(p, in, out);
  status = r.status;
  if (r.status != build_status::ok) return {};
  out_len = r.image_len;
  out_nslices = r.nslices;
  return image;
}

}  // namespace morvek
