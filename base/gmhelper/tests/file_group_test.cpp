/*
 * Checks a set of numbered files that rotates by size: a write goes to the file with the highest
 * number or, when it doesn't fit, to a new one, and the oldest is deleted once there are too many.
 * The tests prepare files in a temporary directory, open a FileGroup on it, write, and compare
 * both the group's own list and the real directory. Most use the small limits of kSmall, so a few
 * bytes cause a rotation; the default limits have a test of their own.
 */
#include "base/gmhelper/file_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/gmhelper/tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Three files of at most 10 bytes: small enough to show every rotation.
constexpr FileGroupConfig kSmall{"T", ".log", 3, 10};

// Gives each test its own directory, as googletest makes a new fixture object per test.
class FileGroupTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  // ftruncate sets the size without writing the bytes, so even files of a megabyte are cheap to
  // make. A failed ASSERT leaves just this helper; the test itself goes on.
  void make_file(const std::string& name, uint64_t size) {
    int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    ::close(fd);
  }

  uint64_t size_of(const std::string& name) const { return fs::file_size(path(name)); }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sorted as text, where T_10 would come before T_2. Exact comparisons therefore need numbers of
  // the same length.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  gm_test::TempDir dir_;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(FileGroupTest, FirstWriteInNewDirectoryCreatesFileOne) {
  FileGroup group;
  std::string nested = dir_ / "XMemMonitor/deeper";
  group.open(nested.c_str());
  EXPECT_TRUE(group.isOpen());
  // Opening makes no file; the first write does. The text is read back while the group is still
  // open, so a write must reach the file without waiting for close.
  EXPECT_TRUE(group.names().empty());
  ASSERT_TRUE(group.write("report\n", 7));
  EXPECT_EQ(group.names(), Names{"XMemMonitor_1.txt"});
  std::ifstream in(nested + "/XMemMonitor_1.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "report");
}

TEST_F(FileGroupTest, NumbersSortNumericallyAndForeignNamesAreLeftAlone) {
  // Made out of order and each full at 10 bytes, so the next write has to rotate. Sorted as text,
  // T_10 would come first and T_3 would no longer be the oldest.
  for (const char* name : {"T_3.log", "T_10.log", "T_7.log"}) make_file(name, 10);
  // Not members: no number, leading zero, other extension, other prefix, extra text.
  Names foreign = {"T_.log", "T_007.log", "T_5.txt", "U_4.log", "T_x_2.log"};
  for (const std::string& name : foreign) make_file(name, 1);

  FileGroup group(kSmall);
  group.open(dir_.path().c_str());
  EXPECT_EQ(group.names(), (Names{"T_3.log", "T_7.log", "T_10.log"}));

  ASSERT_TRUE(group.write("x", 1));  // T_10 is full: T_11 starts, T_3 goes
  EXPECT_EQ(group.names(), (Names{"T_7.log", "T_10.log", "T_11.log"}));
  EXPECT_FALSE(fs::exists(path("T_3.log")));
  for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(path(name))) << name;
}

TEST_F(FileGroupTest, WriteThatDoesNotFitStartsNextFileNeverGrowingPastLimit) {
  FileGroup group(kSmall);
  group.open(dir_.path().c_str());
  ASSERT_TRUE(group.write("aaaaaa", 6));
  ASSERT_TRUE(group.write("bbbbbb", 6));  // 12 > 10: into T_2
  ASSERT_TRUE(group.write("cccc", 4));    // fills T_2 exactly
  ASSERT_TRUE(group.write("d", 1));
  EXPECT_EQ(read("T_1.log"), "aaaaaa");
  EXPECT_EQ(read("T_2.log"), "bbbbbbcccc");
  EXPECT_EQ(read("T_3.log"), "d");
  // T_3 holds 1 byte and 1 + 10 is over the limit, so even a write that fills a whole file starts
  // a new one.
  ASSERT_TRUE(group.write("eeeeeeeeee", 10));  // T_4; T_1 deleted, three remain
  EXPECT_EQ(group.names(), (Names{"T_2.log", "T_3.log", "T_4.log"}));
  EXPECT_EQ(listing(), (Names{"T_2.log", "T_3.log", "T_4.log"}));
}

