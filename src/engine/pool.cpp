// Worker pool and the per-slice steps around the codecs.
//
// Jobs own disjoint source and destination bytes, so the lock covers only
// the counters; a slice is worked on with no lock held. Claiming one job at
// a time lets threads that draw small or easy slices take more of them.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

// A whole slice's checksums are taken this far behind its encoder, over
// bytes it has only just read and written. Taken after the encode, they
// read a slice of a few MiB again from memory, which with ten workers busy
// cost each of them three times what it costs one alone (6% of a level-1
// dynamic DEFLATE encode, a quarter of an LZ4 one).
constexpr std::uint64_t SUM_STEP = 64u << 10;

// The checksums of a slice worked in pieces, each piece's taken just
// before the piece goes on to the container (and its memory goes back);
// of a whole slice, as its encoder goes.
class piece_run {
 public:
  piece_run(slice_job& job, bool legacy, bool decoding, std::uint64_t every = PIECE_STEP)
      : job_(job), legacy_(legacy), decoding_(decoding), track_{on_mark, this, every, job.pieces != nullptr} {}
  const piece_tracker* tracker() const { return &track_; }
  std::uint32_t src_crc() const { return src_crc_; }
  std::uint32_t dst_crc() const { return dst_crc_; }

  // Everything up to these ends summed, then the container told.
  void reach(std::uint64_t src_end, std::uint64_t dst_end, std::uint64_t dst_floor) {
    if (!decoding_) sum(src_crc_, src_summed_, job_.src, src_end, legacy_);
    // A legacy build has no payload CRC; a decode sums its output.
    if (decoding_ || !legacy_) sum(dst_crc_, dst_summed_, job_.dst, dst_end, legacy_ && decoding_);
    if (job_.pieces != nullptr) job_.pieces->reached({src_end, dst_end, dst_floor});
  }
  // The rest of the source, for a step that goes on to store it.
  void sum_src_to(std::uint64_t end) { sum(src_crc_, src_summed_, job_.src, end, legacy_); }
  void sum_dst_to(std::uint64_t end) { sum(dst_crc_, dst_summed_, job_.dst, end, legacy_ && decoding_); }

 private:
  static void on_mark(void* ctx, const progress_mark& m) {
    auto& r = *static_cast<piece_run*>(ctx);
    r.reach(m.src_floor, m.dst_done, m.dst_floor);
  }
  static void sum(std::uint32_t& crc, std::uint64_t& summed, const std::uint8_t* p, std::uint64_t end, bool ieee) {
    if (end <= summed) return;
    const std::uint64_t n = end - summed;
    crc = ieee ? crc32_combine(crc, crc32_of(p + summed, n), n) : crc32c_extend(crc, p + summed, n);
    summed = end;
  }

  slice_job& job_;
  const bool legacy_, decoding_;
  const piece_tracker track_;
  std::uint64_t src_summed_ = 0, dst_summed_ = 0;
  std::uint32_t src_crc_ = 0, dst_crc_ = 0;
};

std::uint64_t encode_payload(const codec_row* c, const slice_job& job, const step_params& p, worker_tables& tables,
                             const piece_tracker* track) {
  if (c == nullptr || !c->in_build()) return 0;
  if (p.dynamic && c->dynamic_encode != nullptr) {
    if (!tables.deflate) tables.deflate = make_deflate_workspace();
    if (!tables.deflate) return 0;
    return c->dynamic_encode({job.src, job.raw_len}, job.dst, p.level, *tables.deflate, track);
  }
  return c->encode({job.src, job.raw_len}, job.dst, p.level, track);
}

// A slice too large to hold: the payload leaves a piece at a time, and a
// slice that does not shrink (or is to be stored) is its own source's
// bytes, never copied.
void encode_in_pieces(slice_job& job, const step_params& p, worker_tables& tables) {
  const bool legacy = p.legacy;
  piece_run run(job, legacy, false);
  std::uint64_t n;
  if (job.codec == CODEC_STORE) {
    for (std::uint64_t at = PIECE_STEP; at < job.raw_len; at += PIECE_STEP) run.reach(at, 0, 0);
    n = job.raw_len;
  } else {
    n = encode_payload(find_codec(job.codec), job, p, tables, run.tracker());
    if (n == 0 && job.raw_len != 0) {
      job.status = slice_status::failed;
      return;
    }
  }
  run.sum_src_to(job.raw_len);
  job.comp_len = n;
  if (legacy) job.legacy_crc = run.src_crc();
  if (job.codec == CODEC_STORE || (!legacy && n >= job.raw_len)) {
    job.codec = CODEC_STORE;
    job.comp_len = job.raw_len;
    job.payload_is_src = true;
    job.raw_crc = job.comp_crc = run.src_crc();
  } else if (!legacy) {
    run.sum_dst_to(n);
    job.raw_crc = run.src_crc();
    job.comp_crc = run.dst_crc();
  }
  job.pieces->reached({job.raw_len, job.comp_len, job.comp_len});
}

