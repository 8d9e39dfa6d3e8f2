// libAvCore.so shows its exports and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(AvCoreExports, OnlyTheExportsAreVisible) {
  void* avcore = dlopen(AVCORE_TEST_LIBAVCORE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(avcore, nullptr) << dlerror();
  for (const char* name : {"AvCoreInit", "AvCoreRelease", "GetStreamQos"})
    EXPECT_NE(dlsym(avcore, name), nullptr) << name;
  // Internal classes stay hidden (dlsym on the handle also searches the
  // library's dependencies, so only names of AvCore's own are asked).
  for (const char* name : {"_ZN13StreamManager11GetInstanceEv", "_Z13InitFrameworkPK15AvCoreInitParamRK15InitEnvironment"}) {
    EXPECT_EQ(dlsym(avcore, name), nullptr) << name;
  }

  auto release = reinterpret_cast<int (*)()>(dlsym(avcore, "AvCoreRelease"));
  auto qos = reinterpret_cast<int (*)(int, char*, int)>(dlsym(avcore, "GetStreamQos"));
  auto init = reinterpret_cast<int (*)(const void*)>(dlsym(avcore, "AvCoreInit"));
  EXPECT_EQ(release(), 0);  // before any init
  char buffer[64] = "unchanged";
  EXPECT_EQ(qos(101, buffer, sizeof(buffer)), -1);  // no registry yet
  EXPECT_STREQ(buffer, "unchanged");
  EXPECT_EQ(init(nullptr), -10001);
  // Modules stay loaded for the life of the process: no dlclose.
}

}  // namespace
