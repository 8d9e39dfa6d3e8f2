/*
 * Pins down the order in which gen_config_paths lists its candidates and how load_config walks
 * such a list. The path tests expect the given directory first, then the directory of a loaded
 * module, then the program's own directory; a null directory, a null module or one that is not
 * loaded leaves its entry out. The loading test writes one malformed and one well-formed XML file
 * into a fresh temporary directory and passes lists whose earlier entries fail.
 */
#include "corekit/config/config_loader.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/markup/gm_markup_stl.h"
#include "platform/process.h"

namespace {

// Keeps the trailing slash, so a file name can be appended directly: "/x/tests/t" gives
// "/x/tests/".
std::string program_dir() {
  std::string exe = plat::executable_path();
  return exe.substr(0, exe.rfind('/') + 1);
}

TEST(ConfigPaths, DirectoryModuleThenProgram) {
  // The tests find libcorekit.so in bin/ beside tests/.
  std::string module_dir = program_dir() + "../bin/";
  char resolved[4096];
  ASSERT_NE(realpath(module_dir.c_str(), resolved), nullptr);
  std::vector<std::string> paths = gen_config_paths("a.xml", "/cfg", "corekit.dll");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/cfg/a.xml");
  char module_resolved[4096];
  // The candidate may spell the same directory differently from "tests/../bin/", so both sides go
  // through realpath before they are compared.
  std::string module_candidate_dir = paths[1].substr(0, paths[1].rfind('/'));
  ASSERT_NE(realpath(module_candidate_dir.c_str(), module_resolved), nullptr);
  EXPECT_EQ(std::string(module_resolved), std::string(resolved));
  EXPECT_EQ(paths[1].substr(paths[1].rfind('/')), "/a.xml");
  EXPECT_EQ(paths[2], program_dir() + "a.xml");
}

TEST(ConfigPaths, DirectoryWithSeparatorAndNoModule) {
  std::vector<std::string> paths = gen_config_paths("a.xml", "/cfg/", nullptr);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/cfg/a.xml");
  EXPECT_EQ(paths[1], program_dir() + "a.xml");
}

TEST(ConfigPaths, ModuleNotLoadedAddsNothing) {
  std::vector<std::string> paths = gen_config_paths("a.xml", nullptr, "NotLoaded.dll");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], program_dir() + "a.xml");
}

TEST(LoadConfig, FirstCandidateThatParsesWins) {
  std::string pattern_text = (std::filesystem::temp_directory_path() / "config_loader_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  char* pattern = pattern_text.data();
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  // Not well-formed: </root> arrives while <open> is still open.
  std::ofstream(dir + "/broken.xml") << "<root><open></root>";
  std::ofstream(dir + "/good.xml") << "<root version=\"1\"/>";
  GMMarkupSTL document;
  EXPECT_TRUE(load_config(document, {dir + "/missing.xml", dir + "/broken.xml", dir + "/good.xml"}));
  EXPECT_TRUE(document.findElem("root"));
  EXPECT_EQ(document.getAttrib("version"), "1");
  // The document was already loaded once, yet the result must reflect this call alone.
  EXPECT_FALSE(load_config(document, {dir + "/missing.xml", dir + "/broken.xml"}));
  EXPECT_FALSE(load_config(document, {}));
  unlink((dir + "/broken.xml").c_str());
  unlink((dir + "/good.xml").c_str());
  rmdir(dir.c_str());
}

}  // namespace
