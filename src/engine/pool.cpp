// Worker pool and the per-slice steps around the codecs.
//
// Jobs own disjoint payload buffers and output regions, so the job set's lock
// covers only the claim counter; a slice is worked on with no lock held.
// Claiming one job at a time lets threads that draw small or easy slices take
// more of them.
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "codecs/codecs.hpp"
#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

// Encode step for one codec; 0 for a non-empty source means failure.
std::uint64_t encode_step(std::int32_t codec, std::span<const std::uint8_t> src, std::uint8_t* dst,
                          std::int32_t level) {
  switch (codec) {
    case CODEC_STORE:
      if (!src.empty()) std::memcpy(dst, src.data(), src.size());
      return src.size();
    case CODEC_DEFLATE: return deflate_enc(src, dst, level);
    case CODEC_LZ4: return lz4_encode(src, dst);
    case CODEC_SNAPPY: return snappy_encode(src, dst);
    case CODEC_RLE: return rle_encode(src, dst);
    default: return 0;
  }
}

// Decode step for one codec: SLICE_OK, SLICE_CORRUPT or SLICE_NO_CODEC.
std::int32_t decode_step(std::int32_t codec, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  bool ok;
  switch (codec) {
    case CODEC_STORE:
      ok = in.size() == out.size();
      if (ok && !in.empty()) std::memcpy(out.data(), in.data(), in.size());
      break;
    case CODEC_DEFLATE: ok = deflate_stream(in, out); break;
    case CODEC_LZ4: ok = lz4_decode(in, out); break;
    case CODEC_SNAPPY: ok = snappy_decode(in, out); break;
    case CODEC_RLE: ok = rle_decode(in, out); break;
    default: return SLICE_NO_CODEC;
  }
  return ok ? SLICE_OK : SLICE_CORRUPT;
}

void encode_job(const job_set& set, slice_job& job) {
  const std::uint8_t* src = set.in_base + job.offset;
  const std::uint64_t n = encode_step(job.codec, {src, job.raw_len}, job.payload, set.level);
  if (n == 0 && job.raw_len != 0) {
    job.status = SLICE_FAILED;
    return;
  }
  job.comp_len = n;
  if (set.legacy) return;
  if (job.codec != CODEC_STORE && job.comp_len >= job.raw_len) {
    if (job.raw_len != 0) std::memcpy(job.payload, src, job.raw_len);
    job.codec = CODEC_STORE;
    job.comp_len = job.raw_len;
  }
  job.raw_crc = crc32c_of(src, job.raw_len);
  job.comp_crc = crc32c_of(job.payload, job.comp_len);
}

void decode_job(const job_set& set, slice_job& job, std::uint64_t out_pos) {
  std::uint8_t* dst = set.out_base + out_pos;
  const std::int32_t st = decode_step(job.codec, {set.in_base + job.offset, job.comp_len}, {dst, job.raw_len});
  if (st != SLICE_OK) {
    job.status = st;
    return;
  }
  if (!set.legacy && crc32c_of(dst, job.raw_len) != job.raw_crc) job.status = SLICE_FAILED;
}

}  // namespace

void pool_worker(job_set& set) {
  for (;;) {
    std::int32_t i;
    {
      std::lock_guard<std::mutex> hold(set.lock);
      i = set.next_job;
      if (i >= set.job_count) return;  // leave the counter parked at job_count
      set.next_job = i + 1;
    }
    slice_job& job = set.jobs[i];
    switch (set.decode) {
      case PASS_ENCODE: encode_job(set, job); break;
      case PASS_CHECK:
        if (crc32c_of(set.in_base + job.offset, job.comp_len) != job.comp_crc) job.status = SLICE_FAILED;
        break;
      case PASS_PLACE:
        if (job.comp_len != 0) std::memcpy(set.out_base + set.out_offsets[i], job.payload, job.comp_len);
        break;
      default: decode_job(set, job, set.out_offsets[i]); break;
    }
  }
}

void run_pool(job_set& set, std::int32_t threads) {
  const std::int32_t n = set.job_count;
  if (n <= 0) return;
  const std::int32_t t = threads < n ? threads : n;
  if (t <= 1) {
    pool_worker(set);
    return;
  }
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(t));
  } catch (const std::bad_alloc&) {
    pool_worker(set);
    return;
  }
  for (std::int32_t k = 0; k < t; ++k) {
    try {
      pool.emplace_back([&set] { pool_worker(set); });
    } catch (...) {
      break;  // go on with the threads already running
    }
  }
  // With no thread started the pass still has to be done; with some started,
  // they drain every job before the joins return.
  if (pool.empty()) pool_worker(set);
  for (auto& th : pool) th.join();
}

std::int32_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<std::int32_t>(n);
}

}  // namespace morvek