void encode_job(slice_job& job, const step_params& p, worker_tables& tables) {
  if (job.pieces != nullptr) return encode_in_pieces(job, p, tables);
  const bool legacy = p.legacy;
  const codec_row* c = find_codec(job.codec);
  piece_run run(job, legacy, false, SUM_STEP);
  const bool trail =
      !legacy && c != nullptr && job.raw_len > SUM_STEP &&
      (c->encode_trail == codec_row::trail::always || (c->encode_trail == codec_row::trail::shared && tables.shared));
  const std::uint64_t n = encode_payload(c, job, p, tables, trail ? run.tracker() : nullptr);
  if (n == 0 && job.raw_len != 0) {
    job.status = slice_status::failed;
    return;
  }
  job.comp_len = n;
  if (legacy) {
    job.legacy_crc = crc32_of(job.src, job.raw_len);
    return;
  }
  if (job.codec != CODEC_STORE && job.comp_len >= job.raw_len) {
    if (job.raw_len != 0) std::memcpy(job.dst, job.src, job.raw_len);
    job.codec = CODEC_STORE;
    job.comp_len = job.raw_len;
  }
  run.sum_src_to(job.raw_len);
  job.raw_crc = run.src_crc();
  // A stored payload is the raw slice itself.
  if (job.codec != CODEC_STORE) run.sum_dst_to(job.comp_len);
  job.comp_crc = job.codec == CODEC_STORE ? job.raw_crc : run.dst_crc();
}

// A slice too large to hold: its output leaves a piece at a time, each
// piece summed first; the slice's verdict comes with the last.
void decode_in_pieces(slice_job& job, const codec_row& c, bool legacy) {
  piece_run run(job, legacy, true);
  bool ok;
  if (job.codec == CODEC_STORE) {
    ok = job.comp_len == job.raw_len;
    for (std::uint64_t at = 0; ok && at < job.raw_len; at += PIECE_STEP) {
      const std::uint64_t n = job.raw_len - at < PIECE_STEP ? job.raw_len - at : PIECE_STEP;
      std::memcpy(job.dst + at, job.src + at, n);
      if (at + n < job.raw_len) run.reach(at + n, at + n, at + n);
    }
  } else {
    ok = c.decode({job.src, job.comp_len}, {job.dst, job.raw_len}, run.tracker());
  }
  if (!ok) {
    job.status = slice_status::corrupt;
    return;
  }
  run.sum_dst_to(job.raw_len);
  if (legacy)
    job.legacy_crc = run.dst_crc();
  else if (run.dst_crc() != job.raw_crc) {
    job.status = slice_status::failed;
    return;
  }
  job.pieces->reached({job.comp_len, job.raw_len, job.raw_len});
}

void decode_job(slice_job& job, bool legacy) {
  const codec_row* c = find_codec(job.codec);
  if (c == nullptr || !c->in_build()) {
    job.status = slice_status::no_codec;
    return;
  }
  if (job.pieces != nullptr) return decode_in_pieces(job, *c, legacy);
  piece_run run(job, legacy, true, SUM_STEP);
  const bool trail = !legacy && c->cheap_decode_marks && job.raw_len > SUM_STEP;
  if (!c->decode({job.src, job.comp_len}, {job.dst, job.raw_len}, trail ? run.tracker() : nullptr)) {
    job.status = slice_status::corrupt;
    return;
  }
  if (legacy) {
    job.legacy_crc = crc32_of(job.dst, job.raw_len);
    return;
  }
  run.sum_dst_to(job.raw_len);
  if (run.dst_crc() != job.raw_crc) job.status = slice_status::failed;
}

