// The file written beside its target: what a commit, an abandon and a
// failed creation leave of an existing target, on a real disk and on
// small file systems that are full or read-only.
#include "platform/replacement_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "avcore/testing/temp_dir.h"
#include "base/testing/small_fs.h"

namespace {

// Gives an empty string for a file that cannot be opened, without failing, so a comparison with
// text that is not empty also shows that the file is there.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts hidden files as well: the iterator leaves out only "." and "..". A folder that does not
// exist throws instead of giving 0.
size_t entries(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Takes one file through each of its three ends, every case in a folder of its own so that the
// count of entries at the end is not disturbed by the others.
TEST(ReplacementFile, OnlyACommitTouchesTheTarget) {
  enum class End { kCommit, kAbandon, kDestroy };
  struct Case {
    const char* shows;
    End end;
    const char* target_after;
  } cases[] = {
      {"a commit puts the new file in place", End::kCommit, "new"},
      {"an abandon leaves the old file", End::kAbandon, "old"},
      {"going away uncommitted leaves the old file", End::kDestroy, "old"},
  };
  for (const Case& c : cases) {
    avtest::TempDir dir;
    const std::string target = dir.file("out.mp4");
    dir.write("out.mp4", "old");
    {
      // Lives in an inner scope so that its destructor has run before the checks below. That is
      // the whole of the kDestroy case, and after a commit or an abandon it shows that the
      // destructor does not undo the result.
      plat::ReplacementFile file;
      plat::Error error;
      ASSERT_TRUE(file.create(target, error)) << error.message;
      // A rename can replace a file in one step only within one file system, so the new file has
      // to stand in the target's own folder.
      EXPECT_EQ(std::filesystem::path(file.path()).parent_path(), std::filesystem::path(dir.path())) << c.shows;
      EXPECT_EQ(read(target), "old") << c.shows << ": the target is not touched by the creation";
      // The stream is a temporary: it is flushed and closed at the end of this statement, so "new"
      // is in the file before the commit.
      std::ofstream(file.path(), std::ios::binary) << "new";
      if (c.end == End::kCommit) {
        ASSERT_TRUE(file.commit(error)) << error.message;
      }
      if (c.end == End::kAbandon) file.abandon();
    }
    EXPECT_EQ(read(target), c.target_after) << c.shows;
    // The one entry is the target itself, as either the old file or the new one that took its
    // name.
    EXPECT_EQ(entries(dir.path()), 1u) << c.shows << ": no hidden file is left";
  }
}

// A new file removed or moved away while it is written is lost (what is
// written goes nowhere); one another file took the name of is lost too.
TEST(ReplacementFile, ANewFileRemovedOrMovedAwayIsLost) {
  // kReplaced is the case that a mere check for the name would miss: a file exists at the path,
  // but it is not the one that was created.
  enum class Done { kNothing, kRemoved, kMovedAway, kReplaced };
  struct Case {
    const char* shows;
    Done done;
    bool lost;
  } cases[] = {
      {"left alone", Done::kNothing, false},
      {"removed", Done::kRemoved, true},
      {"moved away", Done::kMovedAway, true},
      {"another file under its name", Done::kReplaced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    avtest::TempDir dir;
    plat::ReplacementFile file;
    plat::Error error;
    EXPECT_FALSE(file.lost()) << "nothing created yet";
    ASSERT_TRUE(file.create(dir.file("out.mp4"), error)) << error.message;
    const std::string path = file.path();
    if (c.done == Done::kRemoved) std::filesystem::remove(path);
    if (c.done == Done::kMovedAway) std::filesystem::rename(path, dir.file("elsewhere"));
    if (c.done == Done::kReplaced) {
      // Moved rather than removed, so the original keeps its inode number. The file made next
      // under the old name then cannot be given the same number and pass for the original.
      std::filesystem::rename(path, dir.file("elsewhere"));
      std::ofstream(path) << "other";
    }
    EXPECT_EQ(file.lost(), c.lost);
    file.abandon();
    EXPECT_FALSE(file.lost()) << "an abandoned file is no longer watched";
  }
}

// Regression: replacing a 0600 file left a 0644 one.
TEST(ReplacementFile, TheFileInPlaceHasTheModeOfTheOneItReplaces) {
  // The mask can only be read by setting another one, so it is set to 0 and put back at once. It
  // belongs to the whole process: a file made by another thread between the two calls would go
  // unmasked. With a mask of 022 the first case expects 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char* shows;
    int existing;  // -1: no file there before
    mode_t expected;
  } cases[] = {
      {"a new target: the mode of a file created normally", -1, 0666u & ~mask},
      {"a private file stays private", 0600, 0600},
      {"a group-readable file stays so", 0640, 0640},
      {"an executable bit is kept too", 0755, 0755},
  };
  for (const Case& c : cases) {
    avtest::TempDir dir;
    const std::string target = dir.file("a.mp4");
    if (c.existing >= 0) {
      dir.write("a.mp4", "old");
      // Set with chmod because the mode given to a newly created file is cut by the umask, while
      // chmod applies it exactly.
      ASSERT_EQ(chmod(target.c_str(), mode_t(c.existing)), 0);
    }
    plat::ReplacementFile file;
    plat::Error error;
    ASSERT_TRUE(file.create(target, error)) << error.message;
    ASSERT_TRUE(file.commit(error)) << error.message;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Only the permission bits are compared; st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, c.expected) << c.shows;
  }
}

// Regression: a killed export left its hidden file beside the target for
// good. A file another writer still holds is not touched.
TEST(ReplacementFile, ANewFileRemovesTheStaleFilesOfKilledWriters) {
  avtest::TempDir dir;
  dir.write(".export-abc123.part", "left by a killed export");
  dir.write(".export-x.part", "not a name of ours");
  dir.write("other.part", "the user's");
  // Stays uncommitted while the second file is created, so that creation meets a new file still in
  // use beside the stale one.
  plat::ReplacementFile running;
  plat::Error error;
  ASSERT_TRUE(running.create(dir.file("running.mp4"), error)) << error.message;
  // This stream closes at once, so it is not what marks the file as held; the living `running`
  // object is.
  std::ofstream(running.path(), std::ios::binary) << "being written";
  plat::ReplacementFile next;
  ASSERT_TRUE(next.create(dir.file("next.mp4"), error)) << error.message;
  EXPECT_FALSE(std::filesystem::exists(dir.file(".export-abc123.part")));
  EXPECT_EQ(read(running.path()), "being written");
  EXPECT_TRUE(std::filesystem::exists(dir.file(".export-x.part")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("other.part")));
  // The commit shows that the first writer can still finish after the other's clean-up, not just
  // that its file was still there.
  ASSERT_TRUE(running.commit(error)) << error.message;
  EXPECT_EQ(read(dir.file("running.mp4")), "being written");
}

TEST(ReplacementFile, CreationFailsWhereNoFileCanBeMade) {
  base_test::SmallFs read_only("64k", base_test::SmallFs::Access::kReadOnly);
  avtest::TempDir dir;
  dir.write("plain", "x");
  dir.write("read-only.mp4", "kept");
  // Replacing a file by rename needs write permission on the folder only, so the target's 0444
  // would not stop it. The refusal expected below has to come from a look at the target itself.
  ASSERT_EQ(chmod(dir.file("read-only.mp4").c_str(), 0444), 0);
  struct Case {
    const char* shows;
    std::string target;
  } cases[] = {
      {"a missing folder", dir.file("missing/a.mp4")},
      {"a file where the folder should be", dir.file("plain/a.mp4")},
      {"no file name", dir.path() + "/"},
      {"a read-only file system", read_only.file("a.mp4")},
      {"a read-only file of one's own", dir.file("read-only.mp4")},
  };
  for (const Case& c : cases) {
    // rfind with position 0 tests for a prefix: only the target on the small file system is
    // skipped when that could not be mounted, and the other cases still run.
    if (!read_only.usable() && c.target.rfind(read_only.path(), 0) == 0) continue;
    plat::ReplacementFile file;
    plat::Error error;
    EXPECT_FALSE(file.create(c.target, error)) << c.shows;
    EXPECT_NE(error.code, 0) << c.shows;
    EXPECT_FALSE(error.message.empty()) << c.shows;
    EXPECT_EQ(file.path(), "") << c.shows;
  }
  // The refused creation left the content as it was.
  EXPECT_EQ(read(dir.file("read-only.mp4")), "kept");
  EXPECT_TRUE(plat::read_only_file(dir.file("read-only.mp4")));
  EXPECT_FALSE(plat::read_only_file(dir.file("plain"))) << "writable";
  EXPECT_FALSE(plat::read_only_file(dir.file("missing.mp4"))) << "not there: a new file";
}

TEST(ReplacementFile, FreeBytesSeeAFullFileSystem) {
  base_test::SmallFs fs("64k", base_test::SmallFs::Access::kWritable);
  if (!fs.usable()) GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_GT(plat::free_bytes(fs.path()), 0);
  // 256 KiB cannot fit into 64k, so the write stops part way and leaves no room. Its failure is
  // expected and not checked.
  std::ofstream(fs.file("fill"), std::ios::binary) << std::string(256 * 1024, 'x');
  EXPECT_EQ(plat::free_bytes(fs.path()), 0);
  // A missing path gives -1, which keeps it apart from 0, the answer for an empty file or a full
  // file system.
  EXPECT_EQ(plat::file_size(fs.file("missing")), -1);
  EXPECT_EQ(plat::free_bytes(fs.file("missing/deeper")), -1);
}

}  // namespace
