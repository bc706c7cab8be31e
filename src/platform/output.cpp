// The parts of output files that are the same on every system.
#include <cerrno>

#include "platform/output.hpp"

namespace morvek {

bool output_file::fail() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

bool spool_file::copy_to(output_file& out) { return out.append_from(fd_, len_); }

int write_all(const char* path, std::span<const piece> pieces, const output_options& opts) {
  output_file out;
  if (!out.open(path, opts)) return -1;
  if (!out.write(pieces)) {
    errno = out.error();
    return -1;
  }
  return out.commit() ? 0 : -1;
}

int write_all(const char* path, const std::uint8_t* data, std::uint64_t len) {
  const piece p{data, static_cast<std::size_t>(len)};
  return write_all(path, {&p, 1});
}

}  // namespace morvek
