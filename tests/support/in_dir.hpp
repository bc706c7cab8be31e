// A test fixture for runs of the built binary: each test runs inside a fresh
// directory that becomes the working directory, so that the paths in the
// messages are the short relative names the test passed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run.hpp"

namespace morvek::test {

template <class Base>
class in_dir : public Base {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }

  static run_result run(const std::vector<std::string>& a) { return run_morvek(a); }

 private:
  temp_dir dir_;
  std::string old_cwd_;
};

}  // namespace morvek::test
