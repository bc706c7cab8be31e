// The slice engine: one pass of encode or decode steps over a job_set.
#pragma once

#include <cstdint>

#include "morvek/jobs.hpp"

namespace morvek {

// Runs the whole pass: returns once every job has been claimed and processed.
// Starts min(threads, job_count) threads, none when that is 1; if threads
// cannot be started the pass carries on with those that did, or on the
// calling thread.
void run_pool(job_set& set, std::int32_t threads);

// The claim loop of one thread: takes jobs one at a time until none is left.
void pool_worker(job_set& set);

// The number of processors, at least 1.
std::int32_t processor_count();

}  // namespace morvek
