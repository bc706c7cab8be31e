// The worker pool and the per-slice steps around the codecs, on job sets
// filled by hand: claiming (every job processed exactly once, on one thread or
// many), the store codec both ways, the store fallback, CRC32C stamping and
// checking, the legacy pass and its CRC32, the status of every failure, and
// the pipeline's order and accounting as jobs arrive while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"

namespace morvek {
namespace {

using test::bytes;

constexpr std::uint32_t POISON32 = 0xDEADBEEFu;
constexpr std::uint64_t POISON64 = 0x5A5A5A5A5A5A5A5Aull;

// A job for raw_len bytes at src with its own payload buffer.
slice_job encode_job(const std::uint8_t* src, std::uint64_t raw_len, std::int32_t codec, std::uint8_t* payload,
                     std::uint64_t cap) {
  slice_job j{};
  j.src = src;
  j.raw_len = raw_len;
  j.codec = codec;
  j.dst = payload;
  j.dst_cap = cap;
  return j;
}

// Store encode over job counts that take the no-job, one-job, fewer-jobs-
// than-threads and many-jobs paths, on one thread and on eight.
TEST(Pool, store_encode_processes_every_job) {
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
        jobs[i] = encode_job(input.data() + pos, lens[i], CODEC_STORE, payloads[i].data(), payloads[i].size());
        jobs[i].comp_len = POISON64;
        jobs[i].raw_crc = jobs[i].comp_crc = jobs[i].legacy_crc = POISON32;
        pos += lens[i];
      }
      job_set set;
      set.jobs = jobs.data();
      set.job_count = count;
      run_pool(set, threads);
      pos = 0;
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const slice_job& j = jobs[i];
        const std::uint8_t* src = input.data() + pos;
        pos += lens[i];
        const std::uint32_t crc = crc32c_portable(src, lens[i]);
        EXPECT_EQ(j.status, slice_status::ok) << "job " << i;
        EXPECT_EQ(j.src, src) << "job " << i;
        EXPECT_EQ(j.codec, CODEC_STORE) << "job " << i;
        EXPECT_EQ(j.comp_len, lens[i]) << "job " << i;
        EXPECT_EQ(j.raw_crc, crc) << "job " << i;
        EXPECT_EQ(j.comp_crc, crc) << "job " << i;
        EXPECT_EQ(j.legacy_crc, POISON32) << "job " << i << ": a CRC32 outside a legacy pass";
        EXPECT_EQ(bytes(payloads[i].begin(), payloads[i].begin() + lens[i]), bytes(src, src + lens[i])) << "job " << i;
        EXPECT_EQ(payloads[i][lens[i]], 0xEE) << "job " << i << ": wrote past raw_len";
      }
    }
  }
}

TEST(Pool, zero_jobs_returns_at_once) {
  job_set set;  // no job array at all
  run_pool(set, 8);
  EXPECT_EQ(set.jobs, nullptr);
  EXPECT_EQ(set.job_count, 0);
}

