// What every fuzz target checks, as one function of one input, so that the
// regression test replays a saved input through exactly the logic of the
// target that found it. A check returns null when the input passes, else a
// short description of what went wrong; a bad read or write is left for the
// sanitizers (or, in the regression test, guarded pages) to catch.
//
// Every buffer a codec sees has exactly the size the call states, payload
// and output alike, so an access one byte past either is flagged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "container/container.hpp"
#include "fuzz_codec.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"

// The dynamic-Huffman encoder's round trip is held to zlib's raw inflater as
// well, so it is built only where zlib is (and the encoder with it).
#if defined(MORVEK_FUZZ_DEFLATE_DYN)
#include <zlib.h>
#endif

namespace morvek::fuzz {

// Exactly n bytes from the heap (n may be 0), not zero-filled.
class heap_bytes {
 public:
  explicit heap_bytes(std::size_t n) : p_(new (std::nothrow) std::uint8_t[n]), n_(n) {}
  std::uint8_t* data() { return p_.get(); }
  std::size_t size() const { return n_; }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t n_;
};

enum class check { archive, archive_roundtrip, decode, roundtrip, deflate_dyn_roundtrip };

struct target {
  check kind = check::archive;
  const codec* c = nullptr;  // decode and roundtrip only
};

// The target of a fuzzer's name: "archive", "roundtrip_archive",
// "decode_<codec>", "roundtrip_<codec>" or, in a build with zlib,
// "roundtrip_deflate_dyn". False for any other name.
inline bool find_target(std::string_view name, target& t) {
  if (name == "archive") {
    t = {check::archive, nullptr};
    return true;
  }
  if (name == "roundtrip_archive") {
    t = {check::archive_roundtrip, nullptr};
    return true;
  }
#if defined(MORVEK_FUZZ_DEFLATE_DYN)
  if (name == "roundtrip_deflate_dyn") {
    t = {check::deflate_dyn_roundtrip, nullptr};
    return true;
  }
#endif
  for (const auto& [prefix, kind] : {std::pair{std::string_view("decode_"), check::decode},
                                     std::pair{std::string_view("roundtrip_"), check::roundtrip}}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    const codec* c = find_codec(name.substr(prefix.size()));
    if (!c) return false;
    t = {kind, c};
    return true;
  }
  return false;
}

namespace detail {

template <class Buf>
void fill(Buf& b, std::span<const std::uint8_t> from) {
  if (!from.empty()) std::memcpy(b.data(), from.data(), from.size());
}

inline bool same(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

inline bool is_foreign_codec(std::int32_t id) {
  return id == CODEC_ZSTD || id == CODEC_GDEFLATE || id == CODEC_BITCOMP || id == CODEC_ANS;
}

// Arbitrary bytes as an archive image of either container: validate, list,
// test and extract, and hold the outcomes to one another. One image in eight
// (by its length) runs on two threads, so the pool's threaded paths run too
// without every input paying for thread starts, which cost more than the
// rest of the check.
inline const char* archive_image(std::span<const std::uint8_t> image) {
  const std::int32_t threads = image.size() % 8 == 0 ? 2 : 1;
  arc_info info;
  const bool parsed = parse_image(image, info) == parse_status::ok;
  const restore_outcome listed = unarchive(image, threads, restore_mode::list).outcome;
  if ((listed.status == restore_status::ok) != parsed) return "list and parse_image disagree";

  const unarchived u = unarchive(image, threads);
  const restore_outcome& r = u.outcome;
  switch (r.status) {
    case restore_status::ok: break;
    case restore_status::not_archive:
      if (parsed) return "unarchive refused an image parse_image accepts";
      break;
    case restore_status::corrupt:
      if (!parsed) return "unarchive found a slice corrupt in an image parse_image refuses";
      if (r.codec != -1 || r.failed_slice != -1) return "a corrupt verdict named a codec or a slice";
      break;
    case restore_status::other_codec:
      if (!parsed) return "unarchive named a codec in an image parse_image refuses";
      if (!is_foreign_codec(r.codec)) return "unarchive named a codec this build has";
      break;
    case restore_status::no_memory: break;
    default: return "unarchive failed in a way memory cannot";
  }

  // A test checks every payload first; where they all match, it decodes as
  // an extract does and reaches the same verdict.
  const restore_outcome t = unarchive(image, threads, restore_mode::test).outcome;
  const restore_status tested = t.status;
  if (tested != restore_status::bad_payload && tested != restore_status::no_memory &&
      r.status != restore_status::no_memory &&
      (tested != r.status || t.codec != r.codec || t.failed_slice != r.failed_slice))
    return "test and extract differ on an image whose payloads match";
  if (tested == restore_status::bad_payload) {
    // The slice it names is the first whose payload misses its comp_crc.
    if (!parsed || info.kind != ARC_MORVEK01 || t.failed_slice < 0 || t.failed_slice >= info.nslices)
      return "test named a bad payload outside the table";
    for (std::int32_t i = 0; i <= t.failed_slice; ++i) {
      const slice_record& s = info.slices[i];
      const bool matches = crc32c_of(image.data() + s.payload_pos, s.comp_len) == s.comp_crc;
      if (matches == (i == t.failed_slice)) return "test named other than the first bad payload";
    }
  }

  if (r.status != restore_status::ok) return nullptr;
  if (r.codec != -1 || r.failed_slice != -1) return "unarchive named a codec or a slice on success";
  if (!parsed) return "unarchive restored an image parse_image refuses";
  const arc_info& out_info = r.info;
  if (r.out_len != info.orig_size || out_info.orig_size != info.orig_size || out_info.nslices != info.nslices ||
      out_info.kind != info.kind || r.image_len != image.size())
    return "unarchive's descriptor differs from parse_image's";
  const std::uint8_t* out = u.data.get();
  // Restored bytes must have the checksums the image claims, whichever way
  // the extractor got there.
  if (info.kind == ARC_MRVK1) {
    if (crc32_of(out, r.out_len) != info.data_crc32) return "restored bytes miss the image's CRC32";
  } else {
    std::uint64_t pos = 0;
    for (std::int32_t i = 0; i < info.nslices; ++i) {
      const slice_record& s = info.slices[i];
      if (crc32c_of(out + pos, s.raw_len) != s.raw_crc) return "a restored slice misses its CRC32C";
      pos += s.raw_len;
    }
  }
  return nullptr;
}

struct archive_config {
  std::int32_t codec;
  bool legacy;
};
inline constexpr archive_config ARCHIVE_CONFIGS[] = {{CODEC_STORE, false},   {CODEC_LZ4, false},  {CODEC_SNAPPY, false},
                                                     {CODEC_DEFLATE, false}, {CODEC_STORE, true}, {CODEC_RLE, true}};

// Arbitrary bytes through the builder and back. The first byte picks the
// container and codec (low 3 bits) and the thread count (next 3 bits: 6 and
// 7 for three threads, else one), the second the level, the third the slice
// plan: below 128 a slice count of b mod 64 (0 for the default), otherwise a
// slice size of (b - 127)^2 bytes. Plans of more than 64 slices are skipped:
// every slice costs an encoder's tables, and the 65th slice exercises
// nothing the 64th did not.
inline const char* archive_roundtrip(std::span<const std::uint8_t> input) {
  if (input.size() < 3) return nullptr;
  const archive_config cfg = ARCHIVE_CONFIGS[(input[0] & 7) % std::size(ARCHIVE_CONFIGS)];
  const std::int32_t threads = ((input[0] >> 3) & 7) >= 6 ? 3 : 1;
  const std::int32_t level = static_cast<std::int8_t>(input[1]) % 12;
  const std::int32_t nslices = input[2] < 128 ? input[2] % 64 : 0;
  const std::uint64_t side = input[2] < 128 ? 0 : input[2] - 127u;
  const std::span<const std::uint8_t> data = input.subspan(3);
  if (side != 0 && data.size() > 64 * side * side) return nullptr;

  std::uint64_t img_len = 0;
  std::int32_t img_slices = 0;
  constexpr std::string_view NAME = "fuzz";
  build_params p;
  p.name = NAME;
  p.nslices = nslices;
  p.slice_size = side * side;
  p.codec = cfg.codec;
  p.level = level;
  p.threads = threads;
  p.legacy = cfg.legacy;
  const byte_buf img = archive(data, p, img_len, img_slices);
  if (!img) return "archive refused an input";
  const std::span<const std::uint8_t> image(img.get(), img_len);

  arc_info info;
  if (parse_image(image, info) != parse_status::ok) return "parse_image refuses a fresh archive";
  if (info.kind != (cfg.legacy ? ARC_MRVK1 : ARC_MORVEK01) || info.nslices != img_slices ||
      info.orig_size != data.size())
    return "the parsed descriptor does not describe the input";
  std::uint64_t expect_len = cfg.legacy ? MRVK1_HEADER : MORVEK01_HEADER + NAME.size() + MORVEK01_ENTRY * info.nslices;
  for (std::int32_t i = 0; i < info.nslices; ++i) {
    const slice_record& s = info.slices[i];
    expect_len += s.comp_len + (cfg.legacy ? MRVK1_SLICE_HEADER : 0);
    if (!cfg.legacy && s.codec != CODEC_STORE && (s.codec != cfg.codec || s.comp_len >= s.raw_len))
      return "a slice that did not shrink was not stored";
  }
  if (img_len != expect_len) return "the image is not exactly header, name, table and payloads";
  if (unarchive(image, threads, restore_mode::test).outcome.status != restore_status::ok)
    return "a fresh archive fails its test";

  const unarchived u = unarchive(image, threads);
  if (u.outcome.status != restore_status::ok) return "unarchive refuses a fresh archive";
  if (u.outcome.out_len != data.size() || !same(u.data.get(), data.data(), data.size()))
    return "the archive round trip changed the bytes";
  return nullptr;
}

// A decoder on an arbitrary payload, after 3 bytes that set the raw length.
// Outputs are at most 1 MiB: longer ones reach no other path and only cost
// time.
//   Below 2^23 the 3 bytes are the length itself, folded below one payload
//   byte's worth past the codec's expansion bound: a longer output could
//   only fail, yet would cost more to allocate than the decode; every
//   reachable length stays reachable and the bound itself is still tested.
//   From 2^23 on, for a codec whose reference can measure the payload, the
//   low byte less 128 is added to the length the payload decodes to, so
//   that outputs ending exactly at, just short of and just past the
//   stream's end are common rather than rare.
inline constexpr std::uint64_t MAX_RAW_LEN = std::uint64_t{1} << 20;

template <class Buf>
const char* decode(const codec& c, std::span<const std::uint8_t> input) {
  if (input.size() < 3) return nullptr;
  const std::span<const std::uint8_t> payload = input.subspan(3);
  const std::uint64_t in_len = payload.size();
  const std::uint64_t claim = input[0] | (input[1] << 8) | (std::uint64_t{input[2]} << 16);
  std::uint64_t raw_len = claim % (std::min((in_len + 1) * c.max_expansion, MAX_RAW_LEN) + 1);
  if (claim >> 23 && c.length) {
    const std::uint64_t natural = c.length(payload), delta = claim & 0xFF;
    const std::uint64_t aimed = natural + delta - 128;  // natural is far below 2^64 - 128
    if (natural != ref::NONE && natural + delta >= 128 && aimed <= MAX_RAW_LEN) raw_len = aimed;
  }

  Buf in(in_len), out(raw_len), ref(raw_len);
  if (!in.data() || !out.data() || !ref.data()) return nullptr;
  fill(in, payload);
  const bool ok = c.decode({in.data(), in_len}, {out.data(), raw_len}, nullptr);
  const bool ref_ok = c.reference({in.data(), in_len}, {ref.data(), raw_len});
  if (ok && !ref_ok) return "the decoder accepts a payload the reference refuses";
  if (!ok && ref_ok) return "the decoder refuses a payload the reference accepts";
  if (ok && !same(out.data(), ref.data(), raw_len)) return "the decoder's bytes differ from the reference's";
  if (ok && raw_len > in_len * c.max_expansion) return "a payload decoded to more than MAX_EXPANSION allows";
  return nullptr;
}

// Encode arbitrary bytes (for a codec with levels, after a level byte),
// decode them back, and hold the payload to its exact length: it must not
// also decode to one byte more or one byte fewer.
template <class Buf>
const char* roundtrip(const codec& c, std::span<const std::uint8_t> input) {
  std::int32_t level = 0;
  if (c.has_levels) {
    if (input.empty()) return nullptr;
    level = static_cast<std::int8_t>(input[0]) % 12;
    input = input.subspan(1);
  }
  const std::uint64_t n = input.size(), cap = c.bound(n);
  Buf src(n), comp(cap);
  if (!src.data() || !comp.data()) return nullptr;
  fill(src, input);
  const std::uint64_t len = c.encode({src.data(), n}, comp.data(), level, nullptr);
  if (len > cap) return "the encoder passed its bound";
  if (len == 0 && n != 0) return "the encoder failed";

  Buf payload(len), out(n), ref(n), longer(n + 1);
  if (!payload.data() || !out.data() || !ref.data() || !longer.data()) return nullptr;
  fill(payload, {comp.data(), len});
  const std::span<const std::uint8_t> p(payload.data(), len);
  if (!c.decode(p, {out.data(), n}, nullptr)) return "the decoder refuses the encoder's payload";
  if (!same(out.data(), src.data(), n)) return "the round trip changed the bytes";
  if (!c.reference(p, {ref.data(), n}) || !same(ref.data(), src.data(), n))
    return "the reference does not restore the encoder's payload";
  if (c.decode(p, {longer.data(), n + 1}, nullptr)) return "the payload also decodes to one byte more";
  if (n != 0) {
    Buf shorter(n - 1);
    if (shorter.data() && c.decode(p, {shorter.data(), n - 1}, nullptr))
      return "the payload also decodes to one byte fewer";
  }
  return nullptr;
}

#if defined(MORVEK_FUZZ_DEFLATE_DYN)
// One workspace for the whole run, as a worker keeps one for every slice it
// encodes, so that what one input left in the tables meets the next.
inline deflate_workspace* dyn_workspace() {
  static const deflate_workspace_ptr ws = make_deflate_workspace();
  return ws.get();
}

// zlib's verdict on a raw DEFLATE payload: 1 when it is one stream that ends
// with the payload's last byte and restores exactly want[0 .. n), 0 when not,
// -1 when zlib could not start. out has room for n + 1 bytes, so that a
// stream of more than n bytes shows.
inline int zlib_restores(std::span<const std::uint8_t> payload, const std::uint8_t* want, std::uint64_t n,
                         std::uint8_t* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = out;
  z.avail_out = static_cast<uInt>(n + 1);
  const int rc = inflate(&z, Z_FINISH);
  const bool good = rc == Z_STREAM_END && z.total_in == payload.size() && z.total_out == n && same(out, want, n);
  inflateEnd(&z);
  return good ? 1 : 0;
}

// Arbitrary bytes through the dynamic-Huffman encoder after a level byte
// (level 1 + b mod 12). Inputs of at most DYN_EVERY_LEVEL bytes go through
// all twelve levels instead, as they cost little. The payload fits
// deflate_bound, and both our decoder and zlib's restore the input from it,
// zlib with no byte left over.
inline constexpr std::size_t DYN_EVERY_LEVEL = 256;

template <class Buf>
const char* deflate_dyn_roundtrip(std::span<const std::uint8_t> input) {
  if (input.empty()) return nullptr;
  deflate_workspace* ws = dyn_workspace();
  if (!ws) return nullptr;
  const std::int32_t picked = 1 + input[0] % 12;
  input = input.subspan(1);
  const std::uint64_t n = input.size(), cap = deflate_bound(n);
  Buf src(n), comp(cap), out(n), zout(n + 1);
  if (!src.data() || !comp.data() || !out.data() || !zout.data()) return nullptr;
  fill(src, input);
  const bool every = n <= DYN_EVERY_LEVEL;
  for (std::int32_t level = every ? 1 : picked; level <= (every ? 12 : picked); ++level) {
    const std::uint64_t len = deflate_dyn_enc({src.data(), n}, comp.data(), level, *ws);
    if (len > cap) return "the dynamic encoder passed deflate_bound";
    if (len == 0) return "the dynamic encoder failed";

    Buf payload(len);
    if (!payload.data()) return nullptr;
    fill(payload, {comp.data(), len});
    const std::span<const std::uint8_t> p(payload.data(), len);
    if (!deflate_stream(p, {out.data(), n})) return "the decoder refuses the dynamic encoder's payload";
    if (!same(out.data(), src.data(), n)) return "the dynamic round trip changed the bytes";
    if (zlib_restores(p, src.data(), n, zout.data()) == 0)
      return "zlib does not restore the dynamic encoder's payload to the end";
  }
  return nullptr;
}
#endif

}  // namespace detail

// Runs t's check on one input. Buf is the exact-size buffer type codecs are
// handed (constructible from a size, with data() and size()).
template <class Buf = heap_bytes>
const char* run_check(const target& t, std::span<const std::uint8_t> input) {
  switch (t.kind) {
    case check::decode: return detail::decode<Buf>(*t.c, input);
    case check::roundtrip: return detail::roundtrip<Buf>(*t.c, input);
#if defined(MORVEK_FUZZ_DEFLATE_DYN)
    case check::deflate_dyn_roundtrip: return detail::deflate_dyn_roundtrip<Buf>(input);
#endif
    default: break;
  }
  Buf copy(input.size());
  if (!copy.data()) return nullptr;
  detail::fill(copy, input);
  const std::span<const std::uint8_t> whole(copy.data(), input.size());
  return t.kind == check::archive ? detail::archive_image(whole) : detail::archive_roundtrip(whole);
}

}  // namespace morvek::fuzz
