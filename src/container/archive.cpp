// The archive builder: slice plan, per-slice payload buffers, one encode pass
// on the pool, then the image laid out in one allocation of its exact size,
// the payloads placed into it by a second pass on the pool.
//
// All payload buffers are carved from one arena sized by the codec's worst
// case, so a build makes a handful of allocations whatever its slice count,
// and no encoder ever grows its output.
#include <cstring>
#include <memory>
#include <new>

#include "codecs/codecs.hpp"
#include "container/container.hpp"
#include "engine/engine.hpp"
#include "morvek/bytes.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

// The slice count is a signed 32-bit value, and the readers refuse more than
// MAX_SLICES: a plan beyond that could be written but never read back.
bool plan_readable(const slice_plan& plan) { return plan.count <= MAX_SLICES; }

// Header and table; the payload positions go to places[i].
void write_morvek01(std::uint8_t* img, std::string_view name, std::uint64_t data_len, const slice_plan& plan,
                    std::int32_t codec, std::int32_t level, const slice_job* jobs, std::int32_t n,
                    std::uint64_t* places) {
  std::memset(img, 0, MORVEK01_HEADER);
  std::memcpy(img, "MORVEK01", 8);
  store_le32(img + 8, 1);
  store_le32(img + 12, static_cast<std::uint32_t>(MORVEK01_HEADER));
  store_le64(img + 16, data_len);
  store_le64(img + 24, static_cast<std::uint64_t>(n));
  store_le64(img + 32, plan.slice_size);
  store_le32(img + 40, static_cast<std::uint32_t>(codec));
  const std::uint64_t table_off = MORVEK01_HEADER + name.size();
  store_le64(img + 48, table_off);
  store_le64(img + 56, name.size());
  if (!name.empty()) std::memcpy(img + MORVEK01_HEADER, name.data(), name.size());
  const std::uint32_t stored_level = level < 0 ? 0u : static_cast<std::uint32_t>(level);
  std::uint8_t* entry = img + table_off;
  std::uint64_t pos = table_off + MORVEK01_ENTRY * static_cast<std::uint64_t>(n);
  for (std::int32_t i = 0; i < n; ++i, entry += MORVEK01_ENTRY) {
    const slice_job& j = jobs[i];
    store_le64(entry, pos);
    store_le64(entry + 8, j.comp_len);
    store_le64(entry + 16, j.raw_len);
    store_le32(entry + 24, static_cast<std::uint32_t>(j.codec));
    store_le32(entry + 28, j.raw_crc);
    store_le32(entry + 32, j.comp_crc);
    store_le32(entry + 36, stored_level);
    store_le64(entry + 40, 0);
    places[i] = pos;
    pos += j.comp_len;
  }
}

// Header and slice headers; the payload positions go to places[i].
void write_mrvk1(std::uint8_t* img, std::span<const std::uint8_t> data, std::int32_t codec, const slice_job* jobs,
                 std::int32_t n, std::uint64_t* places) {
  std::memcpy(img, "MRVK", 4);
  store_le16(img + 4, 0x0031);
  store_le32(img + 6, static_cast<std::uint32_t>(n));
  store_le64(img + 10, data.size());
  store_le32(img + 18, codec == CODEC_RLE ? 1u : 0u);
  store_le32(img + 22, data.empty() ? 0u : crc32_of(data.data(), data.size()));
  std::uint64_t pos = MRVK1_HEADER;
  for (std::int32_t i = 0; i < n; ++i) {
    store_le64(img + pos, jobs[i].comp_len);
    store_le64(img + pos + 8, jobs[i].raw_len);
    pos += MRVK1_SLICE_HEADER;
    places[i] = pos;
    pos += jobs[i].comp_len;
  }
}

}  // namespace