// Encode outcomes that depend on the codec, the data and the pass kind. The
// run-length codec stands in for every real codec: it shrinks runs and grows
// data without them.
TEST(Pool, encode_fallback_and_failure) {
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
    slice_status status;
    std::int32_t codec_after;
    enum { STORED, SHRUNK, GREW, UNTOUCHED } payload;
  } const rows[] = {
      {"no encoder for zstd", &text, CODEC_ZSTD, false, slice_status::failed, CODEC_ZSTD, row::UNTOUCHED},
      {"no encoder for id 8", &text, 8, false, slice_status::failed, 8, row::UNTOUCHED},
      {"no encoder, legacy", &text, CODEC_ANS, true, slice_status::failed, CODEC_ANS, row::UNTOUCHED},
      {"rle shrinks runs", &runs, CODEC_RLE, false, slice_status::ok, CODEC_RLE, row::SHRUNK},
      {"rle growth falls back to store", &growing, CODEC_RLE, false, slice_status::ok, CODEC_STORE, row::STORED},
      {"rle on text falls back to store", &text, CODEC_RLE, false, slice_status::ok, CODEC_STORE, row::STORED},
      {"rle of equal size falls back to store", &four, CODEC_RLE, false, slice_status::ok, CODEC_STORE, row::STORED},
      {"legacy keeps a grown payload", &growing, CODEC_RLE, true, slice_status::ok, CODEC_RLE, row::GREW},
      {"legacy store", &text, CODEC_STORE, true, slice_status::ok, CODEC_STORE, row::STORED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes& src = *r.src;
    bytes payload(2 * src.size() + 16, 0xEE);
    // A second, ordinary job in the same pass is unaffected by the first.
    bytes other_payload(src.size(), 0);
    slice_job jobs[2] = {encode_job(src.data(), src.size(), r.codec, payload.data(), payload.size()),
                         encode_job(src.data(), src.size(), CODEC_STORE, other_payload.data(), other_payload.size())};
    jobs[0].comp_len = POISON64;
    jobs[0].raw_crc = jobs[0].comp_crc = jobs[0].legacy_crc = POISON32;
    job_set set;
    set.jobs = jobs;
    set.job_count = 2;
    set.legacy = r.legacy;
    run_pool(set, 2);
    const slice_job& j = jobs[0];
    EXPECT_EQ(j.status, r.status);
    EXPECT_EQ(j.codec, r.codec_after);
    EXPECT_EQ(jobs[1].status, slice_status::ok);
    EXPECT_EQ(other_payload, src);
    switch (r.payload) {
      case row::UNTOUCHED:
        EXPECT_EQ(j.comp_len, POISON64);
        EXPECT_EQ(j.raw_crc, POISON32);
        EXPECT_EQ(j.comp_crc, POISON32);
        EXPECT_EQ(j.legacy_crc, POISON32);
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
      // No CRC32C stamping: the fields keep whatever they held; the raw
      // slice's CRC32 goes into the whole input's.
      EXPECT_EQ(j.raw_crc, POISON32);
      EXPECT_EQ(j.comp_crc, POISON32);
      EXPECT_EQ(j.legacy_crc, test::ref_crc32(src.data(), src.size()));
    } else {
      EXPECT_EQ(j.raw_crc, crc32c_portable(src.data(), src.size()));
      EXPECT_EQ(j.comp_crc, crc32c_portable(payload.data(), j.comp_len));
      EXPECT_EQ(j.legacy_crc, POISON32);
    }
  }
}

