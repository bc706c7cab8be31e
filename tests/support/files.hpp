// Files for the tests: a directory of their own, whole files read and
// written, and what a directory holds.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/data.hpp"

namespace morvek::test {

// A fresh, empty directory for one test; removed by the destructor.
class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/morvek-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bytes read_file(const std::string& path) {
  std::string s = slurp(path);
  return bytes(s.begin(), s.end());
}

inline void write_file(const std::string& path, const bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The names in a directory, without "." and "..".
inline std::set<std::string> listing(const std::string& dir = ".") {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Whether anything has the name, a link to nothing included: a run that
// must leave nothing behind may not leave a dangling link either.
inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A file's size; UINT64_MAX when there is none to tell.
inline std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
}

}  // namespace morvek::test
