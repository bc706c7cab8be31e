// What the commands read: whole files for the bench, and files or streams
// handed to the container a window at a time.
#pragma once

#include <cstdint>

#include "morvek/buffer.hpp"
#include "morvek/stream.hpp"
#include "platform/native.hpp"

namespace morvek {

// The file's bytes (one byte reserved for an empty file), or null with errno
// set. A large regular file is read by up to threads threads at once; a
// stream is read to its end.
byte_buf read_all(const char* path, std::uint64_t& out_len, std::int32_t threads = 1);

// A read-only mapping of a whole file. If another process shrinks the file
// while it is mapped, the process goes on: the lost pages read as zeros and
// cut() becomes true, for the command to report the file as unreadable.
class file_mapping {
 public:
  file_mapping() = default;
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;
  ~file_mapping();
  // False when the file cannot be mapped (the caller reads it instead).
  bool map(native_file file, std::uint64_t size);
  const std::uint8_t* data() const { return data_; }
  // Drops the whole pages inside [from, to) from memory; they are read
  // again if touched.
  void drop(std::uint64_t from, std::uint64_t to);
  bool cut() const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  int slot_ = -1;               // the mapping's place in the fault handler's table
  native_file view_ = NO_FILE;  // the system's mapping object, where it has one
};

// A command's input. A regular file is mapped (or, where it cannot be, or
// where its size reads as 0, read to its end and held); a pipe, FIFO, socket
// or device is a stream, read front to back.
class input_file : public byte_source {
 public:
  input_file() = default;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file() override;

  // False with errno set.
  bool open(const char* path, std::int32_t threads);
  bool is_stream() const { return data_ == nullptr; }
  // A stream read to its end and from then on held in place, addressable
  // as a file of its length: copied in bounded pieces to a scratch file
  // (open_scratch) and mapped from there, so that its pages are the page
  // cache's, dropped behind the window, not the process's own; only where
  // no scratch file can be had at all, held in memory. A failed write of
  // the copy (a full disk) is a failed read. False with errno set, nothing
  // left behind.
  bool hold_whole();
  // The errno of a failed read.
  int error() const { return error_; }
  // The mapped file shrank while it was read.
  bool truncated() const { return map_.cut(); }
  // A regular file's size, modification or change time is not what it was
  // when it was opened: what was read may be neither the old nor the new
  // contents.
  bool changed() const;
  // A regular file's status as it was opened (its mode and times go on to
  // what is made from it); null for a stream.
  const file_stamp* file_status() const { return file_fd_ != NO_FILE ? &before_ : nullptr; }
  // The file that was opened, stream or not.
  const file_identity& identity() const { return identity_; }

  const std::uint8_t* data() const override { return data_; }
  std::uint64_t size() const override { return len_; }
  void release(std::uint64_t from, std::uint64_t to) override { map_.drop(from, to); }
  bool known_zeros(std::uint64_t from, std::uint64_t to) override;
  std::int64_t read(std::uint8_t* dst, std::uint64_t n) override;

 private:
  native_file fd_ = NO_FILE;       // a stream's
  native_file file_fd_ = NO_FILE;  // a regular file's
  file_stamp before_;
  file_identity identity_;
  int error_ = 0;
  file_mapping map_;
  byte_buf copy_;
  native_file holes_fd_ = NO_FILE;  // the file that map_ shows, whose holes known_zeros looks up
  native_file scratch_ = NO_FILE;   // a held stream's copy
  std::uint8_t* held_ = nullptr;    // a stream held in memory: an anonymous mapping
  std::uint64_t held_cap_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
};

}  // namespace morvek