// Slices of a few hundred KiB and more have their CRCs taken as the codec
// goes: every codec's payload is still the one it writes alone, the CRCs
// are those of the whole payload and slice, a slice that falls back to store
// has the CRC of its raw bytes for both, and a decode checks the whole slice.
TEST(Pool, large_slices_have_whole_crcs) {
  const std::uint32_t seed = 777;
  const bytes mixed =
      test::cat({test::text_bytes(400001), test::random_bytes(150000, seed), test::run_mix(250003, seed)});
  const bytes noise = test::random_bytes(600007, seed + 1);
  struct row {
    std::int32_t codec;
    std::int32_t level;
    bool dynamic;
  } const rows[] = {{CODEC_LZ4, 0, false},     {CODEC_SNAPPY, 0, false}, {CODEC_DEFLATE, 1, false},
                    {CODEC_DEFLATE, 9, false}, {CODEC_DEFLATE, 1, true}, {CODEC_DEFLATE, 5, true},
                    {CODEC_DEFLATE, 10, true}, {CODEC_RLE, 0, false}};
  for (const row& r : rows) {
    const codec_row* c = find_codec(r.codec);
    ASSERT_NE(c, nullptr);
    for (const bytes* src : {&mixed, &noise}) {
      SCOPED_TRACE(testing::Message() << c->name << " level " << r.level << (r.dynamic ? " dynamic" : "") << ", "
                                      << src->size() << " bytes, seed " << seed);
      const std::uint64_t cap = c->bound(src->size());
      bytes alone(cap), payload(cap, 0xEE);
      std::uint64_t n;
      if (r.dynamic) {
        deflate_workspace_ptr ws = make_deflate_workspace();
        ASSERT_TRUE(ws);
        n = c->dynamic_encode(*src, alone.data(), r.level, *ws, nullptr);
      } else {
        n = c->encode(*src, alone.data(), r.level, nullptr);
      }
      ASSERT_NE(n, 0u);
      slice_job job = encode_job(src->data(), src->size(), r.codec, payload.data(), cap);
      job_set set;
      set.jobs = &job;
      set.job_count = 1;
      set.level = r.level;
      set.dynamic = r.dynamic;
      run_pool(set, 1);
      ASSERT_EQ(job.status, slice_status::ok);
      // Beside another worker, where an encoder may be told to take its
      // CRCs as it goes only then: the same payload and CRCs.
      bytes beside_a(cap, 0xEE), beside_b(cap, 0xEE);
      slice_job pair[2] = {encode_job(src->data(), src->size(), r.codec, beside_a.data(), cap),
                           encode_job(src->data(), src->size(), r.codec, beside_b.data(), cap)};
      job_set both;
      both.jobs = pair;
      both.job_count = 2;
      both.level = r.level;
      both.dynamic = r.dynamic;
      run_pool(both, 2);
      for (const slice_job& j : pair) {
        EXPECT_EQ(j.status, slice_status::ok);
        EXPECT_EQ(j.codec, job.codec);
        EXPECT_EQ(j.comp_len, job.comp_len);
        EXPECT_EQ(j.raw_crc, job.raw_crc);
        EXPECT_EQ(j.comp_crc, job.comp_crc);
      }
      EXPECT_TRUE(
          std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(job.comp_len), beside_a.begin()));
      const std::uint32_t raw_crc = crc32c_portable(src->data(), src->size());
      EXPECT_EQ(job.raw_crc, raw_crc);
      if (n < src->size()) {
        EXPECT_EQ(job.codec, r.codec);
        ASSERT_EQ(job.comp_len, n);
        EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + n, payload.begin()));
        EXPECT_EQ(job.comp_crc, crc32c_portable(payload.data(), n));
        // And back: the restored slice's CRC, taken as the decoder goes
        // where it can be, accepts it, and refuses it when it differs.
        for (const std::uint32_t flip : {0u, 1u}) {
          bytes restored(src->size(), 0xEE);
          slice_job back = encode_job(payload.data(), src->size(), r.codec, restored.data(), restored.size());
          back.comp_len = n;
          back.raw_crc = raw_crc ^ flip;
          job_set pass;
          pass.jobs = &back;
          pass.job_count = 1;
          pass.kind = pass_kind::decode;
          run_pool(pass, 1);
          EXPECT_EQ(back.status, flip == 0 ? slice_status::ok : slice_status::failed) << "crc flipped by " << flip;
          EXPECT_EQ(restored, *src);
        }
      } else {
        EXPECT_EQ(job.codec, CODEC_STORE);
        ASSERT_EQ(job.comp_len, src->size());
        EXPECT_TRUE(std::equal(src->begin(), src->end(), payload.begin()));
        EXPECT_EQ(job.comp_crc, raw_crc);
      }
    }
  }
}

TEST(Pool, empty_slice_encodes_to_nothing) {
  const std::uint8_t input[1] = {0x42};
  std::uint8_t payload[1] = {0xEE};
  for (std::int32_t codec : {CODEC_STORE, CODEC_ZSTD, CODEC_RLE}) {
    SCOPED_TRACE(codec_name(codec));
    slice_job j = encode_job(input, 0, codec, payload, 1);
    j.comp_len = POISON64;
    j.raw_crc = j.comp_crc = POISON32;
    job_set set;
    set.jobs = &j;
    set.job_count = 1;
    run_pool(set, 1);
    EXPECT_EQ(j.status, slice_status::ok);
    EXPECT_EQ(j.comp_len, 0u);
    EXPECT_EQ(j.raw_crc, 0u);
    EXPECT_EQ(j.comp_crc, 0u);
    EXPECT_EQ(j.codec, CODEC_STORE);  // 0 >= 0: an empty payload is a stored one
    EXPECT_EQ(payload[0], 0xEE);
  }
}

