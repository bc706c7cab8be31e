// The two ends every byte of a build or a restore passes through: a source
// (a mapped file, a buffer, a stream) and a sink (a file, a spool, memory).
// The container moves bytes between them; the platform's files implement
// them.
#pragma once

#include <cstdint>
#include <span>

namespace morvek {

using piece = std::span<const std::uint8_t>;

// Where the bytes of a build or a restore come from, front to back.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // All bytes, held in place (a mapped file, a buffer); null for a stream.
  virtual const std::uint8_t* data() const = 0;
  // The length of an addressable source.
  virtual std::uint64_t size() const = 0;
  // Addressable sources: [from, to) is not needed for now (a mapping may
  // drop its pages; a later access reads them again). May be called from
  // several threads at once.
  virtual void release(std::uint64_t from, std::uint64_t to) {
    (void)from;
    (void)to;
  }
  // Streams: up to n next bytes into dst, fewer only at the end of the
  // stream; -1 on a read error, whose errno the source keeps.
  virtual std::int64_t read(std::uint8_t* dst, std::uint64_t n) = 0;
  // Addressable sources: [from, to) is known to be zeros without reading it
  // (a hole the file system reports). False where that cannot be told.
  virtual bool known_zeros(std::uint64_t from, std::uint64_t to) {
    (void)from;
    (void)to;
    return false;
  }
};

// Where the bytes of a build or a restore go, in order, or (a new file,
// memory) in any order.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // Appends the pieces in order; false when the write failed (the sink keeps
  // the error and ignores what follows).
  virtual bool write(std::span<const piece> pieces) = 0;
  // Sinks written in any order: later appends go to pos, and the bytes
  // before it may be written by write_at. False, and nothing changed, for a
  // sink written in order only.
  virtual bool seek(std::uint64_t pos) {
    (void)pos;
    return false;
  }
  // After a seek: bytes at pos, before the point appends have reached.
  virtual bool write_at(std::uint64_t pos, piece bytes) {
    (void)pos;
    (void)bytes;
    return false;
  }
  // Memory sinks: where the n bytes that follow the first pos bytes will
  // stand, so that a decoder can write them in place (write is then handed
  // that very span and copies nothing). Null for other sinks.
  virtual std::uint8_t* place(std::uint64_t pos, std::uint64_t n) {
    (void)pos;
    (void)n;
    return nullptr;
  }
  // Sinks written in any order that can take writes from many threads at
  // once: bytes at pos, a range no other call covers, wherever appends
  // stand. False, and nothing written, for a sink that cannot (the caller
  // then hands the bytes on in order); false with the error kept when the
  // write failed (failed() then says so).
  virtual bool put_at(std::uint64_t pos, piece bytes) {
    (void)pos;
    (void)bytes;
    return false;
  }
  virtual bool can_put_at() const { return false; }
};

// Bytes held back while what goes before them is made, then handed on
// whole: how a sink written in order only gets an archive whose head is
// known last.
class byte_spool : public byte_sink {
 public:
  // Readies the spool before its first write; false when it cannot be had
  // (the spool keeps why).
  virtual bool open() = 0;
  // Appends every byte written here to out.
  virtual bool hand_on(byte_sink& out) = 0;
};

// Room for bytes read once from a stream that must then be read again in
// place (a stream's slice table, too large to hold in memory): written in
// order, then held as an addressable source of exactly the bytes written.
class byte_store : public byte_sink {
 public:
  // Readies the store before its first write; false when it cannot be had.
  virtual bool open() = 0;
  // After the last write: the bytes written, in place for as long as the
  // store lives; null when they cannot be held so.
  virtual byte_source* hold() = 0;
};

// Bytes put aside at positions of the caller's choosing, by many threads at
// once, and handed on later in any order: where the payload of a slice
// worked in pieces waits for the slices before it to be written, and a
// restored slice waits for its check.
//
// A scratch has lanes, each its own store of positions: one thread at a
// time works in a lane, so that writers never wait for one another.
class byte_scratch {
 public:
  virtual ~byte_scratch() = default;
  // Readies lanes [0, lanes) before their first put; false when they
  // cannot be had (the scratch keeps why).
  virtual bool open(std::uint32_t lanes) = 0;
  // Safe from many threads at once, each in a lane of its own.
  virtual bool put(std::uint32_t lane, std::uint64_t pos, piece bytes) = 0;
  // Appends [pos, pos + len) of lane to out.
  virtual bool hand_on(std::uint32_t lane, std::uint64_t pos, std::uint64_t len, byte_sink& out) = 0;
  // [pos, pos + len) of lane is not needed again: its storage may go.
  virtual void forget(std::uint32_t lane, std::uint64_t pos, std::uint64_t len) = 0;
  // The first len bytes of lane as memory, written through to the lane:
  // memory whose pages may be given back (discard_bytes) at any time and
  // still read back what was written, as a decoder whose copies reach
  // anywhere behind it needs. Null where the scratch cannot; the mapping
  // lasts until unmap or the next map of the lane.
  virtual std::uint8_t* map(std::uint32_t lane, std::uint64_t len) {
    (void)lane;
    (void)len;
    return nullptr;
  }
  virtual void unmap(std::uint32_t lane) { (void)lane; }
};

}  // namespace morvek
