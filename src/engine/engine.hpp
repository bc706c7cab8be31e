// The slice engine: encode and decode steps over slice jobs on a pool of
// threads, either as one pass over a fixed job set or as a pipeline whose
// jobs arrive while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codecs.hpp"
#include "engine/jobs.hpp"

namespace morvek {

// What every step of one pass shares.
struct step_params {
  std::int32_t level = 0;
  bool legacy = false;
  bool dynamic = false;  // see job_set
};

// What one thread keeps from slice to slice: the tables of the encoders
// that hold them, made when its first such slice comes.
struct worker_tables {
  deflate_workspace_ptr deflate;
  bool shared = false;  // other threads encode beside this one
};

// Runs the whole pass: returns once every job has been processed. Starts
// min(threads, job_count) threads, none when that is 1; if threads cannot be
// started the pass carries on with those that did, or on the calling thread.
void run_pool(job_set& set, std::int32_t threads);

// The encode step of a pass, on the calling thread: the very bytes a worker
// would make of the job.
void encode_now(slice_job& job, const step_params& params);

// A pass over jobs that arrive while it runs. The caller publishes jobs one
// at a time, the workers take them in the order published, and the caller
// collects them back in that same order once they are done. Up to capacity
// jobs may be published and not yet collected.
//
// Jobs are the caller's records; between publish and collect a job belongs
// to the pipeline. The lock guards the counters and the done marks only: a
// job is worked on with no lock held, and jobs never share bytes.
class slice_pipeline {
 public:
  explicit slice_pipeline(step_params params) : params_(params) {}
  slice_pipeline(const slice_pipeline&) = delete;
  slice_pipeline& operator=(const slice_pipeline&) = delete;
  ~slice_pipeline() { stop(); }

  // Room for capacity jobs in flight and up to workers threads. With no
  // thread (workers <= 0, or none could be started) the caller runs every
  // job itself when it collects it. False when the room cannot be had.
  bool start(std::uint32_t capacity, std::int32_t workers);
  // fn(ctx, job) is called on the thread that ran each job, right after it
  // and before it can be collected. Set before start.
  void after_each(void (*fn)(void* ctx, const slice_job& job), void* ctx) {
    after_ = fn;
    after_ctx_ = ctx;
  }
  void publish(slice_job& job, pass_kind kind);
  // The oldest job not yet collected, once it is done; null when none is in
  // flight, or, without wait, when the oldest is not done yet. When it waits
  // for a job no worker has taken, or there are no workers, the caller runs
  // that job itself.
  slice_job* collect(bool wait);
  // Waits for the oldest job, then takes every done job after it, in order,
  // up to most in all; empty when none is in flight.
  void collect_batch(std::vector<slice_job*>& batch, std::size_t most);
  std::uint64_t in_flight() const { return published_ - collected_; }
  // Joins the threads; jobs still in flight are run first.
  void stop();

 private:
  struct entry {
    slice_job* job;
    pass_kind kind;
    bool done;
  };
  void work();
  entry& at(std::uint64_t ticket) { return ring_[ticket % ring_.size()]; }

  const step_params params_;
  void (*after_)(void*, const slice_job&) = nullptr;
  void* after_ctx_ = nullptr;
  worker_tables caller_tables_;  // for the jobs the collecting thread runs itself
  std::vector<entry> ring_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable work_ready_, job_done_;
  std::uint64_t published_ = 0, claimed_ = 0, collected_ = 0;  // guarded by lock_
  bool stopping_ = false;
};

}  // namespace morvek