// One decode pass over slices of every outcome: failures stay in their own
// job and every other job of the pass is still decoded.
TEST(Pool, decode_statuses) {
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
    slice_status status;         // current container
    slice_status legacy_status;  // legacy pass
    const bytes* restored;       // when decoded
  } const rows[] = {
      {"store", &five, CODEC_STORE, 5, crc5, slice_status::ok, slice_status::ok, &five},
      {"store, raw_len one short", &five, CODEC_STORE, 4, crc5, slice_status::corrupt, slice_status::corrupt, nullptr},
      {"store, raw_len one long", &five, CODEC_STORE, 6, crc5, slice_status::corrupt, slice_status::corrupt, nullptr},
      {"store, wrong raw_crc", &five, CODEC_STORE, 5, crc5 ^ 1, slice_status::failed, slice_status::ok, &five},
      {"rle", &rle_aaaaa, CODEC_RLE, 5, crc_a, slice_status::ok, slice_status::ok, &aaaaa},
      {"rle, wrong raw_crc", &rle_aaaaa, CODEC_RLE, 5, ~crc_a, slice_status::failed, slice_status::ok, &aaaaa},
      {"rle, wrong length", &rle_aaaaa, CODEC_RLE, 4, crc_a, slice_status::corrupt, slice_status::corrupt, nullptr},
      {"zstd", &five, CODEC_ZSTD, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"gdeflate", &five, CODEC_GDEFLATE, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"bitcomp", &five, CODEC_BITCOMP, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"ans", &five, CODEC_ANS, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"id 8", &five, 8, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"id -1", &five, -1, 5, crc5, slice_status::no_codec, slice_status::no_codec, nullptr},
      {"store, second copy", &five, CODEC_STORE, 5, crc5, slice_status::ok, slice_status::ok, &five},
  };
  const std::size_t n = std::size(rows);
  for (bool legacy : {false, true}) {
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << "legacy " << legacy << ", " << threads << " threads");
      // The image: all payloads back to back; the output: all regions back to back.
      bytes image;
      std::vector<std::uint64_t> in_offsets(n), out_offsets(n);
      std::uint64_t out_len = 0;
      for (std::size_t i = 0; i < n; ++i) {
        in_offsets[i] = image.size();
        image.insert(image.end(), rows[i].payload->begin(), rows[i].payload->end());
        out_offsets[i] = out_len;
        out_len += rows[i].raw_len;
      }
      bytes out(out_len + 1, 0xEE);
      std::vector<slice_job> jobs(n);
      for (std::size_t i = 0; i < n; ++i) {
        jobs[i] = slice_job{};
        jobs[i].comp_len = rows[i].payload->size();
        jobs[i].raw_len = rows[i].raw_len;
        jobs[i].codec = rows[i].codec;
        jobs[i].raw_crc = rows[i].raw_crc;
        jobs[i].legacy_crc = POISON32;
        jobs[i].src = image.data() + in_offsets[i];
        jobs[i].dst = out.data() + out_offsets[i];
      }
      job_set set;
      set.jobs = jobs.data();
      set.job_count = static_cast<std::int32_t>(n);
      set.kind = pass_kind::decode;
      set.legacy = legacy;
      run_pool(set, threads);
      for (std::size_t i = 0; i < n; ++i) {
        const row& r = rows[i];
        EXPECT_EQ(jobs[i].status, legacy ? r.legacy_status : r.status) << r.name;
        if (r.restored) {
          EXPECT_EQ(bytes(out.begin() + out_offsets[i], out.begin() + out_offsets[i] + r.raw_len), *r.restored)
              << r.name;
          // A legacy pass hands back each slice's CRC32 for the whole-input check.
          EXPECT_EQ(jobs[i].legacy_crc, legacy ? test::ref_crc32(r.restored->data(), r.raw_len) : POISON32) << r.name;
        }
      }
      EXPECT_EQ(out[out_len], 0xEE) << "wrote past the last region";
    }
  }
}

// An empty payload of an empty slice is a correct stored slice.
TEST(Pool, empty_store_slice_decodes) {
  const std::uint8_t image[1] = {0};
  std::uint8_t out[1] = {0xEE};
  slice_job j{};
  j.codec = CODEC_STORE;
  j.src = image;
  j.dst = out;
  job_set set;
  set.jobs = &j;
  set.job_count = 1;
  set.kind = pass_kind::decode;
  run_pool(set, 1);
  EXPECT_EQ(j.status, slice_status::ok);
  EXPECT_EQ(out[0], 0xEE);
}

