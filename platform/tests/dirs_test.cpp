/*
 * Checks which directories the runtime, data and writable lookups return, by pointing environment
 * variables into a scratch tree under the system's temporary directory. The fixture clears that
 * tree before a test, then removes both it and the variables, so settings don't leak into the next
 * test.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/small_fs.h"

namespace fs = std::filesystem;

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. The root itself is not
    // created here, so a test makes what it needs or relies on the lookup to do so.
    root_ = fs::temp_directory_path() / ("dirs_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override {
    unsetenv("REPLAYER_RUNTIME_DIR");
    unsetenv("REPLAYER_DATA_DIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(DirsTest, RuntimeDirIsCreatedPrivate) {
  std::string wanted = (root_ / "run" / "deep").string();
  // The trailing slash must be gone from the result, and both missing levels must be created.
  setenv("REPLAYER_RUNTIME_DIR", (wanted + "/").c_str(), 1);
  plat::Error error;
  EXPECT_EQ(plat::runtime_dir(error), wanted);
  EXPECT_FALSE(error) << error.message;
  struct stat info{};
  ASSERT_EQ(stat(wanted.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DirsTest, RuntimeDirOpenToOthersIsRefused) {
  fs::create_directories(root_ / "open");
  // A separate chmod, because the umask would strip bits from the mode given at creation.
  chmod((root_ / "open").c_str(), 0777);
  setenv("REPLAYER_RUNTIME_DIR", (root_ / "open").c_str(), 1);
  plat::Error error;
  EXPECT_EQ(plat::runtime_dir(error), "");
  EXPECT_EQ(error.code, EPERM);
}

TEST_F(DirsTest, DataDirFromEnvironment) {
  setenv("REPLAYER_DATA_DIR", (root_ / "data").c_str(), 1);
  plat::Error error;
  EXPECT_EQ(plat::data_dir(error), (root_ / "data").string());
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
}

// Crash reports and logs of a player installed where its user may not
// write go to the data directory.
TEST_F(DirsTest, WritableDirFallsBackToTheDataDirectory) {
  base_test::SmallFs read_only("64k", base_test::SmallFs::Access::kReadOnly);
  const std::string data = (root_ / "data").string();
  setenv("REPLAYER_DATA_DIR", data.c_str(), 1);
  fs::create_directories(root_ / "prog");
  EXPECT_EQ(plat::writable_dir((root_ / "prog").string(), "/LOG"), (root_ / "prog").string() + "/LOG");
  EXPECT_EQ(plat::writable_dir((root_ / "missing").string(), "/LOG"), data + "/LOG");
  if (read_only.usable()) {
    EXPECT_EQ(plat::writable_dir(read_only.path(), ""), data);
  }
}
