// Buffers whose last byte is followed by an unreadable page, and codec calls
// made through them: a one-byte overread of the input or overwrite past the
// output faults at the byte that does it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "support/data.hpp"

namespace morvek::test {

// n bytes placed so that the byte after the last one is on a PROT_NONE page:
// a one-byte overread faults.
class guarded_buffer {
 public:
  explicit guarded_buffer(std::size_t n) : n_(n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (n + page - 1) / page;
    map_len_ = (data_pages + 1) * page;
    void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<std::uint8_t*>(m);
    mprotect(base_ + data_pages * page, page, PROT_NONE);
    data_ = base_ + data_pages * page - n;
  }
  guarded_buffer(const bytes& content) : guarded_buffer(content.size()) {
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
  }
  ~guarded_buffer() { munmap(base_, map_len_); }
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_, map_len_;
  std::uint8_t* base_;
  std::uint8_t* data_;
};

// What an encoder with the codec contract (codecs.hpp) writes for src from a
// guarded copy into exactly cap guarded bytes, the bound it promises: writing
// past the bound faults, reporting more than it is fails.
template <class Encode>
bytes guarded_encode(Encode encode, const bytes& src, std::uint64_t cap) {
  guarded_buffer in(src);
  guarded_buffer out(static_cast<std::size_t>(cap));
  const std::uint64_t n = encode(std::span<const std::uint8_t>(in.data(), src.size()), out.data());
  EXPECT_LE(n, cap);
  return bytes(out.data(), out.data() + std::min(n, cap));
}

struct decoding {
  bool ok;
  bytes out;  // all raw_len bytes of the output, as the decoder left them
};

// A decoder with the codec contract run on a guarded copy of payload into
// exactly raw_len guarded bytes, filled with fill beforehand so that what it
// wrote on failure shows.
template <class Decode>
decoding guarded_decode(Decode decode, const bytes& payload, std::size_t raw_len, std::uint8_t fill = 0xEE) {
  guarded_buffer in(payload);
  guarded_buffer out(raw_len);
  if (raw_len != 0) std::memset(out.data(), fill, raw_len);
  const bool ok =
      decode(std::span<const std::uint8_t>(in.data(), payload.size()), std::span<std::uint8_t>(out.data(), raw_len));
  return {ok, bytes(out.data(), out.data() + raw_len)};
}

// The verdict; *out, when given, receives the output as the decoder left it.
template <class Decode>
bool decodes(Decode decode, const bytes& payload, std::size_t raw_len, bytes* out = nullptr, std::uint8_t fill = 0xEE) {
  decoding d = guarded_decode(decode, payload, raw_len, fill);
  if (out != nullptr) *out = std::move(d.out);
  return d.ok;
}

// The bytes when the decoder succeeds, nothing when it fails.
template <class Decode>
std::optional<bytes> decoded(Decode decode, const bytes& payload, std::size_t raw_len) {
  decoding d = guarded_decode(decode, payload, raw_len);
  if (!d.ok) return std::nullopt;
  return std::move(d.out);
}

}  // namespace morvek::test