// Many store slices decoded on eight threads, each into its own region.
TEST(Pool, store_decode_fills_every_region) {
  const std::uint32_t seed = 5150;
  const std::int32_t n = 100;
  const bytes image = test::random_bytes(static_cast<std::size_t>(n) * 33, seed);
  bytes out(image.size(), 0);
  std::vector<slice_job> jobs(n);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::uint64_t off = static_cast<std::uint64_t>(i) * 33;
    jobs[i] = slice_job{};
    jobs[i].comp_len = jobs[i].raw_len = 33;
    jobs[i].raw_crc = crc32c_portable(image.data() + off, 33);
    jobs[i].src = image.data() + off;
    jobs[i].dst = out.data() + off;
  }
  job_set set;
  set.jobs = jobs.data();
  set.job_count = n;
  set.kind = pass_kind::decode;
  run_pool(set, 8);
  for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(jobs[i].status, slice_status::ok) << "job " << i;
  EXPECT_EQ(out, image) << "seed " << seed;
}

// The check pass only compares each payload with its comp_crc; the verify
// pass does the same first and decodes only the payloads that match, so a
// bad payload is reported as such whatever else is wrong with its slice.
TEST(Pool, check_and_verify_passes) {
  constexpr std::uint64_t L = 50;
  const bytes image = test::text_bytes(7 * L);
  struct row {
    const char* name;
    std::uint64_t comp_len;
    std::int32_t codec;
    std::uint32_t comp_crc_xor, raw_crc_xor;
    slice_status check_status, verify_status;
  } const rows[] = {
      {"intact", L, CODEC_STORE, 0, 0, slice_status::ok, slice_status::ok},
      {"wrong comp_crc", L, CODEC_STORE, 0x80000000u, 0, slice_status::bad_payload, slice_status::bad_payload},
      {"wrong raw_crc is not looked at by a check", L, CODEC_STORE, 0, 1, slice_status::ok, slice_status::failed},
      // The CRC covers exactly comp_len bytes.
      {"comp_len one short", L - 1, CODEC_STORE, 0, 0, slice_status::bad_payload, slice_status::bad_payload},
      {"no decoder, payload intact", L, CODEC_ZSTD, 0, 0, slice_status::ok, slice_status::no_codec},
      {"no decoder, payload bad", L, CODEC_ZSTD, 4, 0, slice_status::bad_payload, slice_status::bad_payload},
      {"intact again", L, CODEC_STORE, 0, 0, slice_status::ok, slice_status::ok},
  };
  const std::size_t n = std::size(rows);
  for (pass_kind kind : {pass_kind::check, pass_kind::verify}) {
    for (std::int32_t threads : {1, 8}) {
      const bool verify = kind == pass_kind::verify;
      SCOPED_TRACE(testing::Message() << (verify ? "verify, " : "check, ") << threads << " threads");
      bytes out(image.size(), 0xEE);
      std::vector<slice_job> jobs(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* payload = image.data() + i * L;
        jobs[i] = slice_job{};
        jobs[i].comp_len = rows[i].comp_len;
        jobs[i].raw_len = L;
        jobs[i].codec = rows[i].codec;
        jobs[i].comp_crc = crc32c_portable(payload, L) ^ rows[i].comp_crc_xor;
        jobs[i].raw_crc = crc32c_portable(payload, L) ^ rows[i].raw_crc_xor;
        jobs[i].src = payload;
        jobs[i].dst = verify ? out.data() + i * L : nullptr;  // a check writes nothing
      }
      job_set set;
      set.jobs = jobs.data();
      set.job_count = static_cast<std::int32_t>(n);
      set.kind = kind;
      run_pool(set, threads);
      for (std::size_t i = 0; i < n; ++i) {
        const row& r = rows[i];
        EXPECT_EQ(jobs[i].status, verify ? r.verify_status : r.check_status) << r.name;
        const bytes region(out.begin() + static_cast<std::ptrdiff_t>(i * L),
                           out.begin() + static_cast<std::ptrdiff_t>((i + 1) * L));
        const bytes payload(image.begin() + static_cast<std::ptrdiff_t>(i * L),
                            image.begin() + static_cast<std::ptrdiff_t>((i + 1) * L));
        // Decoded exactly when the payload matched and there is a decoder.
        const bool decoded = verify && r.check_status == slice_status::ok && r.codec == CODEC_STORE;
        EXPECT_EQ(region, decoded ? payload : bytes(L, 0xEE)) << r.name;
      }
    }
  }
}