bool payload_matches(const slice_job& job) {
  if (job.pieces == nullptr) return crc32c_of(job.src, job.comp_len) == job.comp_crc;
  // A piece at a time, so that the container can let the pages behind go.
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < job.comp_len; at += PIECE_STEP) {
    const std::uint64_t n = job.comp_len - at < PIECE_STEP ? job.comp_len - at : PIECE_STEP;
    crc = crc32c_combine(crc, crc32c_of(job.src + at, n), n);
    job.pieces->reached({at + n, 0, 0});
  }
  return crc == job.comp_crc;
}

void run_job(slice_job& job, pass_kind kind, const step_params& p, worker_tables& tables) {
  const bool legacy = p.legacy;
  switch (kind) {
    case pass_kind::encode: encode_job(job, p, tables); break;
    case pass_kind::decode: decode_job(job, legacy); break;
    case pass_kind::check:
      if (!payload_matches(job)) job.status = slice_status::bad_payload;
      break;
    case pass_kind::verify:
      if (!payload_matches(job))
        job.status = slice_status::bad_payload;
      else
        decode_job(job, legacy);
      break;
    case pass_kind::ready: break;
  }
}

}  // namespace

void encode_now(slice_job& job, const step_params& params) {
  worker_tables tables;
  encode_job(job, params, tables);
}

bool slice_pipeline::start(std::uint32_t capacity, std::int32_t workers) {
  try {
    ring_.resize(capacity == 0 ? 1 : capacity);
    if (workers > 0) threads_.reserve(static_cast<std::size_t>(workers));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::int32_t k = 0; k < workers; ++k) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // the threads already running (or the caller) do the work
    }
  }
  caller_tables_.shared = !threads_.empty();
  return true;
}

// The caller must keep in_flight() below the capacity: with 4 entries, ticket 5 reuses the entry
// of ticket 1, which must have been collected by then.
void slice_pipeline::publish(slice_job& job, pass_kind kind) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    at(published_) = {&job, kind, false};
    ++published_;
  }
  if (!threads_.empty()) work_ready_.notify_one();
}

slice_job* slice_pipeline::collect(bool wait) {
  std::unique_lock<std::mutex> hold(lock_);
  if (collected_ == published_) return nullptr;
  for (;;) {
    entry& e = at(collected_);
    if (e.done) {
      ++collected_;
      return e.job;
    }
    if (claimed_ == collected_ && (wait || threads_.empty())) {
      // No worker has taken it (or there is none): waiting would only idle
      // this thread.
      ++claimed_;
      hold.unlock();
      run_job(*e.job, e.kind, params_, caller_tables_);
      if (after_ != nullptr) after_(after_ctx_, *e.job);
      hold.lock();
      e.done = true;
      continue;
    }
    if (!wait) return nullptr;
    job_done_.wait(hold);
  }
}

// The first collect waits and the later ones do not, so a batch ends at the first job still
// unfinished, even if later ones are done. At least one job is taken when any is in flight, even
// for most = 0.
void slice_pipeline::collect_batch(std::vector<slice_job*>& batch, std::size_t most) {
  batch.clear();
  slice_job* done = collect(true);
  while (done != nullptr) {
    batch.push_back(done);
    if (batch.size() >= most) break;
    done = collect(false);
  }
}

void slice_pipeline::work() {
  worker_tables tables;
  tables.shared = true;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_ready_.wait(hold, [this] { return stopping_ || claimed_ < published_; });
    if (claimed_ == published_) return;  // stopping, and nothing left to take
    entry& e = at(claimed_++);
    hold.unlock();
    run_job(*e.job, e.kind, params_, tables);
    if (after_ != nullptr) after_(after_ctx_, *e.job);
    hold.lock();
    e.done = true;
    job_done_.notify_one();
  }
}

// Collecting until null finishes every job before stopping_ is set, with this thread running those
// no worker has claimed. A second call, such as the destructor's after an explicit stop, finds no
// jobs and no threads.
void slice_pipeline::stop() {
  while (collect(true) != nullptr) {
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void run_pool(job_set& set, std::int32_t threads) {
  const std::int32_t n = set.job_count;
  if (n <= 0) return;
  const std::int32_t t = threads < n ? threads : n;
  const step_params params{set.level, set.legacy, set.dynamic};
  slice_pipeline pass(params);
  if (!pass.start(static_cast<std::uint32_t>(n), t > 1 ? t : 0)) {
    worker_tables tables;
    for (std::int32_t i = 0; i < n; ++i) run_job(set.jobs[i], set.kind, params, tables);
    return;
  }
  for (std::int32_t i = 0; i < n; ++i) pass.publish(set.jobs[i], set.kind);
  pass.stop();
}

}  // namespace morvek
