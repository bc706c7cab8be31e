// The worker pool and the per-slice steps around the codecs, on job sets
// filled by hand: claiming (every job processed exactly once, on one thread or
// many), the store codec both ways, the store fallback, CRC32C stamping and
// checking, the legacy pass, and the status of every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"
#include "support/test_util.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint32_t POISON32 = 0xDEADBEEFu;
constexpr std::uint64_t POISON64 = 0x5A5A5A5A5A5A5A5Aull;

// A job for source bytes [offset, offset + raw_len) with its own payload buffer.
slice_job encode_job(std::uint64_t offset, std::uint64_t raw_len, std::int32_t codec, std::uint8_t* payload,
                     std::uint64_t cap) {
  slice_job j{};
  j.offset = offset;
  j.raw_len = raw_len;
  j.codec = codec;
  j.payload = payload;
  j.payload_cap = cap;
  return j;
}

// Store encode over job counts that take the no-job, one-job, fewer-jobs-
// than-threads and many-jobs paths, on one thread and on eight.
TEST(pool, store_encode_processes_every_job) {
  const std::uint32_t seed = 99;
  for (std::int32_t count : {0, 1, 3, 100}) {
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << count << " jobs, " << threads << " threads, seed " << seed);
      // Slices of 0 to 40 bytes, back to back.
      std::vector<std::uint64_t> lens(static_cast<std::size_t>(count));
      std::uint64_t total = 0;
      for (std::int32_t i = 0; i < count; ++i) total += lens[i] = static_cast<std::uint64_t>(i * 7 % 41);
      const bytes input = test::random_bytes(total, seed);
      std::vector<bytes> payloads(lens.size());
      std::vector<slice_job> jobs(lens.size());
      std::uint64_t pos = 0;
      for (std::size_t i = 0; i < lens.size(); ++i) {
        payloads[i].assign(lens[i] + 1, 0xEE);
        jobs[i] = encode_job(pos, lens[i], CODEC_STORE, payloads[i].data(), payloads[i].size());
        jobs[i].comp_len = POISON64;
        jobs[i].raw_crc = jobs[i].comp_crc = POISON32;
        pos += lens[i];
      }
      job_set set;
      set.jobs = jobs.data();
      set.job_count = count;
      set.in_base = input.data();
      run_pool(set, threads);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const slice_job& j = jobs[i];
        const std::uint8_t* src = input.data() + j.offset;
        const std::uint32_t crc = crc32c_portable(src, lens[i]);
        EXPECT_EQ(j.status, SLICE_OK) << "job " << i;
        EXPECT_EQ(j.codec, CODEC_STORE) << "job " << i;
        EXPECT_EQ(j.comp_len, lens[i]) << "job " << i;
        EXPECT_EQ(j.raw_crc, crc) << "job " << i;
        EXPECT_EQ(j.comp_crc, crc) << "job " << i;
        EXPECT_EQ(bytes(payloads[i].begin(), payloads[i].begin() + lens[i]), bytes(src, src + lens[i])) << "job " << i;
        EXPECT_EQ(payloads[i][lens[i]], 0xEE) << "job " << i << ": wrote past raw_len";
      }
    }
  }
}

TEST(pool, zero_jobs_returns_at_once) {
  job_set set;  // no job array at all
  run_pool(set, 8);
  EXPECT_EQ(set.next_job, 0);
}

