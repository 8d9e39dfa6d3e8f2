/*
 * Checks path splitting, separator clean-up, directory creation and the lookup of loaded modules.
 * The text functions run through tables of cases and touch no files; the others work in a
 * temporary directory or on the running process itself. Both slash and backslash count as
 * separators throughout.
 */
#include "base/gmhelper/gm_file_system_utility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/gmhelper/tests/test_support.h"
#include "platform/module.h"
#include "platform/process.h"

namespace fs = std::filesystem;

// The separator at the split belongs to neither part, so "/p" gives an empty directory, just as a
// bare name does. The outputs start as "old" to show that they are overwritten even with nothing
// to store, and a null path empties both.
TEST(GMFileSystemUtility, SplitPathAtLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"p.exe", "", "p.exe"},
      {"/opt/app/", "/opt/app", ""},
      {"/opt/app/p", "/opt/app", "p"},
      {"C:\\app\\p.exe", "C:\\app", "p.exe"},
      {"a\\b/c", "a\\b", "c"},
      {"a/b\\c", "a/b", "c"},
      {"/p", "", "p"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string dir = "old", name = "old";
    GMFileSystemUtility::splitPath(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  std::string dir = "old", name = "old";
  GMFileSystemUtility::splitPath(nullptr, dir, name);
  EXPECT_TRUE(dir.empty() && name.empty());
}

// The two functions differ on empty input: appendSeparator leaves it empty, while normalizeDir
// makes it "/". Both turn backslashes into slashes and add no second one at the end.
TEST(GMFileSystemUtility, SeparatorsBecomeSlashes) {
  struct Case {
    const char* in;
    const char* appended;
    const char* normalized;
  } cases[] = {
      {"", "", "/"},
      {"/a/b", "/a/b/", "/a/b/"},
      {"/a/b/", "/a/b/", "/a/b/"},
      {"C:\\a\\b", "C:/a/b/", "C:/a/b/"},
      {"a\\", "a/", "a/"},
  };
  for (const Case& c : cases) {
    std::string appended = c.in, normalized = c.in;
    GMFileSystemUtility::appendSeparator(appended);
    GMFileSystemUtility::normalizeDir(normalized);
    EXPECT_EQ(appended, c.appended) << c.in;
    EXPECT_EQ(normalized, c.normalized) << c.in;
  }
}

TEST(GMFileSystemUtility, CreatesEveryMissingDirectory) {
  gm_test::TempDir dir;
  // Mixed separators on purpose: the backslash must split too, giving three nested directories and
  // not one named "b\c".
  std::string deep = dir / "a/b\\c";
  EXPECT_TRUE(GMFileSystemUtility::createDirectories(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(GMFileSystemUtility::createDirectories(deep.c_str()));  // exists: fine
  EXPECT_TRUE(GMFileSystemUtility::createDirectories((dir / "x/").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "x"));

  // A plain file stands where a directory is needed, so nothing can be made below it.
  std::ofstream(dir / "file") << "f";
  EXPECT_FALSE(GMFileSystemUtility::createDirectories((dir / "file/sub").c_str()));
  EXPECT_FALSE(GMFileSystemUtility::createDirectories(nullptr));
  // "/" is refused here although it exists, in line with pathExists below.
  EXPECT_FALSE(GMFileSystemUtility::createDirectories("/"));

  EXPECT_TRUE(GMFileSystemUtility::pathExists(dir.path().c_str()));
  EXPECT_TRUE(GMFileSystemUtility::pathExists((dir / "file").c_str()));
  EXPECT_FALSE(GMFileSystemUtility::pathExists((dir / "missing").c_str()));
  EXPECT_FALSE(GMFileSystemUtility::pathExists((dir / "file/below").c_str()));
  EXPECT_FALSE(GMFileSystemUtility::pathExists("/"));  // too short to count
  EXPECT_FALSE(GMFileSystemUtility::pathExists(nullptr));
}

TEST(GMFileSystemUtility, FindsProgramAndLoadedLibrary) {
  std::string path, dir, name;
  // A null module name means the running program.
  ASSERT_TRUE(GMFileSystemUtility::getModulePath(path, nullptr));
  EXPECT_EQ(path, plat::executable_path());
  ASSERT_TRUE(GMFileSystemUtility::getModuleDir(dir, name, nullptr));
  EXPECT_EQ(dir + "/" + name, path);

  plat::Error error;
  // Loaded first, because the lookup finds modules present in the process and doesn't load them
  // itself.
  ASSERT_TRUE(plat::Module::load("libm.so.6", error).loaded()) << error.message;
  ASSERT_TRUE(GMFileSystemUtility::getModuleDir(dir, name, "libm.so.6"));
  EXPECT_EQ(name, "libm.so.6");
  EXPECT_TRUE(fs::exists(dir + "/" + name));

  // A failed lookup leaves the output as it was, unlike splitPath, which clears its outputs for
  // null.
  path = "unchanged";
  EXPECT_FALSE(GMFileSystemUtility::getModulePath(path, "NotLoaded.dll"));
  EXPECT_EQ(path, "unchanged");
}