// Another process's bytes count: the newest file is reopened and appended
// to only when the write still fits.
TEST_F(FileGroupTest, ReopensNewestSharedWithOtherWriters) {
  make_file("T_4.log", 0);
  FileGroup group(kSmall);
  group.open(dir_.path().c_str());
  {
    std::ofstream other(path("T_4.log"), std::ios::app);
    other << "other";
  }
  // 5 bytes from the other writer and 4 from here make 9, which still fits into T_4.
  ASSERT_TRUE(group.write("mine", 4));
  EXPECT_EQ(read("T_4.log"), "othermine");
  {
    std::ofstream other(path("T_4.log"), std::ios::app);
    // This byte fills T_4 to 10, so the six bytes that follow belong in T_5.
    other << "!";
  }
  // 9 bytes written by both, but this set counted only its own 4: the
  // rescan before rotation sees the real size.
  ASSERT_TRUE(group.write("zzzzzz", 6));
  ASSERT_TRUE(group.write("y", 1));
  EXPECT_LE(size_of("T_4.log"), 10u);
  EXPECT_EQ(read("T_5.log").substr(0, 6), "zzzzzz");
}

TEST_F(FileGroupTest, MemoryMonitorRotatesAtItsLimits) {
  // Ten files of 1048576 bytes each: both default limits are reached, and the next write must
  // rotate.
  for (int n = 1; n <= 10; ++n) make_file("XMemMonitor_" + std::to_string(n) + ".txt", 1048576);
  FileGroup group;
  group.open(dir_.path().c_str());
  std::vector<char> too_big(1048577, 'x');
  // One byte more than a file can hold, so no rotation would help. The refusal must come before
  // any old file is deleted, hence the count of ten below.
  EXPECT_FALSE(group.write(too_big.data(), too_big.size()));  // refused, nothing written
  EXPECT_EQ(listing().size(), 10u);
  EXPECT_EQ(size_of("XMemMonitor_10.txt"), 1048576u);

  ASSERT_TRUE(group.write(too_big.data(), 1048576));  // the eleventh file
  EXPECT_FALSE(fs::exists(path("XMemMonitor_1.txt")));
  EXPECT_EQ(size_of("XMemMonitor_11.txt"), 1048576u);
  EXPECT_EQ(listing().size(), 10u);
  EXPECT_EQ(group.names().front(), "XMemMonitor_2.txt");
}

TEST_F(FileGroupTest, ClosedSetRefusesWritesUntilOpenedAgain) {
  FileGroup group(kSmall);
  EXPECT_FALSE(group.write("a", 1));
  group.open(dir_.path().c_str());
  ASSERT_TRUE(group.write("a", 1));
  group.close();
  EXPECT_FALSE(group.isOpen());
  EXPECT_FALSE(group.write("b", 1));
  group.open(dir_.path().c_str());
  ASSERT_TRUE(group.write("b", 1));
  // Opening again continues the newest file while there is room, instead of starting T_2.
  EXPECT_EQ(read("T_1.log"), "ab");
}

TEST_F(FileGroupTest, UnwritableDirectoryFailsQuietlyAndStaysOpen) {
  std::string blocked = dir_ / "file";
  make_file("file", 0);
  FileGroup group(kSmall);
  // Opening reports no error for a directory that can't be used; the failure shows in the writes.
  // The group stays open after them, and the second write checks that a repeated failure is
  // handled the same way.
  group.open(blocked.c_str());  // a file stands where the directory should be
  EXPECT_TRUE(group.isOpen());
  EXPECT_FALSE(group.write("a", 1));
  EXPECT_FALSE(group.write("a", 1));
  EXPECT_TRUE(group.isOpen());
}