// Encode outcomes that depend on the codec, the data and the pass kind. The
// run-length codec stands in for every real codec: it shrinks runs and grows
// data without them.
TEST(pool, encode_fallback_and_failure) {
  bytes runs(1000, 'a');
  bytes growing;  // four equal bytes and one other: 8 token bytes per 5
  for (int i = 0; i < 200; ++i) growing.insert(growing.end(), {'x', 'x', 'x', 'x', 'y'});
  const bytes text = {'n', 'o', ' ', 'r', 'u', 'n', 's'};
  const bytes four(4, 'q');  // one run token of exactly four bytes
  struct row {
    const char* name;
    const bytes* src;
    std::int32_t codec;
    bool legacy;
    std::int32_t status;
    std::int32_t codec_after;
    enum { STORED, SHRUNK, GREW, UNTOUCHED } payload;
  } const rows[] = {
      {"no encoder for zstd", &text, CODEC_ZSTD, false, SLICE_FAILED, CODEC_ZSTD, row::UNTOUCHED},
      {"no encoder for id 8", &text, 8, false, SLICE_FAILED, 8, row::UNTOUCHED},
      {"no encoder, legacy", &text, CODEC_ANS, true, SLICE_FAILED, CODEC_ANS, row::UNTOUCHED},
      {"rle shrinks runs", &runs, CODEC_RLE, false, SLICE_OK, CODEC_RLE, row::SHRUNK},
      {"rle growth falls back to store", &growing, CODEC_RLE, false, SLICE_OK, CODEC_STORE, row::STORED},
      {"rle on text falls back to store", &text, CODEC_RLE, false, SLICE_OK, CODEC_STORE, row::STORED},
      {"rle of equal size falls back to store", &four, CODEC_RLE, false, SLICE_OK, CODEC_STORE, row::STORED},
      {"legacy keeps a grown payload", &growing, CODEC_RLE, true, SLICE_OK, CODEC_RLE, row::GREW},
      {"legacy store", &text, CODEC_STORE, true, SLICE_OK, CODEC_STORE, row::STORED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes& src = *r.src;
    bytes payload(2 * src.size() + 16, 0xEE);
    // A second, ordinary job in the same pass is unaffected by the first.
    bytes other_payload(src.size(), 0);
    slice_job jobs[2] = {encode_job(0, src.size(), r.codec, payload.data(), payload.size()),
                         encode_job(0, src.size(), CODEC_STORE, other_payload.data(), other_payload.size())};
    jobs[0].comp_len = POISON64;
    jobs[0].raw_crc = jobs[0].comp_crc = POISON32;
    job_set set;
    set.jobs = jobs;
    set.job_count = 2;
    set.legacy = r.legacy;
    set.in_base = src.data();
    run_pool(set, 2);
    const slice_job& j = jobs[0];
    EXPECT_EQ(j.status, r.status);
    EXPECT_EQ(j.codec, r.codec_after);
    EXPECT_EQ(jobs[1].status, SLICE_OK);
    EXPECT_EQ(other_payload, src);
    switch (r.payload) {
      case row::UNTOUCHED:
        EXPECT_EQ(j.comp_len, POISON64);
        EXPECT_EQ(j.raw_crc, POISON32);
        EXPECT_EQ(j.comp_crc, POISON32);
        EXPECT_EQ(payload, bytes(payload.size(), 0xEE));
        continue;
      case row::STORED:
        ASSERT_EQ(j.comp_len, src.size());
        EXPECT_EQ(bytes(payload.begin(), payload.begin() + src.size()), src);
        break;
      case row::SHRUNK: EXPECT_LT(j.comp_len, src.size()); break;
      case row::GREW: EXPECT_GT(j.comp_len, src.size()); break;
    }
    if (r.legacy) {
      // No CRC32C stamping: the fields keep whatever they held.
      EXPECT_EQ(j.raw_crc, POISON32);
      EXPECT_EQ(j.comp_crc, POISON32);
    } else {
      EXPECT_EQ(j.raw_crc, crc32c_portable(src.data(), src.size()));
      EXPECT_EQ(j.comp_crc, crc32c_portable(payload.data(), j.comp_len));
    }
  }
}

TEST(pool, empty_slice_encodes_to_nothing) {
  const std::uint8_t input[1] = {0x42};
  std::uint8_t payload[1] = {0xEE};
  for (std::int32_t codec : {CODEC_STORE, CODEC_ZSTD, CODEC_RLE}) {
    SCOPED_TRACE(codec_name(codec));
    slice_job j = encode_job(0, 0, codec, payload, 1);
    j.comp_len = POISON64;
    j.raw_crc = j.comp_crc = POISON32;
    job_set set;
    set.jobs = &j;
    set.job_count = 1;
    set.in_base = input;
    run_pool(set, 1);
    EXPECT_EQ(j.status, SLICE_OK);
    EXPECT_EQ(j.comp_len, 0u);
    EXPECT_EQ(j.raw_crc, 0u);
    EXPECT_EQ(j.comp_crc, 0u);
    EXPECT_EQ(j.codec, CODEC_STORE);  // 0 >= 0: an empty payload is a stored one
  }
}

// One decode pass over slices of every outcome: failures stay in their own
// job and every other job of the pass is still decoded.
TEST(pool, decode_statuses) {
  const bytes five = {'h', 'e', 'l', 'l', 'o'};
  const bytes rle_aaaaa = {0x01, 0x05, 0x00, 'a'};  // one run token: "aaaaa"
  const bytes aaaaa(5, 'a');
  const std::uint32_t crc5 = crc32c_portable(five.data(), 5);
  const std::uint32_t crc_a = crc32c_portable(aaaaa.data(), 5);
  struct row {
    const char* name;
    const bytes* payload;
    std::int32_t codec;
    std::uint64_t raw_len;
    std::uint32_t raw_crc;
    std::int32_t status;         // current container
    std::int32_t legacy_status;  // legacy pass
    const bytes* restored;       // when decoded
  } const rows[] = {
      {"store", &five, CODEC_STORE, 5, crc5, SLICE_OK, SLICE_OK, &five},
      {"store, raw_len one short", &five, CODEC_STORE, 4, crc5, SLICE_CORRUPT, SLICE_CORRUPT, nullptr},
      {"store, raw_len one long", &five, CODEC_STORE, 6, crc5, SLICE_CORRUPT, SLICE_CORRUPT, nullptr},
      {"store, wrong raw_crc", &five, CODEC_STORE, 5, crc5 ^ 1, SLICE_FAILED, SLICE_OK, &five},
      {"rle", &rle_aaaaa, CODEC_RLE, 5, crc_a, SLICE_OK, SLICE_OK, &aaaaa},
      {"rle, wrong raw_crc", &rle_aaaaa, CODEC_RLE, 5, ~crc_a, SLICE_FAILED, SLICE_OK, &aaaaa},
      {"rle, wrong length", &rle_aaaaa, CODEC_RLE, 4, crc_a, SLICE_CORRUPT, SLICE_CORRUPT, nullptr},
      {"zstd", &five, CODEC_ZSTD, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"gdeflate", &five, CODEC_GDEFLATE, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"bitcomp", &five, CODEC_BITCOMP, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"ans", &five, CODEC_ANS, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"id 8", &five, 8, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"id -1", &five, -1, 5, crc5, SLICE_NO_CODEC, SLICE_NO_CODEC, nullptr},
      {"store, second copy", &five, CODEC_STORE, 5, crc5, SLICE_OK, SLICE_OK, &five},
  };
  const std::size_t n = std::size(rows);
  for (std::int32_t legacy : {0, 1}) {
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << "legacy " << legacy << ", " << threads << " threads");
      // The image: all payloads back to back; the output: all regions back to back.
      bytes image;
      std::vector<slice_job> jobs(n);
      std::vector<std::uint64_t> offsets(n);
      std::uint64_t out_len = 0;
      for (std::size_t i = 0; i < n; ++i) {
        jobs[i] = slice_job{};
        jobs[i].offset = image.size();
        jobs[i].comp_len = rows[i].payload->size();
        jobs[i].raw_len = rows[i].raw_len;
        jobs[i].codec = rows[i].codec;
        jobs[i].raw_crc = rows[i].raw_crc;
        image.insert(image.end(), rows[i].payload->begin(), rows[i].payload->end());
        offsets[i] = out_len;
        out_len += rows[i].raw_len;
      }
      bytes out(out_len + 1, 0xEE);
      job_set set;
      set.jobs = jobs.data();
      set.job_count = static_cast<std::int32_t>(n);
      set.decode = PASS_DECODE;
      set.legacy = legacy;
      set.in_base = image.data();
      set.out_base = out.data();
      set.out_offsets = offsets.data();
      run_pool(set, threads);
      for (std::size_t i = 0; i < n; ++i) {
        const row& r = rows[i];
        EXPECT_EQ(jobs[i].status, legacy ? r.legacy_status : r.status) << r.name;
        if (r.restored) {
          EXPECT_EQ(bytes(out.begin() + offsets[i], out.begin() + offsets[i] + r.raw_len), *r.restored) << r.name;
        }
      }
      EXPECT_EQ(out[out_len], 0xEE) << "wrote past the last region";
    }
  }
}

