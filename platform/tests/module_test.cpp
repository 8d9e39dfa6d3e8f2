/*
 * Checks how Windows-style module names turn into Linux file names, and how a module is found by
 * name, by the address of a symbol and, with a null name, as the running program. The load tests
 * read success from loaded() and failure from an Error that converts to true.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include "platform/process.h"

// Some libraries gain a lib prefix and others do not, so the table pins them one by one. A name
// already in .so form passes through, and CODECHUB.DLL shows that case is ignored.
TEST(ModuleFileName, MapsSystemNamesToLinuxFiles) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"log_sink.dll", "liblog_sink.so"},   {"AvCore.dll", "libAvCore.so"},
      {"rec_feed_2.0.dll", "rec_feed_2.0.so"}, {"X264Plug.dll", "X264Plug.so"},
      {"WinRender.dll", "WinRender.so"},     {"libx264-144.dll", "libx264.so.164"},
      {"libx265.dll", "libx265.so.199"},     {"nvcuda.dll", "libcuda.so.1"},
      {"nvcuvid.dll", "libnvcuvid.so.1"},    {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
      {"amfrt64.dll", "libamfrt64.so.1"},    {"UpdSvc.exe", "UpdSvc"},
      {"libfoo.so.3", "libfoo.so.3"},        {"CODECHUB.DLL", "libCodecHub.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::module_file_name(c.name), c.file) << c.name;
}

TEST(ModulePath, FindsProgramAndLoadedLibrary) {
  std::string path;
  ASSERT_TRUE(plat::module_path(nullptr, path));
  EXPECT_EQ(path, plat::executable_path());

  plat::Error error;
  plat::Module libm = plat::Module::load("libm.so.6", error);
  ASSERT_TRUE(libm.loaded()) << error.message;
  EXPECT_NE(libm.symbol("cos"), nullptr);
  EXPECT_EQ(libm.symbol("no_such_symbol_here"), nullptr);
  // The lookup finds the library because libm still holds it loaded.
  ASSERT_TRUE(plat::module_path("libm.so.6", path));
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libm.so.6");
  std::string by_address;
  ASSERT_TRUE(plat::module_path_of(libm.symbol("cos"), by_address));
  EXPECT_EQ(by_address.substr(by_address.rfind('/') + 1), "libm.so.6");

  EXPECT_FALSE(plat::module_path("not_loaded_anywhere.dll", path));
}

TEST(Module, MissingFileGivesError) {
  plat::Error error;
  plat::Module none = plat::Module::load("/nonexistent/dir/Nothing.so", error);
  EXPECT_FALSE(none.loaded());
  EXPECT_TRUE(error);
  EXPECT_NE(error.message.find("Nothing.so"), std::string::npos);
}
