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

std::uint64_t encode_payload(const codec_row* c, const slice_job& job, const step_params& p, worker_tables& tables) {
  if (c == nullptr || !c->in_build()) return 0;
  if (p.dynamic && c->dynamic_encode != nullptr) {
    if (!tables.deflate) tables.deflate = make_deflate_workspace();
    if (!tables.deflate) return 0;
    return c->dynamic_encode({job.src, job.raw_len}, job.dst, p.level, *tables.deflate, nullptr);
  }
  return c->encode({job.src, job.raw_len}, job.dst, p.level, nullptr);
}

void encode_job(slice_job& job, const step_params& p, worker_tables& tables) {
  const bool legacy = p.legacy;
  const std::uint64_t n = encode_payload(find_codec(job.codec), job, p, tables);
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
  job.raw_crc = crc32c_of(job.src, job.raw_len);
  // A stored payload is the raw slice itself.
  job.comp_crc = job.codec == CODEC_STORE ? job.raw_crc : crc32c_of(job.dst, job.comp_len);
}

void decode_job(slice_job& job, bool legacy) {
  const codec_row* c = find_codec(job.codec);
  if (c == nullptr || !c->in_build()) {
    job.status = slice_status::no_codec;
    return;
  }
  if (!c->decode({job.src, job.comp_len}, {job.dst, job.raw_len}, nullptr)) {
    job.status = slice_status::corrupt;
    return;
  }
  if (legacy)
    job.legacy_crc = crc32_of(job.dst, job.raw_len);
  else if (crc32c_of(job.dst, job.raw_len) != job.raw_crc)
    job.status = slice_status::failed;
}

bool payload_matches(const slice_job& job) { return crc32c_of(job.src, job.comp_len) == job.comp_crc; }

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
  return true;
}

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