// The pipeline's jobs: store encodes of slices at their place in input, and
// every third one a check of its slice against a comp_crc that is right or
// wrong in turn, so that a job's pass kind is seen to travel with it.
struct pipeline_jobs {
  bytes input;
  std::vector<std::uint64_t> offsets, lens;
  std::vector<bytes> payloads;
  std::vector<slice_job> jobs;

  pipeline_jobs(std::size_t n, std::uint64_t big_len, std::uint32_t seed) : offsets(n), lens(n), payloads(n), jobs(n) {
    std::uint64_t total = 0;
    // A large slice every sixth, small or empty ones between: with workers,
    // the slices behind a large one are done before it.
    for (std::size_t i = 0; i < n; ++i) {
      offsets[i] = total;
      total += lens[i] = i % 6 == 0 ? big_len : i % 7;
    }
    input = test::random_bytes(total, seed);
    for (std::size_t i = 0; i < n; ++i) {
      payloads[i].assign(lens[i] + 1, 0xEE);
      jobs[i] = encode_job(input.data() + offsets[i], lens[i], CODEC_STORE, payloads[i].data(), lens[i] + 1);
      if (is_check(i)) {
        jobs[i].comp_len = lens[i];
        jobs[i].comp_crc = crc32c_portable(jobs[i].src, lens[i]) ^ (i % 2 == 0 ? 0u : 1u);
      }
    }
  }
  static bool is_check(std::size_t i) { return i % 3 == 2; }
  pass_kind kind(std::size_t i) const { return is_check(i) ? pass_kind::check : pass_kind::encode; }

  // Job i as its pass leaves it; empty when it is, else what is wrong.
  std::string wrong(std::size_t i) const {
    const slice_job& j = jobs[i];
    const std::uint8_t* src = input.data() + offsets[i];
    if (is_check(i)) {
      const slice_status want = i % 2 == 0 ? slice_status::ok : slice_status::bad_payload;
      if (j.status != want) return "check status " + std::to_string(static_cast<int>(j.status));
      return payloads[i] == bytes(lens[i] + 1, 0xEE) ? "" : "a check wrote a payload";
    }
    const std::uint32_t crc = crc32c_portable(src, lens[i]);
    if (j.status != slice_status::ok || j.comp_len != lens[i] || j.raw_crc != crc || j.comp_crc != crc)
      return "not encoded";
    if (!std::equal(src, src + lens[i], payloads[i].begin())) return "wrong payload";
    return payloads[i][lens[i]] == 0xEE ? "" : "wrote past raw_len";
  }
};

