// Test fixture of the platform's named objects (local sockets, named
// events): each test gets a fresh folder in the test run's temporary folder
// (TMPDIR, else /tmp) and the runtime folder
// points at "<folder>/rt" (not made yet: the code under test makes it).
// The folder goes again after the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

namespace plat_test {

class RuntimeDirTest : public testing::Test {
 protected:
  // `prefix` names the temporary folder ("$TMPDIR/<prefix>-XXXXXX").
  explicit RuntimeDirTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("REPLAYER_RUNTIME_DIR", (dir_ + "/rt").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace plat_test
