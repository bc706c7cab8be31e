// The DEFLATE decoder's two forms, public so that tests and fuzz targets can
// hold them side by side.
//
// The bit-serial form (read_bits, huff_decode, build_huff_table,
// inflate_block, deflate_stream_serial) is the reference: it fetches one byte
// only when a bit of it is needed and walks each Huffman code one bit at a
// time, so every acceptance rule is visible in a few lines. deflate_stream
// (declared in codecs.hpp) is the table-driven form the engine runs; it
// accepts, refuses and produces exactly what the serial form does, for every
// input.
#pragma once

#include <cstdint>
#include <span>

#include "codecs.hpp"

namespace morvek {

// Same contract as deflate_stream: true only if the final block ends with
// exactly out.size() bytes produced. Never reads at or past in.size() and
// never writes at or past out.size().
bool deflate_stream_serial(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

namespace deflate {

// Reading state of one payload. Between reads fewer than 8 bits are buffered:
// bytes are fetched one at a time, only when a bit of them is needed.
struct bit_reader {
  const std::uint8_t* in;
  std::uint64_t in_len;
  std::uint64_t in_pos;  // next byte to fetch
  std::uint32_t bitbuf;  // fetched bits not yet consumed; the next one is bit 0
  std::int32_t bitcnt;   // valid bits in bitbuf
};

// Canonical Huffman code: count[L] symbols have an L-bit code (count[0] have
// none); symbol lists the coded symbols by code length, then by value.
struct huff_table {
  std::uint16_t count[16];
  std::uint16_t symbol[288];
};

// The next n bits (1 to 13), least significant first; -1 when the payload
// ends first.
std::int32_t read_bits(bit_reader& br, int n);

// Builds t from the code lengths of symbols 0 .. n - 1 (each 0 to 15; n at
// most 288). False when no symbol has a code, when the code is
// over-subscribed, or when it is incomplete with more than one code.
bool build_huff_table(huff_table& t, const std::uint8_t* lengths, int n);

// The next symbol, its code read most significant bit first; -1 when the
// payload ends inside the code or no code of up to 15 bits matches.
std::int32_t huff_decode(bit_reader& br, const huff_table& t);

// Decodes one block whose BFINAL bit has been read: 0 with out_pos advanced
// past its bytes, or -1 with out_pos unchanged (out may be partly written at
// and after out_pos). REQUIRES: out_pos <= out_cap.
int inflate_block(bit_reader& br, std::uint8_t* out, std::uint64_t out_cap, std::uint64_t& out_pos);

}  // namespace deflate
}  // namespace morvek
