// Extraction: every payload decoded straight from the image into its place in
// one output buffer of the exact size, on the pool, with the parsed records
// as the job array.
//
// The header's sizes are only claims. Before the output is allocated, each
// slice's raw length is held against the most its payload can decode to
// under its codec, so a small file cannot make us allocate far more than it
// could ever fill; a slice that fails that bound would fail its decode, and it
// is reported exactly as the decode would report it.
#include <memory>
#include <new>

#include "codecs/codecs.hpp"
#include "container/container.hpp"
#include "engine/engine.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

namespace morvek {
namespace {

enum class precheck { decodable, too_large, no_codec };

precheck check_slice(const slice_job& s) {
  std::uint64_t expansion;
  switch (s.codec) {
    case CODEC_STORE: return s.raw_len == s.comp_len ? precheck::decodable : precheck::too_large;
    case CODEC_DEFLATE: expansion = DEFLATE_MAX_EXPANSION; break;
    case CODEC_LZ4: expansion = LZ4_MAX_EXPANSION; break;
    case CODEC_SNAPPY: expansion = SNAPPY_MAX_EXPANSION; break;
    case CODEC_RLE: expansion = RLE_MAX_EXPANSION; break;
    default: return precheck::no_codec;
  }
  // raw_len <= expansion * comp_len, without forming the product.
  const std::uint64_t most = s.comp_len > UINT64_MAX / expansion ? UINT64_MAX : s.comp_len * expansion;
  return s.raw_len <= most ? precheck::decodable : precheck::too_large;
}

// Decodes slices [0, count) of info into one buffer; on a slice failure sets
// out_code from the first failing slice and returns null.
byte_buf decode_slices(std::span<const std::uint8_t> image, arc_info& info, std::int32_t count,
                       std::int32_t threads, std::uint64_t& out_size, std::int32_t& out_code) {
  std::uint64_t size = 0;
  for (std::int32_t i = 0; i < count; ++i) size += info.slices[i].raw_len;  // <= orig_size, checked by parse_arc
  byte_buf out = alloc_bytes(size);
  std::unique_ptr<std::uint64_t[]> offsets(new (std::nothrow) std::uint64_t[count == 0 ? 1 : count]);
  if (!out || !offsets) return {};
  std::uint64_t pos = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    offsets[i] = pos;
    pos += info.slices[i].raw_len;
  }
  job_set set;
  set.jobs = info.slices.get();
  set.job_count = count;
  set.decode = PASS_DECODE;
  set.legacy = info.kind;
  set.in_base = image.data();
  set.out_base = out.get();
  set.out_offsets = offsets.get();
  run_pool(set, threads);
  for (std::int32_t i = 0; i < count; ++i) {
    const slice_job& s = info.slices[i];
    if (s.status != SLICE_OK) {
      out_code = s.status == SLICE_NO_CODEC ? s.codec : -1;
      return {};
    }
  }
  out_size = size;
  return out;
}

}  // namespace

byte_buf unarchive(std::span<const std::uint8_t> image, std::int32_t threads, std::uint64_t& out_len,
                   arc_info* out_info, std::int32_t& out_code) {
  arc_info info;
  if (parse_arc(image, info) != 0) return {};

  // The first slice that cannot be decoded decides the outcome, unless a
  // slice before it fails to decode first.
  for (std::int32_t i = 0; i < info.nslices; ++i) {
    const precheck c = check_slice(info.slices[i]);
    if (c == precheck::decodable) continue;
    if (c == precheck::too_large) {
      out_code = -1;
      return {};
    }
    // No decoder for slice i: only the slices before it can change the code.
    std::uint64_t ignored = 0;
    if (decode_slices(image, info, i, threads, ignored, out_code) != nullptr) out_code = info.slices[i].codec;
    return {};
  }

  std::uint64_t size = 0;
  byte_buf out = decode_slices(image, info, info.nslices, threads, size, out_code);
  if (!out) return {};
  if (info.kind == ARC_MRVK1) {
    const std::uint32_t crc = size == 0 ? 0u : crc32_of(out.get(), size);
    if (crc != info.data_crc32) return {};
  }
  out_len = size;
  if (out_info) *out_info = std::move(info);
  return out;
}

std::int32_t first_bad_payload(std::span<const std::uint8_t> image, arc_info& info, std::int32_t threads) {
  if (info.nslices <= 0) return -1;
  for (std::int32_t i = 0; i < info.nslices; ++i) info.slices[i].status = SLICE_OK;
  job_set set;
  set.jobs = info.slices.get();
  set.job_count = info.nslices;
  set.decode = PASS_CHECK;
  set.in_base = image.data();
  run_pool(set, threads);
  for (std::int32_t i = 0; i < info.nslices; ++i)
    if (info.slices[i].status != SLICE_OK) return i;
  return -1;
}

}  // namespace morvek