slice_plan plan_slices(std::uint64_t data_len, std::int32_t nslices, std::uint64_t slice_size, bool legacy) {
  std::uint64_t s;
  if (slice_size != 0) {
    s = slice_size < MAX_SLICE_SIZE ? slice_size : MAX_SLICE_SIZE;
  } else if (nslices > 0) {
    const auto k = static_cast<std::uint64_t>(nslices);
    s = data_len / k + (data_len % k != 0);  // ceiling without the overflow of data_len + k - 1
    if (s == 0) s = 1;
    if (s > MAX_SLICE_SIZE) s = MAX_SLICE_SIZE;
  } else {
    s = DEFAULT_SLICE_SIZE;
  }
  std::uint64_t n = data_len / s + (data_len % s != 0);
  if (n == 0 && legacy) n = 1;
  return {s, n};
}

std::uint64_t payload_capacity(std::int32_t codec, std::uint64_t n) {
  switch (codec) {
    case CODEC_DEFLATE: return deflate_bound(n);
    case CODEC_LZ4: return lz4_bound(n);
    case CODEC_SNAPPY: return snappy_bound(n);
    case CODEC_RLE: return rle_bound(n);
    default: return n == 0 ? 1 : n;
  }
}

byte_buf archive(std::span<const std::uint8_t> data, std::string_view name, std::int32_t nslices,
                 std::uint64_t slice_size, std::int32_t codec, std::int32_t level, std::int32_t threads,
                 bool legacy, std::uint64_t& out_len, std::int32_t& out_nslices) {
  const slice_plan plan = plan_slices(data.size(), nslices, slice_size, legacy);
  if (!plan_readable(plan)) return {};
  const auto n = static_cast<std::int32_t>(plan.count);

  std::unique_ptr<slice_job[]> jobs(new (std::nothrow) slice_job[n == 0 ? 1 : n]());
  if (!jobs) return {};

  // Every capacity is below 2n + 1040 for n <= 128 MiB, so the arena's size
  // cannot overflow for any input held in memory.
  std::uint64_t arena_len = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::uint64_t off = static_cast<std::uint64_t>(i) * plan.slice_size;
    const std::uint64_t rest = data.size() - off;
    jobs[i].offset = off;
    jobs[i].raw_len = rest < plan.slice_size ? rest : plan.slice_size;
    jobs[i].codec = codec;
    jobs[i].payload_cap = payload_capacity(codec, jobs[i].raw_len);
    arena_len += jobs[i].payload_cap;
  }
  byte_buf arena = alloc_bytes(arena_len);
  if (!arena) return {};
  std::uint8_t* cursor = arena.get();
  for (std::int32_t i = 0; i < n; ++i) {
    jobs[i].payload = cursor;
    cursor += jobs[i].payload_cap;
  }

  job_set set;
  set.jobs = jobs.get();
  set.job_count = n;
  set.decode = PASS_ENCODE;
  set.level = level;
  set.legacy = legacy ? 1 : 0;
  set.in_base = data.data();
  run_pool(set, threads);

  std::uint64_t payload_sum = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (jobs[i].status != SLICE_OK) return {};
    payload_sum += jobs[i].comp_len;
  }

  const std::uint64_t per_slice = legacy ? MRVK1_SLICE_HEADER : MORVEK01_ENTRY;
  const std::uint64_t fixed = legacy ? MRVK1_HEADER : MORVEK01_HEADER + name.size();
  const std::uint64_t total = fixed + per_slice * static_cast<std::uint64_t>(n) + payload_sum;
  byte_buf image = alloc_bytes(total);
  std::unique_ptr<std::uint64_t[]> places(new (std::nothrow) std::uint64_t[n == 0 ? 1 : n]);
  if (!image || !places) return {};
  if (legacy)
    write_mrvk1(image.get(), data, codec, jobs.get(), n, places.get());
  else
    write_morvek01(image.get(), name, data.size(), plan, codec, level, jobs.get(), n, places.get());

  // The payloads are most of the image: the workers copy them in, each to its
  // own disjoint place, rather than one thread touching every byte.
  job_set place;
  place.jobs = jobs.get();
  place.job_count = n;
  place.decode = PASS_PLACE;
  place.out_base = image.get();
  place.out_offsets = places.get();
  run_pool(place, threads);
  out_len = total;
  out_nslices = n;
  return image;
}

}  // namespace morvek
