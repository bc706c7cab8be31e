// Every codec id this family of builds knows, and what this build does with
// it. This table is the one place that knows every codec: the worker, the
// builder's capacities, the extractor's expansion bounds, the parser, the
// option parser and the tests all read it. A new codec or level is one row
// here plus its unit in src/codecs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvek {

struct deflate_workspace;
struct piece_tracker;

struct codec_row {
  std::int32_t id;
  const char* name;    // display name in every report
  const char* option;  // the --codec spelling
  const char* alias;   // a second --codec spelling, or null
  bool in_morvek01;    // may stand in a MORVEK01 slice table
  // The rest is null or 0 where this build has no such codec.
  // Payload capacity for n raw bytes: no encoder writes more.
  std::uint64_t (*bound)(std::uint64_t n);
  // Most raw bytes one payload byte can decode to; 0 for the store codec,
  // whose payload is the raw slice itself.
  std::uint64_t max_expansion;
  // Payload length written to dst; 0 for a non-empty src means failure.
  std::uint64_t (*encode)(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                          const piece_tracker* track);
  // True only when exactly out.size() bytes came out.
  bool (*decode)(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const piece_tracker* track);
  // The opt-in encoder of a codec that has one (DEFLATE's dynamic-Huffman
  // blocks), or null. It writes the same payload format, so the decoder and
  // every reader stay as they are; its tables belong to the worker.
  std::uint64_t (*dynamic_encode)(std::span<const std::uint8_t> src, std::uint8_t* dst, std::int32_t level,
                                  deflate_workspace& ws, const piece_tracker* track) noexcept = nullptr;
  // The decoder's copies may reach anywhere back in its output, so that it
  // never gives any of it up before the end (Snappy).
  bool far_copies = false;
  // When the pool takes a whole slice's CRCs as its encoder goes, over bytes
  // still cached, rather than reading the slice again after it: never,
  // always (DEFLATE's marks cost it nothing), or while other workers encode
  // beside this one (LZ4's and Snappy's marked loops cost them 4-5% alone,
  // and the read after costs each of two or more workers a fifth of their
  // time).
  enum class trail : std::uint8_t { never, always, shared };
  trail encode_trail = trail::never;
  // Marks cost the decoder no speed (DEFLATE's, LZ4's, Snappy's), so a
  // restored slice's CRC is taken as it goes.
  bool cheap_decode_marks = false;

  bool in_build() const { return encode != nullptr; }
};

std::span<const codec_row> codec_table();

// The row of an id, or null for an id no build knows.
const codec_row* find_codec(std::int32_t id);

// The row whose --codec spelling (or alias) is name, or null.
const codec_row* find_codec_option(std::string_view name);

// Static display name of a codec id; never null, "unknown" for ids no build
// knows.
const char* codec_name(std::int32_t id);

}  // namespace morvek
