/*
 * Exercises FileLogger against a real file: writing needs a successful open, closing ends it,
 * reopening appends, and a file held by one logger cannot be opened by a separate one. The fixture
 * gives each test its own temporary directory, and contents() reads the file back through an
 * independent stream. Failed opens report on stdout, so the tests that provoke them capture it
 * around the call.
 */
#include "corekit/filelog/file_logger.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class FileLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_text = (std::filesystem::temp_directory_path() / "file_logger_test_XXXXXX").string();
    char* pattern = pattern_text.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/log.txt";
  }
  void TearDown() override {
    // Runs before rmdir, which removes only an empty directory; the result is ignored because some
    // tests never create the file.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(FileLoggerTest, WriteWithoutOpenFails) {
  FileLogger logger;
  EXPECT_FALSE(logger.write("x %d", 1));
}

TEST_F(FileLoggerTest, MissingDirectoryIsReportedThenAGoodPathWorks) {
  FileLogger logger;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(logger.open(dir_ + "/missing/log.txt"));
  // rfind with position 0 can match only at the very start, so a result of 0 means the output
  // begins with this text.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("FileLoger:open()->get last error:", 0), 0u);
  ASSERT_TRUE(logger.open(path_));
  EXPECT_TRUE(logger.write("line %d\n", 1));
  logger.close();
  EXPECT_FALSE(logger.write("after close\n"));
  EXPECT_EQ(contents(), "line 1\n");
}

TEST_F(FileLoggerTest, AppendsAndCutsLongTexts) {
  FileLogger logger;
  ASSERT_TRUE(logger.open(path_));
  logger.write("a\n");
  logger.close();
  ASSERT_TRUE(logger.open(path_));
  std::string long_text(3000, 'z');
  // The write still succeeds although only 2047 of the 3000 characters are kept; with "a\n" from
  // the first opening the file ends up 2049 bytes long.
  EXPECT_TRUE(logger.write("%s", long_text.c_str()));
  logger.close();
  EXPECT_EQ(contents(), "a\n" + std::string(2047, 'z'));
}

TEST_F(FileLoggerTest, SecondLoggerCannotOpenAHeldFile) {
  FileLogger first;
  ASSERT_TRUE(first.open(path_));
  FileLogger second;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(second.open(path_));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("get last error"), std::string::npos);
  FileLogger copy = first;  // shares the open file
  EXPECT_TRUE(first.write("one\n"));
  EXPECT_TRUE(copy.write("two\n"));
  first.close();
  // Closing through one object closes the shared file for its copy too, so "three" never reaches
  // it.
  EXPECT_FALSE(copy.write("three\n"));
  EXPECT_EQ(contents(), "one\ntwo\n");
}

}  // namespace