// An empty payload of an empty slice is a correct stored slice.
TEST(pool, empty_store_slice_decodes) {
  const std::uint8_t image[1] = {0};
  std::uint8_t out[1] = {0xEE};
  const std::uint64_t offset = 0;
  slice_job j{};
  j.codec = CODEC_STORE;
  job_set set;
  set.jobs = &j;
  set.job_count = 1;
  set.decode = PASS_DECODE;
  set.in_base = image;
  set.out_base = out;
  set.out_offsets = &offset;
  run_pool(set, 1);
  EXPECT_EQ(j.status, SLICE_OK);
  EXPECT_EQ(out[0], 0xEE);
}

// Many store slices decoded on eight threads, each into its own region.
TEST(pool, store_decode_fills_every_region) {
  const std::uint32_t seed = 5150;
  const std::int32_t n = 100;
  const bytes image = test::random_bytes(static_cast<std::size_t>(n) * 33, seed);
  std::vector<slice_job> jobs(n);
  std::vector<std::uint64_t> offsets(n);
  for (std::int32_t i = 0; i < n; ++i) {
    jobs[i] = slice_job{};
    jobs[i].offset = offsets[i] = static_cast<std::uint64_t>(i) * 33;
    jobs[i].comp_len = jobs[i].raw_len = 33;
    jobs[i].raw_crc = crc32c_portable(image.data() + jobs[i].offset, 33);
  }
  bytes out(image.size(), 0);
  job_set set;
  set.jobs = jobs.data();
  set.job_count = n;
  set.decode = PASS_DECODE;
  set.in_base = image.data();
  set.out_base = out.data();
  set.out_offsets = offsets.data();
  run_pool(set, 8);
  for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(jobs[i].status, SLICE_OK) << "job " << i;
  EXPECT_EQ(out, image) << "seed " << seed;
}

TEST(pool, check_pass_flags_wrong_comp_crc) {
  const bytes image = test::text_bytes(4 * 50);
  std::vector<slice_job> jobs(4);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i] = slice_job{};
    jobs[i].offset = i * 50;
    jobs[i].comp_len = 50;
    jobs[i].comp_crc = crc32c_portable(image.data() + i * 50, 50);
    jobs[i].raw_crc = POISON32;  // not looked at
  }
  jobs[1].comp_crc ^= 0x80000000u;
  jobs[3].comp_len = 49;  // the CRC covers exactly comp_len bytes
  for (std::int32_t threads : {1, 8}) {
    for (auto& j : jobs) j.status = SLICE_OK;
    job_set set;
    set.jobs = jobs.data();
    set.job_count = 4;
    set.decode = PASS_CHECK;
    set.in_base = image.data();
    run_pool(set, threads);
    EXPECT_EQ(jobs[0].status, SLICE_OK);
    EXPECT_NE(jobs[1].status, SLICE_OK);
    EXPECT_EQ(jobs[2].status, SLICE_OK);
    EXPECT_NE(jobs[3].status, SLICE_OK);
  }
}

}  // namespace
}  // namespace morvek
