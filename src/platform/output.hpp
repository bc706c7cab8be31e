// What the commands write: the replacing write of a file, streams written in
// place, and spools for what must be written before bytes already made.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvek/stream.hpp"
#include "platform/native.hpp"

namespace morvek {

// Where a run of zeros that covers whole blocks of the file system may be
// skipped, left as a hole that reads back as zeros, instead of written.
enum class holes : std::uint8_t {
  never,
  files,             // a new regular file (the replacing write)
  files_and_stdout,  // and a named descriptor that is a regular file, not in append mode
};

struct output_options {
  // Flush the file before it replaces the old one, and its directory after.
  bool sync = false;
  holes sparse = holes::never;
  // A temporary file named from the start, as on a file system without
  // unnamed files (for tests of that case).
  bool named_temporary = false;
};

// The file at a path, open for writing.
//
// A regular file (or a new one) is written as a temporary file in its
// directory and renamed over the path only once complete, keeping the
// permission bits (0777) of an old file of the user's own; until then the
// old file is untouched, and a failure or a signal leaves no trace. The
// path's symbolic links are followed from the directories that hold them,
// except one that another user planted in a sticky world-writable directory
// (EACCES). A path that names one of this
// process's open descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
// written through that descriptor where it stands; any other target that is
// not a regular file (a device, a FIFO) is written in place.
class output_file : public byte_sink {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() override;  // discards what was not committed

  // False with errno set; nothing is created then.
  bool open(const char* path, const output_options& opts = {});
  // The path is this process's standard output.
  bool is_stdout() const { return to_stdout_; }
  // The writes go to a terminal (standard output or a named one).
  bool is_terminal() const;
  // Written as a new file: positioned writes work.
  bool seekable() const { return kind_ == kind::replace; }
  // The file already at the path, which a commit replaces or the writes go
  // into (unknown when there is none yet).
  const file_identity& target() const { return target_; }
  // The directory of the temporary file ("" when not seekable).
  const std::string& directory() const { return dir_; }

  bool write(std::span<const piece> pieces) override;
  // Seekable only: later appends go to pos, and bytes at [pos, pos + n) can
  // be written by write_at.
  bool seek(std::uint64_t pos) override;
  bool write_at(std::uint64_t pos, piece bytes) override;
  // Takes the rest of a spool's bytes (see spool_file).
  bool append_from(native_file from, std::uint64_t len, std::uint64_t from_pos = 0);
  // A new file, where the system writes at a position without moving the
  // file's offset: from any thread, while appends go on.
  bool put_at(std::uint64_t pos, piece bytes) override;
  bool can_put_at() const override;

  // Makes the written bytes the file at the path; false with errno set.
  bool commit();
  // A new regular file gets from's permission bits (0777 only) and access
  // and modification times when it is committed, as a restored or archived
  // file should; a file written in place keeps its own.
  void carry_from(const file_stamp& from);
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // Some run of zeros was left as a hole.
  bool left_holes() const { return holes_left_; }

 private:
  enum class kind { none, replace, in_place, descriptor };
  bool fail();
  bool close_dir();  // false, errno kept
  bool finish_replace();
  void discard();
  bool write_sparse(std::span<const piece> pieces);
  bool put_at(const std::uint8_t* p, std::uint64_t n, std::uint64_t pos);  // false with errno set
  bool end_sparse();

  kind kind_ = kind::none;
  native_file fd_ = NO_FILE;
  native_file dir_fd_ = NO_FILE;  // the target's directory (POSIX)
  std::atomic<int> error_ = 0;    // also set by put_at, from any thread
  bool to_stdout_ = false;
  bool sync_ = false;
  bool carrying_ = false;
  file_stamp carry_;
  file_identity target_;
  // While holes may be left (hole_block_ != 0): the block they cover whole,
  // the offset below which the file's own bytes stand and no hole may be
  // made, and where the next byte goes.
  std::uint64_t hole_block_ = 0, hole_floor_ = 0, pos_ = 0;
  bool block_clean_ = true;  // every byte of pos_'s block before it was stepped over
  std::atomic<bool> holes_left_ = false;
  std::string dir_, name_;
};

// The path names this process's standard output, as output_file::open
// would take it.
bool names_stdout(const char* path);

// A file for bytes written now and read back later, open for reading and
// writing, that nothing can leave behind: unnamed from the start where the
// file system allows it, else named only for the moment it takes to remove
// the name (Windows: removed by the system when its handle closes). In
// directory dir, or for "" in the system's temporary folder ($TMPDIR, else
// /tmp; on Windows GetTempPath). NO_FILE with errno set.
native_file open_scratch(const std::string& dir);

// Bytes written now and read back later, in an unnamed temporary file that
// nothing can leave behind.
class file_mapping;

class spool_file : public byte_sink {
 public:
  spool_file() = default;
  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;
  ~spool_file() override;
  // In directory dir ("" for the system's temporary directory). False with
  // errno set.
  bool open(const std::string& dir);
  bool write(std::span<const piece> pieces) override;
  // Appends everything written here to out.
  bool copy_to(output_file& out);
  // Maps everything written here, read-only; false when it cannot be.
  bool map_into(file_mapping& m) const;
  std::uint64_t size() const { return len_; }
  // The open file, now the caller's to close.
  native_file release() {
    const native_file f = fd_;
    fd_ = NO_FILE;
    return f;
  }
  int error() const { return error_; }

 private:
  native_file fd_ = NO_FILE;
  int error_ = 0;
  std::uint64_t len_ = 0;
};

// Bytes put aside at any position by many threads, in an unnamed temporary
// file that nothing can leave behind; handed on to an output_file, they are
// copied by the kernel where it can.
class scratch_file : public byte_scratch {
 public:
  // In directory dir ("" for the system's temporary directory), made at
  // open.
  explicit scratch_file(std::string dir) : dir_(std::move(dir)) {}
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  ~scratch_file() override;
  bool open(std::uint32_t lanes) override;
  bool put(std::uint32_t lane, std::uint64_t pos, piece bytes) override;
  bool hand_on(std::uint32_t lane, std::uint64_t pos, std::uint64_t len, byte_sink& out) override;
  void forget(std::uint32_t lane, std::uint64_t pos, std::uint64_t len) override;
  std::uint8_t* map(std::uint32_t lane, std::uint64_t len) override;
  void unmap(std::uint32_t lane) override;
  // The errno of the first failure, 0 for none.
  int error() const { return error_.load(); }

 private:
  struct mapped {
    std::uint8_t* at = nullptr;
    std::uint64_t len = 0;
  };
  bool fail();
  std::string dir_;
  std::vector<native_file> lanes_;  // a file each: writes to one file wait for one another
  std::vector<mapped> maps_;        // a lane's mapping, one at a time
  std::atomic<int> error_ = 0;
};

// Writes the pieces to path with output_file: 0 on success, -1 with errno
// set.
int write_all(const char* path, std::span<const piece> pieces, const output_options& opts = {});
int write_all(const char* path, const std::uint8_t* data, std::uint64_t len);

}  // namespace morvek
