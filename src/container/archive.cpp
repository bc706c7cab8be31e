// The archive builder: slice plan, per-slice payload buffers, one encode pass
// on the pool, then the header and table. The result is a list of pieces,
// which create writes to its file as they are; archive lays them out in one
// allocation of the image's exact size, the payloads placed by a second pass
// on the pool.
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

// Header, name and table.
void write_morvek01(std::uint8_t* img, std::string_view name, std::uint64_t data_len, const slice_plan& plan,
                    std::int32_t codec, std::int32_t level, const slice_job* jobs, std::int32_t n) {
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
    pos += j.comp_len;
  }
}

// Header, then the slice headers one after another (each goes in front of
// its payload in the image).
void write_mrvk1(std::uint8_t* img, std::span<const std::uint8_t> data, std::int32_t codec, const slice_job* jobs,
                 std::int32_t n) {
  std::memcpy(img, "MRVK", 4);
  store_le16(img + 4, 0x0031);
  store_le32(img + 6, static_cast<std::uint32_t>(n));
  store_le64(img + 10, data.size());
  store_le32(img + 18, codec == CODEC_RLE ? 1u : 0u);
  store_le32(img + 22, data.empty() ? 0u : crc32_of(data.data(), data.size()));
  std::uint8_t* head = img + MRVK1_HEADER;
  for (std::int32_t i = 0; i < n; ++i, head += MRVK1_SLICE_HEADER) {
    store_le64(head, jobs[i].comp_len);
    store_le64(head + 8, jobs[i].raw_len);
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

std::uint64_t archive_pieces::piece_count() const {
  return 1 + static_cast<std::uint64_t>(nslices) * (legacy ? 2 : 1);
}

std::int64_t archive_pieces::payload_slice(std::uint64_t k) const {
  if (k == 0) return -1;
  if (!legacy) return static_cast<std::int64_t>(k - 1);
  return k % 2 == 0 ? static_cast<std::int64_t>(k / 2 - 1) : -1;
}

std::span<const std::uint8_t> archive_pieces::piece(std::uint64_t k) const {
  const std::int64_t slice = payload_slice(k);
  if (slice >= 0) return {jobs[slice].payload, jobs[slice].comp_len};
  if (!legacy) return {meta.get(), meta_len};
  if (k == 0) return {meta.get(), MRVK1_HEADER};
  return {meta.get() + MRVK1_HEADER + (k - 1) / 2 * MRVK1_SLICE_HEADER, MRVK1_SLICE_HEADER};
}

bool archive_to_pieces(std::span<const std::uint8_t> data, std::string_view name, std::int32_t nslices,
                       std::uint64_t slice_size, std::int32_t codec, std::int32_t level, std::int32_t threads,
                       bool legacy, archive_pieces& out) {
  const slice_plan plan = plan_slices(data.size(), nslices, slice_size, legacy);
  if (!plan_readable(plan)) return false;
  const auto n = static_cast<std::int32_t>(plan.count);

  std::unique_ptr<slice_job[]> jobs(new (std::nothrow) slice_job[n == 0 ? 1 : n]());
  if (!jobs) return false;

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
  if (!arena) return false;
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
    if (jobs[i].status != SLICE_OK) return false;
    payload_sum += jobs[i].comp_len;
  }

  const std::uint64_t per_slice = legacy ? MRVK1_SLICE_HEADER : MORVEK01_ENTRY;
  const std::uint64_t fixed = legacy ? MRVK1_HEADER : MORVEK01_HEADER + name.size();
  const std::uint64_t meta_len = fixed + per_slice * static_cast<std::uint64_t>(n);
  byte_buf meta = alloc_bytes(meta_len);
  if (!meta) return false;
  if (legacy)
    write_mrvk1(meta.get(), data, codec, jobs.get(), n);
  else
    write_morvek01(meta.get(), name, data.size(), plan, codec, level, jobs.get(), n);
  out.meta = std::move(meta);
  out.arena = std::move(arena);
  out.jobs = std::move(jobs);
  out.nslices = n;
  out.legacy = legacy;
  out.meta_len = meta_len;
  out.image_len = meta_len + payload_sum;
  return true;
}

byte_buf archive(std::span<const std::uint8_t> data, std::string_view name, std::int32_t nslices,
                 std::uint64_t slice_size, std::int32_t codec, std::int32_t level, std::int32_t threads,
                 bool legacy, std::uint64_t& out_len, std::int32_t& out_nslices) {
  archive_pieces parts;
  if (!archive_to_pieces(data, name, nslices, slice_size, codec, level, threads, legacy, parts)) return {};
  const std::int32_t n = parts.nslices;
  byte_buf image = alloc_bytes(parts.image_len);
  std::unique_ptr<std::uint64_t[]> places(new (std::nothrow) std::uint64_t[n == 0 ? 1 : n]);
  if (!image || !places) return {};
  std::uint64_t pos = 0;
  const std::uint64_t count = parts.piece_count();
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::span<const std::uint8_t> p = parts.piece(k);
    const std::int64_t slice = parts.payload_slice(k);
    if (slice >= 0)
      places[slice] = pos;
    else
      std::memcpy(image.get() + pos, p.data(), p.size());
    pos += p.size();
  }

  // The payloads are most of the image: the workers copy them in, each to its
  // own disjoint place, rather than one thread touching every byte.
  job_set place;
  place.jobs = parts.jobs.get();
  place.job_count = n;
  place.decode = PASS_PLACE;
  place.out_base = image.get();
  place.out_offsets = places.get();
  run_pool(place, threads);
  out_len = parts.image_len;
  out_nslices = n;
  return image;
}

}  // namespace morvek