// Jobs come back in the order they were published, each done by the time it
// is collected, whatever order they finish in, one at a time or in batches;
// in_flight() counts those published and not yet collected, and the ring of
// capacity slots is reused many times over. Without workers the caller runs
// the oldest job when it collects it, waiting or not, so a batch is as full
// as it may be; with workers a collect without wait may find the oldest job
// not done yet.
TEST(SlicePipeline, collects_in_publish_order) {
  constexpr std::size_t N = 61;
  constexpr std::uint32_t CAPACITY = 5;
  const std::uint32_t seed = 4242;
  for (std::int32_t workers : {0, 1, 4}) {
    SCOPED_TRACE(testing::Message() << workers << " workers, seed " << seed);
    pipeline_jobs p(N, 256 << 10, seed);
    slice_pipeline pass({});
    ASSERT_TRUE(pass.start(CAPACITY, workers));
    EXPECT_EQ(pass.in_flight(), 0u);
    EXPECT_EQ(pass.collect(true), nullptr);
    EXPECT_EQ(pass.collect(false), nullptr);
    std::vector<slice_job*> got;
    pass.collect_batch(got, 3);
    EXPECT_TRUE(got.empty());
    std::size_t published = 0, collected = 0;
    for (std::size_t round = 1; collected < N; ++round) {
      // A burst of 1 to 4 jobs, as the room allows.
      for (std::size_t k = 0; k < 1 + round % 4 && published < N && pass.in_flight() < CAPACITY; ++k) {
        pass.publish(p.jobs[published], p.kind(published));
        ++published;
        ASSERT_EQ(pass.in_flight(), published - collected);
      }
      const std::uint64_t before = pass.in_flight();
      got.clear();
      if (round % 3 == 0) {
        const std::size_t most = 1 + round % 4;
        pass.collect_batch(got, most);
        ASSERT_FALSE(got.empty()) << "a batch came back empty with " << before << " in flight";
        ASSERT_LE(got.size(), most);
        if (workers == 0) {
          ASSERT_EQ(got.size(), std::min<std::size_t>(most, before));
        }
      } else {
        const bool wait = round % 3 == 1 || before == CAPACITY || published == N;
        slice_job* j = pass.collect(wait);
        if (j == nullptr) {
          ASSERT_FALSE(wait) << "a wait came back empty with " << before << " in flight";
          ASSERT_NE(workers, 0) << "without workers the caller runs the oldest job";
          continue;
        }
        got.push_back(j);
      }
      for (slice_job* j : got) {
        ASSERT_EQ(j, &p.jobs[collected]) << "collected out of order";
        ASSERT_EQ(p.wrong(collected), "") << "job " << collected;
        ++collected;
      }
      ASSERT_EQ(pass.in_flight(), published - collected);
    }
    EXPECT_EQ(pass.collect(true), nullptr);
    EXPECT_EQ(pass.collect(false), nullptr);
    pass.stop();
    EXPECT_EQ(pass.in_flight(), 0u);
  }
}

// Jobs still in flight when the pipeline stops, or is destroyed, are run
// first.
TEST(SlicePipeline, stop_runs_the_jobs_in_flight) {
  constexpr std::size_t N = 7;
  for (std::int32_t workers : {0, 3}) {
    for (bool by_destructor : {false, true}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << (by_destructor ? "destroyed" : "stopped"));
      pipeline_jobs p(N, 100000, 17);
      {
        slice_pipeline pass({});
        ASSERT_TRUE(pass.start(N, workers));
        for (std::size_t i = 0; i < N; ++i) pass.publish(p.jobs[i], p.kind(i));
        EXPECT_EQ(pass.in_flight(), N);
        if (!by_destructor) {
          pass.stop();
          EXPECT_EQ(pass.in_flight(), 0u);
        }
      }
      for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(p.wrong(i), "") << "job " << i;
    }
  }
}

// The hook set with after_each runs once for every job, on the thread that
// ran it and after its step, before the job can be collected: whether a
// worker, the collecting thread or stop ran it.
TEST(SlicePipeline, after_each_sees_every_job_done_before_it_is_collected) {
  constexpr std::size_t N = 23, COLLECTED = 15;
  for (std::int32_t workers : {0, 3}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    pipeline_jobs p(N, 64 << 10, 99);
    struct seen {
      pipeline_jobs* p;
      std::atomic<int> calls[N];
      std::atomic<bool> done_then[N];
    } s{&p, {}, {}};
    slice_pipeline pass({});
    pass.after_each(
        [](void* ctx, const slice_job& j) {
          auto& seen_by = *static_cast<seen*>(ctx);
          const auto i = static_cast<std::size_t>(&j - seen_by.p->jobs.data());
          seen_by.done_then[i].store(seen_by.p->wrong(i).empty());
          seen_by.calls[i].fetch_add(1);
        },
        &s);
    ASSERT_TRUE(pass.start(N, workers));
    for (std::size_t i = 0; i < N; ++i) pass.publish(p.jobs[i], p.kind(i));
    for (std::size_t i = 0; i < COLLECTED; ++i) {
      ASSERT_EQ(pass.collect(true), &p.jobs[i]);
      ASSERT_EQ(s.calls[i].load(), 1) << "job " << i << " collected before its hook";
    }
    pass.stop();  // runs the rest
    for (std::size_t i = 0; i < N; ++i) {
      EXPECT_EQ(s.calls[i].load(), 1) << "job " << i;
      EXPECT_TRUE(s.done_then[i].load()) << "job " << i << " not done when its hook ran";
    }
  }
}

}  // namespace
}  // namespace morvek
